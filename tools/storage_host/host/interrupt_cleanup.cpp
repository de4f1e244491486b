#include "interrupt_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace StorageHost {

namespace {

// Wakes the waiting thread when the object goes; never sent from outside.
constexpr int kStopSignal = SIGUSR2;

void Say(const std::string& text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

}  // namespace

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

void InterruptCleanup::SetDirectory(const std::string& directory) {
    std::lock_guard guard(m_Lock);
    m_Directory = directory;
}

void InterruptCleanup::Wait() {
    for (;;) {
        int signal = 0;
        if (sigwait(&m_Signals, &signal) != 0) {
            continue;
        }
        std::lock_guard guard(m_Lock);
        if (m_Stopping) {
            return;
        }
        if (signal == kStopSignal) {
            continue;
        }
        if (!m_Directory.empty()) {
            // The engine may still be writing there: files it opens after
            // this find no directory.
            std::error_code ignored;
            std::filesystem::remove_all(m_Directory, ignored);
            Say("\nStorageHost: interrupted; temporary directory " + m_Directory + " removed\n");
        } else {
            Say("\nStorageHost: interrupted\n");
        }
        std::_Exit(128 + signal);
    }
}

}  // namespace StorageHost
