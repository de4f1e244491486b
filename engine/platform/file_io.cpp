/*
 * Turns the engine's Win32-style file requests into POSIX calls and returns Win32 result codes.
 * TnFileOpen opens the descriptor and hands it to a configure step (TnFileConfigure by default),
 * which sets O_DIRECT, gives access advice, takes the flock share lock and checks for a raw
 * device. A PendingOpen guard closes the descriptor, and removes a file this call created, when
 * any step fails. TnFileTransfer loops pread or pwrite, and after each call TnTransferAccount
 * decides whether the transfer has ended. When a direct file's buffer is unaligned, the data is
 * copied through an aligned TnBounceBuffer. Two process-wide observer seams, each with its own
 * mutex, are told of directory syncs and of changes to files.
 */
#include "engine/platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/errno_map.h"
#include "compat/win32/text.h"
#include "engine/platform/file_base.h"
#include "engine/platform/trace.h"

namespace {

// Access 0 and access READ both give O_RDONLY, WRITE alone gives O_WRONLY, and READ|WRITE (3)
// gives O_RDWR.
int OpenMode(std::uint32_t access) noexcept {
    if ((access & TN_FILE_ACCESS_WRITE) != 0) {
        return (access & TN_FILE_ACCESS_READ) != 0 ? O_RDWR : O_WRONLY;
    }
    return O_RDONLY;
}

// Only ENOENT on a creation is special-cased: O_CREAT makes the file itself, so a missing entry
// there can only be a directory on the way.
DWORD OpenError(int err, bool openExisting) noexcept {
    // ENOENT while creating means the directory is missing.
    if (err == ENOENT && !openExisting) {
        return ERROR_PATH_NOT_FOUND;
    }
    return compat::Win32FromErrno(err);
}

// Switches an open descriptor to O_DIRECT. Setting it after open keeps a
// refusal from leaving a half-made exclusive creation behind (tmpfs creates
// the file before it refuses O_DIRECT at open). False when the file system
// refuses it; other failures are returned in *error.
bool EnableDirect(int fd, const char* path, DWORD* error) noexcept {
    TN_TRACE_NAME("CTarnixCoreOld::TnFileOpen");
    // The current status flags are read first so that adding O_DIRECT keeps O_DSYNC and the other
    // flags set at open.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status | O_DIRECT) == 0) {
        return true;
    }
    // EINVAL is the file system refusing O_DIRECT, which is not an error: the file stays buffered
    // and Direct stays false. A failing F_GETFL also reaches this test, with its own errno.
    if (errno != EINVAL) {
        *error = compat::LastWin32Error();
        return false;
    }
    // The flag is shared by all threads, and exchange lets only the first refusal in the process
    // trace, whatever its path.
    static std::atomic<bool> s_Traced{false};
    if (!s_Traced.exchange(true)) {
        TN_WARNING("Unbuffered I/O is refused for '%s'; such files are opened buffered.\r\n", path);
    }
    return false;
}

// A process that died holding a file may keep it locked for a moment after
// it is reaped (its asynchronous I/O is torn down by the kernel later), so
// an open right after a crash waits that long before calling it a sharing
// violation.
constexpr auto kShareConflictPatience = std::chrono::milliseconds(1000);
constexpr auto kShareConflictPoll = std::chrono::milliseconds(5);

// Takes LOCK_SH when others may write and LOCK_EX otherwise, so sharing reading alone still locks
// exclusively. The lock is tried without blocking and polled every 5 ms until the deadline. With
// patient false the deadline is now, so the first EWOULDBLOCK is a sharing violation. Example,
// patient, with a conflict held for 12 ms: the tries at 0, 5 and 10 ms fail and the one at 15 ms
// succeeds.
DWORD LockShareMode(int fd, std::uint32_t share, bool patient) noexcept {
    const int mode = (share & TN_FILE_SHARE_WRITE) != 0 ? LOCK_SH : LOCK_EX;
    const auto patience = patient ? kShareConflictPatience : std::chrono::milliseconds(0);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd, mode | LOCK_NB) != 0) {
        // An interrupted call retries at once, without sleeping or looking at the deadline.
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return compat::LastWin32Error();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ERROR_SHARING_VIOLATION;
        }
        // Another process's lock gives no wake-up to wait on: retry.
        std::this_thread::sleep_for(kShareConflictPoll);
    }
    return ERROR_SUCCESS;
}

// A file counts as a raw device only when it is a block device and BLKGETSIZE64 answers. A block
// device that refuses the ioctl is sized by fstat instead. The capacity read here is dropped, and
// TnFileGetSize asks for it again.
DWORD DetectRawDevice(int fd, bool* rawDevice) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return compat::LastWin32Error();
    }
    std::uint64_t capacity = 0;
    *rawDevice = S_ISBLK(info.st_mode) && ::ioctl(fd, BLKGETSIZE64, &capacity) == 0;
    return ERROR_SUCCESS;
}

// A descriptor TnFileOpen has just opened. Until it is handed out, leaving
// the scope undoes the open: the descriptor is closed and a file this open
// created is removed, so that a failed open leaves the directory as it was.
class PendingOpen {
public:
    // m_Path is not copied, so the caller's string must live until the guard is released or
    // destroyed.
    PendingOpen(int fd, const char* path, bool created) noexcept : m_Fd(fd), m_Path(path), m_Created(created) {}
    ~PendingOpen() {
        // An fd of -1 means Release was called, and nothing is undone.
        if (m_Fd < 0) {
            return;
        }
        // The name is removed before the close, so the descriptor, and any lock it took, is still
        // held while the file goes.
        if (m_Created && ::unlink(m_Path) != 0) {
            TN_TRACE_NAME("CTarnixCoreOld::TnFileOpen");
            TN_ERROR("Failed to remove '%s' after a failed open! Status (%u)\r\n", m_Path, compat::LastWin32Error());
        }
        ::close(m_Fd);
    }
    PendingOpen(const PendingOpen&) = delete;
    PendingOpen& operator=(const PendingOpen&) = delete;

    // The open succeeded: the descriptor is the caller's now.
    void Release() noexcept { m_Fd = -1; }

private:
    int m_Fd;
    const char* m_Path;
    bool m_Created;
};

// Opens the path read-only only to sync it through a fresh descriptor. openFlags adds O_DIRECTORY
// for directories, and metadata picks fsync over fdatasync.
DWORD SyncOpened(const char* path, int openFlags, bool metadata) noexcept {
    if (path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    int fd;
    do {
        fd = ::open(path, openFlags | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return compat::LastWin32Error();
    }
    const DWORD error = TnFileSyncDescriptor(fd, metadata);
    ::close(fd);  // after a sync the close has nothing left to report
    return error;
}

// A test seam's observer and its context, read together.
template <typename Observer>
class ObserverSeam {
public:
    void Set(Observer observer, void* context) noexcept {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Observer = observer;
        m_Context = context;
    }
    template <typename... Arguments>
    void Tell(const Arguments&... arguments) noexcept {
        Observer observer = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            observer = m_Observer;
            context = m_Context;
        }
        if (observer != nullptr) {
            observer(context, arguments...);
        }
    }

private:
    std::mutex m_Lock;
    Observer m_Observer = nullptr;
    void* m_Context = nullptr;
};

// The function-local static is built on first use in a thread-safe way, so a seam works whichever
// thread first sets or tells it.
ObserverSeam<TnDirectorySyncObserver>& TheDirectorySyncSeam() noexcept {
    static ObserverSeam<TnDirectorySyncObserver> seam;
    return seam;
}

ObserverSeam<TnFileChangeObserver>& TheChangeSeam() noexcept {
    static ObserverSeam<TnFileChangeObserver> seam;
    return seam;
}

// The observer hears only of syncs that succeeded.
DWORD SyncDirectoryOpened(const char* directory) noexcept {
    const DWORD error = SyncOpened(directory, O_DIRECTORY, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TheDirectorySyncSeam().Tell(directory);
    return ERROR_SUCCESS;
}

}  // namespace

void TnFileSetDirectorySyncObserver(TnDirectorySyncObserver observer, void* context) noexcept {
    TheDirectorySyncSeam().Set(observer, context);
}

void TnFileSetChangeObserver(TnFileChangeObserver observer, void* context) noexcept {
    TheChangeSeam().Set(observer, context);
}

void TnFileNotifyChange(const TnFileChange& change) noexcept { TheChangeSeam().Tell(change); }

// Returns at the first failing step, and the caller's guard then closes the descriptor, which
// releases any lock taken. A refused O_DIRECT is not a failure: error stays ERROR_SUCCESS and
// file->Direct is false.
DWORD TnFileConfigure(int fd, const char* path, std::uint32_t share, std::uint32_t flags,
                      TnOpenedFile* file) noexcept {
    DWORD error = ERROR_SUCCESS;
    if ((flags & TN_FILE_FLAG_NO_BUFFERING) != 0) {
        file->Direct = EnableDirect(fd, path, &error);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    if ((flags & TN_FILE_FLAG_RANDOM_ACCESS) != 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // advice only
    }
    // NO_SHARE_WAIT removes the one-second patience, so a held lock is refused at once.
    error = LockShareMode(fd, share, (flags & TN_FILE_FLAG_NO_SHARE_WAIT) == 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return DetectRawDevice(fd, &file->RawDevice);
}

DWORD TnFileOpen(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                 std::uint32_t flags, TnOpenedFile* out) noexcept {
    return TnFileOpenWith(&TnFileConfigure, path, openExisting, access, share, flags, out);
}

// The configure step receives a TnOpenedFile with Fd already set and fills in the rest. *out is
// written only on success, so a failure leaves the caller's struct as it was.
DWORD TnFileOpenWith(TnFileConfigureStep configure, const char* path, bool openExisting, std::uint32_t access,
                     std::uint32_t share, std::uint32_t flags, TnOpenedFile* out) noexcept {
    if (configure == nullptr || path == nullptr || out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (access > TN_FILE_ACCESS_SHARE_MAXIMUM || share > TN_FILE_ACCESS_SHARE_MAXIMUM) {
        return ERROR_INVALID_PARAMETER;
    }
    int openFlags = O_CLOEXEC | OpenMode(access);
    if (!openExisting) {
        // O_EXCL makes creation fail when the name exists, so the guard below only ever removes a
        // file this call made.
        openFlags |= O_CREAT | O_EXCL;
    }
    if ((flags & TN_FILE_FLAG_WRITE_THROUGH) != 0) {
        openFlags |= O_DSYNC;
    }
    int fd;
    do {
        // Mode 0666 is further masked by the process umask.
        fd = ::open(path, openFlags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return OpenError(errno, openExisting);
    }
    // With O_EXCL an open that succeeded created the file.
    PendingOpen pending(fd, path, !openExisting);
    TnOpenedFile file;
    file.Fd = fd;
    const DWORD error = configure(fd, path, share, flags, &file);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    pending.Release();
    *out = file;
    // Creation is reported only after the whole open has succeeded. Unlink and rename, by
    // contrast, report before the OS acts.
    if (!openExisting) {
        TnFileNotifyChange({TnFileChangeKind::Create, path});
    }
    return ERROR_SUCCESS;
}

DWORD TnFileCloseDescriptor(int fd) noexcept {
    return ::close(fd) == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

DWORD TnFileSyncDescriptor(int fd, bool metadata) noexcept {
    return (metadata ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

// On failure *size is zeroed, so the caller never reads a stale value.
DWORD TnFileGetSize(int fd, bool rawDevice, std::uint64_t* size) noexcept {
    if (rawDevice) {
        if (::ioctl(fd, BLKGETSIZE64, size) != 0) {
            *size = 0;
            return compat::LastWin32Error();
        }
        return ERROR_SUCCESS;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *size = 0;
        return compat::LastWin32Error();
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return ERROR_SUCCESS;
}

DWORD TnFileSetEnd(int fd, std::uint64_t size, bool validData) noexcept {
    // A size above INT64_MAX would turn negative as off_t.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        return ERROR_INVALID_PARAMETER;
    }
    const auto end = static_cast<off_t>(size);
    // fallocate runs before ftruncate so that a full volume fails before the end moves. Size 0
    // skips it because fallocate refuses a zero length. On a shrink the allocation covers only
    // blocks that already exist, and ftruncate then cuts.
    if (validData && size > 0) {
        int status;
        do {
            status = ::fallocate(fd, 0, 0, end);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            return compat::LastWin32Error();
        }
    }
    int status;
    do {
        status = ::ftruncate(fd, end);
    } while (status != 0 && errno == EINTR);
    return status == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

DWORD TnFileAllocateRange(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
    // Checks that offset + length fits in off_t without overflowing. With offset INT64_MAX - 10, a
    // length of 10 passes and 11 is refused.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
        return ERROR_INVALID_PARAMETER;
    }
    if (length == 0) {
        return ERROR_SUCCESS;
    }
    int status;
    do {
        status = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (status != 0 && errno == EINTR);
    return status == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

DWORD TnFileUnlink(const char* path) noexcept {
    if (path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    // The observer is told before the unlink, whether or not the unlink then succeeds.
    TnFileNotifyChange({TnFileChangeKind::Unlink, path});
    return ::unlink(path) == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

DWORD TnFileSyncData(const char* path) noexcept { return SyncOpened(path, 0, false); }

DWORD TnFileSyncDirectory(const char* path) noexcept {
    if (path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    // Only the last '/' counts, so "a/b/c" gives "a/b", "/c" gives "/", and "c" takes the branch
    // below.
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return SyncDirectoryOpened(".");
    }
    // The function is noexcept, so a failed string allocation must be caught here; if it escaped,
    // the process would terminate.
    try {
        // "/name" lies in the root; "a/b/" names the directory "a/b".
        const std::string directory(path, slash == path ? 1 : static_cast<std::size_t>(slash - path));
        return SyncDirectoryOpened(directory.c_str());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD TnFileRename(const char* from, const char* to) noexcept {
    if (from == nullptr || to == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    // As with unlink, the observer is told before the OS acts, whatever the outcome.
    TnFileNotifyChange({TnFileChangeKind::Rename, from, to});
    return ::rename(from, to) == 0 ? ERROR_SUCCESS : compat::LastWin32Error();
}

DWORD TnFileExists(const char* path, bool* exists) noexcept {
    if (path == nullptr || exists == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    struct stat info {};
    if (::stat(path, &info) == 0) {
        *exists = true;
        return ERROR_SUCCESS;
    }
    *exists = false;
    // ENOENT and ENOTDIR both mean nothing is there, which is an answer and not an error.
    return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : compat::LastWin32Error();
}

// Names are gathered in a local vector and appended only after readdir ends cleanly, so a failure
// leaves *names untouched.
DWORD TnListDirectory(const char* directory, std::vector<std::string>* names) {
    if (directory == nullptr || names == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    struct Closer {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(directory));
    if (!dir) {
        return compat::LastWin32Error();
    }
    std::vector<std::string> found;
    // readdir returns null both at the end and on error, and only errno, zeroed here, tells the
    // two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            found.emplace_back(name);
        }
    }
    if (errno != 0) {
        return compat::LastWin32Error();
    }
    names->insert(names->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

void TnFileDeleteOnClose(const char* traceName, const char* path) noexcept {
    TN_TRACE_NAME(traceName);
    const DWORD error = TnFileUnlink(path);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to delete file '%s'! Status (%u)\r\n", path, error);
    } else {
        TN_WARNING("File '%s' has been deleted\r\n", path);
    }
}

// The function is noexcept, so the conversion's bad_alloc is turned into a code here.
DWORD TnFileNarrowPath(const wchar_t* path, std::string* out) noexcept {
    if (path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    try {
        *out = compat::WideToUtf8(path);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

DWORD TnFileCopyPath(char (&target)[TN_FILE_PATH_SIZE], const char* path) noexcept {
    if (path == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    // A path of 259 characters fits with its NUL in the 260-byte buffer, and one of 260 is
    // refused. length + 1 copies the NUL.
    const std::size_t length = std::strlen(path);
    if (length >= TN_FILE_PATH_SIZE) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::memcpy(target, path, length + 1);
    return ERROR_SUCCESS;
}

// Returns true when the transfer has ended, and reads a negative result as -errno. Example: a
// buffered 100-byte read that gets 60 and then 0 ends with Done 60 and no error. A write that gets
// 60 keeps looping and ends with ERROR_IO_INCOMPLETE once a call moves 0.
bool TnTransferAccount(TnTransfer& transfer, long result) noexcept {
    if (result < 0) {
        if (result == -EINTR || result == -EAGAIN) {
            return false;
        }
        transfer.Error = compat::Win32FromErrno(static_cast<int>(-result));
        return true;
    }
    // For a read, 0 bytes is the end of the file and not an error; the caller decides whether a
    // short read matters.
    if (result == 0) {
        if (transfer.Write && transfer.Done < transfer.Length) {
            transfer.Error = ERROR_IO_INCOMPLETE;
        }
        return true;
    }
    transfer.Done += static_cast<std::uint32_t>(result);
    if (transfer.Done >= transfer.Length) {
        return true;
    }
    // Continuing a short direct read would start at an unaligned offset.
    return !transfer.Write && transfer.Direct;
}

DWORD TnFileTransfer(int fd, bool write, bool direct, std::uint64_t offset, void* buffer, std::uint32_t length,
                     std::uint32_t* done) noexcept {
    *done = 0;
    // Every position is cast to off_t, so a range whose end would pass INT64_MAX is refused before
    // any call.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length) {
        return ERROR_NEGATIVE_SEEK;
    }
    TnBounceBuffer bounce;
    auto* data = static_cast<std::uint8_t*>(buffer);
    // A write copies the caller's bytes into the aligned block first. A read copies back after the
    // loop, and only transfer.Done bytes, so the rest of the caller's buffer is left as it was.
    if (TnNeedsBounce(direct, buffer)) {
        // Allocate rounds up to the alignment, so a 100-byte direct transfer uses a 4096-byte
        // block while the kernel still sees a length of 100.
        if (bounce.Allocate(length) != ERROR_SUCCESS) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (write) {
            std::memcpy(bounce.Data(), buffer, length);
        }
        data = static_cast<std::uint8_t*>(bounce.Data());
    }
    TnTransfer transfer{write, direct, length};
    // A zero length never reaches the OS and returns success with done 0.
    bool ended = length == 0;
    while (!ended) {
        const auto position = static_cast<off_t>(offset + transfer.Done);
        const std::size_t rest = length - transfer.Done;
        const ssize_t moved = write ? ::pwrite(fd, data + transfer.Done, rest, position)
                                    : ::pread(fd, data + transfer.Done, rest, position);
        // errno is taken right after the call, before anything else can overwrite it.
        ended = TnTransferAccount(transfer, moved < 0 ? -static_cast<long>(errno) : static_cast<long>(moved));
    }
    if (!write && data != buffer) {
        std::memcpy(buffer, data, transfer.Done);
    }
    *done = transfer.Done;
    return transfer.Error;
}

TnBounceBuffer::~TnBounceBuffer() { std::free(m_pData); }

void TnBounceBuffer::Free() noexcept {
    std::free(m_pData);
    m_pData = nullptr;
}

DWORD TnBounceBuffer::Allocate(std::uint32_t size) noexcept {
    // The old block is freed first, so a failed allocation leaves Data() null rather than the
    // previous block.
    std::free(m_pData);
    m_pData = nullptr;
    // Rounds up to a multiple of TN_DIRECT_IO_ALIGNMENT: 1 becomes 4096, 4096 stays 4096, and 4097
    // becomes 8192. Size 0 still gets one aligned block.
    const std::size_t rounded = (static_cast<std::size_t>(size) + TN_DIRECT_IO_ALIGNMENT - 1) /
                                TN_DIRECT_IO_ALIGNMENT * TN_DIRECT_IO_ALIGNMENT;
    void* block = nullptr;
    if (::posix_memalign(&block, TN_DIRECT_IO_ALIGNMENT, rounded == 0 ? TN_DIRECT_IO_ALIGNMENT : rounded) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_pData = block;
    return ERROR_SUCCESS;
}
