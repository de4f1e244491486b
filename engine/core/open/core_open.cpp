// The full open after the device's root and lists are read: the virtual
// map and the LU maps, the page reference counts, the hash database, then
// the engine's start.
#include <algorithm>

#include "engine/core/core.h"
#include "engine/core/format/dump_weights.h"
#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/map_chunk_storage_ssd_reader.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr const char* kCreateEx = "CTarnixCoreOld::CTarnixCore::CreateEx";
constexpr std::uint32_t kVMapEntryBytes = 12;
constexpr std::uint32_t kLUMapEntryBytes = 6;

std::uint32_t ChunksFor(std::uint64_t entries, std::uint32_t chunkSize, std::uint32_t entryBytes) {
    const std::uint64_t perChunk = chunkSize / entryBytes;
    return perChunk == 0 ? 0 : static_cast<std::uint32_t>((entries + perChunk - 1) / perChunk);
}

}  // namespace

DWORD CTarnixCore::OpenFully(TN_CORE_CREATE_PARAMETERS* p) {
    TN_TRACE_FAILURES(kCreateEx);
    ReportProgress(TN_CORE_PROGRESS_OPEN_STARTED, 0, 0);
    DWORD error;
    if (m_VMapOutdated || m_LUMapsOutdated || p->RebuildMaps == 1) {
        TN_WARNING("Maps are outdated\r\n");
        const std::uint32_t first = m_Log.State.FirstPageIndex;
        const std::uint32_t luStart = m_LUMapRestoreStart != 0 ? m_LUMapRestoreStart : first;
        const std::uint32_t vmapStart = m_Log.State.LastVMapDumpPage != 0 ? m_Log.State.LastVMapDumpPage : first;
        error = RestoreReadOnlyMaps(luStart, vmapStart, m_NextPageIndex, p->RebuildMaps == 1);
    } else {
        TN_INFO("Maps are up to date\r\n");
        TN_NOTICE("OpenVirtualMap begin\r\n");
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            TN_NOTICE("OpenVirtualMap completed\r\n");
            TN_NOTICE("OpenLUs begin\r\n");
            error = OpenLUs();
            TN_NOTICE("OpenLUs completed\r\n");
        }
    }
    if (error == ERROR_SUCCESS) {
        error = CheckNoLostMapChunks();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (m_LogPageLost && !m_ReadOnlyDevice) {
        // The maps miss what the lost page recorded: what they serve may be
        // older than what the host wrote, so nothing may build on it.
        TN_ERROR("A page of the log that recorded maps is lost. Switching to read-only mode.\r\n");
        SwitchToReadOnlyAtOpen();
    }
    error = m_VirtualMap.UpdateState();
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (error == ERROR_SUCCESS && lu.InUse && lu.Map) {
            error = lu.Map->UpdateState();
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    ReportProgress(TN_CORE_PROGRESS_MAPS_OPENED, 0, 0);
    TraceOpenCheck();
    if (!m_ReadOnlyDevice) {
        error = RestoreReferencesAndHashDB();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    if (m_pDedupDB) {
        // The host learns the database's geometry, rebuilt or restored.
        m_pDedupDB->Query(&p->BucketSize, &p->NumberOfBuckets);
    }
    p->ReadOnly = m_ReadOnlyDevice ? 1 : 0;
    const bool rebuilt = m_VMapOutdated || m_LUMapsOutdated || p->RebuildMaps == 1 || m_LogChainBroken;
    error = Initialize();
    if (error == ERROR_SUCCESS && rebuilt && !m_ReadOnlyState) {
        error = CheckpointAfterRecovery(p->RebuildMaps == 1);
        if (error == ERROR_DISK_FULL) {
            // The recovered maps serve every block; only their dumps found no
            // page. The device opens read-only rather than not at all: what
            // it acknowledged stays readable, and the log it was recovered
            // from stays as it is for an open with more room.
            TN_ERROR("No room for the maps' dumps after the recovery. Switching to read-only mode.\r\n");
            SwitchToReadOnly();
            error = ERROR_SUCCESS;
        }
    }
    p->ReadOnly = m_ReadOnlyState ? 1 : 0;
    TN_RETURN(error);
}

DWORD CTarnixCore::CheckpointAfterRecovery(bool hard) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::CheckpointAfterRecovery");
    if (hard) {
        const DWORD error = QueueRebuiltVirtualMapChunks();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    {
        CTarnixCriticalLock core(&m_CoreLock);
        m_VMapDirty = true;
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.MapChanged = lu.InUse && lu.Map != nullptr;
        }
    }
    // Every map dumped and the LU list naming the new dumps staged; the
    // superblock of the page that carries the list lets the log pages the
    // rebuild read go.
    DWORD error = PrepareWholeMapFlush(true);
    if (error == ERROR_SUCCESS) {
        error = FlushOpenPageAndWait();
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::RestoreReferencesAndHashDB() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::CreateEx");
    TN_CORE_LOG_STATE& s = m_Log.State;
    for (std::uint32_t i = 0; m_DedupEnabled && s.LastHashDBPage != 0 && i < s.HashDBPages; ++i) {
        if (!m_pSpace->IsPagePresent(s.LastHashDBPage + i)) {
            // Its segment file is gone or cut: the database is a cache of
            // the maps and is built from them instead.
            TN_WARNING("Hash database dump page [%u] is missing. Full restore is needed\r\n", s.LastHashDBPage + i);
            s.LastHashDBPage = 0;
            s.HashDBPages = 0;
            s.HashDBTimestamp = 0;
        }
    }
    // Without a dump (a session that could not write one, or dropped an
    // unreadable one) the maps are the only record of the counts once data
    // was written: an empty database would free a shared block at its first
    // overwrite.
    const bool hasDump = s.LastHashDBPage != 0 && s.HashDBPages != 0;
    const bool dataWritten = s.LastDataPageTimestamp != 0;
    bool hashDBOutdated =
        m_DedupEnabled && (s.HashDBTimestamp < s.LastDataPageTimestamp || (!hasDump && dataWritten));
    if (hashDBOutdated || !m_DedupEnabled) {
        // Dump pages of an older state hold nothing this open uses: they
        // get no references and are free from now on.
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
    }
    if (s.LastPageMapTimestamp < s.LastDataPageTimestamp) {
        TN_WARNING("Page map is outdated. Partial (no dd) restore is needed\r\n");
    }
    DWORD error = RestorePageMapEx(m_NextPageIndex);
    if (error != ERROR_SUCCESS || !m_DedupEnabled) {
        TN_RETURN(error);
    }
    if (hashDBOutdated) {
        TN_WARNING("Hash database is outdated. Full restore is needed\r\n");
    }
    error = OpenHashDB();
    if (error != ERROR_SUCCESS && s.LastHashDBPage != 0) {
        // The dump does not read back (its pages were reused after an open
        // that crashed before naming a newer state): build it from the maps.
        TN_WARNING("Hash database dump does not read back (%u). Full restore is needed\r\n", error);
        for (std::uint32_t i = 0; i < s.HashDBPages; ++i) {
            DereferenceLogPage(s.LastHashDBPage + i, TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_HASH_DB));
        }
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
        s.HashDBTimestamp = 0;
        hashDBOutdated = true;
        error = OpenHashDB();
    }
    if (error == ERROR_SUCCESS && hashDBOutdated) {
        error = RestoreHashDBByMaps();
        if (error == ERROR_CANCELLED) {
            TN_RETURN(error);
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u Metadata creation failed. Switching to read-only mode.\r\n", error);
        m_pDedupDB.reset();
        SwitchToReadOnlyAtOpen();
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::CheckNoLostMapChunks() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::CheckNoLostMapChunks");
    std::size_t lost = m_VirtualMap.LostChunkCount();
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        lost += lu.Map ? lu.Map->LostChunkCount() : 0;
        for (const auto& snapshot : lu.Snapshots) {
            lost += snapshot->ReadOnlyMap ? snapshot->ReadOnlyMap->LostChunkCount() : 0;
        }
    }
    if (lost != 0) {
        // What those chunks mapped would read as zeros.
        TN_ERROR("[%zu] map chunks lie in pages that are gone or damaged, and the log holds no newer copy\r\n", lost);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::SwitchToReadOnlyAtOpen() {
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        lu.ReadOnly = lu.InUse || lu.ReadOnly;
    }
    m_ReadOnlyDevice = true;
}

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

void CTarnixCore::TraceOpenCheck() {
    const TnTraceName tnScope(kCreateEx);
    // The maps' own walks, which touch only what the open loaded; reading
    // every entry's page (InternalCheck's last step) would make the open
    // read every data page's table.
    if (CheckOpenMaps(false)) {
        TN_INFO("Internal check of the opened maps passed\r\n");
    } else {
        TN_ERROR("Internal check of the opened maps found faults\r\n");
    }
}

DWORD CTarnixCore::OpenVirtualMap() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::OpenVirtualMap");
    const std::uint64_t entries = m_Log.State.VMapEntries;
    std::unique_ptr<Tarnix::CTarnixMapChunkStorage> storage;
    DWORD error = MakeChunkStorage(ChunksFor(entries, m_Geometry.MapChunkSize, kVMapEntryBytes), &storage);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The map owns its storage from here on, also on failure.
    error = m_VirtualMap.Create(this, storage.release(), &m_ChunkPool, m_Geometry.MapChunkSize,
                                static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk), entries);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const std::uint32_t dumpPage = m_Log.State.LastVMapDumpPage;
    if (dumpPage == 0) {
        TN_RETURN(ERROR_SUCCESS);  // an empty map
    }
    TN_WARNING("Loading VMap dump buffer at PI [%u]\r\n", dumpPage);
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    error = ReadMapDump(dumpPage, &dump, &m_VMapLocation, &version);
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.LoadChunkMap(dump.Bytes(), static_cast<std::uint32_t>(dump.Size()), version);
    }
    if (error == ERROR_SUCCESS) {
        error = LoadMapState(&m_VirtualMap, Tarnix::TN_MAP_VIRTUAL_LUN, 0, m_Log.State.LastVMapDumpTimestamp, 0, 1,
                             &m_VMapFullDumpTimestamp);
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::OpenMapFromDump(std::uint32_t lun, std::uint64_t sizeInBlocks,
                                   Tarnix::CTarnixSnapshotDiffContainer* base, std::uint32_t stateId,
                                   std::uint64_t timestamp, TN_CORE_MAP_LOCATION* location, std::uint32_t stage,
                                   std::uint32_t stages, std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out) {
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> map;
    DWORD error = MakeLUMap(lun, sizeInBlocks, &map, base);
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    if (error == ERROR_SUCCESS) {
        error = ReadMapDump(location->Pages[0], &dump, location, &version);
    }
    if (error == ERROR_SUCCESS) {
        error = map->LoadDumpOnly(&dump, version);
    }
    std::uint64_t loaded = 0;
    if (error == ERROR_SUCCESS) {
        error = LoadMapState(map.get(), lun, stateId, timestamp, stage, stages, &loaded);
    }
    if (error == ERROR_SUCCESS) {
        *out = std::move(map);
    }
    return error;
}

// Each LU's chain is built from its oldest snapshot up: every map's base is
// the map before it, and the LU's own map sits on its newest snapshot.
DWORD CTarnixCore::OpenLUs() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::OpenLUs");
    std::uint32_t stages = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        stages += lu.InUse ? 1 + static_cast<std::uint32_t>(lu.Snapshots.size()) : 0;
    }
    std::uint32_t stage = 0;
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse) {
            continue;
        }
        Tarnix::CTarnixSnapshotDiffContainer* base = nullptr;
        for (const auto& snapshot : lu.Snapshots) {
            TN_WARNING("Opening Snapshot from LUN [%u] at PI [%u]\r\n", lun, snapshot->PageIndex);
            const std::uint64_t size = snapshot->MapSizeInBlocks != 0 ? snapshot->MapSizeInBlocks : lu.SizeInBlocks.load();
            std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> map;
            const DWORD error = OpenMapFromDump(lun, size, base, snapshot->Uid, snapshot->Timestamp,
                                                &snapshot->Location, stage++, stages, &map);
            if (error != ERROR_SUCCESS) {
                TN_RETURN(error);
            }
            map->SetReadOnly(true);
            snapshot->ReadOnlyMap = std::move(map);
            base = snapshot->ReadOnlyMap.get();
            TN_WARNING("Snapshot from LUN [%u] at PI [%u] opened\r\n", lun, snapshot->PageIndex);
        }
        const TN_CORE_SNAPSHOT_DESCRIPTOR* newest = lu.Snapshots.empty() ? nullptr : lu.Snapshots.back().get();
        std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> map;
        DWORD error;
        if (lu.LastMapLocation.Pages[0] == 0) {
            error = MakeLUMap(lun, lu.SizeInBlocks, &map, base);  // an LU never dumped: empty
        } else if (newest != nullptr && (lu.LastMapLocation.Pages[0] == newest->PageIndex ||
                                         lu.LastMapTimestamp == newest->Timestamp)) {
            TN_INFO("Current LU Map (TS[%llu] PI[%u]) have no differences from last snapshot (TS[%llu] PI[%u])\r\n",
                    static_cast<unsigned long long>(lu.LastMapTimestamp), lu.LastMapLocation.Pages[0],
                    static_cast<unsigned long long>(newest->Timestamp), newest->PageIndex);
            lu.LastMapTimestamp = newest->Timestamp;
            lu.LastMapLocation = newest->Location;
            error = MakeLUMap(lun, lu.SizeInBlocks, &map, base);
            ++stage;
        } else {
            TN_WARNING("Opening LUN [%u] at PI [%u]\r\n", lun, lu.LastMapLocation.Pages[0]);
            error = OpenMapFromDump(lun, lu.SizeInBlocks, base, 0, lu.LastMapTimestamp, &lu.LastMapLocation,
                                    stage++, stages, &map);
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        lu.Map = std::move(map);
        lu.LoadedMapTimestamp = lu.LastMapLocation.Pages[0] != 0 ? lu.LastMapTimestamp : 0;
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::RestorePageMapEx(std::uint32_t nextPage) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestorePageMapEx");
    TN_WARNING("Starting restoring Page map\r\n");
    // The counts are rebuilt from the maps, and no page-map dump holds a
    // count: the last one is not released again.
    m_Log.State.LastPageMapPage = 0;
    m_Log.State.PageMapPages = 0;
    const std::uint32_t k = m_Geometry.BlocksPerPage;
    DWORD error = IncrementPageReferences(1, 1);
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.ReferenceAllEntries();
    }
    const auto referenceAll = [this, &error](const TN_CORE_MAP_LOCATION& location, std::uint32_t weight) {
        for (std::uint32_t page : location.Pages) {
            if (error != ERROR_SUCCESS || page == 0) {
                return;
            }
            error = IncrementPageReferences(page, weight);
        }
    };
    referenceAll(m_VMapLocation, k + 5);
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        referenceAll(lu.LastMapLocation, k + 6);
        for (const auto& snapshot : lu.Snapshots) {
            referenceAll(snapshot->Location, k + 9);
        }
    }
    const TN_CORE_LOG_STATE& s = m_Log.State;
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && s.LastHashDBPage != 0 && i < s.HashDBPages; ++i) {
        error = IncrementPageReferences(s.LastHashDBPage + i, k + 8);
    }
    if (error == ERROR_SUCCESS && s.LastSSListAddress.PageIndex != 0) {
        error = IncrementPageReferences(s.LastSSListAddress.PageIndex, s.LastSSListBlocks);
    }
    if (error == ERROR_SUCCESS && s.LastLUListAddress.PageIndex != 0) {
        error = IncrementPageReferences(s.LastLUListAddress.PageIndex, s.LastLUListBlocks);
    }
    if (error == ERROR_SUCCESS) {
        error = HoldLogChain(nextPage);
    }
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->SetNextPageIndex(nextPage);
    }
    if (error == ERROR_SUCCESS) {
        // A page the maps need that is not in its file would read as zeros.
        error = m_pSpace->CheckUsedPagesPresent();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pSpace->SetReady();
    TN_WARNING("Page map restored\r\n");
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::OpenHashDB(const TN_HASHDB_GEOMETRY* geometry) {
    TN_CORE_LOG_STATE& s = m_Log.State;
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::OpenHashDB", "%llu, %u, %u",
                           static_cast<unsigned long long>(m_LUs[0].SizeInBlocks), s.LastHashDBPage, s.HashDBPages);
    TN_HASHDB_OPEN_PARAMETERS open;
    open.GetNewAddress = &CTarnixCoreMapCallbacks::GetNewVirtualLBA;
    open.GetNewAddressContext = static_cast<CTarnixCoreMapCallbacks*>(this);
    open.CheckFullHash = &CTarnixCoreMapCallbacks::CheckFullHash;
    open.CheckFullHashContext = static_cast<CTarnixCoreMapCallbacks*>(this);
    open.DevicePrefix = m_Files.DeviceBase().c_str();
    open.LUSizeInBlocks = m_LUs[0].SizeInBlocks;
    if (geometry != nullptr) {
        open.Geometry = *geometry;
    }
    open.Reader = m_pSpace.get();
    open.Pages = {s.LastHashDBPage, s.HashDBPages, m_Geometry.PageSize, m_Geometry.BlockSize};
    open.DeviceId = m_DeviceId;
    open.DumpTimestamp = s.HashDBTimestamp;
    const DWORD error = TnOpenHashDB(open, &m_pDedupDB);
    if (error == ERROR_SUCCESS && !TnHashDBHasDump(open)) {
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::RestoreHashDBByMaps() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
    TN_HASHDB_REBUILD_SCOPE scope;
    scope.LUs = &m_LUs;
    scope.VirtualMap = &m_VirtualMap;
    scope.HashReader = &m_HashReader;
    scope.Database = &m_pDedupDB;
    scope.Remake = [this](const TN_HASHDB_GEOMETRY& geometry) { return OpenHashDB(&geometry); };
    scope.Progress = [this](std::uint64_t done, std::uint64_t total) {
        ReportProgress(TN_CORE_PROGRESS_HASH_DB_REBUILD, done, total);
    };
    scope.Canceled = [this] { return IsCanceled(); };
    CTarnixHashDBRebuild rebuild(scope);
    TN_RETURN(rebuild.Run());
}

}  // namespace CTarnixCoreOld
