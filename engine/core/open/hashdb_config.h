// Where the file-based deduplication database lives: the first line of the
// configuration file that Helpers::HashDBConfigPath names ("hashdb.cfg" in
// the folder of the library binary, or the file the environment variable
// Helpers::TN_HASHDB_CONFIG_ENVIRONMENT names when it is set).
#pragma once

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

// The directory into `out` (TN_HELPERS_PATH_CHARS characters); empty when
// there is no configuration (the RAM database is then used). The reader's
// codes: 2 when the file cannot be opened, 206 for an over-long line, 8 when
// memory is short.
DWORD TnLoadHashDBDirectory(wchar_t* out);

}  // namespace CTarnixCoreOld
