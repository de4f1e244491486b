// The space settings header ("QUILLMAR-SPACE"): the geometry of a page
// space, 4096 bytes at byte 0x20000 of page 0 (so at byte page size +
// 0x20000 of segment file 0). Little-endian:
//
//   offset size field
//        0   16  "QUILLMAR-SPACE" and two NULs
//       16    4  u32 page count
//       20    4  u32 page size
//       24    4  u32 segment pages
//       28    4  u32 version, 1 (written, not examined)
//       32    4  u32 block size
//       36   16  "DDStateHeaderPG" and a NUL: the page-manager section
//       52    1  page-manager section version, 1 (written, not examined)
//       53    4  u32 page-manager segment size
//       57    4  u32 page-manager page count
//       61  999  zero
//     1060    8  u64 space identity (all ones for a space made here; segment
//                0's file header holds the real one)
//     1068 3028  zero
//
// Pages smaller than 0x21000 bytes would put the header inside a page that
// the core overwrites, so no such space is made or opened.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_SPACE_SETTINGS_SIZE = 4096;
constexpr std::uint32_t TN_SPACE_SETTINGS_OFFSET = 0x20000;  // in page 0
constexpr std::uint32_t TN_SPACE_MIN_PAGE_SIZE = TN_SPACE_SETTINGS_OFFSET + TN_SPACE_SETTINGS_SIZE;
static_assert(TN_SPACE_MIN_PAGE_SIZE == 0x21000);

constexpr char TN_SPACE_SETTINGS_SIGNATURE[] = "QUILLMAR-SPACE\0";  // 16 bytes with the literal's NUL
constexpr std::uint32_t TN_SPACE_SETTINGS_SIGNATURE_SIZE = 16;
static_assert(sizeof(TN_SPACE_SETTINGS_SIGNATURE) == TN_SPACE_SETTINGS_SIGNATURE_SIZE);

constexpr std::uint32_t TN_SPACE_SETTINGS_PAGE_COUNT_OFFSET = 16;
constexpr std::uint32_t TN_SPACE_SETTINGS_PAGE_SIZE_OFFSET = 20;
constexpr std::uint32_t TN_SPACE_SETTINGS_SEGMENT_PAGES_OFFSET = 24;
constexpr std::uint32_t TN_SPACE_SETTINGS_VERSION_OFFSET = 28;
constexpr std::uint32_t TN_SPACE_SETTINGS_BLOCK_SIZE_OFFSET = 32;
constexpr std::uint32_t TN_SPACE_SETTINGS_MANAGER_SIGNATURE_OFFSET = 36;
constexpr std::uint32_t TN_SPACE_SETTINGS_MANAGER_VERSION_OFFSET = 52;
constexpr std::uint32_t TN_SPACE_SETTINGS_MANAGER_SEGMENT_SIZE_OFFSET = 53;
constexpr std::uint32_t TN_SPACE_SETTINGS_MANAGER_PAGE_COUNT_OFFSET = 57;
constexpr std::uint32_t TN_SPACE_SETTINGS_SPACE_ID_OFFSET = 1060;
static_assert(TN_SPACE_SETTINGS_BLOCK_SIZE_OFFSET + 4 == TN_SPACE_SETTINGS_MANAGER_SIGNATURE_OFFSET);
static_assert(TN_SPACE_SETTINGS_MANAGER_SIGNATURE_OFFSET + 16 == TN_SPACE_SETTINGS_MANAGER_VERSION_OFFSET);
static_assert(TN_SPACE_SETTINGS_MANAGER_PAGE_COUNT_OFFSET + 4 + 999 == TN_SPACE_SETTINGS_SPACE_ID_OFFSET);
static_assert(TN_SPACE_SETTINGS_SPACE_ID_OFFSET + 8 + 3028 == TN_SPACE_SETTINGS_SIZE);

constexpr std::uint32_t TN_SPACE_SETTINGS_VERSION = 1;

struct TN_SPACE_SETTINGS {
    std::uint32_t PageCount = 0;
    std::uint32_t PageSize = 0;
    std::uint32_t SegmentPages = 0;
    std::uint32_t BlockSize = 0;
    bool HasPageManager = true;  // the page-manager section's signature is present
    std::uint32_t PageManagerSegmentSize = 0;
    std::uint32_t PageManagerPageCount = 0;
    std::uint64_t SpaceId = ~std::uint64_t{0};
};

// ERROR_INVALID_PARAMETER unless the page size is at least TN_SPACE_MIN_PAGE_SIZE and a multiple
// of 4096 and of the (non-zero) block size.
DWORD TnCheckSpacePageSize(std::uint32_t pageSize, std::uint32_t blockSize) noexcept;

// The whole area; the page-manager section is written always.
void TnEncodeSpaceSettings(const TN_SPACE_SETTINGS& settings,
                           std::uint8_t (&area)[TN_SPACE_SETTINGS_SIZE]) noexcept;

// ERROR_TAG_NOT_PRESENT when the area does not begin with the signature; ERROR_INVALID_DATA when
// the geometry cannot be a space's (page size refused by TnCheckSpacePageSize, page count or
// segment pages 0). A missing page-manager section clears HasPageManager and leaves those fields 0.
DWORD TnDecodeSpaceSettings(const std::uint8_t (&area)[TN_SPACE_SETTINGS_SIZE], TN_SPACE_SETTINGS* settings) noexcept;

}  // namespace CTarnixCoreOld
