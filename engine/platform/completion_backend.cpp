#include "engine/platform/completion_backend.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "compat/jotlib/jotlib.h"
#include "compat/win32/errno_map.h"
#include "engine/platform/thread.h"
#include "engine/platform/trace.h"

namespace qm_common {

namespace {

constexpr std::uint32_t kLogCategory = 26;

const char* LevelPrefix(std::int32_t level) noexcept {
    switch (level) {
        case 1:
            return "*** ";
        case 2:
            return " *  ";
        default:
            return "";
    }
}

}  // namespace

bool QmLogOn(std::int32_t level) noexcept {
    if (level <= 1) {
        return true;
    }
    return TnTraceOn(level == 2 ? TN_TRACE_WARNING : TN_TRACE_INFO);
}

void QmLog(std::int32_t level, const char* name, const char* format, ...) {
    if (!QmLogOn(level)) {
        return;
    }
    char text[TN_TRACE_LINE_SIZE];
    const int head = std::snprintf(text, sizeof(text), "%s%s: ", LevelPrefix(level), name);
    if (head > 0 && static_cast<std::size_t>(head) < sizeof(text)) {
        va_list args;
        va_start(args, format);
        // The port's texts print pointers as the engine's trace does.
        TnVFormat(text + head, sizeof(text) - static_cast<std::size_t>(head), format, args);
        va_end(args);
    }
    qmJotlib_LogMsg(level, kLogCategory, "%s", text);
}

void QmAssertFailed(int line, const char* expression) noexcept {
    qmJotlib_LogMsg(1, 0, "assertion failed: %s:%d (%s)", "qm_completion_port", line, expression);
}

void QmRequestFree(TN_COMPLETION_REQUEST* request) noexcept {
    if (request->Key != nullptr) {
        QmCompletionKeyRelease(request->Key);
    }
    delete request;
}

void QmIoBackend::Submit(TN_COMPLETION_REQUEST* request) noexcept {
    m_Outstanding.fetch_add(1, std::memory_order_relaxed);
    if (m_Options.IoFault != nullptr) {
        const int injected = m_Options.IoFault(m_Options.IoFaultContext, *request);
        if (injected != 0) {
            request->Error = compat::Win32FromErrno(injected);
            QueueCompleted(request);
            return;
        }
    }
    StartTransfer(request);
}

void QmIoBackend::Post(TN_COMPLETION_REQUEST* request) noexcept {
    m_Outstanding.fetch_add(1, std::memory_order_relaxed);
    QueueCompleted(request);
}

void QmIoBackend::PostKill(TN_COMPLETION_REQUEST* request) noexcept { QueueCompleted(request); }

void QmRequestList::Push(TN_COMPLETION_REQUEST* request) noexcept {
    request->Next = nullptr;
    if (m_pTail == nullptr) {
        m_pHead = request;
    } else {
        m_pTail->Next = request;
    }
    m_pTail = request;
}

TN_COMPLETION_REQUEST* QmRequestList::Pop() noexcept {
    TN_COMPLETION_REQUEST* request = m_pHead;
    if (request != nullptr) {
        m_pHead = request->Next;
        if (m_pHead == nullptr) {
            m_pTail = nullptr;
        }
        request->Next = nullptr;
    }
    return request;
}

void QmIoBackend::QueueCompleted(TN_COMPLETION_REQUEST* request, bool byReaper) noexcept {
    bool wakeReaper;
    {
        std::lock_guard guard(m_Lock);
        m_Completed.Push(request);
        // A waiting worker may already have been woken for an earlier item:
        // the one in Reap must come out too (rare: posts, kills, faults).
        wakeReaper = !byReaper && m_Reaping;
    }
    m_Ready.notify_one();
    if (wakeReaper) {
        WakeReaper();
    }
}

TN_COMPLETION_REQUEST* QmIoBackend::Dequeue() noexcept {
    std::unique_lock lock(m_Lock);
    for (;;) {
        if (TN_COMPLETION_REQUEST* request = m_Completed.Pop()) {
            if (ReapsOnWorkers() && !m_Reaping && m_Waiting > 0) {
                m_Ready.notify_one();  // an idle worker takes over reaping
            }
            return request;
        }
        if (ReapsOnWorkers() && !m_Reaping) {
            m_Reaping = true;
            lock.unlock();
            Reap();
            lock.lock();
            m_Reaping = false;
            continue;
        }
        ++m_Waiting;
        m_Ready.wait(lock);
        --m_Waiting;
    }
}

void QmIoBackend::Finished() noexcept {
    if (m_Outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the lock orders the wake-up after a waiter's check.
        std::lock_guard guard(m_Lock);
        m_Drained.notify_all();
    }
}

void QmIoBackend::WaitDrained() noexcept {
    std::unique_lock lock(m_Lock);
    m_Drained.wait(lock, [this] { return m_Outstanding.load(std::memory_order_acquire) == 0; });
}

bool QmIoBackend::Account(TN_COMPLETION_REQUEST* request, long result) noexcept {
    TnTransfer transfer{request->OpCode == QM_OP_WRITE, request->Key->Direct, request->Size, request->Bytes};
    const bool ended = TnTransferAccount(transfer, result);
    request->Bytes = transfer.Done;
    if (!ended) {
        return false;
    }
    request->Error = transfer.Error;
    if (!transfer.Write && transfer.Error == ERROR_SUCCESS && transfer.Done == 0 && transfer.Length > 0) {
        request->Error = ERROR_HANDLE_EOF;
    }
    // A back end that reaps on the workers accounts only in Reap.
    QueueCompleted(request, ReapsOnWorkers());
    return true;
}

namespace {

// Reads and writes run on a few threads doing pread/pwrite; each finished
// request goes to the port's completion queue.
class QmPoolBackend final : public QmIoBackend {
public:
    explicit QmPoolBackend(const QmPortOptions& options) noexcept : QmIoBackend(options) {}
    ~QmPoolBackend() override { Stop(); }

    QmPortBackend Kind() const noexcept override { return QmPortBackend::ThreadPool; }

    DWORD Start() override {
        const std::uint32_t count = m_Options.PoolThreads == 0 ? 1 : m_Options.PoolThreads;
        try {
            m_Threads.reserve(count);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            auto* thread = new CTarnixCoreOld::CTarnixThread();
            const DWORD error = thread == nullptr ? ERROR_NOT_ENOUGH_MEMORY : thread->Create(&IoThread, this, nullptr);
            if (error != ERROR_SUCCESS) {
                delete thread;
                Stop();
                return error;
            }
            m_Threads.push_back(thread);
        }
        return ERROR_SUCCESS;
    }

    void Stop() override {
        {
            std::lock_guard guard(m_QueueLock);
            m_Stopping = true;
        }
        m_Work.notify_all();
        for (CTarnixCoreOld::CTarnixThread* thread : m_Threads) {
            thread->Wait();
            delete thread;
        }
        m_Threads.clear();
    }

protected:
    void StartTransfer(TN_COMPLETION_REQUEST* request) noexcept override {
        {
            std::lock_guard guard(m_QueueLock);
            m_Queued.Push(request);
        }
        m_Work.notify_one();
    }

private:
    static DWORD IoThread(void* context) {
        auto* self = static_cast<QmPoolBackend*>(context);
        while (TN_COMPLETION_REQUEST* request = self->NextWork()) {
            self->Run(request);
        }
        return ERROR_SUCCESS;
    }

    // The next request, or null once stopping and idle.
    TN_COMPLETION_REQUEST* NextWork() noexcept {
        std::unique_lock lock(m_QueueLock);
        m_Work.wait(lock, [this] { return !m_Queued.Empty() || m_Stopping; });
        return m_Queued.Pop();
    }

    void Run(TN_COMPLETION_REQUEST* request) noexcept {
        for (;;) {
            auto* data = static_cast<std::uint8_t*>(request->Buffer) + request->Bytes;
            const std::size_t rest = request->Size - request->Bytes;
            const auto position = static_cast<off_t>(request->Offset + request->Bytes);
            const int fd = request->Key->Fd;
            const ssize_t moved = request->OpCode == QM_OP_WRITE ? ::pwrite(fd, data, rest, position)
                                                                 : ::pread(fd, data, rest, position);
            if (Account(request, moved < 0 ? -static_cast<long>(errno) : static_cast<long>(moved))) {
                return;
            }
        }
    }

    std::mutex m_QueueLock;
    std::condition_variable m_Work;
    QmRequestList m_Queued;
    bool m_Stopping = false;
    std::vector<CTarnixCoreOld::CTarnixThread*> m_Threads;
};

}  // namespace

std::unique_ptr<QmIoBackend> QmCreatePoolBackend(const QmPortOptions& options) {
    return std::unique_ptr<QmIoBackend>(new (std::nothrow) QmPoolBackend(options));
}

}  // namespace qm_common
