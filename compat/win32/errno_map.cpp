/*
 * Maps POSIX errno values to Win32 error codes by searching a small fixed table from front to
 * back. Several errno values can share one Win32 code; for example EACCES, EPERM, EROFS and EISDIR
 * all give ERROR_ACCESS_DENIED. LastWin32Error applies the same mapping to the current errno, and
 * last_error uses it to set the thread's last error.
 */
#include "compat/win32/errno_map.h"

#include <cerrno>

#include "compat/win32/win32_errors.h"

namespace compat {

namespace {

struct ErrnoEntry {
    int err;
    DWORD code;
};

// Unsorted, unlike the message tables; Win32FromErrno walks it in order.
constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {EIO, ERROR_GEN_FAILURE},
    {EAGAIN, ERROR_BUSY},
    {EBUSY, ERROR_BUSY},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ETIMEDOUT, WAIT_TIMEOUT},
    {EFAULT, ERROR_NOACCESS},
    {ESPIPE, ERROR_NEGATIVE_SEEK},
    {EBADMSG, ERROR_INVALID_DATA},  // compat::kNotARegularFileErrno
};

}  // namespace

DWORD Win32FromErrno(int err) noexcept {
    // 0 is handled before the table, so success maps to ERROR_SUCCESS instead of the fallback.
    if (err == 0) {
        return ERROR_SUCCESS;
    }
    for (const ErrnoEntry& entry : kErrnoTable) {
        if (entry.err == err) {
            return entry.code;
        }
    }
    // Any errno not in the table, for example ECONNRESET, falls back to ERROR_GEN_FAILURE.
    return ERROR_GEN_FAILURE;
}

DWORD LastWin32Error() noexcept { return Win32FromErrno(errno); }

}  // namespace compat
