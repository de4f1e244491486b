// The io_uring back end of the completion port. The kernel completes a
// read of a fast device as work of the thread that submitted it, waking
// that thread for it: so the port's workers, which wait on the ring anyway,
// submit, and other threads only hand their requests over. A handed-over
// request waits in a queue of at most QM_MAX_BATCH requests (beyond it the
// issuer submits itself, so a held-up worker bounds what waits); a worker
// takes the whole queue into the next system call it makes (a batch's
// follow-up requests, or before it waits), so the kernel issues them
// together (one doorbell for the device). An issuer wakes a worker waiting
// in the kernel through an eventfd that one of the workers keeps a read
// armed on, and only when no such wake is under way. Idle port workers all
// wait on the ring; the one the kernel wakes takes a batch of completions
// off it (one taker at a time), continues short transfers and runs the
// finished requests itself, so a completion wakes one thread, not two. A
// file that is being closed submits the handed-over requests and takes
// completions off too while the workers are all held up. At most as many
// entries as the completion ring holds are in the kernel; further requests
// wait in an overflow list, so the ring never overflows.
#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>

#include "compat/win32/errno_map.h"
#include "engine/platform/completion_backend.h"

namespace qm_common {

namespace {

constexpr const char* kName = "qm_common::Qm_CompletionPort::Ring";
// The user data of the no-op that wakes a reaping worker, and of the
// eventfd read that does where the eventfd exists.
char s_WakeMark;
char s_EventMark;

class QmUringBackend final : public QmIoBackend {
public:
    explicit QmUringBackend(const QmPortOptions& options) noexcept : QmIoBackend(options) {}
    ~QmUringBackend() override {
        if (m_RingReady) {
            io_uring_queue_exit(&m_Ring);
        }
        if (m_WakeFd >= 0) {
            ::close(m_WakeFd);  // after the ring: its read of it has gone with it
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
        // Blocking, so that the ring's read of it waits for a write; without
        // it the workers are woken with no-ops.
        m_WakeFd = ::eventfd(0, EFD_CLOEXEC);
        return Probe();
    }

    QmPortBackend Kind() const noexcept override { return QmPortBackend::IoUring; }

    // The port's workers do the reaping: no threads of its own.
    DWORD Start() override { return ERROR_SUCCESS; }
    void Stop() override {}

    void TakeCompletions() noexcept override {
        SubmitHandedOff();  // the closer may wait for one of them
        std::unique_lock reaping(m_ReapLock, std::try_to_lock);
        if (!reaping.owns_lock()) {
            return;  // a worker is at it
        }
        QmRequestList finished;
        Take(reaping, &finished);
        if (!finished.Empty()) {
            QueueCompleted(finished);
        }
    }

protected:
    // A worker's, a closer's or an issuer's past the hand-off bound: takes
    // the handed-over requests along into the same system call.
    void StartTransfers(QmRequestList& requests) noexcept override {
        QmRequestList round;
        round.Splice(requests);
        TakeHandedOff(&round);
        if (!round.Empty()) {
            SubmitRound(round);
        }
    }

    void HandOff(QmRequestList& requests) noexcept override {
        bool wake = false;
        {
            std::lock_guard guard(m_QueueLock);
            if (m_HandedOffCount < QM_MAX_BATCH) {
                for (const TN_COMPLETION_REQUEST* request = requests.Front(); request != nullptr;
                     request = request->Next) {
                    ++m_HandedOffCount;
                }
                m_HandedOff.Splice(requests);
                // A worker that is not waiting takes them before it waits.
                wake = m_IdleReapers > 0 && !m_WakePending;
                m_WakePending = m_WakePending || wake;
            }
        }
        if (wake) {
            WakeForHandOff();
        }
        if (!requests.Empty()) {
            StartTransfers(requests);  // the workers are behind: no more waits for them
        }
    }

    bool ReapsOnWorkers() const noexcept override { return true; }

    void WakeReaper() noexcept override {
        std::lock_guard guard(m_SubmitLock);
        if (m_InFlight.load() >= m_Capacity) {
            return;  // completions are due anyway
        }
        io_uring_sqe* sqe = NextSqeLocked();
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data(sqe, &s_WakeMark);
        m_InFlight.fetch_add(1);
        SubmitLocked();
    }

    // Takes the completions there are, or waits for some: every idle worker
    // waits in the kernel, which wakes one of them per batch of completions,
    // and one at a time takes them off the ring.
    void Reap(QmRequestList* finished) noexcept override {
        std::unique_lock reaping(m_ReapLock);
        if (Take(reaping, finished) > 0) {
            return;
        }
        if (!GoIdle()) {
            return;  // it submitted what was handed over: look again
        }
        // Wait in the kernel without looking at the ring: the ring's head
        // belongs to whoever holds m_ReapLock, and liburing's own wait would
        // read it unlocked.
        const int status = WaitForCompletions();
        {
            std::lock_guard guard(m_QueueLock);
            --m_IdleReapers;
            // This worker looks at the hand-off before it waits again, so a
            // pending wake is served: an issuer may wake again. Left set
            // until the wake's own entry was taken, a wake that was never
            // queued (the ring full) or that another worker took kept every
            // later hand-off from waking anyone, and its requests waited.
            m_WakePending = false;
        }
        if (status < 0) {
            if (status != -EINTR) {
                QmLog(1, kName, "io_uring_enter failed (WinError %u)", compat::Win32FromErrno(-status));
                sched_yield();
            }
            return;
        }
        reaping.lock();
        Take(reaping, finished);
    }

private:
    // Blocks until the ring holds at least one completion: 0, or -errno.
    int WaitForCompletions() noexcept {
        const long result = ::syscall(__NR_io_uring_enter, m_Ring.ring_fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
        return result < 0 ? -errno : 0;
    }

    // Before a worker waits: submits what was handed over (false, the
    // worker looks at the ring again), else counts the worker as idle, with
    // the eventfd read armed for an issuer's wake (true).
    bool GoIdle() noexcept {
        ArmWake();
        QmRequestList round;
        {
            std::lock_guard guard(m_QueueLock);
            round.Splice(m_HandedOff);
            m_HandedOffCount = 0;
            if (round.Empty()) {
                ++m_IdleReapers;
                return true;
            }
        }
        SubmitRound(round);
        return false;
    }

    // An issuer's wake: a write to the eventfd costs no lock and no entry in
    // the ring. With no read of it armed (the worker that took the last one
    // is leaving) a no-op wakes instead.
    void WakeForHandOff() noexcept {
        if (m_WakeArmed.load()) {
            const std::uint64_t one = 1;
            if (::write(m_WakeFd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
                return;
            }
        }
        WakeReaper();
    }

    void TakeHandedOff(QmRequestList* round) noexcept {
        std::lock_guard guard(m_QueueLock);
        round->Splice(m_HandedOff);
        m_HandedOffCount = 0;
    }

    void SubmitHandedOff() noexcept {
        QmRequestList none;
        StartTransfers(none);
    }

    // Keeps one read of the eventfd in the ring, submitted by a worker so
    // that its completion is the worker's own work, not an issuer's.
    void ArmWake() noexcept {
        if (m_WakeFd < 0) {
            return;
        }
        std::lock_guard guard(m_SubmitLock);
        if (m_WakeArmed.load() || m_InFlight.load() >= m_Capacity) {
            return;  // armed, or completions are due anyway
        }
        io_uring_sqe* sqe = NextSqeLocked();
        io_uring_prep_read(sqe, m_WakeFd, &m_WakeValue, sizeof(m_WakeValue), 0);
        io_uring_sqe_set_data(sqe, &s_EventMark);
        m_InFlight.fetch_add(1);
        m_WakeArmed.store(true);
        SubmitLocked();
    }

    // A wake came through (the eventfd read completed, or went with the
    // worker that armed it; or a no-op): the next worker to wait arms
    // another read, and issuers may wake again.
    void WakeTaken(bool eventRead) noexcept {
        if (eventRead) {
            std::lock_guard guard(m_SubmitLock);
            m_WakeArmed.store(false);
        }
        std::lock_guard guard(m_QueueLock);
        m_WakePending = false;
    }

    // Takes up to a batch of completions off the ring and lets go of
    // `reaping` (m_ReapLock, held on entry): finished requests go into
    // `finished`, short transfers are continued. The entries taken.
    unsigned Take(std::unique_lock<std::mutex>& reaping, QmRequestList* finished) noexcept {
        io_uring_cqe* cqes[QM_MAX_BATCH];
        const unsigned count = io_uring_peek_batch_cqe(&m_Ring, cqes, QM_MAX_BATCH);
        TN_COMPLETION_REQUEST* requests[QM_MAX_BATCH];
        int results[QM_MAX_BATCH];
        unsigned taken = 0;
        bool woken = false;
        bool eventRead = false;
        for (unsigned i = 0; i < count; ++i) {
            void* data = io_uring_cqe_get_data(cqes[i]);
            if (data == &s_EventMark || data == &s_WakeMark) {
                woken = true;
                eventRead = eventRead || data == &s_EventMark;
            } else {
                requests[taken] = static_cast<TN_COMPLETION_REQUEST*>(data);
                results[taken++] = cqes[i]->res;
            }
        }
        io_uring_cq_advance(&m_Ring, count);
        reaping.unlock();
        if (woken) {
            WakeTaken(eventRead);
        }
        if (count > 0) {
            Returned(count);
        }
        QmRequestList continued;
        for (unsigned i = 0; i < taken; ++i) {
            if (CancelledWithItsSubmitter(requests[i], results[i])) {
                continued.Push(requests[i]);
            } else if (Account(requests[i], results[i])) {
                finished->Push(requests[i]);
            } else {
                continued.Push(requests[i]);
            }
        }
        if (!continued.Empty()) {
            StartTransfers(continued);
        }
        return count;
    }

    // The kernel runs a request it cannot finish at once on a worker that
    // belongs to the thread that submitted it, and cancels it (-ECANCELED,
    // nothing moved) when that thread ends. A host thread submits past the
    // hand-off bound, and a closing thread too, and may end right after:
    // such a request goes out again from this worker. The port itself
    // cancels nothing; a request cancelled again and again fails as it is.
    static bool CancelledWithItsSubmitter(TN_COMPLETION_REQUEST* request, int result) noexcept {
        constexpr std::uint32_t kMostResubmits = 8;
        if (result != -ECANCELED || request->Resubmitted >= kMostResubmits) {
            return false;
        }
        ++request->Resubmitted;
        return true;
    }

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

    // Prepares the requests (those the completion ring has no room for
    // wait in the overflow list) and submits them in one system call.
    void SubmitRound(QmRequestList& requests) noexcept {
        std::lock_guard guard(m_SubmitLock);
        bool prepared = false;
        while (TN_COMPLETION_REQUEST* request = requests.Pop()) {
            prepared = PrepareOrQueueLocked(request) || prepared;
        }
        if (prepared) {
            SubmitLocked();
        }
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
        m_InFlight.fetch_add(1);
    }

    // Prepares the request when the completion ring has room for it (and no
    // request waits before it), else queues it: whether it prepared any.
    bool PrepareOrQueueLocked(TN_COMPLETION_REQUEST* request) noexcept {
        if (m_Overflow.Empty() && m_InFlight.load() < m_Capacity) {
            PrepareLocked(request);
            return true;
        }
        m_Overflow.Push(request);
        m_Overflowed.fetch_add(1);
        // A reaper that made room before it could see this request queued
        // leaves it to this thread.
        return MoveOverflowLocked();
    }

    // Prepares queued requests while the completion ring has room: whether
    // it prepared any.
    bool MoveOverflowLocked() noexcept {
        bool prepared = false;
        while (!m_Overflow.Empty() && m_InFlight.load() < m_Capacity) {
            PrepareLocked(m_Overflow.Pop());
            m_Overflowed.fetch_sub(1);
            prepared = true;
        }
        return prepared;
    }

    // `count` entries went back to the completion ring: room for as many.
    // Without queued requests this needs no lock, so reaping never waits
    // for a submission in progress.
    void Returned(unsigned count) noexcept {
        // Sequentially consistent with PrepareOrQueueLocked: either this sees
        // the queued request, or its issuer sees the room.
        m_InFlight.fetch_sub(count);
        if (m_Overflowed.load() == 0) {
            return;
        }
        std::lock_guard guard(m_SubmitLock);
        if (MoveOverflowLocked()) {
            SubmitLocked();
        }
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

    io_uring m_Ring{};
    bool m_RingReady = false;
    std::uint32_t m_Capacity = 0;
    std::mutex m_QueueLock;  // the hand-off: never held across a system call
    QmRequestList m_HandedOff;            // left by issuers for a worker to submit
    std::uint32_t m_HandedOffCount = 0;   // requests in m_HandedOff
    std::uint32_t m_IdleReapers = 0;      // workers waiting in the kernel, or about to
    bool m_WakePending = false;           // an issuer's wake has not been taken yet
    int m_WakeFd = -1;                    // the issuers' wake; -1: no-ops wake
    std::uint64_t m_WakeValue = 0;        // what the ring's read of it reads
    std::atomic<bool> m_WakeArmed{false};  // that read is in the ring; set under m_SubmitLock
    std::mutex m_SubmitLock;  // the submission ring and the overflow list
    std::mutex m_ReapLock;    // the completion ring's consumer side
    // Entries prepared and not yet given back to the completion ring:
    // raised under m_SubmitLock, lowered by reapers without it.
    std::atomic<std::uint32_t> m_InFlight{0};
    std::atomic<std::uint32_t> m_Overflowed{0};  // requests in m_Overflow
    QmRequestList m_Overflow;                    // waits for room in the completion ring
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
