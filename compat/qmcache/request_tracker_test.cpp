/*
 * Drives RequestTracker on one thread and checks when WritesEndedThrough turns true as writes
 * begin and end around closed epochs.
 */
#include "compat/qmcache/request_tracker.h"

#include <gtest/gtest.h>

namespace qmcache {
namespace {

TEST(RequestTracker, ClosedEpochWaitsOnlyForWritesBegunBeforeIt) {
    RequestTracker tracker;
    const auto before = tracker.Begin(true);
    const std::uint64_t epoch = tracker.CloseWriteEpoch();
    const auto after = tracker.Begin(true);
    EXPECT_FALSE(tracker.WritesEndedThrough(epoch));

    // The counts go from [1, 1] to [0, 1]; the front is dropped and the oldest epoch becomes 1,
    // past the closed epoch 0.
    tracker.End(before);
    EXPECT_TRUE(tracker.WritesEndedThrough(epoch)) << "a later write must not hold a flush back";

    tracker.End(after);
    EXPECT_TRUE(tracker.WritesEndedThrough(tracker.CloseWriteEpoch()));
    tracker.WaitUntilIdle();
}

TEST(RequestTracker, LaterEpochEndsOnlyAfterEveryEarlierOne) {
    RequestTracker tracker;
    const auto first = tracker.Begin(true);
    const std::uint64_t firstEpoch = tracker.CloseWriteEpoch();
    const auto second = tracker.Begin(true);
    const std::uint64_t secondEpoch = tracker.CloseWriteEpoch();

    tracker.End(second);
    EXPECT_FALSE(tracker.WritesEndedThrough(secondEpoch));
    EXPECT_FALSE(tracker.WritesEndedThrough(firstEpoch));

    // After the second write ended the counts were [1, 0, 0]; ending the first drops both closed
    // epochs, making the oldest epoch 2.
    tracker.End(first);
    EXPECT_TRUE(tracker.WritesEndedThrough(firstEpoch));
    EXPECT_TRUE(tracker.WritesEndedThrough(secondEpoch));
}

TEST(RequestTracker, ReadsHoldNoWriteEpoch) {
    RequestTracker tracker;
    const auto read = tracker.Begin(false);
    // The read leaves the open epoch at zero writes, so closing it drops it at once and the oldest
    // epoch becomes 1.
    EXPECT_TRUE(tracker.WritesEndedThrough(tracker.CloseWriteEpoch()));
    tracker.End(read);
    tracker.WaitUntilIdle();
}

}  // namespace
}  // namespace qmcache
