// One worker thread of the page space (its passes are the space's own,
// space_segmented_workers.cpp).
#include "engine/space/space_workers.h"

#include <chrono>

namespace CTarnixCoreOld {

// ---------------------------------------------------------------------------
// One worker thread.

CTarnixSpaceWorker::~CTarnixSpaceWorker() {
    // Stop comes before Join. Without the stop flag, a worker blocked in WaitForWake or in a pause
    // would not return, and Join would wait indefinitely.
    RequestStop();
    Join();
}

DWORD CTarnixSpaceWorker::Start(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity) {
    // Enabled is set before the thread exists, so a Wake arriving as soon as the thread runs is
    // not dropped; a failed Create turns it back off.
    m_Enabled.store(true, std::memory_order_release);
    const DWORD error = m_Thread.Create(routine, context, &affinity);
    if (error != ERROR_SUCCESS) {
        m_Enabled.store(false, std::memory_order_release);
        return error;
    }
    m_Started = true;
    return ERROR_SUCCESS;
}

void CTarnixSpaceWorker::RequestStop() {
    // Clearing Enabled first makes later Wake calls no-ops. The stop flag is raised under the
    // lock, so a waiter between its predicate check and its wait cannot miss the notification.
    m_Enabled.store(false, std::memory_order_release);
    std::lock_guard guard(m_Lock);
    m_Stopping.store(true, std::memory_order_release);
    m_Changed.notify_all();
}

void CTarnixSpaceWorker::Join() {
    if (m_Started) {
        m_Thread.Wait();
        m_Started = false;
    }
}

void CTarnixSpaceWorker::Wake() {
    if (!IsEnabled()) {
        return;
    }
    std::lock_guard guard(m_Lock);
    m_Woken = true;
    m_Changed.notify_all();
}

bool CTarnixSpaceWorker::WaitForWake() {
    std::unique_lock lock(m_Lock);
    m_Changed.wait(lock, [this] { return m_Woken || IsStopping(); });
    m_Woken = false;
    // A wake and a stop arriving together yield false: stopping wins.
    return !IsStopping();
}

bool CTarnixSpaceWorker::SleepUnlessStopped(std::uint32_t ms) {
    std::unique_lock lock(m_Lock);
    m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return IsStopping(); });
    return !IsStopping();
}

}  // namespace CTarnixCoreOld
