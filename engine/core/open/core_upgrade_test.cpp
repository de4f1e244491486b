// A version 9 device opened read-write: its root is rewritten in the current
// layout before anything else is written. No version 9 device can be made
// here, so a device formatted and written by this engine gets its root
// rewritten in the version 9 layout: the LU table and the snapshots move
// from the list blocks into the superblock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/snapshots/core_snapshot_test_support.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/list_blocks.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"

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

// A version 9 superblock of `state`'s log state, LU table and snapshots,
// written field by field from the layout (independently of the engine's
// encoder): 0 "DDCommSB", 8 time stamp, 16 CRC of the 8304 bytes, 20 first
// page, 24 next page, 28 last page written, 32/36 last data page and time
// stamp, 44/48/52 page map page, count, time stamp, 60/64 virtual map page
// and time stamp, 72 its dump size, 76/80/84 hash database page, count,
// time stamp, 92 number of virtual entries, 100 the LU table (256 x 32:
// size, map page, 4 reserved, map time stamp, 8 reserved), 8292 snapshot
// count, 8296 the snapshots (8 bytes: LUN, user flag, map page).
void WriteVersionNineSuperblock(std::uint8_t* out, const TN_CORE_SUPERBLOCK& state,
                                const std::vector<TN_CORE_LU_LIST_RECORD>& lus,
                                const std::vector<TN_CORE_SS_LIST_RECORD>& snapshots) {
    std::memset(out, 0, TN_SUPERBLOCK_V9_BYTES);
    std::memcpy(out, "DDCommSB", 8);
    TnStoreLe64(out + 8, state.Timestamp);
    TnStoreLe32(out + 20, state.State.FirstPageIndex);
    TnStoreLe32(out + 24, state.NextPageIndex);
    TnStoreLe32(out + 28, state.LastPageWritten);
    TnStoreLe32(out + 32, state.State.LastDataPage);
    TnStoreLe64(out + 36, state.State.LastDataPageTimestamp);
    TnStoreLe32(out + 44, state.State.LastPageMapPage);
    TnStoreLe32(out + 48, state.State.PageMapPages);
    TnStoreLe64(out + 52, state.State.LastPageMapTimestamp);
    TnStoreLe32(out + 60, state.State.LastVMapDumpPage);
    TnStoreLe64(out + 64, state.State.LastVMapDumpTimestamp);
    TnStoreLe32(out + 72, state.State.VMapDumpSize);
    TnStoreLe32(out + 76, state.State.LastHashDBPage);
    TnStoreLe32(out + 80, state.State.HashDBPages);
    TnStoreLe64(out + 84, state.State.HashDBTimestamp);
    TnStoreLe64(out + 92, state.State.VMapEntries);
    for (const TN_CORE_LU_LIST_RECORD& lu : lus) {
        std::uint8_t* entry = out + 100 + 32 * lu.Lun;
        TnStoreLe64(entry, lu.SizeInBlocks);
        TnStoreLe32(entry + 8, lu.MapPage);
        TnStoreLe64(entry + 16, lu.MapTimestamp);
    }
    TnStoreLe32(out + 8292, static_cast<std::uint32_t>(snapshots.size()));
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        std::uint8_t* entry = out + 8296 + 8 * i;
        TnStoreLe16(entry, snapshots[i].Lun);
        TnStoreLe16(entry + 2, snapshots[i].UserFlag);
        TnStoreLe32(entry + 4, snapshots[i].MapPage);
    }
    TnStoreLe32(out + 16, TnCrc32(out, TN_SUPERBLOCK_V9_BYTES));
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
    ASSERT_LE(snapshots.size(), 1u);  // one descriptor fits under the CRC
    device.EditRootPage([&](std::uint8_t* page) {
        TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(page);
        std::memset(page, 0, kCoreTestPage);
        header.CoreVersion = TN_CORE_VERSION_PREVIOUS;
        header.VirtualEntries = current.State.VMapEntries;
        header.SuperblockOffset[0] = 8192;
        header.SuperblockOffset[1] = 24576;
        header.Encode(page);
        WriteVersionNineSuperblock(page + 8192, current, lus, snapshots);
        WriteVersionNineSuperblock(page + 24576, current, lus, snapshots);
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
