// Test support for the file tests: the file systems worth testing (a test
// makes its tn_test::ScratchDir under each one's base) and plain POSIX file
// helpers.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"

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
    const std::string tmp = tn_test::ScratchDir::DefaultBase();
    std::vector<TestFileSystem> systems{{IsTmpfs(tmp) ? "tmpfs" : "disk", tmp}};
    if (systems[0].Name != "tmpfs" && IsTmpfs("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        systems.push_back({"tmpfs", "/dev/shm"});
    }
    return systems;
}

// A path of exactly `length` characters under `dir`, made of short names:
// directories that exist, then a last name (1 to 17 characters) of nothing
// yet. No name in it comes near the system's limit for one name, so the
// system takes the whole path; only a length check of the caller's own can
// refuse it.
inline std::string DeepPath(const tn_test::ScratchDir& dir, std::size_t length) {
    constexpr std::size_t kName = 16;
    std::string path = dir.Path();
    if (path.size() + 2 > length) {
        throw std::runtime_error("the test directory's path is too long already");
    }
    while (length - path.size() > 1 + kName + 1 + 1) {
        path += "/" + std::string(kName, 'd');
        if (::mkdir(path.c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir failed: " + path);
        }
    }
    path += "/";
    return path + std::string(length - path.size(), 'f');
}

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
