/*
 * Holds the configuration text and the descriptor and path of the file it came from, and turns
 * POSIX failures into Win32 errors and then into an HresultException carrying the method and a
 * location. Open keeps a descriptor, and Read fills m_text from it through SetBytes. CreateParser
 * hands the text to a parser. Write replaces the file through ReplaceWholeFile and adopts the
 * descriptor of the file that took the name.
 */
#include "fabricgate/config/nvmf_cfg_file_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/last_error.h"
#include "compat/win32/native_path.h"
#include "compat/win32/regular_file.h"
#include "compat/win32/text.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_parser.h"
#include "fabricgate/config/whole_file.h"

namespace {

constexpr const char* kOpen = "NvmfCfgFileMgr::Open";
constexpr const char* kRead = "NvmfCfgFileMgr::Read";
constexpr const char* kWrite = "NvmfCfgFileMgr::Write";

// Raises the HRESULT of `error` when it is a failure (a Win32 code of 0
// raises nothing, as on Windows).
void RaiseIfFailed(DWORD error, const char* source, std::int32_t line) {
    // AtlHresultFromWin32(0) gives S_OK, so a success code passes through without a throw.
    const HRESULT hr = AtlHresultFromWin32(error);
    if (FAILED(hr)) {
        throw HresultException(static_cast<std::uint32_t>(hr), source, line);
    }
}

void RaiseErrno(const char* source, std::int32_t line) {
    // errno is first turned into a Win32 last error, the kind of code RaiseIfFailed expects.
    compat::SetLastErrorFromErrno();
    RaiseIfFailed(compat::GetLastError(), source, line);
}

// Where a failed step of the replacement is reported.
std::int32_t WriteLineOf(WholeFileReplace::Step step) {
    switch (step) {
        case WholeFileReplace::Step::Write:
            return 78;
        case WholeFileReplace::Step::Rename:
            return 72;
        case WholeFileReplace::Step::Sync:
        case WholeFileReplace::Step::SyncDirectory:
            return 81;
        default:
            return 69;
    }
}

}  // namespace

NvmfCfgFileMgr::~NvmfCfgFileMgr() { Close(); }

void NvmfCfgFileMgr::Close() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void NvmfCfgFileMgr::Open(const std::wstring& path) {
    Close();
    const std::string native = compat::NativePath(path);
    const int fd = compat::OpenRegularFile(native, O_RDWR);
    if (fd < 0) {
        RaiseErrno(kOpen, 27);
        // Reached only if the error mapped to success; m_fd stays -1, so the manager remains
        // closed.
        return;
    }
    m_fd = fd;
    m_path = native;
}

void NvmfCfgFileMgr::Read() {
    struct stat info {};
    if (m_fd < 0) {
        RaiseIfFailed(ERROR_INVALID_HANDLE, kRead, 39);
    }
    if (::fstat(m_fd, &info) != 0) {
        RaiseErrno(kRead, 39);
    }
    // The size is checked before any allocation: a negative size, or one above kMaxWholeFileBytes,
    // raises ERROR_INVALID_DATA (0x8007000D).
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxWholeFileBytes) {
        RaiseIfFailed(ERROR_INVALID_DATA, kRead, 39);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // Rewinds because an earlier Read leaves the offset at the end; lseek returns the new offset,
    // which is 0 on success.
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        RaiseErrno(kRead, 45);
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
    // Reads until the size from fstat is filled. EINTR retries, and a zero return before that
    // means the file shrank, which raises ERROR_HANDLE_EOF.
    while (done < bytes.size()) {
        const ssize_t n = ::read(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            RaiseErrno(kRead, 51);
        }
        if (n == 0) {
            RaiseIfFailed(ERROR_HANDLE_EOF, kRead, 51);
        }
        done += static_cast<std::size_t>(n);
    }
    // m_text changes only here, after the whole file is read, so any earlier failure keeps the
    // previous text.
    SetBytes(bytes);
}

void NvmfCfgFileMgr::SetBytes(std::string_view bytes) {
    if (!compat::IsValidUtf8(bytes)) {
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), kRead, 51,
                               "the file is not UTF-8 text");
    }
    // Validation comes first, so invalid bytes leave m_text untouched.
    m_text = compat::AnsiToWide(bytes);
}

void NvmfCfgFileMgr::Write(const std::wstring& text) {
    if (m_fd < 0) {
        RaiseIfFailed(ERROR_INVALID_HANDLE, kWrite, 69);
    }
    int renamed = -1;
    const WholeFileReplace replaced = ReplaceWholeFile(m_path, compat::WideToAnsi(text), &renamed);
    // The renamed file's descriptor is adopted whether or not the replacement as a whole
    // succeeded, and before any error is raised.
    if (renamed >= 0) {
        ::close(m_fd);
        m_fd = renamed;  // the renamed file is now the open one
    }
    if (!replaced) {
        // The failed step's errno is restored so that RaiseErrno can map it, and WriteLineOf picks
        // the location from the step.
        errno = replaced.error;
        RaiseErrno(kWrite, WriteLineOf(replaced.failed));
    }
}

void NvmfCfgFileMgr::Write(const std::wstring& path, const std::wstring& text) {
    Close();
    const std::string native = compat::NativePath(path);
    // Creates the file when it is missing; the 0666 mode is narrowed by the process umask.
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        RaiseErrno(kWrite, 101);
        return;
    }
    m_fd = fd;
    m_path = native;
    Write(text);
}

std::unique_ptr<NvmfCfgParser> NvmfCfgFileMgr::CreateParser(const NvmfCfgPlatform& platform,
                                                            const NvmfImageDirectories& directories) const {
    return std::make_unique<NvmfCfgParser>(m_text, platform, directories);
}
