/*
 * Checks writer preference: while the main thread holds a shared hold, a writer and then a reader
 * both block, and once that hold is released the writer goes first.
 */
#include "engine/platform/slim_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "engine/platform/thread_state_test_support.h"

namespace {

TEST(TnSlimLock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
    TnSlimLock lock;
    std::mutex orderLock;
    std::string order;
    const auto record = [&](char who) {
        std::lock_guard guard(orderLock);
        order += who;
    };
    lock.LockShared();
    // Fails at once rather than waiting, since the shared hold excludes writers.
    EXPECT_FALSE(lock.TryLockExclusive());
    bool writerWaits = false;
    bool readerWaits = false;
    std::thread writer = StartBlocking(
        [&] {
            lock.LockExclusive();
            record('W');
            lock.Unlock();
        },
        &writerWaits);
    // A reader preferred over writers would join the shared hold at once.
    std::thread reader = StartBlocking(
        [&] {
            lock.LockShared();
            record('R');
            lock.Unlock();
        },
        &readerWaits);
    EXPECT_TRUE(writerWaits);
    EXPECT_TRUE(readerWaits);
    lock.Unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
    // Both threads' holds have ended, so the lock is free again.
    EXPECT_TRUE(lock.TryLockExclusive());
    lock.Unlock();
}

}  // namespace
