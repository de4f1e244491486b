// Engine start and stop: Initialize makes the request machinery and, on a
// read-write device, the page packer and the log writer's threads; the
// shutdown stops everything in order and writes what the next open would
// otherwise have to rebuild.
#include <algorithm>

#include "engine/core/core.h"
#include "engine/core/format/dump_weights.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr const char* kInitialize = "CTarnixCoreOld::CTarnixCore::Initialize";
constexpr const char* kShutdown = "CTarnixCoreOld::CTarnixCore::~CTarnixCore";
// How often the log threads look at their stop flag while idle; a close
// waits for at most this long per thread.
constexpr DWORD kThreadPollMs = 100;
constexpr std::uint32_t kMinWholeMapFlushPeriod = 4;
constexpr std::uint64_t kCappedWholeMapFlushPeriod = 16;
// A capped space with fewer free pages than its reserve and its cap / this
// has host writes wait for defragmentation.
constexpr std::uint32_t kLowSpaceShare = 8;

}  // namespace

DWORD CTarnixCore::Initialize() {
    TN_TRACE_FAILURES(kInitialize);
    m_Initialized = true;
    const GROUP_AFFINITY affinity = m_Host.Affinity;
    DWORD error = m_Manager.Create(m_Host.Threads, m_Host.Packets, &affinity);
    if (error == ERROR_SUCCESS) {
        error = m_MapUpdateLock.Create();
    }
    if (error == ERROR_SUCCESS) {
        // The log goes on where the open found its end.
        error = m_LogWriter.Create({m_DeviceId, m_Geometry.BlockSize, m_Geometry.PageSize},
                                   {m_LastAllocatedPage, m_Log.NextTimestamp});
    }
    if (error == ERROR_SUCCESS) {
        error = m_Requests.Create(TN_CORE_REQUEST_CONTEXTS, this);
        m_Requests.SetTimeout(m_Host.RequestTimeoutSeconds);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_ReadOnlyState = m_ReadOnlyDevice;
    if (!m_ReadOnlyDevice) {
        error = m_ZeroBlock.Allocate(m_Geometry.BlockSize, true);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u pBuffer.Allocate( %u ) %u\r\n", error, m_Geometry.BlockSize, error);
            TN_RETURN(error);
        }
        error = m_PagePacker.Create(&m_VirtualMap, m_Geometry.BlockSize, m_Geometry.PageSize,
                                    m_Geometry.MapChunkSize, m_Geometry.BlocksPerMapChunk);
        if (error == ERROR_SUCCESS) {
            error = m_Hash.Query(m_ZeroBlock.Bytes(), m_Geometry.BlockSize, m_ZeroBlockHash.data());
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        m_LogWriter.StartRecorder(m_OpenSuperblock);
        StartThreads();
    }
    SetFlushPeriods();
    if (!m_ReadOnlyDevice) {
        error = OpenDataPage();
        if (error == ERROR_DISK_FULL) {
            // A capped space that holds no page for the log to go on: the
            // device is served read-only rather than refused.
            TN_ERROR("No page to open the log with. Switching to read-only mode.\r\n");
            m_ReadOnlyState = true;
        } else if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    m_Working = true;
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::StartThreads() {
    const TnTraceName tnScope(kInitialize);
    TN_NOTICE("Starting FlushingThread\r\n");
    // The host's affinity binds the engine's own threads as it binds the
    // request workers.
    const GROUP_AFFINITY* affinity = &m_Host.Affinity;
    DWORD error = m_LogWriter.StartFlushingThread(affinity, kThreadPollMs);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnThreadObjectCreate(%p, %p, %p) failed %u\r\n", nullptr, nullptr, static_cast<void*>(this),
                   error);
        // Nothing would ever write a page: accept no writes.
        m_ReadOnlyState = true;
    }
    m_pDereferenceThread = std::make_unique<CTarnixDereferenceThread>(
        &m_DereferenceQueue, m_LogWriter.Contexts(), static_cast<CTarnixPageReferences*>(this), &m_DereferenceLock,
        m_Geometry.BlocksPerPage, kThreadPollMs, &m_ChainHolds);
    error = m_pDereferenceThread->Start(affinity);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnThreadObjectCreate(%p, %p, %p) failed %u\r\n", nullptr, nullptr, static_cast<void*>(this),
                   error);
        m_pDereferenceThread.reset();
    }
    TN_NOTICE("Starting TimedFlushingThread\r\n");
    error = m_LogWriter.StartTimedFlushingThread(affinity);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("TnThreadObjectCreate(%p, %p, %p) failed %u\r\n", nullptr, nullptr, static_cast<void*>(this), error);
    }
    if (m_DefragEnabled) {
        StartDefragThread();
    }
}

void CTarnixCore::SetFlushPeriods() {
    // The dump sizes count the maps' chunks: no request may be mapping one
    // meanwhile (the core lock keeps new ones out).
    WaitForNoInFlight();
    const std::uint64_t room = m_Geometry.PageSize - m_Geometry.BlockSize;
    std::uint32_t dumpType = 0;
    std::uint64_t dumpPages = (m_VirtualMap.GetDumpSize(&dumpType) + room - 1) / room;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map && !lu.SnapshotLU) {
            dumpPages += LUMapDumpPages(lu);
        }
    }
    m_WholeMapFlushPeriod = dumpPages * CTarnixSuperblockCadence::kInterval;
    // Every page since the oldest dump stays held (CTarnixChainHolds), and
    // defragmentation moves nothing from a page within the period and ends a
    // region's move at one: in a capped space, or on a volume that runs
    // tight, dump often enough that they fit, and keep the period short (16
    // pages, or four times the dumps when they are larger), else too few
    // pages come free.
    const std::uint64_t shortPeriod = std::max<std::uint64_t>(kCappedWholeMapFlushPeriod, 4 * dumpPages);
    m_ShortWholeMapFlushPeriod = std::min(m_WholeMapFlushPeriod, shortPeriod);
    if (m_Host.SpacePageLimit != 0) {
        const std::uint64_t capped = std::min<std::uint64_t>(m_Host.SpacePageLimit / 8, shortPeriod);
        m_WholeMapFlushPeriod =
            std::min(m_WholeMapFlushPeriod, std::max<std::uint64_t>(kMinWholeMapFlushPeriod, capped));
    }
    // The dumps themselves take pages: were they more than half a period,
    // every map would come due again while they are written, for ever.
    m_WholeMapFlushPeriod = std::max(m_WholeMapFlushPeriod, 2 * dumpPages);
    m_ShortWholeMapFlushPeriod = std::max(m_ShortWholeMapFlushPeriod, 2 * dumpPages);
    // A close writes every dump once; a recovery's checkpoint may have to
    // write them again before the close's own come free.
    m_ReserveDumpPages = 2 * dumpPages;
    if (m_Host.SpacePageLimit != 0) {
        m_LowSpacePages = m_Host.SpacePageLimit / kLowSpaceShare;
    }
}

std::uint64_t CTarnixCore::LUMapDumpPages(const TN_CORE_LU_DESCRIPTOR& lu) const {
    const std::uint64_t room = m_Geometry.PageSize - m_Geometry.BlockSize;
    return ((lu.Map->NumberOfChunks() + 2ull) * 10 + room - 1) / room;
}

DWORD CTarnixCore::OpenDataPage() {
    TN_TRACE_FAILURES(kInitialize);
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    DWORD error = m_LogWriter.OpenDataPage();
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The open database no longer needs its dump pages once this session's
    // first page is recorded; it is dumped again at close.
    TN_CORE_LOG_STATE& s = m_Log.State;
    if (s.LastHashDBPage != 0 && s.HashDBPages != 0) {
        const auto weight = static_cast<std::int32_t>(TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_HASH_DB));
        for (std::uint32_t i = 0; i < s.HashDBPages; ++i) {
            m_OpenHashDBDump.push_back({s.LastHashDBPage + i, weight});
        }
        m_OpenHashDBPages = s.HashDBPages;
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
        s.HashDBTimestamp = 0;
    }
    // The page map is written again at close as well.
    s.LastPageMapPage = 0;
    s.PageMapPages = 0;
    s.LastPageMapTimestamp = 0;
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::Shutdown() {
    const TnTraceName tnScope(kShutdown);
    const bool wasWorking = m_Working.exchange(false);
    if (wasWorking) {
        // No new request is accepted; every queued one runs before Stop
        // returns. Page reads they started complete on the space's threads.
        m_Manager.Stop();
        m_Requests.WaitUntilNonePending();
    }
    StopDefragThread();
    m_LogWriter.StopTimedFlushingThread();
    if (m_LogWriter.FlushingThreadRunning() && m_LogWriter.NextDataFlushContext() != nullptr) {
        FlushAtClose();
    }
    m_LogWriter.StopFlushingThread();  // when FlushAtClose did not
    if (m_Initialized && m_ReadOnlyDevice) {
        TN_WARNING("Device was switched to read-only\r\n");
    }
    if (m_pDereferenceThread) {
        m_pDereferenceThread->Stop();
    }
    const bool saveMaps = wasWorking && m_LogWriter.PageWrittenSinceOpen();
    MapServices().Space = nullptr;
    m_pSpace.reset();
    if (saveMaps) {
        if (m_Log.State.LastVMapDumpTimestamp != m_VMapFullDumpTimestamp &&
            m_VirtualMap.FlushStorage(0, m_Log.State.LastVMapDumpTimestamp, m_DeviceId) == ERROR_SUCCESS) {
            TN_ERROR("Successfully saved VMap dump to file\r\n");
        }
        SaveLUFullMaps();
    }
    m_pDedupDB.reset();
    ClearLUs();
}

bool CTarnixCore::WaitForQuietLog(DWORD ms) {
    return m_LogWriter.WaitUntilQuiet(ms);
}

void CTarnixCore::FlushAtClose() {
    const TnTraceName tnScope(kShutdown);
    {
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        const DWORD error = PrepareDataFlush();
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Last LU list flushing error %u\r\n", error);
        }
    }
    // Nothing prepared in this session: nothing of it needs saving.
    const bool prepared = m_LogWriter.PagesPrepared();
    if (prepared) {
        DWORD error = PrepareWholeMapFlush(true);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Last maps flushing error %u\r\n", error);
        }
        // The LU list naming the new dumps goes out in a page of its own.
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        error = PrepareDataFlush();
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Last LU list flushing error %u\r\n", error);
        }
    } else {
        TN_ERROR("Last flush was unsuccessfull\r\n");
    }
    // Writes every page prepared so far; only the context allocated ahead stays.
    m_LogWriter.StopFlushingThread();
    if (!prepared || m_LogWriter.WriteFailure() != ERROR_SUCCESS) {
        return;
    }
    if (m_DedupEnabled && m_pDedupDB) {
        WriteHashDBAtClose();
    }
    const DWORD error = PreparePageMapFlush();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Last flushing error %u\r\n", error);
    }
}

}  // namespace CTarnixCoreOld
