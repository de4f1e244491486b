/*
 * Parses the service table text into a case-insensitive map from name to command, and runs each
 * service as a posix_spawned child tracked by its pid under one mutex. Every public call locks
 * m_Lock, finds the name and calls Refresh first, so it acts on a state that reflects any exit a
 * non-blocking waitpid has reaped. Fill then turns the Service record into a SERVICE_STATUS. Stop
 * sends SIGTERM to the process group and sets a deadline, and a later Refresh past that deadline
 * sends SIGKILL. Finish decides which exit code a stopped service reports.
 */
#include "compat/win32/service_backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "compat/win32/atl_compat.h"
#include "compat/win32/errno_map.h"
#include "compat/win32/regular_file.h"
#include "compat/win32/win32_errors.h"

extern char** environ;

namespace compat {

namespace {

constexpr char kConfigEnvironment[] = "QM_SERVICES_CONF";
constexpr char kConfigFileName[] = "qmservices.conf";
// This wait hint is reported once SIGKILL has been sent or the grace deadline has passed, when
// there is no remaining time left to report.
constexpr std::chrono::milliseconds kKillWaitHint{1000};

// '\n' is not a blank, because lines are split at it before parsing. '\r' counts as a blank so
// that CRLF lines trim cleanly.
bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits at blanks; "..." makes one argument (possibly empty) and must be
// followed by a blank or the end. False for a stray or unterminated quote.
bool SplitArguments(std::string_view text, std::vector<std::string>& out) {
    // Each pass skips blanks, takes one quoted or bare word and leaves i just past it. Example: -c
    // "a b" "" gives "-c", "a b" and "".
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            return true;
        }
        std::size_t end;
        if (text[i] == '"') {
            end = text.find('"', i + 1);
            if (end == std::string_view::npos) {
                return false;
            }
            out.emplace_back(text.substr(i + 1, end - i - 1));
            // After the closing quote, the next character must be a blank or the end, so "ab"c is
            // refused.
            ++end;
            if (end < text.size() && !IsBlank(text[end])) {
                return false;
            }
        } else {
            end = i;
            while (end < text.size() && !IsBlank(text[end])) {
                // A quote inside a bare word, as in ab"c", is refused rather than joined.
                if (text[end] == '"') {
                    return false;
                }
                ++end;
            }
            out.emplace_back(text.substr(i, end - i));
        }
        i = end;
    }
}

// One "name = program args" line into `table`; false when malformed.
bool ParseServiceLine(std::string_view line, ServiceTable& table) {
    // Only the first '=' splits the line; any later '=' belongs to the arguments.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view name = Trim(line.substr(0, equals));
    std::vector<std::string> words;
    // The first word is the program and must start with '/', because posix_spawn runs it as a path
    // without any PATH search.
    if (name.empty() || !SplitArguments(line.substr(equals + 1), words) || words.empty() ||
        words.front().empty() || words.front().front() != '/') {
        return false;
    }
    ServiceCommand command;
    command.program = std::move(words.front());
    command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    // emplace fails when the name is already present under the case-insensitive order, so "a"
    // followed by "A" is refused as a duplicate.
    return table.emplace(std::string(name), std::move(command)).second;
}

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the view below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        // When the link cannot be read, the configuration file is looked for relative to the
        // current directory.
        return ".";
    }
    const std::string_view exe(path, static_cast<std::size_t>(length));
    const std::size_t slash = exe.rfind('/');
    // A program at the root, such as "/host", has its slash at index 0 and keeps "/" as its
    // directory.
    return slash == 0 ? std::string("/") : std::string(exe.substr(0, slash));
}

// posix_spawn attributes and file actions, released with the object.
class SpawnSetup {
public:
    // Records the first failure in m_Error instead of throwing, and Spawn returns it later. The
    // two Have flags let the destructor destroy only what was initialised.
    SpawnSetup() {
        m_Error = ::posix_spawnattr_init(&m_Attributes);
        if (m_Error != 0) {
            return;
        }
        m_HaveAttributes = true;
        m_Error = ::posix_spawn_file_actions_init(&m_Actions);
        if (m_Error != 0) {
            return;
        }
        m_HaveActions = true;
        // Own process group, so a stop reaches the service's children; signal
        // mask and the stop signals' handling reset, whatever the host set up.
        sigset_t empty;
        sigset_t defaults;
        ::sigemptyset(&empty);
        ::sigemptyset(&defaults);
        // These signals go back to default handling in the child, so a host that ignores SIGTERM
        // does not pass that on to the service.
        for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) {
            ::sigaddset(&defaults, sig);
        }
        // A pgroup of 0 makes the child's pid its group id, which is why Stop and the destructor
        // signal -pid. closefrom above stderr leaves only descriptors 0 to 2 open in the child.
        m_Error = Chain({::posix_spawnattr_setflags(&m_Attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                       POSIX_SPAWN_SETSIGDEF),
                         ::posix_spawnattr_setpgroup(&m_Attributes, 0),
                         ::posix_spawnattr_setsigmask(&m_Attributes, &empty),
                         ::posix_spawnattr_setsigdefault(&m_Attributes, &defaults),
                         ::posix_spawn_file_actions_addopen(&m_Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                         ::posix_spawn_file_actions_addclosefrom_np(&m_Actions, STDERR_FILENO + 1)});
    }
    ~SpawnSetup() {
        if (m_HaveActions) {
            ::posix_spawn_file_actions_destroy(&m_Actions);
        }
        if (m_HaveAttributes) {
            ::posix_spawnattr_destroy(&m_Attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 and the child's pid, or an errno value.
    int Spawn(const ServiceCommand& command, pid_t& pid) const {
        if (m_Error != 0) {
            return m_Error;
        }
        // argv[0] is the program path itself, the args follow, and the final null entry ends the
        // list.
        std::vector<char*> argv;
        argv.reserve(command.args.size() + 2);
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const std::string& arg : command.args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // The host's environment is passed on as it is. posix_spawn returns an errno value rather
        // than setting errno.
        return ::posix_spawn(&pid, command.program.c_str(), &m_Actions, &m_Attributes, argv.data(), environ);
    }

private:
    // Returns the first nonzero result. Every call in the list has already run by the time this is
    // evaluated, since all arguments are evaluated first.
    static int Chain(std::initializer_list<int> results) {
        for (int result : results) {
            if (result != 0) {
                return result;
            }
        }
        return 0;
    }

    posix_spawnattr_t m_Attributes{};
    posix_spawn_file_actions_t m_Actions{};
    bool m_HaveAttributes = false;
    bool m_HaveActions = false;
    int m_Error = 0;
};

}  // namespace

// The case-insensitive order makes "Target" and "TARGET" the same key in the table and in
// m_Services.
bool ServiceNameLess::operator()(const std::string& a, const std::string& b) const noexcept {
    return CompareNoCase(a, b) < 0;
}

DWORD ParseServiceTable(std::string_view text, ServiceTable& table, std::size_t* badLine) {
    // Lines are parsed into a local table that is moved out only at the end, so a refused text
    // leaves the caller's table untouched.
    ServiceTable parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t newline = text.find('\n');
        const std::string_view line = Trim(text.substr(0, newline));
        // A last line without a newline consumes the rest of the text.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Lines are trimmed first, so indented comments and lines holding only "\r" are skipped as
        // well.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (!ParseServiceLine(line, parsed)) {
            if (badLine != nullptr) {
                *badLine = number;
            }
            return ERROR_INVALID_DATA;
        }
    }
    table = std::move(parsed);
    return ERROR_SUCCESS;
}

DWORD LoadServiceTable(const std::string& path, ServiceTable& table) {
    // A table is a few lines per service.
    constexpr std::size_t kMaxTableBytes = std::size_t{1} << 20;
    std::string text;
    if (!ReadRegularFile(path, text, kMaxTableBytes)) {
        // Only ENOENT means no services. A directory or FIFO fails with kNotARegularFileErrno,
        // which LastWin32Error maps.
        if (errno == ENOENT) {
            table.clear();
            return ERROR_SUCCESS;
        }
        return LastWin32Error();
    }
    return ParseServiceTable(text, table);
}

std::string DefaultServiceConfigPath() {
    const char* configured = std::getenv(kConfigEnvironment);
    // An empty variable is treated as unset.
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return ExecutableDirectory() + "/" + kConfigFileName;
}

DWORD CreateConfiguredProcessBackend(std::shared_ptr<ServiceBackend>& out) {
    ServiceTable table;
    const DWORD error = LoadServiceTable(DefaultServiceConfigPath(), table);
    // out is left untouched when loading fails.
    if (error == ERROR_SUCCESS) {
        out = std::make_shared<ProcessServiceBackend>(std::move(table));
    }
    return error;
}

ProcessServiceBackend::ProcessServiceBackend(ServiceTable table, std::chrono::milliseconds stopGrace)
    : m_StopGrace(stopGrace) {
    // Each entry starts stopped with pid -1, and its command is moved out of the table passed by
    // value.
    for (auto& [name, command] : table) {
        m_Services[name].command = std::move(command);
    }
}

// Kills the whole group of each running service and waits for the group leader, so no zombie is
// left behind. Services cleared by Abandon have pid -1 and are skipped.
ProcessServiceBackend::~ProcessServiceBackend() {
    for (auto& [name, service] : m_Services) {
        if (service.pid > 0) {
            ::kill(-service.pid, SIGKILL);
            while (::waitpid(service.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

void ProcessServiceBackend::Abandon() noexcept {
    std::lock_guard guard(m_Lock);
    for (auto& [name, service] : m_Services) {
        // With pid -1, Refresh, Fill and the destructor all treat the service as stopped.
        service.pid = -1;
    }
}

ProcessServiceBackend::Service* ProcessServiceBackend::Find(const std::string& name) {
    const auto found = m_Services.find(name);
    // Callers hold m_Lock. The pointer stays valid because map nodes do not move and entries are
    // never erased.
    return found == m_Services.end() ? nullptr : &found->second;
}

DWORD ProcessServiceBackend::Open(const std::string& name) {
    std::lock_guard guard(m_Lock);
    return Find(name) != nullptr ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

void ProcessServiceBackend::Finish(Service& service, DWORD exitCode, DWORD specificExitCode) {
    service.pid = -1;
    // After a stop request any ending is the one asked for.
    service.exitCode = service.stopRequested ? ERROR_SUCCESS : exitCode;
    service.specificExitCode = service.stopRequested ? 0 : specificExitCode;
}

// Reaps the child if it has ended and sends SIGKILL once a stop's grace
// period is over.
void ProcessServiceBackend::Refresh(Service& service) {
    if (service.pid <= 0) {
        return;
    }
    int waitStatus = 0;
    pid_t reaped;
    // WNOHANG returns 0 while the child still runs, which falls through to the kill-deadline
    // branch.
    do {
        reaped = ::waitpid(service.pid, &waitStatus, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        // Reaped elsewhere (the host ignores SIGCHLD): gone, status unknown.
        Finish(service, ERROR_PROCESS_ABORTED, 0);
    } else if (reaped == service.pid && WIFEXITED(waitStatus)) {
        // Example: exit 3 gives ERROR_SERVICE_SPECIFIC_ERROR with specific code 3, and exit 0
        // gives ERROR_SUCCESS with 0.
        const auto status = static_cast<DWORD>(WEXITSTATUS(waitStatus));
        Finish(service, status == 0 ? ERROR_SUCCESS : ERROR_SERVICE_SPECIFIC_ERROR, status);
    } else if (reaped == service.pid) {
        Finish(service, ERROR_PROCESS_ABORTED, 0);
    } else if (service.stopRequested && !service.killSent && Clock::now() >= service.killAt) {
        ::kill(-service.pid, SIGKILL);
        service.killSent = true;
    }
}

void ProcessServiceBackend::Fill(const Service& service, SERVICE_STATUS& status) const {
    status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    if (service.pid <= 0) {
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = service.exitCode;
        status.dwServiceSpecificExitCode = service.specificExitCode;
        return;
    }
    if (!service.stopRequested) {
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        return;
    }
    status.dwCurrentState = SERVICE_STOP_PENDING;
    // ceil rounds up, so 0.4 ms left reports 1 rather than 0. Example: with a 150 ms grace, a
    // status taken right after Stop hints at most 150.
    const auto untilKill = std::chrono::ceil<std::chrono::milliseconds>(service.killAt - Clock::now());
    status.dwWaitHint = static_cast<DWORD>(service.killSent || untilKill.count() <= 0 ? kKillWaitHint.count()
                                                                                      : untilKill.count());
}

DWORD ProcessServiceBackend::Query(const std::string& name, SERVICE_STATUS& status) {
    std::lock_guard guard(m_Lock);
    Service* service = Find(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    Refresh(*service);
    Fill(*service, status);
    return ERROR_SUCCESS;
}

DWORD ProcessServiceBackend::Start(const std::string& name) {
    std::lock_guard guard(m_Lock);
    Service* service = Find(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    // Refreshing first lets a service that exited since the last call start again without a query
    // in between.
    Refresh(*service);
    if (service->pid > 0) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // A fresh setup is built for each start, and its destructor releases the spawn objects once
    // the child exists.
    const SpawnSetup setup;
    pid_t pid = -1;
    const int error = setup.Spawn(service->command, pid);
    if (error != 0) {
        return Win32FromErrno(error);
    }
    // The state is reset only after a successful spawn, so a failed start keeps the previous exit
    // codes.
    service->pid = pid;
    service->stopRequested = false;
    service->killSent = false;
    service->exitCode = ERROR_SUCCESS;
    service->specificExitCode = 0;
    return ERROR_SUCCESS;
}

DWORD ProcessServiceBackend::Stop(const std::string& name, SERVICE_STATUS& status) {
    std::lock_guard guard(m_Lock);
    Service* service = Find(name);
    if (service == nullptr) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    Refresh(*service);
    if (service->pid <= 0) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    if (service->stopRequested) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // ESRCH: the group is already gone and the next refresh reaps it.
    if (::kill(-service->pid, SIGTERM) != 0 && errno != ESRCH) {
        return LastWin32Error();
    }
    service->stopRequested = true;
    // killAt uses a steady clock, so wall-clock changes do not move the deadline.
    service->killAt = Clock::now() + m_StopGrace;
    // Refreshing right away catches a child that already ended, so the returned status may already
    // say stopped.
    Refresh(*service);
    Fill(*service, status);
    return ERROR_SUCCESS;
}

}  // namespace compat
