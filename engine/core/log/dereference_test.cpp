/*
 * Checks the dereference step against a fake page counter that records each decrement in order and
 * fails one chosen page. The parser tests cover dump lists, page lists and rejected records. The
 * thread tests drive real flush contexts and a work queue, with the fixture acting as the events
 * sink, so each written context lands on the queue the thread reads. They also cover chain holds,
 * a reader that keeps a context alive past its dereference, and the chain floor calculation.
 */
#include "engine/core/log/dereference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace CTarnixCoreOld {
namespace {

// Feeds the dump weights; the expected weights below are written relative to it.
constexpr std::uint32_t kBlocksPerPage = 64;

// Page counters that note every decrement and fail the pages they are told to.
class FakePageReferences : public CTarnixPageReferences {
public:
    // Guarded by a mutex because the dereference thread calls this from its own thread. The thread
    // tests read Calls only after Stop.
    DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override {
        std::lock_guard<std::mutex> lock(Mutex);
        Calls.push_back({page, static_cast<std::int32_t>(count)});
        return page == FailingPage ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    }
    std::mutex Mutex;
    std::vector<TN_CORE_DEREFERENCE_ENTRY> Calls;
    // Defaults to 0. A dump list stops at a 0 page, so no call fails until a test names a page.
    std::uint32_t FailingPage = 0;
};

// Sets a valid cookie and the requested type, then copies the given pages into the leading inline
// slots in order.
TN_CORE_INLINE_DEREFERENCE DumpRecord(std::uint32_t type, std::initializer_list<std::uint32_t> pages) {
    TN_CORE_INLINE_DEREFERENCE record;
    record.Header = {TN_CORE_DEREFERENCE_COOKIE, type};
    std::size_t i = 0;
    for (const std::uint32_t page : pages) {
        record.Pages[i++] = page;
    }
    return record;
}

class DereferenceTest : public ::testing::Test {
protected:
    // The lock must exist before any parse enters it.
    void SetUp() override { ASSERT_EQ(m_Lock.Create(), ERROR_SUCCESS); }
    DWORD Parse(const TN_CORE_DEREFERENCE_HEADER* record) {
        return TnParseDereferenceBuffer(record, &m_Pages, &m_Lock, kBlocksPerPage);
    }
    FakePageReferences m_Pages;
    CTarnixCritical m_Lock;
};

// The 5 after the zero is never lowered, and each type gets its own weight. For example, type 4
// with 64 blocks per page expects 73 for both page 7 and page 9.
TEST_F(DereferenceTest, DumpListsLowerTheirPagesByTheTypesWeightUpToTheFirstZero) {
    struct Case {
        std::uint32_t type;
        std::uint32_t weight;
    };
    for (const Case c : {Case{2, kBlocksPerPage + 6}, Case{3, kBlocksPerPage + 5}, Case{4, kBlocksPerPage + 9}}) {
        SCOPED_TRACE(c.type);
        m_Pages.Calls.clear();
        const TN_CORE_INLINE_DEREFERENCE record = DumpRecord(c.type, {7, 9, 0, 5});
        EXPECT_EQ(Parse(&record.Header), ERROR_SUCCESS);
        const std::vector<TN_CORE_DEREFERENCE_ENTRY> expected{{7, static_cast<std::int32_t>(c.weight)},
                                                              {9, static_cast<std::int32_t>(c.weight)}};
        EXPECT_EQ(m_Pages.Calls, expected);
    }
}

// The 2500 entries cross the lock slicing after indices 0, 1000 and 2000, and their counts cycle
// 1, 2, 3. The second entry (page 101) fails, yet every entry must still be called, in order, and
// the parse must report success.
TEST_F(DereferenceTest, PageListLowersEveryEntryEvenPastAFailure) {
    std::vector<TN_CORE_DEREFERENCE_ENTRY> entries;
    for (std::uint32_t i = 0; i < 2500; ++i) {
        entries.push_back({100 + i, static_cast<std::int32_t>(1 + i % 3)});
    }
    m_Pages.FailingPage = 101;
    std::unique_ptr<TN_CORE_PAGE_DEREFERENCE_LIST> list(
        TN_CORE_PAGE_DEREFERENCE_LIST::Make(entries.data(), static_cast<std::uint32_t>(entries.size())));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Parse(&list->Header), ERROR_SUCCESS);
    EXPECT_EQ(m_Pages.Calls, entries);
}

// Cookie and type are checked before anything is lowered, so Calls stays empty until the failing
// list {7, 9, 11}. There, 7 succeeds, 9 fails and 11 is never reached.
TEST_F(DereferenceTest, RejectsWhatIsNotARecord) {
    TN_CORE_INLINE_DEREFERENCE badCookie = DumpRecord(3, {7});
    badCookie.Header.Cookie = 0;
    const TN_CORE_INLINE_DEREFERENCE badType = DumpRecord(5, {7});
    m_Pages.FailingPage = 9;
    const TN_CORE_INLINE_DEREFERENCE failing = DumpRecord(2, {7, 9, 11});
    EXPECT_EQ(Parse(nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(Parse(&badCookie.Header), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Parse(&badType.Header), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(m_Pages.Calls.empty());
    EXPECT_EQ(Parse(&failing.Header), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Pages.Calls.size(), 2u) << "a dump list stops at its first failure";
}

// Recorded contexts pass through the thread: records applied in log order,
// each page's reservation dropped, and every context back in the pool, a
// context with a broken record too.
class DereferenceThreadTest : public DereferenceTest, public CTarnixFlushContextEvents {
protected:
    // The pool reports its events to this fixture. Its recorded handler pushes onto the same queue
    // the thread waits on.
    void SetUp() override {
        DereferenceTest::SetUp();
        ASSERT_EQ(m_Queue.Create(), ERROR_SUCCESS);
        ASSERT_EQ(m_Contexts.Create(this, 4096), ERROR_SUCCESS);
    }
    void OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT*) override {}
    void OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) override { m_Queue.Push(&context->Links); }
    void OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT*, DWORD) override { ADD_FAILURE() << "no write fails here"; }

    CTarnixWorkQueue m_Queue;
    CTarnixFlushContexts m_Contexts;
};

// Each turn allocates the next context ahead, releases the one handed over, and writes it; Written
// reports it as recorded, which queues it for the thread. Pages 50 to 89 are handed over, and 90
// stays ahead. By page mod 3: 0 gets a heap list, 1 an inline type 4 dump, 2 a broken cookie.
// Example: page 52 expects {32, 73} then {52, 1}, while page 50 expects only {50, 1}.
TEST_F(DereferenceThreadTest, AppliesRecordsInLogOrderAndRecyclesEveryContext) {
    // A 10 ms wait lets the idle thread notice Stop soon after the queue empties.
    CTarnixDereferenceThread thread(&m_Queue, &m_Contexts, &m_Pages, &m_Lock, kBlocksPerPage, 10);
    ASSERT_EQ(thread.Start(), ERROR_SUCCESS);

    std::vector<TN_CORE_DEREFERENCE_ENTRY> expected;
    TN_CORE_FLUSH_CONTEXT* ahead = nullptr;
    ASSERT_EQ(m_Contexts.Allocate({50, 49, 1, 0}, 0, &ahead), ERROR_SUCCESS);
    for (std::uint32_t page = 51; page <= 90; ++page) {
        TN_CORE_FLUSH_CONTEXT* handed = ahead;
        ASSERT_EQ(m_Contexts.Allocate({page, page - 1, page, 0}, 5000, &ahead), ERROR_SUCCESS);
        if (handed->Page % 3 == 0) {
            const TN_CORE_DEREFERENCE_ENTRY entries[] = {{handed->Page - 10, 2}};
            handed->DereferenceRecord = &TN_CORE_PAGE_DEREFERENCE_LIST::Make(entries, 1)->Header;
            expected.push_back(entries[0]);
        } else if (handed->Page % 3 == 1) {
            handed->InlineRecord = DumpRecord(4, {handed->Page - 20});
            handed->DereferenceRecord = &handed->InlineRecord.Header;
            expected.push_back({handed->Page - 20, static_cast<std::int32_t>(kBlocksPerPage + 9)});
        } else {
            handed->InlineRecord = DumpRecord(4, {handed->Page - 20});
            handed->InlineRecord.Header.Cookie = 0;  // broken: nothing lowered
            handed->DereferenceRecord = &handed->InlineRecord.Header;
        }
        expected.push_back({handed->Page, 1});
        m_Contexts.Release(handed);
        TN_CORE_FLUSH_CONTEXT* written = nullptr;
        ASSERT_EQ(m_Contexts.TakeNextToWrite(0, &written), ERROR_SUCCESS);
        m_Contexts.Written(written, ERROR_SUCCESS);
    }
    // Stop returns only after the queue drains, so every pushed context has been processed before
    // Calls is read.
    ASSERT_EQ(thread.Stop(), ERROR_SUCCESS);
    EXPECT_EQ(m_Pages.Calls, expected);
    EXPECT_EQ(m_Contexts.FreeCount(), TN_CORE_FLUSH_CONTEXTS - 1);  // all but the one allocated ahead
}

// With chain holds a recorded page keeps its reservation; a page whose
// superblock was written lets go of the pages older than its floor, in log
// order, and no others.
TEST_F(DereferenceThreadTest, ChainHoldsKeepReservationsUntilASuperblockMovesTheFloor) {
    CTarnixChainHolds holds;
    CTarnixDereferenceThread thread(&m_Queue, &m_Contexts, &m_Pages, &m_Lock, kBlocksPerPage, 10, &holds);
    ASSERT_EQ(thread.Start(), ERROR_SUCCESS);
    struct Step {
        std::uint32_t Page;
        bool Superblock;
        std::uint64_t Floor;
    };
    // Time stamps equal page numbers here.
    const Step steps[] = {{60, false, 0}, {61, false, 0}, {62, true, 61}, {63, false, 0},
                          {64, true, 60},  {65, true, 64}, {66, false, 0}};
    TN_CORE_FLUSH_CONTEXT* ahead = nullptr;
    ASSERT_EQ(m_Contexts.Allocate({60, 59, 60, 0}, 0, &ahead), ERROR_SUCCESS);
    for (const Step& step : steps) {
        TN_CORE_FLUSH_CONTEXT* handed = ahead;
        ASSERT_EQ(m_Contexts.Allocate({step.Page + 1, step.Page, step.Page + 1, 0}, 5000, &ahead), ERROR_SUCCESS);
        // The floor is set before Release and the superblock flag before Written, because Process
        // reads both once the context is queued.
        handed->ChainFloor = step.Floor;
        m_Contexts.Release(handed);
        TN_CORE_FLUSH_CONTEXT* written = nullptr;
        ASSERT_EQ(m_Contexts.TakeNextToWrite(0, &written), ERROR_SUCCESS);
        written->SuperblockWritten = step.Superblock;
        m_Contexts.Written(written, ERROR_SUCCESS);
    }
    ASSERT_EQ(thread.Stop(), ERROR_SUCCESS);
    // 62's superblock frees 60; 64's floor lies behind (nothing); 65's frees 61..63.
    const std::vector<TN_CORE_DEREFERENCE_ENTRY> expected{{60, 1}, {61, 1}, {62, 1}, {63, 1}};
    EXPECT_EQ(m_Pages.Calls, expected);
    EXPECT_EQ(holds.Count(), 3u);  // 64, 65, 66
    EXPECT_EQ(holds.ReleaseAll(), (std::vector<std::uint32_t>{64, 65, 66}));
}

// A reader found the page in the flush queue and copies it without a lock
// while the dereference thread takes the recorded context: the page stays
// whole until the reader lets go, and only then is the context free.
TEST_F(DereferenceThreadTest, AReaderHoldingTheContextReadsThePageAfterItsDereference) {
    // The thread is never started. Process is called directly, so the test controls when the
    // dereference happens relative to the reader.
    CTarnixDereferenceThread thread(&m_Queue, &m_Contexts, &m_Pages, &m_Lock, kBlocksPerPage, 10);
    TN_CORE_FLUSH_CONTEXT* handed = nullptr;
    TN_CORE_FLUSH_CONTEXT* ahead = nullptr;
    ASSERT_EQ(m_Contexts.Allocate({70, 69, 70, 0}, 0, &handed), ERROR_SUCCESS);
    ASSERT_EQ(m_Contexts.Allocate({71, 70, 71, 0}, 0, &ahead), ERROR_SUCCESS);
    const std::vector<std::uint8_t> image(m_Contexts.PageSize(), 0xA5);
    std::memcpy(handed->Buffer, image.data(), image.size());
    m_Contexts.Release(handed);

    // FindPage returns the still-queued context and counts the reader as a holder, so the thread's
    // DropHolder later does not free it.
    TN_CORE_FLUSH_CONTEXT* reader = m_Contexts.FindPage(70);
    ASSERT_EQ(reader, handed);
    TN_CORE_FLUSH_CONTEXT* written = nullptr;
    ASSERT_EQ(m_Contexts.TakeNextToWrite(0, &written), ERROR_SUCCESS);
    m_Contexts.Written(written, ERROR_SUCCESS);
    TN_LIST_ENTRY* recorded = nullptr;
    // Popping by hand mirrors what Run does before it calls Process.
    ASSERT_EQ(m_Queue.TimeWaitPop(0, &recorded), ERROR_SUCCESS);
    ASSERT_EQ(TN_CORE_FLUSH_CONTEXT::FromLinks(recorded), handed);
    const std::uint32_t freeBefore = m_Contexts.FreeCount();

    // Page 70 is still lowered at once; only the context's return to the pool waits for the
    // reader.
    thread.Process(handed);
    EXPECT_EQ(m_Pages.Calls, (std::vector<TN_CORE_DEREFERENCE_ENTRY>{{70, 1}}));
    EXPECT_EQ(m_Contexts.FreeCount(), freeBefore) << "the reader still holds the context";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), reader->Buffer)) << "the page changed under its reader";

    // The last holder lets go here, so the context becomes free and its buffer is zeroed.
    m_Contexts.DropHolder(reader);
    EXPECT_EQ(m_Contexts.FreeCount(), freeBefore + 1);
    EXPECT_TRUE(std::all_of(handed->Buffer, handed->Buffer + image.size(), [](std::uint8_t b) { return b == 0; }))
        << "a free context's page is zero";
}

// Expects the smallest non-zero timestamp among the four, with zero meaning none. So {50, 0, 49,
// 30} gives 30, and {50, 60, 0, 0} gives 50 because the page's own timestamp is the older one.
TEST(LogChainFloor, IsTheOldestNamedTimestampIgnoringNone) {
    struct Case {
        std::uint64_t Page, VMap, Data, LU, Floor;
    };
    for (const Case c : {Case{50, 0, 0, 0, 50}, Case{50, 40, 45, 42, 40}, Case{50, 0, 49, 30, 30},
                         Case{50, 60, 0, 0, 50}}) {
        EXPECT_EQ(TnLogChainFloor(c.Page, c.VMap, c.Data, c.LU), c.Floor) << c.Page << " " << c.VMap << " " << c.LU;
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
