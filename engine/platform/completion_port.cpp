/*
 * Runs the process-wide completion port: Open, under m_Lock, builds the stop requests, a back end
 * and its worker threads on first use, and adds a reference. The last Close waits until the back
 * end has drained, posts one stop request per started worker, joins them, then stops and deletes
 * the back end. Each worker loops: it dequeues a batch, and leaves if the batch is a stop request.
 * Otherwise it settles and runs each request's routine between BeginBatch and EndBatch, frees the
 * requests, and reports their count through Finished.
 */
#include "engine/platform/completion_port.h"

#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "compat/jotlib/jotlib.h"
#include "engine/platform/completion_backend.h"
#include "engine/platform/thread.h"
#include "engine/platform/trace.h"

namespace qm_common {

namespace {

// Passed as the "name" that QmLog and the scope lines print before each message.
constexpr const char* kOpenName = "qm_common::Qm_CompletionPort::Open";
constexpr const char* kCloseName = "qm_common::Qm_CompletionPort::Close";
constexpr const char* kCloseInternalName = "qm_common::Qm_CompletionPort::CloseInternal";
constexpr const char* kWorkerName = "qm_common::Qm_CompletionPort::WorkingThread";
constexpr const char* kOperationIdName = "qm_common::Qm_CompletionPort::GetNewOperationID";
constexpr const char* kReportName = "qm_common::Qm_CompletionPort::ReportEventA";
// Scope lines are written only when QmLogOn(3) holds; kEventSeverity is the severity handed to the
// event callback.
constexpr std::uint32_t kScopeLevel = 3;
constexpr std::uint32_t kEventSeverity = 3;

// The scope lines of the port (category 1), written with information lines.
class QmScope {
public:
    // The LogEnterLeave is built only when information lines are on; Return checks for it, so a
    // scope made while logging was off stays silent throughout.
    explicit QmScope(const char* name) {
        if (QmLogOn(kScopeLevel)) {
            m_Logger.emplace(name, kScopeLevel);
        }
    }
    void Return(const char* name, DWORD result) const {
        if (m_Logger.has_value()) {
            qmJotlib_LogMsg(kScopeLevel, 1, " <- %s: return (0x%x)", name, result);
        }
    }

private:
    std::optional<LogEnterLeave> m_Logger;
};

const char* OpName(std::uint32_t opCode) noexcept { return opCode == QM_OP_WRITE ? "WRITE" : "READ"; }

// The 64-bit Offset is printed as low and high 32-bit halves: 0x100000200 prints Offset = 512,
// OffsetHigh = 1. A posted request may have no key, so its fd prints as -1.
void LogRequest(const TN_COMPLETION_REQUEST* request) {
    const int fd = request->Key != nullptr ? request->Key->Fd : -1;
    QmLog(1, kWorkerName,
          "Request data: (OperationID = %d, m_hFile = %d, Buffer = %p, Offset = %d, OffsetHigh = %d, Size = %d, "
          "Callback = 0x%p, CallbackContext = 0x%p)",
          static_cast<int>(request->OperationId), fd, request->Buffer, static_cast<int>(request->Offset & 0xFFFFFFFFu),
          static_cast<int>(request->Offset >> 32), static_cast<int>(request->Size),
          reinterpret_cast<void*>(request->Routine), request->Context);
}

// A zero-size transfer may have a null buffer; any other read or write needs one.
bool ValidTransfer(const TN_COMPLETION_REQUEST* request) noexcept {
    return (request->OpCode == QM_OP_READ || request->OpCode == QM_OP_WRITE) && request->Key != nullptr &&
           request->Routine != nullptr && (request->Buffer != nullptr || request->Size == 0);
}

}  // namespace

// Transfers holds a count for the owner as well; a previous value other than 1 means transfers are
// still in flight, and the close waits for TransfersEnded.
void QmCompletionKeyClose(QM_PORT_HANDLE port, TN_COMPLETION_KEY* key) noexcept {
    // How long a close waits before it takes completions off the port itself
    // (the workers may all be in routines that wait for the closer).
    constexpr std::int32_t kHelpAfterMs = 1;
    if (key->Transfers.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        if (port != nullptr) {
            // This must come before the wait: a request this routine submitted for the file has
            // not started yet, and waiting for it would never end.
            port->StartHeldRequests();  // a routine closing a file it just used
        }
        // Waits in 1 ms slices. Each timeout calls TakeCompletions, which returns at once, so the
        // wait still ends when both workers sit in routines that wait for this closer.
        while (key->TransfersEnded.Wait(kHelpAfterMs) == WAIT_TIMEOUT) {
            if (port != nullptr) {
                port->TakeCompletions();
            }
        }
    }
    // io_uring drops its own hold on the file a moment after completing, and
    // the lock lives as long as any hold: unlock now, so that the file opens
    // again exclusively as soon as this returns.
    ::flock(key->Fd, LOCK_UN);
    TnFileCloseDescriptor(key->Fd);
    // This may free the key, so nothing touches it afterwards.
    QmCompletionKeyRelease(key);
}

// A function-local static, built on the first call; C++ makes that initialisation thread-safe.
Qm_CompletionPort& Qm_CompletionPort::Instance() {
    static Qm_CompletionPort port;
    return port;
}

Qm_CompletionPort::~Qm_CompletionPort() {
    // A port still open at exit has files that were never closed.
    if (m_Backend != nullptr) {
        CloseInternal();
    }
}

// Options take effect only at the next CreatePort; refusing them while open keeps the running back
// end and workers on the options they were built with.
DWORD Qm_CompletionPort::Configure(const QmPortOptions& options) {
    std::lock_guard guard(m_Lock);
    if (m_Backend != nullptr) {
        return ERROR_INVALID_STATE;
    }
    m_Options = options;
    return ERROR_SUCCESS;
}

DWORD Qm_CompletionPort::Open(QM_PORT_HANDLE* out, const GROUP_AFFINITY* affinity) {
    std::lock_guard guard(m_Lock);
    // Only a warning; the open goes on without a callback.
    if (m_EventCallback.load() == nullptr) {
        QmLog(3, kOpenName,
              "ReportEventCallback is equal NULL. Working threads will not report errors to the event long.");
    }
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    // Only the first Open, or the first after the last Close, creates the port; later ones get the
    // same back-end pointer.
    if (m_Backend == nullptr) {
        const DWORD error = CreatePort(affinity);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    *out = m_Backend;
    // The reference is taken only on success, so a failed Open needs no Close.
    m_References.fetch_add(1);
    return ERROR_SUCCESS;
}

DWORD Qm_CompletionPort::CreatePort(const GROUP_AFFINITY* affinity) {
    // The processor count is only logged; the worker count is QM_PORT_WORKERS whatever it is.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The host's standard output is the host's own: this goes to the log only.
    QmLog(1, kOpenName,
          "There are %d processor cores detected in the system. %d worker threads will be created for completion of "
          "asynchronous IO operations.",
          static_cast<int>(processors), static_cast<int>(QM_PORT_WORKERS));
    // Stop requests are made first, so that closing the port, even after a failed start, never
    // needs memory.
    DWORD error = AllocateKillRequests();
    if (error == ERROR_SUCCESS) {
        error = CreateBackend();
        if (error != ERROR_SUCCESS) {
            QmLog(1, kOpenName, "Failed to create completion port (WinError %d)", static_cast<int>(error));
        }
    }
    if (error == ERROR_SUCCESS) {
        QmLog(3, kOpenName, "Completion Port successfully created. m_hIOCompletionPort = 0x%p.",
              static_cast<void*>(m_Backend));
    }
    // The loop stops at the first failure. m_WorkerCount counts only started workers, so
    // CloseInternal stops exactly those.
    for (std::uint32_t i = 0; i < QM_PORT_WORKERS && error == ERROR_SUCCESS; ++i) {
        error = StartWorker(i, affinity);
        if (error != ERROR_SUCCESS) {
            QmLog(1, kOpenName, "Failed to start working thread #%d (WinError %d)", static_cast<int>(i),
                  static_cast<int>(error));
        }
    }
    if (error != ERROR_SUCCESS) {
        // A port without all its workers would leave requests hanging: close
        // it (which cannot fail) so that the next Open tries again.
        CloseInternal();
    }
    return error;
}

DWORD Qm_CompletionPort::AllocateKillRequests() {
    // A test hook that makes the allocation fail on demand.
    if (m_Options.KillRequestsFault != nullptr && m_Options.KillRequestsFault()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_KillRequests.reset(new (std::nothrow) TN_COMPLETION_REQUEST[QM_PORT_WORKER_SLOTS]);
    if (m_KillRequests == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (std::uint32_t i = 0; i < QM_PORT_WORKER_SLOTS; ++i) {
        m_KillRequests[i].OpCode = QM_OP_KILL_WORKER_THREAD;
    }
    return ERROR_SUCCESS;
}

DWORD Qm_CompletionPort::CreateBackend() {
    std::unique_ptr<QmIoBackend> backend;
    DWORD error = ERROR_SUCCESS;
    // ThreadPool goes straight to the pool. IoUring returns the ring's error when the ring cannot
    // be made. Automatic tries the ring, logs the warning and falls back to the pool.
    if (m_Options.Backend != QmPortBackend::ThreadPool) {
        backend = QmCreateUringBackend(m_Options, &error);
        if (backend == nullptr && m_Options.Backend == QmPortBackend::IoUring) {
            return error;
        }
        if (backend == nullptr) {
            QmLog(2, kOpenName, "io_uring is not available (WinError %u); asynchronous IO runs on a thread pool.",
                  error);
        }
    }
    if (backend == nullptr) {
        backend = QmCreatePoolBackend(m_Options);
        if (backend == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    // On failure the unique_ptr deletes the back end, and m_Backend stays null.
    error = backend->Start();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    m_ActiveBackend.store(backend->Kind());
    // Ownership moves to m_Backend, which CloseInternal deletes.
    m_Backend = backend.release();
    return ERROR_SUCCESS;
}

DWORD Qm_CompletionPort::StartWorker(std::uint32_t index, const GROUP_AFFINITY* affinity) {
    QmLog(3, kOpenName, "Creating a Completion Port's worker thread #%d.", static_cast<int>(index));
    // A test hook: a non-success result is returned as if thread creation had failed for that
    // index.
    if (m_Options.WorkerStartFault != nullptr) {
        const DWORD injected = m_Options.WorkerStartFault(index);
        if (injected != ERROR_SUCCESS) {
            return injected;
        }
    }
    auto* thread = new CTarnixCoreOld::CTarnixThread();
    if (thread == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The worker's context is the back end, not the port; it reaches the port through Instance.
    const DWORD error = thread->Create(&WorkingThread, m_Backend, affinity);
    if (error != ERROR_SUCCESS) {
        delete thread;
        return error;
    }
    m_Workers[index] = thread;
    m_WorkerCount.fetch_add(1);
    // Affinity is applied by Create; here it is only logged.
    if (affinity != nullptr && affinity->Mask != 0) {
        QmLog(1, kOpenName, "Set IO Completion thread (0x%p, id=%u) affinity: group = 0x%x, mask = 0x%x ",
              static_cast<void*>(thread), index, static_cast<unsigned>(affinity->Group),
              static_cast<unsigned>(affinity->Mask));
    }
    return ERROR_SUCCESS;
}

std::uint32_t Qm_CompletionPort::GetNewOperationID() {
    const QmScope scope(kOperationIdName);
    // fetch_add returns the previous value, so the first call yields 0 + 1 = 1; after 4294967295
    // the next id wraps to 0.
    const std::uint32_t id = m_OperationId.fetch_add(1) + 1;
    scope.Return(kOperationIdName, id);
    return id;
}

void Qm_CompletionPort::Close() {
    const QmScope scope(kCloseName);
    // The count drops under the open lock, so an Open cannot take a reference
    // to a port that is being closed.
    std::lock_guard guard(m_Lock);
    // A failed assertion returns before the decrement, so the count never goes below zero.
    if (!QM_ASSERT(m_References.load() > 0)) {
        return;  // a Close without its Open
    }
    // A previous value of 1 means this Close dropped the last reference.
    if (m_References.fetch_sub(1) == 1) {
        QmLog(3, kCloseName, "Reference counter = 0. Calling CloseInternal( )...\n");
        CloseInternal();
    }
}

DWORD Qm_CompletionPort::CloseInternal() {
    const QmScope scope(kCloseInternalName);
    std::lock_guard guard(m_Lock);
    DWORD result = ERROR_SUCCESS;
    if (m_Backend != nullptr) {
        // Every accepted request completes before the workers stop.
        m_Backend->WaitDrained();
    }
    // Workers exist only once the port's stop requests do.
    const std::uint32_t workers = m_WorkerCount.load();
    for (std::uint32_t i = 0; i < workers; ++i) {
        QmLog(3, kCloseInternalName,
              "Sending KILL_WORKER_THREAD signal to Quillmar Completion Port's worker thread (%d).",
              static_cast<int>(i));
        // Each stop request comes alone and its worker returns on it, so posting one per started
        // worker stops each exactly once.
        m_Backend->PostKill(&m_KillRequests[i]);
    }
    if (workers > 0) {
        QmLog(3, kCloseInternalName, "Waiting for the stop of all Quillmar Completion Port's worker threads...\n");
        for (std::uint32_t i = 0; i < workers; ++i) {
            // A failed wait does not stop the cleanup; result keeps the last such error.
            const DWORD error = m_Workers[i]->Wait();
            if (error != ERROR_SUCCESS) {
                QmLog(1, kCloseInternalName, "Wait failed (WinError %d)", static_cast<int>(error));
                result = error;
            }
        }
        QmLog(3, kCloseInternalName,
              "COMPLETED waiting for the stop of all Quillmar Completion Port's worker threads.\n");
    }
    for (std::uint32_t i = 0; i < workers; ++i) {
        delete m_Workers[i];
        m_Workers[i] = nullptr;
    }
    m_WorkerCount.store(0);
    if (m_Backend != nullptr) {
        QmLog(3, kCloseInternalName, "Closing the Quillmar Completion Port's handle (%d).", 0);
        // Stop runs only after every worker has ended, as the back end requires.
        m_Backend->Stop();
        delete m_Backend;
        m_Backend = nullptr;
        m_ActiveBackend.store(QmPortBackend::Automatic);
    }
    // Freed last, once no worker can still hold a stop request.
    m_KillRequests.reset();
    scope.Return(kCloseInternalName, result);
    return result;
}

DWORD Qm_CompletionPort::Submit(QM_PORT_HANDLE port, TN_COMPLETION_REQUEST* request) noexcept {
    if (port == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (request == nullptr || !ValidTransfer(request)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The back end transfers at Offset + Bytes for Size - Bytes, so a reused request with stale
    // Bytes would skip data; Bytes = 0 moves the whole Size from Offset.
    request->Bytes = 0;
    request->Error = ERROR_SUCCESS;
    request->Resubmitted = 0;
    port->Submit(request);
    // Pending even if the transfer ends at once: the routine always runs on a worker.
    return ERROR_IO_PENDING;
}

DWORD Qm_CompletionPort::Post(QM_PORT_HANDLE port, TN_COMPLETION_REQUEST* request) noexcept {
    if (port == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (request == nullptr || request->Routine == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The op code is overwritten so that Settle runs the routine with no transfer; Bytes and Error
    // are passed to it as they stand.
    request->OpCode = QM_OP_EXEC_REGISTERED_CALLBACK;
    port->Post(request);
    return ERROR_SUCCESS;
}

void Qm_CompletionPort::ReportEventA(std::uint16_t code, const char* argument1, const char* argument2) {
    // Loaded once, so a concurrent SetEventCallback cannot change the pointer between the check
    // and the call.
    const QM_EVENT_CALLBACK callback = m_EventCallback.load();
    if (callback == nullptr) {
        QmLog(1, kReportName, "Callback is not initiatlized!");
        return;
    }
    callback(code, kEventSeverity, argument1, argument2);
}

namespace {

// A request that completed with an error: log it and report the event.
void ReportFailure(Qm_CompletionPort& port, const TN_COMPLETION_REQUEST* request) {
    // A full disk is logged but not reported as an event; other errors are reported only when a
    // key supplies the path.
    if (request->Error == ERROR_DISK_FULL) {
        QmLog(1, kWorkerName, "GetQueuedCompletionStatus returned WinError ERROR_DISK_FULL.\n");
    } else {
        QmLog(1, kWorkerName, "GetQueuedCompletionStatus returned WinError %d.", static_cast<int>(request->Error));
        if (request->Key != nullptr) {
            char error[16];
            // Sixteen bytes hold any 32-bit unsigned value in decimal (at most ten digits) plus
            // the terminator.
            std::snprintf(error, sizeof(error), "%u", request->Error);
            port.ReportEventA(IDS_EVENT_CODE_QM_COMPLETION_PORT_QUEUED_COMPLETION_STATUS, error, request->Key->Path);
        }
    }
    LogRequest(request);
}

void LogTransferDone(const TN_COMPLETION_REQUEST* request) {
    if (!QmLogOn(2)) {
        return;
    }
    QmLog(3, kWorkerName,
          "ASYNC %s operation completed (OperationID = %d, m_hFile = %d, Buffer = %p, Offset = %d, OffsetHigh = %d, "
          "Size = %d) ...",
          OpName(request->OpCode), static_cast<int>(request->OperationId), request->Key->Fd, request->Buffer,
          static_cast<int>(request->Offset & 0xFFFFFFFFu), static_cast<int>(request->Offset >> 32),
          static_cast<int>(request->Size));
    // A transfer that moved zero bytes, such as a read at end of file, gets an extra warning line.
    if (request->Bytes == 0) {
        QmLog(2, kWorkerName, "ASYNC WRITE operation completed BUT -- %s --\n",
              request->OpCode == QM_OP_WRITE ? "No bytes written to file" : "No bytes read form file");
    }
}

// What a worker does for a completed request before its routine runs: logs
// it and reports a failure. False for a request whose routine must not run.
bool Settle(Qm_CompletionPort& port, TN_COMPLETION_REQUEST* request) {
    QmLog(3, kWorkerName, "Operation completed: pFileData = %p, pIORequestData = %p, Operation type = %d, "
                          "TransferedBytes = %d",
          static_cast<void*>(request->Key), static_cast<void*>(request), static_cast<int>(request->OpCode),
          static_cast<int>(request->Bytes));
    // A failed read or write still runs its routine with the error; an unknown op code skips the
    // routine, but the request is still freed and counted.
    switch (request->OpCode) {
        case QM_OP_READ:
        case QM_OP_WRITE:
            if (request->Error != ERROR_SUCCESS) {
                ReportFailure(port, request);
            }
            LogTransferDone(request);
            return true;
        case QM_OP_EXEC_REGISTERED_CALLBACK:
            QmLog(3, kWorkerName,
                  "Quillmar Completion Port's worker thread received a EXEC_REGISTERED_CALLBACK signal.");
            return true;
        default:
            QmLog(1, kWorkerName, "Invalid opCode '%u' received.", request->OpCode);
            return false;
    }
}

// Runs a batch's routines (no lock held) and frees its requests: their count.
std::uint32_t RunBatch(Qm_CompletionPort& port, QmIoBackend* backend, QmRequestList& batch) {
    std::uint32_t count = 0;
    // Requests that the routines submit from here on are held, then start together at EndBatch
    // after the last routine has run.
    backend->BeginBatch();
    while (TN_COMPLETION_REQUEST* request = batch.Pop()) {
        if (Settle(port, request)) {
            request->Routine(request->Bytes, request->Context, request->Error);
        }
        QmRequestFree(request);
        // Every request taken counts, skipped ones included, so Finished balances what was
        // accepted and WaitDrained can return.
        ++count;
    }
    backend->EndBatch();
    return count;
}

}  // namespace

DWORD Qm_CompletionPort::WorkingThread(void* context) {
    const QmScope scope(kWorkerName);
    auto* backend = static_cast<QmIoBackend*>(context);
    Qm_CompletionPort& port = Instance();
    for (;;) {
        QmRequestList batch;
        backend->Dequeue(&batch);
        // Dequeue waits without limit and hands back a non-empty batch, so Front is never null
        // here.
        if (batch.Front()->OpCode == QM_OP_KILL_WORKER_THREAD) {
            // The port's own request, which comes alone: nothing to free.
            QmLog(3, kWorkerName, "Quillmar Completion Port's worker thread received a KILL_WORKER_THREAD signal.\n");
            QmLog(3, kWorkerName, "Quillmar Completion Port's worker thread stopped.");
            scope.Return(kWorkerName, ERROR_SUCCESS);
            return ERROR_SUCCESS;
        }
        // Finished is called only after RunBatch's EndBatch has started the requests this batch's
        // routines submitted.
        backend->Finished(RunBatch(port, backend, batch));
    }
}

}  // namespace qm_common
