#include "fabricgate/service_task.h"

#include <utility>

#include "fabricgate/config/error_boundary.h"

ServiceTask::ServiceTask(Perform perform, Failed failed)
    : m_Perform(std::move(perform)), m_Failed(std::move(failed)) {}

ServiceTask::~ServiceTask() {
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

void ServiceTask::Queue(std::int32_t operation) {
    std::lock_guard guard(m_Lock);
    m_Queue.push_back(operation);
}

bool ServiceTask::StartIfPending() {
    std::lock_guard guard(m_Lock);
    if (m_Running || m_Queue.empty()) {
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
    if (m_Queue.empty()) {
        m_Running = false;
        m_Idle.notify_all();
        return false;
    }
    operation = m_Queue.front();
    m_Queue.pop_front();
    return true;
}

void ServiceTask::Finished() {
    std::lock_guard guard(m_Lock);
    m_Running = false;
    m_Idle.notify_all();
}

void ServiceTask::Run() noexcept {
    bool drained = false;
    const BaseException error = RunGuarded("FabricGateMgr::PerformServiceControlOperation", 617, [&] {
        std::int32_t operation = 0;
        while (TakeNext(operation)) {
            m_Perform(operation);
        }
        drained = true;
    });
    if (drained) {
        return;
    }
    if (error.Code() != 0) {
        m_Failed();
    }
    Finished();
}
