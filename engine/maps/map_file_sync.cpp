/*
 * Opens a path with O_CLOEXEC, flushes it with fdatasync or fsync, closes it and turns a failing
 * errno into a Win32 code. The directory variant syncs the parent of the given path, and rename
 * forwards to std::rename.
 */
#include "engine/maps/map_file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "compat/win32/errno_map.h"

namespace {

DWORD SyncPath(const char* path, int flags, bool dataOnly) noexcept {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        return compat::Win32FromErrno(errno);
    }
    const int result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    // errno is read here, before close, which could change it; the result of close itself is not
    // checked.
    const DWORD error = result == 0 ? ERROR_SUCCESS : compat::Win32FromErrno(errno);
    ::close(fd);
    return error;
}

}  // namespace

DWORD TnMapFileSyncData(const char* path) noexcept {
    return SyncPath(path, O_RDONLY, true);
}

DWORD TnMapFileSyncDirectory(const char* path) noexcept {
    std::string directory;
    try {
        directory = std::filesystem::path(path).parent_path().string();
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // A bare file name has an empty parent path, so the current directory is synced in its place.
    return SyncPath(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY, false);
}

DWORD TnMapFileRename(const char* from, const char* to) noexcept {
    return std::rename(from, to) == 0 ? ERROR_SUCCESS : compat::Win32FromErrno(errno);
}
