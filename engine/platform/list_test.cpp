/*
 * Exercises the intrusive list helpers on a stack head and stack Items: emptiness of zeroed,
 * initialized and null heads, first-in-first-out order through Drain, and unlinking a known entry
 * before queuing it again.
 */
#include "engine/platform/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// links must stay the first member, because Drain turns an entry pointer back into its Item with a
// plain cast that relies on the entry sitting at offset 0.
struct Item {
    TN_LIST_ENTRY links;
    int value;
};

// Pops until TnListHeadRemove returns null, so the head is empty afterwards.
std::vector<int> Drain(TN_LIST_ENTRY* head) {
    std::vector<int> values;
    while (TN_LIST_ENTRY* entry = TnListHeadRemove(head)) {
        EXPECT_EQ(entry->Next, entry);  // removed entries are self-linked
        EXPECT_EQ(entry->Prev, entry);
        values.push_back(reinterpret_cast<Item*>(entry)->value);
    }
    return values;
}

TEST(TnList, EmptyHeads) {
    TN_LIST_ENTRY head{};
    EXPECT_TRUE(TnListHeadIsEmpty(&head));  // a zero head counts as empty
    EXPECT_FALSE(TnListHeadIsEmpty(nullptr));
    TnListHeadInitialize(&head);
    EXPECT_TRUE(TnListHeadIsEmpty(&head));
    EXPECT_EQ(TnListHeadRemove(&head), nullptr);
    EXPECT_EQ(TnListHeadRemove(nullptr), nullptr);
}

TEST(TnList, FirstInFirstOutAndEmptyAfterTheLast) {
    TN_LIST_ENTRY head;
    TnListHeadInitialize(&head);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    for (Item& item : items) {
        TnListHeadInsertTail(&head, &item.links);
    }
    EXPECT_FALSE(TnListHeadIsEmpty(&head));
    EXPECT_EQ(Drain(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(TnListHeadIsEmpty(&head));

    TnListHeadInsertTail(&head, &items[0].links);
    EXPECT_EQ(TnListHeadRemove(&head), &items[0].links);
    EXPECT_TRUE(TnListHeadIsEmpty(&head));
    EXPECT_EQ(head.Next, &head);
    EXPECT_EQ(head.Prev, &head);
}

TEST(TnList, RemovingAKnownEntry) {
    TN_LIST_ENTRY head;
    TnListHeadInitialize(&head);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    for (Item& item : items) {
        TnListHeadInsertTail(&head, &item.links);
    }
    // Unlinking the middle and then the tail leaves only item 1; item 2, now self-linked, is
    // inserted again behind it, so draining gives 1 then 2.
    TnListEntryRemove(&items[1].links);
    EXPECT_EQ(items[1].links.Next, &items[1].links);
    TnListEntryRemove(&items[2].links);  // the tail
    TnListHeadInsertTail(&head, &items[1].links);
    EXPECT_EQ(Drain(&head), (std::vector<int>{1, 2}));
}

}  // namespace
