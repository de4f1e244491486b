// The LU flush, the queries and the device's read-only state.
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/core/io/request_admission.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
// Also the size of the user-data field in the dump page: user data at 215 plus 2048 bytes ends at
// the reserved field's 2263.
constexpr std::uint32_t kMaxFlushUserData = 2048;
// Fields of the LU-map dump page that FlushLU fills for the host.
constexpr std::uint32_t kFlushUserDataSize = 203;
// After the 4-byte size at 203: 203 + 4 = 207.
constexpr std::uint32_t kFlushHostValue = 207;
// After the 8-byte host value: 207 + 8 = 215.
constexpr std::uint32_t kFlushUserData = 215;
// Eight reserved bytes, zeroed as two 32-bit stores.
constexpr std::uint32_t kFlushReserved = 2263;

}  // namespace

// Adapts a flush completion to a sync event. Only the status is used, and the context must be a
// CTarnixCoreSyncEvent.
void CTarnixCore::CompleteSyncEvent(void* event, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                                    std::uint32_t, std::uint32_t) {
    static_cast<CTarnixCoreSyncEvent*>(event)->Complete(status);
}

// Validates the LU and the user data, then, under the core lock, flushes pending data, then the
// virtual map if it is dirty, then the LU's map. It stamps the host value and user data into the
// last page of that map dump. Finally it rebuilds the LU list and issues a second data flush that
// carries the host's callback.
std::uint32_t CTarnixCore::FlushLU(std::uint32_t lun, TN_CORE_FLUSH_CALLBACK callback, void* context,
                                   std::uint32_t* page, std::uint64_t hostValue, std::uint32_t userDataSize,
                                   const void* userData) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::FlushLU", "%u, 0x%p, 0x%p, %llu, %u, 0x%p", lun,
                           reinterpret_cast<void*>(callback), context, static_cast<ull>(hostValue), userDataSize,
                           userData);
    if (TnPresentLU(m_LUs, lun) == nullptr) {
        TN_ERROR("LU [%u] is not present\r\n", lun);
        TN_RETURN(ERROR_EMPTY);
    }
    // Snapshot LUs are refused like read-only ones.
    if (m_LUs[lun].ReadOnly || m_LUs[lun].SnapshotLU) {
        TN_ERROR("LU [%u] is read-only\r\n", lun);
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (userDataSize > kMaxFlushUserData) {
        TN_ERROR("UserDataSize [%u] is too big. Max size is [%u].\r\n", userDataSize, kMaxFlushUserData);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // userData may be null only when userDataSize is 0.
    if (userDataSize != 0 && userData == nullptr) {
        TN_ERROR("pUserData is NULL.\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Nothing can reach the log: the flush would never complete.
    if (!m_Working || !MetadataCanReachDisk()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // The core lock spans the whole flush. The data-flush lock is taken twice in separate scopes,
    // and UpdateSSLUListBuffer runs between them without it.
    CTarnixCriticalLock core(&m_CoreLock);
    DWORD error;
    {
        CTarnixCriticalLock flushing(&m_DataFlushLock);
        error = PrepareDataFlush();
        TN_CORE_FLUSH_CONTEXT* last = nullptr;
        if (error == ERROR_SUCCESS && m_VMapDirty) {
            error = PrepareVirtualMapFlush(&last);
            if (last != nullptr) {
                // Only the LU map's last page takes the host fields, so the virtual map's last
                // context is released at once.
                m_FlushContexts.Release(last);
                last = nullptr;
            }
        }
        std::uint32_t pages[8] = {};
        if (error == ERROR_SUCCESS) {
            error = PrepareMapFlush(static_cast<std::uint16_t>(lun), nullptr, pages, &last);
        }
        // The last context is released on failure too; the host fields are written only on
        // success.
        if (last != nullptr) {
            if (error == ERROR_SUCCESS) {
                if (page != nullptr) {
                    *page = last->Page;
                }
                std::uint8_t* buffer = last->Buffer;
                // The fields are stored little-endian at fixed offsets.
                TnStoreLe64(buffer + kFlushHostValue, hostValue);
                TnStoreLe32(buffer + kFlushReserved, 0);
                TnStoreLe32(buffer + kFlushReserved + 4, 0);
                // The size field and data are written only when there is user data.
                if (userDataSize != 0) {
                    TnStoreLe32(buffer + kFlushUserDataSize, userDataSize);
                    std::memcpy(buffer + kFlushUserData, userData, userDataSize);
                }
            }
            m_FlushContexts.Release(last);
        }
    }
    if (error == ERROR_SUCCESS) {
        error = UpdateSSLUListBuffer(false);
    }
    // The LU list naming the new dump goes out in the page after it; that
    // page's record and superblock end the flush, and the host hears then.
    if (error == ERROR_SUCCESS) {
        CTarnixCriticalLock flushing(&m_DataFlushLock);
        const TN_CORE_FLUSH_NOTICE notice{callback, context};
        error = PrepareDataFlush(&notice);
    }
    TN_RETURN(error);
}

// Runs FlushLU with a local event as the callback context and blocks until that event completes.
// The page is reported through a local, and the timestamp out-parameter is always set to 0.
std::uint32_t CTarnixCore::FlushLUSync(std::uint32_t lun, std::uint32_t* page, std::uint64_t hostValue,
                                       std::uint32_t userDataSize, const void* userData, std::uint64_t* timestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::FlushLUSync", "%u, 0x%p, %llu, %u, 0x%p", lun,
                           static_cast<void*>(page), static_cast<ull>(hostValue), userDataSize, userData);
    CTarnixCoreSyncEvent done;
    std::uint32_t written = 0;
    DWORD error = FlushLU(lun, &CTarnixCore::CompleteSyncEvent, &done, &written, hostValue, userDataSize, userData);
    // On an early failure no flush was started, so nothing waits.
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = done.Wait();
    TN_INFO("Returned Timestamp [%llu], MapCPPageIndex [%u]\r\n", 0ull, written);
    if (page != nullptr) {
        *page = written;
    }
    if (timestamp != nullptr) {
        *timestamp = 0;
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::Query(std::uint32_t lun, std::uint32_t* blockSize, std::uint64_t* sizeInBlocks,
                                 std::uint64_t* mappedBlocks, std::uint64_t* luId) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::Query", "%u", lun);
    // The table lock keeps the descriptor stable while it is read.
    CTarnixCriticalLock table(&m_LUTableLock);
    // An out-of-range or unused LUN gives ERROR_EMPTY, not an address error.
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

// Zeroes the whole record, then fills it from the open device. Version, Size, Existing, HashType
// and the queried/opened flags are fixed values. The bucket fields stay 0 unless a dedup database
// exists and its Query succeeds.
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
    // Stored inverted: 1 means dedup is off.
    out->DDDisabled = m_DedupEnabled ? 0 : 1;
    out->Defrag = m_DefragEnabled ? 1 : 0;
    out->DeviceId = m_DeviceId;
    out->VMapSize = m_Log.State.VMapEntries;
    return ERROR_SUCCESS;
}

// Lists in-use LUs in table order. Example: count 2 with LUs 0, 1 and 3 in use writes 0 and 1,
// then at LUN 2 returns early with *written = 2.
std::uint32_t CTarnixCore::GetLUList(TN_CORE_LU_LIST_ENTRY* entries, std::uint32_t count, std::uint32_t* written) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetLUList", "0x%p, %u, _", static_cast<void*>(entries),
                           count);
    // Null entries is allowed only with count 0.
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
        // The LUN is narrowed to 8 bits.
        entries[n].Lun = static_cast<std::uint8_t>(lun);
        entries[n].ReadOnly = lu.ReadOnly ? 1 : 0;
        ++n;
    }
    *written = n;
    TN_RETURN(ERROR_SUCCESS);
}

// Switching to read-only is always accepted. Switching back to read-write is refused on a device
// opened read-only or after a failed page write.
std::uint32_t CTarnixCore::SetReadonlyState(bool readOnly) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::SetReadonlyState", "%d", readOnly ? 1 : 0);
    if (!readOnly && m_ReadOnlyDevice) {
        TN_ERROR("This device cannot be set to read-write\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (!readOnly && m_FlushContexts.WriteFailure() != ERROR_SUCCESS) {
        // The log is broken at a failed page write: writing on would build on it.
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_ReadOnlyState = readOnly;
    TN_RETURN(ERROR_SUCCESS);
}

// Reads reference counters for count consecutive pages from firstPage, narrowing each to 16 bits.
// Example: firstPage 100 with count 8 gives next 108. The first failing read returns early:
// counters before it are filled, and next is not set.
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
