/*
 * Create checks the sizes, then makes the lock, the optional reserve and the block cache.
 * AllocateMapChunk takes a block from the cache, or else from the heap, and resets its header. The
 * holder that drops the last reference in ReleaseMapChunk passes the block to RecycleBlock of its
 * owning pool. RecycleBlock pushes the block into a lock-free ring, or frees it when every ring is
 * full. Pushes and pops start at the calling CPU's ring and then try the others.
 */
#include "engine/maps/map_chunk_pool.h"

#include <sanitizer/asan_interface.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

// PopCached searches every shard, so this empties the whole cache, not only the calling CPU's
// ring.
CTarnixMapChunkPool::~CTarnixMapChunkPool() {
    while (MAP_CHUNK* block = PopCached()) {
        TnMemoryFreeHeap(block);  // a failure to free is ignored
    }
}

DWORD CTarnixMapChunkPool::Create(std::uint32_t chunkSize, std::uint32_t chunkCount) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::Create", "%u", chunkSize);
    if (chunkSize == 0) {
        TN_ERROR("Chunk size is 0\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Both factors fit 32 bits, so the 64-bit product cannot wrap. With 4096-byte chunks,
    // 1,000,000 chunks fit (4,151,000,000 bytes), and 2,000,000 are refused.
    const std::uint64_t allocationSize = std::uint64_t{chunkSize} + kChunkOverhead;
    const std::uint64_t reserveSize = allocationSize * chunkCount;
    if (allocationSize > UINT32_MAX || reserveSize > UINT32_MAX) {
        TN_ERROR("Chunk reserve of %llu bytes is too large\r\n", static_cast<unsigned long long>(reserveSize));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    m_ChunkSize = chunkSize;
    m_AllocationSize = static_cast<std::uint32_t>(allocationSize);
    DWORD error = m_Lock.Create();
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A chunk count of 0 makes no reserve, and error still holds the lock's success.
    if (reserveSize != 0) {
        error = m_Reserve.Allocate(static_cast<std::uint32_t>(reserveSize), false);
    }
    if (error == ERROR_SUCCESS) {
        error = CreateCache();
    }
    TN_RETURN(error);
}

DWORD CTarnixMapChunkPool::CreateCache() noexcept {
    // A 4096-byte chunk takes 4151 bytes, and 32 MiB / 4151 = 8083, so each ring gets 1010 slots.
    // 64-byte chunks reach the 8192-block limit. 8 MiB chunks get 3 / 8 = 0 per ring, so no rings
    // are made.
    const std::size_t capacity = std::min(kCachedBlocksLimit, kCachedBytesLimit / m_AllocationSize);
    const std::size_t perShard = capacity / kCacheShards;
    if (perShard < 2) {
        return ERROR_SUCCESS;  // a ring needs two slots; blocks this big are not kept
    }
    for (BlockRing& ring : m_Cache) {
        const DWORD error = ring.Create(perShard);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

std::size_t CTarnixMapChunkPool::CachedBlocks() const noexcept {
    std::size_t count = 0;
    for (const BlockRing& ring : m_Cache) {
        count += ring.Count();
    }
    return count;
}

std::size_t CTarnixMapChunkPool::CacheCapacity() const noexcept {
    return m_Cache[0].Capacity() * kCacheShards;
}

namespace {

std::size_t HomeShard(std::size_t shards) noexcept {
    // sched_getcpu gives -1 when the CPU is unknown, and such threads all start at shard 0.
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % shards;
}

}  // namespace

MAP_CHUNK* CTarnixMapChunkPool::PopCached() noexcept {
    const std::size_t home = HomeShard(kCacheShards);
    for (std::size_t i = 0; i < kCacheShards; ++i) {
        if (MAP_CHUNK* block = m_Cache[(home + i) % kCacheShards].Pop()) {
            // The whole allocation is unpoisoned before the caller writes the header and data.
            ASAN_UNPOISON_MEMORY_REGION(block, m_AllocationSize);
            return block;
        }
    }
    return nullptr;
}

// Keeps a released block for reuse, or frees it when the cache is full.
void CTarnixMapChunkPool::RecycleBlock(MAP_CHUNK* block) noexcept {
    // Ends the chunk's lifetime; AllocateMapChunk constructs a new one in the block.
    block->~MAP_CHUNK();
    // Poisoned before it is published: once pushed another thread may take it.
    ASAN_POISON_MEMORY_REGION(block, m_AllocationSize);
    const std::size_t home = HomeShard(kCacheShards);
    for (std::size_t i = 0; i < kCacheShards; ++i) {
        if (m_Cache[(home + i) % kCacheShards].Push(block)) {
            return;
        }
    }
    // Every ring is full, so the poisoning is undone before the block leaves the pool for the
    // heap.
    ASAN_UNPOISON_MEMORY_REGION(block, m_AllocationSize);
    TnMemoryFreeHeap(block);  // a failure to free is ignored
}

DWORD CTarnixMapChunkPool::BlockRing::Create(std::size_t capacity) noexcept {
    // A single slot cannot work. The p + 1 that a push leaves would also be the next push's turn,
    // and that push would overwrite an unpopped block.
    m_Slots.reset(new (std::nothrow) Slot[capacity]);
    if (m_Slots == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (std::size_t i = 0; i < capacity; ++i) {
        m_Slots[i].Sequence.store(i, std::memory_order_relaxed);
    }
    m_Capacity = capacity;
    return ERROR_SUCCESS;
}

std::size_t CTarnixMapChunkPool::BlockRing::Count() const noexcept {
    // The two loads are not taken together, so the pop position may be the newer one; the guard
    // turns that into 0 instead of a huge count.
    const std::uint64_t popped = m_PopPosition.load(std::memory_order_relaxed);
    const std::uint64_t pushed = m_PushPosition.load(std::memory_order_relaxed);
    return pushed > popped ? static_cast<std::size_t>(pushed - popped) : 0;
}

bool CTarnixMapChunkPool::BlockRing::Push(MAP_CHUNK* block) noexcept {
    if (m_Capacity == 0) {
        return false;
    }
    std::uint64_t position = m_PushPosition.load(std::memory_order_relaxed);
    for (;;) {
        // Take capacity 2. Pushes at 0 and 1 leave sequences 1 and 2. A push at 2 finds slot 0 at
        // 1 < 2 and reports full until a pop there stores 0 + 2.
        Slot& slot = m_Slots[position % m_Capacity];
        const std::uint64_t sequence = slot.Sequence.load(std::memory_order_acquire);
        if (sequence == position) {
            // Winning the position makes the slot this pusher's alone, and a failed exchange
            // reloads the position. The release store publishes Block to the popper that acquires
            // the sequence.
            if (m_PushPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                slot.Block = block;
                slot.Sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (sequence < position) {
            return false;  // the slot still holds the block of the previous lap: full
        } else {
            position = m_PushPosition.load(std::memory_order_relaxed);
        }
    }
}

MAP_CHUNK* CTarnixMapChunkPool::BlockRing::Pop() noexcept {
    if (m_Capacity == 0) {
        return nullptr;
    }
    std::uint64_t position = m_PopPosition.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = m_Slots[position % m_Capacity];
        const std::uint64_t sequence = slot.Sequence.load(std::memory_order_acquire);
        if (sequence == position + 1) {
            if (m_PopPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                MAP_CHUNK* block = slot.Block;
                // p + capacity hands the slot to the pusher of the next lap.
                slot.Sequence.store(position + m_Capacity, std::memory_order_release);
                return block;
            }
        } else if (sequence < position + 1) {
            return nullptr;  // nothing pushed here yet: empty
        } else {
            position = m_PopPosition.load(std::memory_order_relaxed);
        }
    }
}

DWORD CTarnixMapChunkPool::AllocateMapChunk(MAP_CHUNK** out, bool zero) {
    void* block = PopCached();
    if (block == nullptr) {
        const DWORD error = TnMemoryAllocateHeap(&block, m_AllocationSize);
        // A null block counts as failure even when the allocator reported success; that case
        // becomes ERROR_NOT_ENOUGH_MEMORY.
        if (block == nullptr) {
            *out = nullptr;
            return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    auto* chunk = new (block) MAP_CHUNK;
    // Every header field is set here because a reused block keeps what its last holder left. Only
    // the chunk-size data is zeroed, not the spare bytes.
    chunk->Links[0] = chunk->Links[1] = chunk->Links[2] = chunk;
    chunk->Owner = this;
    chunk->ChunkNumber = 0;
    chunk->ReferenceCount.store(1, std::memory_order_relaxed);
    chunk->Sealed.store(false, std::memory_order_relaxed);
    if (zero) {
        std::memset(chunk->Data(), 0, m_ChunkSize);
    }
    *out = chunk;
    return ERROR_SUCCESS;
}

void CTarnixMapChunkPool::ReferenceMapChunk(MAP_CHUNK* chunk) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReferenceMapChunk");
    if (chunk == nullptr) {
        TN_ERROR("pChunk is NULL\r\n");
    } else {
        // Relaxed is enough here: the caller already holds a reference, so the count cannot reach
        // 0 during this add.
        chunk->ReferenceCount.fetch_add(1, std::memory_order_relaxed);
    }
    TN_TRACE(TN_TRACE_INFO, "--- %s\r\n", tnScope.Name());
}

void CTarnixMapChunkPool::ReleaseMapChunk(MAP_CHUNK* chunk) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk");
    if (chunk == nullptr) {
        TN_ERROR("pChunk is NULL\r\n");
    } else if (chunk->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && chunk->Owner != nullptr) {
        chunk->Owner->RecycleBlock(chunk);  // its owner's cache: blocks of that pool's size
    }
    TN_TRACE(TN_TRACE_INFO, "--- %s\r\n", tnScope.Name());
}

}  // namespace CTarnixCoreOld::Tarnix
