// Logging library: printf-style messages with a level and a category, and a
// scope logger. Messages go to the file named by the environment variable
// JOTLIB_LOG_FILE (read at the first message; "/dev/stderr" for the
// console), one write(2) per line; without it they go nowhere, so that a
// program linking the libraries prints only its own lines.
#pragma once

#include <cstdint>

extern "C" {

// Writes one message. Levels: -1 and 1 error, 0 and 2 warning, 3 information.
void qmJotlib_LogMsg(std::int32_t level, std::uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test hook: when set, every message is handed to `hook` (after formatting,
// without the line decoration) instead of being written. Null restores output.
// Returns once no call into the replaced hook is still running, so its
// context may be freed then; a hook must not set the hook itself.
typedef void (*QmJotlibCaptureHook)(void* context, std::int32_t level, std::uint32_t category,
                                    const char* text);
void qmJotlib_SetCaptureHook(QmJotlibCaptureHook hook, void* context);
}

// Logs " >>> name" when built and " <<< name" when the scope ends (category 1).
class LogEnterLeave {
public:
    LogEnterLeave(const char* name, std::uint32_t level);
    ~LogEnterLeave();
    LogEnterLeave(const LogEnterLeave&) = delete;
    LogEnterLeave& operator=(const LogEnterLeave&) = delete;

private:
    const char* m_Name;
    std::uint32_t m_Level;
};
