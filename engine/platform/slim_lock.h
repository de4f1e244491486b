// TnSlimLock: the reader-writer lock of the map containers and their chunk
// locks. Writers are preferred: once a writer waits, new readers wait
// behind it, so whole-container operations are not starved by a stream of
// chunk locks. A holder must therefore never take a second shared hold of
// the same lock (a waiting writer would deadlock it). Not re-entrant.
#pragma once

#include <pthread.h>

class TnSlimLock {
public:
    TnSlimLock() noexcept {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_Lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~TnSlimLock() { pthread_rwlock_destroy(&m_Lock); }
    TnSlimLock(const TnSlimLock&) = delete;
    TnSlimLock& operator=(const TnSlimLock&) = delete;

    void LockShared() noexcept { pthread_rwlock_rdlock(&m_Lock); }
    void LockExclusive() noexcept { pthread_rwlock_wrlock(&m_Lock); }
    bool TryLockShared() noexcept { return pthread_rwlock_tryrdlock(&m_Lock) == 0; }
    bool TryLockExclusive() noexcept { return pthread_rwlock_trywrlock(&m_Lock) == 0; }
    void Unlock() noexcept { pthread_rwlock_unlock(&m_Lock); }

private:
    pthread_rwlock_t m_Lock;
};
