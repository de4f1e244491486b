#include "interrupt_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace StorageHost {

namespace {

namespace fs = std::filesystem;

// Wakes the waiting thread when the object goes; never sent from outside.
constexpr int kStopSignal = SIGUSR2;
constexpr int kRemoveAttempts = 5;

void Say(int fd, const std::string& text) {
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

// From the signal on, the command's own threads run on into what the
// clean-up kills and removes (a round's check of a device going away, a
// writer killed): what they would print next is no finding. What they printed
// before goes out, what they print after goes nowhere. Returns where the
// interrupt's own words go (standard error as it was).
int SilenceTheCommand() {
    std::fflush(stdout);
    const int err = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err < 0 || null < 0) {
        return STDERR_FILENO;
    }
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    return err;
}

// The parent of process `pid`, from /proc/PID/stat ("pid (name) state ppid ...");
// 0 when unknown.
pid_t ParentOf(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');
    if (name == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// A writing child (the crash commands' writers) must not recreate files in
// what is being removed.
void KillChildProcesses() {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") == std::string::npos && ParentOf(name) == self) {
            ::kill(static_cast<pid_t>(std::atoll(name.c_str())), SIGKILL);
        }
    }
    ::closedir(processes);
}

}  // namespace

bool RemoveDirectory(const std::string& directory) {
    std::error_code error;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        fs::remove_all(directory, error);
        if (!fs::exists(directory, error)) {
            return true;
        }
    }
    return false;
}

std::string RemoveMadeFiles(const std::string& directory, const std::function<bool(const std::string&)>& files,
                            bool madeDirectory) {
    std::error_code error;
    bool removed = false;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        bool left = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
            if (files(entry.path().filename().string())) {
                fs::remove_all(entry.path(), error);
                removed = true;
                left = left || fs::exists(entry.path(), error);
            }
        }
        if (!left) {
            break;
        }
    }
    const bool directoryGone = madeDirectory && fs::remove(directory, error);  // only when empty
    if (directoryGone) {
        return "the directory " + directory + " it made removed";
    }
    return removed ? "the files it made in " + directory + " removed" : std::string();
}

InterruptCleanup::InterruptCleanup() {
    sigemptyset(&m_Signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, kStopSignal}) {
        sigaddset(&m_Signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &m_Signals, &m_Previous);
    m_Thread = std::thread([this] { Wait(); });
}

InterruptCleanup::~InterruptCleanup() {
    {
        std::lock_guard guard(m_Lock);
        m_Stopping = true;
    }
    pthread_kill(m_Thread.native_handle(), kStopSignal);
    m_Thread.join();
    pthread_sigmask(SIG_SETMASK, &m_Previous, nullptr);
}

void InterruptCleanup::SetCleanup(Cleanup cleanup) {
    std::lock_guard guard(m_Lock);
    m_Cleanup = std::move(cleanup);
}

void InterruptCleanup::SetDirectory(const std::string& directory) {
    if (directory.empty()) {
        SetCleanup({});
        return;
    }
    SetCleanup([directory] {
        // The engine may still be writing there: files it opens after this
        // find no directory.
        return RemoveDirectory(directory) ? "the directory " + directory + " it made removed"
                                          : "the directory " + directory + " it made could not be removed";
    });
}

void InterruptCleanup::Wait() {
    for (;;) {
        int signal = 0;
        if (sigwait(&m_Signals, &signal) != 0) {
            continue;
        }
        Cleanup cleanup;
        {
            std::lock_guard guard(m_Lock);
            if (m_Stopping) {
                return;
            }
            if (signal == kStopSignal) {
                continue;
            }
            cleanup = m_Cleanup;
        }
        // A progress line on a terminal is ended before the interrupt's line.
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        const int err = SilenceTheCommand();
        KillChildProcesses();
        const std::string removed = cleanup ? cleanup() : std::string();
        // A child the command started meanwhile, and what it made.
        KillChildProcesses();
        if (cleanup) {
            cleanup();
        }
        Say(err, std::string(terminal ? "\n" : "") + "StorageHost: interrupted" +
                     (removed.empty() ? std::string() : "; " + removed) + "\n");
        std::_Exit(128 + signal);
    }
}

}  // namespace StorageHost
