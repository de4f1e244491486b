#include "engine/maps/map_chunk_pool.h"

#include <cstring>
#include <new>

#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

DWORD CTarnixMapChunkPool::Create(std::uint32_t chunkSize, std::uint32_t chunkCount) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::Create", "%u", chunkSize);
    if (chunkSize == 0) {
        TN_ERROR("Chunk size is 0\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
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
    if (reserveSize != 0) {
        error = m_Reserve.Allocate(static_cast<std::uint32_t>(reserveSize), false);
    }
    TN_RETURN(error);
}

DWORD CTarnixMapChunkPool::AllocateMapChunk(MAP_CHUNK** out, bool zero) {
    void* block = nullptr;
    DWORD error = TnMemoryAllocateHeap(&block, m_AllocationSize);
    if (block == nullptr) {
        *out = nullptr;
        return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* chunk = new (block) MAP_CHUNK;
    chunk->Links[0] = chunk->Links[1] = chunk->Links[2] = chunk;
    chunk->Owner = this;
    chunk->ChunkNumber = 0;
    chunk->ReferenceCount.store(1, std::memory_order_relaxed);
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
        chunk->ReferenceCount.fetch_add(1, std::memory_order_relaxed);
    }
    TN_TRACE(TN_TRACE_INFO, "--- %s\r\n", tnScope.Name());
}

void CTarnixMapChunkPool::ReleaseMapChunk(MAP_CHUNK* chunk) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk");
    if (chunk == nullptr) {
        TN_ERROR("pChunk is NULL\r\n");
    } else if (chunk->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && chunk->Owner != nullptr) {
        chunk->~MAP_CHUNK();
        TnMemoryFreeHeap(chunk);
    }
    TN_TRACE(TN_TRACE_INFO, "--- %s\r\n", tnScope.Name());
}

}  // namespace CTarnixCoreOld::Tarnix
