#include "tools/qmcache_test/block_devices.h"
#include "tools/qmcache_test/driver_test_support.h"
#include "tools/qmcache_test/image_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qmcache_driver {
namespace {

using namespace testing_support;

class Image : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(disk_.Init(), STATUS_SUCCESS); }

    PassThroughDevice disk_;
};

TEST_F(Image, FreshImageHasTheSignatureInBlockZeroAndZerosElsewhere) {
    std::vector<std::uint8_t> expected(1024, 0);
    std::memcpy(expected.data() + 8, "RDS_IMG", 7);
    expected[510] = 0x55;
    expected[511] = 0xAA;
    EXPECT_EQ(ReadBlocks(disk_, 0, 2), expected);
    EXPECT_EQ(ReadBlocks(disk_, PassThroughDevice::kBlockCount - 1), Filled(512, 0));
}

TEST_F(Image, TransfersMustLieInsideTheImage) {
    constexpr std::uint64_t kLast = 0x11FFF;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t lba;
        std::uint32_t bytes;
        NTSTATUS expected;
    } const cases[] = {
        {kLast, 512, STATUS_SUCCESS},
        {kLast - 127, 0x10000, STATUS_SUCCESS},
        {kLast, 513, STATUS_INVALID_PARAMETER_1},
        {kLast, 1024, STATUS_INVALID_PARAMETER_1},
        {kLast + 1, 512, STATUS_INVALID_PARAMETER_1},
        {kLast - 126, 0x10000, STATUS_INVALID_PARAMETER_1},
        {kMax, 512, STATUS_INVALID_PARAMETER_1},
        {kMax - 1, 0x10000, STATUS_INVALID_PARAMETER_1},  // start + blocks wraps around
    };
    for (const std::uint8_t opcode : {kOpRead16, kOpWrite16, kOpRead10, kOpWrite10}) {
        for (const Case& c : cases) {
            EXPECT_EQ(RunRequest(disk_, opcode, c.lba, c.bytes, 0x11), c.expected)
                << "opcode 0x" << std::hex << int{opcode} << " LBA 0x" << c.lba << " bytes 0x" << c.bytes;
        }
    }
}

TEST_F(Image, TransfersBeyondTheStagingBuffersAreRefusedAndWriteNothing) {
    constexpr std::uint32_t kStaging = ImageDevice::kStagingSize;
    EXPECT_EQ(RunRequest(disk_, kOpWrite16, 8, kStaging, 0x22), STATUS_SUCCESS);
    EXPECT_EQ(RunRequest(disk_, kOpRead16, 8, kStaging), STATUS_SUCCESS);

    EXPECT_EQ(RunRequest(disk_, kOpWrite16, 0, kStaging + 512, 0x33), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(RunRequest(disk_, kOpRead16, 0, kStaging + 512), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(RunRequest(disk_, kOpWrite16, 0, kStaging + 1, 0x33), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ReadBlocks(disk_, 8), Filled(512, 0x22));
}

// The write staging buffer still holds the bytes of an earlier, longer
// request; they must not leak into the block where a short write ends.
TEST_F(Image, WriteEndingInsideABlockKeepsTheRestOfThatBlock) {
    ASSERT_EQ(RunRequest(disk_, kOpWrite16, 10, 1024, 0xEE), STATUS_SUCCESS);
    ASSERT_EQ(RunRequest(disk_, kOpWrite16, 500, 1024, 0x77), STATUS_SUCCESS);

    ScsiRequest shortWrite = MakeRequest(kOpWrite16, 10, 600, 0x11);
    ASSERT_EQ(disk_.Execute(shortWrite), STATUS_SUCCESS);

    std::vector<std::uint8_t> expected = Filled(1024, 0xEE);
    std::fill_n(expected.begin(), 600, 0x11);
    EXPECT_EQ(ReadBlocks(disk_, 10, 2), expected);
}

TEST(ImageDevice, CountsEachBlockWrittenOnce) {
    ImageDevice image;
    ASSERT_EQ(image.Init(512, 64), STATUS_SUCCESS);
    EXPECT_EQ(image.GetWrittenBlockCount(), 0u) << "the signature is not a write";
    const std::vector<std::uint8_t> data = Filled(1536, 1);
    ASSERT_EQ(image.WriteBlocks(4, data.data(), 1536), STATUS_SUCCESS);
    ASSERT_EQ(image.WriteBlocks(6, data.data(), 1024), STATUS_SUCCESS);  // blocks 6 and 7
    EXPECT_EQ(image.GetWrittenBlockCount(), 4u);
}

TEST(PassThroughDevice, RefusesRequestsUntilItsImageExists) {
    PassThroughDevice disk;
    EXPECT_EQ(RunRequest(disk, kOpRead16, 0, 512), STATUS_DEVICE_NOT_READY);
}

}  // namespace
}  // namespace qmcache_driver
