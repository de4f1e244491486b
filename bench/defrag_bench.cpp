// Defragmentation: how fast fragmented pages are emptied against what the
// volume under the device reads and writes, and what writers get while a
// capped space fills from empty to 90 percent with defragmentation running.
// Each benchmark prints RESULT lines (name key=value ...); nothing is
// judged. Files live in TN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "engine/core/core.h"

namespace CTarnixCoreOld {

// The benchmark's look at the engine's defragmentation counters.
class CTarnixCoreDefragTestAccess {
public:
    static CTarnixCore* Of(CTarnixCoreBase* core) { return static_cast<CTarnixCore*>(core); }
    static void SetFlushPeriod(CTarnixCoreBase* core, std::uint64_t pages) {
        CTarnixCriticalLock flushing(&Of(core)->m_LogWriter.DataFlushLock());
        Of(core)->m_WholeMapFlushPeriod = pages;
    }
    static void ScanEvery(CTarnixCoreBase* core, std::uint32_t ms) { Of(core)->m_DefragScanMs = ms; }
    static std::uint64_t PagesDone(CTarnixCoreBase* core) { return Of(core)->m_DefragPagesDone.load(); }
    static std::uint64_t ItemsMoved(CTarnixCoreBase* core) { return Of(core)->m_DefragItemsMoved.load(); }
    static void WaitForTasks(CTarnixCoreBase* core) {
        while (Of(core)->m_DefragTasksRun.load() != Of(core)->m_DefragTasksPushed.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

}  // namespace CTarnixCoreOld

namespace {

using Access = CTarnixCoreOld::CTarnixCoreDefragTestAccess;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 0x40000;         // 256 KiB pages: many pages for a small volume
constexpr std::uint32_t kSegmentPages = 16;
constexpr std::uint32_t kRun = 16;               // blocks per request
constexpr std::uint64_t kLuBlocks = 1ull << 15;  // 128 MiB

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double MiB(std::uint64_t blocks) {
    return double(blocks) * kBlock / (1024.0 * 1024.0);
}

void Content(std::vector<std::uint8_t>* data, std::uint64_t lba, std::uint64_t generation) {
    for (std::size_t i = 0; i < data->size(); i += 8) {
        const std::uint64_t word = ((lba + i / kBlock) << 20) ^ (generation << 4) ^ i;
        std::memcpy(data->data() + i, &word, 8);
    }
}

// Writes LBAs [0, blocks) in order, `step` runs apart; the MiB/s.
double WriteSequential(CTarnixCoreBase* core, std::uint64_t blocks, std::uint64_t generation, std::uint64_t step = 1) {
    std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
    std::uint64_t written = 0;
    const auto start = Clock::now();
    for (std::uint64_t lba = 0; lba + kRun <= blocks; lba += step * kRun) {
        Content(&data, lba, generation);
        if (core->MultiWrite(0, lba, data.data(), kRun) != 0) {
            break;
        }
        written += kRun;
    }
    return MiB(written) / Seconds(start);
}

double ReadSequential(CTarnixCoreBase* core, std::uint64_t blocks) {
    std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
    const auto start = Clock::now();
    for (std::uint64_t lba = 0; lba + kRun <= blocks; lba += kRun) {
        core->MultiRead(0, lba, data.data(), kRun);
    }
    return MiB(blocks) / Seconds(start);
}

void Flush(CTarnixCoreBase* core) {
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
}

void SmallPages(TN_CORE_CREATE_PARAMETERS& p) {
    p.PageSize = kPage;
    p.PagesPerSuperpage = kSegmentPages;
    p.Defrag = 1;
}

// Half of every page superseded, then every segment below 80 percent
// emptied at once: pages examined and blocks moved per second, beside the
// sequential read and write bandwidth of the same device.
void BM_DefragPagesPerSecond(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        tn_bench::ScratchDirectory directory("tn_defrag_bench");
        tn_bench::OpenedDevice device(directory.Path(), kLuBlocks, kBlock, false, SmallPages);
        CTarnixCoreBase* core = device.Core();
        if (core == nullptr) {
            state.SkipWithError("the device did not open");
            return;
        }
        Access::ScanEvery(core, 1u << 30);
        const double write = WriteSequential(core, kLuBlocks, 1);
        Flush(core);
        const double read = ReadSequential(core, kLuBlocks);
        WriteSequential(core, kLuBlocks, 2, 2);  // every other run again: pages half live
        Flush(core);
        Access::SetFlushPeriod(core, 4);
        const std::uint64_t pagesBefore = Access::PagesDone(core);
        const std::uint64_t movedBefore = Access::ItemsMoved(core);
        state.ResumeTiming();
        const auto start = Clock::now();
        core->InitiateDefrag(80);
        Access::WaitForTasks(core);
        const double seconds = Seconds(start);
        state.PauseTiming();
        const std::uint64_t pages = Access::PagesDone(core) - pagesBefore;
        const std::uint64_t moved = Access::ItemsMoved(core) - movedBefore;
        std::printf("RESULT defrag_rate pages=%llu seconds=%.3f pages_per_s=%.1f moved_mib_per_s=%.1f "
                    "volume_read_mib_per_s=%.1f volume_write_mib_per_s=%.1f page_kib=%u\n",
                    static_cast<unsigned long long>(pages), seconds, pages / seconds, MiB(moved) / seconds, read,
                    write, kPage / 1024);
        state.counters["pages_per_s"] = pages / seconds;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DefragPagesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Random overwrites of an LU as large as 90 percent of a capped space,
// while the engine scans for fragmented segments and the host asks for
// defragmentation: the write MiB/s for each tenth of the space that holds
// live blocks, from empty until twice the LU was written (random runs leave
// some of it unwritten: the last line says how full the space got).
void BM_WritesWhileDefragFills(benchmark::State& state) {
    constexpr std::uint32_t kPageLimit = 1024;
    const std::uint32_t slotsPerPage = (kPage - 179) / (kBlock + 38);
    const std::uint64_t luBlocks = std::uint64_t{kPageLimit} * slotsPerPage * 9 / 10 / kRun * kRun;
    for (auto _ : state) {
        tn_bench::ScratchDirectory directory("tn_defrag_fill_bench");
        tn_bench::OpenedDevice device(directory.Path(), luBlocks, kBlock, false, [&](TN_CORE_CREATE_PARAMETERS& p) {
            SmallPages(p);
            p.SpacePageLimit = kPageLimit;
        });
        CTarnixCoreBase* core = device.Core();
        if (core == nullptr) {
            state.SkipWithError("the device did not open");
            return;
        }
        Access::ScanEvery(core, 200);
        std::atomic<bool> stop{false};
        std::thread host([&] {
            while (!stop) {
                core->InitiateDefrag(80);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::mt19937_64 random(7);
        std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
        std::vector<bool> seen(luBlocks / kRun, false);
        std::uint64_t distinct = 0;
        std::uint64_t written = 0;
        std::uint32_t failures = 0;
        std::uint32_t tenth = 1;
        auto phase = Clock::now();
        std::uint64_t phaseBlocks = 0;
        for (std::uint64_t generation = 1; written < 2 * luBlocks && failures == 0; ++generation) {
            const std::uint64_t run = random() % seen.size();
            Content(&data, run * kRun, generation);
            if (core->MultiWrite(0, run * kRun, data.data(), kRun) != 0) {
                ++failures;
                break;
            }
            written += kRun;
            phaseBlocks += kRun;
            if (!seen[run]) {
                seen[run] = true;
                ++distinct;
            }
            const std::uint64_t fill = distinct * kRun * 100 * 9 / 10 / luBlocks;  // percent of the space
            if (fill >= tenth * 10 || written >= 2 * luBlocks) {
                std::printf("RESULT defrag_fill space_percent=%llu write_mib_per_s=%.1f pages_examined=%llu "
                            "blocks_moved=%llu\n",
                            static_cast<unsigned long long>(fill), MiB(phaseBlocks) / Seconds(phase),
                            static_cast<unsigned long long>(Access::PagesDone(core)),
                            static_cast<unsigned long long>(Access::ItemsMoved(core)));
                tenth = static_cast<std::uint32_t>(fill / 10) + 1;
                phase = Clock::now();
                phaseBlocks = 0;
            }
        }
        stop = true;
        host.join();
        std::printf("RESULT defrag_fill_total written_mib=%.1f write_failures=%u\n", MiB(written), failures);
    }
}
BENCHMARK(BM_WritesWhileDefragFills)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
