#include "engine/platform/requests_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixRequestsTracker;
using CTarnixCoreOld::TnTrackedRequest;

// A request started through the tracker, recording what the tracker did
// with it. How its issue ends is up to the test: held until the test
// completes it, completed before Issue returns, or refused.
struct Recorded : TnTrackedRequest {
    enum class Issued { Held, AtOnce, Refused };
    CTarnixRequestsTracker* Tracker = nullptr;
    Issued How = Issued::Held;
    std::atomic<int> Issues{0};
    std::atomic<int> Retires{0};
    std::atomic<int> Failures{0};
    std::atomic<DWORD> Failure{ERROR_SUCCESS};
    std::thread::id IssuedOn;
    static thread_local int t_Depth;  // Issue calls this thread is inside
    static thread_local int t_Deepest;

    explicit Recorded(CTarnixRequestsTracker* tracker, Issued how = Issued::Held) : Tracker(tracker), How(how) {
        Issue = &IssueIt;
        Fail = [](TnTrackedRequest* r, DWORD status) {
            ++static_cast<Recorded*>(r)->Failures;
            static_cast<Recorded*>(r)->Failure = status;
        };
        Retire = [](TnTrackedRequest* r) {
            auto* self = static_cast<Recorded*>(r);
            ++self->Retires;
            self->Retires.notify_all();
        };
    }
    static DWORD IssueIt(TnTrackedRequest* r) {
        auto* self = static_cast<Recorded*>(r);
        ++self->Issues;
        self->IssuedOn = std::this_thread::get_id();
        if (++t_Depth > t_Deepest) {
            t_Deepest = t_Depth;
        }
        DWORD result = ERROR_IO_PENDING;
        if (self->How == Issued::AtOnce) {
            self->Tracker->Completed(self);
            result = ERROR_SUCCESS;
        } else if (self->How == Issued::Refused) {
            result = ERROR_INVALID_PARAMETER;
        }
        --t_Depth;
        return result;
    }
};
thread_local int Recorded::t_Depth = 0;
thread_local int Recorded::t_Deepest = 0;

std::vector<std::unique_ptr<Recorded>> StartHeld(CTarnixRequestsTracker* tracker, std::uint32_t count) {
    std::vector<std::unique_ptr<Recorded>> held;
    for (std::uint32_t i = 0; i < count; ++i) {
        held.push_back(std::make_unique<Recorded>(tracker));
        EXPECT_EQ(tracker->Start(held.back().get()), ERROR_IO_PENDING);
    }
    return held;
}

// A thread that stops the tracker and sets `stopped` once the stop has
// returned; `stopping`: it was seen blocked in the stop.
std::thread StartStopper(CTarnixRequestsTracker* tracker, std::atomic<bool>* stopped, bool* stopping, pid_t* id) {
    return StartBlocking(
        [tracker, stopped] {
            tracker->StopAccepting();
            *stopped = true;
        },
        stopping, id);
}

// Past 64 in flight a request waits in the queue without blocking its
// caller; the completion that frees a slot issues the oldest one, on the
// completing thread, and the slot stays taken.
TEST(CTarnixRequestsTracker, QueuedRequestsStartInTurnOnTheThreadThatFreesASlot) {
    CTarnixRequestsTracker tracker;
    auto held = StartHeld(&tracker, CTarnixRequestsTracker::kMaxRequests);
    ASSERT_EQ(tracker.Pending(), 64);
    auto queued = StartHeld(&tracker, 3);
    for (const auto& request : queued) {
        EXPECT_EQ(request->Issues.load(), 0) << "no slot is free";
    }
    std::thread completion([&] {
        tracker.Completed(held[5].get());
        tracker.Completed(held[9].get());
    });
    const std::thread::id completer = completion.get_id();
    completion.join();
    EXPECT_EQ(held[5]->Retires.load(), 1);
    EXPECT_EQ(held[9]->Retires.load(), 1);
    EXPECT_EQ(queued[0]->Issues.load(), 1);
    EXPECT_EQ(queued[0]->IssuedOn, completer);
    EXPECT_EQ(queued[1]->Issues.load(), 1);
    EXPECT_EQ(queued[2]->Issues.load(), 0) << "issued out of turn";
    EXPECT_EQ(tracker.Pending(), 64) << "a handed-on slot is still taken";
    tracker.Completed(held[0].get());
    EXPECT_EQ(queued[2]->Issues.load(), 1);
    for (std::size_t i = 1; i < held.size(); ++i) {
        if (i != 5 && i != 9) {
            tracker.Completed(held[i].get());
        }
    }
    for (const auto& request : queued) {
        tracker.Completed(request.get());
        EXPECT_EQ(request->Retires.load(), 1);
        EXPECT_EQ(request->Failures.load(), 0);
    }
    EXPECT_EQ(tracker.Pending(), 0);
}

// A request refused or done inside its own submit frees its slot on the
// submitting thread, which may hold a lock of its own, while requests wait
// for that slot: a port worker issues them, so the routine of a queued
// request that takes that lock runs once the submitter has let go of it,
// never on the submitter under it.
TEST(CTarnixRequestsTracker, ASlotFreedInsideASubmitIsHandedOnByAPortWorker) {
    CTarnixRequestsTracker tracker;
    ASSERT_EQ(tracker.UseWorker(nullptr), ERROR_SUCCESS);
    auto held = StartHeld(&tracker, CTarnixRequestsTracker::kMaxRequests - 1);
    std::binary_semaphore submitterLock{1};
    // Refused at its issue; its routine takes the submitter's lock.
    struct Queued : Recorded {
        std::binary_semaphore* Lock;
        std::thread::id RanOn;
        std::atomic<bool> GotLock{false};
        std::atomic<bool> Ran{false};
        Queued(CTarnixRequestsTracker* tracker, std::binary_semaphore* lock)
            : Recorded(tracker, Issued::Refused), Lock(lock) {
            Fail = [](TnTrackedRequest* r, DWORD) {
                auto* self = static_cast<Queued*>(r);
                self->RanOn = std::this_thread::get_id();
                if (self->Lock->try_acquire_for(std::chrono::seconds(2))) {
                    self->GotLock = true;
                    self->Lock->release();
                }
                self->Ran = true;
            };
        }
    } queued(&tracker, &submitterLock);
    // Takes the last slot; while it is issued the other request comes and
    // waits, then this one is refused.
    struct Submitted : Recorded {
        Queued* Waiting;
        DWORD WaitingStart = ERROR_SUCCESS;
        Submitted(CTarnixRequestsTracker* tracker, Queued* waiting) : Recorded(tracker), Waiting(waiting) {
            Issue = [](TnTrackedRequest* r) -> DWORD {
                auto* self = static_cast<Submitted*>(r);
                self->WaitingStart = self->Tracker->Start(self->Waiting);
                return ERROR_INVALID_PARAMETER;
            };
        }
    } submitted(&tracker, &queued);

    submitterLock.acquire();
    EXPECT_EQ(tracker.Start(&submitted), ERROR_INVALID_PARAMETER);
    const std::thread::id submitter = std::this_thread::get_id();
    submitterLock.release();
    EXPECT_EQ(submitted.WaitingStart, ERROR_IO_PENDING) << "no slot was free";
    EXPECT_EQ(submitted.Failures.load(), 1);
    // The worker retires the request after its routine has run.
    queued.Retires.wait(0);
    EXPECT_TRUE(queued.Ran.load());
    EXPECT_TRUE(queued.GotLock.load()) << "the queued routine ran under the submitter's lock";
    EXPECT_NE(queued.RanOn, submitter);
    EXPECT_EQ(queued.Retires.load(), 1);
    for (const auto& request : held) {
        tracker.Completed(request.get());
    }
    tracker.StopAccepting();
    EXPECT_EQ(tracker.Pending(), 0);
}

// Queued requests that complete inside their own issue (a read of a segment
// that holds no data yet), or are refused by it, hand their slot on in one
// loop: a long queue of them must not nest one call deeper per request.
TEST(CTarnixRequestsTracker, RequestsDoneWithinTheirIssuePassTheSlotOnWithoutNesting) {
    CTarnixRequestsTracker tracker;
    auto held = StartHeld(&tracker, CTarnixRequestsTracker::kMaxRequests);
    std::vector<std::unique_ptr<Recorded>> queued;
    for (int i = 0; i < 5000; ++i) {
        queued.push_back(std::make_unique<Recorded>(
            &tracker, i % 7 == 3 ? Recorded::Issued::Refused : Recorded::Issued::AtOnce));
        ASSERT_EQ(tracker.Start(queued.back().get()), ERROR_IO_PENDING);
    }
    Recorded::t_Deepest = 0;
    tracker.Completed(held[0].get());
    EXPECT_EQ(Recorded::t_Deepest, 1);
    for (int i = 0; i < 5000; ++i) {
        const Recorded& request = *queued[static_cast<std::size_t>(i)];
        ASSERT_EQ(request.Issues.load(), 1) << i;
        ASSERT_EQ(request.Retires.load(), 1) << i;
        const bool refused = i % 7 == 3;
        ASSERT_EQ(request.Failures.load(), refused ? 1 : 0) << i;
        if (refused) {
            ASSERT_EQ(request.Failure.load(), ERROR_INVALID_PARAMETER) << i;
        }
    }
    EXPECT_EQ(tracker.Pending(), 63) << "the freed slot went back once the queue was empty";
    // The same holds for a request started on a free slot.
    Recorded atOnce(&tracker, Recorded::Issued::AtOnce);
    EXPECT_EQ(tracker.Start(&atOnce), ERROR_SUCCESS);
    EXPECT_EQ(atOnce.Retires.load(), 1);
    Recorded refused(&tracker, Recorded::Issued::Refused);
    EXPECT_EQ(tracker.Start(&refused), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(refused.Failures.load(), 1);
    EXPECT_EQ(refused.Retires.load(), 1);
    EXPECT_EQ(tracker.Pending(), 63);
    for (std::size_t i = 1; i < held.size(); ++i) {
        tracker.Completed(held[i].get());
    }
    EXPECT_EQ(tracker.Pending(), 0);
}

// A stop refuses new requests without issuing them, but the queued ones
// were accepted: completions still issue them and the stop waits for them.
TEST(CTarnixRequestsTracker, StopIssuesQueuedRequestsAndWaitsForThem) {
    CTarnixRequestsTracker tracker;
    auto held = StartHeld(&tracker, CTarnixRequestsTracker::kMaxRequests);
    auto queued = StartHeld(&tracker, 10);
    std::atomic<bool> stopped{false};
    bool stopping = false;
    pid_t stopperId = 0;
    std::thread stopper = StartStopper(&tracker, &stopped, &stopping, &stopperId);
    EXPECT_TRUE(stopping);
    Recorded late(&tracker);
    EXPECT_EQ(tracker.Start(&late), ERROR_INVALID_STATE);
    EXPECT_EQ(late.Issues.load(), 0);
    EXPECT_EQ(late.Failures.load(), 1);
    EXPECT_EQ(late.Failure.load(), ERROR_INVALID_STATE);
    EXPECT_EQ(late.Retires.load(), 1);
    for (const auto& request : held) {
        tracker.Completed(request.get());
    }
    for (const auto& request : queued) {
        EXPECT_EQ(request->Issues.load(), 1);
        EXPECT_EQ(request->Failures.load(), 0);
    }
    for (std::size_t i = 0; i + 1 < queued.size(); ++i) {
        tracker.Completed(queued[i].get());
    }
    EXPECT_TRUE(WaitUntilSleeping(stopperId)) << "one request is still in flight";
    EXPECT_FALSE(stopped.load());
    tracker.Completed(queued.back().get());
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, TheSixtyFifthRequestWaitsForACompletion) {
    CTarnixRequestsTracker tracker;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    }
    EXPECT_EQ(tracker.Pending(), 64);
    std::atomic<bool> admitted{false};
    bool waits = false;
    std::thread sixtyFifth = StartBlocking(
        [&] {
            EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
            admitted = true;
        },
        &waits);
    EXPECT_TRUE(waits);
    EXPECT_FALSE(admitted.load());
    tracker.diskRequestFinished();
    sixtyFifth.join();
    EXPECT_TRUE(admitted.load());
    for (int i = 0; i < 64; ++i) {
        tracker.diskRequestFinished();
    }
    EXPECT_EQ(tracker.Pending(), 0);
}

// Every call below reaches a tracker that is alive: the stop is StopAccepting
// on a tracker the test owns, and the tracker goes only once the stopping
// thread has been joined.
TEST(CTarnixRequestsTracker, StopWaitsForInFlightRequestsAndRefusesNewOnes) {
    CTarnixRequestsTracker tracker;
    ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    std::atomic<bool> stopped{false};
    bool stopping = false;
    pid_t stopperId = 0;
    std::thread stopper = StartStopper(&tracker, &stopped, &stopping, &stopperId);
    EXPECT_TRUE(stopping);
    // Refusals give their slot back: more than 64 of them never block.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_INVALID_STATE);
    }
    EXPECT_EQ(tracker.Pending(), 2);
    tracker.diskRequestFinished();
    EXPECT_TRUE(WaitUntilSleeping(stopperId)) << "one request is still in flight";
    EXPECT_FALSE(stopped.load());
    tracker.diskRequestFinished();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, StopWaitsForCallersStillWaitingForASlot) {
    // A caller that waited for a slot when the stop began still uses the
    // tracker until it has left with its refusal; a stop that returned
    // before would let the owner destroy the tracker under it.
    CTarnixRequestsTracker tracker;
    for (std::uint32_t i = 0; i < CTarnixRequestsTracker::kMaxRequests; ++i) {
        ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
    }
    std::atomic<DWORD> callerResult{ERROR_SUCCESS};
    std::atomic<bool> stopped{false};
    bool callerWaits = false;
    bool stopping = false;
    pid_t stopperId = 0;
    std::thread caller = StartBlocking([&] { callerResult = tracker.waitForDiskRequestPermission(); }, &callerWaits);
    std::thread stopper = StartStopper(&tracker, &stopped, &stopping, &stopperId);
    EXPECT_TRUE(callerWaits);
    EXPECT_TRUE(stopping);
    {
        // Held where it waits, the caller cannot take the slots freed below.
        ThreadParking parking;
        EXPECT_TRUE(parking.Park(caller.native_handle()));
        for (std::uint32_t i = 0; i < CTarnixRequestsTracker::kMaxRequests; ++i) {
            tracker.diskRequestFinished();
        }
        EXPECT_TRUE(WaitUntilSleeping(stopperId)) << "the parked caller still uses the tracker";
        EXPECT_FALSE(stopped.load());
    }
    caller.join();
    stopper.join();
    EXPECT_EQ(callerResult.load(), ERROR_INVALID_STATE);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, DestructorWaitsForInFlightRequests) {
    auto tracker = std::make_unique<CTarnixRequestsTracker>();
    ASSERT_EQ(tracker->waitForDiskRequestPermission(), ERROR_SUCCESS);
    ASSERT_EQ(tracker->waitForDiskRequestPermission(), ERROR_SUCCESS);
    // The completions are the calls the destructor waits for; the last one
    // has left the tracker before the destructor can return.
    CTarnixRequestsTracker* const completions = tracker.get();
    std::atomic<bool> destroyed{false};
    bool destroying = false;
    pid_t destroyerId = 0;
    std::thread destroyer = StartBlocking(
        [&] {
            tracker.reset();
            destroyed = true;
        },
        &destroying, &destroyerId);
    EXPECT_TRUE(destroying);
    completions->diskRequestFinished();
    EXPECT_TRUE(WaitUntilSleeping(destroyerId)) << "one request is still in flight";
    EXPECT_FALSE(destroyed.load());
    completions->diskRequestFinished();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

TEST(CTarnixRequestsTracker, StopAcceptingWithNothingInFlightReturnsAtOnce) {
    CTarnixRequestsTracker tracker;
    tracker.StopAccepting();
    EXPECT_EQ(tracker.waitForDiskRequestPermission(), ERROR_INVALID_STATE);
    EXPECT_EQ(tracker.Pending(), 0);
}

TEST(CTarnixRequestsTracker, ConcurrentRequestsNeverExceedSixtyFour) {
    CTarnixRequestsTracker tracker;
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(tracker.waitForDiskRequestPermission(), ERROR_SUCCESS);
                const int now = ++inFlight;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inFlight;
                tracker.diskRequestFinished();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most.load(), 64);
    EXPECT_EQ(tracker.Pending(), 0);
}

// A device that completes requests on its own threads, and sometimes before
// Issue has returned: the slot is passed on exactly once either way, never
// more than 64 requests are issued and not completed, and every request is
// retired once.
TEST(CTarnixRequestsTracker, StartedRequestsRacingTheirCompletionsNeverExceedSixtyFour) {
    CTarnixRequestsTracker tracker;
    struct Device {
        std::mutex Lock;
        std::condition_variable Wake;
        std::deque<TnTrackedRequest*> Queue;
        bool Done = false;
        std::atomic<int> InFlight{0};
        std::atomic<int> Most{0};
        std::atomic<int> Retired{0};
        CTarnixRequestsTracker* Tracker = nullptr;
    } device;
    device.Tracker = &tracker;
    struct Request : TnTrackedRequest {
        Device* Owner = nullptr;
        bool AtOnce = false;
    };
    std::vector<std::thread> completers;
    for (int t = 0; t < 3; ++t) {
        completers.emplace_back([&] {
            for (;;) {
                std::unique_lock lock(device.Lock);
                device.Wake.wait(lock, [&] { return device.Done || !device.Queue.empty(); });
                if (device.Queue.empty()) {
                    return;
                }
                auto* request = static_cast<Request*>(device.Queue.front());
                device.Queue.pop_front();
                lock.unlock();
                --device.InFlight;
                tracker.Completed(request);
            }
        });
    }
    constexpr int kThreads = 6;
    constexpr int kPerThread = 3000;
    std::vector<std::unique_ptr<Request>> requests(kThreads * kPerThread);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto request = std::make_unique<Request>();
        request->Owner = &device;
        request->AtOnce = i % 5 == 0;
        request->Issue = [](TnTrackedRequest* r) -> DWORD {
            auto* self = static_cast<Request*>(r);
            Device& owner = *self->Owner;
            const int now = ++owner.InFlight;
            int seen = owner.Most.load();
            while (now > seen && !owner.Most.compare_exchange_weak(seen, now)) {
            }
            if (self->AtOnce) {
                --owner.InFlight;
                owner.Tracker->Completed(r);
                return ERROR_SUCCESS;
            }
            {
                std::lock_guard guard(owner.Lock);
                owner.Queue.push_back(r);
            }
            owner.Wake.notify_one();
            return ERROR_IO_PENDING;
        };
        request->Fail = [](TnTrackedRequest*, DWORD) { ADD_FAILURE() << "nothing is refused"; };
        request->Retire = [](TnTrackedRequest* r) { ++static_cast<Request*>(r)->Owner->Retired; };
        requests[i] = std::move(request);
    }
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Request* request = requests[std::size_t(t) * kPerThread + std::size_t(i)].get();
                const DWORD result = tracker.Start(request);
                EXPECT_TRUE(result == ERROR_IO_PENDING || result == ERROR_SUCCESS) << result;
            }
        });
    }
    for (std::thread& thread : starters) {
        thread.join();
    }
    while (device.Retired.load() != kThreads * kPerThread) {
        std::this_thread::yield();  // the queue drains through the completions
    }
    tracker.StopAccepting();
    {
        std::lock_guard guard(device.Lock);
        device.Done = true;
    }
    device.Wake.notify_all();
    for (std::thread& thread : completers) {
        thread.join();
    }
    EXPECT_LE(device.Most.load(), 64);
    EXPECT_EQ(device.Retired.load(), kThreads * kPerThread);
    EXPECT_EQ(tracker.Pending(), 0);
}

}  // namespace
