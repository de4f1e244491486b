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
    if (blockSize == 0 || pageSize <= kPageHeaderBytes) {
        return 0;
    }
    return pageSize / blockSize - (pageSize - kPageHeaderBytes) / (blockSize + kDescriptorBytes);
}

DWORD CTarnixCachedHashReader::Create(CTarnixPageReader* space, std::uint32_t pageSize, std::uint32_t blockSize) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCachedHashReader::Create", "0x%p, %u, %u",
                         static_cast<void*>(space), pageSize, blockSize);
    if (space == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    const std::uint32_t headerBlocks = HeaderBlocksOf(pageSize, blockSize);
    if (std::uint64_t{headerBlocks} * blockSize < kPageHeaderBytes) {
        TN_ERROR("Page size %u and block size %u leave no header area\r\n", pageSize, blockSize);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (m_pSpace != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_DATA);  // bound already
    }
    DWORD error = m_Lock.Create();
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    for (CachedPage& cached : m_Pages) {
        error = cached.Buffer.Allocate(headerBlocks * blockSize, false);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
    }
    m_HeaderBlocks = headerBlocks;
    m_pSpace = space;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCachedHashReader::ReadHash(PAGE_ADDRESS address, std::uint8_t out[TN_HASH_SIZE]) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCachedHashReader::ReadHash", "[%u:%u], 0x%p",
                         address.PageIndex, static_cast<unsigned>(address.Slot), static_cast<void*>(out));
    if (m_pSpace == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    CTarnixCriticalLock guard(&m_Lock);
    const CachedPage* cached = nullptr;
    DWORD error = FindOrLoad(address.PageIndex, &cached);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    std::uint32_t offset = 0;
    error = LocateHash(*cached, address.Slot, &offset);
    if (error != ERROR_SUCCESS) {
        if (out != nullptr) {
            std::memset(out, 0, TN_HASH_SIZE);
        }
        TN_RETURN_FAIL(error);
    }
    if (out != nullptr) {
        std::memcpy(out, cached->Buffer.Bytes() + offset, TN_HASH_SIZE);
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCachedHashReader::FindOrLoad(std::uint32_t page, const CachedPage** out) {
    for (const CachedPage& cached : m_Pages) {
        if (cached.Filled && cached.PageIndex == page) {
            *out = &cached;
            return ERROR_SUCCESS;
        }
    }
    const std::uint32_t index = m_LastFilled == 1 ? 1 : 0;
    CachedPage& victim = m_Pages[index];
    // Empty before the read: a failed read may have overwritten part of it,
    // and a later hit on the old label would hand out a wrong hash.
    victim.Filled = false;
    const DWORD error = m_pSpace->ReadPage(page, victim.Buffer.Data(), victim.Buffer.Size(), 0,
                                           victim.Buffer.Size(), 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    victim.PageIndex = page;
    victim.Filled = true;
    m_LastFilled = index + 1;
    *out = &victim;
    return ERROR_SUCCESS;
}

DWORD CTarnixCachedHashReader::LocateHash(const CachedPage& cached, std::uint16_t slot,
                                          std::uint32_t* offset) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCachedHashReader::ReadHash");
    const std::uint8_t* bytes = cached.Buffer.Bytes();
    const std::uint32_t version = TnLoadLe32(bytes + kVersionOffset);
    if (version >= kVersions) {
        TN_ERROR("Unsupported header version [%u] in page [%u]\r\n", version, cached.PageIndex);
        return ERROR_INVALID_DATA;
    }
    const HashLayout& layout = kLayouts[version];
    const std::uint16_t firstSlot = TnLoadLe16(bytes + layout.FirstSlotOffset);
    // The slot comes from stored maps: a damaged one must not read outside
    // the buffer.
    const std::uint64_t hashOffset =
        slot < firstSlot ? UINT64_MAX
                         : layout.FirstHashOffset + std::uint64_t{kDescriptorBytes} * (slot - firstSlot);
    if (hashOffset > cached.Buffer.Size() - TN_HASH_SIZE) {
        TN_ERROR("Block slot [%u] of page [%u] has no descriptor in the page header (first described slot %u)\r\n",
                 static_cast<unsigned>(slot), cached.PageIndex, static_cast<unsigned>(firstSlot));
        return ERROR_INVALID_DATA;
    }
    *offset = static_cast<std::uint32_t>(hashOffset);
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
