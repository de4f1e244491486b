#include "request_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

// Stands in for the engine: requests handed to Submit complete on worker
// threads (in no set order), or on the submitting thread itself, or are
// refused, as the case's `decide` says.
class FakeEngine {
public:
    enum class Way { Worker, Inline, Refuse };

    explicit FakeEngine(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            m_Workers.emplace_back([this] { Work(); });
        }
    }
    ~FakeEngine() {
        {
            std::lock_guard hold(m_Lock);
            m_Stop = true;
        }
        m_Wake.notify_all();
        for (auto& worker : m_Workers) {
            worker.join();
        }
    }

    std::uint32_t Submit(WindowRequest* request, Way way) {
        if (way == Way::Refuse) {
            return 87;
        }
        request->Buffer[0] = static_cast<std::uint8_t>(request->Lba);
        if (way == Way::Inline) {
            RequestWindow::Completion(request, 0, request->Lba, request->Blocks, Status(request));
            return 0;
        }
        {
            std::lock_guard hold(m_Lock);
            m_Queue.push_back(request);
        }
        m_Wake.notify_one();
        return 0;
    }

    // Holds the workers back until Release: requests queue up meanwhile.
    void Hold() {
        std::lock_guard hold(m_Lock);
        m_Held = true;
    }
    void Release() {
        {
            std::lock_guard hold(m_Lock);
            m_Held = false;
        }
        m_Wake.notify_all();
    }

    static std::uint32_t Status(const WindowRequest* request) { return request->Lba % 7 == 0 ? 5 : 0; }

private:
    void Work() {
        std::mt19937 random(std::random_device{}());
        std::unique_lock hold(m_Lock);
        for (;;) {
            m_Wake.wait(hold, [this] { return m_Stop || (!m_Held && !m_Queue.empty()); });
            if (m_Queue.empty()) {
                return;
            }
            // Any queued request, not the oldest: completions come out of order.
            const std::size_t pick = random() % m_Queue.size();
            WindowRequest* request = m_Queue[pick];
            m_Queue.erase(m_Queue.begin() + static_cast<std::ptrdiff_t>(pick));
            hold.unlock();
            RequestWindow::Completion(request, 0, request->Lba, request->Blocks, Status(request));
            hold.lock();
        }
    }

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<WindowRequest*> m_Queue;
    bool m_Held = false;
    bool m_Stop = false;
    std::vector<std::thread> m_Workers;
};

struct WindowCase {
    const char* Name;
    unsigned Workers;
    std::uint32_t Depth;
    std::uint32_t Requests;
    unsigned InlineEvery;  // 0: none
    unsigned RefuseEvery;  // 0: none
};

class RequestWindowCases : public ::testing::TestWithParam<WindowCase> {};

// Every launched request is finished exactly once with its own status and
// data, never handed out again while in flight, and Drain returns only once
// none is left.
TEST_P(RequestWindowCases, EveryRequestFinishesOnceAndNoneIsReusedInFlight) {
    const WindowCase& c = GetParam();
    FakeEngine engine(c.Workers);
    std::vector<std::uint32_t> finished(c.Requests, 0);
    std::vector<std::uint8_t> inFlight(c.Requests, 0);
    std::uint32_t launched = 0;
    std::uint32_t refused = 0;
    std::uint32_t wrong = 0;
    const auto finish = [&](WindowRequest& request) {
        ++finished[request.Lba];
        inFlight[request.Lba] = 0;
        wrong += request.Status != FakeEngine::Status(&request) ? 1 : 0;
        wrong += request.Buffer[0] != static_cast<std::uint8_t>(request.Lba) ? 1 : 0;
    };
    {
        RequestWindow window(c.Depth, 16);
        std::set<const WindowRequest*> used;
        for (std::uint32_t i = 0; i < c.Requests; ++i) {
            WindowRequest* request = window.Next(finish);
            ASSERT_NE(request, nullptr);
            // Handed out again only once its last use was finished (or refused).
            ASSERT_TRUE(used.insert(request).second || inFlight[request->Lba] == 0) << "request " << i;
            request->Lba = i;
            request->Blocks = 1;
            auto way = FakeEngine::Way::Worker;
            if (c.RefuseEvery != 0 && i % c.RefuseEvery == 1) {
                way = FakeEngine::Way::Refuse;
            } else if (c.InlineEvery != 0 && i % c.InlineEvery == 0) {
                way = FakeEngine::Way::Inline;
            }
            inFlight[i] = 1;
            const std::uint32_t error = window.Launch(request, [&] { return engine.Submit(request, way); });
            if (error != 0) {
                inFlight[i] = 0;
                ++refused;
            } else {
                ++launched;
            }
        }
        window.Drain(finish);
        EXPECT_EQ(std::count(inFlight.begin(), inFlight.end(), 1), 0);
    }
    EXPECT_EQ(wrong, 0u);
    std::uint32_t once = 0;
    for (std::uint32_t i = 0; i < c.Requests; ++i) {
        EXPECT_LE(finished[i], 1u) << "request " << i;
        once += finished[i];
    }
    EXPECT_EQ(once, launched);
    EXPECT_EQ(launched + refused, c.Requests);
}

INSTANTIATE_TEST_SUITE_P(Windows, RequestWindowCases,
                         ::testing::Values(WindowCase{"OneWorker", 1, 4, 2000, 0, 0},
                                           WindowCase{"ManyWorkers", 8, 64, 20000, 0, 0},
                                           WindowCase{"DeeperThanWork", 3, 64, 50, 0, 0},
                                           WindowCase{"SomeInline", 4, 16, 10000, 3, 0},
                                           WindowCase{"AllInline", 0, 8, 1000, 1, 0},
                                           WindowCase{"SomeRefused", 4, 16, 5000, 0, 5},
                                           WindowCase{"Mixed", 6, 32, 10000, 4, 9}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Completions are taken in the order they came, whichever threads ran them.
TEST(RequestWindow, TakesCompletionsInTheOrderTheyCame) {
    RequestWindow window(4, 8);
    std::vector<WindowRequest*> requests;
    for (std::uint64_t lba = 0; lba < 4; ++lba) {
        WindowRequest* request = window.Next([](WindowRequest&) {});
        request->Lba = lba;
        ASSERT_EQ(window.Launch(request, [] { return 0u; }), 0u);
        requests.push_back(request);
    }
    std::thread completer([&] {
        for (std::uint64_t lba : {2, 0, 3, 1}) {
            RequestWindow::Completion(requests[lba], 0, lba, 1, 0);
        }
    });
    completer.join();
    std::vector<std::uint64_t> order;
    window.Drain([&](WindowRequest& request) { order.push_back(request.Lba); });
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 0, 3, 1}));
}

// The destructor of a window with requests in flight waits for their
// completions: the engine still writes into their buffers.
TEST(RequestWindow, DestructorWaitsForRequestsInFlight) {
    FakeEngine engine(2);
    std::atomic<bool> destroyed{false};
    std::thread releaser;
    {
        RequestWindow window(8, 8);
        engine.Hold();
        for (std::uint64_t lba = 0; lba < 8; ++lba) {
            WindowRequest* request = window.Next([](WindowRequest&) {});
            request->Lba = lba;
            ASSERT_EQ(window.Launch(request, [&] { return engine.Submit(request, FakeEngine::Way::Worker); }), 0u);
        }
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(destroyed.load());
            engine.Release();
        });
    }
    destroyed = true;
    releaser.join();
}

// A submitter that sleeps for a completion is woken by it, many times over
// with one request in flight (a lost wake-up hangs here).
TEST(RequestWindow, SleepingSubmitterIsWokenByEveryCompletion) {
    FakeEngine engine(1);
    RequestWindow window(1, 8);
    std::uint32_t finished = 0;
    const auto finish = [&](WindowRequest&) { ++finished; };
    for (std::uint64_t lba = 1; lba <= 20000; ++lba) {
        WindowRequest* request = window.Next(finish);
        request->Lba = lba;
        ASSERT_EQ(window.Launch(request, [&] { return engine.Submit(request, FakeEngine::Way::Worker); }), 0u);
    }
    window.Drain(finish);
    EXPECT_EQ(finished, 20000u);
}

}  // namespace
