/*
 * Keeps the last-error value in a thread_local, so each thread reads only what it set itself; a
 * new thread starts at 0.
 */
#include "compat/win32/last_error.h"

#include "compat/win32/errno_map.h"

namespace compat {

namespace {
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() noexcept { return t_lastError; }

void SetLastError(DWORD code) noexcept { t_lastError = code; }

void SetLastErrorFromErrno() noexcept { t_lastError = LastWin32Error(); }

}  // namespace compat
