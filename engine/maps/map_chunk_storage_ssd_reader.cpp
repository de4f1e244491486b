/*
 * Keeps a read-only map's chunks in RAM and fills them from a saved state file through an inner
 * SSD storage that only reads. LoadState empties the RAM chunks, then has m_Saved validate the
 * file and hand each written chunk to TakeChunk, which stores it through WriteChunk.
 */
#include "engine/maps/map_chunk_storage_ssd_reader.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

CTarnixMapChunkStorageSSDReader::CTarnixMapChunkStorageSSDReader(std::uint32_t chunkSize,
                                                                 std::uint32_t chunkCount) noexcept
    : CTarnixMapChunkStorageRAM(chunkSize, chunkCount), m_Saved(chunkSize, chunkCount, 0, GROUP_AFFINITY{}) {}

DWORD CTarnixMapChunkStorageSSDReader::Initialize(const wchar_t* mapDirPrefix) {
    const DWORD error = m_Saved.InitializeForReading(mapDirPrefix);
    // The state prefix is set up first; the RAM table is built only if that succeeded.
    return error != ERROR_SUCCESS ? error : CTarnixMapChunkStorageRAM::Initialize();
}

DWORD CTarnixMapChunkStorageSSDReader::SaveState(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t,
                                                 TN_MAP_STATE_CALLBACK, void*) {
    return ERROR_ACCESS_DENIED;
}

DWORD CTarnixMapChunkStorageSSDReader::CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                                                  std::uint64_t* deviceUid) {
    return m_Saved.CheckState(lun, stateId, timeStamp, deviceUid);
}

DWORD CTarnixMapChunkStorageSSDReader::TakeChunk(void* context, std::uint32_t chunkNumber, const void* chunk) {
    auto* self = static_cast<CTarnixMapChunkStorageSSDReader*>(context);
    // Each chunk is stored whole at m_ChunkSize, the size ReadState required in the file header.
    return self->WriteChunk(chunkNumber, self->m_ChunkSize, chunk);
}

void CTarnixMapChunkStorageSSDReader::UnmapAll() {
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        FreeBlock(i);
    }
}

DWORD CTarnixMapChunkStorageSSDReader::LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t,
                                                 std::uint64_t, TN_MAP_STATE_CALLBACK, void*) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapChunkStorageSSDReader::LoadState", "%u, %u", lun,
                           stateId);
    if (!HasTable()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // Emptied first so chunks absent from the state file do not survive from earlier content.
    UnmapAll();
    const DWORD error = m_Saved.ReadSavedChunks(lun, stateId, &TakeChunk, this);
    if (error != ERROR_SUCCESS) {
        // A partly read file leaves nothing behind.
        UnmapAll();
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld::Tarnix
