// The shared part of the page space: page manager set-up, page flags before
// and after the ready switch, the ready switch itself and tweak settings. A
// small space stands in for the segmented one: its phantom pages are a set.
#include "engine/space/space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <type_traits>

#include "engine/platform/trace_test_support.h"
#include "engine/space/space_stub_test_support.h"

namespace CTarnixCoreOld {
namespace {

// Compile-time check that CTarnixSpace derives from CTarnixPageReader, so page readers can be
// handed a space directly.
static_assert(std::is_base_of_v<CTarnixPageReader, CTarnixSpace>, "the page readers read through the space");

// Counts the hooks that SetReady drives and replaces the phantom query with a set, so page-flag
// behaviour can be tested without segment files.
class TestSpace final : public CTarnixSpaceStub {
public:
    std::set<std::uint32_t> phantom;
    int beforeReady = 0;
    int wakes = 0;
    bool followedAtReady = false;  // the page manager's ready step ran before OnBeforeReady returned

    bool TestIsPagePhantome(std::uint32_t page) override { return phantom.count(page) != 0; }
    void OnBeforeReady() override {
        ++beforeReady;
        // Read inside the hook, so the value reflects the page manager's state at the moment
        // SetReady calls it.
        followedAtReady = PageManager()->FollowsAllocations();
    }
    // Counting wakes lets a test confirm that SetReady wakes the access segment optimizer once.
    void WakeAccessSegmentOptimizer() override { ++wakes; }
};

// Zero-fills the whole parameter block, so every field not set here starts at 0, including the
// page-manager values and ReadOnly. The first test shows that Initialize evaluates zero
// page-manager values.
TN_SPACE_PARAMETERS Parameters(std::uint32_t pageCount, std::uint32_t pageSize) {
    TN_SPACE_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.PageCount = pageCount;
    params.PageSize = pageSize;
    return params;
}

TEST(CTarnixSpace, InitializePageManagerSettlesAndWritesBackItsGeometry) {
    struct Case {
        const char* name;
        std::uint32_t pageCount, pageSize, managerPages, managerSegment;
        std::uint32_t pagesUsed, segmentUsed;
    };
    // pagesUsed and segmentUsed are the values Initialize writes back into the parameters. A zero
    // page-manager page count becomes the space's page count (1048576 and 2048 here), and a zero
    // segment size is evaluated from the geometry, giving 128 or 32. Non-zero values (600 and 16)
    // pass through unchanged.
    const Case cases[] = {
        {"both evaluated", 1048576, 4194304, 0, 0, 1048576, 128},
        {"small space", 2048, 4194304, 0, 0, 2048, 32},
        {"given values kept", 1000, 4194304, 600, 16, 600, 16},
        {"no page size: the default segment size", 1000, 0, 0, 0, 1000, 128},
    };
    for (const Case& c : cases) {
        TraceCapture capture;
        TestSpace space;
        TN_SPACE_PARAMETERS params = Parameters(c.pageCount, c.pageSize);
        params.PageManagerPageCount = c.managerPages;
        params.PageManagerSegmentSize = c.managerSegment;
        params.ReadOnly = 1;
        ASSERT_EQ(space.Initialize(&params), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(params.PageManagerPageCount, c.pagesUsed) << c.name;
        EXPECT_EQ(params.PageManagerSegmentSize, c.segmentUsed) << c.name;
        ASSERT_NE(space.PageManager(), nullptr);
        EXPECT_EQ(space.PageManager()->PageCount(), c.pagesUsed) << c.name;
        EXPECT_EQ(space.PageManager()->SegmentSize(), c.segmentUsed) << c.name;
        EXPECT_EQ(space.PageCount(), c.pageCount);
        EXPECT_EQ(space.PageSize(), c.pageSize);
        EXPECT_TRUE(space.IsReadOnly());
        EXPECT_FALSE(space.IsOpenExisting());
        EXPECT_EQ(space.State(), TN_SPACE_STATE_WORKING);
        bool evaluationFailed = false;
        for (const std::string& text : capture.Texts()) {
            // With page size 0 the segment-size evaluation fails with status 87
            // (ERROR_INVALID_PARAMETER) and is traced, yet Initialize still succeeds using 128.
            // Every other case must leave no such trace.
            evaluationFailed |= text.find(") Failed to evaluate the optimal segment size for page manager! Status (87).\r\n") !=
                                std::string::npos;
        }
        EXPECT_EQ(evaluationFailed, c.pageSize == 0) << c.name;
    }
}

// A second Initialize is refused with ERROR_INVALID_STATE and must not replace the page manager; a
// null parameter pointer yields ERROR_INVALID_ADDRESS.
TEST(CTarnixSpace, ASecondInitializeKeepsThePageManager) {
    TraceCapture quiet;
    TestSpace space;
    TN_SPACE_PARAMETERS params = Parameters(64, 4096);
    ASSERT_EQ(space.Initialize(&params), ERROR_SUCCESS);
    CTarnixSpacePageMemoryManagerSegmented* manager = space.PageManager();
    EXPECT_EQ(space.Initialize(&params), ERROR_INVALID_STATE);
    EXPECT_EQ(space.PageManager(), manager);
    EXPECT_EQ(space.Initialize(nullptr), ERROR_INVALID_ADDRESS);
}

TEST(CTarnixSpace, PageFlagsBeforeAndAfterReady) {
    TestSpace space;
    TN_SPACE_PARAMETERS params = Parameters(64, 4096);
    ASSERT_EQ(space.Initialize(&params), ERROR_SUCCESS);
    space.phantom = {7};
    space.SetPageValidity(3, true);
    space.SetPageValidity(4, false);
    space.SetPageValidity(7, true);  // phantom: ignored
    struct Expect {
        std::uint32_t page;
        bool checked, valid;
    };
    // Before SetReady, flags are recorded per page. Pages 3 and 4 are checked with their given
    // validity, and page 5 was never set, so it is unchecked. Phantom page 7 counts as checked but
    // stays invalid, in the page manager too.
    for (const Expect& e : {Expect{3, true, true}, Expect{4, true, false}, Expect{5, false, false},
                            Expect{7, true, false}}) {
        EXPECT_EQ(space.IsPageChecked(e.page), e.checked) << e.page;
        EXPECT_EQ(space.IsPageValid(e.page), e.valid) << e.page;
    }
    EXPECT_FALSE(space.PageManager()->IsPageValid(7));

    // After SetReady every page reports checked and valid, including page 4, marked invalid
    // earlier, and page 5, marked invalid afterwards.
    space.SetReady();
    space.SetPageValidity(5, false);
    for (std::uint32_t page : {3u, 4u, 5u, 7u}) {
        EXPECT_TRUE(space.IsPageChecked(page)) << page;
        EXPECT_TRUE(space.IsPageValid(page)) << page;
    }
}

TEST(CTarnixSpace, SetReadyRunsItsStepsOnce) {
    TestSpace space;
    TN_SPACE_PARAMETERS params = Parameters(64, 4096);
    ASSERT_EQ(space.Initialize(&params), ERROR_SUCCESS);
    std::uint32_t value = 0;
    // One page has reference count 2 before SetReady; GetNumberOfUsedPages later reports 1, so the
    // count is of pages, not of references.
    ASSERT_EQ(space.PageManager()->IncrementPageReferenceCounter(9, 2, &value), ERROR_SUCCESS);
    EXPECT_FALSE(space.IsReady());
    TraceCapture capture(TN_TRACE_INFO);
    space.SetReady();
    // The second call repeats the 'Ready' trace line, which is counted twice below. OnBeforeReady,
    // the optimizer wake and the page manager's step still run only once.
    space.SetReady();
    EXPECT_TRUE(space.IsReady());
    EXPECT_EQ(space.beforeReady, 1);
    EXPECT_EQ(space.wakes, 1);
    EXPECT_FALSE(space.followedAtReady) << "OnBeforeReady runs before the page manager's ready step";
    EXPECT_TRUE(space.PageManager()->FollowsAllocations());
    int switched = 0;
    for (const std::string& text : capture.Texts()) {
        switched += text == "Tn:     CTarnixCoreOld::CTarnixSpace::SetReady Space has been switched to the 'Ready' mode!\r\n";
    }
    EXPECT_EQ(switched, 2);
    std::uint64_t used = 0;
    ASSERT_EQ(space.GetNumberOfUsedPages(&used), ERROR_SUCCESS);
    EXPECT_EQ(used, 1u);
}

TEST(CTarnixSpace, ApplyTweakSettingsNamesTheSettings) {
    const struct {
        std::uint32_t settings;
        const char* text;
    } cases[] = {{0, "-Default"}, {1, "-PreventPagesDestroying "}, {3, "-PreventPagesDestroying "}, {2, ""}};
    for (const auto& c : cases) {
        TestSpace space;
        TraceCapture capture(TN_TRACE_INFO);
        space.ApplyTweakSettings(c.settings);
        EXPECT_EQ(space.TweakSettings(), c.settings);
        const auto texts = capture.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], std::string("Tn:     CTarnixCoreOld::CTarnixSpace::ApplyTweakSettings New tweak settings '") +
                                c.text + "' have been applied!\r\n");
    }
}

TEST(CTarnixSpace, CounterQueriesForwardToThePageManager) {
    TestSpace space;
    std::uint64_t count = 0;
    // Before Initialize there is no page manager to ask, so counter queries answer
    // ERROR_INVALID_STATE.
    EXPECT_EQ(space.GetNumberOfUsedPages(&count), ERROR_INVALID_STATE);
    TN_SPACE_PARAMETERS params = Parameters(64, 4096);
    ASSERT_EQ(space.Initialize(&params), ERROR_SUCCESS);
    std::uint32_t value = 0;
    ASSERT_EQ(space.PageManager()->IncrementPageReferenceCounter(40, 3, &value), ERROR_SUCCESS);
    ASSERT_EQ(space.GetPageReferenceCounter(40, &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(space.GetNumberOfAllocatedPages(&count), ERROR_SUCCESS);
    EXPECT_EQ(count, 40u);

    TraceCapture capture;
    // The product of SegmentCapacity and the PageManagerSegmentSize written back by Initialize is
    // used as an index past the page manager's range. The query refuses it with
    // ERROR_INVALID_INDEX and traces the call with its arguments.
    const std::uint32_t beyond = space.PageManager()->Segments()->SegmentCapacity() * params.PageManagerSegmentSize;
    EXPECT_EQ(space.GetPageReferenceCounter(beyond, &value), ERROR_INVALID_INDEX);
    const auto texts = capture.Texts();
    ASSERT_FALSE(texts.empty());
    // rfind with position 0 can match only at the start, so this checks the trace line's prefix.
    EXPECT_EQ(texts.back().rfind("Tn: --- CTarnixCoreOld::CTarnixSpace::GetPageReferenceCounter(" +
                                     std::to_string(beyond) + ", _) (line #",
                                 0),
              0u);
}

}  // namespace
}  // namespace CTarnixCoreOld
