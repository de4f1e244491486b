// Test support: captures the logging library's messages and sets the trace
// threshold for one test, restoring both afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "compat/jotlib/jotlib.h"
#include "engine/platform/trace.h"

struct CapturedLine {
    std::int32_t level;
    std::uint32_t category;
    std::string text;
};

// Captures messages from construction to destruction; the hook receives this object as its
// context, so the object must stay where it is, which is why copying is deleted.
class TraceCapture {
public:
    // Saves the current threshold before storing the new one, so that the destructor can restore
    // it.
    explicit TraceCapture(std::uint32_t threshold = TN_TRACE_ERROR)
        : m_SavedThreshold(g_TnTraceSet.load()) {
        g_TnTraceSet.store(threshold);
        qmJotlib_SetCaptureHook(&TraceCapture::Hook, this);
    }
    // Undoes the constructor in reverse order: it removes the hook first, then restores the saved
    // threshold.
    ~TraceCapture() {
        qmJotlib_SetCaptureHook(nullptr, nullptr);
        g_TnTraceSet.store(m_SavedThreshold);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Returns a copy taken under the lock, so callers can inspect it while the hook may still be
    // appending.
    std::vector<CapturedLine> Lines() {
        std::lock_guard guard(m_Lock);
        return m_Lines;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const CapturedLine& line : Lines()) {
            texts.push_back(line.text);
        }
        return texts;
    }
    void Clear() {
        std::lock_guard guard(m_Lock);
        m_Lines.clear();
    }

private:
    // Called by the logging library with this object as its context; the lock orders appends from
    // concurrent threads, and the text is copied into the record.
    static void Hook(void* context, std::int32_t level, std::uint32_t category, const char* text) {
        auto* self = static_cast<TraceCapture*>(context);
        std::lock_guard guard(self->m_Lock);
        self->m_Lines.push_back({level, category, text});
    }

    std::uint32_t m_SavedThreshold;
    std::mutex m_Lock;
    std::vector<CapturedLine> m_Lines;
};
