// CTarnixCritical, CTarnixEvent and CTarnixSemaphore over the tagged objects.
#include "engine/platform/sync_objects.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// A wait through a tagged object: 0 and 258 are returned silently, anything
// else is traced as "<call>( object, ms ) code", with the failure leave line
// when `leaveLine` (the timed waits).
template <class Object>
DWORD TracedWait(const char* name, const char* call, DWORD (*wait)(Object*, std::int32_t),
                 Object* object, std::int32_t ms, bool leaveLine) {
    // The trace carries the method name and ms, which is why the tests expect a leave line such as
    // TimeWait(5).
    TN_TRACE_FAILURES_ARGS(name, "%d", ms);
    const DWORD error = wait(object, ms);
    // Success and WAIT_TIMEOUT are normal outcomes of a timed wait, so neither is traced.
    if (error == ERROR_SUCCESS || error == WAIT_TIMEOUT) {
        TN_RETURN_QUIET(error);
    }
    // The code is printed both before and after the call text; the tests look for ", 5 ) 487" in a
    // failed TimeWait(5).
    TN_ERROR("%u %s( 0x%p, %d ) %u\r\n", error, call, static_cast<void*>(object), ms, error);
    if (leaveLine) {
        // Only the timed waits add the failure leave line; Wait leaves with the error line alone.
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(error);
}

// Sets or resets an event through `operation`; a failure is traced as
// "<call>( object ) code" with the failure leave line.
DWORD TracedEventOperation(const char* name, const char* call, DWORD (*operation)(TN_EVENT_OBJECT*),
                           TN_EVENT_OBJECT* object) {
    TN_TRACE_FAILURES(name);
    const DWORD error = operation(object);
    // Any code but 0 is a failure here, unlike a wait, where 258 is a normal result.
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u %s( 0x%p ) %u\r\n", error, call, static_cast<void*>(object), error);
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(error);
}

}  // namespace

// --- CTarnixCritical

CTarnixCritical::~CTarnixCritical() {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCritical::~CTarnixCritical", "[0x%p]", static_cast<void*>(this));
    // Destroy nulls the pointer, so an explicit Destroy before the destructor is not repeated.
    Destroy();
}

DWORD CTarnixCritical::Create() {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCritical::Create", "[0x%p]", static_cast<void*>(this));
    // The failure is traced with the member's address, and the code goes back to the caller
    // unchanged.
    const DWORD error = TnCriticalObjectCreate(&m_pObject);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnCriticalObjectCreate( 0x%p ) %u\r\n", error, static_cast<void*>(&m_pObject), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixCritical::SetSpinCount() {
    if (m_pObject != nullptr) {
        // Nothing is done before Create, yet the result is 0 either way, so a caller cannot tell
        // the two cases apart.
        m_pObject->Section.SetSpinCount(TN_CRITICAL_SPIN_COUNT);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCritical::Destroy() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCritical::Destroy");
    if (m_pObject != nullptr) {
        const DWORD error = TnCriticalObjectDestroy(m_pObject);
        if (error != ERROR_SUCCESS) {
            // A failed destroy is traced, but the pointer is still cleared and 0 returned, so a
            // later Destroy or the destructor does not try again.
            TN_ERROR("TnCriticalObjectDestroy( 0x%p ) %u\r\n", static_cast<void*>(m_pObject), error);
        }
        m_pObject = nullptr;
    }
    return ERROR_SUCCESS;
}

// --- CTarnixEvent

CTarnixEvent::CTarnixEvent() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixEvent::CTarnixEvent");
}

CTarnixEvent::~CTarnixEvent() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixEvent::~CTarnixEvent");
    Destroy();
}

DWORD CTarnixEvent::Create(bool manualReset) {
    // _isSet is traced as 0 because every event is created not signalled.
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixEvent::Create", "_manualReset: %d, _isSet: %d", manualReset ? 1 : 0, 0);
    const DWORD error = TnEventObjectCreate(&m_pObject, manualReset, false);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnEventObjectCreate( 0x%p ) %u\r\n", error, static_cast<void*>(&m_pObject), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixEvent::Destroy() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixEvent::Destroy");
    if (m_pObject != nullptr) {
        const DWORD error = TnEventObjectDestroy(m_pObject);
        if (error != ERROR_SUCCESS) {
            // Unlike the critical section, a failed event destroy is traced only as a warning.
            TN_WARNING("TnEventObjectDestroy( 0x%p ) %u\r\n", static_cast<void*>(m_pObject), error);
        }
        m_pObject = nullptr;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixEvent::Set() {
    return TracedEventOperation("CTarnixCoreOld::CTarnixEvent::Set", "TnEventObjectSet", &TnEventObjectSet, m_pObject);
}

DWORD CTarnixEvent::ReSet() {
    return TracedEventOperation("CTarnixCoreOld::CTarnixEvent::ReSet", "TnEventObjectReSet", &TnEventObjectReSet,
                                m_pObject);
}

DWORD CTarnixEvent::Wait() {
    // No limit, and no leave line on failure: only the error line is traced.
    return TracedWait("CTarnixCoreOld::CTarnixEvent::Wait", "TnEventObjectWait", &TnEventObjectWait, m_pObject,
                      TN_WAIT_INFINITE, false);
}

DWORD CTarnixEvent::TimeWait(DWORD ms) {
    // The DWORD is passed as the tagged objects' signed timeout, so values above the int32 range
    // come out negative.
    return TracedWait("CTarnixCoreOld::CTarnixEvent::TimeWait", "TnEventObjectWait", &TnEventObjectWait,
                      m_pObject, static_cast<std::int32_t>(ms), true);
}

// --- CTarnixSemaphore

CTarnixSemaphore::~CTarnixSemaphore() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSemaphore::~CTarnixSemaphore");
    // The pointer is not cleared, since the object ends here and the semaphore has no Destroy.
    if (m_pObject != nullptr) {
        const DWORD error = TnSemaphoreObjectDestroy(m_pObject);
        if (error != ERROR_SUCCESS) {
            TN_WARNING("TnSemaphoreObjectDestroy( 0x%p ) %u\r\n", static_cast<void*>(m_pObject), error);
        }
    }
}

DWORD CTarnixSemaphore::Create() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSemaphore::Create");
    const DWORD error = TnSemaphoreObjectCreate(&m_pObject);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnSemaphoreObjectCreate( 0x%p ) %u\r\n", error, static_cast<void*>(&m_pObject), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixSemaphore::Signal() {
    // One unit through Release, traced under this method's name.
    return Release("CTarnixCoreOld::CTarnixSemaphore::Signal", 1);
}

DWORD CTarnixSemaphore::MultiSignal() {
    // Sixteen units in one release, so up to sixteen waits can pass.
    return Release("CTarnixCoreOld::CTarnixSemaphore::MultiSignal", 16);
}

DWORD CTarnixSemaphore::Wait() {
    return WaitFor("CTarnixCoreOld::CTarnixSemaphore::Wait", TN_WAIT_INFINITE, false);
}

DWORD CTarnixSemaphore::TimeWait(DWORD ms) {
    return WaitFor("CTarnixCoreOld::CTarnixSemaphore::TimeWait", static_cast<std::int32_t>(ms), true);
}

DWORD CTarnixSemaphore::Release(const char* name, std::uint32_t count) {
    TN_TRACE_FAILURES(name);
    // A failure is traced with the count asked for, followed by the leave line.
    const DWORD error = TnSemaphoreObjectSignal(m_pObject, count);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnSemaphoreObjectSignal( 0x%p, %d ) %u\r\n", error, static_cast<void*>(m_pObject),
                 static_cast<int>(count), error);
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(error);
}

DWORD CTarnixSemaphore::WaitFor(const char* name, std::int32_t ms, bool leaveLine) {
    // Both semaphore waits go through the same traced wait as the event; only TimeWait asks for
    // the leave line.
    return TracedWait(name, "TnSemaphoreObjectWait", &TnSemaphoreObjectWait, m_pObject, ms, leaveLine);
}

}  // namespace CTarnixCoreOld
