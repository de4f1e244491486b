// Queues that hand work items between threads. A work item is any record
// that begins with a TN_LIST_ENTRY; a queue links items and never owns them.
//
// CTarnixWorkQueue     counted by a semaphore; the core's threads pop it
//                      with a timeout.
// CTarnixBlockingQueue a condition-variable queue (the request-worker pool,
//                      the core's request paths); it can be closed, which
//                      refuses new items and wakes every waiter. Its lock is
//                      tried a while before a thread sleeps on it: the pool's
//                      workers and its submitter take it for every item.
//
// Timeouts are in ms on the monotonic clock; INFINITE waits without limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/platform/list.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixWorkQueue {
public:
    CTarnixWorkQueue() noexcept;
    CTarnixWorkQueue(const CTarnixWorkQueue&) = delete;
    CTarnixWorkQueue& operator=(const CTarnixWorkQueue&) = delete;

    // Creates the lock, then the semaphore; the first failure is returned.
    DWORD Create();

    // Links the item at the tail and releases one semaphore unit.
    void Push(TN_LIST_ENTRY* item);

    // Takes a semaphore unit within ms, then the first item: 0 with the item
    // (or with null when Pop took it first), WAIT_TIMEOUT with null on timeout.
    DWORD TimeWaitPop(DWORD ms, TN_LIST_ENTRY** out);

    // The first item without waiting, or null. Takes no semaphore unit, so a
    // later TimeWaitPop may return 0 without an item.
    TN_LIST_ENTRY* Pop();

    // Items in the list (statistics).
    std::int32_t Count() const noexcept { return m_Count.load(std::memory_order_relaxed); }

private:
    TN_LIST_ENTRY* PopLocked();

    TN_LIST_ENTRY m_Head;
    CTarnixSemaphore m_Semaphore;
    CTarnixCritical m_Lock;
    std::atomic<std::int32_t> m_Count{0};
};

// How pushes wake sleepers. EveryItem: a push wakes one for each item no
// wake is on its way for. Chained: a push wakes one only when no wake is on
// its way, and a thread that takes an item while more are left wakes the
// next; a burst costs the pushing thread one wake-up call at most (a pool
// fed by one submitting thread).
enum class TnWakePolicy : std::uint8_t { EveryItem, Chained };

class CTarnixBlockingQueue {
public:
    // The head stays zero (empty) until Initialize.
    explicit CTarnixBlockingQueue(TnWakePolicy policy = TnWakePolicy::EveryItem) noexcept : m_Policy(policy) {}
    virtual ~CTarnixBlockingQueue() = default;
    CTarnixBlockingQueue(const CTarnixBlockingQueue&) = delete;
    CTarnixBlockingQueue& operator=(const CTarnixBlockingQueue&) = delete;

    // Empties and opens the queue. Returns 0.
    DWORD Initialize();

    // Links the item at the tail and wakes a waiter as the policy says: 0,
    // or ERROR_INVALID_STATE when the queue is closed (nothing linked).
    DWORD Push(TN_LIST_ENTRY* item);

    // The first item, waiting up to ms while the queue is empty: 0 with the item, WAIT_TIMEOUT on
    // timeout, ERROR_INVALID_STATE when the queue is closed and empty. A closed queue still hands
    // out what it holds. The whole wait is bounded by ms.
    DWORD TimeWaitPop(TN_LIST_ENTRY** out, DWORD ms);

    // The first item without waiting, or null.
    TN_LIST_ENTRY* Pop();

    // Refuses further pushes and wakes every waiter.
    void Close();

    // Threads asleep in TimeWaitPop for want of an item: a waiter count for
    // those who must know that the takers have gone idle.
    std::uint32_t Sleepers();

private:
    // Takes the first item; *wakeNext when a sleeper must come for the rest.
    TN_LIST_ENTRY* PopLocked(bool* wakeNext) noexcept;
    // Sleeps with m_Lock held by `lock` until an item arrives, the queue
    // closes or ms pass (INFINITE: no limit).
    void SleepWhileEmpty(std::unique_lock<std::mutex>& lock, DWORD ms);

    // All guarded by m_Lock. A push wakes a sleeper only while fewer wakes
    // are on their way than there are items, so a burst of pushes does not
    // wake threads that would find nothing left to take.
    std::mutex m_Lock;
    std::condition_variable m_NotEmpty;
    TN_LIST_ENTRY m_Head{};
    std::uint32_t m_Items = 0;     // linked items
    std::uint32_t m_Sleepers = 0;  // threads asleep in TimeWaitPop
    std::uint32_t m_Wakes = 0;     // wakes issued that no sleeper has taken up yet
    bool m_Closed = false;
    const TnWakePolicy m_Policy;
};

}  // namespace CTarnixCoreOld
