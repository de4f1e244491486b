#include "engine/core/format/device_geometry.h"

#include <gtest/gtest.h>

#include "engine/core/format/page_header.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kSmallPage = 0x40000;  // 256 KiB, the smallest page a space takes

// Dump bytes of an LU map of `blocks` blocks: 20-byte header and 10 bytes
// per chunk of chunkSize / 6 entries.
std::uint64_t LUMapDumpBytes(std::uint64_t blocks, std::uint32_t chunkSize) {
    const std::uint64_t perChunk = chunkSize / 6;
    return 20 + 10 * ((blocks + perChunk - 1) / perChunk);
}

// Plain dump bytes of a virtual map: 24-byte header and 8 bytes per chunk of
// chunkSize / 12 entries.
std::uint64_t VMapDumpBytes(std::uint64_t entries, std::uint32_t chunkSize) {
    const std::uint64_t perChunk = chunkSize / 12;
    return 24 + 8 * ((entries + perChunk - 1) / perChunk);
}

}  // namespace

TEST(DeviceGeometry, DerivedValuesOfTheDefaultGeometry) {
    TN_CORE_GEOMETRY g;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(4096, 4194304, 4096, &g));
    EXPECT_EQ(1024u, g.BlocksPerPage);
    EXPECT_EQ(1u, g.BlocksPerMapChunk);
    EXPECT_EQ(1014u, g.DataSlots);
    EXPECT_EQ(10u, g.FirstDataBlock);
    EXPECT_EQ(4194304u - 4096, g.DumpBytesPerPage);
    // The snapshot list fits one page (148,332) but the packer stages only
    // 16 blocks of it: (16 x 4096 - 8) / 28.
    EXPECT_EQ(2340u, g.SnapshotLimit);
    TN_CORE_GEOMETRY chunky;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(4096, 4194304, 10000, &chunky));
    EXPECT_EQ(3u, chunky.BlocksPerMapChunk);
    EXPECT_EQ(ERROR_INVALID_DATA, TnDeriveGeometry(0, 4194304, 4096, &g));
    EXPECT_EQ(ERROR_INVALID_DATA, TnDeriveGeometry(4096, 0, 4096, &g));
    EXPECT_EQ(ERROR_INVALID_DATA, TnDeriveGeometry(4096, 4194304, 0, &g));
}

TEST(DeviceGeometry, SnapshotLimitIsTheSmallerOfPageAndStaging) {
    struct Case {
        std::uint32_t blockSize;
        std::uint32_t pageSize;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {4096, 4194304, 2340},  // staging: (16 x 4096 - 8) / 28; the page would take 148,332
        {512, 4194304, 292},    // staging: (16 x 512 - 8) / 28
        {65536, kSmallPage, 7020},  // page: 3 slots, (3 x 65536 - 36) / 28
    };
    for (const Case& c : cases) {
        TN_CORE_GEOMETRY g;
        ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(c.blockSize, c.pageSize, c.blockSize, &g));
        EXPECT_EQ(c.limit, g.SnapshotLimit) << c.blockSize << "/" << c.pageSize;
    }
}

// Dump pages keep their data from TnDumpDataOffsetBlocks(B) blocks on, so a
// page holds R = P - D x B dump bytes; every limit must use 8 x R or the
// largest map needs a ninth page.
TEST(DeviceGeometry, MapLimitsFitEightDumpPagesAtEveryBlockSize) {
    for (std::uint32_t blockSize : {512u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(blockSize);
        TN_CORE_GEOMETRY g;
        ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(blockSize, kSmallPage, blockSize, &g));
        const std::uint32_t r = kSmallPage - TnDumpDataOffsetBlocks(blockSize) * blockSize;
        EXPECT_EQ(r, g.DumpBytesPerPage);
        EXPECT_EQ(8u * r, g.MaxMapDumpBytes);

        const std::uint64_t maxLU = TnMaxLUSize(g);
        EXPECT_LE(LUMapDumpBytes(maxLU, blockSize), 8ull * r);
        EXPECT_EQ(ERROR_SUCCESS, TnCheckNewDeviceGeometry(blockSize, kSmallPage, blockSize, maxLU));
        EXPECT_EQ(ERROR_NOT_SUPPORTED, TnCheckNewDeviceGeometry(blockSize, kSmallPage, blockSize, maxLU + 1));

        std::uint64_t entries = 0;
        std::uint64_t max = 0;
        ASSERT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(g, 2 * 1000, &entries, &max));
        EXPECT_GE(entries, 2000u);
        EXPECT_LE(VMapDumpBytes(entries, blockSize), r);  // one dump page is enough
        ASSERT_EQ(ERROR_NOT_SUPPORTED, TnVirtualMapSizeFor(g, ~std::uint64_t{0}, &entries, &max));
        EXPECT_LE(VMapDumpBytes(max, blockSize), 8ull * r);
        EXPECT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(g, max, &entries, &max));
        EXPECT_EQ(ERROR_NOT_SUPPORTED, TnVirtualMapSizeFor(g, max + 1, &entries, &max));
    }
}

// Growing the virtual map takes one more dump page at a time.
TEST(DeviceGeometry, VirtualMapTakesTheFewestDumpPages) {
    TN_CORE_GEOMETRY g;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(4096, kSmallPage, 4096, &g));
    std::uint64_t onePage = 0;
    std::uint64_t max = 0;
    ASSERT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(g, 1, &onePage, &max));
    std::uint64_t twoPages = 0;
    ASSERT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(g, onePage + 1, &twoPages, &max));
    EXPECT_GT(twoPages, onePage);
    EXPECT_GT(VMapDumpBytes(twoPages, 4096), g.DumpBytesPerPage);
    EXPECT_LE(VMapDumpBytes(twoPages, 4096), 2ull * g.DumpBytesPerPage);
}

// One million blocks of 4 KiB in 4 MiB pages: one dump page's worth of
// virtual entries, more than twice the size.
TEST(DeviceGeometry, MillionBlockDeviceGetsOneDumpPageOfVirtualEntries) {
    TN_CORE_GEOMETRY g;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(4096, 4194304, 4096, &g));
    std::uint64_t entries = 0;
    std::uint64_t max = 0;
    ASSERT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(g, 2000000, &entries, &max));
    EXPECT_EQ((std::uint64_t{4194304 - 4096} / 8 - 3) * (4096 / 12), entries);
    EXPECT_GT(entries, 2000000u);
}

TEST(DeviceGeometry, NewDeviceGeometryChecks) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::uint32_t pageSize;
        std::uint32_t chunkSize;
        std::uint64_t size;
        DWORD expected;
    };
    const Case cases[] = {
        {"default", 4096, 4194304, 4096, 1000000, ERROR_SUCCESS},
        {"zero block size", 0, 4194304, 4096, 1000, ERROR_INVALID_PARAMETER},
        {"zero page size", 4096, 0, 4096, 1000, ERROR_INVALID_PARAMETER},
        {"zero chunk size", 4096, 4194304, 0, 1000, ERROR_INVALID_PARAMETER},
        {"zero size", 4096, 4194304, 4096, 0, ERROR_INVALID_PARAMETER},
        {"page below 8 blocks", 4096, 16384, 4096, 1000, ERROR_INVALID_PARAMETER},
        // 8 blocks pass the page-size rule, but page 1 needs 13.
        {"root needs 13 blocks", 4096, 32768, 4096, 100, ERROR_INVALID_PARAMETER},
        {"root needs 13 of 8 big blocks", 32768, kSmallPage, 32768, 100, ERROR_INVALID_PARAMETER},
        {"root fits 16 big blocks", 16384, kSmallPage, 16384, 100, ERROR_SUCCESS},
        {"512-byte blocks", 512, kSmallPage, 512, 1000, ERROR_SUCCESS},
        {"LU beyond any map", 4096, kSmallPage, 4096, ~std::uint64_t{0} / 8, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, TnCheckNewDeviceGeometry(c.blockSize, c.pageSize, c.chunkSize, c.size)) << c.name;
    }
}
