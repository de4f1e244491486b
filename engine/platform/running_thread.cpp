/*
 * Runs at most one owned thread: Start refuses while one exists, and Stop clears the running flag,
 * waits for the thread, drops it and returns the wait's result.
 */
#include "engine/platform/running_thread.h"

namespace CTarnixCoreOld {

DWORD CTarnixRunningThread::Start(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY* affinity) {
    if (m_pThread) {
        return ERROR_INVALID_STATE;
    }
    std::unique_ptr<CTarnixThread> thread(new CTarnixThread);  // null when memory is short
    if (!thread) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Set before Create because the new thread may run at once; cleared again when Create fails.
    m_Running.store(true);
    // A zero mask counts as no affinity, so the thread is created unbound.
    const bool bound = affinity != nullptr && affinity->Mask != 0;
    const DWORD error = thread->Create(routine, context, bound ? affinity : nullptr);
    if (error != ERROR_SUCCESS) {
        m_Running.store(false);
        return error;
    }
    m_pThread = std::move(thread);
    return ERROR_SUCCESS;
}

DWORD CTarnixRunningThread::Stop() {
    if (!m_pThread) {
        return ERROR_SUCCESS;
    }
    m_Running.store(false);
    const DWORD error = m_pThread->Wait();
    m_pThread.reset();
    return error;
}

}  // namespace CTarnixCoreOld
