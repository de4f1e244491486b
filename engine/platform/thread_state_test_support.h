// Test support for tests that must know where another thread stands (the
// shared helpers of compat/testing/thread_state.h) and a parking place that
// holds a thread wherever it is until released.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "compat/testing/thread_state.h"
#include "engine/platform/thread_test_support.h"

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
