// CTarnixMapChunkStorageSSDReader: the storage of a map that lives in a map
// directory when the device is opened read-only. Its chunks are held in RAM;
// a saved state file of the map directory is checked and loaded by reading
// it, never by taking it over, so every file there stays as it was and the
// state remains for the next open that may write. Nothing is saved or
// removed.
#pragma once

#include <cstdint>

#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/map_chunk_storage_ssd.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkStorageSSDReader : public CTarnixMapChunkStorageRAM {
public:
    CTarnixMapChunkStorageSSDReader(std::uint32_t chunkSize, std::uint32_t chunkCount) noexcept;

    // The chunk table, and the map-directory prefix the states are read
    // under. Codes as the SSD storage's Initialize.
    DWORD Initialize(const wchar_t* mapDirPrefix);

    // ERROR_ACCESS_DENIED: a read-only open writes no state.
    DWORD SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    // As the SSD storage's CheckState.
    DWORD CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                     std::uint64_t* deviceUid) override;
    // Replaces the content by the state file's chunks (codes as the SSD
    // storage's LoadState). On failure the storage is left empty.
    DWORD LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;

private:
    using CTarnixMapChunkStorageRAM::Initialize;
    static DWORD TakeChunk(void* context, std::uint32_t chunkNumber, const void* chunk);
    void UnmapAll();

    CTarnixMapChunkStorageSSD m_Saved;  // reads the state files only; opens no live file
};

}  // namespace CTarnixCoreOld::Tarnix
