// Tagged OS objects: heap blocks that begin with a four-character tag and
// their own size. Every operation checks, in this order, a null object (ERROR_INVALID_ADDRESS),
// the tag (ERROR_TAG_NOT_PRESENT) and the size (ERROR_INCORRECT_SIZE) before it touches the object.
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

// ERROR_INVALID_ADDRESS for null, ERROR_TAG_NOT_PRESENT for another tag, ERROR_INCORRECT_SIZE for
// another size, else 0. `Object` is a record whose first member is `TN_OBJECT_HEADER Header`.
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

// Create: ERROR_INVALID_ADDRESS when out is null or *out is already set (the old object is
// kept); ERROR_NOT_ENOUGH_MEMORY when memory is short. Destroy: the checks, then frees the block.
// Wait: ms -1 waits without limit, below -1 gives ERROR_INVALID_PARAMETER; 0 signalled,
// WAIT_TIMEOUT on timeout.
DWORD TnCriticalObjectCreate(TN_CRITICAL_OBJECT** out) noexcept;
DWORD TnCriticalObjectDestroy(TN_CRITICAL_OBJECT* object) noexcept;

// An unnamed event.
DWORD TnEventObjectCreate(TN_EVENT_OBJECT** out, bool manualReset, bool initialState) noexcept;
DWORD TnEventObjectDestroy(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectSet(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectReSet(TN_EVENT_OBJECT* object) noexcept;
DWORD TnEventObjectWait(TN_EVENT_OBJECT* object, std::int32_t ms) noexcept;

// Count 0, maximum 0x7FFFFFFF. Signal: ERROR_INVALID_PARAMETER for count 0, ERROR_TOO_MANY_POSTS
// past the maximum.
DWORD TnSemaphoreObjectCreate(TN_SEMAPHORE_OBJECT** out) noexcept;
DWORD TnSemaphoreObjectDestroy(TN_SEMAPHORE_OBJECT* object) noexcept;
DWORD TnSemaphoreObjectWait(TN_SEMAPHORE_OBJECT* object, std::int32_t ms) noexcept;
DWORD TnSemaphoreObjectSignal(TN_SEMAPHORE_OBJECT* object, std::uint32_t count) noexcept;
