/*
 * Creates engine threads on POSIX threads and maps processor-group affinities to Linux CPU sets.
 * TnThreadObjectCreate builds a heap-allocated, tag-stamped TN_THREAD_OBJECT that holds two
 * references and starts TniThread. TniThread binds the affinity, runs the routine, stores its
 * result and marks the object ended under its lock. Wait and Status check the tag and read under
 * that same lock, while Destroy unstamps, joins or detaches, and drops the owner's reference. The
 * thread drops its own reference as it exits, so whichever of the two is last frees the memory;
 * CTarnixThread wraps these calls with tracing.
 */
#include "engine/platform/thread.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "compat/win32/errno_map.h"
#include "engine/platform/timed_wait.h"
#include "engine/platform/trace.h"

namespace {

// Each group covers 64 CPUs, one per mask bit: group g with bit b is CPU 64 x g + b, so group 1
// bit 3 is CPU 67.
constexpr unsigned kCpusPerGroup = 64;

// Turns a pthread_t into a pointer only so it can be printed with %p; the static_cast compiles
// only where pthread_t is an integer type.
void* HandleText(pthread_t handle) noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// Undoes TnThreadObjectCreate in reverse order: the explicit destructor call matches its placement
// new, then the block goes back to the heap it came from.
void FreeThreadObject(TN_THREAD_OBJECT* object) noexcept {
    object->~TN_THREAD_OBJECT();
    TnMemoryFreeHeap(object);
}

// Drops one reference; the last one frees the object.
void ReleaseThreadObject(TN_THREAD_OBJECT* object) noexcept {
    // fetch_sub returns the count before the drop, so 1 means this was the last reference; acq_rel
    // makes the other holder's writes visible before the free.
    if (object->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeThreadObject(object);
    }
}

// Runs on the new thread before its routine, so the routine never runs
// outside the requested processor group.
void BindToAffinity(const TN_THREAD_OBJECT* object) noexcept {
    TN_TRACE_NAME("TnThreadObjectCreate");
    const pthread_t self = pthread_self();
    // Relaxed is enough here, because TniThread stored this id on this same thread just before
    // calling.
    const DWORD threadId = object->ThreadId.load(std::memory_order_relaxed);
    const GROUP_AFFINITY& affinity = object->Affinity;
    // A failure is only traced: the routine still runs, with the CPU set it inherited.
    const DWORD error = TnThreadSetGroupAffinity(self, affinity);
    void* const mask = reinterpret_cast<void*>(static_cast<std::uintptr_t>(affinity.Mask));
    if (error == ERROR_SUCCESS) {
        TN_NOTICE("Thread 0x%lx(%u) affinity set to group = %d and mask = 0x%p\r\n",
                  static_cast<unsigned long>(self), threadId, affinity.Group, mask);
    } else {
        TN_ERROR("SetThreadGroupAffinity() failed (error %u). 0x%lx, %u, group = %d, mask = 0x%p\r\n",
                 error, static_cast<unsigned long>(self), threadId, affinity.Group, mask);
    }
}

// ms as a thread wait takes it: INFINITE waits without limit, longer finite
// waits are capped at the largest the wait accepts.
std::int32_t WaitMilliseconds(DWORD ms) noexcept {
    // INFINITE maps to -1; a finite 0xFFFFFFFE is capped at 2147483647 (about 24.8 days), since
    // TnThreadObjectWait takes a signed int32.
    if (ms == INFINITE) {
        return TN_WAIT_INFINITE;
    }
    constexpr DWORD kLongest = static_cast<DWORD>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(ms < kLongest ? ms : kLongest);
}

}  // namespace

DWORD TnThreadSetGroupAffinity(pthread_t thread, const GROUP_AFFINITY& affinity) noexcept {
    if (affinity.Mask == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // The set is sized to reach the group's last CPU: group 2 gives first = 128 and a 192-CPU set,
    // and mask 0b101 then selects CPUs 128 and 130.
    const unsigned first = kCpusPerGroup * affinity.Group;
    const unsigned cpus = first + kCpusPerGroup;
    // The unique_ptr owns the CPU_ALLOC block, so every return below frees it.
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (set == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The _S macros take the allocated byte size because the set can be larger than a fixed
    // cpu_set_t; CPU_ZERO_S clears the bits of the freshly allocated set.
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    for (unsigned bit = 0; bit < kCpusPerGroup; ++bit) {
        if ((affinity.Mask >> bit) & 1u) {
            CPU_SET_S(first + bit, bytes, set.get());
        }
    }
    // pthread_setaffinity_np returns an errno value instead of setting errno; CPUs that do not
    // exist give EINVAL, which the tests see as ERROR_INVALID_PARAMETER.
    return compat::Win32FromErrno(pthread_setaffinity_np(thread, bytes, set.get()));
}

DWORD TnThreadGetAffinity(pid_t tid, GROUP_AFFINITY* out) noexcept {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = GROUP_AFFINITY{};
    // out was cleared just above, so a failed query returns its errno code with group 0 and mask
    // 0.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof(set), &set) != 0) {
        return compat::Win32FromErrno(errno);
    }
    int first = -1;
    // The loop stops at the first set CPU: first stays -1 only while bits are clear, and the
    // condition ends the loop once it is set.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        first = CPU_ISSET(cpu, &set) ? cpu : -1;
    }
    // An empty set succeeds with the cleared result.
    if (first < 0) {
        return ERROR_SUCCESS;
    }
    // Only the first CPU's group is reported and CPUs of other groups are left out, so CPUs 70 and
    // 130 give group 1 with only bit 6 set.
    const unsigned group = static_cast<unsigned>(first) / kCpusPerGroup;
    out->Group = static_cast<decltype(out->Group)>(group);
    for (unsigned bit = 0; bit < kCpusPerGroup; ++bit) {
        const unsigned cpu = group * kCpusPerGroup + bit;
        // The bound keeps CPU_ISSET inside the fixed set for groups that reach past CPU_SETSIZE.
        if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) {
            out->Mask |= KAFFINITY{1} << bit;
        }
    }
    return ERROR_SUCCESS;
}

DWORD TnThreadObjectCreate(TN_THREAD_OBJECT** out, TN_THREAD_ROUTINE routine, void* context,
                           const GROUP_AFFINITY* affinity) noexcept {
    // *out must be null on entry, so a live object is never overwritten.
    if (out == nullptr || *out != nullptr || routine == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    void* block = nullptr;
    const DWORD error = TnMemoryAllocateHeap(&block, sizeof(TN_THREAD_OBJECT));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The empty parentheses value-initialise the object, so Ended, Status and Affinity start at
    // zero; FreeThreadObject undoes this placement new.
    auto* object = new (block) TN_THREAD_OBJECT();
    object->Routine = routine;
    object->Context = context;
    if (affinity != nullptr) {
        object->Affinity = *affinity;
    }
    object->Status = TN_THREAD_STATUS_RUNNING;
    // Two references: one for the handle returned through *out, and one for the thread, which
    // drops it as TniThread ends.
    object->References.store(2, std::memory_order_relaxed);
    // Complete before the thread can see it: pthread_create orders these writes.
    TnObjectStamp(object, TN_THREAD_OBJECT_TAG);
    // The new thread receives the object itself as its argument.
    const int started = pthread_create(&object->Handle, nullptr, TniThread, object);
    if (started != 0) {
        // No thread holds a reference on this path, so the object is unstamped and freed directly
        // instead of through the count; *out is left null.
        TnObjectUnstamp(object);
        FreeThreadObject(object);
        return compat::Win32FromErrno(started);
    }
    *out = object;
    return ERROR_SUCCESS;
}

void* TniThread(void* argument) noexcept {
    TN_TRACE_NAME("TniThread");
    auto* object = static_cast<TN_THREAD_OBJECT*>(argument);
    const DWORD threadId = static_cast<DWORD>(gettid());
    // Stored first so BindToAffinity and both notices can report it.
    object->ThreadId.store(threadId, std::memory_order_relaxed);
    // Binding happens before the routine runs; a zero mask skips it, so such a thread keeps the
    // creator's CPU set.
    if (object->Affinity.Mask != 0) {
        BindToAffinity(object);
    }
    // Only this thread writes the status, so it reads it without the lock.
    TN_NOTICE("Starting pThread object [0x%p] ID [0x%X] Status [%u] handle [0x%p]\r\n", argument, threadId,
              object->Status, HandleText(pthread_self()));
    const DWORD result = object->Routine(object->Context);
    {
        // Status is written under Lock because TnThreadObjectStatus reads it from other threads.
        const std::lock_guard guard(object->Lock);
        object->Status = result;
    }
    TN_NOTICE("Finished pThread object [0x%p] ID [0x%X] Status [%u] handle [0x%p]\r\n", argument, threadId,
              result, HandleText(pthread_self()));
    // Ended only after the last line, so a waiter that returns sees nothing
    // more from this thread.
    {
        const std::lock_guard guard(object->Lock);
        object->Ended = true;
    }
    // Notifying after the lock is released is fine here: the thread's own reference keeps the
    // condition variable alive even if the owner destroys its handle as soon as its wait returns.
    object->EndedCondition.notify_all();
    // This is the last use of the object: if the owner already destroyed its handle, this frees
    // it.
    ReleaseThreadObject(object);
    return nullptr;
}

DWORD TnThreadObjectWait(TN_THREAD_OBJECT* object, std::int32_t ms) noexcept {
    // The tag check runs before the timeout check, so a bad object is reported in preference to a
    // bad ms.
    const DWORD check = TnObjectCheck(object, TN_THREAD_OBJECT_TAG);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    if (ms < TN_WAIT_INFINITE) {
        return ERROR_INVALID_PARAMETER;
    }
    std::unique_lock lock(object->Lock);
    // The cast turns -1 into the all-ones DWORD. The predicate is tested under the lock, so a
    // spurious wake-up, or a thread that ended before the wait began, gives the right result.
    const bool ended = TnTimedWait(object->EndedCondition, lock, static_cast<DWORD>(ms),
                                   [object] { return object->Ended; });
    // Ended never goes back to false, so after one 0 every later wait returns 0 at once.
    return ended ? ERROR_SUCCESS : WAIT_TIMEOUT;
}

DWORD TnThreadObjectStatus(TN_THREAD_OBJECT* object, DWORD* status) noexcept {
    const DWORD check = TnObjectCheck(object, TN_THREAD_OBJECT_TAG);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    if (status == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    const std::lock_guard guard(object->Lock);
    *status = object->Status;
    return ERROR_SUCCESS;
}

DWORD TnThreadObjectDestroy(TN_THREAD_OBJECT* object) noexcept {
    const DWORD check = TnObjectCheck(object, TN_THREAD_OBJECT_TAG);
    if (check != ERROR_SUCCESS) {
        return check;
    }
    // Unstamped first, so later checks on this pointer fail even while the memory lives on for a
    // running thread.
    TnObjectUnstamp(object);
    bool ended;
    {
        const std::lock_guard guard(object->Lock);
        // Once Ended is true, the thread has only its final release and exit left.
        ended = object->Ended;
    }
    // An ended thread is about to exit: joining reaps it at once. A running
    // one is detached and frees the object itself when its routine returns.
    const int error = ended ? pthread_join(object->Handle, nullptr) : pthread_detach(object->Handle);
    // The owner's reference is dropped even when join or detach failed, and that error is still
    // returned.
    ReleaseThreadObject(object);
    return compat::Win32FromErrno(error);
}

namespace CTarnixCoreOld {

CTarnixThread::~CTarnixThread() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixThread::~CTarnixThread");
    // Null when Create was never called or failed.
    if (m_pObject == nullptr) {
        return;
    }
    // There is no wait here: a thread that is still running is detached and keeps the object until
    // its routine returns.
    const DWORD error = TnThreadObjectDestroy(m_pObject);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnThreadObjectDestroy( 0x%p ) %u\r\n", static_cast<void*>(m_pObject), error);
    }
    m_pObject = nullptr;
}

DWORD CTarnixThread::Create(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY* affinity) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixThread::Create", "0x%p, 0x%p", reinterpret_cast<void*>(routine),
                         context);
    // If m_pObject is already set, this fails with ERROR_INVALID_ADDRESS and the first thread is
    // kept.
    const DWORD error = TnThreadObjectCreate(&m_pObject, routine, context, affinity);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u TnThreadObjectCreate( 0x%p, 0x%p, 0x%p ) %u\r\n", error, reinterpret_cast<void*>(routine),
                 context, static_cast<const void*>(affinity), error);
    }
    TN_RETURN(error);
}

DWORD CTarnixThread::Wait() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixThread::Wait");
    return WaitFor(tnScope, TN_WAIT_INFINITE);
}

DWORD CTarnixThread::TimeWait(DWORD ms) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixThread::TimeWait", "%u", ms);
    // TimeWait(INFINITE) also becomes -1, so it is treated as an unlimited wait.
    return WaitFor(tnScope, WaitMilliseconds(ms));
}

DWORD CTarnixThread::WaitFor(TnTraceScope& tnScope, std::int32_t ms) {
    const DWORD error = TnThreadObjectWait(m_pObject, ms);
    // A timeout is a normal result only for a finite wait; with no limit, any result but 0 is
    // traced as a failure.
    if (error == ERROR_SUCCESS || (error == WAIT_TIMEOUT && ms != TN_WAIT_INFINITE)) {
        TN_RETURN_OK(error);
    }
    TN_ERROR("%u TnThreadObjectWait( 0x%p, %d ) %u\r\n", error, static_cast<void*>(m_pObject), ms, error);
    TN_RETURN_FAIL(error);
}

DWORD CTarnixThread::SleepCurrentThread(DWORD ms) {
    // Always returns success, and sleep_for may sleep longer than ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
