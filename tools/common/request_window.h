// Up to `depth` asynchronous engine requests in flight, each with a buffer of
// its own that is reused once its completion has been taken. The host's
// thread submits and takes completions; the engine's completion routine only
// records the status and wakes it. The destructor waits for the requests
// still in flight: the engine may write into their buffers.
//
// Header-only and free of the engine's header, so that tools and benchmarks
// share it without linking anything more: link tn_request_window.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tn_tools {

class RequestWindow;

struct WindowRequest {
    RequestWindow* Window = nullptr;
    std::vector<std::uint8_t> Buffer;
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
    std::uint32_t Status = 0;  // the engine's, once completed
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
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Wake.wait(hold, [this] { return m_InFlight == 0; });
    }
    RequestWindow(const RequestWindow&) = delete;
    RequestWindow& operator=(const RequestWindow&) = delete;

    // A request free for the next submission: an idle one, else the next to
    // complete, which `finish` sees first. Null only for a window of depth 0.
    template <class Finish>
    WindowRequest* Next(Finish&& finish) {
        if (WindowRequest* idle = TakeIdle()) {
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
            Release(done);
        }
    }

    // Counts `request` in flight, then calls `submit` (which hands
    // &RequestWindow::Completion and the request to the engine). A request
    // the engine refused (non-zero result) becomes idle again.
    template <class Submit>
    std::uint32_t Launch(WindowRequest* request, Submit&& submit) {
        {
            // Counted first: the completion may run before the submission returns.
            std::lock_guard<std::mutex> hold(m_Lock);
            ++m_InFlight;
        }
        const std::uint32_t error = submit();
        if (error != 0) {
            std::lock_guard<std::mutex> hold(m_Lock);
            --m_InFlight;
            m_Idle.push_back(request);
            m_Wake.notify_all();
        }
        return error;
    }

    // The engine's completion routine; the context is the WindowRequest.
    static void Completion(void* context, std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t status) {
        auto* request = static_cast<WindowRequest*>(context);
        request->Window->Completed(request, status);
    }

private:
    WindowRequest* TakeIdle() {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (m_Idle.empty()) {
            return nullptr;
        }
        WindowRequest* request = m_Idle.back();
        m_Idle.pop_back();
        return request;
    }

    // The next completed request; null when none is in flight.
    WindowRequest* WaitCompleted() {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Wake.wait(hold, [this] { return !m_Completed.empty() || m_InFlight == 0; });
        if (m_Completed.empty()) {
            return nullptr;
        }
        WindowRequest* request = m_Completed.front();
        m_Completed.pop_front();
        return request;
    }

    void Release(WindowRequest* request) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Idle.push_back(request);
    }

    void Completed(WindowRequest* request, std::uint32_t status) {
        // Notified under the lock: once the lock is free the waiter may
        // destroy the window, and this engine thread must not touch it then.
        std::lock_guard<std::mutex> hold(m_Lock);
        request->Status = status;
        m_Completed.push_back(request);
        --m_InFlight;
        m_Wake.notify_all();
    }

    std::vector<std::unique_ptr<WindowRequest>> m_Requests;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::vector<WindowRequest*> m_Idle;
    std::deque<WindowRequest*> m_Completed;
    std::uint32_t m_InFlight = 0;
};

}  // namespace tn_tools
