// Engine threads: a tagged thread object ("TnT*") started through one start
// routine, TniThread, and its wrapper CTarnixThread. Threads are POSIX
// threads; a processor-group affinity binds the thread to CPUs
// 64 x group + bit of the mask before its routine runs (a zero mask binds
// nothing). Timed joins run on the monotonic clock.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/os_objects.h"
#include "engine/platform/trace.h"

using TN_THREAD_ROUTINE = DWORD (*)(void* context);

// The status of a thread object while its routine runs.
constexpr DWORD TN_THREAD_STATUS_RUNNING = 170;

// Built by TnThreadObjectCreate; released by TnThreadObjectDestroy and by the
// thread itself, whichever is last, so a thread that outlives its owner's
// handle never touches freed memory.
struct TN_THREAD_OBJECT {
    TN_OBJECT_HEADER Header;
    pthread_t Handle;
    std::atomic<DWORD> ThreadId;  // kernel thread id; written by the thread as it starts
    TN_THREAD_ROUTINE Routine;
    void* Context;
    GROUP_AFFINITY Affinity;  // zero mask: not bound
    std::mutex Lock;          // guards Status and Ended
    std::condition_variable EndedCondition;
    DWORD Status;  // ERROR_BUSY until the routine returns, then its result
    bool Ended;    // the routine returned and the thread writes nothing more
    std::atomic<std::uint32_t> References;  // the owner's handle and the running thread
};

// ERROR_INVALID_ADDRESS when out is null, *out is already set or routine is null. Starts a
// thread at TniThread running routine(context), bound to `affinity` when one
// with a non-zero mask is given (a binding that fails is traced and the
// thread runs unbound). A thread that cannot be started gives its error with
// *out null.
DWORD TnThreadObjectCreate(TN_THREAD_OBJECT** out, TN_THREAD_ROUTINE routine, void* context,
                           const GROUP_AFFINITY* affinity) noexcept;

// The start routine of every engine thread.
void* TniThread(void* object) noexcept;

// Waits up to ms (-1: without limit) for the routine to return: 0, WAIT_TIMEOUT on
// timeout, ERROR_INVALID_PARAMETER for ms below -1, or the check's code.
DWORD TnThreadObjectWait(TN_THREAD_OBJECT* object, std::int32_t ms) noexcept;

// The thread's status: ERROR_BUSY while the routine runs, then its result.
DWORD TnThreadObjectStatus(TN_THREAD_OBJECT* object, DWORD* status) noexcept;

// Drops the owner's handle without waiting for the thread (callers wait
// first): an ended thread is joined, a running one detached.
DWORD TnThreadObjectDestroy(TN_THREAD_OBJECT* object) noexcept;

// Binds `thread` to the CPUs of `affinity`: 0, or ERROR_INVALID_PARAMETER when none of them can be
// used (an empty mask included) or another errno's code.
DWORD TnThreadSetGroupAffinity(pthread_t thread, const GROUP_AFFINITY& affinity) noexcept;
// The processors thread `tid` (0: the caller) may run on, as the group of
// the first of them and that group's mask: 0, or the errno's code.
DWORD TnThreadGetAffinity(pid_t tid, GROUP_AFFINITY* out) noexcept;

namespace CTarnixCoreOld {

// One engine thread. Owners stop it by their own flag and signal, then Wait
// or TimeWait, then delete it.
class CTarnixThread : public CTarnixBaseHeap {
public:
    CTarnixThread() noexcept = default;
    ~CTarnixThread() override;

    DWORD Create(TN_THREAD_ROUTINE routine, void* context, const GROUP_AFFINITY* affinity);
    // Without limit; any result but 0 is a traced failure.
    DWORD Wait();
    // 0 when the routine has returned, WAIT_TIMEOUT when ms passed first.
    DWORD TimeWait(DWORD ms);

    static DWORD SleepCurrentThread(DWORD ms);

private:
    // Waits and writes the leave line on `tnScope`, the caller's trace scope.
    DWORD WaitFor(TnTraceScope& tnScope, std::int32_t ms);

    TN_THREAD_OBJECT* m_pObject = nullptr;
};

}  // namespace CTarnixCoreOld
