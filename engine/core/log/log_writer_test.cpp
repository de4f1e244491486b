#include "engine/core/log/log_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint64_t kDevice = 0x5EEDull;
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 8 * kBlock;
constexpr DWORD kWriteFault = ERROR_WRITE_FAULT;

// An engine around the writer: hands out pages from 10 on, packs nothing
// and notes every page write, superblock and recorded page.
class LogWriterTest : public ::testing::Test, public CTarnixLogWriterHost {
protected:
    struct PageWrite {
        std::uint32_t Page;
        std::uint32_t Offset;
        std::uint32_t Length;
        bool HeaderSealed;  // the page's header block carries its CRC when written
    };

    void SetUp() override {
        ASSERT_EQ(m_CoreLock.Create(), ERROR_SUCCESS);
        ASSERT_EQ(m_Writer.Create({kDevice, kBlock, kPage}), ERROR_SUCCESS);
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
                      std::uint32_t, std::uint32_t) {
        static_cast<LogWriterTest*>(self)->m_Heard.push_back(status);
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
        m_Writes.push_back({page, offset, length, sealed});
        return m_WriteResult;
    }
    DWORD WriteSuperblockImage(const TN_CORE_SUPERBLOCK& superblock) override {
        m_Superblocks.push_back(superblock);
        return ERROR_SUCCESS;
    }
    TN_CORE_FLUSH_CONTEXT_START NextPageStart(std::uint32_t page) override {
        return {page, m_LastAllocated, m_Log.NextTimestamp, 2};
    }
    void PageAllocated(std::uint32_t page) override {
        ++m_Log.NextTimestamp;
        m_LastAllocated = page;
    }
    bool OpenPageReady(bool) override { return true; }
    DWORD PackOpenPage(TN_CORE_FLUSH_CONTEXT* context) override {
        context->NoData = true;
        return ERROR_SUCCESS;
    }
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
        m_Recorded.push_back(context->Page);
        m_Writer.DropHolder(context);
    }
    void SwitchToReadOnly() override { m_ReadOnly = true; }

    CTarnixCritical m_CoreLock;
    CTarnixCoreLogState m_Log;
    std::uint32_t m_NextPage = 10;
    std::uint32_t m_LastAllocated = 0;
    DWORD m_WriteResult = ERROR_SUCCESS;
    std::vector<PageWrite> m_Writes;
    std::vector<TN_CORE_SUPERBLOCK> m_Superblocks;
    std::vector<std::uint32_t> m_Recorded;
    std::vector<DWORD> m_Heard;
    bool m_ReadOnly = false;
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

}  // namespace
}  // namespace CTarnixCoreOld
