#include "engine/core/io/sync_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/platform/thread_state_test_support.h"

namespace CTarnixCoreOld {
namespace {

TEST(SyncCompletion, WaiterGetsTheStatusWhicheverSideComesFirst) {
    for (const bool callbackFirst : {true, false}) {
        SCOPED_TRACE(callbackFirst);
        std::atomic<bool> working{true};
        CTarnixSyncCompletion* record = CTarnixSyncCompletion::Make();
        ASSERT_NE(record, nullptr);
        if (callbackFirst) {
            CTarnixSyncCompletion::Callback(record, 0, 0, 1, ERROR_WRITE_FAULT);
            EXPECT_EQ(record->WaitAndRelease(working, 5), ERROR_WRITE_FAULT);
            continue;
        }
        DWORD result = ERROR_SUCCESS;
        bool waits = false;
        std::thread waiter = StartBlocking([&] { result = record->WaitAndRelease(working, 5); }, &waits);
        EXPECT_TRUE(waits);
        CTarnixSyncCompletion::Callback(record, 0, 0, 1, ERROR_WRITE_FAULT);
        waiter.join();
        EXPECT_EQ(result, ERROR_WRITE_FAULT);
    }
}

// The waiter gives up once the core stops working; the late callback still
// finds the record alive (the sanitizer build would catch a use after free).
TEST(SyncCompletion, StoppedCoreCancelsTheWaitAndTheLateCallbackIsSafe) {
    std::atomic<bool> working{false};
    CTarnixSyncCompletion* record = CTarnixSyncCompletion::Make();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->WaitAndRelease(working, 5), ERROR_CANCELLED);
    CTarnixSyncCompletion::Callback(record, 0, 0, 1, ERROR_SUCCESS);
}

TEST(SyncCompletion, UnsubmittedRecordIsFreed) {
    CTarnixSyncCompletion* record = CTarnixSyncCompletion::Make();
    ASSERT_NE(record, nullptr);
    record->ReleaseUnsubmitted();  // the sanitizer build reports a leak otherwise
}

}  // namespace
}  // namespace CTarnixCoreOld
