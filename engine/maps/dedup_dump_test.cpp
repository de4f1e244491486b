/*
 * Tests for the dump header and stream helpers. They encode a header and check each byte against
 * the documented layout, then decode it back. They corrupt single bytes to see which check catches
 * them, probe the bounds DedupCheckDataOffset puts on the bucket data, and drive DedupWriteStream
 * and DedupReadStream through a MemoryStream to check how transfers are split into pieces and how
 * a failure stops them.
 */
#include "engine/maps/dedup_dump.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/maps/dedup_test_support.h"
#include "engine/platform/crc32.h"

namespace CTarnixCoreOld {
namespace {

using dedup_test::MemoryStream;

// Copies `length` bytes from `offset`; nothing checks bounds, so callers stay within the 4096-byte
// block.
std::vector<std::uint8_t> Slice(const std::uint8_t* block, std::size_t offset, std::size_t length) {
    return std::vector<std::uint8_t>(block + offset, block + offset + length);
}

TEST(DedupDumpHeaderTest, FieldsLieAtTheirLittleEndianOffsets) {
    // Every multi-byte value uses distinct bytes, so a misplaced or byte-swapped field shows up in
    // the slices below.
    const DUMP_STRUCTURE header{32, 6, 4096, 0x0102030405060708ull, 0x1112131415161718ull, 1024, DEDUP_KIND_RAM, 4096};
    std::uint8_t block[DEDUP_DUMP_HEADER_BLOCK];
    DedupEncodeDumpHeader(header, block);
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(Slice(block, 0, 8), (Bytes{0xFF, 0x45, 0x23, 0x45, 0x23, 0x45, 0x23, 0x45}));
    // Version 0x00010001 comes out as 01 00 01 00, followed by the structure size 72.
    EXPECT_EQ(Slice(block, 8, 8), (Bytes{0x01, 0x00, 0x01, 0x00, 72, 0, 0, 0}));
    // BucketSize 4096 is 00 10 00 00; bytes 28..31 stay zero.
    EXPECT_EQ(Slice(block, 16, 16), (Bytes{32, 0, 0, 0, 6, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Slice(block, 32, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Slice(block, 40, 8), (Bytes{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
    // Entry count 1024 is 00 04 00 00, the kind byte at 52 is 1 (RAM), and the three bytes after
    // it are zero.
    EXPECT_EQ(Slice(block, 48, 8), (Bytes{0x00, 0x04, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Slice(block, 56, 8), (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0}));

    // Recomputes the CRC the way the header defines it: over bytes 0..71 with the CRC field
    // (64..67) zeroed first.
    std::uint8_t zeroed[DUMP_STRUCTURE_SIZE];
    std::copy_n(block, sizeof(zeroed), zeroed);
    std::fill_n(zeroed + 64, 4, 0);
    const std::uint32_t crc = TnCrc32(zeroed, sizeof(zeroed));
    EXPECT_EQ(Slice(block, 64, 8),
              (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24), 0, 0, 0, 0}));
    EXPECT_EQ(Slice(block, 72, DEDUP_DUMP_HEADER_BLOCK - 72), Bytes(DEDUP_DUMP_HEADER_BLOCK - 72, 0));

    // A round trip through the decoder must return the 64-bit and RAM-only fields unchanged.
    DUMP_STRUCTURE back{};
    ASSERT_EQ(DedupDecodeDumpHeader(block, &back, "test"), ERROR_SUCCESS);
    EXPECT_EQ(back.NumberOfBuckets, header.NumberOfBuckets);
    EXPECT_EQ(back.DirectoryBlockSize, header.DirectoryBlockSize);
    EXPECT_EQ(back.DirectoryEntryCount, 1024u);
    EXPECT_EQ(back.Kind, DEDUP_KIND_RAM);
}

// Flipping a byte in the signature, version or size also breaks the CRC. Getting
// ERROR_DATATYPE_MISMATCH therefore shows those fields are checked before the CRC.
TEST(DedupDumpHeaderTest, SignatureVersionAndSizeFailBeforeTheCrc) {
    const DUMP_STRUCTURE header{32, 6, 4096, 4, 0, 0, DEDUP_KIND_FILE, 4096};
    struct Case {
        std::size_t offset;
        DWORD expected;
    };
    // Offsets 0, 9 and 12 fall in the signature, version and size. Offsets 20 (address size), 52
    // (kind), 64 (the CRC itself) and 71 (the trailing zero field) are caught only by the CRC.
    const Case cases[] = {{0, ERROR_DATATYPE_MISMATCH}, {9, ERROR_DATATYPE_MISMATCH}, {12, ERROR_DATATYPE_MISMATCH},
                          {20, ERROR_INVALID_DATA},     {52, ERROR_INVALID_DATA},     {64, ERROR_INVALID_DATA},
                          {71, ERROR_INVALID_DATA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::uint8_t block[DEDUP_DUMP_HEADER_BLOCK];
        DedupEncodeDumpHeader(header, block);
        // Flips the top bit of the chosen byte in a freshly encoded block.
        block[c.offset] ^= 0x80;
        DUMP_STRUCTURE back{};
        EXPECT_EQ(DedupDecodeDumpHeader(block, &back, "test"), c.expected);
    }
}

TEST(DedupDumpHeaderTest, TheDataMustLieBetweenTheHeaderBlockAndTheDumpsEnd) {
    constexpr std::uint64_t kTop = 0xFFFFFFFFFFFFFFFFull;
    struct Case {
        std::uint64_t dataOffset;
        std::uint64_t dataSize;
        DWORD expected;
    };
    // The dump is 4096 + dataSize bytes long, so the data must start exactly at 4096. For example,
    // 4097 + 4096 ends at 8193, one byte past 8192. 4096 + (kTop - 4096) reaches kTop without
    // wrapping, but one byte more wraps to 0.
    const Case cases[] = {
        {4096, 0, ERROR_SUCCESS},
        {4096, 1ull << 40, ERROR_SUCCESS},
        {4096, kTop - 4096, ERROR_SUCCESS},  // the largest dump there can be
        {0, 4096, ERROR_INVALID_DATA},       // the header block read as data
        {4095, 4096, ERROR_INVALID_DATA},
        {4097, 4096, ERROR_INVALID_DATA},  // one byte past the end
        {8192, 0, ERROR_INVALID_DATA},
        {kTop - 4095, 4096, ERROR_INVALID_DATA},  // its end wraps to 0
        {kTop, 1, ERROR_INVALID_DATA},
        {4096, kTop - 4095, ERROR_INVALID_DATA},  // the dump's length wraps
        {4096, kTop, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataOffset << " + " << c.dataSize);
        DUMP_STRUCTURE header{32, 6, 4096, 1, 0, 0, DEDUP_KIND_FILE, c.dataOffset};
        EXPECT_EQ(DedupCheckDataOffset("test", header, c.dataSize), c.expected);
    }
}

TEST(DedupDumpStreamTest, TransfersAreCutToTheLargestPiece) {
    std::vector<std::uint8_t> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    MemoryStream stream;
    stream.MaxPiece = 4096;
    // 99 is a marker that each call's result must overwrite.
    std::uint32_t status = 99;
    ASSERT_EQ(DedupWriteStream(&MemoryStream::Write, &stream, 100, data.data(), data.size(), 4096, &status),
              ERROR_SUCCESS);
    EXPECT_EQ(status, ERROR_SUCCESS);
    // 10000 bytes in pieces of at most 4096 make three writes: 4096, 4096 and 1808.
    EXPECT_EQ(stream.Calls, 3);
    EXPECT_FALSE(stream.Oversized);
    // The stream zero-fills the first 100 bytes when it grows, so only the bytes from the write
    // offset onward are compared.
    EXPECT_EQ(std::vector<std::uint8_t>(stream.Bytes.begin() + 100, stream.Bytes.end()), data);

    std::vector<std::uint8_t> back(data.size());
    // With pieces of 3000 the read takes four calls; a null status pointer is allowed.
    ASSERT_EQ(DedupReadStream(&MemoryStream::Read, &stream, 100, back.data(), back.size(), 3000, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(back, data);

    stream.Calls = 0;
    // Call 1 (0-based), the second piece, fails with the stream's default FailCode. The read stops
    // there, so only two calls are made, and both the return value and *status carry that code.
    stream.FailAtCall = 1;
    EXPECT_EQ(DedupReadStream(&MemoryStream::Read, &stream, 100, back.data(), back.size(), 3000, &status),
              ERROR_WRITE_FAULT);
    EXPECT_EQ(status, ERROR_WRITE_FAULT);
    EXPECT_EQ(stream.Calls, 2);
}

}  // namespace
}  // namespace CTarnixCoreOld
