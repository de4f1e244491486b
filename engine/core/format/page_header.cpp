/*
 * Reads and writes the fixed fields of a log page header, all little-endian at the offsets named
 * in TnPageHeader. Decode copies those fields into a TN_CORE_PAGE_HEADER, shifting the links by 4
 * for version 0. TnDataPageTable gives, per header version, where a data page keeps its slot
 * table, and TnDataPageCapacity and TnDataPageCount check a stored descriptor count against the
 * page size. Two CRCs guard a page: the header CRC over the first kCrcCovered bytes, stored by
 * TnWritePageHeader, and an optional CRC over the whole first block, stored by TnSealHeaderBlock
 * and checked by TnHeaderBlockIntact.
 */
#include "engine/core/format/page_header.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

const char* TnPageTypeName(std::uint8_t type) noexcept {
    static constexpr const char* kNames[] = {"None", "Data", "LU map", "Page map", "Virtual map", "Hash DB"};
    // Types 0 to 5 index the table; any larger type gives "Unknown".
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Unknown";
}

TN_CORE_PAGE_HEADER TN_CORE_PAGE_HEADER::Decode(const std::uint8_t* page) noexcept {
    using namespace TnPageHeader;
    TN_CORE_PAGE_HEADER header{};
    header.Cookie = TnLoadLe64(page + kCookie);
    header.Version = TnLoadLe32(page + kVersion);
    header.HeaderLength = TnLoadLe32(page + kLength);
    header.DeviceId = TnLoadLe64(page + kDeviceId);
    header.Crc = TnLoadLe32(page + kCrc);
    header.Type = page[kType];
    header.Timestamp = TnLoadLe64(page + kTimestamp);
    // Version 0 kept the first page index at 41 and moved the links by 4.
    const std::uint32_t shift = header.Version == 0 ? 4 : 0;
    header.Next = TnLoadLe32(page + kNext + shift);
    header.Prev = TnLoadLe32(page + kPrev + shift);
    return header;
}

// Each table holds three offsets: the first block's slot, the descriptor count and the first
// descriptor. An unknown version returns false and leaves *out untouched.
bool TnDataPageTable(std::uint32_t version, TN_DATA_PAGE_TABLE* out) noexcept {
    switch (version) {
        case 0:
            *out = TN_DATA_PAGE_TABLE{161, 163, 167};
            return true;
        case 1:
            *out = TN_DATA_PAGE_TABLE{49, 51, 59};
            return true;
        case 2:
        case 3:
        case 4:
        case 5:
            *out = TN_DATA_PAGE_TABLE{173, 175, 179};
            return true;
        default:
            return false;
    }
}

std::uint32_t TnDataPageCapacity(const TN_DATA_PAGE_TABLE& table, std::uint32_t pageSize,
                                 std::uint32_t blockSize) noexcept {
    // Without this check a page no longer than the slot table would underflow the subtraction.
    if (pageSize <= table.Descriptors) {
        return 0;
    }
    // Each descriptor costs its block plus the descriptor itself: an 8192-byte page of 512-byte
    // blocks with 38-byte descriptors from 179 holds (8192 - 179) / 550 = 14.
    return (pageSize - table.Descriptors) / (blockSize + TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
}

bool TnDataPageCount(const std::uint8_t* firstBlock, const TN_DATA_PAGE_TABLE& table, std::uint32_t pageSize,
                     std::uint32_t blockSize, std::uint32_t* count) noexcept {
    *count = TnLoadLe32(firstBlock + table.Count);
    return *count <= TnDataPageCapacity(table, pageSize, blockSize);
}

std::uint32_t TnPageHeaderCrc(const std::uint8_t* page) noexcept {
    using namespace TnPageHeader;
    // The CRC is taken with its own field zeroed, so it can be recomputed over a page that already
    // stores it.
    return TnCrc32WithFieldZeroed(page, kCrcCovered, kCrc);
}

void TnWritePageHeader(std::uint8_t* page, std::uint64_t cookie, std::uint32_t headerLength, std::uint64_t deviceId,
                       std::uint8_t type, std::uint64_t timestamp) noexcept {
    using namespace TnPageHeader;
    TnStoreLe64(page + kCookie, cookie);
    TnStoreLe32(page + kVersion, TN_PAGE_HEADER_VERSION);
    TnStoreLe32(page + kLength, headerLength);
    TnStoreLe64(page + kDeviceId, deviceId);
    // Taken once cookie, version, length and device id are in place, and before the type and
    // timestamp are written.
    TnStoreLe32(page + kCrc, TnPageHeaderCrc(page));
    page[kType] = type;
    TnStoreLe64(page + kTimestamp, timestamp);
    // Clears the bytes between the timestamp and the links, so nothing left in a reused buffer
    // survives; the links themselves are left to the caller.
    std::memset(page + kTimestamp + 8, 0, kNext - kTimestamp - 8);
}

namespace {

std::uint32_t HeaderBlockCrc(const std::uint8_t* page, std::uint32_t blockSize) noexcept {
    using namespace TnPageHeader;
    return TnCrc32WithFieldZeroed(page, blockSize, kHeaderBlockCrc);
}

}  // namespace

void TnSealHeaderBlock(std::uint8_t* page, std::uint32_t blockSize) noexcept {
    const std::uint32_t crc = HeaderBlockCrc(page, blockSize);
    // 0 means "not sealed": a block whose CRC is 0 goes unchecked.
    TnStoreLe32(page + TnPageHeader::kHeaderBlockCrc, crc);
}

bool TnHeaderBlockIntact(const std::uint8_t* page, std::uint32_t blockSize) noexcept {
    const std::uint32_t stored = TnLoadLe32(page + TnPageHeader::kHeaderBlockCrc);
    // A stored 0 passes without a check, so a header block that was never sealed is accepted.
    return stored == 0 || stored == HeaderBlockCrc(page, blockSize);
}

bool TnCheckCookie(std::uint64_t found, std::uint64_t expected) {
    if (found == expected) {
        return true;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CheckCookie");
    // Only a mismatch is traced; a match returns quietly.
    TN_ERROR("Cookie verification failed. [0x%llX] instead of [0x%llX]\r\n", static_cast<unsigned long long>(found),
             static_cast<unsigned long long>(expected));
    return false;
}

}  // namespace CTarnixCoreOld
