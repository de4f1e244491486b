// CTarnixMapChunkStorageRAM: every stored chunk is one process-heap block of
// chunk size bytes, or a flushed map chunk it was handed (sealed, one
// reference held), behind a table of chunk pointers. No saved state. Call
// Initialize before any chunk operation. Its asynchronous operations complete
// on the calling thread before they return.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/maps/map_chunk_storage.h"
#include "engine/platform/buffer.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkStorageRAM : public CTarnixMapChunkStorage {
public:
    CTarnixMapChunkStorageRAM(std::uint32_t chunkSize, std::uint32_t chunkCount) noexcept
        : m_ChunkSize(chunkSize), m_NumberOfChunks(chunkCount) {}
    // Frees every chunk block and the table.
    ~CTarnixMapChunkStorageRAM() override;

    // A null buffer unmaps the chunk.
    DWORD WriteChunk(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer) override;
    DWORD UnmapChunk(std::uint32_t chunkNumber) override;
    DWORD ReadChunk(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer) override;
    // Run the synchronous operation, then the callback (when given) with its
    // result; always 0.
    DWORD WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                          TN_MAP_CHUNK_CALLBACK callback, void* context) override;
    // Holds a whole chunk of a pool by reference (a page switch then copies
    // no chunk); a part of one, or a chunk of no pool, is copied.
    DWORD StoreFlushedChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, MAP_CHUNK* chunk,
                                 TN_MAP_CHUNK_CALLBACK callback, void* context) override;
    DWORD ReadChunkAsync(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer,
                         TN_MAP_CHUNK_CALLBACK callback, void* context) override;
    DWORD CreateCopy(CTarnixMapChunkStorage** out) override;
    // 8 x chunks held + 8.
    std::uint64_t GetUsedRAM() override;
    bool ReadsFromMemory() const noexcept override { return true; }
    // No saved state: save and remove do nothing, check and load give 4306.
    DWORD SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    DWORD CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                     std::uint64_t* deviceUid) override;
    DWORD LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    DWORD RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) override;
    // Only grows (ERROR_INVALID_PARAMETER otherwise); new chunks read as zeros.
    DWORD Grow(std::uint32_t newChunkCount) override;
    // Allocates the zeroed chunk table.
    virtual DWORD Initialize();

    std::uint32_t ChunkSize() const noexcept { return m_ChunkSize; }
    std::uint32_t NumberOfChunks() const noexcept { return m_NumberOfChunks; }
    std::uint32_t ChunksHeld() const noexcept { return m_ChunksHeld.load(std::memory_order_relaxed); }

protected:
    bool HasTable() const noexcept { return m_pTable != nullptr; }
    // The chunk's stored bytes, or null when it has none.
    const std::uint8_t* Block(std::uint32_t chunkNumber) const noexcept;
    // A block of the storage's own for the chunk, to change: allocated
    // (zeroed) when it has none; a held map chunk is replaced by a copy of
    // its bytes when `keepContent`, else by a block of undefined bytes.
    DWORD EnsureBlock(std::uint32_t chunkNumber, std::uint8_t** block, bool keepContent = true);
    void FreeBlock(std::uint32_t chunkNumber);

    std::uint32_t m_ChunkSize;
    std::uint32_t m_NumberOfChunks;
    // Chunks of different numbers are stored concurrently under their own
    // chunk locks, so the count is atomic.
    std::atomic<std::uint32_t> m_ChunksHeld{0};
    CTarnixBuffer m_TableBuffer;

private:
    // Marks a slot that holds a map chunk rather than a heap block.
    static constexpr std::uintptr_t kHeldChunkTag = 1;
    static_assert(alignof(MAP_CHUNK) > kHeldChunkTag);
    MAP_CHUNK* HeldChunk(std::uint32_t chunkNumber) const noexcept {
        const std::uintptr_t slot = m_pTable[chunkNumber];
        return (slot & kHeldChunkTag) != 0 ? reinterpret_cast<MAP_CHUNK*>(slot & ~kHeldChunkTag) : nullptr;
    }
    // Frees what the slot holds (the count is the caller's).
    void DropSlot(std::uint32_t chunkNumber) noexcept;
    DWORD AllocateBlock(std::uint8_t** block) const;

    // Per chunk: 0, a heap block's address, or a held chunk's address | kHeldChunkTag.
    std::uintptr_t* m_pTable = nullptr;
};

}  // namespace CTarnixCoreOld::Tarnix
