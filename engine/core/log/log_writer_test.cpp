#include "engine/core/log/log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/thread_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint64_t kDevice = 0x5EEDull;
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 8 * kBlock;
constexpr DWORD kWriteFault = ERROR_WRITE_FAULT;
// Where the open found the log's end: the page before the first one the
// writer allocates, and the first page's time stamp.
constexpr std::uint32_t kOpenedPrevious = 7;
constexpr std::uint64_t kOpenedTimestamp = 100;

// An engine around the writer: the log goes on from the opened position,
// pages come from 10 on, it packs nothing and notes every page write,
// superblock and recorded page.
class LogWriterTest : public ::testing::Test, public CTarnixLogWriterHost {
protected:
    struct PageWrite {
        std::uint32_t Page;
        std::uint32_t Offset;
        std::uint32_t Length;
        bool HeaderSealed;  // the page's header block carries its CRC when written
        std::uint8_t FirstByte;  // of the bytes written
        std::vector<std::uint8_t> Header;  // a write at offset 0: its header block
    };

    void SetUp() override {
        ASSERT_EQ(m_CoreLock.Create(), ERROR_SUCCESS);
        m_Writer.TakeOpenedEnd(kOpenedPrevious, 0);
        ASSERT_EQ(m_Writer.Create({kDevice, kBlock, kPage}, kOpenedTimestamp), ERROR_SUCCESS);
        TN_CORE_SUPERBLOCK opened;
        opened.DeviceId = kDevice;
        m_Writer.StartRecorder(opened);
        CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
        ASSERT_EQ(m_Writer.OpenDataPage(), ERROR_SUCCESS);
    }

    // One data page with a notice, prepared and written as the close does.
    DWORD FlushOnePage() {
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
        const TN_CORE_FLUSH_NOTICE notice{&LogWriterTest::Heard, this};
        const DWORD error = m_Writer.PrepareDataFlush(&notice);
        m_Writer.WriteCompletedPagesNow();
        return error;
    }

    static void Heard(void* self, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                      std::uint32_t page, std::uint32_t) {
        auto* test = static_cast<LogWriterTest*>(self);
        std::lock_guard<std::mutex> lock(test->m_Mutex);
        test->m_Heard.push_back(status);
        test->m_HeardPages.push_back(page);
    }

    DWORD ReserveLogPage(std::uint32_t* page) override {
        *page = m_NextPage++;
        return ERROR_SUCCESS;
    }
    DWORD ReferenceLogPage(std::uint32_t, std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD DereferenceLogPage(std::uint32_t, std::uint32_t) override { return ERROR_SUCCESS; }
    DWORD WriteLogPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length,
                       std::uint32_t offset) override {
        // The header block sits `offset` bytes before the bytes written.
        const std::uint8_t* start = bytes - offset;
        const bool sealed =
            TnLoadLe32(start + TnPageHeader::kHeaderBlockCrc) != 0 && TnHeaderBlockIntact(start, kBlock);
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (offset != 0 && page == m_HeldPage) {
            // The held body ends only after the bodies of the later pages it waits for.
            m_Changed.wait(lock, [&] { return BodiesWritten(m_HeldUntil); });
        }
        std::vector<std::uint8_t> header;
        if (offset == 0) {
            header.assign(bytes, bytes + std::min(length, kBlock));
        }
        m_Writes.push_back({page, offset, length, sealed, bytes[0], std::move(header)});
        m_Changed.notify_all();
        return offset != 0 && page == m_FailingPage ? kWriteFault : m_WriteResult;
    }
    DWORD WriteSuperblockImage(const TN_CORE_SUPERBLOCK& superblock) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Superblocks.push_back(superblock);
        return ERROR_SUCCESS;
    }
    // Under m_Mutex.
    bool BodiesWritten(const std::vector<std::uint32_t>& pages) const {
        return std::all_of(pages.begin(), pages.end(), [&](std::uint32_t page) {
            return std::any_of(m_Writes.begin(), m_Writes.end(),
                               [&](const PageWrite& w) { return w.Page == page && w.Offset != 0; });
        });
    }
    bool OpenPageReady(bool) override { return true; }
    DWORD PackOpenPage(TN_CORE_FLUSH_CONTEXT* context) override {
        context->NoData = true;
        if (m_DeferBody) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_PendingBody = context->Buffer;
        }
        return ERROR_SUCCESS;
    }
    // The body a deferred pack left: its first body byte becomes kBodyByte.
    void FinishPageBodies() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_PendingBody != nullptr) {
            m_PendingBody[kBlock] = kBodyByte;
            m_PendingBody = nullptr;
        }
    }
    static constexpr std::uint8_t kBodyByte = 0xB0;
    DWORD DataPagePrepared() override { return ERROR_SUCCESS; }
    bool OpenPageFill(std::uint32_t* filled) override {
        *filled = 0;
        return true;
    }
    CTarnixCritical& CoreLock() override { return m_CoreLock; }
    void FinishPageHeader(TN_CORE_FLUSH_CONTEXT* context) override {
        TnFinishFlushPageHeader(context, kDevice, m_Log);
    }
    void PageRecorded(TN_CORE_FLUSH_CONTEXT* context) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Recorded.push_back(context->Page);
        }
        m_Writer.DropHolder(context);
    }
    void SwitchToReadOnly() override { m_ReadOnly = true; }

    // Guards what the page writers note (the flushing threads write pages
    // side by side) and the held page's wait.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::uint32_t m_HeldPage = 0;
    std::vector<std::uint32_t> m_HeldUntil;
    std::uint32_t m_FailingPage = 0;  // its body write fails
    std::vector<std::uint32_t> m_HeardPages;
    CTarnixCritical m_CoreLock;
    CTarnixCoreLogState m_Log;
    std::uint32_t m_NextPage = 10;
    DWORD m_WriteResult = ERROR_SUCCESS;
    std::vector<PageWrite> m_Writes;
    std::vector<TN_CORE_SUPERBLOCK> m_Superblocks;
    std::vector<std::uint32_t> m_Recorded;
    std::vector<DWORD> m_Heard;
    bool m_ReadOnly = false;
    bool m_DeferBody = false;                  // packs leave their body for FinishPageBodies
    std::uint8_t* m_PendingBody = nullptr;     // under m_Mutex
    CTarnixLogWriter m_Writer{this};
};

// A power loss during the body write must leave the old header block, which
// the log walk at open does not take: the body goes first, the sealed header
// block after it.
TEST_F(LogWriterTest, APageGoesOutBodyFirstThenItsSealedHeader) {
    ASSERT_EQ(FlushOnePage(), ERROR_SUCCESS);

    ASSERT_EQ(m_Writes.size(), 2u);
    EXPECT_EQ(m_Writes[0].Page, 10u);
    EXPECT_EQ(m_Writes[0].Offset, kBlock);
    EXPECT_EQ(m_Writes[0].Length, kPage - kBlock);
    EXPECT_FALSE(m_Writes[0].HeaderSealed) << "the header is sealed only once the body is on disk";
    EXPECT_EQ(m_Writes[1].Page, 10u);
    EXPECT_EQ(m_Writes[1].Offset, 0u);
    EXPECT_EQ(m_Writes[1].Length, kBlock);
    EXPECT_TRUE(m_Writes[1].HeaderSealed);

    EXPECT_EQ(m_Recorded, (std::vector<std::uint32_t>{10}));
    ASSERT_EQ(m_Superblocks.size(), 1u) << "a noticed page asks for a superblock";
    EXPECT_EQ(m_Superblocks[0].LastPageWritten, 10u);
    EXPECT_EQ(m_Superblocks[0].NextPageIndex, 11u) << "the page names the one allocated ahead";
    EXPECT_EQ(m_Heard, (std::vector<DWORD>{ERROR_SUCCESS}));
    EXPECT_TRUE(m_Writer.PageWrittenSinceOpen());
    EXPECT_FALSE(m_ReadOnly);
}

// The position the open found is where the log goes on, and only the pages
// the writer allocates move it: each names the one allocated before it and
// takes the next time stamp.
TEST_F(LogWriterTest, TheLogGoesOnFromTheOpenedPositionPageByPage) {
    ASSERT_EQ(FlushOnePage(), ERROR_SUCCESS);
    ASSERT_EQ(FlushOnePage(), ERROR_SUCCESS);

    std::vector<TN_CORE_PAGE_HEADER> sealed;
    for (const PageWrite& w : m_Writes) {
        if (w.Offset == 0) {
            sealed.push_back(TN_CORE_PAGE_HEADER::Decode(w.Header.data()));
        }
    }
    ASSERT_EQ(sealed.size(), 2u);
    EXPECT_EQ(sealed[0].Prev, kOpenedPrevious);
    EXPECT_EQ(sealed[0].Timestamp, kOpenedTimestamp);
    EXPECT_EQ(sealed[0].Next, 11u);
    EXPECT_EQ(sealed[1].Prev, 10u);
    EXPECT_EQ(sealed[1].Timestamp, kOpenedTimestamp + 1);
    CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
    EXPECT_EQ(m_Writer.Position().PreviousPage(), 12u) << "the page allocated ahead";
    EXPECT_EQ(m_Writer.Position().NextTimestamp(), kOpenedTimestamp + 3);
}

// At close the open page becomes a stub leading to the hash database's dump:
// the stub lands on the page the position says was allocated last, the dump
// takes the next time stamp and the log goes on after it; the superblock
// then names the dump. A stub that could not be written moves nothing.
class LogWriterDetourTest : public LogWriterTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(LogWriterDetourTest, TheClosesStubLandsWhereThePositionSaysAndTheSuperblockNamesTheDump) {
    {
        const DWORD writeResult = GetParam();
        m_WriteResult = writeResult;
        CTarnixCoreLogState log;
        log.State.LastDataPage = 33;
        log.State.LastConsistentPage = 5;
        TN_CORE_LOG_DETOUR detour;
        detour.First = 50;
        detour.Successor = 60;
        TraceCapture capture;
        CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
        const std::uint32_t open = m_Writer.Position().PreviousPage();
        ASSERT_EQ(m_Writer.NextDataFlushContext()->Page, open);

        ASSERT_EQ(m_Writer.DetourOpenPage(log, &detour), writeResult);
        ASSERT_EQ(m_Writes.size(), 1u);
        EXPECT_EQ(m_Writes[0].Page, open);
        EXPECT_EQ(m_Writes[0].Offset, 0u);
        EXPECT_EQ(m_Writes[0].Length, kPage) << "the stub is a whole page";
        const TN_CORE_FLUSH_CONTEXT* next = m_Writer.NextDataFlushContext();
        if (writeResult != ERROR_SUCCESS) {
            EXPECT_TRUE(AnyLineContains(capture, "--- CTarnixCoreOld::CTarnixCore::WriteStubPage(10, 100, 7, 50) (line #"));
            EXPECT_EQ(m_Writer.Position().PreviousPage(), open);
            EXPECT_EQ(m_Writer.Position().NextTimestamp(), kOpenedTimestamp + 1);
            EXPECT_EQ(next->Page, open);
            EXPECT_EQ(next->Timestamp, kOpenedTimestamp);
            return;
        }
        const TN_CORE_PAGE_HEADER stub = TN_CORE_PAGE_HEADER::Decode(m_Writes[0].Header.data());
        EXPECT_EQ(0, std::memcmp(m_Writes[0].Header.data(), "TnHashDB", 8));
        EXPECT_EQ(stub.Prev, kOpenedPrevious);
        EXPECT_EQ(stub.Next, 50u);
        EXPECT_EQ(stub.Timestamp, kOpenedTimestamp);
        CTarnixCoreLogState replayed;
        replayed.ParsePageHeader(open, m_Writes[0].Header.data());
        EXPECT_EQ(replayed.State.LastDataPage, 33u) << "the stub carries the log state";
        EXPECT_EQ(detour.Stub, open);
        EXPECT_EQ(detour.StubTimestamp, kOpenedTimestamp);
        EXPECT_EQ(detour.DumpTimestamp, kOpenedTimestamp + 1);
        EXPECT_EQ(next->Page, 60u);
        EXPECT_EQ(next->PreviousPage, 50u) << "the page after the dump names it";
        EXPECT_EQ(next->Timestamp, kOpenedTimestamp + 2);
        EXPECT_EQ(m_Writer.Position().PreviousPage(), 60u);
        EXPECT_EQ(m_Writer.Position().NextTimestamp(), kOpenedTimestamp + 3);

        // The dump's pages go out through the writer as well, each whole,
        // between the stub and the superblock.
        CTarnixHashDBDumpWriter dump;
        const std::vector<std::uint8_t> image(kBlock, 0x11);
        ASSERT_EQ(dump.Create(&m_Writer, {50, 2, kPage, kBlock}, image.data()), ERROR_SUCCESS);
        const std::vector<std::uint8_t> stream(dump.BytesPerPage() + 1, 0x77);
        ASSERT_EQ(dump.WriteAt(0, stream.data(), static_cast<std::uint32_t>(stream.size())), ERROR_SUCCESS);
        ASSERT_EQ(dump.Finish(), ERROR_SUCCESS);
        ASSERT_EQ(m_Writes.size(), 3u);
        for (std::uint32_t i = 1; i < 3; ++i) {
            EXPECT_EQ(m_Writes[i].Page, 49u + i);
            EXPECT_EQ(m_Writes[i].Offset, 0u);
            EXPECT_EQ(m_Writes[i].Length, kPage) << "a dump page is written whole";
            EXPECT_EQ(m_Writes[i].FirstByte, 0x11) << "behind its header image";
        }
        EXPECT_TRUE(m_Superblocks.empty()) << "the superblock names the dump only once it is written";

        ASSERT_EQ(m_Writer.WriteDetourSuperblock(log.State, detour), ERROR_SUCCESS);
        ASSERT_EQ(m_Superblocks.size(), 1u);
        const TN_CORE_SUPERBLOCK& superblock = m_Superblocks[0];
        EXPECT_EQ(superblock.LastPageWritten, 50u);
        EXPECT_EQ(superblock.NextPageIndex, 60u);
        EXPECT_EQ(superblock.Timestamp, detour.DumpTimestamp);
        EXPECT_EQ(superblock.State.LastDataPage, 33u);
        EXPECT_EQ(superblock.State.LastConsistentPage, 0u) << "an open replays past the dump";
    }
}

INSTANTIATE_TEST_SUITE_P(StubWrite, LogWriterDetourTest, ::testing::Values(DWORD{ERROR_SUCCESS}, kWriteFault));

// A pack may leave a page's data blocks to be copied after the switch: the
// page's body must be complete before it is written, and before a reader
// copies from the prepared page, whichever comes first.
TEST_F(LogWriterTest, APageBodyLeftByThePackIsFinishedBeforeItIsReadOrWritten) {
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read, then written" : "written");
        m_DeferBody = true;
        m_Writes.clear();
        const std::uint32_t page = m_NextPage - 1;  // the page allocated ahead
        {
            CTarnixCriticalLock core(&m_CoreLock);
            CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
            const TN_CORE_FLUSH_NOTICE notice{&LogWriterTest::Heard, this};
            ASSERT_EQ(m_Writer.PrepareDataFlush(&notice), ERROR_SUCCESS);
        }
        if (readFirst) {
            TN_CORE_FLUSH_CONTEXT* context = m_Writer.FindPage(page);
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(context->Buffer[kBlock], kBodyByte);
            m_Writer.DropHolder(context);
        }
        m_Writer.WriteCompletedPagesNow();
        ASSERT_EQ(m_Writes.size(), 2u);
        EXPECT_EQ(m_Writes[0].Page, page);
        EXPECT_EQ(m_Writes[0].Offset, kBlock);
        EXPECT_EQ(m_Writes[0].FirstByte, kBodyByte);
    }
}

// A page whose write failed is never recorded: no header after a failed
// body, no superblock naming it, the host hears the failure and the device
// takes no more writes.
TEST_F(LogWriterTest, AFailedPageWriteStrandsThePageAndSwitchesToReadOnly) {
    m_WriteResult = kWriteFault;
    ASSERT_EQ(FlushOnePage(), ERROR_SUCCESS);

    ASSERT_EQ(m_Writes.size(), 1u) << "no header block after a failed body";
    EXPECT_EQ(m_Writes[0].Offset, kBlock);
    EXPECT_TRUE(m_Recorded.empty());
    EXPECT_TRUE(m_Superblocks.empty());
    EXPECT_EQ(m_Heard, (std::vector<DWORD>{kWriteFault}));
    EXPECT_EQ(m_Writer.WriteFailure(), kWriteFault);
    EXPECT_FALSE(m_Writer.PageWrittenSinceOpen());
    EXPECT_TRUE(m_ReadOnly);
}

// The flushing threads write several pages at once, so page writes end out
// of order; pages must still be sealed and recorded in log order, each
// waiting host called back once, and a failed page strands itself and every
// later page even when a later write already succeeded. Each case holds the
// body write of one page until the bodies of later pages are written.
struct OutOfOrderCase {
    const char* name;
    std::uint32_t held;
    std::vector<std::uint32_t> heldUntil;
    std::uint32_t failing;  // 0: none
    std::vector<std::uint32_t> recorded;
    std::vector<DWORD> heard;  // pages 10, 11, 12
    std::vector<std::uint32_t> sealed;
};

void PrintTo(const OutOfOrderCase& c, std::ostream* os) { *os << c.name; }

class LogWriterOutOfOrderTest : public LogWriterTest, public ::testing::WithParamInterface<OutOfOrderCase> {};

TEST_P(LogWriterOutOfOrderTest, PagesAreSealedAndRecordedInLogOrder) {
    const OutOfOrderCase& c = GetParam();
    m_HeldPage = c.held;
    m_HeldUntil = c.heldUntil;
    m_FailingPage = c.failing;
    ASSERT_EQ(m_Writer.StartFlushingThread(nullptr, 10), ERROR_SUCCESS);
    {
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_Writer.DataFlushLock());
        const TN_CORE_FLUSH_NOTICE notice{&LogWriterTest::Heard, this};
        for (int page = 0; page < 3; ++page) {
            ASSERT_EQ(m_Writer.PrepareDataFlush(&notice), ERROR_SUCCESS);
        }
    }
    m_Writer.StopFlushingThread();

    EXPECT_EQ(m_Recorded, c.recorded);
    EXPECT_EQ(m_HeardPages, (std::vector<std::uint32_t>{10, 11, 12})) << "each host once, in log order";
    EXPECT_EQ(m_Heard, c.heard);
    std::vector<std::uint32_t> sealed;
    for (std::size_t i = 0; i < m_Writes.size(); ++i) {
        const PageWrite& w = m_Writes[i];
        if (w.Offset == 0) {
            EXPECT_TRUE(w.HeaderSealed);
            EXPECT_TRUE(std::any_of(m_Writes.begin(), m_Writes.begin() + static_cast<std::ptrdiff_t>(i),
                                    [&](const PageWrite& b) { return b.Page == w.Page && b.Offset != 0; }))
                << "page " << w.Page << " sealed before its body was written";
            sealed.push_back(w.Page);
        }
    }
    EXPECT_EQ(sealed, c.sealed) << "headers go out in log order, none after a failed page";
    if (c.recorded.empty()) {
        EXPECT_TRUE(m_Superblocks.empty());
    } else {
        ASSERT_FALSE(m_Superblocks.empty());
        EXPECT_EQ(m_Superblocks.back().LastPageWritten, c.recorded.back());
    }
    EXPECT_EQ(m_ReadOnly, c.failing != 0);
    EXPECT_EQ(m_Writer.WriteFailure(), c.failing != 0 ? kWriteFault : ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    PageWriters, LogWriterOutOfOrderTest,
    ::testing::Values(
        OutOfOrderCase{"FirstPageLast", 10, {11, 12}, 0, {10, 11, 12}, {0, 0, 0}, {10, 11, 12}},
        OutOfOrderCase{"MiddlePageLast", 11, {12}, 0, {10, 11, 12}, {0, 0, 0}, {10, 11, 12}},
        OutOfOrderCase{"MiddlePageFailsAfterALaterOneWasWritten", 11, {12}, 11, {10}, {0, kWriteFault, kWriteFault},
                       {10}},
        OutOfOrderCase{"FirstPageFailsLast", 10, {11, 12}, 10, {}, {kWriteFault, kWriteFault, kWriteFault}, {}}),
    [](const ::testing::TestParamInfo<OutOfOrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace CTarnixCoreOld
