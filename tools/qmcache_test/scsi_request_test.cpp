#include "tools/qmcache_test/scsi_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qmcache_driver {
namespace {

TEST(ScsiRequest, CdbHoldsOpcodeInByteZeroAndLbaInBytesTwoToNine) {
    ScsiRequest request;
    request.SetOpcode(kOpWrite16);
    request.SetLba(0x0102030405060708ull);

    ScsiRequest::Cdb expected{};
    expected[0] = kOpWrite16;
    const std::uint64_t lba = 0x0102030405060708ull;
    std::memcpy(expected.data() + 2, &lba, sizeof(lba));
    EXPECT_EQ(request.GetCdb(), expected);
    EXPECT_EQ(request.GetOpcode(), kOpWrite16);
    EXPECT_EQ(request.GetLba(), lba);
}

TEST(ScsiRequest, BufferSetupRefusesBadArgumentsAndKeepsTheBuffer) {
    ScsiRequest request;
    ASSERT_EQ(request.AllocBuffer(16), STATUS_SUCCESS);
    std::uint8_t* const buffer = request.GetBuffer();
    const std::array<std::uint8_t, 17> source{1, 2, 3};

    EXPECT_EQ(request.AllocBuffer(0), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(request.CopyIn(nullptr, 4), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(request.CopyIn(source.data(), 17), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(request.AttachBuffer(nullptr, 16), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(request.GetBuffer(), buffer);
    EXPECT_EQ(request.GetBufferSize(), 16u);
    EXPECT_EQ(std::count(buffer, buffer + 16, 0), 16) << "a refused CopyIn wrote";

    EXPECT_EQ(request.CopyIn(source.data(), 16), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, source.data(), 16), 0);
}

TEST(ScsiRequest, AllocatedBufferIsZeroedAndReplacesTheOldOne) {
    ScsiRequest request;
    ASSERT_EQ(request.AllocBuffer(8), STATUS_SUCCESS);
    std::memset(request.GetBuffer(), 0xEE, 8);
    ASSERT_EQ(request.AllocBuffer(4096), STATUS_SUCCESS);
    EXPECT_EQ(request.GetBufferSize(), 4096u);
    EXPECT_EQ(std::count(request.GetBuffer(), request.GetBuffer() + 4096, 0), 4096);
}

// The sanitizer build reports it if a lent buffer is ever freed.
TEST(ScsiRequest, LentBufferIsUsedButNeverFreed) {
    std::array<std::uint8_t, 64> lent{};
    {
        ScsiRequest request;
        ASSERT_EQ(request.AllocBuffer(32), STATUS_SUCCESS);
        ASSERT_EQ(request.AttachBuffer(lent.data(), 64), STATUS_SUCCESS);
        EXPECT_EQ(request.GetBuffer(), lent.data());
        EXPECT_EQ(request.GetBufferSize(), 64u);
        const std::uint8_t byte = 0x5A;
        EXPECT_EQ(request.CopyIn(&byte, 1), STATUS_SUCCESS);
    }
    EXPECT_EQ(lent[0], 0x5A);
}

// The tail follows the LBA and stays zero whatever the opcode and LBA.
TEST(ScsiRequest, CdbTailIsTheBytesAfterTheLba) {
    ScsiRequest request;
    request.SetOpcode(kOpRead16);
    request.SetLba(~std::uint64_t{0});
    const std::uint8_t* tail = request.GetCdbTail();
    EXPECT_EQ(tail, request.GetCdb().data() + 10);
    EXPECT_EQ(std::count(tail, tail + 6, 0), 6);
}

// A detached lent buffer is left to its lender and an owned one is freed;
// the sanitizer build reports a free of the lent one or a leak of the other.
TEST(ScsiRequest, DetachLeavesNoBuffer) {
    std::array<std::uint8_t, 16> lent{};
    ScsiRequest request;
    ASSERT_EQ(request.AttachBuffer(lent.data(), 16), STATUS_SUCCESS);
    EXPECT_EQ(request.DetachBuffer(), STATUS_SUCCESS);
    EXPECT_EQ(request.GetBuffer(), nullptr);
    EXPECT_EQ(request.GetBufferSize(), 0u);
    const std::uint8_t byte = 1;
    EXPECT_EQ(request.CopyIn(&byte, 1), STATUS_INVALID_PARAMETER_2) << "nothing to copy into";
    ASSERT_EQ(request.AllocBuffer(32), STATUS_SUCCESS);
    EXPECT_EQ(request.DetachBuffer(), STATUS_SUCCESS);
    EXPECT_EQ(request.GetBuffer(), nullptr);
    EXPECT_EQ(request.DetachBuffer(), STATUS_SUCCESS) << "detaching nothing";
}

}  // namespace
}  // namespace qmcache_driver
