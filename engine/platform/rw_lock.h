// Reader-writer lock of the LUs. Readers pass the writer's gate B briefly and
// are counted under A; E is signalled while no reader holds the lock. A writer
// keeps B and waits for E, so it waits only for the readers already inside and
// new readers queue behind it. The holder of an exclusive hold may also take
// shared holds (B is re-entrant).
#pragma once

#include <cstdint>

#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld {

class CTarnixReaderWriterLock {
public:
    CTarnixReaderWriterLock() noexcept = default;
    // Destroys E, then B, then A (the members' order).
    ~CTarnixReaderWriterLock() = default;
    CTarnixReaderWriterLock(const CTarnixReaderWriterLock&) = delete;
    CTarnixReaderWriterLock& operator=(const CTarnixReaderWriterLock&) = delete;

    // A, B, E (manual reset), then sets E. The first failure is returned;
    // what was created stays for the destructor.
    DWORD Create();

    void LockShared();
    void UnlockShared();
    void LockExclusive();
    void UnlockExclusive();

private:
    CTarnixCritical m_ReadersLock;  // A: guards m_Readers
    CTarnixCritical m_WriterGate;   // B
    CTarnixEvent m_NoReaders;       // E: manual reset, signalled while m_Readers is 0
    std::uint32_t m_Readers = 0;
};

// A shared hold for the scope.
class CTarnixSharedLock {
public:
    explicit CTarnixSharedLock(CTarnixReaderWriterLock* lock) : m_pLock(lock) { m_pLock->LockShared(); }
    ~CTarnixSharedLock() { m_pLock->UnlockShared(); }
    CTarnixSharedLock(const CTarnixSharedLock&) = delete;
    CTarnixSharedLock& operator=(const CTarnixSharedLock&) = delete;

private:
    CTarnixReaderWriterLock* m_pLock;
};

// An exclusive hold for the scope.
class CTarnixExclusiveLock {
public:
    explicit CTarnixExclusiveLock(CTarnixReaderWriterLock* lock) : m_pLock(lock) { m_pLock->LockExclusive(); }
    ~CTarnixExclusiveLock() { m_pLock->UnlockExclusive(); }
    CTarnixExclusiveLock(const CTarnixExclusiveLock&) = delete;
    CTarnixExclusiveLock& operator=(const CTarnixExclusiveLock&) = delete;

private:
    CTarnixReaderWriterLock* m_pLock;
};

}  // namespace CTarnixCoreOld
