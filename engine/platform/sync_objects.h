// CTarnixCritical, CTarnixEvent and CTarnixSemaphore: the engine's
// synchronisation objects over the tagged OS objects (os_objects.h), with
// their scope guards.
#pragma once

#include <cstdint>

#include "engine/platform/memory.h"
#include "engine/platform/os_objects.h"

namespace CTarnixCoreOld {

// Wrappers: each holds one tagged object, null until Create succeeds and
// again after Destroy. Destroy returns 0 and leaves the pointer null.

// Re-entrant critical section. Enter and Leave are the hot path: in line,
// no checks; they need a successful Create.
class CTarnixCritical : public CTarnixBase {
public:
    CTarnixCritical() noexcept = default;
    ~CTarnixCritical() override;

    DWORD Create();
    DWORD SetSpinCount();
    DWORD Destroy();
    bool IsCreated() const noexcept { return m_pObject != nullptr; }

    void Enter() noexcept { m_pObject->Section.Enter(); }
    void Leave() noexcept { m_pObject->Section.Leave(); }
    bool TryEnter() noexcept { return m_pObject->Section.TryEnter(); }
    // For condition-variable waits (see TnCriticalSection::SleepCondition).
    TnCriticalSection& Section() noexcept { return m_pObject->Section; }

private:
    TN_CRITICAL_OBJECT* m_pObject = nullptr;
};

class CTarnixEvent : public CTarnixBase {
public:
    CTarnixEvent();
    ~CTarnixEvent() override;

    // Not signalled at first.
    DWORD Create(bool manualReset);
    DWORD Destroy();
    DWORD Set();
    DWORD ReSet();
    // Without limit; any result but 0 is traced as an error.
    DWORD Wait();
    // 0 or WAIT_TIMEOUT silently; other results are traced errors.
    DWORD TimeWait(DWORD ms);

private:
    TN_EVENT_OBJECT* m_pObject = nullptr;
};

class CTarnixSemaphore : public CTarnixBase {
public:
    CTarnixSemaphore() noexcept = default;
    ~CTarnixSemaphore() override;

    // Count 0, maximum 0x7FFFFFFF.
    DWORD Create();
    DWORD Signal();       // one unit
    DWORD MultiSignal();  // 16 units
    DWORD Wait();
    DWORD TimeWait(DWORD ms);  // WAIT_TIMEOUT silently

private:
    DWORD Release(const char* name, std::uint32_t count);
    DWORD WaitFor(const char* name, std::int32_t ms, bool leaveLine);

    TN_SEMAPHORE_OBJECT* m_pObject = nullptr;
};

// Holds a critical section for its scope.
class CTarnixCriticalLock {
public:
    explicit CTarnixCriticalLock(CTarnixCritical* critical) noexcept : m_pCritical(critical) {
        m_pCritical->Enter();
    }
    ~CTarnixCriticalLock() { m_pCritical->Leave(); }
    CTarnixCriticalLock(const CTarnixCriticalLock&) = delete;
    CTarnixCriticalLock& operator=(const CTarnixCriticalLock&) = delete;

private:
    CTarnixCritical* m_pCritical;
};

// Made after a unit of the semaphore was taken (Wait or TimeWait); gives it
// back when the scope ends.
class CTarnixSemaphoreLock {
public:
    explicit CTarnixSemaphoreLock(CTarnixSemaphore* semaphore) noexcept : m_pSemaphore(semaphore) {}
    ~CTarnixSemaphoreLock() { m_pSemaphore->Signal(); }
    CTarnixSemaphoreLock(const CTarnixSemaphoreLock&) = delete;
    CTarnixSemaphoreLock& operator=(const CTarnixSemaphoreLock&) = delete;

private:
    CTarnixSemaphore* m_pSemaphore;
};

}  // namespace CTarnixCoreOld
