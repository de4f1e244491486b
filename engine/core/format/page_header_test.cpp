// The log page header codec: the fixed prefix and its CRC, the version
// tables and the dump data offset.
#include "engine/core/format/page_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/crc32.h"

namespace CTarnixCoreOld {
namespace {

// Each cookie unpacked byte by byte, low byte first, must equal its eight stored characters; the
// map cookie's text has seven, so its eighth byte is the NUL padding written out in the expected
// text.
TEST(PageHeader, CookiesAreTheEightStoredCharacters) {
    std::uint8_t bytes[8];
    for (const auto& [cookie, text] : {std::pair{TN_PAGE_COOKIE_DATA, "TnDataPg"}, std::pair{TN_PAGE_COOKIE_MAP, "TnMapPg\0"},
                                       std::pair{TN_PAGE_COOKIE_PAGE_MAP, "TnPgMpPg"},
                                       std::pair{TN_PAGE_COOKIE_HASH_DB, "TnHashDB"}}) {
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(cookie >> (8 * i));
        }
        EXPECT_EQ(0, std::memcmp(bytes, text, 8)) << text;
    }
}

// The page starts as 0xEE so any byte the writer skips stands out; the expected CRC is computed
// over the image's first 28 bytes, whose CRC slot already holds 0.
TEST(PageHeader, WritePageHeaderLaysOutThePrefixAndItsCrc) {
    std::vector<std::uint8_t> page(512, 0xEE);
    TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, 0x1122334455667788ull, TN_PAGE_TYPE_DATA,
                      0x0102030405060708ull);
    const std::uint8_t expected[41] = {
        'T', 'n', 'D', 'a', 't', 'a', 'P', 'g',          // cookie
        0x05, 0x00, 0x00, 0x00,                          // version
        0xD9, 0x00, 0x00, 0x00,                          // length 217
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // device id
        0, 0, 0, 0,                                      // CRC, checked below
        0x01,                                            // type
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
        0, 0, 0, 0};                                     // reserved
    std::uint8_t crcInput[28];
    std::memcpy(crcInput, expected, sizeof(crcInput));
    const std::uint32_t crc = TnCrc32(crcInput, sizeof(crcInput));
    for (int i = 0; i < 41; ++i) {
        // Bytes 24..27 carry that CRC low byte first; bytes 37..40, the header-block CRC field,
        // must come out 0, so a freshly written header reads as unsealed.
        const std::uint8_t want = i >= 24 && i < 28 ? static_cast<std::uint8_t>(crc >> (8 * (i - 24))) : expected[i];
        EXPECT_EQ(want, page[i]) << "byte " << i;
    }
    EXPECT_EQ(0xEE, page[41]) << "Next is the page writer's";
    EXPECT_EQ(crc, TnPageHeaderCrc(page.data()));

    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page.data());
    EXPECT_EQ(TN_PAGE_COOKIE_DATA, header.Cookie);
    EXPECT_EQ(5u, header.Version);
    EXPECT_EQ(217u, header.HeaderLength);
    EXPECT_EQ(0x1122334455667788ull, header.DeviceId);
    EXPECT_EQ(crc, header.Crc);
    EXPECT_EQ(TN_PAGE_TYPE_DATA, header.Type);
    EXPECT_EQ(0x0102030405060708ull, header.Timestamp);
}

// Flipping any byte below 24 must change the recomputed CRC, and flipping any byte from 28 on,
// type included, must leave it equal.
TEST(PageHeader, CrcCoversBytesZeroToTwentySevenOnly) {
    std::vector<std::uint8_t> page(256, 0);
    TnWritePageHeader(page.data(), TN_PAGE_COOKIE_MAP, TN_PAGE_HEADER_LENGTH, 42, TN_PAGE_TYPE_LU_MAP, 7);
    const std::uint32_t stored = TN_CORE_PAGE_HEADER::Decode(page.data()).Crc;
    for (std::uint32_t i = 0; i < page.size(); ++i) {
        if (i >= 24 && i < 28) {
            continue;  // the CRC itself
        }
        std::vector<std::uint8_t> changed = page;
        changed[i] ^= 0x5A;
        EXPECT_EQ(i >= 28, TnPageHeaderCrc(changed.data()) == stored) << "byte " << i;
    }
}

// Only the low byte of the version and of each link is set, so reading the links at the other
// layout's offsets fails the check; the slot table sits at 161 in version 0, 49 in version 1 and
// 173 from version 2, and version 6 is refused.
TEST(PageHeader, LinksAndDataTablesFollowTheVersion) {
    struct Case {
        std::uint32_t version, next, prev;
        TN_DATA_PAGE_TABLE table;
    };
    for (const Case& c : {Case{0, 45, 49, {161, 163, 167}}, Case{1, 41, 45, {49, 51, 59}},
                          Case{2, 41, 45, {173, 175, 179}}, Case{5, 41, 45, {173, 175, 179}}}) {
        std::vector<std::uint8_t> page(256, 0);
        page[8] = static_cast<std::uint8_t>(c.version);
        page[c.next] = 0x21;
        page[c.prev] = 0x12;
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page.data());
        EXPECT_EQ(0x21u, header.Next) << c.version;
        EXPECT_EQ(0x12u, header.Prev) << c.version;
        TN_DATA_PAGE_TABLE table{};
        ASSERT_TRUE(TnDataPageTable(c.version, &table));
        EXPECT_EQ(c.table.FirstSlot, table.FirstSlot);
        EXPECT_EQ(c.table.Count, table.Count);
        EXPECT_EQ(c.table.Descriptors, table.Descriptors);
    }
    TN_DATA_PAGE_TABLE table{};
    EXPECT_FALSE(TnDataPageTable(6, &table));
}

// A stored descriptor count is taken only while every descriptor and its
// block fit the page; one more, or any on a page too small for its table, is damage.
TEST(PageHeader, DataPageCountMustFitThePage) {
    const TN_DATA_PAGE_TABLE table{173, 175, 179};
    struct Case {
        std::uint32_t pageSize, blockSize, stored;
        bool accepted;
    };
    // (262144 - 179) / (4096 + 38) = 63; (4096 - 179) / (512 + 38) = 7.
    for (const Case& c : {Case{262144, 4096, 0, true}, Case{262144, 4096, 63, true}, Case{262144, 4096, 64, false},
                          Case{4096, 512, 7, true}, Case{4096, 512, 8, false}, Case{128, 64, 0, true},
                          Case{128, 64, 1, false}, Case{262144, 4096, 0xFFFFFFFFu, false}}) {
        // A 128-byte page ends before the descriptor table at 179, so only a count of 0 fits it;
        // the all-ones count is refused as well. The count is stored little-endian at offset 175.
        std::vector<std::uint8_t> block(256, 0);
        block[table.Count] = static_cast<std::uint8_t>(c.stored);
        block[table.Count + 1] = static_cast<std::uint8_t>(c.stored >> 8);
        block[table.Count + 2] = static_cast<std::uint8_t>(c.stored >> 16);
        block[table.Count + 3] = static_cast<std::uint8_t>(c.stored >> 24);
        std::uint32_t count = 0;
        EXPECT_EQ(c.accepted, TnDataPageCount(block.data(), table, c.pageSize, c.blockSize, &count))
            << c.pageSize << "/" << c.blockSize << ": " << c.stored;
        // The stored value reaches `count` whether it is accepted or refused.
        EXPECT_EQ(c.stored, count);
    }
}

// 6 and 255, past the last type, both read Unknown.
TEST(PageHeader, TypeNames) {
    const char* names[] = {"None", "Data", "LU map", "Page map", "Virtual map", "Hash DB", "Unknown"};
    for (std::uint8_t type = 0; type < 7; ++type) {
        EXPECT_STREQ(names[type], TnPageTypeName(type));
    }
    EXPECT_STREQ("Unknown", TnPageTypeName(255));
}

// The LU-map dump's own area runs to byte 2275: dump data must start past it.
TEST(PageHeader, DumpDataStartsPastTheLUMapArea) {
    // The offset is 2276 bytes rounded up to whole blocks: one block of 4096 or 2276, two of 2275,
    // and five of 512, since 4 x 512 = 2048 falls short and 5 x 512 = 2560 does not.
    EXPECT_EQ(1u, TnDumpDataOffsetBlocks(4096));
    EXPECT_EQ(1u, TnDumpDataOffsetBlocks(2276));
    EXPECT_EQ(2u, TnDumpDataOffsetBlocks(2275));
    EXPECT_EQ(5u, TnDumpDataOffsetBlocks(512));
    // For every block size from 1 to 65536 the offset must be the fewest blocks reaching byte
    // 2276; (block + 192) / block is 193 bytes rounded up to blocks, so with 64-byte blocks the
    // offset is 36 against 4.
    for (std::uint32_t block = 1; block <= 65536; ++block) {
        const std::uint32_t offset = TnDumpDataOffsetBlocks(block);
        ASSERT_GE(std::uint64_t{offset} * block, 2276u) << block;
        ASSERT_LT(std::uint64_t{offset - 1} * block, 2276u) << block;
        // Never earlier than the old placement, which readers also accept.
        ASSERT_GE(offset, (block + 192) / block) << block;
    }
}

// The seal tells a first block that landed whole from one torn by a power
// loss; pages written without it stay readable.
TEST(PageHeaderSeal, ATornFirstBlockFailsItsCrc) {
    // Content from byte 180 to the block's end gives a tear something to disturb; a page never
    // sealed has 0 at 37..40 and must still pass.
    for (const std::uint32_t blockSize : {512u, 4096u}) {
        std::vector<std::uint8_t> page(blockSize, 0);
        TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, 77, TN_PAGE_TYPE_DATA, 9);
        for (std::uint32_t i = 180; i < blockSize; ++i) {
            page[i] = static_cast<std::uint8_t>(i * 7);
        }
        EXPECT_TRUE(TnHeaderBlockIntact(page.data(), blockSize)) << "never sealed";
        TnSealHeaderBlock(page.data(), blockSize);
        EXPECT_TRUE(TnHeaderBlockIntact(page.data(), blockSize));
        std::vector<std::uint8_t> torn = page;
        // The zeroed second half stands for a block whose tail never landed; flipping the last bit
        // shows the CRC reaches the block's final byte.
        std::fill(torn.begin() + blockSize / 2, torn.end(), 0);  // the second half never landed
        EXPECT_FALSE(TnHeaderBlockIntact(torn.data(), blockSize)) << blockSize;
        torn = page;
        torn[blockSize - 1] ^= 1;
        EXPECT_FALSE(TnHeaderBlockIntact(torn.data(), blockSize)) << blockSize;
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
