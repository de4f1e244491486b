#include "engine/platform/requests_tracker.h"

#include <chrono>
#include <new>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {
constexpr std::int32_t kSlotWaitRoundMs = 1000;

// Who passes a started request's slot on: the issuer, when the completion
// came while Issue was still running; else the completion.
constexpr std::uint8_t kIssuing = 0;
constexpr std::uint8_t kIssued = 1;
constexpr std::uint8_t kCompleted = 2;
}  // namespace

CTarnixRequestsTracker::CTarnixRequestsTracker() noexcept = default;

CTarnixRequestsTracker::~CTarnixRequestsTracker() {
    StopAccepting();
    if (m_Port != nullptr) {
        qm_common::Qm_CompletionPort::Instance().Close();
    }
}

DWORD CTarnixRequestsTracker::UseWorker(const GROUP_AFFINITY* affinity) {
    if (m_Port != nullptr) {
        return ERROR_SUCCESS;
    }
    return qm_common::Qm_CompletionPort::Instance().Open(&m_Port, affinity);
}

DWORD CTarnixRequestsTracker::waitForDiskRequestPermission() {
    {
        std::lock_guard guard(m_Lock);
        if (m_Accepting == 0) {
            return ERROR_INVALID_STATE;
        }
        ++m_Waiting;  // from here on StopAccepting waits for this caller
    }
    std::unique_lock lock(m_Lock);
    TakeSlot(lock);
    --m_Waiting;
    if (m_Accepting == 0) {
        ReleaseSlot();
        NotifyIfDrained();
        return ERROR_INVALID_STATE;
    }
    m_Pending.fetch_add(1);
    return ERROR_SUCCESS;
}

void CTarnixRequestsTracker::diskRequestFinished() { PassOn(); }

DWORD CTarnixRequestsTracker::Start(TnTrackedRequest* request) {
    request->Next = nullptr;
    bool stopped = false;
    {
        std::lock_guard guard(m_Lock);
        if (m_Accepting == 0) {
            stopped = true;
        } else if (m_QueueHead != nullptr || m_Free == 0) {
            (m_QueueTail != nullptr ? m_QueueTail->Next : m_QueueHead) = request;
            m_QueueTail = request;
            return ERROR_IO_PENDING;
        } else {
            --m_Free;
            m_Pending.fetch_add(1);
        }
    }
    if (stopped) {
        request->Fail(request, ERROR_INVALID_STATE);
        request->Retire(request);
        return ERROR_INVALID_STATE;
    }
    DWORD status = ERROR_SUCCESS;
    if (IssueSettled(request, &status)) {
        request->Retire(request);
        PassOnFromSubmitter();
    }
    return status;
}

void CTarnixRequestsTracker::PassOnFromSubmitter() {
    if (m_Port != nullptr) {
        {
            std::lock_guard guard(m_Lock);
            if (m_QueueHead == nullptr) {
                ReleaseSlot();
                m_Pending.fetch_sub(1);
                NotifyIfDrained();
                return;
            }
        }
        // The slot stays taken until the worker's PassOn gives it on, so a
        // stop waits for the worker too.
        auto* handOff = new (std::nothrow) qm_common::TN_COMPLETION_REQUEST;
        if (handOff != nullptr) {
            handOff->Routine = &CTarnixRequestsTracker::PassOnRoutine;
            handOff->Context = this;
            if (qm_common::Qm_CompletionPort::Post(m_Port, handOff) == ERROR_SUCCESS) {
                return;
            }
            delete handOff;
        }
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixRequestsTracker::Start");
        TN_WARNING("No worker takes the freed slot; the submitting thread hands it on\r\n");
    }
    PassOn();
}

void CTarnixRequestsTracker::PassOnRoutine(std::uint32_t, void* context, std::uint32_t) {
    static_cast<CTarnixRequestsTracker*>(context)->PassOn();
}

void CTarnixRequestsTracker::Completed(TnTrackedRequest* request) {
    if (request->Handoff.exchange(kCompleted) == kIssuing) {
        return;  // its issuer is still inside Issue and passes the slot on
    }
    request->Retire(request);
    PassOn();
}

bool CTarnixRequestsTracker::IssueSettled(TnTrackedRequest* request, DWORD* status) {
    request->Handoff.store(kIssuing);
    *status = request->Issue(request);
    if (TnAsyncAccepted(*status)) {
        return request->Handoff.exchange(kIssued) == kCompleted;
    }
    request->Fail(request, *status);
    return true;
}

void CTarnixRequestsTracker::PassOn() {
    // A loop, not a call per request: requests that complete at once would
    // otherwise nest one call deeper each.
    for (;;) {
        TnTrackedRequest* next = TakeNextOrRelease();
        if (next == nullptr) {
            return;  // the slot is back: the tracker may be gone now
        }
        DWORD status = ERROR_SUCCESS;
        if (!IssueSettled(next, &status)) {
            return;
        }
        next->Retire(next);
    }
}

TnTrackedRequest* CTarnixRequestsTracker::TakeNextOrRelease() {
    std::lock_guard guard(m_Lock);
    TnTrackedRequest* next = m_QueueHead;
    if (next != nullptr) {
        m_QueueHead = next->Next;
        if (m_QueueHead == nullptr) {
            m_QueueTail = nullptr;
        }
        next->Next = nullptr;
        return next;
    }
    ReleaseSlot();
    m_Pending.fetch_sub(1);
    NotifyIfDrained();
    return nullptr;
}

void CTarnixRequestsTracker::StopAccepting() {
    // Queued requests were accepted: the completions still issue them, and
    // a slot goes back only once the queue is empty.
    std::unique_lock lock(m_Lock);
    m_Accepting = 0;
    m_Drained.wait(lock, [this] { return m_Pending.load() <= 0 && m_Waiting == 0; });
}

void CTarnixRequestsTracker::TakeSlot(std::unique_lock<std::mutex>& lock) {
    // In rounds, so that a stuck tracker shows as a waiting thread that
    // wakes, not one parked for good.
    while (m_Free == 0) {
        m_SlotFreed.wait_for(lock, std::chrono::milliseconds(kSlotWaitRoundMs));
    }
    --m_Free;
}

void CTarnixRequestsTracker::NotifyIfDrained() {
    if (m_Accepting == 0 && m_Pending.load() <= 0 && m_Waiting == 0) {
        m_Drained.notify_all();
    }
}

void CTarnixRequestsTracker::ReleaseSlot() {
    if (m_Free >= kMaxRequests) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixRequestsTracker::diskRequestFinished");
        TN_ERROR("A disk request slot was given back that was never taken\r\n");
        return;
    }
    ++m_Free;
    if (m_Waiting != 0) {
        m_SlotFreed.notify_one();
    }
}

}  // namespace CTarnixCoreOld
