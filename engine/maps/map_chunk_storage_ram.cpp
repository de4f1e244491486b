#include "engine/maps/map_chunk_storage_ram.h"

#include <cstring>
#include <new>

#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

CTarnixMapChunkStorageRAM::~CTarnixMapChunkStorageRAM() {
    if (m_pTable != nullptr) {
        for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
            FreeBlock(i);
        }
    }
}

DWORD CTarnixMapChunkStorageRAM::Initialize() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageRAM::Initialize");
    const std::uint64_t bytes = std::uint64_t{m_NumberOfChunks} * sizeof(std::uint8_t*);
    if (bytes == 0 || bytes > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = m_TableBuffer.Allocate(static_cast<std::uint32_t>(bytes), true);
    if (error == ERROR_SUCCESS) {
        m_pTable = static_cast<std::uint8_t**>(m_TableBuffer.Data());
    }
    TN_RETURN(error);
}

DWORD CTarnixMapChunkStorageRAM::EnsureBlock(std::uint32_t chunkNumber, std::uint8_t** block) {
    if (m_pTable[chunkNumber] == nullptr) {
        void* fresh = nullptr;
        const DWORD error = TnMemoryAllocateHeap(&fresh, m_ChunkSize);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // A partial first write must not expose stale heap bytes.
        std::memset(fresh, 0, m_ChunkSize);
        m_pTable[chunkNumber] = static_cast<std::uint8_t*>(fresh);
        m_ChunksHeld.fetch_add(1, std::memory_order_relaxed);
    }
    *block = m_pTable[chunkNumber];
    return ERROR_SUCCESS;
}

void CTarnixMapChunkStorageRAM::FreeBlock(std::uint32_t chunkNumber) {
    if (m_pTable[chunkNumber] != nullptr) {
        TnMemoryFreeHeap(m_pTable[chunkNumber]);
        m_pTable[chunkNumber] = nullptr;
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
    const DWORD error = EnsureBlock(chunkNumber, &block);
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
    const std::uint8_t* block = m_pTable[chunkNumber];
    if (block != nullptr) {
        std::memcpy(buffer, block + offset, size);
    } else {
        std::memset(buffer, 0, size);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                                                 TN_MAP_CHUNK_CALLBACK callback, void* context) {
    const DWORD error = WriteChunk(chunkNumber, size, buffer);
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
    return (8 + std::uint64_t{m_ChunkSize}) * ChunksHeld() + 8;
}

DWORD CTarnixMapChunkStorageRAM::SaveState(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                                           TN_MAP_STATE_CALLBACK, void*) {
    return ERROR_SUCCESS;
}

DWORD CTarnixMapChunkStorageRAM::CheckState(std::uint32_t, std::uint32_t, std::uint64_t* timeStamp,
                                            std::uint64_t* deviceUid) {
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
    if (newChunkCount <= m_NumberOfChunks) {
        TN_ERROR("Chunk map storage already has %llu chunks. Current value: %llu chunks\r\n",
                 static_cast<unsigned long long>(newChunkCount), static_cast<unsigned long long>(m_NumberOfChunks));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t bytes = std::uint64_t{newChunkCount} * sizeof(std::uint8_t*);
    if (bytes > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = m_TableBuffer.Reallocate(static_cast<std::uint32_t>(bytes), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pTable = static_cast<std::uint8_t**>(m_TableBuffer.Data());
    m_NumberOfChunks = newChunkCount;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld::Tarnix
