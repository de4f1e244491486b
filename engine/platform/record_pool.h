// TnRecordPool<T>: keeps up to a fixed number of freed T records for reuse,
// so that a path taken per request does not go to the heap each time. Take
// gives a kept record, or a new one when none is kept (null only when
// memory is short: a dry pool still serves); Give keeps the record while
// there is room and deletes it otherwise. A record comes back as it was
// given: the caller resets what it uses. Thread-safe; the kept records go
// with the pool.
//
// The lock is held for a few instructions, by a submitting thread taking and
// a completing one giving back (every read passes several pools): a taker
// that finds it held spins briefly before it sleeps, so that the pair does
// not pay a futex wait and wake for a hold of nanoseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "engine/platform/sync_primitives.h"

// A mutex whose lock tries a bounded number of times before it blocks.
class TnBriefLock {
public:
    static constexpr std::uint32_t kTries = 32;

    void lock() noexcept {
        for (std::uint32_t i = 0; i < kTries; ++i) {
            if (m_Mutex.try_lock()) {
                return;
            }
            TnCpuRelax();
        }
        m_Mutex.lock();
    }
    void unlock() noexcept { m_Mutex.unlock(); }

private:
    std::mutex m_Mutex;
};

template <class T>
class TnRecordPool {
public:
    explicit TnRecordPool(std::uint32_t capacity) noexcept
        : m_Slots(new (std::nothrow) T*[capacity]), m_Capacity(m_Slots != nullptr ? capacity : 0) {}
    ~TnRecordPool() {
        for (std::uint32_t i = 0; i < m_Kept; ++i) {
            delete m_Slots[i];
        }
    }
    TnRecordPool(const TnRecordPool&) = delete;
    TnRecordPool& operator=(const TnRecordPool&) = delete;

    T* Take() noexcept {
        {
            std::lock_guard guard(m_Lock);
            if (m_Kept != 0) {
                return m_Slots[--m_Kept];
            }
        }
        return new (std::nothrow) T();
    }

    void Give(T* record) noexcept {
        if (record == nullptr) {
            return;
        }
        {
            std::lock_guard guard(m_Lock);
            if (m_Kept < m_Capacity) {
                m_Slots[m_Kept++] = record;
                return;
            }
        }
        delete record;
    }

    std::uint32_t Kept() noexcept {
        std::lock_guard guard(m_Lock);
        return m_Kept;
    }

private:
    TnBriefLock m_Lock;
    std::unique_ptr<T*[]> m_Slots;
    const std::uint32_t m_Capacity;
    std::uint32_t m_Kept = 0;
};
