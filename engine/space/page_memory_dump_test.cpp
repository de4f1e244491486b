// The counters' section of the page space's state dump: its bytes, the
// round trip, and the dumps a manager must refuse without changing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/buffer.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/memory_stream.h"
#include "engine/platform/trace_test_support.h"
#include "engine/space/page_memory_manager.h"

namespace CTarnixCoreOld {
namespace {

using Manager = CTarnixSpacePageMemoryManagerSegmented;

// Pages in every manager these tests make; with segments of 8 that is 5 segment slots.
constexpr std::uint32_t kPages = 40;
constexpr std::uint32_t kSegment = 8;
// Bytes per segment record: a 16-byte head (index, size, used pages and first page, each a
// little-endian u32) and then one u32 counter per page, so 16 + 32 = 48.
constexpr std::uint32_t kRecordSize = 16 + 4 * kSegment;

// Uses EXPECT rather than ASSERT, because a gtest ASSERT can only return from a function that
// returns void.
std::unique_ptr<Manager> MakeManager(std::uint32_t segmentSize) {
    auto manager = std::make_unique<Manager>();
    EXPECT_EQ(manager->Initialize(kPages, segmentSize), ERROR_SUCCESS);
    return manager;
}

// Raising a page's counter from 0 makes its segment, and with it that segment's record in the
// dump.
void Raise(Manager& manager, std::uint32_t page, std::uint32_t count) {
    std::uint32_t value = 0;
    ASSERT_EQ(manager.IncrementPageReferenceCounter(page, count, &value), ERROR_SUCCESS);
}

// A page whose segment was never made reads 0.
std::uint32_t CounterOf(Manager& manager, std::uint32_t page) {
    std::uint32_t value = 0;
    EXPECT_EQ(manager.GetPageReferenceCounter(page, &value), ERROR_SUCCESS);
    return value;
}

std::uint32_t UsedPages(Manager& manager) {
    std::uint32_t used = 0;
    EXPECT_EQ(manager.GetNumberOfUsedPages(&used), ERROR_SUCCESS);
    return used;
}

// The manager's dump in a buffer of exactly EvalStateSize bytes.
void Save(Manager& manager, CTarnixBuffer* buffer) {
    std::uint64_t size = 0;
    ASSERT_EQ(manager.EvalStateSize(&size), ERROR_SUCCESS);
    // The buffer is sized to the evaluated size, so the end-of-stream check below fails if
    // SaveState writes more or fewer bytes.
    ASSERT_EQ(buffer->Allocate(static_cast<std::uint32_t>(size), true), ERROR_SUCCESS);
    CVantMemoryStream stream(buffer);
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    ASSERT_EQ(manager.SaveState(&stream), ERROR_SUCCESS);
    EXPECT_TRUE(stream.IsEndOfStream()) << "the evaluated size is the written size";
}

// Returns the load's status rather than asserting, so the refusal tests can compare it.
DWORD Load(Manager& manager, CTarnixBuffer* buffer, std::uint32_t nextPage) {
    CVantMemoryStream stream(buffer);
    EXPECT_EQ(stream.Open(), ERROR_SUCCESS);
    return manager.LoadState(&stream, nextPage);
}

// Pages 9 (5 references) and 30 (1) in segments 1 and 3; segment 2 is
// never made.
std::unique_ptr<Manager> MakeSource() {
    // Page 9 lies in segment 9 / 8 = 1 at offset 1, and page 30 in segment 3 at offset 6, so the
    // dump holds 4 records.
    auto manager = MakeManager(kSegment);
    Raise(*manager, 9, 5);
    Raise(*manager, 30, 1);
    return manager;
}

std::vector<std::uint32_t> AllCounters(Manager& manager) {
    std::vector<std::uint32_t> counters;
    for (std::uint32_t page = 0; page < kPages; ++page) {
        counters.push_back(CounterOf(manager, page));
    }
    return counters;
}

TEST(PageMemoryDump, SaveWritesTheSectionByteByByte) {
    auto manager = MakeSource();
    CTarnixBuffer buffer;
    Save(*manager, &buffer);
    // A 25-byte header and four 48-byte records make 217 bytes.
    ASSERT_EQ(buffer.Size(), 25u + 4 * kRecordSize);
    const std::uint8_t* bytes = buffer.Bytes();
    EXPECT_EQ(std::memcmp(bytes, "DDStateHeaderPG\0", 16), 0);
    // The header is a 16-byte signature, a byte holding 1, then the segment size at 17 and the
    // record count at 21.
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(TnLoadLe32(bytes + 17), kSegment);
    EXPECT_EQ(TnLoadLe32(bytes + 21), 4u);  // segments 0 to 3
    struct Record {
        std::uint32_t index, used, firstPage, hotOffset, hotValue;
    };
    // Each record lists its segment, whether one page is used, its first page (index times 8), and
    // the offset and value of that page's counter.
    const Record records[] = {{0, 0, 0, 0, 0}, {1, 1, 8, 1, 5}, {2, 0, 16, 0, 0}, {3, 1, 24, 6, 1}};
    for (const Record& r : records) {
        // Record i starts at 25 + 48 * i, so record 3 starts at 169.
        const std::uint8_t* record = bytes + 25 + r.index * kRecordSize;
        EXPECT_EQ(TnLoadLe32(record), r.index);
        EXPECT_EQ(TnLoadLe32(record + 4), kSegment);
        EXPECT_EQ(TnLoadLe32(record + 8), r.used) << r.index;
        EXPECT_EQ(TnLoadLe32(record + 12), r.firstPage);
        for (std::uint32_t offset = 0; offset < kSegment; ++offset) {
            // Only a used record carries a non-zero counter, and only at its hot offset.
            const std::uint32_t expected = r.used != 0 && offset == r.hotOffset ? r.hotValue : 0;
            EXPECT_EQ(TnLoadLe32(record + 16 + 4 * offset), expected) << r.index << ":" << offset;
        }
    }
    CTarnixSpacePageMemorySegment* segment = nullptr;
    // Segment 2 was written from an empty head, and writing it must not make it.
    ASSERT_EQ(manager->Segments()->FindSegment(2, &segment), ERROR_SUCCESS);
    EXPECT_EQ(segment, nullptr) << "saving does not make segments";
}

TEST(PageMemoryDump, RoundTripRestoresCountersAndCounts) {
    // The loader's own segment size gives way to the dump's.
    for (std::uint32_t loaderSegment : {kSegment, 4u, 16u}) {
        auto source = MakeSource();
        CTarnixBuffer buffer;
        Save(*source, &buffer);
        auto target = MakeManager(loaderSegment);
        // The target's own counter must not survive the load, because the load replaces every
        // segment.
        Raise(*target, 2, 7);  // replaced by the dump
        ASSERT_EQ(Load(*target, &buffer, 31), ERROR_SUCCESS) << loaderSegment;
        EXPECT_EQ(target->SegmentSize(), kSegment);
        EXPECT_EQ(AllCounters(*target), AllCounters(*source)) << loaderSegment;
        EXPECT_EQ(UsedPages(*target), 2u);
        std::uint32_t highest = 0;
        ASSERT_EQ(target->GetNumberOfAllocatedPages(&highest), ERROR_SUCCESS);
        // The highest page is recounted from the loaded counters: page 30.
        EXPECT_EQ(highest, 30u);
        std::uint32_t next = 0;
        ASSERT_EQ(target->GetNextPageIndex(&next), ERROR_SUCCESS);
        EXPECT_EQ(next, 31u);
        std::uint32_t page = 0;  // the search goes on from the next page
        // The iterator was sought to page 31, which is free, so the search hands out 31.
        ASSERT_EQ(target->ReserveNewPages(&page, 1), ERROR_SUCCESS);
        EXPECT_EQ(page, 31u);
        // A second save of the loaded manager gives the same bytes back
        // (page 31 aside).
        std::uint32_t value = 0;
        // Page 31 lies in segment 3, which already exists, so freeing it leaves the target's dump
        // the same size and the same bytes as the source's.
        ASSERT_EQ(target->DecrementPageReferenceCounter(31, 1, &value), ERROR_SUCCESS);
        CTarnixBuffer again;
        Save(*target, &again);
        ASSERT_EQ(again.Size(), buffer.Size());
        EXPECT_EQ(std::memcmp(again.Data(), buffer.Data(), buffer.Size()), 0);
    }
}

// Loading makes a new free-page search; it keeps the manager's page limit,
// in pages, whatever segment size the dump brings.
TEST(PageMemoryDump, ALoadedManagerKeepsItsPageLimit) {
    // Reservations may hand out only pages 0 to 31.
    constexpr std::uint32_t kLimit = 32;
    for (std::uint32_t loaderSegment : {kSegment, 4u}) {
        SCOPED_TRACE(loaderSegment);
        TraceCapture quiet;  // the wrap writes error lines
        auto source = MakeSource();
        CTarnixBuffer buffer;
        Save(*source, &buffer);
        Manager target;
        // With the 4-page loader the dump's 8 replaces the segment size, yet the limit must stay
        // 32 pages.
        ASSERT_EQ(target.Initialize(kPages, loaderSegment, kLimit), ERROR_SUCCESS);
        ASSERT_EQ(Load(target, &buffer, 31), ERROR_SUCCESS);
        std::uint32_t page = 0;
        for (std::uint32_t expected : {31u, 0u}) {  // the last page below the limit, then round from the start
            // Page 0 is free in the dump, so the search that wraps at 32 comes back to it.
            ASSERT_EQ(target.ReserveNewPages(&page, 1), ERROR_SUCCESS);
            EXPECT_EQ(page, expected);
        }
    }
}

TEST(PageMemoryDump, HandWrittenSectionLoads) {
    // Segment size 2, one record: segment 0, 2 pages, 1 used, first page 0,
    // counters {0, 7}.
    const std::uint8_t section[] = {
        'D', 'D', 'S', 't', 'a', 't', 'e', 'H', 'e', 'a', 'd', 'e', 'r', 'P', 'G', 0,
        1,  2, 0, 0, 0,  1, 0, 0, 0,
        0, 0, 0, 0,  2, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,
        0, 0, 0, 0,  7, 0, 0, 0,
    };
    CTarnixBuffer buffer;
    // Holds exactly 49 bytes: 25 for the header, 16 for the record head and 8 for two counters.
    ASSERT_EQ(buffer.Allocate(sizeof(section), false), ERROR_SUCCESS);
    std::memcpy(buffer.Data(), section, sizeof(section));
    auto manager = MakeManager(kSegment);
    // The dump's segment size 2 replaces the manager's 8.
    ASSERT_EQ(Load(*manager, &buffer, 1), ERROR_SUCCESS);
    EXPECT_EQ(manager->SegmentSize(), 2u);
    EXPECT_EQ(CounterOf(*manager, 0), 0u);
    EXPECT_EQ(CounterOf(*manager, 1), 7u);
    EXPECT_EQ(UsedPages(*manager), 1u);
}

// Each case damages a fresh dump, then checks that the load fails and that the target's segment
// size of 4, its counter on page 2 and its used count stay as they were.
TEST(PageMemoryDump, DumpsThatDoNotFitAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        std::uint32_t offset;  // where the damage goes; record 1 starts at 25 + kRecordSize
        std::uint32_t value;   // stored little-endian (one byte for the signature)
        std::uint32_t cutTo;   // 0: keep the size, else shorten the dump to this
        DWORD result;
    };
    // Record 1 starts at byte 73.
    constexpr std::uint32_t kRecord1 = 25 + kRecordSize;
    const Case cases[] = {
        {"wrong signature", 0, 'X', 0, ERROR_TAG_NOT_PRESENT},
        {"signature without its NUL", 15, '!', 0, ERROR_TAG_NOT_PRESENT},
        {"segment size past the limit", 17, TN_PAGE_MEMORY_MAX_SEGMENT_SIZE + 1, 0, ERROR_INVALID_DATA},
        {"more segments than the pages allow", 21, 0xFFFFFFFF, 0, ERROR_INVALID_DATA},
        {"record of another segment", kRecord1, 5, 0, ERROR_INVALID_DATA},
        {"record of another size", kRecord1 + 4, kSegment + 1, 0, ERROR_INVALID_DATA},
        {"more used pages than pages", kRecord1 + 8, kSegment + 1, 0, ERROR_INVALID_DATA},
        {"record at another first page", kRecord1 + 12, 0, 0, ERROR_INVALID_DATA},
        {"cut in a record", 0, 'D', kRecord1 + 20, ERROR_INCORRECT_SIZE},
        {"cut in the header", 0, 'D', 20, ERROR_INCORRECT_SIZE},
    };
    for (const Case& c : cases) {
        auto source = MakeSource();
        CTarnixBuffer buffer;
        Save(*source, &buffer);
        // Offsets below 16 lie in the signature and take a single byte.
        if (c.offset < 16) {
            buffer.Bytes()[c.offset] = static_cast<std::uint8_t>(c.value);
        } else {
            // Writing 0xFFFFFFFF at byte 21 asks for far more records than 40 pages allow.
            TnStoreLe32(buffer.Bytes() + c.offset, c.value);
        }
        if (c.cutTo != 0) {
            // The cut cases write 'D' at byte 0, which it already holds, so only the length
            // changes: 93 bytes cut record 1 and 20 bytes cut the header.
            ASSERT_EQ(buffer.Reallocate(c.cutTo, false), ERROR_SUCCESS);
        }
        // The target's segment size differs from the dump's 8, so a partial load would show in
        // SegmentSize.
        auto target = MakeManager(4);
        Raise(*target, 2, 7);
        TraceCapture capture;
        EXPECT_EQ(Load(*target, &buffer, 31), c.result) << c.name;
        EXPECT_EQ(target->SegmentSize(), 4u) << c.name;
        EXPECT_EQ(CounterOf(*target, 2), 7u) << c.name;
        // Page 9 holds 5 in the dump; 0 shows that no loaded counter leaked in.
        EXPECT_EQ(CounterOf(*target, 9), 0u) << c.name;
        EXPECT_EQ(UsedPages(*target), 1u) << c.name;
        if (c.result == ERROR_TAG_NOT_PRESENT) {
            bool named = false;
            // A signature failure must be reported by the header-decoding error line with its
            // status.
            for (const std::string& text : capture.Texts()) {
                named |= text.find(") The page manager state header is invalid! Status (2013)\r\n") != std::string::npos;
            }
            EXPECT_TRUE(named) << c.name;
        }
    }
}

TEST(PageMemoryDump, StoredUsedCountGivesWayToTheCounters) {
    auto source = MakeSource();
    CTarnixBuffer buffer;
    Save(*source, &buffer);
    // Byte 81 is the used-page count of segment 1, which has one page in use.
    TnStoreLe32(buffer.Bytes() + 25 + kRecordSize + 8, 0);  // segment 1 claims no used page
    auto target = MakeManager(kSegment);
    TraceCapture quiet;
    // The load accepts the record, because the used counts are recounted from the counters
    // afterwards.
    ASSERT_EQ(Load(*target, &buffer, 0), ERROR_SUCCESS);
    CTarnixSpacePageMemorySegment* segment = nullptr;
    ASSERT_EQ(target->Segments()->FindSegment(1, &segment), ERROR_SUCCESS);
    ASSERT_NE(segment, nullptr);
    // The recount gives back the one page with a non-zero counter, in the segment and in the
    // total.
    EXPECT_EQ(segment->UsedPages(), 1u);
    EXPECT_EQ(UsedPages(*target), 2u);
}

}  // namespace
}  // namespace CTarnixCoreOld
