// Platform layer costs: suppressed trace lines, an uncontended critical
// section, and the request-worker pool's throughput against a plain
// mutex/condition-variable queue with the same number of workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/platform/request_worker_pool.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/trace.h"

namespace {

using CTarnixCoreOld::CTarnixCritical;
using CTarnixCoreOld::CTarnixManager;

// The core's per-block work item is this large.
constexpr std::uint32_t kItemBytes = 272;
// Each timed iteration queues this many items and then waits until every one of them has run, so a
// result covers queueing, handing off and running the whole batch.
constexpr int kBatch = 10000;

// ---- trace --------------------------------------------------------------

void BM_TraceSuppressedLine(benchmark::State& state) {
    // With the set at errors only, the INFO line below is filtered out, so the loop times the
    // level check and the argument passing of a trace that prints nothing.
    g_TnTraceSet.store(TN_TRACE_ERROR);
    std::uint32_t value = 0;
    for (auto _ : state) {
        TnTrace(TN_TRACE_INFO, g_TnTraceMask, "    CTarnixCoreOld::Bench::Line %u, %s\r\n", value++, "text");
    }
}
BENCHMARK(BM_TraceSuppressedLine);

// Kept out of line so the entry and return trace macros stay in a real call instead of being
// folded into the benchmark loop.
__attribute__((noinline)) DWORD TracedMethod(std::uint32_t a, const void* b) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Bench::TracedMethod", "%u, 0x%p", a, b);
    benchmark::DoNotOptimize(a);
    TN_RETURN(ERROR_SUCCESS);
}

void BM_TraceSuppressedEntryLeave(benchmark::State& state) {
    g_TnTraceSet.store(TN_TRACE_ERROR);
    std::uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TracedMethod(value++, &value));
    }
}
BENCHMARK(BM_TraceSuppressedEntryLeave);

// ---- critical section ------------------------------------------------------

void BM_CriticalEnterLeave(benchmark::State& state) {
    CTarnixCritical critical;
    if (critical.Create() != ERROR_SUCCESS) {
        state.SkipWithError("CTarnixCritical::Create failed");
        return;
    }
    // ClobberMemory acts as a compiler barrier inside the section, so the compiler cannot drop or
    // merge the otherwise empty Enter/Leave pair.
    for (auto _ : state) {
        critical.Enter();
        benchmark::ClobberMemory();
        critical.Leave();
    }
}
BENCHMARK(BM_CriticalEnterLeave);

void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

// ---- request-worker pool ---------------------------------------------------

// Counts a batch of items down; the producer waits for zero.
class BatchDone {
public:
    // Must be called before the first item of a batch is queued; an item finishing earlier would
    // count down from the previous batch's zero.
    void Arm(int items) { m_Remaining.store(items, std::memory_order_relaxed); }
    void ItemDone() {
        // fetch_sub returns the old value, so exactly one caller, the one that saw 1, takes the
        // count to zero and wakes the producer.
        if (m_Remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            m_Remaining.notify_one();
        }
    }
    void Wait() {
        // wait returns once the count differs from `left`, which need not be zero yet, so the loop
        // reloads and waits again until it reads zero.
        for (int left = m_Remaining.load(std::memory_order_acquire); left != 0;
             left = m_Remaining.load(std::memory_order_acquire)) {
            m_Remaining.wait(left, std::memory_order_acquire);
        }
    }

private:
    std::atomic<int> m_Remaining{0};
};

struct ItemArgs {
    BatchDone* done;
    // The pointer sits at offset 0 and the filler pads the struct to kItemBytes, so each queued
    // item copies as much as a core work item.
    std::uint8_t filler[kItemBytes - sizeof(BatchDone*)];
};
static_assert(sizeof(ItemArgs) == kItemBytes);

// Reads the BatchDone pointer back from the first bytes of the payload copy; memcpy makes no
// assumption about the payload's alignment.
DWORD RunItem(void* payload) {
    BatchDone* done;
    std::memcpy(&done, payload, sizeof(done));
    done->ItemDone();
    return ERROR_SUCCESS;
}

// Baseline: one mutex, two condition variables and a bounded deque of
// copied items, drained by plain threads.
class PlainPool {
public:
    PlainPool(int threads, std::size_t capacity) : m_Capacity(capacity) {
        for (int i = 0; i < threads; ++i) {
            m_Workers.emplace_back([this] { Work(); });
        }
    }
    ~PlainPool() {
        {
            std::lock_guard guard(m_Lock);
            m_Stopping = true;
        }
        m_NotEmpty.notify_all();
        for (std::thread& worker : m_Workers) {
            worker.join();
        }
    }

    // Copies `length` bytes into the fixed TN_MANAGER_PAYLOAD_SIZE buffer, then blocks while the
    // deque already holds m_Capacity items.
    void Queue(TN_MANAGER_ROUTINE routine, const void* data, std::uint32_t length) {
        Item item;
        item.routine = routine;
        std::memcpy(item.payload, data, length);
        {
            std::unique_lock lock(m_Lock);
            m_NotFull.wait(lock, [this] { return m_Items.size() < m_Capacity; });
            m_Items.push_back(item);
        }
        // Notified after the lock is released, so the woken worker does not block again on m_Lock.
        m_NotEmpty.notify_one();
    }

private:
    struct Item {
        TN_MANAGER_ROUTINE routine;
        std::uint8_t payload[TN_MANAGER_PAYLOAD_SIZE];
    };

    void Work() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_Lock);
                m_NotEmpty.wait(lock, [this] { return m_Stopping || !m_Items.empty(); });
                // A worker only exits once the deque is empty, so items queued before shutdown
                // still run.
                if (m_Items.empty()) {
                    return;
                }
                item = m_Items.front();
                m_Items.pop_front();
            }
            // Popping freed one slot, so one producer waiting in Queue can go on.
            m_NotFull.notify_one();
            item.routine(item.payload);
        }
    }

    const std::size_t m_Capacity;
    std::mutex m_Lock;
    std::condition_variable m_NotEmpty;
    std::condition_variable m_NotFull;
    std::deque<Item> m_Items;
    bool m_Stopping = false;
    std::vector<std::thread> m_Workers;
};

template <class QueueItem>
void RunBatches(benchmark::State& state, QueueItem queueItem) {
    BatchDone done;
    // Every item of a batch is queued from this one ItemArgs, so all of them count down the same
    // BatchDone.
    ItemArgs args{};
    args.done = &done;
    for (auto _ : state) {
        done.Arm(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            queueItem(&args);
        }
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ManagerItems(benchmark::State& state) {
    g_TnTraceSet.store(TN_TRACE_ERROR);
    CTarnixManager manager;
    // The argument gives the worker count, 2 or 16, matching the plain pool run with the same
    // argument.
    if (manager.Create(static_cast<DWORD>(state.range(0)), CTarnixManager::kMaxPackets, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("CTarnixManager::Create failed");
        return;
    }
    RunBatches(state, [&manager](const ItemArgs* args) { manager.Queue(&RunItem, args, sizeof(*args)); });
}
BENCHMARK(BM_ManagerItems)->Arg(2)->Arg(16)->UseRealTime();

void BM_PlainQueueItems(benchmark::State& state) {
    // Bounded by kMaxPackets, the same figure passed to the manager, so both queues hold at most
    // that many pending items.
    PlainPool pool(static_cast<int>(state.range(0)), CTarnixManager::kMaxPackets);
    RunBatches(state, [&pool](const ItemArgs* args) { pool.Queue(&RunItem, args, sizeof(*args)); });
}
BENCHMARK(BM_PlainQueueItems)->Arg(2)->Arg(16)->UseRealTime();

}  // namespace
