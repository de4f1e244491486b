// The completion port's inside: the queue of completed requests that the
// port's workers drain, and the back ends that run reads and writes
// (io_uring, or a pool of threads doing pread/pwrite). Only the port and its
// tests include this header.
//
// On io_uring the port's workers reap the ring themselves (one at a time),
// so that a completion reaches its routine without passing through another
// thread; the pool back end's threads queue finished requests for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/platform/completion_port.h"

namespace qm_common {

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

// Frees a request and its key reference.
void QmRequestFree(TN_COMPLETION_REQUEST* request) noexcept;

// A FIFO of requests linked through Next; its owner guards it.
class QmRequestList {
public:
    void Push(TN_COMPLETION_REQUEST* request) noexcept;
    // The oldest request, or null.
    TN_COMPLETION_REQUEST* Pop() noexcept;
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
    // The next completed request, waiting without limit (workers). On a back
    // end that reaps on the workers, an idle worker reaps while no other does.
    TN_COMPLETION_REQUEST* Dequeue() noexcept;
    // A worker has run the routine of an accepted request.
    void Finished() noexcept;
    // Waits until every accepted request has finished.
    void WaitDrained() noexcept;

protected:
    // Starts (or continues, after a short transfer) the system call of a
    // request at Offset + Bytes for Size - Bytes bytes.
    virtual void StartTransfer(TN_COMPLETION_REQUEST* request) noexcept = 0;
    // Accounts a system call's result (bytes or -errno). True when the
    // request has completed and was queued for the workers; false when the
    // back end must continue it.
    bool Account(TN_COMPLETION_REQUEST* request, long result) noexcept;
    // Queues a finished request for the workers. `byReaper`: queued by the
    // worker that is reaping, which needs no wake-up.
    void QueueCompleted(TN_COMPLETION_REQUEST* request, bool byReaper = false) noexcept;

    // Whether the workers reap completions (Reap), rather than other threads
    // queueing them.
    virtual bool ReapsOnWorkers() const noexcept { return false; }
    // Waits for completions and handles those there are (a worker, one at a
    // time). It may return without any, e.g. after WakeReaper.
    virtual void Reap() noexcept {}
    // Makes a Reap that waits return soon.
    virtual void WakeReaper() noexcept {}

    const QmPortOptions m_Options;

private:
    std::mutex m_Lock;
    std::condition_variable m_Ready;    // a completed request is queued
    std::condition_variable m_Drained;  // nothing accepted is outstanding
    QmRequestList m_Completed;
    bool m_Reaping = false;       // a worker is in Reap
    std::uint32_t m_Waiting = 0;  // workers waiting on m_Ready
    std::atomic<std::uint64_t> m_Outstanding{0};  // accepted and not yet finished
};

// The io_uring back end; null with *error when the ring cannot be set up.
std::unique_ptr<QmIoBackend> QmCreateUringBackend(const QmPortOptions& options, DWORD* error);
// The thread-pool back end; null when memory is short.
std::unique_ptr<QmIoBackend> QmCreatePoolBackend(const QmPortOptions& options);

}  // namespace qm_common
