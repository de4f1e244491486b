/*
 * Carries out the per-bucket lock table: a bucket is held while its number sits in one of its
 * shard's slots. Create sets up each shard's critical section. Lock and Unlock touch only the one
 * shard's slots and waiter count, under that shard's critical section. Unlock wakes the shard's
 * sleepers.
 */
#include "engine/maps/dedup_bucket_locks.h"

#include <algorithm>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DedupBucketLocks::DedupBucketLocks() noexcept {
    for (Shard& shard : m_Shards) {
        // kFree is never a bucket number, so a search for a bucket can never hit an unused slot.
        shard.Slots.fill(kFree);
    }
}

DedupBucketLocks::~DedupBucketLocks() = default;

DWORD DedupBucketLocks::Create() {
    if (m_Created) {
        return ERROR_SUCCESS;
    }
    for (Shard& shard : m_Shards) {
        // A shard created by an earlier call that failed partway is kept, so a retry creates only
        // the missing ones.
        const DWORD error = shard.Critical.IsCreated() ? ERROR_SUCCESS : shard.Critical.Create();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    m_Created = true;
    return ERROR_SUCCESS;
}

void DedupBucketLocks::Lock(std::uint32_t bucket) {
    Shard& shard = m_Shards[ShardOf(bucket)];
    CTarnixCriticalLock guard(&shard.Critical);
    for (;;) {
        // Both tests are needed: a second slot for a held bucket would let two threads work on it,
        // and with no free slot the hold can't be recorded.
        const bool held = std::find(shard.Slots.begin(), shard.Slots.end(), bucket) != shard.Slots.end();
        const auto free = std::find(shard.Slots.begin(), shard.Slots.end(), kFree);
        if (!held && free != shard.Slots.end()) {
            *free = bucket;
            return;
        }
        ++shard.Waiters;
        // The critical section is released while asleep and retaken on wake, so the loop checks
        // the slots again; any release in the shard wakes it.
        shard.Critical.Section().SleepCondition(shard.Released, TN_WAIT_INFINITE);
        --shard.Waiters;
    }
}

void DedupBucketLocks::Unlock(std::uint32_t bucket, const char* traceName) {
    Shard& shard = m_Shards[ShardOf(bucket)];
    CTarnixCriticalLock guard(&shard.Critical);
    const auto slot = std::find(shard.Slots.begin(), shard.Slots.end(), bucket);
    if (slot == shard.Slots.end()) {
        TN_TRACE_NAME(traceName);
        TN_ERROR("Logical error. Entry for bucket [%u] was not found in lock buffer\r\n", bucket);
        return;
    }
    *slot = kFree;
    // Sleepers may want different buckets of the shard, so all are woken; with no sleeper the
    // notify is skipped.
    if (shard.Waiters != 0) {
        shard.Released.notify_all();
    }
}

}  // namespace CTarnixCoreOld
