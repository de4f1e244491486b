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

// Builds a block of `size` bytes holding Fill's pattern for `key`, so each test compares against a
// freshly made block.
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
        // One bit of each byte is flipped in turn and restored before the next, so FirstDifference
        // must report exactly that offset each time.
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
    // Each other key differs from `key` in one field only: the seed, the LBA, the generation, or
    // an LBA that differs only in bit 40.
    const BlockKey others[] = {{10, 1000, 2}, {9, 1001, 2}, {9, 1000, 1}, {9, 1000 + (1ull << 40), 2}};
    for (const BlockKey& other : others) {
        SCOPED_TRACE(std::to_string(other.Seed) + "/" + std::to_string(other.Lba) + "/" +
                     std::to_string(other.Generation));
        std::vector<std::uint8_t> block = Filled(4096, other);
        // Untouched, the other key's block already fails inside the header.
        EXPECT_LT(FirstDifference(block, key), kHeaderBytes);
        const std::vector<std::uint8_t> right = Filled(4096, key);
        // The right header is pasted over the first kHeaderBytes bytes, and the block must still
        // fail, now at or after the header.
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
    // A written block of generation 1 compared against the unwritten key fails at byte 0.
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
    // The cases are one block, 64 full requests (16384 with max 256), one block past a single
    // maximum (257 with max 256), and max 1, which forces one-block extents.
    for (const Case& c : {Case{0, 1, 256}, Case{0, 16384, 256}, Case{1000, 257, 256}, Case{7, 50, 1}}) {
        SCOPED_TRACE(std::to_string(c.First) + "+" + std::to_string(c.Count) + " max " + std::to_string(c.Max));
        // The extents must run on from First without a gap, each holding 1..Max blocks, and end
        // exactly at First + Count.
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
        // Variety is asked only when more than ten maximum-size requests fit. With 16384 blocks
        // and max 256, more than ten distinct sizes must appear.
        if (c.Max > 10 && c.Count > 10 * c.Max) {
            EXPECT_GT(sizes.size(), 10u);  // the sizes vary, not one size throughout
        }
    }
    EXPECT_TRUE(Split(0, 0, 42, 256).empty());
}

TEST(DemoPattern, LayoutOverwritesTheOddStripesOnly) {
    // The stripes are 0..255, 256..511, 512..767 and a partial 768..999 of 232 blocks. AfterSecond
    // is 2 in the odd stripes 1 and 3, 1 in the even ones, and 0 past the end.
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
    // The generation map starts at 1 for every LBA and has 100 spare slots past LBA 999, so an
    // extent overrunning the device is still recorded. An LBA seen twice fails.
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
    // 256 blocks from stripe 1 plus 232 from the partial stripe 3 make 488 overwritten blocks.
    EXPECT_EQ(256u + 232u, overwritten);
    EXPECT_EQ(overwritten, layout.OverwrittenBlocks());
}

}  // namespace
