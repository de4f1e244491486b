#include "engine/platform/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/crc32.h"

namespace CTarnixCoreOld {
namespace {

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

TEST(CTarnixHashTest, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
        {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"The quick brown fox jumps over the lazy dog",
         "01718cec35cd3d796dd00020e0bfecb473ad23457d063b75eff29c0ffa2e58a9"},
    };
    CTarnixHash hash;
    for (const Case& c : cases) {
        std::uint8_t out[TN_HASH_SIZE] = {};
        ASSERT_EQ(hash.Query(c.input.data(), static_cast<std::uint32_t>(c.input.size()), out), ERROR_SUCCESS);
        EXPECT_EQ(ToHex(out, sizeof(out)), c.digest) << '"' << c.input << '"';
    }
}

TEST(CTarnixHashTest, ZeroBlockDigestDiffersFromEmptyAndIsStable) {
    // The core hashes a zeroed block once and compares every written block
    // against it: both calls must agree, and the length must matter.
    const std::vector<std::uint8_t> block(4096, 0);
    CTarnixHash hash;
    std::uint8_t first[TN_HASH_SIZE];
    std::uint8_t second[TN_HASH_SIZE];
    std::uint8_t shorter[TN_HASH_SIZE];
    ASSERT_EQ(hash.Query(block.data(), 4096, first), ERROR_SUCCESS);
    ASSERT_EQ(hash.Query(block.data(), 4096, second), ERROR_SUCCESS);
    ASSERT_EQ(hash.Query(block.data(), 4095, shorter), ERROR_SUCCESS);
    EXPECT_EQ(ToHex(first, TN_HASH_SIZE), ToHex(second, TN_HASH_SIZE));
    EXPECT_NE(ToHex(first, TN_HASH_SIZE), ToHex(shorter, TN_HASH_SIZE));
}

TEST(CTarnixHashTest, RefusesMissingPointers) {
    CTarnixHash hash;
    std::uint8_t out[TN_HASH_SIZE];
    EXPECT_EQ(hash.Query("abc", 3, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(hash.Query(nullptr, 1, out), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(hash.Query(nullptr, 0, out), ERROR_SUCCESS);  // the empty input
}

// The definition, bit by bit, to check the zlib-backed version against.
std::uint32_t ReferenceCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    return crc;  // no final inversion
}

TEST(TnCrc32Test, KnownValues) {
    struct Case {
        std::string_view input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0xCADBBE3Du},
        {"123456789", 0x340BC6D9u},
        {std::string_view("\0", 1), 0x2DFD1072u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TnCrc32(c.input.data(), static_cast<std::uint32_t>(c.input.size())), c.crc)
            << '"' << c.input << '"';
    }
    EXPECT_EQ(TnCrc32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(TnCrc32Test, MatchesBitwiseDefinitionOnRandomData) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(9000);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (const std::size_t size : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 4096u, 8999u}) {
        EXPECT_EQ(TnCrc32(data.data(), static_cast<std::uint32_t>(size)), ReferenceCrc(data.data(), size))
            << size;
    }
}

TEST(TnCrc32Test, UpdateContinuesAcrossAnySplit) {
    const std::string text = "a header whose CRC covers every byte";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::uint32_t>(text.size());
    const std::uint32_t whole = TnCrc32(bytes, size);
    for (std::uint32_t split = 0; split <= size; ++split) {
        const std::uint32_t head = TnCrc32(bytes, split);
        EXPECT_EQ(TnCrc32Update(head, bytes + split, size - split), whole) << split;
    }
    EXPECT_EQ(TnCrc32Update(whole, nullptr, 0), whole);
    EXPECT_EQ(TnCrc32Update(whole, bytes, 0), whole);
}

TEST(TnCrc32Test, FieldTakenAsZero) {
    // Stored headers carry their own CRC, computed with that field as 0; the
    // field may sit at the start, the middle or the end of what it covers.
    std::string header28(28, '\0');
    for (std::uint32_t i = 0; i < header28.size(); ++i) {
        header28[i] = static_cast<char>(i * 7 + 1);
    }
    struct Case {
        std::string bytes;
        std::uint32_t fieldOffset;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0, 0xCCC9BC3Cu},  // at the start
        {"123456789", 2, 0x8EEAAC26u},  // in the middle
        {"123456789", 5, 0x88F5A642u},  // at the end
        {std::string(4, 'x'), 0, 0xDEBB20E3u},  // the field alone: the CRC of four zeros
        {header28, 24, 0x87E1E6FCu},  // a page header's layout
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        const auto length = static_cast<std::uint32_t>(bytes.size());
        EXPECT_EQ(TnCrc32WithFieldZeroed(bytes.data(), length, c.fieldOffset), c.crc)
            << '"' << c.bytes << "\" at " << c.fieldOffset;
        // Whatever the field holds (a stale or the right CRC), the result is
        // the same, and it is the CRC of a copy with the field cleared.
        for (const std::uint32_t stored : {0u, 0xFFFFFFFFu, c.crc}) {
            std::memcpy(bytes.data() + c.fieldOffset, &stored, sizeof(stored));
            EXPECT_EQ(TnCrc32WithFieldZeroed(bytes.data(), length, c.fieldOffset), c.crc) << stored;
        }
        std::memset(bytes.data() + c.fieldOffset, 0, TN_CRC32_FIELD_SIZE);
        EXPECT_EQ(TnCrc32(bytes.data(), length), c.crc);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
