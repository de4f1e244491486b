// Translation of POSIX errno values to the Win32 codes the system reports.
#pragma once

#include "compat/win32/win32_types.h"

namespace compat {

// The Win32 code for errno value `err`; 0 maps to ERROR_SUCCESS and an
// unlisted value to ERROR_GEN_FAILURE.
DWORD Win32FromErrno(int err) noexcept;

// Win32FromErrno(errno), for use right after a failed system call.
DWORD LastWin32Error() noexcept;

}  // namespace compat
