// A map on a chunk storage of its own: the storage kind follows the
// device's files (a map directory, state files beside the device, or RAM
// only for a check), for the LU maps and the virtual map alike.
#include "engine/core/core.h"
#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/map_chunk_storage_ssd_reader.h"

namespace CTarnixCoreOld {

namespace {

constexpr std::uint32_t kVMapEntryBytes = 12;
constexpr std::uint32_t kLUMapEntryBytes = 6;

std::uint32_t ChunksFor(std::uint64_t entries, std::uint32_t chunkSize, std::uint32_t entryBytes) {
    const std::uint64_t perChunk = chunkSize / entryBytes;
    return perChunk == 0 ? 0 : static_cast<std::uint32_t>((entries + perChunk - 1) / perChunk);
}

}  // namespace

DWORD CTarnixCore::MakeChunkStorage(std::uint32_t chunks, std::unique_ptr<Tarnix::CTarnixMapChunkStorage>* out) {
    const std::uint32_t chunkSize = m_Geometry.MapChunkSize;
    DWORD error;
    if (m_Service.CheckMode()) {
        // A check keeps every file as it is: no state file is read, removed or saved.
        auto storage = std::make_unique<Tarnix::CTarnixMapChunkStorageRAM>(chunkSize, chunks);
        error = storage->Initialize();
        *out = std::move(storage);
    } else if (!m_Files.MetadataPrefix().empty() && m_ReadOnlyDevice) {
        // Opened read-only: the map directory's state files are read, never
        // taken over, and no live map file is made there.
        auto storage = std::make_unique<Tarnix::CTarnixMapChunkStorageSSDReader>(chunkSize, chunks);
        error = storage->Initialize(m_Files.MetadataPrefix().c_str());
        *out = std::move(storage);
    } else if (!m_Files.MetadataPrefix().empty()) {
        auto storage = std::make_unique<Tarnix::CTarnixMapChunkStorageSSD>(chunkSize, chunks, m_Host.NumaSelector,
                                                                           m_Host.Affinity);
        error = storage->Initialize(m_Files.MetadataPrefix().c_str());
        *out = std::move(storage);
    } else {
        auto storage = std::make_unique<Tarnix::CTarnixMapChunkStorageRAMEx>(chunkSize, chunks);
        error = storage->Initialize(m_Files.DeviceBase().c_str());
        *out = std::move(storage);
    }
    return error;
}

DWORD CTarnixCore::MakeLUMap(std::uint32_t lun, std::uint64_t sizeInBlocks,
                             std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out,
                             Tarnix::CTarnixSnapshotDiffContainer* base) {
    std::unique_ptr<Tarnix::CTarnixMapChunkStorage> storage;
    DWORD error = MakeChunkStorage(ChunksFor(sizeInBlocks, m_Geometry.MapChunkSize, kLUMapEntryBytes), &storage);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    auto map = std::make_unique<Tarnix::CTarnixSnapshotDiffContainer>();
    // The map owns its storage from here on, also on failure.
    error = map->Create(this, storage.release(), &m_ChunkPool, static_cast<std::uint16_t>(lun),
                        m_Geometry.MapChunkSize, m_Geometry.BlocksPerMapChunk, sizeInBlocks,
                        m_Geometry.MaxMapDumpBytes, base);
    if (error == ERROR_SUCCESS) {
        *out = std::move(map);
    }
    return error;
}

DWORD CTarnixCore::CreateVirtualMap(std::uint64_t entries) {
    std::unique_ptr<Tarnix::CTarnixMapChunkStorage> storage;
    const DWORD error = MakeChunkStorage(ChunksFor(entries, m_Geometry.MapChunkSize, kVMapEntryBytes), &storage);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The map owns its storage from here on, also on failure.
    m_VirtualMap.FitRunsToPage(m_Geometry.DataSlots);
    return m_VirtualMap.Create(this, storage.release(), &m_ChunkPool, m_Geometry.MapChunkSize,
                               static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk), entries);
}

}  // namespace CTarnixCoreOld
