// The queries and the device's read-only state.
#include <cstring>

#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

std::uint32_t CTarnixCore::Query(std::uint32_t lun, std::uint32_t* blockSize, std::uint64_t* sizeInBlocks,
                                 std::uint64_t* mappedBlocks, std::uint64_t* luId) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::Query", "%u", lun);
    CTarnixCriticalLock table(&m_LUTableLock);
    if (lun >= m_LUs.size() || !m_LUs[lun].InUse) {
        TN_ERROR("LU [%u] is not present\r\n", lun);
        TN_RETURN(ERROR_EMPTY);
    }
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    const Tarnix::CTarnixSnapshotDiffContainer* map = lu.ReadMap();
    if (blockSize != nullptr) {
        *blockSize = m_Geometry.BlockSize;
    }
    if (sizeInBlocks != nullptr) {
        *sizeInBlocks = lu.SizeInBlocks;
    }
    if (mappedBlocks != nullptr) {
        *mappedBlocks = map != nullptr ? map->NumberOfOccupiedEntries() : 0;
    }
    if (luId != nullptr) {
        *luId = lu.LuId;
    }
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::QueryEx(TN_CORE_CREATE_PARAMETERS* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->Version = TN_CORE_CREATE_PARAMETERS_VERSION;
    out->Size = TN_CORE_CREATE_PARAMETERS_SIZE;
    out->Existing = 1;
    out->QueriedFlag = 1;
    out->HashType = 2;
    out->OpenedFlag = 1;
    out->BlockSize = m_Geometry.BlockSize;
    out->SizeInBlocks = m_LUs[0].SizeInBlocks;
    if (m_pDedupDB) {
        std::uint32_t bucketSize = 0;
        std::uint64_t buckets = 0;
        if (m_pDedupDB->Query(&bucketSize, &buckets) == ERROR_SUCCESS) {
            out->BucketSize = bucketSize;
            out->NumberOfBuckets = buckets;
        }
    }
    out->SparseMapChunkSize = m_Geometry.MapChunkSize;
    out->QueriedByte = 1;
    out->Threads = m_Host.Threads;
    out->Packets = m_Host.Packets;
    out->ReadOnly = m_ReadOnlyDevice ? 1 : 0;
    std::memcpy(out->HostData, m_HostData.data(), sizeof(out->HostData));
    out->HostValue1 = m_Host.HostValue1;
    out->HostValue2 = m_Host.HostValue2;
    out->ProgressCallback = m_Host.ProgressCallback;
    out->ProgressContext = m_Host.ProgressContext;
    out->PageSize = m_Geometry.PageSize;
    out->DDDisabled = m_DedupEnabled ? 0 : 1;
    out->Defrag = m_DefragEnabled ? 1 : 0;
    out->DeviceId = m_DeviceId;
    out->VMapSize = m_Log.State.VMapEntries;
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixCore::GetLUList(TN_CORE_LU_LIST_ENTRY* entries, std::uint32_t count, std::uint32_t* written) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetLUList", "0x%p, %u, _", static_cast<void*>(entries),
                           count);
    if (written == nullptr || (entries == nullptr && count != 0)) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    std::uint32_t n = 0;
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        // Full before the table's end: 4306, whether or not more LUs follow.
        if (n == count) {
            *written = n;
            TN_RETURN(ERROR_EMPTY);
        }
        const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse) {
            continue;
        }
        entries[n].SizeInBlocks = lu.SizeInBlocks;
        entries[n].Lun = static_cast<std::uint8_t>(lun);
        entries[n].ReadOnly = lu.ReadOnly ? 1 : 0;
        ++n;
    }
    *written = n;
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::SetReadonlyState(bool readOnly) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::SetReadonlyState", "%d", readOnly ? 1 : 0);
    if (!readOnly && m_ReadOnlyDevice) {
        TN_ERROR("This device cannot be set to read-write\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (!readOnly && m_LogWriter.WriteFailure() != ERROR_SUCCESS) {
        // The log is broken at a failed page write: writing on would build on it.
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_ReadOnlyState = readOnly;
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::GetNextPageMapBuffer(std::uint16_t* counters, std::uint32_t count, std::uint32_t firstPage,
                                                std::uint32_t* next) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetNextPageMapBuffer", "0x%p, %u, %u, _",
                           static_cast<void*>(counters), count, firstPage);
    if ((counters == nullptr && count != 0) || next == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!m_pSpace) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t counter = 0;
        const DWORD error = m_pSpace->GetPageReferenceCounter(firstPage + i, &counter);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        counters[i] = static_cast<std::uint16_t>(counter);
    }
    *next = firstPage + count;
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
