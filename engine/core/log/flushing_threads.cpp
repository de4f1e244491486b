/*
 * Runs a small pool of page-writer threads that take completed flush contexts from the shared
 * CTarnixFlushContexts, write each page through the page writer and pass the status back for
 * recording. A shared stop flag lets the writers drain the queue before they exit.
 * CTarnixSealOrder hands a turn counter forward under a lock, waking every waiter on each pass and
 * carrying the first failure onward. CTarnixTimedFlushCheck counts checks in which the page and
 * its filled slots stayed the same.
 */
#include "engine/core/log/flushing_threads.h"


#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

CTarnixFlushingThread::CTarnixFlushingThread(CTarnixFlushContexts* contexts, CTarnixFlushPageWriter* writer,
                                             DWORD waitMs, std::uint32_t writers) noexcept
    : m_pContexts(contexts),
      m_pWriter(writer),
      m_WaitMs(waitMs),
      m_Writers(writers == 0 ? 1 : (writers > kPageWriters ? kPageWriters : writers)) {}

CTarnixFlushingThread::~CTarnixFlushingThread() {
    Stop();
}

DWORD CTarnixFlushingThread::Start(const GROUP_AFFINITY* affinity) {
    if (m_pContexts == nullptr || m_pWriter == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (Running()) {
        return ERROR_INVALID_STATE;
    }
    // Cleared before any thread starts, so a restart after Stop does not exit at once on the old
    // request.
    m_Stopping.store(false);
    for (std::uint32_t i = 0; i < m_Writers; ++i) {
        const DWORD error = m_Threads[i].Start(&CTarnixFlushingThread::Routine, this, affinity);
        if (error != ERROR_SUCCESS) {
            // One failed start stops the threads already running, so Start leaves all m_Writers
            // running or none.
            Stop();
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixFlushingThread::Stop() {
    // Every writer sees the stop at its next wake, so all of them end within
    // one wait period of the last page rather than one period each.
    m_Stopping.store(true);
    DWORD result = ERROR_SUCCESS;
    for (CTarnixRunningThread& thread : m_Threads) {
        const DWORD error = thread.Stop();
        // Only the first nonzero error is kept; later ones are dropped.
        if (result == ERROR_SUCCESS) {
            result = error;
        }
    }
    return result;
}

DWORD CTarnixFlushingThread::Routine(void* self) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushingThreadWrapper");
    if (self == nullptr) {
        TN_TRACE(TN_TRACE_ERROR, "--- %s(%s) (line #%d) %u\n", tnScope.Name(), "NULL", __LINE__,
                 static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<CTarnixFlushingThread*>(self)->Run();
}

DWORD CTarnixFlushingThread::Run() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushingThread");
    for (;;) {
        TN_CORE_FLUSH_CONTEXT* context = nullptr;
        // Waits at most m_WaitMs, so the stop flag is still checked when no page arrives;
        // WAIT_TIMEOUT just loops.
        const DWORD wait = m_pContexts->TakeNextToWrite(m_WaitMs, &context);
        if (wait == ERROR_SUCCESS) {
            m_pContexts->Written(context, m_pWriter->WriteFlushPage(context));
        } else if (wait != WAIT_TIMEOUT) {
            TN_ERROR("%u Semaphore wait returned error\n", static_cast<unsigned>(wait));
            return wait;
        }
        // Stopping: what was accepted is written first; only the context
        // allocated ahead (and any stranded by a failed write) stays behind.
        // A page another writer still writes is that writer's to finish.
        if (m_Stopping.load() && m_pContexts->Untaken() <= 1) {
            return ERROR_SUCCESS;
        }
    }
}

DWORD CTarnixSealOrder::WaitTurn(std::uint64_t sequence) {
    m_Lock.Enter();
    // Loops because one notify_all wakes waiters for every sequence, and only the one whose turn
    // came may proceed.
    while (m_Turn < sequence) {
        m_Lock.SleepCondition(m_Turned, TN_WAIT_INFINITE);
    }
    const DWORD failure = m_Failure;
    m_Lock.Leave();
    return failure;
}

void CTarnixSealOrder::Pass(std::uint64_t sequence, DWORD status) {
    m_Lock.Enter();
    if (m_Failure == ERROR_SUCCESS) {
        m_Failure = status;
    }
    // Pass(3) lets WaitTurn(4) return.
    m_Turn = sequence + 1;
    m_Turned.notify_all();
    m_Lock.Leave();
}

bool CTarnixTimedFlushCheck::Check(std::uint32_t nextPage, std::uint32_t filledSlots) noexcept {
    if (nextPage != m_Page) {
        m_Page = nextPage;
        m_Filled = filledSlots;
        return false;
    }
    if (filledSlots != m_Filled) {
        m_Filled = filledSlots;
        return false;
    }
    // The count survives page and fill changes. Page 5 with 1 slot checked five times: the first
    // only sets the baseline, and the fifth reaches 4 and returns true.
    if (++m_Unchanged < kUnchangedChecks) {
        return false;
    }
    m_Unchanged = 0;
    return true;
}

}  // namespace CTarnixCoreOld
