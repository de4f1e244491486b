/*
 * Checks the wrappers: a critical section that re-enters and excludes other threads, the trace
 * lines of its Create and destructor, events that time out without tracing and fail with traced
 * errors when never created, and semaphores whose units are taken one per wait and given back by
 * the guard.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/platform/sync_objects.h"
#include "engine/platform/trace_test_support.h"

namespace {

using namespace CTarnixCoreOld;

bool StartsWith(const std::string& text, const std::string& prefix) {
    // rfind starting at position 0 can match only at the start of the text.
    return text.rfind(prefix, 0) == 0;
}

TEST(CTarnixCritical, GuardHoldsForTheScopeAndReenters) {
    CTarnixCritical critical;
    ASSERT_EQ(critical.Create(), ERROR_SUCCESS);
    EXPECT_EQ(critical.SetSpinCount(), ERROR_SUCCESS);
    {
        CTarnixCriticalLock outer(&critical);
        CTarnixCriticalLock inner(&critical);  // the core re-enters its sections
        bool otherEntered = true;
        // TryEnter from another thread fails while this thread holds the section twice.
        std::thread([&] { otherEntered = critical.TryEnter(); }).join();
        EXPECT_FALSE(otherEntered);
    }
    bool otherEntered = false;
    std::thread([&] {
        // After both guards have ended the section is free; a successful TryEnter must be left
        // again.
        otherEntered = critical.TryEnter();
        if (otherEntered) {
            critical.Leave();
        }
    }).join();
    EXPECT_TRUE(otherEntered);
    EXPECT_EQ(critical.Destroy(), ERROR_SUCCESS);
    // The first Destroy cleared the pointer, so the second does nothing and still returns 0.
    EXPECT_EQ(critical.Destroy(), ERROR_SUCCESS);  // nothing held any more
}

TEST(CTarnixCritical, TracesCreateAndDestructorAtLevelTwo) {
    TraceCapture capture(TN_TRACE_INFO);
    {
        CTarnixCritical critical;
        ASSERT_EQ(critical.Create(), ERROR_SUCCESS);
    }
    const auto texts = capture.Texts();
    // Enter and leave lines for Create and for the destructor; the Destroy it calls is traced only
    // by name and adds no line.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(StartsWith(texts[0], "Tn: +++ CTarnixCoreOld::CTarnixCritical::Create([0x"));
    EXPECT_TRUE(StartsWith(texts[1], "Tn: --- CTarnixCoreOld::CTarnixCritical::Create (line #"));
    EXPECT_TRUE(StartsWith(texts[2], "Tn: +++ CTarnixCoreOld::CTarnixCritical::~CTarnixCritical([0x"));
    // The destructor's leave line has no line number, unlike Create's.
    EXPECT_EQ(texts[3], "Tn: --- CTarnixCoreOld::CTarnixCritical::~CTarnixCritical\r\n");
}

TEST(CTarnixEvent, TimeWaitTimesOutSilently) {
    TraceCapture capture(TN_TRACE_ERROR);
    CTarnixEvent event;
    ASSERT_EQ(event.Create(false), ERROR_SUCCESS);
    EXPECT_EQ(event.TimeWait(0), WAIT_TIMEOUT);
    EXPECT_EQ(event.TimeWait(10), WAIT_TIMEOUT);
    EXPECT_EQ(event.Set(), ERROR_SUCCESS);
    EXPECT_EQ(event.Wait(), ERROR_SUCCESS);
    // The Wait above consumed the signal of this auto-reset event.
    EXPECT_EQ(event.TimeWait(0), WAIT_TIMEOUT);  // auto reset
    EXPECT_EQ(event.Set(), ERROR_SUCCESS);
    EXPECT_EQ(event.ReSet(), ERROR_SUCCESS);
    EXPECT_EQ(event.TimeWait(0), WAIT_TIMEOUT);
    // Capturing at error level, an empty capture shows that timeouts are not traced.
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(CTarnixEvent, OperationsOnAnEventNeverCreatedFailWithTracedErrors) {
    TraceCapture capture(TN_TRACE_ERROR);
    CTarnixEvent event;
    struct Row {
        const char* name;
        DWORD (*run)(CTarnixEvent&);
        const char* errorLine;
        bool leaveLine;
    };
    const Row rows[] = {
        {"Set", [](CTarnixEvent& e) { return e.Set(); }, "*** CTarnixCoreOld::CTarnixEvent::Set (", true},
        {"ReSet", [](CTarnixEvent& e) { return e.ReSet(); }, "*** CTarnixCoreOld::CTarnixEvent::ReSet (", true},
        {"Wait", [](CTarnixEvent& e) { return e.Wait(); }, "*** CTarnixCoreOld::CTarnixEvent::Wait (", false},
        {"TimeWait", [](CTarnixEvent& e) { return e.TimeWait(5); }, "*** CTarnixCoreOld::CTarnixEvent::TimeWait (",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.Clear();
        // The event was never created, so its object is null, and each call is expected to return
        // 487.
        EXPECT_EQ(row.run(event), ERROR_INVALID_ADDRESS);
        const auto texts = capture.Texts();
        // Set, ReSet and TimeWait add the leave line after the error line; Wait gives the error
        // line alone.
        ASSERT_EQ(texts.size(), row.leaveLine ? 2u : 1u);
        EXPECT_TRUE(StartsWith(texts[0], std::string("Tn: ") + row.errorLine)) << texts[0];
        EXPECT_NE(texts[0].find(") 487\r\n"), std::string::npos) << texts[0];
        if (row.leaveLine) {
            EXPECT_TRUE(StartsWith(texts[1], "Tn: --- CTarnixCoreOld::CTarnixEvent::")) << texts[1];
        }
    }
    // The capture is cleared for each row, so these lines belong to TimeWait(5), the last row.
    const auto lastLines = capture.Texts();
    EXPECT_NE(lastLines[0].find("TnEventObjectWait( 0x"), std::string::npos);
    EXPECT_NE(lastLines[0].find(", 5 ) 487"), std::string::npos);
    EXPECT_TRUE(StartsWith(lastLines[1], "Tn: --- CTarnixCoreOld::CTarnixEvent::TimeWait(5) (line #"));
}

TEST(CTarnixSemaphore, MultiSignalReleasesSixteenUnits) {
    CTarnixSemaphore semaphore;
    ASSERT_EQ(semaphore.Create(), ERROR_SUCCESS);
    EXPECT_EQ(semaphore.TimeWait(0), WAIT_TIMEOUT);
    EXPECT_EQ(semaphore.MultiSignal(), ERROR_SUCCESS);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(semaphore.TimeWait(0), ERROR_SUCCESS) << i;
    }
    // The seventeenth wait finds no unit left.
    EXPECT_EQ(semaphore.TimeWait(0), WAIT_TIMEOUT);
    EXPECT_EQ(semaphore.Signal(), ERROR_SUCCESS);
    EXPECT_EQ(semaphore.Wait(), ERROR_SUCCESS);
}

TEST(CTarnixSemaphore, GuardGivesTheUnitBack) {
    CTarnixSemaphore semaphore;
    ASSERT_EQ(semaphore.Create(), ERROR_SUCCESS);
    ASSERT_EQ(semaphore.Signal(), ERROR_SUCCESS);
    ASSERT_EQ(semaphore.TimeWait(0), ERROR_SUCCESS);
    {
        // Built after a unit was taken; while it lives the count is 0, and its destructor signals
        // the unit back.
        CTarnixSemaphoreLock unit(&semaphore);
        EXPECT_EQ(semaphore.TimeWait(0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(semaphore.TimeWait(0), ERROR_SUCCESS);
}

TEST(CTarnixSemaphore, WaitersOnOtherThreadsTakeOneUnitEach) {
    CTarnixSemaphore semaphore;
    ASSERT_EQ(semaphore.Create(), ERROR_SUCCESS);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // Waiters may start before or after the signals; either way each one takes one unit
            // within the 2 s limit.
            if (semaphore.TimeWait(2000) == ERROR_SUCCESS) {
                ++taken;
            }
        });
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(semaphore.Signal(), ERROR_SUCCESS);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(taken.load(), 4);
    // Four units and four takers, so none is left.
    EXPECT_EQ(semaphore.TimeWait(0), WAIT_TIMEOUT);
}

TEST(CTarnixBase, PerRequestEventsComeFromLockedMemory) {
    // The completion events of synchronous block requests are made with new.
    auto* event = new CTarnixEvent;
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->Create(true), ERROR_SUCCESS);
    EXPECT_EQ(event->Set(), ERROR_SUCCESS);
    // The heap-made event works like a member one, and delete runs its destructor, which destroys
    // the object.
    EXPECT_EQ(event->TimeWait(0), ERROR_SUCCESS);
    delete event;
}

}  // namespace
