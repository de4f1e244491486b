// POSIX building blocks shared by the engine's synchronous and overlapped
// files: opening with the engine's access, share and flag bits, sizes,
// transfer loops over short transfers and EINTR, and aligned bounce buffers
// for unbuffered (O_DIRECT) files; and the path-level steps (sync, rename,
// existence) the layers above take on files they do not hold open. Results
// are Win32 codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/win32/win32_errors.h"

// Path buffers of the file objects hold this many characters, NUL included;
// a longer path is refused (ERROR_FILENAME_EXCED_RANGE), never cut.
constexpr std::uint32_t TN_FILE_PATH_SIZE = 260;

// Memory alignment of unbuffered transfers; a buffer that is not aligned
// goes through a bounce buffer. Offsets and lengths are the caller's to
// align (the kernel refuses others with ERROR_INVALID_PARAMETER).
constexpr std::size_t TN_DIRECT_IO_ALIGNMENT = 4096;

struct TnOpenedFile {
    int Fd = -1;
    bool Direct = false;     // O_DIRECT is in force
    bool RawDevice = false;  // a block device: its size is its capacity
};

// Opens `path` with O_CLOEXEC: an existing file when openExisting, else a
// new one created exclusively (ERROR_FILE_EXISTS when it exists). Access bits become the
// open mode; no-buffering becomes O_DIRECT (when the file system refuses it
// the file stays buffered, traced once per process); write-through becomes
// O_DSYNC; random access is advised. Share modes become flock: exclusive
// unless writing is shared, shared otherwise; a conflict gives 32. A missing file gives
// ERROR_FILE_NOT_FOUND, a missing directory ERROR_PATH_NOT_FOUND, other failures their errno's
// code. ERROR_INVALID_PARAMETER when access or share is above 3 (access 0 opens for reading). A
// failure after a new file was created removes that file again; an existing file is never removed.
DWORD TnFileOpen(const char* path, bool openExisting, std::uint32_t access, std::uint32_t share,
                 std::uint32_t flags, TnOpenedFile* out) noexcept;

// The steps TnFileOpen takes on the descriptor it has just opened: O_DIRECT,
// access advice, the share lock and the raw-device check, filling `file`.
using TnFileConfigureStep = DWORD (*)(int fd, const char* path, std::uint32_t share, std::uint32_t flags,
                                      TnOpenedFile* file) noexcept;
DWORD TnFileConfigure(int fd, const char* path, std::uint32_t share, std::uint32_t flags,
                      TnOpenedFile* file) noexcept;
// TnFileOpen with `configure` in place of TnFileConfigure, so that tests can
// make the steps after the open fail.
DWORD TnFileOpenWith(TnFileConfigureStep configure, const char* path, bool openExisting, std::uint32_t access,
                     std::uint32_t share, std::uint32_t flags, TnOpenedFile* out) noexcept;

// close(2), retried never (Linux releases the descriptor even on EINTR).
DWORD TnFileCloseDescriptor(int fd) noexcept;

// fdatasync(2), or fsync(2) when metadata: the file's data (and with it the
// metadata needed to read it back) reaches stable storage.
DWORD TnFileSyncDescriptor(int fd, bool metadata) noexcept;

// The file's size, or a block device's capacity.
DWORD TnFileGetSize(int fd, bool rawDevice, std::uint64_t* size) noexcept;

// Sets the end of the file to size. With validData the range [0, size) is
// allocated first (fallocate; the tail reads as zeros, a full volume is ERROR_DISK_FULL),
// so a failure leaves the end of the file where it was.
DWORD TnFileSetEnd(int fd, std::uint64_t size, bool validData) noexcept;

// Allocates [offset, offset + length) (fallocate, mode 0): the file grows to
// cover the range and never shrinks, and bytes written there before stay. A
// full volume is ERROR_DISK_FULL, with the file as it was.
DWORD TnFileAllocateRange(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// unlink(2): 0, ERROR_FILE_NOT_FOUND for a missing file, else the errno's code.
DWORD TnFileUnlink(const char* path) noexcept;

// Path-level steps for files the caller does not hold open. Null paths are ERROR_INVALID_ADDRESS;
// other failures their errno's code (ERROR_FILE_NOT_FOUND for a missing file).
//
// fdatasync of the file at `path`.
DWORD TnFileSyncData(const char* path) noexcept;
// fsync of the directory that holds `path` (the current directory when the
// path has no '/'), so that a create, rename or delete in it survives a
// crash.
DWORD TnFileSyncDirectory(const char* path) noexcept;
// Test seam: told of every directory TnFileSyncDirectory has synced (its
// path), so that a test sees which syncs follow a rename; a lost disk cache
// cannot be shown otherwise. One observer for the process, null for none;
// the context must outlive the syncs running while it is replaced.
using TnDirectorySyncObserver = void (*)(void* context, const char* directory);
void TnFileSetDirectorySyncObserver(TnDirectorySyncObserver observer, void* context) noexcept;
// rename(2): `to`, when it exists, is replaced atomically; a crash leaves
// either the old or the new file under `to`. Sync the directory after it.
DWORD TnFileRename(const char* from, const char* to) noexcept;
// Test seam: told of each change to the files' names and of each write of
// a synchronous file (CTarnixFile), just before the OS makes it (a
// creation just after), so that a power-loss recorder sees every change
// the engine makes to its files besides the completion port's writes. Like
// the directory sync observer: one for the process, null for none.
enum class TnFileChangeKind : std::uint32_t { Write, Create, Unlink, Rename };
struct TnFileChange {
    TnFileChangeKind Kind = TnFileChangeKind::Write;
    const char* Path = nullptr;
    const char* To = nullptr;  // a rename's new name
    std::uint64_t Offset = 0;  // a write's place, bytes and length
    const void* Bytes = nullptr;
    std::uint32_t Size = 0;
};
using TnFileChangeObserver = void (*)(void* context, const TnFileChange& change);
void TnFileSetChangeObserver(TnFileChangeObserver observer, void* context) noexcept;
// Tells the observer, when there is one.
void TnFileNotifyChange(const TnFileChange& change) noexcept;
// Whether something exists at `path` (symbolic links followed): 0 with the
// answer in *exists, which is false also when a directory on the way is a
// file; other failures (no access, a name too long) are their codes.
DWORD TnFileExists(const char* path, bool* exists) noexcept;

// The names of the entries in `directory` (neither "." nor ".."), in no
// particular order, appended to *names: 0, or the errno's code when the
// directory cannot be read (nothing appended then).
DWORD TnListDirectory(const char* directory, std::vector<std::string>* names);

// The delete-on-close step of a file's destructor: deletes `path` and traces
// the outcome under `traceName` (an error line, or a warning on success).
void TnFileDeleteOnClose(const char* traceName, const char* path) noexcept;

// A wide path in UTF-8: ERROR_INVALID_ADDRESS for null, ERROR_NOT_ENOUGH_MEMORY when memory is
// short.
DWORD TnFileNarrowPath(const wchar_t* path, std::string* out) noexcept;

// Copies path into a TN_FILE_PATH_SIZE buffer: ERROR_INVALID_ADDRESS for null,
// ERROR_FILENAME_EXCED_RANGE when it does not fit.
DWORD TnFileCopyPath(char (&target)[TN_FILE_PATH_SIZE], const char* path) noexcept;

// Accounting of one transfer that may take several system calls.
struct TnTransfer {
    bool Write = false;
    bool Direct = false;
    std::uint32_t Length = 0;
    std::uint32_t Done = 0;
    DWORD Error = ERROR_SUCCESS;
};

// Accounts one system call's result (bytes moved, or -errno) and answers
// whether the transfer has ended. EINTR and EAGAIN retry. A read ends at the
// end of the file (0 bytes), and on an unbuffered file at its first short
// result (direct reads are short only at the end of the file). A write that
// moves 0 bytes ends with 996. An error ends it with its Win32 code.
bool TnTransferAccount(TnTransfer& transfer, long result) noexcept;

// pread/pwrite loop at offset; unaligned buffers of a direct file go
// through a bounce buffer. `done` receives the bytes moved, also on failure.
DWORD TnFileTransfer(int fd, bool write, bool direct, std::uint64_t offset, void* buffer,
                     std::uint32_t length, std::uint32_t* done) noexcept;

// True when a transfer of `buffer` on a file needs a bounce buffer.
inline bool TnNeedsBounce(bool direct, const void* buffer) noexcept {
    return direct && reinterpret_cast<std::uintptr_t>(buffer) % TN_DIRECT_IO_ALIGNMENT != 0;
}

// An owned block aligned for unbuffered transfers.
class TnBounceBuffer {
public:
    TnBounceBuffer() noexcept = default;
    ~TnBounceBuffer();
    TnBounceBuffer(const TnBounceBuffer&) = delete;
    TnBounceBuffer& operator=(const TnBounceBuffer&) = delete;

    // 0 or 8.
    DWORD Allocate(std::uint32_t size) noexcept;
    void Free() noexcept;
    void* Data() const noexcept { return m_pData; }

private:
    void* m_pData = nullptr;
};
