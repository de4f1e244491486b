#include "engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage_host.h"

namespace StorageHost {

namespace {

constexpr const char* kLogVariable = "JOTLIB_LOG_FILE";

}  // namespace

EngineLog::~EngineLog() {
    if (m_Temporary && !m_Keep) {
        ::unlink(m_Path.c_str());
    }
}

void EngineLog::RemoveTemporary() noexcept {
    if (m_Temporary) {
        ::unlink(m_Path.c_str());
    }
}

std::string EngineLog::Open(const std::string& chosen, bool console) {
    if (console) {
        ::unsetenv(kLogVariable);
        return {};
    }
    if (!chosen.empty()) {
        // The engine's library would go on without its file: refuse here, in words.
        const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return "cannot write the log file " + chosen + ": " + std::strerror(errno) +
                   " (give --log a file in a directory you can write)";
        }
        ::close(fd);
        m_Path = chosen;
        ::setenv(kLogVariable, m_Path.c_str(), 1);
        return {};
    }
    const char* inherited = std::getenv(kLogVariable);
    if (inherited != nullptr && *inherited != '\0') {
        m_Path = inherited;
        return {};
    }
    std::string pattern = TemporaryPath("storagehost-engine-XXXXXX.log");
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        return "cannot make a temporary log file like " + pattern + ": " + std::strerror(errno);
    }
    ::close(fd);
    m_Path = pattern;
    m_Temporary = true;
    ::setenv(kLogVariable, m_Path.c_str(), 1);
    return {};
}

}  // namespace StorageHost
