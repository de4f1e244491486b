// What a service is, for the service control (service_control.h) and the
// back ends that answer it: the states and status record it reports and the
// interface a back end implements.
#pragma once

#include <string>

#include "compat/win32/win32_types.h"

// Current states of SERVICE_STATUS.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;            // ERROR_SERVICE_SPECIFIC_ERROR: see the next field
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;                 // milliseconds until the next state change is due
};
static_assert(sizeof(SERVICE_STATUS) == 28);

namespace compat {

// What a service is. Names arrive as UTF-8; calls may come from several
// threads at once, so implementations lock their own state.
class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;

    // 0 when `name` is a service here, else ERROR_SERVICE_DOES_NOT_EXIST.
    virtual DWORD Open(const std::string& name) = 0;
    // Fills `status` (all seven fields).
    virtual DWORD Query(const std::string& name, SERVICE_STATUS& status) = 0;
    // ERROR_SERVICE_ALREADY_RUNNING unless the service is stopped.
    virtual DWORD Start(const std::string& name) = 0;
    // Asks a running or paused service to stop and fills `status` with the
    // state that follows; ERROR_SERVICE_NOT_ACTIVE when it is stopped,
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is in a pending state.
    virtual DWORD Stop(const std::string& name, SERVICE_STATUS& status) = 0;
    // Forgets the services it runs without stopping them, so that dropping
    // the backend leaves them running, as services outlive the program
    // that started them. Called by ReleaseServiceControl.
    virtual void Abandon() noexcept {}
};

}  // namespace compat
