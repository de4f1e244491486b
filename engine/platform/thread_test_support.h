// Test support for tests with threads: polling for a condition with a limit,
// and looking for a captured trace line.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "engine/platform/trace_test_support.h"

// Polls `condition` every millisecond; false when `limit` passed first.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when a captured line contains `part`.
inline bool AnyLineContains(TraceCapture& capture, const std::string& part) {
    for (const std::string& text : capture.Texts()) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}
