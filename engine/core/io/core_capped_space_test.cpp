// A capped page space under sustained random overwrite, with and without
// snapshots: it keeps taking writes while live data stays well below the cap,
// refuses before acknowledging once full, and keeps few log pages held. How
// much of it live data can fill is measured by BM_CappedSpaceLiveShare
// (bench/defrag_bench.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <memory>
#include <random>
#include <thread>
#include <chrono>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/core/io/core_fill_test_support.h"
#include "engine/core/io/core_full_space_test_support.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/log_reader.h"
#include "engine/core/open/log_end.h"
#include "engine/core/open/map_replay.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/completion_port.h"
#include "engine/platform/file_io.h"

namespace CTarnixCoreOld {
namespace {

using namespace filltest;

constexpr std::uint32_t kPageLimit = 128;

struct Load {
    std::uint64_t Blocks;      // LU 0's size: all of it is live
    std::uint32_t Rounds;      // LU 0's size overwritten this many times
    bool Dedup;
    bool Snapshots;            // a snapshot every half round, the older one removed
};

struct Figures {
    std::uint32_t RefusedAt = 0;  // the write that was refused, 0: none
    std::uint32_t RefusedWith = 0;
    std::uint64_t PeakPages = 0;
    std::uint64_t PeakLive = 0;
};

Figures Overwrite(const Load& load) {
    CoreTestDevice device;
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(load.Dedup, kBlock, load.Blocks);
    p.Defrag = 1;
    p.SpacePageLimit = kPageLimit;
    CoreTestEngine engine(p);
    Figures figures;
    EXPECT_EQ(ERROR_SUCCESS, engine.Status());
    if (engine.Status() != ERROR_SUCCESS) {
        return figures;
    }
    std::mt19937_64 choices(load.Blocks * 7 + (load.Snapshots ? 1 : 0));
    std::uint32_t snapshot = 0;
    const std::uint64_t writes = load.Blocks * (load.Rounds + 1);
    for (std::uint64_t n = 0; n < writes; ++n) {
        const std::uint64_t lba = n < load.Blocks ? n : choices() % load.Blocks;
        const std::uint32_t error = engine->MultiWrite(0, lba, Content(lba, n + 1).data(), 1);
        if (error != ERROR_SUCCESS) {
            figures.RefusedAt = static_cast<std::uint32_t>(n + 1);
            figures.RefusedWith = error;
            break;
        }
        if (load.Snapshots && n >= load.Blocks && n % (load.Blocks / 2) == 0) {
            std::uint32_t uid = 0;
            const std::uint64_t id = n;
            const std::uint32_t made = engine->CreateSnapshot(0, &id, sizeof(id), nullptr, 0, &uid);
            EXPECT_EQ(ERROR_SUCCESS, made);
            if (made != ERROR_SUCCESS) {
                figures.RefusedAt = static_cast<std::uint32_t>(n + 1);
                figures.RefusedWith = made;
                break;
            }
            if (snapshot != 0) {
                EXPECT_EQ(ERROR_SUCCESS, engine->RemoveSnapshot(snapshot));
            }
            snapshot = uid;
        }
        if (n % 256 == 0) {
            std::uint64_t vlbas = 0;
            std::uint64_t lbas = 0;
            std::uint64_t pages = 0;
            std::uint64_t kilobytes = 0;
            std::uint64_t metadata = 0;
            if (engine->QueryStatistics(&vlbas, &lbas, &pages, &kilobytes, &metadata) == ERROR_SUCCESS) {
                figures.PeakPages = std::max(figures.PeakPages, pages);
                figures.PeakLive = std::max(figures.PeakLive, vlbas);
            }
        }
    }
    return figures;
}

// A new device of LU 0 at 1024 blocks, with defragmentation on, in a space
// capped at `cap` pages.
TN_CORE_CREATE_PARAMETERS NewCappedDevice(const CoreTestDevice& device, bool dedup, std::uint32_t cap) {
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(dedup, kBlock, 1024);
    p.Defrag = 1;
    p.SpacePageLimit = cap;
    return p;
}

// The device reopened as NewCappedDevice made it: read-write, with every
// block `acked` records.
void ExpectReopensReadWriteWithEveryBlock(const CoreTestDevice& device, std::uint32_t cap, const Acknowledged& acked) {
    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
    p.Defrag = 1;
    p.SpacePageLimit = cap;
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_FALSE(engine->GetReadonlyState());
    acked.Check(engine.operator->(), "reopened");
}

// Overwrites outrun the scans that confirm fragmented regions: without
// writers waiting for defragmentation the space filled after 5,741 writes
// of 2,000 live blocks (about a quarter of its pages), and sooner with a
// snapshot holding what the overwrites replaced.
TEST(CappedSpace, SustainedOverwriteOfAQuarterNeverFills) {
    for (const Load& load : {Load{2000, 3, false, false}, Load{2000, 3, true, false}, Load{1500, 3, false, true},
                             Load{1500, 3, true, true}}) {
        const Figures f = Overwrite(load);
        EXPECT_EQ(0u, f.RefusedAt) << "dedup " << load.Dedup << ", snapshots " << load.Snapshots << ": code "
                                   << f.RefusedWith;
        EXPECT_LE(f.PeakPages, kPageLimit);
    }
}

// A fill overwritten at random takes a few blocks from every page alike: no
// segment is then sparse enough for the space to report it, and none gives
// back a page on its own. Making room must still find the emptiest pages
// across the space and move them together: taking only the reported
// segments, each one alone worth a page, the space filled after about
// 5,900 writes of 4,840 live blocks (60% of its slots).
TEST(CappedSpace, AnOverwrittenFillOfThreeFifthsNeverFills) {
    for (const bool dedup : {false, true}) {
        const Figures f = Overwrite(Load{4840, 1, dedup, false});
        EXPECT_EQ(0u, f.RefusedAt) << "dedup " << dedup << ": code " << f.RefusedWith;
        EXPECT_LE(f.PeakPages, kPageLimit);
    }
}

// A recovery walks the log from the oldest dump the last superblock leads
// to, so every page since then stays held. In a capped space that stretch
// must stay near one whole-map flush period: the LU maps' dumps used to come
// due only every other flush and the superblock naming them later still, so
// two to three periods of pages (40 of 128) stayed held. A host that flushes
// one LU often renews the virtual map's dump with it; the whole-map flush
// then never came due, a second LU the host never flushed kept its first
// dump, and every page since stayed held until the space filled. Such an
// LU's dump comes due once it lags the virtual map's by a period, so its
// span may reach two periods.
TEST(CappedSpace, LogPagesHeldForARecoverySpanAboutOnePeriod) {
    struct Case {
        bool Dedup;
        std::uint32_t HostFlushEvery;  // LU 0's writes between its flushes, 0: none
        std::uint32_t HalfPeriods;     // the most pages held, in half periods
    };
    for (const Case c : {Case{false, 0, 3}, Case{true, 0, 3}, Case{false, 16, 4}}) {
        SCOPED_TRACE(testing::Message() << "dedup " << c.Dedup << ", host flush every " << c.HostFlushEvery);
        CoreTestDevice device;
        constexpr std::uint64_t kBlocks = 2000;
        TN_CORE_CREATE_PARAMETERS p = device.FullNew(c.Dedup, kBlock, kBlocks);
        p.Defrag = 1;
        p.SpacePageLimit = kPageLimit;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        if (c.HostFlushEvery != 0) {
            std::uint32_t lun = 0;
            ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(64, 1, &lun));
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, 0, Content(0, 0).data(), 1));
        }
        const std::uint64_t period = CTarnixCoreSpaceTestAccess::WholeMapFlushPeriod(engine.operator->());
        std::mt19937_64 choices(11);
        std::size_t most = 0;
        for (std::uint64_t n = 0; n < 3 * kBlocks; ++n) {
            const std::uint64_t lba = n < kBlocks ? n : choices() % kBlocks;
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Content(lba, n + 1).data(), 1)) << n;
            if (c.HostFlushEvery != 0 && n % c.HostFlushEvery == 0) {
                std::uint32_t page = 0;
                std::uint64_t timestamp = 0;
                ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp)) << n;
            }
            if (n >= kBlocks && n % 32 == 0) {
                most = std::max(most, CTarnixCoreSpaceTestAccess::HeldLogPages(engine.operator->()));
            }
        }
        EXPECT_LE(most, period * c.HalfPeriods / 2) << "period " << period;
    }
}

// A fill test's device: capped, defragmentation on when snapshots fill it.
void Cap(TN_CORE_CREATE_PARAMETERS* p, bool snapshots) {
    p->Defrag = snapshots ? 1 : 0;
    p->SpacePageLimit = kPageLimit;
}

// A capped space filled until writes are refused: snapshots pinning every
// pass (defragmentation on), or random overwrites with defragmentation off.
// The refusal is 112 and comes before the write is acknowledged: every
// acknowledged write reads back, before and after a clean close; the device
// reopens read-write, and removing a snapshot or unmapping lets writes in.
TEST(CappedSpace, AFullSpaceRefusesWritesKeepsTheAcknowledgedAndReopensToFreeSpace) {
    for (const FillCase c : kFillCases) {
        SCOPED_TRACE(testing::Message() << "snapshots " << c.Snapshots << ", dedup " << c.Dedup);
        CoreTestDevice device;
        constexpr std::uint64_t kBlocks = 1500;
        Acknowledged acked(kBlocks);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullNew(c.Dedup, kBlock, kBlocks);
            Cap(&p, c.Snapshots);
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL),
                      FillUntilRefused(engine.operator->(), &acked, c.Snapshots, &generation, &uids));
            // Refused, not switched off: the next write hears the same, or is
            // taken when pages the log no longer needs came back meanwhile.
            const std::uint64_t g = ++generation;
            const std::uint32_t next = engine->MultiWrite(0, 1, Content(1, g).data(), 1);
            EXPECT_TRUE(next == ERROR_DISK_FULL || next == ERROR_SUCCESS) << next;
            if (next == ERROR_SUCCESS) {
                acked.Wrote(1, g);
            }
            acked.Check(engine.operator->(), "full");
        }
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        Cap(&p, c.Snapshots);
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
        ASSERT_EQ(c.Snapshots, !uids.empty());
        GiveRoomBackAndWrite(engine.operator->(), uids, kBlocks, &acked, &generation);
    }
}

// The same fill, with the engine's files copied while it still runs (after a
// flush), opened with the maps rebuilt from the log: the most a recovery
// writes (its checkpoint) before the host can give room back comes out of
// the reserve. The copy must open read-write with every flushed write, and
// take writes again once a snapshot is removed or the LU unmapped. A reserve
// of 4 pages besides the dumps ran out in that checkpoint.
TEST(CappedSpace, AFullSpaceRecoversReadWriteAndCanBeGivenRoomBack) {
    for (const FillCase c : kFillCases) {
        SCOPED_TRACE(testing::Message() << "snapshots " << c.Snapshots << ", dedup " << c.Dedup);
        CoreTestDevice device;
        CoreTestDevice image;
        constexpr std::uint64_t kBlocks = 1500;
        Acknowledged acked(kBlocks);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullNew(c.Dedup, kBlock, kBlocks);
            Cap(&p, c.Snapshots);
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL),
                      FillUntilRefused(engine.operator->(), &acked, c.Snapshots, &generation, &uids));
            std::uint32_t page = 0;
            std::uint64_t timestamp = 0;
            ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
            CopyCrashImage(device.Dir().Path(), image.Dir().Path());
        }
        TN_CORE_CREATE_PARAMETERS p = image.FullExisting();
        p.RebuildMaps = 1;
        Cap(&p, c.Snapshots);
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "recovered");
        ASSERT_EQ(c.Snapshots, !uids.empty());
        GiveRoomBackAndWrite(engine.operator->(), uids, kBlocks, &acked, &generation);
    }
}

// What a host does to a capped space, one block at a time, as the crash
// harness's fill workload does: writes and copies with a snapshot every 25
// steps until 40 steps were refused, then unmaps, copies, writes and the
// oldest snapshot's removal every 25 steps; a flush every 24 steps
// throughout. Each step answers 0 or 112 and leaves the device read-write;
// the acknowledged ones are recorded in `acked`.
class FullSpaceHost {
public:
    // A later `session` makes other choices and blocks than the ones before.
    FullSpaceHost(CTarnixCoreBase* core, bool dedup, Acknowledged* acked, std::uint64_t session = 0)
        : m_Core(core), m_Dedup(dedup), m_Acked(acked), m_Choices(acked->Blocks() + session),
          m_Generation(session << 32) {}

    void Fill() {
        for (std::uint64_t n = 1; m_Refused < 40 && n < 40000; ++n) {
            ASSERT_NO_FATAL_FAILURE(n % 25 == 0 ? Snapshot() : Change(0, m_Dedup ? 20 : 0));
            ASSERT_NO_FATAL_FAILURE(MaybeFlush(n));
        }
        // A step and the flush after it can both be refused, so the count may pass 40.
        ASSERT_GE(m_Refused, 40u) << "the space never filled";
    }
    void GiveRoomBack() {
        for (std::uint64_t n = 1; n <= 400; ++n) {
            ASSERT_NO_FATAL_FAILURE(n % 25 == 0 ? RemoveOldest() : Change(50, m_Dedup ? 20 : 0));
            ASSERT_NO_FATAL_FAILURE(MaybeFlush(n));
        }
    }

private:
    static void DoneOrRefused(std::uint32_t error, const char* what) {
        ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << what << ": " << error;
    }
    void Counted(std::uint32_t error, const char* what) {
        DoneOrRefused(error, what);
        m_Refused += error == ERROR_DISK_FULL ? 1 : 0;
        ASSERT_FALSE(m_Core->GetReadonlyState()) << what;
    }
    // An unmap, a copy (`copies` percent after `unmaps`) or a write.
    void Change(std::uint64_t unmaps, std::uint64_t copies) {
        const std::uint64_t roll = m_Choices() % 100;
        const std::uint64_t lba = m_Choices() % m_Acked->Blocks();
        if (roll < unmaps) {
            const std::uint32_t error = m_Core->MultiUnmap(0, lba, 1);
            ASSERT_NO_FATAL_FAILURE(Counted(error, "unmap"));
            if (error == ERROR_SUCCESS) {
                m_Acked->Unmapped(lba);
            }
        } else if (roll < unmaps + copies) {
            const std::uint64_t source = m_Choices() % m_Acked->Blocks();
            const std::uint32_t error = m_Core->MultiXCopy(0, source, lba, 1);
            ASSERT_NO_FATAL_FAILURE(Counted(error, "copy"));
            if (error == ERROR_SUCCESS) {
                m_Acked->Copied(source, lba);
            }
        } else {
            const std::uint64_t g = ++m_Generation;
            const std::uint32_t error = m_Core->MultiWrite(0, lba, Content(lba, g).data(), 1);
            ASSERT_NO_FATAL_FAILURE(Counted(error, "write"));
            if (error == ERROR_SUCCESS) {
                m_Acked->Wrote(lba, g);
            }
        }
    }
    void Snapshot() {
        std::uint32_t uid = 0;
        const std::uint64_t id = m_Uids.size() + m_Refused;
        const std::uint32_t error = m_Core->CreateSnapshot(0, &id, sizeof(id), nullptr, 0, &uid);
        ASSERT_NO_FATAL_FAILURE(Counted(error, "snapshot"));
        if (error == ERROR_SUCCESS) {
            m_Uids.push_back(uid);
        }
    }
    void RemoveOldest() {
        if (m_Uids.empty()) {
            return;
        }
        const std::uint32_t error = m_Core->RemoveSnapshot(m_Uids.front());
        ASSERT_NO_FATAL_FAILURE(Counted(error, "removal"));
        if (error == ERROR_SUCCESS) {
            m_Uids.erase(m_Uids.begin());
        }
    }
    void MaybeFlush(std::uint64_t n) {
        if (n % 24 == 0) {
            std::uint32_t page = 0;
            std::uint64_t timestamp = 0;
            ASSERT_NO_FATAL_FAILURE(Counted(m_Core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp), "flush"));
        }
    }

    CTarnixCoreBase* m_Core;
    bool m_Dedup;
    Acknowledged* m_Acked;
    std::mt19937_64 m_Choices;
    std::uint64_t m_Generation;
    std::uint32_t m_Refused = 0;
    std::vector<std::uint32_t> m_Uids;
};

// A full capped space left idle, its host's writes, snapshots and flushes
// refused: its free pages must not drop, and it must still close and reopen
// read-write with every acknowledged block. (A change the space accepts,
// such as a copy, takes the flush's share by design, so none is made here.)
// Each refused snapshot first had defragmentation move what it could: with
// no page for live blocks it still re-queued the virtual map's chunks of
// the newest log pages into the open page, which the timed flush then
// wrote to a page of its own while the pages they left stayed held for a
// recovery; the next whole-map dump and list pages followed. At a cap of 32
// pages the free pages fell from 11 to 6 over 24 refused attempts.
TEST(CappedSpace, AFullIdleSpaceKeepsItsReserveThroughTimedFlushes) {
    constexpr int kTimedFlushes = 24;  // more than a whole-map flush period of pages
    struct Case {
        std::uint32_t Cap;
        bool Dedup;
    };
    for (const Case c : {Case{16, false}, Case{32, false}, Case{32, true}}) {
        SCOPED_TRACE(testing::Message() << "cap " << c.Cap << ", dedup " << c.Dedup);
        CoreTestDevice device;
        Acknowledged acked(960);
        TN_CORE_CREATE_PARAMETERS p = NewCappedDevice(device, c.Dedup, c.Cap);
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            FullSpaceHost host(core, c.Dedup, &acked);
            ASSERT_NO_FATAL_FAILURE(host.Fill());
            const auto timedFlush = [core] {
                for (std::uint32_t check = 0; check <= CTarnixTimedFlushCheck::kUnchangedChecks; ++check) {
                    CTarnixCoreSpaceTestAccess::TimedFlushPass(core);
                }
            };
            // The open page may hold acknowledged changes: the first timed
            // flush writes them, whatever room that takes.
            timedFlush();
            std::uint64_t before = CTarnixCoreSpaceTestAccess::SettledFreePages(core);
            std::uint64_t generation = 1ull << 40;
            for (int flush = 0; flush < kTimedFlushes; ++flush) {
                const std::uint64_t lba = (flush * 37) % acked.Blocks();
                const std::uint64_t g = ++generation;
                const std::uint32_t written = core->MultiWrite(0, lba, Content(lba, g).data(), 1);
                ASSERT_TRUE(written == ERROR_SUCCESS || written == ERROR_DISK_FULL) << written;
                if (written == ERROR_SUCCESS) {
                    // Taken after all: its page is the open page's to write.
                    acked.Wrote(lba, g);
                    timedFlush();
                    before = CTarnixCoreSpaceTestAccess::SettledFreePages(core);
                }
                // Mostly refused; one that a freed page let through took its
                // pages rightly, and the count starts again after it.
                std::uint32_t uid = 0;
                const std::uint32_t snapshot = core->CreateSnapshot(0, &g, sizeof(g), nullptr, 0, &uid);
                ASSERT_TRUE(snapshot == ERROR_SUCCESS || snapshot == ERROR_DISK_FULL) << snapshot;
                std::uint32_t page = 0;
                std::uint64_t timestamp = 0;
                const std::uint32_t flushed = core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
                ASSERT_TRUE(flushed == ERROR_SUCCESS || flushed == ERROR_DISK_FULL) << flushed;
                timedFlush();
                if (snapshot == ERROR_SUCCESS || flushed == ERROR_SUCCESS) {
                    before = CTarnixCoreSpaceTestAccess::SettledFreePages(core);
                }
            }
            const std::uint64_t after = CTarnixCoreSpaceTestAccess::SettledFreePages(core);
            EXPECT_GE(after, before) << "reserve " << CTarnixCoreSpaceTestAccess::ReservePages(core);
            EXPECT_FALSE(engine->GetReadonlyState());
            acked.Check(core, "idle");
        }
        ExpectReopensReadWriteWithEveryBlock(device, c.Cap, acked);
    }
}

// A full capped space with deduplication, then one-block copies and unmaps
// with host flushes among them and the timed flush writing the open page
// every few steps. Each page the timed flush wrote brought the period's
// map dumps due, which took no heed of the reserve: such a page took its
// successor and two dump pages (one came back), and a 32-page space went
// from 14 free pages to 10, below the close's 11.
// Free pages must never be below the close's reserve after a step, and the
// device must close and reopen read-write with every acknowledged block.
TEST(CappedSpace, CopiesAndUnmapsInAFullSpaceLeaveTheClosesReserve) {
    constexpr int kSteps = 240;
    constexpr int kRefusalsToEnd = 24;  // the space stays full: the rest would be refused too
    for (const std::uint32_t cap : {32u, 48u}) {
        SCOPED_TRACE(testing::Message() << "cap " << cap);
        CoreTestDevice device;
        Acknowledged acked(960);
        TN_CORE_CREATE_PARAMETERS p = NewCappedDevice(device, true, cap);
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            FullSpaceHost host(core, true, &acked);
            ASSERT_NO_FATAL_FAILURE(host.Fill());
            std::mt19937_64 choices(cap);
            int copied = 0;
            int refused = 0;
            for (int step = 1; step <= kSteps && refused < kRefusalsToEnd; ++step) {
                const std::uint64_t lba = choices() % acked.Blocks();
                const bool unmap = choices() % 5 == 0;
                const std::uint64_t source = choices() % acked.Blocks();
                const std::uint32_t error = unmap ? core->MultiUnmap(0, lba, 1) : core->MultiXCopy(0, source, lba, 1);
                ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
                refused += error == ERROR_DISK_FULL ? 1 : 0;
                if (error == ERROR_SUCCESS && unmap) {
                    acked.Unmapped(lba);
                } else if (error == ERROR_SUCCESS) {
                    acked.Copied(source, lba);
                    ++copied;
                }
                // A host that pauses between its steps: the open page is
                // written by the timed flush.
                if (step % 3 == 0) {
                    for (std::uint32_t check = 0; check <= CTarnixTimedFlushCheck::kUnchangedChecks; ++check) {
                        CTarnixCoreSpaceTestAccess::TimedFlushPass(core);
                    }
                }
                if (step % 24 == 0) {
                    std::uint32_t page = 0;
                    std::uint64_t timestamp = 0;
                    const std::uint32_t flushed = core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
                    ASSERT_TRUE(flushed == ERROR_SUCCESS || flushed == ERROR_DISK_FULL) << flushed;
                }
                const std::uint64_t free = CTarnixCoreSpaceTestAccess::SettledFreePages(core);
                const std::uint64_t close = CTarnixCoreSpaceTestAccess::CloseReservePages(core);
                ASSERT_GE(free, close) << "step " << step << (unmap ? " (unmap " : " (copy ") << error
                                       << "), reserve " << CTarnixCoreSpaceTestAccess::ReservePages(core);
            }
            EXPECT_GT(copied, 0) << "no copy was taken";
            EXPECT_FALSE(core->GetReadonlyState());
            acked.Check(core, "copied");
        }
        ExpectReopensReadWriteWithEveryBlock(device, cap, acked);
    }
}

// A small capped space filled with snapshots held, then given room back,
// then closed cleanly: everything acknowledged must read back after the
// reopen, which must be read-write. Unmaps, copies and flushes took pages
// with no room check (a flush's dumps stay held until the next whole-map
// dump): the space ran out, the close found no page for what the open page
// held, and the reopen's checkpoint failed with 112.
TEST(CappedSpace, AFullSpaceWithSnapshotsKeepsWhatItAcknowledgedAndReopens) {
    struct Case {
        std::uint32_t Cap;
        bool Dedup;
    };
    for (const Case c : {Case{32, false}, Case{32, true}, Case{48, false}}) {
        {
            const std::uint32_t cap = c.Cap;
            const bool dedup = c.Dedup;
            SCOPED_TRACE(testing::Message() << "cap " << cap << ", dedup " << dedup);
            CoreTestDevice device;
            Acknowledged acked(960);
            TN_CORE_CREATE_PARAMETERS p = NewCappedDevice(device, dedup, cap);
            {
                CoreTestEngine engine(p);
                ASSERT_EQ(ERROR_SUCCESS, engine.Status());
                FullSpaceHost host(engine.operator->(), dedup, &acked);
                ASSERT_NO_FATAL_FAILURE(host.Fill());
                ASSERT_NO_FATAL_FAILURE(host.GiveRoomBack());
                acked.Check(engine.operator->(), "given room back");
            }
            ExpectReopensReadWriteWithEveryBlock(device, cap, acked);
        }
    }
}

// A full capped space used session after session, as a host that keeps
// writing to it does: each session fills it again (most steps refused), and
// ends in a clean close, or in a crash right after its open; every other
// open rebuilds the maps from the log and dumps them, as after a crash. Data
// a session put into the page its open took stayed past the close, and so
// did every page after the last data page or an unchanged map's dump: every
// session opened with fewer pages, until a close had none for its maps and
// the next open's checkpoint failed with 112. And an open that rebuilt the
// maps held the log for a recovery from its first page on (the virtual
// map's dump it dropped counted as none): once the log had come round to
// that page, most of the space stayed held through the rebuild's
// checkpoint, which found no page for the dumps and opened read-only. Each
// open must be read-write with every acknowledged block.
struct SessionsCase {
    std::uint32_t Cap;
    bool Dedup;
    std::uint64_t Sessions;
};

void UseAFullSpaceSessionAfterSession(std::initializer_list<SessionsCase> cases) {
    for (const SessionsCase c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.Cap << ", dedup " << c.Dedup);
        auto device = std::make_unique<CoreTestDevice>();
        Acknowledged acked(1024);
        TN_CORE_CREATE_PARAMETERS p = device->FullNew(c.Dedup, kBlock, 1024);
        for (std::uint64_t session = 0; session < c.Sessions; ++session) {
            SCOPED_TRACE(testing::Message() << "session " << session);
            p.Defrag = 1;
            p.SpacePageLimit = c.Cap;
            p.RebuildMaps = session % 2;
            std::unique_ptr<CoreTestDevice> crashed;
            {
                CoreTestEngine engine(p);
                ASSERT_EQ(ERROR_SUCCESS, engine.Status());
                ASSERT_FALSE(engine->GetReadonlyState());
                ASSERT_NO_FATAL_FAILURE(acked.Check(engine.operator->(), "opened"));
                if (session % 3 == 2) {
                    crashed = std::make_unique<CoreTestDevice>();
                    CopyCrashImage(device->Dir().Path(), crashed->Dir().Path());
                } else {
                    FullSpaceHost host(engine.operator->(), c.Dedup, &acked, session);
                    ASSERT_NO_FATAL_FAILURE(host.Fill());
                }
            }
            if (crashed) {
                device = std::move(crashed);
            }
            p = device->FullExisting();
        }
    }
}

TEST(CappedSpace, AFullSpaceClosesWithItsMapsSessionAfterSession) {
    UseAFullSpaceSessionAfterSession({SessionsCase{32, true, 9}, SessionsCase{32, false, 9}});
}

// A rebuild of the maps took back every block its data pages still held,
// also those deleted before it, which no map names and nothing released:
// with deduplication a 16-page space rebuilt every other session kept one
// more page each time, until its rebuild's checkpoint had no room and it
// opened read-only (session 11).
TEST(CappedSpace, RebuildsOfAFullSpaceBringBackNoDeletedBlocks) {
    UseAFullSpaceSessionAfterSession({SessionsCase{16, true, 15}});
}

// Removes the maps' saved state files of the device (the engine closed).
void RemoveMapStateFiles(const CoreTestDevice& device) {
    for (const auto& entry : std::filesystem::directory_iterator(device.Dir().Path())) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".tnvmap" || extension == ".tnlumap" || extension == ".tnssmap") {
            std::filesystem::remove(entry.path());
        }
    }
}

// Runs `seen` once, just before the first write to a device's root file
// (the superblocks) while armed: sees every write through the completion
// port's hook and the file seam. The write waits for it, and so does every
// write that depends on it.
class FirstSuperblockWrite {
public:
    explicit FirstSuperblockWrite(std::function<void()> seen) : m_Seen(std::move(seen)) {
        qm_common::QmPortOptions options;
        options.IoFault = &FirstSuperblockWrite::PortWrite;
        options.IoFaultContext = this;
        EXPECT_EQ(ERROR_SUCCESS, qm_common::Qm_CompletionPort::Instance().Configure(options));
        TnFileSetChangeObserver(&FirstSuperblockWrite::FileChange, this);
    }
    ~FirstSuperblockWrite() {
        TnFileSetChangeObserver(nullptr, nullptr);
        EXPECT_EQ(ERROR_SUCCESS, qm_common::Qm_CompletionPort::Instance().Configure(qm_common::QmPortOptions{}));
    }
    FirstSuperblockWrite(const FirstSuperblockWrite&) = delete;
    FirstSuperblockWrite& operator=(const FirstSuperblockWrite&) = delete;

    void Arm() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Armed = true;
    }
    bool Seen() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Done;
    }

private:
    static int PortWrite(void* context, const qm_common::TN_COMPLETION_REQUEST& request) {
        if (request.OpCode == qm_common::QM_OP_WRITE && request.Key != nullptr) {
            static_cast<FirstSuperblockWrite*>(context)->Written(request.Key->Path);
        }
        return 0;
    }
    static void FileChange(void* context, const TnFileChange& change) {
        if (change.Kind == TnFileChangeKind::Write && change.Path != nullptr) {
            static_cast<FirstSuperblockWrite*>(context)->Written(change.Path);
        }
    }
    void Written(const std::string& path) {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (m_Armed && !m_Done && std::filesystem::path(path).extension() == ".tnsp") {
            m_Seen();
            m_Done = true;
        }
    }

    std::function<void()> m_Seen;
    std::mutex m_Lock;
    bool m_Armed = false;
    bool m_Done = false;
};

// A capped device of cold blocks written once, then hot ones overwritten
// with a flush each round, then more until the space is full, closed
// cleanly; its maps' state files removed, as a crash leaves the device, so
// that a recovery reads every chunk the dumps name from the log. The cold
// blocks keep the virtual map's first chunks unchanged: the last dump names
// their copies in pages whose blocks the hot LBAs overwrote since.
constexpr std::uint32_t kColdHotCap = 48;

void FillColdAndHot(const CoreTestDevice& device, bool dedup, Acknowledged* acked) {
    constexpr std::uint64_t kCold = 1024;  // two chunks of the virtual map
    constexpr std::uint64_t kHot = 64;     // a page of blocks
    constexpr std::uint32_t kRounds = 8;
    std::uint64_t generation = 0;
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(dedup, kBlock, acked->Blocks());
    p.Defrag = 0;
    p.SpacePageLimit = kColdHotCap;
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const auto write = [&](std::uint64_t lba) {
        const std::uint64_t g = ++generation;
        const std::uint32_t error = engine->MultiWrite(0, lba, Content(lba, g).data(), 1);
        if (error == ERROR_SUCCESS) {
            acked->Wrote(lba, g);
        }
        return error;
    };
    for (std::uint64_t lba = 0; lba < kCold; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, write(lba));
    }
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        for (std::uint64_t lba = kCold; lba < kCold + kHot; ++lba) {
            const std::uint32_t error = write(lba);
            ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        const std::uint32_t error = engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
        ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
    }
    std::uint32_t error = ERROR_SUCCESS;
    for (std::uint64_t lba = kCold + kHot; error == ERROR_SUCCESS && lba < acked->Blocks(); ++lba) {
        error = write(lba);
    }
    ASSERT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL), error) << "the space never filled";
    engine.Close();
    RemoveMapStateFiles(device);
}

TN_CORE_CREATE_PARAMETERS ColdHotExisting(const CoreTestDevice& device, bool rebuild) {
    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
    p.Defrag = 0;
    p.SpacePageLimit = kColdHotCap;
    p.RebuildMaps = rebuild ? 1 : 0;
    return p;
}

// The pages of the virtual map's dump the device's last superblock names,
// and of every chunk that dump names.
std::vector<std::uint32_t> FoundVirtualMapPages(const CoreTestDevice& device) {
    const TN_CORE_SUPERBLOCK found = NewestSuperblock(device);
    TN_CORE_GEOMETRY geometry;
    EXPECT_EQ(ERROR_SUCCESS, TnDeriveGeometry(kBlock, kCoreTestPage, kBlock, &geometry));
    std::vector<std::uint32_t> pages;
    device.WithSpace([&](CTarnixSpace* space) {
        CTarnixBuffer dump;
        TN_CORE_MAP_LOCATION location;
        std::uint32_t version = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  TnReadMapDump(space, geometry, found.State.LastVMapDumpPage, &dump, &location, &version));
        const std::uint32_t perChunk = geometry.MapChunkSize / Tarnix::TN_VMAP_ENTRY_SIZE;
        const auto chunks = static_cast<std::uint32_t>((found.State.VMapEntries + perChunk - 1) / perChunk);
        Tarnix::CTarnixMapContainerVirtual::DumpedChunkLocations dumped;
        ASSERT_EQ(ERROR_SUCCESS, Tarnix::CTarnixMapContainerVirtual::ReadChunkLocations(
                                     dump.Bytes(), static_cast<std::uint32_t>(dump.Size()), version, chunks, &dumped));
        for (const std::uint32_t page : location.Pages) {
            if (page != 0) {
                pages.push_back(page);
            }
        }
        for (const auto& chunk : dumped.Chunks) {
            pages.push_back(chunk.Location.PageIndex);
        }
    });
    return pages;
}

// A rebuild of the maps dumps them anew; until the superblock of its
// checkpoint names the new dumps, a crash recovers from the virtual map's
// dump the open found, and reads every chunk that dump names. The rebuilt
// virtual map names none of their pages, nor did anything hold them: free,
// the checkpoint could take them for its own writes (in a full capped
// space freed pages are taken again first). Each must keep a reference
// when the rebuilding open writes its first superblock.
TEST(CappedSpace, ARebuildHoldsThePagesOfTheFoundVirtualMapDumpUntilItsSuperblock) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dedup " << dedup);
        CoreTestDevice device;
        Acknowledged acked(2112);
        ASSERT_NO_FATAL_FAILURE(FillColdAndHot(device, dedup, &acked));
        const std::vector<std::uint32_t> found = FoundVirtualMapPages(device);
        ASSERT_FALSE(found.empty());
        UnopenedEngine engine;
        std::vector<std::uint32_t> counters;
        {
            FirstSuperblockWrite first([&] {
                for (const std::uint32_t page : found) {
                    counters.push_back(CTarnixCoreSpaceTestAccess::PageCounter(engine.operator->(), page));
                }
            });
            first.Arm();
            TN_CORE_CREATE_PARAMETERS p = ColdHotExisting(device, true);
            ASSERT_EQ(ERROR_SUCCESS, engine->CreateEx(&p));
            ASSERT_TRUE(first.Seen()) << "the rebuilding open wrote no superblock";
            EXPECT_FALSE(engine->GetReadonlyState());
            engine.Close();
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_NE(0u, counters[i]) << "page " << found[i] << " of the found virtual map's dump was free";
        }
        CoreTestEngine reopened(ColdHotExisting(device, false));
        ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
        acked.Check(reopened.operator->(), "reopened after the rebuild");
    }
}

// The log state a plain open of the device takes: the newest superblock's,
// moved on by each page the walk from its last page takes.
TN_CORE_LOG_STATE StateAtTheLogsEnd(const CoreTestDevice& device) {
    const TN_CORE_SUPERBLOCK found = NewestSuperblock(device);
    TN_CORE_GEOMETRY geometry;
    EXPECT_EQ(ERROR_SUCCESS, TnDeriveGeometry(kBlock, kCoreTestPage, kBlock, &geometry));
    CTarnixCoreLogState log;
    log.State = found.State;
    log.NextTimestamp = found.Timestamp;
    TN_LOG_END end{found.LastPageWritten, found.Timestamp, found.LastPageWritten};
    device.WithSpace([&](CTarnixSpace* space) {
        CTarnixSpaceLogSource source(space, found.DeviceId, kBlock);
        EXPECT_EQ(ERROR_SUCCESS, TnFindLogEnd(&source, geometry, found.LastPageWritten, 0, &log, &end));
    });
    return log.State;
}

// A rebuild of the maps dumps them anew; until the superblock of its
// checkpoint names the new dumps, a crash recovers from the dumps the open
// found. The image here is the device as a power loss just before the
// rebuilding open's first superblock leaves it. Cold blocks written once
// keep the virtual map's first chunks unchanged, so the found dump names
// their copies in pages whose blocks the hot LBAs overwrote since, which
// the rebuilt virtual map does not name. The plain open that follows walks
// on from the found superblock's last page into the pages the checkpoint
// wrote and takes the log state they carry, which must name a dump to
// recover from; it must be read-write and read every block.
TEST(CappedSpace, ACrashBeforeARebuildsCheckpointIsDurableRecoversFromTheFoundDumps) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dedup " << dedup);
        CoreTestDevice device;
        CoreTestDevice cut;
        Acknowledged acked(2112);
        ASSERT_NO_FATAL_FAILURE(FillColdAndHot(device, dedup, &acked));
        {
            FirstSuperblockWrite first([&] { CopyCrashImage(device.Dir().Path(), cut.Dir().Path()); });
            first.Arm();
            CoreTestEngine engine(ColdHotExisting(device, true));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            ASSERT_FALSE(engine->GetReadonlyState());
            ASSERT_TRUE(first.Seen()) << "the rebuilding open wrote no superblock";
        }
        // Whatever pages of the checkpoint the cut kept, the state they
        // carry names a virtual-map dump to recover from, as the found
        // superblock does.
        ASSERT_NE(0u, NewestSuperblock(cut).State.LastVMapDumpPage);
        EXPECT_NE(0u, StateAtTheLogsEnd(cut).LastVMapDumpPage);
        CoreTestEngine engine(ColdHotExisting(cut, false));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened from the found dumps");
    }
}

// An open takes a page for the log to go on before it takes a write; here a
// cap below what the device already holds leaves it none. The open must not
// refuse the device for its own need of pages: it serves every flushed
// block, read-only.
TEST(CappedSpace, AnOpenWithNoPageForItsLogServesTheDataReadOnly) {
    CoreTestDevice device;
    CoreTestDevice image;
    Acknowledged acked(1024);
    std::uint64_t generation = 0;
    {
        TN_CORE_CREATE_PARAMETERS p = device.FullNew(false, kBlock, 1024);
        p.SpacePageLimit = 64;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        for (std::uint64_t lba = 0; lba < acked.Blocks(); lba += 3) {
            const std::uint64_t g = ++generation;
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Content(lba, g).data(), 1));
            acked.Wrote(lba, g);
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        CopyCrashImage(device.Dir().Path(), image.Dir().Path());
    }
    TN_CORE_CREATE_PARAMETERS p = image.FullExisting();
    p.SpacePageLimit = 8;
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_TRUE(engine->GetReadonlyState());
    acked.Check(engine.operator->(), "opened without room");
}

// Two LBAs past those `acked` records given the same block, which
// deduplication stores once; then distinct blocks written in order until the
// space refuses one, which it does only with no page beyond the reserve
// still on its way back (on a loaded machine a refusal came with two more
// pages coming). The blocks written.
std::uint64_t FillWithDistinctBlocks(CTarnixCoreBase* core, Acknowledged* acked, std::uint64_t* generation) {
    const std::vector<std::uint8_t> shared = Content(acked->Blocks(), 0);
    for (const std::uint64_t lba : {acked->Blocks(), acked->Blocks() + 1}) {
        EXPECT_EQ(ERROR_SUCCESS, core->MultiWrite(0, lba, shared.data(), 1));
    }
    std::uint64_t lba = 0;
    for (; lba < acked->Blocks(); ++lba) {
        const std::uint64_t g = ++*generation;
        const std::uint32_t error = core->MultiWrite(0, lba, Content(lba, g).data(), 1);
        if (error != ERROR_SUCCESS) {
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL), error);
            EXPECT_EQ(CTarnixCoreSpaceTestAccess::ReservePages(core), CTarnixCoreSpaceTestAccess::SettledFreePages(core))
                << "refused at LBA " << lba;
            break;
        }
        acked->Wrote(lba, g);
    }
    EXPECT_LT(lba, acked->Blocks()) << "the LU outgrew the cap";
    return lba;
}

// The hash database is a cache of the maps: a capped space keeps no room
// for its dump, which took 17 of 128 pages at this geometry, so
// deduplication takes nothing from what the space holds. A full space
// closes without that dump; the database the reopen builds from the maps
// still counts a block two LBAs share.
TEST(CappedSpace, DeduplicationKeepsNoRoomForItsDatabaseDump) {
    constexpr std::uint64_t kBlocks = 9000;  // more than 128 pages hold
    constexpr std::uint64_t kPageSlack = 2 * 63;
    std::uint64_t filled[2] = {};
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dedup " << dedup);
        CoreTestDevice device;
        Acknowledged acked(kBlocks);
        std::uint64_t generation = 0;
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullNew(dedup, kBlock, kBlocks + 2);
            p.Defrag = 0;
            p.SpacePageLimit = kPageLimit;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            filled[dedup ? 1 : 0] = FillWithDistinctBlocks(engine.operator->(), &acked, &generation);
        }
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.Defrag = 0;
        p.SpacePageLimit = kPageLimit;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
        // The second LBA's copy of the shared block outlives the first's.
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiUnmap(0, kBlocks, 1));
        std::vector<std::uint8_t> block(kBlock);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, kBlocks + 1, block.data(), 1));
        EXPECT_TRUE(block == Content(kBlocks, 0)) << "an LBA lost the block it shared";
    }
    EXPECT_GE(filled[1] + kPageSlack, filled[0]) << "with deduplication " << filled[1] << " blocks, without "
                                                 << filled[0];
}

}  // namespace
}  // namespace CTarnixCoreOld
