/*
 * Makes a uniquely named directory with mkdtemp under a base path, hands out paths inside it,
 * writes whole files there, and removes the whole tree when the object is destroyed. The
 * constructor is the only place m_Path is set, and it throws instead of leaving it empty, so File
 * and WriteFile always build on a directory that was made.
 */
#include "compat/testing/scratch_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tn_test {

std::string ScratchDir::DefaultBase() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty falls back to /tmp as well; kept as is, it would put the
    // directory at the root as "/<prefix>XXXXXX".
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

ScratchDir::ScratchDir(std::string_view prefix, std::string_view base) {
    std::string pattern = base.empty() ? DefaultBase() : std::string(base);
    // mkdtemp replaces the six trailing X characters in place; with the defaults the pattern reads
    // "/tmp/tn-test-XXXXXX".
    pattern.append("/").append(prefix).append("XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        // errno is saved before the string concatenation below, whose allocations could change it.
        const int error = errno;
        throw std::runtime_error("cannot make a scratch directory " + pattern + ": " + std::strerror(error));
    }
    // Moved only after success, so m_Path holds the name that mkdtemp filled in.
    m_Path = std::move(pattern);
}

ScratchDir::~ScratchDir() {
    // remove_all does not follow symbolic links, so a link to something
    // outside takes only the link with it.
    std::error_code ignored;
    // Errors are ignored because a destructor must not throw, and a tree that is already gone is
    // no failure.
    std::filesystem::remove_all(m_Path, ignored);
}

std::string ScratchDir::File(std::string_view name) const {
    std::string path = m_Path;
    return path.append("/").append(name);
}

std::string ScratchDir::WriteFile(std::string_view name, std::string_view bytes) const {
    std::string path = File(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check means a failed flush shows up in the stream state, along with a
    // failed open or write.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace tn_test
