// Service control in place of the Windows service control manager: open the
// manager and a service by name, query its status, start it, stop it, close
// the handles. Every call returns a Win32 code (0 on success) instead of
// setting the thread's last error, so callers raise only on a real failure.
//
// What a service is comes from a backend: the process backend runs a
// configured program per service name; the simulated backend scripts states
// for tests. Handles are table entries, so a closed, foreign or null handle
// is refused with ERROR_INVALID_HANDLE rather than dereferenced.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "compat/win32/service_backend.h"
#include "compat/win32/win32_types.h"

// Access rights. Generic rights map to the specific ones as on Windows.
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;

struct ScHandleOpaque;
using SC_HANDLE = ScHandleOpaque*;

namespace compat {

// Makes `backend` the one that later ScOpenManager calls use and returns the
// previous one; open handles keep theirs. Null restores the default: the
// process backend, configured when the next manager is opened.
std::shared_ptr<ServiceBackend> SetServiceBackend(std::shared_ptr<ServiceBackend> backend);

// Frees the service control manager: its handles, its backend (abandoned
// first, so its services go on running) and every handle still open (they
// become invalid). For a library that unloads the
// code, when no call runs any more; a later call starts afresh.
void ReleaseServiceControl() noexcept;

// The access argument is kept for the service checks below; any access opens
// the manager.
DWORD ScOpenManager(DWORD access, SC_HANDLE* manager) noexcept;
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
DWORD ScOpenService(SC_HANDLE manager, std::wstring_view name, DWORD access, SC_HANDLE* service) noexcept;
// Need SERVICE_QUERY_STATUS, SERVICE_START and SERVICE_STOP access in turn,
// else ERROR_ACCESS_DENIED.
DWORD ScQueryStatus(SC_HANDLE service, SERVICE_STATUS* status) noexcept;
DWORD ScStart(SC_HANDLE service) noexcept;
DWORD ScStop(SC_HANDLE service, SERVICE_STATUS* status) noexcept;
// Closes a manager or service handle; a service keeps running.
DWORD ScClose(SC_HANDLE handle) noexcept;

}  // namespace compat
