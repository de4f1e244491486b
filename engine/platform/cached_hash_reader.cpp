/*
 * Looks up a block's stored hash in the header area at the start of a data page, and keeps two
 * such areas in memory. Create fixes the area size once from the page geometry. ReadHash checks
 * both buffers under the lock; on a miss it reads the area into a buffer of its own outside the
 * lock, and Keep then swaps it into the next buffer in turn. Forget bumps a counter that a read
 * under way compares when it is done, so an area read before a rewrite is not kept. CopyHash finds
 * the hash from the header's version and its first described slot.
 */
#include "engine/platform/cached_hash_reader.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Bytes of the fixed page header before the descriptors, and of a descriptor.
constexpr std::uint32_t kPageHeaderBytes = 179;
constexpr std::uint32_t kDescriptorBytes = 38;
constexpr std::uint32_t kVersionOffset = 8;

// Where a header of a given version keeps its first described slot number
// (u16) and the hash of that slot.
struct HashLayout {
    std::uint32_t FirstSlotOffset;
    std::uint32_t FirstHashOffset;
};

// Indexed by the header version stored at byte 8; CopyHash refuses versions from kVersions up.
constexpr HashLayout kLayouts[] = {
    {161, 173},  // 0
    {49, 65},    // 1
    {173, 185},  // 2
    {173, 185},  // 3
    {173, 185},  // 4
    {173, 185},  // 5
};
constexpr std::uint32_t kVersions = sizeof(kLayouts) / sizeof(kLayouts[0]);

}  // namespace

std::uint32_t CTarnixCachedHashReader::HeaderBlocksOf(std::uint32_t pageSize, std::uint32_t blockSize) noexcept {
    // A zero block size would divide by zero, and a page no larger than the header leaves no room;
    // both give 0, which Create refuses.
    if (blockSize == 0 || pageSize <= kPageHeaderBytes) {
        return 0;
    }
    // Blocks that are not data blocks: each data block costs its own bytes plus a 38-byte
    // descriptor after the 179-byte header. For 64 KiB pages of 4096-byte blocks: 16 - 65357 /
    // 4134 = 16 - 15 = 1.
    return pageSize / blockSize - (pageSize - kPageHeaderBytes) / (blockSize + kDescriptorBytes);
}

DWORD CTarnixCachedHashReader::Create(CTarnixPageReader* space, std::uint32_t pageSize, std::uint32_t blockSize) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCachedHashReader::Create", "0x%p, %u, %u",
                         static_cast<void*>(space), pageSize, blockSize);
    if (space == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    const std::uint32_t headerBlocks = HeaderBlocksOf(pageSize, blockSize);
    // Widened to 64 bits so the product cannot wrap; an area smaller than the fixed header could
    // not hold the version and slot fields.
    if (std::uint64_t{headerBlocks} * blockSize < kPageHeaderBytes) {
        TN_ERROR("Page size %u and block size %u leave no header area\r\n", pageSize, blockSize);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // The geometry is checked first, so a second Create gets ERROR_INVALID_DATA with a valid
    // geometry and ERROR_INVALID_PARAMETER with a bad one; the binding stays as it was either way.
    if (m_pSpace != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_DATA);  // bound already
    }
    DWORD error = m_Lock.Create();
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Both buffers get the same size, which ReadHash relies on when it takes the size from the
    // first one.
    for (CachedPage& cached : m_Pages) {
        error = cached.Buffer.Allocate(headerBlocks * blockSize, false);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
    }
    m_HeaderBlocks = headerBlocks;
    // Set last: until every allocation has succeeded the reader stays unbound and ReadHash answers
    // ERROR_INVALID_STATE.
    m_pSpace = space;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCachedHashReader::ReadHash(PAGE_ADDRESS address, std::uint8_t out[TN_HASH_SIZE]) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCachedHashReader::ReadHash", "[%u:%u], 0x%p",
                         address.PageIndex, static_cast<unsigned>(address.Slot), static_cast<void*>(out));
    if (m_pSpace == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    std::uint64_t generation = 0;
    std::uint32_t bytes = 0;
    {
        CTarnixCriticalLock guard(&m_Lock);
        // A hit copies straight from the kept buffer under the lock; a bad slot or version there
        // fails without dropping the page.
        if (const CachedPage* cached = Find(address.PageIndex)) {
            const DWORD error =
                CopyHash(cached->Buffer.Bytes(), cached->Buffer.Size(), address.PageIndex, address.Slot, out);
            if (error != ERROR_SUCCESS) {
                TN_RETURN_FAIL(error);
            }
            TN_RETURN(ERROR_SUCCESS);
        }
        // Taken under the lock: if Forget runs while the page is read, m_Forgotten will differ and
        // Keep drops the result.
        generation = m_Forgotten;
        bytes = m_Pages[0].Buffer.Size();
    }
    // A buffer of its own, so a failed or torn read never touches the kept areas.
    CTarnixBuffer header;
    DWORD error = header.Allocate(bytes, false);
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->ReadPage(address.PageIndex, header.Data(), bytes, 0, bytes, 0);
    }
    if (error == ERROR_SUCCESS) {
        error = CopyHash(header.Bytes(), bytes, address.PageIndex, address.Slot, out);
    }
    // A failed read, or an area that fails CopyHash's checks, is returned without being kept.
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    CTarnixCriticalLock guard(&m_Lock);
    // The lock is retaken only to swap the buffer in; the area it replaces leaves with header at
    // return.
    Keep(address.PageIndex, generation, &header);
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCachedHashReader::Forget(std::uint32_t page) {
    if (m_pSpace == nullptr) {
        return;
    }
    CTarnixCriticalLock guard(&m_Lock);
    // Counted even when nothing of the page is kept, since a read of it may be under way.
    ++m_Forgotten;
    for (CachedPage& cached : m_Pages) {
        if (cached.PageIndex == page) {
            cached.Filled = false;
        }
    }
}

const CTarnixCachedHashReader::CachedPage* CTarnixCachedHashReader::Find(std::uint32_t page) const {
    for (const CachedPage& cached : m_Pages) {
        if (cached.Filled && cached.PageIndex == page) {
            return &cached;
        }
    }
    return nullptr;
}

void CTarnixCachedHashReader::Keep(std::uint32_t page, std::uint64_t generation, CTarnixBuffer* header) {
    // Another reader kept it meanwhile, or it may have changed since the read.
    if (Find(page) != nullptr || generation != m_Forgotten) {
        return;
    }
    // Strict turn: with none filled yet or the second filled last, buffer one is chosen; with the
    // first filled last, buffer two, whether the other was hit or forgotten meanwhile.
    const std::uint32_t index = m_LastFilled == 1 ? 1 : 0;
    CachedPage& victim = m_Pages[index];
    victim.Buffer.Swap(*header);
    victim.PageIndex = page;
    victim.Filled = true;
    m_LastFilled = index + 1;
}

DWORD CTarnixCachedHashReader::CopyHash(const std::uint8_t* header, std::uint32_t bytes, std::uint32_t page,
                                        std::uint16_t slot, std::uint8_t* out) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCachedHashReader::ReadHash");
    const std::uint32_t version = TnLoadLe32(header + kVersionOffset);
    // UINT64_MAX marks no usable offset; it also covers a slot below the first described one.
    std::uint64_t hashOffset = UINT64_MAX;
    if (version >= kVersions) {
        TN_ERROR("Unsupported header version [%u] in page [%u]\r\n", version, page);
    } else {
        const HashLayout& layout = kLayouts[version];
        const std::uint16_t firstSlot = TnLoadLe16(header + layout.FirstSlotOffset);
        // The slot comes from stored maps: a damaged one must not read
        // outside the header area.
        if (slot >= firstSlot) {
            // Example, version 2, first slot 10, slot 12: 185 + 38 * 2 = 261.
            hashOffset = layout.FirstHashOffset + std::uint64_t{kDescriptorBytes} * (slot - firstSlot);
        }
        // Create makes the area at least 179 bytes, so the subtraction does not wrap. With 4096
        // bytes the limit is 4064: in version 2, first + 102 lies at 4061 and passes, first + 103
        // at 4099 fails.
        if (hashOffset > bytes - TN_HASH_SIZE) {
            TN_ERROR("Block slot [%u] of page [%u] has no descriptor in the page header (first described slot "
                     "%u)\r\n",
                     static_cast<unsigned>(slot), page, static_cast<unsigned>(firstSlot));
            hashOffset = UINT64_MAX;
        }
    }
    if (hashOffset == UINT64_MAX) {
        // A null out only checks; a non-null one is zeroed, so no stale bytes pass as a hash.
        if (out != nullptr) {
            std::memset(out, 0, TN_HASH_SIZE);
        }
        return ERROR_INVALID_DATA;
    }
    if (out != nullptr) {
        std::memcpy(out, header + hashOffset, TN_HASH_SIZE);
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
