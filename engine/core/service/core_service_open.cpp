// The service state's way out: the device opened as of a chosen log page,
// read-only (its maps replayed up to that page) or read-write (the normal
// open's recovery decisions taken from that page, so the device continues
// from there and the later pages are given up).
#include <algorithm>
#include <vector>

#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
constexpr const char* kOpenROAtPageIndex = "CTarnixCoreOld::CTarnixCore::OpenROAtPageIndex";
constexpr const char* kOpenRWAtPageIndex = "CTarnixCoreOld::CTarnixCore::OpenRWAtPageIndex";
// Bad pages in a row a walk beyond the chosen page passes over while it
// looks for the newest page still on the device.
constexpr std::uint32_t kNewestSearchTolerance = 128;

}  // namespace

DWORD CTarnixCore::LoadStateAtPage(const char* name, std::uint32_t page) {
    TN_TRACE_FAILURES_ARGS(name, "%u", page);
    CTarnixBuffer block;
    std::uint32_t version = 0;
    DWORD error = m_Service.ReadCheckedHeader(page, &block, &version);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_ERROR("Header version at page [%u] is [%u], not [%u]\r\n", page, version, TN_PAGE_HEADER_MAX_VERSION);
        TN_ERROR("Cannot process outdated device\r\n");
        TN_RETURN(ERROR_INVALID_DATA);
    }
    ClearLUs();
    m_Service.SetLogPosition(page, block.Bytes());
    error = CTarnixRecovery(this, RecoveryScope()).LoadLists();
    TN_RETURN(CTarnixServiceSession::StoredDataError(error));
}

std::uint32_t CTarnixCore::OpenROAtPageIndex(std::uint32_t pageIndex) {
    TN_TRACE_METHOD_ARGS(kOpenROAtPageIndex, "%u", pageIndex);
    DWORD error = m_Service.RequireServiceState(kOpenROAtPageIndex);
    if (error == ERROR_SUCCESS) {
        error = LoadStateAtPage(kOpenROAtPageIndex, pageIndex);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_ReadOnlyDevice = true;
    m_ReadOnlyState = true;
    // The maps as the page names them, replayed up to the page itself.
    const TN_CORE_LOG_STATE& s = m_Log.State;
    std::uint32_t luStart = 0;
    std::uint64_t oldest = ~std::uint64_t{0};
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.LastMapLocation.Pages[0] != 0 && lu.LastMapTimestamp < oldest) {
            oldest = lu.LastMapTimestamp;
            luStart = lu.LastMapLocation.Pages[0];
        }
    }
    // Which maps the replay takes past their dumps (it moves their dump
    // time stamps on as it finds newer dumps).
    std::vector<bool> replayed(m_LUs.size() + 1, false);
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        replayed[lun] = m_LUs[lun].InUse && m_LUs[lun].LastMapTimestamp < s.LastDataPageTimestamp;
    }
    replayed.back() = s.LastVMapDumpTimestamp < s.LastDataPageTimestamp;
    const std::uint32_t first = s.FirstPageIndex;
    CTarnixRecovery recovery(this, RecoveryScope());
    error = CTarnixServiceSession::StoredDataError(recovery.RestoreReadOnlyMaps(luStart != 0 ? luStart : first,
                                                s.LastVMapDumpPage != 0 ? s.LastVMapDumpPage : first, m_NextPageIndex,
                                                false));
    if (error == ERROR_SUCCESS) {
        error = RecountReplayedMaps(replayed);
    }
    if (error == ERROR_SUCCESS) {
        error = Initialize();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Service.Leave();
    TN_RETURN(ERROR_SUCCESS);
}

// A dump's counters hold for the map as dumped. A map replayed past its
// dump has them counted again; any other keeps the counters its dump
// stored, so a check compares them with what the map holds.
DWORD CTarnixCore::RecountReplayedMaps(const std::vector<bool>& replayed) {
    DWORD error = replayed.back() ? m_VirtualMap.UpdateState() : ERROR_SUCCESS;
    for (std::uint32_t lun = 0; lun < m_LUs.size() && error == ERROR_SUCCESS; ++lun) {
        if (replayed[lun] && m_LUs[lun].Map) {
            error = m_LUs[lun].Map->UpdateState();
        }
    }
    return error;
}

std::uint32_t CTarnixCore::OpenRWAtPageIndex(std::uint32_t pageIndex) {
    TN_TRACE_METHOD_ARGS(kOpenRWAtPageIndex, "%u", pageIndex);
    DWORD error = m_Service.RequireServiceState(kOpenRWAtPageIndex);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (m_pSpace->IsReadOnly()) {
        TN_ERROR("The device is open read-only\r\n");
        TN_RETURN(ERROR_BAD_COMMAND);
    }
    // Pages past the chosen one stay on the device until they are reused;
    // the pages written from now on must be newer than all of them, or a
    // later replay could take an old page for the continuation of the log.
    CTarnixServiceSession::ServiceWalk beyond;
    error = m_Service.WalkServiceLog(
        kOpenRWAtPageIndex, pageIndex, 0, kNewestSearchTolerance,
        [this](std::uint32_t, const std::uint8_t* header) {
            m_Service.NoteTimestamp(TN_CORE_PAGE_HEADER::Decode(header).Timestamp);
        },
        &beyond);
    if (error == ERROR_SUCCESS) {
        error = LoadStateAtPage(kOpenRWAtPageIndex, pageIndex);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Log.NextTimestamp = std::max(m_Log.NextTimestamp, m_Service.NewestTimestamp() + 1);
    // The chosen page is the recorder's start, as a superblock naming it would be.
    m_OpenSuperblock.DeviceId = m_DeviceId;
    m_OpenSuperblock.Timestamp = m_LastPageWrittenTimestamp;
    m_OpenSuperblock.LastPageWritten = m_LastPageWritten;
    m_OpenSuperblock.NextPageIndex = m_NextPageIndex;
    m_OpenSuperblock.State = m_Log.State;
    m_ReadOnlyDevice = false;
    m_ReadOnlyState = false;
    TN_INFO("Opening the read-write device %s DD at page [%u], next time stamp [%llu]\r\n",
            m_DedupEnabled ? "with" : "without", pageIndex, static_cast<ull>(m_Log.NextTimestamp));
    CTarnixRecovery recovery(this, RecoveryScope());
    recovery.FindOutdatedMaps();
    ReportProgress(TN_CORE_PROGRESS_OPEN_AT_PAGE, 0, 0);
    TN_CORE_CREATE_PARAMETERS p = m_Service.Record();
    p.RebuildMaps = 0;
    p.ReadOnly = 0;
    error = OpenFully(&p, &recovery);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Service.Leave();
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
