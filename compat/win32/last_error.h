// The calling thread's last-error value, as Windows keeps it: system
// wrappers set it on failure and callers read it right after.
#pragma once

#include "compat/win32/win32_types.h"

namespace compat {

DWORD GetLastError() noexcept;
void SetLastError(DWORD code) noexcept;

// SetLastError(Win32FromErrno(errno)), right after a failed system call.
void SetLastErrorFromErrno() noexcept;

}  // namespace compat
