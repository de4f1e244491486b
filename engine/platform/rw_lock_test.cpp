#include "engine/platform/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace CTarnixCoreOld;
using namespace std::chrono_literals;

// Time for a started thread to reach the point where it blocks.
constexpr auto kSettle = 100ms;

TEST(CTarnixReaderWriterLock, WriterWaitsForReadersAndNewReadersQueueBehindIt) {
    CTarnixReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), ERROR_SUCCESS);
    std::atomic<bool> readersDone{false};
    std::atomic<bool> readerOneInside{false};
    std::atomic<bool> readerTwoInside{false};
    std::atomic<bool> writerInside{false};
    std::atomic<bool> writerDone{false};
    std::atomic<bool> lateReaderInside{false};

    auto reader = [&](std::atomic<bool>& inside) {
        lock.LockShared();
        inside = true;
        while (!readersDone) {
            std::this_thread::sleep_for(1ms);
        }
        lock.UnlockShared();
    };
    std::thread readerOne(reader, std::ref(readerOneInside));
    std::thread readerTwo(reader, std::ref(readerTwoInside));
    while (!readerOneInside || !readerTwoInside) {
        std::this_thread::sleep_for(1ms);
    }

    std::thread writer([&] {
        lock.LockExclusive();
        writerInside = true;
        EXPECT_FALSE(lateReaderInside.load());
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(lateReaderInside.load());  // still queued behind the writer
        writerDone = true;
        lock.UnlockExclusive();
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(writerInside.load());  // both readers still hold the lock

    std::thread lateReader([&] {
        lock.LockShared();
        EXPECT_TRUE(writerDone.load());
        lateReaderInside = true;
        lock.UnlockShared();
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(lateReaderInside.load());  // a waiting writer holds the gate
    EXPECT_FALSE(writerInside.load());

    readersDone = true;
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
    CTarnixSharedLock nested(&lock);  // the gate is re-entrant for its holder
}

TEST(CTarnixReaderWriterLock, WritersNeverOverlapReadersUnderLoad) {
    CTarnixReaderWriterLock lock;
    ASSERT_EQ(lock.Create(), ERROR_SUCCESS);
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
    EXPECT_EQ(first, 2000);
    EXPECT_EQ(second, 2000);
}

}  // namespace
