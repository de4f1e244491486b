#include "engine/platform/requests_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using CTarnixCoreOld::CTarnixRequestsTracker;
using namespace std::chrono_literals;

constexpr auto kSettle = 100ms;

TEST(CTarnixRequestsTracker, TheSixtyFifthRequestWaitsForACompletion) {
    CTarnixRequestsTracker tracker;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    }
    EXPECT_EQ(tracker.Pending(), 64);
    std::atomic<bool> admitted{false};
    std::thread sixtyFifth([&] {
        EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
        admitted = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(admitted.load());
    tracker.diskRequestFinished();
    sixtyFifth.join();
    EXPECT_TRUE(admitted.load());
    for (int i = 0; i < 64; ++i) {
        tracker.diskRequestFinished();
    }
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, StopWaitsForInFlightRequestsAndRefusesNewOnes) {
    auto* const closing = new CTarnixRequestsTracker;
    ASSERT_EQ(closing->waitForDiskRequestPermission(), ERROR_SUCCESS);
    ASSERT_EQ(closing->waitForDiskRequestPermission(), ERROR_SUCCESS);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete closing;  // the destructor waits for the two requests
        destroyed = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(destroyed.load());
    // Refusals give their slot back: more than 64 of them never block.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(closing->waitForDiskRequestPermission(), ERROR_INVALID_STATE);
    }
    EXPECT_EQ(closing->Pending(), 2);
    closing->diskRequestFinished();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(destroyed.load());
    closing->diskRequestFinished();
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
