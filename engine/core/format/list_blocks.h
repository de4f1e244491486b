// The LU list ("LUls") and snapshot list ("SSls") as they lie in list
// blocks: a u32 cookie, a u32 entry count, then the entries (bytes after the
// last entry up to the block end are zero).
//
// LU list entry, 32 bytes from 8 + 32 i: u32 LUN, u64 LU id, u64 size in
// blocks, u32 first page of the LU's last map dump, u64 that dump's time
// stamp.
// Snapshot list entry from 8 + E i: u16 LUN, u16 user flag, u32 page of the
// snapshot's map dump, and from list version 5 on the 20-byte user id
// (E = 28; E = 8 up to version 4).
#pragma once

#include <cstdint>
#include <vector>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_LU_LIST_COOKIE = 0x736C554C;  // "LUls"
constexpr std::uint32_t TN_SS_LIST_COOKIE = 0x736C5353;  // "SSls"
constexpr std::uint32_t TN_LIST_HEADER_BYTES = 8;
constexpr std::uint32_t TN_LU_LIST_ENTRY_BYTES = 32;
constexpr std::uint32_t TN_SS_LIST_ENTRY_BYTES_V4 = 8;
constexpr std::uint32_t TN_SS_LIST_ENTRY_BYTES = 28;
constexpr std::uint32_t TN_SNAPSHOT_USER_ID_BYTES = 20;

struct TN_CORE_LU_LIST_RECORD {
    std::uint32_t Lun;
    std::uint64_t LuId;
    std::uint64_t SizeInBlocks;
    std::uint32_t MapPage;
    std::uint64_t MapTimestamp;
};

struct TN_CORE_SS_LIST_RECORD {
    std::uint16_t Lun;
    std::uint16_t UserFlag;
    std::uint32_t MapPage;
    std::uint8_t UserId[TN_SNAPSHOT_USER_ID_BYTES];  // zero up to list version 4
};

// Bytes an LU list of `count` entries takes, rounded up to whole blocks.
std::uint32_t TnLUListBytes(std::size_t count, std::uint32_t blockSize) noexcept;

// Writes the list into `out` (`size` bytes, zeroed first). 87 when it does
// not fit.
DWORD TnEncodeLUList(const std::vector<TN_CORE_LU_LIST_RECORD>& entries, std::uint8_t* out, std::uint32_t size);

// The same for a snapshot list (the current, 28-byte entry form).
std::uint32_t TnSSListBytes(std::size_t count, std::uint32_t blockSize) noexcept;
DWORD TnEncodeSSList(const std::vector<TN_CORE_SS_LIST_RECORD>& entries, std::uint8_t* out, std::uint32_t size);

// Reads a list of `size` bytes. 13 for another cookie or a count whose
// entries do not fit the bytes.
DWORD TnDecodeLUList(const std::uint8_t* in, std::uint32_t size, std::vector<TN_CORE_LU_LIST_RECORD>* out);
DWORD TnDecodeSSList(const std::uint8_t* in, std::uint32_t size, std::uint32_t listVersion,
                     std::vector<TN_CORE_SS_LIST_RECORD>* out);

}  // namespace CTarnixCoreOld
