// Test support for the file tests: a fresh directory per test under each
// file system worth testing, plain POSIX file helpers, and a scoped file-size
// limit that makes the kernel fail growth with EFBIG (a real "disk full").
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// A file system to run file tests on: a name for test names and a base
// directory.
struct TestFileSystem {
    std::string Name;
    std::string Base;
};

inline void PrintTo(const TestFileSystem& system, std::ostream* out) { *out << system.Name; }

inline bool IsTmpfs(const std::string& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// The temporary directory (TMPDIR or /tmp), and /dev/shm when it is a tmpfs
// and the temporary directory is not: tmpfs refuses O_DIRECT before Linux 6.6
// and keeps no blocks of its own.
inline std::vector<TestFileSystem> TestFileSystems() {
    const char* tmp = std::getenv("TMPDIR");
    std::vector<TestFileSystem> systems{{IsTmpfs(tmp != nullptr ? tmp : "/tmp") ? "tmpfs" : "disk",
                                         tmp != nullptr ? tmp : "/tmp"}};
    if (systems[0].Name != "tmpfs" && IsTmpfs("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        systems.push_back({"tmpfs", "/dev/shm"});
    }
    return systems;
}

// A directory made for one test and removed with everything in it.
class TestDirectory {
public:
    explicit TestDirectory(const std::string& base) {
        std::string pattern = base + "/tn_files_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + base);
        }
        m_Root = pattern;
    }
    ~TestDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_Root, ignored);
    }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    std::string Path(const std::string& name) const { return m_Root + "/" + name; }
    const std::string& Root() const { return m_Root; }

private:
    std::string m_Root;
};

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Bytes 0, 1, 2, ... mixed with a seed, so misplaced data shows.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

// Limits the size files may grow to for its scope; growth beyond fails with
// EFBIG (112) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_Saved);
        m_SavedSignal = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_Saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_Saved);
        ::signal(SIGXFSZ, m_SavedSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_Saved{};
    sighandler_t m_SavedSignal = SIG_DFL;
};
