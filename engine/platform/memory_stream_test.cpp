/*
 * Exercises the memory stream over a 25-byte buffer: filling it exactly, refusing transfers that
 * would pass the end, the closed state, null data, and streams with no buffer or with an empty
 * one. Each fixture test gets a fresh buffer and a closed stream over it, so the position always
 * starts at 0.
 */
#include "engine/platform/memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace CTarnixCoreOld {
namespace {

// Builds seed + 3·i truncated to 8 bits. For size 25 and seed 1 this gives 1, 4, 7 … 73, so a
// shifted or partial copy shows up as a mismatch.
std::vector<std::uint8_t> Pattern(std::uint32_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    }
    return bytes;
}

class MemoryStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(buffer.Allocate(25, true), ERROR_SUCCESS); }

    CTarnixBuffer buffer;
    // Declared after the buffer, so the stream is built over an existing object and destroyed
    // before it.
    CVantMemoryStream stream{&buffer};
};

TEST_F(MemoryStreamTest, FullWriteThenOverflowThenReadBack) {
    const auto data = Pattern(25, 1);
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    ASSERT_EQ(stream.Write(data.data(), 25), ERROR_SUCCESS);
    EXPECT_TRUE(stream.IsEndOfStream());
    const std::uint8_t extra = 0x5A;
    // The buffer is full, so even one byte is refused and the position stays at 25.
    EXPECT_EQ(stream.Write(&extra, 1), ERROR_INCORRECT_SIZE);
    EXPECT_EQ(stream.Position(), 25u);

    ASSERT_EQ(stream.Close(), ERROR_SUCCESS);
    // Close then Open rewinds to 0, so the read starts at the first byte written.
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    EXPECT_FALSE(stream.IsEndOfStream());
    std::vector<std::uint8_t> back(25);
    ASSERT_EQ(stream.Read(back.data(), 25), ERROR_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(stream.IsEndOfStream());
}

TEST_F(MemoryStreamTest, TransfersPastTheEndMoveNothing) {
    const auto data = Pattern(25, 9);
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    ASSERT_EQ(stream.Write(data.data(), 20), ERROR_SUCCESS);
    // 5 bytes left: a 6-byte write is refused whole.
    EXPECT_EQ(stream.Write(data.data(), 6), ERROR_INCORRECT_SIZE);
    EXPECT_EQ(stream.Position(), 20u);
    // The five bytes after the twenty written still compare equal to zero, so the refused 6-byte
    // write copied none of its bytes.
    EXPECT_EQ(std::memcmp(buffer.Bytes() + 20, std::vector<std::uint8_t>(5, 0).data(), 5), 0);

    stream.Close();
    stream.Open();
    // The 0xCC fill marks bytes that no successful read has written. The check on back[24] relies
    // on it.
    std::vector<std::uint8_t> back(30, 0xCC);
    ASSERT_EQ(stream.Read(back.data(), 24), ERROR_SUCCESS);
    EXPECT_EQ(stream.Read(back.data() + 24, 2), ERROR_INCORRECT_SIZE);  // one byte left
    EXPECT_EQ(back[24], 0xCC);
    EXPECT_EQ(stream.Position(), 24u);
    ASSERT_EQ(stream.Read(back.data() + 24, 1), ERROR_SUCCESS);
    EXPECT_TRUE(stream.IsEndOfStream());
    EXPECT_EQ(stream.Read(back.data(), 1), ERROR_INCORRECT_SIZE);  // at the end
}

TEST_F(MemoryStreamTest, ClosedStreamRefusesAndCloseRewinds) {
    std::uint8_t byte = 1;
    // A new stream is closed, so it reports end of stream even over 25 bytes. The closed check
    // also refuses both transfers before any size or data check.
    EXPECT_TRUE(stream.IsEndOfStream());
    EXPECT_EQ(stream.Write(&byte, 1), ERROR_INVALID_STATE);
    EXPECT_EQ(stream.Read(&byte, 1), ERROR_INVALID_STATE);
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    ASSERT_EQ(stream.Write(&byte, 1), ERROR_SUCCESS);
    EXPECT_EQ(stream.Open(), ERROR_SUCCESS);  // already open: no rewind
    EXPECT_EQ(stream.Position(), 1u);
    EXPECT_EQ(stream.Close(), ERROR_SUCCESS);
    EXPECT_EQ(stream.Position(), 0u);
    EXPECT_EQ(stream.Close(), ERROR_SUCCESS);  // already closed
}

TEST_F(MemoryStreamTest, MissingDataIs487) {
    ASSERT_EQ(stream.Open(), ERROR_SUCCESS);
    // Four bytes fit in the 25 left, so the size check passes and the null pointer decides the
    // refusal.
    EXPECT_EQ(stream.Write(nullptr, 4), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(stream.Read(nullptr, 4), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(stream.Position(), 0u);
}

TEST(MemoryStreamEdgeTest, WithoutBufferOrBlock) {
    CVantMemoryStream detached(nullptr);
    EXPECT_EQ(detached.Open(), ERROR_INVALID_STATE);
    EXPECT_TRUE(detached.IsEndOfStream());

    CTarnixBuffer empty;
    CVantMemoryStream overEmpty(&empty);
    ASSERT_EQ(overEmpty.Open(), ERROR_SUCCESS);  // only a warning
    EXPECT_TRUE(overEmpty.IsEndOfStream());
    std::uint8_t byte = 0;
    // One byte is more than the 0 left, and size is checked before data, so this is a size
    // refusal, not an address refusal.
    EXPECT_EQ(overEmpty.Write(&byte, 1), ERROR_INCORRECT_SIZE);
    EXPECT_EQ(overEmpty.Write(&byte, 0), ERROR_INVALID_ADDRESS);  // no block to write into
}

}  // namespace
}  // namespace CTarnixCoreOld
