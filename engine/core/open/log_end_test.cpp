// The log's end over a log kept in memory: which page ends the walk, where
// the log continues, and the log state the walk leaves.
#include "engine/core/open/log_end.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/format/page_header.h"
#include "engine/core/log/memory_log_test_support.h"
#include "engine/platform/byte_order.h"

using namespace CTarnixCoreOld;

namespace {

using Log = CTarnixMemoryLog;

// A page of the log whose copy of the log state names `lastDataPage`.
void Put(Log* log, std::uint32_t page, std::uint64_t timestamp, std::uint32_t prev, std::uint32_t next,
         std::uint32_t lastDataPage) {
    log->Put({.Index = page, .Timestamp = timestamp, .Prev = prev, .Next = next, .LastDataPage = lastDataPage});
}

// The log 10 -> 11 -> 12 -> 13 (time stamps 100..103, each page naming
// itself as the last data page); 13 names 14, which was never written.
void PutLog(Log* log) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        Put(log, 10 + i, 100 + i, i == 0 ? 3 : 9 + i, 11 + i, 10 + i);
    }
}

struct Found {
    DWORD Error = ERROR_SUCCESS;
    TN_LOG_END End;
    std::uint32_t LastDataPage = 0;  // of the log state the walk left
};

// The superblock named page 10 at time stamp 100 and a log state whose last data page is 1.
Found FindEnd(Log* pages, std::uint32_t start = 10, std::uint32_t stop = 0, std::uint64_t next = 100) {
    CTarnixCoreLogState log;
    log.NextTimestamp = next;
    log.State.LastDataPage = 1;
    Found found;
    found.End.LastPage = 10;
    found.End.LastTimestamp = 100;
    found.Error = TnFindLogEnd(pages, Log::Geometry(), start, stop, &log, &found.End);
    found.LastDataPage = log.State.LastDataPage;
    return found;
}

TEST(LogEnd, TheWalkEndsAtTheFirstPageThatDoesNotContinueTheLog) {
    struct Case {
        const char* Name;
        std::function<void(Log*)> Change;
        std::uint32_t LastPage;
        std::uint32_t NextPage;
    };
    // Over PutLog's log 10 -> 11 -> 12 -> 13.
    const Case cases[] = {
        {"the whole log", [](Log*) {}, 13, 14},
        // The log's next page is written over and over: what the walk meets
        // there may be an older page of another round.
        {"a page naming another page as its Prev",
         [](Log* p) { p->Edit(12, [](std::uint8_t* b) { TnStoreLe32(b + TnPageHeader::kPrev, 7); }); }, 11, 12},
        {"a page older than the first time stamp a page may carry",
         [](Log* p) { Put(p, 12, 99, 11, 13, 12); }, 11, 12},
        {"a lost page", [](Log* p) { p->Remove(12); }, 11, 12},
        {"a torn header", [](Log* p) { p->Tear(12); }, 11, 12},
        {"a page of another device",
         [](Log* p) {
             p->Edit(12, [](std::uint8_t* b) { TnStoreLe64(b + TnPageHeader::kDeviceId, Log::kDevice + 1); });
         },
         11, 12},
        // A page written past a consistent point belongs to a later open's
        // fork of the log.
        {"a page that names a consistent point",
         [](Log* p) {
             p->Edit(12, [](std::uint8_t* b) { TnStoreLe32(b + TnPageHeader::kLastConsistentPage, 11); });
         },
         11, 12},
        {"no page at all", [](Log* p) { p->Remove(10); }, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Log pages;
        PutLog(&pages);
        c.Change(&pages);
        const Found found = FindEnd(&pages);
        ASSERT_EQ(ERROR_SUCCESS, found.Error);
        EXPECT_EQ(c.LastPage, found.End.LastPage);
        EXPECT_EQ(c.NextPage, found.End.NextPage);
        // The log state is the last page taken's; none taken leaves it as it was.
        EXPECT_EQ(c.NextPage == 10 ? 1u : c.LastPage, found.LastDataPage);
        EXPECT_EQ(c.NextPage == 10 ? 100u : 90u + c.LastPage, found.End.LastTimestamp);
    }
}

TEST(LogEnd, AStopPageEndsTheWalkOnceTaken) {
    Log pages;
    PutLog(&pages);
    const Found found = FindEnd(&pages, 10, 11);
    ASSERT_EQ(ERROR_SUCCESS, found.Error);
    EXPECT_EQ(11u, found.End.LastPage);
    EXPECT_EQ(12u, found.End.NextPage);
    EXPECT_EQ(11u, found.LastDataPage);
}

TEST(LogEnd, AStartBelowTheFirstLogPageIsRefused) {
    Log pages;
    for (const std::uint32_t start : {0u, 1u}) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FindEnd(&pages, start).Error) << start;
    }
}

}  // namespace
