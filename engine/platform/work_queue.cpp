#include "engine/platform/work_queue.h"

#include <chrono>

#include "engine/platform/sync_primitives.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Takes a blocking queue's lock, trying a while before sleeping on it: the
// lock is held for a few list operations only, while a sleep on it and the
// wake-up that ends it cost a system call each, far more on a virtual machine.
std::unique_lock<std::mutex> LockQueue(std::mutex& mutex) {
    constexpr int kTries = 200;
    for (int i = 0; i < kTries; ++i) {
        if (mutex.try_lock()) {
            return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        }
        TnCpuRelax();
    }
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace

CTarnixWorkQueue::CTarnixWorkQueue() noexcept {
    TnListHeadInitialize(&m_Head);
}

DWORD CTarnixWorkQueue::Create() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixWorkQueue::Create");
    DWORD error = m_Lock.Create();
    if (error == ERROR_SUCCESS) {
        error = m_Semaphore.Create();
    }
    TN_RETURN(error);
}

void CTarnixWorkQueue::Push(TN_LIST_ENTRY* item) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixWorkQueue::Push");
    {
        CTarnixCriticalLock guard(&m_Lock);
        TnListHeadInsertTail(&m_Head, item);
        m_Count.fetch_add(1, std::memory_order_relaxed);
    }
    const DWORD error = m_Semaphore.Signal();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Impossible situation: m_Semaphore.Signal() returned %u\r\n", error);
    }
}

DWORD CTarnixWorkQueue::TimeWaitPop(DWORD ms, TN_LIST_ENTRY** out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = nullptr;
    const DWORD error = m_Semaphore.TimeWait(ms);
    if (error == WAIT_TIMEOUT) {
        return error;
    }
    if (error != ERROR_SUCCESS) {
        TN_TRACE(TN_TRACE_ERROR, "--- CTarnixCoreOld::CTarnixWorkQueue::TimeWaitPop(%u, 0x%p) (line #%u) %u\r\n", ms,
                 static_cast<void*>(out), static_cast<unsigned>(__LINE__), error);
        return error;
    }
    CTarnixCriticalLock guard(&m_Lock);
    *out = PopLocked();
    return ERROR_SUCCESS;
}

TN_LIST_ENTRY* CTarnixWorkQueue::Pop() {
    CTarnixCriticalLock guard(&m_Lock);
    return PopLocked();
}

TN_LIST_ENTRY* CTarnixWorkQueue::PopLocked() {
    TN_LIST_ENTRY* item = TnListHeadRemove(&m_Head);
    if (item != nullptr) {
        m_Count.fetch_sub(1, std::memory_order_relaxed);
    }
    return item;
}

DWORD CTarnixBlockingQueue::Initialize() {
    const std::lock_guard guard(m_Lock);
    TnListHeadInitialize(&m_Head);
    m_Items = 0;
    m_Closed = false;
    return ERROR_SUCCESS;
}

DWORD CTarnixBlockingQueue::Push(TN_LIST_ENTRY* item) {
    bool wake;
    {
        const auto guard = LockQueue(m_Lock);
        if (m_Closed) {
            return ERROR_INVALID_STATE;
        }
        TnListHeadInsertTail(&m_Head, item);
        ++m_Items;
        // Every wake makes one sleeper return and look at the list, so the
        // items beyond the wakes on their way need a sleeper of their own;
        // chained, the woken sleeper passes a wake on for them instead.
        wake = m_Policy == TnWakePolicy::Chained ? m_Sleepers > 0 && m_Wakes == 0
                                                 : m_Sleepers > m_Wakes && m_Items > m_Wakes;
        m_Wakes += wake ? 1 : 0;
    }
    if (wake) {
        m_NotEmpty.notify_one();
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixBlockingQueue::TimeWaitPop(TN_LIST_ENTRY** out, DWORD ms) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    bool wakeNext = false;
    {
        auto lock = LockQueue(m_Lock);
        if (m_Items == 0 && !m_Closed && ms != 0) {
            SleepWhileEmpty(lock, ms);
        }
        *out = PopLocked(&wakeNext);
    }
    if (wakeNext) {
        m_NotEmpty.notify_one();
    }
    if (*out != nullptr) {
        return ERROR_SUCCESS;
    }
    return m_Closed ? ERROR_INVALID_STATE : WAIT_TIMEOUT;
}

void CTarnixBlockingQueue::SleepWhileEmpty(std::unique_lock<std::mutex>& lock, DWORD ms) {
    // The whole sleep is bounded by ms, whatever wakes it early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool timedOut = false;
    while (m_Items == 0 && !m_Closed && !timedOut) {
        ++m_Sleepers;
        if (ms == INFINITE) {
            m_NotEmpty.wait(lock);
        } else {
            timedOut = m_NotEmpty.wait_until(lock, deadline) == std::cv_status::timeout;
        }
        --m_Sleepers;
        // Any return takes up a wake: counting one too early only costs a
        // later push a wake more, never a missed one.
        m_Wakes -= m_Wakes > 0 ? 1 : 0;
    }
}

std::uint32_t CTarnixBlockingQueue::Sleepers() {
    const std::lock_guard guard(m_Lock);
    return m_Sleepers;
}

TN_LIST_ENTRY* CTarnixBlockingQueue::Pop() {
    bool wakeNext = false;
    TN_LIST_ENTRY* item = nullptr;
    {
        const auto guard = LockQueue(m_Lock);
        item = PopLocked(&wakeNext);
    }
    if (wakeNext) {
        m_NotEmpty.notify_one();
    }
    return item;
}

TN_LIST_ENTRY* CTarnixBlockingQueue::PopLocked(bool* wakeNext) noexcept {
    TN_LIST_ENTRY* item = TnListHeadRemove(&m_Head);
    m_Items -= item != nullptr ? 1 : 0;
    // Chained: items beyond the wakes on their way get one more sleeper.
    *wakeNext = m_Policy == TnWakePolicy::Chained && item != nullptr && m_Items > m_Wakes && m_Sleepers > m_Wakes;
    m_Wakes += *wakeNext ? 1 : 0;
    return item;
}

void CTarnixBlockingQueue::Close() {
    {
        const std::lock_guard guard(m_Lock);
        m_Closed = true;
    }
    m_NotEmpty.notify_all();
}

}  // namespace CTarnixCoreOld
