#include "fabricgate/config/nvmf_cfg_file_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "compat/win32/atl_compat.h"
#include "compat/win32/last_error.h"
#include "compat/win32/native_path.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_parser.h"

namespace {

constexpr const char* kOpen = "NvmfCfgFileMgr::Open";
constexpr const char* kRead = "NvmfCfgFileMgr::Read";
constexpr const char* kWrite = "NvmfCfgFileMgr::Write";

// Raises the HRESULT of `error` when it is a failure (a Win32 code of 0
// raises nothing, as on Windows).
void RaiseIfFailed(DWORD error, const char* source, std::int32_t line) {
    const HRESULT hr = AtlHresultFromWin32(error);
    if (FAILED(hr)) {
        throw HresultException(static_cast<std::uint32_t>(hr), source, line);
    }
}

void RaiseErrno(const char* source, std::int32_t line) {
    compat::SetLastErrorFromErrno();
    RaiseIfFailed(compat::GetLastError(), source, line);
}

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes and removes the temporary file unless it was handed on.
class TempFile {
public:
    explicit TempFile(std::string pattern) : m_path(std::move(pattern)) {
        m_fd = mkostemp(m_path.data(), O_CLOEXEC);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
        }
    }
    int fd() const noexcept { return m_fd; }
    const std::string& path() const noexcept { return m_path; }
    int Release() noexcept { return std::exchange(m_fd, -1); }

private:
    std::string m_path;
    int m_fd = -1;
};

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
    const int fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        RaiseErrno(kOpen, 27);
        return;
    }
    m_fd = fd;
    m_path = ResolvedPath(native);
}

void NvmfCfgFileMgr::Read() {
    struct stat info {};
    if (m_fd < 0) {
        RaiseIfFailed(ERROR_INVALID_HANDLE, kRead, 39);
    }
    if (::fstat(m_fd, &info) != 0) {
        RaiseErrno(kRead, 39);
    }
    const auto size =
        static_cast<std::uint32_t>(info.st_size);  // low 32 bits, as the format allows
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        RaiseErrno(kRead, 45);
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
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
    m_text = compat::AnsiToWide(bytes);
}

void NvmfCfgFileMgr::Write(const std::wstring& text) {
    if (m_fd < 0) {
        RaiseIfFailed(ERROR_INVALID_HANDLE, kWrite, 69);
    }
    const std::string bytes = compat::WideToAnsi(text);
    TempFile temp(m_path + ".XXXXXX");
    if (temp.fd() < 0) {
        RaiseErrno(kWrite, 69);
    }
    struct stat info {};
    if (::fstat(m_fd, &info) == 0) {
        ::fchmod(temp.fd(), info.st_mode & 07777);  // keep the file's permissions
    }
    if (!WriteAll(temp.fd(), bytes)) {
        RaiseErrno(kWrite, 78);
    }
    if (::fsync(temp.fd()) != 0) {
        RaiseErrno(kWrite, 81);
    }
    if (::rename(temp.path().c_str(), m_path.c_str()) != 0) {
        RaiseErrno(kWrite, 72);
    }
    ::close(m_fd);
    m_fd = temp.Release();  // the renamed file is now the open one
    const int dir = ::open(DirectoryOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        RaiseErrno(kWrite, 81);
    }
    const int synced = ::fsync(dir);
    const int syncError = errno;
    ::close(dir);
    if (synced != 0) {
        errno = syncError;
        RaiseErrno(kWrite, 81);
    }
}

void NvmfCfgFileMgr::Write(const std::wstring& path, const std::wstring& text) {
    Close();
    const std::string native = compat::NativePath(path);
    const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        RaiseErrno(kWrite, 101);
        return;
    }
    m_fd = fd;
    m_path = ResolvedPath(native);
    Write(text);
}

std::unique_ptr<NvmfCfgParser> NvmfCfgFileMgr::CreateParser(const NvmfCfgPlatform& platform) const {
    return std::make_unique<NvmfCfgParser>(m_text, platform);
}
