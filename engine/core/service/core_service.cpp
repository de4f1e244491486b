// Service mode: a device opened in the service state (CreateServiceMode, or
// CreateCheck in core_check.cpp) is examined page by page, its log position
// moved to an older or a later good page, and the superblocks pointed at a
// chosen page. Nothing here runs while the engine works; the opens at a page
// are in core_service_open.cpp.
#include <algorithm>
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/open/log_end.h"
#include "engine/core/log/map_dump_pages.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
// Trace names for the trace and return macros. ReadOtherSuperblock and ChooseServiceStartPage
// report under kCreateServiceMode because they run as steps of CreateServiceMode.
constexpr const char* kCreateServiceMode = "CTarnixCoreOld::CTarnixCore::CreateServiceMode";
constexpr const char* kGetServiceParameters = "CTarnixCoreOld::CTarnixCore::GetServiceParameters";
constexpr const char* kGetPageInfo = "CTarnixCoreOld::CTarnixCore::GetPageInfo";
constexpr const char* kDumpPageInfo = "CTarnixCoreOld::CTarnixCore::DumpPageInfo";
constexpr const char* kUpdateToPage = "CTarnixCoreOld::CTarnixCore::UpdateToPage";
constexpr const char* kServiceCheckRestore = "CTarnixCoreOld::CTarnixCore::ServiceCheckRestore";
constexpr const char* kServiceCheckSpace = "CTarnixCoreOld::CTarnixCore::ServiceCheckSpace";
constexpr const char* kServiceDumpVMap = "CTarnixCoreOld::CTarnixCore::ServiceDumpVMap";
constexpr const char* kServiceSearchLastPage = "CTarnixCoreOld::CTarnixCore::ServiceSearchLastPage";
constexpr const char* kSetSuperBlockToPage = "CTarnixCoreOld::CTarnixCore::SetSuperBlockToPage";
// The tolerance ServiceCheckRestore hands to ServiceSearchLastPage, so its walk from the oldest
// map page can pass over a run of bad pages before giving up.
constexpr std::uint32_t kRestoreSearchTolerance = 128;

// The smaller of two (page, time stamp) candidates; a page below 2 is none.
struct PageStamp {
    // Page 0 means no candidate has been taken yet, so the first valid page offered is taken
    // whatever its time stamp.
    std::uint32_t Page = 0;
    std::uint64_t Timestamp = 0;
    // Pages 0 and 1 are never taken. A later candidate replaces the held one only with a strictly
    // smaller stamp, so on a tie the first one stays. Example: TakeOlder(10, 50), then
    // TakeOlder(7, 40) gives (7, 40); a later TakeOlder(1, 5) changes nothing.
    void TakeOlder(std::uint32_t page, std::uint64_t timestamp) noexcept {
        if (page >= 2 && (Page == 0 || timestamp < Timestamp)) {
            Page = page;
            Timestamp = timestamp;
        }
    }
};

}  // namespace

// Checks a header against this device's id and block size; the header's format version is reported
// through version.
DWORD CTarnixCore::CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) {
    return TnCheckLogPageHeader(header, m_DeviceId, m_Geometry.BlockSize, version);
}

// Only the open page is refused; any other index is read raw from its offset for length bytes.
DWORD CTarnixCore::ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) {
    // Where reads are served from: a page the log writer still holds may not
    // be on disk yet (the open page has no bytes of its own).
    if (page == TnPageIndexCurrent) {
        return ERROR_INVALID_PARAMETER;
    }
    return PageReadRAW(page, offset, 0, 0, buffer, length);
}

// Moves the in-memory log to this page. The log state comes from the page's own header. The
// last-written and last-allocated pages both become this page, and the page index the log would
// use next is the header's Next field.
void CTarnixCore::MoveLogPosition(std::uint32_t page, const std::uint8_t* header) {
    const TN_CORE_PAGE_HEADER decoded = TN_CORE_PAGE_HEADER::Decode(header);
    m_Log.ParsePageHeader(page, header);
    // The consistency mark is reset so no earlier mark outlives the move.
    m_Log.State.LastConsistentPage = 0;
    m_Log.State.LastConsistentTimestamp = 0;
    m_LastPageWritten = page;
    m_LastPageWrittenTimestamp = decoded.Timestamp;
    m_LastAllocatedPage = page;
    m_NextPageIndex = decoded.Next;
}

// Reads the superblock copy that the superblock writer is not currently at. It succeeds only when
// that copy is consistent and carries the device header's id.
bool CTarnixCore::ReadOtherSuperblock(TN_CORE_SUPERBLOCK* other) {
    TN_TRACE_NAME(kCreateServiceMode);
    TN_CORE_DEVICE_HEADER header;
    if (ReadTaggedDeviceHeader(kCreateServiceMode, &header) != ERROR_SUCCESS) {
        return false;
    }
    // The writer's current offset identifies the copy that was opened.
    const std::uint64_t chosen = m_SuperblockWriter.CurrentOffset();
    const std::uint64_t offset =
        header.SuperblockOffset[0] == chosen ? header.SuperblockOffset[1] : header.SuperblockOffset[0];
    CTarnixBuffer copy;
    std::uint64_t timestamp = 0;
    // Both slots holding the same offset leaves no second copy. A copy reaching past the page size
    // cannot be read from page 1.
    if (offset == chosen || offset + TN_SUPERBLOCK_BYTES > m_Geometry.PageSize ||
        copy.Allocate(TN_SUPERBLOCK_BYTES, true) != ERROR_SUCCESS ||
        m_pSpace->ReadPage(1, copy.Data(), TN_SUPERBLOCK_BYTES, static_cast<std::uint32_t>(offset),
                           TN_SUPERBLOCK_BYTES, 0) != ERROR_SUCCESS ||
        !CheckSuperblockConsistency(copy.Bytes(), header.CoreVersion, &timestamp)) {
        return false;
    }
    *other = TN_CORE_SUPERBLOCK::Decode(copy.Bytes());
    return other->DeviceId == header.DeviceId;
}

// Takes the open superblock's last written page as the walk's start when it checks out. A value of
// 0 means no page was written, and NextPageIndex is used instead.
DWORD CTarnixCore::ChooseServiceStartPage(std::uint32_t* start) {
    TN_TRACE_NAME(kCreateServiceMode);
    const std::uint32_t chosen = m_OpenSuperblock.LastPageWritten;
    if (chosen == 0 || TnCheckLogPage(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize, chosen, nullptr) == ERROR_SUCCESS) {
        *start = chosen != 0 ? chosen : m_OpenSuperblock.NextPageIndex;
        return ERROR_SUCCESS;
    }
    // A repair tool must still open a device whose newer superblock names
    // a damaged page: the other copy names an older point of the log.
    TN_CORE_SUPERBLOCK other;
    if (!ReadOtherSuperblock(&other)) {
        TN_ERROR("One Superblock is inconsistent, and other points to inconsistent data (PI %u)\r\n", chosen);
        return ERROR_INVALID_DATA;
    }
    // The other copy is refused only if it names a written page that fails the check. A copy with
    // LastPageWritten 0 starts from its NextPageIndex unchecked.
    if (other.LastPageWritten != 0 && TnCheckLogPage(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize, other.LastPageWritten, nullptr) != ERROR_SUCCESS) {
        TN_ERROR("Both superblocks points to inconsistent data (PI %u, %u)\r\n", chosen, other.LastPageWritten);
        return ERROR_INVALID_DATA;
    }
    TN_WARNING("Page [%u] the superblock names is inconsistent; starting from the other superblock's page [%u]\r\n",
               chosen, other.LastPageWritten != 0 ? other.LastPageWritten : other.NextPageIndex);
    TnTraceSuperblock(other);
    // From here on the older copy replaces the opened one, so the log's time stamp and next page
    // index are taken from it too.
    TakeSuperblock(other);
    m_Log.LastTimestamp = other.Timestamp;
    m_NextPageIndex = other.NextPageIndex;
    *start = other.LastPageWritten != 0 ? other.LastPageWritten : other.NextPageIndex;
    return ERROR_SUCCESS;
}

// Service open. The device state is opened, a start page is chosen, the log end is found from it,
// and the LU and SS lists are loaded. A failure at any step returns its error.
std::uint32_t CTarnixCore::CreateServiceMode(TN_CORE_CREATE_PARAMETERS* params) {
    TN_TRACE_METHOD(kCreateServiceMode);
    DWORD error = OpenServiceState(kCreateServiceMode, params, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t start = 0;
    error = ChooseServiceStartPage(&start);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Reached only when the superblock in use has both LastPageWritten and NextPageIndex at 0.
    if (start == 0) {
        TN_ERROR("A logically impossible error.\r\n");
        TN_RETURN(ERROR_GEN_FAILURE);
    }
    // The superblock's own page is the walk's first (as at a normal open).
    m_Log.NextTimestamp = m_OpenSuperblock.Timestamp;
    error = FindLogEnd(start, 0);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Allocation resumes at the last page written, as FindLogEnd left it.
    m_LastAllocatedPage = m_LastPageWritten;
    // The service session keeps the newest stamp seen. OpenRWAtPageIndex reads it back through
    // NewestTimestamp.
    m_Service.NoteTimestamp(m_LastPageWrittenTimestamp);
    TN_WARNING("Core at [0x%p] checked successfully.\r\n", static_cast<void*>(static_cast<CTarnixCoreBase*>(this)));
    CTarnixRecovery recovery(this, RecoveryScope());
    error = recovery.LoadLUList();
    // The SS list is loaded only if the LU list loaded.
    if (error == ERROR_SUCCESS) {
        error = recovery.LoadSSList();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_SERVICE_PARAMETERS found{};
    // Its result is not checked. Because found starts zeroed and OldestLUMapPage is copied from
    // the caller's value, that page stays 0 when no LU is in use.
    GetServiceParameters(&found);
    // Written at error level so the results show at the lowest trace setting.
    TN_TRACE(TN_TRACE_ERROR,
             "Check results:\n\tData TS: %llu\n\tVirtual map TS: %llu\n\tThe least LU map TS: %llu\n\tPage map TS: "
             "%llu\n\tSS list TS: %llu\n\tLU list TS: %llu\n\tHash DB TS: %llu\n",
             static_cast<ull>(found.DataTimestamp), static_cast<ull>(found.VMapTimestamp),
             static_cast<ull>(found.OldestLUMapTimestamp), static_cast<ull>(found.PageMapTimestamp),
             static_cast<ull>(found.SSListTimestamp), static_cast<ull>(found.LUListTimestamp),
             static_cast<ull>(found.HashDBTimestamp));
    TN_RETURN(ERROR_SUCCESS);
}

// Builds a snapshot of where the log state names each map, list and data page. It fails unless the
// core is in the service state.
std::uint32_t CTarnixCore::GetServiceParameters(TN_CORE_SERVICE_PARAMETERS* out) {
    TN_TRACE_METHOD(kGetServiceParameters);
    if (out == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    const DWORD error = m_Service.RequireServiceState(kGetServiceParameters);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_LOG_STATE& s = m_Log.State;
    TN_CORE_SERVICE_PARAMETERS r{};
    r.Version = 2;
    r.Size = sizeof(TN_CORE_SERVICE_PARAMETERS);
    r.LastPageIndex = m_LastPageWritten;
    // The last stamp handed out: with NextTimestamp 101 this reports 100.
    r.LastTimestamp = m_Log.NextTimestamp - 1;
    r.LastDataPage = s.LastDataPage;
    r.DataTimestamp = s.LastDataPageTimestamp;
    // The page of the LU map with the smallest time stamp: not written without LUs.
    r.OldestLUMapPage = out->OldestLUMapPage;
    // Stays all ones when no LU is in use.
    r.OldestLUMapTimestamp = ~std::uint64_t{0};
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        // The strict comparison keeps the first LU in m_LUs order on equal stamps.
        if (lu.InUse && lu.LastMapTimestamp < r.OldestLUMapTimestamp) {
            r.OldestLUMapTimestamp = lu.LastMapTimestamp;
            r.OldestLUMapPage = lu.LastMapLocation.Pages[0];
        }
    }
    r.VMapPage = s.LastVMapDumpPage;
    r.VMapTimestamp = s.LastVMapDumpTimestamp;
    r.PageMapPage = s.LastPageMapPage;
    r.PageMapTimestamp = s.LastPageMapTimestamp;
    // Hash DB fields read 0 when deduplication is off, whatever the log state holds.
    r.HashDBPage = m_DedupEnabled ? s.LastHashDBPage : 0;
    r.HashDBTimestamp = m_DedupEnabled ? s.HashDBTimestamp : 0;
    r.SSListPage = s.LastSSListAddress.PageIndex;
    r.SSListTimestamp = s.LastSSListTimestamp;
    r.LUListPage = s.LastLUListAddress.PageIndex;
    r.LUListTimestamp = s.LastLUListTimestamp;
    *out = r;
    TN_RETURN(ERROR_SUCCESS);
}

// The common fields come from the decoded header. The rest are read little-endian at the fixed
// offsets in TnPageHeader, so a header changed on one side must be changed on the other.
std::uint32_t CTarnixCore::GetPageInfo(std::uint32_t pageIndex, TN_CORE_PAGE_INFO* out) {
    TN_TRACE_METHOD_ARGS(kGetPageInfo, "%u", pageIndex);
    if (out == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixBuffer block;
    DWORD error = m_Service.ReadServicePageHeader(kGetPageInfo, pageIndex, &block);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    namespace at = TnPageHeader;
    const std::uint8_t* h = block.Bytes();
    TN_CORE_PAGE_INFO r{};
    r.Version = 2;
    r.Size = sizeof(TN_CORE_PAGE_INFO);
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(h);
    r.Timestamp = header.Timestamp;
    r.Type = header.Type;
    r.Next = header.Next;
    r.Prev = header.Prev;
    r.LastDataPage = TnLoadLe32(h + at::kLastDataPage);
    r.LastDataTimestamp = TnLoadLe64(h + at::kLastDataTimestamp);
    r.VMapPage = TnLoadLe32(h + at::kVMapDumpPage);
    // Only 32 bits of the entry count are read from kVMapEntries.
    r.VMapSizeLow = TnLoadLe32(h + at::kVMapEntries);
    r.VMapTimestamp = TnLoadLe64(h + at::kVMapDumpTimestamp);
    r.PageMapPage = TnLoadLe32(h + at::kPageMapPage);
    r.PageMapBlocks = TnLoadLe32(h + at::kPageMapPages);
    r.PageMapTimestamp = TnLoadLe64(h + at::kPageMapTimestamp);
    r.HashDBPage = TnLoadLe32(h + at::kHashDBPage);
    r.HashDBPages = TnLoadLe32(h + at::kHashDBPages);
    r.HashDBTimestamp = TnLoadLe64(h + at::kHashDBTimestamp);
    r.SSListAddress = TnLoadLe64(h + at::kSSListAddress);
    r.SSListBlocks = TnLoadLe32(h + at::kSSListBlocks);
    r.SSListTimestamp = TnLoadLe64(h + at::kSSListTimestamp);
    r.LUListAddress = TnLoadLe64(h + at::kLUListAddress);
    r.LUListBlocks = TnLoadLe32(h + at::kLUListBlocks);
    r.LUListTimestamp = TnLoadLe64(h + at::kLUListTimestamp);
    *out = r;
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::DumpPageInfo(std::uint32_t pageIndex, bool verbose) {
    TN_TRACE_METHOD_ARGS(kDumpPageInfo, "%u, %d", pageIndex, verbose ? 1 : 0);
    const DWORD error = m_Service.RequireServiceState(kDumpPageInfo);
    TN_RETURN(error != ERROR_SUCCESS ? error : TracePageAt(pageIndex, verbose));
}

// The header is read and checked first, so an inconsistent page fails before the whole page is
// read. Only after that is the buffer refilled with the full page from offset 0 and traced.
DWORD CTarnixCore::TracePageAt(std::uint32_t pageIndex, bool verbose) {
    TN_TRACE_FAILURES_ARGS(kDumpPageInfo, "%u, %d", pageIndex, verbose ? 1 : 0);
    CTarnixBuffer page;
    std::uint32_t version = 0;
    DWORD error = m_Service.ReadCheckedHeader(pageIndex, &page, &version);
    if (error == ERROR_SUCCESS) {
        // The header buffer is dropped and the same object reused at full page size.
        page.Free();
        error = page.Allocate(m_Geometry.PageSize, true);
    }
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->ReadPage(pageIndex, page.Data(), page.Size(), 0, page.Size(), 0);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Log.TracePageHeader(page.Bytes(), m_Geometry.PageSize, m_Geometry.BlockSize, pageIndex, verbose,
                          static_cast<CTarnixPageTraceHooks*>(this));
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Moves the log position straight to the page without walking the pages before or after it.
std::uint32_t CTarnixCore::UpdateToPage(std::uint32_t pageIndex) {
    TN_TRACE_METHOD_ARGS(kUpdateToPage, "%u", pageIndex);
    CTarnixBuffer block;
    DWORD error = m_Service.ReadServicePageHeader(kUpdateToPage, pageIndex, &block);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Service.SetLogPosition(pageIndex, block.Bytes());
    TN_RETURN(ERROR_SUCCESS);
}

// Walks the log from startPage toward stopPage. Each good page is traced and becomes the log
// position, so the position ends at the last good page reached. This call needs no log writer,
// unlike the service-state checks elsewhere.
std::uint32_t CTarnixCore::ServiceSearchLastPage(std::uint32_t startPage, std::uint32_t stopPage,
                                                 std::uint32_t tolerance, bool verbose) {
    TN_TRACE_METHOD_ARGS(kServiceSearchLastPage, "%u, %u", startPage, stopPage);
    DWORD error = m_Service.RequireNoLogWriter(kServiceSearchLastPage);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Pages 0 and 1 cannot start a walk.
    if (startPage < 2) {
        TN_ERROR("NextPageIndex is 0 or 1\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    CTarnixServiceSession::ServiceWalk walk;
    error = m_Service.WalkServiceLog(
        kServiceSearchLastPage, startPage, stopPage, std::max<std::uint32_t>(tolerance, 1),
        [&](std::uint32_t page, const std::uint8_t* header) {
            TracePageAt(page, verbose);
            m_Service.SetLogPosition(page, header);
        },
        &walk);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // LastGood 0 means the walk took no page at all.
    if (walk.LastGood == 0) {
        // Not even the first page is good: the position stays where it was.
        TN_ERROR("No good page at [%u]\r\n", startPage);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    TN_ERROR("Device updated to the state at page [%u]\r\n", walk.LastGood);
    TN_RETURN(ERROR_SUCCESS);
}

// Finds the oldest map the recovery would replay from. It compares that map with the last data
// page, then searches forward from it for the last good page. lastPage receives the resulting last
// page written even when the search fails.
std::uint32_t CTarnixCore::ServiceCheckRestore(bool verbose, std::uint32_t* lastPage) {
    TN_TRACE_METHOD(kServiceCheckRestore);
    DWORD error = m_Service.RequireServiceState(kServiceCheckRestore);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_LOG_STATE& s = m_Log.State;
    TN_ERROR("Virtual map at PI [%u], TS[%llu]\r\n", s.LastVMapDumpPage, static_cast<ull>(s.LastVMapDumpTimestamp));
    // Starts from the virtual map dump.
    PageStamp candidate;
    if (s.LastVMapDumpPage != 0) {
        candidate = {s.LastVMapDumpPage, s.LastVMapDumpTimestamp};
    } else {
        // With no dump, the candidate is the first page at stamp 1. An LU map then replaces it
        // only with stamp 0, and the device reads up to date only if its data stamp is 0.
        candidate = {s.FirstPageIndex, 1};
    }
    const PAGE_ADDRESS list = s.LastLUListAddress;
    // Page 0 and the open page cannot hold a list to load, so the candidate stays at the virtual
    // map.
    if (list.PageIndex == 0 || list.PageIndex == TnPageIndexCurrent) {
        TN_ERROR("LU list address is invalid [%u:%u]\r\n", list.PageIndex, static_cast<unsigned>(list.Slot));
    } else {
        TN_ERROR("Loading LU list at [%u:%u]\r\n", list.PageIndex, static_cast<unsigned>(list.Slot));
        ClearLUs();
        CTarnixRecovery(this, RecoveryScope()).LoadLUList();  // what it could not read leaves the candidate as it is
        TraceLUList(list.PageIndex, list.Slot, s.LastLUListBlocks);
        for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            // LUs without a map page are skipped.
            if (lu.InUse && lu.LastMapLocation.Pages[0] != 0 && lu.LastMapTimestamp < candidate.Timestamp) {
                candidate = {lu.LastMapLocation.Pages[0], lu.LastMapTimestamp};
            }
        }
    }
    TN_ERROR("Last data page TS [%llu]. Least map TS [%llu]\r\n", static_cast<ull>(s.LastDataPageTimestamp),
             static_cast<ull>(candidate.Timestamp));
    // Data older than every map means no replay is needed. Example: data TS 90 and least map TS 95
    // is up to date; data TS 120 is outdated.
    if (s.LastDataPageTimestamp < candidate.Timestamp) {
        TN_ERROR("Device is up to date at page [%u]\r\n", m_LastPageWritten);
    } else {
        TN_ERROR("Device is outdated. Last valid map at page [%u] last page [%u]\r\n", candidate.Page,
                 m_LastPageWritten);
    }
    // Falls back to the last written page when the candidate is below 2, which
    // ServiceSearchLastPage would refuse.
    const std::uint32_t start = candidate.Page >= 2 ? candidate.Page : m_LastPageWritten;
    error = ServiceSearchLastPage(start, 0, kRestoreSearchTolerance, verbose);
    if (lastPage != nullptr) {
        *lastPage = m_LastPageWritten;
    }
    TN_RETURN(error);
}

// Walks from the oldest page a recovery could read to the last written page. It succeeds only if
// the end is reached with no bad page on the way.
std::uint32_t CTarnixCore::ServiceCheckSpace() {
    TN_TRACE_METHOD(kServiceCheckSpace);
    DWORD error = m_Service.RequireServiceState(kServiceCheckSpace, "mode");
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const std::uint32_t end = m_LastPageWritten;
    // With nothing written there is nothing to walk.
    if (end == 0) {
        TN_ERROR("Finished at page %u\r\n", 1u);
        TN_RETURN(ERROR_SUCCESS);  // nothing written yet
    }
    // The walk covers every page a recovery from this position may read:
    // from the oldest dump or data page the log state names to its end.
    ClearLUs();
    error = CTarnixRecovery(this, RecoveryScope()).LoadLUList();
    if (error != ERROR_SUCCESS) {
        // A failing list load is reported through the session's stored-data error mapping.
        TN_RETURN(CTarnixServiceSession::StoredDataError(error));
    }
    const TN_CORE_LOG_STATE& s = m_Log.State;
    PageStamp start;
    // The end page enters first, so when every other candidate is newer or missing, the walk
    // starts and stops at the end.
    start.TakeOlder(end, m_LastPageWrittenTimestamp);
    start.TakeOlder(s.LastVMapDumpPage, s.LastVMapDumpTimestamp);
    start.TakeOlder(s.LastDataPage, s.LastDataPageTimestamp);
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        // Snapshot LUs do not decide where the walk starts.
        if (lu.InUse && !lu.SnapshotLU) {
            start.TakeOlder(lu.LastMapLocation.Pages[0], lu.LastMapTimestamp);
        }
    }
    // Bad pages in a row beyond the distance walked cannot lead back to the end.
    const std::uint32_t distance = start.Page > end ? start.Page - end : end - start.Page;
    CTarnixServiceSession::ServiceWalk walk;
    error = m_Service.WalkServiceLog(
        kServiceCheckSpace, start.Page, end, distance + 2, [](std::uint32_t, const std::uint8_t*) {}, &walk);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Reaching the end after skipping bad pages still fails.
    const bool sound = walk.ReachedStop && walk.BadPages == 0;
    if (!walk.ReachedStop) {
        TN_ERROR("Pages from [%u] to [%u] are invalid\r\n", walk.LastGood, end);
    }
    TN_ERROR("Finished at page %u\r\n", end + 1);
    TN_RETURN(sound ? ERROR_SUCCESS : ERROR_INVALID_DATA);
}

// Needs only an opened device, not the service state.
std::uint32_t CTarnixCore::ServiceDumpVMap(std::uint32_t pageIndex, bool verbose) {
    TN_TRACE_FAILURES_ARGS(kServiceDumpVMap, "%u, %d", pageIndex, verbose ? 1 : 0);
    DWORD error = m_Service.RequireOpenedDevice(kServiceDumpVMap);
    if (error == ERROR_SUCCESS) {
        error = CheckVirtualMapDump(pageIndex, verbose);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Reads the virtual map dump that starts at the page and has its chunk map checked and traced.
// Only a failed dump read returns an error; what the check finds is reported through the callback
// and trace.
DWORD CTarnixCore::CheckVirtualMapDump(std::uint32_t pageIndex, bool verbose) {
    TN_TRACE_NAME(kServiceDumpVMap);
    CTarnixBuffer dump;
    TN_CORE_MAP_DUMP_READ read;
    const DWORD error =
        TnGetMapDumpBuffer(m_pSpace.get(), pageIndex, m_Geometry.BlockSize, m_Geometry.PageSize, &dump, &read);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_ERROR("Checking VMap dump at page [%u]. Dump size [%u]\r\n", pageIndex, static_cast<unsigned>(dump.Size()));
    Tarnix::CTarnixMapContainerVirtual::TraceCheckChunkMap(dump.Bytes(), static_cast<std::uint32_t>(dump.Size()),
                                                           read.Version, static_cast<CTarnixCoreMapCallback*>(this),
                                                           verbose);
    return ERROR_SUCCESS;
}

// Same check, with its failure only logged; dumpData serves as the verbose flag.
void CTarnixCore::TraceVirtualMapDump(std::uint32_t pageIndex, bool dumpData) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::TracePageHeader");
    const DWORD error = CheckVirtualMapDump(pageIndex, dumpData);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("VMap dump at page [%u] does not read (%u)\r\n", pageIndex, error);
    }
}

// Writes superblocks naming the page as the last one written, so the next normal open starts from
// it. The device must be writable and the page header must pass the check.
std::uint32_t CTarnixCore::SetSuperBlockToPage(std::uint32_t pageIndex) {
    TN_TRACE_METHOD_ARGS(kSetSuperBlockToPage, "%u", pageIndex);
    DWORD error = m_Service.RequireServiceState(kSetSuperBlockToPage);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (m_pSpace->IsReadOnly()) {
        TN_ERROR("The device is open read-only\r\n");
        TN_RETURN(ERROR_BAD_COMMAND);
    }
    CTarnixBuffer block;
    std::uint32_t version = 0;
    error = m_Service.ReadCheckedHeader(pageIndex, &block, &version);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The superblock the flush path would write after recording this page.
    CTarnixCoreLogState parsed;
    // Parsed into a separate log state, so the in-memory position stays where it was.
    parsed.ParsePageHeader(pageIndex, block.Bytes());
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(block.Bytes());
    TN_CORE_SUPERBLOCK superblock;
    superblock.DeviceId = m_DeviceId;
    superblock.Timestamp = header.Timestamp;
    superblock.NextPageIndex = header.Next;
    superblock.LastPageWritten = pageIndex;
    superblock.State = parsed.State;
    // Cleared as MoveLogPosition clears it.
    superblock.State.LastConsistentPage = 0;
    superblock.State.LastConsistentTimestamp = 0;
    // Both copies: the writer alternates, so two writes leave two equal copies.
    for (int copy = 0; copy < 2 && error == ERROR_SUCCESS; ++copy) {
        error = m_LogWriter.WriteSuperblock(superblock);
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
