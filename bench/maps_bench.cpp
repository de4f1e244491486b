// Map storage and container throughput: chunk lock/unlock pairs (1 and 16
// threads on distinct chunks of one container), chunk pool allocate/release
// cycles (1 and 8 threads), RAM state-file save and load
// (MB/s of chunk data), and random 4 KiB chunk reads from the SSD storage.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compat/win32/text.h"
#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/map_container_base.h"

namespace {

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::Tarnix;

constexpr std::uint32_t kChunk = 4096;

// Passes kChunk / 12 = 341 as m_EntriesPerChunk, so 1024 chunks give the base 1024 * 341 = 349184
// entries. Both fields are set before the base Create is called.
class BenchContainer : public CTarnixMapContainerBase {
public:
    DWORD Create(CTarnixCoreMapCallback* core, CTarnixMapChunkPool* pool, std::uint32_t chunks) {
        auto* storage = new CTarnixMapChunkStorageRAM(kChunk, chunks);
        storage->Initialize();
        m_EntriesPerChunk = kChunk / 12;
        m_NumberOfChunks = chunks;
        return CTarnixMapContainerBase::Create(core, storage, pool, 0xFFFF, kChunk, 1,
                                               std::uint64_t{chunks} * m_EntriesPerChunk);
    }
    // Every chunk gets an empty address and a zero result. Restores are ignored and every
    // consistency check passes, so only locking and storage are exercised.
    DWORD GetChunkAddress(std::uint32_t, PAGE_ADDRESS* address) override {
        *address = {};
        return 0;
    }
    DWORD ProcessRestoredChunk(std::uint32_t, const void*, bool) override { return 0; }
    bool CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR*, std::uint32_t) override { return true; }
};

// Members are built in declaration order (core, pool, container), so the pool is created before
// the container's Create receives its address.
struct LockFixture {
    LockFixture() {
        pool.Create(kChunk, 1);
        container.Create(&core, &pool, 1024);
    }
    TnIdleMapCallback core;
    CTarnixMapChunkPool pool;
    BenchContainer container;
};

void BM_ChunkLockUnlock(benchmark::State& state) {
    // One fixture is shared by every thread and every run. Static initialisation builds it exactly
    // once.
    static LockFixture fixture;
    // Thread i uses chunk 7 * i. With 16 threads that reaches chunk 105, well under the 1024
    // created, and no two threads share a chunk.
    const auto chunk = static_cast<std::uint32_t>(state.thread_index() * 7);
    for (auto _ : state) {
        fixture.container.LockChunkAsWriter(chunk);
        fixture.container.UnlockChunkAsWriter(chunk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChunkLockUnlock)->Threads(1)->Threads(16)->UseRealTime();

// Chunk pool: each thread allocates `batch` zeroed chunks, then releases them
// all, as a flush does. A batch of 256 (1 MiB) is past the heap's trim
// threshold, so without block reuse every round faults fresh pages in.
void BM_ChunkPoolCycle(benchmark::State& state) {
    // Built once by the first thread to get here and shared by all threads. It is never deleted.
    static CTarnixMapChunkPool* pool = [] {
        auto* created = new CTarnixMapChunkPool;  // shared by the threads, kept to exit
        created->Create(kChunk, 1);
        return created;
    }();
    // Each thread keeps its own batch of pointers, sized by the argument (1 or 256).
    std::vector<MAP_CHUNK*> chunks(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (MAP_CHUNK*& chunk : chunks) {
            if (pool->AllocateMapChunk(&chunk, true) != ERROR_SUCCESS) {
                state.SkipWithError("AllocateMapChunk failed");
                return;
            }
        }
        for (MAP_CHUNK* chunk : chunks) {
            pool->ReleaseMapChunk(chunk);
        }
    }
    // Items count chunks, not rounds: a batch of 256 adds 256 items per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkPoolCycle)->ArgName("batch")->Arg(1)->Arg(256)->Threads(1)->Threads(8)->UseRealTime();

// mkdtemp replaces the XXXXXX in place with a unique name and creates the directory. An empty
// string is returned if that fails.
std::string BenchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tn-maps-bench-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// 4096 chunks of 4 KiB (16 MiB of map data), every chunk present.
constexpr std::uint32_t kStateChunks = 4096;

// Chunk i is filled with the byte i truncated to 8 bits, so chunk 256 repeats chunk 0's pattern.
std::unique_ptr<CTarnixMapChunkStorageRAMEx> FilledRamStorage(const std::wstring& prefix) {
    auto storage = std::make_unique<CTarnixMapChunkStorageRAMEx>(kChunk, kStateChunks);
    storage->Initialize(prefix.c_str());
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint32_t i = 0; i < kStateChunks; ++i) {
        std::memset(chunk.data(), static_cast<int>(i), kChunk);
        storage->WriteChunk(i, kChunk, chunk.data());
    }
    return storage;
}

// Storage is filled before timing, so each iteration times only a save of the same 16 MiB.
void BM_RamStateSave(benchmark::State& state) {
    const std::string directory = BenchDirectory();
    const std::wstring prefix = compat::Utf8ToWide(directory + "/dev");
    auto storage = FilledRamStorage(prefix);
    for (auto _ : state) {
        if (storage->SaveState(1, 0, 1, 2, nullptr, nullptr) != ERROR_SUCCESS) {
            state.SkipWithError("SaveState failed");
        }
    }
    // 4096 chunks * 4096 bytes = 16 MiB counted per iteration.
    state.SetBytesProcessed(state.iterations() * std::int64_t{kStateChunks} * kChunk);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_RamStateSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RamStateLoad(benchmark::State& state) {
    const std::string directory = BenchDirectory();
    const std::wstring prefix = compat::Utf8ToWide(directory + "/dev");
    // The temporary storage is saved once and destroyed at the end of this statement. Only the
    // state written under this prefix remains for the loop to load.
    FilledRamStorage(prefix)->SaveState(1, 0, 1, 2, nullptr, nullptr);
    for (auto _ : state) {
        // A fresh storage is built each iteration, so construction and Initialize are timed along
        // with LoadState.
        CTarnixMapChunkStorageRAMEx storage(kChunk, kStateChunks);
        storage.Initialize(prefix.c_str());
        if (storage.LoadState(1, 0, 1, 2, nullptr, nullptr) != ERROR_SUCCESS) {
            state.SkipWithError("LoadState failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{kStateChunks} * kChunk);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_RamStateLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsdRandomChunkRead(benchmark::State& state) {
    constexpr std::uint32_t kChunks = 8192;  // a 32 MiB map file
    const std::string directory = BenchDirectory();
    const std::wstring prefix = compat::Utf8ToWide(directory + "/map");
    {
        CTarnixMapChunkStorageSSD storage(kChunk, kChunks, 0, GROUP_AFFINITY{});
        if (storage.Initialize(prefix.c_str()) != ERROR_SUCCESS) {
            state.SkipWithError("Initialize failed");
            return;
        }
        std::vector<std::uint8_t> chunk(kChunk, 0x5A);
        // Every chunk is written first, so each random read hits written data.
        for (std::uint32_t i = 0; i < kChunks; ++i) {
            storage.WriteChunk(i, kChunk, chunk.data());
        }
        std::vector<std::uint8_t> buffer(kChunk);
        // A fixed seed makes the chunk order the same on every run. random() % 8192 picks the
        // chunk to read.
        std::mt19937 random(42);
        for (auto _ : state) {
            if (storage.ReadChunk(random() % kChunks, 0, kChunk, buffer.data()) != ERROR_SUCCESS) {
                state.SkipWithError("ReadChunk failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
    // The storage has already been destroyed at the end of the scope above, so the directory can
    // be removed.
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SsdRandomChunkRead)->UseRealTime();

}  // namespace
