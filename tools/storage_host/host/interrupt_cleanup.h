// Ctrl-C (SIGINT), SIGTERM and SIGHUP while a command works in a temporary
// directory: the directory is removed, the process ends with status
// 128 + the signal, as a shell expects of an interrupted program.
//
// The signals are blocked in the thread that makes this object and taken by
// a thread of its own; threads inherit the block, so the object must exist
// before any other thread of the command starts (the engine's included).
#pragma once

#include <signal.h>

#include <mutex>
#include <string>
#include <thread>

namespace StorageHost {

class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

    // The directory to remove on a signal; empty: none (kept, or not ours).
    void SetDirectory(const std::string& directory);

private:
    void Wait();

    std::mutex m_Lock;
    std::string m_Directory;
    sigset_t m_Signals;
    sigset_t m_Previous;
    bool m_Stopping = false;  // under m_Lock
    std::thread m_Thread;
};

}  // namespace StorageHost
