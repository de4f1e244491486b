// The core's side of the recovery (open/recovery.h) and of the log's end
// (open/log_end.h): what it hands them, what it takes back, and the
// recovery host's answers that are not the core's elsewhere.
#include "engine/core/core.h"
#include "engine/core/open/log_end.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// Wraps the page space as a log source, seeds the search with the last page and timestamp known so
// far, and walks from start toward stop. The members change only when the walk succeeds.
DWORD CTarnixCore::FindLogEnd(std::uint32_t start, std::uint32_t stop) {
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    TN_LOG_END end{m_LastPageWritten, m_LastPageWrittenTimestamp, start};
    const DWORD error = TnFindLogEnd(&source, m_Geometry, start, stop, &m_Log, &end);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The one hand-off of the log's position the walk found.
    m_LastPageWritten = end.LastPage;
    m_LastPageWrittenTimestamp = end.LastTimestamp;
    m_NextPageIndex = end.NextPage;
    return ERROR_SUCCESS;
}

// Plain fields are copied as they stand now, so LastPageWritten and NextPageIndex reflect any
// prior FindLogEnd. Pointer fields let the recovery write straight into the core's own members.
TN_RECOVERY_SCOPE CTarnixCore::RecoveryScope() {
    TN_RECOVERY_SCOPE scope;
    scope.Space = m_pSpace.get();
    scope.DeviceId = m_DeviceId;
    scope.Geometry = m_Geometry;
    scope.State = &m_Log.State;
    scope.OpenSuperblock = &m_OpenSuperblock;
    scope.LastPageWritten = m_LastPageWritten;
    scope.NextPageIndex = m_NextPageIndex;
    scope.NextTimestamp = m_Log.NextTimestamp;
    scope.SpacePageLimit = m_Host.SpacePageLimit;
    scope.DedupEnabled = m_DedupEnabled;
    scope.CheckMode = m_Service.CheckMode();
    scope.ReadOnly = &m_ReadOnlyDevice;
    scope.Files = &m_Files;
    scope.LUs = &m_LUs;
    scope.SnapshotCount = &m_CurrentTotalNumberOfSnapshots;
    scope.VirtualMap = &m_VirtualMap;
    scope.VMapLocation = &m_VMapLocation;
    scope.VMapFullDumpTimestamp = &m_VMapFullDumpTimestamp;
    scope.ChainHolds = &m_ChainHolds;
    scope.HashReader = &m_HashReader;
    scope.Database = &m_pDedupDB;
    return scope;
}

std::uint64_t CTarnixCore::OldestLUDumpTimestamp() const {
    return TnOldestLUDumpTimestamp(m_LUs);
}

void CTarnixCore::SetPublishedLUDumpFloor(std::uint64_t timestamp) {
    m_ListStaging.SetPublishedLUDumpFloor(timestamp);
}

// Opens the dedup hash database. The core acts as its callback context for new addresses and
// full-hash checks, and its page position comes from the log state. A null geometry leaves the
// default-constructed one.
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
    // After a successful open, when the open parameters show no dump to load, the log state stops
    // naming hash-database pages.
    if (error == ERROR_SUCCESS && !TnHashDBHasDump(open)) {
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
