#include "engine/platform/record_pool.h"

#include <gtest/gtest.h>

#include <set>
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

}  // namespace
