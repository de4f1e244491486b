#include "fabricgate/kel_port_exports.h"

#include <cstring>

#include "compat/win32/service_control.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"
#include "fabricgate/console_path.h"
#include "fabricgate/fabric_gate_mgr.h"

namespace {

constexpr char kModuleName[] = "FabricGate";

std::uint32_t NoOperation() noexcept { return 0; }

// Unloading the library (dlclose, or the end of the process) ends a service
// task that is still running, since its thread must not outlive the code it
// runs, and frees the process-wide objects, which would otherwise stay
// allocated after the library's code is gone. A control request never
// waits for the task; only this does.
__attribute__((destructor)) void ReleaseOnUnload() {
    FabricGateMgr::ReleaseInstance();  // closes its service handle first
    ConsolePath::ReleaseInstance();
    compat::ReleaseServiceControl();
}

}  // namespace

extern "C" {

std::uint32_t KelPort_Init() { return ERROR_INVALID_OPERATION; }

std::uint32_t KelPort_InitEx(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    return RunGuarded("KelPort_InitEx", 32, [&] { FabricGateMgr::GetInstance().Initialize(items, count); }).Code();
}

std::uint32_t KelPort_ControlRequest(void*, const KEL_PORT_PARAMETER* items, std::uint32_t count, void* out,
                                     std::uint32_t* outSize) {
    std::uint32_t result = 0;
    const BaseException error = RunGuarded("KelPort_ControlRequest", 176, [&] {
        result = FabricGateMgr::GetInstance().PerformControlRequest(items, count, out, outSize);
    });
    return error.Code() != 0 ? error.Code() : result;
}

std::uint32_t KelPort_Query(std::uint32_t size, char* buffer) {
    if (buffer == nullptr || size == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::size_t length = std::min<std::size_t>(std::strlen(kModuleName), size - 1);
    std::memcpy(buffer, kModuleName, length);
    buffer[length] = '\0';
    return 0;
}

std::uint32_t KelPort_Close(...) { return NoOperation(); }
std::uint32_t KelPort_CloseEx(...) { return NoOperation(); }
std::uint32_t KelPort_CommandCompleted(...) { return NoOperation(); }
std::uint32_t KelPort_Create(...) { return NoOperation(); }
std::uint32_t KelPort_Dispatch(...) { return NoOperation(); }
std::uint32_t KelPort_Done(...) { return NoOperation(); }
std::uint32_t KelPort_EnumerateDevices(...) { return NoOperation(); }
std::uint32_t KelPort_GetDeviceInfo(...) { return NoOperation(); }
std::uint32_t KelPort_Prepare(...) { return NoOperation(); }
std::uint32_t KelPort_RegisterSession(...) { return NoOperation(); }
std::uint32_t KelPort_UnregisterSession(...) { return NoOperation(); }

}  // extern "C"
