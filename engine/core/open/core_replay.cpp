// Bringing the maps back at open: from their dumps and saved state files
// when those are current, else by replaying the map chunks that log pages
// carry past the dumps (a lost page bridged, the chain held for later
// recoveries), or, with no usable virtual-map dump, rebuilt from every data page.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/log_page_reads.h"
#include "engine/core/log/log_reader.h"
#include "engine/core/open/map_replay.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The replay walk's trace name, also the chain holds' and the block tables'.
constexpr const char* kReplayWalk = "CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks";

// Pages past the log's end a hard restore still looks at: pages taken ahead
// of the log (flush contexts, the hash-database dump) may hold data.
constexpr std::uint64_t kHardRestoreScanMargin = 4096;

}  // namespace

DWORD CTarnixCore::ReadMapDump(std::uint32_t firstPage, CTarnixBuffer* dump, TN_CORE_MAP_LOCATION* location,
                               std::uint32_t* version) {
    return TnReadMapDump(m_pSpace.get(), m_Geometry, firstPage, dump, location, version);
}

DWORD CTarnixCore::LoadMapState(Tarnix::CTarnixMapContainerBase* map, std::uint32_t lun, std::uint32_t stateId,
                                std::uint64_t timestamp, std::uint32_t stage, std::uint32_t stages,
                                std::uint64_t* loadedTimestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::LoadMapState", "%u, %u, %llu", lun, stateId,
                           static_cast<ull>(timestamp));
    *loadedTimestamp = 0;
    Tarnix::CTarnixMapChunkStorage* storage = map->Storage();
    std::uint64_t savedTimestamp = 0;
    std::uint64_t savedDevice = 0;
    DWORD error = storage->CheckState(lun, stateId, &savedTimestamp, &savedDevice);
    if (error == ERROR_SUCCESS && savedTimestamp == timestamp && savedDevice == m_DeviceId) {
        TN_INFO("Storage TS [%llu] is correct\r\n", static_cast<ull>(savedTimestamp));
        error = storage->LoadState(lun, stateId, timestamp, m_DeviceId, nullptr, nullptr);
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
    if (!m_ReadOnlyDevice) {
        storage->RemoveSavedState(lun, stateId);
    }
    TN_RETURN(map->RestoreChunkStorageSimple(stage, stages));
}

DWORD CTarnixCore::RestoreReadOnlyMaps(std::uint32_t luStart, std::uint32_t vmapStart, std::uint32_t end, bool hard) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::RestoreReadOnlyMaps", "%u, %u, %u, %d", luStart, vmapStart,
                           end, hard ? 1 : 0);
    TN_WARNING("Opening last VMap at PI [%u]. Size [%llu]\r\n", m_Log.State.LastVMapDumpPage,
               static_cast<ull>(m_Log.State.VMapEntries));
    DWORD error;
    if (hard) {
        m_Log.State.LastVMapDumpPage = 0;
        m_Log.State.LastVMapDumpTimestamp = 0;
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            error = RestoreVirtualMapHard();
        }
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
    if (error == ERROR_SUCCESS) {
        TN_WARNING("Maps restore finished\r\n");
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::ParseNewReadOnlyMapChunks(std::uint32_t page, std::uint32_t end, bool virtualMap) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks", "%u, %u, %d", page, end,
                           virtualMap ? 1 : 0);
    CTarnixMapReplay replay(ReplayScope());
    const DWORD error = replay.Replay(page, end, virtualMap);
    m_LogPageLost = m_LogPageLost || replay.LostRecords();
    TN_RETURN(error);
}

TN_MAP_REPLAY_SCOPE CTarnixCore::ReplayScope() {
    TN_MAP_REPLAY_SCOPE scope;
    scope.Space = m_pSpace.get();
    scope.DeviceId = m_DeviceId;
    scope.Geometry = m_Geometry;
    scope.ScanEnd = PageScanEnd();
    scope.VMapDumpTimestamp = m_Log.State.LastVMapDumpTimestamp;
    scope.LUs = &m_LUs;
    scope.VirtualMap = &m_VirtualMap;
    return scope;
}

std::uint64_t CTarnixCore::OldestLUDumpTimestamp() const {
    std::uint64_t oldest = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        // A recovery replays an LU without a dump from the log's first page
        // (FindOutdatedMaps): every page stays until it has one.
        const std::uint64_t start = lu.LastMapLocation.Pages[0] != 0 ? lu.LastMapTimestamp : kTnWholeLogChainFloor;
        if (oldest == 0 || start < oldest) {
            oldest = start;
        }
    }
    return oldest;
}

DWORD CTarnixCore::HoldLogChain(std::uint32_t end) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::HoldLogChain", "%u", end);
    const TN_CORE_LOG_STATE& s = m_Log.State;
    m_ListStaging.SetPublishedLUDumpFloor(OldestLUDumpTimestamp());
    // Every page a recovery may start from, with its time stamp; the walk
    // starts at the oldest.
    struct Start {
        std::uint32_t Page;
        std::uint64_t Timestamp;
    };
    const auto [vmapPage, vmapTimestamp] = VirtualMapReplayStart();
    std::vector<Start> starts{{m_OpenSuperblock.LastPageWritten, m_OpenSuperblock.Timestamp},
                              {vmapPage, vmapTimestamp}};
    if (!TnLastDataPageOutlived(vmapTimestamp, s.LastDataPageTimestamp, OldestLUDumpTimestamp())) {
        starts.push_back({s.LastDataPage, s.LastDataPageTimestamp});
    }
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && !lu.SnapshotLU) {
            // Without a dump the LU is replayed from the log's first page.
            const bool dumped = lu.LastMapLocation.Pages[0] != 0;
            starts.push_back({dumped ? lu.LastMapLocation.Pages[0] : s.FirstPageIndex,
                              dumped ? lu.LastMapTimestamp : kTnWholeLogChainFloor});
        }
    }
    std::uint32_t first = 0;
    std::uint64_t oldest = 0;
    for (const Start& start : starts) {
        if (start.Page >= 2 && (first == 0 || start.Timestamp < oldest)) {
            first = start.Page;
            oldest = start.Timestamp;
        }
    }
    if (first == 0) {
        TN_RETURN(ERROR_SUCCESS);  // nothing written yet
    }
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Geometry, PageScanEnd());
    const DWORD error = reader.Walk(kReplayWalk, first, end, m_Geometry.BlockSize, [this](const TN_LOG_PAGE& page) {
        const DWORD error = IncrementPageReferences(page.Index, 1);
        if (error == ERROR_SUCCESS) {
            m_ChainHolds.Hold(page.Index, page.Header.Timestamp);
        }
        return error;
    });
    if (error != ERROR_INVALID_DATA) {
        TN_RETURN(error);
    }
    // A chain broken before this open (a device written before stub pages
    // were held): the maps opened whole from their dumps, so nothing is
    // lost yet, but a recovery could not walk from the old dumps. The open
    // dumps every map anew (as after a recovery), which moves every start
    // past the break.
    TN_ERROR("The log chain from page [%u] is broken: every map will be dumped again\r\n", first);
    m_LogChainBroken = true;
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::PageScanEnd() const {
    std::uint64_t end = m_Host.SpacePageLimit;
    if (end == 0) {
        const TN_CORE_LOG_STATE& s = m_Log.State;
        end = std::max({std::uint64_t{m_NextPageIndex}, std::uint64_t{m_LastPageWritten},
                        std::uint64_t{s.LastDataPage}}) +
              kHardRestoreScanMargin;
        // Once the volume filled, the log took freed pages again: older
        // pages may lie far past its end, up to the last segment file.
        std::uint64_t files = 0;
        auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
        if (space != nullptr && space->EndOfSegmentFiles(&files)) {
            end = std::max(end, files);
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, TnPageIndexCurrent));
}

DWORD CTarnixCore::RestoreVirtualMapHard() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard");
    TN_HASHDB_GEOMETRY buckets;
    if (m_DedupEnabled && TnHashDBGeometry(m_LUs[0].SizeInBlocks, &buckets) != ERROR_SUCCESS) {
        buckets.NumberOfBuckets = 0;
    }
    CTarnixMapReplay replay(ReplayScope());
    TN_RETURN(replay.RebuildVirtualMap(buckets.NumberOfBuckets, m_Log.NextTimestamp,
                                       [this](std::uint64_t done, std::uint64_t total) {
                                           ReportProgress(TN_CORE_PROGRESS_VMAP_HARD_RESTORE, done, total);
                                       }));
}

DWORD CTarnixCore::QueueRebuiltVirtualMapChunks() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::QueueRebuiltVirtualMapChunks");
    const auto k = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    for (std::uint32_t chunk = 0; chunk < m_VirtualMap.NumberOfChunks(); ++chunk) {
        std::int32_t reserve = k;
        DWORD error;
        {
            CTarnixCriticalLock core(&m_CoreLock);
            error = TryReserveEx(&reserve, k);
            if (error == ERROR_SUCCESS) {
                m_InFlight.Enter();
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        bool queued = false;
        error = m_VirtualMap.QueueStorageOnlyChunk(chunk, &reserve, &queued);
        if (reserve > 0) {
            m_PagePacker.RemoveBlocksReserveEx(reserve);
        }
        m_InFlight.Leave();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
