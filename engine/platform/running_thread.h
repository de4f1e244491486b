// CTarnixRunningThread: one engine thread with its run flag. Start creates
// the thread running `routine(context)` with the flag set; Stop clears the
// flag and joins without a time limit, so nothing the thread uses is freed
// under it. The routine polls IsRunning.
#pragma once

#include <atomic>
#include <memory>

#include "compat/win32/win32_types.h"
#include "engine/platform/thread.h"

namespace CTarnixCoreOld {

class CTarnixRunningThread {
public:
    CTarnixRunningThread() = default;
    ~CTarnixRunningThread() { Stop(); }
    CTarnixRunningThread(const CTarnixRunningThread&) = delete;
    CTarnixRunningThread& operator=(const CTarnixRunningThread&) = delete;

    // ERROR_INVALID_STATE when already started, ERROR_NOT_ENOUGH_MEMORY when memory is short, or
    // the thread's creation error (the flag is clear again then). The thread runs on the processors
    // of `affinity` when it is given with a non-zero mask.
    DWORD Start(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY* affinity = nullptr);
    // 0 when not started; else the thread's result.
    DWORD Stop();
    bool IsRunning() const noexcept { return m_Running.load(); }
    bool IsStarted() const noexcept { return m_pThread != nullptr; }

private:
    std::atomic<bool> m_Running{false};
    std::unique_ptr<CTarnixThread> m_pThread;
};

}  // namespace CTarnixCoreOld
