// The page space's worker threads: one CTarnixSpaceWorker per worker (the
// access segment optimizer, the empty segments optimizer, the free-space
// tracker, the page holder; their passes are CTarnixSpaceSegmented's,
// space_segmented_workers.cpp), and the clock the free-space tracker pauses
// on between polls.
//
// A worker sleeps until woken (a manual-reset wake flag: Wake sets it, the
// worker clears it when it starts a pass) or stopped. Stopping raises the
// stop flag, which also ends any pause at once, so Close never waits out a
// poll interval.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/platform/thread.h"

namespace CTarnixCoreOld {

class CTarnixSpaceWorker {
public:
    CTarnixSpaceWorker() noexcept = default;
    // Stops and waits for a running thread.
    ~CTarnixSpaceWorker();
    CTarnixSpaceWorker(const CTarnixSpaceWorker&) = delete;
    CTarnixSpaceWorker& operator=(const CTarnixSpaceWorker&) = delete;

    // Enables the worker and starts its thread at routine(context). On
    // failure the worker stays disabled.
    DWORD Start(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity);
    // Raises the stop flag and wakes the thread; Join then waits for it.
    void RequestStop();
    void Join();

    bool IsEnabled() const noexcept { return m_Enabled.load(std::memory_order_acquire); }
    bool IsStopping() const noexcept { return m_Stopping.load(std::memory_order_acquire); }
    // Sets the wake flag of an enabled worker; any thread, any lock held.
    void Wake();

    // The worker's side. Waits until woken or stopping and clears the wake
    // flag: false when stopping.
    bool WaitForWake();
    // Waits `ms` or until stopping: false when stopping.
    bool SleepUnlessStopped(std::uint32_t ms);

private:
    CTarnixThread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Woken = false;  // under m_Lock
    std::atomic<bool> m_Stopping{false};
    std::atomic<bool> m_Enabled{false};
    bool m_Started = false;
};

// How the free-space tracker waits between two polls of the volume. The
// default pauses on the worker's stop flag; tests put in their own.
class CTarnixSpaceClock {
public:
    virtual ~CTarnixSpaceClock() = default;
    // Returns after `ms` or as soon as `worker` is stopping: false when it is.
    virtual bool Pause(CTarnixSpaceWorker& worker, std::uint32_t ms) = 0;
};

class CTarnixSpaceSteadyClock final : public CTarnixSpaceClock {
public:
    bool Pause(CTarnixSpaceWorker& worker, std::uint32_t ms) override { return worker.SleepUnlessStopped(ms); }
};

// Poll interval of the free-space tracker.
constexpr std::uint32_t TN_SPACE_FREE_SPACE_POLL_MS = 10000;
// Prepared segments that are not yet in use, at most.
constexpr std::uint32_t TN_SPACE_MAX_SPARE_SEGMENTS = 11;
// Pages of segment 0's file the page holder keeps allocated past the last
// page reserved, and the pages left below which a reservation wakes it.
constexpr std::uint32_t TN_SPACE_PAGES_HELD_AHEAD = 8;
constexpr std::uint32_t TN_SPACE_HELD_AHEAD_REFILL = TN_SPACE_PAGES_HELD_AHEAD / 2;

}  // namespace CTarnixCoreOld
