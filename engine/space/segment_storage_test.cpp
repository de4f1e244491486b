/*
 * Checks CTarnixSpaceSegmentsStorageFlat, the table that makes segment objects on first lookup and
 * searches among them. The fixture builds a memory-only storage whose segments are stubs, so pages
 * can be counted without files. One test turns memory-only off, and another points at a scratch
 * directory of segment files. GetSegment creates a segment once and returns that same object until
 * Destroy. The searches for a free segment, the most fragmented segment and the next missing
 * segment file then read the counts and references set up through it.
 */
#include "engine/space/segment_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/space/segment_file.h"
#include "engine/space/segment_stub.h"
#include "engine/space/segment_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kPages = 4;
// One more than the largest index GetSegment accepts from a small storage, as the lookups at its
// edge show: kDeckCapacity - 1 succeeds and kDeckCapacity fails.
constexpr std::uint32_t kDeckCapacity = TN_SEGMENTS_STORAGE_MIN_SLOTS * TN_SEGMENTS_STORAGE_ITEMS_PER_SLOT;

TEST(SegmentsStorageTest, DeckSlotsFollowTheSegmentCount) {
    const struct {
        std::uint32_t count;
        std::uint32_t slots;
    } cases[] = {{1, 700}, {119295, 700}, {119296, 702}, {1u << 20, 6147}, {0xFFFFFFFFu, 25165824}};
    for (const auto& item : cases) {
        EXPECT_EQ(TnSegmentsStorageSlots(item.count), item.slots) << item.count;
    }
}

// A memory-only storage of `count` segments of kPages pages; its stubs can
// be set up and counted without files.
class StorageFixture : public ::testing::Test {
protected:
    // The third argument true asks for the memory-only kind; an ASSERT failure here only returns
    // from Make, so the calling test keeps running and its later checks fail too.
    void Make(std::uint32_t count) { ASSERT_EQ(m_Storage.Initialize(count, kPages, true), ERROR_SUCCESS); }
    // Uses EXPECT rather than ASSERT, so a failed lookup is reported and nullptr comes back to the
    // caller.
    CTarnixSpaceSegment* Segment(std::uint32_t index) {
        CTarnixSpaceSegment* segment = nullptr;
        EXPECT_EQ(m_Storage.GetSegment(index, &segment), ERROR_SUCCESS);
        return segment;
    }
    // Segment `index` set up with `used` counted pages.
    void Use(std::uint32_t index, std::uint32_t used) {
        CTarnixSpaceSegment* segment = Segment(index);
        TN_SPACE_SEGMENT_PARAMETERS parameters;
        parameters.Pages = kPages;
        parameters.PageSize = 4096;
        // Segment `index` owns pages index * kPages through index * kPages + 3, e.g. pages 20 to
        // 23 for segment 5, and AllocatePage takes these absolute numbers.
        ASSERT_EQ(segment->Initialize(index * kPages, parameters), ERROR_SUCCESS);
        for (std::uint32_t page = 0; page < used; ++page) {
            ASSERT_EQ(segment->AllocatePage(index * kPages + page), ERROR_SUCCESS);
        }
    }
    // Wraps SearchNextFreeSegment on the fixture's storage: the found segment's index, or nullopt
    // when none came back, with the search's result code left in `error`.
    std::optional<std::uint32_t> NextFree(std::int32_t start, DWORD* error) {
        CTarnixSpaceSegment* segment = nullptr;
        *error = m_Storage.SearchNextFreeSegment(&segment, start);
        return segment == nullptr ? std::nullopt : std::optional(segment->Index());
    }

    CTarnixSpaceSegmentsStorageFlat m_Storage;
};

TEST_F(StorageFixture, SegmentsAreMadeOnFirstUseOnce) {
    CTarnixSpaceSegment* segment = nullptr;
    EXPECT_EQ(m_Storage.GetSegment(0, &segment), ERROR_INVALID_STATE) << "before Initialize";
    Make(8);
    // A second Initialize is refused with ERROR_INVALID_STATE and leaves the count at 8.
    EXPECT_EQ(m_Storage.Initialize(8, kPages, true), ERROR_INVALID_STATE);
    EXPECT_EQ(m_Storage.SegmentCount(), 8u);
    // TestSegmentIsNull is true both for a segment never looked up and, as checked below, for one
    // that was made but not yet initialized.
    EXPECT_TRUE(m_Storage.TestSegmentIsNull(5));
    CTarnixSpaceSegment* five = Segment(5);
    // A second lookup returns the same object, and making segment 5 records it as the last
    // allocated one.
    EXPECT_EQ(five, Segment(5));
    EXPECT_EQ(five->Index(), 5u);
    EXPECT_EQ(m_Storage.LastAllocatedSegment(), 5u);
    EXPECT_NE(dynamic_cast<CTarnixSpaceSegmentStub*>(five), nullptr) << "memory only: a stub";
    EXPECT_NE(dynamic_cast<CTarnixSpaceSegmentFile*>(Segment(0)), nullptr) << "segment 0 is always a file";
    EXPECT_TRUE(m_Storage.TestSegmentIsNull(5)) << "made but not set up";
    Use(5, 0);
    EXPECT_FALSE(m_Storage.TestSegmentIsNull(5));

    // Looking up index kDeckCapacity - 1 in an 8-segment storage succeeds and raises the count to
    // kDeckCapacity; the next index fails with ERROR_INVALID_INDEX and stays null.
    CTarnixSpaceSegment* last = Segment(kDeckCapacity - 1);
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(m_Storage.SegmentCount(), kDeckCapacity) << "a segment beyond the count raises it";
    EXPECT_EQ(m_Storage.GetSegment(kDeckCapacity, &segment), ERROR_INVALID_INDEX);
    EXPECT_TRUE(m_Storage.TestSegmentIsNull(kDeckCapacity));
}

TEST(SegmentsStorageFilesTest, WithoutMemoryOnlyEverySegmentIsAFile) {
    CTarnixSpaceSegmentsStorageFlat storage;
    ASSERT_EQ(storage.Initialize(4, kPages, false), ERROR_SUCCESS);
    CTarnixSpaceSegment* segment = nullptr;
    ASSERT_EQ(storage.GetSegment(3, &segment), ERROR_SUCCESS);
    EXPECT_NE(dynamic_cast<CTarnixSpaceSegmentFile*>(segment), nullptr);
    // GetInvalidSegment hands out the process-wide singleton, not a segment of this storage.
    EXPECT_EQ(storage.GetInvalidSegment(), &CTarnixSpaceSegmentInvalid::Instance());
}

TEST_F(StorageFixture, ConcurrentFirstUsesMakeOneSegment) {
    Make(4);
    std::vector<CTarnixSpaceSegment*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own element of `seen`, which is captured by reference while
        // `i` is captured by value, so the threads share nothing but the storage.
        threads.emplace_back([&, i] { m_Storage.GetSegment(3, &seen[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (CTarnixSpaceSegment* segment : seen) {
        // All eight racing first lookups of segment 3 must return one and the same object.
        EXPECT_EQ(segment, seen[0]);
    }
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(StorageFixture, NextFreeSegmentSkipsSegmentsInUseAndNeverSegmentZero) {
    Make(6);
    const struct {
        const char* name;
        std::vector<std::uint32_t> inUse;
        std::int32_t start;
        DWORD error;
        std::optional<std::uint32_t> found;
    } cases[] = {
        {"FromLastAllocated", {}, -1, ERROR_SUCCESS, 1},
        {"SkipsInUse", {1, 2}, 0, ERROR_SUCCESS, 3},
        {"WrapsToOne", {5}, 4, ERROR_SUCCESS, 1},
        {"WrapsPastInUse", {1, 5}, 4, ERROR_SUCCESS, 2},
        {"AtTheCount", {}, 5, ERROR_SUCCESS, 1},
        {"NoneFree", {1, 2, 3, 4, 5}, 0, ERROR_INVALID_INDEX, std::nullopt},
        {"BadStart", {}, -2, ERROR_INVALID_PARAMETER, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case gets a fresh storage of 6 segments, so references added by earlier cases do
        // not carry over.
        CTarnixSpaceSegmentsStorageFlat storage;
        ASSERT_EQ(storage.Initialize(6, kPages, true), ERROR_SUCCESS);
        for (std::uint32_t index : item.inUse) {
            CTarnixSpaceSegment* segment = nullptr;
            ASSERT_EQ(storage.GetSegment(index, &segment), ERROR_SUCCESS);
            segment->AddRef(1);  // a reference alone keeps a segment in use
        }
        // The GetSegment calls above move the last-allocated mark; setting it back to 0 makes a
        // start of -1 search from after segment 0 in every case.
        storage.SetLastAllocatedSegment(0);
        CTarnixSpaceSegment* segment = nullptr;
        // Segment 0 is never returned, and the search wraps after the last index. From 4 with 5 in
        // use it finds 1, from 5 it also finds 1, and from 4 with 1 and 5 in use it finds 2. With
        // 1 to 5 all referenced the result is ERROR_INVALID_INDEX, and a start below -1 is
        // ERROR_INVALID_PARAMETER.
        EXPECT_EQ(storage.SearchNextFreeSegment(&segment, item.start), item.error);
        EXPECT_EQ(segment == nullptr ? std::nullopt : std::optional(segment->Index()), item.found);
        EXPECT_EQ(storage.SegmentCount(), 6u) << "nothing past the space is made";
    }
    DWORD error = 0;
    // Making segment 3 of the fixture's storage, whose other segments carry no references, sets
    // the mark that the -1 search starts after.
    Segment(3);
    EXPECT_EQ(NextFree(-1, &error), std::optional<std::uint32_t>(4)) << "-1 starts after the last segment made";
}

TEST_F(StorageFixture, MostFragmentedSegmentHasTheFewestUsedPages) {
    Make(8);
    Use(1, 3);
    Use(2, 2);
    Use(3, 2);
    Use(4, kPages);  // full
    Use(5, 0);       // empty
    Segment(6)->AddRef(1);  // counted but never set up
    const struct {
        std::uint32_t start;
        std::uint32_t excluded;
        DWORD error;
        std::uint32_t found;
    } cases[] = {
        {1, 0xFFFFFFFFu, ERROR_SUCCESS, 2},  // a tie goes to the lower number
        {1, 2, ERROR_SUCCESS, 3},
        {3, 3, ERROR_HANDLE_EOF, 0},
        {4, 0xFFFFFFFFu, ERROR_HANDLE_EOF, 0},
        {8, 0xFFFFFFFFu, ERROR_HANDLE_EOF, 0},
        {9, 0xFFFFFFFFu, ERROR_INVALID_INDEX, 0},
    };
    // Of these segments only 1, 2 and 3 are partly used: 4 is full, 5 empty, 6 only referenced and
    // 7 never made, and none of those four is returned. From 1, segments 2 and 3 tie at 2 used
    // pages, fewer than 1's 3. Excluding 3 from start 3 leaves nothing, giving ERROR_HANDLE_EOF.
    // Start 8, equal to the count, is still EOF, and 9 is ERROR_INVALID_INDEX.
    for (const auto& item : cases) {
        CTarnixSpaceSegment* segment = nullptr;
        // An excluded value of 0xFFFFFFFF matches no index here, so those rows exclude nothing.
        EXPECT_EQ(m_Storage.SearchMostFragmentedSegment(item.start, item.excluded, &segment), item.error)
            << "start " << item.start;
        if (item.error == ERROR_SUCCESS) {
            ASSERT_NE(segment, nullptr);
            EXPECT_EQ(segment->Index(), item.found);
        } else {
            EXPECT_EQ(segment, nullptr);
        }
    }
}

TEST_F(StorageFixture, GrowRaisesTheCountAndUsageFollowsTheSegments) {
    Make(2);
    std::uint64_t before = 0;
    // Both totals start at 0 before AddMemoryUsage, so their difference is the usage the new
    // segments brought.
    ASSERT_EQ(m_Storage.AddMemoryUsage(&before), ERROR_SUCCESS);
    ASSERT_EQ(m_Storage.Grow(1500), ERROR_SUCCESS);
    EXPECT_EQ(m_Storage.SegmentCount(), 1500u);
    for (std::uint32_t index = 0; index < 1500; ++index) {
        Segment(index);
    }
    std::uint64_t after = 0;
    ASSERT_EQ(m_Storage.AddMemoryUsage(&after), ERROR_SUCCESS);
    // Creating all 1500 segments must add at least 1500 stub sizes; Grow past kDeckCapacity is
    // then refused.
    EXPECT_GE(after - before, 1500 * sizeof(CTarnixSpaceSegmentStub));
    EXPECT_EQ(m_Storage.Grow(kDeckCapacity + 1), ERROR_INVALID_INDEX);
}

TEST_F(StorageFixture, DestroyReleasesEverySegment) {
    Make(4);
    Use(1, 1);
    Use(3, 0);
    // After Destroy no segment reads as set up, and a later lookup makes a new object: segment 1,
    // which had one page counted, comes back with none.
    ASSERT_EQ(m_Storage.Destroy(), ERROR_SUCCESS);
    for (std::uint32_t index = 0; index < 4; ++index) {
        EXPECT_TRUE(m_Storage.TestSegmentIsNull(index));
    }
    EXPECT_EQ(Segment(1)->UsedPages(), 0u) << "a fresh object";
    EXPECT_EQ(m_Storage.ReleaseSegment(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(StorageFixture, NextMissingSegmentFileIsFoundOnDisk) {
    Make(8);
    tn_test::ScratchDir dir;
    const TN_SPACE_STORAGE_PARAMETERS storage = StorageIn(dir.Path(), 1);
    // Segment files exist for 1, 2 and 4 only; each is a one-byte file that the temporary ofstream
    // closes at the end of its statement.
    for (std::uint32_t index : {1u, 2u, 4u}) {
        std::ofstream(SegmentPathIn(dir.Path(), index)).put('x');
    }
    const struct {
        std::uint32_t start;
        std::uint32_t first;
    } cases[] = {{0, 0}, {1, 3 * kPages}, {4, 5 * kPages}};
    for (const auto& item : cases) {
        // Both start at 1, so the start-0 case shows they are written and not left as they were.
        std::uint32_t first = 1;
        std::uint32_t last = 1;
        ASSERT_EQ(m_Storage.SearchNextNotExistSegmentParams(item.start, &storage, &first, &last), ERROR_SUCCESS);
        EXPECT_EQ(first, item.first);
        EXPECT_EQ(last, item.first + kPages - 1);
    }
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    // 0xFFFFFFFF / 4 + 1 = 1073741824, whose first page would be 4294967296, one past the largest
    // 32-bit page number, so the search refuses it.
    const std::uint32_t pastThePages = 0xFFFFFFFFu / kPages + 1;
    EXPECT_EQ(m_Storage.SearchNextNotExistSegmentParams(pastThePages, &storage, &first, &last),
              ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace CTarnixCoreOld
