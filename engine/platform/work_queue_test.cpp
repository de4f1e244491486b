/*
 * Tests the two work queues using Item records whose first member is the list entry. Behaviour
 * both queues share is written once against small face adapters and run for both types by a typed
 * test suite: timed pops on an empty queue, push order, waking a sleeping waiter, and refusing a
 * null out. Separate tests then cover each queue's own rules: the semaphore unit that a
 * non-waiting Pop leaves behind, and, for the blocking queue, closing, reopening, and a
 * producer/consumer stress run that fails if a wake is lost.
 */
#include "engine/platform/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace {

using namespace std::chrono_literals;
using CTarnixCoreOld::CTarnixBlockingQueue;
using CTarnixCoreOld::CTarnixWorkQueue;

struct Item {
    TN_LIST_ENTRY links;  // first, as every work item
    int value;
};

// This relies on links being Item's first member, so the entry's address is the Item's address.
int ValueOf(TN_LIST_ENTRY* entry) {
    return reinterpret_cast<Item*>(entry)->value;
}

// The two queues behind one face, for the behaviour they share.
struct WorkQueueFace {
    CTarnixWorkQueue queue;
    DWORD Open() { return queue.Create(); }
    void Push(TN_LIST_ENTRY* item) { queue.Push(item); }
    // Adapts TimeWaitPop(ms, out) to the (out, ms) order that the shared tests use.
    DWORD Pop(TN_LIST_ENTRY** out, DWORD ms) { return queue.TimeWaitPop(ms, out); }
};

struct BlockingQueueFace {
    CTarnixBlockingQueue queue;
    DWORD Open() { return queue.Initialize(); }
    // The blocking queue's Push returns a code; it is checked here so the shared tests can ignore
    // it.
    void Push(TN_LIST_ENTRY* item) { EXPECT_EQ(queue.Push(item), ERROR_SUCCESS); }
    DWORD Pop(TN_LIST_ENTRY** out, DWORD ms) { return queue.TimeWaitPop(out, ms); }
};

template <class Face>
class TimedQueue : public ::testing::Test {
protected:
    // Each test gets a fresh face; Open calls Create or Initialize.
    void SetUp() override { ASSERT_EQ(face.Open(), ERROR_SUCCESS); }
    Face face;
};

using Faces = ::testing::Types<WorkQueueFace, BlockingQueueFace>;
// Each TYPED_TEST below runs once with each face type.
TYPED_TEST_SUITE(TimedQueue, Faces);

TYPED_TEST(TimedQueue, TimedPopOnAnEmptyQueueTimesOutWithoutAnItem) {
    // Seeded with a non-null pointer so the test can see that a timeout writes null.
    TN_LIST_ENTRY* out = reinterpret_cast<TN_LIST_ENTRY*>(this);  // must be cleared
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(this->face.Pop(&out, 100), WAIT_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(out, nullptr);
    // The wait lasted the full 100 ms, and the upper bound is generous to allow for slow machines.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
    // A zero timeout on an empty queue must also report WAIT_TIMEOUT.
    EXPECT_EQ(this->face.Pop(&out, 0), WAIT_TIMEOUT);
}

TYPED_TEST(TimedQueue, ItemsComeOutInPushOrder) {
    Item items[4] = {{{}, 10}, {{}, 11}, {{}, 12}, {{}, 13}};
    for (Item& item : items) {
        this->face.Push(&item.links);
    }
    for (const Item& item : items) {
        TN_LIST_ENTRY* out = nullptr;
        ASSERT_EQ(this->face.Pop(&out, 0), ERROR_SUCCESS);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(ValueOf(out), item.value);
        EXPECT_EQ(out->Next, out);  // handed out self-linked
        EXPECT_EQ(out->Prev, out);
    }
    TN_LIST_ENTRY* out = nullptr;
    EXPECT_EQ(this->face.Pop(&out, 0), WAIT_TIMEOUT);
}

TYPED_TEST(TimedQueue, APushFromAnotherThreadWakesAWaiter) {
    Item item{{}, 42};
    TN_LIST_ENTRY* out = nullptr;
    // Starts at a non-zero value, so a Pop that never ran cannot look like ERROR_SUCCESS.
    DWORD result = 1;
    std::chrono::steady_clock::duration waited{};
    bool asleep = false;
    std::thread waiter = StartBlocking(
        [&] {
            const auto begin = std::chrono::steady_clock::now();
            result = this->face.Pop(&out, 20000);
            waited = std::chrono::steady_clock::now() - begin;
        },
        &asleep);
    // The waiter must be reported asleep before the push, so that the push exercises the wake path
    // rather than an immediate take.
    EXPECT_TRUE(asleep);
    this->face.Push(&item.links);
    waiter.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    ASSERT_EQ(out, &item.links);
    // Far below the 20000 ms timeout, so the push is what woke the waiter.
    EXPECT_LT(waited, 10s);  // woken, not timed out
}

TYPED_TEST(TimedQueue, RefusesANullOut) {
    EXPECT_EQ(this->face.Pop(nullptr, 0), ERROR_INVALID_ADDRESS);
}

TEST(WorkQueue, PopTakesNoUnitSoTheNextTimedPopFindsNothing) {
    CTarnixWorkQueue queue;
    ASSERT_EQ(queue.Create(), ERROR_SUCCESS);
    EXPECT_EQ(queue.Pop(), nullptr);
    Item item{{}, 1};
    queue.Push(&item.links);
    EXPECT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.Pop(), &item.links);
    EXPECT_EQ(queue.Count(), 0);

    TN_LIST_ENTRY* out = &item.links;
    // Push's semaphore unit is still there, so taking it succeeds, but the list is empty and out
    // comes back null.
    EXPECT_EQ(queue.TimeWaitPop(0, &out), ERROR_SUCCESS);  // the unit Pop left behind
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(queue.TimeWaitPop(0, &out), WAIT_TIMEOUT);
}

TEST(BlockingQueue, IsEmptyBeforeInitialize) {
    CTarnixBlockingQueue queue;
    // Relies on the zeroed head reading as empty before Initialize.
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST(BlockingQueue, CloseWakesEveryWaiterAndRefusesPushesButHandsOutWhatItHolds) {
    CTarnixBlockingQueue queue;
    ASSERT_EQ(queue.Initialize(), ERROR_SUCCESS);
    std::vector<DWORD> results(3, 0);
    std::vector<std::thread> waiters;
    for (DWORD& result : results) {
        bool asleep = false;
        waiters.push_back(StartBlocking(
            [&queue, &result] {
                TN_LIST_ENTRY* out = nullptr;
                result = queue.TimeWaitPop(&out, 20000);
            },
            &asleep));
        EXPECT_TRUE(asleep);
    }
    Item held{{}, 1};
    // Under the default EveryItem policy, this push wakes one of the three sleepers.
    ASSERT_EQ(queue.Push(&held.links), ERROR_SUCCESS);  // one waiter takes it
    const auto begin = std::chrono::steady_clock::now();
    // The other two waiters wake to find the queue closed and empty, and they return
    // ERROR_INVALID_STATE.
    queue.Close();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    int taken = 0;
    int refused = 0;
    for (DWORD result : results) {
        taken += result == ERROR_SUCCESS;
        refused += result == ERROR_INVALID_STATE;
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(refused, 2);

    Item late{{}, 2};
    EXPECT_EQ(queue.Push(&late.links), ERROR_INVALID_STATE);
    TN_LIST_ENTRY* out = nullptr;
    // The queue is closed and empty, so the call returns at once instead of waiting 20000 ms.
    EXPECT_EQ(queue.TimeWaitPop(&out, 20000), ERROR_INVALID_STATE);
    EXPECT_EQ(out, nullptr);
}

// Pushes wake only as many sleepers as there are items not yet covered by a
// wake on its way. Each round ends with every consumer needing exactly its
// share, so a lost wake leaves a consumer asleep beside an item until its
// timeout.
TEST(BlockingQueue, ConcurrentProducersAndConsumersLoseNoWake) {
    struct Shape {
        int consumers;
        int perConsumer;  // 1: pop once and leave, as callers waiting for a packet
        int producers;
        int rounds;
    };
    // Two shapes are run. The first has 6 consumers popping once each, fed by 3 producers, for 40
    // rounds. The second has 4 consumers popping 40 times each (160 items), fed by 2 producers,
    // for 15 rounds.
    for (const Shape shape : {Shape{6, 1, 3, 40}, Shape{4, 40, 2, 15}}) {
        for (int round = 0; round < shape.rounds; ++round) {
            CTarnixBlockingQueue queue;
            ASSERT_EQ(queue.Initialize(), ERROR_SUCCESS);
            const int total = shape.consumers * shape.perConsumer;
            std::vector<Item> items(static_cast<std::size_t>(total));
            std::vector<int> seen(static_cast<std::size_t>(total), 0);
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int c = 0; c < shape.consumers; ++c) {
                threads.emplace_back([&] {
                    for (int i = 0; i < shape.perConsumer; ++i) {
                        TN_LIST_ENTRY* out = nullptr;
                        const auto begin = std::chrono::steady_clock::now();
                        const DWORD result = queue.TimeWaitPop(&out, 2000);
                        // A pop that lasts the whole timeout found its item only then.
                        if (result != ERROR_SUCCESS || out == nullptr ||
                            std::chrono::steady_clock::now() - begin >= 2000ms) {
                            // Stops this consumer; failures is checked only after every thread has
                            // joined.
                            failures.fetch_add(1);
                            return;
                        }
                        ++seen[static_cast<std::size_t>(ValueOf(out))];  // each index is popped by one thread
                    }
                });
            }
            for (int p = 0; p < shape.producers; ++p) {
                threads.emplace_back([&, p] {
                    // Producers stride through the indices: with 3 producers and 6 items, producer
                    // 0 pushes 0 and 3, producer 1 pushes 1 and 4, and producer 2 pushes 2 and 5.
                    for (int i = p; i < total; i += shape.producers) {
                        // The value is the item's index, set before the push so that consumers can
                        // mark it in seen.
                        items[static_cast<std::size_t>(i)].value = i;
                        EXPECT_EQ(queue.Push(&items[static_cast<std::size_t>(i)].links), ERROR_SUCCESS);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            ASSERT_EQ(failures.load(), 0) << "round " << round;
            for (int i = 0; i < total; ++i) {
                // Every item was popped exactly once: none was lost and none was handed out twice.
                ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << "round " << round << " item " << i;
            }
            // Nothing is left over once every consumer has taken its share.
            ASSERT_EQ(queue.Pop(), nullptr);
        }
    }
}

TEST(BlockingQueue, AClosedQueueStillHandsOutItsItemsAndInitializeReopensIt) {
    CTarnixBlockingQueue queue;
    ASSERT_EQ(queue.Initialize(), ERROR_SUCCESS);
    Item first{{}, 1};
    Item second{{}, 2};
    ASSERT_EQ(queue.Push(&first.links), ERROR_SUCCESS);
    ASSERT_EQ(queue.Push(&second.links), ERROR_SUCCESS);
    queue.Close();
    TN_LIST_ENTRY* out = nullptr;
    // A closed queue refuses only pushes; the items it holds still come out, in order.
    EXPECT_EQ(queue.TimeWaitPop(&out, 0), ERROR_SUCCESS);
    EXPECT_EQ(out, &first.links);
    EXPECT_EQ(queue.Pop(), &second.links);
    EXPECT_EQ(queue.Pop(), nullptr);

    // Initialize empties the list and clears the closed flag, so pushes are accepted again.
    ASSERT_EQ(queue.Initialize(), ERROR_SUCCESS);
    EXPECT_EQ(queue.Push(&first.links), ERROR_SUCCESS);
    EXPECT_EQ(queue.Pop(), &first.links);
}

}  // namespace
