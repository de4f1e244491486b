/*
 * Opens a path without blocking and keeps the descriptor only when fstat shows a regular file. The
 * descriptor is then set back to blocking unless the caller asked for O_NONBLOCK. ReadRegularFile
 * reads through that open in 8 KiB chunks into a local string, and moves the string into the
 * output only on success. OpenedFile closes the descriptor on every early return unless Release
 * hands it over.
 */
#include "compat/win32/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace compat {

namespace {

// Closes the descriptor on every way out, keeping errno.
class OpenedFile {
public:
    explicit OpenedFile(int fd) noexcept : m_fd(fd) {}
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() {
        if (m_fd >= 0) {
            // close may change errno, and restoring it keeps the error of the failed open, fstat
            // or read for the caller.
            const int error = errno;
            ::close(m_fd);
            errno = error;
        }
    }
    int get() const noexcept { return m_fd; }
    int Release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace

int OpenRegularFile(const std::string& path, int flags) {
    OpenedFile file(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = kNotARegularFileErrno;
        return -1;
    }
    // Reads of a regular file never wait anyway; later users get the
    // blocking descriptor they asked for.
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return file.Release();
}

bool ReadRegularFile(const std::string& path, std::string& bytes, std::size_t maxBytes) {
    const OpenedFile file(OpenRegularFile(path, O_RDONLY));
    if (file.get() < 0) {
        return false;
    }
    std::string content;
    char chunk[8192];
    while (true) {
        const ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The bound holds however the file grows while it is read.
        if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
            // Example: with maxBytes 64 and 64 bytes already read, one more byte gives 1 > 0 and
            // fails. content never exceeds maxBytes, so the subtraction cannot wrap.
            errno = kNotARegularFileErrno;
            return false;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    bytes = std::move(content);
    return true;
}

}  // namespace compat
