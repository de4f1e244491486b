/*
 * Resolves the configuration file's path, then reads that file's first line into `out` as the
 * database directory.
 */
#include "engine/core/open/hashdb_config.h"

#include <string>

#include "engine/platform/path_helpers.h"

namespace CTarnixCoreOld {

DWORD TnLoadHashDBDirectory(wchar_t* out) {
    std::string path;
    const DWORD error = Helpers::HashDBConfigPath(&path);
    if (error != ERROR_SUCCESS) {
        // On a path failure `out` is cleared, so the caller sees no directory along with the
        // error.
        if (out != nullptr) {
            out[0] = L'\0';
        }
        return error;
    }
    return Helpers::LoadStringFromFile(path.c_str(), out);
}

}  // namespace CTarnixCoreOld
