// Per-bucket locks of a deduplication database. Buckets are spread over 64
// shards by number; each shard is a small table of 16 slots under its own
// critical section, a slot holding the number of a bucket in work. A bucket
// is held from the read of its entries to their write-back, callbacks
// included. Two different buckets never wait for each other unless their
// shard has all 16 slots held. A thread that finds its bucket held, or its
// shard full, sleeps until a slot of that shard is released (the holder may
// be waiting on the disk), never holding the critical section meanwhile.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class DedupBucketLocks {
public:
    // Many more shards than request workers, so that workers on different
    // buckets rarely share a critical section.
    static constexpr std::uint32_t kShards = 64;
    static constexpr std::uint32_t kSlotsPerShard = 16;

    DedupBucketLocks() noexcept;
    ~DedupBucketLocks();
    DedupBucketLocks(const DedupBucketLocks&) = delete;
    DedupBucketLocks& operator=(const DedupBucketLocks&) = delete;

    // Creates the critical sections; a second call keeps the first ones.
    DWORD Create();
    bool IsCreated() const noexcept { return m_Created; }

    // Waits until `bucket` is held by the caller. Not re-entrant.
    void Lock(std::uint32_t bucket);
    // Frees the slot of `bucket`; `traceName` names the caller when none holds it.
    void Unlock(std::uint32_t bucket, const char* traceName);

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFF;  // bucket numbers stay below it

    struct alignas(64) Shard {
        CTarnixCritical Critical;
        std::condition_variable Released;
        std::uint32_t Waiters = 0;  // under Critical
        std::array<std::uint32_t, kSlotsPerShard> Slots;
    };

    static std::uint32_t ShardOf(std::uint32_t bucket) noexcept { return bucket % kShards; }

    std::array<Shard, kShards> m_Shards;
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
