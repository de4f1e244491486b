/*
 * Implements create, destroy and the operations for the critical, event and semaphore records. Two
 * templates do the shared work: CreateObject builds a record in a process-heap block and stamps
 * its header last, and DestroyObject checks the header, clears the tag, runs the destructor and
 * frees the block. Every other operation runs TnObjectCheck first and touches the primitive only
 * when the check passes, returning the check's code otherwise.
 */
#include "engine/platform/os_objects.h"

#include <new>
#include <utility>

namespace {

// Builds an `Object` from `args` in a new heap block and stamps it. 487 when
// out is null or already set (the old object is kept), 8 when memory is short.
template <class Object, class... Args>
DWORD CreateObject(Object** out, std::uint32_t tag, Args... args) noexcept {
    // Refused before allocating, so an object already behind *out is neither replaced nor leaked.
    if (out == nullptr || *out != nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    void* block = nullptr;
    const DWORD error = TnMemoryAllocateHeap(&block, sizeof(Object));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Placement new into the raw heap block. The constructors leave Header zero, so the record
    // fails every check until the stamp below.
    auto* object = ::new (block) Object(args...);
    TnObjectStamp(object, tag);
    *out = object;
    return ERROR_SUCCESS;
}

// Checks, unstamps, tears down and frees `object`.
template <class Object>
DWORD DestroyObject(Object* object, std::uint32_t tag) noexcept {
    // Nothing is freed or changed when the check fails; the check's code is returned as is.
    const DWORD error = TnObjectCheck(object, tag);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TnObjectUnstamp(object);
    object->~Object();
    // The tag is cleared before the destructor runs and the block is freed. The result is the heap
    // free's code.
    return TnMemoryFreeHeap(object);
}

}  // namespace

DWORD TnCriticalObjectCreate(TN_CRITICAL_OBJECT** out) noexcept {
    // The critical record takes no constructor arguments; its section is built by its own default
    // constructor.
    return CreateObject(out, TN_CRITICAL_OBJECT_TAG);
}

DWORD TnCriticalObjectDestroy(TN_CRITICAL_OBJECT* object) noexcept {
    return DestroyObject(object, TN_CRITICAL_OBJECT_TAG);
}

DWORD TnEventObjectCreate(TN_EVENT_OBJECT** out, bool manualReset, bool initialState) noexcept {
    return CreateObject(out, TN_EVENT_OBJECT_TAG, manualReset, initialState);
}

DWORD TnEventObjectDestroy(TN_EVENT_OBJECT* object) noexcept {
    return DestroyObject(object, TN_EVENT_OBJECT_TAG);
}

DWORD TnEventObjectSet(TN_EVENT_OBJECT* object) noexcept {
    const DWORD error = TnObjectCheck(object, TN_EVENT_OBJECT_TAG);
    if (error == ERROR_SUCCESS) {
        // On a failed check the event is left untouched and the check's code is returned.
        object->Event.Set();
    }
    return error;
}

DWORD TnEventObjectReSet(TN_EVENT_OBJECT* object) noexcept {
    const DWORD error = TnObjectCheck(object, TN_EVENT_OBJECT_TAG);
    if (error == ERROR_SUCCESS) {
        object->Event.Reset();
    }
    return error;
}

DWORD TnEventObjectWait(TN_EVENT_OBJECT* object, std::int32_t ms) noexcept {
    const DWORD error = TnObjectCheck(object, TN_EVENT_OBJECT_TAG);
    // On a passing check the primitive's own code is returned unchanged, for example 0 when
    // signalled or WAIT_TIMEOUT when the time runs out.
    return error != ERROR_SUCCESS ? error : object->Event.Wait(ms);
}

DWORD TnSemaphoreObjectCreate(TN_SEMAPHORE_OBJECT** out) noexcept {
    return CreateObject(out, TN_SEMAPHORE_OBJECT_TAG);
}

DWORD TnSemaphoreObjectDestroy(TN_SEMAPHORE_OBJECT* object) noexcept {
    return DestroyObject(object, TN_SEMAPHORE_OBJECT_TAG);
}

DWORD TnSemaphoreObjectWait(TN_SEMAPHORE_OBJECT* object, std::int32_t ms) noexcept {
    const DWORD error = TnObjectCheck(object, TN_SEMAPHORE_OBJECT_TAG);
    return error != ERROR_SUCCESS ? error : object->Semaphore.Wait(ms);
}

DWORD TnSemaphoreObjectSignal(TN_SEMAPHORE_OBJECT* object, std::uint32_t count) noexcept {
    const DWORD error = TnObjectCheck(object, TN_SEMAPHORE_OBJECT_TAG);
    // The refusal of count 0 and of a count past the maximum comes from Release itself; this
    // wrapper only adds the header check.
    return error != ERROR_SUCCESS ? error : object->Semaphore.Release(count);
}
