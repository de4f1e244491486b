// The space's workers: low and no free space told once and recovery once,
// the choice of the segment handed to defragmentation, which spaces run
// workers, the empty segments optimizer releasing what was kept, and Close
// with every worker running.
#include "engine/space/space_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/thread_test_support.h"
#include "engine/space/space_segmented_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint64_t kSegmentBytes = std::uint64_t{kTestSegmentPages} * kTestPageSize;  // 1 MiB
// Room for a spare segment's file (its pages and its header page) but less
// than the two segments below which free space is low.
constexpr std::uint64_t kLowFreeBytes = kSegmentBytes + kSegmentBytes / 2;

struct DefragLog {
    struct Call {
        std::uint32_t FirstPage;
        std::uint32_t References;
        std::uint64_t Pages;
        std::uint8_t LowFreeSpace;
        bool operator==(const Call&) const = default;
    };
    static std::uint32_t Callback(std::uint32_t, void* context, std::uint32_t firstPage, std::uint32_t references,
                                  TN_SPACE_DEFRAG_RANGE* range) {
        auto* self = static_cast<DefragLog*>(context);
        std::lock_guard guard(self->Lock);
        self->Calls.push_back({firstPage, references, range->Pages, range->LowFreeSpace});
        return self->Answer;
    }
    std::vector<Call> Seen() {
        std::lock_guard guard(Lock);
        return Calls;
    }
    std::mutex Lock;
    std::vector<Call> Calls;
    std::uint32_t Answer = ERROR_SUCCESS;
};

class SpaceWorkers : public ::testing::Test {
protected:
    TN_SPACE_PARAMETERS Parameters(std::uint32_t segments) {
        TN_SPACE_PARAMETERS params = NewSpaceParameters(m_Dir.Path(), segments);
        params.DefragCallback = &DefragLog::Callback;
        params.DefragContext = &m_Defrag;
        params.DefragFlags = TN_SPACE_DEFRAG_ENABLED;
        return params;
    }
    void Make(std::uint32_t segments) {
        TN_SPACE_PARAMETERS params = Parameters(segments);
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        ASSERT_EQ(m_Space->GetMonitor()->Attach(&MonitorLog::Callback, &m_Monitor), ERROR_SUCCESS);
    }
    // A space made with `pages` reserved after segment 0, then opened again.
    void MakeAndReopen(std::uint32_t segments, std::uint32_t pages) {
        Make(segments);
        m_Kept = pages;
        m_FirstKept = Reserve(pages);
        Reopen();
    }
    // Closes and opens the space, its counters rebuilt as the core does;
    // not yet ready.
    void Reopen(bool readOnly = false) {
        m_Space.reset();
        m_Monitor.Codes.clear();  // the closed space's code 3
        TN_SPACE_PARAMETERS params = OpenSpaceParameters(m_Dir.Path());
        params.DefragCallback = &DefragLog::Callback;
        params.DefragContext = &m_Defrag;
        params.ReadOnly = readOnly ? 1 : 0;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes),
                            std::make_unique<TestClock>(m_Clock)),
                  ERROR_SUCCESS);
        ASSERT_EQ(m_Space->GetMonitor()->Attach(&MonitorLog::Callback, &m_Monitor), ERROR_SUCCESS);
        for (std::uint32_t page = m_FirstKept; page < m_FirstKept + m_Kept; ++page) {
            ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        }
    }
    std::uint32_t Reserve(std::uint32_t count) { return ReservePages(m_Space.get(), count); }
    bool SpareCounted() {
        TN_SPACE_USAGE usage{};
        return m_Space->QuerySpaceUsage(&usage) == ERROR_SUCCESS &&
               usage.UsedKilobytes > usage.Segments * kSegmentBytes / 1024;
    }

    tn_test::ScratchDir m_Dir;
    std::shared_ptr<std::atomic<std::uint64_t>> m_FreeBytes =
        std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
    std::shared_ptr<TestClockState> m_Clock = std::make_shared<TestClockState>();
    MonitorLog m_Monitor;  // outlives the space, which detaches it
    DefragLog m_Defrag;
    std::uint32_t m_FirstKept = 0;
    std::uint32_t m_Kept = 0;
    SpacePtr m_Space;
};

using Codes = std::vector<std::uint32_t>;

// The spare segment prepared ahead of the writes is never one whose pages
// all lie past the page limit: it would only take room on the volume.
TEST_F(SpaceWorkers, NoSpareSegmentPastThePageLimit) {
    TN_SPACE_PARAMETERS params = Parameters(6);
    params.PageLimit = 3 * kTestSegmentPages;
    ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
    const std::uint32_t first = Reserve(2 * kTestSegmentPages);  // segments 1 and 2: all below the limit
    m_Space->SetReady();
    m_Space->RunAccessSegmentOptimizerPass();
    for (std::uint32_t index = 3; index < 6; ++index) {
        EXPECT_FALSE(FileExists(SegmentPathIn(m_Dir.Path(), index))) << index;
    }
    // Segment 1 empties and goes: it is the spare now.
    for (std::uint32_t page = first; page < first + kTestSegmentPages; ++page) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    ASSERT_FALSE(FileExists(SegmentPathIn(m_Dir.Path(), 1)));
    m_Space->RunAccessSegmentOptimizerPass();
    EXPECT_TRUE(FileExists(SegmentPathIn(m_Dir.Path(), 1)));
    EXPECT_FALSE(FileExists(SegmentPathIn(m_Dir.Path(), 3)));
}

// Passes driven one by one on a space whose workers do not run.
TEST_F(SpaceWorkers, LowFreeSpaceIsToldOnceAndRecoveryOnceFreeSpaceGrowsBack) {
    Make(4);
    m_Space->SetReady();
    m_FreeBytes->store(kLowFreeBytes);
    m_Space->RunAccessSegmentOptimizerPass();
    m_Space->RunAccessSegmentOptimizerPass();
    EXPECT_EQ(m_Monitor.Seen(), Codes{TN_SPACE_MONITOR_LOW_FREE_SPACE});
    EXPECT_TRUE(FileExists(SegmentPathIn(m_Dir.Path(), 1))) << "a spare segment was prepared";

    struct Poll {
        std::uint64_t freeBytes;
        bool recovered;
    };
    const Poll polls[] = {
        {kLowFreeBytes, false},           // less than at Initialize
        {2 * kSegmentBytes - 1, false},   // grew, still short of two segments
        {2 * kSegmentBytes - 1, false},   // did not grow
        {2 * kSegmentBytes, true},
    };
    for (const Poll& p : polls) {
        m_FreeBytes->store(p.freeBytes);
        EXPECT_EQ(m_Space->PollFreeSpace(), p.recovered) << p.freeBytes;
    }
    m_Space->RunAccessSegmentOptimizerPass();  // two segments fit: nothing to tell
    EXPECT_EQ(m_Monitor.Seen(), (Codes{TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}));
    m_FreeBytes->store(kLowFreeBytes);
    m_Space->RunAccessSegmentOptimizerPass();
    EXPECT_EQ(m_Monitor.Seen(), (Codes{TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED,
                                       TN_SPACE_MONITOR_LOW_FREE_SPACE}));
}

TEST_F(SpaceWorkers, NoRoomForASpareSegmentIsNoFreeSpace) {
    Make(4);
    m_Space->SetReady();
    m_FreeBytes->store(kSegmentBytes);  // a segment file needs a page more
    m_Space->RunAccessSegmentOptimizerPass();
    m_Space->RunAccessSegmentOptimizerPass();
    EXPECT_EQ(m_Monitor.Seen(), Codes{TN_SPACE_MONITOR_NO_FREE_SPACE});
    EXPECT_FALSE(FileExists(SegmentPathIn(m_Dir.Path(), 1)));
}

// Segments 1 to 4 full, then pages given back; free space is low.
TEST_F(SpaceWorkers, TheMostFragmentedSegmentGoesToDefragmentationWhenAtLeastHalfFree) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> released;  // pages given back
        std::uint32_t answer;                 // the core's answer
        std::vector<DefragLog::Call> calls;   // over two passes
    };
    const DefragLog::Call segment2{8, 2, kTestSegmentPages, 1};
    const Case cases[] = {
        {"half used", {8, 9}, ERROR_SUCCESS, {segment2}},
        {"half used, refused by the core", {8, 9}, ERROR_INVALID_STATE, {segment2, segment2}},
        {"more than half used", {8}, ERROR_SUCCESS, {}},
        {"the one before the last initialized", {8, 9, 12, 13, 14}, ERROR_SUCCESS, {}},
        {"the last initialized", {16, 17, 18}, ERROR_SUCCESS, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Space.reset();
        m_Defrag.Calls.clear();
        m_Defrag.Answer = c.answer;
        m_FreeBytes->store(std::uint64_t{1} << 40);
        Make(8);
        ASSERT_EQ(Reserve(4 * kTestSegmentPages), kTestSegmentPages);
        m_Space->SetReady();
        for (const std::uint32_t page : c.released) {
            ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        }
        ASSERT_EQ(m_Space->LastInitializedSegment(), 4u);
        m_FreeBytes->store(kLowFreeBytes);
        m_Space->RunAccessSegmentOptimizerPass();
        m_Space->RunAccessSegmentOptimizerPass();
        EXPECT_EQ(m_Defrag.Seen(), c.calls);
    }
}

TEST_F(SpaceWorkers, WatermarksHandNothingOverWhileDefragmentationIsOff) {
    TN_SPACE_PARAMETERS params = Parameters(8);
    params.DefragFlags = 0;
    ASSERT_EQ(MakeSpace(&params, &m_Space), ERROR_SUCCESS);
    Reserve(4 * kTestSegmentPages);
    m_Space->SetReady();
    m_Space->CheckWaterMarks(0);
    m_Space->CheckWaterMarks(100);
    EXPECT_TRUE(m_Defrag.Seen().empty());
}

TEST_F(SpaceWorkers, OnlyAnOpenedWritableSpaceRunsWorkers) {
    Make(3);
    EXPECT_FALSE(m_Space->WorkersRunning()) << "created";
    m_Space.reset();
    Reopen(true);
    EXPECT_FALSE(m_Space->WorkersRunning()) << "opened read-only";
    Reopen();
    ASSERT_TRUE(m_Space->WorkersRunning()) << "opened writable";
    EXPECT_FALSE(SpareCounted()) << "the access segment optimizer waits for SetReady";
    m_Space->SetReady();
    EXPECT_TRUE(WaitUntil([&] { return SpareCounted(); }));
    ASSERT_EQ(m_Space->Close(), ERROR_SUCCESS);
    EXPECT_FALSE(m_Space->WorkersRunning());
}

TEST_F(SpaceWorkers, TheWorkersTellLowFreeSpaceAndItsRecovery) {
    MakeAndReopen(4, 1);
    m_Space->SetReady();
    ASSERT_TRUE(WaitUntil([&] { return SpareCounted(); }));
    m_FreeBytes->store(kLowFreeBytes);
    m_Space->WakeAccessSegmentOptimizer();
    ASSERT_TRUE(WaitUntil([&] { return !m_Monitor.Seen().empty(); }));
    EXPECT_EQ(m_Monitor.Seen(), Codes{TN_SPACE_MONITOR_LOW_FREE_SPACE});
    const int pauses = m_Clock->Pauses.load();
    ASSERT_TRUE(WaitUntil([&] { return m_Clock->Pauses.load() > pauses + 2; })) << "the tracker polls";
    m_FreeBytes->store(3 * kSegmentBytes);
    EXPECT_TRUE(WaitUntil([&] { return m_Monitor.Seen().size() == 2; }));
    EXPECT_EQ(m_Monitor.Seen(), (Codes{TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}));
}

TEST_F(SpaceWorkers, SwitchingPreventDestroyingOffReleasesTheSegmentsItKept) {
    MakeAndReopen(4, kTestSegmentPages);  // segment 1 in use
    m_Space->SetReady();
    ASSERT_EQ(Reserve(1), 2 * kTestSegmentPages);  // segment 2 is the last reserved now
    m_Space->ApplyTweakSettings(TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING);
    for (std::uint32_t page = kTestSegmentPages; page < 2 * kTestSegmentPages; ++page) {
        ASSERT_EQ(m_Space->DecrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
    }
    const std::string file = SegmentPathIn(m_Dir.Path(), 1);
    EXPECT_TRUE(FileExists(file)) << "kept while releasing is held back";
    const std::uint32_t inUse = m_Space->SegmentsInUse();
    m_Space->ApplyTweakSettings(0);
    EXPECT_TRUE(WaitUntil([&] { return m_Space->SegmentsInUse() == inUse - 1; }));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(m_Space->GetSegment(1)->IsInitialized());
}

// The tracker sits in its 10 s pause: Close ends it at once.
TEST_F(SpaceWorkers, CloseReturnsPromptlyWithEveryWorkerRunning) {
    m_Clock->RealTime = true;
    MakeAndReopen(4, 1);
    m_Space->SetReady();
    ASSERT_TRUE(WaitUntil([&] { return SpareCounted(); }));
    m_FreeBytes->store(kLowFreeBytes);
    m_Space->WakeAccessSegmentOptimizer();
    ASSERT_TRUE(WaitUntil([&] { return m_Clock->Pauses.load() > 0; }));
    const auto started = std::chrono::steady_clock::now();
    m_Space.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(TN_SPACE_FREE_SPACE_POLL_MS / 2));
}

}  // namespace
}  // namespace CTarnixCoreOld
