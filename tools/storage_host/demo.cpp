/*
 * Runs a self-checking demo on one device: prepare a directory, format and open, query the LU,
 * write a first generation, verify it with an unwritten tail, overwrite stripes with a second
 * generation, verify again, flush, check the mapped count and referenced pages, shut down, reopen,
 * verify once more and shut down. Demo chains these steps so the first failure stops the rest.
 * PassRunner runs one pass of asynchronous reads or writes through a RequestWindow and checks read
 * blocks against the pattern. ProgressLine draws progress, and Watchdog, on its own thread, ends
 * the process when a step shows no beat for kStallLimit; engine progress, submissions and
 * completions all beat it.
 */
#include "demo.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "demo_pattern.h"
#include "engine_object.h"
#include "request_window.h"
#include "storage_host.h"

namespace StorageHost {

namespace {

namespace fs = std::filesystem;
using DemoPattern::Extent;

constexpr std::uint32_t kLun = 0;
constexpr std::uint32_t kMaxRequestBlocks = 256;  // the most one request may carry
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDefaultWriteLimit = 64 * kMiB;
constexpr std::uint64_t kStripeBytes = kMiB;        // of the second generation's overwrites
constexpr std::uint64_t kUnwrittenTailBlocks = 256;  // read past the written part: zeros
constexpr std::uint32_t kPageScanMargin = 1024;     // pages looked at past the last one written
constexpr std::size_t kNameWidth = 20;               // of the first column of the report
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr std::chrono::seconds kStallLimit{120};     // without progress: the engine is stuck
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kResultInvalidParameter = 87;
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;
constexpr std::uint32_t kResultTimeout = 258;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

std::string MiB(std::uint64_t bytes) {
    // Whole MiB print as integers, others with two decimals; e.g. 1048576 bytes give "1 MiB" and
    // 1572864 give "1.50 MiB".
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : Fixed(double(bytes) / kMiB, 2) + " MiB";
}

// The device's directory: the one given (made when missing), or a fresh
// temporary one that goes at the end unless kept for a look after a failure.
class DeviceDirectory {
public:
    DeviceDirectory() = default;
    ~DeviceDirectory() {
        if (m_Temporary && !m_Keep) {
            std::error_code ignored;
            fs::remove_all(m_Path, ignored);
        }
    }
    DeviceDirectory(const DeviceDirectory&) = delete;
    DeviceDirectory& operator=(const DeviceDirectory&) = delete;

    // Empty on success, else what went wrong.
    std::string Prepare(const std::string& given, const std::string& prefix) {
        if (given.empty()) {
            return MakeTemporary();
        }
        m_Path = given;
        std::error_code error;
        fs::create_directories(m_Path, error);
        if (error) {
            return "cannot make " + m_Path + ": " + error.message();
        }
        // A given directory may already hold files; it is refused only when `<prefix>.tnsp` exists
        // there, so formatting does not start over a device of that name.
        if (fs::exists(fs::path(m_Path) / (prefix + ".tnsp"))) {
            return m_Path + " already holds a device named " + prefix;
        }
        return {};
    }

    const std::string& Path() const { return m_Path; }
    bool Temporary() const { return m_Temporary; }
    void Keep() { m_Keep = true; }

private:
    std::string MakeTemporary() {
        const char* base = std::getenv("TMPDIR");
        // TMPDIR when set and non-empty, else /tmp; mkdtemp fills in the XXXXXX in place.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/storagehost-demo-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a temporary directory like " + pattern;
        }
        m_Path = pattern;
        m_Temporary = true;
        return {};
    }

    std::string m_Path;
    bool m_Temporary = false;
    bool m_Keep = false;
};

std::string EngineStageName(std::uint8_t code) {
    switch (code) {
    case TN_CORE_PROGRESS_OPEN_STARTED: return "engine: open started";
    case TN_CORE_PROGRESS_OPEN_AT_PAGE: return "engine: opening at page";
    case TN_CORE_PROGRESS_VMAP_HARD_RESTORE: return "engine: restoring the virtual map";
    case TN_CORE_PROGRESS_VMAP_FULL_FILE: return "engine: reading the virtual map file";
    case TN_CORE_PROGRESS_CHUNK_RESTORE: return "engine: restoring map chunks";
    case TN_CORE_PROGRESS_MAPS_OPENED: return "engine: maps opened";
    case TN_CORE_PROGRESS_PAGE_REFERENCES: return "engine: counting page references";
    case TN_CORE_PROGRESS_HASH_DB_REBUILD: return "engine: rebuilding the hash database";
    case TN_CORE_PROGRESS_OPEN_FINISHED: return "engine: open finished";
    // A code outside the listed stages is shown by its number.
    default: return "engine: stage " + std::to_string(code);
    }
}

// One line of progress. On a terminal it is rewritten in place; otherwise
// only the engine's stages are written, one plain line each, so that logs
// stay short.
class ProgressLine {
public:
    ProgressLine(std::ostream& out, bool terminal) : m_Out(out), m_Terminal(terminal) {}
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A stage of a long engine operation: shown everywhere.
    void Stage(const std::string& what, std::uint64_t done, std::uint64_t total) {
        if (m_Terminal) {
            Draw(what, done, total);
        } else if (what != m_LastStage) {
            m_Out << Text(what, done, total) << "\n" << std::flush;
        }
        m_LastStage = what;
    }
    // The demo's own passes: on a terminal only.
    void Tick(const std::string& what, std::uint64_t done, std::uint64_t total) {
        if (m_Terminal) {
            Draw(what, done, total);
            m_LastStage = what;
        }
    }
    // Ends the line in place so that the next output starts on its own.
    void End() {
        // m_Shown is nonzero only after a Draw, so off a terminal End writes no newline; clearing
        // m_LastStage makes the next stage print afresh.
        if (m_Shown != 0) {
            m_Out << "\n" << std::flush;
            m_Shown = 0;
            m_Drawn.clear();
        }
        m_LastStage.clear();
    }

private:
    static std::string Text(const std::string& what, std::uint64_t done, std::uint64_t total) {
        // A total of 0 shows only the name and avoids a division by zero; e.g. done 3 of 8 gives "
        // what 3/8 (37%)".
        if (total == 0) {
            return "  " + what;
        }
        return "  " + what + " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
               std::to_string(done * 100 / total) + "%)";
    }

    // Redrawn at a new stage, at the end of one, and otherwise at most every
    // kRedrawInterval: an engine may report progress many thousand times.
    void Draw(const std::string& what, std::uint64_t done, std::uint64_t total) {
        const auto now = Clock::now();
        if (what == m_LastStage && done != total && now - m_LastDraw < kRedrawInterval) {
            return;
        }
        m_LastDraw = now;
        const std::string text = Text(what, done, total);
        if (text == m_Drawn) {
            return;
        }
        // Blank out what a longer earlier text left behind.
        const std::size_t pad = m_Shown > text.size() ? m_Shown - text.size() : 0;
        // "\r" returns to the line start; e.g. after 30 characters shown, a 25-character text is
        // followed by 5 spaces.
        m_Out << "\r" << text << std::string(pad, ' ') << std::flush;
        m_Shown = text.size();
        m_Drawn = text;
    }

    std::ostream& m_Out;
    bool m_Terminal;
    std::size_t m_Shown = 0;
    std::string m_Drawn;
    std::string m_LastStage;
    Clock::time_point m_LastDraw;
};

// Watches the demo's steps from a thread of its own: when the current step
// shows no sign of progress for `limit`, it calls `stalled` with the step's
// name. An engine stuck inside a call cannot report it itself.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<void(const std::string&)> stalled)
        : m_Limit(limit), m_Stalled(std::move(stalled)), m_Thread([this] { Watch(); }) {}
    // m_Stop is set under the lock so Watch cannot miss it between its test and its wait; the join
    // then returns once Watch leaves its loop.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Stop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A new step restarts the clock; an empty name means nothing is watched.
    void Step(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Step = name;
        m_LastBeat = Clock::now();
    }
    void Beat() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_LastBeat = Clock::now();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> hold(m_Lock);
        // Wakes every second or on stop, so a stall is noticed up to one second after kStallLimit
        // passes.
        while (!m_Wake.wait_for(hold, std::chrono::seconds(1), [this] { return m_Stop; })) {
            if (!m_Step.empty() && Clock::now() - m_LastBeat > m_Limit) {
                const std::string step = m_Step;
                // The lock is released around the callback, which may then call Step or Beat
                // without deadlocking on m_Lock.
                hold.unlock();
                m_Stalled(step);
                hold.lock();
                // Reached only when the callback returns; clearing the step makes it fire at most
                // once per step.
                m_Step.clear();
            }
        }
    }

    const std::chrono::seconds m_Limit;
    const std::function<void(const std::string&)> m_Stalled;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::string m_Step;  // empty: nothing to watch
    Clock::time_point m_LastBeat = Clock::now();
    std::thread m_Thread;  // last: starts once the rest is made
};

// One pass over a list of extents: every block written with, or expected to
// read back as, the generation `Generation` gives its LBA.
struct Pass {
    std::string Name;
    bool Write = false;
    std::vector<Extent> Extents;
    std::function<std::uint32_t(std::uint64_t)> Generation;
};

struct PassReport {
    std::uint64_t Blocks = 0;
    std::uint64_t Requests = 0;
    double Seconds = 0;
    std::uint32_t Error = 0;
    std::string What;  // of a failure
};

std::string BlockRange(const Extent& extent) {
    // E.g. {Lba 10, Blocks 3} gives "LBAs 10..12", and a single block gives "LBA 10".
    return extent.Blocks == 1 ? "LBA " + std::to_string(extent.Lba)
                              : "LBAs " + std::to_string(extent.Lba) + ".." +
                                    std::to_string(extent.Lba + extent.Blocks - 1);
}

class PassRunner {
public:
    PassRunner(CTarnixCoreBase* core, std::uint32_t blockSize, std::uint64_t seed, std::uint32_t depth,
               ProgressLine& progress, Watchdog& watchdog)
        : m_Core(core),
          m_BlockSize(blockSize),
          m_Seed(seed),
          m_Depth(depth),
          m_Progress(progress),
          m_Watchdog(watchdog) {}

    PassReport Run(const Pass& pass) {
        m_Pass = &pass;
        m_Report = {};
        m_Watchdog.Step(pass.Name);
        // m_Total is the pass's block count, the denominator of the progress line.
        m_Total = 0;
        for (const Extent& extent : pass.Extents) {
            m_Total += extent.Blocks;
        }
        const auto start = Clock::now();
        {
            // Scoped so the drain and the window's destruction both fall inside the timed span,
            // before Seconds is taken.
            RequestWindow window(m_Depth, std::size_t{kMaxRequestBlocks} * m_BlockSize);
            const auto finish = [this](WindowRequest& request) { Finish(request); };
            for (const Extent& extent : pass.Extents) {
                WindowRequest* request = window.Next(finish);
                // Stops submitting once any submission or completion has failed; Drain below still
                // collects every request in flight.
                if (request == nullptr || m_Report.Error != 0) {
                    break;
                }
                Submit(window, request, extent);
            }
            window.Drain(finish);
        }
        m_Report.Seconds = SecondsSince(start);
        m_Progress.End();
        return m_Report;
    }

private:
    std::span<std::uint8_t> Block(WindowRequest& request, std::uint32_t index) const {
        return {request.Buffer.data() + std::size_t{index} * m_BlockSize, m_BlockSize};
    }

    void Submit(RequestWindow& window, WindowRequest* request, const Extent& extent) {
        request->Lba = extent.Lba;
        request->Blocks = extent.Blocks;
        // Writes fill the buffer with each block's pattern just before submission; reads hand the
        // buffer to the engine to fill.
        const std::uint32_t error = window.Launch(request, [&] {
            if (!m_Pass->Write) {
                return m_Core->MultiReadAsyncEx(kLun, extent.Lba, request->Buffer.data(), extent.Blocks,
                                                &RequestWindow::Completion, request);
            }
            for (std::uint32_t i = 0; i < extent.Blocks; ++i) {
                const std::uint64_t lba = extent.Lba + i;
                DemoPattern::Fill(Block(*request, i), {m_Seed, lba, m_Pass->Generation(lba)});
            }
            return m_Core->MultiWriteAsyncEx(kLun, extent.Lba, request->Buffer.data(), extent.Blocks,
                                             &RequestWindow::Completion, request);
        });
        // Beats whether or not the submission succeeded, since the engine call returned.
        m_Watchdog.Beat();
        if (error != 0) {
            Failed(error, std::string(m_Pass->Write ? "submitting the write of " : "submitting the read of ") +
                              BlockRange(extent));
        }
        ++m_Report.Requests;
    }

    // Takes a completed request: its status, and for a read its contents.
    void Finish(WindowRequest& request) {
        const Extent extent{request.Lba, request.Blocks};
        m_Watchdog.Beat();
        // A failed request is neither verified nor counted in Blocks, and the progress line does
        // not advance.
        if (request.Status != 0) {
            Failed(request.Status, std::string(m_Pass->Write ? "writing " : "reading ") + BlockRange(extent));
            return;
        }
        if (!m_Pass->Write) {
            Verify(request);
        }
        m_Report.Blocks += extent.Blocks;
        m_Progress.Tick(m_Pass->Name, m_Report.Blocks, m_Total);
    }

    void Verify(WindowRequest& request) {
        // Stops at the first wrong block; the message gives the expected generation, what the
        // block holds and the offset of the first differing byte.
        for (std::uint32_t i = 0; i < request.Blocks && m_Report.Error == 0; ++i) {
            const std::uint64_t lba = request.Lba + i;
            const std::uint32_t generation = m_Pass->Generation(lba);
            const auto block = Block(request, i);
            const std::size_t at = DemoPattern::FirstDifference(block, {m_Seed, lba, generation});
            if (at != DemoPattern::kNoDifference) {
                Failed(kResultInvalidData, "verifying LBA " + std::to_string(lba) + " (expected generation " +
                                               std::to_string(generation) + "; it holds " +
                                               DemoPattern::Describe(block) + ", first difference at byte " +
                                               std::to_string(at) + ")");
            }
        }
    }

    void Failed(std::uint32_t error, const std::string& what) {
        // Only the first failure of a pass is reported.
        if (m_Report.Error == 0) {
            m_Report.Error = error;
            m_Report.What = what;
        }
    }

    CTarnixCoreBase* m_Core;
    std::uint32_t m_BlockSize;
    std::uint64_t m_Seed;
    std::uint32_t m_Depth;
    ProgressLine& m_Progress;
    Watchdog& m_Watchdog;
    const Pass* m_Pass = nullptr;
    PassReport m_Report;
    std::uint64_t m_Total = 0;
};

std::uint64_t RandomSeed() {
    std::random_device device;
    // The first draw fills the high 32 bits and the second the low ones.
    return (std::uint64_t{device()} << 32) | device();
}

// The demo's steps, each printing what it did or naming what failed.
class Demo {
public:
    Demo(const DemoOptions& options, std::ostream& out, std::ostream& err)
        : m_Options(options),
          m_Out(out),
          m_Err(err),
          m_Progress(out, options.Terminal),
          m_Seed(options.Seed ? *options.Seed : RandomSeed()),
          m_Watchdog(kStallLimit, [this](const std::string& step) { Abandon(step); }) {}

    int Run() {
        const std::string problem = m_Directory.Prepare(m_Options.Directory, m_Options.Prefix);
        if (!problem.empty()) {
            m_Err << "StorageHost demo: " << problem << "\n";
            return 1;
        }
        SendEngineLogToDirectory();
        // && stops at the first step that returns false; ShutDown appears twice, once before the
        // reopen and once at the end.
        const bool ok = Open() && ReadState() && WriteAndVerify() && Flush() && ReportUse() && ShutDown() &&
                        ReopenAndVerify() && ShutDown();
        if (!ok) {
            // Shut down under watch too: an engine that failed may hang there.
            m_Watchdog.Step("shutting the engine down");
            // Destroying the engine object shuts it down; a hang here leads to Abandon through the
            // watchdog.
            m_Engine.reset();
        }
        // An empty step stops the watching for the rest of the run.
        m_Watchdog.Step({});
        if (!ok) {
            // Only a temporary directory needs keeping, since a given one is never removed.
            if (m_Directory.Temporary()) {
                m_Directory.Keep();
                m_Err << "StorageHost demo: the device is kept in " << m_Directory.Path() << " for a look\n";
            }
            return 1;
        }
        m_Out << "demo: ok" << (m_Directory.Temporary() ? " (temporary directory removed)" : "") << "\n";
        return 0;
    }

private:
    // The engine's trace would bury the demo's output: it goes beside the
    // device unless the caller chose a log file.
    void SendEngineLogToDirectory() {
        const char* chosen = std::getenv("JOTLIB_LOG_FILE");
        if (chosen == nullptr || *chosen == '\0') {
            // The log goes beside the device files as `<prefix>-engine.log`; overwrite 1 in setenv
            // applies since the variable was unset or empty.
            m_LogFile = m_Directory.Path() + "/" + m_Options.Prefix + "-engine.log";
            ::setenv("JOTLIB_LOG_FILE", m_LogFile.c_str(), 1);
        } else {
            m_LogFile = chosen;
        }
    }

    // A line of the report, its first column padded.
    std::ostream& Row(const std::string& name) {
        // Names of kNameWidth or more characters get one space; e.g. a 9-character name gets 11
        // spaces.
        return m_Out << name << std::string(name.size() < kNameWidth ? kNameWidth - name.size() : 1, ' ');
    }

    bool Fail(const std::string& what, std::uint32_t code) {
        // Ends the progress line first so the message starts on a line of its own; always returns
        // false so steps can write `return Fail(...)`.
        m_Progress.End();
        m_Err << "StorageHost demo: " << what << " failed: " << ErrorName(code) << " (" << code << ")\n"
              << "  engine log: " << m_LogFile << "\n";
        return false;
    }

    // Runs on the watchdog's thread. A stuck engine can be neither waited for
    // nor shut down: the process ends here, leaving the device for a look.
    [[noreturn]] void Abandon(const std::string& step) {
        // Output is flushed by hand because _Exit below runs no destructors or atexit handlers.
        m_Out.flush();
        m_Err << "\nStorageHost demo: " << step << " failed: " << ErrorName(kResultTimeout) << " ("
              << kResultTimeout << "), no progress for " << kStallLimit.count() << " s: the engine is stuck\n"
              << "  engine log: " << m_LogFile << "\n"
              << "  the device is left in " << m_Directory.Path() << "\n"
              << std::flush;
        // _Exit leaves the engine and the temporary directory untouched and keeps this thread from
        // joining itself in the Watchdog's destructor.
        std::_Exit(1);
    }

    static std::int32_t EngineProgress(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
        auto* demo = static_cast<Demo*>(context);
        // Each report beats the watchdog, so a long open that keeps reporting is not taken as
        // stuck.
        demo->m_Watchdog.Beat();
        demo->m_Progress.Stage(EngineStageName(code), done, total);
        return 0;
    }

    bool Open() {
        Geometry geometry;
        geometry.BlockSize = m_Options.BlockSize;
        geometry.PageSize = m_Options.PageSize;
        // Rounded down to whole blocks; e.g. 10 MiB at 4096-byte blocks gives 2560 blocks.
        geometry.SizeInBlocks = m_Options.SizeMiB * kMiB / m_Options.BlockSize;
        m_Out << "StorageHost demo: device " << m_Options.Prefix << " in " << m_Directory.Path()
              << (m_Directory.Temporary() ? " (temporary)" : "") << "\n"
              << "  LU 0 of " << MiB(m_Options.SizeMiB * kMiB) << ", " << m_Options.BlockSize << "-byte blocks, "
              << MiB(m_Options.PageSize) << " pages, deduplication " << (m_Options.Dedup ? "on" : "off")
              << ", seed " << m_Seed << "\n"
              << "  engine log: " << m_LogFile << "\n"
              << std::flush;
        const HostDevice device(m_Directory.Path(), m_Options.Prefix);
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry, false);
        // DDDisabled is the inverse of the dedup option.
        p.DDDisabled = m_Options.Dedup ? 0 : 1;
        return OpenEngine(&p, "formatting and opening the device", "format + open");
    }

    // A new engine object opened with `p`; `step` names it in a failure,
    // `row` in the report.
    bool OpenEngine(TN_CORE_CREATE_PARAMETERS* p, const std::string& step, const std::string& row) {
        m_Watchdog.Step(step);
        // emplace destroys any engine object held before making the new one.
        m_Engine.emplace();
        if (m_Engine->Get() == nullptr) {
            return Fail("creating the engine object", kResultNoMemory);
        }
        p->ProgressCallback = &Demo::EngineProgress;
        p->ProgressContext = this;
        const auto start = Clock::now();
        const std::uint32_t error = m_Engine->Get()->CreateEx(p);
        // Ends the line drawn by EngineProgress during the open, whether or not it succeeded.
        m_Progress.End();
        if (error != 0) {
            return Fail(step, error);
        }
        Row(row) << Fixed(SecondsSince(start), 3) << " s\n";
        return true;
    }

    bool ReadState() {
        m_Watchdog.Step("querying the device");
        CTarnixCoreBase* core = m_Engine->Get();
        TN_CORE_CREATE_PARAMETERS state;
        std::uint32_t error = core->QueryEx(&state);
        if (error != 0) {
            return Fail("QueryEx", error);
        }
        if (state.ReadOnly != 0) {
            // The engine falls back to read-only when the hash database cannot open.
            return Fail(std::string("opening the device read-write (it opened read-only") +
                            (m_Options.Dedup ? "; try --no-dedup)" : ")"),
                        kResultInvalidState);
        }
        // The engine's reported dedup state must match the request in both directions.
        if ((state.DDDisabled == 0) != m_Options.Dedup) {
            return Fail("turning deduplication " + std::string(m_Options.Dedup ? "on" : "off"), kResultInvalidState);
        }
        // Block and page sizes come from the engine's reported state, not the options, for every
        // later pass.
        m_BlockSize = state.BlockSize;
        m_PageSize = state.PageSize;
        std::uint64_t mapped = 0;
        error = core->Query(kLun, nullptr, &m_LuBlocks, &mapped, nullptr);
        if (error != 0) {
            return Fail("Query of LU 0", error);
        }
        // Room for 8 entries; the count printed is whatever GetLUList returns in listed.
        TN_CORE_LU_LIST_ENTRY lus[8];
        std::uint32_t listed = 0;
        error = core->GetLUList(lus, 8, &listed);
        if (error != 0) {
            return Fail("GetLUList", error);
        }
        Row("LUs") << listed << " (LU 0: " << m_LuBlocks << " blocks, " << mapped << " mapped), device id 0x"
                   << std::hex << std::uppercase << state.DeviceId << std::dec << std::nouppercase << "\n";
        return PlanWrites();
    }

    bool PlanWrites() {
        const std::uint64_t luBytes = m_LuBlocks * m_BlockSize;
        const std::uint64_t bytes =
            m_Options.WriteMiB != 0 ? m_Options.WriteMiB * kMiB : std::min(kDefaultWriteLimit, luBytes / 4);
        // At least one written block and one-block stripes, even when the byte counts are below
        // one block.
        m_Layout.Written = std::max<std::uint64_t>(1, bytes / m_BlockSize);
        m_Layout.Stripe = std::max<std::uint64_t>(1, kStripeBytes / m_BlockSize);
        if (m_Layout.Written > m_LuBlocks) {
            return Fail("writing " + MiB(bytes) + " to an LU of " + MiB(luBytes), kResultInvalidParameter);
        }
        // Reads cover the written part plus up to kUnwrittenTailBlocks unwritten blocks, clipped
        // to the LU's end.
        m_ReadBlocks = std::min(m_LuBlocks, m_Layout.Written + kUnwrittenTailBlocks);
        return true;
    }

    bool WriteAndVerify() {
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const DemoPattern::Layout layout = m_Layout;
        // Each pass splits its range with its own seed, so reads are cut differently from the
        // writes; read passes expect, per LBA, the generation Layout gives after the first or the
        // second write.
        const std::vector<Pass> passes = {
            {"write generation 1", true, DemoPattern::Split(0, layout.Written, m_Seed, kMaxRequestBlocks),
             [](std::uint64_t) { return 1u; }},
            {"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 1, kMaxRequestBlocks),
             [layout](std::uint64_t lba) { return layout.AfterFirst(lba); }},
            {"write generation 2", true, layout.Overwrites(m_Seed + 2, kMaxRequestBlocks),
             [](std::uint64_t) { return 2u; }},
            {"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 3, kMaxRequestBlocks),
             [layout](std::uint64_t lba) { return layout.AfterSecond(lba); }},
        };
        // notes[i] goes with passes[i] in the report.
        const std::string notes[] = {
            "LBAs 0.." + std::to_string(layout.Written - 1),
            "generation 1, " + std::to_string(m_ReadBlocks - layout.Written) + " unwritten blocks read as zeros",
            "every other " + MiB(layout.Stripe * m_BlockSize) + " stripe overwritten",
            "generations 1 and 2, unwritten blocks zeros",
        };
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const PassReport report = runner.Run(passes[i]);
            if (report.Error != 0) {
                return Fail(report.What, report.Error);
            }
            PrintPass(passes[i].Name, report, notes[i]);
        }
        return true;
    }

    void PrintPass(const std::string& name, const PassReport& report, const std::string& note) {
        // Throughput shows 0 when the pass took no measurable time.
        const double mib = double(report.Blocks) * m_BlockSize / kMiB;
        Row(name) << report.Blocks << " blocks in " << report.Requests << " requests (" << m_Options.Depth
                  << " in flight), " << Fixed(report.Seconds, 3) << " s, "
                  << Fixed(report.Seconds > 0 ? mib / report.Seconds : 0, 1) << " MiB/s; " << note << "\n";
    }

    bool Flush() {
        m_Watchdog.Step("FlushLUSync of LU 0");
        std::uint64_t timestamp = 0;
        const auto start = Clock::now();
        // m_FlushPage receives the page where the LU map was written; ReportUse scans up to it
        // plus kPageScanMargin.
        const std::uint32_t error = m_Engine->Get()->FlushLUSync(kLun, &m_FlushPage, 0, 0, nullptr, &timestamp);
        if (error != 0) {
            return Fail("FlushLUSync of LU 0", error);
        }
        Row("flush LU 0") << Fixed(SecondsSince(start), 3) << " s, LU map written at page " << m_FlushPage << "\n";
        return true;
    }

    bool ReportUse() {
        m_Watchdog.Step("querying the device");
        std::uint64_t mapped = 0;
        std::uint32_t error = m_Engine->Get()->Query(kLun, nullptr, nullptr, &mapped, nullptr);
        if (error != 0) {
            return Fail("Query of LU 0", error);
        }
        // Every block written is mapped once, whatever the overwrites.
        if (mapped != m_Layout.Written) {
            return Fail("checking the map of LU 0 (" + std::to_string(mapped) + " blocks mapped, " +
                            std::to_string(m_Layout.Written) + " written)",
                        kResultInvalidData);
        }
        // The log has written nothing past the flush's page; a margin beyond
        // it shows that nothing further is referenced.
        const std::uint64_t pages = std::uint64_t{m_FlushPage} + kPageScanMargin;
        std::uint64_t used = 0;
        error = CountUsedPages(pages, &used);
        if (error != 0) {
            return Fail("GetNextPageMapBuffer", error);
        }
        Row("in use") << mapped << " blocks mapped in LU 0, " << used << " pages of " << MiB(m_PageSize)
                      << " referenced\n";
        return true;
    }

    std::uint32_t CountUsedPages(std::uint64_t pages, std::uint64_t* used) {
        // Counters come in batches of kPageScanMargin; e.g. 2500 pages take batches of 1024, 1024
        // and 452.
        std::vector<std::uint16_t> counters(kPageScanMargin);
        for (std::uint64_t first = 0; first < pages;) {
            const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(counters.size(), pages - first));
            std::uint32_t next = 0;
            const std::uint32_t error =
                m_Engine->Get()->GetNextPageMapBuffer(counters.data(), count, static_cast<std::uint32_t>(first), &next);
            if (error != 0) {
                return error;
            }
            *used += static_cast<std::uint64_t>(
                std::count_if(counters.begin(), counters.begin() + count, [](std::uint16_t c) { return c != 0; }));
            first += count;
        }
        return 0;
    }

    // A clean close keeps every block: the device opens again from its
    // dumps and state files and reads back as it was.
    bool ReopenAndVerify() {
        const HostDevice device(m_Directory.Path(), m_Options.Prefix);
        // Opens the files already in the directory instead of formatting a new device.
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        if (!OpenEngine(&p, "reopening the device", "reopen")) {
            return false;
        }
        // A new runner for the reopened engine; the seed + 4 split cuts the reads differently
        // again.
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const DemoPattern::Layout layout = m_Layout;
        const Pass pass{"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 4, kMaxRequestBlocks),
                        [layout](std::uint64_t lba) { return layout.AfterSecond(lba); }};
        const PassReport report = runner.Run(pass);
        if (report.Error != 0) {
            return Fail(report.What, report.Error);
        }
        PrintPass(pass.Name, report, "after the reopen: generations 1 and 2, unwritten blocks zeros");
        return true;
    }

    bool ShutDown() {
        m_Watchdog.Step("shutting the engine down");
        const auto start = Clock::now();
        // Destroying the engine object is the shutdown, so its duration is what is reported.
        m_Engine.reset();
        Row("shut down") << Fixed(SecondsSince(start), 3) << " s\n";
        return true;
    }

    const DemoOptions& m_Options;
    std::ostream& m_Out;
    std::ostream& m_Err;
    ProgressLine m_Progress;
    std::uint64_t m_Seed;
    DeviceDirectory m_Directory;
    std::string m_LogFile;
    // Outlives the engine: it watches the engine's shutdown too.
    Watchdog m_Watchdog;
    // Made once the engine's log has its file; goes first.
    std::optional<EngineObject> m_Engine;
    std::uint32_t m_BlockSize = 0;
    std::uint32_t m_PageSize = 0;
    std::uint64_t m_LuBlocks = 0;
    // Every verify pass reads LBAs [0, m_ReadBlocks).
    std::uint64_t m_ReadBlocks = 0;
    std::uint32_t m_FlushPage = 0;
    DemoPattern::Layout m_Layout;
};


}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    // Bad options return 2 before any directory or engine is made; a failed run returns 1.
    if (options.Depth == 0 || options.BlockSize == 0 || options.SizeMiB == 0) {
        err << "StorageHost demo: the size, the block size and the depth must not be 0\n";
        return 2;
    }
    // Checked here so PlanWrites never sees a write larger than the device size given.
    if (options.WriteMiB > options.SizeMiB) {
        err << "StorageHost demo: cannot write " << options.WriteMiB << " MiB to a device of " << options.SizeMiB
            << " MiB\n";
        return 2;
    }
    Demo demo(options, out, err);
    return demo.Run();
}

}  // namespace StorageHost
