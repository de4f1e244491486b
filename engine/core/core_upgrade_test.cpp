// A version 9 device opened read-write: its root is rewritten in the current
// layout before anything else is written. No version 9 device can be made
// here, so a device formatted and written by this engine gets its root
// rewritten in the version 9 layout: the LU table and the snapshots move
// from the list blocks into the superblock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/core_snapshot_test_support.h"
#include "engine/core/device_header.h"
#include "engine/core/list_blocks.h"

using namespace CTarnixCoreOld;
using namespace CTarnixCoreOld::snapshot_test;

namespace {

// Reads `blocks` list blocks at `address` of the device.
std::vector<std::uint8_t> ListBlocks(const CoreTestDevice& device, PAGE_ADDRESS address, std::uint32_t blocks) {
    const std::vector<std::uint8_t> page = device.ReadPage(address.PageIndex);
    const std::size_t at = std::size_t{address.Slot} * kBlock;
    return std::vector<std::uint8_t>(page.begin() + static_cast<std::ptrdiff_t>(at),
                                     page.begin() + static_cast<std::ptrdiff_t>(at + std::size_t{blocks} * kBlock));
}

// Rewrites page 1 of a cleanly closed device in the version 9 layout.
void RewriteAsVersionNine(const CoreTestDevice& device) {
    const TN_CORE_SUPERBLOCK current = NewestSuperblock(device);
    std::vector<TN_CORE_LU_LIST_RECORD> lus;
    const auto luBlocks = ListBlocks(device, current.State.LastLUListAddress, current.State.LastLUListBlocks);
    ASSERT_EQ(ERROR_SUCCESS, TnDecodeLUList(luBlocks.data(), static_cast<std::uint32_t>(luBlocks.size()), &lus));
    std::vector<TN_CORE_SS_LIST_RECORD> snapshots;
    if (current.State.LastSSListBlocks != 0) {
        const auto ssBlocks = ListBlocks(device, current.State.LastSSListAddress, current.State.LastSSListBlocks);
        ASSERT_EQ(ERROR_SUCCESS,
                  TnDecodeSSList(ssBlocks.data(), static_cast<std::uint32_t>(ssBlocks.size()), 5, &snapshots));
    }
    device.EditRootPage([&](std::uint8_t* page) {
        TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(page);
        std::memset(page, 0, kCoreTestPage);
        header.CoreVersion = TN_CORE_VERSION_PREVIOUS;
        header.VirtualEntries = current.State.VMapEntries;
        header.SuperblockOffset[0] = 8192;
        header.SuperblockOffset[1] = 24576;
        header.Encode(page);
        TN_CORE_SUPERBLOCK_V9 v9;
        v9.Log = current;
        v9.Log.State.LastLUListAddress = {};
        v9.Log.State.LastLUListBlocks = 0;
        v9.Log.State.LastSSListAddress = {};
        v9.Log.State.LastSSListBlocks = 0;
        for (const TN_CORE_LU_LIST_RECORD& lu : lus) {
            v9.LUs[lu.Lun] = {lu.SizeInBlocks, lu.MapPage, lu.MapTimestamp};
        }
        v9.SnapshotCount = static_cast<std::uint32_t>(snapshots.size());
        for (std::size_t i = 0; i < snapshots.size(); ++i) {
            v9.Snapshots[i] = {snapshots[i].Lun, snapshots[i].UserFlag, snapshots[i].MapPage};
        }
        v9.Encode(page + 8192);
        v9.Encode(page + 24576);
    });
}

// The first read-write open upgrades the root in one page write: a crash
// right after it finds a complete current device; LUs, snapshots and data
// come through, and the device goes on in the current layout.
TEST(CoreUpgrade, AVersionNineDeviceOpenedReadWriteBecomesCurrent) {
    const CoreTestDevice device;
    const CoreTestDevice crash;
    Image lu0;
    Image lu1;
    Image frozen;
    std::uint32_t uid = 0;
    {
        CoreTestEngine engine(device.FullNew(true, kBlock, kBlocks));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, core->CreateNewLU(200, 0, &lun));
        ASSERT_EQ(1u, lun);
        WriteRange(core, 0, 0, 40, 1, &lu0);
        WriteRange(core, 1, 10, 20, 2, &lu1);
        frozen = lu0;
        uid = TakeSnapshot(core);
        WriteRange(core, 0, 30, 20, 3, &lu0);
    }
    RewriteAsVersionNine(device);
    {
        CoreTestEngine engine(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CopyCrashImage(device.Dir().Path(), crash.Dir().Path());
        CTarnixCoreBase* core = engine.operator->();
        ExpectImage(core, 0, lu0, "LU 0 after the upgrade");
        ExpectImage(core, 1, lu1, "LU 1 after the upgrade", 200);
        ExpectSnapshot(core, uid, frozen, "the snapshot after the upgrade");
        WriteRange(core, 0, 100, 5, 4, &lu0);
    }
    EXPECT_EQ(TN_CORE_VERSION_CURRENT, TN_CORE_DEVICE_HEADER::Decode(device.ReadPage(1).data()).CoreVersion);
    for (const CoreTestDevice* dir : {&device, &crash}) {
        const char* when = dir == &device ? "a reopen" : "a crash right after the upgrade";
        CoreTestEngine engine(dir->FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status()) << when;
        CTarnixCoreBase* core = engine.operator->();
        Image expected = lu0;
        if (dir == &crash) {
            for (std::uint64_t lba = 100; lba < 105; ++lba) {
                expected.erase(lba);  // written after the image was taken
            }
        }
        ExpectImage(core, 0, expected, when);
        ExpectImage(core, 1, lu1, when, 200);
        ExpectSnapshot(core, uid, frozen, when);
    }
}

}  // namespace
