// CVantleVolume: the free space of the file system that holds a device's
// segment directory. It keeps the directory's path and asks statvfs on that
// directory, so any mount point or bind mount answers for itself.
// CVantleVolumePath: where ParseVolumePath puts the path it resolved.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"

namespace CTarnixCoreOld {

// Characters, NUL included, that a volume path may take.
constexpr std::uint32_t TN_VOLUME_PATH_CHARS = 1024;

class CVantleVolumePath {
public:
    CVantleVolumePath() noexcept { m_Path[0] = L'\0'; }
    const wchar_t* Path() const noexcept { return m_Path; }

private:
    friend class CVantleVolume;
    wchar_t m_Path[TN_VOLUME_PATH_CHARS];
};

class CVantleVolume : public CTarnixObject {
public:
    CVantleVolume() noexcept { m_Path[0] = L'\0'; }

    // Binds the volume to `path` (a directory on it) and reads its free
    // space. Once created, later calls return 0 and change nothing. ERROR_NOT_SUPPORTED for a
    // page size other than 4096 .. 65536 (powers of two); ERROR_INVALID_PARAMETER for a null or
    // empty path or one of TN_VOLUME_PATH_CHARS characters or more.
    DWORD Create(std::uint32_t pageSize, const wchar_t* path);

    // Queries the bytes available to the caller. On success stores them and
    // returns the value stored before; otherwise (not created, query failed)
    // returns 0 and keeps the stored value.
    std::uint64_t UpdateVolumeFreeSpace();

    // Checks that `path` can be queried and copies it into `out` (when given).
    // A path that does not fit is refused, never cut. False on failure.
    static bool ParseVolumePath(const wchar_t* path, CVantleVolumePath* out);

    // Bytes available to the caller at the last successful query.
    std::uint64_t FreeBytes() const noexcept { return m_FreeBytes.load(std::memory_order_relaxed); }
    std::uint32_t PageSize() const noexcept { return m_PageSize; }
    const wchar_t* Path() const noexcept { return m_Path; }
    bool IsCreated() const noexcept { return m_Created; }

private:
    std::atomic<std::uint64_t> m_FreeBytes{0};  // polled by the space's worker, read by others
    std::uint32_t m_PageSize = 0;
    wchar_t m_Path[TN_VOLUME_PATH_CHARS];
    bool m_Created = false;
};

}  // namespace CTarnixCoreOld
