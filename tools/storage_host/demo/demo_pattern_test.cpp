// The demo's block pattern and request plan: a changed byte anywhere is
// found where it is, a block of another LBA, generation or seed never passes,
// and the extents cover exactly what the demo means to write and read.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <vector>

#include "demo_pattern.h"

namespace {

using namespace StorageHost::DemoPattern;

std::vector<std::uint8_t> Filled(std::uint32_t size, const BlockKey& key) {
    std::vector<std::uint8_t> block(size);
    Fill(block, key);
    return block;
}

TEST(DemoPattern, EveryChangedByteIsFoundAtItsOffset) {
    for (std::uint32_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        const BlockKey key{0x1234, 77, 1};
        std::vector<std::uint8_t> block = Filled(size, key);
        ASSERT_EQ(kNoDifference, FirstDifference(block, key));
        for (std::size_t at = 0; at < size; ++at) {
            block[at] ^= 0x10;
            ASSERT_EQ(at, FirstDifference(block, key)) << "byte " << at;
            block[at] ^= 0x10;
        }
    }
}

// A block written for another key differs in its body too, not only in the
// header that names the key: a stale or misplaced block cannot pass by
// carrying the right header.
TEST(DemoPattern, ABlockOfAnotherKeyNeverPasses) {
    const BlockKey key{9, 1000, 2};
    const BlockKey others[] = {{10, 1000, 2}, {9, 1001, 2}, {9, 1000, 1}, {9, 1000 + (1ull << 40), 2}};
    for (const BlockKey& other : others) {
        SCOPED_TRACE(std::to_string(other.Seed) + "/" + std::to_string(other.Lba) + "/" +
                     std::to_string(other.Generation));
        std::vector<std::uint8_t> block = Filled(4096, other);
        EXPECT_LT(FirstDifference(block, key), kHeaderBytes);
        const std::vector<std::uint8_t> right = Filled(4096, key);
        std::copy(right.begin(), right.begin() + kHeaderBytes, block.begin());
        const std::size_t at = FirstDifference(block, key);
        EXPECT_GE(at, kHeaderBytes);
        EXPECT_NE(kNoDifference, at);
    }
}

TEST(DemoPattern, GenerationZeroIsAnUnwrittenBlock) {
    const BlockKey unwritten{5, 3, 0};
    std::vector<std::uint8_t> block = Filled(512, unwritten);
    EXPECT_EQ(std::vector<std::uint8_t>(512, 0), block);
    EXPECT_EQ(kNoDifference, FirstDifference(block, unwritten));
    block[300] = 1;
    EXPECT_EQ(300u, FirstDifference(block, unwritten));
    EXPECT_EQ(0u, FirstDifference(Filled(512, {5, 3, 1}), unwritten));
}

TEST(DemoPattern, DescribeNamesWhatABlockHolds) {
    EXPECT_EQ("LBA 12, generation 1, seed 7", Describe(Filled(512, {7, 12, 1})));
    EXPECT_EQ("zeros", Describe(std::vector<std::uint8_t>(512, 0)));
    EXPECT_EQ("no demo pattern", Describe(std::vector<std::uint8_t>(512, 0xEE)));
}

TEST(DemoPattern, SplitCoversTheRangeWithRequestsOfAllowedSizes) {
    struct Case {
        std::uint64_t First;
        std::uint64_t Count;
        std::uint32_t Max;
    };
    for (const Case& c : {Case{0, 1, 256}, Case{0, 16384, 256}, Case{1000, 257, 256}, Case{7, 50, 1}}) {
        SCOPED_TRACE(std::to_string(c.First) + "+" + std::to_string(c.Count) + " max " + std::to_string(c.Max));
        const std::vector<Extent> extents = Split(c.First, c.Count, 42, c.Max);
        std::uint64_t next = c.First;
        std::set<std::uint32_t> sizes;
        for (const Extent& e : extents) {
            ASSERT_EQ(next, e.Lba);
            ASSERT_GE(e.Blocks, 1u);
            ASSERT_LE(e.Blocks, c.Max);
            next += e.Blocks;
            sizes.insert(e.Blocks);
        }
        EXPECT_EQ(c.First + c.Count, next);
        if (c.Max > 10 && c.Count > 10 * c.Max) {
            EXPECT_GT(sizes.size(), 10u);  // the sizes vary, not one size throughout
        }
    }
    EXPECT_TRUE(Split(0, 0, 42, 256).empty());
}

TEST(DemoPattern, LayoutOverwritesTheOddStripesOnly) {
    const Layout layout{1000, 256};  // stripes 0..3, the last one partial
    EXPECT_EQ(1u, layout.AfterSecond(0));
    EXPECT_EQ(1u, layout.AfterSecond(255));
    EXPECT_EQ(2u, layout.AfterSecond(256));
    EXPECT_EQ(2u, layout.AfterSecond(511));
    EXPECT_EQ(1u, layout.AfterSecond(512));
    EXPECT_EQ(2u, layout.AfterSecond(999));
    EXPECT_EQ(0u, layout.AfterSecond(1000));
    EXPECT_EQ(1u, layout.AfterFirst(999));
    EXPECT_EQ(0u, layout.AfterFirst(1000));

    const std::vector<Extent> extents = layout.Overwrites(3, 100);
    std::vector<std::uint32_t> generation(1100, 1);
    for (const Extent& e : extents) {
        ASSERT_LE(e.Blocks, 100u);
        for (std::uint64_t lba = e.Lba; lba < e.Lba + e.Blocks; ++lba) {
            ASSERT_EQ(1u, generation[lba]) << "LBA " << lba << " written twice";
            generation[lba] = 2;
        }
    }
    std::uint64_t overwritten = 0;
    for (std::uint64_t lba = 0; lba < 1000; ++lba) {
        ASSERT_EQ(layout.AfterSecond(lba), generation[lba]) << "LBA " << lba;
        overwritten += generation[lba] == 2 ? 1 : 0;
    }
    EXPECT_EQ(256u + 232u, overwritten);
    EXPECT_EQ(overwritten, layout.OverwrittenBlocks());
}

// What the demo overwrites between its two snapshots: a comparison can only
// report the ranges back as written when no two of them touch.
TEST(DemoPattern, ScatterDrawsRangesThatNeverTouch) {
    struct Case {
        std::uint64_t Limit;
        std::uint32_t Count;
        std::uint64_t Max;
        std::size_t Expected;
    };
    const Case cases[] = {
        {16640, 6, 1024, 6},  // the default demo's read range
        {4352, 6, 1024, 6},   // the ctest runs' one
        {1000, 40, 10, 40},
        {7, 6, 1024, 3},  // room for three ranges only
        {2, 6, 1024, 1},
        {1, 6, 1024, 0},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed : {1ull, 42ull, 0xDEADBEEFull}) {
            SCOPED_TRACE(std::to_string(c.Limit) + " count " + std::to_string(c.Count) + " seed " +
                         std::to_string(seed));
            const std::vector<Range> ranges = Scatter(c.Limit, seed, c.Count, c.Max);
            ASSERT_EQ(c.Expected, ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                ASSERT_LE(ranges[i].First, ranges[i].Last);
                ASSERT_LT(ranges[i].Last, c.Limit);
                ASSERT_LE(ranges[i].Last - ranges[i].First + 1, c.Max);
                if (i > 0) {
                    ASSERT_GT(ranges[i].First, ranges[i - 1].Last + 1) << "range " << i << " touches the one before";
                }
            }
            if (!ranges.empty()) {
                EXPECT_EQ(ranges[0].First, ranges[0].Last);
            }
            EXPECT_EQ(ranges, Scatter(c.Limit, seed, c.Count, c.Max));
        }
    }
    // Long ranges, some crossing the 682-entry chunks of a map, not one length throughout.
    std::set<std::uint64_t> lengths;
    for (const Range& range : Scatter(16640, 9, 6, 1024)) {
        lengths.insert(range.Last - range.First + 1);
    }
    EXPECT_GT(lengths.size(), 3u);
    EXPECT_NE(Scatter(16640, 1, 6, 1024), Scatter(16640, 2, 6, 1024));
}

TEST(DemoPattern, SplitRangesWritesEachRangeOnly) {
    const std::vector<Range> ranges = {{3, 3}, {10, 700}, {702, 702}};
    std::set<std::uint64_t> written;
    for (const Extent& e : Split(ranges, 5, 256)) {
        ASSERT_GE(e.Blocks, 1u);
        ASSERT_LE(e.Blocks, 256u);
        for (std::uint64_t lba = e.Lba; lba < e.Lba + e.Blocks; ++lba) {
            ASSERT_TRUE(written.insert(lba).second) << "LBA " << lba << " written twice";
        }
    }
    for (std::uint64_t lba = 0; lba < 800; ++lba) {
        const bool inside = Contains(ranges, lba);
        EXPECT_EQ(inside, written.count(lba) == 1) << "LBA " << lba;
        EXPECT_EQ(inside, lba == 3 || (lba >= 10 && lba <= 700) || lba == 702) << "LBA " << lba;
    }
    EXPECT_FALSE(Contains({}, 0));
}

// The differences arrive in batches of a fixed size: a run cut at a batch's
// end must come out as one range.
TEST(DemoPattern, RangeBuilderJoinsRunsAcrossBatches) {
    const std::vector<std::vector<std::uint64_t>> batches = {{0, 1, 2}, {3, 7}, {8}, {9, 100, 101}, {102}};
    RangeBuilder builder;
    for (const auto& batch : batches) {
        for (std::uint64_t lba : batch) {
            EXPECT_TRUE(builder.Add(lba)) << lba;
        }
    }
    const std::vector<Range> expected = {{0, 3}, {7, 9}, {100, 102}};
    EXPECT_EQ(expected, builder.Ranges());
    EXPECT_EQ(10u, builder.Count());
    EXPECT_EQ("0-3, 7-9, 100-102", Format(builder.Ranges()));

    // Repeated or descending LBAs are refused and change nothing.
    EXPECT_FALSE(builder.Add(102));
    EXPECT_FALSE(builder.Add(50));
    EXPECT_EQ(expected, builder.Ranges());
    EXPECT_EQ(10u, builder.Count());
}

TEST(DemoPattern, FormatWritesSingleLbasAlone) {
    EXPECT_EQ("none", Format({}));
    EXPECT_EQ("5", Format({{5, 5}}));
    EXPECT_EQ("5, 7-8, 4294967296-4294967300", Format({{5, 5}, {7, 8}, {4294967296ull, 4294967300ull}}));
}

}  // namespace
