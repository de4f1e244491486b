#include "compat/win32/native_path.h"

#include "compat/win32/atl_compat.h"
#include "compat/win32/text.h"

namespace compat {

std::string NativePath(std::wstring_view path) {
    constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
    if (path.starts_with(kLongPrefix)) {
        path.remove_prefix(kLongPrefix.size());
    }
    if (path.size() >= 2 && IsAsciiAlpha(path[0]) && path[1] == L':') {
        path.remove_prefix(2);
        // A bare "C:" leaves nothing behind, so the root "/" is returned.
        if (path.empty()) {
            return "/";
        }
    }
    std::string out = WideToUtf8(path);
    for (char& ch : out) {
        if (ch == '\\') {
            ch = '/';
        }
    }
    return out;
}

}  // namespace compat
