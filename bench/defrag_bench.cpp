// Defragmentation: how fast fragmented pages are emptied against what the
// volume under the device reads and writes, and what writers get while a
// capped space fills from empty to 90 percent with defragmentation running.
// Each benchmark prints RESULT lines (name key=value ...); nothing is
// judged. Files live in TN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_device.h"
#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

// The benchmark's look at the engine's defragmentation counters.
class CTarnixCoreDefragTestAccess {
public:
    static CTarnixDefragmenter& Of(CTarnixCoreBase* core) { return static_cast<CTarnixCore*>(core)->Defragmenter(); }
    static void SetFlushPeriod(CTarnixCoreBase* core, std::uint64_t pages) {
        static_cast<CTarnixCore*>(core)->SetWholeMapFlushPeriod(pages);
    }
    static void ScanEvery(CTarnixCoreBase* core, std::uint32_t ms) { Of(core).SetScanPeriod(ms); }
    static std::uint64_t PagesDone(CTarnixCoreBase* core) { return Of(core).PagesDone(); }
    static std::uint64_t ItemsMoved(CTarnixCoreBase* core) { return Of(core).ItemsMoved(); }
    static void WaitForTasks(CTarnixCoreBase* core) { Of(core).WaitForTasks(TN_WAIT_INFINITE); }
    static CTarnixCore* Core(CTarnixCoreBase* core) { return static_cast<CTarnixCore*>(core); }
    static std::uint32_t DataSlots(CTarnixCoreBase* core) { return Core(core)->m_Geometry.DataSlots; }
    // The slots the data pages packed so far took, on average.
    static double SlotsPerPage(CTarnixCoreBase* core) {
        const CTarnixPagePacker::PackedFill fill = Core(core)->m_PagePacker.PackedFillSoFar();
        return fill.Pages != 0 ? double(fill.Slots) / double(fill.Pages) : 0.0;
    }
    // The share of a capped space's pages in use.
    static double UsedPagesPercent(CTarnixCoreBase* core, std::uint32_t limit) {
        std::uint64_t used = 0;
        Core(core)->m_pSpace->GetNumberOfUsedPages(&used);
        return 100.0 * double(used) / double(limit);
    }

    // What holds the pages of a capped space: printed when it refuses a
    // write. Data pages are split into those the defragmenter may empty and
    // those written within the last whole-map flush period.
    static void PrintCensus(CTarnixCoreBase* base, std::uint64_t vlbas);
};

void CTarnixCoreDefragTestAccess::PrintCensus(CTarnixCoreBase* base, std::uint64_t vlbas) {
    CTarnixCore* core = Core(base);
    auto* space = dynamic_cast<CTarnixSpaceSegmented*>(core->m_pSpace.get());
    if (space == nullptr) {
        return;
    }
    std::unordered_map<std::uint32_t, std::uint32_t> live;  // data blocks the virtual map places in a page
    std::uint64_t mapped = 0, queued = 0, failed = 0;
    for (std::uint64_t vlba = 1; vlba < std::max(vlbas, core->m_VirtualMap.MapSize()); ++vlba) {
        std::uint32_t bucket = 0;
        PAGE_ADDRESS at{};
        if (core->m_VirtualMap.Read(vlba, &bucket, &at) != ERROR_SUCCESS) {
            ++failed;
        } else if (at.PageIndex == TnPageIndexCurrent) {
            ++queued;
        } else if (at.PageIndex != 0) {
            ++mapped;
            ++live[at.PageIndex];
        }
    }
    std::printf("CENSUS virtual map: mapped=%llu queued=%llu failed=%llu in %zu pages\n",
                static_cast<unsigned long long>(mapped), static_cast<unsigned long long>(queued),
                static_cast<unsigned long long>(failed), live.size());
    std::uint64_t threshold = 0;
    std::uint64_t period = 0;
    {
        CTarnixCriticalLock flushing(&core->m_LogWriter.DataFlushLock());
        period = core->WholeMapFlushPeriod();
    }
    threshold = core->SettledTimestamp();
    {
        CTarnixCriticalLock flushing(&core->m_LogWriter.DataFlushLock());
        std::printf("CENSUS next_ts=%llu vmap_dump_ts=%llu lu_dump_floor=%llu last_superblock_ask=%llu\n",
                    static_cast<unsigned long long>(core->m_LogWriter.Position().NextTimestamp()),
                    static_cast<unsigned long long>(core->m_Log.State.LastVMapDumpTimestamp),
                    static_cast<unsigned long long>(core->m_ListStaging.PublishedLUDumpFloor()),
                    static_cast<unsigned long long>(core->m_LogWriter.Cadence().Remembered()));
    }
    std::uint64_t used = 0;
    space->GetNumberOfUsedPages(&used);
    const std::uint32_t slots = core->m_Geometry.DataSlots;
    std::uint64_t byType[8] = {};
    std::uint64_t recentPages = 0, recentLive = 0, oldPages = 0, oldLive = 0, oldOther = 0, unreadable = 0;
    std::uint64_t oldByQuarter[5] = {};  // no live block, then by quarters of the slots
    std::uint64_t segments = 0, locked = 0, belowWatermark = 0, belowUrgent = 0, partlyRecent = 0;
    std::uint64_t segmentLive[5] = {};  // segments by quarters of live blocks over their slots
    std::vector<std::uint8_t> header(4096);
    const std::uint32_t segmentPages = space->SegmentPages();
    for (std::uint32_t index = 0; index <= space->LastInitializedSegment(); ++index) {
        CTarnixSpaceSegment* segment = nullptr;
        if (space->Segments()->FindSegment(index, &segment) != ERROR_SUCCESS || segment == nullptr ||
            !segment->IsInitialized() || segment->IsEmpty()) {
            continue;
        }
        ++segments;
        locked += segment->LockCount() > 0 ? 1 : 0;
        belowWatermark += segment->ReferenceSum() < space->ReferenceWatermark() ? 1 : 0;
        belowUrgent += segment->ReferenceSum() < space->BlocksPerSegment() / 100 * 80 ? 1 : 0;
        std::uint64_t segmentBlocks = 0;
        bool recentHere = false;
        for (std::uint32_t page = index * segmentPages; page < (index + 1) * segmentPages; ++page) {
            std::uint32_t count = 0;
            if (space->GetPageReferenceCounter(page, &count) != ERROR_SUCCESS || count == 0) {
                continue;
            }
            if (space->ReadPage(page, header.data(), static_cast<std::uint32_t>(header.size()), 0,
                                static_cast<std::uint32_t>(header.size()), 0) != ERROR_SUCCESS) {
                ++unreadable;
                continue;
            }
            const std::uint8_t type = header[TnPageHeader::kType];
            ++byType[type < 8 ? type : 7];
            if (type != TN_PAGE_TYPE_DATA) {
                continue;
            }
            const std::uint32_t blocks = live.count(page) != 0 ? live[page] : 0;
            segmentBlocks += blocks;
            if (TnLoadLe64(header.data() + TnPageHeader::kTimestamp) > threshold) {
                ++recentPages;
                recentLive += blocks;
                recentHere = true;
                continue;
            }
            ++oldPages;
            oldLive += blocks;
            oldOther += count > blocks ? count - blocks : 0;
            ++oldByQuarter[blocks == 0 ? 0 : 1 + std::min<std::uint32_t>(3, blocks * 4 / slots)];
        }
        partlyRecent += recentHere ? 1 : 0;
        ++segmentLive[std::min<std::uint64_t>(4, segmentBlocks * 4 / (std::uint64_t{slots} * segmentPages))];
    }
    std::printf("CENSUS used=%llu limit=%u reserve=%llu low=%llu period=%llu chain_holds=%zu unreadable=%llu\n"
                "CENSUS pages by type: data=%llu lumap=%llu pagemap=%llu vmap=%llu hashdb=%llu stub=%llu\n"
                "CENSUS recent data pages=%llu (live %llu), movable data pages=%llu (live %llu, other refs %llu)\n"
                "CENSUS movable pages by live share: none=%llu <25%%=%llu <50%%=%llu <75%%=%llu >=75%%=%llu\n"
                "CENSUS segments=%llu locked=%llu with_recent=%llu below_watermark=%llu below_80pct=%llu "
                "by live share <25%%=%llu <50%%=%llu <75%%=%llu <100%%=%llu\n",
                static_cast<unsigned long long>(used), core->m_Host.SpacePageLimit,
                static_cast<unsigned long long>(core->ReservePages()),
                static_cast<unsigned long long>(core->m_LowSpacePages), static_cast<unsigned long long>(period),
                core->m_ChainHolds.Count(), static_cast<unsigned long long>(unreadable),
                static_cast<unsigned long long>(byType[1]), static_cast<unsigned long long>(byType[2]),
                static_cast<unsigned long long>(byType[3]), static_cast<unsigned long long>(byType[4]),
                static_cast<unsigned long long>(byType[5]), static_cast<unsigned long long>(byType[0]),
                static_cast<unsigned long long>(recentPages), static_cast<unsigned long long>(recentLive),
                static_cast<unsigned long long>(oldPages), static_cast<unsigned long long>(oldLive),
                static_cast<unsigned long long>(oldOther), static_cast<unsigned long long>(oldByQuarter[0]),
                static_cast<unsigned long long>(oldByQuarter[1]), static_cast<unsigned long long>(oldByQuarter[2]),
                static_cast<unsigned long long>(oldByQuarter[3]), static_cast<unsigned long long>(oldByQuarter[4]),
                static_cast<unsigned long long>(segments), static_cast<unsigned long long>(locked),
                static_cast<unsigned long long>(partlyRecent), static_cast<unsigned long long>(belowWatermark),
                static_cast<unsigned long long>(belowUrgent), static_cast<unsigned long long>(segmentLive[0]),
                static_cast<unsigned long long>(segmentLive[1]), static_cast<unsigned long long>(segmentLive[2]),
                static_cast<unsigned long long>(segmentLive[3] + segmentLive[4]));
}

}  // namespace CTarnixCoreOld

namespace {

using Access = CTarnixCoreOld::CTarnixCoreDefragTestAccess;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 0x40000;         // 256 KiB pages: many pages for a small volume
constexpr std::uint32_t kSegmentPages = 16;
constexpr std::uint32_t kRun = 16;               // blocks per request
constexpr std::uint64_t kLuBlocks = 1ull << 15;  // 128 MiB

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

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

// An LU as large as 90 percent of a capped space, written while the engine
// scans for fragmented segments and the host asks for defragmentation:
// each request writes a run the LU has not had yet, then overwrites a run
// it has, in random order, until the whole LU was written (the space then
// holds 90 percent live blocks); then random overwrites go on for
// TN_DEFRAG_FILL_OVERWRITES x the LU (default 1) at that share. A line per
// tenth of the space that holds live blocks gives the write MiB/s and the
// blocks defragmentation moved per block written in that tenth; the
// sustained line gives the same at 90 percent. A refused write ends the run
// and is reported.
void BM_WritesWhileDefragFills(benchmark::State& state) {
    constexpr std::uint32_t kPageLimit = 1024;
    const std::uint32_t slotsPerPage = (kPage - 179) / (kBlock + 38);
    const std::uint64_t luBlocks = std::uint64_t{kPageLimit} * slotsPerPage * 9 / 10 / kRun * kRun;
    const std::uint64_t runs = luBlocks / kRun;
    const std::uint64_t sustained = EnvNumber("TN_DEFRAG_FILL_OVERWRITES", 1) * runs;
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
        // The share of a segment's blocks below which the host asks for its
        // move (TN_DEFRAG_HOST_PERCENT, 0: the host never asks).
        const auto hostPercent = static_cast<std::uint32_t>(EnvNumber("TN_DEFRAG_HOST_PERCENT", 80));
        std::atomic<bool> stop{false};
        std::thread host([&] {
            while (!stop && hostPercent != 0) {
                core->InitiateDefrag(hostPercent);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> order(runs);
        for (std::uint64_t i = 0; i < runs; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
        std::uint64_t fresh = 0;  // runs of `order` written
        std::uint64_t overwrites = 0;
        std::uint64_t written = 0;
        std::uint32_t refused = 0;
        std::uint32_t tenth = 1;
        auto phase = Clock::now();
        std::uint64_t phaseBlocks = 0;
        std::uint64_t phaseMoved = Access::ItemsMoved(core);
        const auto report = [&](const char* name, std::uint64_t percent) {
            const std::uint64_t moved = Access::ItemsMoved(core);
            std::printf("RESULT %s space_percent=%llu pages_used_percent=%.1f write_mib_per_s=%.1f "
                        "moved_per_written=%.2f pages_examined=%llu blocks_moved=%llu\n",
                        name, static_cast<unsigned long long>(percent), Access::UsedPagesPercent(core, kPageLimit),
                        MiB(phaseBlocks) / Seconds(phase), double(moved - phaseMoved) / double(phaseBlocks),
                        static_cast<unsigned long long>(Access::PagesDone(core)),
                        static_cast<unsigned long long>(moved));
            std::fflush(stdout);
            phase = Clock::now();
            phaseBlocks = 0;
            phaseMoved = moved;
        };
        for (std::uint64_t generation = 1; refused == 0 && (fresh < runs || overwrites < sustained); ++generation) {
            // While the LU is not yet whole, a new run and an overwrite by turns.
            const bool grow = fresh < runs && (generation % 2 == 1 || fresh == 0);
            const std::uint64_t run = grow ? order[fresh] : order[random() % fresh];
            Content(&data, run * kRun, generation);
            refused = core->MultiWrite(0, run * kRun, data.data(), kRun);
            if (refused != 0) {
                break;
            }
            written += kRun;
            phaseBlocks += kRun;
            fresh += grow ? 1 : 0;
            overwrites += !grow && fresh == runs ? 1 : 0;
            const std::uint64_t fill = fresh * 90 / runs;  // percent of the space holding live blocks
            if (grow && fill >= tenth * 10) {
                report("defrag_fill", fill);
                tenth = static_cast<std::uint32_t>(fill / 10) + 1;
            }
        }
        if (phaseBlocks != 0) {
            report("defrag_fill_sustained", fresh * 90 / runs);
        }
        stop = true;
        host.join();
        if (refused != 0) {
            Access::PrintCensus(core, luBlocks);
        }
        std::printf("RESULT defrag_fill_total written_mib=%.1f lu_whole=%d overwrites_at_90=%llu write_failures=%u "
                    "refused_code=%u\n",
                    MiB(written), fresh == runs ? 1 : 0, static_cast<unsigned long long>(overwrites),
                    refused != 0 ? 1u : 0u, refused);
    }
}
BENCHMARK(BM_WritesWhileDefragFills)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A capped space under sustained random overwrite: the most live data it
// holds before it refuses a write. One trial writes an LU of N blocks once
// and then overwrites random blocks of it `rounds` x N times (with a
// snapshot taken every N / 2 writes and the one before removed, when asked);
// a bisection over N finds the largest N whose trial is never refused.
// Geometry as the engine's tests: 256 KiB pages, 4 pages per segment.
struct CappedLoad {
    std::uint32_t PageLimit;
    bool Dedup;
    bool Snapshots;
};

struct CappedTrial {
    std::uint32_t Refused = 0;  // the code of the first refused call, 0: none
    std::uint64_t Writes = 0;
    std::uint64_t PeakLive = 0;  // virtual blocks in use
    std::uint64_t PeakPages = 0;
    double Seconds = 0;
    double SlotsPerPage = 0;  // of the data pages packed
    std::uint32_t PageSlots = 0;
};

void SampleStatistics(CTarnixCoreBase* core, CappedTrial* trial) {
    std::uint64_t vlbas = 0, lbas = 0, pages = 0, kilobytes = 0, metadata = 0;
    if (core->QueryStatistics(&vlbas, &lbas, &pages, &kilobytes, &metadata) == 0) {
        trial->PeakLive = std::max(trial->PeakLive, vlbas);
        trial->PeakPages = std::max(trial->PeakPages, pages);
    }
}

CappedTrial RunCappedTrial(const CappedLoad& load, std::uint64_t blocks, std::uint64_t rounds, bool census) {
    CappedTrial trial;
    tn_bench::ScratchDirectory directory(("tn_capped_bench_" + std::to_string(load.PageLimit) +
                                          (load.Dedup ? "d" : "") + (load.Snapshots ? "s" : ""))
                                             .c_str());
    const std::uint64_t vmapSize = 3 * blocks;  // the LU, two snapshots' worth of replaced blocks
    tn_bench::OpenedDevice device(directory.Path(), blocks, kBlock, load.Dedup, [&](TN_CORE_CREATE_PARAMETERS& p) {
        p.PageSize = kPage;
        p.PagesPerSuperpage = 4;
        p.Defrag = 1;
        p.SpacePageLimit = load.PageLimit;
        p.VMapSize = vmapSize;
    });
    CTarnixCoreBase* core = device.Core();
    if (core == nullptr) {
        trial.Refused = device.Error() != 0 ? device.Error() : 1;
        return trial;
    }
    std::mt19937_64 choices(blocks * 7 + (load.Snapshots ? 1 : 0));
    std::vector<std::uint8_t> data(kBlock);
    std::uint32_t snapshot = 0;
    const auto start = Clock::now();
    for (std::uint64_t n = 0; n < blocks * (rounds + 1) && trial.Refused == 0; ++n) {
        const std::uint64_t lba = n < blocks ? n : choices() % blocks;
        Content(&data, lba, n + 1);
        trial.Refused = core->MultiWrite(0, lba, data.data(), 1);
        if (trial.Refused == 0 && load.Snapshots && n >= blocks && n % (blocks / 2) == 0) {
            std::uint32_t uid = 0;
            const std::uint64_t id = n;
            trial.Refused = core->CreateSnapshot(0, &id, sizeof(id), nullptr, 0, &uid);
            if (trial.Refused == 0 && snapshot != 0) {
                trial.Refused = core->RemoveSnapshot(snapshot);
            }
            snapshot = trial.Refused == 0 ? uid : snapshot;
        }
        trial.Writes = n + (trial.Refused == 0 ? 1 : 0);
        if (n % 128 == 0) {
            SampleStatistics(core, &trial);
        }
    }
    trial.Seconds = Seconds(start);
    SampleStatistics(core, &trial);
    trial.SlotsPerPage = Access::SlotsPerPage(core);
    trial.PageSlots = Access::DataSlots(core);
    if (census && trial.Refused != 0) {
        Access::PrintCensus(core, vmapSize);
    }
    return trial;
}

void PrintTrial(const CappedLoad& load, std::uint64_t blocks, const CappedTrial& t, std::uint64_t capacity) {
    std::printf("TRIAL limit=%u dedup=%d snapshots=%d blocks=%llu lu_share=%.1f%% refused=%u writes=%llu "
                "peak_live=%llu peak_live_share=%.1f%% peak_pages=%llu slots_per_page=%.2f/%u seconds=%.1f\n",
                load.PageLimit, load.Dedup ? 1 : 0, load.Snapshots ? 1 : 0, static_cast<unsigned long long>(blocks),
                100.0 * double(blocks) / double(capacity), t.Refused, static_cast<unsigned long long>(t.Writes),
                static_cast<unsigned long long>(t.PeakLive), 100.0 * double(t.PeakLive) / double(capacity),
                static_cast<unsigned long long>(t.PeakPages), t.SlotsPerPage, t.PageSlots, t.Seconds);
    std::fflush(stdout);
}

// Arguments: page limit, dedup, snapshots. TN_CAPPED_BLOCKS runs one trial
// of that many blocks (with the census of the pages when it is refused)
// instead of the bisection; TN_CAPPED_ROUNDS sets the rounds (3).
void BM_CappedSpaceLiveShare(benchmark::State& state) {
    const CappedLoad load{static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0};
    const std::uint64_t rounds = EnvNumber("TN_CAPPED_ROUNDS", 3);
    const std::uint64_t capacity = std::uint64_t{load.PageLimit} * ((kPage - 179) / (kBlock + 38));
    for (auto _ : state) {
        if (const std::uint64_t fixed = EnvNumber("TN_CAPPED_BLOCKS", 0); fixed != 0) {
            PrintTrial(load, fixed, RunCappedTrial(load, fixed, rounds, true), capacity);
            continue;
        }
        // Held at lo, refused at hi; steps of 1% of the capacity.
        std::uint64_t lo = capacity / 10;
        std::uint64_t hi = capacity * 9 / 10;
        CappedTrial best;
        while (hi - lo > capacity / 100) {
            const std::uint64_t mid = (lo + hi) / 2;
            const CappedTrial t = RunCappedTrial(load, mid, rounds, false);
            PrintTrial(load, mid, t, capacity);
            if (t.Refused == 0) {
                lo = mid;
                best = t;
            } else {
                hi = mid;
            }
        }
        std::printf("RESULT capped_live_share limit=%u dedup=%d snapshots=%d rounds=%llu lu_blocks=%llu "
                    "lu_share=%.1f%% peak_live=%llu live_share=%.1f%% capacity_blocks=%llu slots_per_page=%.2f/%u\n",
                    load.PageLimit, load.Dedup ? 1 : 0, load.Snapshots ? 1 : 0,
                    static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(lo),
                    100.0 * double(lo) / double(capacity), static_cast<unsigned long long>(best.PeakLive),
                    100.0 * double(best.PeakLive) / double(capacity), static_cast<unsigned long long>(capacity),
                    best.SlotsPerPage, best.PageSlots);
        state.counters["live_share"] = double(best.PeakLive) / double(capacity);
        state.counters["slots_per_page"] = best.SlotsPerPage;
    }
}
BENCHMARK(BM_CappedSpaceLiveShare)
    ->ArgsProduct({{128, 256}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
