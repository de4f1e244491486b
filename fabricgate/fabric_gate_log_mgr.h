// Trimming of the target service's log files: the regular files whose names
// begin with "nvmf" (any case) in its logs folder. A configuration change
// that finds more than five deletes the oldest until four remain.
//
// Files are ordered by their last modification, oldest first, ties by name:
// Linux file systems do not all keep a creation time, and the log the
// running service still writes is then never among the oldest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

class FabricGateLogMgr {
public:
    static constexpr std::uint32_t kMaxLogFiles = 5;
    static constexpr std::uint32_t kKeptLogFiles = 4;

    // `logsFolder` is a host path.
    explicit FabricGateLogMgr(std::filesystem::path logsFolder);

    // Lists the log files afresh and returns their number; 0 when the folder
    // is missing or unreadable.
    std::uint32_t CountLogFiles();

    // Deletes the oldest listed files until kKeptLogFiles remain. Raises
    // BaseException(the Win32 error, "FabricGateLogMgr::AlignNumberOfLogFilesTo",
    // 27) when one cannot be deleted; those deleted before stay deleted. A
    // file already gone counts as deleted.
    void AlignNumberOfLogFilesTo();

private:
    using Age = std::pair<std::int64_t, std::string>;  // modification time in ns, name

    std::filesystem::path m_LogsFolder;
    std::map<Age, std::filesystem::path> m_Files;
};

// What a configuration change does: count, and trim when there are more than
// kMaxLogFiles.
void TrimTargetLogFiles(const std::filesystem::path& logsFolder);
