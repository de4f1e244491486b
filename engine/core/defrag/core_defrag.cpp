// The core's side of defragmentation: the host's entries and the page
// space's callback, which forward to the defragmenter, and what the
// defragmenter asks of the engine (CTarnixDefragHost).
#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

bool SameAddress(const PAGE_ADDRESS& a, const PAGE_ADDRESS& b) noexcept {
    return a.PageIndex == b.PageIndex && a.Slot == b.Slot;
}

}  // namespace

std::uint32_t CTarnixCore::SpaceCallbackFunc(std::uint32_t code, void* context, std::uint32_t firstPage,
                                             std::uint32_t referencedBlocks, TN_SPACE_DEFRAG_RANGE* range) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SpaceCallbackFunc");
    if (context == nullptr) {
        TN_ERROR("Context is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    auto* core = static_cast<CTarnixCore*>(static_cast<CTarnixCoreBase*>(context));
    if (range == nullptr) {
        return ERROR_SUCCESS;
    }
    if (code == 0 && range->Pages != 0) {
        const auto last = static_cast<std::uint32_t>(firstPage + range->Pages - 1);
        const bool urgent = range->LowFreeSpace != 0;
        core->QueueDefrag(firstPage, last, urgent ? 0 : referencedBlocks, urgent);
    } else if (code == 1 && range->Pages != 0 && core->m_Geometry.BlockSize != 0) {
        std::uint64_t grown = 0;
        core->GrowVMap(range->Pages / core->m_Geometry.BlockSize, &grown);
    }
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixCore::QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage, std::uint32_t referenced,
                                       bool manual) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::QueueDefrag", "%u, %u, %u, %d", firstPage, lastPage,
                           referenced, manual ? 1 : 0);
    if (!m_Working) {
        TN_INFO("Core object is not in working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (!m_DefragEnabled) {
        TN_INFO("Auto-defragmentation is not used\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    TN_RETURN(m_Defragmenter.QueueDefrag(firstPage, lastPage, referenced, manual));
}

std::uint32_t CTarnixCore::InitiateDefrag(std::uint32_t percentage) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::InitiateDefrag", "%u", percentage);
    if (!m_Working) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // The defragmenter is started only with defragmentation on.
    TN_RETURN(m_Defragmenter.InitiateDefrag(percentage));
}

void CTarnixCore::GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) {
    m_Defragmenter.GetCurrentDefragInfo(processed, total, manual);
}

void CTarnixCore::StartDefragThread() {
    TN_CORE_DEFRAG_SETUP setup;
    setup.Geometry = m_Geometry;
    setup.DeviceId = m_DeviceId;
    setup.Affinity = m_Host.Affinity;
    m_Defragmenter.StartDefragThread(setup);
}

void CTarnixCore::SetWholeMapFlushPeriod(std::uint64_t pages) {
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    m_WholeMapFlushPeriod = pages;
}

// --- CTarnixDefragHost ---

CTarnixSpace& CTarnixCore::DefragSpace() {
    return *m_pSpace;
}

CTarnixCritical& CTarnixCore::ReferenceLock() {
    return m_DereferenceLock;
}

bool CTarnixCore::NextDataPage(std::uint32_t* page) {
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    const TN_CORE_FLUSH_CONTEXT* next = m_LogWriter.NextDataFlushContext();
    if (next == nullptr) {
        return false;
    }
    *page = next->Page;
    return true;
}

std::uint64_t CTarnixCore::SettledTimestamp() {
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    const std::uint64_t next = m_LogWriter.Position().NextTimestamp();
    const std::uint64_t period = WholeMapFlushPeriod();
    return next > period ? next - period : 0;
}

bool CTarnixCore::PinWrittenPage(std::uint32_t page) {
    // Pages are handed to flush contexts only under the data-flush lock, so
    // under it a page either is held by a context (its disk copy is stale)
    // or is not, and a page in use keeps its content while pinned.
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    if (TN_CORE_FLUSH_CONTEXT* inFlight = m_LogWriter.FindPage(page)) {
        m_LogWriter.DropHolder(inFlight);
        return false;
    }
    CTarnixCriticalLock held(&m_DereferenceLock);
    std::uint32_t count = 0;
    if (m_pSpace->GetPageReferenceCounter(page, &count) != ERROR_SUCCESS || count == 0) {
        return false;
    }
    return m_pSpace->IncrementPageReferenceCounter(page, 1) == ERROR_SUCCESS;
}

bool CTarnixCore::HeldForRecovery(std::uint32_t page) { return m_ChainHolds.Holds(page); }

DWORD CTarnixCore::CheckPageHeader(const std::uint8_t* header, std::uint32_t* version) {
    return CheckPageConsistency(header, version);
}

DWORD CTarnixCore::ReadVirtualMap(std::uint64_t vlba, PAGE_ADDRESS* address) {
    std::uint32_t bucket = 0;
    return m_VirtualMap.Read(vlba, &bucket, address);
}

DWORD CTarnixCore::RequeueVMapChunk(std::uint32_t chunkNumber, PAGE_ADDRESS source, bool* queued) {
    *queued = false;
    const auto k = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    std::int32_t reserve = k;
    CTarnixCriticalLock core(&m_CoreLock);  // no page switch meanwhile
    DWORD error = TryReserveEx(&reserve, k);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    error = m_VirtualMap.RelocateOwnChunk(chunkNumber, &source, queued, &reserve);
    if (reserve > 0) {
        m_PagePacker.RemoveBlocksReserveEx(reserve);
    }
    return error;
}

DWORD CTarnixCore::RestageListAt(std::uint32_t marker, PAGE_ADDRESS source, bool* staged) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragIterationOneSegment");
    *staged = false;
    const bool snapshotList = marker == TN_PAGE_MARKER_SNAPSHOT_LIST;
    CTarnixCriticalLock core(&m_CoreLock);
    const PAGE_ADDRESS published = snapshotList ? m_Log.State.LastSSListAddress : m_Log.State.LastLUListAddress;
    if (!SameAddress(published, source) || m_ListStaging.IsStaged(snapshotList)) {
        TN_INFO("Log entry found at index [%u], page [%u]\r\n", source.Slot, source.PageIndex);
        return ERROR_SUCCESS;
    }
    TN_INFO("%s list entry found at index [%u], page [%u]\r\n", snapshotList ? "SS" : "LU", source.Slot,
            source.PageIndex);
    *staged = true;
    return UpdateSSLUListBuffer(snapshotList);
}

DWORD CTarnixCore::RelocateEntry(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source, PAGE_ADDRESS target,
                                 bool* moved) {
    const auto worst = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk + (dataBlock ? 1 : 0));
    std::int32_t reserve = worst;
    CTarnixCriticalLock core(&m_CoreLock);  // no page switch meanwhile
    DWORD error = TryReserveEx(&reserve, worst);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    bool free = true;
    // Only the copy made from `source`: a VLBA rewritten or handed out again
    // since names another block.
    error = m_VirtualMap.Relocate(vlba, &source, &target, &free, &reserve);
    if (reserve > 0) {
        m_PagePacker.RemoveBlocksReserveEx(reserve);
    }
    *moved = error == ERROR_SUCCESS && !free;
    return error;
}

DWORD CTarnixCore::AddPageReferences(std::uint32_t page, std::uint32_t count) {
    return IncrementPageReferences(page, count);
}

CTarnixCritical& CTarnixCore::DataFlushLock() {
    return m_LogWriter.DataFlushLock();
}

DWORD CTarnixCore::NewDefragContext(TN_CORE_FLUSH_CONTEXT** context, DWORD* pinned) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushDefragBuffer");
    *context = nullptr;
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());  // held by the caller too: entered again
    if (!RoomForDefragPage()) {
        // A page taken now gives pages back only later: in a space this
        // full it could leave a writer's page switch none (and the device
        // read-only).
        TN_WARNING("Too few free pages to continue defragmentation\r\n");
        return ERROR_DISK_FULL;
    }
    const DWORD error = GetNewFlushContext(context);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // One extra reference while entries are re-pointed at the page.
    *pinned = IncrementPageReferences((*context)->Page, 1);
    (*context)->WriteSuperblock = m_LogWriter.Cadence().Ask((*context)->Timestamp);
    return ERROR_SUCCESS;
}

void CTarnixCore::ReleaseDefragContext(TN_CORE_FLUSH_CONTEXT* context) {
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());  // held by the caller too: entered again
    m_LogWriter.Release(context);
}

DWORD CTarnixCore::SubmitOpenPage() {
    CTarnixCriticalLock core(&m_CoreLock);
    return PrepareDataFlush();
}

void CTarnixCore::MovesInOpenPage() {
    std::uint32_t page = 0;
    if (NextDataPage(&page)) {
        m_MovesAwaitPage = page;
    }
}

void CTarnixCore::SubmitMovesLeftInOpenPage() {
    const std::uint32_t left = m_MovesAwaitPage.exchange(0);
    std::uint32_t page = 0;
    if (left != 0 && NextDataPage(&page) && page == left) {
        const DWORD flushed = SubmitOpenPage();
        if (flushed != ERROR_SUCCESS) {
            TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::WaitForSpaceRoom");
            TN_ERROR("Data flush after the move failed [%u]\r\n", flushed);
        }
    }
}

bool CTarnixCore::RoomForDefragPage() {
    // Its own page and the open page's successor, which the re-queued map
    // chunks may fill, come out of what the reserve leaves.
    return FreeSpacePages() > ReservePages() + 2;
}

}  // namespace CTarnixCoreOld
