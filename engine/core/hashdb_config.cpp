/*
 * Reads the hash-database directory from the file the environment variable names when it is set
 * and non-empty, else from the default file.
 */
#include "engine/core/hashdb_config.h"

#include <cstdlib>

#include "engine/platform/path_helpers.h"

namespace CTarnixCoreOld {

DWORD TnLoadHashDBDirectory(wchar_t* out) {
    const char* chosen = std::getenv(TN_HASHDB_CONFIG_ENVIRONMENT);
    if (chosen != nullptr && chosen[0] != '\0') {
        return Helpers::LoadStringFromFile(chosen, out);
    }
    return Helpers::LoadStringFromFile(out);
}

}  // namespace CTarnixCoreOld
