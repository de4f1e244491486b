// The full open after the device's root and lists are read: the recovery
// (open/recovery.h) opens the maps, the page references and the hash
// database; then the engine starts and, after a recovery, checkpoints.
#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr const char* kCreateEx = "CTarnixCoreOld::CTarnixCore::CreateEx";

}  // namespace

DWORD CTarnixCore::OpenFully(TN_CORE_CREATE_PARAMETERS* p, CTarnixRecovery* recovery) {
    TN_TRACE_FAILURES(kCreateEx);
    ReportProgress(TN_CORE_PROGRESS_OPEN_STARTED, 0, 0);
    const bool rebuild = p->RebuildMaps == 1;
    DWORD error = recovery->OpenMaps(rebuild);
    if (error == ERROR_SUCCESS && !m_ReadOnlyDevice) {
        error = recovery->RestoreReferencesAndHashDB();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (m_pDedupDB) {
        // The host learns the database's geometry, rebuilt or restored.
        m_pDedupDB->Query(&p->BucketSize, &p->NumberOfBuckets);
    }
    p->ReadOnly = m_ReadOnlyDevice ? 1 : 0;
    error = Initialize();
    if (error == ERROR_SUCCESS && recovery->Rebuilt(rebuild) && !m_ReadOnlyState) {
        error = CheckpointAfterRecovery(rebuild);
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
