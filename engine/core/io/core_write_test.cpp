// Block writes from many threads at once: what the open page holds for an
// LBA and what the LU map says of it must stay the same write, whatever the
// interleaving, and writes of different LBAs must not wait for each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/core/io/lba_update_locks.h"
#include "engine/core/log/core_log_test_support.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 2000;

// A block that names its writer: (LBA, thread, round) in every word.
std::vector<std::uint8_t> Stamp(std::uint64_t lba, std::uint32_t thread, std::uint32_t round) {
    std::vector<std::uint8_t> data(kBlock);
    const std::uint64_t word = (lba << 40) ^ (std::uint64_t{thread} << 32) ^ (round + 1);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t value = word ^ (std::uint64_t{i} << 48);
        std::memcpy(&data[i], &value, 8);
    }
    return data;
}

// True when `block` is some Stamp of `lba`.
bool IsStampOf(const std::vector<std::uint8_t>& block, std::uint64_t lba) {
    std::uint64_t first = 0;
    std::memcpy(&first, block.data(), 8);
    if ((first >> 40) != lba || (first & 0xFFFFFFFFu) == 0) {
        return false;
    }
    const auto thread = static_cast<std::uint32_t>((first >> 32) & 0xFF);
    const auto round = static_cast<std::uint32_t>(first & 0xFFFFFFFFu) - 1;
    return block == Stamp(lba, thread, round);
}

// Reads LBAs [0, count) one block at a time; stops at the first failure.
::testing::AssertionResult ReadAll(CoreTestEngine& engine, std::uint64_t count,
                                   std::vector<std::vector<std::uint8_t>>* blocks) {
    blocks->assign(count, std::vector<std::uint8_t>(kBlock));
    for (std::uint64_t lba = 0; lba < count; ++lba) {
        const std::uint32_t error = engine->MultiRead(0, lba, (*blocks)[lba].data(), 1);
        if (error != ERROR_SUCCESS) {
            return ::testing::AssertionFailure() << "reading LBA " << lba << " failed with " << error;
        }
    }
    return ::testing::AssertionSuccess();
}

class CoreWriteTest : public ::testing::TestWithParam<bool> {};

// Several threads write the same LBAs at the same moments, while pages
// switch under them. Whichever write wins an LBA, the packed page must say
// so too: maps rebuilt from the data pages alone read exactly what the live
// maps read, and so do maps reopened from their dumps.
TEST_P(CoreWriteTest, RacingWritesOfOneLBALeaveThePagesAndTheMapsAgreeing) {
    constexpr std::uint32_t kThreads = 6;
    constexpr std::uint64_t kLbas = 500;
    const CoreTestDevice dir;
    std::vector<std::vector<std::uint8_t>> live;
    {
        CoreTestEngine engine(dir.FullNew(GetParam(), kBlock, kBlocks));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        std::atomic<std::uint32_t> failures{0};
        std::atomic<std::uint64_t> ready{0};
        std::vector<std::thread> writers;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                // All threads start each LBA together: every LBA is written
                // by all of them at about the same moment.
                for (std::uint64_t lba = 0; lba < kLbas; ++lba) {
                    ready.fetch_add(1);
                    while (ready.load() < (lba + 1) * kThreads) {
                        std::this_thread::yield();
                    }
                    const auto block = Stamp(lba, t, 0);
                    if (engine->MultiWrite(0, lba, block.data(), 1) != ERROR_SUCCESS) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        ASSERT_EQ(0u, failures.load());
        ASSERT_TRUE(ReadAll(engine, kLbas, &live));
        for (std::uint64_t lba = 0; lba < kLbas; ++lba) {
            ASSERT_TRUE(IsStampOf(live[lba], lba)) << "LBA " << lba << " reads a block nobody wrote there";
        }
    }
    for (const bool rebuild : {true, false}) {
        SCOPED_TRACE(rebuild ? "maps rebuilt from the data pages" : "maps from their dumps");
        TN_CORE_CREATE_PARAMETERS p = dir.FullExisting();
        p.RebuildMaps = rebuild ? 1 : 0;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        std::vector<std::vector<std::uint8_t>> reopened;
        ASSERT_TRUE(ReadAll(engine, kLbas, &reopened));
        std::uint32_t differing = 0;
        for (std::uint64_t lba = 0; lba < kLbas; ++lba) {
            if (live[lba] != reopened[lba]) {
                ADD_FAILURE_AT(__FILE__, __LINE__) << "LBA " << lba << " reads another write after the reopen";
                if (++differing == 5) {
                    break;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreWriteTest, ::testing::Values(false, true));

// The lock a write of (LU, LBA) takes: always the same for one LBA, another
// one for its neighbours in the LU and for the same LBA of the next LU, so
// that while one is held a write of those goes on.
TEST(CoreWriteLocks, OneLBAOneLockNeighboursAnother) {
    CTarnixLbaUpdateLocks locks;
    ASSERT_EQ(ERROR_SUCCESS, locks.Create());
    struct Case {
        std::uint16_t Lun;
        std::uint64_t Lba;
    };
    const Case cases[] = {{0, 0}, {0, 63}, {0, 64}, {1, 5}, {255, 1u << 20}, {3, ~std::uint64_t{0} - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "LU " << c.Lun << " LBA " << c.Lba);
        ASSERT_EQ(locks.For(c.Lun, c.Lba), locks.For(c.Lun, c.Lba));
        CTarnixCriticalLock held(locks.For(c.Lun, c.Lba));
        const auto freeElsewhere = [&](std::uint16_t lun, std::uint64_t lba) {
            bool entered = false;
            std::thread other([&] {
                CTarnixCritical* lock = locks.For(lun, lba);
                entered = lock->TryEnter();
                if (entered) {
                    lock->Leave();
                }
            });
            other.join();
            return entered;
        };
        EXPECT_FALSE(freeElsewhere(c.Lun, c.Lba)) << "the same LBA";
        EXPECT_TRUE(freeElsewhere(c.Lun, c.Lba + 1)) << "the next LBA";
        EXPECT_TRUE(freeElsewhere(c.Lun, c.Lba - 1)) << "the previous LBA";
        EXPECT_TRUE(freeElsewhere(static_cast<std::uint16_t>(c.Lun + 1), c.Lba)) << "the next LU";
    }
}

// The open page's last slots, with 4 KiB blocks and map chunks (a chunk
// takes one slot) in 256 KiB pages. A write reserves its worst case (6
// slots) while that fits; past it, what it can take, counted from the chunks
// the page already holds (its block, a clean LU-map chunk with the
// virtual-map chunks of its new and old VLBAs, the virtual-map chunk of the
// block's VLBA unless queued; with deduplication the VLBA is chosen later;
// and one for the old block it may release, known only as it is mapped).
// A write that fits goes into the page; one that does not switches it.
class OpenPageTailTest : public ::testing::Test {
protected:
    using Access = CTarnixCoreLogTestAccess;
    // LBAs of LU-map chunk 0, which every fill writes, and one of a chunk
    // that no write touched.
    static constexpr std::uint64_t kQueuedChunkLba = 400;
    static constexpr std::uint64_t kCleanChunkLba = kBlocks - 1;

    // Opens a new device, writes LBA 0 and packs the page, so that the
    // fills start in a page of their own, chunk 0 clean.
    void Open(bool dedup) {
        m_Engine.reset();
        m_Written.clear();
        m_Dir = std::make_unique<CoreTestDevice>();
        m_Engine = std::make_unique<CoreTestEngine>(m_Dir->FullNew(dedup, kBlock, kBlocks));
        ASSERT_EQ(ERROR_SUCCESS, m_Engine->Status());
        ASSERT_TRUE(Write(0));
        Access::PackOpenPage(*m_Engine);
        ASSERT_GT(Access::FreeSlots(*m_Engine), Access::PageSlots(*m_Engine) / 2);
    }
    ::testing::AssertionResult Write(std::uint64_t lba) {
        const std::uint32_t error = (*m_Engine)->MultiWrite(0, lba, Stamp(lba, 0, 0).data(), 1);
        if (error != ERROR_SUCCESS) {
            return ::testing::AssertionFailure() << "writing LBA " << lba << " failed with " << error;
        }
        m_Written.insert(lba);
        return ::testing::AssertionSuccess();
    }
    // Writes new LBAs of chunk 0 from LBA 1 on (the first takes its block
    // and the two chunks, each later one its block alone) until `free`
    // slots are left, all in the page open now.
    void FillTo(std::int32_t free) {
        const std::uint32_t page = Access::OpenPage(*m_Engine);
        for (std::uint64_t lba = 1; Access::FreeSlots(*m_Engine) > free; ++lba) {
            ASSERT_LT(lba, kQueuedChunkLba);
            ASSERT_TRUE(Write(lba));
            ASSERT_EQ(page, Access::OpenPage(*m_Engine)) << "the page switched at LBA " << lba;
        }
        ASSERT_EQ(free, Access::FreeSlots(*m_Engine));
    }
    // Every LBA written reads its block, the others zeros: live, and after
    // reopens with the maps from their dumps and rebuilt from the data pages.
    void ExpectEverythingReadsBack() {
        const auto check = [&](CoreTestEngine& engine) {
            std::vector<std::uint8_t> block(kBlock);
            for (std::uint64_t lba = 0; lba < kBlocks; ++lba) {
                ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1)) << "LBA " << lba;
                if (m_Written.count(lba) != 0) {
                    ASSERT_TRUE(IsStampOf(block, lba)) << "LBA " << lba << " lost its write";
                } else {
                    ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; }))
                        << "LBA " << lba << " was never written";
                }
            }
        };
        check(*m_Engine);
        m_Engine.reset();
        for (const bool rebuild : {false, true}) {
            SCOPED_TRACE(rebuild ? "maps rebuilt from the data pages" : "maps from their dumps");
            TN_CORE_CREATE_PARAMETERS p = m_Dir->FullExisting();
            p.RebuildMaps = rebuild ? 1 : 0;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            check(engine);
        }
    }

    std::unique_ptr<CoreTestDevice> m_Dir;
    std::unique_ptr<CoreTestEngine> m_Engine;
    std::set<std::uint64_t> m_Written;
};

// Writes of new LBAs of one chunk fill the page but for the slot each write
// keeps for an old block it may release.
TEST_F(OpenPageTailTest, APageFillsToItsLastUsableSlot) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "deduplication" : "no deduplication");
        Open(dedup);
        // Its need: the block and a possible release; with deduplication the
        // virtual-map chunk of a VLBA not chosen yet as well.
        const std::int32_t need = dedup ? 3 : 2;
        const std::uint32_t page = Access::OpenPage(*m_Engine);
        for (std::uint64_t lba = 1; Access::OpenPage(*m_Engine) == page; ++lba) {
            ASSERT_LT(lba, kQueuedChunkLba);
            const std::int32_t free = Access::FreeSlots(*m_Engine);
            ASSERT_TRUE(Write(lba));
            if (Access::OpenPage(*m_Engine) != page) {
                EXPECT_EQ(need - 1, free) << "the page switched with room for LBA " << lba;
            }
        }
        ExpectEverythingReadsBack();
    }
}

// A write goes into the page when its own need fits, however short of its
// worst case the page is, and switches the page only when it does not.
TEST_F(OpenPageTailTest, AWriteGoesInWhenItsNeedFitsAndSwitchesThePageOtherwise) {
    struct Case {
        const char* Name;
        bool Dedup;
        std::int32_t Free;  // slots left before the write
        std::uint64_t Lba;
        bool Switches;
    };
    const Case cases[] = {
        {"queued chunk, need 2", false, 2, kQueuedChunkLba, false},
        {"queued chunk, need 2, 1 free", false, 1, kQueuedChunkLba, true},
        {"clean chunk, need 5", false, 5, kCleanChunkLba, false},
        {"clean chunk, need 5, 4 free", false, 4, kCleanChunkLba, true},
        {"deduplication, queued chunk, need 3", true, 3, kQueuedChunkLba, false},
        {"deduplication, queued chunk, need 3, 2 free", true, 2, kQueuedChunkLba, true},
        {"deduplication, clean chunk, need 6, 5 free", true, 5, kCleanChunkLba, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Dedup);
        FillTo(c.Free);
        const std::uint32_t page = Access::OpenPage(*m_Engine);
        ASSERT_TRUE(Write(c.Lba));
        EXPECT_EQ(c.Switches, Access::OpenPage(*m_Engine) != page);
        if (!c.Switches) {
            EXPECT_GE(Access::FreeSlots(*m_Engine), 0);
        }
        ExpectEverythingReadsBack();
    }
}

}  // namespace
