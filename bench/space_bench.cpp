// Page memory manager costs: reference-counter increments and decrements
// across threads (each thread on pages of its own that stay in use or go
// free and back, and all threads on one hot page), and reserving single
// pages from a million-page manager that is 0%, 50% and 99% full.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/space/page_memory_manager.h"

namespace {

using CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented;

constexpr std::uint32_t kMillion = 1u << 20;
constexpr std::uint32_t kSegmentPages = 128;  // what a 4 TiB space of 4 MiB pages gets
constexpr std::uint32_t kPagesPerThread = 4096;

CTarnixSpacePageMemoryManagerSegmented& SharedManager() {
    static const auto manager = [] {
        auto made = std::make_unique<CTarnixSpacePageMemoryManagerSegmented>();
        made->Initialize(kMillion, kSegmentPages);
        return made;
    }();
    return *manager;
}

enum class CounterPattern {
    kOwnPagesInUse,    // each thread on pages of its own that stay in use (1 <-> 2)
    kOwnPagesFreed,    // the same pages, each going free and back (0 <-> 1)
    kHotPage,          // every thread on one page in use
};

// One increment and one decrement per iteration.
void CounterIncrementDecrement(benchmark::State& state, CounterPattern pattern) {
    CTarnixSpacePageMemoryManagerSegmented& manager = SharedManager();
    const std::uint32_t thread = static_cast<std::uint32_t>(state.thread_index());
    const std::uint32_t base = pattern == CounterPattern::kHotPage ? 0 : 1 + thread * kPagesPerThread;
    const std::uint32_t pages = pattern == CounterPattern::kHotPage ? 1 : kPagesPerThread;
    const bool inUse = pattern != CounterPattern::kOwnPagesFreed;
    std::uint32_t value = 0;
    // Thread 0 owns page 0 in the hot pattern; the others only add to it.
    if (inUse && (pattern != CounterPattern::kHotPage || thread == 0)) {
        for (std::uint32_t page = base; page < base + pages; ++page) {
            manager.IncrementPageReferenceCounter(page, 1, &value);
        }
    }
    std::uint32_t at = 0;
    for (auto _ : state) {
        const std::uint32_t page = base + (at++ % pages);
        manager.IncrementPageReferenceCounter(page, 1, &value);
        manager.DecrementPageReferenceCounter(page, 1, &value);
        benchmark::DoNotOptimize(value);
    }
    if (inUse && (pattern != CounterPattern::kHotPage || thread == 0)) {
        for (std::uint32_t page = base; page < base + pages; ++page) {
            manager.DecrementPageReferenceCounter(page, 1, &value);
        }
    }
    state.SetItemsProcessed(2 * state.iterations());
}

void BM_CounterIncDecOwnPagesInUse(benchmark::State& state) {
    CounterIncrementDecrement(state, CounterPattern::kOwnPagesInUse);
}
BENCHMARK(BM_CounterIncDecOwnPagesInUse)->ThreadRange(1, 8)->UseRealTime();

void BM_CounterIncDecOwnPagesFreed(benchmark::State& state) {
    CounterIncrementDecrement(state, CounterPattern::kOwnPagesFreed);
}
BENCHMARK(BM_CounterIncDecOwnPagesFreed)->ThreadRange(1, 8)->UseRealTime();

void BM_CounterIncDecHotPage(benchmark::State& state) {
    CounterIncrementDecrement(state, CounterPattern::kHotPage);
}
BENCHMARK(BM_CounterIncDecHotPage)->ThreadRange(1, 8)->UseRealTime();

// Pages in use spread evenly but not regularly: a page is used when its
// hash falls below the percentage.
bool PageInUse(std::uint32_t page, std::int64_t percent) {
    return (page * 2654435761u >> 16) % 100 < static_cast<std::uint32_t>(percent);
}

// ReserveNewPages(1) in a steady state: every page handed out is given back
// 1024 reservations later, so the fullness stays at the percentage; a page
// past the million is given back at once and the search starts over.
void BM_ReserveNewPage(benchmark::State& state) {
    const std::int64_t percent = state.range(0);
    CTarnixSpacePageMemoryManagerSegmented manager;
    manager.Initialize(kMillion, kSegmentPages);
    std::uint32_t value = 0;
    for (std::uint32_t page = 0; page < kMillion; ++page) {
        if (PageInUse(page, percent)) {
            manager.IncrementPageReferenceCounter(page, 1, &value);
        }
    }
    std::vector<std::uint32_t> held(1024, 0xFFFFFFFF);
    std::size_t slot = 0;
    for (auto _ : state) {
        std::uint32_t page = 0;
        if (manager.ReserveNewPages(&page, 1) != ERROR_SUCCESS) {
            state.SkipWithError("ReserveNewPages failed");
            break;
        }
        if (page >= kMillion) {
            manager.DecrementPageReferenceCounter(page, 1, &value);
            manager.SeekIteratorToPage(0);
            continue;
        }
        if (held[slot] != 0xFFFFFFFF) {
            manager.DecrementPageReferenceCounter(held[slot], 1, &value);
        }
        held[slot] = page;
        slot = (slot + 1) % held.size();
    }
    std::uint32_t used = 0;
    manager.GetNumberOfUsedPages(&used);
    state.counters["full%"] = 100.0 * used / kMillion;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveNewPage)->Arg(0)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

}  // namespace
