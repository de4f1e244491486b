/*
 * Holds logging helpers for the completion port, a singly linked request list, the base I/O back
 * end that hands finished requests to workers, and a back end that reads and writes on a pool of
 * threads. Submit either holds a request in the calling worker's batch slot until the batch is
 * started, or hands it off at once. Finished, posted and fault-injected requests are spliced into
 * m_Completed under m_Lock. Dequeue gives each worker up to QM_MAX_BATCH of them, or lets it reap
 * on back ends that reap on workers. m_Outstanding counts submitted and posted requests until
 * Finished, so WaitDrained can wait for zero.
 */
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
    // Levels 1 and below always log; level 2 follows warning tracing, higher levels follow info
    // tracing.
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
    // Prefix, name and ": " come first; the message is added only if that head was written whole,
    // otherwise the truncated head is logged alone.
    const int head = std::snprintf(text, sizeof(text), "%s%s: ", LevelPrefix(level), name);
    if (head > 0 && static_cast<std::size_t>(head) < sizeof(text)) {
        va_list args;
        va_start(args, format);
        // The port's texts print pointers as the engine's trace does.
        TnVFormat(text + head, sizeof(text) - static_cast<std::size_t>(head), format, args);
        va_end(args);
    }
    // Passed through "%s" so percent signs in the finished text are not read as a format again.
    qmJotlib_LogMsg(level, kLogCategory, "%s", text);
}

void QmAssertFailed(int line, const char* expression) noexcept {
    qmJotlib_LogMsg(1, 0, "assertion failed: %s:%d (%s)", "qm_completion_port", line, expression);
}

void QmRequestFree(TN_COMPLETION_REQUEST* request) noexcept {
    // The key is read first because the request is gone once it is recycled or deleted; the key is
    // released only after that.
    TN_COMPLETION_KEY* const key = request->Key;
    if (request->Recycle != nullptr) {
        request->Recycle(request);
    } else {
        delete request;
    }
    if (key != nullptr) {
        QmCompletionKeyRelease(key);
    }
}

void QmIoBackend::Submit(TN_COMPLETION_REQUEST* request) noexcept {
    // Counted before any other step, including an injected fault, so WaitDrained waits for the
    // request on every path.
    m_Outstanding.fetch_add(1, std::memory_order_relaxed);
    if (m_Options.IoFault != nullptr) {
        const int injected = m_Options.IoFault(m_Options.IoFaultContext, *request);
        // A nonzero errno from the fault hook completes the request with the matching Win32 error
        // and ends the key's transfer without any I/O.
        if (injected != 0) {
            request->Error = compat::Win32FromErrno(injected);
            QmCompletionKeyTransferEnded(request->Key);
            QueueCompleted(request);
            return;
        }
    }
    // Inside this thread's batch the request waits for StartHeldRequests or EndBatch; outside one
    // it starts alone.
    if (QmBatch* batch = OwnBatch()) {
        batch->Held.Push(request);
        return;
    }
    QmRequestList single;
    single.Push(request);
    HandOff(single);
}

void QmIoBackend::Post(TN_COMPLETION_REQUEST* request) noexcept {
    m_Outstanding.fetch_add(1, std::memory_order_relaxed);
    QueueCompleted(request);
}

// Unlike Post, a kill is not counted in m_Outstanding, so it does not hold up WaitDrained.
void QmIoBackend::PostKill(TN_COMPLETION_REQUEST* request) noexcept { QueueCompleted(request); }

void QmRequestList::Push(TN_COMPLETION_REQUEST* request) noexcept {
    // Cleared so that a request taken from another list does not drag its old successors along.
    request->Next = nullptr;
    if (m_pTail == nullptr) {
        m_pHead = request;
    } else {
        m_pTail->Next = request;
    }
    m_pTail = request;
}

void QmRequestList::Splice(QmRequestList& other) noexcept {
    // Splicing an empty list changes nothing; otherwise other's requests follow ours in order and
    // other is left empty.
    if (other.m_pHead == nullptr) {
        return;
    }
    if (m_pTail == nullptr) {
        m_pHead = other.m_pHead;
    } else {
        m_pTail->Next = other.m_pHead;
    }
    m_pTail = other.m_pTail;
    other.m_pHead = nullptr;
    other.m_pTail = nullptr;
}

TN_COMPLETION_REQUEST* QmRequestList::Pop() noexcept {
    TN_COMPLETION_REQUEST* request = m_pHead;
    if (request != nullptr) {
        m_pHead = request->Next;
        // Taking the last one empties the list, so the tail is cleared too; otherwise the next
        // Push would link to a popped request.
        if (m_pHead == nullptr) {
            m_pTail = nullptr;
        }
        request->Next = nullptr;
    }
    return request;
}

void QmIoBackend::QueueCompleted(QmRequestList& requests) noexcept {
    bool wakeReaper;
    {
        std::lock_guard guard(m_Lock);
        m_Completed.Splice(requests);
        // Idle workers may all be waiting in Reap: one must come out (rare:
        // posts, kills, faults, completions a closing file took).
        wakeReaper = m_Reapers > 0;
    }
    // Notified outside the lock; a worker waiting on m_Ready and, through WakeReaper, one blocked
    // in Reap both get the chance to take the requests.
    m_Ready.notify_one();
    if (wakeReaper) {
        WakeReaper();
    }
}

void QmIoBackend::QueueCompleted(TN_COMPLETION_REQUEST* request) noexcept {
    QmRequestList single;
    single.Push(request);
    QueueCompleted(single);
}

void QmIoBackend::TakeBatchLocked(QmRequestList* batch) noexcept {
    // The caller holds m_Lock and m_Completed is not empty; the first request is taken, whatever
    // it is.
    TN_COMPLETION_REQUEST* request = m_Completed.Pop();
    batch->Push(request);
    if (request->OpCode == QM_OP_KILL_WORKER_THREAD) {
        return;  // each worker must get its own
    }
    // Up to QM_MAX_BATCH in all; the loop stops before a kill request, so the kill starts the next
    // batch on its own.
    for (std::uint32_t taken = 1; taken < QM_MAX_BATCH; ++taken) {
        request = m_Completed.Front();
        if (request == nullptr || request->OpCode == QM_OP_KILL_WORKER_THREAD) {
            return;
        }
        batch->Push(m_Completed.Pop());
    }
}

void QmIoBackend::Dequeue(QmRequestList* batch) noexcept {
    std::unique_lock lock(m_Lock);
    for (;;) {
        if (!m_Completed.Empty()) {
            TakeBatchLocked(batch);
            // An idle worker takes what is left.
            const bool left = !m_Completed.Empty();
            const bool wakeReaper = left && m_Reapers > 0;
            // Another worker is woken for the remainder only when one is waiting; a reaper is
            // woken once the lock is released.
            if (left && m_Waiting > 0) {
                m_Ready.notify_one();
            }
            lock.unlock();
            if (wakeReaper) {
                WakeReaper();
            }
            return;
        }
        // With nothing completed, this worker reaps with the lock released, counted in m_Reapers
        // so QueueCompleted wakes it; it then adds what it reaped and looks again.
        if (ReapsOnWorkers()) {
            ++m_Reapers;
            lock.unlock();
            QmRequestList reaped;
            Reap(&reaped);
            lock.lock();
            --m_Reapers;
            m_Completed.Splice(reaped);
            continue;
        }
        ++m_Waiting;
        // A spurious wake-up just goes round the loop and finds the list empty again.
        m_Ready.wait(lock);
        --m_Waiting;
    }
}

void QmIoBackend::BeginBatch() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (QmBatch& batch : m_Batches) {
        std::thread::id unused;
        // Claims the first slot owned by the default id; acquire pairs with the release in
        // EndBatch, which stores the default only after the last owner's Held list was spliced
        // out.
        if (batch.Owner.compare_exchange_strong(unused, self, std::memory_order_acquire)) {
            return;
        }
    }
    // No slot (more workers than slots): this worker's requests go at once.
}

void QmIoBackend::EndBatch() noexcept {
    // Held requests start before the slot is given up, so a worker that claims it next never finds
    // them.
    if (QmBatch* batch = OwnBatch()) {
        StartHeld(batch);
        batch->Owner.store(std::thread::id(), std::memory_order_release);
    }
}

void QmIoBackend::StartHeldRequests() noexcept {
    // Starts what is held but keeps the slot, so this thread's later Submits are held again.
    if (QmBatch* batch = OwnBatch()) {
        StartHeld(batch);
    }
}

void QmIoBackend::StartHeld(QmBatch* batch) noexcept {
    // Also with nothing held: a back end that submits on its workers takes
    // what other threads handed it along (see HandOff).
    QmRequestList held;
    held.Splice(batch->Held);
    StartTransfers(held);
}

QmIoBackend::QmBatch* QmIoBackend::OwnBatch() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (QmBatch& batch : m_Batches) {
        // Relaxed is enough: only this thread stores its own id into a slot.
        if (batch.Owner.load(std::memory_order_relaxed) == self) {
            return &batch;
        }
    }
    return nullptr;
}

void QmIoBackend::Finished(std::uint32_t count) noexcept {
    // fetch_sub returns the value before; equal to count means it is now zero, as with 3
    // outstanding and Finished(3).
    if (m_Outstanding.fetch_sub(count, std::memory_order_acq_rel) == count) {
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
    // Built from the request's size and the bytes done so far; TnTransferAccount takes result, a
    // byte count or a negative errno, and reports whether the transfer is over.
    TnTransfer transfer{request->OpCode == QM_OP_WRITE, request->Key->Direct, request->Size, request->Bytes};
    const bool ended = TnTransferAccount(transfer, result);
    request->Bytes = transfer.Done;
    if (!ended) {
        return false;
    }
    request->Error = transfer.Error;
    // A read that ended without error, asked for bytes and moved none has reached the end of the
    // file.
    if (!transfer.Write && transfer.Error == ERROR_SUCCESS && transfer.Done == 0 && transfer.Length > 0) {
        request->Error = ERROR_HANDLE_EOF;
    }
    QmCompletionKeyTransferEnded(request->Key);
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
        // Zero pool threads means one.
        const std::uint32_t count = m_Options.PoolThreads == 0 ? 1 : m_Options.PoolThreads;
        try {
            // Reserved up front so push_back below does not need to allocate.
            m_Threads.reserve(count);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            auto* thread = new CTarnixCoreOld::CTarnixThread();
            const DWORD error = thread == nullptr ? ERROR_NOT_ENOUGH_MEMORY : thread->Create(&IoThread, this, nullptr);
            if (error != ERROR_SUCCESS) {
                delete thread;
                // Stops and frees the threads already started before reporting the failure.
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
            // Set under m_QueueLock so a thread between its predicate check and its wait cannot
            // miss it.
            m_Stopping = true;
        }
        m_Work.notify_all();
        // NextWork returns null only once the queue is empty, so queued work is done before a
        // thread exits. A second Stop, as in the destructor, finds no threads.
        for (CTarnixCoreOld::CTarnixThread* thread : m_Threads) {
            thread->Wait();
            delete thread;
        }
        m_Threads.clear();
    }

protected:
    void StartTransfers(QmRequestList& requests) noexcept override {
        if (requests.Empty()) {
            return;
        }
        // One request wakes one thread; several wake all of them so the work spreads over the
        // pool.
        const bool several = requests.Front() != nullptr && requests.Front()->Next != nullptr;
        {
            std::lock_guard guard(m_QueueLock);
            m_Queued.Splice(requests);
        }
        if (several) {
            m_Work.notify_all();
        } else {
            m_Work.notify_one();
        }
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
        // Null only when stopping with nothing queued, which ends IoThread.
        return m_Queued.Pop();
    }

    void Run(TN_COMPLETION_REQUEST* request) noexcept {
        for (;;) {
            // Each pass resumes after the bytes already moved, so short reads and writes go on
            // until Account reports the transfer ended.
            auto* data = static_cast<std::uint8_t*>(request->Buffer) + request->Bytes;
            const std::size_t rest = request->Size - request->Bytes;
            const auto position = static_cast<off_t>(request->Offset + request->Bytes);
            const int fd = request->Key->Fd;
            const ssize_t moved = request->OpCode == QM_OP_WRITE ? ::pwrite(fd, data, rest, position)
                                                                 : ::pread(fd, data, rest, position);
            // A failed call passes -errno, so Account sees errors as negative results.
            if (Account(request, moved < 0 ? -static_cast<long>(errno) : static_cast<long>(moved))) {
                QueueCompleted(request);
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
    // With nothrow new, a failed allocation gives an empty pointer instead of an exception.
    return std::unique_ptr<QmIoBackend>(new (std::nothrow) QmPoolBackend(options));
}

}  // namespace qm_common
