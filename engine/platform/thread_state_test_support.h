// Test support for tests that must know where another thread stands: its
// kernel id, whether it sleeps in the kernel (blocked on a lock or a wait),
// and a parking place that holds a thread wherever it is until released.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/platform/thread_test_support.h"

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

// Holds one thread at a time in a SIGUSR1 handler, interrupting whatever it
// was doing, until Release: a call the thread is inside stays unfinished for
// as long as the test needs. The handler's state is static because signal
// handlers take no context.
class ThreadParking {
public:
    ThreadParking() {
        if (::pipe2(m_Pipe, O_CLOEXEC) != 0) {
            m_Pipe[0] = m_Pipe[1] = -1;
            return;
        }
        s_ReadEnd = m_Pipe[0];
        struct sigaction action {};
        action.sa_handler = &Hold;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, &m_Saved);
    }
    ~ThreadParking() {
        Release();
        if (m_Pipe[0] >= 0) {
            ::sigaction(SIGUSR1, &m_Saved, nullptr);
            ::close(m_Pipe[0]);
            ::close(m_Pipe[1]);
        }
    }
    ThreadParking(const ThreadParking&) = delete;
    ThreadParking& operator=(const ThreadParking&) = delete;

    // Parks `thread`; true once it is held.
    bool Park(pthread_t thread) {
        if (m_Pipe[0] < 0 || ::pthread_kill(thread, SIGUSR1) != 0) {
            return false;
        }
        m_Parked = WaitUntil([] { return s_Held.load(); });
        return m_Parked;
    }
    // Lets the parked thread go on; it returns to where it was interrupted.
    void Release() {
        if (!m_Parked) {
            return;
        }
        const char go = 1;
        while (::write(m_Pipe[1], &go, 1) < 0 && errno == EINTR) {
        }
        WaitUntil([] { return !s_Held.load(); });
        m_Parked = false;
    }

private:
    static void Hold(int) {
        const int saved = errno;
        s_Held.store(true);
        char go = 0;
        while (::read(s_ReadEnd, &go, 1) < 0 && errno == EINTR) {
        }
        s_Held.store(false);
        errno = saved;
    }

    static inline std::atomic<bool> s_Held{false};
    static inline int s_ReadEnd = -1;
    int m_Pipe[2] = {-1, -1};
    struct sigaction m_Saved {};
    bool m_Parked = false;
};
