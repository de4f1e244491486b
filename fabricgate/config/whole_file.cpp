/*
 * Replaces a file without ever changing it in place, and reads whole files up to a size limit.
 * ReplaceWholeFile resolves the path, opens and flock-locks its directory, and removes temporary
 * files a crash left there. It then writes the bytes to a fresh, uniquely named temporary file,
 * syncs it, renames it over the target and syncs the directory. The lock is held from before the
 * cleanup until the return, so a temporary name found during cleanup never belongs to a writer
 * still at work. RAII wrappers close descriptors and unlink an unrenamed temporary file on every
 * early return.
 */
#include "fabricgate/config/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "compat/win32/regular_file.h"

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kTemporaryRandomChars = 6;

// An owned file descriptor, closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const noexcept { return m_fd; }
    // Hands the descriptor to the caller, after which the destructor closes nothing.
    int Release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Creates `prefix` followed by six random letters or digits, with the
// permissions a new file gets here (0666 less the umask); -1 with errno on
// failure.
int CreateUniqueFile(std::string& path, const std::string& prefix) {
    // Each random byte picks a character by its remainder over the 62 listed; sizeof also counts
    // the terminating NUL. For example, byte 200 gives 200 % 62 = 14, which is 'O'.
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kTemporaryRandomChars];
        if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
            return -1;
        }
        path = prefix;
        for (unsigned char value : random) {
            path += kChars[value % (sizeof(kChars) - 1)];
        }
        // With O_EXCL, open fails with EEXIST when any entry of that name exists, so an existing
        // file is never reused. Only that error leads to a new name; any other error returns at
        // once with open's errno.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
    // m_path is declared before m_fd, so the string is already constructed when CreateUniqueFile
    // writes the chosen name into it; swapping the two fields would break this.
    explicit TemporaryFile(const std::string& prefix) : m_fd(CreateUniqueFile(m_path, prefix)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        // Once renamed, the temporary name no longer refers to this file, so it is not unlinked; a
        // failed creation leaves nothing to remove.
        if (!m_renamed && m_fd.get() >= 0) {
            ::unlink(m_path.c_str());
        }
    }
    int fd() const noexcept { return m_fd.get(); }
    const std::string& path() const noexcept { return m_path; }
    void MarkRenamed() noexcept { m_renamed = true; }
    int Release() noexcept { return m_fd.Release(); }

private:
    std::string m_path;
    Descriptor m_fd;
    bool m_renamed = false;
};

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    // Follows symbolic links, so the link's target is replaced rather than the link. When realpath
    // fails, as for a file not yet created, the path is used as given.
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::pair<std::string, std::string> SplitDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    // "nvmf.conf" gives (".", "nvmf.conf"), "/nvmf.conf" gives ("/", "nvmf.conf"), and
    // "/etc/x/nvmf.conf" gives ("/etc/x", "nvmf.conf").
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked, so the rest is written again, and a call cut off
        // by a signal is retried.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LockDirectory(int directory) {
    // Blocks until the exclusive lock is held; it stays held while the directory's open file
    // description is open.
    while (::flock(directory, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Removes what a crashed replacement of `fileName` left in `directory`;
// best effort, the caller holds the directory's turn.
void RemoveStaleTemporaryFiles(int directory, std::string_view fileName) {
    // The stream gets a duplicate, so closedir closes only the copy and the caller's descriptor,
    // with its lock, stays open. A failed dup gives -1, which fdopendir refuses.
    DIR* const listing = ::fdopendir(::dup(directory));
    if (listing == nullptr) {
        return;
    }
    // The directory stream shares the descriptor's offset: start at the top.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        // Checked without following links, so only regular files are removed; directories and
        // symbolic links with a matching name stay.
        if (IsReplaceTemporaryName(entry->d_name, fileName) &&
            ::fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            ::unlinkat(directory, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

// Must be called right after the call that failed, before anything else can change errno.
WholeFileReplace Failed(WholeFileReplace::Step step) { return {step, errno}; }

}  // namespace

bool IsReplaceTemporaryName(std::string_view name, std::string_view fileName) noexcept {
    // The length must match exactly: for "nvmf.conf" that is 9 + 5 + 6 = 20.
    if (name.size() != fileName.size() + kTemporaryInfix.size() + kTemporaryRandomChars ||
        !name.starts_with(fileName) || name.substr(fileName.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
        return false;
    }
    for (char ch : name.substr(fileName.size() + kTemporaryInfix.size())) {
        const bool alphanumeric = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

void RemoveStaleReplacements(const std::string& path) {
    const auto [directoryPath, fileName] = SplitDirectory(ResolvedPath(path));
    const Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The lock is released when `directory` is closed on return.
    if (directory.get() >= 0 && LockDirectory(directory.get())) {
        RemoveStaleTemporaryFiles(directory.get(), fileName);
    }
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    return compat::ReadRegularFile(path, bytes, kMaxWholeFileBytes);
}

WholeFileReplace ReplaceWholeFile(const std::string& path, std::string_view bytes, int* renamed) {
    using Step = WholeFileReplace::Step;
    const std::string target = ResolvedPath(path);
    const auto [directoryPath, fileName] = SplitDirectory(target);
    // Stays open until the function returns, so its lock covers the cleanup, creation, write and
    // rename. `temporary` is declared later and destroyed first, so an unrenamed temporary file is
    // unlinked while the lock is still held.
    const Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || !LockDirectory(directory.get())) {
        // A failure to open or lock the directory is reported as the temporary-file step; a
        // missing directory gives ENOENT.
        return Failed(Step::TemporaryFile);
    }
    // The lock goes with the descriptor.
    RemoveStaleTemporaryFiles(directory.get(), fileName);

    TemporaryFile temporary(directoryPath + "/" + fileName + std::string(kTemporaryInfix));
    if (temporary.fd() < 0) {
        return Failed(Step::TemporaryFile);
    }
    struct stat info {};
    // Copies the old file's permission bits. A missing target leaves 0666 less the umask, and a
    // failed fchmod is not reported.
    if (::stat(target.c_str(), &info) == 0) {
        ::fchmod(temporary.fd(), info.st_mode & 07777);
    }
    if (!WriteAll(temporary.fd(), bytes)) {
        return Failed(Step::Write);
    }
    // Syncing before the rename keeps the target name from ever pointing at data not yet on disk.
    if (::fsync(temporary.fd()) != 0) {
        return Failed(Step::Sync);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        return Failed(Step::Rename);
    }
    // Marked before the descriptor is released, so the destructor leaves the new file in place.
    temporary.MarkRenamed();
    // The descriptor is handed over before the directory sync, so the caller gets it even if that
    // sync fails; without `renamed` it is closed on return.
    if (renamed != nullptr) {
        *renamed = temporary.Release();
    }
    // Makes the rename itself durable; if this fails, the new content is already in place.
    if (::fsync(directory.get()) != 0) {
        return Failed(Step::SyncDirectory);
    }
    return {};
}
