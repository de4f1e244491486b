// Reading the plug-in's own files (its configuration, the default copy, the
// service table, sysfs facts) without ever blocking on what is not a file:
// a path is opened without waiting (a FIFO would wait for a writer, a
// terminal could become the controlling one) and read only when it is a
// regular file, and never beyond a size bound (a link to /dev/zero or a
// huge file would otherwise be read without end).
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

namespace compat {

// errno of a path that opens but is not a regular file, or is larger than
// the reader's bound (ERROR_INVALID_DATA in errno_map).
inline constexpr int kNotARegularFileErrno = EBADMSG;

// Opens `path` with `flags` (O_RDONLY or O_RDWR, plus others) only when it
// is a regular file; the descriptor, or -1 with errno set.
int OpenRegularFile(const std::string& path, int flags);

// Reads the whole regular file at `path`, at most `maxBytes`, into `bytes`
// (left alone on failure). False, with errno set, when it cannot be opened
// or read, is not a regular file, or holds more than `maxBytes`.
bool ReadRegularFile(const std::string& path, std::string& bytes, std::size_t maxBytes);

}  // namespace compat
