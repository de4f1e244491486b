#include "crashtest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crash_check.h"
#include "crash_journal.h"
#include "crash_options.h"
#include "crash_setup.h"
#include "crash_workload.h"
#include "engine_object.h"
#include "powerloss.h"
#include "storage_host.h"

extern char** environ;

namespace StorageHost {

namespace {

using namespace Crash;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr char kChildCommand[] = "crashchild";
constexpr char kDeviceDirectory[] = "device";
constexpr char kChildLog[] = "children.log";
constexpr char kJournalLog[] = "journal.log";          // every child's journal, round by round
constexpr char kCheckedCopy[] = "device-before-check";  // the device as the last check found it
constexpr int kJournalFd = 3;
constexpr int kAboveStandardFds = 10;
constexpr auto kChildDeadline = std::chrono::seconds(60);  // then the child counts as hung
constexpr auto kKillPatience = std::chrono::seconds(60);   // a stopped child waits this long for its kill
constexpr std::uint64_t kEndlessRequests = 20000;          // a child that is killed long before the end
constexpr std::uint32_t kFlushOneIn = 24;
constexpr std::int64_t kFirstOpenGuessMs = 150;
constexpr std::int64_t kFirstCloseGuessMs = 200;
constexpr int kExitStopped = 3;  // a child that stopped for its kill and never got it

enum class Scenario : std::uint32_t { Overwrite, Reopen, AfterFlush, CleanClose, DuringClose };

struct ScenarioInfo {
    Scenario Kind;
    const char* Name;
    const char* Title;
};

// In the order of the rounds: each overwrite round leaves its crash to the
// reopen round after it, which crashes a device just recovered. The clean
// round recovers the flush round's crash and closes what it recovered
// cleanly, so the next open trusts the saved maps instead of the log.
constexpr ScenarioInfo kScenarios[] = {
    {Scenario::Overwrite, "overwrite", "sustained overwrite of a nearly full LU, killed at a random moment"},
    {Scenario::Reopen, "reopen", "reopen after a crash, killed before the first superblock update"},
    {Scenario::AfterFlush, "flush", "killed right after FlushLUSync returned"},
    {Scenario::CleanClose, "clean", "recovered after that kill, written and closed cleanly"},
    {Scenario::DuringClose, "close", "killed while the engine object is destroyed"},
};

const ScenarioInfo* FindScenario(std::string_view name) {
    for (const ScenarioInfo& info : kScenarios) {
        if (name == info.Name) {
            return &info;
        }
    }
    return nullptr;
}

// What one child does.
struct ChildPlan {
    const ScenarioInfo* Info = &kScenarios[0];
    bool Format = false;
    std::uint64_t Seed = 0;
    std::uint64_t Choices = 0;
    std::uint64_t FirstGeneration = 1;
    std::uint64_t Requests = 0;
    std::uint64_t StopAtFlush = 0;
    std::uint32_t PageLimit = 0;  // the run's cap: every open gives it
    Ops Operations = Ops::Writes;
    bool Dedup = true;  // of the device the first child formats
    bool MapFiles = false;  // every open keeps the maps in files
    bool Defrag = true;  // every open defragments
    std::uint32_t SegmentPages = kTestSegmentPages;  // of the device the first child formats
    bool RebuildMaps = false;  // the open rebuilds the maps from the log
};

std::vector<std::string> ChildArguments(const std::string& deviceDirectory, const ChildPlan& plan) {
    return {kChildCommand,
            deviceDirectory,
            "--scenario", plan.Info->Name,
            "--format", plan.Format ? "1" : "0",
            "--seed", std::to_string(plan.Seed),
            "--choices", std::to_string(plan.Choices),
            "--first-generation", std::to_string(plan.FirstGeneration),
            "--requests", std::to_string(plan.Requests),
            "--stop-at-flush", std::to_string(plan.StopAtFlush),
            "--page-limit", std::to_string(plan.PageLimit),
            "--ops", OpsName(plan.Operations),
            "--dedup", plan.Dedup ? "on" : "off",
            "--map-dir", plan.MapFiles ? "on" : "off",
            "--defrag", plan.Defrag ? "on" : "off",
            "--segment-pages", std::to_string(plan.SegmentPages),
            "--rebuild-maps", plan.RebuildMaps ? "1" : "0",
            "--journal-fd", std::to_string(kJournalFd)};
}

// ---------------------------------------------------------------------------
// The child

// Stops until the parent's SIGKILL arrives; a child whose parent forgot it
// ends by itself.
int WaitForKill() {
    const auto end = Clock::now() + kKillPatience;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(Milliseconds(100));
    }
    return kExitStopped;
}

int Failed(JournalSink& journal, const std::string& step, std::uint32_t code) {
    journal.Record(JournalEvent::OfFailure(step, code));
    return 1;
}

// A step refused for room: how full the space was, so that a run tells a
// workload too large for its cap from an engine that refuses while it holds
// pages it could give back.
constexpr std::uint32_t kDiskFull = 112;

void ReportRoom(CTarnixCoreBase* engine, const Geometry& geometry, std::uint32_t pageLimit) {
    std::uint64_t live = 0;
    std::uint64_t lbas = 0;
    std::uint64_t pages = 0;
    std::uint64_t spaceKB = 0;
    std::uint64_t metadataKB = 0;
    if (engine->QueryStatistics(&live, &lbas, &pages, &spaceKB, &metadataKB) != 0) {
        return;
    }
    const std::uint64_t perPage = geometry.PageSize / geometry.BlockSize - 1;  // less the header block
    // The pages' reference counts, by a quarter of a page's blocks: many
    // pages of few live blocks are room the engine could have moved together.
    std::uint64_t quarters[5] = {};
    std::vector<std::uint16_t> counters(std::max<std::uint32_t>(pageLimit, 1) * 2);
    std::uint32_t next = 0;
    if (engine->GetNextPageMapBuffer(counters.data(), static_cast<std::uint32_t>(counters.size()), 0, &next) == 0) {
        for (const std::uint16_t count : counters) {
            if (count != 0) {
                ++quarters[std::min<std::uint64_t>((count - 1) * 4 / perPage, 4)];
            }
        }
    }
    std::cerr << "StorageHost crashchild: refused for room with " << pages << " pages in use"
              << (pageLimit != 0 ? " of " + std::to_string(pageLimit) : std::string()) << ", holding " << live
              << " live blocks (" << (live + perPage - 1) / perPage << " pages of them); pages counting up to a "
              << "quarter, a half, three quarters and all of a page's blocks: " << quarters[0] << ", " << quarters[1]
              << ", " << quarters[2] << ", " << quarters[3] << ", and more (dumps): " << quarters[4] << "\n";
}

int RunChild(const std::string& deviceDirectory, const ChildPlan& plan, int journalFd) {
    // Killed with the parent: a child must not write on after its checker died.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    DescriptorJournal journal(journalFd);
    const Geometry geometry = TestGeometry(plan.Operations, plan.SegmentPages, plan.PageLimit);
    const HostDevice device = TestDevice(deviceDirectory, plan.PageLimit, plan.MapFiles, plan.Defrag);
    EngineObject engine;
    if (engine.Get() == nullptr) {
        return Failed(journal, "open", 8);
    }
    TN_CORE_CREATE_PARAMETERS p = plan.Format ? device.NewDevice(geometry, false) : device.Existing(false);
    if (plan.Format) {
        p.DDDisabled = plan.Dedup ? 0 : 1;
    }
    p.RebuildMaps = plan.RebuildMaps ? 1 : 0;
    std::uint32_t error = engine.Get()->CreateEx(&p);
    std::uint32_t blockSize = 0;
    std::string problem;
    const bool mixed = MixedOps(plan.Operations);
    if (error == 0) {
        // The mixed operations grow LUs: the checks after the crash judge their sizes.
        std::vector<LuSize> lus;
        error = mixed ? OpenedState(engine.Get(), &blockSize, &lus, &problem)
                      : CheckOpened(engine.Get(), geometry.SizeInBlocks, &blockSize, &problem);
    }
    if (error != 0) {
        std::cerr << "StorageHost crashchild: opening the device failed" << (problem.empty() ? "" : ": ") << problem
                  << " (" << ErrorName(error) << ")\n";
        return Failed(journal, "open", error);
    }
    if (!journal.Record(JournalEvent::Of(EventKind::Opened))) {
        return 1;
    }
    if (plan.Info->Kind == Scenario::Reopen) {
        journal.Record(JournalEvent::Of(EventKind::Paused));
        return WaitForKill();
    }
    WorkloadOptions options;
    options.Seed = plan.Seed;
    options.Choices = plan.Choices;
    options.FirstGeneration = plan.FirstGeneration;
    options.WritableBlocks = WritableBlocks(geometry);
    options.FillFirst = plan.Format;
    options.StopAfterFill = true;
    options.Requests = plan.Requests;
    options.FlushOneIn = kFlushOneIn;
    options.StopAtFlush = static_cast<std::uint32_t>(plan.StopAtFlush);
    options.Mixed = mixed;
    options.Snapshots = plan.Operations == Ops::Snapshots;
    options.Fill = plan.Operations == Ops::Fill;
    options.Shared = SharedWorkOf(plan.Operations);
    options.LuBlocks = geometry.SizeInBlocks;
    options.PageLimit = plan.PageLimit;
    options.PageSize = geometry.PageSize;
    options.EngineReservePages = EngineReservePages(plan.Dedup);
    if (plan.Operations == Ops::LowSpace) {
        SetLowSpace(&options);
    }
    WorkloadResult result;
    {
        // Kills land while segments are being emptied.
        const DefragDriver defrag(engine.Get(), plan.Operations == Ops::Defrag);
        result = RunWorkload(engine.Get(), blockSize, options, journal);
    }
    if (result.Error != 0) {
        if (result.Error == kDiskFull) {
            ReportRoom(engine.Get(), geometry, plan.PageLimit);
        }
        return Failed(journal, result.Step, result.Error);
    }
    if (result.Stopped) {
        journal.Record(JournalEvent::Of(EventKind::Paused));
        return WaitForKill();
    }
    journal.Record(JournalEvent::Of(EventKind::Closing));
    engine.Destroy();
    journal.Record(JournalEvent::Of(EventKind::Closed));
    return 0;
}

int ChildCommand(Arguments& args, std::ostream& err) {
    ChildPlan plan;
    std::uint64_t format = 0;
    std::uint64_t rebuild = 0;
    std::uint64_t journalFd = 0;
    std::string problem;
    for (const auto& [name, out] : std::initializer_list<std::pair<const char*, std::uint64_t*>>{
             {"format", &format},
             {"seed", &plan.Seed},
             {"choices", &plan.Choices},
             {"first-generation", &plan.FirstGeneration},
             {"requests", &plan.Requests},
             {"stop-at-flush", &plan.StopAtFlush},
             {"rebuild-maps", &rebuild},
             {"journal-fd", &journalFd}}) {
        if (problem.empty()) {
            problem = args.Number(name, out);
        }
    }
    if (problem.empty()) {
        problem = ReadDeviceOptions(
            args, {&plan.PageLimit, &plan.Operations, &plan.Dedup, &plan.MapFiles, &plan.SegmentPages, &plan.Defrag});
    }
    const std::optional<std::string> scenario = args.Text("scenario");
    plan.Info = scenario ? FindScenario(*scenario) : nullptr;
    plan.Format = format != 0;
    plan.RebuildMaps = rebuild != 0;
    if (problem.empty() && plan.Info == nullptr) {
        problem = "a known --scenario is needed";
    }
    if (problem.empty() && (args.Directory().empty() || journalFd == 0 || journalFd > 1024)) {
        problem = "a device directory and --journal-fd are needed";
    }
    if (problem.empty()) {
        problem = args.Unused();
    }
    if (!problem.empty()) {
        err << "StorageHost crashchild: " << problem << "\n";
        return 2;
    }
    return RunChild(args.Directory(), plan, static_cast<int>(journalFd));
}

// ---------------------------------------------------------------------------
// The parent

// When the parent kills a child, besides right away when the child says it
// stopped for it.
struct KillRule {
    enum class From { Spawn, Opened, Closing, Never };
    From Start = From::Never;
    Milliseconds Delay{0};
};

// A child StorageHost with its journal on a pipe and its output appended to
// a log file. The destructor kills and reaps a child still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (m_Pid > 0) {
            Kill();
            Wait();
        }
        if (m_Journal >= 0) {
            ::close(m_Journal);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Empty on success, else what went wrong.
    std::string Start(const std::vector<std::string>& arguments, const std::string& logPath) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return "pipe failed";
        }
        // The write end goes to fd 3 in the child; kept above it here, so
        // that the dup2 always makes a fresh descriptor without close-on-exec.
        const int writeEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kAboveStandardFds);
        ::close(ends[1]);
        m_Journal = ends[0];
        if (writeEnd < 0) {
            return "fcntl failed";
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd, kJournalFd);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                           0644);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&m_Pid, self.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(writeEnd);
        if (error != 0) {
            m_Pid = 0;
            return "posix_spawn failed: errno " + std::to_string(error);
        }
        return {};
    }

    int JournalFd() const { return m_Journal; }
    void Kill() const { ::kill(m_Pid, SIGKILL); }
    // The wait status.
    int Wait() {
        int status = 0;
        while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_Pid = 0;
        return status;
    }

private:
    pid_t m_Pid = 0;
    int m_Journal = -1;
};

std::int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<Milliseconds>(to - from).count();
}

// What one child did, as its journal and its end tell.
struct ChildRun {
    std::vector<JournalEvent> Events;
    std::size_t Malformed = 0;
    bool Killed = false;
    bool TimedOut = false;
    int Status = 0;
    std::optional<std::int64_t> OpenedMs;   // after the start
    std::optional<std::int64_t> KilledMs;   // after the start
    std::optional<std::int64_t> ClosingMs;  // after the start
    std::optional<std::int64_t> ClosedMs;   // after the start
};

// Reads the child's journal until it ends, killing the child as the rule says.
class Watcher {
public:
    Watcher(ChildProcess& child, const KillRule& rule) : m_Child(child), m_Rule(rule), m_Start(Clock::now()) {}

    ChildRun Run() {
        if (m_Rule.Start == KillRule::From::Spawn) {
            m_KillAt = m_Start + m_Rule.Delay;
        }
        while (Turn()) {
        }
        m_Run.Status = m_Child.Wait();
        return m_Run;
    }

private:
    // False once the journal ended (or cannot be read any more: the child
    // is killed then, so that waiting for it ends).
    bool Turn() {
        const auto now = Clock::now();
        const auto deadline = m_Start + kChildDeadline;
        if (!m_Run.Killed && ((m_KillAt && now >= *m_KillAt) || now >= deadline)) {
            m_Run.TimedOut = now >= deadline;
            KillNow(now);
        }
        if (m_Run.Killed && now >= deadline + kChildDeadline) {
            return false;  // killed long ago and the pipe is still open: give up on the rest
        }
        auto wake = m_Run.Killed ? deadline + kChildDeadline : deadline;
        if (m_KillAt && !m_Run.Killed) {
            wake = std::min(wake, *m_KillAt);
        }
        pollfd watch{m_Child.JournalFd(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(0, MsBetween(now, wake) + 1)));
        if (ready < 0 && errno != EINTR) {
            return Abandon(now);
        }
        if (ready <= 0) {
            return true;
        }
        char bytes[4096];
        const ssize_t got = ::read(m_Child.JournalFd(), bytes, sizeof(bytes));
        if (got < 0) {
            return errno == EINTR || errno == EAGAIN || Abandon(now);
        }
        if (got == 0) {
            return false;
        }
        m_Lines.Append(bytes, static_cast<std::size_t>(got));
        for (std::string line; m_Lines.Next(&line);) {
            Take(line);
        }
        return true;
    }

    void Take(const std::string& line) {
        const std::optional<JournalEvent> event = Decode(line);
        if (!event) {
            ++m_Run.Malformed;
            return;
        }
        m_Run.Events.push_back(*event);
        const auto now = Clock::now();
        const std::int64_t ms = MsBetween(m_Start, now);
        switch (event->Kind) {
        case EventKind::Opened:
            m_Run.OpenedMs = ms;
            Arm(KillRule::From::Opened, now);
            break;
        case EventKind::Closing:
            m_Run.ClosingMs = ms;
            Arm(KillRule::From::Closing, now);
            break;
        case EventKind::Closed: m_Run.ClosedMs = ms; break;
        case EventKind::Paused:
            if (!m_Run.Killed) {
                KillNow(now);
            }
            break;
        case EventKind::Write:
        case EventKind::WriteSame:
        case EventKind::Copy:
        case EventKind::Unmap:
        case EventKind::Flushed:
        case EventKind::CreateBegun:
        case EventKind::Created:
        case EventKind::GrowBegun:
        case EventKind::Grown:
        case EventKind::SnapshotBegun:
        case EventKind::SnapshotCreated:
        case EventKind::RemovalBegun:
        case EventKind::SnapshotRemoved:
        case EventKind::RevertBegun:
        case EventKind::Reverted:
        case EventKind::Refused:
        case EventKind::Failed: break;
        }
    }

    void Arm(KillRule::From from, Clock::time_point now) {
        if (m_Rule.Start == from && !m_KillAt) {
            m_KillAt = now + m_Rule.Delay;
        }
    }

    bool Abandon(Clock::time_point now) {
        if (!m_Run.Killed) {
            KillNow(now);
        }
        return false;
    }

    void KillNow(Clock::time_point now) {
        m_Child.Kill();
        m_Run.Killed = true;
        m_Run.KilledMs = MsBetween(m_Start, now);
    }

    ChildProcess& m_Child;
    KillRule m_Rule;
    Clock::time_point m_Start;
    std::optional<Clock::time_point> m_KillAt;
    LineSplitter m_Lines;
    ChildRun m_Run;
};

struct Totals {
    std::uint64_t Rounds = 0;
    std::uint64_t Lost = 0;
    std::uint64_t Corrupt = 0;
    std::uint64_t FailedOpens = 0;
    std::uint64_t ChildErrors = 0;
    std::uint64_t PastLimit = 0;  // checks that found a segment file past the page limit
    std::uint64_t SnapshotMismatches = 0;

    bool Clean() const {
        return Lost == 0 && Corrupt == 0 && FailedOpens == 0 && ChildErrors == 0 && PastLimit == 0 &&
               SnapshotMismatches == 0;
    }
};

std::string ExitText(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

class CrashTest {
public:
    CrashTest(const CrashOptions& options, std::ostream& out, std::ostream& err, InterruptCleanup* interrupt)
        : m_Options(options),
          m_Out(out),
          m_Err(err),
          m_Interrupt(interrupt),
          m_Choices(options.Seed),
          m_Geometry(TestGeometry(options.Operations, options.SegmentPages, options.PageLimit)),
          m_Oracle(m_Geometry.SizeInBlocks) {}

    int Run() {
        const std::string problem = m_Work.Prepare(m_Options.Directory, "storagehost-crashtest");
        if (!problem.empty()) {
            m_Err << "StorageHost crashtest: " << problem << "\n";
            return 1;
        }
        m_Work.RemoveOnInterrupt(m_Interrupt);
        m_Work.SendEngineLogHere();
        std::error_code error;
        std::filesystem::create_directories(m_Work.Sub(kDeviceDirectory), error);
        if (error) {
            m_Err << "StorageHost crashtest: cannot make " << m_Work.Sub(kDeviceDirectory) << "\n";
            return 1;
        }
        m_Out << "crashtest: " << m_Options.Rounds << " rounds, seed " << m_Options.Seed
              << PageLimitText(m_Options.PageLimit) << SegmentPagesText(m_Options.SegmentPages)
              << OpsText(m_Options.Operations) << DedupText(m_Options.Dedup)
              << MapFilesText(m_Options.MapFiles) << DefragText(m_Options.Defrag) << ", device in "
              << m_Work.Sub(kDeviceDirectory) << "\n"
              << std::flush;
        for (std::uint64_t round = 0; round < m_Options.Rounds && m_Totals.Clean(); ++round) {
            RunRound(round);
        }
        m_Out << "RESULT crashtest rounds=" << m_Totals.Rounds << " lost=" << m_Totals.Lost
              << " corrupt=" << m_Totals.Corrupt << " failed_opens=" << m_Totals.FailedOpens
              << " child_errors=" << m_Totals.ChildErrors;
        if (m_Options.PageLimit != 0) {
            m_Out << " past_limit=" << m_Totals.PastLimit;
        }
        if (m_Options.Operations == Ops::Snapshots || m_Options.Operations == Ops::Fill) {
            m_Out << " snapshot_mismatch=" << m_Totals.SnapshotMismatches;
        }
        m_Out << "\n";
        if (!m_Totals.Clean() || m_Totals.Rounds != m_Options.Rounds) {
            m_Work.KeepAfterFailure(m_Err);
            return 1;
        }
        return 0;
    }

private:
    struct Round {
        ChildPlan Plan;
        KillRule Kill;
        bool Check = true;
    };

    // A child running `info` on this run's device, with its options and the
    // next choices and generation.
    ChildPlan ChildOfThisRun(const ScenarioInfo* info) {
        ChildPlan plan;
        plan.Info = info;
        plan.Seed = m_Options.Seed;
        plan.Choices = m_Choices();
        plan.FirstGeneration = m_NextGeneration;
        plan.PageLimit = m_Options.PageLimit;
        plan.Operations = m_Options.Operations;
        plan.Dedup = m_Options.Dedup;
        plan.MapFiles = m_Options.MapFiles;
        plan.Defrag = m_Options.Defrag;
        plan.SegmentPages = m_Options.SegmentPages;
        return plan;
    }

    Round Plan(std::uint64_t index) {
        Round round;
        ChildPlan& plan = round.Plan;
        plan = ChildOfThisRun(&kScenarios[index % std::size(kScenarios)]);
        plan.Format = index == 0;
        switch (plan.Info->Kind) {
        case Scenario::Overwrite:
            plan.Requests = kEndlessRequests;
            round.Kill = {KillRule::From::Opened, Draw(static_cast<std::int64_t>(m_Options.KillWithinMs))};
            // The next round reopens the crashed device itself.
            round.Check = index + 1 == m_Options.Rounds;
            break;
        case Scenario::Reopen:
            // Mostly while the device opens; sometimes just after.
            round.Kill = {KillRule::From::Spawn, Draw(m_OpenMs + m_OpenMs / 4)};
            break;
        case Scenario::AfterFlush:
            plan.Requests = kEndlessRequests;
            plan.StopAtFlush = 1 + m_Choices() % 3;
            break;
        case Scenario::CleanClose:
            plan.Requests = 20 + m_Choices() % 300;
            break;
        case Scenario::DuringClose:
            plan.Requests = 20 + m_Choices() % 300;
            round.Kill = {KillRule::From::Closing, Draw(m_CloseMs)};
            break;
        }
        return round;
    }

    Milliseconds Draw(std::int64_t withinMs) {
        return Milliseconds(static_cast<std::int64_t>(m_Choices() % static_cast<std::uint64_t>(withinMs + 1)));
    }

    void RunRound(std::uint64_t index) {
        const Round round = Plan(index);
        ChildRun run;
        {
            ChildProcess child;
            const std::string problem =
                child.Start(ChildArguments(m_Work.Sub(kDeviceDirectory), round.Plan), m_Work.Sub(kChildLog));
            if (!problem.empty()) {
                m_Err << "StorageHost crashtest: starting a child: " << problem << "\n";
                ++m_Totals.ChildErrors;
                return;
            }
            run = Watcher(child, round.Kill).Run();
        }
        ++m_Totals.Rounds;
        Learn(run);
        m_Out << "round " << index + 1 << "/" << m_Options.Rounds << " " << round.Plan.Info->Name << ": "
              << round.Plan.Info->Title << "\n  " << Story(run) << "\n";
        KeepJournal(index, round.Plan, run);
        const bool childOk = Account(run);
        if (childOk && round.Check) {
            Check();
        } else if (childOk) {
            m_Out << "  not checked: the next round opens the crashed device\n";
        }
        m_Out << std::flush;
    }

    // Timings for the kill rules of later rounds.
    void Learn(const ChildRun& run) {
        if (run.OpenedMs) {
            m_OpenMs = std::max<std::int64_t>(1, *run.OpenedMs);
        }
        if (run.ClosingMs && run.ClosedMs) {
            m_CloseMs = std::max<std::int64_t>(1, *run.ClosedMs - *run.ClosingMs);
        }
    }

    std::string Story(const ChildRun& run) const {
        std::string text;
        if (run.Killed && run.KilledMs) {
            text = "killed " + std::to_string(*run.KilledMs) + " ms after the start";
            if (!run.OpenedMs) {
                text += ", before the open finished";
            } else if (run.ClosingMs && !run.ClosedMs) {
                text += ", during the close";
            }
        } else {
            text = "ended by itself (" + ExitText(run.Status) + ")";
        }
        return text + "; " + StepCounts(run.Events) + " journaled";
    }

    // "12 writes, 3 flushes", with the mixed operations' steps when there were any.
    static std::string StepCounts(const std::vector<JournalEvent>& events) {
        const auto count = [&events](EventKind kind) {
            return std::count_if(events.begin(), events.end(), [kind](const JournalEvent& e) { return e.Kind == kind; });
        };
        std::string text =
            std::to_string(count(EventKind::Write)) + " writes, " + std::to_string(count(EventKind::Flushed)) + " flushes";
        const struct {
            EventKind Kind;
            const char* Name;
        } others[] = {
            {EventKind::WriteSame, " write-sames"}, {EventKind::Copy, " copies"},    {EventKind::Unmap, " unmaps"},
            {EventKind::CreateBegun, " LU creations"}, {EventKind::GrowBegun, " LU grows"},
            {EventKind::SnapshotBegun, " snapshots"}, {EventKind::RemovalBegun, " snapshot removals"},
            {EventKind::RevertBegun, " reverts"}, {EventKind::Refused, " refusals"},
        };
        for (const auto& other : others) {
            if (const auto n = count(other.Kind); n != 0) {
                text += ", " + std::to_string(n) + other.Name;
            }
        }
        return text;
    }

    // Applies the child's journal to the oracle. False when the child failed.
    bool Account(const ChildRun& run) {
        bool ok = true;
        bool explained = false;
        for (const JournalEvent& event : run.Events) {
            if (event.Kind == EventKind::Write || event.Kind == EventKind::WriteSame) {
                m_NextGeneration = std::max(m_NextGeneration, event.Generation + 1);
            }
            // Snapshot serials come from the generations too.
            if (event.Kind == EventKind::SnapshotBegun) {
                m_NextGeneration = std::max(m_NextGeneration, event.Snapshot + 1);
            }
            if (!Apply(event, &m_Oracle)) {
                const std::string line = Encode(event);
                ok = ChildError("journaled a step the oracle refuses: " + line.substr(0, line.size() - 1));
            }
            if (event.Kind == EventKind::Failed) {
                explained = true;
                ok = false;
                const std::string what = "the child's " + event.Step + " failed: " + ErrorName(event.Code);
                if (event.Step == "open") {
                    ++m_Totals.FailedOpens;
                    m_Out << "  FAILED: " << what << "\n";
                } else {
                    ChildError(what);
                }
            }
        }
        if (run.Malformed != 0) {
            ok = ChildError(std::to_string(run.Malformed) + " malformed journal lines");
        }
        if (run.TimedOut) {
            ok = ChildError("the child did not end within its deadline");
        } else if (!run.Killed && !explained && !(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0)) {
            ok = ChildError("the child ended with " + ExitText(run.Status));
        }
        return ok;
    }

    bool ChildError(const std::string& what) {
        ++m_Totals.ChildErrors;
        m_Out << "  FAILED: " << what << "\n";
        return false;
    }

    // The journal stays for a look after a failure, with what each round was.
    void KeepJournal(std::uint64_t index, const ChildPlan& plan, const ChildRun& run) {
        std::ofstream log(m_Work.Sub(kJournalLog), std::ios::app);
        log << "# round " << index + 1 << " " << plan.Info->Name << "\n";
        for (const JournalEvent& event : run.Events) {
            log << Encode(event);
        }
    }

    // The check opens, recovers and closes the device: a copy keeps it as
    // the crash left it, to open again after a failure.
    void KeepDeviceBeforeCheck() {
        std::error_code error;
        std::filesystem::remove_all(m_Work.Sub(kCheckedCopy), error);
        std::filesystem::copy(m_Work.Sub(kDeviceDirectory), m_Work.Sub(kCheckedCopy),
                              std::filesystem::copy_options::recursive, error);
        if (error) {
            m_Out << "  (no copy of the device before the check: " << error.message() << ")\n";
        }
    }

    // A child opens the device with its maps rebuilt from the log and is
    // killed, mostly in the open's second half, where the rebuild's
    // checkpoint writes the new dumps; when the kill comes later, right
    // after the open. False when the child failed.
    bool InterruptRebuild() {
        ChildPlan plan = ChildOfThisRun(FindScenario("reopen"));
        plan.RebuildMaps = true;
        const KillRule kill{KillRule::From::Spawn, Milliseconds(m_RebuildOpenMs / 2) + Draw(m_RebuildOpenMs * 3 / 4)};
        ChildRun run;
        {
            ChildProcess child;
            const std::string problem =
                child.Start(ChildArguments(m_Work.Sub(kDeviceDirectory), plan), m_Work.Sub(kChildLog));
            if (!problem.empty()) {
                return ChildError("starting the rebuilding child: " + problem);
            }
            run = Watcher(child, kill).Run();
        }
        // Learned from an open that finished; a kill before that moves the
        // window later, so that some opens finish and are checked whole.
        m_RebuildOpenMs = run.OpenedMs ? std::max<std::int64_t>(2, *run.OpenedMs) : m_RebuildOpenMs + m_RebuildOpenMs / 4;
        m_Out << "  opened with the maps rebuilt: " << Story(run) << "\n";
        std::ofstream(m_Work.Sub(kJournalLog), std::ios::app) << "# the rebuilding open before the check\n";
        return Account(run);
    }

    // With --rebuild-maps on, the device's rebuilding open is interrupted
    // first: the check's plain open is the one that recovers from the
    // superblock the cut left, maybe the one before the rebuild's.
    void Check() {
        const HostDevice device =
            TestDevice(m_Work.Sub(kDeviceDirectory), m_Options.PageLimit, m_Options.MapFiles, m_Options.Defrag);
        KeepDeviceBeforeCheck();
        if (m_Options.RebuildMaps && !InterruptRebuild()) {
            return;
        }
        const CheckReport report = CheckDevice(device, false, &m_Oracle);
        if (const std::string past =
                SegmentPastPageLimit(m_Work.Sub(kDeviceDirectory), m_Options.PageLimit, m_Options.SegmentPages);
            !past.empty()) {
            ++m_Totals.PastLimit;
            m_Out << "  FAILED: " << past << "\n";
        }
        if (!report.Opened()) {
            ++m_Totals.FailedOpens;
            m_Out << "  FAILED: the device did not open: " << report.OpenProblem << " ("
                  << ErrorName(report.OpenError) << ")\n";
            return;
        }
        m_Totals.Lost += report.Lost;
        m_Totals.Corrupt += report.Corrupt;
        m_Totals.SnapshotMismatches += report.SnapshotMismatches;
        PrintCheckReport(m_Out, report, "  ");
    }

    const CrashOptions& m_Options;
    std::ostream& m_Out;
    std::ostream& m_Err;
    InterruptCleanup* m_Interrupt;
    std::mt19937_64 m_Choices;
    Geometry m_Geometry;
    DeviceOracle m_Oracle;
    WorkDirectory m_Work;
    Totals m_Totals;
    std::uint64_t m_NextGeneration = 1;
    std::int64_t m_OpenMs = kFirstOpenGuessMs;
    std::int64_t m_CloseMs = kFirstCloseGuessMs;
    std::int64_t m_RebuildOpenMs = kFirstOpenGuessMs;
};

int CrashTestCommand(Arguments& args, std::ostream& out, std::ostream& err) {
    CrashOptions options;
    const std::string problem = ReadCrashOptions(args, &options);
    if (!problem.empty()) {
        err << "StorageHost crashtest: " << problem << "\n"
            << "usage: " << UsageLines(kCrashUsage, "crashtest");
        return 2;
    }
    InterruptCleanup interrupt;  // before the children and the engine's threads
    return CrashTest(options, out, err, &interrupt).Run();
}

}  // namespace

bool IsCrashCommand(const std::string& command) {
    return command == "crashtest" || command == "powerloss" || command == kChildCommand;
}

int RunCrashCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    Arguments args;
    const std::string problem = args.Parse(argc, argv);
    if (!problem.empty()) {
        err << "StorageHost: " << problem << "\n";
        if (args.Command() != kChildCommand) {
            err << "usage: " << UsageLines(kCrashUsage, args.Command());
        }
        return 2;
    }
    if (args.Command() == kChildCommand) {
        return ChildCommand(args, err);
    }
    if (args.Command() == "powerloss") {
        return PowerLossCommand(args, out, err);
    }
    return CrashTestCommand(args, out, err);
}

}  // namespace StorageHost
