/*
 * Tests the request-worker pool through its public calls, using two kinds of work item. Gate items
 * hold their worker until the test opens the gate, and Tally items count the runs of each index
 * and note the thread that ran it. Gates build exact states, such as every worker busy or no free
 * packet, before a test queues more or calls Stop. The cases cover clamping and its traces, wakes
 * reaching every sleeper, waiting and non-waiting queueing, payload copying, refusals, Stop's
 * draining, producers racing Stop, and worker affinity. Each pool is destroyed before the state
 * its items point to.
 */
#include "engine/platform/request_worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"

namespace {

using namespace std::chrono_literals;
using CTarnixCoreOld::CTarnixManager;

// Work items that hold their worker until the gate opens. The payload is a
// pointer to the shared state.
struct Gate {
    // lock guards open for the condition variable. started and finished are atomics, so tests read
    // them without the lock.
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    void Open() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        // notify_all is used because every held worker waits on the same gate.
        opened.notify_all();
    }
    DWORD Queue(CTarnixManager& manager) {
        // The payload is the pointer's value: Queue copies the bytes of self, so the local may go
        // once Queue returns.
        Gate* self = this;
        return manager.Queue(&Gate::Run, &self, sizeof(self));
    }
    static DWORD Run(void* payload) {
        Gate* self;
        std::memcpy(&self, payload, sizeof(self));
        // Counted before the wait, so a test sees an item start while it still holds its worker.
        self->started.fetch_add(1);
        std::unique_lock guard(self->lock);
        // The predicate covers spurious wakes and also items that start after Open, which pass at
        // once.
        self->opened.wait(guard, [self] { return self->open; });
        self->finished.fetch_add(1);
        return 0;
    }
};

// Items that count their runs and note the thread that ran them.
struct Tally {
    // std::atomic cannot be copied or moved, so runs is sized once here, with one element per item
    // index, and never grows.
    explicit Tally(std::size_t items) : runs(items), runner(items) {}

    struct Args {
        Tally* tally;
        std::size_t index;
    };
    DWORD Queue(CTarnixManager& manager, std::size_t index) {
        // args is copied into the packet, so it need not outlive the call.
        const Args args{this, index};
        return manager.Queue(&Tally::Run, &args, sizeof(args));
    }
    static DWORD Run(void* payload) {
        Args args;
        std::memcpy(&args, payload, sizeof(args));
        args.tally->runs[args.index].fetch_add(1);
        // Each index is written by the one thread that runs it and read only after Stop has
        // returned.
        args.tally->runner[args.index] = std::this_thread::get_id();
        return 0;
    }

    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> runner;
};

// One parameter set: the counts given to Create, the counts expected back, and the text expected
// in each clamp trace.
struct ClampCase {
    const char* name;
    DWORD threads;
    DWORD packets;
    DWORD expectThreads;
    DWORD expectPackets;
    const char* threadLine;  // null: no line
    const char* packetLine;
};

class ManagerClamps : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ManagerClamps, CountsAreClampedTracedAndRunThatManyItemsAtOnce) {
    const ClampCase& c = GetParam();
    // Warnings and above are captured, so both the thread warning and the packet error are seen.
    TraceCapture capture(TN_TRACE_WARNING);
    Gate gate;
    {
        // The pool's inner scope makes its destructor, which stops it, run while gate still
        // exists.
        CTarnixManager manager;
        ASSERT_EQ(manager.Create(c.threads, c.packets, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(manager.ThreadCount(), c.expectThreads);
        EXPECT_EQ(manager.PacketCount(), c.expectPackets);
        // " *  " marks a warning line and "*** " an error line: thread clamps are traced as
        // warnings and packet clamps as errors.
        EXPECT_EQ(AnyLineContains(capture, " *  CTarnixCoreOld::CTarnixManager::Create Threads "),
                  c.threadLine != nullptr);
        if (c.threadLine != nullptr) {
            EXPECT_TRUE(AnyLineContains(capture, c.threadLine)) << c.threadLine;
        }
        EXPECT_EQ(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixManager::Create ("),
                  c.packetLine != nullptr);
        if (c.packetLine != nullptr) {
            EXPECT_TRUE(AnyLineContains(capture, c.packetLine)) << c.packetLine;
        }

        // One item more than there are workers: all workers take one, the
        // last waits in the queue.
        const int items = static_cast<int>(std::min(c.expectThreads + 1, c.expectPackets));
        for (int i = 0; i < items; ++i) {
            ASSERT_EQ(gate.Queue(manager), ERROR_SUCCESS);
        }
        // Example: ZeroThreadsOnePacket gives 1 thread and 2 packets, so 2 items, 1 busy and 0
        // idle. TooManyOfBoth gives 17 items, 16 busy, and one waiting in the busy queue.
        const int busy = std::min(items, static_cast<int>(c.expectThreads));
        EXPECT_TRUE(WaitUntil([&] { return gate.started.load() == busy; }));
        // Every worker without an item is asleep: none is left to take more.
        EXPECT_TRUE(WaitUntil([&] { return manager.IdleWorkers() == c.expectThreads - busy; }));
        // Checked again after the idle count settles, to show that no worker took the extra item.
        EXPECT_EQ(gate.started.load(), busy);
        gate.Open();
        // Opening the gate also lets the waiting item run, so finished reaches items rather than
        // busy.
        EXPECT_TRUE(WaitUntil([&] { return gate.finished.load() == items; }));
    }
}

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerClamps,
    ::testing::Values(ClampCase{"ZeroThreadsOnePacket", 0, 1, 1, 2, "Threads 0, setting to 1",
                                "Packets 1, setting to 2"},
                      ClampCase{"TooManyOfBoth", 40, 1000, 16, 256, "Threads 40, setting to 16",
                                "Packets 1000, setting to 256"},
                      ClampCase{"InRange", 3, 8, 3, 8, nullptr, nullptr},
                      ClampCase{"Limits", 16, 256, 16, 256, nullptr, nullptr},
                      ClampCase{"LowerLimits", 1, 2, 1, 2, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ClampCase>& info) { return std::string(info.param.name); });

// A submitter wakes at most one sleeping worker per burst; the workers pass
// the wake on. Items that hold their workers until all of them run show a
// burst reaching every sleeping worker, also when it comes in two waves.
// The waits stay well below the workers' idle wait (kIdleWaitMs), after
// which a sleeper would find a stranded item on its own.
TEST(Manager, ABurstQueuedWhileEveryWorkerSleepsReachesThemAll) {
    constexpr auto kLimit = 2000ms;
    static_assert(kLimit < std::chrono::milliseconds(CTarnixManager::kIdleWaitMs));
    for (const DWORD workers : {2u, 8u, 16u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Gate gate;
        CTarnixManager manager;
        ASSERT_EQ(manager.Create(workers, 64, nullptr), ERROR_SUCCESS);
        // Every worker must be asleep first; otherwise an awake worker could take items without
        // any wake being passed on.
        ASSERT_TRUE(WaitUntil([&] { return manager.IdleWorkers() == workers; }));
        // Example: 8 workers get 4 items in the first wave and 4 in the second; with 2 workers
        // each wave has 1.
        const DWORD first = workers / 2;
        for (DWORD i = 0; i < first; ++i) {
            ASSERT_EQ(gate.Queue(manager), ERROR_SUCCESS);
        }
        EXPECT_TRUE(WaitUntil([&] { return gate.started.load() == static_cast<int>(first); }, kLimit));
        for (DWORD i = first; i < workers; ++i) {
            ASSERT_EQ(gate.Queue(manager), ERROR_SUCCESS);
        }
        // Since each item holds its worker, all workers running at once shows the wake reached
        // every sleeper.
        EXPECT_TRUE(WaitUntil([&] { return gate.started.load() == static_cast<int>(workers); }, kLimit))
            << gate.started.load() << " of " << workers << " items started";
        gate.Open();
        EXPECT_TRUE(WaitUntil([&] { return gate.finished.load() == static_cast<int>(workers); }));
    }
}

// A manager of two workers and two packets, both packets held by items
// that wait at the gate.
void HoldBothPackets(CTarnixManager* manager, Gate* gate) {
    // With two packets, both held by items at the gate, the free queue is empty. An ASSERT here
    // returns only from this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(manager->Create(2, 2, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(gate->Queue(*manager), ERROR_SUCCESS);
    ASSERT_EQ(gate->Queue(*manager), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return gate->started.load() == 2; }));
}

TEST(Manager, QueueWaitsForAFreePacket) {
    Gate gate;
    CTarnixManager manager;
    ASSERT_NO_FATAL_FAILURE(HoldBothPackets(&manager, &gate));

    std::atomic<bool> queued{false};
    // Starts at 1 so that a result never written cannot pass as ERROR_SUCCESS.
    DWORD result = 1;
    bool waits = false;
    std::thread caller = StartBlocking(
        [&] {
            result = gate.Queue(manager);
            queued = true;
        },
        &waits);
    EXPECT_TRUE(waits);
    EXPECT_FALSE(queued.load());  // both packets are held by running items
    gate.Open();
    caller.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    // Three items: the two holding items and the one that waited, which passes the already open
    // gate.
    EXPECT_TRUE(WaitUntil([&] { return gate.finished.load() == 3; }));
}

// A caller that must never wait for the workers is told at once that no
// packet is free, and queues again once one is.
TEST(Manager, QueueIfFreeNeverWaits) {
    Gate gate;
    CTarnixManager manager;
    ASSERT_NO_FATAL_FAILURE(HoldBothPackets(&manager, &gate));
    Gate* self = &gate;
    // With a wait of 0 and no free packet, this returns WAIT_TIMEOUT at once instead of blocking.
    EXPECT_EQ(manager.QueueIfFree(&Gate::Run, &self, sizeof(self)), WAIT_TIMEOUT);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return gate.finished.load() == 2; }));
    // Retried because an item counts as finished inside its routine, before RunEntry frees its
    // packet.
    EXPECT_TRUE(WaitUntil([&] { return manager.QueueIfFree(&Gate::Run, &self, sizeof(self)) == ERROR_SUCCESS; }));
    EXPECT_TRUE(WaitUntil([&] { return gate.finished.load() == 3; }));
    manager.Stop();
}

TEST(Manager, PayloadIsACopyOfAtMost512Bytes) {
    struct Seen {
        std::mutex lock;
        std::vector<std::array<std::uint8_t, TN_MANAGER_PAYLOAD_SIZE>> payloads;
    };
    // static, so the captureless lambda below can reach it and still convert to a
    // TN_MANAGER_ROUTINE function pointer.
    static Seen* seen = nullptr;
    Seen local;
    seen = &local;
    const TN_MANAGER_ROUTINE record = [](void* payload) -> DWORD {
        std::array<std::uint8_t, TN_MANAGER_PAYLOAD_SIZE> copy;
        std::memcpy(copy.data(), payload, copy.size());
        std::lock_guard guard(seen->lock);
        seen->payloads.push_back(copy);
        return 0;
    };

    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The bytes follow i*7+1 truncated to 8 bits, so each byte can be checked by index. The
        // 600 bytes are more than one payload holds.
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    {
        CTarnixManager manager;
        // One worker runs items in queueing order, so payloads[2] holds the data. With two
        // packets, the third Queue may wait until the first item's packet is freed.
        ASSERT_EQ(manager.Create(1, 2, nullptr), ERROR_SUCCESS);
        // Null data on two fresh packets: their zeros.
        ASSERT_EQ(manager.Queue(record, nullptr, 600), ERROR_SUCCESS);
        ASSERT_EQ(manager.Queue(record, nullptr, 600), ERROR_SUCCESS);
        ASSERT_EQ(manager.Queue(record, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
        std::fill(data.begin(), data.end(), 0xEE);  // the caller may reuse its block at once
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard guard(local.lock);
            return local.payloads.size() == 3;
        }));
    }
    // Checked after the pool's scope, once its destructor has ended the worker and payloads is no
    // longer written.
    const std::array<std::uint8_t, TN_MANAGER_PAYLOAD_SIZE> zeros{};
    EXPECT_EQ(local.payloads[0], zeros);
    EXPECT_EQ(local.payloads[1], zeros);
    // The copy stops at 512 bytes, the payload size.
    for (std::size_t i = 0; i < TN_MANAGER_PAYLOAD_SIZE; ++i) {
        ASSERT_EQ(local.payloads[2][i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    }
    // Cleared so that the static pointer does not outlive local.
    seen = nullptr;
}

TEST(Manager, QueueRefusesANullRoutineAndAPoolThatIsNotRunning) {
    TraceCapture capture;
    CTarnixManager manager;
    const TN_MANAGER_ROUTINE nothing = [](void*) -> DWORD { return 0; };
    // Before Create m_Running is still false, so Queue refuses.
    EXPECT_EQ(manager.Queue(nothing, nullptr, 0), ERROR_INVALID_STATE);  // before Create
    EXPECT_EQ(manager.TryQueue(nothing, nullptr, 0), ERROR_INVALID_STATE);
    // TryQueue traces its refusal as an error, and the line starts with the refusal's code.
    EXPECT_TRUE(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixManager::TryQueue ("));
    EXPECT_TRUE(AnyLineContains(capture, "5023 Queue( 0x"));

    ASSERT_EQ(manager.Create(1, 2, nullptr), ERROR_SUCCESS);
    // A null routine is refused before the running check is made.
    EXPECT_EQ(manager.Queue(nullptr, nullptr, 0), ERROR_INVALID_ADDRESS);
    // A second Create is refused even after a successful first one.
    EXPECT_EQ(manager.Create(1, 2, nullptr), ERROR_INVALID_STATE);
    EXPECT_EQ(manager.Stop(), ERROR_SUCCESS);
    EXPECT_EQ(manager.Queue(nothing, nullptr, 0), ERROR_INVALID_STATE);
    // Free of null is refused and traced as an error, as checked next.
    EXPECT_EQ(manager.Free(nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixManager::Free ("));
}

TEST(Manager, AFailingRoutineIsTraced) {
    TraceCapture capture;
    std::atomic<int> ran{0};
    // static, so the captureless routine can reach it.
    static std::atomic<int>* counter = nullptr;
    counter = &ran;
    {
        // The scope ends the pool and its worker, so the trace written after the routine returns
        // is captured before the checks below.
        CTarnixManager manager;
        ASSERT_EQ(manager.Create(1, 2, nullptr), ERROR_SUCCESS);
        // The first call returns 0 + 5, a nonzero result that RunEntry traces as "pPacket->Call()
        // 5".
        ASSERT_EQ(manager.Queue([](void*) -> DWORD { return counter->fetch_add(1) + 5; }, nullptr, 0),
                  ERROR_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
    }
    EXPECT_TRUE(AnyLineContains(capture, "*** CTarnixCoreOld::CTarnixManager::ThreadCall ("));
    EXPECT_TRUE(AnyLineContains(capture, ") pPacket->Call() 5\n\r\n"));
    counter = nullptr;
}

TEST(Manager, StopOnAPoolNeverCreatedAndASecondStopOnlyTrace) {
    TraceCapture capture(TN_TRACE_INFO);
    CTarnixManager never;
    // A pool never created has both counts at zero, so Stop returns at once.
    EXPECT_EQ(never.Stop(), ERROR_SUCCESS);
    EXPECT_TRUE(AnyLineContains(capture, "    CTarnixCoreOld::CTarnixManager::Stop Object was not initialized\r\n"));

    CTarnixManager manager;
    ASSERT_EQ(manager.Create(2, 4, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(manager.Stop(), ERROR_SUCCESS);
    // The second Stop finds m_Running already cleared.
    EXPECT_EQ(manager.Stop(), ERROR_SUCCESS);
    EXPECT_TRUE(
        AnyLineContains(capture, "    CTarnixCoreOld::CTarnixManager::Stop Manager is in non-working state\r\n"));
}

// Idle workers sleep 5000 ms per wait; Stop must wake them rather than wait
// that out.
TEST(Manager, StopWakesIdleWorkers) {
    CTarnixManager manager;
    ASSERT_EQ(manager.Create(16, 16, nullptr), ERROR_SUCCESS);
    // All 16 workers are asleep on the busy queue, so each would otherwise sleep out kIdleWaitMs.
    ASSERT_TRUE(WaitUntil([&] { return manager.IdleWorkers() == 16; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.Stop(), ERROR_SUCCESS);
    // The limit of 2500 ms is half the 5000 ms idle wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
}

TEST(Manager, ItemsLeftAtStopRunOnceInTheStoppingThreadAfterTheWorkersEnd) {
    TraceCapture capture(TN_TRACE_INFO);
    Gate gate;
    Tally tally(4);
    CTarnixManager manager;
    // The one worker is held by the gate item, so the four tally items stay in the busy queue
    // until Stop.
    ASSERT_EQ(manager.Create(1, 8, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(gate.Queue(manager), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return gate.started.load() == 1; }));
    for (std::size_t i = 0; i < tally.runs.size(); ++i) {
        ASSERT_EQ(tally.Queue(manager, i), ERROR_SUCCESS);
    }

    std::thread::id stopper;
    std::thread stopping([&] {
        stopper = std::this_thread::get_id();
        EXPECT_EQ(manager.Stop(), ERROR_SUCCESS);
    });
    // Stop has cleared the running flag once it waits for the worker.
    ASSERT_TRUE(WaitUntil([&] { return AnyLineContains(capture, "m_pThread[ 0 ]->TimeWait( 10000 )"); }));
    // Refused, so gate.finished stays at 1.
    EXPECT_EQ(gate.Queue(manager), ERROR_INVALID_STATE);
    // The worker finishes its item, finds m_Running cleared and ends; Stop then runs the four
    // tally items.
    gate.Open();
    stopping.join();

    EXPECT_EQ(gate.finished.load(), 1);
    for (std::size_t i = 0; i < tally.runs.size(); ++i) {
        EXPECT_EQ(tally.runs[i].load(), 1) << i;
        // Every tally item ran in the stopping thread, not on the worker.
        EXPECT_EQ(tally.runner[i], stopper) << i;
    }
    EXPECT_TRUE(AnyLineContains(capture, "--- CTarnixCoreOld::CTarnixManager::Stop\r\n"));
}

// Producers race Stop: every item that Queue accepted runs exactly once,
// every refused one never runs, and producers waiting for a packet are
// released with a refusal.
TEST(Manager, EveryAcceptedItemRunsExactlyOnceAcrossStopUnderLoad) {
    constexpr int kRounds = 4;
    constexpr int kProducers = 4;
    constexpr std::size_t kPerProducer = 4000;
    for (int round = 0; round < kRounds; ++round) {
        Tally tally(kProducers * kPerProducer);
        // Filled with 1, which no call here returns, so an item its producer never tried reads as
        // 1.
        std::vector<std::vector<DWORD>> results(kProducers, std::vector<DWORD>(kPerProducer, 1));
        auto manager = std::make_unique<CTarnixManager>();
        ASSERT_EQ(manager->Create(4, 8, nullptr), ERROR_SUCCESS);
        std::atomic<int> accepted{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (std::size_t i = 0; i < kPerProducer; ++i) {
                    const DWORD result = tally.Queue(*manager, p * kPerProducer + i);
                    results[p][i] = result;
                    if (result != ERROR_SUCCESS) {
                        // A producer stops at its first refusal, so its later items are never
                        // queued.
                        return;
                    }
                    accepted.fetch_add(1);
                }
            });
        }
        // Stop comes while producers are still queueing. Example: round 0 waits for 500 accepted
        // items, round 3 for 2000.
        ASSERT_TRUE(WaitUntil([&] { return accepted.load() >= 500 * (round + 1); }));
        EXPECT_EQ(manager->Stop(), ERROR_SUCCESS);
        for (std::thread& producer : producers) {
            producer.join();
        }
        // The pool is destroyed before the checks; tally, declared earlier, outlives it.
        manager.reset();

        for (int p = 0; p < kProducers; ++p) {
            for (std::size_t i = 0; i < kPerProducer; ++i) {
                const int runs = tally.runs[p * kPerProducer + i].load();
                const DWORD result = results[p][i];
                if (result == ERROR_SUCCESS) {
                    ASSERT_EQ(runs, 1) << "round " << round << " producer " << p << " item " << i;
                } else {
                    ASSERT_EQ(runs, 0) << "round " << round << " producer " << p << " item " << i;
                    // Either refused by Stop or never tried.
                    ASSERT_TRUE(result == ERROR_INVALID_STATE || result == 1u) << result;
                }
            }
        }
    }
}

TEST(Manager, WorkersRunOnTheGivenAffinity) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof(process), &process), 0);
    int firstCpu = 0;
    // Finds the lowest CPU this process may use, within the 64 bits of a mask.
    while (firstCpu < 64 && !CPU_ISSET(firstCpu, &process)) {
        ++firstCpu;
    }
    ASSERT_LT(firstCpu, 64);
    GROUP_AFFINITY affinity{};
    affinity.Mask = KAFFINITY{1} << firstCpu;

    // static, so the captureless routine can write them.
    static cpu_set_t seen;
    static std::atomic<int> ran{0};
    // Reset so that a repeated run in the same process starts from 0.
    ran = 0;
    {
        CTarnixManager manager;
        ASSERT_EQ(manager.Create(2, 2, &affinity), ERROR_SUCCESS);
        ASSERT_EQ(manager.Queue(
                      [](void*) -> DWORD {
                          // With pid 0, sched_getaffinity reads the mask of the calling thread,
                          // here the worker running the item.
                          sched_getaffinity(0, sizeof(seen), &seen);
                          ran = 1;
                          return 0;
                      },
                      nullptr, 0),
                  ERROR_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
    }
    // The worker may run on exactly one CPU, the one given.
    EXPECT_EQ(CPU_COUNT(&seen), 1);
    EXPECT_TRUE(CPU_ISSET(firstCpu, &seen));
}

}  // namespace
