// Where the file-based deduplication database lives: the first line of the
// configuration file that Helpers::HashDBConfigPath names ("hashdb.cfg" in
// the folder of the library binary, or the file the environment variable
// Helpers::TN_HASHDB_CONFIG_ENVIRONMENT names when it is set).
#pragma once

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

// The directory into `out` (TN_HELPERS_PATH_CHARS characters); empty when
// there is no configuration (the RAM database is then used). The reader's codes:
// ERROR_FILE_NOT_FOUND when the file cannot be opened, ERROR_FILENAME_EXCED_RANGE for an over-long
// line, ERROR_NOT_ENOUGH_MEMORY when memory is short.
DWORD TnLoadHashDBDirectory(wchar_t* out);

}  // namespace CTarnixCoreOld
