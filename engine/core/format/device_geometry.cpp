/*
 * Turns a block size, page size and map chunk size into the derived geometry a device runs with,
 * and judges whether a new device can be formatted with them. TnDeriveGeometry computes page
 * slots, dump bytes per page and the snapshot limit. The map size functions ask the map containers
 * how large a map fits those dump bytes. TnNewDeviceGeometryFault runs its checks in a fixed order
 * and stops at the first fault, and TnCheckNewDeviceGeometry traces that fault and maps it to an
 * error code.
 */
#include "engine/core/format/device_geometry.h"

#include <algorithm>
#include <limits>

#include "engine/core/format/page_header.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/snapshot_diff_container.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr std::uint32_t kPageHeaderBytes = 179;    // page header and descriptor count of a data page
constexpr std::uint32_t kDescriptorBytes = 38;     // one block descriptor
constexpr std::uint32_t kSuperblockBytes = 160;    // version 10
constexpr std::uint32_t kSuperblockV9Bytes = 8304;
constexpr std::uint32_t kSnapshotPageReserve = 36;  // the page limit's allowance for the list header

// With B = 512, 160 bytes round up to 512 and 8304 round up to 8704.
std::uint32_t RoundUpToBlocks(std::uint32_t bytes, std::uint32_t blockSize) noexcept {
    return (bytes + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

std::uint32_t TnSnapshotLimit(std::uint32_t blockSize, std::uint32_t dataSlots) noexcept {
    const std::uint64_t pageBytes = std::uint64_t{blockSize} * dataSlots;
    // A page smaller than the reserve allows no snapshots instead of wrapping; with B = 4096 and
    // 1014 slots this gives (4,153,344 - 36) / 28 = 148,332.
    const std::uint64_t byPage =
        pageBytes < kSnapshotPageReserve ? 0 : (pageBytes - kSnapshotPageReserve) / TN_CORE_SS_LIST_ENTRY_BYTES;
    const std::uint64_t stagingBytes = std::uint64_t{blockSize} * TN_CORE_STAGED_LIST_BLOCKS;
    // Staging usually decides: (16 x 4096 - 8) / 28 = 2,340, the default geometry's limit.
    const std::uint64_t byStaging = (stagingBytes - TN_CORE_SS_LIST_HEADER_BYTES) / TN_CORE_SS_LIST_ENTRY_BYTES;
    return static_cast<std::uint32_t>(std::min(byPage, byStaging));
}

DWORD TnDeriveGeometry(std::uint32_t blockSize, std::uint32_t pageSize, std::uint32_t mapChunkSize,
                       TN_CORE_GEOMETRY* out) {
    // A page of at most 179 bytes cannot hold the header, so it is refused before the subtraction
    // below.
    if (blockSize == 0 || pageSize == 0 || mapChunkSize == 0 || pageSize <= kPageHeaderBytes) {
        return ERROR_INVALID_DATA;
    }
    TN_CORE_GEOMETRY g;
    g.BlockSize = blockSize;
    g.PageSize = pageSize;
    g.MapChunkSize = mapChunkSize;
    g.BlocksPerPage = pageSize / blockSize;
    g.BlocksPerMapChunk = (mapChunkSize + blockSize - 1) / blockSize;
    // Each data slot costs a block plus its 38-byte descriptor: (4,194,304 - 179) / (4096 + 38) =
    // 1,014 for the default geometry.
    g.DataSlots = (pageSize - kPageHeaderBytes) / (blockSize + kDescriptorBytes);
    // The first data block must be positive and fit 16 bits; with 1,024 blocks per page and 1,014
    // slots it is 10.
    if (g.DataSlots == 0 || g.DataSlots >= g.BlocksPerPage || g.BlocksPerPage - g.DataSlots > 0xFFFF) {
        return ERROR_INVALID_DATA;
    }
    g.FirstDataBlock = static_cast<std::uint16_t>(g.BlocksPerPage - g.DataSlots);
    const std::uint64_t dataOffset = std::uint64_t{TnDumpDataOffsetBlocks(blockSize)} * blockSize;
    // When the dump data offset reaches the page end, R is 0 rather than wrapping; with B = 4096
    // and P = 4 MiB the tests show R = P - 4096.
    g.DumpBytesPerPage = dataOffset >= pageSize ? 0 : static_cast<std::uint32_t>(pageSize - dataOffset);
    // Eight pages of R may exceed 32 bits, so the product is clamped to the largest 32-bit value.
    g.MaxMapDumpBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{g.DumpBytesPerPage} * TN_CORE_MAP_LOCATION_PAGES, std::numeric_limits<std::uint32_t>::max()));
    g.SnapshotLimit = TnSnapshotLimit(blockSize, g.DataSlots);
    *out = g;
    return ERROR_SUCCESS;
}

TN_CORE_ROOT_LAYOUT TnRootLayout(std::uint32_t blockSize) noexcept {
    TN_CORE_ROOT_LAYOUT layout;
    layout.SuperblockOffset[0] = std::uint64_t{4} * blockSize;
    layout.SuperblockOffset[1] = std::uint64_t{8} * blockSize;
    layout.LUListOffset = std::uint64_t{12} * blockSize;
    layout.LUListSlot = 12;
    return layout;
}

std::uint32_t TnSuperblockCopyBytes(std::uint32_t coreVersion, std::uint32_t blockSize) noexcept {
    return RoundUpToBlocks(coreVersion == 9 ? kSuperblockV9Bytes : kSuperblockBytes, blockSize);
}

DWORD TnVirtualMapSizeFor(const TN_CORE_GEOMETRY& geometry, std::uint64_t wanted, std::uint64_t* entries,
                          std::uint64_t* max) {
    std::uint64_t largest = 0;
    // Trying one page, then two, and so on yields the fewest dump pages whose map holds `wanted`;
    // each byte count is clamped to 32 bits before it is passed on.
    for (std::uint32_t pages = 1; pages <= TN_CORE_MAP_LOCATION_PAGES; ++pages) {
        const std::uint64_t dumpBytes = std::uint64_t{geometry.DumpBytesPerPage} * pages;
        largest = Tarnix::CTarnixMapContainerVirtual::GetMaxMapSize(
            geometry.MapChunkSize,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(dumpBytes, std::numeric_limits<std::uint32_t>::max())));
        if (largest >= wanted) {
            *entries = largest;
            *max = largest;
            return ERROR_SUCCESS;
        }
    }
    *max = largest;
    return ERROR_NOT_SUPPORTED;
}

std::uint64_t TnMaxLUSize(const TN_CORE_GEOMETRY& geometry) {
    // Sized by the snapshot diff container's own rule over the whole eight-page dump budget.
    return Tarnix::CTarnixSnapshotDiffContainer::GetMaxMapSize(geometry.MapChunkSize, geometry.MaxMapDumpBytes);
}

TN_CORE_GEOMETRY_FAULT TnNewDeviceGeometryFault(std::uint32_t blockSize, std::uint32_t pageSize,
                                                std::uint32_t mapChunkSize, std::uint64_t sizeInBlocks) {
    if (blockSize == 0 || sizeInBlocks == 0 || mapChunkSize == 0 || pageSize == 0) {
        return TN_CORE_GEOMETRY_FAULT::ZeroValue;
    }
    // Dividing keeps the comparison free of overflow; P = 16,384 with B = 4096 gives four blocks
    // and is refused.
    if (pageSize / 8 < blockSize) {
        return TN_CORE_GEOMETRY_FAULT::PageBelowEightBlocks;
    }
    // Page 1 holds the header, both superblock copies and the first LU-list
    // block; a page that cannot hold them all cannot be a device's root.
    const TN_CORE_ROOT_LAYOUT layout = TnRootLayout(blockSize);
    // For any B of at least 40 the list rounds up to one block, so page 1 needs 13 blocks: 13 x
    // 4096 = 53,248 exceeds a 32 KiB page. The superblock test likewise needs 160 bytes to fit in
    // four blocks.
    const std::uint64_t listBytes = RoundUpToBlocks(TN_CORE_LU_LIST_HEADER_BYTES + TN_CORE_LU_LIST_ENTRY_BYTES,
                                                    blockSize);
    if (layout.LUListOffset + listBytes > pageSize || TnSuperblockCopyBytes(10, blockSize) > 4 * blockSize) {
        return TN_CORE_GEOMETRY_FAULT::RootDoesNotFit;
    }
    TN_CORE_GEOMETRY geometry;
    // Any refusal here is reported as NoDataSlot, since zero values were already caught above.
    if (TnDeriveGeometry(blockSize, pageSize, mapChunkSize, &geometry) != ERROR_SUCCESS) {
        return TN_CORE_GEOMETRY_FAULT::NoDataSlot;
    }
    // sizeInBlocks equal to TnMaxLUSize is accepted; one more block is LUTooLarge.
    return sizeInBlocks > TnMaxLUSize(geometry) ? TN_CORE_GEOMETRY_FAULT::LUTooLarge : TN_CORE_GEOMETRY_FAULT::None;
}

DWORD TnCheckNewDeviceGeometry(std::uint32_t blockSize, std::uint32_t pageSize, std::uint32_t mapChunkSize,
                               std::uint64_t sizeInBlocks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FormatNewStorage");
    switch (TnNewDeviceGeometryFault(blockSize, pageSize, mapChunkSize, sizeInBlocks)) {
    case TN_CORE_GEOMETRY_FAULT::None:
        return ERROR_SUCCESS;
    case TN_CORE_GEOMETRY_FAULT::ZeroValue:
        TN_ERROR("One of creation parameters is invalid [ BlockSize=%u, SizeInBlocks=%llu, SparseMapChunkSize=%u, "
                 "PageSize=%u ]\r\n",
                 blockSize, static_cast<unsigned long long>(sizeInBlocks), mapChunkSize, pageSize);
        return ERROR_INVALID_PARAMETER;
    case TN_CORE_GEOMETRY_FAULT::PageBelowEightBlocks:
        TN_ERROR("Invalid parameters. Page size [%u] is too small for that block size [%u]. Minimal required page "
                 "size is [%llu]\r\n",
                 pageSize, blockSize, static_cast<unsigned long long>(blockSize) * 8);
        return ERROR_INVALID_PARAMETER;
    case TN_CORE_GEOMETRY_FAULT::RootDoesNotFit:
        TN_ERROR("Invalid parameters. Page size [%u] cannot hold the device root for block size [%u]\r\n", pageSize,
                 blockSize);
        return ERROR_INVALID_PARAMETER;
    case TN_CORE_GEOMETRY_FAULT::NoDataSlot:
        TN_ERROR("Invalid parameters. Page size [%u] holds no data block of size [%u]\r\n", pageSize, blockSize);
        return ERROR_INVALID_PARAMETER;
    case TN_CORE_GEOMETRY_FAULT::LUTooLarge:
        // Only LUTooLarge reaches the code below, which derives the maximum for the message; the
        // other faults have already returned.
        break;
    }
    TN_CORE_GEOMETRY geometry;
    // This derivation repeats the one the fault check completed with the same arguments, so its
    // result is not checked.
    TnDeriveGeometry(blockSize, pageSize, mapChunkSize, &geometry);
    // Both sizes are traced in bytes, as a block count times B.
    TN_ERROR("Cannot create such a large device [%llu] bytes. Maximum allowed is [%llu]\r\n",
             static_cast<unsigned long long>(sizeInBlocks) * blockSize,
             static_cast<unsigned long long>(TnMaxLUSize(geometry)) * blockSize);
    return ERROR_NOT_SUPPORTED;
}

}  // namespace CTarnixCoreOld
