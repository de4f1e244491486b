/*
 * Keeps per-stage tick records whose fields are all atomics, so several workers can add samples to
 * one request's records at once without a lock. Reset empties a record, Add folds in one sample,
 * and PrintTicksStatistics derives and stores the average when the record is reported.
 */
#include "engine/core/io/request_statistics.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr const char* kStageNames[TN_TICKS_STAGES] = {
    "InQueueTicks",
    "InWorkQueueTicks",
    "TotalTicks",
    "QueueTicks",
    "HashQueryTicks",
    "AddHashTicks",
    "AddHash_LockBucketTicks",
    "AddHash_CheckFullHashTicks",
    "AddHash_GetNewAddressTicks",
    "AddHash_SearchTicks",
    "AddHash_UnlockBucketTicks",
    "MapLockTicks",
    "TryReserveTicks",
    "AddDataBlockTicks",
    "WriteVMapTicks",
    "WriteLUMapTicks",
    "DeleteExTicks",
};

}  // namespace

const char* TnTickStageName(std::uint32_t stage) noexcept {
    // A stage past the table's end yields an empty name rather than reading beyond it.
    return stage < TN_TICKS_STAGES ? kStageNames[stage] : "";
}

void TN_CORE_TICK_STATISTICS::Reset() noexcept {
    Number.store(0, std::memory_order_relaxed);
    Sum.store(0, std::memory_order_relaxed);
    // All ones marks an empty minimum, so the first sample added always replaces it, unless that
    // sample is itself all ones.
    Minimum.store(~0ull, std::memory_order_relaxed);
    Maximum.store(0, std::memory_order_relaxed);
    Average.store(0, std::memory_order_relaxed);
}

void TN_CORE_TICK_STATISTICS::Add(std::uint64_t ticks) noexcept {
    Number.fetch_add(1, std::memory_order_relaxed);
    Sum.fetch_add(ticks, std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads low with the current minimum. The loop ends once
    // the store succeeds or another thread has already stored something no larger. For example,
    // with a minimum of 40, adding 20 stores 20 and adding 50 does nothing.
    std::uint64_t low = Minimum.load(std::memory_order_relaxed);
    while (ticks < low && !Minimum.compare_exchange_weak(low, ticks, std::memory_order_relaxed)) {
    }
    std::uint64_t high = Maximum.load(std::memory_order_relaxed);
    while (ticks > high && !Maximum.compare_exchange_weak(high, ticks, std::memory_order_relaxed)) {
    }
}

void TnResetTicks(TN_CORE_REQUEST_TICKS* ticks) noexcept {
    for (TN_CORE_TICK_STATISTICS& record : *ticks) {
        record.Reset();
    }
}

void PrintTicksStatistics(TN_CORE_TICK_STATISTICS* record, const char* name) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::PrintTicksStatistics");
    const std::uint64_t number = record->Number.load(std::memory_order_relaxed);
    // An empty record prints only its count, using a field cut to eight characters, and has no
    // average to divide.
    if (number == 0) {
        TN_ERROR("\t%8.8s: Number: %8llu\r\n", name, 0ull);
        return;
    }
    // Integer division, so samples of 40 and 20 give 30, and 1 and 2 would give 1.
    const std::uint64_t average = record->Sum.load(std::memory_order_relaxed) / number;
    record->Average.store(average, std::memory_order_relaxed);
    TN_ERROR("\t%15.15s: Number: %8llu; Avg: %7llu (%llu..%llu)\r\n", name, static_cast<unsigned long long>(number),
             static_cast<unsigned long long>(average),
             static_cast<unsigned long long>(record->Minimum.load(std::memory_order_relaxed)),
             static_cast<unsigned long long>(record->Maximum.load(std::memory_order_relaxed)));
}

}  // namespace CTarnixCoreOld
