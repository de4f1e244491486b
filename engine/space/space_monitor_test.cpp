#include "engine/space/space_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/space/space_segmented_test_support.h"

namespace CTarnixCoreOld {
namespace {

TEST(CTarnixSpaceMonitorDescriptor, LowAndNoSpaceAreOneShotsUntilRecovered) {
    MonitorLog log;  // outlives the descriptor, which detaches it
    CTarnixSpaceMonitorDescriptor descriptor;
    descriptor.SetVolumePath(L"/mnt/volume-one");
    ASSERT_EQ(descriptor.Attach(&MonitorLog::Callback, &log), ERROR_SUCCESS);
    descriptor.NotifyFreeSpaceRecovered();  // nothing was reported: nothing to recover from
    descriptor.NotifyLowFreeSpace();
    descriptor.NotifyLowFreeSpace();
    descriptor.NotifyNoFreeSpace();
    descriptor.NotifyNoFreeSpace();
    descriptor.NotifyLowFreeSpace();
    descriptor.NotifyFreeSpaceRecovered();
    descriptor.NotifyFreeSpaceRecovered();
    descriptor.NotifyNoFreeSpace();
    const std::vector<std::uint32_t> expected{TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_NO_FREE_SPACE,
                                              TN_SPACE_MONITOR_FREE_SPACE_RECOVERED, TN_SPACE_MONITOR_NO_FREE_SPACE};
    EXPECT_EQ(log.Seen(), expected);
    EXPECT_EQ(log.Volumes.at(0), u"/mnt/vo");
}

TEST(CTarnixSpaceMonitorDescriptor, DetachingSendsCodeThreeOnceAndForgetsTheSentFlags) {
    MonitorLog first;
    MonitorLog second;
    CTarnixSpaceMonitorDescriptor descriptor;
    ASSERT_EQ(descriptor.Attach(&MonitorLog::Callback, &first), ERROR_SUCCESS);
    descriptor.NotifyNoFreeSpace();
    ASSERT_EQ(descriptor.Attach(&MonitorLog::Callback, &second), ERROR_SUCCESS);
    EXPECT_EQ(first.Seen(), (std::vector<std::uint32_t>{TN_SPACE_MONITOR_NO_FREE_SPACE, TN_SPACE_MONITOR_DETACHED}));
    EXPECT_EQ(first.Volumes.at(1), u"") << "code 3 carries a zeroed notification";
    descriptor.NotifyNoFreeSpace();
    EXPECT_EQ(second.Seen(), std::vector<std::uint32_t>{TN_SPACE_MONITOR_NO_FREE_SPACE});
    const auto other = [](void*, std::uint32_t, const TN_SPACE_MONITOR_NOTIFICATION*) -> std::uint32_t { return 0; };
    EXPECT_EQ(descriptor.Detach(other), ERROR_INVALID_PARAMETER) << "only the attached one detaches";
    EXPECT_EQ(descriptor.Detach(&MonitorLog::Callback), ERROR_SUCCESS);
    EXPECT_EQ(descriptor.Detach(&MonitorLog::Callback), ERROR_SUCCESS);
    EXPECT_EQ(second.Seen().size(), 2u);
    EXPECT_EQ(descriptor.Attach(nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

// A callback still running when Detach is called finishes before Detach
// returns: its context may go right after.
TEST(CTarnixSpaceMonitorDescriptor, DetachWaitsForACallbackInFlight) {
    struct Slow {
        std::atomic<bool> Entered{false};
        std::atomic<bool> Left{false};
        static std::uint32_t Callback(void* context, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION*) {
            auto* self = static_cast<Slow*>(context);
            if (code != TN_SPACE_MONITOR_DETACHED) {
                self->Entered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                self->Left = true;
            }
            return ERROR_SUCCESS;
        }
    } slow;
    CTarnixSpaceMonitorDescriptor descriptor;
    ASSERT_EQ(descriptor.Attach(&Slow::Callback, &slow), ERROR_SUCCESS);
    std::thread notifier([&] { descriptor.NotifyLowFreeSpace(); });
    while (!slow.Entered) {
        std::this_thread::yield();
    }
    EXPECT_EQ(descriptor.Detach(nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(slow.Left);
    notifier.join();
}

}  // namespace
}  // namespace CTarnixCoreOld
