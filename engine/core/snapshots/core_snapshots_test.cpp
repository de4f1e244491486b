// Snapshot creation, listing and information through the exported interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/snapshots/core_snapshot_test_support.h"
#include "engine/core/format/page_header.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/platform/byte_order.h"

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::snapshot_test;

namespace {

class CoreSnapshotsTest : public ::testing::TestWithParam<bool> {
protected:
    TN_CORE_CREATE_PARAMETERS New() const { return m_Device.FullNew(GetParam(), kBlock, kBlocks); }
    TN_CORE_CREATE_PARAMETERS Existing() const { return m_Device.FullExisting(); }

    CoreTestDevice m_Device;
};

// The LU goes on after a snapshot, the snapshot keeps what it froze: the
// LU reads its newest data and the list names the snapshot, after a clean
// reopen and after a crash that followed the creation's return.
TEST_P(CoreSnapshotsTest, TheLUGoesOnAfterASnapshotAndBothSurviveReopens) {
    const CoreTestDevice crash;
    Image image;
    std::uint32_t uid = 0;
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRange(engine.operator->(), 0, 0, 40, 1, &image);
        const char userId[] = "user-id-of-20-bytes!";
        const char description[] = "first";
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateSnapshot(0, userId, 20, description, sizeof(description), &uid));
        EXPECT_NE(0u, uid);
        CopyCrashImage(m_Device.Dir().Path(), crash.Dir().Path());
        WriteRange(engine.operator->(), 0, 20, 40, 2, &image);
        ExpectImage(engine.operator->(), 0, image, "after the second write");
        EXPECT_EQ(std::vector<std::uint32_t>{uid}, SnapshotUids(engine.operator->(), 0));
    }
    {
        CoreTestEngine engine(Existing());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ExpectImage(engine.operator->(), 0, image, "after a clean reopen");
        EXPECT_EQ(std::vector<std::uint32_t>{uid}, SnapshotUids(engine.operator->(), 0));
        char userId[20] = {};
        char description[16] = {};
        ASSERT_EQ(ERROR_SUCCESS, engine->GetSnapshotInfo(uid, userId, sizeof(userId), sizeof(description),
                                                         description));
        EXPECT_EQ(0, std::memcmp(userId, "user-id-of-20-bytes!", 20));
        EXPECT_STREQ("first", description);
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_EQ(std::vector<std::uint32_t>{uid}, SnapshotUids(engine.operator->(), 0));
    Image first;
    for (std::uint64_t lba = 0; lba < 40; ++lba) {
        first[lba] = 1;
    }
    ExpectImage(engine.operator->(), 0, first, "after a crash right after the creation");
}

// Three generations with a snapshot after each of the first two; then each
// way of removing one. Every content that remains reads the same before and
// after the removal, after a clean reopen and after a crash right after it.
TEST_P(CoreSnapshotsTest, RemovingAnySnapshotKeepsEveryOtherContent) {
    enum Which { kOldest, kNewest };
    for (const Which which : {kOldest, kNewest}) {
        SCOPED_TRACE(which == kOldest ? "oldest" : "newest");
        const CoreTestDevice device;
        const CoreTestDevice crash;
        Image first;
        Image second;
        Image current;
        std::uint32_t uids[2] = {};
        {
            CoreTestEngine engine(device.FullNew(GetParam(), kBlock, kBlocks));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            WriteRange(core, 0, 0, 64, 1, &current);
            first = current;
            uids[0] = TakeSnapshot(core);
            WriteRange(core, 0, 32, 64, 2, &current);
            second = current;
            uids[1] = TakeSnapshot(core);
            WriteRange(core, 0, 80, 32, 3, &current);
            std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> before(3);
            std::uint32_t written = 0;
            ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, before.data(), 3, 0, &written));
            ASSERT_EQ(3u, written);
            ASSERT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uids[which == kOldest ? 0 : 1]));
            CopyCrashImage(device.Dir().Path(), crash.Dir().Path());
            const std::uint32_t kept = uids[which == kOldest ? 1 : 0];
            EXPECT_EQ(std::vector<std::uint32_t>{kept}, SnapshotUids(core, 0));
            ExpectImage(core, 0, current, "the LU after the removal");
            ExpectSnapshot(core, kept, which == kOldest ? second : first, "the kept snapshot");
            std::uint32_t count = 0;
            ASSERT_EQ(ERROR_SUCCESS, core->GetNumberOfSnapshots(0, &count));
            EXPECT_EQ(2u, count);
        }
        for (const CoreTestDevice* dir : {&device, &crash}) {
            const char* when = dir == &device ? "after a clean reopen" : "after a crash";
            CoreTestEngine engine(dir->FullExisting());
            ASSERT_EQ(ERROR_SUCCESS, engine.Status()) << when;
            CTarnixCoreBase* core = engine.operator->();
            const std::uint32_t kept = uids[which == kOldest ? 1 : 0];
            EXPECT_EQ(std::vector<std::uint32_t>{kept}, SnapshotUids(core, 0)) << when;
            ExpectImage(core, 0, current, when);
            ExpectSnapshot(core, kept, which == kOldest ? second : first, when);
        }
    }
}

// Removing the only snapshot gives its entries back to the LU: the LU reads
// the same, and a removal of the same UID again finds nothing.
TEST_P(CoreSnapshotsTest, RemovingTheOnlySnapshotLeavesTheLUAsItWas) {
    const CoreTestDevice crash;
    Image image;
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        WriteRange(core, 0, 0, 50, 1, &image);
        const std::uint32_t uid = TakeSnapshot(core);
        WriteRange(core, 0, 25, 10, 2, &image);
        ASSERT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uid));
        EXPECT_EQ(ERROR_EMPTY, core->RemoveSnapshot(uid));
        CopyCrashImage(m_Device.Dir().Path(), crash.Dir().Path());
        ExpectImage(core, 0, image, "after the removal");
        WriteRange(core, 0, 0, 5, 3, &image);  // overwrites entries the LU took over
        ExpectImage(core, 0, image, "after writes over merged entries");
    }
    {
        CoreTestEngine engine(Existing());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ExpectImage(engine.operator->(), 0, image, "after a clean reopen");
        EXPECT_TRUE(SnapshotUids(engine.operator->(), 0).empty());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    Image atCrash;
    for (std::uint64_t lba = 0; lba < 50; ++lba) {
        atCrash[lba] = lba >= 25 && lba < 35 ? 2 : 1;
    }
    ExpectImage(engine.operator->(), 0, atCrash, "after a crash right after the removal");
    EXPECT_TRUE(SnapshotUids(engine.operator->(), 0).empty());
}

// Revert drops what the LU wrote since its newest snapshot; without a
// snapshot it drops everything.
TEST_P(CoreSnapshotsTest, RevertReadsTheNewestSnapshotOrZeros) {
    Image image;
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        WriteRange(core, 0, 0, 30, 1, &image);
        ASSERT_EQ(ERROR_SUCCESS, core->RevertToLastSnapshot(0));
        image.clear();
        ExpectImage(core, 0, image, "a revert without snapshot");
        WriteRange(core, 0, 10, 30, 2, &image);
        TakeSnapshot(core);
        Image later = image;
        WriteRange(core, 0, 0, 60, 3, &later);
        ASSERT_EQ(ERROR_SUCCESS, core->RevertToLastSnapshot(0));
        ExpectImage(core, 0, image, "after the revert");
        EXPECT_EQ(ERROR_INVALID_PARAMETER, core->RevertToLastSnapshot(300));
    }
    CoreTestEngine engine(Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ExpectImage(engine.operator->(), 0, image, "a revert, then a reopen");
}

// A crash right after a revert returned: the recovery must not bring back
// the map chunks the revert dropped (the log still holds them, after older
// dumps a recovery replays from).
TEST_P(CoreSnapshotsTest, ARevertSurvivesACrashRightAfterIt) {
    const CoreTestDevice crash;
    Image frozen;
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        WriteRange(core, 0, 0, 40, 1, &frozen);
        TakeSnapshot(core);
        Image later = frozen;
        WriteRange(core, 0, 0, 60, 2, &later);
        FlushLU(core);
        WriteRange(core, 0, 100, 20, 3, &later);
        ASSERT_EQ(ERROR_SUCCESS, core->RevertToLastSnapshot(0));
        CopyCrashImage(m_Device.Dir().Path(), crash.Dir().Path());
        ExpectImage(core, 0, frozen, "after the revert");
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ExpectImage(engine.operator->(), 0, frozen, "after a crash right after the revert");
}

// A snapshot keeps the size its LU had when it was taken, also when a
// removal rewrote its map after the LU grew.
TEST_P(CoreSnapshotsTest, ASnapshotKeepsItsSizeWhenARemovalRewritesItsMap) {
    std::uint32_t uids[2] = {};
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        Image image;
        WriteRange(core, 0, 0, 10, 1, &image);
        uids[0] = TakeSnapshot(core);
        WriteRange(core, 0, 5, 10, 2, &image);
        uids[1] = TakeSnapshot(core);
        ASSERT_EQ(ERROR_SUCCESS, core->GrowLU(0, kBlocks + 32));
        ASSERT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uids[0]));
    }
    CoreTestEngine engine(Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::uint32_t lun = 0xFFFFFFFF;
    ASSERT_EQ(ERROR_SUCCESS, engine->OpenSnapshotLUByUID(uids[1], &lun));
    std::uint32_t blockSize = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->Query(lun, &blockSize, &size, nullptr, nullptr));
    EXPECT_EQ(kBlocks, size);
    ASSERT_EQ(ERROR_SUCCESS, engine->CloseSnapshotLU(lun));
}

// A snapshot held by a snapshot LU is not removed; closing the LU frees it.
TEST_P(CoreSnapshotsTest, ASnapshotInUseIsNotRemoved) {
    CoreTestEngine engine(New());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    CTarnixCoreBase* core = engine.operator->();
    Image image;
    WriteRange(core, 0, 0, 8, 1, &image);
    const std::uint32_t uid = TakeSnapshot(core);
    std::uint32_t lun = 0xFFFFFFFF;
    ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uid, &lun));
    EXPECT_EQ(255u, lun);
    const auto block = Content(0, 9);
    EXPECT_EQ(ERROR_BAD_COMMAND, core->MultiWrite(lun, 0, block.data(), 1));
    EXPECT_EQ(ERROR_BUSY, core->RemoveSnapshot(uid));
    EXPECT_EQ(ERROR_BAD_COMMAND, core->CloseSnapshotLU(0));
    std::uint32_t again = 255;
    EXPECT_EQ(ERROR_EMPTY, core->OpenSnapshotLUByUID(uid, &again)) << "slot in use";
    ASSERT_EQ(ERROR_SUCCESS, core->CloseSnapshotLU(lun));
    EXPECT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uid));
}

// What the host gives is kept as far as there is room: 20 bytes of user id
// in the list, 8 of them and 2048 bytes of description (with the length as
// given) in the snapshot's map page. The UID follows the page index.
TEST_P(CoreSnapshotsTest, UserIdAndDescriptionAreKeptAsFarAsThereIsRoom) {
    std::vector<std::uint8_t> userId(30);
    std::vector<std::uint8_t> description(5000);
    for (std::size_t i = 0; i < description.size(); ++i) {
        description[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (i < userId.size()) {
            userId[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
    }
    std::uint32_t uid = 0;
    {
        CoreTestEngine engine(New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateSnapshot(0, userId.data(), 30, description.data(), 5000, &uid));
    }
    const std::vector<std::uint8_t> page = m_Device.ReadPage(uid);
    EXPECT_EQ(TN_PAGE_TYPE_LU_MAP, page[TnPageHeader::kType]) << "the UID is the map page's index";
    EXPECT_EQ(5000u, TnLoadLe32(page.data() + 203));
    EXPECT_EQ(0, std::memcmp(page.data() + 207, userId.data(), 8));
    EXPECT_EQ(0, std::memcmp(page.data() + 215, description.data(), 2048));
    EXPECT_EQ(uid, TnLoadLe32(page.data() + 2263));
    CoreTestEngine engine(Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<std::uint8_t> gotId(30, 0xEE);
    std::vector<std::uint8_t> gotDescription(5000, 0xEE);
    ASSERT_EQ(ERROR_SUCCESS, engine->GetSnapshotInfo(uid, gotId.data(), 30, 5000, gotDescription.data()));
    EXPECT_TRUE(std::equal(userId.begin(), userId.begin() + 20, gotId.begin()));
    EXPECT_EQ(0xEE, gotId[20]) << "20 bytes are kept";
    EXPECT_TRUE(std::equal(description.begin(), description.begin() + 2048, gotDescription.begin()));
    EXPECT_EQ(0xEE, gotDescription[2048]);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->GetSnapshotInfo(uid + 1000, nullptr, 0, 0, nullptr));
    // A changed user id goes out with the snapshot list and survives a close.
    const std::uint8_t changed[4] = {1, 2, 3, 4};
    ASSERT_EQ(ERROR_SUCCESS, engine->ChangeSnapshotUserID(uid, changed, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->ChangeSnapshotUserID(1, changed, 4));
    engine.Close();
    CoreTestEngine reopened(Existing());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    ASSERT_EQ(ERROR_SUCCESS, reopened->GetSnapshotInfo(uid, gotId.data(), 20, 0, nullptr));
    EXPECT_EQ(0, std::memcmp(gotId.data(), changed, 4));
    EXPECT_EQ(0, std::memcmp(gotId.data() + 4, userId.data() + 4, 16)) << "the rest of the id stays";
}

// Entry 0 stands for the LU's current state; index k is the k-th oldest
// snapshot. Snapshots of read-only and snapshot LUs are refused through
// the callback too.
TEST_P(CoreSnapshotsTest, ListingStartsWithTheCurrentStateAndRefusalsReachTheCallback) {
    CoreTestEngine engine(New());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    CTarnixCoreBase* core = engine.operator->();
    std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries(4);
    std::uint32_t written = 9;
    ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, entries.data(), 4, 0, &written));
    ASSERT_EQ(1u, written);
    EXPECT_EQ(0u, entries[0].Uid);
    EXPECT_EQ(std::vector<std::uint8_t>(20, 0xFF), std::vector<std::uint8_t>(entries[0].UserId, entries[0].UserId + 20));
    EXPECT_EQ(1, entries[0].InUse);
    std::uint32_t count = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->GetNumberOfSnapshots(0, &count));
    EXPECT_EQ(1u, count);
    Image image;
    std::vector<std::uint32_t> uids;
    for (std::uint32_t i = 0; i < 3; ++i) {
        WriteRange(core, 0, i, 1, i + 1, &image);
        uids.push_back(TakeSnapshot(core));
    }
    ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, entries.data(), 4, 2, &written));
    ASSERT_EQ(2u, written);
    EXPECT_EQ(uids[1], entries[0].Uid);
    EXPECT_EQ(uids[2], entries[1].Uid);
    ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, entries.data(), 0, 0, &written));
    EXPECT_EQ(0u, written);
    ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, entries.data(), 4, 4, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(ERROR_EMPTY, core->GetSnapshotList(7, entries.data(), 4, 0, &written));
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->GetSnapshotList(0, nullptr, 4, 0, &written));
    std::uint32_t lun = 0xFFFFFFFF;
    ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uids[0], &lun));
    EXPECT_EQ(ERROR_EMPTY, core->GetSnapshotList(lun, entries.data(), 4, 0, &written)) << "a mounted snapshot";
    ASSERT_EQ(ERROR_SUCCESS, core->GetSnapshotList(0, entries.data(), 4, 1, &written));
    EXPECT_EQ(1, entries[0].InUse) << "mounted";
    EXPECT_EQ(0, entries[1].InUse);
    struct Heard {
        int calls = 0;
        std::uint64_t uid = 1;
        std::uint32_t status = 0;
    };
    const auto callback = [](void* context, std::uint64_t uid, std::uint32_t status) -> std::uint32_t {
        auto* heard = static_cast<Heard*>(context);
        ++heard->calls;
        heard->uid = uid;
        heard->status = status;
        return 0;
    };
    std::uint32_t uid = 0;
    Heard ofSnapshotLU;
    EXPECT_EQ(ERROR_BAD_COMMAND, core->CreateSnapshotAsync(lun, nullptr, 0, nullptr, 0, &uid, callback, &ofSnapshotLU));
    EXPECT_EQ(1, ofSnapshotLU.calls);
    EXPECT_EQ(0u, ofSnapshotLU.uid);
    EXPECT_EQ(ERROR_BAD_COMMAND, ofSnapshotLU.status);
    Heard ofMissing;
    EXPECT_EQ(ERROR_EMPTY, core->CreateSnapshotAsync(9, nullptr, 0, nullptr, 0, &uid, callback, &ofMissing));
    EXPECT_EQ(ERROR_EMPTY, ofMissing.status);
    ASSERT_EQ(ERROR_SUCCESS, core->CloseSnapshotLU(lun));
    ASSERT_EQ(ERROR_SUCCESS, core->SetReadonlyState(true));
    Heard ofReadOnly;
    EXPECT_EQ(ERROR_BAD_COMMAND, core->CreateSnapshot(0, nullptr, 0, nullptr, 0, &uid));
    EXPECT_EQ(ERROR_BAD_COMMAND, core->CreateSnapshotAsync(0, nullptr, 0, nullptr, 0, &uid, callback, &ofReadOnly));
    EXPECT_EQ(1, ofReadOnly.calls);
    EXPECT_EQ(ERROR_BAD_COMMAND, ofReadOnly.status);
}

// The counts the engine keeps through snapshot creation, a removal from
// the middle, a removal of the newest and a revert equal the recount an
// open makes from a crash image taken at that moment; the removed
// snapshots' dump pages come to 0.
TEST_P(CoreSnapshotsTest, LiveReferenceCountsEqualTheRecountAfterSnapshotChanges) {
    const CoreTestDevice crash;
    constexpr std::uint32_t kPages = 200;
    CoreTestEngine engine(New());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    CTarnixCoreBase* core = engine.operator->();
    Image image;
    std::vector<std::uint32_t> uids;
    for (std::uint32_t generation = 1; generation <= 4; ++generation) {
        WriteRange(core, 0, generation * 20, 60, generation, &image);
        uids.push_back(TakeSnapshot(core));
    }
    WriteRange(core, 0, 0, 30, 5, &image);
    ASSERT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uids[1]));  // a middle one
    ASSERT_EQ(ERROR_SUCCESS, core->RemoveSnapshot(uids[3]));  // the newest
    ASSERT_EQ(ERROR_SUCCESS, core->RevertToLastSnapshot(0));
    WriteRange(core, 0, 100, 10, 6, &image);
    FlushLU(core);
    CopyCrashImage(m_Device.Dir().Path(), crash.Dir().Path());
    CoreTestEngine reopened(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    const auto recount = QuietCounters(reopened, kPages);
    const std::vector<std::uint16_t> live = LiveCountersReaching(engine, recount);
    for (std::uint32_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(live[p], recount[p]) << "page " << p;
    }
    for (const std::uint32_t removed : {uids[1], uids[3]}) {
        EXPECT_EQ(0u, live[removed]) << "the dump page of removed snapshot " << removed;
    }
    EXPECT_EQ((std::vector<std::uint32_t>{uids[0], uids[2]}), SnapshotUids(reopened.operator->(), 0));
}

// Two user id changes in a row stage the snapshot list twice before the
// open page is written: the list the second change made is the one the
// device keeps (after a clean close and in a crash image), and the lists
// it replaced are released once each, so the live counts equal the recount.
TEST_P(CoreSnapshotsTest, TheSecondOfTwoQuickUserIdChangesIsKept) {
    const CoreTestDevice crash;
    constexpr std::uint32_t kPages = 200;
    CoreTestEngine engine(New());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    CTarnixCoreBase* core = engine.operator->();
    Image image;
    WriteRange(core, 0, 0, 30, 1, &image);
    const std::uint32_t uid = TakeSnapshot(core);
    const std::vector<std::uint8_t> first(20, 0x11);
    const std::vector<std::uint8_t> second(20, 0x22);
    ASSERT_EQ(ERROR_SUCCESS, core->ChangeSnapshotUserID(uid, first.data(), 20));
    ASSERT_EQ(ERROR_SUCCESS, core->ChangeSnapshotUserID(uid, second.data(), 20));
    FlushLU(core);
    CopyCrashImage(m_Device.Dir().Path(), crash.Dir().Path());
    const auto userId = [](CTarnixCoreBase* c, std::uint32_t id) {
        std::vector<std::uint8_t> got(20, 0xEE);
        EXPECT_EQ(ERROR_SUCCESS, c->GetSnapshotInfo(id, got.data(), 20, 0, nullptr));
        return got;
    };
    {
        CoreTestEngine reopened(crash.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
        EXPECT_EQ(second, userId(reopened.operator->(), uid)) << "in the crash image";
        const auto recount = QuietCounters(reopened, kPages);
        const std::vector<std::uint16_t> live = LiveCountersReaching(engine, recount);
        for (std::uint32_t p = 0; p < kPages; ++p) {
            EXPECT_EQ(live[p], recount[p]) << "page " << p;
        }
    }
    engine.Close();
    CoreTestEngine reopened(Existing());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    EXPECT_EQ(second, userId(reopened.operator->(), uid)) << "after a clean close";
    ExpectImage(reopened.operator->(), 0, image, "after a clean close");
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreSnapshotsTest, ::testing::Values(false, true));

// Snapshots beyond what one page's list staging holds could never be
// written: the creation is refused (112) and both lists stay as they were.
TEST(CoreSnapshots, TheSnapshotListMustFitOnePage) {
    const CoreTestDevice device;
    CoreTestEngine engine(device.FullNew(false, 512, 4096));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    // 512-byte blocks: 16 staged blocks hold one LU-list block and a
    // snapshot list of (15 x 512 - 8) / 28 = 274 entries.
    std::uint32_t uid = 0;
    std::uint32_t created = 0;
    std::uint32_t error = ERROR_SUCCESS;
    while (created < 300 && (error = engine->CreateSnapshot(0, nullptr, 0, nullptr, 0, &uid)) == ERROR_SUCCESS) {
        ++created;
    }
    EXPECT_EQ(ERROR_DISK_FULL, error);
    EXPECT_EQ(274u, created);
    engine.Close();
#if defined(__SANITIZE_THREAD__)
    // The open's check reads chunks through the whole chain of snapshots,
    // one reader lock per snapshot held at once; ThreadSanitizer follows at
    // most 64 locks per thread and stops the program beyond that.
    GTEST_SKIP() << "the reopen holds more locks at once than ThreadSanitizer follows";
#endif
    CoreTestEngine reopened(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    std::uint32_t count = 0;
    ASSERT_EQ(ERROR_SUCCESS, reopened->GetNumberOfSnapshots(0, &count));
    EXPECT_EQ(275u, count);
}

// An object opened for creation only does not work: snapshot changes answer
// 5023 and a creation's callback hears the same.
TEST(CoreSnapshots, ADeviceNotWorkingRefusesSnapshotChanges) {
    const CoreTestDevice device;
    CoreTestEngine engine(device.NewDevice());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::uint32_t uid = 0;
    EXPECT_EQ(ERROR_INVALID_STATE, engine->CreateSnapshot(0, nullptr, 0, nullptr, 0, &uid));
    struct Heard {
        int calls = 0;
        std::uint32_t status = 0;
    } heard;
    const auto callback = [](void* context, std::uint64_t, std::uint32_t status) -> std::uint32_t {
        auto* h = static_cast<Heard*>(context);
        ++h->calls;
        h->status = status;
        return 0;
    };
    EXPECT_EQ(ERROR_INVALID_STATE, engine->CreateSnapshotAsync(0, nullptr, 0, nullptr, 0, &uid, callback, &heard));
    EXPECT_EQ(1, heard.calls);
    EXPECT_EQ(ERROR_INVALID_STATE, heard.status);
    EXPECT_EQ(ERROR_INVALID_STATE, engine->RemoveSnapshot(1));
    std::uint32_t lun = 0xFFFFFFFF;
    EXPECT_EQ(ERROR_INVALID_STATE, engine->OpenSnapshotLUByUID(1, &lun));
}

}  // namespace
