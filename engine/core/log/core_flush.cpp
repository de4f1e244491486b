// The core's side of the log writer (CTarnixLogWriterHost): the page space
// behind the log, packing the open data page and what a
// completed or recorded page means to the engine's state.
#include <algorithm>
#include <thread>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

void CTarnixCore::WaitForNoInFlight() { m_InFlight.WaitForNone(); }

bool CTarnixCore::OpenPageReady(bool noticed) {
    if (!m_PagePacker.IsInitialized()) {
        if (!noticed) {
            return false;
        }
        m_PagePacker.Initialize();
    }
    WaitForNoInFlight();
    return true;
}

DWORD CTarnixCore::PackOpenPage(TN_CORE_FLUSH_CONTEXT* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::PrepareDataFlush");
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
    const std::uint64_t dumpFloor = m_ListStaging.PublishedLUDumpFloor();
    // The blocks' and dropped chunks' bytes follow once the writers run
    // again (FinishPageBodies).
    DWORD error = m_PagePacker.PackPage(context->Buffer, context->Page, context->Timestamp, &packed, true);
    if (error == ERROR_SUCCESS) {
        m_ListStaging.PublishStagedLists(context->Page, context->Timestamp, &m_Log.State);
        // A page whose pending chunks all came out empty holds nothing to count.
        error = packed != 0 ? IncrementPageReferences(context->Page, packed) : ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) {
        m_PagePacker.CopyHeldChunks();  // the maps still hold every chunk
        return error;
    }
    m_VirtualMap.FlushDirtyChunks();
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && lu.Map) {
            lu.Map->FlushDirtyChunks();
        }
    }
    // The maps dropped the chunks they flushed; a chunk still held elsewhere
    // may change once writers run, so it goes into the page now.
    m_PagePacker.CopyHeldChunks();
    if (!context->NoData) {
        m_VMapDirty = true;
    }
    // The pages since the oldest dump a superblock leads to stay held. A
    // page that publishes newer LU-map dumps lets the older pages go once a
    // superblock names it: in a capped space that is worth the write, else
    // about two whole-map flush periods of pages stay held.
    context->WriteSuperblock =
        KeepsLogHoldsShort() && m_ListStaging.PublishedLUDumpFloor() > dumpFloor;
    return ERROR_SUCCESS;
}

void CTarnixCore::FinishPageBodies() { m_PagePacker.FinishPageBody(true); }

bool CTarnixCore::LUDumpLagging(std::uint64_t next, std::uint64_t period) const {
    const std::uint64_t vmapDumped = m_Log.State.LastVMapDumpTimestamp;
    return std::any_of(m_LUs.begin(), m_LUs.end(), [&](const TN_CORE_LU_DESCRIPTOR& lu) {
        if (!lu.InUse || lu.SnapshotLU || !lu.Map) {
            return false;
        }
        return lu.LastMapLocation.Pages[0] == 0 ? next > period : lu.LastMapTimestamp + period < vmapDumped;
    });
}

std::pair<std::uint32_t, std::uint64_t> CTarnixCore::VirtualMapReplayStart() const {
    const TN_CORE_LOG_STATE& s = m_Log.State;
    if (s.LastVMapDumpPage != 0) {
        return {s.LastVMapDumpPage, s.LastVMapDumpTimestamp};
    }
    if (s.LastDataPage != 0) {
        return {s.FirstPageIndex, kTnWholeLogChainFloor};
    }
    return {0, 0};
}

DWORD CTarnixCore::DataPagePrepared() {
    const std::uint64_t period = WholeMapFlushPeriod();
    // A recovery replays every LU map from its own dump, and the log stays
    // held from the oldest of them (CTarnixChainHolds). The host's flushes
    // of one LU renew the virtual map's dump with it and keep the whole-map
    // flush from coming due by that dump's age: an LU the host never flushed
    // kept its first dump, and every page since stayed held until a capped
    // space filled. So the flush comes due too once an LU's dump lags the
    // virtual map's by a period (two where the holds are not kept short:
    // there the LU dumps come due with every other flush only), and for an
    // LU without a dump (LU 0 of a new device) once a period has gone by.
    const std::uint64_t next = m_LogWriter.Position().NextTimestamp();
    // Not out of a capped space's reserve: a full space's close and next
    // open need those pages for their own dumps. Nor the period's dumps
    // past the flush's share: in a full space copies and unmaps that the
    // timed flush wrote page by page brought them due, and each page then
    // took its dumps besides its successor, down below the close's pages.
    // They wait for room (a removal, the host's unmaps) or for the close.
    const std::uint64_t luPeriod = KeepsLogHoldsShort() ? period : 2 * period;
    const bool capped = m_Host.SpacePageLimit != 0;
    const bool lagging = LUDumpLagging(next, luPeriod) && (!capped || FreeSpacePages() > ReservePages());
    const bool periodOver = next > m_Log.State.LastVMapDumpTimestamp + period &&
                            (!capped || FreeSpacePages() >= ReservePages());
    if (periodOver || lagging) {
        return PrepareWholeMapFlush(false);
    }
    return ERROR_SUCCESS;
}

bool CTarnixCore::OpenPageFill(std::uint32_t* filled) {
    if (!m_PagePacker.IsInitialized()) {
        return false;
    }
    *filled = static_cast<std::uint32_t>(m_PagePacker.Capacity() - m_PagePacker.AvailableBlocks().load());
    return true;
}

DWORD CTarnixCore::FlushOpenPageAndWait() {
    CTarnixCoreSyncEvent done;
    DWORD error;
    {
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        const TN_CORE_FLUSH_NOTICE notice{&CTarnixCore::CompleteSyncEvent, &done};
        error = PrepareDataFlush(&notice);
    }
    return error != ERROR_SUCCESS ? error : done.Wait();
}

DWORD CTarnixCore::IncrementPageReferences(std::uint32_t page, std::uint32_t count) {
    CTarnixCriticalLock held(&m_DereferenceLock);
    return m_pSpace->IncrementPageReferenceCounter(page, count);
}

DWORD CTarnixCore::ReserveLogPage(std::uint32_t* page) {
    DWORD error;
    {
        CTarnixCriticalLock held(&m_DereferenceLock);
        error = m_pSpace->ReserveNewPage(page, 1);
    }
    if (error == ERROR_SUCCESS) {
        // The page may have held other blocks before: their hashes must not be served.
        m_HashReader.Forget(*page);
    }
    return error;
}

DWORD CTarnixCore::ReferenceLogPage(std::uint32_t page, std::uint32_t count) {
    return IncrementPageReferences(page, count);
}

DWORD CTarnixCore::DereferenceLogPage(std::uint32_t page, std::uint32_t count) {
    CTarnixCriticalLock held(&m_DereferenceLock);
    return m_pSpace->DecrementPageReferenceCounter(page, count);
}

DWORD CTarnixCore::WriteLogPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length,
                                std::uint32_t offset) {
    return m_pSpace->WritePage(page, bytes, length, offset, length);
}

DWORD CTarnixCore::WriteSuperblockImage(const TN_CORE_SUPERBLOCK& superblock) {
    return m_SuperblockWriter.Write(m_pSpace.get(), superblock);
}

void CTarnixCore::FinishPageHeader(TN_CORE_FLUSH_CONTEXT* context) {
    if (context->Buffer[TnPageHeader::kType] == TN_PAGE_TYPE_DATA && !context->NoData) {
        m_Log.State.LastDataPage = context->Page;
        m_Log.State.LastDataPageTimestamp = context->Timestamp;
    }
    TnFinishFlushPageHeader(context, m_DeviceId, m_Log);
    // What a recovery from this page's superblock would need of the log.
    const TN_CORE_LOG_STATE& s = m_Log.State;
    context->ChainFloor =
        TnLogChainFloor(context->Timestamp, VirtualMapReplayStart().second,
                        s.LastDataPage != 0 ? s.LastDataPageTimestamp : 0, m_ListStaging.PublishedLUDumpFloor());
}

void CTarnixCore::PageRecorded(TN_CORE_FLUSH_CONTEXT* context) {
    m_DereferenceQueue.Push(&context->Links);
}

DWORD CTarnixCore::DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) {
    return m_pSpace->DecrementPageReferenceCounter(page, count);
}

}  // namespace CTarnixCoreOld
