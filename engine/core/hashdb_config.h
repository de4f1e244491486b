// Where the file-based deduplication database lives: the first line of
// "hashdb.cfg" in the folder of the library binary, or of the file the
// environment variable TARNIX_HASHDB_CFG names when it is set (so tests and
// tools each choose their own without sharing one file).
#pragma once

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

constexpr const char TN_HASHDB_CONFIG_ENVIRONMENT[] = "TARNIX_HASHDB_CFG";

// The directory into `out` (TN_HELPERS_PATH_CHARS characters); empty when
// there is no configuration (the RAM database is then used). The reader's
// codes: 2 when the file cannot be opened, 206 for an over-long line.
DWORD TnLoadHashDBDirectory(wchar_t* out);

}  // namespace CTarnixCoreOld
