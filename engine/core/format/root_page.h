// Images of page 1: the root of a newly formatted device, and the root a
// version 9 device is rewritten to when it is first opened read-write.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_header.h"

namespace CTarnixCoreOld {

// Superblock copy offsets written by the version 9 upgrade.
constexpr std::uint64_t TN_UPGRADE_SUPERBLOCK_OFFSET_1 = 65536;
constexpr std::uint64_t TN_UPGRADE_SUPERBLOCK_OFFSET_2 = 131072;
constexpr std::uint32_t TN_UPGRADE_SUPERBLOCK_IMAGE_BYTES = 4096;

struct TN_CORE_NEW_ROOT {
    TN_CORE_DEVICE_HEADER Header;  // superblock offsets are set by the builder
    TN_CORE_SUPERBLOCK Superblock;  // LU-list fields are set by the builder
    std::uint64_t LU0Id = 0;
    std::uint64_t LU0SizeInBlocks = 0;
};

// Fills `page` (pageSize bytes, zeroed first): header at 0, the superblock at
// 4 x B and 8 x B (only its own bytes, so with small blocks neither copy
// reaches the next), and at 12 x B the LU list holding LU 0. 87 when the
// root does not fit the page.
DWORD TnBuildNewRootPage(TN_CORE_NEW_ROOT* root, std::uint8_t* page, std::uint32_t pageSize);

// The list blocks a version 9 device's root takes over from its superblock
// (which held the LU table and the snapshots itself): whole blocks each.
struct TN_CORE_UPGRADE_LISTS {
    const std::uint8_t* LUList = nullptr;
    std::uint32_t LUListBytes = 0;
    const std::uint8_t* SSList = nullptr;
    std::uint32_t SSListBytes = 0;
};

// Fills `page` with the current layout of a version 9 device's root: core
// version 10, copy offsets 65536 and 131072, each a 4096-byte superblock
// image. With `lists`, the LU list and then the snapshot list follow the
// second copy (block-aligned) and the superblock names them, so the one
// page write leaves a complete version 10 device. 87 when the page cannot
// hold them.
DWORD TnBuildUpgradedRootPage(const TN_CORE_DEVICE_HEADER& header, const TN_CORE_SUPERBLOCK& superblock,
                              std::uint8_t* page, std::uint32_t pageSize,
                              const TN_CORE_UPGRADE_LISTS* lists = nullptr);

}  // namespace CTarnixCoreOld
