// Helpers every layer's tests share for tests with threads: a bounded wait
// for a condition, and where another thread stands (its kernel id, whether
// it sleeps in the kernel, blocked on a lock or a wait), so a test can look
// at a waiter once it is known to wait instead of giving it time.
#pragma once

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

// Polls `condition` every millisecond; false when `limit` passed first.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calling thread's kernel id.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The state letter the kernel shows for thread `tid` of this process ('R'
// running, 'S' sleeping, ...), or 0 once the thread has gone.
inline char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // "tid (name) S ...": the name may itself hold ')'.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Waits (bounded) until thread `tid`, which announced itself right before a
// blocking call, sleeps in it. False when it never did: it ran through and
// ended, or the limit passed.
inline bool WaitUntilSleeping(pid_t tid) {
    char state = '\0';
    WaitUntil([&] {
        state = ThreadState(tid);
        return state == 'S' || state == '\0' || state == 'Z' || state == 'X';
    });
    return state == 'S';
}

// Runs `body` on a new thread and waits (bounded) until that thread sleeps
// inside it; *blocked tells whether it did, *id (when given) its kernel id
// for a later WaitUntilSleeping: a thread that an event must not release
// is asleep again once that event has been delivered.
template <class Body>
std::thread StartBlocking(Body body, bool* blocked, pid_t* id = nullptr) {
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    std::thread thread([tid, body] {
        tid->store(CurrentThreadId());
        body();
    });
    *blocked = WaitUntil([&] { return tid->load() != 0; }) && WaitUntilSleeping(tid->load());
    if (id != nullptr) {
        *id = tid->load();
    }
    return thread;
}
