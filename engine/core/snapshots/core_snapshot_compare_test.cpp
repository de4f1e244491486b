// Snapshot comparison through the exported interface, against a model of
// the writes between the snapshots.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "engine/core/snapshots/core_snapshot_test_support.h"

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::snapshot_test;

namespace {

// Every LBA the context reports, `batch` at a time.
std::vector<std::uint64_t> Differences(CTarnixCoreBase* core, void* context, std::uint32_t batch) {
    // Each call fills at most batch LBAs; only the first found entries are appended, so the result
    // is every reported LBA in order. The compared count is read but never checked.
    std::vector<std::uint64_t> all;
    std::vector<std::uint64_t> lbas(batch);
    // The call cap ends the loop if a context never reports zero found, so a test fails instead of
    // hanging.
    for (int calls = 0; calls < 100000; ++calls) {
        std::uint32_t found = 0;
        std::uint32_t compared = 0;
        EXPECT_EQ(ERROR_SUCCESS, core->GetNextDifference(context, lbas.data(), batch, &found, &compared));
        // A call that finds nothing means the context is drained.
        if (found == 0) {
            break;
        }
        all.insert(all.end(), lbas.begin(), lbas.begin() + found);
    }
    return all;
}

// The bool parameter goes to FullNew, so each test runs once with false and once with true, as
// instantiated at the end of the file.
class CoreSnapshotCompareTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The engine is built in SetUp so its Status can be asserted before any test body runs.
        m_Engine.emplace(m_Device.FullNew(GetParam(), kBlock, kBlocks));
        ASSERT_EQ(ERROR_SUCCESS, m_Engine->Status());
    }
    CTarnixCoreBase* Core() { return m_Engine->operator->(); }

    CoreTestDevice m_Device;
    std::optional<CoreTestEngine> m_Engine;
};

// The exact difference set, the same for every batch size; against the
// empty map every mapped LBA.
TEST_P(CoreSnapshotCompareTest, TheDifferencesAreExactlyTheLBAsThatChanged) {
    Image image;
    // The older snapshot sees LBAs 0..99 and 700..702 holding pattern 1. LBAs 100, 512 and 1023
    // were never written.
    WriteRange(Core(), 0, 0, 100, 1, &image);
    WriteRange(Core(), 0, 700, 3, 1, &image);
    const std::uint32_t older = TakeSnapshot(Core());
    std::set<std::uint64_t> changed;
    // The rewritten LBAs sit on both sides of the mapped range: 99 was mapped before, while 100,
    // 512 and 1023 were not. Each still counts as a difference.
    for (const std::uint64_t lba : {5ull, 6ull, 99ull, 100ull, 512ull, 1023ull}) {
        WriteRange(Core(), 0, lba, 1, 2, &image);
        changed.insert(lba);
    }
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiUnmap(0, 50, 2));  // mapped before: a difference
    ASSERT_EQ(ERROR_SUCCESS, Core()->MultiUnmap(0, 900, 2));  // zeros both times: none
    // This gives eight changed LBAs: 5, 6, 50, 51, 99, 100, 512, 1023. The std::set keeps them
    // ascending, the order the context is expected to report.
    changed.insert({50, 51});
    const std::uint32_t newer = TakeSnapshot(Core());
    // A batch of 1 takes one LBA per call, 7 splits the eight as 7 then 1, and 4096 takes them all
    // in one call.
    for (const std::uint32_t batch : {1u, 7u, 4096u}) {
        void* context = nullptr;
        std::uint32_t chunks = 0;
        std::uint64_t estimate = 0;
        ASSERT_EQ(ERROR_SUCCESS, Core()->CreateSnapshotCompareContext(older, newer, nullptr, &chunks, &estimate,
                                                                      &context));
        EXPECT_LT(0u, chunks);
        const std::vector<std::uint64_t> found = Differences(Core(), context, batch);
        EXPECT_EQ(std::vector<std::uint64_t>(changed.begin(), changed.end()), found) << "batch " << batch;
        // An open context keeps the older snapshot from being removed.
        EXPECT_EQ(ERROR_BUSY, Core()->RemoveSnapshot(older)) << "a context holds it";
        ASSERT_EQ(ERROR_SUCCESS, Core()->CloseSnapshotCompareContext(context));
    }
    void* context = nullptr;
    std::uint32_t chunks = 0;
    std::uint64_t estimate = 0;
    // UID 0 as the older side compares against an empty map. The expected result is 103 LBAs:
    // 0..99 and 700..702.
    ASSERT_EQ(ERROR_SUCCESS, Core()->CreateSnapshotCompareContext(0, older, nullptr, &chunks, &estimate, &context));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t lba = 0; lba < 100; ++lba) {
        expected.push_back(lba);
    }
    expected.insert(expected.end(), {700, 701, 702});
    EXPECT_EQ(expected, Differences(Core(), context, 64)) << "against nothing: every mapped LBA";
    ASSERT_EQ(ERROR_SUCCESS, Core()->CloseSnapshotCompareContext(context));
    // Once every context is closed, the same removal succeeds.
    EXPECT_EQ(ERROR_SUCCESS, Core()->RemoveSnapshot(older)) << "closed contexts hold nothing";
}

TEST_P(CoreSnapshotCompareTest, WrongPairsAreRefusedAndAnEmptyBatchMovesNothing) {
    Image image;
    WriteRange(Core(), 0, 0, 10, 1, &image);
    const std::uint32_t older = TakeSnapshot(Core());
    WriteRange(Core(), 0, 3, 1, 2, &image);
    const std::uint32_t newer = TakeSnapshot(Core());
    std::uint32_t lun = 0;
    ASSERT_EQ(ERROR_SUCCESS, Core()->CreateNewLU(64, 0, &lun));
    WriteRange(Core(), lun, 0, 2, 3, &image);
    // This snapshot belongs to a second LU, so pairing it with LU 0's snapshots is invalid.
    const std::uint32_t other = TakeSnapshot(Core(), lun);
    void* context = nullptr;
    std::uint32_t chunks = 0;
    std::uint64_t estimate = 0;
    // Three pairs are refused: newer before older, snapshots of different LUs, and an unknown UID.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Core()->CreateSnapshotCompareContext(newer, older, nullptr, &chunks, &estimate, &context));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Core()->CreateSnapshotCompareContext(older, other, nullptr, &chunks, &estimate, &context));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Core()->CreateSnapshotCompareContext(older, 12345, nullptr, &chunks, &estimate, &context));
    // The failures left no reference: both snapshots can go.
    ASSERT_EQ(ERROR_SUCCESS, Core()->CreateSnapshotCompareContext(older, newer, nullptr, &chunks, &estimate, &context));
    std::uint64_t lbas[4] = {};
    // found starts at a nonzero value, so the check below proves the call wrote zero.
    std::uint32_t found = 9;
    std::uint32_t compared = 0;
    ASSERT_EQ(ERROR_SUCCESS, Core()->GetNextDifference(context, lbas, 0, &found, &compared));
    EXPECT_EQ(0u, found);
    // Only LBA 3 changed between the two snapshots. Getting it after the empty batch shows that
    // batch consumed nothing.
    EXPECT_EQ(std::vector<std::uint64_t>{3}, Differences(Core(), context, 4)) << "the empty batch moved nothing";
    ASSERT_EQ(ERROR_SUCCESS, Core()->CloseSnapshotCompareContext(context));
    std::uint64_t bound = 0;
    ASSERT_EQ(ERROR_SUCCESS, Core()->FastSnapshotCompareContextByUID(0, older, newer, &bound));
    // Only a lower bound is checked: at least the one rewritten LBA.
    EXPECT_LE(1u, bound);
    // Per the test's own message, this pair covers everything written since the LU was created.
    // That includes the ten LBAs written to LU 0.
    ASSERT_EQ(ERROR_SUCCESS, Core()->FastSnapshotCompareContextByUID(0, 0, 0xFFFFFFFF, &bound));
    EXPECT_LE(10u, bound) << "everything written since the LU was created";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Core()->FastSnapshotCompareContextByUID(0, other, newer, &bound));
    // LUN 300 is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Core()->FastSnapshotCompareContextByUID(300, 0, newer, &bound));
    // Both removals succeed, showing that the refused creations left no references behind.
    EXPECT_EQ(ERROR_SUCCESS, Core()->RemoveSnapshot(older));
    EXPECT_EQ(ERROR_SUCCESS, Core()->RemoveSnapshot(newer));
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreSnapshotCompareTest, ::testing::Values(false, true));

}  // namespace
