// CTarnixLogWriter: the log's writer. It owns the flush contexts, the data
// page allocated ahead (the next data flush context), the data-flush lock,
// the superblock cadence, the page recorder, the flushing threads and the
// timed flushing thread. Preparers (the core's write, metadata, snapshot
// and defragmentation paths) take contexts from it and hand them back; the
// flushing threads (several page writes in flight) take them in allocation
// order, seal pages in that order, and the recorder turns each written page
// into the superblock image, so a page is recorded only after every page
// before it.
//
// It owns the log's position (CTarnixLogPosition) and writes every page of
// the log, the close's stub that leads to the hash database's dump, the
// dump's pages and the superblock naming that dump included.
//
// What it needs of the engine (page references, packing the open page, the
// page's log state, the dereference queue, the read-only switch) it asks
// through CTarnixLogWriterHost.
//
// Locks: core lock -> data-flush lock -> the host's dereference lock. Every
// preparer holds the data-flush lock while it takes and releases contexts,
// so contexts complete in allocation order under it. The writer calls no
// host callback with a lock of its own held but the data-flush lock, and
// that one only where the host's contract says so.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/log_state.h"
#include "engine/core/log/map_dump_pages.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/core/log/flushing_threads.h"
#include "engine/core/log/log_position.h"
#include "engine/core/log/page_recorder.h"
#include "engine/core/log/superblock_cadence.h"
#include "engine/core/open/hashdb_store.h"
#include "engine/platform/running_thread.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

// A page that calls the host back once it is recorded (FlushLU, a snapshot,
// a wait for the open page). The callback names the page it rides on and
// that page's time stamp, or, when ReportedPage is set, the page and time
// stamp given here (FlushLU: the last page of the LU map dump, which an
// earlier page of the log carries).
struct TN_CORE_FLUSH_NOTICE {
    TN_CORE_FLUSH_CALLBACK Callback = nullptr;
    void* Context = nullptr;
    std::uint32_t ReportedPage = 0;
    std::uint64_t ReportedTimestamp = 0;
};

// What the log writer asks of the engine. Each call says the thread it comes
// on and the locks held; none is called with the flush contexts' own lock held.
class CTarnixLogWriterHost {
public:
    // --- the page space; any thread, with or without the data-flush lock ---
    // A free page for the log with one reference on it; the hashes cached for
    // blocks it held before are forgotten. ERROR_DISK_FULL when none is free.
    virtual DWORD ReserveLogPage(std::uint32_t* page) = 0;
    // Adds `count` references to the page (blocks packed into it, or a dump's weight).
    virtual DWORD ReferenceLogPage(std::uint32_t page, std::uint32_t count) = 0;
    // Takes `count` references back (a reservation that found no context, a
    // dump that failed half-way).
    virtual DWORD DereferenceLogPage(std::uint32_t page, std::uint32_t count) = 0;
    // Writes `length` bytes of `bytes` at `offset` of the page. The flushing
    // threads (several at once, each on its own page), or the closing thread
    // once they have stopped. Only the writer writes the log's pages.
    virtual DWORD WriteLogPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length,
                               std::uint32_t offset) = 0;
    // Writes the superblock image (the recording step, in log order).
    virtual DWORD WriteSuperblockImage(const TN_CORE_SUPERBLOCK& superblock) = 0;

    // --- the open data page; core lock and data-flush lock held ---
    // Whether the open page can be packed: false when the packer has nothing
    // open and `noticed` is false (with a notice it is opened now). Waits
    // until no request maps blocks.
    virtual bool OpenPageReady(bool noticed) = 0;
    // Packs the open page into `context` (its blocks, chunks and dereference
    // record), publishes the lists staged into it and takes the references
    // its blocks hold. On failure nothing it supersedes may be freed. Sets
    // context->WriteSuperblock when the page must carry a superblock (beside
    // those the cadence asks for).
    virtual DWORD PackOpenPage(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // After a data page went out: the whole-map flush, when one is due.
    virtual DWORD DataPagePrepared() = 0;
    // A packed page may leave its data blocks' and chunks' bytes to be copied
    // after the switch: copies them now, or waits for the thread copying them. Before a
    // page's body is written and before a prepared page is read. Any thread,
    // no lock of the writer's held. Nothing to do for a host that packs whole.
    virtual void FinishPageBodies() {}
    // The timed flush's look at the open page: its filled slots, false when
    // no page is open. The core lock, the data-flush lock and the timed
    // flushing thread.
    virtual bool OpenPageFill(std::uint32_t* filled) = 0;
    // The lock every preparer takes before the data-flush lock (the timed
    // flushing thread takes it to prepare a page).
    virtual CTarnixCritical& CoreLock() = 0;

    // --- recording; in allocation order ---
    // Under the data-flush lock: the page completed; fill its header with the
    // log state as of now and the floor a recovery from it needs.
    virtual void FinishPageHeader(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // A flushing thread, one page at a time in log order: the page is
    // recorded; the context goes to the dereference queue, which drops the
    // writer's holder.
    virtual void PageRecorded(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // No further write may be accepted (a page that cannot be prepared or was
    // stranded). Any thread, data-flush lock held or not.
    virtual void SwitchToReadOnly() = 0;

protected:
    ~CTarnixLogWriterHost() = default;
};

// Fixed for the writer's life: the device's page and block sizes and its ID.
struct TN_CORE_LOG_WRITER_SETUP {
    std::uint64_t DeviceId = 0;
    std::uint32_t BlockSize = 0;
    std::uint32_t PageSize = 0;
};

// The close's detour through the hash database's dump: the open page becomes
// a stub that leads to the dump's first page, the dump takes the next time
// stamp, and the log goes on at the page reserved after the dump.
struct TN_CORE_LOG_DETOUR {
    std::uint32_t First = 0;      // the dump's first page (the caller's)
    std::uint32_t Successor = 0;  // reserved after the dump (the caller's)
    std::uint32_t Stub = 0;       // the page that was open
    std::uint64_t StubTimestamp = 0;
    std::uint64_t DumpTimestamp = 0;
};

class CTarnixLogWriter final : public CTarnixFlushContextEvents,
                               public CTarnixFlushPageWriter,
                               public CTarnixSuperblockTarget,
                               public CTarnixDumpPageSink,
                               public CTarnixHashDBDumpTarget {
public:
    explicit CTarnixLogWriter(CTarnixLogWriterHost* host) noexcept : m_pHost(host) {}
    ~CTarnixLogWriter();
    CTarnixLogWriter(const CTarnixLogWriter&) = delete;
    CTarnixLogWriter& operator=(const CTarnixLogWriter&) = delete;

    // Where the open (or a service step) found that the log goes on: the
    // page the next page names as its predecessor (0: none) and the page the
    // space hands out first. The opening thread, before Create; a later
    // step of the same open replaces what an earlier one handed over.
    void TakeOpenedEnd(std::uint32_t previousPage, std::uint32_t nextPage) noexcept {
        m_Position = {previousPage, m_Position.NextTimestamp()};
        m_OpenedNextPage = nextPage;
    }
    // The page the open found the log goes on at (what a superblock written
    // before the first page names as next).
    std::uint32_t OpenedNextPage() const noexcept { return m_OpenedNextPage; }
    // The data-flush lock and the contexts (8 when memory is short); the log
    // goes on from the end the open handed over, the next page taking
    // `nextTimestamp`.
    DWORD Create(const TN_CORE_LOG_WRITER_SETUP& setup, std::uint64_t nextTimestamp);
    // The recorder, starting from the superblock chosen at open.
    void StartRecorder(const TN_CORE_SUPERBLOCK& image);
    // The flushing thread: its creation error (no page would ever be written).
    DWORD StartFlushingThread(const GROUP_AFFINITY* affinity, DWORD pollMs);
    DWORD StartTimedFlushingThread(const GROUP_AFFINITY* affinity);
    // Joins the timed flushing thread; wakes it at once.
    void StopTimedFlushingThread();
    // Joins the flushing thread once it has written every prepared page but
    // the one allocated ahead.
    void StopFlushingThread();
    // The flushing thread runs (pages prepared now will be written).
    bool FlushingThreadRunning() const noexcept { return m_pFlushingThread != nullptr; }

    // Allocates the first data context ahead (data-flush lock held).
    DWORD OpenDataPage();
    // A context for the next page with one reference on the page; waits for
    // a free context unless a page write has failed.
    DWORD AllocateNewFlushContext(TN_CORE_FLUSH_CONTEXT** out);
    // Hands out the context allocated ahead and allocates the next one; the
    // caller holds the data-flush lock. A failure other than ERROR_DISK_FULL
    // switches the device to read-only.
    DWORD GetNewFlushContext(TN_CORE_FLUSH_CONTEXT** out);
    // Packs the open page for writing (core and data-flush locks held). With
    // a notice the page is written even when nothing is pending and asks for
    // a superblock; success means its callback runs once the page is
    // recorded, a failure that it never runs.
    DWORD PrepareDataFlush(const TN_CORE_FLUSH_NOTICE* notice = nullptr);
    // Writes and records every completed page at once (at close, after the
    // flushing thread has stopped).
    void WriteCompletedPagesNow();
    // The timed thread's check of the open page (takes the core and
    // data-flush locks).
    void TimedFlushingPass();

    // At close, once the flushing thread has stopped (data-flush lock held):
    // writes the open page as a stub, a header carrying `log`'s state that
    // leads to detour->First, and moves the open page on to
    // detour->Successor, past the dump. Fills in the stub and the time
    // stamps. ERROR_INVALID_STATE when no page is open; on a failed write
    // the position stays where it was.
    DWORD DetourOpenPage(const CTarnixCoreLogState& log, TN_CORE_LOG_DETOUR* detour);
    // Once the dump is written whole: the superblock naming it (its first
    // page as the last written, with the dump's time stamp, the successor
    // next), carrying `state`. The closing thread, data-flush lock held.
    DWORD WriteDetourSuperblock(const TN_CORE_LOG_STATE& state, const TN_CORE_LOG_DETOUR& detour);
    // CTarnixHashDBDumpTarget: a page of the hash database's dump, between
    // the stub and the superblock (the closing thread, without the
    // data-flush lock: the flushing threads have stopped).
    DWORD WriteDumpPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length) override;

    // CTarnixFlushContextEvents
    void OnFlushContextComplete(TN_CORE_FLUSH_CONTEXT* context) override;
    void OnFlushContextRecorded(TN_CORE_FLUSH_CONTEXT* context) override;
    void OnFlushContextStranded(TN_CORE_FLUSH_CONTEXT* context, DWORD failure) override;
    // CTarnixFlushPageWriter: the body first, the sealed header block after
    // it once every earlier page is sealed. Several page writers call it at once.
    DWORD WriteFlushPage(TN_CORE_FLUSH_CONTEXT* context) override;
    // CTarnixSuperblockTarget
    DWORD WriteSuperblock(const TN_CORE_SUPERBLOCK& superblock) override;
    // CTarnixDumpPageSink, for the map dumps (data-flush lock held).
    DWORD NextContext(TN_CORE_FLUSH_CONTEXT** out) override;
    void Release(TN_CORE_FLUSH_CONTEXT* context) override;
    DWORD ReferenceDumpPage(std::uint32_t page, std::uint32_t weight) override;
    DWORD DereferenceDumpPage(std::uint32_t page, std::uint32_t weight) override;

    // Readers of pages not yet recorded: the context holding `page` with a
    // holder added, or null; DropHolder after copying.
    TN_CORE_FLUSH_CONTEXT* FindPage(std::uint32_t page) {
        TN_CORE_FLUSH_CONTEXT* context = m_FlushContexts.FindPage(page);
        if (context != nullptr) {
            m_pHost->FinishPageBodies();  // its bytes may still be on their way
        }
        return context;
    }
    void DropHolder(TN_CORE_FLUSH_CONTEXT* context) { m_FlushContexts.DropHolder(context); }
    std::uint32_t Outstanding() const noexcept { return m_FlushContexts.Outstanding(); }
    // Waits up to `ms` until every page prepared so far is written, recorded
    // and given back (every context is free but the open page's): true when so.
    bool WaitUntilQuiet(DWORD ms);
    // Pages prepared but not yet written (stranded ones not counted).
    std::uint32_t UnwrittenPages() const noexcept { return m_FlushContexts.Unwritten(); }
    // The write throttle's count: pages waiting for a page writer, plus the
    // one being written (pages written in parallel are the log keeping up).
    std::uint32_t PagesWaiting() const noexcept { return m_FlushContexts.Untaken() + 1; }
    std::uint32_t FreeContexts() { return m_FlushContexts.FreeCount(); }
    DWORD WriteFailure() const noexcept { return m_FlushContexts.WriteFailure(); }
    // The dereference thread gives contexts back through the contexts.
    CTarnixFlushContexts* Contexts() noexcept { return &m_FlushContexts; }

    CTarnixCritical& DataFlushLock() noexcept { return m_DataFlushLock; }
    // Under the data-flush lock: the context allocated ahead (null before
    // the first data page opens and once the open page became the close's
    // dump stub), and the superblock cadence.
    TN_CORE_FLUSH_CONTEXT* NextDataFlushContext() const noexcept { return m_pNextDataFlushContext; }
    CTarnixSuperblockCadence& Cadence() noexcept { return m_Cadence; }
    // Where the log goes on (data-flush lock held).
    const CTarnixLogPosition& Position() const noexcept { return m_Position; }
    // The recorder's superblock image (the closing thread, once the flushing
    // thread has stopped).
    const TN_CORE_SUPERBLOCK& SuperblockImage() const noexcept { return m_pRecorder->Image(); }
    // A context was handed to a preparer since open.
    bool PagesPrepared() const noexcept { return m_PagesPrepared; }
    // A page was written since open.
    bool PageWrittenSinceOpen() const noexcept { return m_PageWrittenSinceOpen.load(); }

private:
    static DWORD TimedFlushingRoutine(void* writer);
    // A page that is only a header carrying `log`'s state.
    DWORD WriteStubPage(const CTarnixCoreLogState& log, std::uint32_t page, std::uint64_t timestamp,
                        std::uint32_t prev, std::uint32_t next);

    CTarnixLogWriterHost* m_pHost;
    TN_CORE_LOG_WRITER_SETUP m_Setup;
    CTarnixCritical m_DataFlushLock;
    CTarnixFlushContexts m_FlushContexts;
    std::uint16_t m_FirstBlockSlot = 0;  // of a data page, the same for every page
    CTarnixLogPosition m_Position;                             // under the data-flush lock
    std::uint32_t m_OpenedNextPage = 0;                        // set before Create, then read only
    TN_CORE_FLUSH_CONTEXT* m_pNextDataFlushContext = nullptr;  // under the data-flush lock
    CTarnixSuperblockCadence m_Cadence;                        // under the data-flush lock
    bool m_PagesPrepared = false;                              // under the data-flush lock
    std::atomic<bool> m_PageWrittenSinceOpen{false};
    std::unique_ptr<CTarnixPageRecorder> m_pRecorder;
    std::unique_ptr<CTarnixFlushingThread> m_pFlushingThread;
    CTarnixSealOrder m_SealOrder;  // the page writers'
    CTarnixRunningThread m_TimedFlushingThread;
    CTarnixEvent m_TimedStop;             // set to end the timed thread's wait at once
    CTarnixTimedFlushCheck m_TimedCheck;  // the timed thread's only
};

}  // namespace CTarnixCoreOld
