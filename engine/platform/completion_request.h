// The records the completion port and its back ends share: a request, the
// file it runs on (its key and the key's counts) and the port's options.
// The port (completion_port.h) takes requests; the back ends
// (completion_backend.h) run them and count their keys down.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/file_io.h"
#include "engine/platform/sync_primitives.h"

namespace qm_common {

// Request kinds.
constexpr std::uint32_t QM_OP_READ = 0;
constexpr std::uint32_t QM_OP_WRITE = 1;
constexpr std::uint32_t QM_OP_EXEC_REGISTERED_CALLBACK = 2;
constexpr std::uint32_t QM_OP_KILL_WORKER_THREAD = 3;

constexpr std::uint32_t QM_PORT_WORKERS = 2;
constexpr std::uint32_t QM_PORT_WORKER_SLOTS = 4;

using QM_COMPLETION_ROUTINE = void (*)(std::uint32_t bytes, void* context, std::uint32_t error);

// A file bound to the port. The file and each of its requests hold two
// counts: one on the descriptor until the request's transfer has ended (in
// the kernel, before its routine runs), one on the key until the port frees
// the request. The owner closes the file with QmCompletionKeyClose
// (completion_port.h), which waits for the transfers, so a transfer never
// runs on a closed (or reused) descriptor and the descriptor is gone when
// Close returns.
struct TN_COMPLETION_KEY {
    int Fd = -1;
    bool Direct = false;  // O_DIRECT is in force: transfers need aligned buffers
    std::atomic<std::uint32_t> Transfers{0};   // the owner and each transfer not yet ended
    std::atomic<std::uint32_t> References{0};  // the owner and each request not yet freed
    TnEventPrimitive TransfersEnded{true, false};  // the last transfer ended after the close began
    char Path[TN_FILE_PATH_SIZE] = {};
};

// Takes over fd (also on failure, when it is closed): 0, ERROR_FILENAME_EXCED_RANGE for a path that
// does not fit, ERROR_NOT_ENOUGH_MEMORY when memory is short. The key holds the owner's counts.
DWORD QmCompletionKeyCreate(int fd, bool direct, const char* path, TN_COMPLETION_KEY** out) noexcept;
// A request's counts (taken by the owner while it holds its own).
void QmCompletionKeyAddRef(TN_COMPLETION_KEY* key) noexcept;
// The port's: a request's transfer has ended; a request was freed.
void QmCompletionKeyTransferEnded(TN_COMPLETION_KEY* key) noexcept;
void QmCompletionKeyRelease(TN_COMPLETION_KEY* key) noexcept;

// One request, made by the issuer and freed by the port (which also releases
// its key reference) after its routine ran: deleted, or handed to Recycle
// when the issuer set it (records kept for reuse).
struct TN_COMPLETION_REQUEST {
    TN_COMPLETION_REQUEST* Next = nullptr;  // the port's queues
    std::uint32_t OperationId = 0;
    std::uint32_t OpCode = QM_OP_READ;
    TN_COMPLETION_KEY* Key = nullptr;  // a reference, for reads and writes
    void* Buffer = nullptr;
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    QM_COMPLETION_ROUTINE Routine = nullptr;
    void* Context = nullptr;
    std::uint32_t Bytes = 0;    // moved so far
    DWORD Error = ERROR_SUCCESS;
    std::uint32_t Resubmitted = 0;  // times the kernel cancelled it unasked (io_uring)
    void (*Recycle)(TN_COMPLETION_REQUEST* request) = nullptr;  // null: made with new
};

enum class QmPortBackend : std::uint32_t { Automatic, IoUring, ThreadPool };

// Injects a failure into a read or write before it reaches the OS: returns
// an errno value to complete the request with, or 0 to run it.
using QmIoFaultHook = int (*)(void* context, const TN_COMPLETION_REQUEST& request);
// Injects a failure into the start of worker `worker`: an error code, or 0.
using QmWorkerStartFault = DWORD (*)(std::uint32_t worker);
// Makes an allocation fail when it returns true.
using QmAllocationFault = bool (*)();

// Settings applied when the port is next created.
struct QmPortOptions {
    QmPortBackend Backend = QmPortBackend::Automatic;
    std::uint32_t RingEntries = 256;  // io_uring submission entries
    std::uint32_t PoolThreads = 8;    // I/O threads of the pool back end
    // Test seams.
    QmIoFaultHook IoFault = nullptr;
    void* IoFaultContext = nullptr;
    QmWorkerStartFault WorkerStartFault = nullptr;
    QmAllocationFault KillRequestsFault = nullptr;  // the workers' stop requests
};

}  // namespace qm_common
