/*
 * Checks the cache library against the contract in its header: bad arguments refused with 87,
 * requests passed unchanged to the matching device callback, each accepted request's routine run
 * exactly once, flush and destroy waiting for held completions, and routines free to issue new
 * requests. FakeDevice records every callback and, by its Answer, completes at once, holds the
 * completion for its worker thread, or fails. Tests read its Calls() only after destroy, when
 * nothing can still be in flight. Outcome and Record capture what each routine saw.
 */
#include "compat/qmcache/qmcache.h"

#include "compat/win32/win32_errors.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/thread_state.h"

namespace {

// Returned for Answer::Fail; the tests only need it to differ from 0, 259 and 997.
constexpr std::uint32_t kDeviceFailure = 0xC00000EF;
constexpr std::uint32_t kDeviceStatus = 0x1234;  // reported through the routine, passed on unchanged

// How the fake device answers a request.
enum class Answer {
    Sync,        // routine called inside the callback, result 0
    Pending259,  // result 259, routine called later on the device's thread
    Pending997,  // result 997, the same
    DoneLate,    // result 0, yet the routine runs later on the device's thread
    Fail,        // failure result, routine never called
};

// The result the device callback returns for an answer; the tests also expect the cache to hand
// this same value back from QMCache_Read and QMCache_Write. The trailing return only covers values
// outside the enum.
std::uint32_t ResultOf(Answer answer) {
    switch (answer) {
    case Answer::Sync:
    case Answer::DoneLate:
        return ERROR_SUCCESS;
    case Answer::Pending259:
        return ERROR_QM_PENDING;
    case Answer::Pending997:
        return ERROR_IO_PENDING;
    case Answer::Fail:
        return kDeviceFailure;
    }
    return kDeviceFailure;
}

std::string NameOf(const testing::TestParamInfo<Answer>& info) {
    // Indexed by the enum's integer value, so the order must match the declaration of Answer; the
    // strings become the test name suffixes.
    static const char* const names[] = {"Sync", "Pending259", "Pending997", "DoneLate", "Fail"};
    return names[static_cast<int>(info.param)];
}

// A block device that records what the cache asks of it and completes
// asynchronous requests on its own thread, in random order, once open.
class FakeDevice {
public:
    struct Call {
        bool write;
        std::uint64_t lba;
        std::uint64_t sectors;
        void* buffer;
        std::uint32_t bytes;
    };

    // With `open` false the worker holds every completion until Open() is called; the answer can
    // be changed later with SetAnswer.
    explicit FakeDevice(Answer answer, bool open = true) : answer_(answer), open_(open) {}

    // Setting open_ together with stopping_ lets the worker deliver every completion still held
    // before it exits, so no accepted request is left without its routine; join waits for that.
    ~FakeDevice() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            open_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    static std::uint32_t Read(void* device, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                              std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context) {
        return static_cast<FakeDevice*>(device)->Serve({false, lba, sectors, buffer, bytes}, routine, context);
    }

    static std::uint32_t Write(void* device, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                               std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context) {
        return static_cast<FakeDevice*>(device)->Serve({true, lba, sectors, buffer, bytes}, routine, context);
    }

    void SetAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }

    // Lets held completions run.
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }

    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::size_t Held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    struct Completion {
        QMCACHE_COMPLETION_ROUTINE routine;
        void* context;
        std::uint32_t bytes;
    };

    // Records the call and reads the answer under one lock, so each call sees one answer. Every
    // answer but Sync and Fail queues the completion before the result is returned, so the worker
    // may run the routine even before Serve returns. Sync calls the routine outside the lock, so
    // the routine may issue a request that re-enters Serve.
    std::uint32_t Serve(const Call& call, QMCACHE_COMPLETION_ROUTINE routine, void* context) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            answer = answer_;
            if (answer != Answer::Sync && answer != Answer::Fail) {
                held_.push_back({routine, context, call.bytes});
            }
        }
        if (answer == Answer::Sync) {
            routine(context, call.bytes, kDeviceStatus);
        } else {
            wake_.notify_all();
        }
        return ResultOf(answer);
    }

    void Run() {
        // Fixed seed: the out-of-order completion sequence is the same on every run.
        std::minstd_rand random(7);
        std::unique_lock lock(mutex_);
        for (;;) {
            // Wakes to stop or, once open, to deliver; while closed, held completions stay queued.
            wake_.wait(lock, [&] { return stopping_ || (open_ && !held_.empty()); });
            // Only reached with nothing held when stopping_ is set, since otherwise the predicate
            // needs a held completion.
            if (held_.empty()) {
                return;
            }
            const auto pick = held_.begin() + static_cast<std::ptrdiff_t>(random() % held_.size());
            const Completion completion = *pick;
            held_.erase(pick);
            // The lock is released around the routine so that a routine issuing a new request can
            // call Serve, which takes the same mutex, without deadlock.
            lock.unlock();
            completion.routine(completion.context, completion.bytes, kDeviceStatus);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Answer answer_;
    bool open_;
    bool stopping_ = false;
    std::vector<Call> calls_;
    std::deque<Completion> held_;
    // Declared last, so the worker starts only after every member that Run uses is initialized.
    std::thread worker_{[this] { Run(); }};
};

// What the cache reported to one request's routine.
struct Outcome {
    // Record stores bytes and status before incrementing calls, so a reader that sees calls at 1
    // also sees that call's values.
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> bytes{0};
    std::atomic<std::uint32_t> status{0};
};

void Record(void* context, std::uint32_t bytes, std::uint32_t status) {
    auto* outcome = static_cast<Outcome*>(context);
    outcome->bytes = bytes;
    outcome->status = status;
    ++outcome->calls;
}

using Transfer = std::uint32_t (*)(QMCACHE_HANDLE, std::uint64_t, std::uint32_t, void*, std::uint32_t,
                                   std::uint8_t, QMCACHE_COMPLETION_ROUTINE, void*);

// Creates a cache with 512-byte sectors over `device`; a failed create shows as a test failure and
// the handle is still returned.
QMCACHE_HANDLE CreateCache(FakeDevice& device) {
    QMCACHE_HANDLE handle = nullptr;
    EXPECT_EQ(QMCache_Create(&handle, 3, 0, 1, 512, 5000, 0x12000, 256, &device, &FakeDevice::Read,
                             &FakeDevice::Write, 0),
              0);
    EXPECT_NE(handle, nullptr);
    return handle;
}

TEST(QmCacheCreate, RefusesBadArgumentsAndLeavesNoHandle) {
    FakeDevice device(Answer::Sync);
    struct Case {
        const char* name;
        std::uint32_t sectorSize;
        QMCACHE_DEVICE_CALLBACK read;
        QMCACHE_DEVICE_CALLBACK write;
    } const cases[] = {
        {"sector size 4096", 4096, &FakeDevice::Read, &FakeDevice::Write},
        {"sector size 0", 0, &FakeDevice::Read, &FakeDevice::Write},
        {"no read callback", 512, nullptr, &FakeDevice::Write},
        {"no write callback", 512, &FakeDevice::Read, nullptr},
    };
    for (const Case& c : cases) {
        // The handle starts non-null so the test can tell that a refused create writes null into
        // it rather than leaving it as it was.
        int placeholder = 0;
        QMCACHE_HANDLE handle = &placeholder;
        EXPECT_EQ(QMCache_Create(&handle, 3, 64, 16, c.sectorSize, 5000, 0, 0, &device, c.read, c.write, 0), 87)
            << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
    }
    EXPECT_EQ(QMCache_Create(nullptr, 3, 64, 16, 512, 5000, 0, 0, &device, &FakeDevice::Read, &FakeDevice::Write, 0),
              87);
}

TEST(QmCacheTransfer, RefusesBadArgumentsWithoutDeviceCallOrRoutine) {
    FakeDevice device(Answer::Sync);
    QMCACHE_HANDLE cache = CreateCache(device);
    std::array<std::uint8_t, 1024> buffer{};
    Outcome outcome;
    struct Case {
        const char* name;
        QMCACHE_HANDLE handle;
        std::uint32_t sectors;
        void* buffer;
        std::uint32_t bytes;
        QMCACHE_COMPLETION_ROUTINE routine;
    } const cases[] = {
        {"null handle", nullptr, 2, buffer.data(), 1024, &Record},
        {"null buffer", cache, 2, nullptr, 1024, &Record},
        {"zero sectors", cache, 0, buffer.data(), 0, &Record},
        {"bytes below the sectors", cache, 2, buffer.data(), 1000, &Record},
        {"bytes above the sectors", cache, 1, buffer.data(), 1024, &Record},
        {"sectors beyond a 32-bit byte count", cache, 0x800000, buffer.data(), 0, &Record},
        {"null routine", cache, 2, buffer.data(), 1024, nullptr},
    };
    // Every case goes to both QMCache_Read and QMCache_Write. The 0x800000-sector case passes
    // bytes 0 because 0x800000 x 512 = 2^32, which is 0 in 32 bits, so a byte count multiplied in
    // 32 bits would match it.
    for (const Transfer transfer : {&QMCache_Read, &QMCache_Write}) {
        for (const Case& c : cases) {
            EXPECT_EQ(transfer(c.handle, 8, c.sectors, c.buffer, c.bytes, 0, c.routine, &outcome), 87u) << c.name;
        }
    }
    // No refused request may reach the device or the routine.
    EXPECT_TRUE(device.Calls().empty());
    EXPECT_EQ(outcome.calls, 0);

    EXPECT_EQ(QMCache_Prefetch_Read(nullptr, 0, 8), 87u);
    EXPECT_EQ(QMCache_FlushAllData(nullptr, 1), 87u);
    // A null handle is ignored; the real cache is destroyed next.
    QMCache_Destroy(nullptr);
    QMCache_Destroy(cache);
}

class QmCacheAnswer : public testing::TestWithParam<Answer> {};

TEST_P(QmCacheAnswer, ForwardsToTheRightCallbackAndCompletesExactlyOnce) {
    FakeDevice device(GetParam());
    QMCACHE_HANDLE cache = CreateCache(device);
    std::array<std::uint8_t, 4096> readBuffer{}, writeBuffer{};
    Outcome read, write;

    // The cache must hand back the device's result unchanged for every answer, the failure code
    // included.
    EXPECT_EQ(QMCache_Read(cache, 100, 8, readBuffer.data(), 4096, 0, &Record, &read), ResultOf(GetParam()));
    EXPECT_EQ(QMCache_Write(cache, 200, 2, writeBuffer.data(), 1024, 0, &Record, &write), ResultOf(GetParam()));
    // Prefetch returns 0 and, as checked below, reaches no device callback.
    EXPECT_EQ(QMCache_Prefetch_Read(cache, 300, 64), 0u);
    // The device is open, so its worker delivers held completions and destroy waits for them;
    // calls and outcomes are final below.
    QMCache_Destroy(cache);

    const std::vector<FakeDevice::Call> calls = device.Calls();
    ASSERT_EQ(calls.size(), 2u) << "a prefetch hint reaches no device";
    EXPECT_FALSE(calls[0].write);
    EXPECT_EQ(calls[0].lba, 100u);
    EXPECT_EQ(calls[0].sectors, 8u);
    EXPECT_EQ(calls[0].buffer, readBuffer.data());
    EXPECT_EQ(calls[0].bytes, 4096u);
    EXPECT_TRUE(calls[1].write);
    EXPECT_EQ(calls[1].lba, 200u);
    EXPECT_EQ(calls[1].sectors, 2u);
    EXPECT_EQ(calls[1].buffer, writeBuffer.data());
    EXPECT_EQ(calls[1].bytes, 1024u);

    // With Fail the device never runs the routine, so neither routine may run; for the other
    // answers bytes and status must pass through unchanged.
    const int expectedCalls = GetParam() == Answer::Fail ? 0 : 1;
    EXPECT_EQ(read.calls, expectedCalls);
    EXPECT_EQ(write.calls, expectedCalls);
    if (expectedCalls == 1) {
        EXPECT_EQ(read.bytes, 4096u);
        EXPECT_EQ(read.status, kDeviceStatus);
        EXPECT_EQ(write.bytes, 1024u);
        EXPECT_EQ(write.status, kDeviceStatus);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceAnswers, QmCacheAnswer,
                         testing::Values(Answer::Sync, Answer::Pending259, Answer::Pending997, Answer::DoneLate,
                                         Answer::Fail),
                         NameOf);

// Flush and destroy must not return while the device still holds a request.
// The device stays closed for a moment after the waiter starts, giving a
// waiter that returns early the chance to be caught.
class QmCacheWaiter : public testing::TestWithParam<Answer> {
protected:
    static constexpr int kRequests = 8;

    // Issues requests (writes, or reads and writes) that the device holds,
    // runs `waiter` on another thread and returns the number of routines
    // that had run when it returned.
    int CompletedWhenWaiterReturned(bool withReads, void (*waiter)(QMCACHE_HANDLE)) {
        // device_ was built closed, so every request below stays held until Open.
        cache_ = CreateCache(device_);
        std::array<std::uint8_t, 512> buffer{};
        for (int i = 0; i < kRequests; ++i) {
            // With reads, even i are reads: four reads and four writes at LBAs 0 to 7; otherwise
            // all eight are writes.
            const Transfer transfer = withReads && i % 2 == 0 ? &QMCache_Read : &QMCache_Write;
            EXPECT_EQ(transfer(cache_, i, 1, buffer.data(), 512, 0, &Count, &completed_), ResultOf(GetParam()));
        }
        // Every answer in this suite queues its completion, so all kRequests are held and none has
        // completed yet.
        EXPECT_EQ(device_.Held(), std::size_t{kRequests});
        int seen = -1;
        bool waits = false;
        std::thread thread = StartBlocking(
            [&] {
                waiter(cache_);
                // seen is written only on the waiter thread and read after join, so a plain int is
                // enough.
                seen = completed_;
            },
            &waits);
        EXPECT_TRUE(waits) << "the waiter waits for the held requests";
        // Opening releases the completions; a waiter that returned before them would record fewer
        // than kRequests.
        device_.Open();
        thread.join();
        return seen;
    }

    static void Count(void* context, std::uint32_t, std::uint32_t) { ++*static_cast<std::atomic<int>*>(context); }

    FakeDevice device_{GetParam(), false};  // outlives the cache
    QMCACHE_HANDLE cache_ = nullptr;
    std::atomic<int> completed_{0};
};

TEST_P(QmCacheWaiter, FlushReturnsOnlyAfterEveryAcceptedWriteCompleted) {
    // A flush covers writes only, so all kRequests are writes here.
    const int seen = CompletedWhenWaiterReturned(false, [](QMCACHE_HANDLE cache) {
        EXPECT_EQ(QMCache_FlushAllData(cache, 1), 0u);
    });
    EXPECT_EQ(seen, kRequests);
    QMCache_Destroy(cache_);
}

TEST_P(QmCacheWaiter, DestroyWaitsForRequestsInFlightAndNeverCallsBackAfter) {
    // Destroy itself is the waiter; reads are included because it waits for every request, not
    // only writes.
    const int seen = CompletedWhenWaiterReturned(true, &QMCache_Destroy);
    EXPECT_EQ(seen, kRequests);
    EXPECT_EQ(completed_, kRequests);  // the device is gone now: nothing can arrive later
}

// Only answers that hold completions fit: Sync completes inside the call and Fail never completes,
// so neither leaves anything to wait for.
INSTANTIATE_TEST_SUITE_P(HeldCompletions, QmCacheWaiter,
                         testing::Values(Answer::Pending259, Answer::Pending997, Answer::DoneLate), NameOf);

// A routine that issues the next write of a chain through the same cache:
// it deadlocks if the cache calls routines with a lock held.
struct Chain {
    QMCACHE_HANDLE cache;
    std::array<std::uint8_t, 512> buffer{};
    // Writes still to issue, the first included; set to 5 below, so five writes run in all.
    std::atomic<int> remaining;
    std::atomic<int> completed{0};

    // Counts the completion, then issues the next write from inside the routine; with Sync this
    // nests inside the device callback of the previous write. With remaining 5 the routines see it
    // fall to 4, 3, 2, 1, 0; the one seeing 0 issues nothing, so completed ends at 5.
    static void Next(void* context, std::uint32_t, std::uint32_t) {
        auto* chain = static_cast<Chain*>(context);
        ++chain->completed;
        if (--chain->remaining > 0) {
            const std::uint32_t result = QMCache_Write(chain->cache, 0, 1, chain->buffer.data(), 512, 0, &Next, chain);
            // Accepts 0 or 259 only, which is why the test below uses no answer returning 997 or a
            // failure.
            EXPECT_TRUE(result == 0 || result == 259) << result;
        }
    }
};

TEST(QmCacheReentry, RoutinesMayIssueRequestsOnTheSameCache) {
    for (const Answer answer : {Answer::Sync, Answer::Pending259, Answer::DoneLate}) {
        FakeDevice device(answer);
        Chain chain{CreateCache(device), {}, 5};
        EXPECT_EQ(QMCache_Write(chain.cache, 0, 1, chain.buffer.data(), 512, 0, &Chain::Next, &chain),
                  ResultOf(answer));
        // Each routine issues the next write before its own request ends, so
        // destroy sees the chain in flight until its last link.
        QMCache_Destroy(chain.cache);
        EXPECT_EQ(chain.completed, 5);
    }
}

// Several threads write through one cache while the device completes out of
// order; after each thread's flush every write it issued has completed.
TEST(QmCacheStress, FlushCoversEachThreadsWritesUnderConcurrentLoad) {
    // Each thread issues 25 batches of 16, 400 requests at LBAs 0 to 399; every third one (i % 3
    // == 0) is a read.
    constexpr int kThreads = 4;
    constexpr int kBatches = 25;
    constexpr int kBatch = 16;
    FakeDevice device(Answer::Pending259);
    QMCACHE_HANDLE cache = CreateCache(device);
    // One Outcome array per thread, each element at a fixed address for as long as routines may
    // write into it.
    std::vector<std::unique_ptr<Outcome[]>> outcomes;
    for (int t = 0; t < kThreads; ++t) {
        outcomes.push_back(std::make_unique<Outcome[]>(kBatches * kBatch));
    }
    std::atomic<int> lateWrites{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::array<std::uint8_t, 512> buffer{};
            Outcome* mine = outcomes[t].get();
            for (int b = 0; b < kBatches; ++b) {
                for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
                    const Transfer transfer = i % 3 == 0 ? &QMCache_Read : &QMCache_Write;
                    const std::uint32_t result = transfer(cache, i, 1, buffer.data(), 512, 0, &Record, &mine[i]);
                    EXPECT_TRUE(result == 0 || result == 259) << result;
                }
                // The flush must cover this thread's writes so far even while other threads keep
                // adding writes.
                EXPECT_EQ(QMCache_FlushAllData(cache, 1), 0u);
                for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
                    // Only writes are checked after a flush; a read may still be pending here and
                    // is checked after destroy.
                    if (i % 3 != 0 && mine[i].calls != 1) {
                        ++lateWrites;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Destroy waits for reads still in flight, so every Outcome is final below.
    QMCache_Destroy(cache);

    EXPECT_EQ(lateWrites, 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kBatches * kBatch; ++i) {
            ASSERT_EQ(outcomes[t][i].calls, 1) << "thread " << t << " request " << i;
        }
    }
}

}  // namespace
