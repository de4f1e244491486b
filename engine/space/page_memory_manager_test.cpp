/*
 * Unit tests for the segmented page memory manager. They cover reference counters, page
 * reservation, iterator seeks, page limits, validity flags, segment locks and RAM accounting, and
 * check each result through the manager's getters and its segment container. The small helpers
 * wrap one getter each and turn a failing status into a gtest failure, while the test goes on with
 * whatever value came back. Reservation needs an initialized manager, so most tests build one
 * through MakeManager, then raise counters or reserve pages and compare used pages, the next page
 * index and the highest page. Refused calls write trace lines, which TraceCapture either swallows
 * or hands back so their text can be checked.
 */
#include "engine/space/page_memory_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/byte_order.h"
#include "engine/platform/memory_stream.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {
namespace {

using Manager = CTarnixSpacePageMemoryManagerSegmented;

// Builds and initializes a manager with the given page count and segment size. A failed Initialize
// is only a non-fatal expectation and the manager is still returned, so the caller's own checks go
// on and report what follows.
std::unique_ptr<Manager> MakeManager(std::uint32_t pageCount, std::uint32_t segmentSize) {
    auto manager = std::make_unique<Manager>();
    EXPECT_EQ(manager->Initialize(pageCount, segmentSize), ERROR_SUCCESS);
    return manager;
}

// The page number is streamed into the failure message so a loop over pages shows which read
// failed. On a refused index the manager may still write into value, as the capacity test shows
// with 0xFFFFFFFF.
std::uint32_t CounterOf(Manager& manager, std::uint32_t page) {
    std::uint32_t value = 0;
    EXPECT_EQ(manager.GetPageReferenceCounter(page, &value), ERROR_SUCCESS) << page;
    return value;
}

std::uint32_t UsedPages(Manager& manager) {
    std::uint32_t used = 0;
    EXPECT_EQ(manager.GetNumberOfUsedPages(&used), ERROR_SUCCESS);
    return used;
}

// The next page index moves on reservations, seeks and, once CompleteInitialization has run, on
// raises from zero. The tests below check each of these cases.
std::uint32_t NextPage(Manager& manager) {
    std::uint32_t next = 0;
    EXPECT_EQ(manager.GetNextPageIndex(&next), ERROR_SUCCESS);
    return next;
}

// GetNumberOfAllocatedPages is read here as the highest page raised so far, not as a count. After
// pages 5 and then 1000 it is 1000, and it stays 1000 after page 1000 drops back to zero.
std::uint32_t HighestPage(Manager& manager) {
    std::uint32_t highest = 0;
    EXPECT_EQ(manager.GetNumberOfAllocatedPages(&highest), ERROR_SUCCESS);
    return highest;
}

// An ASSERT inside a void helper returns only from this helper. The calling test keeps running, so
// later expectations still report.
void Raise(Manager& manager, std::uint32_t page, std::uint32_t count) {
    std::uint32_t value = 0;
    ASSERT_EQ(manager.IncrementPageReferenceCounter(page, count, &value), ERROR_SUCCESS) << page;
}

// The used count of the segment holding `page` (0 when it was never made).
std::uint32_t SegmentUsed(Manager& manager, std::uint32_t page) {
    // The segment index is the page divided by the segment size, for example page 50000 with size
    // 8 is segment 6250. FindSegment succeeds with a null segment for one never made, which maps
    // to 0 here.
    CTarnixSpacePageMemorySegment* segment = nullptr;
    EXPECT_EQ(manager.Segments()->FindSegment(page / manager.SegmentSize(), &segment), ERROR_SUCCESS);
    return segment == nullptr ? 0 : segment->UsedPages();
}

// Every made segment's used count matches its counters, and they add up to
// the manager's used pages.
void ExpectUsedCountsConsistent(Manager& manager) {
    std::uint32_t total = 0;
    CTarnixSpacePageMemorySegments* segments = manager.Segments();
    // SegmentsInUse bounds the scan, but indexes below it can still hold no segment. Those are
    // skipped and add nothing to the total.
    for (std::uint32_t index = 0; index < segments->SegmentsInUse(); ++index) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        ASSERT_EQ(segments->FindSegment(index, &segment), ERROR_SUCCESS);
        if (segment == nullptr) {
            continue;
        }
        std::uint32_t nonZero = 0;
        for (std::uint32_t offset = 0; offset < segment->PageCount(); ++offset) {
            // Each counter is an atomic, so it is loaded before comparing. A page counts as used
            // exactly when its counter is nonzero.
            nonZero += segment->Counter(offset)->load() != 0 ? 1 : 0;
        }
        EXPECT_EQ(segment->UsedPages(), nonZero) << "segment " << index;
        total += nonZero;
    }
    // The per-segment sums must also add up to the manager-wide count. A page counted in its
    // segment but not in the manager, or the other way round, fails here.
    EXPECT_EQ(UsedPages(manager), total);
}

// The rows fit one rule: page count times page size, divided by 256, taken down to a multiple of
// 128 MiB and held between a 128 MiB floor and a 512 MiB cap, then divided by the page size. For
// example 20480 × 4 MiB = 80 GiB, / 256 = 320 MiB, down to 256 MiB, / 4 MiB = 64 pages.
TEST(PageMemoryManager, EvalOptimalSegmentSize) {
    struct Case {
        std::uint64_t pageCount;
        std::uint32_t pageSize;
        DWORD result;
        std::uint32_t pages;
    };
    const Case cases[] = {
        {1048576, 4194304, ERROR_SUCCESS, 128},       // 4 TiB: capped at 512 MiB
        {2048, 4194304, ERROR_SUCCESS, 32},           // small: the 128 MiB floor
        {20480, 4194304, ERROR_SUCCESS, 64},          // 320 MiB of pages per 256: 256 MiB
        {0x5FFFF << 8, 1024, ERROR_SUCCESS, 262144},  // just under 384 MiB: 256 MiB
        {0x60000 << 8, 1024, ERROR_SUCCESS, 393216},  // 384 MiB
        {0x200FF << 8, 4096, ERROR_SUCCESS, 131072},  // just under 0x20100000: 512 MiB
        {0xFFFFFFFF, 4194304, ERROR_SUCCESS, 128},    // the product needs 64 bits
        {0x10000000000, 4096, ERROR_SUCCESS, 131072}, // a count past 32 bits
        {1048576, 0, ERROR_INVALID_PARAMETER, 0},
        {2048, 0x40000000, ERROR_INVALID_PARAMETER, 0},  // a page larger than 128 MiB
    };
    // Swallows the trace lines written by the refused rows so they do not clutter the test output.
    TraceCapture quiet;
    for (const Case& c : cases) {
        std::uint32_t pages = 0;
        EXPECT_EQ(Manager::EvalOptimalSegmentSize(c.pageCount, c.pageSize, &pages), c.result) << c.pageCount;
        EXPECT_EQ(pages, c.pages) << c.pageCount << " x " << c.pageSize;
    }
    // A null output pointer is refused with its own status, apart from the bad-geometry rows.
    EXPECT_EQ(Manager::EvalOptimalSegmentSize(1, 4096, nullptr), ERROR_INVALID_ADDRESS);
}

// Checks that a zero segment size and one above the maximum are refused, that reserving before a
// successful Initialize is an invalid state, and that a second Initialize is refused with a logged
// message.
TEST(PageMemoryManager, InitializeRefusesBadGeometryAndASecondCall) {
    TraceCapture capture;
    Manager manager;
    EXPECT_EQ(manager.Initialize(100, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(manager.Initialize(100, TN_PAGE_MEMORY_MAX_SEGMENT_SIZE + 1), ERROR_INVALID_PARAMETER);
    std::uint32_t page = 0;
    EXPECT_EQ(manager.ReserveNewPages(&page, 1), ERROR_INVALID_STATE);
    ASSERT_EQ(manager.Initialize(100, 8), ERROR_SUCCESS);
    // Clearing here drops the lines from the earlier refusals, so texts[0] is the first line
    // written by the second Initialize.
    capture.Clear();
    EXPECT_EQ(manager.Initialize(100, 8), ERROR_INVALID_STATE);
    const auto texts = capture.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("*** CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::Initialize ("),
              std::string::npos);
    EXPECT_NE(texts[0].find(") Page memory manager is initialized already!\r\n"), std::string::npos);
    // The refused second call left the geometry of the first one in place.
    EXPECT_EQ(manager.SegmentSize(), 8u);
}

TEST(PageMemoryManager, CountersRiseAndFallWithUsedAndHighestPages) {
    // Each page: 0 -> 3 -> 0, counted once as used in the manager and in its
    // segment, and raising the highest page only upwards.
    const std::uint32_t pages[] = {5, 0, 7, 8, 1000, 6};
    // Page 0 after page 5 leaves the highest at 5 although page 5 has fallen back to zero. Page 6
    // after page 1000 leaves it at 1000.
    const std::uint32_t highestAfter[] = {5, 5, 7, 8, 1000, 1000};
    // The manager has 64 pages, yet page 1000 is accepted: the page count does not bound which
    // counters may be raised.
    auto manager = MakeManager(64, 8);
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        const std::uint32_t page = pages[i];
        std::uint32_t value = 0;
        ASSERT_EQ(manager->IncrementPageReferenceCounter(page, 3, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 3u);
        EXPECT_EQ(UsedPages(*manager), 1u) << page;
        EXPECT_EQ(SegmentUsed(*manager, page), 1u) << page;
        EXPECT_EQ(HighestPage(*manager), highestAfter[i]) << page;
        EXPECT_TRUE(manager->IsPageReferenced(page));
        ASSERT_EQ(manager->IncrementPageReferenceCounter(page, 2, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 5u);
        EXPECT_EQ(UsedPages(*manager), 1u) << "a second reference is not a second page";
        ASSERT_EQ(manager->DecrementPageReferenceCounter(page, 2, &value), ERROR_SUCCESS);
        ASSERT_EQ(manager->DecrementPageReferenceCounter(page, 3, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(UsedPages(*manager), 0u) << page;
        EXPECT_EQ(SegmentUsed(*manager, page), 0u) << page;
        EXPECT_FALSE(manager->IsPageReferenced(page));
    }
    // Before the ready step a raised page does not move the next page index.
    EXPECT_EQ(NextPage(*manager), 0u);
}

// Checks that a counter change which would underflow, do nothing or pass 32 bits is refused and
// leaves the counter as it was.
TEST(PageMemoryManager, CounterChangesThatDoNotFitAreRefused) {
    struct Case {
        const char* name;
        std::uint32_t start;  // the counter before
        bool increment;
        std::uint32_t count;
        DWORD result;
    };
    const Case cases[] = {
        {"take more than held", 2, false, 3, ERROR_INVALID_PARAMETER},
        {"take from a free page", 0, false, 1, ERROR_INVALID_PARAMETER},
        {"take nothing", 2, false, 0, ERROR_INVALID_PARAMETER},
        {"add nothing to a free page", 0, true, 0, ERROR_INVALID_PARAMETER},
        {"add past the range", 0xFFFFFFF0, true, 0x10, ERROR_INVALID_PARAMETER},
        {"add up to the range", 0xFFFFFFF0, true, 0x0F, ERROR_SUCCESS},
    };
    TraceCapture quiet;
    for (const Case& c : cases) {
        // Each case gets a fresh manager so no counter carries over from the case before.
        auto manager = MakeManager(64, 8);
        if (c.start != 0) {
            // A start of 0 skips the raise, because raising by zero is itself one of the refused
            // cases.
            Raise(*manager, 9, c.start);
        }
        std::uint32_t value = 0;
        // The range rows add to 0xFFFFFFF0. Adding 0x0F gives 0xFFFFFFFF, which still fits, while
        // adding 0x10 gives 0x100000000, which does not.
        const DWORD result = c.increment ? manager->IncrementPageReferenceCounter(9, c.count, &value)
                                         : manager->DecrementPageReferenceCounter(9, c.count, &value);
        EXPECT_EQ(result, c.result) << c.name;
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(CounterOf(*manager, 9), c.start) << c.name;
        }
        // A successful change in these rows never takes the counter to or from zero, so the used
        // count depends only on the start.
        EXPECT_EQ(UsedPages(*manager), c.start != 0 ? 1u : 0u) << c.name;
        ExpectUsedCountsConsistent(*manager);
    }
}

TEST(PageMemoryManager, ReadsDoNotMakeSegmentsAndPagesPastTheCapacityAreRefused) {
    TraceCapture quiet;
    auto manager = MakeManager(64, 8);
    // Records how many segment slots exist so the reads below can be shown to add none.
    const std::uint32_t made = manager->Segments()->SegmentsInUse();
    EXPECT_EQ(CounterOf(*manager, 50000), 0u);
    EXPECT_FALSE(manager->IsPageReferenced(50000));
    EXPECT_EQ(manager->Segments()->SegmentsInUse(), made);

    // The pointer to a counter makes its segment.
    TN_PAGE_COUNTER* counter = nullptr;
    // Unlike the reads above, asking for the counter's pointer makes the segment. Storing through
    // that pointer changes the counter directly.
    ASSERT_EQ(manager->GetPageReferenceCounterPointer(50000, &counter), ERROR_SUCCESS);
    ASSERT_NE(counter, nullptr);
    counter->store(4);
    EXPECT_EQ(CounterOf(*manager, 50000), 4u);
    // Page 50000 is in segment 50000 / 8 = 6250, so the count becomes 6251. SegmentsInUse reaches
    // up to the highest index made, not the number of segments made.
    EXPECT_EQ(manager->Segments()->SegmentsInUse(), 50000u / 8 + 1);

    // The capacity in segments times the segment size is the first page the container cannot hold.
    const std::uint32_t beyond = manager->Segments()->SegmentCapacity() * 8;
    std::uint32_t value = 0;
    EXPECT_EQ(manager->GetPageReferenceCounter(beyond, &value), ERROR_INVALID_INDEX);
    // A refused read writes 0xFFFFFFFF into the output rather than leaving the caller's 0.
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(manager->IncrementPageReferenceCounter(beyond, 1, &value), ERROR_INVALID_INDEX);
    // The last page of the capacity stays below the open-page mark.
    EXPECT_LT(std::uint64_t{manager->Segments()->SegmentCapacity()} * 8, 0xFFFFFFFFull);
}

// Checks that a fresh search starts at page 0, skips pages that hold references, and moves the
// next page index and highest page as pages are handed out.
TEST(PageMemoryManager, ReserveNewPagesHandsOutFreePagesInOrder) {
    TraceCapture quiet;  // the refused calls at the end write failure lines
    auto manager = MakeManager(64, 4);
    std::uint32_t page = 99;
    ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS);
    EXPECT_EQ(page, 0u);
    // Page 1 now holds two references without having been reserved, so the search must pass it.
    Raise(*manager, 1, 2);  // a page raised by a reference is not free
    ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS);
    EXPECT_EQ(page, 2u);
    EXPECT_EQ(CounterOf(*manager, 2), 1u);
    EXPECT_EQ(NextPage(*manager), 2u);
    EXPECT_EQ(HighestPage(*manager), 2u);
    // Three pages are used: 0 and 2 from the reservations and 1 from the raise.
    EXPECT_EQ(UsedPages(*manager), 3u);
    // With segments of 4, pages 3, 4 and 5 cross from segment 0 into segment 1.
    for (std::uint32_t expected : {3u, 4u, 5u}) {  // on into the next segment
        ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS);
        EXPECT_EQ(page, expected);
    }
    // A count of zero and a null output are each refused with a different status.
    EXPECT_EQ(manager->ReserveNewPages(&page, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(manager->ReserveNewPages(nullptr, 1), ERROR_INVALID_ADDRESS);
    ExpectUsedCountsConsistent(*manager);
}

TEST(PageMemoryManager, ReserveRangesOfConsecutiveFreePages) {
    constexpr std::uint32_t kSegment = 4;
    // The last segment index the container can hold (700 deck blocks of 512).
    constexpr std::uint32_t kLastSegment = 700 * 512 - 1;
    struct Case {
        const char* name;
        // With a fresh manager every page starts free, so only these pages break up the free runs.
        std::vector<std::uint32_t> used;  // raised before the search
        std::uint32_t seekTo;             // iterator start (page); 0 = fresh
        std::uint32_t count;
        std::uint32_t first;              // expected
    };
    // Reading the cases: "across a hole" has a run of only two pages at 4 and 5, so three pages
    // start at 7. "used pages break the run" has runs of 1, 2 and 2 before 11. The two wrap cases
    // restart at segment 1 and pass over the free segment 0.
    const Case cases[] = {
        {"within a segment", {0}, 0, 3, 1},
        {"across a segment boundary", {0, 1, 2, 3, 4, 5}, 0, 4, 6},
        {"across a hole", {0, 1, 2, 3, 6}, 0, 3, 7},
        {"used pages break the run", {1, 4, 5, 6, 7, 10}, 0, 6, 11},
        {"over segments never made", {0}, 0, 3 * kSegment + 1, 1},
        {"from the iterator's position", {}, 9, 2, 9},
        {"wrapping to segment 1", {kSegment}, kLastSegment * kSegment + 2, 3, kSegment + 1},
        {"one page, wrapping to segment 1", {kLastSegment * kSegment + 3}, kLastSegment * kSegment + 3, 1, kSegment},
    };
    TraceCapture quiet;  // the wrap writes error lines
    for (const Case& c : cases) {
        auto manager = MakeManager(64, kSegment);
        // Confirms the container holds kLastSegment + 1 segments, so the wrap cases really start
        // in its last segment.
        ASSERT_EQ(manager->Segments()->SegmentCapacity(), kLastSegment + 1);
        for (std::uint32_t page : c.used) {
            Raise(*manager, page, 1);
        }
        // A seekTo of 0 means no seek, which is why no case seeks to page 0.
        if (c.seekTo != 0) {
            ASSERT_EQ(manager->SeekIteratorToPage(c.seekTo), ERROR_SUCCESS) << c.name;
        }
        const std::uint32_t usedBefore = UsedPages(*manager);
        std::uint32_t first = 0;
        ASSERT_EQ(manager->ReserveNewPages(&first, c.count), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
        for (std::uint32_t page = first; page < first + c.count; ++page) {
            EXPECT_EQ(CounterOf(*manager, page), 1u) << c.name << ", page " << page;
        }
        for (std::uint32_t page : c.used) {
            EXPECT_EQ(CounterOf(*manager, page), 1u) << c.name << ": a used page was taken again";
        }
        EXPECT_EQ(UsedPages(*manager), usedBefore + c.count) << c.name;
        // The next page index ends on the last page of the run, for example first 1 with count 3
        // gives 3.
        EXPECT_EQ(NextPage(*manager), c.first + c.count - 1) << c.name;
        ExpectUsedCountsConsistent(*manager);
    }
}

// Checks that a run longer than any free stretch fails as disk full without taking pages, and that
// the next search starts again from page 0.
TEST(PageMemoryManager, ReservingMoreThanAnyFreeRunIsDiskFull) {
    TraceCapture quiet;
    auto manager = MakeManager(64, 4);
    // With 358400 segments of 4 pages this is 1433600 pages. Raising page 716800 leaves free runs
    // of 716800 and 716799 pages, neither of which fits 716801.
    const std::uint32_t capacityPages = manager->Segments()->SegmentCapacity() * 4;
    Raise(*manager, capacityPages / 2, 1);  // splits the free pages into two runs
    std::uint32_t first = 7;
    EXPECT_EQ(manager->ReserveNewPages(&first, capacityPages / 2 + 1), ERROR_DISK_FULL);
    // A failed search leaves no partial run behind: only the raised page is used.
    EXPECT_EQ(UsedPages(*manager), 1u);
    ExpectUsedCountsConsistent(*manager);
    // Nothing was taken: the search starts over at page 0.
    ASSERT_EQ(manager->ReserveNewPages(&first, 10), ERROR_SUCCESS);
    EXPECT_EQ(first, 0u);
}

// With a page limit the search hands out only pages below it and wraps
// there, so freed pages come back instead of the manager growing, those of
// segment 0 too; a full limited manager answers 112. Without a limit the
// same manager goes on past its page count.
TEST(PageMemoryManager, APageLimitKeepsReservationsBelowItAndReusesFreedPages) {
    // With limit 14 the walk runs as follows. Pages 0 to 13 are taken. Freeing 5, 9, 10, 11 and 13
    // gives a three-page run at 9, then 13, then a wrap to 5. Freeing 12 and 13 leaves a two-page
    // run that ends at the limit.
    struct Case {
        const char* name;
        std::uint32_t segment, limit;
    };
    const Case cases[] = {
        {"limit inside a segment", 4, 14},
        {"limit on a segment boundary", 4, 16},
        {"every page in segment 0", 16, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t limit = c.limit;
        TraceCapture quiet;  // the wraps write error lines
        Manager manager;
        // The third argument to Initialize sets the page limit. MakeManager passes none, which
        // gives the unlimited manager built at the end.
        ASSERT_EQ(manager.Initialize(limit, c.segment, limit), ERROR_SUCCESS);
        std::uint32_t page = 0;
        for (std::uint32_t expected = 0; expected < limit; ++expected) {
            ASSERT_EQ(manager.ReserveNewPages(&page, 1), ERROR_SUCCESS);
            ASSERT_EQ(page, expected);
        }
        EXPECT_EQ(manager.ReserveNewPages(&page, 1), ERROR_DISK_FULL);

        std::uint32_t value = 0;
        for (std::uint32_t freed : {5u, 9u, 10u, 11u, limit - 1}) {
            ASSERT_EQ(manager.DecrementPageReferenceCounter(freed, 1, &value), ERROR_SUCCESS);
        }
        ASSERT_EQ(manager.ReserveNewPages(&page, 3), ERROR_SUCCESS);
        EXPECT_EQ(page, 9u);
        // After handing out limit - 1 the search stands at the limit, wraps to the start and finds
        // page 5 as the only free page left.
        for (std::uint32_t expected : {limit - 1, 5u}) {  // on to the limit, then round again from the start
            ASSERT_EQ(manager.ReserveNewPages(&page, 1), ERROR_SUCCESS);
            EXPECT_EQ(page, expected);
        }
        EXPECT_EQ(manager.ReserveNewPages(&page, 1), ERROR_DISK_FULL);

        // A run may not reach past the limit.
        for (std::uint32_t freed : {limit - 2, limit - 1}) {
            ASSERT_EQ(manager.DecrementPageReferenceCounter(freed, 1, &value), ERROR_SUCCESS);
        }
        // Pages limit - 2 and limit - 1 are free, but a third page would have to be the limit
        // itself, so three are refused and two fit.
        EXPECT_EQ(manager.ReserveNewPages(&page, 3), ERROR_DISK_FULL);
        ASSERT_EQ(manager.ReserveNewPages(&page, 2), ERROR_SUCCESS);
        EXPECT_EQ(page, limit - 2);

        // Counters past the limit still count.
        Raise(manager, limit + 5, 2);
        EXPECT_EQ(CounterOf(manager, limit + 5), 2u);
        // Every page below the limit is taken again, and page limit + 5 adds one more.
        EXPECT_EQ(UsedPages(manager), limit + 1);
        ExpectUsedCountsConsistent(manager);

        // The same geometry without a limit hands out pages 0 through limit, one past its page
        // count, and never reports disk full.
        auto unlimited = MakeManager(limit, c.segment);
        for (std::uint32_t expected = 0; expected <= limit; ++expected) {
            ASSERT_EQ(unlimited->ReserveNewPages(&page, 1), ERROR_SUCCESS);
            EXPECT_EQ(page, expected);
        }
    }
}

TEST(PageMemoryManager, ConcurrentReserversNeverSharePages) {
    // Reservers take runs of 1 to 3 pages, hold them a moment and give them
    // back; referencers raise pages from 0 right where the search is about
    // to look, the way the core's counter rebuild raises unreserved pages.
    // Every page has at most one owner at a time.
    constexpr std::uint32_t kPages = 256;
    // There are three reserver threads and two referencer threads. Owner ids 1 to 3 belong to the
    // reservers and 4 to 5 to the referencers.
    constexpr int kReservers = 3;
    constexpr int kReferencers = 2;
    constexpr int kRounds = 2000;
    auto manager = MakeManager(kPages, 8);
    // The owner table has 16 times the page count so pages the search reaches past kPages are
    // still tracked. A page beyond it is counted as shared.
    std::vector<std::atomic<int>> owner(kPages * 16);
    std::atomic<int> shared{0};
    std::atomic<int> failures{0};
    const auto hold = [&](std::uint32_t first, std::uint32_t count, int who) {
        for (std::uint32_t page = first; page < first + count; ++page) {
            // exchange sets this thread as owner and returns the previous one. Any nonzero
            // previous owner means two threads held the page at once.
            if (page >= owner.size() || owner[page].exchange(who) != 0) {
                shared.fetch_add(1);
            }
        }
        // Yielding while the pages are held gives the other threads a chance to reach for them.
        std::this_thread::yield();
        for (std::uint32_t page = first; page < first + count && page < owner.size(); ++page) {
            owner[page].store(0);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 1; id <= kReservers; ++id) {
        threads.emplace_back([&, id] {
            for (int round = 0; round < kRounds; ++round) {
                // Run lengths cycle through 1, 2 and 3 pages by round.
                const std::uint32_t count = 1 + static_cast<std::uint32_t>(round % 3);
                std::uint32_t first = 0;
                if (manager->ReserveNewPages(&first, count) != ERROR_SUCCESS) {
                    failures.fetch_add(1);
                    continue;
                }
                hold(first, count, id);
                for (std::uint32_t page = first; page < first + count; ++page) {
                    std::uint32_t value = 0;
                    // The comparison is a bool, so each failed release adds one to failures.
                    failures.fetch_add(manager->DecrementPageReferenceCounter(page, 1, &value) != ERROR_SUCCESS);
                }
                if (round % 128 == 0) {
                    // Occasional seeks move the search back into pages other threads may be
                    // holding. The returned status is not checked.
                    manager->SeekIteratorToPage(static_cast<std::uint32_t>(round) % kPages);
                }
            }
        });
    }
    for (int id = 1; id <= kReferencers; ++id) {
        threads.emplace_back([&, id] {
            // Each referencer is seeded with its id, so its sequence of offsets repeats from run
            // to run.
            std::mt19937 random(static_cast<unsigned>(id));
            for (int round = 0; round < kRounds * 2; ++round) {
                std::uint32_t next = 0;
                manager->GetNextPageIndex(&next);
                // Aims at the next page index or one of the three pages after it, where a reserver
                // is most likely to look next.
                const std::uint32_t page = next + random() % 4;
                std::uint32_t value = 0;
                if (manager->IncrementPageReferenceCounter(page, 2, &value) != ERROR_SUCCESS) {
                    failures.fetch_add(1);
                    continue;
                }
                // A value of exactly 2 after adding 2 means the counter was 0, so no reserver held
                // the page and this thread claims it.
                if (value == 2) {  // it was free: this thread owns it now
                    hold(page, 1, kReservers + id);
                }
                failures.fetch_add(manager->DecrementPageReferenceCounter(page, 2, &value) != ERROR_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // Every reservation and raise was released, so nothing should remain used.
    EXPECT_EQ(UsedPages(*manager), 0u);
    ExpectUsedCountsConsistent(*manager);
}

TEST(PageMemoryManager, SeekMovesTheSearchAndTheNextPageIndex) {
    TraceCapture quiet;
    auto manager = MakeManager(64, 4);
    // Checks that a seek sets the next page index and the search start, and that a seek past the
    // capacity is refused yet still sets the index.
    ASSERT_EQ(manager->SeekIteratorToPage(10), ERROR_SUCCESS);
    EXPECT_EQ(NextPage(*manager), 10u);
    std::uint32_t page = 0;
    ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS);
    EXPECT_EQ(page, 10u);
    // A page past the capacity only moves the next page index.
    const std::uint32_t beyond = manager->Segments()->SegmentCapacity() * 4;
    EXPECT_EQ(manager->SeekIteratorToPage(beyond), ERROR_INVALID_INDEX);
    EXPECT_EQ(NextPage(*manager), beyond);
    ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS);
    // The refused seek did not move the search, which goes on from page 10 to page 11.
    EXPECT_EQ(page, 11u);
}

// A seek inside the segment the search is in moves the search too: the next
// page handed out is the page sought when it is free, else the next free
// one after it, whether the seek goes forwards or backwards.
TEST(PageMemoryManager, SeekWithinTheCurrentSegmentMovesTheSearch) {
    // A segment size of 16 keeps every sought page in segment 0, where the earlier reservations
    // left the search.
    constexpr std::uint32_t kSegment = 16;
    struct Case {
        const char* name;
        std::uint32_t reserved;             // pages 0 .. reserved - 1 taken one by one first
        std::vector<std::uint32_t> freed;   // then given back
        std::uint32_t seekTo;
        std::uint32_t expected;
    };
    // In "backwards onto a taken page", pages 0 to 11 are taken and 3 and 7 are freed. Seeking to
    // 4 finds it taken, and the search goes forward to 7, never back to 3.
    const Case cases[] = {
        {"forwards onto a free page", 1, {}, 9, 9},
        {"backwards onto a free page", 12, {3, 5}, 5, 5},
        {"backwards onto a taken page", 12, {3, 7}, 4, 7},
        {"onto the last page of the segment", 2, {}, kSegment - 1, kSegment - 1},
    };
    for (const Case& c : cases) {
        auto manager = MakeManager(64, kSegment);
        for (std::uint32_t page = 0; page < c.reserved; ++page) {
            std::uint32_t first = 0;
            ASSERT_EQ(manager->ReserveNewPages(&first, 1), ERROR_SUCCESS) << c.name;
            ASSERT_EQ(first, page) << c.name;
        }
        for (std::uint32_t page : c.freed) {
            std::uint32_t value = 0;
            ASSERT_EQ(manager->DecrementPageReferenceCounter(page, 1, &value), ERROR_SUCCESS) << c.name;
        }
        ASSERT_EQ(manager->SeekIteratorToPage(c.seekTo), ERROR_SUCCESS) << c.name;
        // The next page index takes the sought page even when that page is taken.
        EXPECT_EQ(NextPage(*manager), c.seekTo) << c.name;
        std::uint32_t page = 0;
        ASSERT_EQ(manager->ReserveNewPages(&page, 1), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(page, c.expected) << c.name;
        ExpectUsedCountsConsistent(*manager);
    }
}

// Checks the validity flags first. It then checks that CompleteInitialization recounts every live
// page, switches on following allocations and drops the stored flags.
TEST(PageMemoryManager, CompleteInitializationRecountsFollowsAndDropsFlags) {
    auto manager = MakeManager(64, 4);
    manager->SetPageValidity(3, true);
    manager->SetPageValidity(4, false);
    EXPECT_TRUE(manager->IsPageChecked(3) && manager->IsPageValid(3));
    EXPECT_TRUE(manager->IsPageChecked(4));
    EXPECT_FALSE(manager->IsPageValid(4));
    EXPECT_FALSE(manager->IsPageChecked(5));
    // TN_PAGE_FLAGS_PAGES is the first page past the flag storage, so it reads as unchecked.
    EXPECT_FALSE(manager->IsPageChecked(TN_PAGE_FLAGS_PAGES));  // no flag byte
    {
        TraceCapture capture;
        manager->SetPageValidity(TN_PAGE_FLAGS_PAGES, true);
        const auto texts = capture.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("SetPageValidity ("), std::string::npos);
        EXPECT_NE(texts[0].find(") Failed to set page descriptor. Out of range!\r\n"), std::string::npos);
    }

    // Live pages past the next page index count too (the log wrapped round).
    ASSERT_EQ(manager->SeekIteratorToPage(2), ERROR_SUCCESS);
    Raise(*manager, 1, 1);
    Raise(*manager, 40, 4);
    Raise(*manager, 4000, 2);
    // Pages 40 and 4000 lie past the next page index of 2, and page 1 lies before it. All three
    // are still counted.
    ASSERT_EQ(manager->CompleteInitialization(), ERROR_SUCCESS);
    EXPECT_EQ(UsedPages(*manager), 3u);
    EXPECT_TRUE(manager->FollowsAllocations());
    // After completion every page reads as checked and valid, including page 4 that was set
    // invalid and pages past the flag storage.
    for (std::uint32_t page : {4u, 5u, TN_PAGE_FLAGS_PAGES + 1}) {
        EXPECT_TRUE(manager->IsPageChecked(page)) << page;
        EXPECT_TRUE(manager->IsPageValid(page)) << page;
    }
    // Now a page raised from 0 moves the next page index; a further raise does not.
    Raise(*manager, 33, 1);
    EXPECT_EQ(NextPage(*manager), 33u);
    Raise(*manager, 40, 1);
    EXPECT_EQ(NextPage(*manager), 33u);
}

TEST(PageMemoryManager, LockPagesCountsEverySegmentTheRangeTouches) {
    struct Case {
        std::uint32_t first;
        std::uint32_t count;
        std::vector<std::uint32_t> locks;  // per segment 0..3 afterwards
    };
    // With segments of 4 the ranges touch these segments: 3+2 covers pages 3 and 4 in segments 0
    // and 1, and 2+9 covers pages 2 to 10 in segments 0 to 2. A count of 0 locks nothing.
    const Case cases[] = {
        {0, 4, {1, 0, 0, 0}},   // exactly one segment
        {3, 2, {1, 1, 0, 0}},   // straddles a boundary
        {2, 9, {1, 1, 1, 0}},
        {8, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto manager = MakeManager(16, 4);
        ASSERT_EQ(manager->LockPages(c.first, c.count), ERROR_SUCCESS);
        for (std::uint32_t index = 0; index < c.locks.size(); ++index) {
            CTarnixSpacePageMemorySegment* segment = nullptr;
            ASSERT_EQ(manager->Segments()->FindSegment(index, &segment), ERROR_SUCCESS);
            // A segment never made counts as zero locks.
            EXPECT_EQ(segment == nullptr ? 0u : segment->LockCount(), c.locks[index])
                << c.first << "+" << c.count << " segment " << index;
        }
        // Unlocking the same range must take every lock count back to zero.
        ASSERT_EQ(manager->UnLockPages(c.first, c.count), ERROR_SUCCESS);
        for (std::uint32_t index = 0; index < c.locks.size(); ++index) {
            CTarnixSpacePageMemorySegment* segment = nullptr;
            ASSERT_EQ(manager->Segments()->FindSegment(index, &segment), ERROR_SUCCESS);
            EXPECT_EQ(segment == nullptr ? 0u : segment->LockCount(), 0u);
        }
    }
}

TEST(PageMemoryManager, UsedRamGrowsWithTheSegmentsMade) {
    // Page 600 with segments of 128 lies in segment 4 (600 / 128). The floor of 128 × 4 bytes ties
    // the growth to four bytes for each page of one such segment.
    auto manager = MakeManager(1024, 128);
    std::uint64_t before = 0;
    ASSERT_EQ(manager->GetUsedRAM(&before), ERROR_SUCCESS);
    Raise(*manager, 600, 1);
    std::uint64_t after = 0;
    ASSERT_EQ(manager->GetUsedRAM(&after), ERROR_SUCCESS);
    EXPECT_GE(after - before, 128u * 4);
}

}  // namespace
}  // namespace CTarnixCoreOld
