// Page packer throughput: AddDataBlock + FillDataBlock blocks per second
// while writers fill whole 4 MiB pages (sequential or random LBAs, 1 or 16
// writer threads; packing between pages is not timed), LU-map chunks queued
// per second (ascending or random chunk numbers), the read path's lookups of
// pending blocks in a full page, the time PackPage takes to lay out one
// full page, and the deferred page reference changes a page collects (one
// per superseded block or chunk, spread over as many pages as the writes
// overwrite).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/page_packer.h"

namespace {

using CTarnixCoreOld::CTarnixPagePacker;
using CTarnixCoreOld::CTarnixPagePackerCallback;
using CTarnixCoreOld::PACKER_DESCRIPTOR;
using CTarnixCoreOld::TN_PACKED_ENTRY_UPDATE;

constexpr std::uint32_t kPageSize = 4u << 20;
constexpr std::uint32_t kBlockSize = 4096;

struct NullCallback final : CTarnixPagePackerCallback {
    DWORD WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t*, std::uint32_t count, std::uint32_t) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            updates[i].Taken = true;
        }
        return 0;
    }
    DWORD UpdateChunkAddress(std::uint32_t, std::uint32_t, std::uint16_t) override { return 0; }
};

// The write path's packer work for one block: reserve, add, fill.
void WriteBlock(CTarnixPagePacker& packer, std::uint64_t lba, std::uint64_t vlba, const std::uint8_t* data,
                const std::uint8_t* hash) {
    packer.ReserveBlocksEx(1);
    PACKER_DESCRIPTOR* descriptor = nullptr;
    packer.AddDataBlock(false, &descriptor, 0, lba, vlba);
    packer.FillDataBlock(descriptor, hash, data);
}

// Writers share each page's C blocks round-robin, as the request workers
// share the blocks of sequential requests (or they draw random LBAs).
void BM_PackerAddFill(benchmark::State& state) {
    const bool random = state.range(0) != 0;
    const auto threads = static_cast<std::uint32_t>(state.range(1));
    NullCallback callback;
    CTarnixPagePacker packer;
    if (packer.Create(&callback, kBlockSize, kPageSize, kBlockSize, 1) != 0) {
        state.SkipWithError("Create failed");
        return;
    }
    const auto capacity = static_cast<std::uint32_t>(packer.Capacity());
    std::vector<std::uint8_t> page(kPageSize);
    std::atomic<std::uint64_t> nextVlba{1};
    std::uint64_t pageNumber = 0;
    std::atomic<bool> stop{false};
    std::barrier start(threads + 1);
    std::barrier done(threads + 1);
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            std::vector<std::uint8_t> data(kBlockSize, static_cast<std::uint8_t>(t));
            std::uint8_t hash[32] = {};
            std::mt19937_64 generator(t + 1);
            for (;;) {
                start.arrive_and_wait();
                if (stop.load()) {
                    return;
                }
                for (std::uint32_t i = t; i < capacity; i += threads) {
                    const std::uint64_t lba = random ? generator() % (1ull << 30) : pageNumber * capacity + i;
                    WriteBlock(packer, lba, nextVlba.fetch_add(1, std::memory_order_relaxed), data.data(), hash);
                }
                done.arrive_and_wait();
            }
        });
    }
    std::uint32_t packed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        packer.Initialize();
        state.ResumeTiming();
        start.arrive_and_wait();
        done.arrive_and_wait();
        state.PauseTiming();
        packer.PackPage(page.data(), 7, ++pageNumber, &packed);
        state.ResumeTiming();
    }
    stop = true;
    start.arrive_and_wait();
    for (std::thread& writer : writers) {
        writer.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * capacity);
    state.counters["blocks_per_page"] = capacity;
}
BENCHMARK(BM_PackerAddFill)
    ->ArgNames({"random", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 16})
    ->Args({1, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A page's worth of LU-map chunks (one slot each) queued in ascending or
// random chunk order; packing between pages is not timed.
void BM_PackerQueueChunks(benchmark::State& state) {
    const bool random = state.range(0) != 0;
    NullCallback callback;
    CTarnixPagePacker packer;
    CTarnixCoreOld::Tarnix::CTarnixMapChunkPool pool;
    CTarnixCoreOld::Tarnix::MAP_CHUNK* chunk = nullptr;
    if (packer.Create(&callback, kBlockSize, kPageSize, kBlockSize, 1) != 0 || pool.Create(kBlockSize, 0) != 0 ||
        pool.AllocateMapChunk(&chunk, true) != 0) {
        state.SkipWithError("Create failed");
        return;
    }
    std::vector<std::uint32_t> numbers(static_cast<std::size_t>(packer.Capacity()));
    std::iota(numbers.begin(), numbers.end(), 0u);
    std::mt19937_64 generator(3);
    std::vector<std::uint8_t> page(kPageSize);
    std::uint32_t packed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        packer.Initialize();
        if (random) {
            std::shuffle(numbers.begin(), numbers.end(), generator);
        }
        state.ResumeTiming();
        for (std::uint32_t number : numbers) {
            packer.ReserveBlocksEx(1);
            if (packer.AddMapBlock(chunk, 0, number, std::uint64_t{number} + 1) == 0) {
                pool.ReferenceMapChunk(chunk);  // the packer's, released as it packs
            }
        }
        state.PauseTiming();
        packer.PackPage(page.data(), 7, 1, &packed);
        state.ResumeTiming();
    }
    pool.ReleaseMapChunk(chunk);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(numbers.size()));
}
BENCHMARK(BM_PackerQueueChunks)->ArgNames({"random"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The read path's lookups of blocks pending in a full page of random LBAs,
// by LU address or by VLBA, probed in random order (no copy: the search).
void BM_PackerLookup(benchmark::State& state) {
    const bool byVlba = state.range(0) != 0;
    NullCallback callback;
    CTarnixPagePacker packer;
    if (packer.Create(&callback, kBlockSize, kPageSize, kBlockSize, 1) != 0) {
        state.SkipWithError("Create failed");
        return;
    }
    packer.Initialize();
    std::vector<std::uint8_t> data(kBlockSize, 0x5A);
    std::uint8_t hash[32] = {};
    std::mt19937_64 generator(9);
    struct Probe {
        std::uint64_t lba;
        std::uint64_t vlba;
    };
    std::vector<Probe> probes;
    for (std::int32_t i = 0; i < packer.Capacity(); ++i) {
        probes.push_back({generator() % (1ull << 30), static_cast<std::uint64_t>(i) + 1});
        WriteBlock(packer, probes.back().lba, probes.back().vlba, data.data(), hash);
    }
    std::shuffle(probes.begin(), probes.end(), generator);
    for (auto _ : state) {
        for (const Probe& probe : probes) {
            const DWORD found =
                byVlba ? packer.GetDataBlock(nullptr, probe.vlba) : packer.GetDataBlock(nullptr, 0, probe.lba);
            benchmark::DoNotOptimize(found);
        }
    }
    std::vector<std::uint8_t> page(kPageSize);
    std::uint32_t packed = 0;
    packer.PackPage(page.data(), 7, 1, &packed);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(probes.size()));
}
BENCHMARK(BM_PackerLookup)->ArgNames({"by_vlba"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// PackPage of a full 4 MiB page of data blocks (random LBAs, so the data
// list is not in VLBA order).
// A page's worth of dereference adds (one per slot) naming `pages` distinct
// pages at random, then the page's Initialize, which empties the list.
void BM_PackerDereferences(benchmark::State& state) {
    const auto pages = static_cast<std::uint32_t>(state.range(0));
    NullCallback callback;
    CTarnixPagePacker packer;
    if (packer.Create(&callback, kBlockSize, kPageSize, kBlockSize, 1) != 0) {
        state.SkipWithError("Create failed");
        return;
    }
    const auto adds = static_cast<std::uint32_t>(packer.Capacity());
    std::mt19937 generator(34);
    std::vector<std::uint32_t> named(adds);
    for (std::uint32_t& page : named) {
        page = 1 + generator() % pages;
    }
    for (auto _ : state) {
        packer.Initialize();
        for (const std::uint32_t page : named) {
            packer.AddToDereferenceList(page, 1);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * adds);
}
BENCHMARK(BM_PackerDereferences)->ArgName("pages")->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_PackerPackFullPage(benchmark::State& state) {
    NullCallback callback;
    CTarnixPagePacker packer;
    if (packer.Create(&callback, kBlockSize, kPageSize, kBlockSize, 1) != 0) {
        state.SkipWithError("Create failed");
        return;
    }
    std::vector<std::uint8_t> page(kPageSize);
    std::vector<std::uint8_t> data(kBlockSize, 0x5A);
    std::uint8_t hash[32] = {};
    std::mt19937_64 generator(7);
    std::uint64_t vlba = 1;
    std::uint32_t packed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        packer.Initialize();
        for (std::int32_t i = 0; i < packer.Capacity(); ++i) {
            WriteBlock(packer, generator() % (1ull << 30), vlba++, data.data(), hash);
        }
        state.ResumeTiming();
        packer.PackPage(page.data(), 7, vlba, &packed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageSize);
}
BENCHMARK(BM_PackerPackFullPage)->Unit(benchmark::kMicrosecond);

}  // namespace
