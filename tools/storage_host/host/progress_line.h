// The engine's progress on the console while a command works: one line
// rewritten in place on a terminal; elsewhere (a log) a plain line when a
// stage starts, every few seconds while it runs, and when it ends, so that a
// log shows the work moving without thousands of lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace StorageHost {

// "engine: counting page references" for TN_CORE_PROGRESS_PAGE_REFERENCES.
std::string EngineStageName(std::uint8_t code);

class ProgressLine {
public:
    ProgressLine(std::ostream& out, bool terminal) : m_Out(out), m_Terminal(terminal) {}
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A stage of a long engine operation: shown everywhere.
    void Stage(const std::string& what, std::uint64_t done, std::uint64_t total);
    // The command's own passes: on a terminal only.
    void Tick(const std::string& what, std::uint64_t done, std::uint64_t total);
    // Ends the line in place so that the next output starts on its own.
    void End();

    // A TN_CORE_PROGRESS_CALLBACK whose context is a ProgressLine.
    static std::int32_t EngineCallback(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total);

private:
    using Clock = std::chrono::steady_clock;

    static std::string Text(const std::string& what, std::uint64_t done, std::uint64_t total);
    void Draw(const std::string& what, std::uint64_t done, std::uint64_t total);

    std::ostream& m_Out;
    bool m_Terminal;
    std::size_t m_Shown = 0;
    std::string m_Drawn;
    std::string m_LastStage;
    Clock::time_point m_LastDraw;
    Clock::time_point m_LastWritten;
};

}  // namespace StorageHost
