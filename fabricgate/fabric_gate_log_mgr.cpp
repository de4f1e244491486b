/*
 * Finds the regular files in one folder whose names start with the prefix in any case, keeps them
 * in a map ordered by modification time in nanoseconds and then by name, and deletes from the
 * oldest end. AlignNumberOfLogFilesTo works only from the map that CountLogFiles last filled, so
 * counting must come first. TrimTargetLogFiles does both on a fresh manager.
 */
#include "fabricgate/fabric_gate_log_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "compat/win32/atl_compat.h"
#include "compat/win32/errno_map.h"
#include "fabricgate/config/base_exception.h"

namespace {

constexpr std::string_view kLogPrefix = "nvmf";

bool IsLogName(std::string_view name) {
    return name.size() >= kLogPrefix.size() && compat::EqualsNoCase(name.substr(0, kLogPrefix.size()), kLogPrefix);
}

}  // namespace

FabricGateLogMgr::FabricGateLogMgr(std::filesystem::path logsFolder) : m_LogsFolder(std::move(logsFolder)) {}

std::uint32_t FabricGateLogMgr::CountLogFiles() {
    m_Files.clear();
    std::error_code error;
    // An error while opening or advancing the listing ends the loop without throwing, so a missing
    // folder counts 0.
    for (std::filesystem::directory_iterator it(m_LogsFolder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        // Only regular files: a folder or link that happens to match is not a log.
        if (!IsLogName(name) || ::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // For example, 5 s and 2 ns give 5000000002, so files written within the same second still
        // have an order.
        const std::int64_t modified = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
        m_Files.emplace(Age{modified, name}, it->path());
    }
    return static_cast<std::uint32_t>(m_Files.size());
}

void FabricGateLogMgr::AlignNumberOfLogFilesTo() {
    while (m_Files.size() > kKeptLogFiles) {
        const auto oldest = m_Files.begin();
        if (::unlink(oldest->second.c_str()) != 0 && errno != ENOENT) {
            throw BaseException(compat::LastWin32Error(), "FabricGateLogMgr::AlignNumberOfLogFilesTo", 27);
        }
        m_Files.erase(oldest);
    }
}

void TrimTargetLogFiles(const std::filesystem::path& logsFolder) {
    FabricGateLogMgr logs(logsFolder);
    if (logs.CountLogFiles() > FabricGateLogMgr::kMaxLogFiles) {
        logs.AlignNumberOfLogFilesTo();
    }
}
