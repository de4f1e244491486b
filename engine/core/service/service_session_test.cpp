// The service session's log walk over a log kept in memory: which pages it
// takes as good, where it stops, and what the service state lets through.
#include "engine/core/service/service_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/log/memory_log_test_support.h"

using namespace CTarnixCoreOld;

namespace {

using Log = CTarnixMemoryLog;
using LogPage = Log::LogPage;

// The session's host over a log kept in memory.
class FakeHost final : public CTarnixServiceHost {
public:
    // The memory log supplies the geometry, so block size and page layout match the pages the test
    // puts.
    const TN_CORE_GEOMETRY& ServiceGeometry() const override { return m_Geometry; }
    // Page reads and the header check both go to the in-memory log, so the session sees exactly
    // the pages a test put, replaced, removed or tore.
    DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) override {
        return Pages.ReadLogPage(page, buffer, length, offset);
    }
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) override {
        return Pages.CheckPageConsistency(header, version);
    }
    bool IsWorking() const override { return Working; }
    bool IsReadOnlyDevice() const override { return ReadOnly; }
    // Only the page is recorded, so a test can see where SetLogPosition moved the log; the header
    // is ignored.
    void MoveLogPosition(std::uint32_t page, const std::uint8_t*) override { Position = page; }
    // With no virtual map and zero entries, these tests never reach the entry checks.
    Tarnix::CTarnixMapContainerVirtual* ServiceVirtualMap() override { return nullptr; }
    std::uint64_t VirtualMapEntries() const override { return 0; }

    Log Pages;
    bool Working = false;
    bool ReadOnly = false;
    std::uint32_t Position = 0;

private:
    TN_CORE_GEOMETRY m_Geometry = Log::Geometry();
};

// Pages 10..13, written in that order.
void PutLog(Log* log) {
    // Page 10+i gets timestamp 100+i, Prev 9+i and Next 11+i; for example page 11 has timestamp
    // 101, Prev 10 and Next 12, so each page names its neighbours and timestamps rise along the
    // chain.
    for (std::uint32_t i = 0; i < 4; ++i) {
        log->Put({10 + i, 100 + i, 9 + i, 11 + i});
    }
}

TEST(ServiceSession, TheWalkTakesTheGoodPagesOfTheLogAndPassesOverBadOnesWithinItsTolerance) {
    struct Case {
        const char* What;
        std::vector<LogPage> Changed;  // over pages 10..13
        std::uint32_t Removed;         // 0: none
        std::uint32_t Stop;
        std::uint32_t Tolerance;
        std::vector<std::uint32_t> Visited;
        std::uint32_t BadPages;
        bool ReachedStop;
    };
    // Each case starts its walk at page 10, and page 0 is never put, so a Stop of 0 is never
    // reached. With page 12 removed and tolerance 1, the bad page leads on to 13, which counts as
    // good even though its Prev names 12, because a bad page lay between; with tolerance 0 the
    // same gap ends the walk at 11. Page 13 with timestamp 50 is older than 102, and page 12 with
    // Prev 5 does not name 11, so each of those ends the walk before that page.
    const Case cases[] = {
        {"to the end of the log", {}, 0, 0, 1, {10, 11, 12, 13}, 0, false},
        {"to the stop page", {}, 0, 12, 1, {10, 11, 12}, 0, true},
        {"over a page that does not read", {}, 12, 0, 1, {10, 11, 13}, 1, false},
        {"not over more bad pages than tolerated", {}, 12, 0, 0, {10, 11}, 0, false},
        {"not onto an older page", {{13, 50, 12, 14}}, 0, 0, 0, {10, 11, 12}, 0, false},
        {"not onto a page that does not name the page before", {{12, 102, 5, 13}}, 0, 0, 0, {10, 11}, 0, false},
        {"not onto a page that ends a replay early",
         {{.Index = 11, .Timestamp = 101, .Prev = 10, .Next = 12, .LastConsistent = 11}}, 0, 0, 0, {10}, 0, false},
    };
    // Each case gets a fresh host and session, so no log, position or timestamp carries over from
    // the case before.
    for (const Case& c : cases) {
        FakeHost host;
        CTarnixServiceSession session(&host);
        PutLog(&host.Pages);
        // A changed page is put under an index PutLog already used, and the cases expect it to
        // replace that page.
        for (const LogPage& page : c.Changed) {
            host.Pages.Put(page);
        }
        if (c.Removed != 0) {
            host.Pages.Remove(c.Removed);
        }
        std::vector<std::uint32_t> visited;
        CTarnixServiceSession::ServiceWalk walk;
        // Bad pages and an early end still return ERROR_SUCCESS; the outcome is reported only
        // through `visit` and `walk`.
        ASSERT_EQ(ERROR_SUCCESS,
                  session.WalkServiceLog(
                      "walk", 10, c.Stop, c.Tolerance,
                      [&](std::uint32_t page, const std::uint8_t*) { visited.push_back(page); }, &walk))
            << c.What;
        EXPECT_EQ(c.Visited, visited) << c.What;
        // Every case visits at least page 10, so back() is defined and LastGood is the last page
        // visited.
        EXPECT_EQ(c.Visited.back(), walk.LastGood) << c.What;
        EXPECT_EQ(c.BadPages, walk.BadPages) << c.What;
        EXPECT_EQ(c.ReachedStop, walk.ReachedStop) << c.What;
    }
}

TEST(ServiceSession, AHeaderIsHandedOutOnlyWhenItReadsAsALogPage) {
    FakeHost host;
    CTarnixServiceSession session(&host);
    PutLog(&host.Pages);
    // Page 20 carries a foreign cookie and page 21 is torn, so neither may be handed out, and page
    // 22 is never put.
    host.Pages.Put({.Index = 20, .Timestamp = 120, .Prev = 13, .Next = 21, .Cookie = 0x1234});  // not a log page's
    host.Pages.Put({21, 121, 20, 22});
    host.Pages.Tear(21);  // its seal does not hold
    CTarnixBuffer block;
    std::uint32_t version = 0;
    // A good header comes back as exactly one block, with the current header version.
    EXPECT_EQ(ERROR_SUCCESS, session.ReadCheckedHeader(11, &block, &version));
    EXPECT_EQ(Log::kBlock, block.Size());
    EXPECT_EQ(TN_PAGE_HEADER_VERSION, version);
    // Unwritten pages, the foreign page and the torn page all answer ERROR_INVALID_DATA, not some
    // other error.
    for (const std::uint32_t page : {0u, 1u, 20u, 21u, 22u}) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), session.ReadCheckedHeader(page, &block, &version)) << page;
    }
}

// Before Enter, the answers come from the host: RequireOpenedDevice needs Working,
// RequireNoLogWriter needs Working and ReadOnly, and RequireServiceState fails whatever the host
// says.
TEST(ServiceSession, TheServiceStateLetsThroughOnlyWhatItAllows) {
    FakeHost host;
    CTarnixServiceSession session(&host);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireServiceState("op"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireOpenedDevice("op"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireNoLogWriter("op"));
    host.Working = true;
    EXPECT_EQ(ERROR_SUCCESS, session.RequireOpenedDevice("op"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireNoLogWriter("op"));
    host.ReadOnly = true;
    EXPECT_EQ(ERROR_SUCCESS, session.RequireNoLogWriter("op"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireServiceState("op"));

    // The record points at a string on this stack frame; Enter must not keep that pointer, only
    // the plain fields.
    TN_CORE_CREATE_PARAMETERS record{};
    const wchar_t directory[] = L"dir";
    record.Directory = directory;
    record.StartPageIndex = 12;
    // The superblock time stamp 103 becomes the newest seen.
    session.Enter(record, 103);
    EXPECT_EQ(ERROR_SUCCESS, session.RequireServiceState("op"));
    EXPECT_EQ(nullptr, session.Record().Directory);  // the host's string is not kept
    EXPECT_EQ(12u, session.Record().StartPageIndex);

    // A position set at a page counts the page as seen, never lowering the newest.
    PutLog(&host.Pages);
    CTarnixBuffer block;
    std::uint32_t version = 0;
    ASSERT_EQ(ERROR_SUCCESS, session.ReadCheckedHeader(11, &block, &version));
    // Page 11's timestamp is 101, below 103, so the position moves but the newest stays 103.
    session.SetLogPosition(11, block.Bytes());
    EXPECT_EQ(11u, host.Position);
    EXPECT_EQ(103u, session.NewestTimestamp());
    // Page 30's timestamp is 200, above 103, so setting the position there raises the newest to
    // 200.
    host.Pages.Put({30, 200, 13, 31});
    ASSERT_EQ(ERROR_SUCCESS, session.ReadCheckedHeader(30, &block, &version));
    session.SetLogPosition(30, block.Bytes());
    EXPECT_EQ(200u, session.NewestTimestamp());
    // After Leave the session rejects service operations again, as it did before Enter.
    session.Leave();
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_STATE), session.RequireServiceState("op"));
}

}  // namespace
