// Scripted services for tests. Each service has a current status; a
// successful start or stop replaces it with a script of steps that later
// queries walk through, one step per query, the last step then staying.
// Calls can be made to fail on their k-th occurrence, and every call is
// logged with its result.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/win32/service_control.h"

namespace compat {

// One status a simulated service reports.
struct SimulatedServiceStep {
    DWORD state = SERVICE_STOPPED;
    DWORD exitCode = 0;
    DWORD specificExitCode = 0;
    DWORD waitHint = 0;
};

class SimulatedServiceBackend final : public ServiceBackend {
public:
    enum class Call { Open, Query, Start, Stop };

    using Step = SimulatedServiceStep;

    struct LogEntry {
        Call call;
        std::string name;
        DWORD result;
        bool operator==(const LogEntry&) const = default;
    };

    // A service in `state` (any value, so tests can report unknown states);
    // it starts into running and stops into stopped until scripted otherwise.
    void AddService(const std::string& name, Step current = {});
    // Replaces the current status and drops a script in progress.
    void SetStatus(const std::string& name, Step current);
    // What queries report after the next successful Start or Stop.
    void ScriptStart(const std::string& name, std::vector<Step> steps);
    void ScriptStop(const std::string& name, std::vector<Step> steps);
    // The k-th call (1-based, counted over the backend's life) of `call`
    // fails with `error` and changes nothing.
    void FailCall(Call call, unsigned k, DWORD error);

    std::vector<LogEntry> Log() const;
    unsigned Count(Call call) const;

    DWORD Open(const std::string& name) override;
    DWORD Query(const std::string& name, SERVICE_STATUS& status) override;
    DWORD Start(const std::string& name) override;
    DWORD Stop(const std::string& name, SERVICE_STATUS& status) override;

private:
    struct Service {
        // steps[position] is the current status; the next query moves on
        // once it has been reported.
        std::vector<Step> steps{Step{}};
        std::size_t position = 0;
        bool reported = false;
        void Replace(std::vector<Step> next) {
            steps = std::move(next);
            position = 0;
            reported = false;
        }
        std::vector<Step> startScript{Step{SERVICE_RUNNING}};
        std::vector<Step> stopScript{Step{SERVICE_STOPPED}};
    };

    struct Failure {
        Call call;
        unsigned k;
        DWORD error;
    };

    // Counts the call, runs `work` on the service unless the call is
    // scripted to fail or the service is unknown, and logs the result.
    template <typename Work>
    DWORD Run(Call call, const std::string& name, Work&& work);
    Service& Existing(const std::string& name);
    static void Fill(const Step& step, SERVICE_STATUS& status);

    mutable std::mutex m_Lock;  // guards everything below
    std::map<std::string, Service> m_Services;
    std::vector<Failure> m_Failures;
    std::map<Call, unsigned> m_Counts;
    std::vector<LogEntry> m_Log;
};

}  // namespace compat
