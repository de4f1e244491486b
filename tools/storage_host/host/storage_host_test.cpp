// The host library against the engine (linked statically), and the limits
// StorageHost puts on a new device.
#include <gtest/gtest.h>

#include <string>

#include "compat/testing/scratch_dir.h"
#include "device_limits.h"
#include "engine/core/core_parameters.h"
#include "storage_host.h"

namespace {

class Engine {
public:
    Engine() { EXPECT_EQ(0u, CreateTarnixCoreObjectOld(&m_Core)); }
    ~Engine() { DestroyTarnixCoreObjectOld(m_Core); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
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
        EXPECT_EQ(16ull * StorageHost::kSmallPageSize, g.SizeInBlocks * blockSize);
        EXPECT_EQ(2 * g.SizeInBlocks, g.VirtualEntries);
    }
}

TEST(HostLibrary, ErrorNames) {
    EXPECT_EQ("ERROR_INVALID_PARAMETER", StorageHost::ErrorName(87));
    EXPECT_EQ("ERROR_CALL_NOT_IMPLEMENTED", StorageHost::ErrorName(120));
    EXPECT_EQ("code 4242", StorageHost::ErrorName(4242));
}

// The device does not store its page cap: both records carry it to the
// engine, which refuses one too small for segment 0 whether it formats or
// opens.
TEST(HostLibrary, BothRecordsCarryThePageLimit) {
    tn_test::ScratchDir dir;
    const StorageHost::Geometry geometry = StorageHost::SmallGeometry();
    const std::uint32_t tooSmall = geometry.PagesPerSegment - 1;
    const std::uint32_t enough = 4 * geometry.PagesPerSegment;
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
        TN_CORE_CREATE_PARAMETERS p = c.Record;
        Engine engine;
        EXPECT_EQ(c.Expected, engine->CreateEx(&p));
    }
}

// StorageHost refuses, in words, exactly the new devices the engine refuses:
// for each geometry a device of the smallest allowed size (two pages)
// formats when the words allow it and is refused when they do not, and one
// page less is refused by both.
TEST(DeviceLimits, AgreeWithTheEngine) {
    struct Case {
        std::uint32_t BlockSize;
        std::uint32_t PageSize;
        const char* Words;  // what a refusal must say; null: allowed
    };
    const Case cases[] = {
        {4096, 262144, nullptr},
        {512, 135168, nullptr},
        {65536, 851968, nullptr},
        {1000, 512000, "a block is a multiple of 512 bytes"},
        {1536, 4194304, "a page is a multiple of 12288 bytes, at least 135168"},
        {4096, 3, "a page is a multiple of 4096 bytes, at least 135168"},
        {4096, 131072, "at least 135168"},
        {65536, 524288, "a page is a multiple of 65536 bytes, at least 851968"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.BlockSize) + "-byte blocks, " + std::to_string(c.PageSize) + "-byte pages");
        const std::string problem = StorageHost::GeometryProblem(c.BlockSize, c.PageSize);
        if (c.Words != nullptr) {
            EXPECT_NE(std::string::npos, problem.find(c.Words)) << problem;
        } else {
            EXPECT_EQ("", problem);
        }
        const std::uint64_t smallest = 2ull * c.PageSize;
        if (c.Words == nullptr) {
            EXPECT_EQ(smallest, StorageHost::SizeRange(c.BlockSize, c.PageSize).SmallestBytes);
            EXPECT_EQ(0u, StorageHost::NewDeviceProblem(c.BlockSize, c.PageSize, smallest).Code);
            EXPECT_EQ(87u, StorageHost::NewDeviceProblem(c.BlockSize, c.PageSize, smallest - c.PageSize).Code);
        }
        for (const std::uint64_t pages : {2ull, 1ull}) {
            tn_test::ScratchDir dir;
            StorageHost::Geometry geometry;
            geometry.BlockSize = c.BlockSize;
            geometry.PageSize = c.PageSize;
            geometry.PagesPerSegment = 4;
            geometry.SizeInBlocks = pages * c.PageSize / c.BlockSize;
            const StorageHost::HostDevice device(dir.Path());
            TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry);
            Engine engine;
            const bool allowed = c.Words == nullptr && pages == 2;
            EXPECT_EQ(allowed, engine->CreateEx(&p) == 0) << pages << " pages";
        }
    }
}

// The largest device: the engine's format limits (LU map, virtual map) in
// words, and one byte above it is refused as unsupported.
TEST(DeviceLimits, LargestDeviceIsNamed) {
    const StorageHost::DeviceSizeRange range = StorageHost::SizeRange(4096, 4194304);
    ASSERT_GT(range.LargestBytes, std::uint64_t{1} << 40);
    EXPECT_EQ(0u, StorageHost::NewDeviceProblem(4096, 4194304, range.LargestBytes).Code);
    const StorageHost::DeviceProblem above = StorageHost::NewDeviceProblem(4096, 4194304, range.LargestBytes + 4096);
    EXPECT_EQ(50u, above.Code);
    EXPECT_NE(std::string::npos, above.Words.find(" (" + std::to_string(range.LargestBytes) + " bytes)"))
        << above.Words;
}
