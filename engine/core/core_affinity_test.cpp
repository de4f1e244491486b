// The host's affinity binds the engine's own threads: a thread started with
// an affinity runs only on its processors, and every thread an open starts
// runs there too.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <thread>
#include <string>

#include "engine/core/core_test_support.h"
#include "engine/platform/running_thread.h"
#include "engine/platform/thread.h"
#include "engine/platform/thread_test_support.h"

namespace CTarnixCoreOld {
namespace {

GROUP_AFFINITY Own() {
    GROUP_AFFINITY affinity{};
    EXPECT_EQ(ERROR_SUCCESS, TnThreadGetAffinity(0, &affinity));
    return affinity;
}

// The lowest processor of `mask`, alone.
KAFFINITY LowestOf(KAFFINITY mask) { return mask & (~mask + 1); }

struct Observed {
    GROUP_AFFINITY Affinity{};
    static DWORD Routine(void* self) {
        return TnThreadGetAffinity(0, &static_cast<Observed*>(self)->Affinity);
    }
};

TEST(RunningThread, RunsOnTheProcessorsOfItsAffinity) {
    const GROUP_AFFINITY process = Own();
    ASSERT_NE(0u, process.Mask);
    GROUP_AFFINITY one = process;
    one.Mask = LowestOf(process.Mask);
    GROUP_AFFINITY two = process;
    two.Mask = LowestOf(process.Mask) | LowestOf(process.Mask & ~LowestOf(process.Mask));
    struct Case {
        const char* name;
        const GROUP_AFFINITY* given;
        KAFFINITY expected;
    };
    const GROUP_AFFINITY none{};
    const Case cases[] = {
        {"no affinity: the process's processors", nullptr, process.Mask},
        {"an empty mask binds nothing", &none, process.Mask},
        {"one processor", &one, one.Mask},
        {"two processors (or the one there is)", &two, two.Mask},
    };
    for (const Case& c : cases) {
        Observed observed;
        CTarnixRunningThread thread;
        ASSERT_EQ(ERROR_SUCCESS, thread.Start(&Observed::Routine, &observed, c.given)) << c.name;
        EXPECT_EQ(ERROR_SUCCESS, thread.Stop()) << c.name;
        EXPECT_EQ(c.expected, observed.Affinity.Mask) << c.name;
        EXPECT_EQ(process.Group, observed.Affinity.Group) << c.name;
    }
}

// The process's threads, without the kernel's io_uring workers (named
// "iou-..."), which the engine does not start and cannot bind.
std::set<pid_t> ProcessThreads() {
    std::set<pid_t> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("iou-", 0) != 0) {
            tids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
        }
    }
    return tids;
}

// Every thread a full open starts (request workers, the page space's
// workers, and the core's flushing, dereference, timed flushing and
// defragmentation threads) runs on the host's processor.
TEST(CoreAffinity, EveryThreadAnOpenStartsRunsOnTheHostsProcessors) {
    const GROUP_AFFINITY process = Own();
    CoreTestDevice device;
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(false);
    p.Threads = 1;
    p.Affinity.Group = process.Group;
    p.Affinity.Mask = LowestOf(process.Mask);
    {
        CoreTestEngine formatted(p);  // formats; its threads end with it
        ASSERT_EQ(ERROR_SUCCESS, formatted.Status());
    }
    TN_CORE_CREATE_PARAMETERS again = device.FullExisting();
    again.Threads = 1;
    again.Affinity = p.Affinity;
    again.Defrag = 1;
    const std::set<pid_t> before = ProcessThreads();
    CoreTestEngine engine(again);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::size_t started = 0;
    for (const pid_t tid : ProcessThreads()) {
        if (before.count(tid) != 0) {
            continue;
        }
        ++started;
        // A thread binds itself as it starts: one just made may not have yet.
        GROUP_AFFINITY affinity{};
        WaitUntil([&] {
            return TnThreadGetAffinity(tid, &affinity) != ERROR_SUCCESS || affinity.Mask == p.Affinity.Mask;
        });
        if (TnThreadGetAffinity(tid, &affinity) == ERROR_SUCCESS) {  // else gone meanwhile
            EXPECT_EQ(p.Affinity.Mask, affinity.Mask) << "thread " << tid;
        }
    }
    // One request worker and the core's four threads at least.
    EXPECT_GE(started, 5u);
}

}  // namespace
}  // namespace CTarnixCoreOld
