/*
 * Exercises the thread object and its CTarnixThread wrapper: argument and tag checks, the running
 * status and the routine's result, timed and unlimited waits, the trace lines each thread writes,
 * dropping the handle while the routine runs, and affinity binding. GatedRoutine uses two latches
 * to hold a routine between its start and its return, so a test can act while the thread is known
 * to be running and then let it end. The affinity cases bind to the first CPU the test thread may
 * use and read the set back from inside the routine.
 */
#include "engine/platform/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "engine/platform/thread_state_test_support.h"

namespace {

using namespace std::chrono_literals;
using CTarnixCoreOld::CTarnixThread;

// A routine that reports it started, waits for the gate and returns `result`.
struct GatedRoutine {
    // Counted down once the routine runs, so the test knows the thread has started.
    std::latch started{1};
    // The routine blocks on this latch until the test counts it down.
    std::latch gate{1};
    // What Run returns, and so the object's final status.
    DWORD result = 0;
    std::atomic<pid_t> thread{0};  // the kernel id of the thread that ran it

    static DWORD Run(void* context) {
        auto* self = static_cast<GatedRoutine*>(context);
        // Stored before started is counted down, so a test that waited on started can read the id.
        self->thread.store(CurrentThreadId());
        self->started.count_down();
        self->gate.wait();
        return self->result;
    }
};

// Records the CPUs the routine runs on.
struct AffinityProbe {
    cpu_set_t cpus{};

    static DWORD Run(void* context) {
        auto* self = static_cast<AffinityProbe*>(context);
        // Reads the set from inside the routine, after any binding; it returns 1 on failure so
        // that the test's check for status 0 catches it.
        return sched_getaffinity(0, sizeof(self->cpus), &self->cpus) == 0 ? 0 : 1;
    }
};

// The calling thread's CPU set (pid 0), which a new unbound thread inherits.
cpu_set_t ProcessCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    EXPECT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    return cpus;
}

// Returns -1 for an empty set.
int FirstCpu(const cpu_set_t& cpus) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            return cpu;
        }
    }
    return -1;
}

DWORD ReturnZero(void*) {
    return 0;
}

// A failed create leaves out null. A second create into the filled out is refused and keeps the
// first object, which is then joined and destroyed.
TEST(ThreadObject, CreateRefusesMissingOutRoutineOrReusedOut) {
    EXPECT_EQ(TnThreadObjectCreate(nullptr, &ReturnZero, nullptr, nullptr), ERROR_INVALID_ADDRESS);

    TN_THREAD_OBJECT* object = nullptr;
    EXPECT_EQ(TnThreadObjectCreate(&object, nullptr, nullptr, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(TnThreadObjectCreate(&object, &ReturnZero, nullptr, nullptr), ERROR_SUCCESS);
    TN_THREAD_OBJECT* const first = object;
    EXPECT_EQ(TnThreadObjectCreate(&object, &ReturnZero, nullptr, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(object, first);
    EXPECT_EQ(TnThreadObjectWait(object, TN_WAIT_INFINITE), ERROR_SUCCESS);
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
}

TEST(ThreadObject, StatusIsBusyWhileRunningThenTheRoutinesResult) {
    GatedRoutine routine;
    routine.result = 5;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);
    // Waiting on started ensures the status is read while the routine is blocked on the gate.
    routine.started.wait();

    DWORD status = 0;
    ASSERT_EQ(TnThreadObjectStatus(object, &status), ERROR_SUCCESS);
    // Create sets the running status, 170, before the thread starts.
    EXPECT_EQ(status, TN_THREAD_STATUS_RUNNING);

    routine.gate.count_down();
    ASSERT_EQ(TnThreadObjectWait(object, TN_WAIT_INFINITE), ERROR_SUCCESS);
    ASSERT_EQ(TnThreadObjectStatus(object, &status), ERROR_SUCCESS);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
}

TEST(ThreadObject, TimedWaitRunsOutWhileTheRoutineRunsAndRejectsBadTimeouts) {
    GatedRoutine routine;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);

    const auto begin = std::chrono::steady_clock::now();
    // The gate stays shut, so the thread is still running: the 50 ms wait must last at least 50 ms
    // on the steady clock, 0 only tests, and -2 (below -1) is refused.
    EXPECT_EQ(TnThreadObjectWait(object, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
    EXPECT_EQ(TnThreadObjectWait(object, 0), WAIT_TIMEOUT);
    EXPECT_EQ(TnThreadObjectWait(object, -2), ERROR_INVALID_PARAMETER);

    routine.gate.count_down();
    EXPECT_EQ(TnThreadObjectWait(object, 10000), ERROR_SUCCESS);
    EXPECT_EQ(TnThreadObjectWait(object, 0), ERROR_SUCCESS);  // stays ended
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
}

TEST(ThreadObject, ChecksTagAndSize) {
    GatedRoutine routine;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);
    // The thread ends first, so that the tag tests act on an ended object that can still be
    // destroyed at the end.
    routine.gate.count_down();
    ASSERT_EQ(TnThreadObjectWait(object, TN_WAIT_INFINITE), ERROR_SUCCESS);

    EXPECT_EQ(TnThreadObjectWait(nullptr, 0), ERROR_INVALID_ADDRESS);
    const TN_OBJECT_HEADER saved = object->Header;
    // Any other tag fails the check. Destroy refuses as well, and because it checks before it
    // unstamps, it still succeeds once the header is restored.
    object->Header.Tag = TN_EVENT_OBJECT_TAG;
    EXPECT_EQ(TnThreadObjectWait(object, 0), ERROR_TAG_NOT_PRESENT);
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_TAG_NOT_PRESENT);
    object->Header = saved;
    // A size one short of the object is caught as ERROR_INCORRECT_SIZE.
    object->Header.Size -= 1;
    EXPECT_EQ(TnThreadObjectWait(object, 0), ERROR_INCORRECT_SIZE);
    object->Header = saved;
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
}

TEST(ThreadObject, StartAndFinishNoticesAreWrittenBeforeTheWaitReturns) {
    TraceCapture capture;
    GatedRoutine routine;
    routine.result = 7;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);
    routine.gate.count_down();
    ASSERT_EQ(TnThreadObjectWait(object, TN_WAIT_INFINITE), ERROR_SUCCESS);

    // The start notice shows status 170 and the finish notice the routine's 7. Both are there once
    // the wait returns, because Ended is set only after the finish notice.
    EXPECT_TRUE(AnyLineContains(capture, "xxx TniThread ("));
    EXPECT_TRUE(AnyLineContains(capture, ") Starting pThread object ["));
    EXPECT_TRUE(AnyLineContains(capture, "] Status [170] handle [0x"));
    EXPECT_TRUE(AnyLineContains(capture, ") Finished pThread object ["));
    EXPECT_TRUE(AnyLineContains(capture, "] Status [7] handle [0x"));
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
}

// The owner may drop its handle while the routine still runs; the thread
// keeps the object alive until it ends (AddressSanitizer catches a stale use).
TEST(ThreadObject, DestroyWhileRunningLeavesTheThreadItsObject) {
    TraceCapture capture;
    GatedRoutine routine;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);
    // Waiting on started makes sure Ended is false, so Destroy takes the detach path.
    routine.started.wait();
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);
    routine.gate.count_down();
    // With the handle gone there is nothing to wait on, so the test polls the trace for the finish
    // notice.
    EXPECT_TRUE(WaitUntil([&] { return AnyLineContains(capture, "Finished pThread object"); }));
    // The thread lets go of the object as it ends: the test ends after it.
    const pid_t thread = routine.thread.load();
    EXPECT_TRUE(WaitUntil([&] { return ThreadState(thread) == '\0'; }));
}

// An affinity case binds either the first CPU in group 0 or the raw group and mask given; a null
// expectLine means no binding trace line may appear.
struct AffinityCase {
    const char* name;
    bool bindFirstCpu;  // else `group` and `mask` below
    WORD group;
    KAFFINITY mask;
    bool expectBound;
    const char* expectLine;
};

class ThreadAffinity : public ::testing::TestWithParam<AffinityCase> {};

TEST_P(ThreadAffinity, BindsTheNewThreadBeforeItsRoutineRuns) {
    const AffinityCase& c = GetParam();
    const cpu_set_t process = ProcessCpus();
    const int firstCpu = FirstCpu(process);
    // The first CPU must be below 64 to fit a group 0 mask.
    ASSERT_GE(firstCpu, 0);
    ASSERT_LT(firstCpu, 64);
    GROUP_AFFINITY affinity{};
    affinity.Group = c.group;
    affinity.Mask = c.bindFirstCpu ? (KAFFINITY{1} << firstCpu) : c.mask;

    TraceCapture capture;
    AffinityProbe probe;
    TN_THREAD_OBJECT* object = nullptr;
    ASSERT_EQ(TnThreadObjectCreate(&object, &AffinityProbe::Run, &probe, &affinity), ERROR_SUCCESS);
    ASSERT_EQ(TnThreadObjectWait(object, TN_WAIT_INFINITE), ERROR_SUCCESS);
    DWORD status = 1;
    ASSERT_EQ(TnThreadObjectStatus(object, &status), ERROR_SUCCESS);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(TnThreadObjectDestroy(object), ERROR_SUCCESS);

    if (c.expectBound) {
        // Bound means the routine saw exactly the first CPU; unbound means it saw the creator's
        // set unchanged.
        EXPECT_EQ(CPU_COUNT(&probe.cpus), 1);
        EXPECT_TRUE(CPU_ISSET(firstCpu, &probe.cpus));
    } else {
        EXPECT_TRUE(CPU_EQUAL(&probe.cpus, &process));
    }
    if (c.expectLine != nullptr) {
        EXPECT_TRUE(AnyLineContains(capture, c.expectLine)) << c.expectLine;
    } else {
        // The name TnThreadObjectCreate appears only as BindToAffinity's trace name, so its
        // absence shows that binding never ran.
        EXPECT_FALSE(AnyLineContains(capture, "TnThreadObjectCreate"));
    }
}

// The naming lambda gives each instance its case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadAffinity,
    ::testing::Values(
        AffinityCase{"ZeroMaskBindsNothing", false, 0, 0, false, nullptr},
        AffinityCase{"FirstCpuOfGroupZero", true, 0, 0, true, "affinity set to group = 0 and mask = 0x"},
        // CPUs 64 x 1000 and up exist nowhere: the binding fails, the thread runs.
        AffinityCase{"MissingGroupRunsUnbound", false, 1000, 1, false,
                     "SetThreadGroupAffinity() failed (error 87)"}),
    [](const ::testing::TestParamInfo<AffinityCase>& info) { return std::string(info.param.name); });

TEST(ThreadAffinityMapping, CpuIsSixtyFourTimesGroupPlusBit) {
    // Only CPUs below 64 exist here, so group 1 bit 0 (CPU 64) must be refused
    // while group 0 with the same bit of the first CPU is accepted.
    const int firstCpu = FirstCpu(ProcessCpus());
    ASSERT_GE(firstCpu, 0);
    GROUP_AFFINITY affinity{};
    affinity.Mask = KAFFINITY{1} << firstCpu;
    // The binding runs on its own std::thread, so it never narrows the test's main thread.
    std::thread probe([&] {
        EXPECT_EQ(TnThreadSetGroupAffinity(pthread_self(), affinity), ERROR_SUCCESS);
        cpu_set_t cpus;
        ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
        EXPECT_EQ(CPU_COUNT(&cpus), 1);
        EXPECT_TRUE(CPU_ISSET(firstCpu, &cpus));
        // CPU 64 can exist on machines with more CPUs, so the refusal is checked only where it
        // cannot.
        if (std::thread::hardware_concurrency() <= 64) {
            GROUP_AFFINITY nextGroup = affinity;
            nextGroup.Group = 1;
            EXPECT_EQ(TnThreadSetGroupAffinity(pthread_self(), nextGroup), ERROR_INVALID_PARAMETER);
        }
        // An empty mask is refused before any CPU set is built.
        EXPECT_EQ(TnThreadSetGroupAffinity(pthread_self(), GROUP_AFFINITY{}), ERROR_INVALID_PARAMETER);
    });
    probe.join();
}

// TimeWait(20) runs out while the gate is shut. After the gate opens, TimeWait returns 0, and Wait
// returns 0 at once because Ended stays set; the destructor then joins the ended thread.
TEST(TarnixThread, TimeWaitReportsTimeoutThenEnd) {
    GatedRoutine routine;
    CTarnixThread thread;
    ASSERT_EQ(thread.Create(&GatedRoutine::Run, &routine, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(thread.TimeWait(20), WAIT_TIMEOUT);
    routine.gate.count_down();
    EXPECT_EQ(thread.TimeWait(10000), ERROR_SUCCESS);
    EXPECT_EQ(thread.Wait(), ERROR_SUCCESS);
}

// Without Create, m_pObject is null and the check returns ERROR_INVALID_ADDRESS (487). That is not
// WAIT_TIMEOUT, so even the finite TimeWait traces it as a failure.
TEST(TarnixThread, WaitWithoutAThreadIsATracedFailure) {
    TraceCapture capture;
    CTarnixThread thread;
    EXPECT_EQ(thread.Wait(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(thread.TimeWait(10), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixThread::Wait ("));
    EXPECT_TRUE(AnyLineContains(capture, "487 TnThreadObjectWait( 0x"));
    EXPECT_TRUE(AnyLineContains(capture, "--- CTarnixCoreOld::CTarnixThread::TimeWait(10) (line #"));
}

// A null routine is refused before any allocation, and Create's trace lines still name the method.
TEST(TarnixThread, CreateFailureIsTraced) {
    TraceCapture capture;
    CTarnixThread thread;
    EXPECT_EQ(thread.Create(nullptr, nullptr, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixThread::Create ("));
    EXPECT_TRUE(AnyLineContains(capture, "--- CTarnixCoreOld::CTarnixThread::Create("));
}

}  // namespace
