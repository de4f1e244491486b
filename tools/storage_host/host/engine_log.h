// Where the engine's trace goes while one StorageHost command runs, so that
// a successful run shows only the tool's own lines:
// - the file JOTLIB_LOG_FILE names, when the caller set it;
// - the file given with --log;
// - the console (standard error) with --trace;
// - otherwise a temporary file, removed at the end of a successful run and
//   kept (and named) after a failure.
// The engine's logging library opens its file at its first line: a command
// sets its log up before it calls anything of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace StorageHost {

class EngineLog {
public:
    EngineLog() = default;
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // Empty on success, else what went wrong (a --log file that cannot be
    // written is refused). `chosen`: the --log file (may be empty);
    // `console`: --trace.
    std::string Open(const std::string& chosen, bool console);

    // The file the trace goes to; empty when it goes to the console.
    const std::string& Path() const noexcept { return m_Path; }

    // After a failure: a temporary log stays for a look.
    void Keep() noexcept { m_Keep = true; }

    // The engine's error lines written since Open (its words for what it
    // refused: "Read 0 of 4096 bytes at offset ... of segment 5: its file is
    // shorter than it was made."), without their level marks, each once, at
    // most `most` of them; none when the trace goes to the console.
    std::vector<std::string> Errors(std::size_t most) const;

    // After an interrupt: a temporary log goes (the process ends without
    // unwinding).
    void RemoveTemporary() noexcept;

private:
    std::string m_Path;
    std::uint64_t m_Start = 0;  // the file's size at Open: earlier lines are another run's
    bool m_Temporary = false;
    bool m_Keep = false;
};

}  // namespace StorageHost
