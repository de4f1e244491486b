/*
 * Measures a qcow2 write rate as a comparison figure by running qemu-img as a child process.
 * MeasureQcow2Writes creates an image sized for the requested number of 4 KiB writes and runs
 * qemu-img bench with depth 32, no host cache and io_uring. It then deletes the image and reads
 * the run time from the captured output. An empty result with Found false means qemu-img is
 * absent; an empty result with Writes set means success; any other failure returns a message.
 */
#include "peer_baseline.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace StorageHost {

namespace {

// Both the image size and each write's size: 1000 writes make a 4096000-byte image, filled exactly
// once.
constexpr std::uint32_t kPeerBlockBytes = 4096;
constexpr const char kPeerDepth[] = "32";

struct ProgramRun {
    bool Started = false;
    int Status = -1;  // the exit status, or -1 when it did not exit normally
    std::string Output;
};

// Runs `args` (args[0] looked up on the PATH) with its standard output
// captured and its standard error discarded.
ProgramRun RunProgram(const std::vector<std::string>& args) {
    ProgramRun run;
    int pipeFds[2];
    // O_CLOEXEC keeps both ends from leaking into the child; only the duplicated stdout stays open
    // there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        // An interrupted read appends nothing and retries; the loop ends on end of file or any
        // other error.
        while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
            run.Output.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.Started = true;
        run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFds[0]);
    return run;
}

// posix_spawnp reports a missing program as the child's exit status 127.
bool Missing(const ProgramRun& run) { return !run.Started || run.Status == 127; }

// The seconds in the peer's "Run completed in X seconds." line, or 0.
double CompletedSeconds(const std::string& output) {
    static constexpr char kMarker[] = "Run completed in ";
    const std::size_t at = output.find(kMarker);
    if (at == std::string::npos) {
        return 0;
    }
    char* end = nullptr;
    const double seconds = std::strtod(output.c_str() + at + sizeof(kMarker) - 1, &end);
    // sizeof(kMarker) - 1 skips the marker without its NUL; "Run completed in 2.5 seconds." yields
    // 2.5, but a number not followed by " seconds" yields 0.
    return end != nullptr && std::strncmp(end, " seconds", 8) == 0 ? seconds : 0;
}

}  // namespace

std::string MeasureQcow2Writes(const std::string& directory, std::uint64_t writes, PeerFigure* figure) {
    *figure = PeerFigure{};
    const std::string image = directory + "/peer.qcow2";
    const std::uint64_t bytes = writes * kPeerBlockBytes;
    const ProgramRun created = RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", image, std::to_string(bytes)});
    if (Missing(created)) {
        return {};
    }
    // Found records that qemu-img ran, even if a later step fails.
    figure->Found = true;
    if (created.Status != 0) {
        ::unlink(image.c_str());
        return "qemu-img create exited with " + std::to_string(created.Status);
    }
    const ProgramRun bench =
        RunProgram({"qemu-img", "bench", "-w", "-t", "none", "-i", "io_uring", "-d", kPeerDepth, "-s", "4k", "-c",
                    std::to_string(writes), "-f", "qcow2", image});
    ::unlink(image.c_str());
    // A child killed by a signal has Status -1, so it is reported here too.
    if (bench.Status != 0) {
        return "qemu-img bench exited with " + std::to_string(bench.Status);
    }
    figure->Seconds = CompletedSeconds(bench.Output);
    if (figure->Seconds <= 0) {
        return "qemu-img bench printed no run time";
    }
    // Writes is set only after a positive run time, so callers can divide by Seconds.
    figure->Writes = writes;
    return {};
}

}  // namespace StorageHost
