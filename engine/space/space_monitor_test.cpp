#include "engine/space/space_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/thread_state_test_support.h"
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
    // The callback stays in flight until the test releases it.
    struct Held {
        std::promise<void> Entered;
        std::shared_future<void> Release;
        std::atomic<bool> Left{false};
        static std::uint32_t Callback(void* context, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION*) {
            auto* self = static_cast<Held*>(context);
            if (code != TN_SPACE_MONITOR_DETACHED) {
                self->Entered.set_value();
                self->Release.wait();
                self->Left = true;
            }
            return ERROR_SUCCESS;
        }
    } held;
    std::promise<void> release;
    held.Release = release.get_future().share();
    std::future<void> entered = held.Entered.get_future();
    CTarnixSpaceMonitorDescriptor descriptor;
    ASSERT_EQ(descriptor.Attach(&Held::Callback, &held), ERROR_SUCCESS);
    std::thread notifier([&] { descriptor.NotifyLowFreeSpace(); });
    entered.wait();
    DWORD detached = ERROR_INVALID_STATE;
    bool leftFirst = false;
    bool detachWaits = false;
    std::thread detacher = StartBlocking(
        [&] {
            detached = descriptor.Detach(nullptr);
            leftFirst = held.Left.load();
        },
        &detachWaits);
    EXPECT_TRUE(detachWaits) << "Detach waits for the callback in flight";
    release.set_value();
    detacher.join();
    notifier.join();
    EXPECT_EQ(detached, ERROR_SUCCESS);
    EXPECT_TRUE(leftFirst);
}

// The host's side of a race: it acts on a code when its handler returns, so
// that is when the code is noted. The first handler is held inside until the
// test has made the next state change (from another thread, or through
// `InsideFirst` from within the handler), so the older code is still in the
// host's hands when the newer one is decided. The wait is bounded only so
// that a broken monitor fails instead of hanging.
class HeldHost {
public:
    static std::uint32_t Callback(void* context, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION*) {
        auto* host = static_cast<HeldHost*>(context);
        if (code == TN_SPACE_MONITOR_DETACHED) {
            return ERROR_SUCCESS;
        }
        std::unique_lock lock(host->m_Lock);
        if (host->m_Calls++ == 0) {
            host->m_Held = true;
            host->m_Changed.notify_all();
            if (host->InsideFirst) {
                lock.unlock();
                host->InsideFirst();
                lock.lock();
            }
            host->m_Changed.wait_for(lock, kBound, [host] { return host->m_Released; });
        }
        host->m_Acted.push_back(code);
        return ERROR_SUCCESS;
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, kBound, [this] { return m_Held; });
    }
    void Release() {
        std::lock_guard guard(m_Lock);
        m_Released = true;
        m_Changed.notify_all();
    }
    std::vector<std::uint32_t> Acted() {
        std::lock_guard guard(m_Lock);
        return m_Acted;
    }

    std::function<void()> InsideFirst;

private:
    static constexpr std::chrono::seconds kBound{10};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Calls = 0;
    bool m_Held = false;
    bool m_Released = false;
    std::vector<std::uint32_t> m_Acted;
};

// A code decided later must not reach the host before an earlier one: a
// recovery overtaken by an old "no space" leaves the host believing the
// volume is full. The host's last code must be the state now.
TEST(CTarnixSpaceMonitorDescriptor, TheHostActsOnTheCodesInTheOrderTheStateChanged) {
    using Change = void (CTarnixSpaceMonitorDescriptor::*)();
    struct Case {
        const char* what;
        Change first;
        Change second;
        bool fromTheCallback;
        std::vector<std::uint32_t> acted;
    };
    const Case cases[] = {
        {"recovery after no space", &CTarnixSpaceMonitorDescriptor::NotifyNoFreeSpace,
         &CTarnixSpaceMonitorDescriptor::NotifyFreeSpaceRecovered, false,
         {TN_SPACE_MONITOR_NO_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}},
        {"recovery after low space", &CTarnixSpaceMonitorDescriptor::NotifyLowFreeSpace,
         &CTarnixSpaceMonitorDescriptor::NotifyFreeSpaceRecovered, false,
         {TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}},
        {"no space after low space", &CTarnixSpaceMonitorDescriptor::NotifyLowFreeSpace,
         &CTarnixSpaceMonitorDescriptor::NotifyNoFreeSpace, false,
         {TN_SPACE_MONITOR_LOW_FREE_SPACE, TN_SPACE_MONITOR_NO_FREE_SPACE}},
        {"recovery made by the callback itself", &CTarnixSpaceMonitorDescriptor::NotifyNoFreeSpace,
         &CTarnixSpaceMonitorDescriptor::NotifyFreeSpaceRecovered, true,
         {TN_SPACE_MONITOR_NO_FREE_SPACE, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldHost host;
        CTarnixSpaceMonitorDescriptor descriptor;
        ASSERT_EQ(descriptor.Attach(&HeldHost::Callback, &host), ERROR_SUCCESS);
        const auto secondChange = [&] {
            (descriptor.*c.second)();
            host.Release();
        };
        if (c.fromTheCallback) {
            host.InsideFirst = secondChange;
        }
        std::thread first([&] { (descriptor.*c.first)(); });
        if (!c.fromTheCallback) {
            EXPECT_TRUE(host.WaitUntilHeld());
            secondChange();
        }
        first.join();
        EXPECT_EQ(descriptor.Detach(nullptr), ERROR_SUCCESS);
        EXPECT_EQ(host.Acted(), c.acted);
    }
}

// A callback that changes the state many times over fills the queue while it
// runs; its own thread hands the queued codes over rather than wait for room.
TEST(CTarnixSpaceMonitorDescriptor, ACallbackThatKeepsChangingTheStateIsHeardInFull) {
    struct Flapping {
        CTarnixSpaceMonitorDescriptor* Descriptor = nullptr;
        MonitorLog Log;
        bool Flapped = false;
        static std::uint32_t Callback(void* context, std::uint32_t code, const TN_SPACE_MONITOR_NOTIFICATION* info) {
            auto* self = static_cast<Flapping*>(context);
            MonitorLog::Callback(&self->Log, code, info);
            if (!std::exchange(self->Flapped, true)) {
                for (int round = 0; round < 20; ++round) {
                    self->Descriptor->NotifyFreeSpaceRecovered();
                    self->Descriptor->NotifyLowFreeSpace();
                }
            }
            return ERROR_SUCCESS;
        }
    } flapping;
    CTarnixSpaceMonitorDescriptor descriptor;
    flapping.Descriptor = &descriptor;
    ASSERT_EQ(descriptor.Attach(&Flapping::Callback, &flapping), ERROR_SUCCESS);
    descriptor.NotifyNoFreeSpace();
    std::vector<std::uint32_t> expected{TN_SPACE_MONITOR_NO_FREE_SPACE};
    for (int round = 0; round < 20; ++round) {
        expected.push_back(TN_SPACE_MONITOR_FREE_SPACE_RECOVERED);
        expected.push_back(TN_SPACE_MONITOR_LOW_FREE_SPACE);
    }
    EXPECT_EQ(flapping.Log.Seen(), expected);
    EXPECT_EQ(descriptor.Detach(nullptr), ERROR_SUCCESS);
}

}  // namespace
}  // namespace CTarnixCoreOld
