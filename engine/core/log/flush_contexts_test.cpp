#include "engine/core/log/flush_contexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kDevice = 0x1122334455667788ull;

// Plays the core's part: finishes headers at completion, notes the order of
// completions and records, and stands in for the dereference thread by
// dropping the recording holder.
class FlushContextsTest : public ::testing::Test, public CTarnixFlushContextEvents {
protected:
    void SetUp() override {
        m_Log.State.FirstPageIndex = 7;
        ASSERT_EQ(m_Contexts.Create(this, kPage), ERROR_SUCCESS);
    }

    void OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT* context) override {
        TnFinishFlushPageHeader(context, kDevice, m_Log);
        m_LastCompleted.store(context->Page);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Completed.push_back(context->Page);
    }
    void OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Recorded.push_back(context->Page);
            m_Statuses.push_back(context->WriteStatus);
        }
        m_Contexts.DropHolder(context);
    }
    void OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stranded.push_back(context->Page);
        m_Statuses.push_back(failure);
    }

    // Allocates the context of `page`; the previous page is the last one allocated.
    TN_CORE_FLUSH_CONTEXT* Allocate(std::uint32_t page) {
        TN_CORE_FLUSH_CONTEXT_START start;
        start.Page = page;
        start.PreviousPage = m_LastPage;
        start.Timestamp = m_NextTimestamp++;
        TN_CORE_FLUSH_CONTEXT* context = nullptr;
        EXPECT_EQ(m_Contexts.Allocate(start, 0, &context), ERROR_SUCCESS);
        m_LastPage = page;
        return context;
    }

    // What a data-page preparer leaves: a data header naming the next page, and a body.
    static void Prepare(TN_CORE_FLUSH_CONTEXT* context, std::uint8_t fill) {
        std::memset(context->Buffer + TN_PAGE_HEADER_LENGTH, fill, kPage - TN_PAGE_HEADER_LENGTH);
        TnWritePageHeader(context->Buffer, TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, kDevice, TN_PAGE_TYPE_DATA,
                          context->Timestamp);
        TnStoreLe32(context->Buffer + TnPageHeader::kNext, context->Next->Page);
    }

    // The flushing thread's step: the next context in order, or null.
    TN_CORE_FLUSH_CONTEXT* TakeNext() {
        TN_CORE_FLUSH_CONTEXT* context = nullptr;
        const DWORD error = m_Contexts.TakeNextToWrite(0, &context);
        EXPECT_TRUE(error == ERROR_SUCCESS || error == WAIT_TIMEOUT) << error;
        return context;
    }

    CTarnixCoreLogState m_Log;
    CTarnixFlushContexts m_Contexts;
    std::uint32_t m_LastPage = 3;
    std::uint64_t m_NextTimestamp = 100;
    std::atomic<std::uint32_t> m_LastCompleted{0};
    std::mutex m_Mutex;
    std::vector<std::uint32_t> m_Completed;
    std::vector<std::uint32_t> m_Recorded;
    std::vector<std::uint32_t> m_Stranded;
    std::vector<DWORD> m_Statuses;
};

// Whatever order preparers release and pages are written in, pages complete,
// are written and are recorded in allocation order, and each page names its
// neighbours.
TEST_F(FlushContextsTest, CompletesWritesAndRecordsInAllocationOrder) {
    struct Case {
        bool releaseSecondFirst;
        bool writeSecondFirst;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "release B first " << c.releaseSecondFirst << ", write B first "
                                          << c.writeSecondFirst);
        m_Completed.clear();
        m_Recorded.clear();
        const std::uint32_t base = m_LastPage + 1;
        TN_CORE_FLUSH_CONTEXT* a = Allocate(base);
        TN_CORE_FLUSH_CONTEXT* b = Allocate(base + 1);
        TN_CORE_FLUSH_CONTEXT* following = Allocate(base + 2);  // allocated ahead, as the core does
        ASSERT_EQ(a->Next, b);
        ASSERT_EQ(b->Next, following);
        Prepare(a, 0xA1);
        Prepare(b, 0xB2);

        m_Contexts.Release(c.releaseSecondFirst ? b : a);
        if (c.releaseSecondFirst) {
            EXPECT_TRUE(m_Completed.empty()) << "B completed before A";
            EXPECT_EQ(TakeNext(), nullptr);
        }
        m_Contexts.Release(c.releaseSecondFirst ? a : b);
        EXPECT_EQ(m_Completed, (std::vector<std::uint32_t>{base, base + 1}));

        ASSERT_EQ(TakeNext(), a);
        ASSERT_EQ(TakeNext(), b);
        EXPECT_EQ(TakeNext(), nullptr);
        EXPECT_EQ(m_Contexts.Outstanding(), 3u);

        m_Contexts.Written(c.writeSecondFirst ? b : a, ERROR_SUCCESS);
        if (c.writeSecondFirst) {
            EXPECT_TRUE(m_Recorded.empty()) << "B recorded before A";
        }
        m_Contexts.Written(c.writeSecondFirst ? a : b, ERROR_SUCCESS);
        EXPECT_EQ(m_Recorded, (std::vector<std::uint32_t>{base, base + 1}));
        EXPECT_EQ(m_Contexts.Outstanding(), 1u);

        // Drain: the context allocated ahead goes through as the first of the queue.
        TN_CORE_FLUSH_CONTEXT* last = Allocate(base + 3);
        Prepare(following, 0xC3);
        m_Contexts.Release(following);
        ASSERT_EQ(TakeNext(), following);
        m_Contexts.Written(following, ERROR_SUCCESS);
        m_Contexts.Release(last);
        ASSERT_EQ(TakeNext(), last);
        m_Contexts.Written(last, ERROR_SUCCESS);
        EXPECT_EQ(m_Recorded, (std::vector<std::uint32_t>{base, base + 1, base + 2, base + 3}));
        EXPECT_EQ(m_Contexts.Outstanding(), 0u);
        EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS);
    }
}

TEST_F(FlushContextsTest, CompletedHeaderLinksNeighboursAndCarriesLogState) {
    TN_CORE_FLUSH_CONTEXT* a = Allocate(10);
    TN_CORE_FLUSH_CONTEXT* b = Allocate(11);
    TN_CORE_FLUSH_CONTEXT* following = Allocate(12);
    Prepare(a, 1);
    Prepare(b, 2);
    m_Contexts.Release(b);
    m_Contexts.Release(a);
    const TN_CORE_PAGE_HEADER ha = TN_CORE_PAGE_HEADER::Decode(a->Buffer);
    const TN_CORE_PAGE_HEADER hb = TN_CORE_PAGE_HEADER::Decode(b->Buffer);
    EXPECT_EQ(ha.Prev, 3u);
    EXPECT_EQ(ha.Next, 11u);
    EXPECT_EQ(hb.Prev, 10u);
    EXPECT_EQ(hb.Next, 12u);
    EXPECT_EQ(TnLoadLe32(b->Buffer + TnPageHeader::kFirstPage), 7u);
    EXPECT_EQ(following->Completions.load(), 1);
}

// A page whose preparation failed is still written; its header must let
// recovery walk past it to the pages after it.
TEST_F(FlushContextsTest, FailedPreparationGetsAStubHeaderThatChainsOn) {
    TN_CORE_FLUSH_CONTEXT* failed = Allocate(20);
    TN_CORE_FLUSH_CONTEXT* after = Allocate(21);
    Allocate(22);
    m_Contexts.Release(failed);  // nothing was packed: the buffer is still zero
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(failed->Buffer);
    EXPECT_EQ(header.Cookie, TN_PAGE_COOKIE_HASH_DB);
    EXPECT_EQ(header.Type, TN_PAGE_TYPE_NONE);
    EXPECT_EQ(header.HeaderLength, TN_PAGE_HEADER_LENGTH_SHORT);
    EXPECT_EQ(header.DeviceId, kDevice);
    EXPECT_EQ(header.Crc, TnPageHeaderCrc(failed->Buffer));
    EXPECT_EQ(header.Timestamp, failed->Timestamp);
    EXPECT_EQ(header.Next, after->Page);
    EXPECT_EQ(header.Prev, 3u);
}

// A reader copying from a context's buffer keeps the data even when the page
// is written, recorded and released by the dereference step meanwhile.
TEST_F(FlushContextsTest, ReaderHoldingAContextKeepsItsDataThroughRecycling) {
    TN_CORE_FLUSH_CONTEXT* a = Allocate(30);
    Allocate(31);
    Prepare(a, 0x5A);
    m_Contexts.Release(a);

    TN_CORE_FLUSH_CONTEXT* held = m_Contexts.FindPage(30);
    ASSERT_EQ(held, a);
    ASSERT_EQ(TakeNext(), a);
    m_Contexts.Written(a, ERROR_SUCCESS);  // recorded; the dereference step drops its holder
    ASSERT_EQ(m_Recorded, (std::vector<std::uint32_t>{30}));
    EXPECT_EQ(m_Contexts.FindPage(30), nullptr) << "a recorded page is read from disk";

    std::vector<std::uint8_t> copy(held->Buffer + TN_PAGE_HEADER_LENGTH, held->Buffer + kPage);
    EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](std::uint8_t v) { return v == 0x5A; }));
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 2) << "freed under a reader";

    m_Contexts.DropHolder(held);
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 1);
    EXPECT_TRUE(std::all_of(a->Buffer, a->Buffer + kPage, [](std::uint8_t v) { return v == 0; }))
        << "a free context's buffer is zero";
}

TEST_F(FlushContextsTest, FreeListIsLastInFirstOutAndBoundsAllocation) {
    std::vector<TN_CORE_FLUSH_CONTEXT*> all;
    for (std::uint32_t i = 0; i < TN_CORE_FLUSH_CONTEXTS; ++i) {
        all.push_back(Allocate(40 + i));
    }
    TN_CORE_FLUSH_CONTEXT* none = nullptr;
    EXPECT_EQ(m_Contexts.Allocate({}, 0, &none), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m_Contexts.Outstanding(), TN_CORE_FLUSH_CONTEXTS);

    for (std::uint32_t i = 0; i + 1 < all.size(); ++i) {
        Prepare(all[i], static_cast<std::uint8_t>(i));
        m_Contexts.Release(all[i]);
        ASSERT_EQ(TakeNext(), all[i]);
        m_Contexts.Written(all[i], ERROR_SUCCESS);
    }
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 1);
    // The context recorded last is handed out first.
    EXPECT_EQ(Allocate(99), all[all.size() - 2]);
}

// A failed page write breaks the log at that page: neither it nor any later
// page is recorded (nothing they supersede may be freed), and their blocks
// are still read from the contexts' buffers.
TEST_F(FlushContextsTest, FailedWriteStrandsThatPageAndEveryLaterOneWithTheirData) {
    TN_CORE_FLUSH_CONTEXT* ok = Allocate(49);
    TN_CORE_FLUSH_CONTEXT* a = Allocate(50);
    TN_CORE_FLUSH_CONTEXT* b = Allocate(51);
    Allocate(52);
    Prepare(ok, 0x11);
    Prepare(a, 0x22);
    Prepare(b, 0x33);
    m_Contexts.Release(ok);
    m_Contexts.Release(a);
    m_Contexts.Release(b);
    ASSERT_EQ(TakeNext(), ok);
    ASSERT_EQ(TakeNext(), a);
    ASSERT_EQ(TakeNext(), b);
    m_Contexts.Written(ok, ERROR_SUCCESS);
    m_Contexts.Written(b, ERROR_SUCCESS);
    m_Contexts.Written(a, ERROR_WRITE_FAULT);

    EXPECT_EQ(m_Recorded, (std::vector<std::uint32_t>{49}));
    EXPECT_EQ(m_Stranded, (std::vector<std::uint32_t>{50, 51}));
    EXPECT_EQ(m_Statuses, (std::vector<DWORD>{ERROR_SUCCESS, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT}));
    EXPECT_EQ(m_Contexts.WriteFailure(), ERROR_WRITE_FAULT);
    EXPECT_EQ(m_Contexts.Unwritten(), 1u);
    for (const auto& [page, fill] : {std::pair<std::uint32_t, std::uint8_t>{50, 0x22}, {51, 0x33}}) {
        TN_CORE_FLUSH_CONTEXT* held = m_Contexts.FindPage(page);
        ASSERT_NE(held, nullptr) << page;
        EXPECT_EQ(held->Buffer[kPage - 1], fill) << page;
        m_Contexts.DropHolder(held);
    }
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 3);
}

TEST(WriteThrottle, SleepsOneMsPerContextBeyondThree) {
    const std::pair<std::uint32_t, std::uint32_t> table[] = {{0, 0}, {3, 0}, {4, 1}, {10, 7}, {16, 13}};
    for (const auto& [outstanding, ms] : table) {
        EXPECT_EQ(TnWriteThrottleMs(outstanding), ms) << outstanding;
    }
}

// Preparers on several threads release in any order while one thread writes
// and another recycles: records stay in allocation order, every reader copy
// sees its page's own bytes and every context comes back.
TEST_F(FlushContextsTest, ConcurrentPreparersWriterAndReadersKeepOrderAndData) {
    constexpr std::uint32_t kPages = 400;
    constexpr std::uint32_t kFirst = 1000;
    std::mutex allocateLock;  // the data-flush lock: allocation is serialised
    TN_CORE_FLUSH_CONTEXT* ahead = Allocate(kFirst);
    std::uint32_t nextPage = kFirst + 1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> badCopies{0};

    auto preparer = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (;;) {
            TN_CORE_FLUSH_CONTEXT* mine = nullptr;
            {
                std::lock_guard<std::mutex> lock(allocateLock);
                if (nextPage > kFirst + kPages) {
                    return;
                }
                TN_CORE_FLUSH_CONTEXT_START start;
                start.Page = nextPage++;
                start.PreviousPage = start.Page - 1;
                start.Timestamp = start.Page;
                TN_CORE_FLUSH_CONTEXT* fresh = nullptr;
                ASSERT_EQ(m_Contexts.Allocate(start, 5000, &fresh), ERROR_SUCCESS);
                mine = ahead;
                ahead = fresh;
            }
            Prepare(mine, static_cast<std::uint8_t>(mine->Page));
            if (random() % 4 == 0) {
                std::this_thread::yield();
            }
            m_Contexts.Release(mine);
        }
    };
    auto reader = [&] {
        std::mt19937 random(7);
        while (!stop.load()) {
            // Only completed pages: as in the engine, a reader finds a page
            // through the maps, which name it once it has been packed.
            const std::uint32_t completed = m_LastCompleted.load();
            if (completed < kFirst) {
                std::this_thread::yield();
                continue;
            }
            const std::uint32_t page = completed - random() % 8;
            TN_CORE_FLUSH_CONTEXT* found = m_Contexts.FindPage(page);
            if (found == nullptr) {
                continue;
            }
            const std::uint8_t last = found->Buffer[kPage - 1];
            if (last != static_cast<std::uint8_t>(page)) {
                badCopies.fetch_add(1);
            }
            m_Contexts.DropHolder(found);
        }
    };
    auto writer = [&] {
        std::uint32_t written = 0;
        while (written < kPages) {
            TN_CORE_FLUSH_CONTEXT* context = nullptr;
            if (m_Contexts.TakeNextToWrite(1000, &context) != ERROR_SUCCESS) {
                ADD_FAILURE() << "no page to write after " << written;
                return;
            }
            m_Contexts.Written(context, ERROR_SUCCESS);
            ++written;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer);
    threads.emplace_back(reader);
    for (unsigned i = 0; i < 4; ++i) {
        threads.emplace_back(preparer, i + 1);
    }
    for (std::size_t i = 2; i < threads.size(); ++i) {
        threads[i].join();
    }
    threads[0].join();
    stop.store(true);
    threads[1].join();

    std::vector<std::uint32_t> expected(kPages);
    for (std::uint32_t i = 0; i < kPages; ++i) {
        expected[i] = kFirst + i;
    }
    EXPECT_EQ(m_Recorded, expected);
    EXPECT_EQ(badCopies.load(), 0u);
    EXPECT_EQ(m_Contexts.Outstanding(), 1u);  // the one allocated ahead
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 1);
}

}  // namespace
}  // namespace CTarnixCoreOld
