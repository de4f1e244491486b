/*
 * Points the engine's logging library at a file or at standard error through the JOTLIB_LOG_FILE
 * environment variable, and afterwards reads back the damage-related error lines written during
 * this run. Open records the file's size at that moment in m_Start, so Errors reads only later
 * lines. A temporary log is marked so that the destructor, unless Keep was called, or
 * RemoveTemporary unlinks it.
 */
#include "engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "storage_host.h"

namespace StorageHost {

namespace {

constexpr const char* kLogVariable = "JOTLIB_LOG_FILE";

// The engine marks many lines of a normal run as errors (a file it probes
// for and creates, a step's end); those naming damage are the ones a user
// needs.
bool SaysDamage(const std::string& text) {
    // Matching is by case-sensitive substring, which is why both "invalid" and "Invalid" are
    // listed.
    static const char* const kWords[] = {"damaged", "shorter", "invalid", "Invalid", "CRC", "does not match",
                                         "missing", "cut", "corrupt"};
    for (const char* word : kWords) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// `text` with each run of digits as one '#'.
std::string Shape(const std::string& text) {
    std::string shape;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // A digit is appended as '#' only when the previous character is not already '#', so
        // "segment 12 at 4096" becomes "segment # at #".
        if (!digit || shape.empty() || shape.back() != '#') {
            shape.push_back(digit ? '#' : c);
        }
    }
    return shape;
}

}  // namespace

EngineLog::~EngineLog() {
    if (m_Temporary && !m_Keep) {
        ::unlink(m_Path.c_str());
    }
}

std::vector<std::string> EngineLog::Errors(std::size_t most) const {
    std::vector<std::string> errors;
    std::ifstream file(m_Path);
    if (m_Path.empty() || !file) {
        return errors;
    }
    // Reading starts where the file ended at Open, so lines from earlier runs are skipped.
    file.seekg(static_cast<std::streamoff>(m_Start));
    std::string line;
    std::vector<std::string> shapes;  // lines alike but for their numbers count once
    // Reading stops once `most` errors are gathered, and a limit of 0 returns none.
    while (std::getline(file, line) && errors.size() < most) {
        // An error line: "[level:category] Tn: *** Class::Method (line) text".
        const std::size_t mark = line.find("Tn: *** ");
        // Lines without the marker, or without ") " after it, are skipped.
        const std::size_t end = mark == std::string::npos ? mark : line.find(") ", mark);
        if (end == std::string::npos) {
            continue;
        }
        std::string text = line.substr(end + 2);
        // Trailing carriage returns and spaces are trimmed so that CRLF lines and padded lines
        // compare alike.
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        const std::string shape = Shape(text);
        // Duplicates are judged by shape, so "segment 5 is damaged" and "segment 9 is damaged" are
        // reported once, as the first one seen.
        if (SaysDamage(text) && std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) {
            shapes.push_back(shape);
            errors.push_back(text);
        }
    }
    return errors;
}

void EngineLog::RemoveTemporary() noexcept {
    if (m_Temporary) {
        ::unlink(m_Path.c_str());
    }
}

std::string EngineLog::Open(const std::string& chosen, bool console) {
    if (console) {
        ::setenv(kLogVariable, "/dev/stderr", 1);
        return {};
    }
    if (!chosen.empty()) {
        // The engine's library would go on without its file: refuse here, in words.
        const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return "cannot write the log file " + chosen + ": " + std::strerror(errno) +
                   " (give --log a file in a directory you can write)";
        }
        // A failing lseek returns -1, which is clamped to 0 so that reading starts at the
        // beginning.
        m_Start = static_cast<std::uint64_t>(std::max<off_t>(::lseek(fd, 0, SEEK_END), 0));
        ::close(fd);
        m_Path = chosen;
        ::setenv(kLogVariable, m_Path.c_str(), 1);
        return {};
    }
    const char* inherited = std::getenv(kLogVariable);
    if (inherited != nullptr && *inherited != '\0') {
        m_Path = inherited;
        std::error_code ignored;
        // An inherited path is used as given. If its size cannot be read, file_size returns -1 and
        // reading starts at 0.
        const std::uintmax_t size = std::filesystem::file_size(m_Path, ignored);
        m_Start = size == static_cast<std::uintmax_t>(-1) ? 0 : size;
        return {};
    }
    std::string pattern = TemporaryPath("storagehost-engine-XXXXXX.log");
    // mkstemps keeps the last 4 characters, ".log", as a suffix and fills in the XXXXXX. The empty
    // file is closed at once and left for the engine.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        return "cannot make a temporary log file like " + pattern + ": " + std::strerror(errno);
    }
    ::close(fd);
    m_Path = pattern;
    // Only this branch marks the log temporary, so a --log file or an inherited file is never
    // unlinked.
    m_Temporary = true;
    ::setenv(kLogVariable, m_Path.c_str(), 1);
    return {};
}

}  // namespace StorageHost
