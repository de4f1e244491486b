// Windows-form paths kept in configuration ("C:/images/a.img",
// "\\?\C:\dir\nvmf.conf") and the Linux path they stand for: the long-path
// prefix goes, a drive letter names the root ("C:/x" -> "/x"), and
// backslashes become slashes. Relative paths stay relative.
#pragma once

#include <string>
#include <string_view>

namespace compat {

std::string NativePath(std::wstring_view windowsPath);

}  // namespace compat
