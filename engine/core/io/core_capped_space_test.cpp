// A capped page space under sustained random overwrite, with and without
// snapshots: it keeps taking writes while live data stays well below the cap,
// refuses before acknowledging once full, and keeps few log pages held. How
// much of it live data can fill is measured by BM_CappedSpaceLiveShare
// (bench/defrag_bench.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <chrono>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/core/io/core_fill_test_support.h"
#include "engine/core/io/core_full_space_test_support.h"
#include "engine/include/tarnix_core.h"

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

// A recovery walks the log from the oldest dump the last superblock leads
// to, so every page since then stays held. In a capped space that stretch
// must stay near one whole-map flush period: the LU maps' dumps used to come
// due only every other flush and the superblock naming them later still, so
// two to three periods of pages (40 of 128) stayed held.
TEST(CappedSpace, LogPagesHeldForARecoverySpanAboutOnePeriod) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dedup " << dedup);
        CoreTestDevice device;
        constexpr std::uint64_t kBlocks = 2000;
        TN_CORE_CREATE_PARAMETERS p = device.FullNew(dedup, kBlock, kBlocks);
        p.Defrag = 1;
        p.SpacePageLimit = kPageLimit;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const std::uint64_t period = CTarnixCoreSpaceTestAccess::WholeMapFlushPeriod(engine.operator->());
        std::mt19937_64 choices(11);
        std::size_t most = 0;
        for (std::uint64_t n = 0; n < 3 * kBlocks; ++n) {
            const std::uint64_t lba = n < kBlocks ? n : choices() % kBlocks;
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Content(lba, n + 1).data(), 1)) << n;
            if (n >= kBlocks && n % 32 == 0) {
                most = std::max(most, CTarnixCoreSpaceTestAccess::HeldLogPages(engine.operator->()));
            }
        }
        EXPECT_LE(most, period + period / 2) << "period " << period;
    }
}

// A capped space filled until writes are refused: snapshots pinning every
// pass (defragmentation on), or random overwrites with defragmentation off.
// The refusal is 112 and comes before the write is acknowledged: every
// acknowledged write reads back, before and after a clean close; the device
// reopens read-write, and removing a snapshot or unmapping lets writes in.
TEST(CappedSpace, AFullSpaceRefusesWritesKeepsTheAcknowledgedAndReopensToFreeSpace) {
    struct Case {
        bool Snapshots;  // else fragmentation fills it, unmapping frees it
        bool Dedup;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "snapshots " << c.Snapshots << ", dedup " << c.Dedup);
        CoreTestDevice device;
        constexpr std::uint64_t kBlocks = 1500;
        Acknowledged acked(kBlocks);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullNew(c.Dedup, kBlock, kBlocks);
            p.Defrag = c.Snapshots ? 1 : 0;
            p.SpacePageLimit = kPageLimit;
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
        p.Defrag = c.Snapshots ? 1 : 0;
        p.SpacePageLimit = kPageLimit;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
        ASSERT_EQ(c.Snapshots, !uids.empty());
        GiveRoomBackAndWrite(engine.operator->(), uids, kBlocks, &acked, &generation);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
