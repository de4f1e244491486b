// Bringing the maps back at open: from their dumps and saved state files
// when those are current, else by replaying the map chunks that log pages
// carry past the dumps (a lost page bridged), or, with no usable
// virtual-map dump, rebuilt from every data page.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/core/open/recovery.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

}  // namespace

DWORD CTarnixRecovery::OpenVirtualMap() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::OpenVirtualMap");
    DWORD error = m_Host.CreateVirtualMap(m_State.VMapEntries);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const std::uint32_t dumpPage = m_State.LastVMapDumpPage;
    if (dumpPage == 0) {
        TN_RETURN(ERROR_SUCCESS);  // an empty map
    }
    TN_WARNING("Loading VMap dump buffer at PI [%u]\r\n", dumpPage);
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    error = TnReadMapDump(m_Scope.Space, m_Scope.Geometry, dumpPage, &dump, m_Scope.VMapLocation, &version);
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.LoadChunkMap(dump.Bytes(), static_cast<std::uint32_t>(dump.Size()), version);
    }
    if (error == ERROR_SUCCESS) {
        error = LoadMapState(&m_VirtualMap, Tarnix::TN_MAP_VIRTUAL_LUN, 0, m_State.LastVMapDumpTimestamp, 0, 1,
                             m_Scope.VMapFullDumpTimestamp);
    }
    TN_RETURN(error);
}

DWORD CTarnixRecovery::OpenMapFromDump(std::uint32_t lun, std::uint64_t sizeInBlocks,
                                   Tarnix::CTarnixSnapshotDiffContainer* base, std::uint32_t stateId,
                                   std::uint64_t timestamp, TN_CORE_MAP_LOCATION* location, std::uint32_t stage,
                                   std::uint32_t stages, std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out) {
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> map;
    DWORD error = m_Host.MakeLUMap(lun, sizeInBlocks, &map, base);
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    if (error == ERROR_SUCCESS) {
        error = TnReadMapDump(m_Scope.Space, m_Scope.Geometry, location->Pages[0], &dump, location, &version);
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
DWORD CTarnixRecovery::OpenLUs() {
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
            error = m_Host.MakeLUMap(lun, lu.SizeInBlocks, &map, base);  // an LU never dumped: empty
        } else if (newest != nullptr && (lu.LastMapLocation.Pages[0] == newest->PageIndex ||
                                         lu.LastMapTimestamp == newest->Timestamp)) {
            TN_INFO("Current LU Map (TS[%llu] PI[%u]) have no differences from last snapshot (TS[%llu] PI[%u])\r\n",
                    static_cast<unsigned long long>(lu.LastMapTimestamp), lu.LastMapLocation.Pages[0],
                    static_cast<unsigned long long>(newest->Timestamp), newest->PageIndex);
            lu.LastMapTimestamp = newest->Timestamp;
            lu.LastMapLocation = newest->Location;
            error = m_Host.MakeLUMap(lun, lu.SizeInBlocks, &map, base);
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

DWORD CTarnixRecovery::LoadMapState(Tarnix::CTarnixMapContainerBase* map, std::uint32_t lun, std::uint32_t stateId,
                                std::uint64_t timestamp, std::uint32_t stage, std::uint32_t stages,
                                std::uint64_t* loadedTimestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::LoadMapState", "%u, %u, %llu", lun, stateId,
                           static_cast<ull>(timestamp));
    *loadedTimestamp = 0;
    Tarnix::CTarnixMapChunkStorage* storage = map->Storage();
    std::uint64_t savedTimestamp = 0;
    std::uint64_t savedDevice = 0;
    DWORD error = storage->CheckState(lun, stateId, &savedTimestamp, &savedDevice);
    if (error == ERROR_SUCCESS && savedTimestamp == timestamp && savedDevice == m_Scope.DeviceId) {
        TN_INFO("Storage TS [%llu] is correct\r\n", static_cast<ull>(savedTimestamp));
        error = storage->LoadState(lun, stateId, timestamp, m_Scope.DeviceId, nullptr, nullptr);
        if (error == ERROR_SUCCESS) {
            map->UpdateRestoredChunks();
            *loadedTimestamp = timestamp;
            TN_RETURN(ERROR_SUCCESS);
        }
        TN_ERROR("Full dump restore from file failed. Status [%u]\r\n", error);
    } else if (error == ERROR_SUCCESS) {
        TN_WARNING("Storage state TS [%llu] != map TS [%llu]\r\n", static_cast<ull>(savedTimestamp),
                   static_cast<ull>(timestamp));
    } else {
        TN_WARNING("Storage state check failed [%u]\r\n", error);
        if (map == &m_VirtualMap && LoadOldFullVirtualMap(timestamp) == ERROR_SUCCESS) {
            // The chunks the old file lacks come from the log.
            error = map->RestoreChunkStorageSimple(stage, stages);
            *loadedTimestamp = error == ERROR_SUCCESS ? timestamp : 0;
            TN_RETURN(error);
        }
    }
    // A state file that does not match is never used again; every chunk the
    // dump names is read from the log now, so a later save holds them all.
    // A read-only open changes no file: the next open that writes removes it.
    if (!*m_Scope.ReadOnly) {
        storage->RemoveSavedState(lun, stateId);
    }
    TN_RETURN(map->RestoreChunkStorageSimple(stage, stages));
}

DWORD CTarnixRecovery::RestoreReadOnlyMaps(std::uint32_t luStart, std::uint32_t vmapStart, std::uint32_t end, bool hard) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::RestoreReadOnlyMaps", "%u, %u, %u, %d", luStart, vmapStart,
                           end, hard ? 1 : 0);
    TN_WARNING("Opening last VMap at PI [%u]. Size [%llu]\r\n", m_State.LastVMapDumpPage,
               static_cast<ull>(m_State.VMapEntries));
    DWORD error;
    if (hard) {
        const std::uint32_t foundDump = m_State.LastVMapDumpPage;
        const std::uint64_t foundDumpTimestamp = m_State.LastVMapDumpTimestamp;
        m_FoundVMapReplayStart = m_Host.VirtualMapReplayStart();
        m_State.LastVMapDumpPage = 0;
        m_State.LastVMapDumpTimestamp = 0;
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            NameFoundVirtualMapPages(foundDump);
            error = RestoreVirtualMapHard();
        }
        // The log state goes on naming the found dump: every page and
        // superblock written before the rebuild's own dump carries it, and a
        // crash before that dump recovers from the found one, replaying the
        // rebuilt chunks the checkpoint wrote past it. With no dump named, a
        // recovery would replay the virtual map from the log's first page
        // only, and lose every chunk last written before it.
        m_State.LastVMapDumpPage = foundDump;
        m_State.LastVMapDumpTimestamp = foundDumpTimestamp;
    } else {
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            TN_WARNING("Start restoring Virtual map\r\n");
            error = ParseNewReadOnlyMapChunks(vmapStart, end, true);
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_WARNING("Virtual map restored. Opening LUs\r\n");
    error = OpenLUs();
    if (error == ERROR_SUCCESS) {
        TN_WARNING("Start restoring LU maps\r\n");
        error = ParseNewReadOnlyMapChunks(luStart, end, false);
    }
    if (error == ERROR_SUCCESS && hard) {
        error = EmptyUnnamedVirtualEntries();
    }
    if (error == ERROR_SUCCESS) {
        TN_WARNING("Maps restore finished\r\n");
    }
    TN_RETURN(error);
}

DWORD CTarnixRecovery::ParseNewReadOnlyMapChunks(std::uint32_t page, std::uint32_t end, bool virtualMap) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks", "%u, %u, %d", page, end,
                           virtualMap ? 1 : 0);
    CTarnixMapReplay replay(ReplayScope());
    const DWORD error = replay.Replay(page, end, virtualMap);
    m_LogPageLost = m_LogPageLost || replay.LostRecords();
    TN_RETURN(error);
}

TN_MAP_REPLAY_SCOPE CTarnixRecovery::ReplayScope() const {
    TN_MAP_REPLAY_SCOPE scope;
    scope.Space = m_Scope.Space;
    scope.DeviceId = m_Scope.DeviceId;
    scope.Geometry = m_Scope.Geometry;
    scope.ScanEnd = PageScanEnd();
    scope.VMapDumpTimestamp = m_State.LastVMapDumpTimestamp;
    scope.LUs = &m_LUs;
    scope.VirtualMap = &m_VirtualMap;
    return scope;
}

DWORD CTarnixRecovery::RestoreVirtualMapHard() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard");
    TN_HASHDB_GEOMETRY buckets;
    if (m_Scope.DedupEnabled && TnHashDBGeometry(m_LUs[0].SizeInBlocks, &buckets) != ERROR_SUCCESS) {
        buckets.NumberOfBuckets = 0;
    }
    CTarnixMapReplay replay(ReplayScope());
    TN_RETURN(replay.RebuildVirtualMap(buckets.NumberOfBuckets, m_Scope.NextTimestamp,
                                       [this](std::uint64_t done, std::uint64_t total) {
                                           m_Host.ReportProgress(TN_CORE_PROGRESS_VMAP_HARD_RESTORE, done, total);
                                       }));
}

void CTarnixRecovery::NameFoundVirtualMapPages(std::uint32_t dumpPage) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard");
    m_FoundVMapPages.clear();
    if (dumpPage == 0) {
        return;
    }
    CTarnixBuffer dump;
    TN_CORE_MAP_LOCATION location;
    std::uint32_t version = 0;
    Tarnix::CTarnixMapContainerVirtual::DumpedChunkLocations dumped;
    DWORD error = TnReadMapDump(m_Scope.Space, m_Scope.Geometry, dumpPage, &dump, &location, &version);
    if (error == ERROR_SUCCESS) {
        error = Tarnix::CTarnixMapContainerVirtual::ReadChunkLocations(
            dump.Bytes(), static_cast<std::uint32_t>(dump.Size()), version, m_VirtualMap.NumberOfChunks(), &dumped);
    }
    if (error != ERROR_SUCCESS) {
        // A recovery from it would fail just the same: nothing of it to keep.
        TN_WARNING("The virtual map's dump at PI [%u] does not read (%u): its pages are not held\r\n", dumpPage, error);
        return;
    }
    for (const std::uint32_t page : location.Pages) {
        if (page != 0) {
            m_FoundVMapPages.push_back(page);
        }
    }
    for (const auto& chunk : dumped.Chunks) {
        m_FoundVMapPages.push_back(chunk.Location.PageIndex);
    }
    std::sort(m_FoundVMapPages.begin(), m_FoundVMapPages.end());
    m_FoundVMapPages.erase(std::unique(m_FoundVMapPages.begin(), m_FoundVMapPages.end()), m_FoundVMapPages.end());
}

// A hard restore takes every block and map-chunk copy the data pages still
// hold, newest last, into the virtual map: also those replaced before the
// crash (an LU or snapshot map's chunk moves to a new VLBA with each change,
// an overwritten block's VLBA was emptied), whose pages had not been taken
// again. No map names them, so nothing would ever release them: each kept
// a page of the space for good, and a full space recovered this way got
// nothing back from a snapshot removal or an unmap. Only what the opened
// maps name stays; a map chunk that does not read ends the open (kept
// would be wrong, dropped could be a named block).
DWORD CTarnixRecovery::EmptyUnnamedVirtualEntries() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard");
    std::vector<bool> named(m_State.VMapEntries, false);
    const auto name = [&named](std::uint64_t vlba) {
        if (vlba < named.size()) {
            named[vlba] = true;
        }
    };
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || !lu.Map || lu.SnapshotLU) {
            continue;
        }
        DWORD error = lu.Map->NameHeldVlbas(name);
        for (std::size_t i = 0; error == ERROR_SUCCESS && i < lu.Snapshots.size(); ++i) {
            if (lu.Snapshots[i]->ReadOnlyMap) {
                error = lu.Snapshots[i]->ReadOnlyMap->NameHeldVlbas(name);
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    CTarnixBuffer scratch;
    DWORD error = scratch.Allocate(m_Scope.Geometry.MapChunkSize, false);
    std::uint64_t emptied = 0;
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.EmptyUnnamedEntries(named, &scratch, &emptied);
    }
    if (error == ERROR_SUCCESS && emptied != 0) {
        TN_WARNING("%llu VirtualLBAs no map names are emptied\r\n", static_cast<ull>(emptied));
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
