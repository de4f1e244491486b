/*
 * Tests the settings-area codec in four ways. A full round trip is checked byte by byte against
 * the documented offsets, and a decode is run with the page-manager signature broken. Table-driven
 * refusals must leave the output untouched, and the page-size rule is tested on its own. Sample
 * supplies a valid geometry (4 MiB pages, 4096-byte blocks) that each case starts from.
 */
#include "engine/space/space_settings_header.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

TN_SPACE_SETTINGS Sample() {
    TN_SPACE_SETTINGS settings;
    settings.PageCount = 262144;
    settings.PageSize = 4194304;
    settings.SegmentPages = 128;
    settings.BlockSize = 4096;
    settings.PageManagerSegmentSize = 64;
    settings.PageManagerPageCount = 300000;
    settings.SpaceId = 0x1122334455667788ull;
    return settings;
}

TEST(SpaceSettingsHeader, EncodesEveryFieldAtItsOffsetAndDecodesItBack) {
    std::uint8_t area[TN_SPACE_SETTINGS_SIZE];
    // Filling with 0xEE before encoding proves that the encoder itself zeroes the gaps checked
    // below, rather than relying on a zeroed buffer.
    std::memset(area, 0xEE, sizeof(area));
    TnEncodeSpaceSettings(Sample(), area);
    EXPECT_EQ(0, std::memcmp(area, "QUILLMAR-SPACE\0\0", 16));
    EXPECT_EQ(TnLoadLe32(area + 16), 262144u);
    EXPECT_EQ(TnLoadLe32(area + 20), 4194304u);
    EXPECT_EQ(TnLoadLe32(area + 24), 128u);
    EXPECT_EQ(TnLoadLe32(area + 28), 1u);
    EXPECT_EQ(TnLoadLe32(area + 32), 4096u);
    EXPECT_EQ(0, std::memcmp(area + 36, "DDStateHeaderPG", 16));
    EXPECT_EQ(area[52], 1);
    EXPECT_EQ(TnLoadLe32(area + 53), 64u);
    EXPECT_EQ(TnLoadLe32(area + 57), 300000u);
    EXPECT_EQ(TnLoadLe64(area + 1060), 0x1122334455667788ull);
    for (std::uint32_t at = 61; at < 1060; ++at) {
        ASSERT_EQ(area[at], 0) << at;
    }
    for (std::uint32_t at = 1068; at < TN_SPACE_SETTINGS_SIZE; ++at) {
        ASSERT_EQ(area[at], 0) << at;
    }

    TN_SPACE_SETTINGS read;
    ASSERT_EQ(TnDecodeSpaceSettings(area, &read), ERROR_SUCCESS);
    EXPECT_EQ(read.PageCount, 262144u);
    EXPECT_EQ(read.PageSize, 4194304u);
    EXPECT_EQ(read.SegmentPages, 128u);
    EXPECT_EQ(read.BlockSize, 4096u);
    EXPECT_TRUE(read.HasPageManager);
    EXPECT_EQ(read.PageManagerSegmentSize, 64u);
    EXPECT_EQ(read.PageManagerPageCount, 300000u);
    EXPECT_EQ(read.SpaceId, 0x1122334455667788ull);
}

TEST(SpaceSettingsHeader, WithoutThePageManagerSectionTheRestStillReads) {
    std::uint8_t area[TN_SPACE_SETTINGS_SIZE];
    TnEncodeSpaceSettings(Sample(), area);
    // Overwriting the first byte of the page-manager signature is enough for the decoder to treat
    // the section as absent while the rest still decodes.
    area[36] = 'X';
    TN_SPACE_SETTINGS read;
    ASSERT_EQ(TnDecodeSpaceSettings(area, &read), ERROR_SUCCESS);
    EXPECT_FALSE(read.HasPageManager);
    EXPECT_EQ(read.PageManagerSegmentSize, 0u);
    EXPECT_EQ(read.PageCount, 262144u);
}

TEST(SpaceSettingsHeader, RefusesForeignAndImpossibleHeaders) {
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::uint32_t value;  // stored as u32 at offset
        DWORD expected;
    };
    const Case cases[] = {
        {"signature", 0, 0x4C495551u /* "QUIL" kept, next bytes broken below */, ERROR_TAG_NOT_PRESENT},
        {"page size below 0x21000", 20, 0x20000, ERROR_INVALID_DATA},
        {"page size not a multiple of 4096", 20, 0x21000 + 512, ERROR_INVALID_DATA},
        {"page size not a multiple of the block size", 20, 0x22000, ERROR_INVALID_DATA},
        {"page count 0", 16, 0, ERROR_INVALID_DATA},
        {"segment pages 0", 24, 0, ERROR_INVALID_DATA},
        {"block size 0", 32, 0, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        TN_SPACE_SETTINGS settings = Sample();
        // 0x40000 pages with 0x4000 blocks is a valid start, and each case then spoils one field.
        // 0x22000 is a multiple of 4096 but is 8.5 blocks of 0x4000, and 0x21200 is not a multiple
        // of 4096.
        settings.BlockSize = 0x4000;
        settings.PageSize = 0x40000;
        std::uint8_t area[TN_SPACE_SETTINGS_SIZE];
        TnEncodeSpaceSettings(settings, area);
        TnStoreLe32(area + c.offset, c.value);
        if (c.offset == 0) {
            // Changing byte 5 as well, inside the 16-byte signature, makes the signature
            // comparison fail for this case.
            area[5] = 'X';
        }
        TN_SPACE_SETTINGS read;
        // A sentinel PageCount shows whether the decoder wrote to the output despite refusing.
        read.PageCount = 77;
        EXPECT_EQ(TnDecodeSpaceSettings(area, &read), c.expected) << c.name;
        EXPECT_EQ(read.PageCount, 77u) << c.name << ": nothing is taken from a refused header";
    }
}

TEST(SpaceSettingsHeader, PageSizeCheck) {
    EXPECT_EQ(TnCheckSpacePageSize(0x21000, 4096), ERROR_SUCCESS);
    EXPECT_EQ(TnCheckSpacePageSize(4194304, 4096), ERROR_SUCCESS);
    EXPECT_EQ(TnCheckSpacePageSize(4194304, 65536), ERROR_SUCCESS);
    EXPECT_EQ(TnCheckSpacePageSize(0x20000, 4096), ERROR_INVALID_PARAMETER);
    // 0x21000 is 16.5 blocks of 0x2000, so the block rule refuses it even though the 4096 rule
    // passes.
    EXPECT_EQ(TnCheckSpacePageSize(0x21000, 0x2000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TnCheckSpacePageSize(0x21000, 0), ERROR_INVALID_PARAMETER);
    // 0x21200 divides by its 0x200 block size but not by 4096.
    EXPECT_EQ(TnCheckSpacePageSize(0x21000 + 0x200, 0x200), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace CTarnixCoreOld
