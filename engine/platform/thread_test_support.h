// Test support for tests with threads: the shared waits of
// compat/testing/thread_state.h, and looking for a captured trace line.
#pragma once

#include <string>

#include "compat/testing/thread_state.h"
#include "engine/platform/trace_test_support.h"

// True when a captured line contains `part`.
inline bool AnyLineContains(TraceCapture& capture, const std::string& part) {
    for (const std::string& text : capture.Texts()) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
