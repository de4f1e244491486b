// When is a step stuck? The demo's watchdog asks this once a second. A step
// shows progress by the engine's reports of any kind (beats: the open's
// stages, the close's hash database dump) or by a change of an activity
// figure (its files and its log being written): a step the engine reports
// nothing of may still be working. Time comes from the caller, so the
// judgement is the same under a real clock and a test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace StorageHost {

class StallJudge {
public:
    using Clock = std::chrono::steady_clock;

    explicit StallJudge(Clock::duration limit) : m_Limit(limit) {}

    // A new step starts its count afresh; an empty name watches nothing.
    void Step(const std::string& name, Clock::time_point now);
    void Beat(Clock::time_point now);

    // The step's name once neither a beat nor a change of `activity` came for
    // longer than the limit; the step is then given up, so a stuck step is
    // named only once.
    std::optional<std::string> Look(std::uint64_t activity, Clock::time_point now);

    bool Watching() const { return !m_Step.empty(); }

private:
    Clock::duration m_Limit;
    std::string m_Step;  // empty: nothing to watch
    Clock::time_point m_LastBeat{};
    std::optional<std::uint64_t> m_Seen;  // the activity figure of the last look
};

// A figure that changes when any file in `directories` (not below them) or
// any of `files` is made, removed, grows, shrinks or is written: their sizes,
// allocations and modification times folded together. Missing ones and
// empty names are passed over.
std::uint64_t FileActivity(const std::vector<std::string>& directories, const std::vector<std::string>& files);

}  // namespace StorageHost
