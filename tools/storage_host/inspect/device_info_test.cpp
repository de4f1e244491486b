// The device root as `StorageHost info` reads it, against what the engine
// reported when it formatted and reopened the device.
#include "device_info.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "engine_object.h"
#include "storage_host.h"

// Format through the host library, destroy, reopen create-only; then the
// root as info reads it agrees with what the engine reported.
TEST(DeviceInfo, FormatReopenAndReadTheRoot) {
    // Each pass runs on its own scratch directory, so the 512-byte and 4096-byte devices never
    // share files.
    for (std::uint32_t blockSize : {512u, 4096u}) {
        SCOPED_TRACE(blockSize);
        tn_test::ScratchDir dir;
        const StorageHost::HostDevice device(dir.Path(), "disk");
        const StorageHost::Geometry geometry = StorageHost::SmallGeometry(blockSize);
        // CreateEx writes back into `created` the fields the later checks compare against, such as
        // DeviceId and VMapSize.
        TN_CORE_CREATE_PARAMETERS created = device.NewDevice(geometry);
        {
            // Each engine lives in its own scope, so it is destroyed before the next open and
            // before ReadDeviceRoot reads the files.
            StorageHost::EngineObject engine;
            ASSERT_NE(nullptr, engine.Get());
            ASSERT_EQ(0u, engine.Get()->CreateEx(&created));
        }
        // The reopen takes SizeInBlocks and BlockSize from what the format stored, not from the
        // geometry.
        TN_CORE_CREATE_PARAMETERS reopened = device.Existing();
        {
            StorageHost::EngineObject engine;
            ASSERT_NE(nullptr, engine.Get());
            ASSERT_EQ(0u, engine.Get()->CreateEx(&reopened));
        }
        EXPECT_EQ(created.DeviceId, reopened.DeviceId);
        EXPECT_EQ(geometry.SizeInBlocks, reopened.SizeInBlocks);
        EXPECT_EQ(blockSize, reopened.BlockSize);

        StorageHost::DeviceRoot root;
        ASSERT_EQ(0u, StorageHost::ReadDeviceRoot(device, &root));
        EXPECT_EQ(created.DeviceId, root.Header.DeviceId);
        EXPECT_TRUE(root.Valid[0]);
        EXPECT_TRUE(root.Valid[1]);
        // With both copies valid, the open is expected to use copy 0.
        EXPECT_EQ(0, root.Chosen);
        // The first copy lies four blocks in: 2048 bytes with 512-byte blocks, 16384 with
        // 4096-byte blocks.
        EXPECT_EQ(4u * blockSize, root.Header.SuperblockOffset[0]);
        EXPECT_EQ(created.VMapSize, root.Superblock.State.VMapEntries);
        // A fresh device holds exactly one LU, LU 0, as large as the whole geometry.
        ASSERT_EQ(1u, root.LUs.size());
        EXPECT_EQ(0u, root.LUs[0].Lun);
        EXPECT_EQ(geometry.SizeInBlocks, root.LUs[0].SizeInBlocks);
        EXPECT_NE(0u, root.LUs[0].LuId);

        std::ostringstream text;
        StorageHost::PrintDeviceRoot(root, text);
        EXPECT_NE(std::string::npos, text.str().find("LU 0: " + std::to_string(geometry.SizeInBlocks) + " blocks"));
        EXPECT_NE(std::string::npos, text.str().find("<- used"));
    }
}

TEST(DeviceInfo, ReadDeviceRootOfNoDeviceFails) {
    tn_test::ScratchDir dir;
    // The scratch directory holds no files of prefix "none", so any nonzero code passes.
    const StorageHost::HostDevice device(dir.Path(), "none");
    StorageHost::DeviceRoot root;
    EXPECT_NE(0u, StorageHost::ReadDeviceRoot(device, &root));
}
