// The completion a synchronous read or write waits on: it submits an
// asynchronous request whose callback is Callback, then Waits. The record is
// shared by the waiter and the callback and freed by whichever lets go
// last, so a waiter that gives up (the core stopped working) never leaves
// the callback writing into freed memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixSyncCompletion {
public:
    // A record with the waiter's and the callback's references, or null
    // when memory or the event cannot be had.
    static CTarnixSyncCompletion* Make();

    // A TN_CORE_IO_COMPLETION_CALLBACK; `context` is the record.
    static void Callback(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                         std::uint32_t status);

    // Waits in slices of sliceMs: the request's status, or 1223 when a slice
    // passes while `working` reads false. Then drops the waiter's reference.
    DWORD WaitAndRelease(const std::atomic<bool>& working, DWORD sliceMs = 5000);

    // The submission failed, so the callback will never run: drops both references.
    void ReleaseUnsubmitted();

private:
    CTarnixSyncCompletion() = default;
    void Release();

    std::atomic<DWORD> m_Status{0};
    std::atomic<std::int32_t> m_References{2};
    CTarnixEvent m_Event;
};

}  // namespace CTarnixCoreOld
