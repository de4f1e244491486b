// The LU map's stored forms: the 6-byte LUMAP_ENTRY (bits 0..46 a VLBA,
// bit 47 "inherited": copied unchanged from the base map) and the
// chunk-location dump LUMAP_DUMP_HEADER, both little-endian and unaligned.
#pragma once

#include <cstdint>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld::Tarnix {

struct LUMAP_ENTRY {
    std::uint8_t Bytes[6];
};
static_assert(sizeof(LUMAP_ENTRY) == 6);

constexpr std::uint32_t kLuMapEntrySize = sizeof(LUMAP_ENTRY);
constexpr std::uint64_t kLuMapInherited = std::uint64_t{1} << 47;
constexpr std::uint64_t kLuMapVlbaMask = kLuMapInherited - 1;

// The whole entry, inherited bit included.
inline std::uint64_t TnLoadLuMapEntry(const std::uint8_t* at) noexcept {
    return std::uint64_t{TnLoadLe32(at)} | std::uint64_t{TnLoadLe16(at + 4)} << 32;
}

inline void TnStoreLuMapEntry(std::uint8_t* at, std::uint64_t entry) noexcept {
    TnStoreLe32(at, static_cast<std::uint32_t>(entry));
    TnStoreLe16(at + 4, static_cast<std::uint16_t>(entry >> 32));
}

// LUMAP_DUMP_HEADER: u32 record count at 0, u64 occupied entries at 4, 8
// reserved bytes at 12; record i (10 bytes) at 20 + 10 x i: u32 chunk number,
// then the 6-byte chunk VLBA.
struct LUMAP_DUMP_HEADER {
    std::uint32_t Count;
    std::uint64_t NumberOfOccupiedEntries;
};

constexpr std::uint32_t kLuMapDumpHeaderSize = 20;
constexpr std::uint32_t kLuMapDumpRecordSize = 10;
constexpr std::uint32_t kLuMapDumpVersion = 5;

inline std::uint64_t TnLuMapDumpSize(std::uint64_t count) noexcept {
    return kLuMapDumpHeaderSize + kLuMapDumpRecordSize * count;
}

inline LUMAP_DUMP_HEADER TnLoadLuMapDumpHeader(const std::uint8_t* dump) noexcept {
    return LUMAP_DUMP_HEADER{TnLoadLe32(dump), TnLoadLe64(dump + 4)};
}

inline void TnStoreLuMapDumpHeader(std::uint8_t* dump, const LUMAP_DUMP_HEADER& header) noexcept {
    TnStoreLe32(dump, header.Count);
    TnStoreLe64(dump + 4, header.NumberOfOccupiedEntries);
    TnStoreLe64(dump + 12, 0);
}

inline void TnLoadLuMapDumpRecord(const std::uint8_t* dump, std::uint32_t index, std::uint32_t* chunkNumber,
                                  std::uint64_t* chunkVlba) noexcept {
    const std::uint8_t* record = dump + TnLuMapDumpSize(index);
    *chunkNumber = TnLoadLe32(record);
    *chunkVlba = TnLoadLuMapEntry(record + 4);
}

inline void TnStoreLuMapDumpRecord(std::uint8_t* dump, std::uint32_t index, std::uint32_t chunkNumber,
                                   std::uint64_t chunkVlba) noexcept {
    std::uint8_t* record = dump + TnLuMapDumpSize(index);
    TnStoreLe32(record, chunkNumber);
    TnStoreLuMapEntry(record + 4, chunkVlba);
}

}  // namespace CTarnixCoreOld::Tarnix
