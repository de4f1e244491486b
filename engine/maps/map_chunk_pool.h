// CTarnixMapChunkPool: hands out the in-memory map chunk blocks (MAP_CHUNK)
// and counts their references, so that a map container and the page packer
// can hold one chunk together and the last holder frees it. Reference and
// release are lock-free; blocks come straight from the process heap.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/os_objects.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkPool;

// One in-memory map chunk: this header, then the chunk's bytes (chunk size
// of the pool), then spare bytes up to the pool's allocation size.
struct alignas(16) MAP_CHUNK {
    MAP_CHUNK* Links[3];          // all point to the chunk itself: no pool list holds it
    CTarnixMapChunkPool* Owner;   // null: ReleaseMapChunk never frees the block
    std::uint32_t ChunkNumber;    // set by the container that takes the chunk
    std::atomic<std::int32_t> ReferenceCount;

    std::uint8_t* Data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* Data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};
static_assert(sizeof(MAP_CHUNK) == 48);

class CTarnixMapChunkPool {
public:
    // Bytes of one chunk block beyond its data.
    static constexpr std::uint32_t kChunkOverhead = 55;

    CTarnixMapChunkPool() noexcept = default;
    // Frees the reserve, then the lock; chunks still held elsewhere stay valid.
    ~CTarnixMapChunkPool() = default;
    CTarnixMapChunkPool(const CTarnixMapChunkPool&) = delete;
    CTarnixMapChunkPool& operator=(const CTarnixMapChunkPool&) = delete;

    // 87 for a chunk size of 0 (or a reserve that does not fit 32 bits);
    // lock and reserve failures are returned.
    DWORD Create(std::uint32_t chunkSize, std::uint32_t chunkCount);

    // A new chunk with one reference, owned by this pool, its data zeroed
    // when `zero`. The chunk number is the caller's to set. *out is null on
    // failure (8).
    DWORD AllocateMapChunk(MAP_CHUNK** out, bool zero);
    // Adds one reference. A null chunk is traced and ignored.
    void ReferenceMapChunk(MAP_CHUNK* chunk);
    // Drops one reference; the holder that drops the last one frees a block
    // whose owner is set. A null chunk is traced and ignored.
    void ReleaseMapChunk(MAP_CHUNK* chunk);

    std::uint32_t ChunkSize() const noexcept { return m_ChunkSize; }
    std::uint32_t AllocationSize() const noexcept { return m_AllocationSize; }

private:
    // Declared first so that it is destroyed last, after the reserve.
    CTarnixCritical m_Lock;
    CTarnixBuffer m_Reserve;
    std::uint32_t m_ChunkSize = 0;
    std::uint32_t m_AllocationSize = 0;
};

}  // namespace CTarnixCoreOld::Tarnix
