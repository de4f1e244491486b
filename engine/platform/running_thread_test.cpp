#include "engine/platform/running_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace CTarnixCoreOld {
namespace {

// A routine that goes on for a while after its run flag is cleared (a
// flushing pass that still writes, a drain of a long queue).
struct LingeringRoutine {
    CTarnixRunningThread* Thread = nullptr;
    std::chrono::milliseconds Linger{0};
    std::mutex Lock;
    std::condition_variable Changed;
    bool Started = false;
    bool Ended = false;

    static DWORD Run(void* self) {
        auto* r = static_cast<LingeringRoutine*>(self);
        {
            std::unique_lock held(r->Lock);
            r->Started = true;
            r->Changed.notify_all();
        }
        while (r->Thread->IsRunning()) {
            std::unique_lock held(r->Lock);
            r->Changed.wait_for(held, std::chrono::milliseconds(1));
        }
        // What the routine still does owns resources its owner frees after Stop.
        const auto until = std::chrono::steady_clock::now() + r->Linger;
        std::unique_lock held(r->Lock);
        while (std::chrono::steady_clock::now() < until) {
            r->Changed.wait_until(held, until);
        }
        r->Ended = true;
        return 77;
    }
};

TEST(CTarnixRunningThread, StopReturnsOnlyOnceTheRoutineHasReturned) {
    // Longer than any bound a stop could reasonably give a thread (the
    // timed flushing thread's old one was 30 s): the owner frees what the
    // routine uses right after Stop, so Stop must not give up on it.
    const std::chrono::milliseconds lingers[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(31000)};
    for (const auto linger : lingers) {
        SCOPED_TRACE(linger.count());
        CTarnixRunningThread thread;
        LingeringRoutine routine;
        routine.Thread = &thread;
        routine.Linger = linger;
        ASSERT_EQ(ERROR_SUCCESS, thread.Start(&LingeringRoutine::Run, &routine));
        EXPECT_TRUE(thread.IsStarted());
        EXPECT_EQ(ERROR_INVALID_STATE, thread.Start(&LingeringRoutine::Run, &routine));
        {
            std::unique_lock held(routine.Lock);
            routine.Changed.wait(held, [&] { return routine.Started; });
        }
        EXPECT_EQ(ERROR_SUCCESS, thread.Stop());
        {
            std::lock_guard held(routine.Lock);
            EXPECT_TRUE(routine.Ended) << "Stop returned while the routine still ran";
        }
        EXPECT_FALSE(thread.IsStarted());
        EXPECT_EQ(ERROR_SUCCESS, thread.Stop()) << "a stopped thread stops at once";
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
