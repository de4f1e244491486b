// Snapshots of an LU whose map spans many chunks (682 LBAs each at 4 KiB
// map chunks), through the engine's public interface:
// - SnapshotCompare: one compare context over two snapshots of an LU that
//   differ in one block of each of `changed_pct` percent of its chunks,
//   enumerated with GetNextDifference to the end. lbas_per_s is the LU's
//   size over the time of the whole enumeration; differences is what one
//   enumeration found.
// - SnapshotCreate: CreateSnapshot (which returns once the snapshot is
//   durable) of an LU with every chunk of its map changed since the last
//   snapshot, against the LU's size. The writes before and the removal after
//   each snapshot are not timed.
// Every LU chunk is written once before the first snapshot, so both runs see
// a map with no empty chunk. Files live in $TN_BENCH_DIR (default /tmp),
// under tn_snapshot_bench, removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_device.h"
#include "engine/include/tarnix_core.h"

namespace {


constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kMapChunkBytes = 4096;
constexpr std::uint64_t kEntriesPerChunk = kMapChunkBytes / 6;  // 682 LBAs
constexpr std::uint32_t kDifferenceBatch = 4096;                // LBAs per GetNextDifference

// A new device without deduplication, LU 0 of `luBlocks` blocks, opened
// fully in a fresh directory; shut down and removed with the object.
class SnapshotDevice {
public:
    explicit SnapshotDevice(std::uint64_t luBlocks)
        : m_LuBlocks(luBlocks),
          m_Device(m_Files.Path(), luBlocks, kBlockSize, false,
                   [](TN_CORE_CREATE_PARAMETERS& p) { p.SparseMapChunkSize = kMapChunkBytes; }),
          m_Core(m_Device.Core()),
          m_Error(m_Device.Error()),
          m_Block(kBlockSize) {}

    std::uint32_t Error() const { return m_Error; }
    CTarnixCoreBase* Core() const { return m_Core; }
    std::uint64_t Chunks() const { return (m_LuBlocks + kEntriesPerChunk - 1) / kEntriesPerChunk; }

    // One block, distinct for each call, in every `stride`-th chunk of the
    // map: the chunks it changes are those a snapshot then dumps.
    std::uint32_t TouchChunks(std::uint64_t stride) {
        ++m_Generation;
        for (std::uint64_t chunk = 0; chunk < Chunks(); chunk += stride) {
            const std::uint64_t lba =
                std::min(m_LuBlocks - 1, chunk * kEntriesPerChunk + (chunk + m_Generation) % kEntriesPerChunk);
            const std::uint64_t words[2] = {lba, m_Generation};
            std::memcpy(m_Block.data(), words, sizeof(words));
            const std::uint32_t error = m_Core->MultiWrite(0, lba, m_Block.data(), 1);
            if (error != 0) {
                return error;
            }
        }
        return 0;
    }

    std::uint32_t Snapshot(std::uint32_t* uid) { return m_Core->CreateSnapshot(0, nullptr, 0, nullptr, 0, uid); }

private:
    tn_bench::ScratchDirectory m_Files{"tn_snapshot_bench"};
    std::uint64_t m_LuBlocks;
    tn_bench::OpenedDevice m_Device;  // shut down before the directory goes
    CTarnixCoreBase* m_Core;
    std::uint32_t m_Error;
    std::vector<std::uint8_t> m_Block;
    std::uint64_t m_Generation = 0;
};

// Every difference between two snapshots, in batches, to the end: the
// number found, or an error.
std::uint32_t EnumerateDifferences(CTarnixCoreBase* core, std::uint32_t older, std::uint32_t newer,
                                   std::vector<std::uint64_t>& lbas, std::uint64_t* differences) {
    std::uint32_t chunks = 0;
    std::uint64_t estimate = 0;
    void* context = nullptr;
    std::uint32_t error = core->CreateSnapshotCompareContext(older, newer, nullptr, &chunks, &estimate, &context);
    if (error != 0) {
        return error;
    }
    *differences = 0;
    for (std::uint32_t found = 1; error == 0 && found != 0;) {
        error = core->GetNextDifference(context, lbas.data(), static_cast<std::uint32_t>(lbas.size()), &found,
                                        nullptr);
        *differences += found;
    }
    const std::uint32_t closed = core->CloseSnapshotCompareContext(context);
    return error != 0 ? error : closed;
}

void BM_SnapshotCompare(benchmark::State& state) {
    const auto luBlocks = static_cast<std::uint64_t>(state.range(0));
    const auto changedPercent = static_cast<std::uint64_t>(state.range(1));
    SnapshotDevice device(luBlocks);
    std::uint32_t older = 0;
    std::uint32_t newer = 0;
    if (device.Error() != 0 || device.TouchChunks(1) != 0 || device.Snapshot(&older) != 0 ||
        device.TouchChunks(100 / changedPercent) != 0 || device.Snapshot(&newer) != 0) {
        state.SkipWithError("preparing the snapshots failed");
        return;
    }
    std::vector<std::uint64_t> lbas(kDifferenceBatch);
    std::uint64_t differences = 0;
    for (auto _ : state) {
        if (EnumerateDifferences(device.Core(), older, newer, lbas, &differences) != 0) {
            state.SkipWithError("enumerating the differences failed");
            break;
        }
    }
    state.counters["lbas_per_s"] =
        benchmark::Counter(static_cast<double>(luBlocks), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["differences"] = static_cast<double>(differences);
    state.counters["chunks"] = static_cast<double>(device.Chunks());
}

BENCHMARK(BM_SnapshotCompare)
    ->ArgNames({"lu_blocks", "changed_pct"})
    ->Args({256 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 100})
    ->Unit(benchmark::kMicrosecond);

void BM_SnapshotCreate(benchmark::State& state) {
    const auto luBlocks = static_cast<std::uint64_t>(state.range(0));
    SnapshotDevice device(luBlocks);
    if (device.Error() != 0) {
        state.SkipWithError("making the device failed");
        return;
    }
    for (auto _ : state) {
        if (device.TouchChunks(1) != 0) {
            state.SkipWithError("writing the LU failed");
            break;
        }
        std::uint32_t uid = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t error = device.Snapshot(&uid);
        const auto stop = std::chrono::steady_clock::now();
        // Removed untimed: the snapshot count stays bounded.
        if (error != 0 || device.Core()->RemoveSnapshot(uid) != 0) {
            state.SkipWithError("creating or removing the snapshot failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.counters["chunks"] = static_cast<double>(device.Chunks());
}

BENCHMARK(BM_SnapshotCreate)
    ->ArgName("lu_blocks")
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
