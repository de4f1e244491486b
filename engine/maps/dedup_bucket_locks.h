// Per-bucket locks of a deduplication database: a table of 256 slots under one
// critical section, each slot holding the number of a bucket in work. A bucket
// is held from the read of its entries to their write-back, callbacks
// included; at most 256 buckets are held at once. A thread that finds its
// bucket held, or no slot free, sleeps until a slot is released (the holder
// may be waiting on the disk), never holding the critical section meanwhile.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class DedupBucketLocks {
public:
    static constexpr std::uint32_t kSlots = 256;

    DedupBucketLocks() noexcept;
    ~DedupBucketLocks();
    DedupBucketLocks(const DedupBucketLocks&) = delete;
    DedupBucketLocks& operator=(const DedupBucketLocks&) = delete;

    // Creates the critical section; a second call keeps the first one.
    DWORD Create();
    bool IsCreated() const noexcept { return m_Created; }

    // Waits until `bucket` is held by the caller. Not re-entrant.
    void Lock(std::uint32_t bucket);
    // Frees the slot of `bucket`; `traceName` names the caller when none holds it.
    void Unlock(std::uint32_t bucket, const char* traceName);

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFF;  // bucket numbers stay below it

    CTarnixCritical m_Critical;
    std::condition_variable m_Released;
    std::uint32_t m_Waiters = 0;  // under m_Critical
    std::array<std::uint32_t, kSlots> m_Slots;
    bool m_Created = false;
};

// Holds one bucket for its scope.
class DedupBucketHold {
public:
    DedupBucketHold(DedupBucketLocks& locks, std::uint32_t bucket, const char* traceName)
        : m_Locks(locks), m_Bucket(bucket), m_TraceName(traceName) {
        m_Locks.Lock(bucket);
    }
    ~DedupBucketHold() { m_Locks.Unlock(m_Bucket, m_TraceName); }
    DedupBucketHold(const DedupBucketHold&) = delete;
    DedupBucketHold& operator=(const DedupBucketHold&) = delete;

private:
    DedupBucketLocks& m_Locks;
    std::uint32_t m_Bucket;
    const char* m_TraceName;
};

}  // namespace CTarnixCoreOld
