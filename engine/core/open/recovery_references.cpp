// The page references and the hash database at open: every page the maps,
// the dumps and the lists name counted again, the log chain a later
// recovery may walk held, and the hash database restored from its dump or
// rebuilt from the maps.
#include <algorithm>

#include "engine/core/format/dump_weights.h"
#include "engine/core/log/log_reader.h"
#include "engine/core/open/hashdb_rebuild.h"
#include "engine/core/open/recovery.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

// The chain holds' walk's trace name, the replay walk's.
constexpr const char* kReplayWalk = "CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks";

// Pages past the log's end a hard restore still looks at: pages taken ahead
// of the log (flush contexts, the hash-database dump) may hold data.
constexpr std::uint64_t kHardRestoreScanMargin = 4096;

}  // namespace

DWORD CTarnixRecovery::RestoreReferencesAndHashDB() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::CreateEx");
    TN_CORE_LOG_STATE& s = m_State;
    for (std::uint32_t i = 0; m_Scope.DedupEnabled && s.LastHashDBPage != 0 && i < s.HashDBPages; ++i) {
        if (!m_Scope.Space->IsPagePresent(s.LastHashDBPage + i)) {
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
        m_Scope.DedupEnabled && (s.HashDBTimestamp < s.LastDataPageTimestamp || (!hasDump && dataWritten));
    if (hashDBOutdated || !m_Scope.DedupEnabled) {
        // Dump pages of an older state hold nothing this open uses: they
        // get no references and are free from now on.
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
    }
    if (s.LastPageMapTimestamp < s.LastDataPageTimestamp) {
        TN_WARNING("Page map is outdated. Partial (no dd) restore is needed\r\n");
    }
    DWORD error = RestorePageMap();
    if (error != ERROR_SUCCESS || !m_Scope.DedupEnabled) {
        TN_RETURN(error);
    }
    if (hashDBOutdated) {
        TN_WARNING("Hash database is outdated. Full restore is needed\r\n");
    }
    error = m_Host.OpenHashDB(nullptr);
    if (error != ERROR_SUCCESS && s.LastHashDBPage != 0) {
        // The dump does not read back (its pages were reused after an open
        // that crashed before naming a newer state): build it from the maps.
        TN_WARNING("Hash database dump does not read back (%u). Full restore is needed\r\n", error);
        for (std::uint32_t i = 0; i < s.HashDBPages; ++i) {
            m_Host.DereferenceLogPage(s.LastHashDBPage + i, TnDumpWeight(m_Scope.Geometry.BlocksPerPage, TN_DUMP_WEIGHT_HASH_DB));
        }
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
        s.HashDBTimestamp = 0;
        hashDBOutdated = true;
        error = m_Host.OpenHashDB(nullptr);
    }
    if (error == ERROR_SUCCESS && hashDBOutdated) {
        error = RestoreHashDBByMaps();
        if (error == ERROR_CANCELLED) {
            TN_RETURN(error);
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u Metadata creation failed. Switching to read-only mode.\r\n", error);
        m_Scope.Database->reset();
        SwitchToReadOnly();
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixRecovery::RestorePageMap() {
    const std::uint32_t nextPage = m_Scope.NextPageIndex;
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestorePageMapEx");
    TN_WARNING("Starting restoring Page map\r\n");
    // The counts are rebuilt from the maps, and no page-map dump holds a
    // count: the last one is not released again.
    m_State.LastPageMapPage = 0;
    m_State.PageMapPages = 0;
    const std::uint32_t blocksPerPage = m_Scope.Geometry.BlocksPerPage;
    DWORD error = m_Host.IncrementPageReferences(1, 1);
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.ReferenceAllEntries();
    }
    const auto referenceAll = [this, &error](const TN_CORE_MAP_LOCATION& location, std::uint32_t weight) {
        for (std::uint32_t page : location.Pages) {
            if (error != ERROR_SUCCESS || page == 0) {
                return;
            }
            error = m_Host.IncrementPageReferences(page, weight);
        }
    };
    referenceAll(*m_Scope.VMapLocation, TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_VIRTUAL_MAP));
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        referenceAll(lu.LastMapLocation, TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_LU_MAP));
        for (const auto& snapshot : lu.Snapshots) {
            referenceAll(snapshot->Location, TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP));
        }
    }
    const TN_CORE_LOG_STATE& s = m_State;
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && s.LastHashDBPage != 0 && i < s.HashDBPages; ++i) {
        error = m_Host.IncrementPageReferences(s.LastHashDBPage + i, TnDumpWeight(blocksPerPage, TN_DUMP_WEIGHT_HASH_DB));
    }
    if (error == ERROR_SUCCESS && s.LastSSListAddress.PageIndex != 0) {
        error = m_Host.IncrementPageReferences(s.LastSSListAddress.PageIndex, s.LastSSListBlocks);
    }
    if (error == ERROR_SUCCESS && s.LastLUListAddress.PageIndex != 0) {
        error = m_Host.IncrementPageReferences(s.LastLUListAddress.PageIndex, s.LastLUListBlocks);
    }
    if (error == ERROR_SUCCESS) {
        error = HoldLogChain();
    }
    if (error == ERROR_SUCCESS) {
        error = HoldFoundVirtualMapPages();
    }
    if (error == ERROR_SUCCESS) {
        error = m_Scope.Space->SetNextPageIndex(nextPage);
    }
    if (error == ERROR_SUCCESS) {
        // A page the maps need that is not in its file would read as zeros.
        error = m_Scope.Space->CheckUsedPagesPresent();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Scope.Space->SetReady();
    TN_WARNING("Page map restored\r\n");
    TN_RETURN(ERROR_SUCCESS);
}

std::uint64_t TnOldestLUDumpTimestamp(const TN_CORE_LU_TABLE& lus) {
    std::uint64_t oldest = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : lus) {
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

DWORD CTarnixRecovery::HoldLogChain() {
    const std::uint32_t end = m_Scope.NextPageIndex;
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::HoldLogChain", "%u", end);
    const TN_CORE_LOG_STATE& s = m_State;
    m_Host.SetPublishedLUDumpFloor(TnOldestLUDumpTimestamp(m_LUs));
    // Every page a recovery may start from, with its time stamp; the walk
    // starts at the oldest.
    struct Start {
        std::uint32_t Page;
        std::uint64_t Timestamp;
    };
    const auto [vmapPage, vmapTimestamp] =
        m_FoundVMapReplayStart.first != 0 ? m_FoundVMapReplayStart : m_Host.VirtualMapReplayStart();
    std::vector<Start> starts{{m_Scope.OpenSuperblock->LastPageWritten, m_Scope.OpenSuperblock->Timestamp},
                              {vmapPage, vmapTimestamp}};
    if (!TnLastDataPageOutlived(vmapTimestamp, s.LastDataPageTimestamp, TnOldestLUDumpTimestamp(m_LUs))) {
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
    CTarnixSpaceLogSource source(m_Scope.Space, m_Scope.DeviceId, m_Scope.Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Scope.Geometry, PageScanEnd());
    const DWORD error = reader.Walk(kReplayWalk, first, end, m_Scope.Geometry.BlockSize, [this](const TN_LOG_PAGE& page) {
        const DWORD error = m_Host.IncrementPageReferences(page.Index, 1);
        if (error == ERROR_SUCCESS) {
            m_Scope.ChainHolds->Hold(page.Index, page.Header.Timestamp);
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

DWORD CTarnixRecovery::HoldFoundVirtualMapPages() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::HoldLogChain");
    // Released with the span from that dump on: by the first superblock
    // whose recovery starts past it, the checkpoint's.
    const std::uint64_t timestamp = m_FoundVMapReplayStart.second;
    const std::uint32_t end = PageScanEnd();
    for (const std::uint32_t page : m_FoundVMapPages) {
        // Pages no space holds were lost before this open; a recovery from
        // that dump fails without them whatever this open does.
        if (page < 2 || page >= end || page == TnPageIndexCurrent || !m_Scope.Space->IsPagePresent(page)) {
            continue;
        }
        const DWORD error = m_Host.IncrementPageReferences(page, 1);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        m_Scope.ChainHolds->Hold(page, timestamp);
    }
    m_FoundVMapPages.clear();
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixRecovery::PageScanEnd() const {
    std::uint64_t end = m_Scope.SpacePageLimit;
    if (end == 0) {
        const TN_CORE_LOG_STATE& s = m_State;
        end = std::max({std::uint64_t{m_Scope.NextPageIndex}, std::uint64_t{m_Scope.LastPageWritten},
                        std::uint64_t{s.LastDataPage}}) +
              kHardRestoreScanMargin;
        // Once the volume filled, the log took freed pages again: older
        // pages may lie far past its end, up to the last segment file.
        std::uint64_t files = 0;
        auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_Scope.Space);
        if (space != nullptr && space->EndOfSegmentFiles(&files)) {
            end = std::max(end, files);
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, TnPageIndexCurrent));
}

DWORD CTarnixRecovery::RestoreHashDBByMaps() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreHashDBByMaps");
    TN_HASHDB_REBUILD_SCOPE scope;
    scope.LUs = &m_LUs;
    scope.VirtualMap = &m_VirtualMap;
    scope.HashReader = m_Scope.HashReader;
    scope.Database = m_Scope.Database;
    scope.Remake = [this](const TN_HASHDB_GEOMETRY& geometry) { return m_Host.OpenHashDB(&geometry); };
    scope.Progress = [this](std::uint64_t done, std::uint64_t total) {
        m_Host.ReportProgress(TN_CORE_PROGRESS_HASH_DB_REBUILD, done, total);
    };
    scope.Canceled = [this] { return m_Host.IsCanceled(); };
    CTarnixHashDBRebuild rebuild(scope);
    TN_RETURN(rebuild.Run());
}

}  // namespace CTarnixCoreOld
