// System message texts for result codes, the stand-in for FormatMessage
// over the system message table, and the NTSTATUS to Win32 mapping.
// Texts are the Windows (US English) ones and end in CR LF as stored there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "compat/win32/win32_types.h"

namespace compat {

// A message module: the stored text of `code`, or nothing.
using MessageTable = std::optional<std::string> (*)(DWORD code);

// The system message table: Win32 codes, their facility-7 HRESULTs
// (0x8007xxxx) and the common COM HRESULTs.
std::optional<std::string> SystemMessage(DWORD code);

// The internet library's message module when the process has one loaded,
// else null. Nothing here loads it; a host (or a test) registers one.
MessageTable LoadedInternetMessageModule() noexcept;
void SetInternetMessageModule(MessageTable table) noexcept;

// FormatMessage with the system table, after `module` when one is given,
// into a buffer of `bufferChars` characters (terminator included). On
// failure sets the thread's last error (317 when no table has the code, 122
// when the text does not fit) and returns nothing.
std::optional<std::string> FormatMessageText(DWORD code, MessageTable module,
                                             std::size_t bufferChars);

// The Win32 code that Windows maps an NTSTATUS to (LsaNtStatusToWinError):
// 0 stays 0, customer codes pass unchanged, 0x8007xxxx and 0xC001xxxx give
// their low word, listed statuses their Win32 code, others 317.
DWORD NtStatusToWin32(DWORD status) noexcept;

}  // namespace compat
