/*
 * Implements CVantleVolume on POSIX: wide paths are converted to UTF-8 and handed to statvfs,
 * whose available blocks times fragment size give the free bytes. Create checks the page size and
 * path, records them, and takes a first reading through UpdateVolumeFreeSpace. Later readings are
 * swapped into an atomic, so other threads can read FreeBytes while one thread refreshes it.
 * ParseVolumePath uses the same query to check a path and the same bounded copy to store it, and
 * failures come back as Win32-style error codes.
 */
#include "engine/platform/volume.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cwchar>
#include <new>
#include <string>

#include "compat/win32/errno_map.h"
#include "compat/win32/text.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Bytes available to an unprivileged caller on the file system of `path`.
DWORD QueryFreeBytes(const wchar_t* path, std::uint64_t* out) noexcept {
    try {
        // The conversion builds a std::string; a bad_alloc from it becomes
        // ERROR_NOT_ENOUGH_MEMORY, which keeps the function noexcept.
        const std::string narrow = compat::WideToUtf8(path);
        struct statvfs info {};
        if (::statvfs(narrow.c_str(), &info) != 0) {
            return compat::LastWin32Error();
        }
        *out = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Copies `path` into `field` of TN_VOLUME_PATH_CHARS characters; false (and
// nothing copied) when it does not fit.
bool CopyPath(wchar_t* field, const wchar_t* path) noexcept {
    const std::size_t length = std::wcslen(path);
    if (length >= TN_VOLUME_PATH_CHARS) {
        return false;
    }
    // length + 1 also copies the terminating NUL; the check above guarantees it fits, e.g. 1023
    // characters plus the NUL fill all 1024.
    std::wmemcpy(field, path, length + 1);
    return true;
}

bool IsSupportedPageSize(std::uint32_t pageSize) noexcept {
    // x & (x - 1) clears the lowest set bit, so it is zero only when one bit is set; 12288 & 12287
    // = 8192, so 12288 is refused.
    return pageSize >= 4096 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
}

}  // namespace

DWORD CVantleVolume::Create(std::uint32_t pageSize, const wchar_t* path) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CVantleVolume::Create", "%u, %ls", pageSize,
                         path == nullptr ? L"NULL" : path);
    // Once bound, no argument is checked and nothing changes.
    if (m_Created) {
        TN_RETURN(ERROR_SUCCESS);
    }
    if (!IsSupportedPageSize(pageSize)) {
        TN_RETURN_FAIL(ERROR_NOT_SUPPORTED);
    }
    if (path == nullptr || path[0] == L'\0' || !CopyPath(m_Path, path)) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // These are set only after every check has passed, so a refused Create leaves the object
    // uncreated and it can be called again.
    m_PageSize = pageSize;
    m_Created = true;
    // The result is ignored, so a failed first query leaves FreeBytes at 0 while Create still
    // reports success.
    UpdateVolumeFreeSpace();
    TN_RETURN(ERROR_SUCCESS);
}

std::uint64_t CVantleVolume::UpdateVolumeFreeSpace() {
    TN_TRACE_NAME("CTarnixCoreOld::CVantleVolume::UpdateVolumeFreeSpace");
    if (!m_Created) {
        return 0;
    }
    std::uint64_t freeBytes = 0;
    if (QueryFreeBytes(m_Path, &freeBytes) != ERROR_SUCCESS) {
        return 0;
    }
    // exchange stores the new reading and yields the old one in one atomic step, so the returned
    // value is exactly the one replaced.
    const std::uint64_t previous = m_FreeBytes.exchange(freeBytes, std::memory_order_relaxed);
    TN_INFO("Free space value has been updated for volume  '%ls': new free space value - '%llu', prev free space value - '%llu'.\r\n",
            m_Path, static_cast<unsigned long long>(freeBytes), static_cast<unsigned long long>(previous));
    return previous;
}

bool CVantleVolume::ParseVolumePath(const wchar_t* path, CVantleVolumePath* out) {
    TN_TRACE_NAME("CTarnixCoreOld::CVantleVolume::ParseVolumePath");
    std::uint64_t freeBytes = 0;
    DWORD error = ERROR_INVALID_PARAMETER;
    if (path != nullptr && path[0] != L'\0') {
        error = QueryFreeBytes(path, &freeBytes);
    }
    // The copy is tried only after a successful query and only when out is given; a refused copy
    // leaves out untouched.
    if (error == ERROR_SUCCESS && out != nullptr && !CopyPath(out->m_Path, path)) {
        error = ERROR_FILENAME_EXCED_RANGE;
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed getting the volume path name! Err (%d)\r\n", static_cast<int>(error));
        return false;
    }
    return true;
}

}  // namespace CTarnixCoreOld
