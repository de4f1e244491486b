// The crash harness against a live engine (no crash): the writer's journal
// matches what the device holds, nothing it did not journal reaches the
// device, and the check finds lost and damaged blocks planted behind the
// journal's back. Then the crash commands themselves on a device whose page
// space is capped, so that their crashes hit a space that reuses pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "crash_check.h"
#include "crash_journal.h"
#include "crash_setup.h"
#include "crash_workload.h"
#include "device_info.h"
#include "storage_host.h"

extern char** environ;

namespace {

using namespace StorageHost::Crash;

constexpr std::uint64_t kSeed = 0xC0FFEE;

// Takes `accept` events, then refuses every one.
class RefusingJournal final : public JournalSink {
public:
    explicit RefusingJournal(std::size_t accept) : m_Accept(accept) {}
    bool Record(const JournalEvent& event) override {
        if (Events.size() == m_Accept) {
            return false;
        }
        Events.push_back(event);
        return true;
    }
    std::vector<JournalEvent> Events;

private:
    std::size_t m_Accept;
};

class CrashHarness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, CreateTarnixCoreObjectOld(&m_Core));
        ASSERT_NE(nullptr, m_Core);
        TN_CORE_CREATE_PARAMETERS p = m_Device.NewDevice(m_Geometry, false);
        ASSERT_EQ(0u, m_Core->CreateEx(&p));
        m_BlockSize = p.BlockSize;
    }
    void TearDown() override { DestroyTarnixCoreObjectOld(m_Core); }

    WorkloadOptions Options() const {
        WorkloadOptions options;
        options.Seed = kSeed;
        options.Choices = 7;
        options.FirstGeneration = 100;
        options.WritableBlocks = WritableBlocks(m_Geometry);
        return options;
    }

    // The oracle of every event so far, with all of them durable: with no
    // write in flight the device must hold exactly the last generation
    // journaled for each LBA.
    DeviceOracle Settled(const std::vector<JournalEvent>& events) const {
        DeviceOracle oracle(m_Geometry.SizeInBlocks);
        EXPECT_TRUE(Replay(events, events.size(), &oracle));
        oracle.Durable();
        return oracle;
    }

    CheckReport Check(const DeviceOracle& oracle, std::vector<ContentKey>* observed = nullptr) const {
        std::vector<ContentKey> ignored;
        return CheckBlocks(m_Core, m_BlockSize, *oracle.Find(0), observed != nullptr ? observed : &ignored);
    }

    void WriteBlock(std::uint64_t lba, std::uint64_t generation, std::uint64_t contentLba) {
        std::vector<std::uint8_t> block(m_BlockSize);
        FillBlock(block, {kSeed, contentLba, generation});
        ASSERT_EQ(0u, m_Core->MultiWrite(0, lba, block.data(), 1));
    }

    void WriteJournaled(std::uint64_t lba, std::uint64_t generation) {
        m_Journal.Record(JournalEvent::OfWrite(lba, 1, generation));
        WriteBlock(lba, generation, lba);
    }

    void Flush() {
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(0u, m_Core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        m_Journal.Record(JournalEvent::Of(EventKind::Flushed));
    }

    std::vector<JournalEvent> Events() const { return m_Journal.Prefix(m_Journal.Size()); }

    // The LUs `m_Core` lists, each judged whole against `oracle`; they go
    // into `*lus` for what a test checks besides.
    void ExpectLusMatch(const DeviceOracle& oracle, std::vector<LuSize>* lus) {
        std::uint32_t blockSize = 0;
        std::string problem;
        ASSERT_EQ(0u, OpenedState(m_Core, &blockSize, lus, &problem)) << problem;
        EXPECT_EQ("", oracle.JudgeLus(*lus));
        for (const LuSize& lu : *lus) {
            std::vector<ContentKey> observed;
            const CheckReport report = CheckLu(m_Core, blockSize, lu.Lun, lu.Blocks, *oracle.Find(lu.Lun), &observed);
            EXPECT_TRUE(report.Passed()) << "LU " << lu.Lun << ": " << (report.Problems.empty() ? "" : report.Problems[0]);
            EXPECT_EQ(lu.Blocks, report.Blocks);
        }
    }

    tn_test::ScratchDir m_Dir{"crash-harness-"};
    StorageHost::HostDevice m_Device{m_Dir.Path()};
    StorageHost::Geometry m_Geometry = TestGeometry(Ops::Writes, kTestSegmentPages, 0);
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_BlockSize = 0;
    MemoryJournal m_Journal;
};

TEST_F(CrashHarness, TheJournalMatchesTheDevice) {
    WorkloadOptions options = Options();
    options.FillFirst = true;
    options.Requests = 300;
    options.FlushOneIn = 16;
    const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, options, m_Journal);
    ASSERT_EQ(0u, result.Error) << result.Step;
    const std::vector<JournalEvent> events = Events();

    std::uint64_t writes = 0;
    std::uint64_t flushes = 0;
    std::uint64_t expected = options.FirstGeneration;
    for (const JournalEvent& event : events) {
        if (event.Kind == EventKind::Write) {
            ++writes;
            EXPECT_EQ(expected++, event.Generation);
            EXPECT_LE(event.Lba + event.Blocks, options.WritableBlocks);
            EXPECT_LE(event.Blocks, options.MaxRequestBlocks);
        }
        flushes += event.Kind == EventKind::Flushed ? 1 : 0;
    }
    EXPECT_EQ(result.Writes, writes);
    EXPECT_EQ(result.Flushes, flushes);
    EXPECT_GT(flushes, 0u);
    EXPECT_EQ(expected, result.NextGeneration);

    std::vector<ContentKey> observed;
    const CheckReport report = Check(Settled(events), &observed);
    EXPECT_TRUE(report.Passed()) << (report.Problems.empty() ? "" : report.Problems[0]);
    EXPECT_EQ(m_Geometry.SizeInBlocks, report.Blocks);
    // The fill wrote every writable LBA; the tail was never written.
    for (std::uint64_t lba = 0; lba < observed.size(); ++lba) {
        ASSERT_EQ(lba < options.WritableBlocks, !observed[lba].IsZeros()) << lba;
    }
}

TEST_F(CrashHarness, StopsRightAfterTheChosenFlush) {
    WorkloadOptions options = Options();
    options.Requests = 1000;
    options.FlushOneIn = 4;
    options.StopAtFlush = 2;
    const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, options, m_Journal);
    ASSERT_EQ(0u, result.Error) << result.Step;
    EXPECT_TRUE(result.Stopped);
    EXPECT_EQ(2u, result.Flushes);
    EXPECT_LT(result.Writes, options.Requests);
    const std::vector<JournalEvent> events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(EventKind::Flushed, events.back().Kind);
}

// A write the journal refused is never submitted: the oracle would not
// know the generation it put on the device.
TEST_F(CrashHarness, NothingUnjournaledReachesTheDevice) {
    WorkloadOptions options = Options();
    options.Requests = 50;
    options.FlushOneIn = 0;
    RefusingJournal journal(5);
    const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, options, journal);
    EXPECT_EQ("journal", result.Step);
    EXPECT_NE(0u, result.Error);
    EXPECT_EQ(5u, result.Writes);
    const CheckReport report = Check(Settled(journal.Events));
    EXPECT_TRUE(report.Passed()) << (report.Problems.empty() ? "" : report.Problems[0]);
}

// Blocks changed behind the journal's back, as a faulty recovery would
// leave them: each is found and judged.
TEST_F(CrashHarness, TheCheckFindsPlantedFaults) {
    for (std::uint64_t lba = 0; lba < 20; ++lba) {
        WriteJournaled(lba, 1 + lba);
    }
    Flush();
    WriteJournaled(14, 50);
    Flush();
    ASSERT_NO_FATAL_FAILURE(WriteBlock(10, 999, 10));  // a generation never written
    ASSERT_NO_FATAL_FAILURE(WriteBlock(11, 13, 12));   // LBA 12's block at 11
    ASSERT_NO_FATAL_FAILURE(WriteBlock(14, 15, 14));   // the generation before the durable one
    const std::vector<std::uint8_t> zeros(m_BlockSize);
    ASSERT_EQ(0u, m_Core->MultiWrite(0, 15, zeros.data(), 1));  // a durable block gone
    std::vector<std::uint8_t> torn(m_BlockSize);
    FillBlock(torn, {kSeed, 13, 14});
    std::fill(torn.begin() + m_BlockSize / 2, torn.end(), std::uint8_t{0});
    ASSERT_EQ(0u, m_Core->MultiWrite(0, 13, torn.data(), 1));  // a torn block

    DeviceOracle oracle(m_Geometry.SizeInBlocks);
    ASSERT_TRUE(Replay(Events(), m_Journal.Size(), &oracle));
    const CheckReport report = Check(oracle);
    EXPECT_EQ(2u, report.Lost);
    EXPECT_EQ(3u, report.Corrupt);
    ASSERT_EQ(5u, report.Problems.size());
    EXPECT_EQ(0u, report.Problems[0].rfind("LBA 10 corrupt", 0)) << report.Problems[0];
    EXPECT_EQ(0u, report.Problems[1].rfind("LBA 11 corrupt", 0)) << report.Problems[1];
    EXPECT_EQ(0u, report.Problems[2].rfind("LBA 13 corrupt", 0)) << report.Problems[2];
    EXPECT_EQ(0u, report.Problems[3].rfind("LBA 14 lost", 0)) << report.Problems[3];
    EXPECT_EQ(0u, report.Problems[4].rfind("LBA 15 lost", 0)) << report.Problems[4];
}

// The mixed operations on a live engine: with every step completed and
// made durable, the oracle allows exactly one key per LBA, so the device
// must hold what the oracle says write-same, copies (overlapping ones
// too), unmaps and the grown and new LUs leave, and nothing else.
TEST_F(CrashHarness, TheMixedJournalMatchesTheDevice) {
    WorkloadOptions options = Options();
    options.Mixed = true;
    options.LuBlocks = m_Geometry.SizeInBlocks;
    options.FillFirst = true;
    options.Requests = 600;
    options.FlushOneIn = 16;
    const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, options, m_Journal);
    ASSERT_EQ(0u, result.Error) << result.Step;
    EXPECT_EQ(1u, result.Creates);
    EXPECT_EQ(1u, result.Grows);
    EXPECT_GT(result.SameWrites, 0u);
    EXPECT_GT(result.Copies, 0u);
    EXPECT_GT(result.Unmaps, 0u);
    const std::vector<JournalEvent> events = Events();
    std::vector<std::uint32_t> flushed;
    bool overlappingCopy = false;
    bool sharedRead = false;
    for (const JournalEvent& event : events) {
        if (event.Kind == EventKind::Flushed) {
            flushed.push_back(event.Lun);
        }
        overlappingCopy |= event.Kind == EventKind::Copy && event.From != event.Lba &&
                           event.From < event.Lba + event.Blocks && event.Lba < event.From + event.Blocks;
        sharedRead |= event.Kind == EventKind::WriteSame && event.From != event.Lba;
    }
    EXPECT_NE(flushed.end(), std::find(flushed.begin(), flushed.end(), 1u)) << "LU 1 was never flushed";
    EXPECT_TRUE(overlappingCopy);
    EXPECT_TRUE(sharedRead) << "no write-same took content read from the device";

    std::vector<LuSize> lus;
    ASSERT_NO_FATAL_FAILURE(ExpectLusMatch(Settled(events), &lus));
    EXPECT_EQ(2u, lus.size());
}

// The shared-block workloads journal what they do: with nothing in flight
// every LU holds what the journal says, LU 0 grown or five more LUs made.
TEST_F(CrashHarness, TheSharedBlockJournalsMatchTheDevice) {
    for (const SharedWork work : {SharedWork::GrowLu0, SharedWork::Pool}) {
        SCOPED_TRACE(work == SharedWork::GrowLu0 ? "growing LU 0" : "pool");
        WorkloadOptions options = Options();
        options.Mixed = true;
        options.Shared = work;
        options.LuBlocks = m_Geometry.SizeInBlocks;
        options.Requests = 600;
        options.FlushOneIn = 16;
        options.FirstGeneration = work == SharedWork::GrowLu0 ? 100 : 100000;
        const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, options, m_Journal);
        ASSERT_EQ(0u, result.Error) << result.Step;
        if (work == SharedWork::GrowLu0) {
            EXPECT_GT(result.Grows, 0u);
            EXPECT_GT(result.Copies, 0u);
        } else {
            EXPECT_EQ(5u, result.Creates);
            EXPECT_GT(result.PoolWrites, 341u) << "the fill and more";
        }
        std::vector<LuSize> lus;
        ASSERT_NO_FATAL_FAILURE(ExpectLusMatch(Settled(Events()), &lus));
    }
}

// Both LUs' blocks are judged after an open, and an LU list the journal
// does not allow is a device that did not open as it was.
TEST_F(CrashHarness, TheCheckJudgesEveryLu) {
    std::uint32_t lun = 0;
    ASSERT_EQ(0u, m_Core->CreateNewLU(64, 0, &lun));
    ASSERT_EQ(1u, lun);
    std::vector<std::uint8_t> block(m_BlockSize);
    FillBlock(block, {kSeed, 3, 7});
    ASSERT_EQ(0u, m_Core->MultiWrite(1, 3, block.data(), 1));
    FillBlock(block, {kSeed, 4, 99});
    ASSERT_EQ(0u, m_Core->MultiWrite(1, 4, block.data(), 1));  // not journaled
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(0u, m_Core->FlushLUSync(1, &page, 0, 0, nullptr, &timestamp));
    DestroyTarnixCoreObjectOld(m_Core);
    m_Core = nullptr;

    const std::vector<JournalEvent> created = {JournalEvent::OfLu(EventKind::CreateBegun, 1, 64),
                                               JournalEvent::OfLu(EventKind::Created, 1, 64),
                                               JournalEvent::OfWrite(3, 1, 7, 1), JournalEvent::Of(EventKind::Flushed, 1)};
    DeviceOracle oracle(m_Geometry.SizeInBlocks);
    ASSERT_TRUE(Replay(created, created.size(), &oracle));
    const CheckReport report = CheckDevice(m_Device, false, &oracle);
    ASSERT_TRUE(report.Opened()) << report.OpenProblem;
    EXPECT_EQ(m_Geometry.SizeInBlocks + 64, report.Blocks);
    EXPECT_EQ(0u, report.Lost);
    EXPECT_EQ(1u, report.Corrupt);
    ASSERT_EQ(1u, report.Problems.size());
    EXPECT_EQ(0u, report.Problems[0].rfind("LU 1 LBA 4 corrupt", 0)) << report.Problems[0];

    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        const char* Problem;
    };
    const Case cases[] = {
        {"never created", {}, "LU 1 of 64 blocks was never created"},
        {"created larger", {JournalEvent::OfLu(EventKind::CreateBegun, 1, 65), JournalEvent::OfLu(EventKind::Created, 1, 65)},
         "LU 1 has 64 blocks, 65 expected"},
        {"grown", {created[0], created[1], JournalEvent::OfLu(EventKind::GrowBegun, 1, 80),
                   JournalEvent::OfLu(EventKind::Grown, 1, 80)},
         "LU 1 has 64 blocks, 80 expected"},
    };
    for (const Case& c : cases) {
        DeviceOracle wrong(m_Geometry.SizeInBlocks);
        ASSERT_TRUE(Replay(c.Events, c.Events.size(), &wrong)) << c.Name;
        const CheckReport refused = CheckDevice(m_Device, false, &wrong);
        EXPECT_FALSE(refused.Opened()) << c.Name;
        EXPECT_EQ(c.Problem, refused.OpenProblem) << c.Name;
    }
}

// Where in its LU's list each removed snapshot was when its removal was
// called, as the journal tells: "only", "newest", "middle" or "oldest".
std::vector<std::string> RemovedPositions(const std::vector<JournalEvent>& events) {
    std::map<std::uint32_t, std::vector<std::uint64_t>> lists;
    std::vector<std::string> positions;
    for (const JournalEvent& event : events) {
        std::vector<std::uint64_t>& list = lists[event.Lun];
        if (event.Kind == EventKind::SnapshotCreated) {
            list.push_back(event.Snapshot);
        }
        if (event.Kind != EventKind::RemovalBegun) {
            continue;
        }
        const auto at = std::find(list.begin(), list.end(), event.Snapshot);
        if (at == list.end()) {
            positions.push_back("unknown");
            continue;
        }
        const std::size_t index = static_cast<std::size_t>(at - list.begin());
        positions.push_back(list.size() == 1           ? "only"
                            : index + 1 == list.size() ? "newest"
                            : index == 0               ? "oldest"
                                                       : "middle");
        list.erase(at);
    }
    return positions;
}

// The snapshot operations on a live engine, with every step completed and
// made durable: the LUs and every snapshot the journal leaves must read
// exactly the oracle's keys, before and after a clean close and open.
class CrashSnapshots : public CrashHarness, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, CreateTarnixCoreObjectOld(&m_Core));
        ASSERT_NE(nullptr, m_Core);
        TN_CORE_CREATE_PARAMETERS p = m_Device.NewDevice(m_Geometry, false);
        p.DDDisabled = GetParam() ? 0 : 1;
        ASSERT_EQ(0u, m_Core->CreateEx(&p));
        m_BlockSize = p.BlockSize;
    }

    WorkloadOptions SnapshotOptions() const {
        WorkloadOptions options = Options();
        options.Mixed = true;
        options.Snapshots = true;
        options.LuBlocks = m_Geometry.SizeInBlocks;
        options.FillFirst = true;
        options.Requests = 1500;
        options.FlushOneIn = 16;
        return options;
    }

    // The LUs and snapshots `core` holds against `oracle`.
    void ExpectMatches(const DeviceOracle& oracle) {
        std::vector<LuSize> lus;
        ASSERT_NO_FATAL_FAILURE(ExpectLusMatch(oracle, &lus));
        std::vector<SnapshotSeen> snapshots;
        std::string problem;
        ASSERT_EQ(0u, ListSnapshots(m_Core, lus, &snapshots, &problem)) << problem;
        EXPECT_FALSE(snapshots.empty());
        const CheckReport report = CheckSnapshots(m_Core, m_BlockSize, snapshots, oracle);
        EXPECT_TRUE(report.Passed()) << (report.Problems.empty() ? "" : report.Problems[0]);
        EXPECT_EQ(snapshots.size(), report.Snapshots);
    }
};

TEST_P(CrashSnapshots, TheJournalMatchesTheDevice) {
    const WorkloadResult result = RunWorkload(m_Core, m_BlockSize, SnapshotOptions(), m_Journal);
    ASSERT_EQ(0u, result.Error) << result.Step;
    EXPECT_EQ(1u, result.Creates);
    EXPECT_GE(result.Grows, 1u);
    EXPECT_GT(result.Reverts, 0u);
    EXPECT_EQ(GetParam(), result.SameWrites != 0 && result.Copies != 0) << "write-same and copies need dedup";
    const std::vector<JournalEvent> events = Events();
    const std::vector<std::string> removed = RemovedPositions(events);
    for (const char* position : {"only", "newest", "middle", "oldest"}) {
        EXPECT_NE(removed.end(), std::find(removed.begin(), removed.end(), position)) << "no removal of the " << position;
    }
    EXPECT_EQ(removed.end(), std::find(removed.begin(), removed.end(), "unknown"));
    // The second LU is created right after a grow (and the writes of the
    // grown blocks), and snapshotted too.
    const auto created = std::find_if(events.begin(), events.end(),
                                      [](const JournalEvent& e) { return e.Kind == EventKind::CreateBegun; });
    ASSERT_NE(events.end(), created);
    const auto before = std::find_if(std::make_reverse_iterator(created), events.rend(),
                                     [](const JournalEvent& e) { return e.Kind != EventKind::Write; });
    ASSERT_NE(events.rend(), before);
    EXPECT_EQ(EventKind::Grown, before->Kind);
    EXPECT_NE(events.end(), std::find_if(events.begin(), events.end(), [](const JournalEvent& e) {
                  return e.Kind == EventKind::SnapshotCreated && e.Lun == 1;
              }));

    DeviceOracle oracle = Settled(events);
    ASSERT_NO_FATAL_FAILURE(ExpectMatches(oracle));
    DestroyTarnixCoreObjectOld(m_Core);
    m_Core = nullptr;
    const CheckReport reopened = CheckDevice(m_Device, false, &oracle);
    ASSERT_TRUE(reopened.Opened()) << reopened.OpenProblem;
    EXPECT_TRUE(reopened.Passed()) << (reopened.Problems.empty() ? "" : reopened.Problems[0]);
    EXPECT_GT(reopened.Snapshots, 0u);
}

// Snapshots judged against journals that do not match the device: each
// wrong list and each wrong block is found.
TEST_F(CrashHarness, TheCheckJudgesEverySnapshot) {
    std::uint32_t uids[2] = {};
    for (std::uint64_t i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(WriteBlock(3, 1 + i, 3));
        std::uint8_t userId[kSnapshotUserIdBytes];
        FillSnapshotUserId(userId, 10 + i);
        ASSERT_EQ(0u, m_Core->CreateSnapshot(0, userId, sizeof(userId), nullptr, 0, &uids[i]));
    }
    DestroyTarnixCoreObjectOld(m_Core);
    m_Core = nullptr;

    const JournalEvent w1 = JournalEvent::OfWrite(3, 1, 1);
    const JournalEvent w2 = JournalEvent::OfWrite(3, 1, 2);
    const auto begun = [](std::uint64_t serial) { return JournalEvent::OfSnapshot(EventKind::SnapshotBegun, 0, serial); };
    const auto made = [](std::uint64_t serial, std::uint64_t uid) {
        return JournalEvent::OfSnapshot(EventKind::SnapshotCreated, 0, serial, uid);
    };
    const std::string first = "snapshot 10 (UID " + std::to_string(uids[0]) + ") of LU 0 ";
    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        std::uint64_t Corrupt;
        std::uint64_t Mismatches;
        std::string Problem;  // the first one noted
    };
    const Case cases[] = {
        {"as it was", {w1, begun(10), made(10, uids[0]), w2, begun(11), made(11, uids[1])}, 0, 0, ""},
        {"the newer never created", {w1, begun(10), made(10, uids[0]), w2}, 0, 1,
         "snapshot UID " + std::to_string(uids[1]) + " of LU 0 (serial 11) was never created"},
        {"the newer removed",
         {w1, begun(10), made(10, uids[0]), w2, begun(11), made(11, uids[1]),
          JournalEvent::OfSnapshot(EventKind::RemovalBegun, 0, 11),
          JournalEvent::OfSnapshot(EventKind::SnapshotRemoved, 0, 11)},
         0, 1, "snapshot 11 (UID " + std::to_string(uids[1]) + ") of LU 0 is listed after its removal returned"},
        {"a third one missing",
         {w1, begun(10), made(10, uids[0]), w2, begun(11), made(11, uids[1]), begun(12), made(12, 999)}, 0, 1,
         "snapshot 12 (UID 999) of LU 0 is missing"},
        {"another UID", {w1, begun(10), made(10, uids[0] + 100), w2, begun(11), made(11, uids[1])}, 0, 1,
         "snapshot UID " + std::to_string(uids[0]) + " of LU 0 carries serial 10, which is snapshot 10 (UID " +
             std::to_string(uids[0] + 100) + ") of LU 0"},
        {"the older taken after the second write", {w1, w2, begun(10), made(10, uids[0]), begun(11), made(11, uids[1])},
         1, 0, first + "LBA 3 corrupt: holds LBA 3 generation 1, expected LBA 3 generation 2"},
        {"the older taken before any write", {begun(10), made(10, uids[0]), w1, w2, begun(11), made(11, uids[1])}, 1,
         0, first + "LBA 3 corrupt: holds LBA 3 generation 1, expected zeros"},
    };
    for (const Case& c : cases) {
        DeviceOracle oracle(m_Geometry.SizeInBlocks);
        ASSERT_TRUE(Replay(c.Events, c.Events.size(), &oracle)) << c.Name;
        oracle.Durable();
        const CheckReport report = CheckDevice(m_Device, false, &oracle);
        ASSERT_TRUE(report.Opened()) << c.Name << ": " << report.OpenProblem;
        EXPECT_EQ(0u, report.Lost) << c.Name;
        EXPECT_EQ(c.Corrupt, report.Corrupt) << c.Name;
        EXPECT_EQ(c.Mismatches, report.SnapshotMismatches) << c.Name;
        EXPECT_EQ(c.Problem, report.Problems.empty() ? "" : report.Problems[0]) << c.Name;
    }
}

INSTANTIATE_TEST_SUITE_P(Dedup, CrashSnapshots, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// The engine may finish overlapping writes in flight in either order, and
// the journal could then not tell which one the device holds: a slot is
// given only while no write in flight overlaps, and only while one is free.
TEST(CrashWriteWindow, NoTwoWritesInFlightOverlap) {
    WriteWindow window(3, 4096);
    WriteSlot* first = window.TryAcquire({10, 4});
    ASSERT_NE(nullptr, first);
    struct Case {
        Extent Where;
        bool Given;
    };
    const Case cases[] = {
        {{10, 4}, false}, {{13, 1}, false}, {{8, 3}, false}, {{0, 100}, false},
        {{11, 1}, false}, {{14, 2}, true},  {{9, 1}, true},
    };
    std::vector<WriteSlot*> taken;
    for (const Case& c : cases) {
        WriteSlot* slot = window.TryAcquire(c.Where);
        EXPECT_EQ(c.Given, slot != nullptr) << c.Where.Lba << "+" << c.Where.Blocks;
        if (slot != nullptr) {
            taken.push_back(slot);
            EXPECT_EQ(c.Where.Lba, slot->Where.Lba);
        }
    }
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(nullptr, window.TryAcquire({500, 1})) << "every slot is in flight";
    WriteWindow::Completion(first, 0, 10, 4, 0);
    WriteSlot* again = window.TryAcquire({12, 1});
    EXPECT_EQ(first, again);
    EXPECT_EQ(0u, window.FirstError());
    WriteWindow::Completion(again, 0, 12, 1, 5023);
    for (WriteSlot* slot : taken) {
        WriteWindow::Completion(slot, 0, slot->Where.Lba, slot->Where.Blocks, 0);
    }
    EXPECT_EQ(5023u, window.FirstError());
}

// A copy in flight reads its source when it runs: steps on the source
// wait for it too, on its own LU only.
TEST(CrashWriteWindow, ACopyHoldsItsSource) {
    WriteWindow window(4, 4096);
    WriteSlot* copy = window.TryAcquire({10, 4, 1}, {50, 2, 1});
    ASSERT_NE(nullptr, copy);
    struct Case {
        Extent Where;
        Extent Also;
        bool Given;
    };
    const Case cases[] = {
        {{51, 1, 1}, {}, false},         {{49, 2, 1}, {}, false},         {{60, 1, 1}, {51, 1, 1}, false},
        {{12, 1, 1}, {}, false},         {{50, 2, 0}, {}, true},          {{52, 1, 1}, {}, true},
    };
    std::vector<WriteSlot*> taken;
    for (const Case& c : cases) {
        WriteSlot* slot = window.TryAcquire(c.Where, c.Also);
        EXPECT_EQ(c.Given, slot != nullptr) << "LU " << c.Where.Lun << " " << c.Where.Lba << "+" << c.Where.Blocks;
        if (slot != nullptr) {
            taken.push_back(slot);
        }
    }
    WriteWindow::Completion(copy, 1, 10, 4, 0);
    WriteSlot* after = window.TryAcquire({51, 1, 1});
    EXPECT_NE(nullptr, after) << "the copy completed";
    taken.push_back(after);
    // Every slot free again, even after a failure: the window's destructor
    // waits for busy ones.
    for (WriteSlot* slot : taken) {
        if (slot != nullptr) {
            window.Release(slot, 0);
        }
    }
}

TEST(CrashCheck, ADeviceThatDoesNotOpenIsReported) {
    tn_test::ScratchDir dir{"crash-check-"};
    DeviceOracle oracle(16);
    ASSERT_TRUE(oracle.Written(0, 3, 1, 8));
    oracle.Durable();
    const CheckReport report = CheckDevice(StorageHost::HostDevice(dir.Path()), false, &oracle);
    EXPECT_FALSE(report.Opened());
    EXPECT_FALSE(report.Passed());
    EXPECT_FALSE(report.OpenProblem.empty());
    // Nothing was settled from a device that never opened.
    EXPECT_EQ(Verdict::Lost, oracle.Find(0)->Check(3, {ContentKind::Zeros, 0, 0}));
}

// The test device defragments as the run asks, at its format and at every
// open after it (the device does not store the choice).
TEST(CrashTestDevice, OpensWithDefragmentationAsAsked) {
    for (const bool defrag : {true, false}) {
        SCOPED_TRACE(defrag ? "on" : "off");
        tn_test::ScratchDir dir{"crash-defrag-"};
        const StorageHost::HostDevice device = TestDevice(dir.Path(), kMinPageLimitUnrefused, false, defrag);
        for (const bool format : {true, false}) {
            CTarnixCoreBase* core = nullptr;
            ASSERT_EQ(0u, CreateTarnixCoreObjectOld(&core));
            const std::unique_ptr<CTarnixCoreBase, void (*)(CTarnixCoreBase*)> engine(
                core, [](CTarnixCoreBase* c) { DestroyTarnixCoreObjectOld(c); });
            TN_CORE_CREATE_PARAMETERS p =
                format ? device.NewDevice(TestGeometry(Ops::Writes, kTestSegmentPages, kMinPageLimitUnrefused), false)
                       : device.Existing(false);
            ASSERT_EQ(0u, core->CreateEx(&p));
            TN_CORE_CREATE_PARAMETERS state{};
            ASSERT_EQ(0u, core->QueryEx(&state));
            EXPECT_EQ(defrag ? 1 : 0, state.Defrag) << (format ? "format" : "open");
        }
    }
}

// Low on space, the writer's unflushed writes bring a capped space down to
// its low-space mark before its random steps (its first pass over LU 0
// leaves most of the space free), and the device holds what it journaled.
TEST(CrashLowSpace, TheWriterBringsACappedSpaceDownToItsLowSpaceMark) {
    constexpr std::uint32_t kCap = 128;
    tn_test::ScratchDir dir{"crash-low-space-"};
    const StorageHost::Geometry geometry = TestGeometry(Ops::LowSpace, kTestSegmentPages, kCap);
    CTarnixCoreBase* core = nullptr;
    ASSERT_EQ(0u, CreateTarnixCoreObjectOld(&core));
    const std::unique_ptr<CTarnixCoreBase, void (*)(CTarnixCoreBase*)> engine(
        core, [](CTarnixCoreBase* c) { DestroyTarnixCoreObjectOld(c); });
    const StorageHost::HostDevice device = TestDevice(dir.Path(), kCap, false, true);
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry, false);
    p.DDDisabled = 1;
    ASSERT_EQ(0u, core->CreateEx(&p));
    WorkloadOptions options;
    options.Seed = kSeed;
    options.Choices = 11;
    options.FirstGeneration = 1;
    options.WritableBlocks = WritableBlocks(geometry);
    options.FillFirst = true;
    options.PageLimit = kCap;
    options.PageSize = geometry.PageSize;
    options.EngineReservePages = EngineReservePages(false);
    SetLowSpace(&options);
    MemoryJournal journal;
    const WorkloadResult result = RunWorkload(core, p.BlockSize, options, journal);
    ASSERT_EQ(0u, result.Error) << result.Step;
    std::uint64_t used = 0;
    std::uint64_t ignored = 0;
    ASSERT_EQ(0u, core->QueryStatistics(&ignored, &ignored, &used, &ignored, &ignored));
    EXPECT_GE(used + options.EngineReservePages + kCap / 8, kCap) << result.Writes << " writes";
    const std::vector<JournalEvent> events = journal.Prefix(journal.Size());
    DeviceOracle oracle(geometry.SizeInBlocks);
    ASSERT_TRUE(Replay(events, events.size(), &oracle));
    oracle.Durable();
    std::vector<ContentKey> observed;
    const CheckReport report = CheckBlocks(core, p.BlockSize, *oracle.Find(0), &observed);
    EXPECT_TRUE(report.Passed()) << (report.Problems.empty() ? "" : report.Problems[0]);
}

// Segment n of the test device holds pages Sn to Sn + S - 1 (S pages per
// segment): its file is past a cap once Sn reaches it. Other files and other
// devices' segments do not count.
TEST(CrashSetup, FindsASegmentFilePastThePageLimit) {
    struct Case {
        std::vector<std::string> Files;
        std::uint32_t Limit;
        bool Past;
        std::uint32_t SegmentPages = kTestSegmentPages;
    };
    const Case cases[] = {
        {{"dev.tnsp", "dev_1.tnspx", "dev_3.tnspx", "dev.000.tnlumap", "dev.tnvmap"}, 16, false},
        {{"dev.tnsp", "dev_4.tnspx"}, 16, true},
        {{"dev.tnsp", "dev_4.tnspx"}, 17, false},
        {{"dev_4.tnspx"}, 0, false},
        {{"dev_12.tnspx", "dev_3.tnspx"}, 32, true},
        {{"other_9.tnspx", "dev_9.tnspx.old", "dev_x9.tnspx", "dev_.tnspx"}, 16, false},
        {{"dev.tnsp", "dev_1.tnspx"}, 128, false, 64},
        {{"dev.tnsp", "dev_1.tnspx", "dev_2.tnspx"}, 128, true, 64},
        {{"dev.tnsp", "dev_4.tnspx"}, 128, true, 64},
        {{"dev.tnsp", "dev_1.tnspx"}, 64, true, 64},
    };
    for (const Case& c : cases) {
        tn_test::ScratchDir dir{"crash-segments-"};
        std::string names;
        for (const std::string& file : c.Files) {
            dir.WriteFile(file, "");
            names += file + " ";
        }
        SCOPED_TRACE(names + "limit " + std::to_string(c.Limit) + ", segments of " + std::to_string(c.SegmentPages));
        EXPECT_EQ(c.Past, !SegmentPastPageLimit(dir.Path(), c.Limit, c.SegmentPages).empty());
    }
    tn_test::ScratchDir dir{"crash-segments-"};
    EXPECT_NE("", SegmentPastPageLimit(dir.File("missing"), 16, kTestSegmentPages))
        << "a capped device that cannot be listed";
}

TEST(CrashJournalPipe, LinesReachTheReader) {
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    {
        DescriptorJournal journal(ends[1]);
        EXPECT_TRUE(journal.Record(JournalEvent::Of(EventKind::Opened)));
        EXPECT_TRUE(journal.Record(JournalEvent::OfWrite(3, 2, 9)));
        EXPECT_TRUE(journal.Record(JournalEvent::OfFailure("flush", 5023)));
    }
    ::close(ends[1]);
    std::string bytes;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof(buffer))) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    EXPECT_EQ("O\nW 3 2 9\nE flush 5023\n", bytes);
    EXPECT_FALSE(DescriptorJournal(-1).Record(JournalEvent::Of(EventKind::Opened)));
}

// The crash commands with the test device's page space capped well below
// what the run writes. Each page of the log takes the next time stamp, so a
// superblock time stamp past the cap with no segment file at or past it
// means freed pages were handed out again; and the crashes in between lost
// and damaged nothing.
struct CappedRun {
    const char* Name;
    std::vector<std::string> Arguments;
};

void PrintTo(const CappedRun& run, std::ostream* out) { *out << run.Name; }

// Small enough that the runs below write it over a few times; large enough
// that the workload's randomly overwritten LU 0 frees whole pages before the
// space fills.
constexpr std::uint32_t kCappedPages = 128;

const CappedRun kCappedRuns[] = {
    {"crashtest", {"crashtest", "--rounds", "12", "--seed", "1"}},
    {"powerloss", {"powerloss", "--seed", "1", "--points", "2", "--requests", "800"}},
};

// Runs StorageHost with `arguments`, its output into `logPath`: the wait status.
int RunStorageHost(std::vector<std::string> arguments, const std::string& logPath) {
    std::string program = STORAGE_HOST_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "starting " << program << " failed: errno " << error;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class CappedSpaceRun : public ::testing::TestWithParam<CappedRun> {};

TEST_P(CappedSpaceRun, PassesAndReusesPages) {
    tn_test::ScratchDir dir{"capped-run-"};
    const std::string work = dir.File("run");
    std::vector<std::string> arguments = GetParam().Arguments;
    arguments.insert(arguments.begin() + 1, work);
    arguments.insert(arguments.end(), {"--page-limit", std::to_string(kCappedPages)});
    const std::string logPath = dir.File("output.log");
    const int status = RunStorageHost(arguments, logPath);
    const std::string output = ReadText(logPath);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
    ASSERT_NE(std::string::npos, output.find("RESULT " + std::string(GetParam().Name))) << output;

    const std::string device = work + "/device";
    ASSERT_TRUE(std::filesystem::exists(device + "/" + kTestPrefix + ".tnsp")) << output;
    EXPECT_EQ("", SegmentPastPageLimit(device, kCappedPages, kTestSegmentPages));
    StorageHost::DeviceRoot root;
    ASSERT_EQ(0u, StorageHost::ReadDeviceRoot(TestDevice(device, kCappedPages, false, true), &root));
    EXPECT_GT(root.Timestamps[root.Chosen], kCappedPages) << "the run wrote too few pages to need reuse";
}

INSTANTIATE_TEST_SUITE_P(Crash, CappedSpaceRun, ::testing::ValuesIn(kCappedRuns),
                         [](const ::testing::TestParamInfo<CappedRun>& info) { return std::string(info.param.Name); });

}  // namespace
