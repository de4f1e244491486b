// CTarnixMapChunkPool: hands out the in-memory map chunk blocks (MAP_CHUNK)
// and counts their references, so that a map container and the page packer
// can hold one chunk together and the last holder frees it. Reference and
// release are lock-free. Released blocks are kept for reuse in a bounded
// cache: a flush releases thousands of chunks at once, and handing them back
// to the heap lets it trim and fault the pages in again on the next burst.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkPool;

// One in-memory map chunk: this header, then the chunk's bytes (chunk size
// of the pool), then spare bytes up to the pool's allocation size.
struct alignas(16) MAP_CHUNK {
    MAP_CHUNK* Links[3];          // all point to the chunk itself: no pool list holds it
    CTarnixMapChunkPool* Owner;   // null: ReleaseMapChunk never frees the block
    std::uint32_t ChunkNumber;    // set by the container that takes the chunk
    std::atomic<std::int32_t> ReferenceCount;
    // Set once a chunk storage holds the chunk as the map's stored content:
    // nobody changes its bytes any more (a later change goes to a new chunk).
    std::atomic<bool> Sealed;

    std::uint8_t* Data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* Data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
};
static_assert(sizeof(MAP_CHUNK) == 48);

class CTarnixMapChunkPool {
public:
    // Bytes of one chunk block beyond its data.
    static constexpr std::uint32_t kChunkOverhead = 55;

    // Bound of the block cache: at most kCachedBlocksLimit blocks and
    // kCachedBytesLimit bytes, split evenly over the shards (8080 blocks for
    // 4 KiB chunks). That covers the chunks one flush hands back at once
    // (nearly 32 MiB of map, or seven data pages of 1024 chunks) and is small
    // next to the page memory.
    // Blocks released beyond it go back to the heap, so a bigger burst
    // leaves no more than this behind.
    static constexpr std::size_t kCachedBlocksLimit = 8192;
    static constexpr std::size_t kCachedBytesLimit = std::size_t{32} << 20;

    CTarnixMapChunkPool() noexcept = default;
    // Frees the cached blocks, the reserve, then the lock; chunks still held
    // elsewhere stay valid but must not be released after this.
    ~CTarnixMapChunkPool();
    CTarnixMapChunkPool(const CTarnixMapChunkPool&) = delete;
    CTarnixMapChunkPool& operator=(const CTarnixMapChunkPool&) = delete;

    // ERROR_INVALID_PARAMETER for a chunk size of 0 (or a reserve that does not fit 32 bits);
    // lock and reserve failures are returned.
    DWORD Create(std::uint32_t chunkSize, std::uint32_t chunkCount);

    // A new chunk with one reference, owned by this pool, its data zeroed
    // when `zero` (else undefined: a reused block keeps old bytes). The chunk
    // number is the caller's to set. *out is null on failure (ERROR_NOT_ENOUGH_MEMORY).
    DWORD AllocateMapChunk(MAP_CHUNK** out, bool zero);
    // Adds one reference. A null chunk is traced and ignored.
    void ReferenceMapChunk(MAP_CHUNK* chunk);
    // Drops one reference; the holder that drops the last one returns a block
    // whose owner is set to that owner's cache, or to the heap when the cache
    // is full. A null chunk is traced and ignored.
    void ReleaseMapChunk(MAP_CHUNK* chunk);

    std::uint32_t ChunkSize() const noexcept { return m_ChunkSize; }
    std::uint32_t AllocationSize() const noexcept { return m_AllocationSize; }
    // Released blocks kept for reuse now (a snapshot under concurrency).
    std::size_t CachedBlocks() const noexcept;
    std::size_t CacheCapacity() const noexcept;

private:
    // Bounded multi-producer/multi-consumer ring of block pointers (after
    // D. Vyukov): neither side ever waits. A full ring refuses the push and
    // an empty one (or a slot whose pusher is still storing) the pop.
    class BlockRing {
    public:
        DWORD Create(std::size_t capacity) noexcept;  // capacity 0 or >= 2
        bool Push(MAP_CHUNK* block) noexcept;
        MAP_CHUNK* Pop() noexcept;
        std::size_t Count() const noexcept;
        std::size_t Capacity() const noexcept { return m_Capacity; }

    private:
        // `Sequence` says whose turn the slot is: p for the pusher of
        // position p, p + 1 for its popper.
        struct Slot {
            std::atomic<std::uint64_t> Sequence;
            MAP_CHUNK* Block;
        };
        // Positions only grow (64 bits do not wrap); each on its own cache
        // line so that pushers and poppers do not slow each other down.
        alignas(64) std::atomic<std::uint64_t> m_PushPosition{0};
        alignas(64) std::atomic<std::uint64_t> m_PopPosition{0};
        std::unique_ptr<Slot[]> m_Slots;
        std::size_t m_Capacity = 0;
    };

    // One ring per shard, a thread starting at the one of the CPU it runs
    // on, so that threads on different CPUs rarely touch the same ring. A
    // thread moves on to the next rings when its own is full or empty, so
    // blocks released on one thread serve allocations on any other.
    static constexpr std::size_t kCacheShards = 8;

    DWORD CreateCache() noexcept;
    // Cached blocks are poisoned for AddressSanitizer.
    MAP_CHUNK* PopCached() noexcept;
    void RecycleBlock(MAP_CHUNK* block) noexcept;

    // Declared first so that it is destroyed last, after the reserve.
    CTarnixCritical m_Lock;
    CTarnixBuffer m_Reserve;
    std::uint32_t m_ChunkSize = 0;
    std::uint32_t m_AllocationSize = 0;
    std::array<BlockRing, kCacheShards> m_Cache;
};

}  // namespace CTarnixCoreOld::Tarnix
