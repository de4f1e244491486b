// The LU flush: the LU's map dumped into the log with the host's value and
// data in its dump page, then the LU list naming the dump in the page after
// it; the host hears once that page is recorded, and is told the dump's last
// page and its time stamp (the page that holds its value and data).
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/io/request_admission.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
constexpr std::uint32_t kMaxFlushUserData = 2048;
// Fields of the LU-map dump page that FlushLU fills for the host.
constexpr std::uint32_t kFlushUserDataSize = 203;
constexpr std::uint32_t kFlushHostValue = 207;
constexpr std::uint32_t kFlushUserData = 215;
constexpr std::uint32_t kFlushReserved = 2263;

// What FlushLUSync waits for: the flush's end, with the page and time stamp
// its callback names. Both are stored before the event completes, so the
// waiter reads them once Wait returns.
struct FlushSyncCompletion {
    CTarnixCoreSyncEvent Done;
    std::uint64_t Timestamp = 0;
    std::uint32_t Page = 0;

    static void Complete(void* context, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t timestamp,
                         std::uint32_t page, std::uint32_t) {
        auto* self = static_cast<FlushSyncCompletion*>(context);
        self->Timestamp = timestamp;
        self->Page = page;
        self->Done.Complete(status);
    }
};

}  // namespace

void CTarnixCore::CompleteSyncEvent(void* event, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t,
                                    std::uint32_t, std::uint32_t) {
    static_cast<CTarnixCoreSyncEvent*>(event)->Complete(status);
}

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
    if (m_LUs[lun].ReadOnly || m_LUs[lun].SnapshotLU) {
        TN_ERROR("LU [%u] is read-only\r\n", lun);
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (userDataSize > kMaxFlushUserData) {
        TN_ERROR("UserDataSize [%u] is too big. Max size is [%u].\r\n", userDataSize, kMaxFlushUserData);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (userDataSize != 0 && userData == nullptr) {
        TN_ERROR("pUserData is NULL.\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Nothing can reach the log: the flush would never complete.
    if (!m_Working || !MetadataCanReachDisk()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    CTarnixCriticalLock core(&m_CoreLock);
    DWORD error;
    TN_CORE_FLUSH_NOTICE notice{callback, context};
    {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        error = PrepareDataFlush();
        TN_CORE_FLUSH_CONTEXT* last = nullptr;
        if (error == ERROR_SUCCESS && m_VMapDirty) {
            error = PrepareVirtualMapFlush(&last);
            if (last != nullptr) {
                m_LogWriter.Release(last);
                last = nullptr;
            }
        }
        std::uint32_t pages[8] = {};
        if (error == ERROR_SUCCESS) {
            error = PrepareMapFlush(static_cast<std::uint16_t>(lun), nullptr, pages, &last);
        }
        if (last != nullptr) {
            if (error == ERROR_SUCCESS) {
                notice.ReportedPage = last->Page;
                notice.ReportedTimestamp = last->Timestamp;
                if (page != nullptr) {
                    *page = last->Page;
                }
                std::uint8_t* buffer = last->Buffer;
                TnStoreLe64(buffer + kFlushHostValue, hostValue);
                TnStoreLe32(buffer + kFlushReserved, 0);
                TnStoreLe32(buffer + kFlushReserved + 4, 0);
                if (userDataSize != 0) {
                    TnStoreLe32(buffer + kFlushUserDataSize, userDataSize);
                    std::memcpy(buffer + kFlushUserData, userData, userDataSize);
                }
            }
            m_LogWriter.Release(last);
        }
    }
    if (error == ERROR_SUCCESS) {
        error = UpdateSSLUListBuffer(false);
    }
    // The LU list naming the new dump goes out in the page after it; that
    // page's record and superblock end the flush, and the host hears then,
    // of the dump's page.
    if (error == ERROR_SUCCESS) {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        error = PrepareDataFlush(&notice);
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::FlushLUSync(std::uint32_t lun, std::uint32_t* page, std::uint64_t hostValue,
                                       std::uint32_t userDataSize, const void* userData, std::uint64_t* timestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::FlushLUSync", "%u, 0x%p, %llu, %u, 0x%p", lun,
                           static_cast<void*>(page), static_cast<ull>(hostValue), userDataSize, userData);
    FlushSyncCompletion done;
    DWORD error = FlushLU(lun, &FlushSyncCompletion::Complete, &done, nullptr, hostValue, userDataSize, userData);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = done.Done.Wait();
    TN_INFO("Returned Timestamp [%llu], MapCPPageIndex [%u]\r\n", static_cast<ull>(done.Timestamp), done.Page);
    if (page != nullptr) {
        *page = done.Page;
    }
    if (timestamp != nullptr) {
        *timestamp = done.Timestamp;
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
