// Tagged OS objects: heap blocks that begin with a four-character tag and
// their own size. Every operation checks, in this order, a null object (487),
// the tag (2013) and the size (1462) before it touches the object.
// Thread ("TnT*") and file ("TnF*") objects reuse the header and the checks.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_primitives.h"

// The four tag characters as stored, in order, in a little-endian u32.
constexpr std::uint32_t TnObjectTag(const char (&tag)[5]) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(tag[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(tag[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(tag[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(tag[3])) << 24;
}

constexpr std::uint32_t TN_CRITICAL_OBJECT_TAG = TnObjectTag("TnS*");
constexpr std::uint32_t TN_EVENT_OBJECT_TAG = TnObjectTag("TnE*");
constexpr std::uint32_t TN_SEMAPHORE_OBJECT_TAG = TnObjectTag("TnP*");
constexpr std::uint32_t TN_THREAD_OBJECT_TAG = TnObjectTag("TnT*");
constexpr std::uint32_t TN_FILE_OBJECT_TAG = TnObjectTag("TnF*");

constexpr std::uint32_t TN_SEMAPHORE_MAXIMUM = 0x7FFFFFFF;

struct TN_OBJECT_HEADER {
    std::uint32_t Tag;
    std::uint32_t Size;  // sizeof the whole record as built
};

// 487 for null, 2013 for another tag, 1462 for another size, else 0.
// `Object` is a record whose first member is `TN_OBJECT_HEADER Header`.
template <class Object>
DWORD TnObjectCheck(const Object* object, std::uint32_t tag) noexcept {
    if (object == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (object->Header.Tag != tag) {
        return ERROR_TAG_NOT_PRESENT;
    }
    if (object->Header.Size != sizeof(Object)) {
        return ERROR_INCORRECT_SIZE;
    }
    return ERROR_SUCCESS;
}

// Writes tag and size: the last step of building a record.
template <class Object>
void TnObjectStamp(Object* object, std::uint32_t tag) noexcept {
    object->Header.Size = sizeof(Object);
    object->Header.Tag = tag;
}

// Clears the tag so that a stale pointer fails the check: the first step of
// tearing a record down.
template <class Object>
void TnObjectUnstamp(Object* object) noexcept {
    object->Header.Tag = 0;
}

// The records. Their header stays zero until the create function stamps it.
struct TN_CRITICAL_OBJECT {
    TN_OBJECT_HEADER Header{};
    TnCriticalSection Section;  // spin count 1000
};

struct TN_EVENT_OBJECT {
    TN_EVENT_OBJECT(bool manualReset, bool initialState) noexcept : Event(manualReset, initialState) {}
    TN_OBJECT_HEADER Header{};
    TnEventPrimitive Event;
};

struct TN_SEMAPHORE_OBJECT {
    TN_SEMAPHORE_OBJECT() noexcept : Semaphore(0, TN_SEMAPHORE_MAXIMUM) {}
    TN_OBJECT_HEADER Header{};
    TnSemaphorePrimitive Semaphore;
};

// Create: 487 when out is null or *out is already set (the old object is
// kept); 8 when memory is short. Destroy: the checks, then frees the block.
// Wait: ms -1 waits without limit, below -1 gives 87; 0 signalled, 258 timeout.
DWORD TnCriticalObjectCreate(TN_CRITICAL_OBJECT** out) noexcept;
DWORD TnCriticalObjectDestroy(TN_CRITICAL_OBJECT* object) noexcept;

// An unnamed event.
DWORD TnEventObjectCreate(TN_EVENT_OBJECT** out, bool manualReset, bool initialState) noexcept;
DWORD TnEventObjectDestroy(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectSet(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectReSet(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectWait(TN_EVENT_OBJECT* object, std::int32_t ms) noexcept;

// Count 0, maximum 0x7FFFFFFF. Signal: 87 for count 0, 298 past the maximum.
DWORD TnSemaphoreObjectCreate(TN_SEMAPHORE_OBJECT** out) noexcept;
DWORD TnSemaphoreObjectDestroy(TN_SEMAPHORE_OBJECT* object) noexcept;
DWORD TnSemaphoreObjectWait(TN_SEMAPHORE_OBJECT* object, std::int32_t ms) noexcept;
DWORD TnSemaphoreObjectSignal(TN_SEMAPHORE_OBJECT* object, std::uint32_t count) noexcept;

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
    // 0 or 258 silently; other results are traced errors.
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
    DWORD TimeWait(DWORD ms);  // 258 silently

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
