// The recovery parts against a fake host and a page space kept in memory:
// the lists an open loads (what a listed snapshot that does not read
// makes of the open), which maps it finds outdated, and what the map
// replay makes of a log with a lost or damaged page.
#include "engine/core/open/recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/format/list_blocks.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/memory_log_test_support.h"
#include "engine/space/space_stub_test_support.h"

using namespace CTarnixCoreOld;

namespace {

using Log = CTarnixMemoryLog;
constexpr std::uint64_t kDevice = Log::kDevice;
constexpr std::uint32_t kBlock = Log::kBlock;
constexpr std::uint32_t kPage = Log::kPage;

// Pages kept whole in memory; a page not there does not read. Reads ahead
// complete on a thread of their own, as the space's do.
class MemorySpace final : public CTarnixSpaceStub {
public:
    ~MemorySpace() override {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (std::thread& thread : m_Threads) {
            thread.join();
        }
    }
    std::uint8_t* Page(std::uint32_t page) {
        std::vector<std::uint8_t>& bytes = m_Pages[page];
        bytes.resize(kPage, 0);
        return bytes.data();
    }
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset, std::uint32_t,
                   std::uint32_t) override {
        const auto found = m_Pages.find(page);
        if (found == m_Pages.end() || offset + length > kPage) {
            return ERROR_READ_FAULT;
        }
        std::memcpy(buffer, found->second.data() + offset, length);
        return ERROR_SUCCESS;
    }
    DWORD ReadPageAsync(std::uint32_t page, void* buffer, std::uint32_t size, std::uint32_t,
                        TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t) override {
        const DWORD error = ReadPage(page, buffer, size, 0, size, 0);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Threads.emplace_back([=] { routine(context, size, error); });
        return ERROR_SUCCESS;
    }
    void Remove(std::uint32_t page) { m_Pages.erase(page); }

private:
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_Pages;
    std::mutex m_Lock;
    std::vector<std::thread> m_Threads;
};

// A host whose snapshot map pages answer what a test sets; new UIDs count up from 500.
class FakeHost final : public CTarnixRecoveryHost {
public:
    DWORD CreateVirtualMap(std::uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD MakeLUMap(std::uint32_t, std::uint64_t, std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>*,
                    Tarnix::CTarnixSnapshotDiffContainer*) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD ReadSnapshotInfo(TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) override {
        const auto found = SnapshotPages.find(snapshot->PageIndex);
        return found != SnapshotPages.end() ? found->second : ERROR_READ_FAULT;
    }
    void GenerateSnapshotUID(std::uint32_t, std::uint32_t* uid) override { *uid = m_NextUid++; }
    DWORD IncrementPageReferences(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD DereferenceLogPage(std::uint32_t, std::uint32_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD OpenHashDB(const TN_HASHDB_GEOMETRY*) override { return ERROR_NOT_SUPPORTED; }
    std::pair<std::uint32_t, std::uint64_t> VirtualMapReplayStart() const override { return {0, 0}; }
    void SetPublishedLUDumpFloor(std::uint64_t) override {}
    bool CheckOpenMaps(bool) override { return true; }
    std::int32_t ReportProgress(std::uint8_t, std::uint64_t, std::uint64_t) override { return 0; }
    bool IsCanceled() override { return false; }

    std::map<std::uint32_t, DWORD> SnapshotPages;  // map page -> what reading it answers

private:
    std::uint32_t m_NextUid = 500;
};

class RecoveryTest : public ::testing::Test {
protected:
    TN_RECOVERY_SCOPE Scope() {
        TN_RECOVERY_SCOPE scope;
        scope.Space = &m_Space;
        scope.DeviceId = kDevice;
        scope.Geometry = Log::Geometry();
        scope.State = &m_State;
        scope.ReadOnly = &m_ReadOnly;
        scope.Files = &m_Files;
        scope.LUs = &m_LUs;
        scope.SnapshotCount = &m_Snapshots;
        scope.VirtualMap = &m_VirtualMap;
        return scope;
    }
    // The lists in the root page (page 1, which carries no log page header):
    // the LU list at slot 1, the snapshot list at slot 2.
    void PutLists(const std::vector<TN_CORE_LU_LIST_RECORD>& lus, const std::vector<TN_CORE_SS_LIST_RECORD>& snapshots) {
        ASSERT_EQ(ERROR_SUCCESS, TnEncodeLUList(lus, m_Space.Page(1) + kBlock, kBlock));
        ASSERT_EQ(ERROR_SUCCESS, TnEncodeSSList(snapshots, m_Space.Page(1) + 2 * kBlock, kBlock));
        m_State.LastLUListAddress = PAGE_ADDRESS{1, 1, 0};
        m_State.LastLUListBlocks = 1;
        m_State.LastSSListAddress = PAGE_ADDRESS{1, 2, 0};
        m_State.LastSSListBlocks = 1;
    }

    MemorySpace m_Space;
    FakeHost m_Host;
    TN_CORE_LOG_STATE m_State;
    bool m_ReadOnly = false;
    CTarnixDeviceFiles m_Files;
    TN_CORE_LU_TABLE m_LUs;
    std::uint32_t m_Snapshots = 0;
    Tarnix::CTarnixMapContainerVirtual m_VirtualMap;
};

TEST_F(RecoveryTest, AListedSnapshotWhoseMapPageDoesNotReadIsDamageButLackOfMemoryIsNot) {
    struct Case {
        const char* Name;
        DWORD Read;      // what reading the snapshot's map page answers
        DWORD Expected;  // what loading the lists answers
    };
    // Without the snapshot the LU's map would take the blocks it did not
    // change from nowhere: the open must not go on.
    const Case cases[] = {
        {"the page reads", ERROR_SUCCESS, ERROR_SUCCESS},
        {"the page is no snapshot map page", ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"the page does not read", ERROR_READ_FAULT, ERROR_INVALID_DATA},
        {"memory is short", ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();
        }
        m_Snapshots = 0;
        PutLists({{0, 7, 1000, 20, 50}}, {{0, 0, 30, {}}});
        m_Host.SnapshotPages = {{30, c.Read}};
        CTarnixRecovery recovery(&m_Host, Scope());
        EXPECT_EQ(c.Expected, recovery.LoadLists());
        ASSERT_TRUE(m_LUs[0].InUse);
        EXPECT_EQ(1000u, m_LUs[0].SizeInBlocks.load());
        if (c.Expected == ERROR_SUCCESS) {
            ASSERT_EQ(1u, m_LUs[0].Snapshots.size());
            EXPECT_EQ(1u, m_Snapshots);
            EXPECT_NE(0u, m_LUs[0].Snapshots[0]->Uid) << "a listed snapshot without a UID gets one";
        }
    }
}

TEST_F(RecoveryTest, ListEntriesThatDoNotFitAreRefusedOrLeftOut) {
    struct Case {
        const char* Name;
        std::vector<TN_CORE_LU_LIST_RECORD> LUs;
        std::vector<TN_CORE_SS_LIST_RECORD> Snapshots;
        DWORD Expected;
        std::size_t SnapshotsOfLU0;
    };
    const Case cases[] = {
        {"an LU listed twice", {{0, 7, 1000, 20, 50}, {0, 8, 2000, 21, 51}}, {}, ERROR_INVALID_DATA, 0},
        {"an LU beyond the table", {{TN_CORE_MAX_LUNS, 7, 1000, 20, 50}}, {}, ERROR_INVALID_DATA, 0},
        // A snapshot the list cannot place is left out, as it always was.
        {"a snapshot of an LU not in use", {{0, 7, 1000, 20, 50}}, {{3, 0, 30, {}}}, ERROR_SUCCESS, 0},
        {"a snapshot without a map page", {{0, 7, 1000, 20, 50}}, {{0, 0, 0, {}}}, ERROR_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();
        }
        PutLists(c.LUs, c.Snapshots);
        m_Host.SnapshotPages = {{30, ERROR_SUCCESS}};
        CTarnixRecovery recovery(&m_Host, Scope());
        EXPECT_EQ(c.Expected, recovery.LoadLists());
        EXPECT_EQ(c.SnapshotsOfLU0, m_LUs[0].Snapshots.size());
    }
}

TEST_F(RecoveryTest, AListInALogPageThatDoesNotCheckOutIsDamage) {
    ASSERT_EQ(ERROR_SUCCESS, TnEncodeLUList({{0, 7, 1000, 20, 50}}, m_Space.Page(5) + kBlock, kBlock));
    m_State.LastLUListAddress = PAGE_ADDRESS{5, 1, 0};
    m_State.LastLUListBlocks = 1;
    // Page 5 carries no log page header: the list in it cannot be trusted.
    CTarnixRecovery recovery(&m_Host, Scope());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), recovery.LoadLUList());
    EXPECT_FALSE(m_LUs[0].InUse);
}

TEST_F(RecoveryTest, MapsWhoseDumpsAreOlderThanTheLastDataPageAreOutdated) {
    struct Case {
        const char* Name;
        std::uint64_t LUDump;
        std::uint64_t VMapDump;
        bool LUsOutdated;
        bool VMapOutdated;
    };
    // The last data page was written at time stamp 80.
    const Case cases[] = {
        {"both dumped after it", 90, 90, false, false},
        {"both dumped at it", 80, 80, false, false},
        {"the LU map before it", 70, 90, true, false},
        {"the virtual map before it", 90, 70, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();
        }
        ASSERT_EQ(ERROR_SUCCESS, m_LUs[2].Place(7, 1000, 20, c.LUDump));
        m_State.LastDataPage = 40;
        m_State.LastDataPageTimestamp = 80;
        m_State.LastVMapDumpTimestamp = c.VMapDump;
        CTarnixRecovery recovery(&m_Host, Scope());
        recovery.FindOutdatedMaps();
        EXPECT_EQ(c.LUsOutdated, recovery.LUMapsOutdated());
        EXPECT_EQ(c.LUsOutdated, m_LUs[2].MapChanged) << "an outdated LU map is dumped again";
        EXPECT_EQ(c.VMapOutdated, recovery.VMapOutdated());
        EXPECT_EQ(c.LUsOutdated || c.VMapOutdated, recovery.Rebuilt(false));
        EXPECT_TRUE(recovery.Rebuilt(true)) << "a rebuild asked for is one";
    }
}

// A data page of the log as the writer seals it, its block table holding `descriptors` entries.
void PutDataPage(MemorySpace* space, std::uint32_t page, std::uint64_t timestamp, std::uint32_t prev,
                 std::uint32_t next, std::uint32_t descriptors = 0) {
    Log::Write({.Index = page, .Timestamp = timestamp, .Prev = prev, .Next = next, .Descriptors = descriptors},
               space->Page(page));
}

TEST_F(RecoveryTest, AReplayBridgesALostPageButRefusesALogItCannotFollow) {
    struct Case {
        const char* Name;
        std::function<void(MemorySpace*)> Damage;
        DWORD Expected;
        bool LostRecords;  // the maps may miss what a lost page recorded
    };
    // The log 10 -> 11 -> 12 -> 13 of data pages (time stamps 100..103);
    // the replay runs up to page 14, where the next page goes.
    const Case cases[] = {
        {"the whole log", [](MemorySpace*) {}, ERROR_SUCCESS, false},
        {"a lost data page that the next page names", [](MemorySpace* s) { s->Remove(11); }, ERROR_SUCCESS, true},
        {"a lost page that nothing continues",
         [](MemorySpace* s) {
             s->Remove(11);
             s->Remove(12);
         },
         ERROR_INVALID_DATA, false},
        {"a block table that does not fit its page",
         [](MemorySpace* s) { PutDataPage(s, 12, 102, 11, 13, kPage / TN_PAGE_BLOCK_DESCRIPTOR_SIZE); },
         ERROR_INVALID_DATA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemorySpace space;
        for (std::uint32_t i = 0; i < 4; ++i) {
            PutDataPage(&space, 10 + i, 100 + i, i == 0 ? 0 : 9 + i, 11 + i);
        }
        c.Damage(&space);
        TN_MAP_REPLAY_SCOPE scope;
        scope.Space = &space;
        scope.DeviceId = kDevice;
        scope.Geometry = Scope().Geometry;
        scope.ScanEnd = 64;
        scope.LUs = &m_LUs;
        scope.VirtualMap = &m_VirtualMap;
        CTarnixMapReplay replay(scope);
        EXPECT_EQ(c.Expected, replay.Replay(10, 14, true));
        EXPECT_EQ(c.LostRecords, replay.LostRecords());
    }
}

}  // namespace
