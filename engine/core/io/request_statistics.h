// Tick statistics of one request: seventeen records of how long its stages
// took, printed when the request turns out slower than the time-out. Ticks
// are nanoseconds of the monotonic clock (TN_CORE_TICK_FREQUENCY a second).
// Several workers add samples to one request at once: every field is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace CTarnixCoreOld {

constexpr std::uint64_t TN_CORE_TICK_FREQUENCY = 1000000000ull;

enum TN_CORE_TICK_STAGE : std::uint32_t {
    TN_TICKS_IN_QUEUE,
    TN_TICKS_IN_WORK_QUEUE,
    TN_TICKS_TOTAL,
    TN_TICKS_QUEUE,
    TN_TICKS_HASH_QUERY,
    TN_TICKS_ADD_HASH,
    TN_TICKS_ADD_HASH_LOCK_BUCKET,
    TN_TICKS_ADD_HASH_CHECK_FULL_HASH,
    TN_TICKS_ADD_HASH_GET_NEW_ADDRESS,
    TN_TICKS_ADD_HASH_SEARCH,
    TN_TICKS_ADD_HASH_UNLOCK_BUCKET,
    TN_TICKS_MAP_LOCK,
    TN_TICKS_TRY_RESERVE,
    TN_TICKS_ADD_DATA_BLOCK,
    TN_TICKS_WRITE_VMAP,
    TN_TICKS_WRITE_LUMAP,
    TN_TICKS_DELETE_EX,
    TN_TICKS_STAGES
};

// The record's name as the report prints it.
const char* TnTickStageName(std::uint32_t stage) noexcept;

struct TN_CORE_TICK_STATISTICS {
    std::atomic<std::uint64_t> Number{0};
    std::atomic<std::uint64_t> Sum{0};
    std::atomic<std::uint64_t> Minimum{~0ull};  // all ones while empty
    std::atomic<std::uint64_t> Maximum{0};
    std::atomic<std::uint64_t> Average{0};  // set when printed

    void Reset() noexcept;
    void Add(std::uint64_t ticks) noexcept;
};

using TN_CORE_REQUEST_TICKS = std::array<TN_CORE_TICK_STATISTICS, TN_TICKS_STAGES>;

void TnResetTicks(TN_CORE_REQUEST_TICKS* ticks) noexcept;

// One record's line (error level): its count alone when it has no samples,
// else count, average, minimum and maximum. Stores the average.
void PrintTicksStatistics(TN_CORE_TICK_STATISTICS* record, const char* name);

// Whole milliseconds of `ticks`.
constexpr std::uint64_t TnTicksToMs(std::uint64_t ticks) noexcept { return ticks / (TN_CORE_TICK_FREQUENCY / 1000); }

// True when more whole seconds than `timeoutSeconds` lie in `ticks`.
constexpr bool TnRequestTimedOut(std::uint64_t ticks, std::uint32_t timeoutSeconds) noexcept {
    return ticks / TN_CORE_TICK_FREQUENCY > timeoutSeconds;
}

}  // namespace CTarnixCoreOld
