// List changes and snapshot removals when the page space has no page left:
// the operation answers the failure, and what the host sees afterwards is
// what the log holds. The space is capped, and the test takes its last free
// pages itself (CTarnixCoreSpaceTestAccess), so the operation under test is
// the first to need a page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/io/core_full_space_test_support.h"
#include "engine/core/snapshots/core_snapshot_test_support.h"

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::snapshot_test;

namespace {

constexpr std::uint32_t kPageLimit = 256;

TN_CORE_CREATE_PARAMETERS Capped(const CoreTestDevice& device, std::uint64_t blocks) {
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(false, kBlock, blocks);
    p.SpacePageLimit = kPageLimit;
    return p;
}
TN_CORE_CREATE_PARAMETERS CappedExisting(const CoreTestDevice& device) {
    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
    p.SpacePageLimit = kPageLimit;
    return p;
}

std::vector<std::uint8_t> UserIdOf(CTarnixCoreBase* core, std::uint32_t uid) {
    std::vector<std::uint8_t> id(20, 0xEE);
    EXPECT_EQ(ERROR_SUCCESS, core->GetSnapshotInfo(uid, id.data(), 20, 0, nullptr));
    return id;
}

// A list change that needs a page answers the full space, and the device
// reopens as the log left it: a second user id change before the open page
// is written (that page already carries the first one's list), a flush and
// a snapshot creation (these two need pages for their dumps before they
// stage the lists), each the first to meet the full space.
TEST(CoreFullSpace, ListChangesThatNeedAPageAnswerTheFullSpace) {
    const std::vector<std::uint8_t> first(20, 0x11);
    const std::vector<std::uint8_t> second(20, 0x22);
    struct Case {
        const char* name;
        std::uint32_t (*change)(CTarnixCoreBase* core, std::uint32_t uid, const std::vector<std::uint8_t>& id);
    };
    const Case cases[] = {
        {"user id changed again",
         [](CTarnixCoreBase* core, std::uint32_t uid, const std::vector<std::uint8_t>& id) {
             return core->ChangeSnapshotUserID(uid, id.data(), 20);
         }},
        {"flush",
         [](CTarnixCoreBase* core, std::uint32_t, const std::vector<std::uint8_t>&) {
             std::uint32_t page = 0;
             std::uint64_t timestamp = 0;
             return core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
         }},
        {"snapshot creation",
         [](CTarnixCoreBase* core, std::uint32_t, const std::vector<std::uint8_t>&) {
             std::uint32_t created = 0;
             return core->CreateSnapshot(0, nullptr, 0, nullptr, 0, &created);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreTestDevice device;
        Image image;
        std::uint32_t uid = 0;
        {
            CoreTestEngine engine(Capped(device, kBlocks));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            WriteRange(core, 0, 0, 20, 1, &image);
            uid = TakeSnapshot(core);
            ASSERT_NE(0u, uid);
            WriteRange(core, 0, 0, 10, 2, &image);
            FlushLU(core);
            ASSERT_EQ(ERROR_SUCCESS, core->ChangeSnapshotUserID(uid, first.data(), 20));  // staged in the open page
            const std::vector<std::uint32_t> taken = CTarnixCoreSpaceTestAccess::TakeFreePages(core);
            ASSERT_FALSE(taken.empty());

            EXPECT_EQ(ERROR_DISK_FULL, c.change(core, uid, second));
            EXPECT_EQ(std::vector<std::uint32_t>{uid}, SnapshotUids(core, 0)) << "no snapshot was created";
            ExpectImage(core, 0, image, "after the refusal", 40);
            CTarnixCoreSpaceTestAccess::GiveBack(core, taken);
        }
        CoreTestEngine reopened(CappedExisting(device));
        ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
        EXPECT_EQ(std::vector<std::uint32_t>{uid}, SnapshotUids(reopened.operator->(), 0));
        EXPECT_NE(second, UserIdOf(reopened.operator->(), uid)) << "a refused change is not on the device";
        ExpectImage(reopened.operator->(), 0, image, "reopened", 40);
    }
}

// A list staged for the first time in this page that does not fit the room
// left in the open page needs that page written first: on a full space the
// change answers the full space. 512-byte blocks make the snapshot list of
// 150 snapshots 9 blocks long, more than a block write ever leaves.
TEST(CoreFullSpace, AListThatDoesNotFitTheOpenPageAnswersTheFullSpace) {
    constexpr std::uint32_t kSmallBlock = 512;
    constexpr std::uint32_t kSnapshots = 150;
    constexpr std::int32_t kListBlocks = (8 + kSnapshots * 28 + kSmallBlock - 1) / kSmallBlock;
    const CoreTestDevice device;
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(false, kSmallBlock, 4096);
    p.SpacePageLimit = 2 * kPageLimit;  // every snapshot keeps a dump page
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    CTarnixCoreBase* core = engine.operator->();
    std::uint32_t lun1 = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->CreateNewLU(4096, 9, &lun1));
    std::uint32_t uid = 0;
    for (std::uint32_t s = 0; s < kSnapshots; ++s) {
        ASSERT_EQ(ERROR_SUCCESS, core->CreateSnapshot(0, nullptr, 0, nullptr, 0, &uid)) << s;
    }
    // Single blocks of LU 1 (no snapshot chain under it) fill the open page
    // until the list no longer fits in it.
    std::vector<std::uint8_t> block(kSmallBlock);
    for (std::uint64_t lba = 0; CTarnixCoreSpaceTestAccess::OpenPageRoom(core) >= kListBlocks; ++lba) {
        ASSERT_LT(lba, 4096u);
        std::memcpy(block.data(), &lba, sizeof(lba));
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(lun1, lba, block.data(), 1));
    }
    const std::vector<std::uint32_t> taken = CTarnixCoreSpaceTestAccess::TakeFreePages(core);
    ASSERT_FALSE(taken.empty());
    const std::vector<std::uint8_t> id(20, 0x33);
    EXPECT_EQ(ERROR_DISK_FULL, core->ChangeSnapshotUserID(uid, id.data(), 20));
    CTarnixCoreSpaceTestAccess::GiveBack(core, taken);
}

// A removal that cannot start its merge (the open page, which holds a
// pending block, must be written first and there is no page for it) leaves
// the chain as it was: the snapshot stays listed in its place, and it, the
// next newer snapshot and the LU read what they read before, also after a
// reopen. The removed snapshot is the oldest or a middle one.
TEST(CoreFullSpace, ARemovalThatCannotMergeKeepsTheSnapshot) {
    for (const bool middle : {false, true}) {
        SCOPED_TRACE(middle ? "the middle of three" : "the oldest of two");
        const std::uint32_t removed = middle ? 1 : 0;
        const std::uint32_t snapshots = middle ? 3 : 2;
        const CoreTestDevice device;
        Image lu;
        std::vector<Image> frozen;
        std::vector<std::uint32_t> uids;
        const auto check = [&](CTarnixCoreBase* core, const char* when) {
            EXPECT_EQ(uids, SnapshotUids(core, 0)) << when << ": the snapshot stays listed, in its place";
            ExpectImage(core, 0, lu, when, 200);
            for (const std::uint32_t s : {removed, removed + 1}) {
                std::uint32_t lun = 0xFFFFFFFF;
                ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uids[s], &lun)) << when;
                ExpectImage(core, lun, frozen[s], when, 200);
                EXPECT_EQ(ERROR_SUCCESS, core->CloseSnapshotLU(lun)) << when;
            }
        };
        {
            CoreTestEngine engine(Capped(device, kBlocks));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            for (std::uint32_t s = 0; s < snapshots; ++s) {
                // The removed snapshot holds blocks of its own, which its
                // newer neighbour inherits in part.
                WriteRange(core, 0, s * 40, s == removed ? 100 : 20, 10 + s, &lu);
                frozen.push_back(lu);
                uids.push_back(TakeSnapshot(core));
            }
            WriteRange(core, 0, 50, 10, 30, &lu);
            FlushLU(core);
            WriteRange(core, 0, 150, 1, 31, &lu);  // pending in the open page
            const std::vector<std::uint32_t> taken = CTarnixCoreSpaceTestAccess::TakeFreePages(core);
            ASSERT_FALSE(taken.empty());

            EXPECT_EQ(ERROR_DISK_FULL, core->RemoveSnapshot(uids[removed]));
            check(core, "after the refused removal");
            CTarnixCoreSpaceTestAccess::GiveBack(core, taken);
        }
        CoreTestEngine reopened(CappedExisting(device));
        ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
        check(reopened.operator->(), "reopened");
    }
}

}  // namespace
