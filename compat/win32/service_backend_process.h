// Services as child processes. A service name maps to a program and its
// arguments through a configuration file, one service a line:
//
//     # comment
//     QuillmarNVMeoF = /opt/target/bin/nvmf_tgt -c "/etc/target dir/nvmf.conf"
//
// Names compare case-insensitively; arguments split at blanks, double quotes
// group one argument; the program is an absolute path started directly
// (posix_spawn, no shell, no PATH search). The file is the one named by the
// environment variable QM_SERVICES_CONF, else "qmservices.conf" next to the
// host executable; a missing file means no services.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/service_backend.h"

namespace compat {

struct ServiceCommand {
    std::string program;
    std::vector<std::string> args;  // after the program
};

struct ServiceNameLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};
using ServiceTable = std::map<std::string, ServiceCommand, ServiceNameLess>;

// 0, or ERROR_INVALID_DATA for a malformed line (its 1-based number in
// *badLine when given), a relative program or a name given twice.
DWORD ParseServiceTable(std::string_view text, ServiceTable& table, std::size_t* badLine = nullptr);
// Reads and parses `path`; a missing file gives an empty table.
DWORD LoadServiceTable(const std::string& path, ServiceTable& table);
std::string DefaultServiceConfigPath();
// A process backend over the default configuration file.
DWORD CreateConfiguredProcessBackend(std::shared_ptr<ServiceBackend>& out);

// A started service runs in its own process group with standard input from
// /dev/null and only descriptors 0 to 2 inherited. Stop sends SIGTERM to the
// group and, once the grace period is over, SIGKILL at the next query; the
// state follows from waitpid. An exit nobody asked for reports stopped with
// ERROR_SERVICE_SPECIFIC_ERROR and the exit status (a zero status is a clean
// end), or ERROR_PROCESS_ABORTED when a signal ended it. Destroying the
// backend kills the services it still runs, as nothing could manage them
// afterwards, unless it abandoned them first (the process-wide backend is
// abandoned when it is released, so its services outlive the host). The host must not reap children it did not start.
class ProcessServiceBackend final : public ServiceBackend {
public:
    static constexpr std::chrono::milliseconds kDefaultStopGrace{10000};

    explicit ProcessServiceBackend(ServiceTable table, std::chrono::milliseconds stopGrace = kDefaultStopGrace);
    ~ProcessServiceBackend() override;
    ProcessServiceBackend(const ProcessServiceBackend&) = delete;
    ProcessServiceBackend& operator=(const ProcessServiceBackend&) = delete;

    DWORD Open(const std::string& name) override;
    DWORD Query(const std::string& name, SERVICE_STATUS& status) override;
    DWORD Start(const std::string& name) override;
    DWORD Stop(const std::string& name, SERVICE_STATUS& status) override;
    void Abandon() noexcept override;

private:
    using Clock = std::chrono::steady_clock;

    struct Service {
        ServiceCommand command;
        pid_t pid = -1;  // -1 when not running
        bool stopRequested = false;
        bool killSent = false;
        Clock::time_point killAt{};
        DWORD exitCode = 0;
        DWORD specificExitCode = 0;
    };

    Service* Find(const std::string& name);
    void Refresh(Service& service);
    void Finish(Service& service, DWORD exitCode, DWORD specificExitCode);
    void Fill(const Service& service, SERVICE_STATUS& status) const;

    const std::chrono::milliseconds m_StopGrace;
    std::mutex m_Lock;  // guards m_Services
    std::map<std::string, Service, ServiceNameLess> m_Services;
};

}  // namespace compat
