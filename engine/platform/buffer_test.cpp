/*
 * Checks CTarnixBuffer through its public calls, and through TraceCapture which trace lines each
 * call leaves. A refused second Allocate leaves one leave line, size 0 leaves an error line plus a
 * leave line, and successful calls leave none even at verbose level.
 */
#include "engine/platform/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/platform/trace_test_support.h"

namespace {

// Writes first, first + 1, and so on, wrapping modulo 256, so each byte Reallocate keeps can be
// checked against 1 + i.
void Fill(CTarnixBuffer& buffer, std::uint8_t first) {
    for (std::uint32_t i = 0; i < buffer.Size(); ++i) {
        buffer.Bytes()[i] = static_cast<std::uint8_t>(first + i);
    }
}

TEST(CTarnixBuffer, AllocateZeroesAndRefusesASecondBlock) {
    TraceCapture capture;
    CTarnixBuffer buffer;
    EXPECT_TRUE(buffer.IsEmpty());
    ASSERT_EQ(buffer.Allocate(64, true), ERROR_SUCCESS);
    EXPECT_EQ(buffer.Size(), 64u);
    for (std::uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(buffer.Bytes()[i], 0);
    }
    void* held = buffer.Data();
    EXPECT_EQ(buffer.Allocate(16, true), ERROR_INVALID_DATA);
    EXPECT_EQ(buffer.Data(), held);
    EXPECT_EQ(buffer.Size(), 64u);
    const auto texts = capture.Texts();
    // Only the failed call traces; the successful first Allocate writes nothing.
    ASSERT_EQ(texts.size(), 1u);  // the failure leave line only
    EXPECT_EQ(texts[0].rfind("Tn: --- CTarnixBuffer::Allocate(16, 1) (line #", 0), 0u);
    // The leave line ends with the returned error code, after the parenthesis that closes the line
    // number.
    EXPECT_NE(texts[0].find(") 13\r\n"), std::string::npos);
}

TEST(CTarnixBuffer, AllocateOfZeroBytesIsABadParameter) {
    TraceCapture capture;
    CTarnixBuffer buffer;
    EXPECT_EQ(buffer.Allocate(0, false), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.Size(), 0u);
    const auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("*** CTarnixBuffer::Allocate ("), std::string::npos);
    EXPECT_NE(texts[0].find(") Passed buffer size value is '0'!!\r\n"), std::string::npos);
    EXPECT_EQ(texts[1].rfind("Tn: --- CTarnixBuffer::Allocate(0, 0) (line #", 0), 0u);
}

TEST(CTarnixBuffer, ReallocateKeepsThePrefix) {
    struct Row {
        std::uint32_t from;
        std::uint32_t to;
        bool zero;
    };
    // Shrinks and grows, each with and without zeroing, plus one equal size where kept covers the
    // whole block.
    const Row rows[] = {{64, 16, false}, {64, 16, true}, {16, 64, true}, {16, 64, false}, {32, 32, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        CTarnixBuffer buffer;
        ASSERT_EQ(buffer.Allocate(row.from, false), ERROR_SUCCESS);
        Fill(buffer, 1);
        ASSERT_EQ(buffer.Reallocate(row.to, row.zero), ERROR_SUCCESS);
        ASSERT_EQ(buffer.Size(), row.to);
        const std::uint32_t kept = std::min(row.from, row.to);
        for (std::uint32_t i = 0; i < kept; ++i) {
            ASSERT_EQ(buffer.Bytes()[i], static_cast<std::uint8_t>(1 + i));
        }
        // Without zero the tail past the old size is not set, so it is checked only when zeroing
        // was asked.
        if (row.zero) {
            for (std::uint32_t i = kept; i < row.to; ++i) {
                ASSERT_EQ(buffer.Bytes()[i], 0) << i;
            }
        }
    }
}

TEST(CTarnixBuffer, ReallocateOfAnEmptyBufferAllocates) {
    CTarnixBuffer buffer;
    ASSERT_EQ(buffer.Reallocate(8, true), ERROR_SUCCESS);
    EXPECT_EQ(buffer.Size(), 8u);
    EXPECT_EQ(buffer.Bytes()[7], 0);
    // Size 0 is refused before any allocation, so the 8-byte block stays in place.
    EXPECT_EQ(buffer.Reallocate(0, true), ERROR_INVALID_PARAMETER);  // the buffer stays as it was
    EXPECT_EQ(buffer.Size(), 8u);
}

TEST(CTarnixBuffer, FreeEmptiesAndWritesNothing) {
    TraceCapture capture(TN_TRACE_VERBOSE);
    CTarnixBuffer buffer;
    EXPECT_EQ(buffer.Free(), ERROR_SUCCESS);
    ASSERT_EQ(buffer.Allocate(10, false), ERROR_SUCCESS);
    EXPECT_EQ(buffer.Free(), ERROR_SUCCESS);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.Size(), 0u);
    // Free of an empty buffer and of a held block both succeed without a single trace line.
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
