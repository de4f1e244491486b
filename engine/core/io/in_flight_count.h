// CTarnixInFlightCount: the requests that are mapping their blocks (they may
// read the open page, a page being flushed or a map's end without its lock).
// Enter is called under the core lock, so a caller that holds the core lock
// and waits in WaitForNone sees no new request arrive; the last Leave wakes
// it. Enter and Leave cost an atomic step each (Leave one load more); any
// thread may call them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "engine/platform/sync_primitives.h"

namespace CTarnixCoreOld {

class CTarnixInFlightCount {
public:
    CTarnixInFlightCount() noexcept = default;
    CTarnixInFlightCount(const CTarnixInFlightCount&) = delete;
    CTarnixInFlightCount& operator=(const CTarnixInFlightCount&) = delete;

    // The caller holds the core lock.
    void Enter() noexcept { m_Count.fetch_add(1); }
    // Wakes WaitForNone when this was the last request.
    void Leave() noexcept;
    // Returns once no request is mapping; the caller holds the core lock, so
    // none can start meanwhile.
    void WaitForNone() noexcept;
    std::int32_t Count() const noexcept { return m_Count.load(); }

private:
    // A waiter announces itself before it looks at the count and a leaver
    // looks for waiters after it lowered the count (both sequentially
    // consistent), so one of them sees the other: no wake is lost, and a
    // Leave with nobody waiting takes no lock.
    std::atomic<std::int32_t> m_Count{0};
    std::atomic<std::int32_t> m_Waiters{0};
    TnCriticalSection m_Lock;
    std::condition_variable m_None;  // the count came to 0 (under m_Lock)
};

}  // namespace CTarnixCoreOld
