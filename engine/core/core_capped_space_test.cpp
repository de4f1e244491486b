// A capped page space under sustained random overwrite: how much live data
// it holds before writes are refused, with and without snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/include/tarnix_core.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPageLimit = 128;

std::vector<std::uint8_t> Content(std::uint64_t lba, std::uint64_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 32) ^ (generation << 4) ^ i;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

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

// Measures one load: TN_CAPPED_BLOCKS live blocks, TN_CAPPED_SNAPSHOTS=1 and
// TN_CAPPED_DEDUP=1; prints the peak pages in use and the peak live blocks.
TEST(CappedSpace, MeasureFromEnvironment) {
    const char* blocks = std::getenv("TN_CAPPED_BLOCKS");
    if (blocks == nullptr) {
        GTEST_SKIP() << "set TN_CAPPED_BLOCKS to measure";
    }
    const char* snaps = std::getenv("TN_CAPPED_SNAPSHOTS");
    const char* dedup = std::getenv("TN_CAPPED_DEDUP");
    const Load load{std::strtoull(blocks, nullptr, 10), 4, dedup != nullptr && dedup[0] == '1',
                    snaps != nullptr && snaps[0] == '1'};
    const Figures f = Overwrite(load);
    std::printf("blocks=%llu snapshots=%d dedup=%d refused_at=%u code=%u peak_pages=%llu peak_live=%llu\n",
                static_cast<unsigned long long>(load.Blocks), load.Snapshots ? 1 : 0, load.Dedup ? 1 : 0,
                f.RefusedAt, f.RefusedWith, static_cast<unsigned long long>(f.PeakPages),
                static_cast<unsigned long long>(f.PeakLive));
}

}  // namespace
}  // namespace CTarnixCoreOld
