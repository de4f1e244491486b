/*
 * Implements the scripted test backend. Each named service holds a list of steps, a position and a
 * flag saying whether the current step has been reported. Every backend call goes through Run,
 * which counts the call, applies any scripted failure, looks up the service and logs the outcome,
 * all under one lock. The setup methods throw std::invalid_argument for unknown names, while
 * backend calls return ERROR_SERVICE_DOES_NOT_EXIST.
 */
#include "compat/win32/service_backend_simulated.h"

#include <stdexcept>
#include <utility>

#include "compat/win32/win32_errors.h"

namespace compat {

// Used by the setup methods, so a mistyped name in a test throws instead of becoming a Win32 code.
SimulatedServiceBackend::Service& SimulatedServiceBackend::Existing(const std::string& name) {
    const auto found = m_Services.find(name);
    if (found == m_Services.end()) {
        throw std::invalid_argument("no simulated service " + name);
    }
    return found->second;
}

void SimulatedServiceBackend::AddService(const std::string& name, Step current) {
    std::lock_guard guard(m_Lock);
    // operator[] creates a default Service for a new name. For a name already added, it resets
    // only the current status and keeps any start and stop scripts set earlier.
    m_Services[name].Replace({current});
}

void SimulatedServiceBackend::SetStatus(const std::string& name, Step current) {
    std::lock_guard guard(m_Lock);
    Existing(name).Replace({current});
}

void SimulatedServiceBackend::ScriptStart(const std::string& name, std::vector<Step> steps) {
    std::lock_guard guard(m_Lock);
    if (steps.empty()) {
        throw std::invalid_argument("empty start script");
    }
    Existing(name).startScript = std::move(steps);
}

void SimulatedServiceBackend::ScriptStop(const std::string& name, std::vector<Step> steps) {
    std::lock_guard guard(m_Lock);
    if (steps.empty()) {
        throw std::invalid_argument("empty stop script");
    }
    Existing(name).stopScript = std::move(steps);
}

void SimulatedServiceBackend::FailCall(Call call, unsigned k, DWORD error) {
    std::lock_guard guard(m_Lock);
    m_Failures.push_back({call, k, error});
}

std::vector<SimulatedServiceBackend::LogEntry> SimulatedServiceBackend::Log() const {
    std::lock_guard guard(m_Lock);
    return m_Log;
}

unsigned SimulatedServiceBackend::Count(Call call) const {
    std::lock_guard guard(m_Lock);
    const auto found = m_Counts.find(call);
    return found == m_Counts.end() ? 0 : found->second;
}

template <typename Work>
DWORD SimulatedServiceBackend::Run(Call call, const std::string& name, Work&& work) {
    std::lock_guard guard(m_Lock);
    // The counter is bumped before the failure check, so k is 1-based and failed calls count too.
    // If several failures match the same k, the last one added wins.
    const unsigned k = ++m_Counts[call];
    DWORD result = ERROR_SUCCESS;
    for (const Failure& failure : m_Failures) {
        if (failure.call == call && failure.k == k) {
            result = failure.error;
        }
    }
    // A scripted failure skips work entirely, so it changes no service and needs no existing name.
    if (result == ERROR_SUCCESS) {
        const auto found = m_Services.find(name);
        result = found == m_Services.end() ? ERROR_SERVICE_DOES_NOT_EXIST : work(found->second);
    }
    m_Log.push_back({call, name, result});
    return result;
}

void SimulatedServiceBackend::Fill(const Step& step, SERVICE_STATUS& status) {
    status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = step.state;
    status.dwControlsAccepted = step.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = step.exitCode;
    status.dwServiceSpecificExitCode = step.specificExitCode;
    status.dwWaitHint = step.waitHint;
}

DWORD SimulatedServiceBackend::Open(const std::string& name) {
    return Run(Call::Open, name, [](Service&) { return ERROR_SUCCESS; });
}

DWORD SimulatedServiceBackend::Query(const std::string& name, SERVICE_STATUS& status) {
    return Run(Call::Query, name, [&status](Service& service) {
        // The first query after Replace reports steps[0] without moving. Later queries advance
        // until the last step, which then repeats. For example, a three-step script queried four
        // times reports steps 0, 1, 2, 2.
        if (service.reported && service.position + 1 < service.steps.size()) {
            ++service.position;
        }
        service.reported = true;
        Fill(service.steps[service.position], status);
        return ERROR_SUCCESS;
    });
}

DWORD SimulatedServiceBackend::Start(const std::string& name) {
    return Run(Call::Start, name, [](Service& service) {
        // Looks at the current step even if no query has reported it yet.
        if (service.steps[service.position].state != SERVICE_STOPPED) {
            return ERROR_SERVICE_ALREADY_RUNNING;
        }
        service.Replace(service.startScript);
        return ERROR_SUCCESS;
    });
}

DWORD SimulatedServiceBackend::Stop(const std::string& name, SERVICE_STATUS& status) {
    return Run(Call::Stop, name, [&status](Service& service) {
        const DWORD state = service.steps[service.position].state;
        if (state == SERVICE_STOPPED) {
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) {
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        service.Replace(service.stopScript);
        // Replace cleared reported, so the next Query reports this same first step again before
        // moving on.
        Fill(service.steps.front(), status);
        return ERROR_SUCCESS;
    });
}

}  // namespace compat
