// The io_uring back end of the completion port: issuing threads prepare and
// submit under one lock; an idle port worker waits on the ring, takes
// completions off it, continues short transfers and queues finished requests
// (running one itself), so a completion wakes one thread, not two. At most as
// many entries as the completion ring holds are in the kernel; further
// requests wait in an overflow list, so the ring never overflows.
#include <liburing.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "compat/win32/errno_map.h"
#include "engine/platform/completion_backend.h"

namespace qm_common {

namespace {

constexpr const char* kName = "qm_common::Qm_CompletionPort::Ring";
constexpr unsigned kReapBatch = 64;
// The user data of the no-op that wakes a reaping worker.
char s_WakeMark;

class QmUringBackend final : public QmIoBackend {
public:
    explicit QmUringBackend(const QmPortOptions& options) noexcept : QmIoBackend(options) {}
    ~QmUringBackend() override {
        if (m_RingReady) {
            io_uring_queue_exit(&m_Ring);
        }
    }

    // 0, or the ring's setup error as a Win32 code.
    DWORD Setup() noexcept {
        io_uring_params params;
        std::memset(&params, 0, sizeof(params));
        const int status = io_uring_queue_init_params(m_Options.RingEntries, &m_Ring, &params);
        if (status < 0) {
            return compat::Win32FromErrno(-status);
        }
        m_RingReady = true;
        m_Capacity = params.cq_entries;
        return Probe();
    }

    QmPortBackend Kind() const noexcept override { return QmPortBackend::IoUring; }

    // The port's workers do the reaping: no threads of its own.
    DWORD Start() override { return ERROR_SUCCESS; }
    void Stop() override {}

protected:
    void StartTransfer(TN_COMPLETION_REQUEST* request) noexcept override {
        std::lock_guard guard(m_SubmitLock);
        if (m_InFlight >= m_Capacity) {
            m_Overflow.Push(request);
            return;
        }
        PrepareLocked(request);
        SubmitLocked();
    }

private:
    // Runs one no-op through the ring: some sandboxes allow setting a ring up
    // but refuse to run it, and the pool must take over then.
    DWORD Probe() noexcept {
        io_uring_sqe* sqe = io_uring_get_sqe(&m_Ring);
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data(sqe, nullptr);
        int status = io_uring_submit(&m_Ring);
        io_uring_cqe* cqe = nullptr;
        if (status == 1) {
            status = io_uring_wait_cqe(&m_Ring, &cqe);
        }
        if (status < 0) {
            return compat::Win32FromErrno(-status);
        }
        if (cqe == nullptr) {
            return ERROR_NOT_SUPPORTED;  // nothing was submitted
        }
        status = cqe->res;
        io_uring_cqe_seen(&m_Ring, cqe);
        return status < 0 ? compat::Win32FromErrno(-status) : ERROR_SUCCESS;
    }

    io_uring_sqe* NextSqeLocked() noexcept {
        io_uring_sqe* sqe = io_uring_get_sqe(&m_Ring);
        while (sqe == nullptr) {  // the submission ring is full of prepared entries
            SubmitLocked();
            sqe = io_uring_get_sqe(&m_Ring);
        }
        return sqe;
    }

    void PrepareLocked(TN_COMPLETION_REQUEST* request) noexcept {
        io_uring_sqe* sqe = NextSqeLocked();
        auto* data = static_cast<std::uint8_t*>(request->Buffer) + request->Bytes;
        const unsigned rest = request->Size - request->Bytes;
        const std::uint64_t position = request->Offset + request->Bytes;
        if (request->OpCode == QM_OP_WRITE) {
            io_uring_prep_write(sqe, request->Key->Fd, data, rest, position);
        } else {
            io_uring_prep_read(sqe, request->Key->Fd, data, rest, position);
        }
        io_uring_sqe_set_data(sqe, request);
        ++m_InFlight;
    }

    void SubmitLocked() noexcept {
        for (;;) {
            const int status = io_uring_submit(&m_Ring);
            if (status >= 0) {
                return;
            }
            if (status != -EINTR && status != -EAGAIN && status != -EBUSY) {
                // The entries stay in the ring and go with the next submit.
                QmLog(1, kName, "io_uring_submit failed (WinError %u)", compat::Win32FromErrno(-status));
                return;
            }
            sched_yield();  // kernel memory is short for a moment
        }
    }

protected:
    bool ReapsOnWorkers() const noexcept override { return true; }

    void WakeReaper() noexcept override {
        std::lock_guard guard(m_SubmitLock);
        if (m_InFlight >= m_Capacity) {
            return;  // completions are due anyway
        }
        io_uring_sqe* sqe = NextSqeLocked();
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data(sqe, &s_WakeMark);
        ++m_InFlight;
        SubmitLocked();
    }

    // Waits for completions and handles one batch.
    void Reap() noexcept override {
        io_uring_cqe* first = nullptr;
        const int status = io_uring_wait_cqe(&m_Ring, &first);
        if (status < 0) {
            if (status != -EINTR) {
                QmLog(1, kName, "io_uring_wait_cqe failed (WinError %u)", compat::Win32FromErrno(-status));
                sched_yield();
            }
            return;
        }
        io_uring_cqe* cqes[kReapBatch];
        const unsigned count = io_uring_peek_batch_cqe(&m_Ring, cqes, kReapBatch);
        {
            // The requests were prepared under this lock: taking it orders
            // their fields before the reads below without relying on the
            // kernel's ring (which thread checkers cannot see).
            std::lock_guard guard(m_SubmitLock);
        }
        TN_COMPLETION_REQUEST* continued[kReapBatch];
        unsigned continuing = 0;
        for (unsigned i = 0; i < count; ++i) {
            void* data = io_uring_cqe_get_data(cqes[i]);
            auto* request = static_cast<TN_COMPLETION_REQUEST*>(data);
            if (data != &s_WakeMark && !Account(request, cqes[i]->res)) {
                continued[continuing++] = request;
            }
        }
        io_uring_cq_advance(&m_Ring, count);

        std::lock_guard guard(m_SubmitLock);
        // Only entries given back to the ring make room for new ones.
        m_InFlight -= count;
        bool prepared = false;
        for (unsigned i = 0; i < continuing; ++i) {
            PrepareLocked(continued[i]);
            prepared = true;
        }
        while (!m_Overflow.Empty() && m_InFlight < m_Capacity) {
            PrepareLocked(m_Overflow.Pop());
            prepared = true;
        }
        if (prepared) {
            SubmitLocked();
        }
    }

private:
    io_uring m_Ring{};
    bool m_RingReady = false;
    std::mutex m_SubmitLock;  // the submission ring, m_InFlight and the overflow list
    std::uint32_t m_Capacity = 0;
    std::uint32_t m_InFlight = 0;
    QmRequestList m_Overflow;  // waits for room in the completion ring
};

}  // namespace

std::unique_ptr<QmIoBackend> QmCreateUringBackend(const QmPortOptions& options, DWORD* error) {
    std::unique_ptr<QmUringBackend> backend(new (std::nothrow) QmUringBackend(options));
    if (backend == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    *error = backend->Setup();
    if (*error != ERROR_SUCCESS) {
        return nullptr;
    }
    return backend;
}

}  // namespace qm_common
