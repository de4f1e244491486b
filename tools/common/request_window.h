// Up to `depth` asynchronous engine requests in flight, each with a buffer of
// its own that is reused once its completion has been taken. One host thread
// submits and takes completions; the engine's completion routine only
// records the status, pushes the request on a lock-free list and wakes that
// thread if it sleeps. The destructor waits for the requests still in
// flight: the engine may write into their buffers.
//
// No lock: a mutex shared by the submitter and every completion made the
// window, not the engine, the limit of a random-read benchmark (each sleep of
// the submitter cost a condition wait, a broadcast and a contended unlock).
//
// Header-only and free of the engine's header, so that tools and benchmarks
// share it without linking anything more: link tn_request_window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace tn_tools {

class RequestWindow;

struct WindowRequest {
    RequestWindow* Window = nullptr;
    std::vector<std::uint8_t> Buffer;
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
    std::uint32_t Status = 0;  // the engine's, once completed
    WindowRequest* NextDone = nullptr;  // the window's: its list of completions
};

class RequestWindow {
public:
    RequestWindow(std::uint32_t depth, std::size_t bufferBytes) {
        for (std::uint32_t i = 0; i < depth; ++i) {
            auto request = std::make_unique<WindowRequest>();
            request->Window = this;
            request->Buffer.resize(bufferBytes);
            m_Idle.push_back(request.get());
            m_Requests.push_back(std::move(request));
        }
    }
    ~RequestWindow() {
        while (m_InFlight != 0) {
            Collect();
        }
        // A completion that pushed its request may still be on its way out.
        while (m_Completing.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
    }
    RequestWindow(const RequestWindow&) = delete;
    RequestWindow& operator=(const RequestWindow&) = delete;

    // A request free for the next submission: an idle one, else the next to
    // complete, which `finish` sees first. Null only for a window of depth 0.
    template <class Finish>
    WindowRequest* Next(Finish&& finish) {
        if (!m_Idle.empty()) {
            WindowRequest* idle = m_Idle.back();
            m_Idle.pop_back();
            return idle;
        }
        WindowRequest* done = WaitCompleted();
        if (done != nullptr) {
            finish(*done);
        }
        return done;
    }

    // Waits for every request in flight, handing each to `finish`.
    template <class Finish>
    void Drain(Finish&& finish) {
        while (WindowRequest* done = WaitCompleted()) {
            finish(*done);
            m_Idle.push_back(done);
        }
    }

    // Counts `request` in flight, then calls `submit` (which hands
    // &RequestWindow::Completion and the request to the engine). A request
    // the engine refused (non-zero result) becomes idle again.
    template <class Submit>
    std::uint32_t Launch(WindowRequest* request, Submit&& submit) {
        ++m_InFlight;  // first: the completion may run before the submission returns
        const std::uint32_t error = submit();
        if (error != 0) {
            --m_InFlight;
            m_Idle.push_back(request);
        }
        return error;
    }

    // The engine's completion routine; the context is the WindowRequest.
    static void Completion(void* context, std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t status) {
        auto* request = static_cast<WindowRequest*>(context);
        request->Window->Completed(request, status);
    }

private:
    // The next completed request, in the order they completed; null when
    // none is in flight.
    WindowRequest* WaitCompleted() {
        while (m_Completed.empty() && m_InFlight != 0) {
            Collect();
        }
        if (m_Completed.empty()) {
            return nullptr;
        }
        WindowRequest* request = m_Completed.front();
        m_Completed.pop_front();
        return request;
    }

    // Moves the pushed completions to m_Completed, sleeping until there is
    // at least one. Only while requests are in flight.
    void Collect() {
        WindowRequest* pushed = m_Pushed.exchange(nullptr, std::memory_order_acquire);
        while (pushed == nullptr) {
            const std::uint32_t epoch = m_Epoch.load(std::memory_order_acquire);
            // Announced before the last look: a completion either claims the
            // flag and bumps the epoch, or its push is seen here.
            m_Sleeping.store(true, std::memory_order_seq_cst);
            pushed = m_Pushed.exchange(nullptr, std::memory_order_seq_cst);
            if (pushed == nullptr) {
                m_Epoch.wait(epoch, std::memory_order_acquire);
            }
        }
        // Unclaimed (the push was seen first, or an earlier round's late wake
        // ended the wait): no completion need wake this round.
        m_Sleeping.store(false, std::memory_order_relaxed);
        // The list is newest first: reversed, completions are taken in order.
        const std::size_t end = m_Completed.size();
        for (; pushed != nullptr; pushed = pushed->NextDone) {
            m_Completed.insert(m_Completed.begin() + static_cast<std::ptrdiff_t>(end), pushed);
            --m_InFlight;
        }
    }

    void Completed(WindowRequest* request, std::uint32_t status) {
        // Counted before the push: once the request is seen the submitter may
        // destroy the window, and the destructor waits for this count.
        m_Completing.fetch_add(1, std::memory_order_acq_rel);
        request->Status = status;
        WindowRequest* head = m_Pushed.load(std::memory_order_relaxed);
        do {
            request->NextDone = head;
        } while (!m_Pushed.compare_exchange_weak(head, request, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
        // One wake per sleep: the completion that claims the flag.
        if (m_Sleeping.load(std::memory_order_seq_cst) && m_Sleeping.exchange(false, std::memory_order_seq_cst)) {
            m_Epoch.fetch_add(1, std::memory_order_release);
            m_Epoch.notify_one();
        }
        m_Completing.fetch_sub(1, std::memory_order_release);
    }

    std::vector<std::unique_ptr<WindowRequest>> m_Requests;
    // The submitter's alone.
    std::vector<WindowRequest*> m_Idle;
    std::deque<WindowRequest*> m_Completed;
    std::uint32_t m_InFlight = 0;
    // Shared with the completions.
    std::atomic<WindowRequest*> m_Pushed{nullptr};  // completed, newest first
    std::atomic<bool> m_Sleeping{false};
    std::atomic<std::uint32_t> m_Epoch{0};  // bumped to wake the sleeping submitter
    std::atomic<std::uint32_t> m_Completing{0};
};

}  // namespace tn_tools
