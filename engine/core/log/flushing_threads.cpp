#include "engine/core/log/flushing_threads.h"


#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

CTarnixFlushingThread::CTarnixFlushingThread(CTarnixFlushContexts* contexts, CTarnixFlushPageWriter* writer,
                                             DWORD waitMs) noexcept
    : m_pContexts(contexts), m_pWriter(writer), m_WaitMs(waitMs) {}

CTarnixFlushingThread::~CTarnixFlushingThread() {
    Stop();
}

DWORD CTarnixFlushingThread::Start(const GROUP_AFFINITY* affinity) {
    if (m_pContexts == nullptr || m_pWriter == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return m_Thread.Start(&CTarnixFlushingThread::Routine, this, affinity);
}

DWORD CTarnixFlushingThread::Stop() { return m_Thread.Stop(); }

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
        const DWORD wait = m_pContexts->TakeNextToWrite(m_WaitMs, &context);
        if (wait == ERROR_SUCCESS) {
            m_pContexts->Written(context, m_pWriter->WriteFlushPage(context));
        } else if (wait != WAIT_TIMEOUT) {
            TN_ERROR("%u Semaphore wait returned error\n", static_cast<unsigned>(wait));
            return wait;
        }
        // Stopping: what was accepted is written first; only the context
        // allocated ahead (and any stranded by a failed write) stays behind.
        if (!m_Thread.IsRunning() && m_pContexts->Unwritten() <= 1) {
            return ERROR_SUCCESS;
        }
    }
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
    if (++m_Unchanged < kUnchangedChecks) {
        return false;
    }
    m_Unchanged = 0;
    return true;
}

}  // namespace CTarnixCoreOld
