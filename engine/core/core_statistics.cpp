// Statistics and memory use, the host's free-space monitor and the events a
// host reports through the engine.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <new>

#include "engine/core/core.h"
#include "engine/core/event_catalogue.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The kind of call the host's event callback receives for an event.
constexpr std::uint32_t kEventCallKind = 3;

void Store(std::uint64_t* out, std::uint64_t value) {
    if (out != nullptr) {
        *out = value;
    }
}

// The pages a map location names, up to its first 0.
std::uint64_t LocationPages(const TN_CORE_MAP_LOCATION& location) {
    const auto end = std::find(location.Pages.begin(), location.Pages.end(), 0u);
    return static_cast<std::uint64_t>(end - location.Pages.begin());
}

// The LBAs mapped in the LUs hosts write: snapshot LUs are read-only.
std::uint64_t WritableLUBlocks(const TN_CORE_LU_TABLE& lus) {
    std::uint64_t blocks = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : lus) {
        if (lu.Map && !lu.ReadOnly) {
            blocks += lu.Map->NumberOfOccupiedEntries();
        }
    }
    return blocks;
}

// The pages of the LUs' last map dumps (snapshot LUs have none of their own).
std::uint64_t LUDumpPages(const TN_CORE_LU_TABLE& lus) {
    std::uint64_t pages = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : lus) {
        if (lu.InUse && !lu.SnapshotLU) {
            pages += LocationPages(lu.LastMapLocation);
        }
    }
    return pages;
}

std::uint64_t SnapshotDumpPages(const TN_CORE_LU_TABLE& lus) {
    std::uint64_t pages = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : lus) {
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        for (const auto& snapshot : lu.Snapshots) {
            pages += LocationPages(snapshot->Location);
        }
    }
    return pages;
}

std::uint64_t LUMapBytes(const TN_CORE_LU_TABLE& lus) {
    std::uint64_t bytes = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : lus) {
        if (lu.Map) {
            bytes += lu.Map->GetCurrentlyUsedRAM();
        }
    }
    return bytes;
}

constexpr char kAttachSpaceMonitor[] = "CTarnixCoreOld::CTarnixCore::AttachSpaceMonitor";
constexpr char kDetachSpaceMonitor[] = "CTarnixCoreOld::CTarnixCore::DetachSpaceMonitor";

// The checks attaching and detaching share, traced under `name`: the host's
// monitor, an open device and a page space that takes monitors. `done` is
// "attached to" or "detached from".
DWORD SpaceMonitorFor(const char* name, const char* done, CTarnixSpace* space, ::TN_SPACE_MONITOR_CALLBACK monitor,
                      CTarnixSpaceMonitor** out) {
    const TnTraceName tnScope(name);
    if (monitor == nullptr) {
        TN_ERROR("Monitor is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    if (space == nullptr) {
        return ERROR_INVALID_STATE;  // no device open
    }
    *out = space->GetMonitor();
    if (*out == nullptr) {
        TN_ERROR("Space monitor cannot be %s device because this feature does not supported by device!\r\n", done);
        return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
}

struct FreeRecord {
    void operator()(void* record) const noexcept { std::free(record); }
};

}  // namespace

std::uint32_t CTarnixCore::QueryStatistics(std::uint64_t* virtualBlocks, std::uint64_t* luBlocks,
                                           std::uint64_t* pages, std::uint64_t* spaceKB,
                                           std::uint64_t* metadataKB) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixCore::QueryStatistics");
    if (!HasOpenedMaps()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    const std::uint64_t vlbas = m_VirtualMap.NumberOfOccupiedEntries();
    std::uint64_t lbas = 0;
    std::uint64_t dumpPages = 0;
    {
        CTarnixCriticalLock table(&m_LUTableLock);
        lbas = WritableLUBlocks(m_LUs);
        dumpPages += SnapshotDumpPages(m_LUs);
        // The map flushes move the dump locations under the core lock.
        CTarnixCriticalLock core(&m_CoreLock);
        dumpPages += LocationPages(m_VMapLocation) + LUDumpPages(m_LUs);
    }
    std::uint64_t usedPages = 0;
    DWORD error = m_pSpace->GetNumberOfUsedPages(&usedPages);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_SPACE_USAGE usage{};
    error = m_pSpace->QuerySpaceUsage(&usage);
    if (error != ERROR_SUCCESS && error != ERROR_CALL_NOT_IMPLEMENTED) {
        TN_RETURN(error);
    }
    // Every used page spends its first blocks on its header and descriptors.
    const std::uint64_t metadata =
        usedPages * m_Geometry.BlockSize * m_Geometry.FirstDataBlock / 1024 +
        std::uint64_t{m_Geometry.MapChunkSize} * m_VirtualMap.NumberOfChangedChunks() / 1024 +
        dumpPages * m_Geometry.PageSize / 1024;
    TN_WARNING("Returned VBLocks[%llu], LUBlocks[%llu], SSBLocks[%llu], Pages[%llu], Space [%llu], Metadata[%llu]\r\n",
               static_cast<ull>(vlbas), static_cast<ull>(lbas), 0ull, static_cast<ull>(usedPages),
               static_cast<ull>(usage.UsedKilobytes), static_cast<ull>(metadata));
    Store(virtualBlocks, vlbas);
    Store(luBlocks, lbas);
    Store(pages, usedPages);
    Store(spaceKB, usage.UsedKilobytes);
    Store(metadataKB, metadata);
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::QueryStatisticsEx(std::uint32_t* fragmentation) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::QueryStatisticsEx");
    if (fragmentation == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    std::uint64_t vlbas = 0;
    std::uint64_t lbas = 0;
    std::uint64_t pages = 0;
    std::uint64_t spaceKB = 0;
    std::uint64_t metadataKB = 0;
    DWORD error = static_cast<CTarnixCoreBase*>(this)->QueryStatistics(&vlbas, &lbas, &pages, &spaceKB, &metadataKB);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_INFO("Returned UniqueBlocks [%llu], OccupiedBlocks [%llu], OccupiedPages [%llu], OccupiedSpaceInKb[%llu] \r\n",
            static_cast<ull>(vlbas), static_cast<ull>(lbas), static_cast<ull>(pages), static_cast<ull>(spaceKB));
    std::uint32_t ratio = 0;
    error = m_pSpace->GetFragmentaionRation(vlbas * m_Geometry.BlockSize / 1024, metadataKB, &ratio);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *fragmentation = ratio;
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::GetMemoryUsage(std::uint64_t* virtualMapBytes, std::uint64_t* luMapBytes,
                                 std::uint64_t* flushBufferBytes) {
    std::uint64_t luBytes = 0;
    if (HasOpenedMaps()) {
        CTarnixCriticalLock table(&m_LUTableLock);
        luBytes = LUMapBytes(m_LUs);
    }
    Store(virtualMapBytes, m_VirtualMap.GetUsedRAM());
    Store(luMapBytes, luBytes);
    // Each flush context holds one page buffer.
    Store(flushBufferBytes, std::uint64_t{m_Geometry.PageSize} * TN_CORE_FLUSH_CONTEXTS);
}

std::uint32_t CTarnixCore::AttachSpaceMonitor(::TN_SPACE_MONITOR_CALLBACK monitor, void* userContext) {
    TN_TRACE_METHOD_ARGS(kAttachSpaceMonitor, "Monitor (0x%p), User context (0x%p)", reinterpret_cast<void*>(monitor),
                         userContext);
    CTarnixSpaceMonitor* space = nullptr;
    DWORD error = SpaceMonitorFor(kAttachSpaceMonitor, "attached to", m_pSpace.get(), monitor, &space);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = m_HostMonitor.Attach(space, monitor, userContext);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to attach the space monitor! Status (%u).\r\n", error);
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::DetachSpaceMonitor(::TN_SPACE_MONITOR_CALLBACK monitor) {
    TN_TRACE_METHOD_ARGS(kDetachSpaceMonitor, "Monitor (0x%p)", reinterpret_cast<void*>(monitor));
    CTarnixSpaceMonitor* space = nullptr;
    const DWORD found = SpaceMonitorFor(kDetachSpaceMonitor, "detached from", m_pSpace.get(), monitor, &space);
    if (found != ERROR_SUCCESS) {
        TN_RETURN(found);
    }
    // A refused detach (another monitor is attached) leaves the named one
    // unattached all the same: the host hears 0.
    const DWORD error = m_HostMonitor.Detach(space, monitor);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to detach the space monitor! Status (%u).\r\n", error);
    }
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::ReportEventA(std::uint16_t code, ...) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReportEventA");
    const TN_CORE_EVENT_CATALOGUE_ROW* row = TnFindEvent(code);
    if (row == nullptr) {
        TN_ERROR("Unknown event code %d!\n\r\n", static_cast<int>(code));
        return;
    }
    // The host receives the record on the C run-time heap, the arguments right behind it.
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(sizeof(TN_CORE_EVENT_RECORD) + sizeof(std::uint64_t) * row->ArgumentCount);
    std::unique_ptr<void, FreeRecord> memory(std::calloc(1, bytes));
    if (!memory) {
        TN_ERROR("Memory allocation error!\n\r\n");
        return;
    }
    auto* record = new (memory.get()) TN_CORE_EVENT_RECORD{};
    auto* arguments = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(memory.get()) + sizeof(*record));
    record->Code = code;
    record->Severity = row->Severity;
    record->Arguments = arguments;
    record->ArgumentCount = row->ArgumentCount;
    va_list list;
    // The code, the last named parameter, is a u16 and so promoted when
    // passed: the language leaves va_start over it undefined, while the
    // compilers we build with find the variable arguments from the calling
    // convention alone. The host interface fixes the signature.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(list, code);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    for (std::uint32_t i = 0; i < row->ArgumentCount; ++i) {
        arguments[i] = va_arg(list, std::uint64_t);
    }
    va_end(list);
    if (m_Host.EventCallback == nullptr) {
        return;
    }
    const std::uint32_t status = m_Host.EventCallback(this, kEventCallKind, record, bytes, 0, 0, 0);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Error reporting event to Vantle Plguin! Error code %d.\n\r\n", static_cast<int>(status));
    }
}

}  // namespace CTarnixCoreOld
