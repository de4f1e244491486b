#include "engine/maps/dedup_bucket_locks.h"

#include <algorithm>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DedupBucketLocks::DedupBucketLocks() noexcept { m_Slots.fill(kFree); }

DedupBucketLocks::~DedupBucketLocks() = default;

DWORD DedupBucketLocks::Create() {
    if (m_Created) {
        return ERROR_SUCCESS;
    }
    const DWORD error = m_Critical.Create();
    m_Created = error == ERROR_SUCCESS;
    return error;
}

void DedupBucketLocks::Lock(std::uint32_t bucket) {
    CTarnixCriticalLock guard(&m_Critical);
    for (;;) {
        const bool held = std::find(m_Slots.begin(), m_Slots.end(), bucket) != m_Slots.end();
        const auto free = std::find(m_Slots.begin(), m_Slots.end(), kFree);
        if (!held && free != m_Slots.end()) {
            *free = bucket;
            return;
        }
        ++m_Waiters;
        m_Critical.Section().SleepCondition(m_Released, TN_WAIT_INFINITE);
        --m_Waiters;
    }
}

void DedupBucketLocks::Unlock(std::uint32_t bucket, const char* traceName) {
    CTarnixCriticalLock guard(&m_Critical);
    const auto slot = std::find(m_Slots.begin(), m_Slots.end(), bucket);
    if (slot == m_Slots.end()) {
        TN_TRACE_NAME(traceName);
        TN_ERROR("Logical error. Entry for bucket [%u] was not found in lock buffer\r\n", bucket);
        return;
    }
    *slot = kFree;
    if (m_Waiters != 0) {
        m_Released.notify_all();
    }
}

}  // namespace CTarnixCoreOld
