#include "engine/platform/record_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Counted {
    static inline int Alive = 0;
    Counted() { ++Alive; }
    ~Counted() { --Alive; }
    int Value = 0;
};

TEST(RecordPoolTest, ADryPoolStillServesAndKeepsOnlyItsCapacity) {
    constexpr std::uint32_t kCapacity = 4;
    {
        TnRecordPool<Counted> pool(kCapacity);
        std::vector<Counted*> out;
        for (int i = 0; i < 10; ++i) {
            Counted* record = pool.Take();
            ASSERT_NE(record, nullptr);
            record->Value = i;
            out.push_back(record);
        }
        EXPECT_EQ(std::set<Counted*>(out.begin(), out.end()).size(), out.size());
        for (Counted* record : out) {
            pool.Give(record);
        }
        EXPECT_EQ(pool.Kept(), kCapacity);
        EXPECT_EQ(Counted::Alive, static_cast<int>(kCapacity));
        // Kept records come back before new ones are made.
        std::set<Counted*> kept(out.begin(), out.begin() + kCapacity);  // the first given
        for (std::uint32_t i = 0; i < kCapacity; ++i) {
            Counted* again = pool.Take();
            EXPECT_EQ(kept.count(again), 1u);
            pool.Give(again);
        }
        EXPECT_EQ(Counted::Alive, static_cast<int>(kCapacity));
    }
    EXPECT_EQ(Counted::Alive, 0);
}

// Takers and givers on many threads at once (as submitters and completions
// are): a record is never held by two threads, the pool never keeps more
// than its capacity, and every record is either kept or deleted at the end.
TEST(RecordPoolTest, ThreadsTakingAndGivingNeverShareARecord) {
    struct Owned {
        std::atomic<int> Holders{0};
    };
    constexpr std::uint32_t kCapacity = 8;
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    std::atomic<int> shared{0};
    {
        TnRecordPool<Owned> pool(kCapacity);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    Owned* first = pool.Take();
                    Owned* second = pool.Take();
                    if (first->Holders.fetch_add(1) != 0 || second->Holders.fetch_add(1) != 0 || first == second) {
                        ++shared;
                    }
                    first->Holders.fetch_sub(1);
                    second->Holders.fetch_sub(1);
                    pool.Give(second);
                    pool.Give(first);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_LE(pool.Kept(), kCapacity);
    }
    EXPECT_EQ(shared.load(), 0);
}

}  // namespace
