/*
 * Builds the tagged objects' primitives on std::mutex and std::condition_variable: the critical
 * section's spinning slow path and its condition sleep, an event with manual or auto reset, and a
 * counting semaphore, all taking a signed millisecond timeout.
 */
#include "engine/platform/sync_primitives.h"

#include "engine/platform/timed_wait.h"

namespace {

// TnTimedWait with the tagged objects' signed timeout: 0 when `ready()`
// holds, 258 on timeout, 87 for ms below TN_WAIT_INFINITE.
template <class Ready>
DWORD WaitUntilReady(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                     std::int32_t ms, Ready ready) {
    if (ms < TN_WAIT_INFINITE) {
        return ERROR_INVALID_PARAMETER;
    }
    // TN_WAIT_INFINITE converts to INFINITE.
    return TnTimedWait(condition, lock, static_cast<DWORD>(ms), ready) ? ERROR_SUCCESS : WAIT_TIMEOUT;
}

}  // namespace

void TnCriticalSection::SpinThenLock() noexcept {
    // With a spin count of 0 the loop is skipped and the mutex is locked at once.
    const std::uint32_t spins = m_SpinCount.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < spins; ++i) {
        TnCpuRelax();
        // Try only once the holder looks gone, to keep the line shared meanwhile.
        if (m_Owner.load(std::memory_order_relaxed) == std::thread::id() && m_Mutex.try_lock()) {
            return;
        }
    }
    m_Mutex.lock();
}

DWORD TnCriticalSection::SleepCondition(std::condition_variable& condition, std::int32_t ms) noexcept {
    if (ms < TN_WAIT_INFINITE) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t depth = m_Depth;
    // The caller holds the section; adopt_lock takes over that held mutex so the wait can release
    // it. Owner and depth are cleared so other threads see the section as free, then restored
    // after waking so the caller's nested Leaves still balance.
    std::unique_lock<std::mutex> lock(m_Mutex, std::adopt_lock);
    m_Owner.store(std::thread::id(), std::memory_order_relaxed);
    m_Depth = 0;
    DWORD result = ERROR_SUCCESS;
    if (ms == TN_WAIT_INFINITE) {
        condition.wait(lock);
    } else if (condition.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::timeout) {
        result = WAIT_TIMEOUT;
    }
    // release keeps the reacquired mutex locked when the unique_lock ends.
    lock.release();
    m_Owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_Depth = depth;
    return result;
}

void TnEventPrimitive::Set() noexcept {
    std::lock_guard guard(m_Mutex);
    m_Signalled = true;
    if (m_ManualReset) {
        m_Condition.notify_all();
    } else {
        // An auto-reset signal lets only one waiter through, so one wakeup is enough.
        m_Condition.notify_one();
    }
}

void TnEventPrimitive::Reset() noexcept {
    std::lock_guard guard(m_Mutex);
    m_Signalled = false;
}

DWORD TnEventPrimitive::Wait(std::int32_t ms) noexcept {
    std::unique_lock lock(m_Mutex);
    const DWORD result = WaitUntilReady(m_Condition, lock, ms, [this] { return m_Signalled; });
    // Auto reset consumes the signal under the same lock, so one Set lets one waiter pass.
    if (result == ERROR_SUCCESS && !m_ManualReset) {
        m_Signalled = false;
    }
    return result;
}

DWORD TnSemaphorePrimitive::Release(std::uint32_t count) noexcept {
    if (count == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard guard(m_Mutex);
    // Subtracting instead of adding cannot overflow: with the count at the maximum minus 15, a
    // release of 16 gives ERROR_TOO_MANY_POSTS and leaves the count as it was.
    if (count > m_Maximum - m_Count) {
        return ERROR_TOO_MANY_POSTS;
    }
    m_Count += count;
    if (count == 1) {
        m_Condition.notify_one();
    } else {
        // Several units can satisfy several waiters, each of which takes one.
        m_Condition.notify_all();
    }
    return ERROR_SUCCESS;
}

DWORD TnSemaphorePrimitive::Wait(std::int32_t ms) noexcept {
    std::unique_lock lock(m_Mutex);
    const DWORD result = WaitUntilReady(m_Condition, lock, ms, [this] { return m_Count > 0; });
    if (result == ERROR_SUCCESS) {
        --m_Count;
    }
    return result;
}

std::uint32_t TnSemaphorePrimitive::Count() noexcept {
    std::lock_guard guard(m_Mutex);
    return m_Count;
}
