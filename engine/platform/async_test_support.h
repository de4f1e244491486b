// Test support for the completion port and overlapped files: a fixture that
// runs a test on one port back end (skipping io_uring where the kernel
// refuses it) and checks that the port is closed before and after, and a
// latch that collects completion callbacks.
#pragma once

#include <gtest/gtest.h>
#include <liburing.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "engine/platform/completion_port.h"

inline bool UringAvailable() {
    io_uring ring;
    if (io_uring_queue_init(4, &ring, 0) != 0) {
        return false;
    }
    io_uring_queue_exit(&ring);
    return true;
}

inline const char* BackendName(qm_common::QmPortBackend backend) {
    switch (backend) {
        case qm_common::QmPortBackend::IoUring:
            return "IoUring";
        case qm_common::QmPortBackend::ThreadPool:
            return "ThreadPool";
        default:
            return "Automatic";
    }
}

namespace qm_common {
inline void PrintTo(QmPortBackend backend, std::ostream* out) { *out << BackendName(backend); }
}  // namespace qm_common

// Configures the port for one back end around a test.
class PortScope {
public:
    explicit PortScope(qm_common::QmPortOptions options) {
        EXPECT_EQ(Port().References(), 0) << "a file of an earlier test is still open";
        EXPECT_EQ(Port().Configure(options), ERROR_SUCCESS);
    }
    ~PortScope() {
        EXPECT_EQ(Port().References(), 0);
        EXPECT_EQ(Port().WorkerCount(), 0u);
        Port().Configure(qm_common::QmPortOptions{});
    }
    PortScope(const PortScope&) = delete;
    PortScope& operator=(const PortScope&) = delete;

    static qm_common::Qm_CompletionPort& Port() { return qm_common::Qm_CompletionPort::Instance(); }
};

inline qm_common::QmPortOptions OptionsFor(qm_common::QmPortBackend backend) {
    qm_common::QmPortOptions options;
    options.Backend = backend;
    return options;
}

// Counts callbacks and lets the test wait for an expected number.
class Latch {
public:
    // Notifies under the lock: the waiter may destroy the latch as soon as
    // it sees the count.
    void Arrive() {
        std::lock_guard guard(m_Lock);
        ++m_Count;
        m_Changed.notify_all();
    }
    // True when `count` arrivals happened within 20 s.
    bool WaitFor(std::uint64_t count) {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Count >= count; });
    }
    std::uint64_t Count() {
        std::lock_guard guard(m_Lock);
        return m_Count;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::uint64_t m_Count = 0;
};
