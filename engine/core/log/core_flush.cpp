// The log writer's core side: flush contexts allocated one ahead, the data
// page flush, what a completed, recorded or stranded page means, and the
// timed flushing thread.
#include <chrono>
#include <thread>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr DWORD kFreeContextSliceMs = 1000;
constexpr std::uint32_t kTimedFlushPeriodMs = 2000;
constexpr std::uint32_t kTimedFlushSliceMs = 50;

}  // namespace

DWORD CTarnixCore::AllocateNewFlushContext(TN_CORE_FLUSH_CONTEXT** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::AllocateNewFlushContext");
    std::uint32_t page = 0;
    DWORD error;
    {
        CTarnixCriticalLock held(&m_DereferenceLock);
        error = m_pSpace->ReserveNewPage(&page, 1);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The page may have held other blocks before: their hashes must not be served.
    m_HashReader.Forget(page);
    const TN_CORE_FLUSH_CONTEXT_START start{page, m_LastAllocatedPage, m_Log.NextTimestamp,
                                            m_PagePacker.FirstBlockOffset()};
    // Contexts come free as pages are recorded; after a failed page write
    // none comes back, so waiting on would never end.
    for (;;) {
        error = m_FlushContexts.Allocate(start, kFreeContextSliceMs, out);
        if (error != WAIT_TIMEOUT) {
            break;
        }
        if (m_FlushContexts.WriteFailure() != ERROR_SUCCESS) {
            error = m_FlushContexts.WriteFailure();
            break;
        }
    }
    if (error != ERROR_SUCCESS) {
        CTarnixCriticalLock held(&m_DereferenceLock);
        m_pSpace->DecrementPageReferenceCounter(page, 1);
        TN_RETURN(error);
    }
    ++m_Log.NextTimestamp;
    m_LastAllocatedPage = page;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::GetNewFlushContext(TN_CORE_FLUSH_CONTEXT** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::GetNewFlushContext");
    CTarnixCriticalLock flushing(&m_DataFlushLock);
    *out = nullptr;
    if (m_pNextDataFlushContext == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    TN_CORE_FLUSH_CONTEXT* next = nullptr;
    const DWORD error = AllocateNewFlushContext(&next);
    if (error != ERROR_SUCCESS) {
        // Accepted data stays in the open page. A full space may give pages
        // back (defragmentation, a snapshot removal, an unmap): the switch is
        // tried again later and the caller hears 112. After any other
        // failure nothing more is accepted.
        if (error != ERROR_DISK_FULL) {
            m_ReadOnlyState = true;
        }
        TN_RETURN(error);
    }
    *out = m_pNextDataFlushContext;
    (*out)->FirstBlockSlot = m_PagePacker.FirstBlockOffset();
    m_pNextDataFlushContext = next;
    m_PagesPrepared = true;
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::WaitForNoInFlight() { m_InFlight.WaitForNone(); }

DWORD CTarnixCore::PrepareDataFlush(const TN_CORE_FLUSH_NOTICE* notice) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::PrepareDataFlush");
    CTarnixCriticalLock flushing(&m_DataFlushLock);
    if (!m_PagePacker.IsInitialized()) {
        if (notice == nullptr) {
            TN_RETURN(ERROR_SUCCESS);
        }
        m_PagePacker.Initialize();
    }
    WaitForNoInFlight();
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    DWORD error = GetNewFlushContext(&context);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map) {
            lu.Map->ProcessEmptyChunks();
        }
    }
    m_VirtualMap.ProcessEmptyChunks();
    context->NoData = !m_PagePacker.HasPendingItems();
    TN_CORE_PAGE_DEREFERENCE_LIST* record = TN_CORE_PAGE_DEREFERENCE_LIST::Make(
        m_PagePacker.DereferenceEntries(), static_cast<std::uint32_t>(m_PagePacker.DereferenceCount()));
    if (record == nullptr) {
        TN_ERROR("Error allocating dereference list buffer for data page\r\n");
    } else {
        record->Entries.insert(record->Entries.end(), m_OpenHashDBDump.begin(), m_OpenHashDBDump.end());
        m_OpenHashDBDump.clear();
        context->DereferenceRecord = &record->Header;
    }
    std::uint32_t packed = 0;
    error = m_PagePacker.PackPage(context->Buffer, context->Page, context->Timestamp, &packed);
    if (error == ERROR_SUCCESS) {
        PublishStagedLists(context->Page, context->Timestamp);
        // A page whose pending chunks all came out empty holds nothing to count.
        error = packed != 0 ? IncrementPageReferences(context->Page, packed) : ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        // Nothing this page supersedes may be freed: its record goes unapplied,
        // and the page becomes a stub. No further write is accepted.
        TnFreeDereferenceRecord(context);
        m_ReadOnlyState = true;
        m_FlushContexts.Release(context);
        TN_RETURN(error);
    }
    std::uint8_t* page = context->Buffer;
    TnWritePageHeader(page, TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, m_DeviceId, TN_PAGE_TYPE_DATA,
                      context->Timestamp);
    TnStoreLe16(page + TnPageHeader::kDataFirstSlot, context->FirstBlockSlot);
    TnStoreLe32(page + TnPageHeader::kNext, context->Next->Page);
    m_VirtualMap.FlushDirtyChunks();
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map) {
            lu.Map->FlushDirtyChunks();
        }
    }
    if (!context->NoData) {
        m_VMapDirty = true;
    }
    context->WriteSuperblock = m_Cadence.Ask(context->Timestamp);
    if (notice != nullptr) {
        context->WriteSuperblock = true;
        m_Cadence.Remember(context->Timestamp);
        context->Callback = notice->Callback;
        context->CallbackContext = notice->Context;
    }
    m_FlushContexts.Release(context);
    if (m_Log.NextTimestamp > m_Log.State.LastVMapDumpTimestamp + m_WholeMapFlushPeriod) {
        error = PrepareWholeMapFlush(false);
        if (error != ERROR_SUCCESS && notice != nullptr) {
            // The noticed page is prepared and will call back: the caller
            // must not hear a failure as well.
            TN_ERROR("Whole map flush after the page failed [%u]\r\n", error);
            error = ERROR_SUCCESS;
        }
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::FlushOpenPageAndWait() {
    CTarnixCoreSyncEvent done;
    DWORD error;
    {
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_DataFlushLock);
        const TN_CORE_FLUSH_NOTICE notice{&CTarnixCore::CompleteSyncEvent, &done};
        error = PrepareDataFlush(&notice);
    }
    return error != ERROR_SUCCESS ? error : done.Wait();
}

void CTarnixCore::PublishStagedLists(std::uint32_t page, std::uint64_t timestamp) {
    TN_CORE_LOG_STATE& s = m_Log.State;
    if (m_StagedSSListAddress.PageIndex == TnPageIndexCurrent) {
        s.LastSSListAddress = {page, m_StagedSSListAddress.Slot, 0};
        s.LastSSListBlocks = m_StagedSSListBlocks;
        s.LastSSListTimestamp = timestamp;
        m_StagedSSListAddress = {};
        m_StagedSSListBlocks = 0;
    }
    if (m_StagedLUListAddress.PageIndex != TnPageIndexCurrent) {
        return;
    }
    s.LastLUListAddress = {page, m_StagedLUListAddress.Slot, 0};
    s.LastLUListBlocks = m_StagedLUListBlocks;
    s.LastLUListTimestamp = timestamp;
    m_PublishedLUDumpFloor = m_StagedLUDumpFloor;
    m_StagedLUListAddress = {};
    m_StagedLUListBlocks = 0;
}

DWORD CTarnixCore::IncrementPageReferences(std::uint32_t page, std::uint32_t count) {
    CTarnixCriticalLock held(&m_DereferenceLock);
    return m_pSpace->IncrementPageReferenceCounter(page, count);
}

void CTarnixCore::WriteCompletedPagesNow() {
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    while (m_FlushContexts.TakeNextToWrite(0, &context) == ERROR_SUCCESS) {
        m_FlushContexts.Written(context, WriteFlushPage(context));
    }
}

DWORD CTarnixCore::NextContext(TN_CORE_FLUSH_CONTEXT** out) {
    return GetNewFlushContext(out);
}

void CTarnixCore::Release(TN_CORE_FLUSH_CONTEXT* context) {
    m_FlushContexts.Release(context);
}

DWORD CTarnixCore::ReferenceDumpPage(std::uint32_t page, std::uint32_t weight) {
    return IncrementPageReferences(page, weight);
}

DWORD CTarnixCore::DereferenceDumpPage(std::uint32_t page, std::uint32_t weight) {
    CTarnixCriticalLock held(&m_DereferenceLock);
    return m_pSpace->DecrementPageReferenceCounter(page, weight);
}

void CTarnixCore::OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT* context) {
    // Completions run in allocation order under the data-flush lock: every
    // preparer holds it when it releases a context.
    if (context->Buffer[TnPageHeader::kType] == TN_PAGE_TYPE_DATA && !context->NoData) {
        m_Log.State.LastDataPage = context->Page;
        m_Log.State.LastDataPageTimestamp = context->Timestamp;
    }
    TnFinishFlushPageHeader(context, m_DeviceId, m_Log);
    // What a recovery from this page's superblock would need of the log.
    const TN_CORE_LOG_STATE& s = m_Log.State;
    context->ChainFloor =
        TnLogChainFloor(context->Timestamp, s.LastVMapDumpPage != 0 ? s.LastVMapDumpTimestamp : 0,
                        s.LastDataPage != 0 ? s.LastDataPageTimestamp : 0, m_PublishedLUDumpFloor);
}

DWORD CTarnixCore::WriteFlushPage(TN_CORE_FLUSH_CONTEXT* context) {
    // The body first, the header block after it: a page whose body write was
    // cut short by a power loss keeps the header it had before, which the
    // log walk at open does not take, so a half-written body is never read
    // as part of the log.
    const std::uint32_t header = m_Geometry.BlockSize;
    const std::uint32_t body = m_Geometry.PageSize - header;
    DWORD error = m_pSpace->WritePage(context->Page, context->Buffer + header, body, header, body);
    if (error == ERROR_SUCCESS) {
        // A header block torn by a power loss fails its CRC at open.
        TnSealHeaderBlock(context->Buffer, header);
        error = m_pSpace->WritePage(context->Page, context->Buffer, header, 0, header);
    }
    if (error == ERROR_SUCCESS) {
        m_PageWrittenSinceOpen = true;
    }
    return error;
}

void CTarnixCore::OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushPageCallback");
    const DWORD status = m_pRecorder->Record(*context, &context->SuperblockWritten);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Superblock update after page [%u] failed %u\r\n", context->Page, status);
    }
    CTarnixPageRecorder::Notify(*context, status);
    m_DereferenceQueue.Push(&context->Links);
}

void CTarnixCore::OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushPageCallback");
    TN_ERROR("Page [%u] is not recorded: a page write failed (%u). The device is switched to read-only\r\n",
             context->Page, failure);
    m_ReadOnlyState = true;
    // What the page supersedes is never freed: its record goes unapplied.
    TnFreeDereferenceRecord(context);
    CTarnixPageRecorder::Notify(*context, failure);
}

DWORD CTarnixCore::WriteSuperblock(const TN_CORE_SUPERBLOCK& superblock) {
    return m_SuperblockWriter.Write(m_pSpace.get(), superblock);
}

DWORD CTarnixCore::DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) {
    return m_pSpace->DecrementPageReferenceCounter(page, count);
}

DWORD CTarnixCore::TimedFlushingRoutine(void* self) {
    auto* core = static_cast<CTarnixCore*>(self);
    while (core->m_TimedFlushingThread.IsRunning()) {
        for (std::uint32_t slept = 0; slept < kTimedFlushPeriodMs && core->m_TimedFlushingThread.IsRunning();
             slept += kTimedFlushSliceMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimedFlushSliceMs));
        }
        if (core->m_TimedFlushingThread.IsRunning()) {
            core->TimedFlushingPass();
        }
    }
    return ERROR_SUCCESS;
}

void CTarnixCore::TimedFlushingPass() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::TimedFlushingThread");
    CTarnixCriticalLock core(&m_CoreLock);
    CTarnixCriticalLock flushing(&m_DataFlushLock);
    if (!m_PagePacker.IsInitialized() || m_pNextDataFlushContext == nullptr) {
        return;
    }
    const auto filled =
        static_cast<std::uint32_t>(m_PagePacker.Capacity() - m_PagePacker.AvailableBlocks().load());
    if (m_TimedCheck.Check(m_pNextDataFlushContext->Page, filled) && PrepareDataFlush() != ERROR_SUCCESS) {
        TN_ERROR("Data flush failed\r\n");
    }
}

}  // namespace CTarnixCoreOld
