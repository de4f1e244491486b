// Whole-file reads and replacements for the plug-in's own files.
//
// A replacement never changes the file in place: the new bytes go to a
// temporary file in the same directory, which is synced, renamed over the
// file, and the directory is synced, so a crash leaves either the old file
// or the new one. Temporary files are named "<file name>.tmp.XXXXXX" (six
// letters or digits). Writers in one directory take turns through an
// advisory lock on the directory, so a temporary file of that naming found
// while holding the turn was left by a crash; it is removed then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most any of the plug-in's files may hold: far above what its largest
// "nvmf.conf" (every image, LUN and listen address it takes) needs.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{4} << 20;

// Reads the whole file at `path` into `bytes` (left alone on failure).
// False, with errno set, when it cannot be opened or read, and when it is
// not a regular file or holds more than kMaxWholeFileBytes (errno
// compat::kNotARegularFileErrno; see compat/win32/regular_file.h).
bool ReadWholeFile(const std::string& path, std::string& bytes);

// The step of a replacement that failed, and its errno.
struct WholeFileReplace {
    enum class Step { None, TemporaryFile, Write, Sync, Rename, SyncDirectory };

    Step failed = Step::None;
    int error = 0;

    explicit operator bool() const noexcept { return failed == Step::None; }
};

// Replaces the file at `path` (its target, when it is a symbolic link) by
// one holding `bytes`, keeping the old file's permissions (a new file gets
// 0666 less the umask). When `renamed` is
// not null and the rename happened, it receives the new file, open for
// reading and writing, even if the directory sync then failed; the caller
// closes it. Before the rename the old file is untouched.
WholeFileReplace ReplaceWholeFile(const std::string& path, std::string_view bytes, int* renamed = nullptr);

// Removes the temporary files that crashed replacements of the file at
// `path` left behind, taking the directory's turn; best effort.
void RemoveStaleReplacements(const std::string& path);

// Whether `name` is a temporary file name of a replacement of `fileName`.
bool IsReplaceTemporaryName(std::string_view name, std::string_view fileName) noexcept;
