// The plug-in's exports, as a host declares them. Every export returns a
// 32-bit code, 0 for success; no exception ever leaves one.
#pragma once

#include <cstdint>

#include "fabricgate/kel_port.h"

#define KEL_PORT_EXPORT __attribute__((visibility("default")))

extern "C" {

// Refuses the old initialisation form: 4317.
KEL_PORT_EXPORT std::uint32_t KelPort_Init();

// Adds the "imagedir" item's directory (87 when invalid) and loads the
// target: "nvmf.conf" in the "basedir" item's directory, else in the host
// program's (3 when missing), and the target service (its Win32 error when
// it cannot be opened). All or nothing: a call that fails changes nothing.
KEL_PORT_EXPORT std::uint32_t KelPort_InitEx(const KEL_PORT_PARAMETER* items, std::uint32_t count);

// Runs a control request and writes its pairs into `out`, lowering *outSize
// by the bytes used. Returns 0 when the request ran (its failure shows in
// the pairs); 87 for a null buffer or size, 122 when the buffer cannot hold
// even the failure output, and then the request has changed nothing.
KEL_PORT_EXPORT std::uint32_t KelPort_ControlRequest(void* context, const KEL_PORT_PARAMETER* items,
                                                     std::uint32_t count, void* out, std::uint32_t* outSize);

// Copies the module name, cut to size - 1 characters and terminated; 87
// for a null buffer or a size of 0.
KEL_PORT_EXPORT std::uint32_t KelPort_Query(std::uint32_t size, char* buffer);

// Accept whatever the host passes and return 0.
KEL_PORT_EXPORT std::uint32_t KelPort_Close(...);
KEL_PORT_EXPORT std::uint32_t KelPort_CloseEx(...);
KEL_PORT_EXPORT std::uint32_t KelPort_CommandCompleted(...);
KEL_PORT_EXPORT std::uint32_t KelPort_Create(...);
KEL_PORT_EXPORT std::uint32_t KelPort_Dispatch(...);
KEL_PORT_EXPORT std::uint32_t KelPort_Done(...);
KEL_PORT_EXPORT std::uint32_t KelPort_EnumerateDevices(...);
KEL_PORT_EXPORT std::uint32_t KelPort_GetDeviceInfo(...);
KEL_PORT_EXPORT std::uint32_t KelPort_Prepare(...);
KEL_PORT_EXPORT std::uint32_t KelPort_RegisterSession(...);
KEL_PORT_EXPORT std::uint32_t KelPort_UnregisterSession(...);

}  // extern "C"
