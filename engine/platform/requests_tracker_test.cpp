#include "engine/platform/requests_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixRequestsTracker;
TEST(CTarnixRequestsTracker, TheSixtyFifthRequestWaitsForACompletion) {
    CTarnixRequestsTracker tracker;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    }
    EXPECT_EQ(tracker.Pending(), 64);
    std::atomic<bool> admitted{false};
    bool waits = false;
    std::thread sixtyFifth = StartBlocking(
        [&] {
            EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
            admitted = true;
        },
        &waits);
    EXPECT_TRUE(waits);
    EXPECT_FALSE(admitted.load());
    tracker.diskRequestFinished();
    sixtyFifth.join();
    EXPECT_TRUE(admitted.load());
    for (int i = 0; i < 64; ++i) {
        tracker.diskRequestFinished();
    }
    EXPECT_EQ(tracker.Pending(), 0);
}

// Every call below reaches a tracker that is alive: the stop is StopAccepting
// on a tracker the test owns, and the tracker goes only once the stopping
// thread has been joined.
TEST(CTarnixRequestsTracker, StopWaitsForInFlightRequestsAndRefusesNewOnes) {
    CTarnixRequestsTracker tracker;
    ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    std::atomic<bool> stopped{false};
    bool stopping = false;
    pid_t stopperId = 0;
    std::thread stopper = StartBlocking(
        [&] {
            tracker.StopAccepting();
            stopped = true;
        },
        &stopping, &stopperId);
    EXPECT_TRUE(stopping);
    // Refusals give their slot back: more than 64 of them never block.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_INVALID_STATE);
    }
    EXPECT_EQ(tracker.Pending(), 2);
    tracker.diskRequestFinished();
    EXPECT_TRUE(WaitUntilSleeping(stopperId)) << "one request is still in flight";
    EXPECT_FALSE(stopped.load());
    tracker.diskRequestFinished();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, StopWaitsForCallersStillWaitingForASlot) {
    // A caller that waited for a slot when the stop began still uses the
    // tracker until it has left with its refusal; a stop that returned
    // before would let the owner destroy the tracker under it.
    CTarnixRequestsTracker tracker;
    for (std::uint32_t i = 0; i < CTarnixRequestsTracker::kMaxRequests; ++i) {
        ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    }
    std::atomic<DWORD> callerResult{ERROR_SUCCESS};
    std::atomic<bool> stopped{false};
    bool callerWaits = false;
    bool stopping = false;
    pid_t stopperId = 0;
    std::thread caller = StartBlocking([&] { callerResult = tracker.waitForDiskRequestPermission(); }, &callerWaits);
    std::thread stopper = StartBlocking(
        [&] {
            tracker.StopAccepting();
            stopped = true;
        },
        &stopping, &stopperId);
    EXPECT_TRUE(callerWaits);
    EXPECT_TRUE(stopping);
    {
        // Held where it waits, the caller cannot take the slots freed below.
        ThreadParking parking;
        EXPECT_TRUE(parking.Park(caller.native_handle()));
        for (std::uint32_t i = 0; i < CTarnixRequestsTracker::kMaxRequests; ++i) {
            tracker.diskRequestFinished();
        }
        EXPECT_TRUE(WaitUntilSleeping(stopperId)) << "the parked caller still uses the tracker";
        EXPECT_FALSE(stopped.load());
    }
    caller.join();
    stopper.join();
    EXPECT_EQ(callerResult.load(), ERROR_INVALID_STATE);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, DestructorWaitsForInFlightRequests) {
    auto tracker = std::make_unique<CTarnixRequestsTracker>();
    ASSERT_EQ(tracker->waitForDiskRequestPermission(), ERROR_SUCCESS);
    ASSERT_EQ(tracker->waitForDiskRequestPermission(), ERROR_SUCCESS);
    // The completions are the calls the destructor waits for; the last one
    // has left the tracker before the destructor can return.
    CTarnixRequestsTracker* const completions = tracker.get();
    std::atomic<bool> destroyed{false};
    bool destroying = false;
    pid_t destroyerId = 0;
    std::thread destroyer = StartBlocking(
        [&] {
            tracker.reset();
            destroyed = true;
        },
        &destroying, &destroyerId);
    EXPECT_TRUE(destroying);
    completions->diskRequestFinished();
    EXPECT_TRUE(WaitUntilSleeping(destroyerId)) << "one request is still in flight";
    EXPECT_FALSE(destroyed.load());
    completions->diskRequestFinished();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

TEST(CTarnixRequestsTracker, StopAcceptingWithNothingInFlightReturnsAtOnce) {
    CTarnixRequestsTracker tracker;
    tracker.StopAccepting();
    EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_INVALID_STATE);
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, ConcurrentRequestsNeverExceedSixtyFour) {
    CTarnixRequestsTracker tracker;
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
                const int now = ++inFlight;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inFlight;
                tracker.diskRequestFinished();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most.load(), 64);
    EXPECT_EQ(tracker.Pending(), 0);
}

}  // namespace
