// The log's end over a log kept in memory: which page ends the walk, where
// the log continues, and the log state the walk leaves.
#include "engine/core/open/log_end.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint64_t kDevice = 0xE0E0ull;
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 16 * kBlock;

// Sealed page headers by index, as the log writer leaves them; a page that
// is not there does not read.
class LogPages final : public CTarnixLogPageSource {
public:
    // `lastDataPage` goes into the page's copy of the log state.
    void Put(std::uint32_t page, std::uint64_t timestamp, std::uint32_t prev, std::uint32_t next,
             std::uint32_t lastDataPage) {
        std::vector<std::uint8_t>& bytes = m_Pages[page];
        bytes.assign(kBlock, 0);
        TnWritePageHeader(bytes.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, kDevice, TN_PAGE_TYPE_DATA,
                          timestamp);
        TnStoreLe32(bytes.data() + TnPageHeader::kNext, next);
        TnStoreLe32(bytes.data() + TnPageHeader::kPrev, prev);
        CTarnixCoreLogState log;
        log.State.LastDataPage = lastDataPage;
        log.State.LastDataPageTimestamp = timestamp;
        log.FillPageHeader(bytes.data());
        Seal(page);
    }
    // Edits a page's header and seals it again, as a writer would have.
    void Edit(std::uint32_t page, const std::function<void(std::uint8_t*)>& edit) {
        edit(m_Pages[page].data());
        Seal(page);
    }
    void Remove(std::uint32_t page) { m_Pages.erase(page); }
    // The header block torn: its seal no longer matches.
    void Tear(std::uint32_t page) { m_Pages[page][kBlock - 1] ^= 0xFF; }

    DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) override {
        const auto found = m_Pages.find(page);
        if (found == m_Pages.end() || offset + length > kBlock) {
            return ERROR_READ_FAULT;
        }
        std::memcpy(buffer, found->second.data() + offset, length);
        return ERROR_SUCCESS;
    }
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) override {
        return TnCheckLogPageHeader(header, kDevice, kBlock, version);
    }

private:
    void Seal(std::uint32_t page) {
        std::uint8_t* bytes = m_Pages[page].data();
        TnStoreLe32(bytes + TnPageHeader::kCrc, TnPageHeaderCrc(bytes));
        TnSealHeaderBlock(bytes, kBlock);
    }

    std::map<std::uint32_t, std::vector<std::uint8_t>> m_Pages;
};

TN_CORE_GEOMETRY Geometry() {
    TN_CORE_GEOMETRY geometry;
    geometry.BlockSize = kBlock;
    geometry.PageSize = kPage;
    geometry.BlocksPerPage = kPage / kBlock;
    return geometry;
}

struct Found {
    DWORD Error = ERROR_SUCCESS;
    TN_LOG_END End;
    std::uint32_t LastDataPage = 0;  // of the log state the walk left
};

// The superblock named page 10 at time stamp 100 and a log state whose last data page is 1.
Found FindEnd(LogPages* pages, std::uint32_t start = 10, std::uint32_t stop = 0, std::uint64_t next = 100) {
    CTarnixCoreLogState log;
    log.NextTimestamp = next;
    log.State.LastDataPage = 1;
    Found found;
    found.End.LastPage = 10;
    found.End.LastTimestamp = 100;
    found.Error = TnFindLogEnd(pages, Geometry(), start, stop, &log, &found.End);
    found.LastDataPage = log.State.LastDataPage;
    return found;
}

TEST(LogEnd, TheWalkEndsAtTheFirstPageThatDoesNotContinueTheLog) {
    struct Case {
        const char* Name;
        std::function<void(LogPages*)> Change;
        std::uint32_t LastPage;
        std::uint32_t NextPage;
    };
    // The log 10 -> 11 -> 12 -> 13 (time stamps 100..103, each page naming
    // itself as the last data page); 13 names 14, which was never written.
    const Case cases[] = {
        {"the whole log", [](LogPages*) {}, 13, 14},
        // The log's next page is written over and over: what the walk meets
        // there may be an older page of another round.
        {"a page naming another page as its Prev",
         [](LogPages* p) { p->Edit(12, [](std::uint8_t* b) { TnStoreLe32(b + TnPageHeader::kPrev, 7); }); }, 11, 12},
        {"a page older than the first time stamp a page may carry",
         [](LogPages* p) { p->Put(12, 99, 11, 13, 12); }, 11, 12},
        {"a lost page", [](LogPages* p) { p->Remove(12); }, 11, 12},
        {"a torn header", [](LogPages* p) { p->Tear(12); }, 11, 12},
        {"a page of another device",
         [](LogPages* p) {
             p->Edit(12, [](std::uint8_t* b) { TnStoreLe64(b + TnPageHeader::kDeviceId, kDevice + 1); });
         },
         11, 12},
        // A page written past a consistent point belongs to a later open's
        // fork of the log.
        {"a page that names a consistent point",
         [](LogPages* p) {
             p->Edit(12, [](std::uint8_t* b) { TnStoreLe32(b + TnPageHeader::kLastConsistentPage, 11); });
         },
         11, 12},
        {"no page at all", [](LogPages* p) { p->Remove(10); }, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LogPages pages;
        for (std::uint32_t i = 0; i < 4; ++i) {
            pages.Put(10 + i, 100 + i, i == 0 ? 3 : 9 + i, 11 + i, 10 + i);
        }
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
    LogPages pages;
    for (std::uint32_t i = 0; i < 4; ++i) {
        pages.Put(10 + i, 100 + i, i == 0 ? 3 : 9 + i, 11 + i, 10 + i);
    }
    const Found found = FindEnd(&pages, 10, 11);
    ASSERT_EQ(ERROR_SUCCESS, found.Error);
    EXPECT_EQ(11u, found.End.LastPage);
    EXPECT_EQ(12u, found.End.NextPage);
    EXPECT_EQ(11u, found.LastDataPage);
}

TEST(LogEnd, AStartBelowTheFirstLogPageIsRefused) {
    LogPages pages;
    for (const std::uint32_t start : {0u, 1u}) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), FindEnd(&pages, start).Error) << start;
    }
}

}  // namespace
