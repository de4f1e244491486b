#include "engine/core/io/in_flight_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace CTarnixCoreOld {
namespace {

// The waiter sleeps while requests map their blocks and wakes on the last
// Leave, not on an earlier one.
TEST(InFlightCount, TheWaiterSleepsUntilTheLastRequestLeaves) {
    CTarnixInFlightCount count;
    count.WaitForNone();  // nothing in flight: at once
    count.Enter();
    count.Enter();
    std::atomic<bool> returned{false};
    bool waits = false;
    pid_t waiter = 0;
    std::thread thread = StartBlocking(
        [&] {
            count.WaitForNone();
            returned = true;
        },
        &waits, &waiter);
    EXPECT_TRUE(waits);
    count.Leave();
    EXPECT_TRUE(WaitUntilSleeping(waiter)) << "one request still maps";
    EXPECT_FALSE(returned.load());
    count.Leave();
    thread.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(count.Count(), 0);
}

// Requests come and go on several threads while waiters keep arriving: no
// waiter misses the wake of the Leave that brought the count to 0.
TEST(InFlightCount, NoWakeIsLostBetweenLeaversAndWaiters) {
    CTarnixInFlightCount count;
    for (int round = 0; round < 200; ++round) {
        count.Enter();
        count.Enter();
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&] { count.WaitForNone(); });
        }
        for (int l = 0; l < 2; ++l) {
            threads.emplace_back([&] { count.Leave(); });
        }
        for (std::thread& thread : threads) {
            thread.join();  // a lost wake leaves a waiter asleep here
        }
        ASSERT_EQ(count.Count(), 0);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
