// Virtual map throughput (ops/s): Read, Write and GetNextVirtualLBA on hot
// chunks (changed since the last flush, held in memory) and on cold chunks
// (flushed: present in the RAM chunk storage only). A cold write pays for
// queueing its chunk: a pool chunk, a whole-chunk storage read and the
// core's reservation; the flush that makes the chunks cold again runs with
// the timer paused.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/map_container_virtual.h"

namespace {

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::Tarnix;

constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kChunks = 4096;  // 16 MiB of map, 1.4 M VLBAs
constexpr std::uint32_t kEntries = kChunk / TN_VMAP_ENTRY_SIZE;

// Remembers the queued chunks so that the flush can place them, as the
// packer does.
class BenchCore : public TnIdleMapCallback {
public:
    DWORD ReserveVMapChunk(MAP_CHUNK*, std::uint32_t chunkNumber, PAGE_ADDRESS* location, std::uint32_t) override {
        queued.push_back(chunkNumber);
        *location = {};
        return ERROR_SUCCESS;
    }
    std::vector<std::uint32_t> queued;
};

struct BenchMap {
    BenchMap() {
        pool.Create(kChunk, 1);
        auto* storage = new CTarnixMapChunkStorageRAM(kChunk, kChunks);
        storage->Initialize();
        map.Create(&core, storage, &pool, kChunk, 1, std::uint64_t{kChunks} * kEntries);
    }
    // Every even VLBA occupied.
    void FillEvenEntries() {
        std::int32_t reserve = 0;
        for (std::uint64_t vlba = 2; vlba < map.MapSize(); vlba += 2) {
            map.Write(vlba, 0, PageOf(vlba), &reserve);
        }
    }
    void Flush() {
        map.ProcessEmptyChunks();
        std::uint16_t slot = 10;
        for (std::uint32_t chunk : core.queued) {
            map.UpdateChunkAddress(chunk, page, slot++);
        }
        core.queued.clear();
        ++page;
        map.FlushDirtyChunks();
    }
    // A real page for the entry, different on every round.
    std::uint64_t PageOf(std::uint64_t vlba) const {
        return TnPageAddressToU64({page, static_cast<std::uint16_t>(vlba % 1000 + 1), 0});
    }
    // Half the entries occupied, every chunk flushed; hot: then every chunk
    // changed again.
    void Prepare(bool hot) {
        FillEvenEntries();
        Flush();
        if (hot) {
            MakeHot();
        }
    }
    void MakeHot() {
        std::int32_t reserve = 0;
        for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
            map.Write(std::uint64_t{chunk} * kEntries + 1, 0, PageOf(chunk), &reserve);
        }
    }

    BenchCore core;
    CTarnixMapChunkPool pool;
    CTarnixMapContainerVirtual map;
    std::uint32_t page = 100;
};

// VLBAs spread over every chunk in a scattered order.
std::vector<std::uint64_t> Scattered(std::size_t count) {
    std::vector<std::uint64_t> vlbas(count);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t& vlba : vlbas) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        vlba = 1 + x % (std::uint64_t{kChunks} * kEntries - 1);
    }
    return vlbas;
}

bool Hot(const benchmark::State& state) { return state.range(0) == 0; }

void Report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(Hot(state) ? "hot" : "cold");
}

void BM_VmapRead(benchmark::State& state) {
    BenchMap bench;
    bench.Prepare(Hot(state));
    const std::vector<std::uint64_t> vlbas = Scattered(1 << 16);
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint32_t bucket = 0;
        PAGE_ADDRESS address{};
        benchmark::DoNotOptimize(bench.map.Read(vlbas[i++ & 0xFFFF], &bucket, &address));
        benchmark::DoNotOptimize(address);
    }
    Report(state);
}
BENCHMARK(BM_VmapRead)->Arg(0)->Arg(1);

void BM_VmapWrite(benchmark::State& state) {
    BenchMap bench;
    bench.Prepare(Hot(state));
    std::uint64_t written = 0;
    std::int32_t reserve = 0;
    for (auto _ : state) {
        // Cold: a new chunk on every write, all of them once per round.
        const std::uint64_t chunk = written % kChunks;
        const std::uint64_t vlba = chunk * kEntries + 1 + (written / kChunks) % (kEntries - 1);
        benchmark::DoNotOptimize(bench.map.Write(vlba, 0, bench.PageOf(vlba), &reserve));
        if (++written % kChunks == 0 && !Hot(state)) {
            state.PauseTiming();
            bench.Flush();
            state.ResumeTiming();
        }
    }
    Report(state);
}
BENCHMARK(BM_VmapWrite)->Arg(0)->Arg(1);

// Half the entries are occupied, so a call probes one or two entries.
void BM_VmapGetNextVirtualLBA(benchmark::State& state) {
    BenchMap bench;
    bench.Prepare(Hot(state));
    for (auto _ : state) {
        std::uint64_t vlba = 0;
        benchmark::DoNotOptimize(bench.map.GetNextVirtualLBA(&vlba));
        benchmark::DoNotOptimize(vlba);
    }
    Report(state);
}
BENCHMARK(BM_VmapGetNextVirtualLBA)->Arg(0)->Arg(1);

}  // namespace
