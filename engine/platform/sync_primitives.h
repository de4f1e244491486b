// The OS synchronisation primitives under the tagged objects, built on the
// C++ library: a re-entrant critical section with a bounded spin, an event
// (manual or auto reset) and a counting semaphore. Timed waits use the
// monotonic clock; timeouts are in ms, TN_WAIT_INFINITE waits without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "compat/win32/win32_errors.h"

constexpr std::uint32_t TN_CRITICAL_SPIN_COUNT = 1000;
constexpr std::int32_t TN_WAIT_INFINITE = -1;

// One step of a spin: tells the core that this thread is polling.
inline void TnCpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Re-entrant: the holder may enter again and leaves as often as it entered.
// Meets BasicLockable (lock/unlock) for std::condition_variable_any.
class TnCriticalSection {
public:
    TnCriticalSection() noexcept = default;
    TnCriticalSection(const TnCriticalSection&) = delete;
    TnCriticalSection& operator=(const TnCriticalSection&) = delete;

    void Enter() noexcept {
        const std::thread::id self = std::this_thread::get_id();
        if (m_Owner.load(std::memory_order_relaxed) == self) {
            ++m_Depth;
            return;
        }
        if (!m_Mutex.try_lock()) {
            SpinThenLock();
        }
        m_Owner.store(self, std::memory_order_relaxed);
        m_Depth = 1;
    }
    bool TryEnter() noexcept {
        const std::thread::id self = std::this_thread::get_id();
        if (m_Owner.load(std::memory_order_relaxed) == self) {
            ++m_Depth;
            return true;
        }
        if (!m_Mutex.try_lock()) {
            return false;
        }
        m_Owner.store(self, std::memory_order_relaxed);
        m_Depth = 1;
        return true;
    }
    // Only the holder may leave.
    void Leave() noexcept {
        if (--m_Depth == 0) {
            m_Owner.store(std::thread::id(), std::memory_order_relaxed);
            m_Mutex.unlock();
        }
    }
    bool IsHeldByCaller() const noexcept {
        return m_Owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    void SetSpinCount(std::uint32_t spins) noexcept { m_SpinCount.store(spins, std::memory_order_relaxed); }

    // Sleeps on `condition` with the section released (however often the
    // caller entered it), for up to `ms` (TN_WAIT_INFINITE: no limit); the
    // section is held again, as often, on return. The caller must hold it.
    // Returns 0, WAIT_TIMEOUT on timeout, ERROR_INVALID_PARAMETER for ms below TN_WAIT_INFINITE.
    // Spurious wake-ups return 0: callers re-check their predicate.
    DWORD SleepCondition(std::condition_variable& condition, std::int32_t ms) noexcept;

    void lock() noexcept { Enter(); }
    void unlock() noexcept { Leave(); }
    bool try_lock() noexcept { return TryEnter(); }

private:
    void SpinThenLock() noexcept;

    std::mutex m_Mutex;
    std::atomic<std::thread::id> m_Owner{};
    std::uint32_t m_Depth = 0;  // written by the holder only
    std::atomic<std::uint32_t> m_SpinCount{TN_CRITICAL_SPIN_COUNT};
};

// An event: signalled or not. A manual-reset event stays signalled until
// Reset; an auto-reset event releases one waiter and resets itself.
class TnEventPrimitive {
public:
    TnEventPrimitive(bool manualReset, bool initialState) noexcept
        : m_ManualReset(manualReset), m_Signalled(initialState) {}
    TnEventPrimitive(const TnEventPrimitive&) = delete;
    TnEventPrimitive& operator=(const TnEventPrimitive&) = delete;

    // Waiters are woken while the internal lock is held, so the event may be
    // destroyed as soon as a waiter has returned.
    void Set() noexcept;
    void Reset() noexcept;
    // 0 when signalled within `ms` (0 only tests), WAIT_TIMEOUT on timeout,
    // ERROR_INVALID_PARAMETER for ms below TN_WAIT_INFINITE.
    DWORD Wait(std::int32_t ms) noexcept;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    const bool m_ManualReset;
    bool m_Signalled;
};

// A counting semaphore with a maximum count.
class TnSemaphorePrimitive {
public:
    TnSemaphorePrimitive(std::uint32_t initialCount, std::uint32_t maximumCount) noexcept
        : m_Count(initialCount), m_Maximum(maximumCount) {}
    TnSemaphorePrimitive(const TnSemaphorePrimitive&) = delete;
    TnSemaphorePrimitive& operator=(const TnSemaphorePrimitive&) = delete;

    // Adds `count` units: ERROR_INVALID_PARAMETER for 0, ERROR_TOO_MANY_POSTS when the maximum
    // would be passed (nothing is added then), else 0.
    DWORD Release(std::uint32_t count) noexcept;
    // Takes one unit: 0 when one was free within `ms` (0 only tests),
    // WAIT_TIMEOUT on timeout, ERROR_INVALID_PARAMETER for ms below TN_WAIT_INFINITE.
    DWORD Wait(std::int32_t ms) noexcept;
    std::uint32_t Count() noexcept;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    std::uint32_t m_Count;
    const std::uint32_t m_Maximum;
};
