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
    // then admits one: 0, or 5023 once StopAccepting has begun (the slot is
    // given back then). Every 0 must be paired with diskRequestFinished.
    DWORD waitForDiskRequestPermission();
    // The completion of an admitted request; any thread.
    void diskRequestFinished();
    // Refuses new requests and waits until the admitted ones have finished.
    void StopAccepting();

    std::int32_t Pending() const noexcept { return m_Pending.load(); }

private:
    // Gives a slot back; called under m_Lock.
    void ReleaseSlot();

    // Admissions, completions and the stop run under m_Lock, so once
    // StopAccepting has returned no completion touches the tracker any more.
    std::mutex m_Lock;
    std::condition_variable m_Drained;  // notified when pending drops to 0 while stopping
    std::atomic<std::int32_t> m_Pending{0};  // written under m_Lock, read freely
    std::uint8_t m_Accepting = 1;
    TnSemaphorePrimitive m_Slots{kMaxRequests, kMaxRequests};
};

}  // namespace CTarnixCoreOld
