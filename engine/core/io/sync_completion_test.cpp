#include "engine/core/io/sync_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace CTarnixCoreOld {
namespace {

TEST(SyncCompletion, WaiterGetsTheStatusWhicheverSideComesFirst) {
    for (const bool callbackFirst : {true, false}) {
        SCOPED_TRACE(callbackFirst);
        std::atomic<bool> working{true};
        CTarnixSyncCompletion* record = CTarnixSyncCompletion::Make();
        ASSERT_NE(record, nullptr);
        std::thread completer([&] {
            if (!callbackFirst) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            CTarnixSyncCompletion::Callback(record, 0, 0, 1, ERROR_WRITE_FAULT);
        });
        if (callbackFirst) {
            completer.join();
        }
        EXPECT_EQ(record->WaitAndRelease(working, 5), ERROR_WRITE_FAULT);
        if (!callbackFirst) {
            completer.join();
        }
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
