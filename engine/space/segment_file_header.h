// The header of a segment file ("TN_SUPERPAGE"): the first 4096 bytes of the
// file, little-endian, zero after its last field.
//
//   offset size field
//        0   13  "TN_SUPERPAGE" and a NUL
//       13    8  u64 version, 1 (written, not examined)
//       21    4  u32 pages in the segment
//       25    4  u32 segment index
//       29    4  u32 page size in bytes
//       33    4  u32 CRC: TnCrc32 of bytes 0..48 with this field taken as 0
//       37    8  u64 space identity
//       45    4  u32 has data: 0 while no page of the file was ever written, else 1
//
// An older header ends at byte 45 without the has-data field; its CRC covers
// bytes 0..44 and it is read as having data.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_SUPERPAGE_AREA_SIZE = 4096;  // bytes written at file offset 0
constexpr std::uint32_t TN_SUPERPAGE_SIZE = 49;         // bytes covered by the CRC
constexpr std::uint32_t TN_SUPERPAGE_LEGACY_SIZE = 45;  // the older header's CRC span

constexpr char TN_SUPERPAGE_SIGNATURE[] = "TN_SUPERPAGE";
constexpr std::uint32_t TN_SUPERPAGE_SIGNATURE_SIZE = 13;
static_assert(sizeof(TN_SUPERPAGE_SIGNATURE) == TN_SUPERPAGE_SIGNATURE_SIZE);

constexpr std::uint32_t TN_SUPERPAGE_VERSION_OFFSET = 13;
constexpr std::uint32_t TN_SUPERPAGE_PAGES_OFFSET = 21;
constexpr std::uint32_t TN_SUPERPAGE_INDEX_OFFSET = 25;
constexpr std::uint32_t TN_SUPERPAGE_PAGE_SIZE_OFFSET = 29;
constexpr std::uint32_t TN_SUPERPAGE_CRC_OFFSET = 33;
constexpr std::uint32_t TN_SUPERPAGE_SPACE_ID_OFFSET = 37;
constexpr std::uint32_t TN_SUPERPAGE_HAS_DATA_OFFSET = 45;
static_assert(TN_SUPERPAGE_VERSION_OFFSET + 8 == TN_SUPERPAGE_PAGES_OFFSET);
static_assert(TN_SUPERPAGE_CRC_OFFSET + 4 == TN_SUPERPAGE_SPACE_ID_OFFSET);
static_assert(TN_SUPERPAGE_SPACE_ID_OFFSET + 8 == TN_SUPERPAGE_LEGACY_SIZE);
static_assert(TN_SUPERPAGE_HAS_DATA_OFFSET + 4 == TN_SUPERPAGE_SIZE);

constexpr std::uint64_t TN_SUPERPAGE_VERSION = 1;

// Page sizes are whole multiples of this (unbuffered I/O needs it).
constexpr std::uint32_t TN_SUPERPAGE_PAGE_ALIGNMENT = 4096;

struct TN_SUPERPAGE {
    std::uint64_t Version = TN_SUPERPAGE_VERSION;
    std::uint32_t Pages = 0;
    std::uint32_t Index = 0;
    std::uint32_t PageSize = 0;
    std::uint64_t SpaceId = 0;
    std::uint32_t HasData = 0;
};

// The whole 4096-byte area: the fields, the CRC, zeros after.
void TnEncodeSuperPage(const TN_SUPERPAGE& header, std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE]) noexcept;

// ERROR_INVALID_DATA when the signature differs, the CRC matches neither header form, the
// page size is 0 or not a multiple of 4096, or has data is neither 0 nor 1.
DWORD TnDecodeSuperPage(const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE], TN_SUPERPAGE* header) noexcept;

// The CRC of the first `span` bytes of `area` with the CRC field taken as 0.
std::uint32_t TnSuperPageCrc(const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE], std::uint32_t span) noexcept;

}  // namespace CTarnixCoreOld
