// Condition-variable waits bounded by a timeout in ms on the monotonic clock.
// The whole wait is bounded: spurious wake-ups do not restart the timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "compat/win32/win32_types.h"

// Waits with `lock` held until `ready()` is true or `ms` have passed
// (INFINITE: no limit; 0 only tests). True when `ready()` holds on return.
template <class Ready>
bool TnTimedWait(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, DWORD ms,
                 Ready ready) {
    if (ms == INFINITE) {
        condition.wait(lock, ready);
        return true;
    }
    // std::condition_variable times steady_clock waits on CLOCK_MONOTONIC.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return condition.wait_until(lock, deadline, ready);
}
