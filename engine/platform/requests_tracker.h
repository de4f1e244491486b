// Bounds the page space's disk requests in flight to 64 and lets Close wait
// until the outstanding ones have completed. A request started through
// Start waits in a queue instead of blocking its caller; the completion
// that frees a slot issues the next one on its own thread, so no thread
// has to be woken to keep the 64 slots busy. A slot freed inside Start (a
// request refused or done within its own issue) is handed on by a worker
// of the completion port instead: the submitting thread may hold locks of
// its own, and a queued request's routine must not run under them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/platform/completion_port.h"

namespace CTarnixCoreOld {

// True for the results with which an asynchronous request is accepted (the
// block cache's, the segments' and the tracker's alike): its routine then
// runs exactly once, possibly before the call returns.
constexpr bool TnAsyncAccepted(DWORD result) noexcept {
    return result == ERROR_SUCCESS || result == ERROR_QM_PENDING || result == ERROR_IO_PENDING;
}

// A disk request as the tracker runs it; the owner sets the hooks. The
// tracker allocates nothing: the queue links the requests themselves.
struct TnTrackedRequest {
    // Starts the transfer. Accepted (0, 259, 997): its completion runs the
    // owner's routine and then calls Completed, maybe before Issue returns.
    // Any other result: nothing started, and the tracker calls Fail.
    DWORD (*Issue)(TnTrackedRequest* request) = nullptr;
    // Runs the owner's routine with a failure: the refused issue's, or
    // ERROR_INVALID_STATE for a request started once the tracker stopped.
    void (*Fail)(TnTrackedRequest* request, DWORD status) = nullptr;
    // The tracker is done with the request: the owner may reuse it.
    void (*Retire)(TnTrackedRequest* request) = nullptr;
    // The tracker's own: the queue's link and who passes the slot on.
    TnTrackedRequest* Next = nullptr;
    std::atomic<std::uint8_t> Handoff{0};
};

class CTarnixRequestsTracker {
public:
    static constexpr std::uint32_t kMaxRequests = 64;

    CTarnixRequestsTracker() noexcept;
    // Stops accepting and waits until every accepted request has finished;
    // then drops the port reference UseWorker took.
    ~CTarnixRequestsTracker();

    // Opens a reference on the completion port (workers bound to
    // `affinity` when the port is made now), whose workers hand on the
    // slots freed inside Start while requests wait. Before any request;
    // without it (or when it failed) the submitting thread hands on itself.
    DWORD UseWorker(const GROUP_AFFINITY* affinity);
    CTarnixRequestsTracker(const CTarnixRequestsTracker&) = delete;
    CTarnixRequestsTracker& operator=(const CTarnixRequestsTracker&) = delete;

    // Blocks (in 1000 ms rounds) until fewer than 64 requests are in flight,
    // then admits one: 0, or ERROR_INVALID_STATE once StopAccepting has begun (a caller
    // that was waiting gives its slot back then). Every 0 must be paired
    // with diskRequestFinished.
    DWORD waitForDiskRequestPermission();
    // The completion of an admitted request; any thread. Its slot goes to
    // the first queued request, issued here, else back to the tracker.
    void diskRequestFinished();
    // Issues `request` on a free slot, or queues it behind the requests
    // already waiting (ERROR_IO_PENDING): a completion issues it later, on
    // its own thread. A request that completes before Start returns gives
    // its slot back, or, when requests wait, has a port worker pass it on
    // (see UseWorker): no other request's routine runs on the caller's thread.
    // Issued at once, the result is Issue's; when that refused it, Fail has
    // run. Once StopAccepting has begun: Fail with ERROR_INVALID_STATE, which is
    // returned too.
    DWORD Start(TnTrackedRequest* request);
    // Called by the completion of a request issued through Start, after its
    // routine: the request is retired and its slot passed on.
    void Completed(TnTrackedRequest* request);
    // Refuses new requests and waits until the admitted ones, queued ones
    // included, have finished and the callers waiting for a slot have left
    // with their 5023. Once it
    // has returned, no call that began before touches the tracker any more;
    // later calls are refused at once.
    void StopAccepting();

    std::int32_t Pending() const noexcept { return m_Pending.load(); }

private:
    // Issues a request that holds a slot: true when it has completed already
    // (refused, or done before Issue returned), so the slot is the
    // caller's to pass on; `status` gets Issue's result.
    static bool IssueSettled(TnTrackedRequest* request, DWORD* status);
    // Hands a freed slot to the queued requests one after another for as
    // long as they complete at once; then, or when none waits, gives it back.
    void PassOn();
    // PassOn for a slot freed on a submitting thread: the slot goes back
    // when no request waits, else a port worker passes it on.
    void PassOnFromSubmitter();
    static void PassOnRoutine(std::uint32_t bytes, void* context, std::uint32_t error);
    // The first queued request, now holding the finished request's slot;
    // else the slot goes back and null is returned.
    TnTrackedRequest* TakeNextOrRelease();
    // Waits under `lock` (on m_Lock) for a free slot and takes it.
    void TakeSlot(std::unique_lock<std::mutex>& lock);
    // Gives a slot back; called under m_Lock.
    void ReleaseSlot();
    // Wakes StopAccepting once nothing is in flight or waiting; under m_Lock.
    void NotifyIfDrained();

    // Admissions, completions and the stop run under m_Lock; StopAccepting
    // waits for both counts below to reach 0. The free slots are a count
    // under the same lock, not a semaphore of their own: every start and
    // completion takes one lock, not two nested ones.
    std::mutex m_Lock;
    std::condition_variable m_Drained;  // notified when the last request or caller leaves while stopping
    std::atomic<std::int32_t> m_Pending{0};  // written under m_Lock, read freely
    std::uint32_t m_Waiting = 0;             // callers waiting for a slot
    std::uint8_t m_Accepting = 1;
    TnTrackedRequest* m_QueueHead = nullptr;  // waiting for a slot, oldest first
    TnTrackedRequest* m_QueueTail = nullptr;
    std::uint32_t m_Free = kMaxRequests;  // slots not taken
    std::condition_variable m_SlotFreed;  // notified when a slot comes back while callers wait
    qm_common::QM_PORT_HANDLE m_Port = nullptr;  // UseWorker's reference
};

}  // namespace CTarnixCoreOld
