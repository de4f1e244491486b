#include "fabricgate/service_task.h"

#include <utility>

#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"

ServiceTask::ServiceTask(Perform perform, Failed failed)
    : m_Perform(std::move(perform)), m_Failed(std::move(failed)) {}

ServiceTask::~ServiceTask() { Shutdown(); }

void ServiceTask::Queue(std::int32_t operation) {
    std::lock_guard guard(m_Lock);
    m_Queue.push_back(operation);
}

void ServiceTask::Queue(Batch& operations) noexcept {
    std::lock_guard guard(m_Lock);
    m_Queue.splice(m_Queue.end(), operations);
}

bool ServiceTask::StartIfPending() {
    std::lock_guard guard(m_Lock);
    if (m_Stopping || m_Queue.empty()) {
        return false;
    }
    if (m_Running) {
        // A draining thread takes the queue anyway; one ending after a
        // failure runs it again for this request (see EndFailedRun).
        m_StartAgain = true;
        return false;
    }
    // A finished thread has cleared the flag and takes the lock no more.
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    m_Thread = std::thread([this] { Run(); });
    m_Running = true;
    return true;
}

bool ServiceTask::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(m_Lock);
    return m_Idle.wait_for(guard, timeout, [this] { return !m_Running; });
}

void ServiceTask::Pause(std::chrono::milliseconds delay) {
    std::unique_lock guard(m_Lock);
    if (m_Stop.wait_for(guard, delay, [this] { return m_Stopping; })) {
        throw BaseException(ERROR_OPERATION_ABORTED, "ServiceTask::Pause", __LINE__);
    }
}

void ServiceTask::Shutdown() noexcept {
    std::thread thread;
    {
        std::lock_guard guard(m_Lock);
        m_Stopping = true;
        thread = std::move(m_Thread);  // StartIfPending makes no new one from now on
    }
    m_Stop.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

std::vector<std::int32_t> ServiceTask::Pending() const {
    std::lock_guard guard(m_Lock);
    return {m_Queue.begin(), m_Queue.end()};
}

bool ServiceTask::Running() const {
    std::lock_guard guard(m_Lock);
    return m_Running;
}

bool ServiceTask::TakeNext(std::int32_t& operation) {
    std::lock_guard guard(m_Lock);
    if (m_Queue.empty() || m_Stopping) {
        m_Running = false;
        m_Idle.notify_all();
        return false;
    }
    operation = m_Queue.front();
    m_Queue.pop_front();
    return true;
}

bool ServiceTask::Stopping() const {
    std::lock_guard guard(m_Lock);
    return m_Stopping;
}

void ServiceTask::ForgetStartRequests() {
    std::lock_guard guard(m_Lock);
    m_StartAgain = false;
}

bool ServiceTask::EndFailedRun() {
    std::lock_guard guard(m_Lock);
    if (std::exchange(m_StartAgain, false) && !m_Stopping && !m_Queue.empty()) {
        return true;
    }
    m_Running = false;
    m_Idle.notify_all();
    return false;
}

bool ServiceTask::Drain() noexcept {
    bool drained = false;
    const BaseException error = RunGuarded("FabricGateMgr::PerformServiceControlOperation", 617, [&] {
        std::int32_t operation = 0;
        while (TakeNext(operation)) {
            m_Perform(operation);
        }
        drained = true;
    });
    if (drained) {
        return true;
    }
    // The failure ends this run here: what was queued before now waits for
    // a later request, like the rest of the queue.
    ForgetStartRequests();
    // An operation cut short by Shutdown did not fail.
    if (error.Code() != 0 && !Stopping()) {
        m_Failed();
    }
    return false;
}

void ServiceTask::Run() noexcept {
    while (!Drain() && EndFailedRun()) {
    }
}
