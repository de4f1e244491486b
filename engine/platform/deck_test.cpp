/*
 * Exercises CTarnixDeck<DeckItem*> through its public calls: Resize fixes the geometry, Get grows
 * the deck on demand and reads, Set stores only at addressable indices, and GetUsedRAM adds up the
 * structure and the elements. Each test builds its own deck, so geometry changes never leak
 * between cases. The last test runs eight growers and one non-growing reader together to check
 * that growth publishes each block once and that stored elements are seen whole.
 */
#include "engine/platform/deck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {
// index lets a reader confirm it got the element stored at that position; usage is what UsageOf
// returns to GetUsedRAM.
struct DeckItem {
    std::uint32_t index;
    std::uint64_t usage;
};
}  // namespace

// The deck's trace-name constants read TnDeckElementName<Pointer>::kName, so this specialisation
// is needed before CTarnixDeck<DeckItem*> can be used.
template <>
struct TnDeckElementName<DeckItem*> {
    static constexpr char kName[] = "struct DeckItem *";
};

namespace CTarnixCoreOld {
namespace {

using Deck = CTarnixDeck<DeckItem*>;

std::uint64_t UsageOf(const DeckItem* item) {
    return item->usage;
}

TEST(CTarnixDeckTest, TraceNamesCarryTheElementType) {
    // A compile-time join: checked once here, used by every trace line.
    constexpr auto name = TnJoinNames("CTarnixCoreOld::CTarnixDeck<", "struct DeckItem *", ">::Get");
    EXPECT_STREQ(name.data(), "CTarnixCoreOld::CTarnixDeck<struct DeckItem *>::Get");
}

// Each case uses a fresh deck: 8 is raised to 16, and 700 is not a power of two, so Resize fails
// and the constructor's 4096/1024 stay.
TEST(CTarnixDeckTest, ResizeNormalisesTheGeometry) {
    struct Case {
        std::uint32_t items;
        std::uint32_t slots;
        DWORD result;
        std::uint32_t itemsAfter;
        std::uint32_t slotsAfter;
    };
    const Case cases[] = {
        {0, 0, ERROR_SUCCESS, 4096, 1024},
        {8, 5, ERROR_SUCCESS, 16, 5},
        {512, 700, ERROR_SUCCESS, 512, 700},
        {700, 10, ERROR_INVALID_PARAMETER, 4096, 1024},  // not a power of two: unchanged
    };
    for (const Case& c : cases) {
        Deck deck;
        EXPECT_EQ(deck.Resize(c.items, c.slots), c.result) << c.items << "/" << c.slots;
        EXPECT_EQ(deck.ItemsPerSlot(), c.itemsAfter) << c.items << "/" << c.slots;
        EXPECT_EQ(deck.SlotCount(), c.slotsAfter) << c.items << "/" << c.slots;
        EXPECT_EQ(deck.Size(), 0u);
    }
}

// Grow(0) allocates one 512-item block, so Size is 512 and Resize must refuse and leave the
// geometry alone.
TEST(CTarnixDeckTest, ResizeAfterGrowthIsRefused) {
    Deck deck;
    ASSERT_EQ(deck.Resize(512, 700), ERROR_SUCCESS);
    ASSERT_EQ(deck.Grow(0), ERROR_SUCCESS);
    EXPECT_EQ(deck.Resize(1024, 10), ERROR_INVALID_STATE);
    EXPECT_EQ(deck.ItemsPerSlot(), 512u);
    EXPECT_EQ(deck.SlotCount(), 700u);
    EXPECT_EQ(deck.Size(), 512u);
}

TEST(CTarnixDeckTest, GrowthAtSlotBoundaries) {
    Deck deck;
    ASSERT_EQ(deck.Resize(512, 700), ERROR_SUCCESS);
    // A non-null sentinel, so the test can tell that Get really wrote null.
    DeckItem* out = reinterpret_cast<DeckItem*>(1);
    ASSERT_EQ(deck.Get(511, &out), ERROR_SUCCESS);  // last of slot 0
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(deck.Size(), 512u);
    EXPECT_EQ(deck.AllocatedSlots(), 1u);
    ASSERT_EQ(deck.Get(512, &out), ERROR_SUCCESS);  // first of slot 1
    EXPECT_EQ(deck.Size(), 1024u);

    Deck other;
    ASSERT_EQ(other.Resize(512, 700), ERROR_SUCCESS);
    ASSERT_EQ(other.Grow(100), ERROR_SUCCESS);
    ASSERT_EQ(other.Size(), 512u);
    // 1000 >> 9 is slot 1, but only slot 0 is allocated, so one block is added and Size becomes
    // 1024.
    ASSERT_EQ(other.Get(1000, &out), ERROR_SUCCESS);  // grows 512 -> 1024
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(other.Size(), 1024u);
    // 1535 >> 9 is slot 2, so a third block is added: 3 * 512 = 1536.
    ASSERT_EQ(other.Get(1535, &out), ERROR_SUCCESS);  // several at once is one Grow
    EXPECT_EQ(other.Size(), 1536u);
}

TEST(CTarnixDeckTest, ElementsKeepTheirIndexAcrossSlots) {
    Deck deck;
    // A capacity of 16 * 10 = 160; Get runs before each Set because Set refuses an index whose
    // block does not exist yet.
    ASSERT_EQ(deck.Resize(16, 10), ERROR_SUCCESS);
    std::vector<DeckItem> items(160);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        items[i].index = i;
        DeckItem* out = nullptr;
        ASSERT_EQ(deck.Get(i, &out), ERROR_SUCCESS);
        ASSERT_EQ(deck.Set(i, &items[i]), ERROR_SUCCESS);
    }
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        DeckItem* out = nullptr;
        ASSERT_EQ(deck.Get(i, &out), ERROR_SUCCESS);
        ASSERT_EQ(out, &items[i]) << i;
    }
    // 160 >> 4 is slot 10, past all ten slots, so Set refuses it and Get's growth fails at the
    // slot count.
    EXPECT_EQ(deck.Set(160, &items[0]), ERROR_INVALID_INDEX);  // beyond the last slot
    DeckItem* out = nullptr;
    EXPECT_EQ(deck.Get(160, &out), ERROR_INVALID_INDEX);
    EXPECT_EQ(deck.Get(0, nullptr), ERROR_INVALID_ADDRESS);
}

TEST(CTarnixDeckTest, CapacityIsSlotsTimesItems) {
    Deck deck;
    ASSERT_EQ(deck.Resize(512, 700), ERROR_SUCCESS);
    DeckItem* out = nullptr;
    // 358399 is 700 * 512 - 1, the last index of slot 699, so every block gets allocated.
    ASSERT_EQ(deck.Get(358399, &out), ERROR_SUCCESS);
    EXPECT_EQ(deck.Size(), 358400u);
    EXPECT_EQ(deck.Get(358400, &out), ERROR_INVALID_INDEX);
    EXPECT_EQ(deck.Grow(358400), ERROR_INVALID_INDEX);
    // 0xFFFFFFFF >> 9 is far beyond 700 slots; Grow stops once all slots are taken, and the size
    // stays the same.
    EXPECT_EQ(deck.Grow(0xFFFFFFFFu), ERROR_INVALID_INDEX);
    EXPECT_EQ(deck.Size(), 358400u);
}

TEST(CTarnixDeckTest, SetBeforeGrowthIsRefused) {
    Deck deck;
    DeckItem item{};
    // A new deck has no allocated slots, so no index is addressable.
    EXPECT_EQ(deck.Set(0, &item), ERROR_INVALID_INDEX);
}

TEST(CTarnixDeckTest, UsedRamCountsRootBlocksAndElements) {
    Deck deck;
    ASSERT_EQ(deck.Resize(512, 700), ERROR_SUCCESS);
    // Before any growth, the root list is null and no blocks exist, so only the (empty) element
    // sum remains.
    EXPECT_EQ(deck.GetUsedRAM(UsageOf), 0u);
    ASSERT_EQ(deck.Grow(1000), ERROR_SUCCESS);
    // Grow(1000) needs slots 0 and 1: a 700-entry root list plus two 512-entry blocks, each entry
    // counted as one pointer.
    const std::uint64_t structure = 700 * sizeof(void*) + 2 * 512 * sizeof(void*);
    EXPECT_EQ(deck.GetUsedRAM(UsageOf), structure);

    DeckItem a{0, 100};
    DeckItem b{0, 23};
    ASSERT_EQ(deck.Set(3, &a), ERROR_SUCCESS);
    ASSERT_EQ(deck.Set(900, &b), ERROR_SUCCESS);
    // 100 + 23 from the two stored elements; empty entries add nothing.
    EXPECT_EQ(deck.GetUsedRAM(UsageOf), structure + 123);

    // Growing below the size allocates nothing.
    ASSERT_EQ(deck.Grow(1023), ERROR_SUCCESS);
    EXPECT_EQ(deck.AllocatedSlots(), 2u);
    EXPECT_EQ(deck.GetUsedRAM(UsageOf), structure + 123);
}

TEST(CTarnixDeckTest, ConcurrentGrowersAddEachBlockOnce) {
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kPerThread = 5000;
    constexpr std::uint32_t kItems = kThreads * kPerThread;
    Deck deck;
    // 40000 / 16 = 2500 slots, so the deck's capacity is exactly kItems.
    ASSERT_EQ(deck.Resize(16, kItems / 16), ERROR_SUCCESS);
    std::vector<DeckItem> items(kItems);
    for (std::uint32_t i = 0; i < kItems; ++i) {
        items[i] = DeckItem{i, 1};
    }
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> failures{0};
    // A reader that never grows: whatever it sees stored must be whole.
    std::thread reader([&] {
        while (!done.load()) {
            const auto size = static_cast<std::uint32_t>(deck.Size());
            for (std::uint32_t i = 0; i < size; i += 7) {
                DeckItem* out = nullptr;
                if (deck.Get(i, &out) != ERROR_SUCCESS || (out != nullptr && out->index != i)) {
                    ++failures;
                }
            }
        }
    });
    std::vector<std::thread> growers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        growers.emplace_back([&, t] {
            // Interleaved indexes: every thread keeps crossing slot boundaries
            // that the others are crossing too.
            for (std::uint32_t n = 0; n < kPerThread; ++n) {
                // Thread t takes indices t, t + 8, t + 16 and so on, so all threads reach each
                // 16-item slot boundary together and race in Grow.
                const std::uint32_t index = n * kThreads + t;
                DeckItem* out = nullptr;
                // Only this thread ever stores at this index, so Get must still see null here.
                if (deck.Get(index, &out) != ERROR_SUCCESS || out != nullptr ||
                    deck.Set(index, &items[index]) != ERROR_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (auto& grower : growers) {
        grower.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(deck.AllocatedSlots(), kItems / 16);
    // Exactly one block per slot and every element counted once.
    EXPECT_EQ(deck.GetUsedRAM(UsageOf), std::uint64_t{kItems / 16} * sizeof(void*) + kItems * sizeof(void*) + kItems);
    for (std::uint32_t i = 0; i < kItems; ++i) {
        DeckItem* out = nullptr;
        ASSERT_EQ(deck.Get(i, &out), ERROR_SUCCESS);
        ASSERT_EQ(out, &items[i]);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
