#include "engine/core/log/superblock_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "engine/space/space_stub_test_support.h"

using namespace CTarnixCoreOld;

namespace {

// Page 1 in memory; writes can be made to fail.
class RootPageSpace final : public CTarnixSpaceStub {
public:
    explicit RootPageSpace(std::uint32_t pageSize) : m_Page(pageSize, 0) {}

    DWORD WritePage(std::uint32_t page, const void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                    std::uint32_t size) override {
        ++m_Writes[offsetInPage];
        if (m_Fail) {
            return ERROR_WRITE_FAULT;
        }
        EXPECT_EQ(1u, page);
        EXPECT_LE(size, bufferSize);
        EXPECT_LE(offsetInPage + size, m_Page.size());
        std::memcpy(m_Page.data() + offsetInPage, buffer, size);
        return ERROR_SUCCESS;
    }

    // The time stamp of the valid copy at `offset`, or -1.
    long long CopyTimestamp(std::uint64_t offset) const {
        std::uint64_t timestamp = 0;
        return CheckSuperblockConsistency(m_Page.data() + offset, TN_CORE_VERSION_CURRENT, &timestamp)
                   ? static_cast<long long>(timestamp)
                   : -1;
    }

    std::vector<std::uint8_t> m_Page;
    std::map<std::uint32_t, int> m_Writes;  // writes per offset
    bool m_Fail = false;
};

TN_CORE_SUPERBLOCK At(std::uint64_t timestamp) {
    TN_CORE_SUPERBLOCK sb;
    sb.DeviceId = 5;
    sb.Timestamp = timestamp;
    return sb;
}

constexpr std::uint32_t kPage = 0x40000;

}  // namespace

TEST(SuperblockWriter, AlternatesStartingWithTheChosenCopy) {
    RootPageSpace space(kPage);
    CTarnixSuperblockWriter writer;
    const std::uint64_t offsets[2] = {16384, 32768};
    ASSERT_EQ(ERROR_SUCCESS, writer.Initialize(offsets, 1, 4096, kPage));  // copy 2 was chosen at open
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(10)));
    EXPECT_EQ(-1, space.CopyTimestamp(16384));
    EXPECT_EQ(10, space.CopyTimestamp(32768));
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(11)));
    EXPECT_EQ(11, space.CopyTimestamp(16384));
    EXPECT_EQ(10, space.CopyTimestamp(32768));
    // After two updates each copy has been written once.
    EXPECT_EQ((std::map<std::uint32_t, int>{{16384, 1}, {32768, 1}}), space.m_Writes);
    EXPECT_EQ(32768u, writer.CurrentOffset());
}

// A failed write must not move on: the next write would then overwrite the
// copy that still holds the last good state.
TEST(SuperblockWriter, FailedWriteKeepsTheGoodCopy) {
    RootPageSpace space(kPage);
    CTarnixSuperblockWriter writer;
    const std::uint64_t offsets[2] = {16384, 32768};
    ASSERT_EQ(ERROR_SUCCESS, writer.Initialize(offsets, 0, 4096, kPage));
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(1)));  // copy 1 holds 1
    space.m_Fail = true;
    EXPECT_EQ(ERROR_WRITE_FAULT, writer.Write(&space, At(2)));
    EXPECT_EQ(32768u, writer.CurrentOffset());
    EXPECT_EQ(ERROR_WRITE_FAULT, writer.Write(&space, At(3)));
    EXPECT_EQ(32768u, writer.CurrentOffset());
    EXPECT_EQ(1, space.m_Writes[16384]);  // never touched again while failing
    EXPECT_EQ(1, space.CopyTimestamp(16384));
    space.m_Fail = false;
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(4)));
    EXPECT_EQ(1, space.CopyTimestamp(16384));
    EXPECT_EQ(4, space.CopyTimestamp(32768));
}

// With 512-byte blocks the copies are four blocks apart: a write takes one
// block, so neither copy nor the LU list after them is reached.
TEST(SuperblockWriter, SmallBlocksWriteOnlyTheCopysOwnBlock) {
    RootPageSpace space(kPage);
    std::fill(space.m_Page.begin(), space.m_Page.end(), 0xEE);
    CTarnixSuperblockWriter writer;
    const std::uint64_t offsets[2] = {2048, 4096};
    ASSERT_EQ(ERROR_SUCCESS, writer.Initialize(offsets, 0, 512, kPage));
    EXPECT_EQ(512u, writer.CopyBytes());
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(1)));
    ASSERT_EQ(ERROR_SUCCESS, writer.Write(&space, At(2)));
    EXPECT_EQ(1, space.CopyTimestamp(2048));
    EXPECT_EQ(2, space.CopyTimestamp(4096));
    for (std::uint32_t i = 2560; i < 4096; ++i) {
        ASSERT_EQ(0xEE, space.m_Page[i]) << i;
    }
    for (std::uint32_t i = 4608; i < 6144 + 512; ++i) {
        ASSERT_EQ(0xEE, space.m_Page[i]) << i;
    }
}

TEST(SuperblockWriter, RefusesCopiesThatDoNotFitOrOverlap) {
    CTarnixSuperblockWriter writer;
    const std::uint64_t outside[2] = {16384, kPage - 100};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, writer.Initialize(outside, 0, 4096, kPage));
    const std::uint64_t overlapping[2] = {16384, 16384 + 2048};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, writer.Initialize(overlapping, 0, 4096, kPage));
    RootPageSpace space(kPage);
    EXPECT_EQ(ERROR_INVALID_STATE, writer.Write(&space, At(1)));
}
