/*
 * Tests the cache device over a pass-through image: unknown operation codes, a write that must
 * land on exactly its blocks, requests that the cache or the image refuses, and the device
 * callbacks called directly. Each test flushes and waits at its end, so it cannot finish with a
 * request still counted in flight.
 */
#include "tools/qmcache_test/cache_device.h"

#include "tools/qmcache_test/block_devices.h"
#include "tools/qmcache_test/driver_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace qmcache_driver {
namespace {

using namespace testing_support;

class CacheOverImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(disk_.Init(), STATUS_SUCCESS);
        ASSERT_EQ(cache_.Init(disk_), STATUS_SUCCESS);
    }

    PassThroughDevice disk_;
    // Members are destroyed in reverse order, so the cache's destructor flushes into an image that
    // still exists.
    CacheDevice cache_;  // destroyed first
};

TEST_F(CacheOverImage, UnknownOperationCodeIsInvalidOnBothDevices) {
    for (const std::uint8_t opcode : {std::uint8_t{0}, std::uint8_t{0x12}, std::uint8_t{0x35}}) {
        EXPECT_EQ(RunRequest(cache_, opcode, 0, 512), STATUS_INVALID_PARAMETER) << int{opcode};
        EXPECT_EQ(RunRequest(disk_, opcode, 0, 512), STATUS_INVALID_PARAMETER) << int{opcode};
    }
    EXPECT_EQ(cache_.FlushAndWait(), STATUS_SUCCESS);
}

// 0x10000 bytes are 128 blocks of 512, so LBAs 128 to 255 change, and blocks 127 and 256 on either
// side must stay zero.
TEST_F(CacheOverImage, WriteAtLba128ReachesImageBlocks128To255AndReadsBack) {
    ScsiRequest write = MakeRequest(kOpWrite16, 128, 0x10000, 1);
    const NTSTATUS status = cache_.Execute(write);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_PENDING) << std::hex << status;
    ASSERT_EQ(cache_.FlushAndWait(), STATUS_SUCCESS);

    EXPECT_EQ(ReadBlocks(disk_, 127), Filled(512, 0));
    EXPECT_EQ(ReadBlocks(disk_, 128, 128), Filled(0x10000, 1));
    EXPECT_EQ(ReadBlocks(disk_, 256), Filled(512, 0));
    EXPECT_EQ(ReadBlocks(cache_, 128, 128), Filled(0x10000, 1));
}

// Execute calls EndRequest for every refusal, so the in-flight count returns to zero and the final
// FlushAndWait returns instead of waiting forever.
TEST_F(CacheOverImage, RefusedRequestsAreFailuresAndLeaveNothingInFlight) {
    constexpr NTSTATUS kCacheRefusal = NtStatusFromWin32(87);
    // 0x11FFF is the last image block, so 1024 bytes (two blocks) run one block past the end. That
    // status comes from the image, and the cache passes it on unchanged.
    struct Case {
        const char* name;
        std::uint64_t lba;
        std::uint32_t bytes;
        NTSTATUS expected;
    } const cases[] = {
        {"less than a sector", 0, 100, kCacheRefusal},
        {"not whole sectors", 0, 1000, kCacheRefusal},
        {"beyond the image", 0x11FFF, 1024, STATUS_INVALID_PARAMETER_1},
        {"beyond the staging buffers", 0, ImageDevice::kStagingSize + 512, STATUS_INVALID_BUFFER_SIZE},
    };
    for (const std::uint8_t opcode : {kOpRead16, kOpWrite16}) {
        for (const Case& c : cases) {
            EXPECT_EQ(RunRequest(cache_, opcode, c.lba, c.bytes, 0x44), c.expected) << c.name;
        }
        ScsiRequest noBuffer;
        noBuffer.SetOpcode(opcode);
        EXPECT_EQ(cache_.Execute(noBuffer), kCacheRefusal);
    }
    EXPECT_EQ(cache_.FlushAndWait(), STATUS_SUCCESS);
}

// Without Init the handle is null. The cache refuses the write, and FlushAndWait skips the flush
// and finds nothing in flight.
TEST(CacheDevice, RequestsFailWithoutACache) {
    CacheDevice cache;
    EXPECT_EQ(RunRequest(cache, kOpWrite16, 0, 512), NtStatusFromWin32(87));
    EXPECT_EQ(cache.FlushAndWait(), STATUS_SUCCESS);
}

struct CompletionLog {
    int calls = 0;
    std::uint32_t bytes = 0;
    // Starts nonzero, so a log that was never called cannot read as a success status of 0.
    std::uint32_t status = 0xFFFFFFFF;

    static void Record(void* context, std::uint32_t bytes, std::uint32_t status) {
        auto* log = static_cast<CompletionLog*>(context);
        ++log->calls;
        log->bytes = bytes;
        log->status = status;
    }
};

TEST_F(CacheOverImage, DeviceCallbacksCompleteOnlyWhatTheLowerDeviceDid) {
    using Callback = std::uint32_t (*)(void*, std::uint64_t, std::uint64_t, void*, std::uint32_t,
                                       QMCACHE_COMPLETION_ROUTINE, void*);
    std::vector<std::uint8_t> data = Filled(1024, 0x5C);
    struct Case {
        const char* name;
        std::uint64_t lba;
        void* data;
        std::uint32_t expected;
    } const cases[] = {
        {"null data", 4, nullptr, static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER)},
        {"beyond the image", 0x11FFF, data.data(), static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER_1)},
        {"inside the image", 4, data.data(), 0},
    };
    // The write runs before the read, so the read in the inside-the-image case finds the data the
    // write put at LBAs 4 and 5. The callbacks cast `device` back to BlockDevice*, which is why it
    // is cast here.
    for (const Callback callback : {&CacheDevice::WriteCallback, &CacheDevice::ReadCallback}) {
        for (const Case& c : cases) {
            CompletionLog log;
            EXPECT_EQ(callback(static_cast<BlockDevice*>(&disk_), c.lba, 2, c.data, 1024, &CompletionLog::Record, &log),
                      c.expected)
                << c.name;
            EXPECT_EQ(log.calls, c.expected == 0 ? 1 : 0) << c.name;
            if (log.calls == 1) {
                EXPECT_EQ(log.bytes, 1024u);
                EXPECT_EQ(log.status, 0u);
            }
        }
    }
    // The write put the data at LBA 4; the read brought it back into the same buffer.
    EXPECT_EQ(ReadBlocks(disk_, 4, 2), Filled(1024, 0x5C));
    // Zeroing the buffer first shows that the read really copies from the image rather than
    // leaving the earlier bytes in place.
    std::fill(data.begin(), data.end(), 0);
    CompletionLog log;
    ASSERT_EQ(CacheDevice::ReadCallback(static_cast<BlockDevice*>(&disk_), 4, 2, data.data(), 1024,
                                        &CompletionLog::Record, &log),
              0u);
    EXPECT_EQ(data, Filled(1024, 0x5C));
}

}  // namespace
}  // namespace qmcache_driver
