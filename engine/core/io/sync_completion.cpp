/*
 * Makes a completion record that starts with two references, one for the waiter and one for the
 * callback. The callback stores the status, signals the event and drops its reference. The waiter
 * waits in slices and then drops its own, and whichever side lets go last frees the record.
 */
#include "engine/core/io/sync_completion.h"

#include <new>

namespace CTarnixCoreOld {

CTarnixSyncCompletion* CTarnixSyncCompletion::Make() {
    CTarnixSyncCompletion* record = new (std::nothrow) CTarnixSyncCompletion;
    if (record == nullptr) {
        return nullptr;
    }
    if (record->m_Event.Create(true) != ERROR_SUCCESS) {
        delete record;
        return nullptr;
    }
    return record;
}

void CTarnixSyncCompletion::Callback(void* context, std::uint32_t, std::uint64_t, std::uint32_t,
                                     std::uint32_t status) {
    auto* record = static_cast<CTarnixSyncCompletion*>(context);
    // The status is stored before the event is set, so a waiter that wakes on the event reads the
    // final value.
    record->m_Status.store(status);
    record->m_Event.Set();
    record->Release();
}

DWORD CTarnixSyncCompletion::WaitAndRelease(const std::atomic<bool>& working, DWORD sliceMs) {
    DWORD result;
    for (;;) {
        const DWORD wait = m_Event.TimeWait(sliceMs);
        if (wait == ERROR_SUCCESS) {
            result = m_Status.load();
            break;
        }
        // Any wait result other than success or a time-out also ends the wait as cancelled.
        if (wait != WAIT_TIMEOUT || !working.load()) {
            result = ERROR_CANCELLED;
            break;
        }
    }
    Release();
    return result;
}

void CTarnixSyncCompletion::ReleaseUnsubmitted() {
    Release();
    Release();
}

void CTarnixSyncCompletion::Release() {
    if (m_References.fetch_sub(1) == 1) {
        delete this;
    }
}

}  // namespace CTarnixCoreOld
