/*
 * Tests the tagged OS records and the critical section under them. A table of kinds, each with a
 * create, a destroy and every operation, drives one test that feeds each operation a null pointer
 * and then headers corrupted in tag, size or both, and expects the check codes in null, tag, size
 * order. Other tests cover create refusals, header contents, event timeouts, manual and automatic
 * reset, wakeups across threads, semaphore counting up to its maximum, and critical section
 * reentry, exclusion and condition sleeps that release and restore every held level.
 */
#include "engine/platform/os_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// TnObjectTag puts the first character in the low byte. The memcmp checks that the stored bytes
// read as the four characters in order.
TEST(TnObjectTag, CharactersAreStoredInOrder) {
    const std::uint32_t tag = TN_EVENT_OBJECT_TAG;
    EXPECT_EQ(std::memcmp(&tag, "TnE*", 4), 0);
    const std::uint32_t thread = TN_THREAD_OBJECT_TAG;
    EXPECT_EQ(std::memcmp(&thread, "TnT*", 4), 0);
}

// One tagged operation applied to a header-corrupted object of its kind.
struct CheckedOperation {
    // Used in SCOPED_TRACE, so a failure names the operation.
    std::string name;
    // Receives a header pointer and casts it back to its record, so one signature serves every
    // kind.
    std::function<DWORD(TN_OBJECT_HEADER*)> run;  // the header of a live object, or null
};

// Every operation of every kind, on an object built fresh for the row.
struct ObjectKind {
    std::string name;
    // Returns the header of a freshly created record. A failed create is reported through
    // EXPECT_EQ, not returned.
    std::function<TN_OBJECT_HEADER*()> create;
    // Must be given a header whose tag and size have been restored, because it expects the destroy
    // to succeed.
    std::function<void(TN_OBJECT_HEADER*)> destroy;
    std::vector<CheckedOperation> operations;
};

// Rebuilt on each call, so the lambdas hold no state between tests.
std::vector<ObjectKind> Kinds() {
    // These casts rely on Header being the first member of each record, which TnObjectCheck
    // assumes too.
    auto criticalOf = [](TN_OBJECT_HEADER* h) { return reinterpret_cast<TN_CRITICAL_OBJECT*>(h); };
    auto eventOf = [](TN_OBJECT_HEADER* h) { return reinterpret_cast<TN_EVENT_OBJECT*>(h); };
    auto semaphoreOf = [](TN_OBJECT_HEADER* h) { return reinterpret_cast<TN_SEMAPHORE_OBJECT*>(h); };
    return {
        {"critical",
         [] {
             TN_CRITICAL_OBJECT* object = nullptr;
             EXPECT_EQ(TnCriticalObjectCreate(&object), ERROR_SUCCESS);
             // Hands out only the header, so the table stays free of record types.
             return &object->Header;
         },
         [=](TN_OBJECT_HEADER* h) { EXPECT_EQ(TnCriticalObjectDestroy(criticalOf(h)), ERROR_SUCCESS); },
         {{"destroy", [=](TN_OBJECT_HEADER* h) { return TnCriticalObjectDestroy(criticalOf(h)); }}}},
        {"event",
         [] {
             TN_EVENT_OBJECT* object = nullptr;
             EXPECT_EQ(TnEventObjectCreate(&object, true, false), ERROR_SUCCESS);
             return &object->Header;
         },
         [=](TN_OBJECT_HEADER* h) {
             // The failed operations must not have signalled it.
             EXPECT_EQ(TnEventObjectWait(eventOf(h), 0), WAIT_TIMEOUT);
             EXPECT_EQ(TnEventObjectDestroy(eventOf(h)), ERROR_SUCCESS);
         },
         {{"set", [=](TN_OBJECT_HEADER* h) { return TnEventObjectSet(eventOf(h)); }},
          {"reset", [=](TN_OBJECT_HEADER* h) { return TnEventObjectReSet(eventOf(h)); }},
          {"wait", [=](TN_OBJECT_HEADER* h) { return TnEventObjectWait(eventOf(h), 0); }},
          {"destroy", [=](TN_OBJECT_HEADER* h) { return TnEventObjectDestroy(eventOf(h)); }}}},
        {"semaphore",
         [] {
             TN_SEMAPHORE_OBJECT* object = nullptr;
             EXPECT_EQ(TnSemaphoreObjectCreate(&object), ERROR_SUCCESS);
             return &object->Header;
         },
         [=](TN_OBJECT_HEADER* h) {
             // Checks that the failed signal calls left the count at 0 before the record is
             // destroyed.
             EXPECT_EQ(TnSemaphoreObjectWait(semaphoreOf(h), 0), WAIT_TIMEOUT);  // no unit was released
             EXPECT_EQ(TnSemaphoreObjectDestroy(semaphoreOf(h)), ERROR_SUCCESS);
         },
         {{"signal", [=](TN_OBJECT_HEADER* h) { return TnSemaphoreObjectSignal(semaphoreOf(h), 1); }},
          {"wait", [=](TN_OBJECT_HEADER* h) { return TnSemaphoreObjectWait(semaphoreOf(h), 0); }},
          {"destroy", [=](TN_OBJECT_HEADER* h) { return TnSemaphoreObjectDestroy(semaphoreOf(h)); }}}},
    };
}

// For each row: one null call, then three fresh objects, each corrupted once, run once, restored
// and destroyed.
TEST(TaggedObjects, EveryOperationChecksNullThenTagThenSize) {
    struct Corruption {
        const char* name;
        void (*apply)(TN_OBJECT_HEADER*);
        DWORD expected;
    };
    // The third row sets both tag and size to 0. It still expects the tag code, which shows the
    // tag is checked before the size.
    const Corruption corruptions[] = {
        {"wrong tag", [](TN_OBJECT_HEADER* h) { h->Tag = TnObjectTag("TnX*"); }, ERROR_TAG_NOT_PRESENT},
        {"wrong size", [](TN_OBJECT_HEADER* h) { h->Size += 8; }, ERROR_INCORRECT_SIZE},
        {"wrong tag and size", [](TN_OBJECT_HEADER* h) { h->Tag = 0, h->Size = 0; }, ERROR_TAG_NOT_PRESENT},
    };
    for (const ObjectKind& kind : Kinds()) {
        for (const CheckedOperation& operation : kind.operations) {
            SCOPED_TRACE(kind.name + " " + operation.name);
            // Null is refused before any header is read, so no object is needed here.
            EXPECT_EQ(operation.run(nullptr), ERROR_INVALID_ADDRESS);
            for (const Corruption& corruption : corruptions) {
                SCOPED_TRACE(corruption.name);
                // A fresh object for each corruption, so one corrupted run cannot affect the next.
                TN_OBJECT_HEADER* header = kind.create();
                // The header is saved by value so the record can be made valid again after the
                // refused call.
                const TN_OBJECT_HEADER saved = *header;
                corruption.apply(header);
                EXPECT_EQ(operation.run(header), corruption.expected);
                *header = saved;
                // The header was restored just above, so destroy passes its checks and frees the
                // block instead of leaking it.
                kind.destroy(header);
            }
        }
    }
}

// Covers both refusals for each kind: an out pointer that is null, and one whose target is already
// set.
TEST(TaggedObjects, CreateRefusesNullAndAlreadySetPointers) {
    TN_CRITICAL_OBJECT* critical = nullptr;
    ASSERT_EQ(TnCriticalObjectCreate(&critical), ERROR_SUCCESS);
    TN_CRITICAL_OBJECT* const first = critical;
    // *out is already set, so the call is refused before allocating, and the pointer must still
    // equal first.
    EXPECT_EQ(TnCriticalObjectCreate(&critical), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(critical, first);  // the old object is kept
    EXPECT_EQ(TnCriticalObjectCreate(nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnCriticalObjectDestroy(critical), ERROR_SUCCESS);

    // The address of a local is used only as a non-null value, so create sees *out already set and
    // refuses before touching it.
    TN_EVENT_OBJECT* event = reinterpret_cast<TN_EVENT_OBJECT*>(&critical);
    EXPECT_EQ(TnEventObjectCreate(&event, true, false), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnEventObjectCreate(nullptr, true, false), ERROR_INVALID_ADDRESS);
    TN_SEMAPHORE_OBJECT* semaphore = reinterpret_cast<TN_SEMAPHORE_OBJECT*>(&critical);
    EXPECT_EQ(TnSemaphoreObjectCreate(&semaphore), ERROR_INVALID_ADDRESS);
}

TEST(TaggedObjects, RecordsCarryTheirTagAndSize) {
    TN_EVENT_OBJECT* event = nullptr;
    ASSERT_EQ(TnEventObjectCreate(&event, false, false), ERROR_SUCCESS);
    // The tag bytes spell the characters in order, and the size equals sizeof of the event record,
    // as stamped at create.
    EXPECT_EQ(std::memcmp(&event->Header.Tag, "TnE*", 4), 0);
    EXPECT_EQ(event->Header.Size, sizeof(TN_EVENT_OBJECT));
    EXPECT_EQ(TnEventObjectDestroy(event), ERROR_SUCCESS);
}

TEST(TnEventObject, WaitTimeouts) {
    TN_EVENT_OBJECT* event = nullptr;
    ASSERT_EQ(TnEventObjectCreate(&event, true, false), ERROR_SUCCESS);
    // -1 is the only negative timeout accepted, so -2 is refused.
    EXPECT_EQ(TnEventObjectWait(event, -2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TnEventObjectWait(event, 0), WAIT_TIMEOUT);
    const auto start = Clock::now();
    EXPECT_EQ(TnEventObjectWait(event, 30), WAIT_TIMEOUT);
    // Measured on the steady clock, so the 30 ms wait cannot appear shorter because of a
    // wall-clock change.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(TnEventObjectDestroy(event), ERROR_SUCCESS);
}

TEST(TnEventObject, ManualAndAutoReset) {
    struct Row {
        bool manualReset;
        bool initialState;
        // Each expected code is the result of one 0 ms wait, in order.
        std::vector<DWORD> waitsAfterSet;  // successive 0 ms waits after one Set
    };
    const Row rows[] = {
        {true, false, {0, 0, 0}},
        {false, false, {0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.manualReset ? "manual" : "auto");
        TN_EVENT_OBJECT* event = nullptr;
        ASSERT_EQ(TnEventObjectCreate(&event, row.manualReset, row.initialState), ERROR_SUCCESS);
        EXPECT_EQ(TnEventObjectSet(event), ERROR_SUCCESS);
        for (DWORD expected : row.waitsAfterSet) {
            EXPECT_EQ(TnEventObjectWait(event, 0), expected);
        }
        EXPECT_EQ(TnEventObjectSet(event), ERROR_SUCCESS);
        // Reset after Set clears the signal for both kinds, so the next wait times out.
        EXPECT_EQ(TnEventObjectReSet(event), ERROR_SUCCESS);
        EXPECT_EQ(TnEventObjectWait(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(TnEventObjectDestroy(event), ERROR_SUCCESS);
    }
    TN_EVENT_OBJECT* initiallySet = nullptr;
    // Auto reset and initially signalled: the first wait consumes the initial signal and the
    // second times out.
    ASSERT_EQ(TnEventObjectCreate(&initiallySet, false, true), ERROR_SUCCESS);
    EXPECT_EQ(TnEventObjectWait(initiallySet, 0), ERROR_SUCCESS);
    EXPECT_EQ(TnEventObjectWait(initiallySet, 0), WAIT_TIMEOUT);
    EXPECT_EQ(TnEventObjectDestroy(initiallySet), ERROR_SUCCESS);
}

// Threads blocked on one event; counts how many a single Set releases.
int WaitersReleasedBySingleSet(bool manualReset) {
    // Creates the event unsignalled, so waiters block until the single Set below.
    TN_EVENT_OBJECT* event = nullptr;
    EXPECT_EQ(TnEventObjectCreate(&event, manualReset, false), ERROR_SUCCESS);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // StartBlocking reports through this flag whether the waiter went to sleep, and it is
        // checked before the next waiter starts.
        bool asleep = false;
        waiters.push_back(StartBlocking(
            [&] {
                // The 300 ms limit lets a waiter that is not woken end with a timeout, so the
                // joins below cannot hang.
                if (TnEventObjectWait(event, 300) == ERROR_SUCCESS) {
                    ++released;
                }
            },
            &asleep));
        EXPECT_TRUE(asleep);
    }
    // Called only after all three waiters reported asleep, so the count reflects what one Set
    // releases.
    EXPECT_EQ(TnEventObjectSet(event), ERROR_SUCCESS);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(TnEventObjectDestroy(event), ERROR_SUCCESS);
    return released.load();
}

TEST(TnEventObject, SetWakesWaitersOnOtherThreads) {
    // Manual reset releases all three waiters, while auto reset releases one and the other two
    // time out.
    EXPECT_EQ(WaitersReleasedBySingleSet(true), 3);
    EXPECT_EQ(WaitersReleasedBySingleSet(false), 1);
}

TEST(TnSemaphoreObject, CountsUnitsUpToTheMaximum) {
    TN_SEMAPHORE_OBJECT* semaphore = nullptr;
    ASSERT_EQ(TnSemaphoreObjectCreate(&semaphore), ERROR_SUCCESS);
    // The count starts at 0, so a poll times out.
    EXPECT_EQ(TnSemaphoreObjectWait(semaphore, 0), WAIT_TIMEOUT);  // starts at 0
    EXPECT_EQ(TnSemaphoreObjectWait(semaphore, -2), ERROR_INVALID_PARAMETER);
    // Count 0 is refused without changing the count.
    EXPECT_EQ(TnSemaphoreObjectSignal(semaphore, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TnSemaphoreObjectSignal(semaphore, 3), ERROR_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TnSemaphoreObjectWait(semaphore, 0), ERROR_SUCCESS);
    }
    EXPECT_EQ(TnSemaphoreObjectWait(semaphore, 0), WAIT_TIMEOUT);
    // The count is 0 here, so raising it by TN_SEMAPHORE_MAXIMUM reaches the maximum exactly, and
    // one more unit passes it.
    EXPECT_EQ(TnSemaphoreObjectSignal(semaphore, TN_SEMAPHORE_MAXIMUM), ERROR_SUCCESS);
    EXPECT_EQ(TnSemaphoreObjectSignal(semaphore, 1), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(TnSemaphoreObjectDestroy(semaphore), ERROR_SUCCESS);
}

// The owner enters twice. Another thread can get in only after both levels are left.
TEST(TnCriticalSection, HolderReentersAndOthersWaitUntilTheLastLeave) {
    TnCriticalSection section;
    section.Enter();
    section.Enter();
    EXPECT_TRUE(section.IsHeldByCaller());
    // Runs TryEnter on a new thread and joins at once, so the result is read only after that
    // thread ends. It leaves only if it entered.
    auto otherTries = [&] {
        bool entered = false;
        std::thread([&] {
            entered = section.TryEnter();
            if (entered) {
                section.Leave();
            }
        }).join();
        return entered;
    };
    // Held at two levels, so another thread cannot enter.
    EXPECT_FALSE(otherTries());
    section.Leave();
    EXPECT_FALSE(otherTries());  // still held once
    section.Leave();
    EXPECT_FALSE(section.IsHeldByCaller());
    // Both levels are left, so the other thread now enters and leaves at once.
    EXPECT_TRUE(otherTries());
}

TEST(TnCriticalSection, ExcludesAcrossThreadsWithNestedEntries) {
    TnCriticalSection section;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                section.Enter();
                section.Enter();
                // The read and the write are separate steps, so any lapse in exclusion would lose
                // increments and make the total fall below 80000.
                const long seen = counter;
                counter = seen + 1;
                section.Leave();
                section.Leave();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 4 * 20000);
}

TEST(TnCriticalSection, SleepConditionReleasesEveryLevelAndRestoresThem) {
    TnCriticalSection section;
    std::condition_variable condition;
    // Written by the signaller and read by the loop, both while holding the section, so the flag
    // needs no atomic.
    bool ready = false;
    section.Enter();
    section.Enter();
    std::thread signaller([&] {
        section.Enter();  // possible only while the sleeper has released both levels
        ready = true;
        condition.notify_one();
        section.Leave();
    });
    // Loops until the flag is set, so a wakeup that arrives before the signaller has run just
    // waits again. Each wait is limited to 1000 ms.
    while (!ready) {
        EXPECT_EQ(section.SleepCondition(condition, 1000), ERROR_SUCCESS);
    }
    // SleepCondition returns with the section held at both levels, so one Leave still leaves it
    // held.
    EXPECT_TRUE(section.IsHeldByCaller());
    section.Leave();
    EXPECT_TRUE(section.IsHeldByCaller());  // the second level is back too
    section.Leave();
    signaller.join();
    // -1 is the only negative timeout accepted, so -2 is refused.
    EXPECT_EQ(section.SleepCondition(condition, -2), ERROR_INVALID_PARAMETER);
}

}  // namespace
