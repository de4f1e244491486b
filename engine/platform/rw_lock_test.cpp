/*
 * Checks the lock's ordering with threads that are seen to block: a writer waits only for readers
 * already inside, a reader arriving after a waiting writer gets in only once that writer is done,
 * readers share, an exclusive holder may also read, and under load no writer overlaps a reader.
 */
#include "engine/platform/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace {

using namespace CTarnixCoreOld;

// Each thread that must wait is known to sleep in the lock before the test
// looks; the readers hold the lock until the test releases them.
TEST(CTarnixReaderWriterLock, WriterWaitsForReadersAndNewReadersQueueBehindIt) {
    CTarnixReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), ERROR_SUCCESS);
    std::promise<void> releaseReaders;
    const std::shared_future<void> readersReleased = releaseReaders.get_future().share();
    // Each reader counts down once inside, so the writer starts only after two shared holds exist.
    std::latch readersInside(2);
    std::atomic<bool> writerInside{false};
    std::atomic<bool> writerDone{false};
    std::atomic<bool> lateReaderInside{false};
    std::atomic<pid_t> lateReaderId{0};

    auto reader = [&] {
        lock.LockShared();
        readersInside.count_down();
        // The shared future lets both readers wait on the one promise, which keeps the count above
        // zero until the test sets it.
        readersReleased.wait();
        lock.UnlockShared();
    };
    std::thread readerOne(reader);
    std::thread readerTwo(reader);
    readersInside.wait();

    bool writerWaits = false;
    std::thread writer = StartBlocking(
        [&] {
            lock.LockExclusive();
            writerInside = true;
            // The late reader's id is stored before the readers are released, so it is known here;
            // that reader must still sleep in LockShared while this writer holds the gate.
            EXPECT_TRUE(WaitUntilSleeping(lateReaderId.load())) << "the late reader waits for the writer";
            EXPECT_FALSE(lateReaderInside.load());
            writerDone = true;
            lock.UnlockExclusive();
        },
        &writerWaits);
    EXPECT_TRUE(writerWaits);
    EXPECT_FALSE(writerInside.load());  // both readers still hold the lock

    bool lateReaderWaits = false;
    pid_t lateId = 0;
    std::thread lateReader = StartBlocking(
        [&] {
            lock.LockShared();
            EXPECT_TRUE(writerDone.load());
            lateReaderInside = true;
            lock.UnlockShared();
        },
        &lateReaderWaits, &lateId);
    lateReaderId = lateId;
    // The writer sits in LockExclusive holding the gate while it waits for the no-readers event,
    // so this reader blocks on the gate before it can count itself.
    EXPECT_TRUE(lateReaderWaits);  // a waiting writer holds the gate
    EXPECT_FALSE(lateReaderInside.load());
    EXPECT_FALSE(writerInside.load());

    // From here the last reader sets the event, the writer runs and leaves the gate, and only then
    // does the late reader enter.
    releaseReaders.set_value();
    readerOne.join();
    readerTwo.join();
    writer.join();
    lateReader.join();
    EXPECT_TRUE(writerInside.load());
    EXPECT_TRUE(lateReaderInside.load());
}

TEST(CTarnixReaderWriterLock, ReadersShareAndTheWriterHolderMayReadToo) {
    CTarnixReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), ERROR_SUCCESS);
    {
        CTarnixSharedLock first(&lock);
        bool otherReaderGotIn = false;
        std::thread([&] {
            CTarnixSharedLock second(&lock);
            otherReaderGotIn = true;
        }).join();
        EXPECT_TRUE(otherReaderGotIn);
    }
    CTarnixExclusiveLock exclusive(&lock);
    // Destructors run in reverse, so the nested UnlockShared brings the count back to 0 and sets
    // the event before the exclusive hold leaves the gate.
    CTarnixSharedLock nested(&lock);  // the gate is re-entrant for its holder
}

TEST(CTarnixReaderWriterLock, WritersNeverOverlapReadersUnderLoad) {
    CTarnixReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), ERROR_SUCCESS);
    // Written only under the exclusive hold; a reader seeing them differ would mean a writer ran
    // beside it.
    long first = 0;
    long second = 0;
    std::atomic<int> activeReaders{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                CTarnixSharedLock shared(&lock);
                ++activeReaders;
                if (first != second) {
                    broken = true;
                }
                --activeReaders;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                CTarnixExclusiveLock exclusive(&lock);
                if (activeReaders.load() != 0) {
                    broken = true;
                }
                ++first;
                ++second;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(broken.load());
    // Two writers times 1000 passes; a lost increment would leave less.
    EXPECT_EQ(first, 2000);
    EXPECT_EQ(second, 2000);
}

}  // namespace
