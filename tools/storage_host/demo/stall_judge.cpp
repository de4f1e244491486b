/*
 * Judges whether a watched step has gone too long without a sign of work, and folds file metadata
 * into an activity figure that counts as one such sign. Step and Beat move the time of the last
 * sign, and Look also counts a changed figure as a sign. Look returns the step's name once the
 * limit has passed, and clears the step so that it is named only once.
 */
#include "stall_judge.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace StorageHost {

void StallJudge::Step(const std::string& name, Clock::time_point now) {
    m_Step = name;
    m_LastBeat = now;
}

void StallJudge::Beat(Clock::time_point now) { m_LastBeat = now; }

// A changed figure counts as a beat at `now`. With a 10 s limit and the last beat at 5 s, a look
// at 15 s returns nothing and a look at 16 s names the step.
std::optional<std::string> StallJudge::Look(std::uint64_t activity, Clock::time_point now) {
    if (m_Seen != activity) {
        // The first look only learns the figure: a step's start already
        // counts as a beat.
        if (m_Seen.has_value()) {
            m_LastBeat = now;
        }
        m_Seen = activity;
    }
    if (m_Step.empty() || now - m_LastBeat <= m_Limit) {
        return std::nullopt;
    }
    std::string stuck;
    // Swapping leaves m_Step empty, so Watching() turns false and later looks return nothing until
    // the next Step.
    stuck.swap(m_Step);
    return stuck;
}

namespace {

void AddFile(const std::string& path, std::uint64_t* figure) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return;
    }
    *figure = *figure * 31 + static_cast<std::uint64_t>(info.st_size) + static_cast<std::uint64_t>(info.st_blocks) +
              static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
              static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

}  // namespace

std::uint64_t FileActivity(const std::vector<std::string>& directories, const std::vector<std::string>& files) {
    std::uint64_t figure = 0;
    for (const std::string& directory : directories) {
        if (directory.empty()) {
            continue;
        }
        std::error_code ignored;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory, ignored)) {
            AddFile(entry.path().string(), &figure);
        }
    }
    for (const std::string& file : files) {
        AddFile(file, &figure);
    }
    return figure;
}

}  // namespace StorageHost
