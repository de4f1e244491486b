// The snapshot fields an LU-map dump's first page carries when the dump is
// a snapshot's: what the host said about it (user id, description) and its
// UID and creation time stamp. They lie in the page's header block, before
// the dump data. Offsets by header version:
//   versions 3..5: description length 203, user id (8 bytes) 207,
//                  description (up to 2048) 215, UID 2263, time stamp 2267
//   version 2: 203, 207, 215; version 1: 79, 83, 91; version 0: 191, 195, 203
// Versions 0..2 keep no UID; their time stamp is the page header's.
#pragma once

#include <array>
#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_SNAPSHOT_PAGE_USER_ID_BYTES = 8;
constexpr std::uint32_t TN_SNAPSHOT_PAGE_DESCRIPTION_BYTES = 2048;
// The first byte past the fields (version 3..5 layout).
constexpr std::uint32_t TN_SNAPSHOT_PAGE_FIELDS_END = 2275;

struct TN_CORE_SNAPSHOT_PAGE_FIELDS {
    // The length as the host gave it (may exceed what is kept); 0: none.
    std::uint32_t DescriptionLength = 0;
    std::array<std::uint8_t, TN_SNAPSHOT_PAGE_USER_ID_BYTES> UserId{};
    std::array<std::uint8_t, TN_SNAPSHOT_PAGE_DESCRIPTION_BYTES> Description{};
    std::uint32_t Uid = 0;  // 0: the page keeps none
    std::uint64_t Timestamp = 0;
};

// Writes the fields (version 5 layout) into `page`; the description length
// is written only when it is not 0, and at most 2048 description bytes.
void TnWriteSnapshotPageFields(std::uint8_t* page, const TN_CORE_SNAPSHOT_PAGE_FIELDS& fields) noexcept;

// Reads the fields of a page whose header `version` the caller checked
// (13 above version 5). `pageTimestamp` serves versions without their own.
DWORD TnReadSnapshotPageFields(const std::uint8_t* page, std::uint32_t version, std::uint64_t pageTimestamp,
                               TN_CORE_SNAPSHOT_PAGE_FIELDS* out) noexcept;

}  // namespace CTarnixCoreOld
