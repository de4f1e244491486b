// LU map Write throughput (ops/s) with 4 KiB chunks (682 entries): writes to
// chunks already changed since the last flush (sequential and random LBAs,
// 1 and 16 threads), and first writes into a snapshot's child, each of which
// copies its chunk from the base and reserves a new chunk copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>

#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/snapshot_diff_container.h"

namespace {

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::Tarnix;

constexpr std::uint32_t kChunk = 4096;
constexpr std::uint64_t kBlocks = 1 << 22;  // 16 GiB of 4 KiB blocks, 6151 chunks

class ChunkVlbaCore : public TnIdleMapCallback {
public:
    DWORD ReserveMapChunk(std::uint16_t, std::uint32_t, MAP_CHUNK*, std::uint64_t* chunkVlba,
                          std::int32_t* reserve) override {
        *chunkVlba = m_Next.fetch_add(1, std::memory_order_relaxed);
        *reserve -= 1;
        return ERROR_SUCCESS;
    }

private:
    std::atomic<std::uint64_t> m_Next{1ULL << 40};
};

struct LuMapBench {
    LuMapBench() { pool.Create(kChunk, 1); }

    std::unique_ptr<CTarnixSnapshotDiffContainer> NewMap(CTarnixSnapshotDiffContainer* base) {
        auto map = std::make_unique<CTarnixSnapshotDiffContainer>();
        if (base != nullptr) {
            map->CreateChild(base);
            return map;
        }
        const auto chunks = static_cast<std::uint32_t>((kBlocks + kChunk / 6 - 1) / (kChunk / 6));
        auto* storage = new CTarnixMapChunkStorageRAM(kChunk, chunks);
        storage->Initialize();
        map->Create(&core, storage, &pool, 0, kChunk, 1, kBlocks, 8 * (4 << 20), nullptr);
        return map;
    }

    ChunkVlbaCore core;
    CTarnixMapChunkPool pool;
};

void Write(CTarnixSnapshotDiffContainer* map, std::uint64_t lba, std::uint64_t vlba) {
    std::uint64_t previous = 0;
    std::uint8_t inherited = 0;
    std::int32_t reserve = 4;
    benchmark::DoNotOptimize(map->Write(lba, vlba, &previous, &inherited, &reserve));
}

// Every chunk is changed once before timing, so the loop measures the
// in-memory path that most writes take.
void BM_LuMapWriteDirty(benchmark::State& state) {
    static LuMapBench fixture;
    static std::unique_ptr<CTarnixSnapshotDiffContainer> map;
    const bool random = state.range(0) != 0;
    if (state.thread_index() == 0) {
        map = fixture.NewMap(nullptr);
        for (std::uint64_t lba = 0; lba < kBlocks; lba += kChunk / 6) {
            Write(map.get(), lba, 1);
        }
    }
    // Each thread writes its own slice of the map.
    const std::uint64_t slice = kBlocks / static_cast<std::uint64_t>(state.threads());
    const std::uint64_t first = slice * static_cast<std::uint64_t>(state.thread_index());
    std::mt19937_64 random64(static_cast<std::uint64_t>(state.thread_index()) + 1);
    std::uint64_t next = 0;
    for (auto _ : state) {
        const std::uint64_t offset = random ? random64() % slice : next++ % slice;
        Write(map.get(), first + offset, offset + 1);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        map.reset();
    }
}
BENCHMARK(BM_LuMapWriteDirty)->ArgName("random")->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

// First writes into a snapshot's child: one per chunk, each copying the
// base's chunk (682 entries) and reserving the chunk's new copy.
void BM_LuMapWriteCopyOnFirstWrite(benchmark::State& state) {
    LuMapBench fixture;
    auto base = fixture.NewMap(nullptr);
    for (std::uint64_t lba = 0; lba < kBlocks; lba += 2) {
        Write(base.get(), lba, lba + 1);
    }
    base->FlushDirtyChunks();
    base->SetReadOnly(true);
    const std::uint32_t chunks = base->NumberOfChunks();
    auto child = fixture.NewMap(base.get());
    std::uint32_t chunk = 0;
    for (auto _ : state) {
        if (chunk == chunks) {
            state.PauseTiming();
            child = fixture.NewMap(base.get());
            chunk = 0;
            state.ResumeTiming();
        }
        Write(child.get(), std::uint64_t{chunk++} * (kChunk / 6) + 1, 7);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LuMapWriteCopyOnFirstWrite);

}  // namespace
