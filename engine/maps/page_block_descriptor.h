// The block-slot table of a data page and its 38-byte PAGE_BLOCK_DESCRIPTOR.
//
// A data page of P bytes cut into block slots of B bytes holds, after the
// page header (bytes 0..174), the number of used slots N as a u32 at byte
// 175 and N descriptors from byte 179; descriptor i describes slot
// FirstBlockOffset + i. Capacity C = (P - 179) / (B + 38) and
// FirstBlockOffset = P / B - C, so the header, the count and C descriptors
// always fit below the first block slot.
//
// Descriptor forms (little-endian, told apart in this order):
//   bytes 0..5 not 0    data block: 48-bit VLBA, bytes 6..37 content hash
//   u64 at 6 all ones   marker: u32 at 14 is 1 snapshot list, 2 LU list,
//                       3 a further slot of a map chunk; the rest is 0
//   otherwise           map chunk: u64 chunk VLBA at 6, u16 LUN at 14
//                       (0xFFFF virtual map), u32 chunk number at 16,
//                       u64 page timestamp at 20, bytes 28..37 zero
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_DATA_PAGE_SLOT_COUNT_OFFSET = 175;
constexpr std::uint32_t TN_DATA_PAGE_DESCRIPTORS_OFFSET = 179;
constexpr std::uint32_t TN_PAGE_BLOCK_DESCRIPTOR_SIZE = 38;
constexpr std::uint32_t TN_PAGE_BLOCK_HASH_SIZE = 32;
constexpr std::uint32_t TN_PAGE_BLOCK_HASH_OFFSET = 6;  // a data block's hash in its descriptor

// Marker values (u32 at descriptor byte 14).
constexpr std::uint32_t TN_PAGE_MARKER_SNAPSHOT_LIST = 1;
constexpr std::uint32_t TN_PAGE_MARKER_LU_LIST = 2;
constexpr std::uint32_t TN_PAGE_MARKER_CHUNK_CONTINUATION = 3;
// The LUN field of a virtual-map chunk's descriptor.
constexpr std::uint16_t TN_PAGE_VMAP_CHUNK_LUN = 0xFFFF;

struct TN_DATA_PAGE_GEOMETRY {
    std::uint32_t Capacity;          // C: block slots per page
    std::uint16_t FirstBlockOffset;  // first block slot
};

// The slot geometry of P-byte pages and B-byte blocks. ERROR_INVALID_PARAMETER when a block
// does not fit (C = 0), when slot numbers would not fit 16 bits
// (P / B - 1 > 0xFFFF) or when the descriptors would reach the first slot.
DWORD TnDataPageGeometry(std::uint32_t pageSize, std::uint32_t blockSize, TN_DATA_PAGE_GEOMETRY* out) noexcept;

// One decoded descriptor.
struct PAGE_BLOCK_DESCRIPTOR {
    enum Form : std::uint8_t { kDataBlock, kMarker, kMapChunk };

    Form Kind;
    std::uint64_t Vlba;                            // data block
    std::uint8_t Hash[TN_PAGE_BLOCK_HASH_SIZE];    // data block
    std::uint32_t Marker;                          // marker
    std::uint64_t ChunkVlba;                       // map chunk (0: virtual map or removed chunk)
    std::uint16_t Lun;                             // map chunk
    std::uint32_t ChunkNumber;                     // map chunk
    std::uint64_t Timestamp;                       // map chunk

    bool IsVirtualMapChunk() const noexcept { return Kind == kMapChunk && Lun == TN_PAGE_VMAP_CHUNK_LUN; }

    // Reads the 38 bytes at `bytes`.
    static PAGE_BLOCK_DESCRIPTOR Decode(const std::uint8_t* bytes) noexcept;
};

// Writers of the 38 bytes at `bytes`; every byte is written.
void TnWriteDataBlockDescriptor(std::uint8_t* bytes, std::uint64_t vlba, const std::uint8_t* hash) noexcept;
void TnWriteMapChunkDescriptor(std::uint8_t* bytes, std::uint16_t lun, std::uint32_t chunkNumber,
                               std::uint64_t chunkVlba, std::uint64_t timestamp) noexcept;
void TnWriteMarkerDescriptor(std::uint8_t* bytes, std::uint32_t marker) noexcept;

}  // namespace CTarnixCoreOld
