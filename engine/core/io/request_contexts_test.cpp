/*
 * Exercises the request pool and its helpers through their public calls: the block range check
 * near the top of the 64-bit range, every pooled context in flight at once with its references
 * dropped on four threads, the first-failure status, the slow-request report driven by a
 * hand-moved clock, the reset of statistics when a context is reused, and the notice given when
 * many requests are pending. Callbacks land in a Recorder, and trace lines are read back through
 * TraceCapture.
 */
#include "engine/core/io/request_contexts.h"

#include <gtest/gtest.h>

#include "engine/platform/trace_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace CTarnixCoreOld {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BlockRange, FitsOnlyInsideTheLUAndNeverWraps) {
    struct Case {
        std::uint64_t lba;
        std::uint64_t blocks;
        std::uint64_t size;
        bool fits;
    };
    // Traced through the check: {kMax, 2, 10} has blocks 2 ≤ 10, but lba must be ≤ 10 − 2 = 8, so
    // it fails without ever forming kMax + 2. {kMax − 254, 256, 1000} needs lba ≤ 744. {0, kMax,
    // kMax} fits exactly, since lba may be at most kMax − kMax = 0.
    const Case cases[] = {
        {0, 1, 10, true},       {9, 1, 10, true},          {10, 1, 10, false},
        {0, 10, 10, true},      {0, 11, 10, false},        {5, 256, 10, false},
        {kMax, 2, 10, false},   // lba + blocks wraps to 1
        {kMax - 254, 256, 1000, false},  // wraps to 1
        {1, kMax, kMax, false}, {0, kMax, kMax, true},     {kMax, 1, kMax, false},
    };
    for (const Case& c : cases) {
        // The message names the failing case, since one loop runs them all.
        EXPECT_EQ(TnBlockRangeFits(c.lba, c.blocks, c.size), c.fits) << c.lba << " + " << c.blocks << " in " << c.size;
    }
}

struct Completion {
    std::uint32_t Lun;
    std::uint64_t Lba;
    std::uint32_t Blocks;
    std::uint32_t Status;
};

// Completions can arrive on any of the four dropping threads at the same moment, so every append
// is made under Mutex.
struct Recorder {
    std::mutex Mutex;
    std::vector<Completion> Seen;
    static void Callback(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                         std::uint32_t status) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(self->Mutex);
        self->Seen.push_back({lun, lba, blocks, status});
    }
};

// Lba is 1000 × i, which differs for every i, so sorting the completions by Lba puts them back in
// i order. Blocks runs from 1 to 256 (i = 255 gives 256, i = 256 gives 1), Lun runs from 0 to 6,
// and Write alternates.
TN_CORE_REQUEST_START StartFor(std::uint32_t i, Recorder* recorder) {
    TN_CORE_REQUEST_START start;
    start.Write = (i % 2) == 0;
    start.Lun = i % 7;
    start.Lba = 1000ull * i;
    start.Blocks = 1 + i % TN_CORE_MAX_REQUEST_BLOCKS;
    start.BlockSize = 4096;
    start.Callback = &Recorder::Callback;
    start.CallbackContext = recorder;
    return start;
}

// Every context of the pool in flight at once, each with work items that
// finish on several threads in any order: the pool bounds the requests, and
// every callback runs exactly once with its own request's values.
TEST(RequestContexts, EveryRequestInFlightCompletesExactlyOnceWithItsOwnValues) {
    CTarnixRequestContexts contexts;
    ASSERT_EQ(contexts.Create(), ERROR_SUCCESS);
    Recorder recorder;
    std::vector<TN_CORE_READ_WRITE_REQUEST*> drops;
    for (std::uint32_t i = 0; i < TN_CORE_REQUEST_CONTEXTS; ++i) {
        TN_CORE_READ_WRITE_REQUEST* request = nullptr;
        // A zero wait never blocks, so each of the 1028 Takes must find a free context straight
        // away.
        ASSERT_EQ(contexts.Take(StartFor(i, &recorder), 0, &request), ERROR_SUCCESS);
        // Each request gets 1 to 4 work-item references. drops gets one entry per reference, the
        // submitter's included, so dropping every entry once brings each request to zero exactly
        // once.
        const std::uint32_t items = 1 + i % 4;
        for (std::uint32_t k = 0; k < items; ++k) {
            CTarnixRequestContexts::Reference(request);
            drops.push_back(request);
        }
        drops.push_back(request);  // the submitter's reference
    }
    TN_CORE_READ_WRITE_REQUEST* extra = nullptr;
    // With every context out, one more Take with no wait reports WAIT_TIMEOUT: the pool bounds the
    // requests in flight.
    EXPECT_EQ(contexts.Take(StartFor(0, &recorder), 0, &extra), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(contexts.Pending(), static_cast<std::int32_t>(TN_CORE_REQUEST_CONTEXTS));

    // The fixed seed mixes the references of different requests but keeps the same drop order from
    // run to run.
    std::shuffle(drops.begin(), drops.end(), std::mt19937(11));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // fetch_add hands each index to exactly one thread. Whichever thread drops a request's
            // last reference runs its callback.
            for (std::size_t i; (i = next.fetch_add(1)) < drops.size();) {
                contexts.Dereference(drops[i]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Every thread has been joined, so all callbacks have returned and Seen can be read without
    // the mutex.
    ASSERT_EQ(recorder.Seen.size(), TN_CORE_REQUEST_CONTEXTS);
    std::sort(recorder.Seen.begin(), recorder.Seen.end(),
              [](const Completion& a, const Completion& b) { return a.Lba < b.Lba; });
    for (std::uint32_t i = 0; i < TN_CORE_REQUEST_CONTEXTS; ++i) {
        const TN_CORE_REQUEST_START expected = StartFor(i, &recorder);
        EXPECT_EQ(recorder.Seen[i].Lba, expected.Lba);
        EXPECT_EQ(recorder.Seen[i].Lun, expected.Lun) << i;
        EXPECT_EQ(recorder.Seen[i].Blocks, expected.Blocks) << i;
        EXPECT_EQ(recorder.Seen[i].Status, ERROR_SUCCESS) << i;
    }
    EXPECT_EQ(contexts.Pending(), 0);
    // The pool is whole again.
    for (std::uint32_t i = 0; i < TN_CORE_REQUEST_CONTEXTS; ++i) {
        TN_CORE_READ_WRITE_REQUEST* request = nullptr;
        // StartFor with a null recorder still sets Recorder::Callback. The callback is therefore
        // cleared before the drop; otherwise the drop would run it with a null context.
        ASSERT_EQ(contexts.Take(StartFor(i, nullptr), 0, &request), ERROR_SUCCESS);
        request->Callback = nullptr;
        contexts.Dereference(request);
    }
}

// The callback reports the first failure any part of the request met.
TEST(RequestContexts, CallbackCarriesTheFirstFailure) {
    struct Case {
        std::vector<DWORD> itemResults;
        DWORD status;
    };
    const Case cases[] = {
        {{ERROR_SUCCESS, ERROR_SUCCESS}, ERROR_SUCCESS},
        {{ERROR_WRITE_FAULT, ERROR_SUCCESS}, ERROR_WRITE_FAULT},
        {{ERROR_SUCCESS, ERROR_DISK_FULL, ERROR_WRITE_FAULT}, ERROR_DISK_FULL},
    };
    CTarnixRequestContexts contexts;
    // Four contexts are enough, because each case takes one and completes it before the next case
    // starts.
    ASSERT_EQ(contexts.Create(4), ERROR_SUCCESS);
    for (const Case& c : cases) {
        Recorder recorder;
        TN_CORE_READ_WRITE_REQUEST* request = nullptr;
        ASSERT_EQ(contexts.Take(StartFor(1, &recorder), 0, &request), ERROR_SUCCESS);
        for (std::size_t i = 0; i < c.itemResults.size(); ++i) {
            CTarnixRequestContexts::Reference(request);
        }
        // Each failure is recorded before its item's reference is dropped. In the third case
        // ERROR_DISK_FULL comes first, and the later ERROR_WRITE_FAULT leaves it in place.
        for (const DWORD result : c.itemResults) {
            if (result != ERROR_SUCCESS) {
                request->Fail(result);
            }
            contexts.Dereference(request);
        }
        // The submitter's reference from Take is still held, so the item drops alone must not
        // complete the request.
        EXPECT_TRUE(recorder.Seen.empty()) << "completed before the submitter let go";
        contexts.Dereference(request);
        ASSERT_EQ(recorder.Seen.size(), 1u);
        EXPECT_EQ(recorder.Seen[0].Status, c.status);
    }
}

// A request without a callback.
TN_CORE_REQUEST_START Silent(std::uint32_t i) {
    TN_CORE_REQUEST_START start = StartFor(i, nullptr);
    start.Callback = nullptr;
    return start;
}

// The clock the slow-request tests move by hand.
std::atomic<std::uint64_t> g_FakeNs{0};
// The clock only moves forward and is never reset. Each case measures from the stamp its own Take
// records, so time added by earlier cases does not count.
std::uint64_t FakeClock() { return g_FakeNs.load(); }

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// A request is reported only when more whole seconds than the time-out
// passed between its acceptance and the end of its callback; the report
// names the request and prints every statistics record.
TEST(RequestContexts, ASlowRequestIsReportedWithItsStatistics) {
    // Ticks are nanoseconds, so one second is 1,000,000,000 ticks.
    constexpr std::uint64_t kSecond = TN_CORE_TICK_FREQUENCY;
    struct Case {
        std::uint32_t timeout;
        std::uint64_t elapsed;
        bool reported;
    };
    // Only whole seconds count, and they must exceed the time-out. With a time-out of 2, 3 s − 1
    // ns is 2 whole seconds and stays quiet, while 3 s is reported. A time-out of 0 reports
    // anything from one second on.
    const Case cases[] = {
        {0, kSecond - 1, false},     {0, kSecond, true},
        {2, 3 * kSecond - 1, false}, {2, 3 * kSecond, true},
        {10, 5 * kSecond, false},    {10, 600 * kSecond, true},
    };
    CTarnixRequestContexts contexts;
    contexts.SetClock(&FakeClock);
    ASSERT_EQ(contexts.Create(4), ERROR_SUCCESS);
    for (const Case& c : cases) {
        contexts.SetTimeout(c.timeout);
        TraceCapture capture;
        TN_CORE_READ_WRITE_REQUEST* request = nullptr;
        TN_CORE_REQUEST_START start = StartFor(0, nullptr);
        start.Lun = 3;
        start.Lba = 77;
        start.Blocks = 5;
        // With no callback, the report's CallbackCallTime is 0 ms.
        start.Callback = nullptr;
        ASSERT_EQ(contexts.Take(start, 0, &request), ERROR_SUCCESS);
        // Two samples give Number 2, Sum 60, Minimum 20 and Maximum 40.
        request->Ticks[TN_TICKS_TOTAL].Add(40);
        request->Ticks[TN_TICKS_TOTAL].Add(20);
        g_FakeNs += c.elapsed;
        contexts.Dereference(request);
        const auto lines = capture.Texts();
        const std::string what = std::to_string(c.timeout) + " s, " + std::to_string(c.elapsed) + " ns";
        EXPECT_EQ(AnyLineHas(lines, "Request timed out"), c.reported) << what;
        if (!c.reported) {
            continue;
        }
        // The elapsed time in whole milliseconds; for example, 600 s prints as (600000 ms).
        const std::string ms = "(" + std::to_string(c.elapsed / 1000000) + " ms)";
        EXPECT_TRUE(AnyLineHas(lines, ms + "! pRequest = 0x")) << what;
        EXPECT_TRUE(AnyLineHas(lines, "LUN = 3, LBA = 77, NumberOfBlocks = 5, Write = true")) << what;
        EXPECT_TRUE(AnyLineHas(lines, "Frequency: 1000000000, CallbackCallTime: 0 ms")) << what;
        for (std::uint32_t stage = 0; stage < TN_TICKS_STAGES; ++stage) {
            const std::string name = TnTickStageName(stage);
            // Records without samples print their name cut to eight characters.
            const std::string shown = stage == TN_TICKS_TOTAL ? name : name.substr(0, 8);
            // Records with samples are padded to fifteen characters, so the full name still sits
            // directly before ": Number:".
            EXPECT_TRUE(AnyLineHas(lines, shown + ": Number:")) << name;
        }
        // The average is 60 / 2 = 30, followed by the range from Minimum to Maximum.
        EXPECT_TRUE(AnyLineHas(lines, "TotalTicks: Number:        2; Avg:      30 (20..40)")) << what;
        // Printing the report stored the average in the record.
        EXPECT_EQ(request->Ticks[TN_TICKS_TOTAL].Average.load(), 30u);
    }
}

// A context taken again starts with empty statistics.
TEST(RequestContexts, StatisticsStartEmptyForEveryRequest) {
    CTarnixRequestContexts contexts;
    // A pool of one forces the second Take to return the very context that was just released.
    ASSERT_EQ(contexts.Create(1), ERROR_SUCCESS);
    TN_CORE_READ_WRITE_REQUEST* request = nullptr;
    ASSERT_EQ(contexts.Take(Silent(1), 0, &request), ERROR_SUCCESS);
    request->Ticks[TN_TICKS_MAP_LOCK].Add(9);
    contexts.Dereference(request);
    ASSERT_EQ(contexts.Take(Silent(1), 0, &request), ERROR_SUCCESS);
    EXPECT_EQ(request->Ticks[TN_TICKS_MAP_LOCK].Number.load(), 0u);
    // An all-ones Minimum together with a zero Maximum is what an empty record looks like.
    EXPECT_EQ(request->Ticks[TN_TICKS_MAP_LOCK].Minimum.load(), ~0ull);
    EXPECT_EQ(request->Ticks[TN_TICKS_MAP_LOCK].Maximum.load(), 0u);
    contexts.Dereference(request);
}

// A completion that leaves more than 1000 requests pending gives a notice.
TEST(RequestContexts, MoreThanAThousandPendingGivesANotice) {
    CTarnixRequestContexts contexts;
    ASSERT_EQ(contexts.Create(), ERROR_SUCCESS);
    // With 1003 pending, the first two drops leave 1002 and 1001, above the threshold, and the
    // next two leave 1000 and 999, which are not.
    std::vector<TN_CORE_READ_WRITE_REQUEST*> taken(1003);
    for (TN_CORE_READ_WRITE_REQUEST*& request : taken) {
        ASSERT_EQ(contexts.Take(Silent(0), 0, &request), ERROR_SUCCESS);
    }
    for (const int left : {1002, 1001, 1000, 999}) {
        TraceCapture capture;
        contexts.Dereference(taken.back());
        taken.pop_back();
        // The notice is traced under this name, so both its text and its name must appear exactly
        // when more than 1000 requests remain.
        const std::string notice = "xxx CTarnixCoreOld::CTarnixCore::DereferenceReadWriteRequest";
        const bool noticed = AnyLineHas(capture.Texts(), "m_PendingRequestsCount is " + std::to_string(left));
        EXPECT_EQ(noticed, left > 1000) << left;
        EXPECT_EQ(AnyLineHas(capture.Texts(), notice), left > 1000) << left;
    }
    // Completes the remaining 999 requests so that nothing is left pending.
    for (TN_CORE_READ_WRITE_REQUEST* request : taken) {
        contexts.Dereference(request);
    }
    EXPECT_EQ(contexts.Pending(), 0);
}

}  // namespace
}  // namespace CTarnixCoreOld
