// Image directories the management console may browse, and the translation
// of its paths ("My Computer\C\images\disk.img") into the paths the target
// configuration stores ("C:\images\disk.img"). Windows-form paths stay
// strings here; nothing touches the file system.
//
// A path is absolute when it holds ':' or begins with '\'. Aliases and
// extensions compare without case; a directory compares with case (Linux
// file names), except its drive letter. Functions that fill an output string are bounded by
// `size` characters including a terminator, and fail rather than truncate:
// a shortened path could name another file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Rights letters of an "imagedir" descriptor.
constexpr std::uint32_t kBrowserRightCreateImages = 0x01;     // c
constexpr std::uint32_t kBrowserRightDeleteImages = 0x02;     // d
constexpr std::uint32_t kBrowserRightCreateFolders = 0x04;    // f
constexpr std::uint32_t kBrowserRightViewSubfolders = 0x08;   // v
constexpr std::uint32_t kBrowserRightM = 0x10;                // m, stored only
constexpr std::uint32_t kBrowserRightP = 0x20;                // p, stored only

// One image directory. Text fields are NUL-terminated.
struct BROWSER_DIR_INFO {
    char directory[520];   // "*" for all drives
    char alias[260];       // the name the console shows
    char extensions[260];  // "img,vhd"; "*" allows all
    std::uint32_t rights;
    char summary[120];
    char comment[256];
};
static_assert(sizeof(BROWSER_DIR_INFO) == 1420);

// Parses an "imagedir" descriptor "directory|rights|alias|extensions|comment"
// (empty pieces skipped, the first 2047 characters count) into `entry`.
// False, with `entry` cleared, when rights, extensions, alias or directory is
// missing, the alias holds one of : / \ ; < > *, or a field does not fit. A
// relative directory is taken under `baseDirectory` when that is not empty.
bool Browser_InitDirInfo(BROWSER_DIR_INFO& entry, std::string_view baseDirectory, std::string_view descriptor);

// The entry of `dirs[0..count)` that `path` belongs to: entry 0 for a bare
// name (none of / \ . :), else the first whose Browser_DirCheckPath holds.
const BROWSER_DIR_INFO* Browser_SearchDirList(const BROWSER_DIR_INFO* dirs, std::uint32_t count,
                                              std::string_view path);

// Whether `path` lies under the entry's alias or directory (any absolute path
// for "*"), or else has an allowed extension.
bool Browser_DirCheckPath(const BROWSER_DIR_INFO& entry, std::string_view path);

// Whether the file name of `path` has an extension the entry allows; a name
// without one is allowed when the list begins or ends with ',' or is "*".
bool Browser_DirCheckExtension(const BROWSER_DIR_INFO& entry, std::string_view path);

// The real path of a console path under `entry`, with '\' separators;
// false for a path with a drive (':') that is not under the entry's
// directory (other than "*"), and for one that does not fit.
bool Browser_GetRealPath(const BROWSER_DIR_INFO& entry, std::string_view path, std::string& out, std::size_t size);

// "My Computer\C\images\x" (first piece skipped) or "C\images\x" becomes
// "C:\images\x"; "...\C" becomes "C:". A drive piece that is not one letter
// gives that piece, or `directory` when the path ends with a separator.
bool Browser_TransformBrowseAll(std::string_view directory, std::string_view path, std::string& out,
                                std::size_t size, bool skipFirst);

// Finds the entry for a console path and builds its real path and full path.
// None when no entry holds the path, a piece of it is "..", its file name has
// an extension the entry does not allow, or the real path is not absolute
// (nor "*").
const BROWSER_DIR_INFO* Browser_ParsePath(std::string_view path, const BROWSER_DIR_INFO* dirs, std::uint32_t count,
                                          std::string& realPath, std::size_t realSize, std::string& fullPath,
                                          std::size_t fullSize);
