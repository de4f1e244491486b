#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fabricgate/config/base_exception.h"
#include "fabricgate/service_task.h"

namespace {

using std::chrono::seconds;

// Records what the task performs; operation 9 fails.
class Recorder {
public:
    ServiceTask::Perform Perform() {
        return [this](std::int32_t operation) {
            std::lock_guard guard(m_Lock);
            m_Done.push_back(operation);
            if (operation == 9) {
                throw BaseException(1066, "test", 1);
            }
        };
    }
    ServiceTask::Failed Failed() {
        return [this] { ++m_Failures; };
    }
    std::vector<std::int32_t> Done() {
        std::lock_guard guard(m_Lock);
        return m_Done;
    }
    std::atomic<int> m_Failures{0};

private:
    std::mutex m_Lock;
    std::vector<std::int32_t> m_Done;
};

TEST(ServiceTask, RunsTheQueuedOperationsInOrderOnItsOwnThread) {
    Recorder recorder;
    ServiceTask task(recorder.Perform(), recorder.Failed());
    EXPECT_FALSE(task.StartIfPending()) << "nothing queued";
    for (std::int32_t operation : {1, 0, 7, 1}) {
        task.Queue(operation);
    }
    EXPECT_TRUE(task.StartIfPending());
    ASSERT_TRUE(task.WaitIdle(seconds(5)));
    EXPECT_EQ(recorder.Done(), (std::vector<std::int32_t>{1, 0, 7, 1}));
    EXPECT_TRUE(task.Pending().empty());
    EXPECT_EQ(recorder.m_Failures, 0);
    EXPECT_FALSE(task.Running());
}

TEST(ServiceTask, AFailureEndsTheRunAndLeavesTheRestQueued) {
    Recorder recorder;
    ServiceTask task(recorder.Perform(), recorder.Failed());
    for (std::int32_t operation : {0, 9, 1}) {
        task.Queue(operation);
    }
    task.StartIfPending();
    ASSERT_TRUE(task.WaitIdle(seconds(5)));
    EXPECT_EQ(recorder.Done(), (std::vector<std::int32_t>{0, 9}));
    EXPECT_EQ(recorder.m_Failures, 1);
    EXPECT_EQ(task.Pending(), std::vector<std::int32_t>{1});
    EXPECT_TRUE(task.StartIfPending()) << "a later request starts it again";
    ASSERT_TRUE(task.WaitIdle(seconds(5)));
    EXPECT_EQ(recorder.Done(), (std::vector<std::int32_t>{0, 9, 1}));
}

TEST(ServiceTask, OnlyOneThreadRunsAndItTakesWhatArrivesMeanwhile) {
    std::atomic<bool> release{false};
    std::vector<std::int32_t> done;
    ServiceTask task(
        [&](std::int32_t operation) {
            while (!release) {
                std::this_thread::yield();
            }
            done.push_back(operation);
        },
        [] {});
    task.Queue(1);
    EXPECT_TRUE(task.StartIfPending());
    task.Queue(0);
    EXPECT_FALSE(task.StartIfPending()) << "one runs already";
    release = true;
    ASSERT_TRUE(task.WaitIdle(seconds(5)));
    EXPECT_EQ(done, (std::vector<std::int32_t>{1, 0}));
}

// An operation queued while the thread is finishing is either taken by it or
// finds it gone and starts a new one; it is never left behind.
TEST(ServiceTask, NoOperationIsLeftQueuedWhenTheThreadFinishes) {
    std::atomic<int> performed{0};
    ServiceTask task([&](std::int32_t) { ++performed; }, [] {});
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        task.Queue(1);
        task.StartIfPending();
    }
    ASSERT_TRUE(task.WaitIdle(seconds(5)));
    EXPECT_TRUE(task.Pending().empty());
    EXPECT_EQ(performed, kRounds);
}

// Holds the task's thread at one point until the test opens it.
class Gate {
public:
    void Pass() {
        std::unique_lock guard(m_Lock);
        m_Arrived = true;
        m_Changed.notify_all();
        m_Changed.wait(guard, [this] { return m_Open; });
    }
    bool WaitArrival() {
        std::unique_lock guard(m_Lock);
        return m_Changed.wait_for(guard, seconds(5), [this] { return m_Arrived; });
    }
    void Open() {
        {
            std::lock_guard guard(m_Lock);
            m_Open = true;
        }
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Arrived = false;
    bool m_Open = false;
};

// A request that queues while a failing operation still runs queues behind
// it and stays queued with the rest. Once the failure has ended the run (and
// is being marked, which waits for the request lock), the thread is as good
// as gone: what a request queues then is run, as a new thread would.
TEST(ServiceTask, ARequestDuringAFailureIsRunOnlyOnceTheFailureEndedTheRun) {
    const struct {
        const char* name;
        bool whileFailing;  // queue while operation 9 runs, else while the failure is marked
        std::vector<std::int32_t> done;
        std::vector<std::int32_t> pending;
    } cases[] = {
        {"while the operation fails", true, {9}, {1, 0}},
        {"while the failure is marked", false, {9, 1, 0}, {}},
    };
    for (const auto& c : cases) {
        Gate gate;
        std::mutex lock;
        std::vector<std::int32_t> done;
        int failures = 0;
        ServiceTask task(
            [&](std::int32_t operation) {
                {
                    std::lock_guard guard(lock);
                    done.push_back(operation);
                }
                if (operation == 9) {
                    if (c.whileFailing) {
                        gate.Pass();
                    }
                    throw BaseException(1066, "test", 1);
                }
            },
            [&] {
                {
                    std::lock_guard guard(lock);
                    ++failures;
                }
                if (!c.whileFailing) {
                    gate.Pass();
                }
            });
        task.Queue(9);
        task.Queue(1);
        ASSERT_TRUE(task.StartIfPending()) << c.name;
        ASSERT_TRUE(gate.WaitArrival()) << c.name;
        task.Queue(0);
        EXPECT_FALSE(task.StartIfPending()) << c.name << ": one thread runs already";
        gate.Open();
        ASSERT_TRUE(task.WaitIdle(seconds(5))) << c.name;
        std::lock_guard guard(lock);
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(task.Pending(), c.pending) << c.name;
        EXPECT_EQ(failures, 1) << c.name;
    }
}

TEST(ServiceTask, WaitIdleTimesOutWhileAnOperationRuns) {
    std::atomic<bool> release{false};
    ServiceTask task(
        [&](std::int32_t) {
            while (!release) {
                std::this_thread::yield();
            }
        },
        [] {});
    EXPECT_TRUE(task.WaitIdle(std::chrono::milliseconds(0))) << "idle before any start";
    task.Queue(1);
    task.StartIfPending();
    EXPECT_FALSE(task.WaitIdle(std::chrono::milliseconds(20)));
    release = true;
    EXPECT_TRUE(task.WaitIdle(seconds(5)));
}

// Unloading cuts a pause short: the thread ends at once, the operation does
// not count as failed, the rest stays queued and nothing starts again.
TEST(ServiceTask, ShutdownEndsAPausingThreadWithoutMarkingAFailure) {
    std::atomic<bool> pausing{false};
    std::atomic<int> failures{0};
    ServiceTask* self = nullptr;
    ServiceTask task(
        [&](std::int32_t) {
            pausing = true;
            self->Pause(std::chrono::minutes(10));
        },
        [&] { ++failures; });
    self = &task;
    task.Queue(0);
    task.Queue(1);
    ASSERT_TRUE(task.StartIfPending());
    while (!pausing) {
        std::this_thread::yield();
    }
    const auto before = std::chrono::steady_clock::now();
    task.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5)) << "the pause was cut short";
    EXPECT_FALSE(task.Running());
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(task.Pending(), std::vector<std::int32_t>{1});
    EXPECT_FALSE(task.StartIfPending());
    task.Shutdown();  // again, and with no thread: nothing to do
}

}  // namespace
