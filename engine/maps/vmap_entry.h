// VMAP_ENTRY: one 12-byte virtual-map entry, little-endian and byte for byte
// the same in memory chunks, chunk storages and packed chunks. Entry i of
// chunk c holds VLBA c x E + i (E = chunk size / 12). Entries are read and
// written through the helpers below, never by casting over chunk bytes.
#pragma once

#include <cstdint>

#include "engine/platform/byte_order.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld::Tarnix {

struct VMAP_ENTRY {
    std::uint32_t PageIndex;  // 0 free; TnPageIndexCurrent: waits in the open page
    std::uint16_t Slot;       // block slot in the page; 0 while the page is TnPageIndexCurrent
    std::uint16_t Reserved;   // 0, never written by the map
    std::uint32_t Bucket;     // deduplication bucket; TN_VMAP_NO_BUCKET for none
};
static_assert(sizeof(VMAP_ENTRY) == 12);

constexpr std::uint32_t TN_VMAP_ENTRY_SIZE = 12;
constexpr std::uint32_t TN_VMAP_NO_BUCKET = 0xFFFFFFFFu;

inline VMAP_ENTRY TnLoadVmapEntry(const std::uint8_t* chunkData, std::uint32_t index) noexcept {
    const std::uint8_t* bytes = chunkData + std::uint64_t{index} * TN_VMAP_ENTRY_SIZE;
    return {TnLoadLe32(bytes), TnLoadLe16(bytes + 4), TnLoadLe16(bytes + 6), TnLoadLe32(bytes + 8)};
}

// Stores page, slot and bucket; the reserved bytes are left as they are.
inline void TnStoreVmapEntry(std::uint8_t* chunkData, std::uint32_t index, const PAGE_ADDRESS& address,
                             std::uint32_t bucket) noexcept {
    std::uint8_t* bytes = chunkData + std::uint64_t{index} * TN_VMAP_ENTRY_SIZE;
    TnStoreLe32(bytes, address.PageIndex);
    TnStoreLe16(bytes + 4, address.Slot);
    TnStoreLe32(bytes + 8, bucket);
}

// An address passed as one 64-bit value: page index in bits 0..31, slot in
// bits 32..47.
inline PAGE_ADDRESS TnPageAddressFromU64(std::uint64_t value) noexcept {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint16_t>(value >> 32), 0};
}

inline std::uint64_t TnPageAddressToU64(const PAGE_ADDRESS& address) noexcept {
    return std::uint64_t{address.PageIndex} | std::uint64_t{address.Slot} << 32;
}

inline bool TnSamePageAddress(const PAGE_ADDRESS& a, const PAGE_ADDRESS& b) noexcept {
    return a.PageIndex == b.PageIndex && a.Slot == b.Slot;
}

}  // namespace CTarnixCoreOld::Tarnix
