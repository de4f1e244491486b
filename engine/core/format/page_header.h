// TN_CORE_PAGE_HEADER: the header of every log page the core writes. It
// names the page's kind (cookie and type), proves the page belongs to this
// device (device id, CRC of bytes 0..27), orders it in the log (timestamp,
// Next, Prev) and, from byte 49, carries a copy of the core's log state
// (log_state.h). Version 5 is written; versions 0 to 5 are read (2, 3 and 4
// share the version 5 layout). All integers are little-endian; the header
// is read and written at byte offsets, never cast over a buffer.
#pragma once

#include <cstdint>

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_PAGE_HEADER_VERSION = 5;
constexpr std::uint32_t TN_PAGE_HEADER_MAX_VERSION = 5;
// Versions from this one on have the version 5 layout.
constexpr std::uint32_t TN_PAGE_HEADER_FIRST_CURRENT_LAYOUT = 2;
constexpr std::uint32_t TN_PAGE_HEADER_LENGTH = 217;        // data, dump and page-map pages
constexpr std::uint32_t TN_PAGE_HEADER_LENGTH_SHORT = 173;  // hash-database pages, stub page

// A cookie's 8 bytes as a little-endian u64 (a shorter text is NUL-padded).
template <std::uint32_t N>
constexpr std::uint64_t TnPageCookie(const char (&text)[N]) noexcept {
    static_assert(N >= 1 && N <= 9);
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i + 1 < N; ++i) {
        value |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << (8 * i);
    }
    return value;
}

constexpr std::uint64_t TN_PAGE_COOKIE_DATA = TnPageCookie("TnDataPg");
constexpr std::uint64_t TN_PAGE_COOKIE_MAP = TnPageCookie("TnMapPg");  // LU-map and virtual-map dumps
constexpr std::uint64_t TN_PAGE_COOKIE_PAGE_MAP = TnPageCookie("TnPgMpPg");
constexpr std::uint64_t TN_PAGE_COOKIE_HASH_DB = TnPageCookie("TnHashDB");  // also the stub page

// Whether a page's cookie is one the log writes.
constexpr bool TnIsLogPageCookie(std::uint64_t cookie) noexcept {
    return cookie == TN_PAGE_COOKIE_DATA || cookie == TN_PAGE_COOKIE_MAP || cookie == TN_PAGE_COOKIE_PAGE_MAP ||
           cookie == TN_PAGE_COOKIE_HASH_DB;
}

// Page types (byte 28).
constexpr std::uint8_t TN_PAGE_TYPE_NONE = 0;  // stub page
constexpr std::uint8_t TN_PAGE_TYPE_DATA = 1;
constexpr std::uint8_t TN_PAGE_TYPE_LU_MAP = 2;
constexpr std::uint8_t TN_PAGE_TYPE_PAGE_MAP = 3;
constexpr std::uint8_t TN_PAGE_TYPE_VIRTUAL_MAP = 4;
constexpr std::uint8_t TN_PAGE_TYPE_HASH_DB = 5;

// "None", "Data", "LU map", "Page map", "Virtual map", "Hash DB", else "Unknown".
const char* TnPageTypeName(std::uint8_t type) noexcept;

// Byte offsets of the version 5 header (also 2..4).
namespace TnPageHeader {
constexpr std::uint32_t kCookie = 0;
constexpr std::uint32_t kVersion = 8;
constexpr std::uint32_t kLength = 12;
constexpr std::uint32_t kDeviceId = 16;
constexpr std::uint32_t kCrc = 24;
constexpr std::uint32_t kCrcCovered = 28;  // the CRC covers bytes 0..27
constexpr std::uint32_t kType = 28;
constexpr std::uint32_t kTimestamp = 29;
// CRC of the page's first block with this field taken as 0; 0 on pages
// written without it. A page is written body first and this block last, so
// the CRC shows whether the last write of a page landed whole.
constexpr std::uint32_t kHeaderBlockCrc = 37;
constexpr std::uint32_t kNext = 41;
constexpr std::uint32_t kPrev = 45;
constexpr std::uint32_t kFirstPage = 49;
constexpr std::uint32_t kSSListAddress = 53;  // u32 page, u16 slot, 2 bytes not interpreted
constexpr std::uint32_t kSSListTimestamp = 61;
constexpr std::uint32_t kSSListBlocks = 69;
constexpr std::uint32_t kLUListAddress = 73;  // as the snapshot-list address
constexpr std::uint32_t kLUListTimestamp = 81;
constexpr std::uint32_t kLUListBlocks = 89;
constexpr std::uint32_t kLastDataPage = 93;
constexpr std::uint32_t kLastDataTimestamp = 97;
constexpr std::uint32_t kPageMapPage = 105;
constexpr std::uint32_t kPageMapPages = 109;
constexpr std::uint32_t kPageMapTimestamp = 113;
constexpr std::uint32_t kVMapDumpTimestamp = 121;
constexpr std::uint32_t kVMapEntries = 129;
constexpr std::uint32_t kVMapDumpPage = 137;
constexpr std::uint32_t kVMapDumpSize = 141;
constexpr std::uint32_t kHashDBPage = 145;
constexpr std::uint32_t kHashDBPages = 149;
constexpr std::uint32_t kHashDBTimestamp = 153;
constexpr std::uint32_t kLastConsistentPage = 161;
constexpr std::uint32_t kLastConsistentTimestamp = 165;
constexpr std::uint32_t kTypeSpecific = 173;
// Data pages (version 5): u16 first block slot, u32 slot count, then the
// 38-byte block descriptors (a descriptor's hash from its byte 6).
constexpr std::uint32_t kDataFirstSlot = 173;
constexpr std::uint32_t kDescriptorTable = 179;
// Dump pages (types 2, 3, 4) from 173: data offset in blocks, total bytes,
// bytes in this page, offset of this page's piece, first page of the dump.
constexpr std::uint32_t kDumpDataOffset = 173;
constexpr std::uint32_t kLUMapLun = 193;           // LU-map dump pages (versions 2..5): u16 LUN
constexpr std::uint32_t kLUMapSizeInBlocks = 195;  // and u64 LU size in blocks
constexpr std::uint32_t kLUMapDumpEnd = 2275;  // last byte of the LU-map dump's own area
// Dump pages (types 2 and 4): TnCrc32 of bytes 173..202 and of the page's
// piece of the dump; 0 on pages written without it. Outside the first block
// for small blocks; the piece always starts after it.
constexpr std::uint32_t kDumpPieceCrc = 2276;
// Hash-database page: number of pages of the dump.
constexpr std::uint32_t kHashDBDumpPages = 193;

static_assert(kLastConsistentTimestamp + 8 == kTypeSpecific);
static_assert(kSSListAddress + 8 == kSSListTimestamp && kLUListAddress + 8 == kLUListTimestamp);
}  // namespace TnPageHeader

// The fields every version shares, decoded.
struct TN_CORE_PAGE_HEADER {
    std::uint64_t Cookie;
    std::uint32_t Version;
    std::uint32_t HeaderLength;
    std::uint64_t DeviceId;
    std::uint32_t Crc;
    std::uint8_t Type;
    std::uint64_t Timestamp;
    std::uint32_t Next;  // by version: 45 in version 0, 41 otherwise
    std::uint32_t Prev;  // by version: 49 in version 0, 45 otherwise

    // Reads the first 53 bytes of `page`.
    static TN_CORE_PAGE_HEADER Decode(const std::uint8_t* page) noexcept;
};

// Where a data page keeps its slot table, by header version.
struct TN_DATA_PAGE_TABLE {
    std::uint32_t FirstSlot;    // u16
    std::uint32_t Count;        // u32
    std::uint32_t Descriptors;  // first 38-byte descriptor
};
// False for a version above 5.
bool TnDataPageTable(std::uint32_t version, TN_DATA_PAGE_TABLE* out) noexcept;

// How many descriptors, each with its block, a data page with this table can carry.
std::uint32_t TnDataPageCapacity(const TN_DATA_PAGE_TABLE& table, std::uint32_t pageSize,
                                 std::uint32_t blockSize) noexcept;

// The descriptor count in a data page's first block; false when it claims
// more than the page can carry (damage: its descriptors cannot be trusted).
bool TnDataPageCount(const std::uint8_t* firstBlock, const TN_DATA_PAGE_TABLE& table, std::uint32_t pageSize,
                     std::uint32_t blockSize, std::uint32_t* count) noexcept;

// The header's CRC: TnCrc32 of bytes 0..27 with the CRC field taken as 0.
std::uint32_t TnPageHeaderCrc(const std::uint8_t* page) noexcept;

// True when a cookie read back is the one expected; otherwise the error line
// "Cookie verification failed" names both, under CheckCookie, before the
// caller says what the cookie belonged to.
bool TnCheckCookie(std::uint64_t found, std::uint64_t expected);

// Writes bytes 0..36 of a version 5 header: cookie, version, length, device
// id, CRC (over bytes 0..27, so later fields may change without it), type,
// timestamp and the zero reserved bytes. Next, Prev, the log state and the
// type-specific area are the page writer's.
void TnWritePageHeader(std::uint8_t* page, std::uint64_t cookie, std::uint32_t headerLength, std::uint64_t deviceId,
                       std::uint8_t type, std::uint64_t timestamp) noexcept;

// Stores the first block's CRC at kHeaderBlockCrc (`blockSize` bytes from
// `page`), after every other byte of that block is final.
void TnSealHeaderBlock(std::uint8_t* page, std::uint32_t blockSize) noexcept;
// False when the first block carries a CRC that does not match it.
bool TnHeaderBlockIntact(const std::uint8_t* page, std::uint32_t blockSize) noexcept;

// The dump data's offset in blocks on dump pages: past the LU-map dump's
// area (byte 2275), so small blocks never overlap it. Readers take the
// offset from byte 173, so pages written with another offset still read.
constexpr std::uint32_t TnDumpDataOffsetBlocks(std::uint32_t blockSize) noexcept {
    return (TnPageHeader::kLUMapDumpEnd + 1 + blockSize - 1) / blockSize;
}

}  // namespace CTarnixCoreOld
