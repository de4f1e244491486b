#include "engine/core/log/flushing_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kPage = 4096;

// A page writer that notes the pages it was given and fails one chosen page;
// the recording step notes what it saw and frees the context.
class FlushingThreadTest : public ::testing::Test, public CTarnixFlushContextEvents, public CTarnixFlushPageWriter {
protected:
    void SetUp() override { ASSERT_EQ(m_Contexts.Create(this, kPage), ERROR_SUCCESS); }

    void OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT*) override {}
    void OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Recorded.push_back({context->Page, context->WriteStatus});
        }
        m_Contexts.DropHolder(context);
    }
    void OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stranded.push_back({context->Page, failure});
    }
    DWORD WriteFlushPage(TN_CORE_FLUSH_CONTEXT* context) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Written.push_back(context->Page);
        return context->Page == m_FailingPage ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
    }

    TN_CORE_FLUSH_CONTEXT* Allocate(std::uint32_t page) {
        TN_CORE_FLUSH_CONTEXT_START start;
        start.Page = page;
        start.PreviousPage = page - 1;
        start.Timestamp = page;
        TN_CORE_FLUSH_CONTEXT* context = nullptr;
        EXPECT_EQ(m_Contexts.Allocate(start, 5000, &context), ERROR_SUCCESS);
        return context;
    }

    struct Record {
        std::uint32_t Page;
        DWORD Status;
        bool operator==(const Record&) const = default;
    };

    CTarnixFlushContexts m_Contexts;
    std::mutex m_Mutex;
    std::uint32_t m_FailingPage = 0;
    std::vector<std::uint32_t> m_Written;
    std::vector<Record> m_Recorded;
    std::vector<Record> m_Stranded;
};

// More pages than contexts pass through the page writers; a stop right
// after the last release still writes every page once (in any order: the
// writers run side by side) and records them in order. From the failed
// write on, pages are stranded (not recorded) with that write's status.
TEST_F(FlushingThreadTest, WritesEveryReleasedPageInOrderAndDrainsOnStop) {
    constexpr std::uint32_t kPages = 3 * TN_CORE_FLUSH_CONTEXTS;
    m_FailingPage = kPages - 3;
    CTarnixFlushingThread thread(&m_Contexts, this, 10);
    ASSERT_EQ(thread.Start(), ERROR_SUCCESS);
    EXPECT_EQ(thread.Start(), ERROR_INVALID_STATE);

    TN_CORE_FLUSH_CONTEXT* ahead = Allocate(1);
    for (std::uint32_t page = 2; page <= kPages + 1; ++page) {
        TN_CORE_FLUSH_CONTEXT* handed = ahead;
        ahead = Allocate(page);
        m_Contexts.Release(handed);
    }
    ASSERT_EQ(thread.Stop(), ERROR_SUCCESS);
    EXPECT_FALSE(thread.Running());

    std::vector<std::uint32_t> expectedPages;
    std::vector<Record> expectedRecords;
    std::vector<Record> expectedStranded;
    for (std::uint32_t page = 1; page <= kPages; ++page) {
        expectedPages.push_back(page);
        if (page < m_FailingPage) {
            expectedRecords.push_back({page, ERROR_SUCCESS});
        } else {
            expectedStranded.push_back({page, ERROR_WRITE_FAULT});
        }
    }
    std::sort(m_Written.begin(), m_Written.end());
    EXPECT_EQ(m_Written, expectedPages);
    EXPECT_EQ(m_Recorded, expectedRecords);
    EXPECT_EQ(m_Stranded, expectedStranded);
    EXPECT_EQ(m_Contexts.Unwritten(), 1u);
}

TEST_F(FlushingThreadTest, StopWithNothingQueuedEndsWithinAWaitPeriod) {
    CTarnixFlushingThread thread(&m_Contexts, this, 10);
    ASSERT_EQ(thread.Start(), ERROR_SUCCESS);
    EXPECT_EQ(thread.Stop(), ERROR_SUCCESS);
    EXPECT_TRUE(m_Written.empty());
}

// Each row is a series of checks (page index, filled slots) and the checks
// at which the page must be flushed.
TEST(TimedFlushCheck, FlushesAtTheFourthUnchangedCheckSinceTheLastFlush) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> checks;
        std::vector<bool> flush;
    };
    const Case cases[] = {
        {"idle page", {{5, 10}, {5, 10}, {5, 10}, {5, 10}, {5, 10}}, {false, false, false, false, true}},
        {"still filling", {{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}}, {false, false, false, false, false, false}},
        {"a change keeps the count",
         {{5, 1}, {5, 1}, {5, 1}, {5, 2}, {5, 2}, {5, 2}},
         {false, false, false, false, false, true}},
        {"a new page keeps the count",
         {{5, 1}, {5, 1}, {5, 1}, {5, 1}, {6, 0}, {6, 0}},
         {false, false, false, false, false, true}},
        {"count starts over after a flush",
         {{5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}},
         {false, false, false, false, true, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTarnixTimedFlushCheck check;
        std::vector<bool> got;
        for (const auto& [page, filled] : c.checks) {
            got.push_back(check.Check(page, filled));
        }
        EXPECT_EQ(got, c.flush);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
