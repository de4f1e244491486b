// The log reader over a log kept in memory: what a walk hands out, where it
// bridges a lost page and where it finds the chain broken, and a data
// page's block table.
#include "engine/core/log/log_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/core/log/memory_log_test_support.h"

using namespace CTarnixCoreOld;

namespace {

using Log = CTarnixMemoryLog;
constexpr std::uint32_t kBlock = Log::kBlock;
constexpr std::uint32_t kPage = Log::kPage;

constexpr const char* kTrace = "LogReaderTest";

// A log 10 -> 11 -> 12 -> 13 -> 14, time stamps 100..104; page 15 is where the next page goes.
class LogReaderTest : public ::testing::Test {
protected:
    // Each test loop calls SetUp again to put pages 10 to 14 back before applying its damage. For
    // example, i = 0 puts page 10 with stamp 100, Prev 0 (no predecessor) and Next 11, and i = 4
    // puts page 14 with stamp 104, Prev 13 and Next 15.
    void SetUp() override {
        for (std::uint32_t i = 0; i < 5; ++i) {
            m_Log.Put({10 + i, 100 + i, i == 0 ? 0 : 9 + i, 11 + i});
        }
    }

    // What one walk gave back: its result, the page indices the visitor saw in order, and whether
    // the reader reported lost records.
    struct Walked {
        DWORD Error = ERROR_SUCCESS;
        std::vector<std::uint32_t> Pages;
        bool LostRecords = false;
    };
    // The reader looks for a lost page's successor only below scanEnd. With scanEnd 13, page 13,
    // which follows a lost page 12, is not found.
    Walked Walk(std::uint32_t from, std::uint32_t end, std::uint32_t scanEnd = 64) {
        CTarnixLogReader reader(&m_Log, Log::Geometry(), scanEnd);
        Walked walked;
        walked.Error = reader.Walk(
            kTrace, from, end, kBlock,
            [&](const TN_LOG_PAGE& page) {
                // SetUp gives page i + 10 the stamp 100 + i, so every page carries the stamp 90 +
                // index. This ties each visited page to its own header.
                EXPECT_EQ(page.Header.Timestamp, 90 + page.Index);
                EXPECT_EQ(page.Version, TN_PAGE_HEADER_VERSION);
                walked.Pages.push_back(page.Index);
                // Success lets the walk go on; any other value ends it and is returned, as
                // AVisitFailureEndsTheWalk shows.
                return ERROR_SUCCESS;
            },
            &walked.LostRecords);
        return walked;
    }

    Log m_Log;
};

TEST_F(LogReaderTest, AWalkFollowsNextUpToTheEnd) {
    // The end is the page that goes next and is not handed out, so a walk from 12 to 12 visits
    // nothing.
    const Walked walked = Walk(10, 15);
    EXPECT_EQ(walked.Error, ERROR_SUCCESS);
    EXPECT_EQ(walked.Pages, (std::vector<std::uint32_t>{10, 11, 12, 13, 14}));
    EXPECT_FALSE(walked.LostRecords);
    EXPECT_TRUE(Walk(12, 12).Pages.empty());
}

// Page 12 is torn, and page 13 names 12 as Prev, so the walk goes on at 13. Only a data-page
// successor makes the reader report lost records.
TEST_F(LogReaderTest, ALostPageIsBridgedByTheOneWrittenRightAfterIt) {
    struct Case {
        const char* What;
        std::uint8_t SuccessorType;
        bool LostRecords;
    };
    for (const Case c : {Case{"a data page", TN_PAGE_TYPE_DATA, true},
                         Case{"the close's stub before a hash-database dump", TN_PAGE_TYPE_HASH_DB, false}}) {
        SCOPED_TRACE(c.What);
        SetUp();
        m_Log.Put({.Index = 13, .Timestamp = 103, .Prev = 12, .Next = 14, .Type = c.SuccessorType});
        m_Log.Tear(12);
        const Walked walked = Walk(10, 15);
        EXPECT_EQ(walked.Error, ERROR_SUCCESS);
        EXPECT_EQ(walked.Pages, (std::vector<std::uint32_t>{10, 11, 13, 14}));
        EXPECT_EQ(walked.LostRecords, c.LostRecords);
    }
}

TEST_F(LogReaderTest, AChainNothingContinuesIsBroken) {
    struct Case {
        const char* What;
        std::function<void(Log&)> Damage;
        std::uint32_t ScanEnd;
        std::vector<std::uint32_t> Pages;
    };
    // Every case ends in ERROR_INVALID_DATA after the pages before the break. A Next pointing back
    // to 10 stops after page 12, and page 14 from device 7 stops after page 13.
    const std::vector<Case> cases = {
        {"a lost page with no successor", [](Log& log) { log.Remove(12), log.Remove(13); }, 64, {10, 11}},
        {"a successor past the scan's end", [](Log& log) { log.Remove(12); }, 13, {10, 11}},
        {"a Next to an older page", [](Log& log) { log.Put({12, 102, 11, 10}); }, 64, {10, 11, 12}},
        {"a first page that is no log page", [](Log& log) { log.Tear(10); }, 64, {}},
        {"another device's page",
         [](Log& log) { log.Put({.Index = 14, .Timestamp = 104, .Prev = 13, .Next = 15, .Device = 7}); }, 64,
         {10, 11, 12, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SetUp();
        c.Damage(m_Log);
        const Walked walked = Walk(10, 15, c.ScanEnd);
        EXPECT_EQ(walked.Error, ERROR_INVALID_DATA);
        EXPECT_EQ(walked.Pages, c.Pages);
    }
}

// The visitor's own error comes back unchanged, and no page after 11 is visited.
TEST_F(LogReaderTest, AVisitFailureEndsTheWalk) {
    CTarnixLogReader reader(&m_Log, Log::Geometry(), 64);
    std::vector<std::uint32_t> pages;
    const DWORD error = reader.Walk(kTrace, 10, 15, kBlock, [&](const TN_LOG_PAGE& page) {
        pages.push_back(page.Index);
        return page.Index == 11 ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
    });
    EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{10, 11}));
}

TEST_F(LogReaderTest, HeaderChecksRefuseWhatIsNotThisDevicesWholePage) {
    CTarnixLogReader reader(&m_Log, Log::Geometry());
    CTarnixBuffer block;
    std::uint32_t version = 0;
    ASSERT_EQ(reader.ReadFirstBlock(10, &block), ERROR_SUCCESS);
    EXPECT_TRUE(reader.IsLogPage(block.Bytes(), &version));
    EXPECT_EQ(version, TN_PAGE_HEADER_VERSION);
    // A copy of page 10's first block, so flipping one byte leaves the reader's block unchanged.
    std::vector<std::uint8_t> other(block.Bytes(), block.Bytes() + kBlock);
    other[TnPageHeader::kTimestamp] ^= 1;  // the CRC no longer holds
    EXPECT_FALSE(reader.IsLogPage(other.data(), nullptr));
    // A header from the right page but checked against another device ID is refused with
    // ERROR_INVALID_PARAMETER, not ERROR_INVALID_DATA.
    EXPECT_EQ(TnCheckLogPageHeader(block.Bytes(), Log::kDevice + 1, kBlock, nullptr), ERROR_INVALID_PARAMETER);
    m_Log.Tear(11);
    // Reading a torn page still succeeds; only the header check refuses it. Page 40 was never put,
    // so reading it fails.
    ASSERT_EQ(reader.ReadFirstBlock(11, &block), ERROR_SUCCESS);
    EXPECT_FALSE(reader.IsLogPage(block.Bytes(), nullptr));
    EXPECT_NE(reader.ReadFirstBlock(40, &block), ERROR_SUCCESS);
}

TEST_F(LogReaderTest, ABlockTableIsReadOnlyWhenItFitsThePage) {
    TN_DATA_PAGE_TABLE table;
    ASSERT_TRUE(TnDataPageTable(TN_PAGE_HEADER_VERSION, &table));
    // The largest number of descriptors a page of kPage bytes can hold after its table offset.
    const std::uint32_t capacity = TnDataPageCapacity(table, kPage, kBlock);
    struct Case {
        std::uint32_t Descriptors;
        DWORD Error;
        bool ReadsAgain;  // the table reaches past the head it was given
    };
    // The descriptors that fit in the first block after the table's offset. A table longer than
    // this needs page 20 read again.
    const std::uint32_t inHead = (kBlock - table.Descriptors) / TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    // A table one past capacity is refused before any read of the page.
    for (const Case c : {Case{3, ERROR_SUCCESS, false}, Case{capacity, ERROR_SUCCESS, capacity > inHead},
                         Case{capacity + 1, ERROR_INVALID_DATA, false}}) {
        SCOPED_TRACE(c.Descriptors);
        m_Log.Put({.Index = 20, .Timestamp = 120, .Prev = 0, .Next = 21, .Descriptors = c.Descriptors});
        CTarnixLogReader reader(&m_Log, Log::Geometry());
        CTarnixBuffer block;
        ASSERT_EQ(reader.ReadFirstBlock(20, &block), ERROR_SUCCESS);
        // Clearing the counts here means only ReadBlockTable's own reads of page 20 are counted.
        m_Log.Reads.clear();
        TN_LOG_BLOCK_TABLE blocks;
        EXPECT_EQ(reader.ReadBlockTable(kTrace, 20, block.Bytes(), kBlock, table, &blocks), c.Error);
        EXPECT_EQ(m_Log.Reads[20], c.ReadsAgain ? 1 : 0);
        if (c.Error == ERROR_SUCCESS) {
            EXPECT_EQ(blocks.FirstSlot, 1u);
            ASSERT_EQ(blocks.Count, c.Descriptors);
            // The memory log gives descriptor i the Vlba 100 + i, so the first and last entries
            // show that the whole table was read.
            EXPECT_EQ(blocks.At(0).Vlba, 100u);
            EXPECT_EQ(blocks.At(c.Descriptors - 1).Vlba, 100u + c.Descriptors - 1);
        }
    }
    // A buffer of the largest table size holds every table this reader accepts.
    EXPECT_GE(TnLargestBlockTableBytes(Log::Geometry()), table.Descriptors + capacity * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
}

}  // namespace
