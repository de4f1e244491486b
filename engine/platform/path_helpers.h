// Helpers: the configured directory of the file-based deduplication
// database ("hashdb.cfg") and path building. Paths are '/'-separated; a
// path that does not fit its buffer is refused, never cut, because a cut
// path can name another, existing file.
#pragma once

#include <cstdint>
#include <string>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld::Helpers {

// Characters, NUL included, of the path buffers these helpers fill.
constexpr std::uint32_t TN_HELPERS_PATH_CHARS = 1024;

// The deduplication database's configuration file, kept in the folder of
// the binary that holds the engine.
constexpr const char TN_HASHDB_CONFIG_FILE_NAME[] = "hashdb.cfg";

// When set and not empty, names the configuration file to read instead of
// "hashdb.cfg" in the engine's folder, so tests and tools each choose their
// own without sharing one file.
constexpr const char TN_HASHDB_CONFIG_ENVIRONMENT[] = "TARNIX_HASHDB_CFG";

// The configuration file's path into `out`: the file TN_HASHDB_CONFIG_ENVIRONMENT
// names, else "hashdb.cfg" in EngineBinaryFolder(); empty when that folder is unknown (it then
// opens as a missing file). ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_ADDRESS for
// a null `out`.
DWORD HashDBConfigPath(std::string* out);

// Reads the first line of "hashdb.cfg" into `out` (TN_HELPERS_PATH_CHARS
// characters) without its line end and trailing blanks: the file in
// EngineBinaryFolder(), read by LoadStringFromFolder.
DWORD LoadStringFromFile(wchar_t* out);

// The folder of the binary that holds the engine (the shared library, or the
// program it is linked into), without a trailing '/' (but "/" itself); empty
// when unknown.
std::string EngineBinaryFolder();

// The same for "<folder>/hashdb.cfg". ERROR_FILE_NOT_FOUND when the file cannot be opened (an
// empty folder is unknown: ERROR_FILE_NOT_FOUND as well); see the overload below for the rest.
DWORD LoadStringFromFolder(const char* folder, wchar_t* out);

// The same for the file at `configPath`. The text may be UTF-8 (with or
// without a byte-order mark) or UTF-16LE with its mark. ERROR_FILENAME_EXCED_RANGE when the first
// line has more than TN_HELPERS_PATH_CHARS - 1 characters, ERROR_INVALID_ADDRESS for a null
// argument; `out` is empty on any failure.
DWORD LoadStringFromFile(const char* configPath, wchar_t* out);

// The text after the last '/' of `path` (a pointer into it), or null when
// there is none or the path is null or empty.
const wchar_t* GetFileName(const wchar_t* path);

// Writes "directory/fileName" into `out` (TN_HELPERS_PATH_CHARS characters).
// ERROR_INVALID_PARAMETER for a null argument or an empty text, ERROR_GEN_FAILURE when the result
// does not fit (out is empty then).
DWORD MakeFullPath(wchar_t* out, const wchar_t* directory, const wchar_t* fileName);

}  // namespace CTarnixCoreOld::Helpers
