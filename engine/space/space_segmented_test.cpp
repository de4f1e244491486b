// The segmented space's life: sizing, create, close and open again, the
// settings header on disk, the refusals at creation and opening, and the
// state dump.
#include "engine/space/space_segmented.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/file_test_support.h"
#include "engine/space/space_segmented_test_support.h"
#include "engine/space/space_settings_header.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kMiB = 1048576;

// Checks the segment sizes chosen for a range of spaces, then the two refusals. The result is in
// pages, so a segment's bytes are the result times the page size.
TEST(CTarnixSpaceSegmented, EvalOptimalSegmentSize) {
    struct Case {
        const char* name;
        std::uint32_t pageCount, pageSize, managerSegment, expected;
    };
    // Each row traces the rule. 262144 pages of 4 MiB give 128 pages (512 MiB), 2560 give 32 (128
    // MiB), 16384 give 64 (256 MiB) and 25000 give 96 (384 MiB). 2048 pages of 256 KiB (512 MiB)
    // round down to 2000, the largest multiple of 1000 not above them, and a single page still
    // gets the 128 MiB minimum.
    const Case cases[] = {
        {"1 TiB of 4 MiB pages", 262144, 4 * kMiB, 128, 128},
        {"10 GiB of 4 MiB pages", 2560, 4 * kMiB, 32, 32},
        {"10 GiB, a larger page-manager segment wins", 2560, 4 * kMiB, 64, 64},
        {"256 MiB per segment", 16384, 4 * kMiB, 32, 64},
        {"384 MiB rounds down to 128 MiB steps", 25000, 4 * kMiB, 32, 96},
        {"rounded down to the page-manager segment size", 1u << 20, 256 * 1024, 1000, 2000},
        {"no page-manager size", 1u << 20, 256 * 1024, 0, 2048},
        {"64-bit product: huge pages of a huge space", 0xFFFFFFFFu, 0xFFFFF000u, 128, 128},
        {"64-bit product: 4 MiB pages of 2^32 - 1", 0xFFFFFFFFu, 4 * kMiB, 0, 128},
        {"tiny space", 1, 4 * kMiB, 0, 32},
    };
    for (const Case& c : cases) {
        // Reset for each row, so a call that fails without writing shows 0 and not the previous
        // row's value.
        std::uint32_t pages = 0;
        EXPECT_EQ(CTarnixSpaceSegmented::EvalOptimalSegmentSize(c.pageCount, c.pageSize, c.managerSegment, &pages),
                  ERROR_SUCCESS)
            << c.name;
        EXPECT_EQ(pages, c.expected) << c.name;
    }
    std::uint32_t pages = 0;
    // A page size of 0 is ERROR_INVALID_PARAMETER. A null output is ERROR_INVALID_ADDRESS, with
    // sizes that would otherwise succeed.
    EXPECT_EQ(CTarnixSpaceSegmented::EvalOptimalSegmentSize(100, 0, 32, &pages), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CTarnixSpaceSegmented::EvalOptimalSegmentSize(100, 4 * kMiB, 32, nullptr), ERROR_INVALID_ADDRESS);
}

// Creates spaces from total blocks, block size and optional page and segment sizes. It checks the
// values Initialize writes back into the parameters and the segment table it builds.
TEST(CTarnixSpaceSegmented, CreationSettlesAndWritesBackTheGeometry) {
    struct Case {
        const char* name;
        std::uint64_t totalBlocks;
        std::uint32_t blockSize, pageSize, segmentPages, managerSegment;
        std::uint32_t pageCount, segmentPagesOut, blocksPerSegment, segments;
    };
    // Traced: 2^31 blocks x 4 KiB = 8 TiB, which at 4 MiB a page is 2^21 pages; 128 pages a
    // segment is 131072 blocks, and 2^21 / 128 = 16384 segments. 40 blocks x 64 KiB give 10 pages
    // of 256 KiB; the given 3 pages a segment are 12 blocks, and 10 pages need 4 segments, the
    // last partial.
    const Case cases[] = {
        // 2^31 blocks of 4 KiB: the byte count needs 64 bits.
        {"8 TiB of 4 MiB pages", 1ull << 31, 4096, 0, 0, 0, 1u << 21, 128, 128 * 1024, 16384},
        {"10 GiB, default page size", 2621440, 4096, 0, 0, 0, 2560, 32, 32 * 1024, 80},
        {"given segment pages, 64 KiB blocks", 40, 65536, 0x40000, 3, 4, 10, 3, 12, 4},
        {"a partial last segment", 11, 0x40000, 0x40000, 4, 4, 11, 4, 4, 3},
    };
    for (const Case& c : cases) {
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 1);
        params.TotalBlocks = c.totalBlocks;
        params.Storage.BlockSize = c.blockSize;
        params.PageSize = c.pageSize;
        params.SegmentPages = c.segmentPages;
        params.PageManagerSegmentSize = c.managerSegment;
        SpacePtr space;
        ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(params.PageCount, c.pageCount) << c.name;
        EXPECT_EQ(params.SegmentPages, c.segmentPagesOut) << c.name;
        EXPECT_EQ(params.BlocksPerSegment, c.blocksPerSegment) << c.name;
        EXPECT_EQ(space->Segments()->SegmentCount(), c.segments) << c.name;
        EXPECT_EQ(space->PageCount(), c.pageCount) << c.name;
        std::uint64_t used = 0;
        ASSERT_EQ(space->GetNumberOfUsedPages(&used), ERROR_SUCCESS);
        // Creation reserves every page of segment 0, so the used pages are one segment's pages.
        // The min covers a space smaller than one segment.
        EXPECT_EQ(used, std::min(c.segmentPagesOut, c.pageCount)) << c.name << ": segment 0 is reserved";
    }
}

// Each row breaks one creation rule. 10 x 4 KiB is below one 256 KiB page, so the page count is 0.
// 2^50 x 4 KiB / 256 KiB = 2^44 pages, past 32 bits, and 2^60 x 4 KiB = 2^72 bytes, past 64 bits.
TEST(CTarnixSpaceSegmented, CreationRefusesBadGeometryWith87) {
    struct Case {
        const char* name;
        std::uint64_t totalBlocks;
        std::uint32_t blockSize, pageSize;
    };
    const Case cases[] = {
        {"no blocks", 0, 4096, 0x40000},
        {"no block size", 100, 0, 0x40000},
        {"page size just below 0x21000", 1000, 4096, 0x20000},
        {"page size not a multiple of 4096", 1000, 512, 0x21200},
        {"page size not a multiple of the block size", 1000, 0x8000, 0x22000},
        {"fewer blocks than a page", 10, 4096, 0x40000},
        {"more pages than 32 bits hold", 1ull << 50, 4096, 0x40000},
        {"more bytes than 64 bits hold", 1ull << 60, 4096, 0x40000},
    };
    for (const Case& c : cases) {
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 1);
        params.TotalBlocks = c.totalBlocks;
        params.Storage.BlockSize = c.blockSize;
        params.PageSize = c.pageSize;
        SpacePtr space;
        EXPECT_EQ(MakeSpace(&params, &space), ERROR_INVALID_PARAMETER) << c.name;
        // On refusal *out is left untouched, so the null it held stays null.
        EXPECT_EQ(space, nullptr);
        EXPECT_FALSE(FileExists(SegmentPathIn(dir.Path(), 0))) << c.name << ": nothing is left behind";
    }
    tn_test::ScratchDir dir;
    // The bound itself is accepted: 0x21000 passes the check that refused 0x20000.
    TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 1, 4, 0x21000);
    SpacePtr space;
    EXPECT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS) << "0x21000 is the smallest page size";
}

// Writes a page in a created space and reads the settings header straight from segment 0's file
// once the space is destroyed. It then opens the directory again and checks that geometry,
// identity and data come back.
TEST(CTarnixSpaceSegmented, CreateCloseOpenBringsTheGeometryAndDataBack) {
    tn_test::ScratchDir dir;
    TN_SPACE_PARAMETERS created = NewSpaceParameters(dir.Path(), 3);
    created.PageManagerSegmentSize = 2;
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 7);
    std::uint64_t spaceId = 0;
    {
        SpacePtr space;
        ASSERT_EQ(MakeSpace(&created, &space), ERROR_SUCCESS);
        std::uint32_t page = 0;
        // Segment 0's pages were reserved at creation, so the first reservation starts at segment
        // 1's first page.
        ASSERT_EQ(space->ReserveNewPage(&page, 2), ERROR_SUCCESS);
        EXPECT_EQ(page, kTestSegmentPages);
        ASSERT_EQ(space->WritePage(page + 1, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
        spaceId = space->Storage().SpaceId;
        EXPECT_NE(spaceId, TN_SPACE_ID_UNKNOWN) << "segment 0 gave the space its identity";
    }
    // The header as it lies in segment 0's file.
    const std::vector<std::uint8_t> file = ReadFileBytes(SegmentPathIn(dir.Path(), 0));
    // Leaving the block above destroyed the space, and Close flushes the cache first, so the file
    // holds what was written. The size check keeps the reads at kTestPageSize + 0x20000 inside the
    // vector.
    ASSERT_GE(file.size(), kTestPageSize + TN_SPACE_MIN_PAGE_SIZE);
    const std::uint8_t* header = file.data() + kTestPageSize + 0x20000;
    EXPECT_EQ(0, std::memcmp(header, "QUILLMAR-SPACE\0\0", 16));
    // The little-endian words at 16 and 20 hold the page count (12, as the reopened space reports)
    // and the page size.
    EXPECT_EQ(TnLoadLe32(header + 16), 12u);
    EXPECT_EQ(TnLoadLe32(header + 20), kTestPageSize);
    // The field at 1060 holds TN_SPACE_ID_UNKNOWN on disk, yet the reopened space reports the
    // identity it had before.
    EXPECT_EQ(TnLoadLe64(header + 1060), TN_SPACE_ID_UNKNOWN);

    // Opening takes the geometry from the settings header, and Initialize writes the settled
    // values back into these parameters.
    TN_SPACE_PARAMETERS opened = OpenSpaceParameters(dir.Path());
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&opened, &space), ERROR_SUCCESS);
    EXPECT_EQ(opened.PageCount, 12u);
    EXPECT_EQ(opened.PageSize, kTestPageSize);
    EXPECT_EQ(opened.SegmentPages, kTestSegmentPages);
    EXPECT_EQ(opened.Storage.BlockSize, 4096u);
    EXPECT_EQ(opened.PageManagerSegmentSize, 2u);
    EXPECT_EQ(opened.PageManagerPageCount, 12u);
    // Blocks per segment follow from segment pages x page size / the 4096-byte block.
    EXPECT_EQ(opened.BlocksPerSegment, kTestSegmentPages * kTestPageSize / 4096);
    EXPECT_EQ(space->Storage().SpaceId, spaceId);
    // Filled with 0xCC, so a read that left the buffer alone would not match the pattern.
    std::vector<std::uint8_t> read(kTestPageSize, 0xCC);
    ASSERT_EQ(space->ReadPage(kTestSegmentPages + 1, read.data(), kTestPageSize, 0, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(read, data);
}

// An empty directory has no settings header. The open returns ERROR_TAG_NOT_PRESENT and creates no
// segment 0 file.
TEST(CTarnixSpaceSegmented, OpeningWithoutASpaceFailsWith2013AndCreatesNothing) {
    tn_test::ScratchDir dir;
    TN_SPACE_PARAMETERS params = OpenSpaceParameters(dir.Path());
    SpacePtr space;
    EXPECT_EQ(MakeSpace(&params, &space), ERROR_TAG_NOT_PRESENT);
    EXPECT_FALSE(FileExists(SegmentPathIn(dir.Path(), 0)));
}

// Each row creates and closes a space, spoils one byte of the settings header in segment 0's file
// and expects the open to refuse it. A signature byte gives ERROR_TAG_NOT_PRESENT; a page size
// unlike the file's, or zero segment pages, gives ERROR_INVALID_DATA.
TEST(CTarnixSpaceSegmented, OpeningRefusesADamagedSettingsHeader) {
    struct Case {
        const char* name;
        std::uint32_t offset;  // in the header
        std::uint8_t value;
        DWORD expected;
    };
    const Case cases[] = {
        {"signature", 3, 'X', ERROR_TAG_NOT_PRESENT},
        {"page size", 22, 0x7F, ERROR_INVALID_DATA},  // another page size than segment 0's file
        {"segment pages 0", 24, 0, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS created = NewSpaceParameters(dir.Path(), 2);
        {
            SpacePtr space;
            ASSERT_EQ(MakeSpace(&created, &space), ERROR_SUCCESS);
        }
        std::vector<std::uint8_t> file = ReadFileBytes(SegmentPathIn(dir.Path(), 0));
        file[kTestPageSize + 0x20000 + c.offset] = c.value;
        // One zero byte would leave the other three bytes of the 32-bit segment-pages field, so
        // the whole field is cleared.
        if (c.offset == 24) {
            std::memset(&file[kTestPageSize + 0x20000 + 24], 0, 4);
        }
        WriteFileBytes(SegmentPathIn(dir.Path(), 0), file);
        TN_SPACE_PARAMETERS opened = OpenSpaceParameters(dir.Path());
        SpacePtr space;
        EXPECT_EQ(MakeSpace(&opened, &space), c.expected) << c.name;
    }
}

// Byte 36 is spoiled so the header reads as one without the page-manager section. The open still
// succeeds and keeps the caller's page-manager segment size of 1. The caller's page-manager page
// count of 0 is settled to the page count, 8.
TEST(CTarnixSpaceSegmented, AHeaderWithoutThePageManagerSectionKeepsTheCallersValues) {
    tn_test::ScratchDir dir;
    TN_SPACE_PARAMETERS created = NewSpaceParameters(dir.Path(), 2);
    {
        SpacePtr space;
        ASSERT_EQ(MakeSpace(&created, &space), ERROR_SUCCESS);
    }
    std::vector<std::uint8_t> file = ReadFileBytes(SegmentPathIn(dir.Path(), 0));
    file[kTestPageSize + 0x20000 + 36] = 'X';
    WriteFileBytes(SegmentPathIn(dir.Path(), 0), file);
    TN_SPACE_PARAMETERS opened = OpenSpaceParameters(dir.Path());
    opened.PageManagerSegmentSize = 1;
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&opened, &space), ERROR_SUCCESS);
    EXPECT_EQ(opened.PageManagerSegmentSize, 1u);
    EXPECT_EQ(opened.PageManagerPageCount, 8u) << "0 became the page count";
}

// A space with pages counted in segments 1 and 2.
struct DumpedSpace {
    // The scratch directory lives as long as the dump, so the space can be opened again from its
    // files.
    tn_test::ScratchDir Dir;
    CTarnixBuffer Dump;
    // Byte offset of the segment section, since the page manager's section comes first in the
    // dump.
    std::uint32_t PageManagerSection = 0;
};

// With 4-page segments, the reservation takes pages 4 to 9, page 9 is raised to 4 references and
// page 5 dropped to 0. Segment 1 then keeps 3 used pages summing 3, and segment 2 keeps 2 used
// pages summing 5.
void MakeDump(DumpedSpace* dumped) {
    TN_SPACE_PARAMETERS params = NewSpaceParameters(dumped->Dir.Path(), 4);
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
    std::uint32_t first = 0;
    ASSERT_EQ(space->ReserveNewPage(&first, 6), ERROR_SUCCESS);
    ASSERT_EQ(space->IncrementPageReferenceCounter(first + 5, 3), ERROR_SUCCESS);
    ASSERT_EQ(space->DecrementPageReferenceCounter(first + 1, 1), ERROR_SUCCESS);
    ASSERT_EQ(space->SaveToDump(&dumped->Dump, 4096), ERROR_SUCCESS);
    // Saving with alignment 4096 pads the dump to a multiple of it.
    EXPECT_EQ(dumped->Dump.Size() % 4096, 0u);
    std::uint64_t section = 0;
    // The page manager's state size is where the segment section begins.
    ASSERT_EQ(space->PageManager()->EvalStateSize(&section), ERROR_SUCCESS);
    dumped->PageManagerSection = static_cast<std::uint32_t>(section);
}

SpacePtr OpenAgain(const std::string& directory) {
    TN_SPACE_PARAMETERS params = OpenSpaceParameters(directory);
    SpacePtr space;
    EXPECT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
    return space;
}

TEST(CTarnixSpaceSegmented, DumpRoundTripRestoresCountersAndSegments) {
    DumpedSpace dumped;
    MakeDump(&dumped);
    // An ASSERT inside MakeDump returns only from the helper, so a fatal failure there is caught
    // here before the dump is used.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The segment section header: the signature, segment pages at 17 and the segment count at 21,
    // one record per segment of the space.
    const std::uint8_t* section = dumped.Dump.Bytes() + dumped.PageManagerSection;
    EXPECT_EQ(0, std::memcmp(section, "DDStateHeaderSG", 16));
    EXPECT_EQ(TnLoadLe32(section + 17), kTestSegmentPages);
    EXPECT_EQ(TnLoadLe32(section + 21), 4u);

    SpacePtr space = OpenAgain(dumped.Dir.Path());
    ASSERT_NE(space, nullptr);
    // Loaded into a freshly opened space, with next page index 10, the page after the last one
    // reserved.
    ASSERT_EQ(space->LoadFromDump(&dumped.Dump, 10, 0), ERROR_SUCCESS);
    // Pages 0 to 3 are segment 0's reserved pages. Pages 4 to 9 are the reservation, with page 5
    // dropped to 0 and page 9 raised to 4. Pages 10 and 11 were never reserved.
    const std::uint32_t expected[] = {1, 1, 1, 1, 1, 0, 1, 1, 1, 4, 0, 0};
    for (std::uint32_t page = 0; page < 12; ++page) {
        std::uint32_t counter = 0;
        ASSERT_EQ(space->GetPageReferenceCounter(page, &counter), ERROR_SUCCESS);
        EXPECT_EQ(counter, expected[page]) << page;
    }
    CTarnixSpaceSegment* one = space->GetSegment(1);
    CTarnixSpaceSegment* two = space->GetSegment(2);
    ASSERT_TRUE(one != nullptr && two != nullptr);
    EXPECT_TRUE(one->IsInitialized());
    EXPECT_EQ(one->UsedPages(), 3u);
    EXPECT_EQ(one->ReferenceSum(), 3u);
    EXPECT_EQ(two->UsedPages(), 2u);
    EXPECT_EQ(two->ReferenceSum(), 5u);
    EXPECT_EQ(space->LastReservedSegment(), 3u);
    EXPECT_EQ(space->LastInitializedSegment(), 2u);
    EXPECT_EQ(space->SegmentsInUse(), 3u);
}

// Each row spoils a copy of a valid dump and loads it into its own freshly opened space, so no
// earlier load affects it.
TEST(CTarnixSpaceSegmented, LoadFromDumpRefusesWhatItCannotTrust) {
    DumpedSpace dumped;
    MakeDump(&dumped);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    struct Case {
        const char* name;
        int offset;             // from the segment section, -1: from the start; INT32_MIN: nothing changed
        std::uint32_t value;    // stored as u32
        std::uint32_t keep;     // bytes of the dump kept (0: all)
        DWORD expected;
    };
    // Records start at 25 and are 24 bytes each, so 25 + 24 is segment 1's record. Writing 7 at
    // its byte 8 makes it name another segment; writing 9 at byte 12 makes its used pages exceed
    // its 4 pages. A count of 1000 needs more records than the dump holds.
    const Case cases[] = {
        {"segment section signature", 2, 0x58585858u, 0, ERROR_TAG_NOT_PRESENT},
        {"page manager signature", -1, 0x58585858u, 0, ERROR_TAG_NOT_PRESENT},
        {"segment count beyond the dump's bytes", 21, 1000, 0, ERROR_INVALID_DATA},
        {"segment count beyond what the space can reach", 21, 0xFFFFFFFFu, 0, ERROR_INVALID_DATA},
        {"segment count 0", 21, 0, 0, ERROR_INVALID_DATA},
        {"record of another segment", 25 + 24 + 8, 7, 0, ERROR_INVALID_DATA},
        {"record with more used pages than pages", 25 + 24 + 12, 9, 0, ERROR_INVALID_DATA},
        {"ends after the page manager section", INT32_MIN, 0, 1, ERROR_HANDLE_EOF},
    };
    for (const Case& c : cases) {
        CTarnixBuffer copy;
        // Any non-zero keep cuts the copy at the end of the page manager's section, leaving no
        // segment section to read.
        const std::uint32_t size = c.keep != 0 ? dumped.PageManagerSection : dumped.Dump.Size();
        ASSERT_EQ(copy.Allocate(size, true), ERROR_SUCCESS);
        std::memcpy(copy.Data(), dumped.Dump.Data(), size);
        if (c.offset != INT32_MIN) {
            // A negative offset writes at byte 0 of the dump, where the page manager's signature
            // lies.
            const std::uint32_t at = c.offset < 0 ? 0 : dumped.PageManagerSection + static_cast<std::uint32_t>(c.offset);
            TnStoreLe32(copy.Bytes() + at, c.value);
        }
        SpacePtr space = OpenAgain(dumped.Dir.Path());
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(space->LoadFromDump(&copy, 10, 0), c.expected) << c.name;
    }
    SpacePtr space = OpenAgain(dumped.Dir.Path());
    CTarnixBuffer empty;
    // An empty buffer is refused at once with ERROR_HANDLE_EOF.
    EXPECT_EQ(space->LoadFromDump(&empty, 0, 0), ERROR_HANDLE_EOF);
}

// A memory-only space keeps a file for segment 0 alone, so its dump holds the 25-byte section
// header and one 24-byte record, unpadded with alignment 1. The reservation takes pages 4 to 8, so
// the dump loads back with next page index 9.
TEST(CTarnixSpaceSegmented, AMemoryOnlySpaceDumpsSegmentZeroAlone) {
    tn_test::ScratchDir dir;
    TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 3);
    params.MemoryOnly = 1;
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
    std::uint32_t first = 0;
    ASSERT_EQ(space->ReserveNewPage(&first, 5), ERROR_SUCCESS);
    EXPECT_FALSE(FileExists(SegmentPathIn(dir.Path(), 1)));
    CTarnixBuffer dump;
    ASSERT_EQ(space->SaveToDump(&dump, 1), ERROR_SUCCESS);
    std::uint64_t section = 0;
    ASSERT_EQ(space->PageManager()->EvalStateSize(&section), ERROR_SUCCESS);
    EXPECT_EQ(dump.Size(), section + 25 + 24) << "one record: segment 0's";
    ASSERT_EQ(space->LoadFromDump(&dump, 9, 0), ERROR_SUCCESS);
}

// A 24-page space reserves pages 4 to 11, then 12 to 15, and drops 12 to 15 to 0. Before ready,
// segment 3 is kept but holds no pages, so ranges end at page 12. A range starting in segment 3
// has no valid pages.
TEST(CTarnixSpaceSegmented, TestValidPagesRange) {
    tn_test::ScratchDir dir;
    TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 6);
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
    std::uint32_t first = 0;
    ASSERT_EQ(space->ReserveNewPage(&first, 8), ERROR_SUCCESS);  // segments 1 and 2
    ASSERT_EQ(space->ReserveNewPage(&first, 4), ERROR_SUCCESS);  // segment 3
    for (std::uint32_t page = 12; page < 16; ++page) {
        ASSERT_EQ(space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);  // not ready: kept, empty
    }
    struct Case {
        std::uint32_t first, count, firstOut, countOut;
    };
    const Case cases[] = {
        {5, 6, 5, 6},    // inside segments 1 and 2
        {6, 20, 6, 6},   // ends at the unused segment 3
        {14, 4, 14, 0},  // starts in an unused segment
        {0, 24, 0, 12},  // from page 0 the walk passes unused segments
        {9, 0, 9, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t at = c.first;
        std::uint32_t count = c.count;
        EXPECT_EQ(space->TestValidPagesRange(&at, &count), ERROR_SUCCESS);
        EXPECT_EQ(at, c.firstOut) << c.first << "+" << c.count;
        EXPECT_EQ(count, c.countOut) << c.first << "+" << c.count;
    }
}

// One defragmentation offer's arguments, copied out of the range so they can be checked after the
// call.
struct DefragCall {
    std::uint32_t FirstPage, References;
    std::uint64_t Pages;
    std::uint8_t LowFreeSpace;
};

// Every offer in this test carries code 0. The context is the vector the test reads back.
std::uint32_t RecordDefrag(std::uint32_t code, void* context, std::uint32_t firstPage, std::uint32_t references,
                           TN_SPACE_DEFRAG_RANGE* range) {
    EXPECT_EQ(code, 0u);
    static_cast<std::vector<DefragCall>*>(context)->push_back({firstPage, references, range->Pages, range->LowFreeSpace});
    return ERROR_SUCCESS;
}

// A 32-page space with defragmentation on. A segment is 4 pages of 256 KiB, 256 blocks, and the
// watermark is 2/5 of that, 102.
TEST(CTarnixSpaceSegmented, UsageFragmentationAndWatermarks) {
    tn_test::ScratchDir dir;
    std::vector<DefragCall> calls;
    TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 8);
    params.DefragCallback = &RecordDefrag;
    params.DefragContext = &calls;
    params.DefragFlags = TN_SPACE_DEFRAG_ENABLED;
    SpacePtr space;
    ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
    constexpr std::uint32_t kBlocks = kTestSegmentPages * kTestPageSize / 4096;  // 256 per segment
    EXPECT_EQ(space->ReferenceWatermark(), kBlocks * 2 / 5);
    std::uint32_t first = 0;
    // Pages 4 to 19 fill segments 1 to 4 with one reference each. Page 4 is raised by 200, so
    // segment 1 sums 204 and segments 2 to 4 sum 4 each.
    ASSERT_EQ(space->ReserveNewPage(&first, 4 * kTestSegmentPages), ERROR_SUCCESS);  // segments 1 to 4
    ASSERT_EQ(space->IncrementPageReferenceCounter(first, 200), ERROR_SUCCESS);      // segment 1: 204

    TN_SPACE_USAGE usage{};
    // Segments 0 to 4 are in use: 5 segments of 4 x 256 KiB, 5120 KiB.
    ASSERT_EQ(space->QuerySpaceUsage(&usage), ERROR_SUCCESS);
    EXPECT_EQ(usage.Segments, 5u);
    EXPECT_EQ(usage.UsedKilobytes, 5u * kTestSegmentPages * kTestPageSize / 1024);

    const std::uint64_t segmentKilobytes = kTestSegmentPages * kTestPageSize / 1024;
    struct Ratio {
        std::uint64_t data, more;
        std::uint32_t percent;
    };
    const Ratio ratios[] = {
        {segmentKilobytes, 0, 200},      // (5 - 2) segments hold 1: 200% more than needed
        {segmentKilobytes / 2, segmentKilobytes / 2, 200},
        {3 * segmentKilobytes, 0, 0},    // no more used than live
        {0, 0, 0},
    };
    for (const Ratio& r : ratios) {
        // Starts at 77, so each row proves the call wrote the percent. Live data of three
        // segments' worth, as many as the five segments less two, gives 0.
        std::uint32_t percent = 77;
        ASSERT_EQ(space->GetFragmentaionRation(r.data, r.more, &percent), ERROR_SUCCESS);
        EXPECT_EQ(percent, r.percent) << r.data << "+" << r.more;
    }

    // Segments 1 to 3 are looked at (not the last initialized one, 4); 2 and
    // 3 hold 4 references, below the watermark of 102.
    space->CheckWaterMarks(0);
    ASSERT_EQ(calls.size(), 2u);
    // Offers come in segment order. Segment 2 comes first, at page 8 with 4 references and 4
    // pages, then segment 3 at page 12.
    EXPECT_EQ(calls[0].FirstPage, 2 * kTestSegmentPages);
    EXPECT_EQ(calls[0].References, 4u);
    EXPECT_EQ(calls[0].Pages, kTestSegmentPages);
    EXPECT_EQ(calls[0].LowFreeSpace, 0);
    EXPECT_EQ(calls[1].FirstPage, 3 * kTestSegmentPages);
    calls.clear();
    space->CheckWaterMarks(90);  // (256 / 100) x 90 = 180: segment 1's 204 stays above it
    // Segments 2 and 3, at 4 references, are still below 180 and are offered again. The earlier
    // offers did not keep them out of this pass.
    EXPECT_EQ(calls.size(), 2u);
    calls.clear();
    space->CheckWaterMarks(100);  // 200: still above
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace CTarnixCoreOld
