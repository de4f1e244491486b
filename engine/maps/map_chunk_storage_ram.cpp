/*
 * Stores each chunk of a map in memory behind a table with one pointer-sized slot per chunk. A
 * slot is 0, a heap block of chunk size bytes that the storage owns, or a pool chunk held by
 * reference with the low tag bit set. Writes go through EnsureBlock, which gives the slot a block
 * of its own, zeroing it or copying a held chunk's bytes when only part will be overwritten.
 * StoreFlushedChunkAsync instead installs a sealed pool chunk without copying it. Reads go through
 * Block, which resolves either kind of slot; an empty slot reads as zeros. m_ChunksHeld counts the
 * non-empty slots and feeds GetUsedRAM.
 */
#include "engine/maps/map_chunk_storage_ram.h"

#include <cstring>
#include <new>

#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

// A held chunk goes back to its pool, which outlives the maps.
CTarnixMapChunkStorageRAM::~CTarnixMapChunkStorageRAM() {
    // The table is null when Initialize failed or never ran. FreeBlock returns a held chunk to its
    // pool and frees a heap block.
    if (m_pTable != nullptr) {
        for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
            FreeBlock(i);
        }
    }
}

DWORD CTarnixMapChunkStorageRAM::Initialize() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::Initialize");
    // One pointer-sized slot per chunk, and the total must fit the buffer's 32-bit size. Example:
    // 1,000,000 chunks on a 64-bit build need 8,000,000 bytes. Zero chunks are refused.
    const std::uint64_t bytes = std::uint64_t{m_NumberOfChunks} * sizeof(std::uintptr_t);
    if (bytes == 0 || bytes > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Every slot starts at 0, which Block and ReadChunk treat as a chunk that was never stored.
    const DWORD error = m_TableBuffer.Allocate(static_cast<std::uint32_t>(bytes), true);
    if (error == ERROR_SUCCESS) {
        m_pTable = static_cast<std::uintptr_t*>(m_TableBuffer.Data());
    }
    TN_RETURN(error);
}

const std::uint8_t* CTarnixMapChunkStorageRAM::Block(std::uint32_t chunkNumber) const noexcept {
    if (const MAP_CHUNK* held = HeldChunk(chunkNumber)) {
        return held->Data();
    }
    // An untagged slot is either 0, which gives null, or the address of the storage's own heap
    // block.
    return reinterpret_cast<const std::uint8_t*>(m_pTable[chunkNumber]);
}

DWORD CTarnixMapChunkStorageRAM::AllocateBlock(std::uint8_t** block) const {
    void* fresh = nullptr;
    // The block's bytes are not set here; EnsureBlock decides whether to zero them or fill them.
    const DWORD error = TnMemoryAllocateHeap(&fresh, m_ChunkSize);
    *block = static_cast<std::uint8_t*>(fresh);
    return error;
}

void CTarnixMapChunkStorageRAM::DropSlot(std::uint32_t chunkNumber) noexcept {
    if (MAP_CHUNK* held = HeldChunk(chunkNumber)) {
        // This drops the pool reference that StoreFlushedChunkAsync took.
        held->Owner->ReleaseMapChunk(held);
    } else if (m_pTable[chunkNumber] != 0) {
        TnMemoryFreeHeap(reinterpret_cast<void*>(m_pTable[chunkNumber]));
    }
    m_pTable[chunkNumber] = 0;
}

DWORD CTarnixMapChunkStorageRAM::EnsureBlock(std::uint32_t chunkNumber, std::uint8_t** block, bool keepContent) {
    const std::uintptr_t slot = m_pTable[chunkNumber];
    // A heap block the storage already owns is writable as it is, so nothing is allocated.
    if (slot != 0 && (slot & kHeldChunkTag) == 0) {
        *block = reinterpret_cast<std::uint8_t*>(slot);
        return ERROR_SUCCESS;
    }
    std::uint8_t* fresh = nullptr;
    const DWORD error = AllocateBlock(&fresh);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // A slot that was empty becomes occupied, so the count grows. Replacing a held chunk keeps the
    // slot occupied, so the count is left alone.
    if (slot == 0) {
        // A partial first write must not expose stale heap bytes.
        if (keepContent) {
            // Zeroing is skipped for a full-size write, because every byte is about to be
            // overwritten.
            std::memset(fresh, 0, m_ChunkSize);
        }
        m_ChunksHeld.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A held chunk is sealed: a change goes to a block of the storage's own.
        if (keepContent) {
            // The copy is taken before DropSlot, which may release the very chunk being copied.
            std::memcpy(fresh, HeldChunk(chunkNumber)->Data(), m_ChunkSize);
        }
        DropSlot(chunkNumber);
    }
    m_pTable[chunkNumber] = reinterpret_cast<std::uintptr_t>(fresh);
    *block = fresh;
    return ERROR_SUCCESS;
}

void CTarnixMapChunkStorageRAM::FreeBlock(std::uint32_t chunkNumber) {
    // Only an occupied slot lowers the count, so unmapping an empty chunk leaves the count
    // unchanged.
    if (m_pTable[chunkNumber] != 0) {
        DropSlot(chunkNumber);
        m_ChunksHeld.fetch_sub(1, std::memory_order_relaxed);
    }
}

DWORD CTarnixMapChunkStorageRAM::WriteChunk(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::WriteChunk");
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number [%u] exceeds size [%u]\r\n", chunkNumber, m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    if (size > m_ChunkSize) {
        TN_ERROR("Write size [%u] exceeds chunk size [%u]\r\n", size, m_ChunkSize);
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        FreeBlock(chunkNumber);
        return ERROR_SUCCESS;
    }
    std::uint8_t* block = nullptr;
    // keepContent is true only for a partial write. Example: with 4096-byte chunks, a 512-byte
    // write to a new chunk leaves bytes 512..4095 zero. On a held chunk, those bytes keep the held
    // content.
    const DWORD error = EnsureBlock(chunkNumber, &block, size < m_ChunkSize);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::memcpy(block, buffer, size);
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::UnmapChunk(std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::UnmapChunk");
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number [%u] exceeds size [%u]\r\n", chunkNumber, m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    FreeBlock(chunkNumber);
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::ReadChunk(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size,
                                           void* buffer) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::ReadChunk");
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number [%u] exceeds size [%u]\r\n", chunkNumber, m_NumberOfChunks);
        return ERROR_INVALID_PARAMETER;
    }
    // The sum is taken in 64 bits so offset + size cannot wrap. Example: offset 4000 with size 200
    // gives 4200, which exceeds 4096 and is refused.
    const std::uint64_t end = std::uint64_t{offset} + size;
    if (end > m_ChunkSize) {
        TN_ERROR("Read size [%llu] exceeds chunk size [%u]\r\n", static_cast<unsigned long long>(end), m_ChunkSize);
        return ERROR_INVALID_PARAMETER;
    }
    if (size == 0) {
        TN_ERROR("Read size is 0\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        TN_ERROR("pBuffer is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint8_t* block = Block(chunkNumber);
    if (block != nullptr) {
        std::memcpy(buffer, block + offset, size);
    } else {
        std::memset(buffer, 0, size);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                                                 TN_MAP_CHUNK_CALLBACK callback, void* context) {
    // The callback has already run when this returns, which is the contract's case of completing
    // before the call returns.
    const DWORD error = WriteChunk(chunkNumber, size, buffer);
    if (callback != nullptr) {
        callback(chunkNumber, context, error);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::StoreFlushedChunkAsync(std::uint32_t chunkNumber, std::uint32_t size,
                                                        MAP_CHUNK* chunk, TN_MAP_CHUNK_CALLBACK callback,
                                                        void* context) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::StoreFlushedChunkAsync");
    // A chunk with no pool, a partial size, or a pool whose chunks are smaller than this storage's
    // is copied through the ordinary write.
    if (chunk->Owner == nullptr || size != m_ChunkSize || chunk->Owner->ChunkSize() < size) {
        return WriteChunkAsync(chunkNumber, size, chunk->Data(), callback, context);
    }
    DWORD error = ERROR_SUCCESS;
    if (m_pTable == nullptr || chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("Chunk number [%u] exceeds size [%u]\r\n", chunkNumber, m_NumberOfChunks);
        error = ERROR_INVALID_PARAMETER;
    } else {
        // The reference first: the slot may hold this very chunk.
        chunk->Owner->ReferenceMapChunk(chunk);
        // Once sealed, the caller's next change goes to a new chunk, so the bytes this slot points
        // at stay fixed.
        chunk->Sealed.store(true, std::memory_order_release);
        if (m_pTable[chunkNumber] == 0) {
            m_ChunksHeld.fetch_add(1, std::memory_order_relaxed);
        } else {
            // The slot's previous content is dropped, and the count is unchanged because the slot
            // stays occupied.
            DropSlot(chunkNumber);
        }
        // The static_assert on MAP_CHUNK alignment keeps the tag bit free in any chunk address.
        m_pTable[chunkNumber] = reinterpret_cast<std::uintptr_t>(chunk) | kHeldChunkTag;
    }
    // A bad chunk number reaches the caller only through the callback; the call itself still
    // returns 0.
    if (callback != nullptr) {
        callback(chunkNumber, context, error);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::ReadChunkAsync(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size,
                                                void* buffer, TN_MAP_CHUNK_CALLBACK callback, void* context) {
    const DWORD error = ReadChunk(chunkNumber, offset, size, buffer);
    if (callback != nullptr) {
        callback(chunkNumber, context, error);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::CreateCopy(CTarnixMapChunkStorage** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::CreateCopy");
    *out = nullptr;
    // The copy has the same chunk size and count, but no chunk content is copied.
    auto* copy = new (std::nothrow) CTarnixMapChunkStorageRAM(m_ChunkSize, m_NumberOfChunks);
    if (copy == nullptr) {
        TN_ERROR("Error allocating new object\r\n");
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    const DWORD error = copy->Initialize();
    if (error != ERROR_SUCCESS) {
        delete copy;
        TN_RETURN(error);
    }
    *out = copy;
    return ERROR_SUCCESS;
}

// Each chunk held is a heap block of the chunk's size behind an 8-byte slot:
// a host sizing memory from this figure must see the chunks themselves.
std::uint64_t CTarnixMapChunkStorageRAM::GetUsedRAM() {
    // Example: 100 chunks of 4096 bytes held give (8 + 4096) x 100 + 8 = 410,408.
    return (8 + std::uint64_t{m_ChunkSize}) * ChunksHeld() + 8;
}

DWORD CTarnixMapChunkStorageRAM::SaveState(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                                           TN_MAP_STATE_CALLBACK, void*) {
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::CheckState(std::uint32_t, std::uint32_t, std::uint64_t* timeStamp,
                                            std::uint64_t* deviceUid) {
    // Both outputs are zeroed before ERROR_EMPTY, so a caller never reads stale values from them.
    if (timeStamp != nullptr) {
        *timeStamp = 0;
    }
    if (deviceUid != nullptr) {
        *deviceUid = 0;
    }
    return ERROR_EMPTY;
}

DWORD CTarnixMapChunkStorageRAM::LoadState(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                                           TN_MAP_STATE_CALLBACK, void*) {
    return ERROR_EMPTY;
}

DWORD CTarnixMapChunkStorageRAM::RemoveSavedState(std::uint32_t, std::uint32_t) {
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::Grow(std::uint32_t newChunkCount) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::Grow", "%u", newChunkCount);
    if (m_pTable == nullptr) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // A count equal to the current one is refused as well, so Grow never shrinks the table or
    // leaves it the same size.
    if (newChunkCount <= m_NumberOfChunks) {
        TN_ERROR("Chunk map storage already has %llu chunks. Current value: %llu chunks\r\n",
                 static_cast<unsigned long long>(newChunkCount), static_cast<unsigned long long>(m_NumberOfChunks));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t bytes = std::uint64_t{newChunkCount} * sizeof(std::uintptr_t);
    if (bytes > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = m_TableBuffer.Reallocate(static_cast<std::uint32_t>(bytes), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The buffer may hand back a new address, so the table pointer is taken from it again.
    m_pTable = static_cast<std::uintptr_t*>(m_TableBuffer.Data());
    // The count changes only after the table has grown, so a failure leaves the old size in place.
    m_NumberOfChunks = newChunkCount;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld::Tarnix
