// Page 1 of a device: the device header (identity and geometry) and the
// superblock, which records where the log stood when it was last written.
// Both are encoded at explicit little-endian offsets, never cast over a
// buffer. CRC-32 is TnCrc32 computed while the CRC field holds 0.
//
// Device header (offset, size, field):
//    0 u32 tag 0x546E4444             4 u32 format number 573
//    8 u64 device id                 16 u16 core version (10; 9 read only)
//   18 u16 library version (0)       20 u32 block size
//   24 u64 virtual entries (version 9 only; 0)
//   32 u32 2                         36 u64 offset of superblock copy 1
//   44 u64 offset of superblock copy 2
//   52 u32 map chunk size            56 u32 page size
//   60 512 host data                572 u8 DD status (1 on, 2 off)
//
// Superblock, version 10 layout (160 bytes):
//    0 "DDCommSB"   8 u32 version 5   12 u32 size 160   16 u64 device id
//   24 u32 CRC of bytes 0..27         28 u64 time stamp of the last page written
//   36 u32 CRC of all 160 bytes       40 first page index  44 next page index
//   48 last page written  52 last data page  56 u64 its time stamp
//   64 page-map page  68 page-map pages  72 u64 page-map time stamp
//   80 virtual-map dump page  84 u64 its time stamp  92 u32 dump size
//   96 hash-database page  100 pages  104 u64 time stamp
//  112 u64 virtual entries
//  120 snapshot-list address (u32 page, u16 slot, 2 bytes carried along)
//  128 u32 blocks  132 u64 time stamp
//  140 LU-list address (as above)  148 u32 blocks  152 u64 time stamp
//
// Superblock of version 9 devices (read only, 8304 bytes under its CRC):
//    0 "DDCommSB"  8 u64 time stamp  16 u32 CRC  20 first page index
//   24 next page index  28 last page written  32 last data page
//   36 u64 its time stamp  44 page-map page  48 pages  52 u64 time stamp
//   60 virtual-map page  64 u64 time stamp  72 u32 size  76 hash-database
//   page  80 pages  84 u64 time stamp  92 u64 virtual entries
//  100 256 LU entries of 32 bytes {u64 size, u32 map page, 4 reserved,
//      u64 map time stamp, 8 reserved}
// 8292 u32 snapshot descriptors n, 8296 n x {u16 LUN, u16 user flag,
//      u32 map page} (only one fits the 8304 bytes)
#pragma once

#include <array>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_DEVICE_HEADER_TAG = 0x546E4444;
constexpr std::uint32_t TN_DEVICE_HEADER_FORMAT = 573;
constexpr std::uint32_t TN_DEVICE_HEADER_BYTES = 573;
constexpr std::uint32_t TN_DEVICE_HEADER_READ_BYTES = 4096;  // readers take this much of page 1
constexpr std::uint16_t TN_CORE_VERSION_CURRENT = 10;
constexpr std::uint16_t TN_CORE_VERSION_PREVIOUS = 9;
constexpr std::uint16_t TN_CORE_LIBRARY_VERSION = 0;
constexpr std::uint32_t TN_DEVICE_HOST_DATA_BYTES = 512;
constexpr std::uint8_t TN_DD_STATUS_ENABLED = 1;
constexpr std::uint8_t TN_DD_STATUS_DISABLED = 2;

namespace TnDeviceHeader {
constexpr std::uint32_t kTag = 0;
constexpr std::uint32_t kFormat = 4;
constexpr std::uint32_t kDeviceId = 8;
constexpr std::uint32_t kCoreVersion = 16;
constexpr std::uint32_t kLibraryVersion = 18;
constexpr std::uint32_t kBlockSize = 20;
constexpr std::uint32_t kVirtualEntries = 24;
constexpr std::uint32_t kTwo = 32;
constexpr std::uint32_t kSuperblockOffset1 = 36;
constexpr std::uint32_t kSuperblockOffset2 = 44;
constexpr std::uint32_t kMapChunkSize = 52;
constexpr std::uint32_t kPageSize = 56;
constexpr std::uint32_t kHostData = 60;
constexpr std::uint32_t kDDStatus = 572;
static_assert(kHostData + TN_DEVICE_HOST_DATA_BYTES == kDDStatus && kDDStatus + 1 == TN_DEVICE_HEADER_BYTES);
}  // namespace TnDeviceHeader

struct TN_CORE_DEVICE_HEADER {
    std::uint32_t Tag = TN_DEVICE_HEADER_TAG;
    std::uint32_t Format = TN_DEVICE_HEADER_FORMAT;
    std::uint64_t DeviceId = 0;
    std::uint16_t CoreVersion = TN_CORE_VERSION_CURRENT;
    std::uint16_t LibraryVersion = TN_CORE_LIBRARY_VERSION;
    std::uint32_t BlockSize = 0;
    std::uint64_t VirtualEntries = 0;
    std::uint32_t Two = 2;
    std::uint64_t SuperblockOffset[2] = {0, 0};
    std::uint32_t MapChunkSize = 0;
    std::uint32_t PageSize = 0;
    std::array<std::uint8_t, TN_DEVICE_HOST_DATA_BYTES> HostData{};
    std::uint8_t DDStatus = TN_DD_STATUS_ENABLED;

    // The u32 at 16: core version, library version above it.
    std::uint32_t HeaderVersion() const noexcept {
        return std::uint32_t{CoreVersion} | std::uint32_t{LibraryVersion} << 16;
    }
    // Writes TN_DEVICE_HEADER_BYTES bytes.
    void Encode(std::uint8_t* out) const noexcept;
    static TN_CORE_DEVICE_HEADER Decode(const std::uint8_t* in) noexcept;
};

constexpr std::uint64_t TN_SUPERBLOCK_COOKIE = TnPageCookie("DDCommSB");
constexpr std::uint32_t TN_SUPERBLOCK_VERSION = 5;
constexpr std::uint32_t TN_SUPERBLOCK_MAX_VERSION = 5;  // readers take 0..5
constexpr std::uint32_t TN_SUPERBLOCK_BYTES = 160;
constexpr std::uint32_t TN_SUPERBLOCK_V9_BYTES = 8304;
constexpr std::uint32_t TN_SUPERBLOCK_V9_LU_ENTRIES = 256;
constexpr std::uint32_t TN_SUPERBLOCK_V9_MAX_SNAPSHOTS = 1;  // what fits the bytes under its CRC

namespace TnSuperblock {
constexpr std::uint32_t kCookie = 0;
constexpr std::uint32_t kVersion = 8;
constexpr std::uint32_t kSize = 12;
constexpr std::uint32_t kDeviceId = 16;
constexpr std::uint32_t kHeaderCrc = 24;
constexpr std::uint32_t kHeaderCrcCovered = 28;
constexpr std::uint32_t kTimestamp = 28;
constexpr std::uint32_t kCrc = 36;
constexpr std::uint32_t kFirstPage = 40;
constexpr std::uint32_t kNextPage = 44;
constexpr std::uint32_t kLastPageWritten = 48;
constexpr std::uint32_t kLastDataPage = 52;
constexpr std::uint32_t kLastDataTimestamp = 56;
constexpr std::uint32_t kPageMapPage = 64;
constexpr std::uint32_t kPageMapPages = 68;
constexpr std::uint32_t kPageMapTimestamp = 72;
constexpr std::uint32_t kVMapPage = 80;
constexpr std::uint32_t kVMapTimestamp = 84;
constexpr std::uint32_t kVMapDumpSize = 92;
constexpr std::uint32_t kHashDBPage = 96;
constexpr std::uint32_t kHashDBPages = 100;
constexpr std::uint32_t kHashDBTimestamp = 104;
constexpr std::uint32_t kVirtualEntries = 112;
constexpr std::uint32_t kSSListAddress = 120;
constexpr std::uint32_t kSSListBlocks = 128;
constexpr std::uint32_t kSSListTimestamp = 132;
constexpr std::uint32_t kLUListAddress = 140;
constexpr std::uint32_t kLUListBlocks = 148;
constexpr std::uint32_t kLUListTimestamp = 152;
static_assert(kLUListTimestamp + 8 == TN_SUPERBLOCK_BYTES);
}  // namespace TnSuperblock

namespace TnSuperblockV9 {
constexpr std::uint32_t kCookie = 0;
constexpr std::uint32_t kTimestamp = 8;
constexpr std::uint32_t kCrc = 16;
constexpr std::uint32_t kFirstPage = 20;
constexpr std::uint32_t kNextPage = 24;
constexpr std::uint32_t kLastPageWritten = 28;
constexpr std::uint32_t kLastDataPage = 32;
constexpr std::uint32_t kLastDataTimestamp = 36;
constexpr std::uint32_t kPageMapPage = 44;
constexpr std::uint32_t kPageMapPages = 48;
constexpr std::uint32_t kPageMapTimestamp = 52;
constexpr std::uint32_t kVMapPage = 60;
constexpr std::uint32_t kVMapTimestamp = 64;
constexpr std::uint32_t kVMapDumpSize = 72;
constexpr std::uint32_t kHashDBPage = 76;
constexpr std::uint32_t kHashDBPages = 80;
constexpr std::uint32_t kHashDBTimestamp = 84;
constexpr std::uint32_t kVirtualEntries = 92;
// The LU table follows the number of virtual entries (92..99) directly.
// Placed at 108 its 256 entries of 32 bytes would end at 8300 and run over
// the snapshot count at 8292; at 100 they end exactly there, and the one
// descriptor after the count ends at 8304, the last byte the CRC covers.
// 100 is the only start at which every field keeps its place.
constexpr std::uint32_t kLUTable = 100;
constexpr std::uint32_t kLUEntryBytes = 32;
constexpr std::uint32_t kSnapshotCount = 8292;
constexpr std::uint32_t kSnapshots = 8296;
constexpr std::uint32_t kSnapshotBytes = 8;
static_assert(kLUTable + TN_SUPERBLOCK_V9_LU_ENTRIES * kLUEntryBytes == kSnapshotCount);
static_assert(kSnapshots + TN_SUPERBLOCK_V9_MAX_SNAPSHOTS * kSnapshotBytes == TN_SUPERBLOCK_V9_BYTES);
}  // namespace TnSuperblockV9

// The version 10 superblock's content: the log state and what only the
// superblock keeps.
struct TN_CORE_SUPERBLOCK {
    std::uint32_t Version = TN_SUPERBLOCK_VERSION;
    std::uint64_t DeviceId = 0;
    std::uint64_t Timestamp = 0;  // of the last page written
    std::uint32_t NextPageIndex = 0;
    std::uint32_t LastPageWritten = 0;
    TN_CORE_LOG_STATE State;  // LastConsistent* are not stored

    // Writes the 160 bytes with both CRCs.
    void Encode(std::uint8_t* out) const noexcept;
    static TN_CORE_SUPERBLOCK Decode(const std::uint8_t* in) noexcept;
};

struct TN_CORE_V9_LU_ENTRY {
    std::uint64_t SizeInBlocks;
    std::uint32_t MapPage;
    std::uint64_t MapTimestamp;
};
struct TN_CORE_V9_SNAPSHOT_ENTRY {
    std::uint16_t Lun;
    std::uint16_t UserFlag;
    std::uint32_t MapPage;
};

// A version 9 superblock, decoded.
struct TN_CORE_SUPERBLOCK_V9 {
    TN_CORE_SUPERBLOCK Log;  // Version, DeviceId unused; snapshot and LU list fields 0
    std::array<TN_CORE_V9_LU_ENTRY, TN_SUPERBLOCK_V9_LU_ENTRIES> LUs{};
    std::uint32_t SnapshotCount = 0;
    std::array<TN_CORE_V9_SNAPSHOT_ENTRY, TN_SUPERBLOCK_V9_MAX_SNAPSHOTS> Snapshots{};

    // ERROR_INVALID_DATA when the stored snapshot count does not fit the superblock.
    static DWORD Decode(const std::uint8_t* in, TN_CORE_SUPERBLOCK_V9* out) noexcept;
    // Writes TN_SUPERBLOCK_V9_BYTES with the cookie and the CRC (fixtures).
    void Encode(std::uint8_t* out) const noexcept;
};

// Validates one superblock copy of a device of `coreVersion` (9 or 10); on
// success *timestamp is the copy's time stamp. `copy` holds at least the
// superblock's bytes of that version.
bool CheckSuperblockConsistency(const std::uint8_t* copy, std::uint32_t coreVersion, std::uint64_t* timestamp);

// Which copy to use: 0 the first, 1 the second, -1 none. With both valid the
// newer one (the first on a tie); useOther takes the older one instead (the
// first on a tie).
int TnChooseSuperblock(bool firstValid, std::uint64_t firstTimestamp, bool secondValid, std::uint64_t secondTimestamp,
                       bool useOther);

// The superblock as the printer shows it, one line at level 0.
void TnTraceSuperblock(const TN_CORE_SUPERBLOCK& superblock);

// How a service-state open (`name`) reports the copy `index` (0 first, 1
// second): an invalid copy by what failed, its cookie ("DDCommSB"; also for
// a copy that did not read, null bytes) or else its CRC; a valid one whole,
// "First superblock:" or "Second superblock:" before the printer's line.
void TnTraceInvalidSuperblockCopy(const char* name, int index, const std::uint8_t* bytes);
void TnTraceSuperblockCopy(const char* name, int index, const TN_CORE_SUPERBLOCK& superblock);

}  // namespace CTarnixCoreOld
