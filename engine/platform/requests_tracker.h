// Bounds the page space's disk requests in flight to 64 and lets Close wait
// until the outstanding ones have completed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/platform/sync_primitives.h"

namespace CTarnixCoreOld {

class CTarnixRequestsTracker {
public:
    static constexpr std::uint32_t kMaxRequests = 64;

    CTarnixRequestsTracker() noexcept;
    // Stops accepting and waits until every accepted request has finished.
    ~CTarnixRequestsTracker();
    CTarnixRequestsTracker(const CTarnixRequestsTracker&) = delete;
    CTarnixRequestsTracker& operator=(const CTarnixRequestsTracker&) = delete;

    // Blocks (in 1000 ms rounds) until fewer than 64 requests are in flight,
    // then admits one: 0, or ERROR_INVALID_STATE once StopAccepting has begun (a caller
    // that was waiting gives its slot back then). Every 0 must be paired
    // with diskRequestFinished.
    DWORD waitForDiskRequestPermission();
    // The completion of an admitted request; any thread.
    void diskRequestFinished();
    // Refuses new requests and waits until the admitted ones have finished
    // and the callers waiting for a slot have left with their 5023. Once it
    // has returned, no call that began before touches the tracker any more;
    // later calls are refused at once.
    void StopAccepting();

    std::int32_t Pending() const noexcept { return m_Pending.load(); }

private:
    // Waits for a free slot, in rounds.
    void TakeSlot();
    // Gives a slot back; called under m_Lock.
    void ReleaseSlot();
    // Wakes StopAccepting once nothing is in flight or waiting; under m_Lock.
    void NotifyIfDrained();

    // Admissions, completions and the stop run under m_Lock; StopAccepting
    // waits for both counts below to reach 0.
    std::mutex m_Lock;
    std::condition_variable m_Drained;  // notified when the last request or caller leaves while stopping
    std::atomic<std::int32_t> m_Pending{0};  // written under m_Lock, read freely
    std::uint32_t m_Waiting = 0;             // callers waiting for a slot
    std::uint8_t m_Accepting = 1;
    TnSemaphorePrimitive m_Slots{kMaxRequests, kMaxRequests};
};

}  // namespace CTarnixCoreOld
