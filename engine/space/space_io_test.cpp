// Page traffic of the segmented space: reads and writes, clearing,
// reservation, reference counting with segment release, page locking, a
// full volume, asynchronous completions and a release-versus-reservation
// stress run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "engine/platform/file_test_support.h"
#include "engine/space/segment_stub.h"
#include "engine/space/space_segmented_test_support.h"

namespace CTarnixCoreOld {
namespace {

// A ready space of `segments` segments with its monitor log.
class SpaceIo : public ::testing::Test {
protected:
    void Make(std::uint32_t segments, bool ready = true, std::uint32_t managerSegmentPages = kTestSegmentPages) {
        TN_SPACE_PARAMETERS params = NewSpaceParameters(m_Dir.Path(), segments);
        params.PageManagerSegmentSize = managerSegmentPages;
        params.PageLimit = m_PageLimit;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        ASSERT_EQ(m_Space->GetMonitor()->Attach(&MonitorLog::Callback, &m_Monitor), ERROR_SUCCESS);
        if (ready) {
            m_Space->SetReady();
        }
    }
    void Reopen(bool ready = true) {
        m_Space.reset();
        TN_SPACE_PARAMETERS params = OpenSpaceParameters(m_Dir.Path());
        params.PageLimit = m_PageLimit;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        if (ready) {
            m_Space->SetReady();
        }
    }
    std::uint32_t Reserve(std::uint32_t count) { return ReservePages(m_Space.get(), count); }
    std::vector<std::uint8_t> Read(std::uint32_t page) { return ReadWholePage(m_Space.get(), page); }
    bool SegmentFile(std::uint32_t index) const { return FileExists(SegmentPathIn(m_Dir.Path(), index)); }

    tn_test::ScratchDir m_Dir;
    std::shared_ptr<std::atomic<std::uint64_t>> m_FreeBytes =
        std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
    MonitorLog m_Monitor;
    SpacePtr m_Space;
    std::uint32_t m_PageLimit = 0;  // given at every create and open
};

const std::vector<std::uint8_t> kZeros(kTestPageSize, 0);

TEST_F(SpaceIo, WritesReadBackAtEveryOffsetAndSurviveReopen) {
    Make(3);
    const std::uint32_t page = Reserve(2);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 3);
    ASSERT_EQ(m_Space->WritePage(page, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    const std::vector<std::uint8_t> tail = Pattern(8192, 9);
    ASSERT_EQ(m_Space->WritePage(page + 1, tail.data(), 8192, kTestPageSize - 8192, 0), ERROR_SUCCESS);
    std::vector<std::uint8_t> part(4096);
    ASSERT_EQ(m_Space->ReadPage(page, part.data(), 4096, 12288, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(part.data(), data.data() + 12288, 4096));
    Reopen();
    for (std::uint32_t at = 0; at < 2; ++at) {
        ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page + at, 1), ERROR_SUCCESS);  // the core's rebuild
    }
    EXPECT_EQ(Read(page), data);
    const std::vector<std::uint8_t> second = Read(page + 1);
    EXPECT_EQ(0, std::memcmp(second.data() + kTestPageSize - 8192, tail.data(), 8192));
    EXPECT_TRUE(std::all_of(second.begin(), second.end() - 8192, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(SpaceIo, ClearedPagesReadZerosAlsoAfterReopen) {
    Make(3);
    const std::uint32_t page = Reserve(2);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 4);
    ASSERT_EQ(m_Space->WritePage(page, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(m_Space->WritePage(page + 1, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(m_Space->ClearPage(page), ERROR_SUCCESS);
    EXPECT_EQ(Read(page), kZeros);
    Reopen(false);  // an opened space has no zero page until ClearPage makes one
    ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page + 1, 1), ERROR_SUCCESS);
    m_Space->SetReady();
    EXPECT_EQ(Read(page), kZeros);
    EXPECT_EQ(Read(page + 1), data);
    ASSERT_EQ(m_Space->ClearPage(page + 1), ERROR_SUCCESS);
    EXPECT_EQ(Read(page + 1), kZeros);
}

TEST_F(SpaceIo, ReadsOfPagesNobodyHoldsReturnZerosWithoutIo) {
    Make(3, false);
    const std::uint32_t page = Reserve(1);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 5);
    ASSERT_EQ(m_Space->WritePage(page, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    // Before ready the page is read whatever its counter.
    ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page + 0, 1), ERROR_SUCCESS);
    EXPECT_EQ(Read(page), data);
    m_Space->SetReady();
    EXPECT_EQ(Read(page), kZeros) << "counter 0 on a ready space";
    // Reading a buffer too small for the size is refused, not overrun.
    std::vector<std::uint8_t> small(16);
    EXPECT_EQ(m_Space->ReadPage(page, small.data(), 16, 0, 4096, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(SpaceIo, ReservingBeyondAnyFreeRunGives112) {
    Make(3);
    std::uint32_t first = 77;
    EXPECT_EQ(m_Space->ReserveNewPage(&first, 0x7FFFFFFF), ERROR_DISK_FULL);
    EXPECT_EQ(first, 77u);
    std::uint64_t used = 0;
    ASSERT_EQ(m_Space->GetNumberOfUsedPages(&used), ERROR_SUCCESS);
    EXPECT_EQ(used, kTestSegmentPages) << "nothing was taken";
    EXPECT_EQ(m_Space->ReserveNewPage(&first, 8), ERROR_SUCCESS);
    EXPECT_EQ(first, kTestSegmentPages);
    EXPECT_EQ(m_Space->LastReservedSegment(), 2u);
}

TEST_F(SpaceIo, TheLastDecrementReleasesTheSegmentWhenItMay) {
    struct Case {
        const char* name;
        bool ready, locked, prevent;
        std::uint32_t segmentReleased;  // 1: not the last initialized; 2: the last
        bool fileKept;
    };
    const Case cases[] = {
        {"ready", true, false, false, 1, false},
        {"not ready", false, false, false, 1, true},
        {"the last initialized segment", true, false, false, 2, true},
        {"locked", true, true, false, 1, true},
        {"prevent destroying", true, false, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Space.reset();
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 4);
        ASSERT_EQ(MakeSpace(&params, &m_Space), ERROR_SUCCESS);
        const std::uint32_t first = Reserve(8);  // segments 1 and 2
        const std::uint32_t segmentFirst = first + (c.segmentReleased - 1) * kTestSegmentPages;
        if (c.ready) {
            m_Space->SetReady();
        }
        if (c.locked) {
            ASSERT_EQ(m_Space->LockPages(segmentFirst, kTestSegmentPages), ERROR_SUCCESS);
        }
        m_Space->ApplyTweakSettings(c.prevent ? TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING : 0);
        const std::string file = SegmentPathIn(dir.Path(), c.segmentReleased);
        for (std::uint32_t page = segmentFirst; page < segmentFirst + kTestSegmentPages; ++page) {
            EXPECT_TRUE(FileExists(file)) << "a page is still held";
            ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        }
        EXPECT_EQ(FileExists(file), c.fileKept);
        const CTarnixSpaceSegment* segment = m_Space->GetSegment(c.segmentReleased);
        EXPECT_EQ(segment->IsInitialized(), !(c.ready && !c.locked && !c.prevent));
        if (c.locked) {
            ASSERT_EQ(m_Space->UnLockPages(segmentFirst, kTestSegmentPages), ERROR_SUCCESS);
            EXPECT_FALSE(FileExists(file)) << "the postponed release happens at unlock";
        }
        EXPECT_TRUE(FileExists(SegmentPathIn(dir.Path(), 0)));
    }
}

TEST_F(SpaceIo, AReleasedSegmentComesBackForTheNextReservation) {
    Make(4);
    const std::uint32_t first = Reserve(8);
    for (std::uint32_t page = first; page < first + kTestSegmentPages; ++page) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    ASSERT_FALSE(SegmentFile(1));
    EXPECT_EQ(m_Space->SegmentsInUse(), 2u);
    ASSERT_EQ(m_Space->SetNextPageIndex(first), ERROR_SUCCESS);
    const std::uint32_t again = Reserve(1);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(SegmentFile(1));
    EXPECT_EQ(m_Space->SegmentsInUse(), 3u);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 8);
    ASSERT_EQ(m_Space->WritePage(again, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Read(again), data);
}

// A reopened space hands out first the page the log names next (when it is
// free, else the next free page after it), also when that page lies in the
// page-manager segment the search already stands in.
TEST_F(SpaceIo, AfterAReopenTheFirstReservationFollowsTheNextPageIndex) {
    constexpr std::uint32_t kManagerSegment = 4 * kTestSegmentPages;  // pages 0 .. 15 share one
    struct Case {
        const char* name;
        std::uint32_t next;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"the free page after the last live one", 11, 11},
        {"a free page between live ones", 8, 8},
        {"a live page: the next free one after it", 6, 8},
    };
    Make(8, true, kManagerSegment);
    ASSERT_EQ(Reserve(8), kTestSegmentPages);  // segments 1 and 2 get their files
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reopen(false);
        // The core's rebuild raises the live pages 5 .. 10 except 8.
        for (std::uint32_t page : {5u, 6u, 7u, 9u, 10u}) {
            ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        }
        ASSERT_EQ(m_Space->SetNextPageIndex(c.next), ERROR_SUCCESS);
        m_Space->SetReady();
        EXPECT_EQ(Reserve(1), c.expected);
    }
}

// Without a page limit the room left is the free pages in segment files
// that exist, ahead of the next page index and behind it (reached once no
// further file fits), then whole new files (their header page included, a
// page's bytes kept spare for the file system) that the volume's free bytes
// hold.
TEST_F(SpaceIo, RoomAheadCountsFreePagesInFilesThenWholeFilesTheVolumeHolds) {
    constexpr std::uint64_t kFile = (kTestSegmentPages + 1) * std::uint64_t{kTestPageSize};
    Make(8);
    const std::uint32_t first = Reserve(2);  // pages 4 and 5 of segment 1: 6 and 7 are free ahead
    ASSERT_EQ(first, kTestSegmentPages);
    ASSERT_EQ(m_Space->DecrementPageReferenceCounter(first, 1), ERROR_SUCCESS);  // behind: one more
    struct Case {
        const char* name;
        std::uint64_t freeBytes;
        std::uint64_t enough;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"a full volume: the file's free pages", 0, 100, 3},
        {"a file's bytes exactly: no room left for the file system", kFile, 100, 3},
        {"one file and a page", kFile + kTestPageSize, 100, 3 + kTestSegmentPages},
        {"two files and a page", 2 * kFile + kTestPageSize, 100, 3 + 2 * kTestSegmentPages},
        {"the files' pages counted up to enough", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_FreeBytes->store(c.freeBytes);
        std::uint64_t room = 0;
        ASSERT_TRUE(m_Space->CountRoomAhead(c.enough, &room));
        EXPECT_EQ(room, c.expected);
    }
    // The next segment's file made ahead of the writes (a spare) counts whole.
    m_FreeBytes->store(std::uint64_t{1} << 40);
    ASSERT_EQ(m_Space->PrepareSegment(m_Space->GetSegment(2)), ERROR_SUCCESS);
    ASSERT_TRUE(SegmentFile(2));
    m_FreeBytes->store(0);
    std::uint64_t room = 0;
    ASSERT_TRUE(m_Space->CountRoomAhead(100, &room));
    EXPECT_EQ(room, 3 + kTestSegmentPages);
}

// Page-memory segments as large as the space's, and larger: then the
// pages below the limit all lie in page-memory segment 0.
class LimitedSpace : public SpaceIo, public ::testing::WithParamInterface<std::uint32_t> {};

// A space with a page limit hands out nothing at or past it: freed pages
// come back (a released segment with them) and a full space answers 112,
// also after a reopen and the load of its dump. Without a limit the space
// goes on past its page count until the volume is full.
TEST_P(LimitedSpace, ReusesFreedPages) {
    {
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 2);
        SpacePtr unlimited;
        ASSERT_EQ(MakeSpace(&params, &unlimited, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        EXPECT_EQ(ReservePages(unlimited.get(), 2 * kTestSegmentPages), kTestSegmentPages);
        EXPECT_EQ(unlimited->LastReservedSegment(), 2u) << "past the page count of " << params.PageCount;
    }
    constexpr std::uint32_t kLimit = 2 * kTestSegmentPages + 2;  // segments 0 and 1, half of segment 2
    m_PageLimit = kLimit;
    Make(4, true, GetParam());
    for (std::uint32_t expected = kTestSegmentPages; expected < kLimit; ++expected) {
        EXPECT_EQ(Reserve(1), expected);
    }
    std::uint32_t page = 0;
    EXPECT_EQ(m_Space->ReserveNewPage(&page, 1), ERROR_DISK_FULL);

    // Segment 1 empties and goes; its pages come back, and its file with them.
    for (std::uint32_t freed = kTestSegmentPages; freed < 2 * kTestSegmentPages; ++freed) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(freed, 1), ERROR_SUCCESS);
    }
    ASSERT_FALSE(SegmentFile(1));
    EXPECT_EQ(Reserve(3), kTestSegmentPages);
    EXPECT_TRUE(SegmentFile(1));
    EXPECT_EQ(Reserve(1), 2 * kTestSegmentPages - 1);
    EXPECT_EQ(m_Space->ReserveNewPage(&page, 1), ERROR_DISK_FULL);
    EXPECT_EQ(m_Space->LastReservedSegment(), 2u);
    EXPECT_FALSE(SegmentFile(3));

    // The limit is given again at the reopen and holds after the dump's load.
    CTarnixBuffer dump;
    ASSERT_EQ(m_Space->SaveToDump(&dump, 4096), ERROR_SUCCESS);
    Reopen(false);
    ASSERT_EQ(m_Space->LoadFromDump(&dump, kLimit - 1, 0), ERROR_SUCCESS);
    m_Space->SetReady();
    ASSERT_EQ(m_Space->DecrementPageReferenceCounter(5, 1), ERROR_SUCCESS);
    EXPECT_EQ(Reserve(1), 5u);
    EXPECT_EQ(m_Space->ReserveNewPage(&page, 1), ERROR_DISK_FULL);

    // Every space reserves segment 0 for itself: a limit below it is refused.
    m_Space.reset();
    TN_SPACE_PARAMETERS params = OpenSpaceParameters(m_Dir.Path());
    params.PageLimit = kTestSegmentPages - 1;
    SpacePtr refused;
    EXPECT_EQ(MakeSpace(&params, &refused, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(refused, nullptr);
}

INSTANTIATE_TEST_SUITE_P(SpaceIo, LimitedSpace, ::testing::Values(kTestSegmentPages, 4 * kTestSegmentPages),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "ManagerSegmentOf" + std::to_string(info.param) + "Pages";
                         });

TEST_F(SpaceIo, IncrementingAnUnreservedPageCountsItInItsSegment) {
    Make(4);
    const std::uint32_t first = Reserve(5);  // segment 1 whole, page 8 of segment 2
    ASSERT_EQ(m_Space->DecrementPageReferenceCounter(first + 1, 1), ERROR_SUCCESS);
    CTarnixSpaceSegment* segment = m_Space->GetSegment(1);
    ASSERT_EQ(segment->UsedPages(), 3u);
    // Page first + 1 is free now; a slip raises it from 0 on the ready space.
    ASSERT_EQ(m_Space->IncrementPageReferenceCounter(first + 1, 3), ERROR_SUCCESS);
    EXPECT_EQ(segment->UsedPages(), 4u);
    EXPECT_EQ(segment->ReferenceSum(), 6u);
    for (std::uint32_t page : {first, first + 2, first + 3}) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    EXPECT_TRUE(SegmentFile(1)) << "the page raised from 0 still lives there";
    EXPECT_TRUE(segment->IsInitialized());
    ASSERT_EQ(m_Space->DecrementPageReferenceCounter(first + 1, 3), ERROR_SUCCESS);
    EXPECT_FALSE(SegmentFile(1));
    // Counters never go below 0, and a refused change leaves the segment alone.
    EXPECT_EQ(m_Space->DecrementPageReferenceCounter(first + 4, 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Space->GetSegment(2)->ReferenceSum(), 1u);
}

TEST_F(SpaceIo, LockPagesTakesWholeSegmentsOnly) {
    Make(3);
    EXPECT_EQ(m_Space->LockPages(4, kTestSegmentPages - 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Space->UnLockPages(4, kTestSegmentPages + 1), ERROR_INVALID_PARAMETER);
    Reserve(1);
    EXPECT_EQ(m_Space->LockPages(4, kTestSegmentPages), ERROR_SUCCESS);
    EXPECT_EQ(m_Space->GetSegment(1)->LockCount(), static_cast<std::int32_t>(kTestSegmentPages));
    EXPECT_EQ(m_Space->UnLockPages(4, kTestSegmentPages), ERROR_SUCCESS);
    EXPECT_EQ(m_Space->UnLockPages(4, kTestSegmentPages), ERROR_INVALID_PARAMETER) << "more than locked";
}

// The volume is full two ways: the free space it reports is short of a
// segment file, or the file system refuses to grow the file. Either way a
// reservation answers 112, as a capped space does.
class FullVolume : public SpaceIo, public ::testing::WithParamInterface<bool> {};

TEST_P(FullVolume, ReservationsFailWith112AndTellTheMonitorOnce) {
    const bool reported = GetParam();
    Make(3);
    const std::uint64_t segmentFile = (kTestSegmentPages + 1) * std::uint64_t{kTestPageSize};
    std::optional<tn_test::FileSizeLimit> limit;
    if (reported) {
        m_FreeBytes->store(segmentFile - 1);
    } else {
        limit.emplace(segmentFile - kTestPageSize);
    }
    std::uint32_t first = 0;
    EXPECT_EQ(m_Space->ReserveNewPage(&first, 1), ERROR_DISK_FULL);
    EXPECT_EQ(m_Space->ReserveNewPage(&first, 1), ERROR_DISK_FULL);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 1);
    EXPECT_EQ(m_Space->WritePage(5, data.data(), kTestPageSize, 0, 0), ERROR_INVALID_STATE);
    std::vector<std::uint8_t> read(kTestPageSize);
    EXPECT_EQ(m_Space->ReadWritePageInternal(5, read.data(), kTestPageSize, false, 0, 0, nullptr, nullptr),
              ERROR_INVALID_STATE);
    EXPECT_FALSE(SegmentFile(1));
    EXPECT_EQ(m_Monitor.Seen(), std::vector<std::uint32_t>{TN_SPACE_MONITOR_NO_FREE_SPACE});
    EXPECT_EQ(m_Monitor.Volumes.at(0), u"/testvo");
    std::uint64_t used = 0;
    ASSERT_EQ(m_Space->GetNumberOfUsedPages(&used), ERROR_SUCCESS);
    EXPECT_EQ(used, kTestSegmentPages) << "the failed reservations gave their pages back";

    m_FreeBytes->store(segmentFile);
    limit.reset();
    EXPECT_EQ(m_Space->ReserveNewPage(&first, 1), ERROR_SUCCESS);
    EXPECT_EQ(first, kTestSegmentPages);
    EXPECT_EQ(m_Space->WritePage(first, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    m_Space->GetMonitor()->Detach(&MonitorLog::Callback);
    EXPECT_EQ(m_Monitor.Seen(),
              (std::vector<std::uint32_t>{TN_SPACE_MONITOR_NO_FREE_SPACE, TN_SPACE_MONITOR_DETACHED}));
}

// Once the volume holds no further segment file, reservations take the
// pages freed in the files there are, runs across a segment boundary
// included, before they answer 112; with room back they grow again.
TEST_F(SpaceIo, AFullVolumeReusesThePagesFreedInItsFiles) {
    Make(8);
    ASSERT_EQ(Reserve(2 * kTestSegmentPages), kTestSegmentPages);  // pages 4 .. 11, segments 1 and 2
    for (const std::uint32_t page : {5u, 7u, 8u}) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    m_FreeBytes->store(0);
    struct Case {
        const char* name;
        std::uint32_t count;
        DWORD status;
        std::uint32_t first;
    };
    const Case cases[] = {
        {"a run of two spanning segments 1 and 2", 2, ERROR_SUCCESS, 7},
        {"the single page left, behind the last taken", 1, ERROR_SUCCESS, 5},
        {"nothing free in the files", 1, ERROR_DISK_FULL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t first = 0;
        ASSERT_EQ(m_Space->ReserveNewPage(&first, c.count), c.status);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(first, c.first);
            const std::vector<std::uint8_t> data = Pattern(kTestPageSize, static_cast<std::uint8_t>(first));
            ASSERT_EQ(m_Space->WritePage(first, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
            EXPECT_EQ(Read(first), data);
        }
    }
    EXPECT_FALSE(SegmentFile(3));
    EXPECT_EQ(m_Monitor.Seen(), std::vector<std::uint32_t>{TN_SPACE_MONITOR_NO_FREE_SPACE})
        << "told only when nothing was found";
    m_FreeBytes->store(std::uint64_t{1} << 40);
    EXPECT_EQ(Reserve(1), 3 * kTestSegmentPages);
    EXPECT_TRUE(SegmentFile(3));
}

// A log that took freed pages again may lie far below pages still held in
// higher files: the files in the directory tell where pages can end, a
// released file in between and names of other things not counted.
TEST_F(SpaceIo, TheSegmentFilesInTheDirectoryTellWherePagesEnd) {
    Make(8);
    std::uint64_t end = 0;
    ASSERT_TRUE(m_Space->EndOfSegmentFiles(&end));
    EXPECT_EQ(end, kTestSegmentPages) << "segment 0 only";
    ASSERT_EQ(Reserve(3 * kTestSegmentPages), kTestSegmentPages);  // segments 1 .. 3
    for (std::uint32_t page = kTestSegmentPages; page < 2 * kTestSegmentPages; ++page) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    ASSERT_FALSE(SegmentFile(1));
    for (const std::string& stray : {SegmentPathIn(m_Dir.Path(), 9) + ".old", m_Dir.File("other_12.tnspx"),
                                     SegmentPathIn(m_Dir.Path(), 1) + "x.tnspx"}) {
        WriteFileBytes(stray, {});
    }
    ASSERT_TRUE(m_Space->EndOfSegmentFiles(&end));
    EXPECT_EQ(end, 4 * kTestSegmentPages);
    WriteFileBytes(SegmentPathIn(m_Dir.Path(), 6), {});  // a file this session never opened
    ASSERT_TRUE(m_Space->EndOfSegmentFiles(&end));
    EXPECT_EQ(end, 7 * kTestSegmentPages);
}

INSTANTIATE_TEST_SUITE_P(SpaceIo, FullVolume, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FreeSpaceShort") : std::string("FileCannotGrow");
                         });

TEST_F(SpaceIo, AsyncRequestsCompleteExactlyOnceWhateverTheirFate) {
    Make(3);
    const std::uint32_t page = Reserve(2);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 6);
    constexpr int kRequests = 200;  // more than the 64 that may be in flight
    std::vector<CompletionRecorder> done(kRequests);
    std::vector<std::vector<std::uint8_t>> reads(kRequests, std::vector<std::uint8_t>(kTestPageSize));
    CompletionRecorder first;
    DWORD error = m_Space->ReadWritePageInternal(page, const_cast<std::uint8_t*>(data.data()), kTestPageSize, true, 0,
                                                 0, &CompletionRecorder::Routine, &first);
    ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_IO_PENDING) << error;
    ASSERT_TRUE(first.Arrivals.WaitFor(1));
    for (int at = 0; at < kRequests; ++at) {
        error = m_Space->ReadWritePageInternal(page, reads[at].data(), kTestPageSize, false, 0, 0,
                                               &CompletionRecorder::Routine, &done[at]);
        ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_IO_PENDING) << error;
    }
    struct Failure {
        const char* name;
        std::uint32_t page, bufferSize, size;
        DWORD expected;
    };
    const Failure failures[] = {
        {"buffer smaller than the size", page, 16, 4096, ERROR_INVALID_PARAMETER},
        {"past the page's end", page + 1, kTestPageSize, kTestPageSize + 4096, ERROR_INVALID_PARAMETER},
    };
    for (const Failure& f : failures) {
        CompletionRecorder failed;
        std::vector<std::uint8_t> buffer(kTestPageSize + 4096);
        EXPECT_EQ(m_Space->ReadWritePageInternal(f.page, buffer.data(), f.bufferSize, true, 0, f.size,
                                                 &CompletionRecorder::Routine, &failed),
                  f.expected)
            << f.name;
        EXPECT_EQ(failed.Calls.load(), 1) << f.name;
        EXPECT_EQ(failed.Status.load(), f.expected) << f.name;
    }
    ASSERT_EQ(m_Space->Close(), ERROR_SUCCESS);  // drains
    for (int at = 0; at < kRequests; ++at) {
        ASSERT_EQ(done[at].Calls.load(), 1) << at;
        ASSERT_EQ(done[at].Status.load(), ERROR_SUCCESS) << at;
        ASSERT_EQ(done[at].Bytes.load(), kTestPageSize) << at;
        ASSERT_EQ(reads[at], data) << at;
    }
    EXPECT_EQ(first.Calls.load(), 1);
    CompletionRecorder late;
    std::vector<std::uint8_t> buffer(kTestPageSize);
    EXPECT_EQ(m_Space->ReadWritePageInternal(page, buffer.data(), kTestPageSize, false, 0, 0,
                                             &CompletionRecorder::Routine, &late),
              ERROR_INVALID_STATE);
    EXPECT_EQ(late.Calls.load(), 1) << "refused after Close, and told so once";
    EXPECT_EQ(late.Status.load(), ERROR_INVALID_STATE);
    // The cache carries the public asynchronous calls; there is none.
    EXPECT_EQ(m_Space->ReadPageAsync(page, buffer.data(), 4096, 0, &CompletionRecorder::Routine, &late, 0),
              ERROR_INVALID_STATE);
    EXPECT_EQ(late.Calls.load(), 1);
}

// Reservers and dereferencers race segment release: segments 1 and 2 empty
// out and come back all the time. No write may fail and every page must
// read back what was written to it.
TEST_F(SpaceIo, ReservationNeverWritesIntoASegmentBeingReleased) {
    Make(3);
    constexpr int kThreads = 8;
    // Counted in completed rounds, not time, so a loaded machine only runs it longer;
    // the attempts bound ends a run whose reservations never succeed.
    constexpr int kRoundsEach = 100;
    constexpr int kAttemptsEach = 1000000;
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> data(4096, static_cast<std::uint8_t>(t + 1));
            std::vector<std::uint8_t> read(data.size());
            for (int round = 0, attempts = 0; round < kRoundsEach && attempts < kAttemptsEach; ++attempts) {
                std::uint32_t page = 0;
                const DWORD reserved = m_Space->ReserveNewPage(&page, 1);
                if (reserved == ERROR_DISK_FULL) {
                    std::this_thread::yield();
                    continue;
                }
                if (reserved == ERROR_SUCCESS && page >= 3 * kTestSegmentPages) {
                    // The free-page search runs on past the two segments: give the page back and
                    // send the search back to segment 1.
                    m_Space->DecrementPageReferenceCounter(page, 1);
                    m_Space->SetNextPageIndex(kTestSegmentPages);
                    continue;
                }
                data[0] = static_cast<std::uint8_t>(round);
                if (reserved != ERROR_SUCCESS ||
                    m_Space->WritePage(page, data.data(), static_cast<std::uint32_t>(data.size()), 0, 0) !=
                        ERROR_SUCCESS ||
                    m_Space->ReadPage(page, read.data(), static_cast<std::uint32_t>(read.size()), 0, 0, 0) !=
                        ERROR_SUCCESS ||
                    read != data || m_Space->DecrementPageReferenceCounter(page, 1) != ERROR_SUCCESS) {
                    failures.fetch_add(1);
                }
                rounds.fetch_add(1);
                ++round;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rounds.load(), kThreads * kRoundsEach) << "every thread finishes its rounds";
    for (std::uint32_t index = 1; index < 3; ++index) {
        const CTarnixSpaceSegment* segment = m_Space->GetSegment(index);
        EXPECT_EQ(segment->UsedPages(), 0u) << index;
        EXPECT_EQ(segment->ReferenceSum(), 0u) << index;
    }
    EXPECT_EQ(m_Space->SegmentsInUse(), 1u + (m_Space->GetSegment(2)->IsInitialized() ? 1u : 0u) +
                                            (m_Space->GetSegment(1)->IsInitialized() ? 1u : 0u));
}

// A page the counters say is in use must lie in its segment's file: not
// when the file is cut before the page's end, nor when it is gone.
TEST_F(SpaceIo, PagesInUseMustLieInTheirSegmentFiles) {
    Make(4);
    const std::uint32_t first = Reserve(4 * kTestSegmentPages);
    // The first page of segment 4: the last, past the pages the space was made with.
    const std::uint32_t page = first + 3 * kTestSegmentPages;
    ASSERT_GE(page, m_Space->PageCount());
    ASSERT_EQ(m_Space->WritePage(page, Pattern(kTestPageSize, 3).data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    const std::string file = SegmentPathIn(m_Dir.Path(), 4);
    struct Case {
        const char* Name;
        std::function<void()> Damage;
        bool Present;
    };
    const Case cases[] = {
        {"whole", [] {}, true},
        {"cut inside the page", [&] { std::filesystem::resize_file(file, kTestPageSize + kTestPageSize / 2); }, false},
        {"deleted", [&] { std::filesystem::remove(file); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Damage();
        Reopen(false);
        ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        EXPECT_EQ(m_Space->IsPagePresent(page), c.Present);
        EXPECT_EQ(m_Space->CheckUsedPagesPresent(), c.Present ? ERROR_SUCCESS : ERROR_INVALID_DATA);
    }
}

TEST_F(SpaceIo, PhantomSegmentsReadAsZerosUntilReady) {
    Make(4);
    const std::uint32_t first = Reserve(8);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 2);
    ASSERT_EQ(m_Space->WritePage(first + 4, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    m_Space.reset();
    ASSERT_EQ(std::remove(SegmentPathIn(m_Dir.Path(), 2).c_str()), 0);
    Reopen(false);
    EXPECT_TRUE(m_Space->TestIsPagePhantome(first + 4));
    EXPECT_FALSE(m_Space->TestIsPagePhantome(first));
    EXPECT_EQ(Read(first + 4), kZeros);
    EXPECT_FALSE(SegmentFile(2)) << "opening never creates a segment file";
    EXPECT_FALSE(m_Space->IsPageValid(first + 4));
    EXPECT_TRUE(m_Space->IsPageChecked(first + 4));
}

}  // namespace
}  // namespace CTarnixCoreOld
