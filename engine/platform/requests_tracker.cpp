#include "engine/platform/requests_tracker.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {
constexpr std::int32_t kSlotWaitRoundMs = 1000;
}

CTarnixRequestsTracker::CTarnixRequestsTracker() noexcept = default;

CTarnixRequestsTracker::~CTarnixRequestsTracker() {
    StopAccepting();
}

DWORD CTarnixRequestsTracker::waitForDiskRequestPermission() {
    {
        std::lock_guard guard(m_Lock);
        if (m_Accepting == 0) {
            return ERROR_INVALID_STATE;
        }
        ++m_Waiting;  // from here on StopAccepting waits for this caller
    }
    TakeSlot();
    std::lock_guard guard(m_Lock);
    --m_Waiting;
    if (m_Accepting == 0) {
        ReleaseSlot();
        NotifyIfDrained();
        return ERROR_INVALID_STATE;
    }
    m_Pending.fetch_add(1);
    return ERROR_SUCCESS;
}

void CTarnixRequestsTracker::diskRequestFinished() {
    std::lock_guard guard(m_Lock);
    ReleaseSlot();
    m_Pending.fetch_sub(1);
    NotifyIfDrained();
}

void CTarnixRequestsTracker::StopAccepting() {
    std::unique_lock lock(m_Lock);
    m_Accepting = 0;
    m_Drained.wait(lock, [this] { return m_Pending.load() <= 0 && m_Waiting == 0; });
}

void CTarnixRequestsTracker::TakeSlot() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixRequestsTracker::waitForDiskRequestPermission");
    for (;;) {
        const DWORD error = m_Slots.Wait(kSlotWaitRoundMs);
        if (error == ERROR_SUCCESS) {
            return;
        }
        if (error != WAIT_TIMEOUT) {
            TN_ERROR("Error waiting for pending disk request semaphore. Error code %d.\r\n", static_cast<int>(error));
        }
    }
}

void CTarnixRequestsTracker::NotifyIfDrained() {
    if (m_Accepting == 0 && m_Pending.load() <= 0 && m_Waiting == 0) {
        m_Drained.notify_all();
    }
}

void CTarnixRequestsTracker::ReleaseSlot() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixRequestsTracker::diskRequestFinished");
    const DWORD error = m_Slots.Release(1);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error releasing pending disk requests semaphore. Error code %d.\r\n", static_cast<int>(error));
    }
}

}  // namespace CTarnixCoreOld
