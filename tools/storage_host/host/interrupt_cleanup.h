// Ctrl-C (SIGINT), SIGTERM and SIGHUP while a command works: what the
// command made is removed, and the process ends with status 128 + the
// signal, as a shell expects of an interrupted program.
//
// The signals are blocked in the thread that makes this object and taken by
// a thread of its own; threads inherit the block, so the object must exist
// before any other thread of the command starts (the engine's included).
// Child processes the command started are killed before anything is
// removed, so that none writes into what goes.
#pragma once

#include <signal.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace StorageHost {

class InterruptCleanup {
public:
    // Runs on the signal's thread; says what it removed ("temporary
    // directory /tmp/x removed"), empty when there was nothing to say.
    using Cleanup = std::function<std::string()>;

    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

    // What a signal removes; empty: nothing (kept, or not ours).
    void SetCleanup(Cleanup cleanup);
    // A whole directory the command made, removed on a signal; empty: none.
    void SetDirectory(const std::string& directory);

private:
    void Wait();

    std::mutex m_Lock;
    Cleanup m_Cleanup;  // under m_Lock
    sigset_t m_Signals;
    sigset_t m_Previous;
    bool m_Stopping = false;  // under m_Lock
    std::thread m_Thread;
};

// Removes `directory` and everything in it, again while something writes
// into it meanwhile; false when it is still there.
bool RemoveDirectory(const std::string& directory);

// Removes what a command made in `directory`: the files `files` names, and
// the directory itself when `madeDirectory` and nothing else is left in it.
// Words of what went ("the device's files and the directory removed").
std::string RemoveMadeFiles(const std::string& directory, const std::function<bool(const std::string&)>& files,
                            bool madeDirectory);

}  // namespace StorageHost
