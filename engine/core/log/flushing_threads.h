// The flushing thread and the timed flush's decision.
//
// CTarnixFlushingThread is the only writer of log pages: it takes completed
// flush contexts in allocation order, writes each page through its
// CTarnixFlushPageWriter and hands the result to the recording step
// (CTarnixFlushContexts::Written). Once asked to stop it keeps writing until
// only the context allocated ahead is left, so nothing accepted is dropped.
//
// CTarnixTimedFlushCheck decides, one check at a time, when a data page
// that has stopped filling is closed by the timed flushing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/core/running_thread.h"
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

    CTarnixFlushingThread(CTarnixFlushContexts* contexts, CTarnixFlushPageWriter* writer,
                          DWORD waitMs = kDefaultWaitMs) noexcept;
    ~CTarnixFlushingThread();
    CTarnixFlushingThread(const CTarnixFlushingThread&) = delete;
    CTarnixFlushingThread& operator=(const CTarnixFlushingThread&) = delete;

    // 5023 when already started. Runs on the processors of `affinity` when given.
    DWORD Start(const GROUP_AFFINITY* affinity = nullptr);
    // Clears the running flag and joins the thread without a limit: it
    // drains the queue first and wakes at least every wait period.
    DWORD Stop();
    bool Running() const noexcept { return m_Thread.IsStarted(); }

private:
    static DWORD Routine(void* self);
    DWORD Run();

    CTarnixFlushContexts* m_pContexts;
    CTarnixFlushPageWriter* m_pWriter;
    DWORD m_WaitMs;
    CTarnixRunningThread m_Thread;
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
