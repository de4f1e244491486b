// The flushing threads, the order pages are sealed in, and the timed
// flush's decision.
//
// CTarnixFlushingThread is the only writer of log pages: a few page writer
// threads take completed flush contexts in allocation order, each writes its
// page through the CTarnixFlushPageWriter and hands the result to the
// recording step (CTarnixFlushContexts::Written), which records pages in
// allocation order whatever order their writes end in. Once asked to stop
// they keep writing until only the context allocated ahead is left, so
// nothing accepted is dropped.
//
// CTarnixSealOrder lets page headers go out only in log order: a page's
// header (its seal) is written once every earlier page is sealed on disk,
// so whatever a power loss cuts, the pages that look whole on disk are a
// prefix of the log; a page after a gap could otherwise pass for the log's
// continuation once the gap's page index and time stamp are reused.
//
// CTarnixTimedFlushCheck decides, one check at a time, when a data page
// that has stopped filling is closed by the timed flushing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/platform/running_thread.h"
#include "engine/platform/sync_primitives.h"
#include "engine/platform/thread.h"

namespace CTarnixCoreOld {

class CTarnixFlushPageWriter {
public:
    // Writes the context's whole page; the result goes to the recording step.
    virtual DWORD WriteFlushPage(TN_CORE_FLUSH_CONTEXT* context) = 0;

protected:
    ~CTarnixFlushPageWriter() = default;
};

class CTarnixFlushingThread {
public:
    // The engine waits 5000 ms per round; tests pass a short wait so a stop
    // is seen quickly.
    static constexpr DWORD kDefaultWaitMs = 5000;
    // Page writes in flight: a volume's bandwidth for large O_DSYNC writes
    // keeps rising up to about four in flight (a page is megabytes), and
    // four leave most of the 16 contexts to the preparers.
    static constexpr std::uint32_t kPageWriters = 4;

    CTarnixFlushingThread(CTarnixFlushContexts* contexts, CTarnixFlushPageWriter* writer,
                          DWORD waitMs = kDefaultWaitMs, std::uint32_t writers = kPageWriters) noexcept;
    ~CTarnixFlushingThread();
    CTarnixFlushingThread(const CTarnixFlushingThread&) = delete;
    CTarnixFlushingThread& operator=(const CTarnixFlushingThread&) = delete;

    // ERROR_INVALID_STATE when already started. Runs on the processors of `affinity` when given.
    DWORD Start(const GROUP_AFFINITY* affinity = nullptr);
    // Asks every writer to stop and joins them without a limit: they drain
    // the queue first and wake at least every wait period. The first
    // writer's error, else 0.
    DWORD Stop();
    bool Running() const noexcept { return m_Threads[0].IsStarted(); }

private:
    static DWORD Routine(void* self);
    DWORD Run();

    CTarnixFlushContexts* m_pContexts;
    CTarnixFlushPageWriter* m_pWriter;
    DWORD m_WaitMs;
    std::uint32_t m_Writers;
    std::atomic<bool> m_Stopping{false};
    CTarnixRunningThread m_Threads[kPageWriters];
};

// Hands the turn to seal a page from one page to the next in allocation
// order (TN_CORE_FLUSH_CONTEXT::Sequence, from 0). A page write that failed
// passes the turn on as a failure: no later page is sealed after it, since
// the log is broken there.
class CTarnixSealOrder {
public:
    // Waits until every page before `sequence` has passed its turn: 0 when
    // all were sealed, else the first failure.
    DWORD WaitTurn(std::uint64_t sequence);
    // The page `sequence` is sealed on disk (status 0) or failed.
    void Pass(std::uint64_t sequence, DWORD status);

private:
    TnCriticalSection m_Lock;
    std::condition_variable m_Turned;  // a page passed its turn (under m_Lock)
    std::uint64_t m_Turn = 0;   // the page whose turn it is
    DWORD m_Failure = 0;        // the first failure passed on
};

// One check every 2000 ms while the packer has an open page: a page whose
// index and filled slots stayed the same for four checks since the last
// timed flush is flushed. A change is remembered but does not reset the
// count of unchanged checks.
class CTarnixTimedFlushCheck {
public:
    static constexpr std::uint32_t kUnchangedChecks = 4;

    // True when the open page must be flushed now; the count then starts over.
    bool Check(std::uint32_t nextPage, std::uint32_t filledSlots) noexcept;

private:
    std::uint32_t m_Page = 0xFFFFFFFFu;  // never a page the packer fills
    std::uint32_t m_Filled = 0;
    std::uint32_t m_Unchanged = 0;
};

}  // namespace CTarnixCoreOld
