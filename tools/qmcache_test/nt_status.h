// The NTSTATUS values the block-cache test driver reports (negative means
// failure), and the one conversion it needs from the cache's Win32 codes.
#pragma once

#include "compat/win32/win32_types.h"

#include <cstdint>

namespace qmcache_driver {

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = static_cast<NTSTATUS>(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = static_cast<NTSTATUS>(0xC00000E8);
constexpr NTSTATUS STATUS_DISK_OPERATION_FAILED = static_cast<NTSTATUS>(0xC000016A);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);

constexpr bool NtSuccess(NTSTATUS status) { return status >= 0; }

// A Win32 error code as an error NTSTATUS of the NTWIN32 facility (87
// becomes 0xC0070057); 0 stays 0.
constexpr NTSTATUS NtStatusFromWin32(std::uint32_t code) {
    return code == 0 ? STATUS_SUCCESS : static_cast<NTSTATUS>(0xC0070000u | (code & 0xFFFFu));
}

}  // namespace qmcache_driver
