// Qm_CompletionPort: the process-wide completion port of all overlapped file
// I/O. The first Open creates it with two worker threads; each Open adds a
// reference and the Close that drops the last one waits until every
// accepted request has completed, stops the workers and closes the port, so
// that a later Open creates it again.
//
// I/O runs on io_uring, or on a small pool of threads doing pread/pwrite
// where ring setup is refused (many container runtimes block io_uring);
// Automatic picks the pool when the ring cannot be set up. Either way a
// request accepted by Submit completes exactly once, on a port worker: its
// routine gets the bytes moved and 0, ERROR_HANDLE_EOF for a read that moved nothing
// (end of file), or the OS error as its Win32 code.
//
// Completion routines run on the two workers concurrently with each other
// and with the issuing threads; a worker takes completed requests in
// batches and runs their routines one after another. Requests a routine
// submits are held until its batch's routines have run, then start together
// in one system call; on io_uring the workers also start the requests other
// threads submit (up to a batch of them waits for a worker, the rest the
// submitting thread starts itself). Routines must not block for long, must not close the
// port's last file, and must not wait for another request of the port, nor
// for anything that waits for one (a request the routine submitted has not
// started yet). A routine may close any other file, its own included:
// closing a file starts the routine's held requests and waits only until the
// file's transfers have ended in the kernel (the routine's own has), never
// for routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/platform/completion_request.h"
#include "engine/platform/sync_primitives.h"

namespace CTarnixCoreOld {
class CTarnixThread;
}

namespace qm_common {

// Event of a failed completion: arguments are the error as a decimal text
// and the file's path.
constexpr std::uint16_t IDS_EVENT_CODE_QM_COMPLETION_PORT_QUEUED_COMPLETION_STATUS = 0x1000;

using QM_EVENT_CALLBACK = void (*)(std::uint16_t code, std::uint32_t severity, const char* argument1,
                                   const char* argument2);

class QmIoBackend;
// The handle Open gives: valid from Open until the matching Close.
using QM_PORT_HANDLE = QmIoBackend*;

// The owner's: waits until every transfer of the file has ended (taking
// completions off the port itself when its workers are all held up), then
// unlocks the file, closes the descriptor and drops the owner's reference.
// `port` may be null when no request was ever made.
void QmCompletionKeyClose(QM_PORT_HANDLE port, TN_COMPLETION_KEY* key) noexcept;

class Qm_CompletionPort {
public:
    // The process's port, built on first use.
    static Qm_CompletionPort& Instance();

    // Creates the port and its workers when it does not exist (printing the
    // processor line), then adds a reference. The workers are bound to
    // `affinity` when it has a non-zero mask. On failure *out is null and
    // nothing stays open: no port, no worker.
    DWORD Open(QM_PORT_HANDLE* out, const GROUP_AFFINITY* affinity);
    // Drops a reference; the last one closes the port (see above).
    void Close();
    // 1, 2, 3, ... across the process.
    std::uint32_t GetNewOperationID();

    // Starts a read or write (OperationId, OpCode, Key, Buffer, Offset, Size,
    // Routine set): ERROR_IO_PENDING, after which the routine runs exactly once on a worker;
    // ERROR_INVALID_PARAMETER for another op code or a missing key or routine, ERROR_INVALID_HANDLE
    // for an invalid handle (the routine is not called then).
    static DWORD Submit(QM_PORT_HANDLE port, TN_COMPLETION_REQUEST* request) noexcept;
    // Runs the request's routine on a worker (EXEC_REGISTERED_CALLBACK):
    // 0, or ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER as for Submit.
    static DWORD Post(QM_PORT_HANDLE port, TN_COMPLETION_REQUEST* request) noexcept;

    // Hands an event to the registered callback, or logs that none is set.
    void ReportEventA(std::uint16_t code, const char* argument1, const char* argument2);
    void SetEventCallback(QM_EVENT_CALLBACK callback) noexcept { m_EventCallback.store(callback); }

    // Options for the next creation: ERROR_INVALID_STATE while the port is open.
    DWORD Configure(const QmPortOptions& options);

    std::int32_t References() const noexcept { return m_References.load(); }
    std::uint32_t WorkerCount() const noexcept { return m_WorkerCount.load(); }
    // The back end of the open port (Automatic while closed).
    QmPortBackend ActiveBackend() const noexcept { return m_ActiveBackend.load(); }

    Qm_CompletionPort(const Qm_CompletionPort&) = delete;
    Qm_CompletionPort& operator=(const Qm_CompletionPort&) = delete;

private:
    Qm_CompletionPort() noexcept = default;
    ~Qm_CompletionPort();

    DWORD CreatePort(const GROUP_AFFINITY* affinity);
    DWORD AllocateKillRequests();
    DWORD CreateBackend();
    DWORD StartWorker(std::uint32_t index, const GROUP_AFFINITY* affinity);
    DWORD CloseInternal();
    static DWORD WorkingThread(void* port);

    TnCriticalSection m_Lock;  // open and close
    std::atomic<std::int32_t> m_References{0};
    std::atomic<std::uint32_t> m_OperationId{0};
    CTarnixCoreOld::CTarnixThread* m_Workers[QM_PORT_WORKER_SLOTS] = {};
    // One stop request per worker, made with the port so that closing it
    // never needs memory.
    std::unique_ptr<TN_COMPLETION_REQUEST[]> m_KillRequests;
    std::atomic<std::uint32_t> m_WorkerCount{0};
    QmIoBackend* m_Backend = nullptr;  // the port: null while closed
    std::atomic<QmPortBackend> m_ActiveBackend{QmPortBackend::Automatic};
    QmPortOptions m_Options;
    std::atomic<QM_EVENT_CALLBACK> m_EventCallback{nullptr};
};

}  // namespace qm_common
