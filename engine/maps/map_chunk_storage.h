// CTarnixMapChunkStorage: where the full content of every chunk of one map
// lives (RAM, RAM with a state file, or a file behind the block cache). A map
// container owns its storage and deletes it through the virtual destructor.
//
// The storages have no lock of their own: a chunk is written and read under
// its container's chunk lock, and whole-storage operations (save, load,
// grow, copy) run under the container lock held exclusive or before the
// container is shared.
//
// Asynchronous contract: with a callback, a result of 0 or ERROR_IO_PENDING means the
// callback runs exactly once (possibly before the call returns, on any
// thread) with the operation's real result; any other result means the
// operation was refused and the callback will not run.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/map_chunk_pool.h"

namespace CTarnixCoreOld::Tarnix {

// Completion of a chunk read or write: (chunk number, context, status).
using TN_MAP_CHUNK_CALLBACK = void (*)(std::uint32_t chunkNumber, void* context, std::uint32_t status);
// Completion of a state save; the SSD storage calls it as (0, 0, context).
using TN_MAP_STATE_CALLBACK = void (*)(std::uint32_t, std::uint32_t, void* context);

// LUN of the virtual map's storage; LU maps use 0..255.
constexpr std::uint32_t TN_MAP_VIRTUAL_LUN = 0xFFFF;

class CTarnixMapChunkStorage {
public:
    virtual ~CTarnixMapChunkStorage() = default;

    // Stores `size` bytes as the start of the chunk.
    virtual DWORD WriteChunk(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer) = 0;
    // Forgets the chunk: a later read gives zeros.
    virtual DWORD UnmapChunk(std::uint32_t chunkNumber) = 0;
    // Copies bytes offset .. offset + size - 1 of the chunk; a chunk never
    // stored reads as zeros.
    virtual DWORD ReadChunk(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer) = 0;
    virtual DWORD WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                                  TN_MAP_CHUNK_CALLBACK callback, void* context) = 0;
    // Stores a flushed chunk's first `size` bytes. A storage that can keeps
    // a reference on the chunk instead of copying it, and seals it: the
    // caller must not change the chunk's bytes after this call (its next
    // change goes to a new chunk). Any other storage copies it, as
    // WriteChunkAsync does.
    virtual DWORD StoreFlushedChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, MAP_CHUNK* chunk,
                                         TN_MAP_CHUNK_CALLBACK callback, void* context) {
        return WriteChunkAsync(chunkNumber, size, chunk->Data(), callback, context);
    }
    virtual DWORD ReadChunkAsync(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer,
                                 TN_MAP_CHUNK_CALLBACK callback, void* context) = 0;
    // A new, empty, initialised storage of the same kind and geometry,
    // owned by the caller.
    virtual DWORD CreateCopy(CTarnixMapChunkStorage** out) = 0;
    virtual std::uint64_t GetUsedRAM() = 0;
    // Whether ReadChunk answers from memory, never waiting for a device.
    virtual bool ReadsFromMemory() const noexcept { return false; }
    // Saves the whole map as the state of (LUN, StateID), tagged with the
    // core's (time stamp, device UID) pair.
    virtual DWORD SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                            std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback, void* context) = 0;
    // Checks a saved state and reports the pair stored in it.
    virtual DWORD CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                             std::uint64_t* deviceUid) = 0;
    // Replaces the content by the saved state, which must carry the same pair.
    virtual DWORD LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp,
                            std::uint64_t deviceUid, TN_MAP_STATE_CALLBACK callback, void* context) = 0;
    virtual DWORD RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) = 0;
    virtual DWORD Grow(std::uint32_t newChunkCount) = 0;
};

}  // namespace CTarnixCoreOld::Tarnix
