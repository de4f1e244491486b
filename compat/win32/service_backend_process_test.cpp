/*
 * Tests the table parser and loader, and the process backend running real programs such as
 * /bin/sleep and /bin/sh scripts. Each backend test builds a one-entry table named "svc" with
 * OneService and polls it with WaitForState. The polling is needed because an exit is only seen
 * when a query reaps it. Scripts report pids and progress through files in a scratch directory, so
 * the test can check what the child did.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "compat/testing/thread_state.h"
#include "compat/win32/service_backend_process.h"
#include "compat/win32/win32_errors.h"

namespace {

using compat::ProcessServiceBackend;
using compat::ServiceCommand;
using compat::ServiceTable;
using namespace std::chrono_literals;
using tn_test::ScratchDir;

constexpr const char* kPrefix = "fgsvc-";

ServiceTable OneService(std::string program, std::vector<std::string> args) {
    ServiceTable table;
    // Each test refers to the service as "svc"; lookups would match it in any case.
    table["svc"] = ServiceCommand{std::move(program), std::move(args)};
    return table;
}

// Polls until the service reports `state`, for at most `limit`.
SERVICE_STATUS WaitForState(ProcessServiceBackend& backend, DWORD state,
                            std::chrono::milliseconds limit = 2000ms) {
    SERVICE_STATUS status{};
    // Every poll is a Query, which also runs Refresh. The last status is returned whether or not
    // the state was reached, so callers check it again.
    WaitUntil(
        [&] {
            EXPECT_EQ(backend.Query("svc", status), ERROR_SUCCESS);
            return status.dwCurrentState == state;
        },
        limit);
    return status;
}

// Stops a service a test left running.
void StopQuietly(ProcessServiceBackend& backend) {
    SERVICE_STATUS status{};
    // The Stop result is ignored because the service may already have stopped.
    backend.Stop("svc", status);
    WaitForState(backend, SERVICE_STOPPED);
}

TEST(ServiceTableParse, ReadsNamesProgramsAndArguments) {
    // Mixes a CRLF comment, an empty line, leading blanks, a quoted argument with spaces and an
    // empty quoted argument.
    const std::string text =
        "# services\r\n"
        "\n"
        "  Target = /opt/t/bin/tgt -c \"/etc/my dir/nvmf.conf\" \"\" -v\r\n"
        "Other=/bin/true\n";
    ServiceTable table;
    ASSERT_EQ(compat::ParseServiceTable(text, table), ERROR_SUCCESS);
    ASSERT_EQ(table.size(), 2u);
    const ServiceCommand& target = table.at("TARGET");  // names ignore case
    EXPECT_EQ(target.program, "/opt/t/bin/tgt");
    // The empty "" stays as an argument of its own.
    EXPECT_EQ(target.args, (std::vector<std::string>{"-c", "/etc/my dir/nvmf.conf", "", "-v"}));
    EXPECT_TRUE(table.at("other").args.empty());
}

TEST(ServiceTableParse, RefusesMalformedLinesWithTheirNumber) {
    // Each case names the first line the parser must refuse: no '=', an empty name, a relative
    // program, no program, an unterminated quote, a quote inside a word, text after a closing
    // quote, and a name repeated with different case.
    const struct {
        const char* text;
        std::size_t line;
    } cases[] = {
        {"# ok\nno equals sign\n", 2},
        {" = /bin/true\n", 1},
        {"a = bin/true\n", 1},
        {"a =\n", 1},
        {"a = /bin/x \"unterminated\n", 1},
        {"a = /bin/x ab\"c\"\n", 1},
        {"a = /bin/x \"ab\"c\n", 1},
        {"a = /bin/true\nA = /bin/false\n", 2},
    };
    for (const auto& c : cases) {
        ServiceTable table;
        // Prefilled so the test can see that a refused text leaves the table unchanged.
        table["kept"] = ServiceCommand{"/bin/true", {}};
        std::size_t badLine = 0;
        EXPECT_EQ(compat::ParseServiceTable(c.text, table, &badLine), ERROR_INVALID_DATA) << c.text;
        EXPECT_EQ(badLine, c.line) << c.text;
        EXPECT_EQ(table.size(), 1u) << "a refused text leaves the table alone";
    }
}

TEST(ServiceTableLoad, MissingFileMeansNoServicesAndUnreadableFails) {
    const ScratchDir dir(kPrefix);
    ServiceTable table;
    table["stale"] = ServiceCommand{"/bin/true", {}};
    EXPECT_EQ(compat::LoadServiceTable(dir.File("absent.conf"), table), ERROR_SUCCESS);
    EXPECT_TRUE(table.empty());
    // A directory opens but is not a regular file, which maps to ERROR_INVALID_DATA.
    EXPECT_EQ(compat::LoadServiceTable(dir.Path(), table), ERROR_INVALID_DATA);  // a directory

    // A line without '=' also surfaces as ERROR_INVALID_DATA.
    EXPECT_EQ(compat::LoadServiceTable(dir.WriteFile("bad.conf", "broken\n"), table), ERROR_INVALID_DATA);
}

TEST(ServiceTableLoad, TheEnvironmentNamesTheFileOfTheDefaultBackend) {
    const ScratchDir dir(kPrefix);
    const std::string config = dir.WriteFile("services.conf", "Target = /bin/sleep 5\n");
    // The variable is saved and restored at the end, so later tests see the same environment.
    const char* before = std::getenv("QM_SERVICES_CONF");
    const std::string saved = before != nullptr ? before : "";
    ASSERT_EQ(::setenv("QM_SERVICES_CONF", config.c_str(), 1), 0);
    EXPECT_EQ(compat::DefaultServiceConfigPath(), config);

    std::shared_ptr<compat::ServiceBackend> backend;
    ASSERT_EQ(compat::CreateConfiguredProcessBackend(backend), ERROR_SUCCESS);
    // The entry is "Target", yet "target" opens because names ignore case.
    EXPECT_EQ(backend->Open("target"), ERROR_SUCCESS);
    EXPECT_EQ(backend->Open("Other"), ERROR_SERVICE_DOES_NOT_EXIST);

    ASSERT_EQ(::unsetenv("QM_SERVICES_CONF"), 0);
    // With the variable unset, the path falls back to the directory of the test executable.
    const std::string fallback = compat::DefaultServiceConfigPath();
    EXPECT_EQ(std::filesystem::path(fallback).filename(), "qmservices.conf");
    EXPECT_EQ(std::filesystem::path(fallback).parent_path(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path());
    if (before != nullptr) {
        ::setenv("QM_SERVICES_CONF", saved.c_str(), 1);
    }
}

TEST(ProcessServiceBackend, RunsStopsAndRefusesOutOfStateCalls) {
    // sleep 10 lives long enough for the state checks, and the stop ends it well before that.
    ProcessServiceBackend backend(OneService("/bin/sleep", {"10"}));
    SERVICE_STATUS status{};
    ASSERT_EQ(backend.Query("svc", status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(backend.Stop("svc", status), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_EQ(backend.Start("svc"), ERROR_SUCCESS);
    ASSERT_EQ(backend.Query("svc", status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(backend.Start("svc"), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(backend.Stop("svc", status), ERROR_SUCCESS);
    status = WaitForState(backend, SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_SUCCESS);  // a requested stop is clean
    EXPECT_EQ(backend.Stop("svc", status), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(backend.Query("other", status), ERROR_SERVICE_DOES_NOT_EXIST);

    // Start works again because Refresh reaped the first child.
    ASSERT_EQ(backend.Start("svc"), ERROR_SUCCESS);  // and it starts again
    StopQuietly(backend);
}

// Dropping a backend kills what it runs, unless it abandoned its services
// first: a service outlives the host that started it.
TEST(ProcessServiceBackend, AnAbandonedServiceOutlivesTheBackend) {
    ScratchDir dir(kPrefix);
    const std::string pidFile = dir.File("pid");
    // Runs twice: without Abandon the destructor must kill and reap the shell, and with it the
    // shell must survive the backend.
    for (const bool abandon : {false, true}) {
        std::filesystem::remove(pidFile);
        {
            // exec keeps the pid written by echo as the pid of the sleeping process.
            ProcessServiceBackend backend(OneService("/bin/sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 30"}));
            ASSERT_EQ(backend.Start("svc"), ERROR_SUCCESS);
            WaitUntil([&] {  // the service has written its pid
                std::string line;
                return std::getline(std::ifstream(pidFile), line) && !line.empty();
            });
            if (abandon) {
                backend.Abandon();
            }
        }
        std::string text;
        std::getline(std::ifstream(pidFile), text);
        ASSERT_FALSE(text.empty());
        const pid_t pid = static_cast<pid_t>(std::stol(text));
        int status = 0;
        if (abandon) {
            // The abandoned shell is still this process's child, so WNOHANG gives 0 while it
            // lives. The test then kills and reaps it itself.
            EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still running";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else {
            // The destructor already reaped it, so waitpid returns -1, which is nonzero.
            EXPECT_NE(::waitpid(pid, &status, WNOHANG), 0) << "reaped by the backend";
        }
    }
}

TEST(ProcessServiceBackend, ReportsHowAnUnaskedExitEnded) {
    // One case for each way a service can end: a nonzero exit, a clean exit and death by signal.
    const struct {
        const char* script;
        DWORD exitCode;
        DWORD specific;
    } cases[] = {
        {"exit 3", ERROR_SERVICE_SPECIFIC_ERROR, 3},
        {"exit 0", ERROR_SUCCESS, 0},
        {"kill -KILL $$", ERROR_PROCESS_ABORTED, 0},
    };
    for (const auto& c : cases) {
        ProcessServiceBackend backend(OneService("/bin/sh", {"-c", c.script}));
        ASSERT_EQ(backend.Start("svc"), ERROR_SUCCESS);
        const SERVICE_STATUS status = WaitForState(backend, SERVICE_STOPPED);
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << c.script;
        EXPECT_EQ(status.dwWin32ExitCode, c.exitCode) << c.script;
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific) << c.script;
    }
}

TEST(ProcessServiceBackend, KillsAServiceThatIgnoresTheStopAfterTheGracePeriod) {
    const ScratchDir dir(kPrefix);
    const std::string trapped = dir.File("trapped");
    // The shell ignores SIGTERM and creates the file passed as $0 once its trap is set, so only
    // the SIGKILL after 150 ms can end it.
    ProcessServiceBackend backend(
        OneService("/bin/sh", {"-c", "trap '' TERM; : > \"$0\"; while :; do sleep 1; done", trapped}), 150ms);
    ASSERT_EQ(backend.Start("svc"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(trapped); })) << "the shell has set its trap";
    SERVICE_STATUS status{};
    ASSERT_EQ(backend.Stop("svc", status), ERROR_SUCCESS);
    // Stop's own Refresh still finds the shell running, so the state is pending with a hint within
    // the 150 ms grace.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_GT(status.dwWaitHint, 0u);
    EXPECT_LE(status.dwWaitHint, 150u);
    // While the stop is pending, both a second stop and a start are refused.
    EXPECT_EQ(backend.Stop("svc", status), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(backend.Start("svc"), ERROR_SERVICE_ALREADY_RUNNING);

    status = WaitForState(backend, SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The SIGKILL ending is reported clean because the stop was requested.
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_SUCCESS);
}

// The stop must reach the service's own children and must work although the
// host blocks or ignores SIGTERM itself.
TEST(ProcessServiceBackend, StopReachesTheWholeGroupWhateverTheHostDidWithSigterm) {
    const ScratchDir dir(kPrefix);
    const std::string pidFile = dir.File("child.pid");
    // The shell backgrounds a sleep, writes its pid and waits. With a 10 s grace, only the SIGTERM
    // to the group can end both in time.
    ProcessServiceBackend backend(OneService("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile}),
                                  10s);
    sigset_t term;
    sigset_t previousMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked and ignored in this thread only around Start, to check that the child
    // still gets an empty mask and default handling.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
    struct sigaction ignore{};
    struct sigaction previousAction{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousAction), 0);
    // The result is kept and the signal state restored before asserting, so a failure does not
    // leave SIGTERM ignored.
    const DWORD started = backend.Start("svc");
    ::sigaction(SIGTERM, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_EQ(started, ERROR_SUCCESS);

    pid_t child = 0;
    WaitUntil(
        [&] {
            // child stays 0 until the file holds a pid.
            std::ifstream(pidFile) >> child;
            return child != 0;
        },
        1s);
    ASSERT_GT(child, 0);
    SERVICE_STATUS status{};
    ASSERT_EQ(backend.Stop("svc", status), ERROR_SUCCESS);
    status = WaitForState(backend, SERVICE_STOPPED, 1000ms);  // well inside the 10 s grace
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // The grandchild is gone or a zombie waiting for its new parent.
    auto alive = [child] {
        // Reads the pid, name and state fields of /proc/<pid>/stat. A missing file or state Z
        // counts as gone.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    EXPECT_TRUE(WaitUntil([&] { return !alive(); }, 1s));
}

TEST(ProcessServiceBackend, PassesOnlyTheStandardDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    // The probe exits 9 when the leaked descriptor is open in the shell and 4 otherwise, so the
    // specific exit code tells which.
    const std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then exit 9; fi; exit 4";
    ProcessServiceBackend backend(OneService("/bin/sh", {"-c", probe}));
    const DWORD started = backend.Start("svc");
    ::close(leaked);
    ASSERT_EQ(started, ERROR_SUCCESS);
    const SERVICE_STATUS status = WaitForState(backend, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 4u);
}

TEST(ProcessServiceBackend, StartFailsWithTheErrorOfTheProgram) {
    const ScratchDir dir(kPrefix);
    // The file has a shebang but mode 0644, so spawning it fails on permission.
    const std::string notExecutable = dir.WriteFile("plain", "#!/bin/sh\n");
    ::chmod(notExecutable.c_str(), 0644);
    const struct {
        std::string program;
        DWORD error;
    } cases[] = {
        {dir.File("absent"), ERROR_FILE_NOT_FOUND},
        {notExecutable, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        ProcessServiceBackend backend(OneService(c.program, {}));
        EXPECT_EQ(backend.Start("svc"), c.error) << c.program;
        SERVICE_STATUS status{};
        // A failed start must leave the service reported as stopped.
        ASSERT_EQ(backend.Query("svc", status), ERROR_SUCCESS);
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    }
}

}  // namespace
