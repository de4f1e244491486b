#include "engine/maps/dedup_bucket_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace CTarnixCoreOld {
namespace {

constexpr const char* kName = "DedupBucketLocksTest";
constexpr std::uint32_t kShards = DedupBucketLocks::kShards;

class DedupBucketLocksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_Locks.Create(), ERROR_SUCCESS); }

    DedupBucketLocks m_Locks;
};

// Buckets that share a shard are still separate buckets: while one is
// held (its holder may be waiting on the disk), another of its shard is
// taken at once.
TEST_F(DedupBucketLocksTest, BucketsOfOneShardAreHeldSideBySide) {
    constexpr std::uint32_t kHeld = 5;
    m_Locks.Lock(kHeld);
    auto other = std::async(std::launch::async, [&] {
        m_Locks.Lock(kHeld + kShards);
        m_Locks.Unlock(kHeld + kShards, kName);
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    m_Locks.Unlock(kHeld, kName);
    other.get();
}

// One bucket is held by one thread at a time, whether the other threads
// want the same bucket or another of its shard: each bucket's counter is
// read, the thread yields, and the counter is written back, under the hold.
TEST_F(DedupBucketLocksTest, EachBucketIsHeldByOneThreadAtATime) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Buckets 3 and 3 + kShards share a shard; 4 has its own.
    const std::vector<std::uint32_t> buckets{3, 3 + kShards, 4};
    std::map<std::uint32_t, long> counters;
    for (const std::uint32_t bucket : buckets) {
        counters[bucket] = 0;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::uint32_t bucket = buckets[static_cast<std::size_t>(round + t) % buckets.size()];
                DedupBucketHold hold(m_Locks, bucket, kName);
                const long seen = counters[bucket];
                std::this_thread::yield();
                counters[bucket] = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::map<std::uint32_t, long> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            ++expected[buckets[static_cast<std::size_t>(round + t) % buckets.size()]];
        }
    }
    EXPECT_EQ(counters, expected);
}

}  // namespace
}  // namespace CTarnixCoreOld
