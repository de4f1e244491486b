/*
 * Checks the segment header codec against its byte layout. Encoding must put each field at its
 * offset with zeros after it, and decoding must return what was encoded. An older 45-byte header
 * must be accepted as having data. A damaged or invalid area must be refused without writing the
 * caller's header. ReferenceCrc recomputes the CRC apart from TnSuperPageCrc, so the checks do not
 * compare the code only with itself.
 */
#include "engine/space/segment_file_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"

namespace CTarnixCoreOld {
namespace {

// Each field gets a distinct value so a misplaced field shows up. 4194304 is 0x400000, which
// little-endian gives 00 00 40 00 as in the expected table. HasData 1 differs from the struct's
// default.
TN_SUPERPAGE SampleHeader() {
    TN_SUPERPAGE header;
    header.Pages = 128;
    header.Index = 7;
    header.PageSize = 4194304;
    header.SpaceId = 0x1122334455667788ull;
    header.HasData = 1;
    return header;
}

// The CRC the format defines, computed the plain way: a copy with the CRC
// field zeroed, checksummed over `span` bytes.
std::uint32_t ReferenceCrc(const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE], std::uint32_t span) {
    std::vector<std::uint8_t> copy(area, area + span);
    // 33 is the CRC offset; zeroing its 4 bytes applies the rule that the field counts as 0.
    std::memset(copy.data() + 33, 0, 4);
    return TnCrc32(copy.data(), span);
}

TEST(SuperPageTest, EncodesEveryFieldAtItsOffset) {
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    // Prefilling with 0xCC shows the encoder clears the whole area rather than relying on a zeroed
    // buffer.
    std::memset(area, 0xCC, sizeof(area));
    TnEncodeSuperPage(SampleHeader(), area);

    const std::uint8_t expected[45] = {
        'T', 'N', '_', 'S', 'U', 'P', 'E', 'R', 'P', 'A', 'G', 'E', 0,  // signature
        1, 0, 0, 0, 0, 0, 0, 0,                                         // version
        128, 0, 0, 0,                                                   // pages
        7, 0, 0, 0,                                                     // index
        0, 0, 0x40, 0,                                                  // page size 4 MiB
        0, 0, 0, 0,                                                     // CRC, checked below
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                 // identity
    };
    for (std::size_t i = 0; i < sizeof(expected); ++i) {
        // Bytes 33..36 hold the CRC, which is checked on its own against ReferenceCrc below.
        if (i < 33 || i >= 37) {
            EXPECT_EQ(area[i], expected[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(TnLoadLe32(area + 45), 1u);  // has data
    EXPECT_EQ(TnLoadLe32(area + 33), ReferenceCrc(area, 49));
    // ASSERT stops at the first nonzero byte instead of reporting up to 4047 failures.
    for (std::size_t i = 49; i < sizeof(area); ++i) {
        ASSERT_EQ(area[i], 0) << "byte " << i;
    }
}

TEST(SuperPageTest, DecodesWhatItEncodes) {
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    // Both legal has-data values must round-trip, so a stored 0 is not confused with the legacy
    // default of 1.
    for (std::uint32_t hasData : {0u, 1u}) {
        TN_SUPERPAGE written = SampleHeader();
        written.HasData = hasData;
        TnEncodeSuperPage(written, area);
        TN_SUPERPAGE read;
        ASSERT_EQ(TnDecodeSuperPage(area, &read), ERROR_SUCCESS);
        EXPECT_EQ(read.Version, 1u);
        EXPECT_EQ(read.Pages, written.Pages);
        EXPECT_EQ(read.Index, written.Index);
        EXPECT_EQ(read.PageSize, written.PageSize);
        EXPECT_EQ(read.SpaceId, written.SpaceId);
        EXPECT_EQ(read.HasData, hasData);
    }
}

TEST(SuperPageTest, OlderHeaderWithItsShorterCrcIsReadAsHavingData) {
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    TN_SUPERPAGE written = SampleHeader();
    TnEncodeSuperPage(written, area);
    // Clearing has data and resealing over 45 bytes builds the older form. The 49-byte CRC then no
    // longer matches, so only the legacy path can accept the area.
    std::memset(area + 45, 0, 4);  // the older header has no has-data field
    TnStoreLe32(area + 33, ReferenceCrc(area, 45));

    TN_SUPERPAGE read;
    ASSERT_EQ(TnDecodeSuperPage(area, &read), ERROR_SUCCESS);
    EXPECT_EQ(read.HasData, 1u);
    EXPECT_EQ(read.SpaceId, written.SpaceId);
}

// Damage done to a valid encoded header; `recrc` re-seals it with a
// correct CRC so that only the field check can refuse it.
struct Damage {
    const char* name;
    std::uint32_t offset;
    std::uint32_t value;
    bool recrc;
};

class SuperPageDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(SuperPageDamageTest, IsRefusedWith13) {
    const Damage& damage = GetParam();
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    TnEncodeSuperPage(SampleHeader(), area);
    TnStoreLe32(area + damage.offset, damage.value);
    // Without recrc the damage breaks the CRC. With recrc the CRC is valid again, so the
    // signature, page size or has-data check has to refuse the area.
    if (damage.recrc) {
        TnStoreLe32(area + 33, ReferenceCrc(area, 49));
    }
    TN_SUPERPAGE read;
    // A sentinel shows the decoder left the output alone on refusal.
    read.Pages = 99;
    EXPECT_EQ(TnDecodeSuperPage(area, &read), ERROR_INVALID_DATA);
    EXPECT_EQ(read.Pages, 99u) << "a refused header is not handed out";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperPageDamageTest,
    ::testing::Values(Damage{"FlippedPages", 21, 129, false}, Damage{"FlippedIdentity", 37, 0, false},
                      Damage{"FlippedHasData", 45, 0, false}, Damage{"WrongCrc", 33, 0xDEADBEEF, false},
                      Damage{"ForeignSignature", 0, 0x5F58584E, true}, Damage{"ZeroPageSize", 29, 0, true},
                      Damage{"UnalignedPageSize", 29, 4096 + 512, true}, Damage{"HasDataTwo", 45, 2, true}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(SuperPageTest, AllZeroAreaIsRefused) {
    // An all-zero area fails at the signature, the first check.
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE] = {};
    TN_SUPERPAGE read;
    EXPECT_EQ(TnDecodeSuperPage(area, &read), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace CTarnixCoreOld
