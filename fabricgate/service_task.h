// The queue of pending target-service operations (1 start, 0 stop) and the
// one background thread that carries them out in order. A control request
// gathers its operations aside and hands them over only once it has
// succeeded: a running thread takes whatever reaches the queue, so nothing
// reaches it that could still be taken back. The thread is started after
// the request and the request never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

class ServiceTask {
public:
    // Carries out one operation; raises on failure. Values other than 0 and
    // 1 are the callee's to ignore.
    using Perform = std::function<void(std::int32_t operation)>;
    // Runs after an operation failed; must not raise. The rest of the
    // queue stays queued.
    using Failed = std::function<void()>;

    ServiceTask(Perform perform, Failed failed);
    // Shuts a running thread down (see Shutdown).
    ~ServiceTask();
    ServiceTask(const ServiceTask&) = delete;
    ServiceTask& operator=(const ServiceTask&) = delete;

    // Operations gathered for one hand-over; a list, so the hand-over
    // itself cannot fail.
    using Batch = std::list<std::int32_t>;

    void Queue(std::int32_t operation);
    // Appends all of `operations` in order and leaves it empty.
    void Queue(Batch& operations) noexcept;

    // Starts the thread when none runs and something is queued; true when
    // it started one. A running thread takes the queue up instead, also
    // when it is still marking a failure. Raises std::system_error when no
    // thread can be made.
    bool StartIfPending();

    // True once no thread runs (at once when none does), false when
    // `timeout` passed first.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // A pause between two polls of the service, cut short by Shutdown:
    // then raises BaseException(ERROR_OPERATION_ABORTED).
    void Pause(std::chrono::milliseconds delay);

    // For unloading: ends a running thread at its next pause or operation
    // (leaving the rest queued, nothing marked failed) and joins it. Later
    // StartIfPending calls start nothing. Never call from the task itself.
    void Shutdown() noexcept;

    std::vector<std::int32_t> Pending() const;
    bool Running() const;

private:
    void Run() noexcept;
    // Takes the next operation, or clears the running flag when there is
    // none: both in one lock hold, so an operation queued meanwhile is
    // either taken here or finds the flag cleared.
    bool TakeNext(std::int32_t& operation);
    // Runs queued operations until none is left (true) or one fails (false;
    // then marks the failure unless shutting down).
    bool Drain() noexcept;
    void ForgetStartRequests();
    // After a failed run: true when a request asked for a run since the
    // failure and something is queued, so the thread goes on; otherwise
    // clears the running flag.
    bool EndFailedRun();
    bool Stopping() const;

    const Perform m_Perform;
    const Failed m_Failed;
    mutable std::mutex m_Lock;  // guards everything below
    std::condition_variable m_Idle;
    std::condition_variable m_Stop;  // wakes a pause when m_Stopping is set
    Batch m_Queue;
    bool m_Running = false;
    // A request found the thread running; read only after a failure, and
    // cleared when that failure ends the run.
    bool m_StartAgain = false;
    bool m_Stopping = false;
    std::thread m_Thread;  // the last one started; done once m_Running is false
};
