// The completion port's inside: the queue of completed requests that the
// port's workers drain, and the back ends that run reads and writes
// (io_uring, or a pool of threads doing pread/pwrite). Only the port and its
// tests include this header.
//
// On io_uring the port's workers reap the ring themselves, and also submit
// what other threads hand them, so that a completion reaches its routine
// without passing through another thread; the pool back end's threads queue
// finished requests for them. Workers take
// completed requests in batches; while a worker runs a batch's routines, the
// requests those routines issue are held by the worker, and reach the back
// end (and the kernel) together when the batch ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "compat/win32/win32_errors.h"
#include "engine/platform/completion_request.h"

namespace qm_common {

// The most completed requests a worker takes at once: enough that a batch's
// follow-up requests share a kernel call at the engine's usual depths, and a
// bound on the routines one worker runs before it looks again.
constexpr std::uint32_t QM_MAX_BATCH = 64;

// Writes one completion-port message to the logging library (category 26):
// "*** " before level-1 texts, " *  " before level-2 ones, then "name: ".
// Level-2 and level-3 messages are written only when the engine's trace
// threshold asks for warnings or information lines.
void QmLog(std::int32_t level, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool QmLogOn(std::int32_t level) noexcept;

// Checks an invariant of the port; a broken one is logged (category 0) as
// "assertion failed: qm_completion_port:<line> (<expression>)" and the
// expression's value is the macro's value, for the caller to recover.
#define QM_ASSERT(expression) \
    ((expression) ? true : (::qm_common::QmAssertFailed(__LINE__, #expression), false))
void QmAssertFailed(int line, const char* expression) noexcept;

// Frees (or recycles) a request, then drops its key reference.
void QmRequestFree(TN_COMPLETION_REQUEST* request) noexcept;

// A FIFO of requests linked through Next; its owner guards it.
class QmRequestList {
public:
    void Push(TN_COMPLETION_REQUEST* request) noexcept;
    // The oldest request, or null.
    TN_COMPLETION_REQUEST* Pop() noexcept;
    // Moves all of `other`'s requests behind this list's.
    void Splice(QmRequestList& other) noexcept;
    TN_COMPLETION_REQUEST* Front() const noexcept { return m_pHead; }
    bool Empty() const noexcept { return m_pHead == nullptr; }

private:
    TN_COMPLETION_REQUEST* m_pHead = nullptr;
    TN_COMPLETION_REQUEST* m_pTail = nullptr;
};

class QmIoBackend {
public:
    explicit QmIoBackend(const QmPortOptions& options) noexcept : m_Options(options) {}
    virtual ~QmIoBackend() = default;
    QmIoBackend(const QmIoBackend&) = delete;
    QmIoBackend& operator=(const QmIoBackend&) = delete;

    virtual QmPortBackend Kind() const noexcept = 0;
    // Starts the back end's own threads.
    virtual DWORD Start() = 0;
    // Stops them; called once every accepted request has finished and the
    // port's workers have ended.
    virtual void Stop() = 0;

    // Accepts a read or write; it reaches Dequeue exactly once.
    void Submit(TN_COMPLETION_REQUEST* request) noexcept;
    // Accepts a request that completes as it is.
    void Post(TN_COMPLETION_REQUEST* request) noexcept;
    // Queues a worker's stop request (not counted as accepted).
    void PostKill(TN_COMPLETION_REQUEST* request) noexcept;
    // Moves the next completed requests into `batch` (an empty list),
    // waiting without limit (workers): a stop request comes alone. On a back
    // end that reaps on the workers, idle workers wait in Reap.
    void Dequeue(QmRequestList* batch) noexcept;
    // Bracket the calling worker's run of a batch's routines: the requests
    // they submit in between start at EndBatch, together.
    void BeginBatch() noexcept;
    void EndBatch() noexcept;
    // For a closing file that waits for its transfers. Starts the requests
    // the calling worker's routines submitted so far (its batch has not
    // ended), so that none of them is waited for before it started.
    void StartHeldRequests() noexcept;
    // Takes the completions there are, when no worker is at it, and queues
    // them for the workers; returns at once (the workers may all be held up
    // by the closer).
    virtual void TakeCompletions() noexcept {}
    // A worker has run the routines of `count` accepted requests.
    void Finished(std::uint32_t count) noexcept;
    // Waits until every accepted request has finished.
    void WaitDrained() noexcept;

protected:
    // Starts the system calls of the requests (taking them all, maybe
    // none), each at Offset + Bytes for Size - Bytes bytes.
    virtual void StartTransfers(QmRequestList& requests) noexcept = 0;
    // Requests submitted by a thread outside a worker's batch (any host
    // thread): started at once, or left for a worker to start.
    virtual void HandOff(QmRequestList& requests) noexcept { StartTransfers(requests); }
    // Accounts a system call's result (bytes or -errno). True when the
    // request's transfer has ended (for the caller to queue it); false when
    // the back end must continue it.
    static bool Account(TN_COMPLETION_REQUEST* request, long result) noexcept;
    // Queues finished requests (taking them all) for the workers, from a
    // thread that is not in Reap.
    void QueueCompleted(QmRequestList& requests) noexcept;
    void QueueCompleted(TN_COMPLETION_REQUEST* request) noexcept;

    // Whether the workers reap completions (Reap), rather than other threads
    // queueing them.
    virtual bool ReapsOnWorkers() const noexcept { return false; }
    // Waits for completions and moves the finished requests into `finished`
    // (idle workers, several at once). It may return without any, e.g. after
    // WakeReaper or when another worker took them.
    virtual void Reap(QmRequestList* /*finished*/) noexcept {}
    // Makes one of the Reaps that wait return soon.
    virtual void WakeReaper() noexcept {}

    const QmPortOptions m_Options;

private:
    // A worker running a batch, and the requests its routines submitted.
    struct QmBatch {
        std::atomic<std::thread::id> Owner;  // empty while the slot is free
        QmRequestList Held;                  // touched by the owner only
    };

    // Moves up to a batch of m_Completed into `batch` (m_Lock held).
    void TakeBatchLocked(QmRequestList* batch) noexcept;
    // The calling worker's batch, or null outside BeginBatch and EndBatch.
    QmBatch* OwnBatch() noexcept;
    // Starts the requests held by `batch` (the caller's).
    void StartHeld(QmBatch* batch) noexcept;

    std::mutex m_Lock;
    std::condition_variable m_Ready;    // a completed request is queued
    std::condition_variable m_Drained;  // nothing accepted is outstanding
    QmRequestList m_Completed;
    std::uint32_t m_Reapers = 0;  // workers in Reap
    std::uint32_t m_Waiting = 0;  // workers waiting on m_Ready
    std::atomic<std::uint64_t> m_Outstanding{0};  // accepted and not yet finished
    QmBatch m_Batches[QM_PORT_WORKER_SLOTS];
};

// The io_uring back end; null with *error when the ring cannot be set up.
std::unique_ptr<QmIoBackend> QmCreateUringBackend(const QmPortOptions& options, DWORD* error);
// The thread-pool back end; null when memory is short.
std::unique_ptr<QmIoBackend> QmCreatePoolBackend(const QmPortOptions& options);

}  // namespace qm_common
