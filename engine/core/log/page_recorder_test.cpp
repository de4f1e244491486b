/*
 * Tests the page recorder with the fixture as its superblock target: each image the recorder
 * writes is kept in m_Written, and the write returns m_Result. Page() builds one data page header
 * at a time in a shared buffer. Its time stamp is page + 1000, and its log state has first page
 * index 3 and names the page itself as last data page. The tests can then trace each value into
 * the image.
 */
#include "engine/core/log/page_recorder.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint64_t kDevice = 0xABCDull;

class PageRecorderTest : public ::testing::Test, public CTarnixSuperblockTarget {
protected:
    // Captures the image instead of writing it; setting m_Result lets a test make the superblock
    // write fail.
    DWORD WriteSuperblock(const TN_CORE_SUPERBLOCK& superblock) override {
        m_Written.push_back(superblock);
        return m_Result;
    }

    // A written data page at `page`, followed by `next`, carrying a log
    // state whose last data page is itself.
    TN_CORE_FLUSH_CONTEXT& Page(std::uint32_t page, std::uint32_t next, bool askSuperblock,
                                std::uint32_t lastConsistent = 0) {
        // The buffer and m_Context are reused, so a returned context points at this buffer and is
        // only good until the next Page call. Fields Page() does not set, such as a callback,
        // carry over.
        std::fill(m_Buffer.begin(), m_Buffer.end(), 0);
        TnWritePageHeader(m_Buffer.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, kDevice, TN_PAGE_TYPE_DATA,
                          page + 1000);
        TnStoreLe32(m_Buffer.data() + TnPageHeader::kNext, next);
        CTarnixCoreLogState log;
        log.State.FirstPageIndex = 3;
        log.State.LastDataPage = page;
        log.State.LastDataPageTimestamp = page + 1000;
        log.State.LastConsistentPage = lastConsistent;
        log.FillPageHeader(m_Buffer.data());
        m_Context.Buffer = m_Buffer.data();
        m_Context.Page = page;
        m_Context.Timestamp = page + 1000;
        m_Context.WriteSuperblock = askSuperblock;
        return m_Context;
    }

    std::vector<std::uint8_t> m_Buffer = std::vector<std::uint8_t>(4096);
    TN_CORE_FLUSH_CONTEXT m_Context;
    std::vector<TN_CORE_SUPERBLOCK> m_Written;
    DWORD m_Result = ERROR_SUCCESS;
};

TEST_F(PageRecorderTest, WritesTheImageOnlyWhenThePageAsks) {
    TN_CORE_SUPERBLOCK opened;
    opened.DeviceId = kDevice;
    CTarnixPageRecorder recorder(this, opened);

    // Page 20 did not ask, so nothing is written, but the image still moves to it.
    EXPECT_EQ(recorder.Record(Page(20, 21, false)), ERROR_SUCCESS);
    EXPECT_TRUE(m_Written.empty());
    EXPECT_EQ(recorder.Image().LastPageWritten, 20u) << "the image follows every page";

    EXPECT_EQ(recorder.Record(Page(21, 22, true)), ERROR_SUCCESS);
    ASSERT_EQ(m_Written.size(), 1u);
    const TN_CORE_SUPERBLOCK& written = m_Written[0];
    // DeviceId comes from the image chosen at open: Record never replaces it.
    EXPECT_EQ(written.DeviceId, kDevice);
    EXPECT_EQ(written.LastPageWritten, 21u);
    // 1021 is page 21 + 1000, the time stamp Page() gives it; NextPageIndex 22 is read from the
    // header's next field.
    EXPECT_EQ(written.Timestamp, 1021u);
    EXPECT_EQ(written.NextPageIndex, 22u);
    // FirstPageIndex 3 reached the image only through the page header's log state.
    EXPECT_EQ(written.State.FirstPageIndex, 3u);
    EXPECT_EQ(written.State.LastDataPage, 21u);

    // A page that ends a consistent replay never moves the superblock.
    EXPECT_EQ(recorder.Record(Page(22, 23, true, 9)), ERROR_SUCCESS);
    EXPECT_EQ(m_Written.size(), 1u);

    // The target's failure is returned by Record unchanged.
    m_Result = ERROR_WRITE_FAULT;
    EXPECT_EQ(recorder.Record(Page(23, 24, true)), ERROR_WRITE_FAULT);
}

TEST_F(PageRecorderTest, NotifyCallsTheFlushCallbackWithThePage) {
    struct Seen {
        std::uint32_t status = 0;
        std::uint64_t timestamp = 0;
        std::uint32_t page = 0;
        int calls = 0;
    } seen;
    // This page asks for no superblock. The test expects 30 and 1030, the context's own page and
    // time stamp, which Notify reports when CallbackPage is 0.
    TN_CORE_FLUSH_CONTEXT& context = Page(30, 31, false);
    CTarnixPageRecorder::Notify(context, ERROR_SUCCESS);  // no callback: nothing happens
    // The lambda captures nothing; it records what it saw through CallbackContext, which Notify
    // passes back as the first argument.
    context.Callback = [](void* c, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t timestamp,
                          std::uint32_t page, std::uint32_t) {
        auto* s = static_cast<Seen*>(c);
        s->status = status;
        s->timestamp = timestamp;
        s->page = page;
        ++s->calls;
    };
    context.CallbackContext = &seen;
    CTarnixPageRecorder::Notify(context, ERROR_WRITE_FAULT);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, ERROR_WRITE_FAULT);
    EXPECT_EQ(seen.timestamp, 1030u);
    EXPECT_EQ(seen.page, 30u);
}

}  // namespace
}  // namespace CTarnixCoreOld
