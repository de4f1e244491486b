// The recovery's decisions at open: which maps are outdated, and the maps
// opened, checked and their counters updated before the engine starts.
#include "engine/core/open/recovery.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
constexpr const char* kCreateEx = "CTarnixCoreOld::CTarnixCore::CreateEx";

const wchar_t* Text(const wchar_t* text) noexcept {
    return text != nullptr ? text : L"";
}

}  // namespace

CTarnixRecovery::CTarnixRecovery(CTarnixRecoveryHost* host, const TN_RECOVERY_SCOPE& scope) noexcept
    : m_Host(*host), m_Scope(scope), m_State(*scope.State), m_LUs(*scope.LUs), m_VirtualMap(*scope.VirtualMap) {}

void CTarnixRecovery::FindOutdatedMaps() {
    const TnTraceName tnScope(kCreateEx);
    const std::uint64_t lastData = m_State.LastDataPageTimestamp;
    std::uint64_t oldest = ~std::uint64_t{0};
    m_LUMapsOutdated = false;
    m_LUMapRestoreStart = m_State.LastDataPage;
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse || lu.LastMapTimestamp >= lastData) {
            continue;
        }
        TN_WARNING("Map at LU %u is outdated. Restore is needed\r\n", lun);
        lu.MapChanged = true;
        m_LUMapsOutdated = true;
        if (lu.LastMapTimestamp < oldest) {
            oldest = lu.LastMapTimestamp;
            m_LUMapRestoreStart = lu.LastMapLocation.Pages[0];
        }
    }
    m_VMapOutdated = m_State.LastVMapDumpTimestamp < lastData;
    const std::uint64_t vmapStart = m_Host.VirtualMapReplayStart().second;
    if (!m_LUMapsOutdated && TnLastDataPageOutlived(vmapStart, lastData, TnOldestLUDumpTimestamp(m_LUs))) {
        // The log may have let that page go: a hard restore replays the LU
        // maps from their oldest dump, past which nothing changed them.
        for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            if (lu.InUse && !lu.SnapshotLU && lu.LastMapTimestamp < oldest) {
                oldest = lu.LastMapTimestamp;
                m_LUMapRestoreStart = lu.LastMapLocation.Pages[0];
            }
        }
    }
}

void CTarnixRecovery::TraceOpenedHeader(const TN_CORE_CREATE_PARAMETERS& p, bool defrag) const {
    const TN_CORE_GEOMETRY& g = m_Scope.Geometry;
    TN_TRACE(TN_TRACE_ERROR,
             "Opened header of Vantle device:\n\tDirectory: %ls\n\tPrefix: %ls\n\tRead-only: %u\n\tBlock size: "
             "%u\n\tMap chunk size: %u\n\tVMap size: %llu\n\tPage size: %u\n\tDD used: %u\n\tDefrag used: %u\n\tVMap "
             "outdated: %u\n\tLUMaps outdated: %u\n",
             Text(p.Directory), Text(p.Prefix), static_cast<unsigned>(*m_Scope.ReadOnly), g.BlockSize,
             g.BlockSize * g.BlocksPerMapChunk, static_cast<ull>(m_State.VMapEntries), g.PageSize,
             static_cast<unsigned>(m_Scope.DedupEnabled), static_cast<unsigned>(defrag),
             static_cast<unsigned>(m_VMapOutdated), static_cast<unsigned>(m_LUMapsOutdated));
}

DWORD CTarnixRecovery::OpenMaps(bool rebuild) {
    TN_TRACE_FAILURES(kCreateEx);
    DWORD error;
    if (m_VMapOutdated || m_LUMapsOutdated || rebuild) {
        TN_WARNING("Maps are outdated\r\n");
        const std::uint32_t first = m_State.FirstPageIndex;
        const std::uint32_t luStart = m_LUMapRestoreStart != 0 ? m_LUMapRestoreStart : first;
        const std::uint32_t vmapStart = m_State.LastVMapDumpPage != 0 ? m_State.LastVMapDumpPage : first;
        error = RestoreReadOnlyMaps(luStart, vmapStart, m_Scope.NextPageIndex, rebuild);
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
    if (m_LogPageLost && !*m_Scope.ReadOnly) {
        // The maps miss what the lost page recorded: what they serve may be
        // older than what the host wrote, so nothing may build on it.
        TN_ERROR("A page of the log that recorded maps is lost. Switching to read-only mode.\r\n");
        SwitchToReadOnly();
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
    m_Host.ReportProgress(TN_CORE_PROGRESS_MAPS_OPENED, 0, 0);
    TraceOpenCheck();
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixRecovery::CheckNoLostMapChunks() {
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

void CTarnixRecovery::SwitchToReadOnly() {
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        lu.ReadOnly = lu.InUse || lu.ReadOnly;
    }
    *m_Scope.ReadOnly = true;
}

void CTarnixRecovery::TraceOpenCheck() {
    const TnTraceName tnScope(kCreateEx);
    // The maps' own walks, which touch only what the open loaded; reading
    // every entry's page (InternalCheck's last step) would make the open
    // read every data page's table.
    if (m_Host.CheckOpenMaps(false)) {
        TN_INFO("Internal check of the opened maps passed\r\n");
    } else {
        TN_ERROR("Internal check of the opened maps found faults\r\n");
    }
}

}  // namespace CTarnixCoreOld
