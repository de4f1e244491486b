/*
 * Computes a data page's slot geometry, and decodes and encodes the 38-byte block descriptors with
 * little-endian loads and stores at fixed offsets. Decode tells the forms apart in order: a
 * non-zero 48-bit VLBA means a data block; otherwise an all-ones u64 at byte 6 means a marker;
 * otherwise the descriptor is a map chunk. The map-chunk and marker writers zero the whole
 * descriptor first, so their VLBA bytes read as 0.
 */
#include "engine/maps/page_block_descriptor.h"

#include <cstring>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

namespace {

// Field offsets inside a descriptor.
constexpr std::uint32_t kVlbaOffset = 0;       // 6 bytes
// A data block's hash shares bytes 6..37 with the mark, kind, chunk and timestamp fields of the
// other forms; the VLBA bytes decide which reading applies.
constexpr std::uint32_t kHashOffset = TN_PAGE_BLOCK_HASH_OFFSET;  // 32 bytes
constexpr std::uint32_t kMarkOffset = 6;       // u64: chunk VLBA, or all ones for a marker
constexpr std::uint32_t kKindOffset = 14;      // u32 marker, or u16 LUN of a map chunk
constexpr std::uint32_t kChunkOffset = 16;     // u32
constexpr std::uint32_t kTimestampOffset = 20; // u64
constexpr std::uint64_t kMarkerTag = ~std::uint64_t{0};
// Keeps the low 48 bits, the width of the stored VLBA; any higher bits of a caller's VLBA are
// dropped on write.
constexpr std::uint64_t kVlbaMask = (std::uint64_t{1} << 48) - 1;

static_assert(kHashOffset + TN_PAGE_BLOCK_HASH_SIZE == TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
static_assert(kTimestampOffset + 8 + 10 == TN_PAGE_BLOCK_DESCRIPTOR_SIZE);  // 10 reserved bytes

std::uint64_t LoadLe48(const std::uint8_t* bytes) noexcept {
    // Bytes 01 00 00 00 02 00 give 1 | 2 << 32 = 0x200000001.
    return std::uint64_t{TnLoadLe32(bytes)} | std::uint64_t{TnLoadLe16(bytes + 4)} << 32;
}

}  // namespace

DWORD TnDataPageGeometry(std::uint32_t pageSize, std::uint32_t blockSize, TN_DATA_PAGE_GEOMETRY* out) noexcept {
    // A page smaller than the descriptor offset would make the unsigned subtraction below wrap.
    if (blockSize == 0 || pageSize < TN_DATA_PAGE_DESCRIPTORS_OFFSET) {
        return ERROR_INVALID_PARAMETER;
    }
    // Example: P = 4096, B = 512 gives slots 8 and capacity 3917 / 550 = 7, so first = 1, and 1 *
    // 512 = 512 >= 179 + 7 * 38 = 445 passes.
    const std::uint64_t slots = pageSize / blockSize;
    const std::uint64_t capacity =
        (pageSize - TN_DATA_PAGE_DESCRIPTORS_OFFSET) / (std::uint64_t{blockSize} + TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    // Capacity is tested first: a non-zero capacity means P - 179 >= B + 38, so slots is at least
    // 1 and slots - 1 cannot wrap.
    if (capacity == 0 || slots - 1 > 0xFFFF) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint64_t first = slots - capacity;
    if (first * blockSize < TN_DATA_PAGE_DESCRIPTORS_OFFSET + capacity * TN_PAGE_BLOCK_DESCRIPTOR_SIZE) {
        return ERROR_INVALID_PARAMETER;  // only when P is not a multiple of B
    }
    out->Capacity = static_cast<std::uint32_t>(capacity);
    out->FirstBlockOffset = static_cast<std::uint16_t>(first);
    return ERROR_SUCCESS;
}

PAGE_BLOCK_DESCRIPTOR PAGE_BLOCK_DESCRIPTOR::Decode(const std::uint8_t* bytes) noexcept {
    PAGE_BLOCK_DESCRIPTOR out{};
    out.Vlba = LoadLe48(bytes + kVlbaOffset);
    // The VLBA is tested before bytes 6..37 are read, because a data block keeps its hash in those
    // bytes.
    if (out.Vlba != 0) {
        out.Kind = kDataBlock;
        std::memcpy(out.Hash, bytes + kHashOffset, TN_PAGE_BLOCK_HASH_SIZE);
    } else if (TnLoadLe64(bytes + kMarkOffset) == kMarkerTag) {
        out.Kind = kMarker;
        out.Marker = TnLoadLe32(bytes + kKindOffset);
    } else {
        out.Kind = kMapChunk;
        // A chunk VLBA of 0 is still decoded as a map chunk.
        out.ChunkVlba = TnLoadLe64(bytes + kMarkOffset);
        out.Lun = TnLoadLe16(bytes + kKindOffset);
        out.ChunkNumber = TnLoadLe32(bytes + kChunkOffset);
        out.Timestamp = TnLoadLe64(bytes + kTimestampOffset);
    }
    return out;
}

void TnWriteDataBlockDescriptor(std::uint8_t* bytes, std::uint64_t vlba, const std::uint8_t* hash) noexcept {
    // The VLBA is split into a low u32 and a high u16: 0x123456789ABC stores 0x56789ABC at byte 0
    // and 0x1234 at byte 4.
    TnStoreLe32(bytes + kVlbaOffset, static_cast<std::uint32_t>(vlba & kVlbaMask));
    TnStoreLe16(bytes + kVlbaOffset + 4, static_cast<std::uint16_t>((vlba & kVlbaMask) >> 32));
    std::memcpy(bytes + kHashOffset, hash, TN_PAGE_BLOCK_HASH_SIZE);
}

void TnWriteMapChunkDescriptor(std::uint8_t* bytes, std::uint16_t lun, std::uint32_t chunkNumber,
                               std::uint64_t chunkVlba, std::uint64_t timestamp) noexcept {
    // Zeroing first leaves bytes 0..5 at 0, so Decode does not take this for a data block, and
    // leaves reserved bytes 28..37 at 0.
    std::memset(bytes, 0, TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    TnStoreLe64(bytes + kMarkOffset, chunkVlba);
    TnStoreLe16(bytes + kKindOffset, lun);
    TnStoreLe32(bytes + kChunkOffset, chunkNumber);
    TnStoreLe64(bytes + kTimestampOffset, timestamp);
}

void TnWriteMarkerDescriptor(std::uint8_t* bytes, std::uint32_t marker) noexcept {
    std::memset(bytes, 0, TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    // The all-ones mark makes Decode choose the marker form; bytes 18..37 stay zero.
    TnStoreLe64(bytes + kMarkOffset, kMarkerTag);
    TnStoreLe32(bytes + kKindOffset, marker);
}

}  // namespace CTarnixCoreOld
