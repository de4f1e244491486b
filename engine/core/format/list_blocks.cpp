/*
 * Packs and unpacks the LU and snapshot lists in little-endian list blocks. Encoding first checks
 * that the entries fit the caller's buffer, then zeroes it and writes the cookie, the count and
 * the entries at fixed offsets. The *ListBytes helpers give the block-rounded size to allocate
 * beforehand. Decoding goes through ReadCount, which checks the cookie and that the count fits
 * before any entry is read, then clears the output vector and appends one record per entry.
 */
#include "engine/core/format/list_blocks.h"

#include <cstring>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

namespace {

// The count of a list of `entryBytes` entries, 13 when they do not fit.
DWORD ReadCount(const std::uint8_t* in, std::uint32_t size, std::uint32_t cookie, std::uint32_t entryBytes,
                std::uint32_t* count) {
    if (size < TN_LIST_HEADER_BYTES || TnLoadLe32(in) != cookie) {
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t n = TnLoadLe32(in + 4);
    // Dividing the room by the entry size, rather than multiplying the count, keeps a huge stored
    // count from overflowing; e.g. 72 bytes hold (72 - 8) / 32 = 2 LU entries, so a count of 3 is
    // refused.
    if (n > (size - TN_LIST_HEADER_BYTES) / entryBytes) {
        return ERROR_INVALID_DATA;
    }
    *count = n;
    return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t TnLUListBytes(std::size_t count, std::uint32_t blockSize) noexcept {
    // The product is taken in 64 bits; with 3 entries and 512-byte blocks, 8 + 96 = 104 bytes
    // round up to 512.
    const std::uint64_t bytes = TN_LIST_HEADER_BYTES + std::uint64_t{TN_LU_LIST_ENTRY_BYTES} * count;
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize * blockSize);
}

DWORD TnEncodeLUList(const std::vector<TN_CORE_LU_LIST_RECORD>& entries, std::uint8_t* out, std::uint32_t size) {
    // Checked in 64 bits so a large entry count cannot wrap past the size test.
    if (TN_LIST_HEADER_BYTES + std::uint64_t{TN_LU_LIST_ENTRY_BYTES} * entries.size() > size) {
        return ERROR_INVALID_PARAMETER;
    }
    // Zeroing the whole buffer, not only the written bytes, leaves the tail after the last entry
    // zero as the format requires.
    std::memset(out, 0, size);
    TnStoreLe32(out, TN_LU_LIST_COOKIE);
    TnStoreLe32(out + 4, static_cast<std::uint32_t>(entries.size()));
    std::uint8_t* at = out + TN_LIST_HEADER_BYTES;
    for (const TN_CORE_LU_LIST_RECORD& entry : entries) {
        TnStoreLe32(at, entry.Lun);
        TnStoreLe64(at + 4, entry.LuId);
        TnStoreLe64(at + 12, entry.SizeInBlocks);
        TnStoreLe32(at + 20, entry.MapPage);
        TnStoreLe64(at + 24, entry.MapTimestamp);
        at += TN_LU_LIST_ENTRY_BYTES;
    }
    return ERROR_SUCCESS;
}

std::uint32_t TnSSListBytes(std::size_t count, std::uint32_t blockSize) noexcept {
    const std::uint64_t bytes = TN_LIST_HEADER_BYTES + std::uint64_t{TN_SS_LIST_ENTRY_BYTES} * count;
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize * blockSize);
}

DWORD TnEncodeSSList(const std::vector<TN_CORE_SS_LIST_RECORD>& entries, std::uint8_t* out, std::uint32_t size) {
    if (TN_LIST_HEADER_BYTES + std::uint64_t{TN_SS_LIST_ENTRY_BYTES} * entries.size() > size) {
        return ERROR_INVALID_PARAMETER;
    }
    std::memset(out, 0, size);
    TnStoreLe32(out, TN_SS_LIST_COOKIE);
    TnStoreLe32(out + 4, static_cast<std::uint32_t>(entries.size()));
    std::uint8_t* at = out + TN_LIST_HEADER_BYTES;
    for (const TN_CORE_SS_LIST_RECORD& entry : entries) {
        TnStoreLe16(at, entry.Lun);
        TnStoreLe16(at + 2, entry.UserFlag);
        TnStoreLe32(at + 4, entry.MapPage);
        std::memcpy(at + 8, entry.UserId, TN_SNAPSHOT_USER_ID_BYTES);
        at += TN_SS_LIST_ENTRY_BYTES;
    }
    return ERROR_SUCCESS;
}

DWORD TnDecodeLUList(const std::uint8_t* in, std::uint32_t size, std::vector<TN_CORE_LU_LIST_RECORD>* out) {
    std::uint32_t count = 0;
    const DWORD error = ReadCount(in, size, TN_LU_LIST_COOKIE, TN_LU_LIST_ENTRY_BYTES, &count);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The vector is cleared only after the header passes, so a refused list leaves out's earlier
    // contents in place.
    out->clear();
    const std::uint8_t* at = in + TN_LIST_HEADER_BYTES;
    for (std::uint32_t i = 0; i < count; ++i, at += TN_LU_LIST_ENTRY_BYTES) {
        out->push_back({TnLoadLe32(at), TnLoadLe64(at + 4), TnLoadLe64(at + 12), TnLoadLe32(at + 20),
                        TnLoadLe64(at + 24)});
    }
    return ERROR_SUCCESS;
}

DWORD TnDecodeSSList(const std::uint8_t* in, std::uint32_t size, std::uint32_t listVersion,
                     std::vector<TN_CORE_SS_LIST_RECORD>* out) {
    // Lists up to version 4 use 8-byte entries without a user id; the entry size picked here sets
    // both the fit check and the stride.
    const bool withUserId = listVersion >= 5;
    const std::uint32_t entryBytes = withUserId ? TN_SS_LIST_ENTRY_BYTES : TN_SS_LIST_ENTRY_BYTES_V4;
    std::uint32_t count = 0;
    const DWORD error = ReadCount(in, size, TN_SS_LIST_COOKIE, entryBytes, &count);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    out->clear();
    const std::uint8_t* at = in + TN_LIST_HEADER_BYTES;
    for (std::uint32_t i = 0; i < count; ++i, at += entryBytes) {
        // The empty initializer zeroes UserId, which stays zero for version 4 entries.
        TN_CORE_SS_LIST_RECORD record{TnLoadLe16(at), TnLoadLe16(at + 2), TnLoadLe32(at + 4), {}};
        if (withUserId) {
            std::memcpy(record.UserId, at + 8, TN_SNAPSHOT_USER_ID_BYTES);
        }
        out->push_back(record);
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
