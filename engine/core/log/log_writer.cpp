#include "engine/core/log/log_writer.h"

#include "engine/core/format/page_header.h"
#include "engine/core/log/dereference.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/buffer.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr DWORD kFreeContextSliceMs = 1000;
constexpr DWORD kTimedFlushPeriodMs = 2000;
using ull = unsigned long long;

}  // namespace

CTarnixLogWriter::~CTarnixLogWriter() {
    StopTimedFlushingThread();
    StopFlushingThread();
}

DWORD CTarnixLogWriter::Create(const TN_CORE_LOG_WRITER_SETUP& setup, std::uint64_t nextTimestamp) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::Initialize");
    m_Setup = setup;
    m_Position = {m_Position.PreviousPage(), nextTimestamp};
    // A geometry without data slots is refused by the packer, so such a
    // device never allocates a page.
    TN_DATA_PAGE_GEOMETRY geometry{};
    if (TnDataPageGeometry(setup.PageSize, setup.BlockSize, &geometry) == ERROR_SUCCESS) {
        m_FirstBlockSlot = geometry.FirstBlockOffset;
    }
    DWORD error = m_DataFlushLock.Create();
    if (error == ERROR_SUCCESS) {
        error = m_TimedStop.Create(true);
    }
    if (error == ERROR_SUCCESS) {
        error = m_FlushContexts.Create(this, setup.PageSize);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Flush context allocation (%u) failed. Error %u\r\n", 0u, error);
        }
    }
    return error;
}

void CTarnixLogWriter::StartRecorder(const TN_CORE_SUPERBLOCK& image) {
    m_pRecorder = std::make_unique<CTarnixPageRecorder>(this, image);
}

DWORD CTarnixLogWriter::StartFlushingThread(const GROUP_AFFINITY* affinity, DWORD pollMs) {
    m_pFlushingThread = std::make_unique<CTarnixFlushingThread>(&m_FlushContexts, this, pollMs);
    const DWORD error = m_pFlushingThread->Start(affinity);
    if (error != ERROR_SUCCESS) {
        m_pFlushingThread.reset();
    }
    return error;
}

DWORD CTarnixLogWriter::StartTimedFlushingThread(const GROUP_AFFINITY* affinity) {
    return m_TimedFlushingThread.Start(&CTarnixLogWriter::TimedFlushingRoutine, this, affinity);
}

void CTarnixLogWriter::StopTimedFlushingThread() {
    if (m_TimedFlushingThread.IsStarted()) {
        m_TimedStop.Set();
        m_TimedFlushingThread.Stop();
    }
}

void CTarnixLogWriter::StopFlushingThread() {
    if (m_pFlushingThread) {
        m_pFlushingThread->Stop();
        m_pFlushingThread.reset();
    }
}

DWORD CTarnixLogWriter::OpenDataPage() {
    return AllocateNewFlushContext(&m_pNextDataFlushContext);
}

DWORD CTarnixLogWriter::AllocateNewFlushContext(TN_CORE_FLUSH_CONTEXT** out) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::AllocateNewFlushContext");
    std::uint32_t page = 0;
    DWORD error = m_pHost->ReserveLogPage(&page);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_FLUSH_CONTEXT_START start{page, m_Position.PreviousPage(), m_Position.NextTimestamp(),
                                            m_FirstBlockSlot};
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
        m_pHost->DereferenceLogPage(page, 1);
        TN_RETURN(error);
    }
    m_Position.Allocated(page);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixLogWriter::GetNewFlushContext(TN_CORE_FLUSH_CONTEXT** out) {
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
            m_pHost->SwitchToReadOnly();
        }
        TN_RETURN(error);
    }
    *out = m_pNextDataFlushContext;
    // The packer's first block slot, the same for every page it packs.
    (*out)->FirstBlockSlot = next->FirstBlockSlot;
    m_pNextDataFlushContext = next;
    m_PagesPrepared = true;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixLogWriter::PrepareDataFlush(const TN_CORE_FLUSH_NOTICE* notice) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::PrepareDataFlush");
    CTarnixCriticalLock flushing(&m_DataFlushLock);
    if (!m_pHost->OpenPageReady(notice != nullptr)) {
        TN_RETURN(ERROR_SUCCESS);
    }
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    DWORD error = GetNewFlushContext(&context);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    context->WriteSuperblock = false;
    error = m_pHost->PackOpenPage(context);
    if (error != ERROR_SUCCESS) {
        // Nothing this page supersedes may be freed: its record goes unapplied,
        // and the page becomes a stub. No further write is accepted.
        TnFreeDereferenceRecord(context);
        m_pHost->SwitchToReadOnly();
        m_FlushContexts.Release(context);
        TN_RETURN(error);
    }
    std::uint8_t* page = context->Buffer;
    TnWritePageHeader(page, TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, m_Setup.DeviceId, TN_PAGE_TYPE_DATA,
                      context->Timestamp);
    TnStoreLe16(page + TnPageHeader::kDataFirstSlot, context->FirstBlockSlot);
    TnStoreLe32(page + TnPageHeader::kNext, context->Next->Page);
    const bool hostAsked = context->WriteSuperblock;
    context->WriteSuperblock = m_Cadence.Ask(context->Timestamp);
    if (notice != nullptr || hostAsked) {
        context->WriteSuperblock = true;
        m_Cadence.Remember(context->Timestamp);
    }
    if (notice != nullptr) {
        context->Callback = notice->Callback;
        context->CallbackContext = notice->Context;
        context->CallbackPage = notice->ReportedPage;
        context->CallbackTimestamp = notice->ReportedTimestamp;
    }
    m_FlushContexts.Release(context);
    error = m_pHost->DataPagePrepared();
    if (error != ERROR_SUCCESS && notice != nullptr) {
        // The noticed page is prepared and will call back: the caller
        // must not hear a failure as well.
        TN_ERROR("Whole map flush after the page failed [%u]\r\n", error);
        error = ERROR_SUCCESS;
    }
    TN_RETURN(error);
}

bool CTarnixLogWriter::WaitUntilQuiet(DWORD ms) {
    std::uint32_t open = 0;
    {
        CTarnixCriticalLock flushing(&m_DataFlushLock);
        open = m_pNextDataFlushContext != nullptr ? 1 : 0;
    }
    return m_FlushContexts.WaitUntilAllFreeBut(open, ms);
}

void CTarnixLogWriter::WriteCompletedPagesNow() {
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    while (m_FlushContexts.TakeNextToWrite(0, &context) == ERROR_SUCCESS) {
        m_FlushContexts.Written(context, WriteFlushPage(context));
    }
}

DWORD CTarnixLogWriter::WriteDumpPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length) {
    return m_pHost->WriteLogPage(page, bytes, length, 0);
}

DWORD CTarnixLogWriter::DetourOpenPage(const CTarnixCoreLogState& log, TN_CORE_LOG_DETOUR* detour) {
    TN_CORE_FLUSH_CONTEXT* open = m_pNextDataFlushContext;
    if (open == nullptr) {
        return ERROR_INVALID_STATE;
    }
    const DWORD error = WriteStubPage(log, open->Page, open->Timestamp, open->PreviousPage, detour->First);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    detour->Stub = open->Page;
    detour->StubTimestamp = open->Timestamp;
    // The open page took its time stamp when it was allocated; the dump
    // takes the next one, and the page after the dump the one after that.
    detour->DumpTimestamp = m_Position.TakeTimestamp();
    open->Page = detour->Successor;
    open->PreviousPage = detour->First;
    open->Timestamp = m_Position.NextTimestamp();
    m_Position.Allocated(detour->Successor);
    return ERROR_SUCCESS;
}

DWORD CTarnixLogWriter::WriteStubPage(const CTarnixCoreLogState& log, std::uint32_t page, std::uint64_t timestamp,
                                      std::uint32_t prev, std::uint32_t next) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::WriteStubPage", "%u, %llu, %u, %u", page,
                         static_cast<ull>(timestamp), prev, next);
    CTarnixBuffer buffer;
    const DWORD error = buffer.Allocate(m_Setup.PageSize, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    log.FillStubPage(buffer.Bytes(), m_Setup.DeviceId, timestamp, prev, next);
    TN_RETURN(m_pHost->WriteLogPage(page, buffer.Bytes(), m_Setup.PageSize, 0));
}

DWORD CTarnixLogWriter::WriteDetourSuperblock(const TN_CORE_LOG_STATE& state, const TN_CORE_LOG_DETOUR& detour) {
    // The superblock names the dump's first page as the last page written,
    // with the dump's time stamp: an open after a stop right here replays
    // from the dump and gives the next page a new sequence number.
    TN_CORE_SUPERBLOCK superblock = SuperblockImage();
    superblock.State = state;
    superblock.State.LastConsistentPage = 0;
    superblock.State.LastConsistentTimestamp = 0;
    superblock.Timestamp = detour.DumpTimestamp;
    superblock.LastPageWritten = detour.First;
    superblock.NextPageIndex = detour.Successor;
    return m_pHost->WriteSuperblockImage(superblock);
}

DWORD CTarnixLogWriter::TimedFlushingRoutine(void* self) {
    auto* writer = static_cast<CTarnixLogWriter*>(self);
    // Wakes once a period to look at the open page, and at once on a stop.
    while (writer->m_TimedStop.TimeWait(kTimedFlushPeriodMs) == WAIT_TIMEOUT &&
           writer->m_TimedFlushingThread.IsRunning()) {
        writer->TimedFlushingPass();
    }
    return ERROR_SUCCESS;
}

void CTarnixLogWriter::TimedFlushingPass() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::TimedFlushingThread");
    CTarnixCriticalLock core(&m_pHost->CoreLock());
    CTarnixCriticalLock flushing(&m_DataFlushLock);
    std::uint32_t filled = 0;
    if (m_pNextDataFlushContext == nullptr || !m_pHost->OpenPageFill(&filled)) {
        return;
    }
    if (m_TimedCheck.Check(m_pNextDataFlushContext->Page, filled) && PrepareDataFlush() != ERROR_SUCCESS) {
        TN_ERROR("Data flush failed\r\n");
    }
}

void CTarnixLogWriter::OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT* context) {
    // Completions run in allocation order under the data-flush lock: every
    // preparer holds it when it releases a context.
    m_pHost->FinishPageHeader(context);
}

DWORD CTarnixLogWriter::WriteFlushPage(TN_CORE_FLUSH_CONTEXT* context) {
    // The body first, the header block after it: a page whose body write was
    // cut short by a power loss keeps the header it had before, which the
    // log walk at open does not take, so a half-written body is never read
    // as part of the log.
    // Bodies of several pages may be in flight at once; headers go out in
    // log order only (CTarnixSealOrder), and none after a failed page.
    const std::uint32_t header = m_Setup.BlockSize;
    const std::uint32_t body = m_Setup.PageSize - header;
    m_pHost->FinishPageBodies();
    DWORD error = m_pHost->WriteLogPage(context->Page, context->Buffer + header, body, header);
    const DWORD earlier = m_SealOrder.WaitTurn(context->Sequence);
    if (error == ERROR_SUCCESS && earlier != ERROR_SUCCESS) {
        error = earlier;
    }
    if (error == ERROR_SUCCESS) {
        // A header block torn by a power loss fails its CRC at open.
        TnSealHeaderBlock(context->Buffer, header);
        error = m_pHost->WriteLogPage(context->Page, context->Buffer, header, 0);
    }
    m_SealOrder.Pass(context->Sequence, error);
    if (error == ERROR_SUCCESS) {
        m_PageWrittenSinceOpen = true;
    }
    return error;
}

void CTarnixLogWriter::OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushPageCallback");
    const DWORD status = m_pRecorder->Record(*context, &context->SuperblockWritten);
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Superblock update after page [%u] failed %u\r\n", context->Page, status);
    }
    CTarnixPageRecorder::Notify(*context, status);
    m_pHost->PageRecorded(context);
}

void CTarnixLogWriter::OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushPageCallback");
    TN_ERROR("Page [%u] is not recorded: a page write failed (%u). The device is switched to read-only\r\n",
             context->Page, failure);
    m_pHost->SwitchToReadOnly();
    // What the page supersedes is never freed: its record goes unapplied.
    TnFreeDereferenceRecord(context);
    CTarnixPageRecorder::Notify(*context, failure);
}

DWORD CTarnixLogWriter::WriteSuperblock(const TN_CORE_SUPERBLOCK& superblock) {
    return m_pHost->WriteSuperblockImage(superblock);
}

DWORD CTarnixLogWriter::NextContext(TN_CORE_FLUSH_CONTEXT** out) {
    return GetNewFlushContext(out);
}

void CTarnixLogWriter::Release(TN_CORE_FLUSH_CONTEXT* context) {
    m_FlushContexts.Release(context);
}

DWORD CTarnixLogWriter::ReferenceDumpPage(std::uint32_t page, std::uint32_t weight) {
    return m_pHost->ReferenceLogPage(page, weight);
}

DWORD CTarnixLogWriter::DereferenceDumpPage(std::uint32_t page, std::uint32_t weight) {
    return m_pHost->DereferenceLogPage(page, weight);
}

}  // namespace CTarnixCoreOld
