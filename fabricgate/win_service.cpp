/*
 * Wraps handles of the service control manager and of one service, opened through the compat
 * layer, and turns each failed call into a BaseException that carries the Win32 code with a fixed
 * source name and number. PrepareAndStart and StopAndWait loop on GetStatus and act on the state
 * they see. Between polls they pause through PollPauses, which sleeps with the caller's
 * ServiceSleep and raises WAIT_TIMEOUT before the pauses would pass the limit.
 */
#include "fabricgate/win_service.h"

#include <thread>
#include <utility>

#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"

namespace {

// ERROR_SUCCESS passes; any other code becomes the exception, including a service exit code handed
// in by PrepareAndStart.
void RaiseOnFailure(DWORD error, const char* source, std::int32_t line) {
    if (error != ERROR_SUCCESS) {
        throw BaseException(error, source, line);
    }
}

// Sleeps between polls and keeps the total within the limit.
class PollPauses {
public:
    PollPauses(const ServiceSleep& sleep, std::chrono::milliseconds limit, const char* source)
        : m_Sleep(sleep), m_Limit(limit), m_Source(source) {}

    // The check comes before the sleep, so a total equal to the limit is allowed: with a 60 s
    // limit and 10 s pauses, six pauses run and the seventh raises without sleeping.
    void Pause(DWORD waitHint) {
        const std::chrono::milliseconds delay = ServicePollDelay(waitHint);
        if (m_Waited + delay > m_Limit) {
            throw BaseException(WAIT_TIMEOUT, m_Source, __LINE__);
        }
        m_Sleep(delay);
        m_Waited += delay;
    }

private:
    const ServiceSleep& m_Sleep;
    const std::chrono::milliseconds m_Limit;
    const char* const m_Source;
    std::chrono::milliseconds m_Waited{0};
};

}  // namespace

void SleepFor(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

WinScManager::WinScManager() { RaiseOnFailure(compat::ScOpenManager(kServiceAccess, &m_Handle), "WinScManager::Open", 62); }

WinScManager::~WinScManager() { compat::ScClose(m_Handle); }

WinService::WinService(const WinScManager& manager, std::wstring_view name) {
    RaiseOnFailure(compat::ScOpenService(manager.Handle(), name, kServiceAccess, &m_Handle), "WinService::Open", 33);
}

WinService::~WinService() {
    if (m_Handle != nullptr) {
        compat::ScClose(m_Handle);
    }
}

WinService::WinService(WinService&& other) noexcept : m_Handle(std::exchange(other.m_Handle, nullptr)) {}

WinService& WinService::operator=(WinService&& other) noexcept {
    if (this != &other) {
        // The old handle moves into a local whose destructor closes it when this block ends;
        // self-assignment is skipped so that a kept handle is never closed.
        WinService dropped(std::move(*this));
        m_Handle = std::exchange(other.m_Handle, nullptr);
    }
    return *this;
}

SERVICE_STATUS WinService::GetStatus() const {
    SERVICE_STATUS status{};
    RaiseOnFailure(compat::ScQueryStatus(m_Handle, &status), "WinService::GetStatus", 47);
    return status;
}

void WinService::Start() const { RaiseOnFailure(compat::ScStart(m_Handle), "WinService::Start", 159); }

void WinService::Stop() const {
    SERVICE_STATUS status{};
    RaiseOnFailure(compat::ScStop(m_Handle, &status), "WinService::Stop", 171);
}

void WinService::PrepareAndStart(const ServiceSleep& sleep, std::chrono::milliseconds limit) const {
    static const char* const kSource = "WinService::PrepareAndStart";
    PollPauses pauses(sleep, limit, kSource);
    // Set once this call has started the service; until then, a stopped service's exit code
    // belongs to an earlier run and is ignored.
    bool started = false;
    while (true) {
        SERVICE_STATUS status = GetStatus();
        // Checked before a restart, so a start that failed is not retried.
        RaiseOnFailure(started ? status.dwWin32ExitCode : ERROR_SUCCESS, kSource, 103);
        if (status.dwCurrentState == SERVICE_STOPPED) {
            Start();
            started = true;
            status = GetStatus();
            // A start that fails at once shows its exit code on the first query after it.
            RaiseOnFailure(status.dwWin32ExitCode, kSource, 103);
        }
        if (status.dwCurrentState == SERVICE_RUNNING) {
            return;
        }
        pauses.Pause(status.dwWaitHint);
    }
}

void WinService::StopAndWait(const ServiceSleep& sleep, std::chrono::milliseconds limit) const {
    PollPauses pauses(sleep, limit, "WinService::StopAndWait");
    while (true) {
        const SERVICE_STATUS status = GetStatus();
        if (status.dwCurrentState == SERVICE_STOPPED) {
            return;
        }
        // Stop is sent only to a running service; pending or paused states are just polled until
        // the service stops or the limit is reached.
        if (status.dwCurrentState == SERVICE_RUNNING) {
            Stop();
        }
        pauses.Pause(status.dwWaitHint);
    }
}
