// The values a device's geometry (block size B, page size P, map chunk size
// C) fixes, and the limits that keep every map dump within the eight pages a
// map location can name.
//
// Dump pages carry their dump data from TnDumpDataOffsetBlocks(B) blocks on
// (page_header.h), so a page holds R = P - D x B dump bytes, and a map's
// whole dump may take 8 x R bytes.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

// Map dumps span at most this many pages (TN_CORE_MAP_LOCATION).
constexpr std::uint32_t TN_CORE_MAP_LOCATION_PAGES = 8;
// List blocks the page packer can stage for one page.
constexpr std::uint32_t TN_CORE_STAGED_LIST_BLOCKS = 16;
// Snapshot list: 8-byte header, then 28 bytes per snapshot.
constexpr std::uint32_t TN_CORE_SS_LIST_HEADER_BYTES = 8;
constexpr std::uint32_t TN_CORE_SS_LIST_ENTRY_BYTES = 28;
// LU list: 8-byte header, then 32 bytes per LU.
constexpr std::uint32_t TN_CORE_LU_LIST_HEADER_BYTES = 8;
constexpr std::uint32_t TN_CORE_LU_LIST_ENTRY_BYTES = 32;

struct TN_CORE_GEOMETRY {
    std::uint32_t BlockSize = 0;
    std::uint32_t PageSize = 0;
    std::uint32_t MapChunkSize = 0;
    std::uint32_t BlocksPerPage = 0;      // P / B
    std::uint32_t BlocksPerMapChunk = 0;  // C / B rounded up
    std::uint32_t DataSlots = 0;          // (P - 179) / (B + 38): slots a data page's descriptors can describe
    std::uint16_t FirstDataBlock = 0;     // P / B - DataSlots: slots of the header and descriptors
    std::uint32_t DumpBytesPerPage = 0;   // R
    std::uint32_t MaxMapDumpBytes = 0;    // 8 x R (kept within 32 bits)
    std::uint32_t SnapshotLimit = 0;      // snapshots a device may hold in all
};

// Derives the values above. 13 when B, P or C is 0 or P holds no data slot.
DWORD TnDeriveGeometry(std::uint32_t blockSize, std::uint32_t pageSize, std::uint32_t mapChunkSize,
                       TN_CORE_GEOMETRY* out);

// The snapshot list must fit one data page's blocks and the packer's staging
// (16 blocks) at once: the smaller of floor((B x DataSlots - 36) / 28) and
// floor((16 x B - 8) / 28).
std::uint32_t TnSnapshotLimit(std::uint32_t blockSize, std::uint32_t dataSlots) noexcept;

// Page 1 of a device: header at 0, superblock copies at 4 x B and 8 x B, the
// first LU-list block at 12 x B.
struct TN_CORE_ROOT_LAYOUT {
    std::uint64_t SuperblockOffset[2];
    std::uint64_t LUListOffset;
    std::uint32_t LUListSlot;  // LUListOffset in blocks
};
TN_CORE_ROOT_LAYOUT TnRootLayout(std::uint32_t blockSize) noexcept;

// Bytes of one superblock copy as written and read: the superblock of that
// core version (160 bytes, 8304 for version 9) rounded up to whole blocks.
std::uint32_t TnSuperblockCopyBytes(std::uint32_t coreVersion, std::uint32_t blockSize) noexcept;

// The device's number of virtual entries: the smallest virtual map that
// holds `wanted` VLBAs and dumps into 1..8 pages of R bytes. 50 when none
// does (*max = the largest).
DWORD TnVirtualMapSizeFor(const TN_CORE_GEOMETRY& geometry, std::uint64_t wanted, std::uint64_t* entries,
                          std::uint64_t* max);
// The largest LU whose map dump fits 8 pages of R bytes.
std::uint64_t TnMaxLUSize(const TN_CORE_GEOMETRY& geometry);

// What a new device's geometry breaks, without tracing (hosts ask before
// they format): the first fault of the order below, None when it has none.
enum class TN_CORE_GEOMETRY_FAULT {
    None,
    ZeroValue,             // B, P, C or the size is 0
    PageBelowEightBlocks,  // P < 8 x B
    RootDoesNotFit,        // page 1 cannot hold header, superblock copies and LU list
    NoDataSlot,            // TnDeriveGeometry refuses P and B
    LUTooLarge,            // LU 0 above TnMaxLUSize
};
TN_CORE_GEOMETRY_FAULT TnNewDeviceGeometryFault(std::uint32_t blockSize, std::uint32_t pageSize,
                                                std::uint32_t mapChunkSize, std::uint64_t sizeInBlocks);

// Checks a new device's geometry and traces its fault: 87 for a zero value, a page below 8 x B, or
// a page 1 whose blocks (header, two superblock copies, LU list) do not fit
// the page; 50 when LU 0 (sizeInBlocks) is larger than an LU map can be.
DWORD TnCheckNewDeviceGeometry(std::uint32_t blockSize, std::uint32_t pageSize, std::uint32_t mapChunkSize,
                               std::uint64_t sizeInBlocks);

}  // namespace CTarnixCoreOld
