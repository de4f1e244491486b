// Handles of the service control manager and of the target's service, and
// the waits that bring the service to running or to stopped. Failures raise
// BaseException with the Win32 code of the call that failed.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "compat/win32/service_control.h"
#include "fabricgate/service_decision.h"

// Generic read, write and execute, and delete.
constexpr DWORD kServiceAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE;

// How a pause between two polls is spent; tests record instead of sleeping.
using ServiceSleep = std::function<void(std::chrono::milliseconds)>;
void SleepFor(std::chrono::milliseconds delay);

class WinScManager {
public:
    // Raises BaseException(code, "WinScManager::Open", 62).
    WinScManager();
    ~WinScManager();
    WinScManager(const WinScManager&) = delete;
    WinScManager& operator=(const WinScManager&) = delete;

    SC_HANDLE Handle() const noexcept { return m_Handle; }

private:
    SC_HANDLE m_Handle = nullptr;
};

class WinService {
public:
    WinService() = default;
    // Raises BaseException(code, "WinService::Open", 33).
    WinService(const WinScManager& manager, std::wstring_view name);
    ~WinService();
    WinService(WinService&& other) noexcept;
    WinService& operator=(WinService&& other) noexcept;
    WinService(const WinService&) = delete;
    WinService& operator=(const WinService&) = delete;

    bool IsOpen() const noexcept { return m_Handle != nullptr; }

    // Raise BaseException(code, "WinService::GetStatus", 47), ("WinService::Start",
    // 159) and ("WinService::Stop", 171).
    SERVICE_STATUS GetStatus() const;
    void Start() const;
    void Stop() const;

    // Starts the service if it is stopped and polls until it runs, pausing
    // ServicePollDelay(wait hint) between polls. Raises the service's exit
    // code when a start it made ends with one ("WinService::PrepareAndStart",
    // 103), and WAIT_TIMEOUT once the pauses add up to more than `limit`.
    void PrepareAndStart(const ServiceSleep& sleep = SleepFor,
                         std::chrono::milliseconds limit = kServiceWaitLimit) const;

    // Stops a running service and polls until it is stopped, with the same
    // pauses and limit.
    void StopAndWait(const ServiceSleep& sleep = SleepFor,
                     std::chrono::milliseconds limit = kServiceWaitLimit) const;

private:
    SC_HANDLE m_Handle = nullptr;
};
