// Test support for tests with threads: the shared waits of
// compat/testing/thread_state.h, and looking for a captured trace line.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "compat/testing/thread_state.h"
#include "engine/platform/trace_test_support.h"

// True when a captured line contains `part`.
inline bool AnyLineContains(TraceCapture& capture, const std::string& part) {
    for (const std::string& text : capture.Texts()) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Holds a lock on a thread of its own for as long as it lives: `take` runs
// there before the constructor returns, `give` there when the object goes.
// For locks a test thread may not take itself (one chunk lock per thread,
// or a recursive lock that its owner would simply take again).
class HeldOnAnotherThread {
public:
    HeldOnAnotherThread(std::function<void()> take, std::function<void()> give)
        : m_Holder([this, take = std::move(take), give = std::move(give), release = m_Release.get_future()] {
              take();
              m_Taken.set_value();
              release.wait();
              give();
          }) {
        m_Taken.get_future().wait();
    }
    ~HeldOnAnotherThread() {
        m_Release.set_value();
        m_Holder.join();
    }
    HeldOnAnotherThread(const HeldOnAnotherThread&) = delete;
    HeldOnAnotherThread& operator=(const HeldOnAnotherThread&) = delete;

private:
    std::promise<void> m_Taken;
    std::promise<void> m_Release;
    std::thread m_Holder;
};
