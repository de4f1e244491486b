// The host library against the engine (linked statically), and the device
// root as `StorageHost info` reads it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "device_info.h"
#include "engine/core/core_parameters.h"
#include "storage_host.h"

namespace {

// Owns one engine core for the length of a scope, so each test gets a fresh engine and destroys it
// before the next step; copying is deleted so the core is destroyed only once.
class Engine {
public:
    // A failed core creation is recorded as a test failure but does not stop the test.
    Engine() { EXPECT_EQ(0u, CreateTarnixCoreObjectOld(&m_Core)); }
    ~Engine() { DestroyTarnixCoreObjectOld(m_Core); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Lets tests call core methods directly, as in engine->CreateEx.
    CTarnixCoreBase* operator->() const { return m_Core; }

private:
    CTarnixCoreBase* m_Core = nullptr;
};

}  // namespace

TEST(HostLibrary, SmallGeometries) {
    for (std::uint32_t blockSize : {512u, 1024u, 2048u, 4096u}) {
        const StorageHost::Geometry g = StorageHost::SmallGeometry(blockSize);
        EXPECT_EQ(StorageHost::kSmallPageSize, g.PageSize);
        EXPECT_EQ(4u, g.PagesPerSegment);
        // The device's byte size is always sixteen small pages whatever the block size, so
        // SizeInBlocks shrinks as blockSize grows; at four pages per segment that is four
        // segments.
        EXPECT_EQ(16ull * StorageHost::kSmallPageSize, g.SizeInBlocks * blockSize);
        // The virtual map gets two entries per block.
        EXPECT_EQ(2 * g.SizeInBlocks, g.VirtualEntries);
    }
}

TEST(HostLibrary, ErrorNames) {
    EXPECT_EQ("ERROR_INVALID_PARAMETER", StorageHost::ErrorName(87));
    EXPECT_EQ("ERROR_CALL_NOT_IMPLEMENTED", StorageHost::ErrorName(120));
    // Codes without a known name fall back to "code" followed by the number.
    EXPECT_EQ("code 4242", StorageHost::ErrorName(4242));
}

// Format through the host library, destroy, reopen create-only; then the
// root as info reads it agrees with what the engine reported.
TEST(HostLibrary, FormatReopenAndReadTheRoot) {
    for (std::uint32_t blockSize : {512u, 4096u}) {
        SCOPED_TRACE(blockSize);
        tn_test::ScratchDir dir;
        const StorageHost::HostDevice device(dir.Path(), "disk");
        const StorageHost::Geometry geometry = StorageHost::SmallGeometry(blockSize);
        TN_CORE_CREATE_PARAMETERS created = device.NewDevice(geometry);
        {
            Engine engine;
            ASSERT_EQ(0u, engine->CreateEx(&created));
        }
        TN_CORE_CREATE_PARAMETERS reopened = device.Existing();
        {
            Engine engine;
            ASSERT_EQ(0u, engine->CreateEx(&reopened));
        }
        // CreateEx fills the reopened record from the device, so its identity and geometry must
        // match the ones the format chose.
        EXPECT_EQ(created.DeviceId, reopened.DeviceId);
        EXPECT_EQ(geometry.SizeInBlocks, reopened.SizeInBlocks);
        EXPECT_EQ(blockSize, reopened.BlockSize);

        StorageHost::DeviceRoot root;
        ASSERT_EQ(0u, StorageHost::ReadDeviceRoot(device, &root));
        EXPECT_EQ(created.DeviceId, root.Header.DeviceId);
        // A freshly formatted device has both root copies valid, and copy 0 is the one chosen.
        EXPECT_TRUE(root.Valid[0]);
        EXPECT_TRUE(root.Valid[1]);
        EXPECT_EQ(0, root.Chosen);
        // Superblock 0 sits four blocks in, in bytes: 2048 for 512-byte blocks, 16384 for 4096.
        EXPECT_EQ(4u * blockSize, root.Header.SuperblockOffset[0]);
        EXPECT_EQ(created.VMapSize, root.Superblock.State.VMapEntries);
        ASSERT_EQ(1u, root.LUs.size());
        EXPECT_EQ(0u, root.LUs[0].Lun);
        EXPECT_EQ(geometry.SizeInBlocks, root.LUs[0].SizeInBlocks);
        EXPECT_NE(0u, root.LUs[0].LuId);

        std::ostringstream text;
        StorageHost::PrintDeviceRoot(root, text);
        EXPECT_NE(std::string::npos, text.str().find("LU 0: " + std::to_string(geometry.SizeInBlocks) + " blocks"));
        // The printed root must mark which copy is in use.
        EXPECT_NE(std::string::npos, text.str().find("<- used"));
    }
}

// The device does not store its page cap: both records carry it to the
// engine, which refuses one too small for segment 0 whether it formats or
// opens.
TEST(HostLibrary, BothRecordsCarryThePageLimit) {
    tn_test::ScratchDir dir;
    const StorageHost::Geometry geometry = StorageHost::SmallGeometry();
    // One page short of a single segment, so segment 0 cannot fit.
    const std::uint32_t tooSmall = geometry.PagesPerSegment - 1;
    const std::uint32_t enough = 4 * geometry.PagesPerSegment;
    // Both devices share one path and name; only the page cap differs.
    const StorageHost::HostDevice refused(dir.Path(), "dev", tooSmall);
    const StorageHost::HostDevice capped(dir.Path(), "dev", enough);
    struct Case {
        const char* What;
        TN_CORE_CREATE_PARAMETERS Record;
        std::uint32_t Expected;
    };
    const Case cases[] = {
        {"format below segment 0", refused.NewDevice(geometry), 87},
        {"format capped", capped.NewDevice(geometry), 0},
        {"open below segment 0", refused.Existing(), 87},
        {"open capped", capped.Existing(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // CreateEx takes a non-const pointer, so each case works on a copy of its const record.
        TN_CORE_CREATE_PARAMETERS p = c.Record;
        Engine engine;
        EXPECT_EQ(c.Expected, engine->CreateEx(&p));
    }
}

TEST(HostLibrary, ReadDeviceRootOfNoDeviceFails) {
    tn_test::ScratchDir dir;
    const StorageHost::HostDevice device(dir.Path(), "none");
    StorageHost::DeviceRoot root;
    // Nothing was formatted under this name, so reading the root must fail.
    EXPECT_NE(0u, StorageHost::ReadDeviceRoot(device, &root));
}
