/*
 * Runs a scripted end-to-end exercise of the storage engine on a fresh device: format and open,
 * write and verify two generations of patterned data, flush, check mapping and page use,
 * defragment, shut down, reopen and verify, then take two snapshots around a third overwrite and
 * compare, read, list and remove them. Demo::Run chains the steps with && so the first failing
 * step ends the chain, and each step reports through Row on success or Fail on failure. PassRunner
 * turns a Pass's extents into asynchronous reads or writes through a RequestWindow, filling or
 * checking every block against DemoPattern. A Watchdog thread, fed by Step and Beat calls from the
 * steps and by the engine's progress callback, ends the process when nothing moves for
 * kStallLimit. DeviceDirectory and MadeByDemo decide what is removed at the end or on an
 * interrupt, and what is kept after a failure.
 */
#include "demo.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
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
#include <utility>
#include <vector>

#include "demo_pattern.h"
#include "device_files.h"
#include "device_limits.h"
#include "engine_object.h"
#include "interrupt_cleanup.h"
#include "progress_line.h"
#include "request_window.h"
#include "stall_judge.h"
#include "storage_host.h"

namespace StorageHost {

namespace {

namespace fs = std::filesystem;
using DemoPattern::Extent;
using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

// The LU the demo writes and verifies; a snapshot opens as another LU, whose number
// PassRunner::Run takes as its second argument.
constexpr std::uint32_t kLun = 0;
// Also sizes each RequestWindow slot's buffer: kMaxRequestBlocks times the block size, e.g. 256 ×
// 4096 bytes = 1 MiB per request in flight.
constexpr std::uint32_t kMaxRequestBlocks = 256;  // the most one request may carry
constexpr std::uint64_t kMiB = 1 << 20;
// Used only when no write size is given: PlanWrites takes the smaller of this and a quarter of the
// LU, so a 128 MiB LU gets 32 MiB written and a 1 GiB LU gets 64 MiB.
constexpr std::uint64_t kDefaultWriteLimit = 64 * kMiB;
// PlanWrites turns this into blocks, at least one: with 4096-byte blocks a stripe is 256 blocks.
constexpr std::uint64_t kStripeBytes = kMiB;        // of the second generation's overwrites
// Every read pass covers this many blocks beyond the written part, clamped to the LU's size, so
// that unwritten LBAs are checked too.
constexpr std::uint64_t kUnwrittenTailBlocks = 256;  // read past the written part: zeros
// Also the batch size of CountUsedPages' counter buffer, so a scan of 1500 pages takes two calls:
// 1024 pages, then 476.
constexpr std::uint32_t kPageScanMargin = 1024;     // pages looked at past the last one written
constexpr std::size_t kNameWidth = 20;               // of the first column of the report
constexpr std::chrono::milliseconds kDefragPoll{100};  // between looks at a defragmentation task
// Passed to InitiateDefrag and echoed in the "defragment" row.
constexpr std::uint32_t kDefragPercent = 80;
// Given as PagesPerSegment when the device is formatted; see Open.
constexpr std::uint32_t kDemoSegmentPages = 8;
// FollowDefragTask ends after this long with no task reported, or at kDefragWaitLimit, whichever
// comes first.
constexpr std::chrono::milliseconds kDefragQuiet{1000};      // no task running this long: done
constexpr std::chrono::seconds kDefragWaitLimit{60};
// Slept after the post-defragmentation flush, before the pages are counted again.
constexpr std::chrono::milliseconds kDefragSettle{200};      // the dereference thread applies the counts
constexpr std::chrono::seconds kStallLimit{120};     // without progress: the engine is stuck
// The codes the demo itself reports for failed checks, bad sizes, a wrong device state, an engine
// object that was not made, and a stall; Fail and Abandon turn them into text.
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kResultInvalidParameter = 87;
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;
constexpr std::uint32_t kResultTimeout = 258;
// The snapshot part: ranges overwritten between its two snapshots, at most
// this long (longer than a map chunk's 682 LBAs, so some span two chunks);
// LBAs asked of each GetNextDifference; the slot asking for the highest free LU.
constexpr std::uint32_t kSnapshotRanges = 6;
// Passed with kSnapshotRanges to DemoPattern::Scatter when the overwritten ranges are chosen.
constexpr std::uint64_t kSnapshotRangeLimit = 1024;
constexpr std::uint32_t kDifferenceBatch = 512;
constexpr std::uint32_t kHighestFreeLun = 0xFFFFFFFF;
// The size of the fixed user id field in a snapshot list entry; UserIdBytes pads or cuts text to
// it.
constexpr std::size_t kUserIdBytes = sizeof(TN_CORE_SNAPSHOT_LIST_ENTRY::UserId);

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, in fractional seconds, so a clock change during a step cannot
// distort the figures.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixed decimals for the report, e.g. Fixed(1.23456, 3) gives "1.235".
std::string Fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

// Whole mebibytes print without decimals, others with two: 3145728 gives "3 MiB", 1572864 gives
// "1.50 MiB".
std::string MiB(std::uint64_t bytes) {
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : Fixed(double(bytes) / kMiB, 2) + " MiB";
}

// What the demo made, and how to remove it: a temporary directory whole;
// in a given directory the device's files and its engine log (and the
// directory when the demo made it); in a map directory the map files (and
// the directory when the demo made it). Copyable, so that a signal's
// clean-up holds its own copy.
struct MadeByDemo {
    std::string Path;
    bool Temporary = false;
    bool MadePath = false;
    std::string Prefix;
    std::string MapDirectory;  // empty: the maps live in memory
    bool MadeMapDirectory = false;

    // Returns one sentence for the user. In a given directory only the prefix's device files and
    // its engine log are offered to RemoveMadeFiles, with MadePath saying whether the directory
    // itself may go; map files are removed the same way with MadeMapDirectory.
    std::string Remove() const {
        std::string words;
        if (Temporary) {
            words = RemoveDirectory(Path) ? "temporary directory " + Path + " removed"
                                          : "temporary directory " + Path + " could not be removed";
        } else {
            const std::string log = Prefix + "-engine.log";
            const std::string prefix = Prefix;
            words = RemoveMadeFiles(
                Path, [prefix, log](const std::string& name) { return IsDeviceFile(name, prefix) || name == log; },
                MadePath);
        }
        if (!MapDirectory.empty()) {
            const std::string prefix = Prefix;
            const std::string maps = RemoveMadeFiles(
                MapDirectory, [prefix](const std::string& name) { return IsDeviceFile(name, prefix); },
                MadeMapDirectory);
            // The two messages are joined with "; " only when both are non-empty, so an empty part
            // leaves no stray separator.
            words += (words.empty() || maps.empty() ? "" : "; ") + maps;
        }
        return words;
    }
};

// The device's directory: the one given (made when missing), or a fresh
// temporary one that goes at the end, with the map files the demo made
// elsewhere, unless kept for a look after a failure.
class DeviceDirectory {
public:
    DeviceDirectory() = default;
    ~DeviceDirectory() {
        // Only a temporary directory is removed on destruction, and not after Keep; files in a
        // given directory are removed here only through the interrupt clean-up that Run installs.
        if (m_Made.Temporary && !m_Keep) {
            m_Made.Remove();
        }
    }
    DeviceDirectory(const DeviceDirectory&) = delete;
    DeviceDirectory& operator=(const DeviceDirectory&) = delete;

    // Empty on success, else what went wrong.
    std::string Prepare(const std::string& given, const std::string& prefix, const std::string& mapDirectory) {
        m_Made.Prefix = prefix;
        // An empty path chooses a temporary directory; the map directory is set up only after the
        // device's directory succeeded, so the first problem is the one returned.
        const std::string problem = given.empty() ? MakeTemporary() : UseGiven(given);
        return problem.empty() ? UseMapDirectory(mapDirectory) : problem;
    }

    const std::string& Path() const { return m_Made.Path; }
    bool Temporary() const { return m_Made.Temporary; }
    const MadeByDemo& Made() const { return m_Made; }
    void Keep() { m_Keep = true; }

private:
    std::string MakeTemporary() {
        // mkdtemp replaces the trailing XXXXXX in place through data(), so on success `pattern`
        // holds the path of the directory it made.
        std::string pattern = TemporaryPath("storagehost-demo-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a temporary directory like " + pattern;
        }
        m_Made.Path = pattern;
        m_Made.Temporary = true;
        return {};
    }

    std::string UseGiven(const std::string& given) {
        m_Made.Path = given;
        // MakeDirectory reports through MadePath whether it created the directory, which later
        // decides whether removal may take the directory too.
        const std::string problem = MakeDirectory(given, &m_Made.MadePath);
        if (!problem.empty()) {
            return problem;
        }
        std::error_code error;
        // A device is recognised by its .tnsp file under the prefix; refusing here keeps the demo
        // from formatting over an existing device.
        if (fs::exists(fs::path(given) / (m_Made.Prefix + ".tnsp"), error)) {
            return given + " already holds a device named " + m_Made.Prefix +
                   " (give another directory, or choose another name with --prefix NAME)";
        }
        return {};
    }

    std::string UseMapDirectory(const std::string& mapDirectory) {
        if (mapDirectory.empty()) {
            return {};
        }
        std::error_code error;
        // Existence is tested before creating, so MadeMapDirectory records whether the demo made
        // it; errors land in `error`, and only is_directory decides success.
        m_Made.MadeMapDirectory = !fs::exists(mapDirectory, error);
        fs::create_directories(mapDirectory, error);
        if (!fs::is_directory(mapDirectory, error)) {
            return "cannot make the map directory " + mapDirectory;
        }
        m_Made.MapDirectory = mapDirectory;
        return {};
    }

    MadeByDemo m_Made;
    bool m_Keep = false;
};

// Watches the demo's steps from a thread of its own: when the current step
// shows no sign of progress for `limit`, it calls `stalled` with the step's
// name. An engine stuck inside a call cannot report it itself.
class Watchdog {
public:
    // `activity`: a figure that changes while the engine works without
    // reporting progress (its files and its log growing or being written).
    Watchdog(std::chrono::seconds limit, std::function<void(const std::string&)> stalled,
             std::function<std::uint64_t()> activity)
        : m_Judge(limit),
          m_Stalled(std::move(stalled)),
          m_Activity(std::move(activity)),
          m_Thread([this] { Watch(); }) {}
    // m_Stop is set under the lock so that Watch's predicate sees it, then the thread is woken and
    // joined; the destructor waits for at most one pass of Watch.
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

    // Called by each step before its engine calls; the name given is what m_Stalled receives if
    // the step stalls.
    void Step(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Judge.Step(name, Clock::now());
    }
    // A sign of progress: a submission, a completion, a defragmentation poll, a difference batch
    // or an engine progress report.
    void Beat() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Judge.Beat(Clock::now());
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> hold(m_Lock);
        // wait_for returns true only once m_Stop is set, ending the loop; otherwise the watch
        // looks again about every second.
        while (!m_Wake.wait_for(hold, std::chrono::seconds(1), [this] { return m_Stop; })) {
            if (!m_Judge.Watching()) {
                continue;
            }
            // The lock is dropped while files are measured so that Step and Beat never wait on a
            // slow scan, and again around m_Stalled, which may not return.
            hold.unlock();
            const std::uint64_t activity = m_Activity();
            hold.lock();
            const std::optional<std::string> stuck = m_Judge.Look(activity, Clock::now());
            if (stuck) {
                hold.unlock();
                m_Stalled(*stuck);
                hold.lock();
            }
        }
    }

    StallJudge m_Judge;  // under m_Lock
    const std::function<void(const std::string&)> m_Stalled;
    const std::function<std::uint64_t()> m_Activity;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;  // last: starts once the rest is made
};

// One pass over a list of extents: every block written with, or expected to
// read back as, the generation `Generation` gives its LBA.
struct Pass {
    std::string Name;
    // True writes the pattern of each block's generation; false reads the blocks and verifies them
    // against it.
    bool Write = false;
    std::vector<Extent> Extents;
    // Maps an LBA to the generation written there or expected on reading it.
    std::function<std::uint32_t(std::uint64_t)> Generation;
};

struct PassReport {
    // Blocks whose requests completed with status 0; Requests counts every submission, a failed
    // one included.
    std::uint64_t Blocks = 0;
    std::uint64_t Requests = 0;
    double Seconds = 0;
    // The first error only; What names the LBA range or step it came from.
    std::uint32_t Error = 0;
    std::string What;  // of a failure
};

// E.g. {Lba 10, Blocks 3} gives "LBAs 10..12"; one block gives "LBA 10".
std::string BlockRange(const Extent& extent) {
    return extent.Blocks == 1 ? "LBA " + std::to_string(extent.Lba)
                              : "LBAs " + std::to_string(extent.Lba) + ".." +
                                    std::to_string(extent.Lba + extent.Blocks - 1);
}

// Runs one Pass at a time on one LU with at most m_Depth requests in flight; Run resets the
// per-pass state, so one runner serves several passes in turn.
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

    // Next and Drain both receive `finish`, the only place completed requests are examined; the
    // window's scope closes before Seconds is taken, so the time covers every completion.
    PassReport Run(const Pass& pass, std::uint32_t lun = kLun) {
        m_Pass = &pass;
        m_Lun = lun;
        m_Report = {};
        m_Watchdog.Step(pass.Name);
        // The sum of all extents' blocks, the denominator of the progress line.
        m_Total = 0;
        for (const Extent& extent : pass.Extents) {
            m_Total += extent.Blocks;
        }
        const auto start = Clock::now();
        {
            RequestWindow window(m_Depth, std::size_t{kMaxRequestBlocks} * m_BlockSize);
            const auto finish = [this](WindowRequest& request) { Finish(request); };
            for (const Extent& extent : pass.Extents) {
                WindowRequest* request = window.Next(finish);
                // Once an error is recorded no further extent is submitted, but requests already
                // in flight are still drained.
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
    // Block `index` of a request's buffer; extents are split to at most kMaxRequestBlocks blocks,
    // the buffer's capacity.
    std::span<std::uint8_t> Block(WindowRequest& request, std::uint32_t index) const {
        return {request.Buffer.data() + std::size_t{index} * m_BlockSize, m_BlockSize};
    }

    void Submit(RequestWindow& window, WindowRequest* request, const Extent& extent) {
        // Lba and Blocks are stored in the request because Finish rebuilds the extent from them
        // when it completes.
        request->Lba = extent.Lba;
        request->Blocks = extent.Blocks;
        // The lambda runs inside Launch: a write fills every block with the pattern of (seed, LBA,
        // generation) first; both reads and writes complete through RequestWindow::Completion with
        // the request as its context.
        const std::uint32_t error = window.Launch(request, [&] {
            if (!m_Pass->Write) {
                return m_Core->MultiReadAsyncEx(m_Lun, extent.Lba, request->Buffer.data(), extent.Blocks,
                                                &RequestWindow::Completion, request);
            }
            for (std::uint32_t i = 0; i < extent.Blocks; ++i) {
                const std::uint64_t lba = extent.Lba + i;
                DemoPattern::Fill(Block(*request, i), {m_Seed, lba, m_Pass->Generation(lba)});
            }
            return m_Core->MultiWriteAsyncEx(m_Lun, extent.Lba, request->Buffer.data(), extent.Blocks,
                                             &RequestWindow::Completion, request);
        });
        // Each submission counts as progress, so a pass that keeps submitting is not judged
        // stalled.
        m_Watchdog.Beat();
        if (error != 0) {
            Failed(error, std::string(m_Pass->Write ? "submitting the write of " : "submitting the read of ") +
                              BlockRange(extent));
        }
        ++m_Report.Requests;
    }

    // Takes a completed request: its status, and for a read its contents.
    void Finish(WindowRequest& request) {
        // The request slot is reused, so its extent comes from the fields Submit stored.
        const Extent extent{request.Lba, request.Blocks};
        m_Watchdog.Beat();
        // A failed request adds nothing to Blocks; only the first failure is kept.
        if (request.Status != 0) {
            Failed(request.Status, std::string(m_Pass->Write ? "writing " : "reading ") + BlockRange(extent));
            return;
        }
        if (!m_Pass->Write) {
            Verify(request);
        }
        // A read's blocks are counted after Verify whatever its outcome; a mismatch shows only in
        // Error.
        m_Report.Blocks += extent.Blocks;
        m_Progress.Tick(m_Pass->Name, m_Report.Blocks, m_Total);
    }

    void Verify(WindowRequest& request) {
        // Stops at the first mismatch, so a failed verify names only the first wrong LBA of the
        // request.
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

    // The first failure wins: later ones, including those from requests still draining, are
    // dropped so the report names the earliest.
    void Failed(std::uint32_t error, const std::string& what) {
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
    std::uint32_t m_Lun = kLun;
    PassReport m_Report;
    std::uint64_t m_Total = 0;
};

// An open snapshot compare context, closed at the end of the scope unless
// closed before.
class CompareContext {
public:
    explicit CompareContext(CTarnixCoreBase* core) : m_Core(core) {}
    ~CompareContext() { Close(); }
    CompareContext(const CompareContext&) = delete;
    CompareContext& operator=(const CompareContext&) = delete;

    // Handed to CreateSnapshotCompareContext, which writes the new context there.
    void** Out() { return &m_Context; }
    void* Get() const { return m_Context; }
    std::uint32_t Close() {
        // Exchanging the handle for null makes Close callable twice: the second call, such as the
        // destructor's after an explicit Close, returns 0 without touching the engine.
        void* context = std::exchange(m_Context, nullptr);
        return context != nullptr ? m_Core->CloseSnapshotCompareContext(context) : 0;
    }

private:
    CTarnixCoreBase* m_Core;
    void* m_Context = nullptr;
};

// A snapshot opened as a read-only LU, closed at the end of the scope
// unless closed before.
class SnapshotLu {
public:
    explicit SnapshotLu(CTarnixCoreBase* core) : m_Core(core) {}
    ~SnapshotLu() { Close(); }
    SnapshotLu(const SnapshotLu&) = delete;
    SnapshotLu& operator=(const SnapshotLu&) = delete;

    // kHighestFreeLun is passed in, and the LU the engine chose comes back; m_Lun is set only on
    // success, so Close and the destructor close only an LU that opened.
    std::uint32_t Open(std::uint32_t uid) {
        std::uint32_t lun = kHighestFreeLun;
        const std::uint32_t error = m_Core->OpenSnapshotLUByUID(uid, &lun);
        if (error == 0) {
            m_Lun = lun;
        }
        return error;
    }
    std::uint32_t Lun() const { return *m_Lun; }
    std::uint32_t Close() {
        // As with CompareContext, clearing m_Lun first makes a second Close return 0.
        const std::optional<std::uint32_t> lun = std::exchange(m_Lun, std::nullopt);
        return lun ? m_Core->CloseSnapshotLU(*lun) : 0;
    }

private:
    CTarnixCoreBase* m_Core;
    std::optional<std::uint32_t> m_Lun;
};

// One of the demo's snapshots of LU 0.
struct DemoSnapshot {
    std::string Name;
    std::string UserId;  // at most kUserIdBytes
    std::string Description;
    std::uint32_t Uid = 0;
};

std::array<std::uint8_t, kUserIdBytes> UserIdBytes(const std::string& text) {
    // Text longer than kUserIdBytes is cut; shorter text is NUL-padded by the zero-initialised
    // array, e.g. "ab" gives 'a', 'b', then zeros.
    std::array<std::uint8_t, kUserIdBytes> bytes{};
    std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

// A user id the demo wrote is text, NUL-padded.
std::string UserIdText(const std::uint8_t* bytes) {
    // The text runs up to the first NUL, or the whole field when it holds none.
    const auto end = std::find(bytes, bytes + kUserIdBytes, std::uint8_t{0});
    return std::string(bytes, end);
}

std::uint64_t RandomSeed() {
    std::random_device device;
    // Two draws of the random device fill the high and low 32 bits of the seed.
    return (std::uint64_t{device()} << 32) | device();
}

// The demo's steps, each printing what it did or naming what failed.
class Demo {
public:
    // The seed comes from the options when given, else from the random device, and is printed so a
    // failing run can be repeated. The watchdog's callbacks use m_Directory and m_LogFile, which
    // are declared before it and so exist before its thread starts.
    Demo(const DemoOptions& options, std::ostream& out, std::ostream& err, InterruptCleanup* interrupt)
        : m_Options(options),
          m_Out(out),
          m_Err(err),
          m_Progress(out, options.Terminal),
          m_Seed(options.Seed ? *options.Seed : RandomSeed()),
          m_Interrupt(interrupt),
          m_MapDirectory(Widen(options.MapDirectory)),
          m_Watchdog(
              kStallLimit, [this](const std::string& step) { Abandon(step); },
              [this] { return EngineActivity(); }) {}

    int Run() {
        const std::string problem =
            m_Directory.Prepare(m_Options.Directory, m_Options.Prefix, m_Options.MapDirectory);
        if (!problem.empty()) {
            m_Err << "StorageHost demo: " << problem << "\n";
            return 1;
        }
        // The clean-up holds a copy of MadeByDemo, so an interrupt can remove what was made
        // without reaching into the Demo object.
        m_Interrupt->SetCleanup([made = m_Directory.Made()] { return made.Remove(); });
        // Before Open, so the engine's log has its file when the engine is created.
        SendEngineLogToDirectory();
        // ShutDown appears twice: once to close the engine for ReopenAndVerify, once at the very
        // end; a step returns false only after Fail has reported it.
        const bool ok = Open() && ReadState() && WriteAndVerify() && Flush() && ReportUse() && Defragment() &&
                        ShutDown() && ReopenAndVerify() && Snapshots() && ShutDown();
        if (!ok) {
            // Shut down under watch too: an engine that failed may hang there.
            m_Watchdog.Step("shutting the engine down");
            m_Engine.reset();
            m_Progress.End();
        }
        m_Watchdog.Step({});
        if (!ok) {
            // The clean-up is cleared on failure so that an interrupt from here on leaves the
            // device, and Keep stops the directory's destructor from removing a temporary one.
            m_Interrupt->SetCleanup({});
            if (m_Directory.Temporary()) {
                m_Directory.Keep();
                m_Err << "StorageHost demo: the device is kept in " << m_Directory.Path() << " for a look\n";
            }
            return 1;
        }
        m_Interrupt->SetCleanup({});  // the device stays, or goes with its directory
        m_Out << "demo: ok"
              << (m_Directory.Temporary()
                      ? std::string(" (temporary directory removed") +
                            (m_Options.MapDirectory.empty() ? "" : ", and the map files in " + m_Options.MapDirectory) +
                            ")"
                      : "")
              << "\n";
        return 0;
    }

private:
    // The engine's trace would bury the demo's output: it goes beside the
    // device unless the caller chose a log file.
    void SendEngineLogToDirectory() {
        // An unset or empty variable puts the log beside the device as PREFIX-engine.log, the name
        // MadeByDemo::Remove also removes; a chosen log file is left where it is.
        const char* chosen = std::getenv("JOTLIB_LOG_FILE");
        if (chosen == nullptr || *chosen == '\0') {
            m_LogFile = m_Directory.Path() + "/" + m_Options.Prefix + "-engine.log";
            ::setenv("JOTLIB_LOG_FILE", m_LogFile.c_str(), 1);
        } else {
            m_LogFile = chosen;
        }
    }

    // A line of the report, its first column padded.
    std::ostream& Row(const std::string& name) {
        // Pads to kNameWidth: "flush LU 0" (10 characters) gets 10 spaces; a name of 20 or more
        // gets a single space.
        return m_Out << name << std::string(name.size() < kNameWidth ? kNameWidth - name.size() : 1, ' ');
    }

    bool Fail(const std::string& what, std::uint32_t code) {
        // Fail always returns false, so steps end with `return Fail(...)`; the progress line is
        // ended first so the message starts on a line of its own.
        m_Progress.End();
        m_Err << "StorageHost demo: " << what << " failed: " << ErrorText(code) << "\n"
              << "  engine log: " << m_LogFile << "\n";
        return false;
    }

    // Runs on the watchdog's thread. A stuck engine can be neither waited for
    // nor shut down: the process ends here, leaving the device for a look.
    [[noreturn]] void Abandon(const std::string& step) {
        m_Out.flush();
        // kResultTimeout's name and number are printed with the stalled step; the line starts with
        // a newline because a progress line may be open.
        m_Err << "\nStorageHost demo: " << step << " failed: " << ErrorName(kResultTimeout) << " ("
              << kResultTimeout << "), no progress for " << kStallLimit.count() << " s: the engine is stuck\n"
              << "  engine log: " << m_LogFile << "\n"
              << "  the device is left in " << m_Directory.Path() << "\n"
              << std::flush;
        // _Exit runs no destructors and no atexit handlers, so neither the engine nor the
        // directory's clean-up runs, and the device stays where the message says.
        std::_Exit(1);
    }

    // Runs on the watchdog's thread: the device's files, its map files and
    // the engine's log. They move in steps the engine reports nothing of.
    std::uint64_t EngineActivity() const {
        // The directory of the device and of the maps, plus the engine's log file.
        return FileActivity({m_Directory.Path(), m_Options.MapDirectory}, {m_LogFile});
    }

    static std::int32_t EngineProgress(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
        // The context is the Demo that OpenEngine registered; every report is a heartbeat and a
        // progress stage, and 0 is always returned.
        auto* demo = static_cast<Demo*>(context);
        demo->m_Watchdog.Beat();
        demo->m_Progress.Stage(EngineStageName(code), done, total);
        return 0;
    }

    bool Open() {
        Geometry geometry;
        geometry.BlockSize = m_Options.BlockSize;
        geometry.PageSize = m_Options.PageSize;
        // E.g. 256 MiB of 4096-byte blocks gives 65536 blocks.
        geometry.SizeInBlocks = m_Options.SizeMiB * kMiB / m_Options.BlockSize;
        // Segments of a few pages: the overwrites leave older segments
        // fragmented, and defragmentation never examines the newest one.
        geometry.PagesPerSegment = kDemoSegmentPages;
        m_Out << "StorageHost demo: device " << m_Options.Prefix << " in " << m_Directory.Path()
              << (m_Directory.Temporary() ? " (temporary)" : "") << "\n"
              << "  LU 0 of " << MiB(m_Options.SizeMiB * kMiB) << ", " << m_Options.BlockSize << "-byte blocks, "
              << MiB(m_Options.PageSize) << " pages, deduplication " << (m_Options.Dedup ? "on" : "off")
              << (m_Options.MapDirectory.empty() ? "" : ", maps in " + m_Options.MapDirectory)
              << ", seed " << m_Seed << "\n"
              << "  engine log: " << m_LogFile << "\n"
              << std::flush;
        const HostDevice device(m_Directory.Path(), m_Options.Prefix);
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry, false);
        PlaceMaps(&p);
        // The engine's flag is the inverse of the option; ReadState checks that it took effect.
        p.DDDisabled = m_Options.Dedup ? 0 : 1;
        p.Defrag = 1;
        return OpenEngine(&p, "formatting and opening the device", "format + open");
    }

    // With --map-dir the maps live in files there rather than in memory.
    void PlaceMaps(TN_CORE_CREATE_PARAMETERS* p) const {
        if (!m_MapDirectory.empty()) {
            // The engine receives a pointer into m_MapDirectory, a member, so the wide string
            // lives at least as long as the opening needs it.
            p->MetadataDirectory = m_MapDirectory.c_str();
        }
    }

    // A new engine object opened with `p`; `step` names it in a failure,
    // `row` in the report.
    bool OpenEngine(TN_CORE_CREATE_PARAMETERS* p, const std::string& step, const std::string& row) {
        // The step is named before the engine object is made, so a hang in CreateEx is watched;
        // emplace makes a new object, and ShutDown has reset the previous one before a reopen.
        m_Watchdog.Step(step);
        m_Engine.emplace();
        if (m_Engine->Get() == nullptr) {
            return Fail("creating the engine object", kResultNoMemory);
        }
        p->ProgressCallback = &Demo::EngineProgress;
        p->ProgressContext = this;
        const auto start = Clock::now();
        const std::uint32_t error = m_Engine->Get()->CreateEx(p);
        // The progress line is ended whether or not CreateEx failed, before either outcome is
        // printed.
        m_Progress.End();
        if (error != 0) {
            return Fail(step, error);
        }
        Row(row) << Fixed(SecondsSince(start), 3) << " s\n";
        return true;
    }

    bool ReadState() {
        // Checks that the device opened as asked and learns its sizes from the engine, which from
        // here on replace the options' figures; PlanWrites then depends on them.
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
        if ((state.DDDisabled == 0) != m_Options.Dedup) {
            return Fail("turning deduplication " + std::string(m_Options.Dedup ? "on" : "off"), kResultInvalidState);
        }
        m_BlockSize = state.BlockSize;
        m_PageSize = state.PageSize;
        std::uint64_t mapped = 0;
        error = core->Query(kLun, nullptr, &m_LuBlocks, &mapped, nullptr);
        if (error != 0) {
            return Fail("Query of LU 0", error);
        }
        // At most 8 entries are fetched; listed is how many the engine filled.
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
        // E.g. no write size on a 1 GiB LU of 4096-byte blocks: min(64 MiB, 256 MiB) = 64 MiB
        // gives Written 16384 blocks, Stripe 256 blocks and m_ReadBlocks 16384 + 256 = 16640.
        const std::uint64_t luBytes = m_LuBlocks * m_BlockSize;
        const std::uint64_t bytes =
            m_Options.WriteMiB != 0 ? m_Options.WriteMiB * kMiB : std::min(kDefaultWriteLimit, luBytes / 4);
        // At least one block, so even a tiny write size leaves a layout to verify.
        m_Layout.Written = std::max<std::uint64_t>(1, bytes / m_BlockSize);
        m_Layout.Stripe = std::max<std::uint64_t>(1, kStripeBytes / m_BlockSize);
        if (m_Layout.Written > m_LuBlocks) {
            return Fail("writing " + MiB(bytes) + " to an LU of " + MiB(luBytes), kResultInvalidParameter);
        }
        m_ReadBlocks = std::min(m_LuBlocks, m_Layout.Written + kUnwrittenTailBlocks);
        return true;
    }

    bool WriteAndVerify() {
        // Four passes: write generation 1, verify it, overwrite the stripes with generation 2,
        // verify the mix. Each pass's extents come from its own seed (m_Seed + 1, + 2, …), and the
        // generation lambdas hold a copy of the layout.
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const DemoPattern::Layout layout = m_Layout;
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
        // Indexed in parallel with `passes`: a new pass needs its note in the same place.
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
        // E.g. 16384 blocks of 4096 bytes in 0.5 s is 64 MiB at 128 MiB/s; a zero duration prints
        // 0 MiB/s.
        const double mib = double(report.Blocks) * m_BlockSize / kMiB;
        Row(name) << report.Blocks << " blocks in " << report.Requests << " requests (" << m_Options.Depth
                  << " in flight), " << Fixed(report.Seconds, 3) << " s, "
                  << Fixed(report.Seconds > 0 ? mib / report.Seconds : 0, 1) << " MiB/s; " << note << "\n";
    }

    bool Flush() {
        m_Watchdog.Step("FlushLUSync of LU 0");
        std::uint64_t timestamp = 0;
        const auto start = Clock::now();
        // m_FlushPage is kept: ReportUse and Defragment bound their page scans by it.
        const std::uint32_t error = m_Engine->Get()->FlushLUSync(kLun, &m_FlushPage, 0, 0, nullptr, &timestamp);
        if (error != 0) {
            return Fail("FlushLUSync of LU 0", error);
        }
        Row("flush LU 0") << Fixed(SecondsSince(start), 3) << " s, LU map written at page " << m_FlushPage << "\n";
        return true;
    }

    bool ReportUse() {
        // Checks the block map after the overwrites, then counts referenced pages up to
        // kPageScanMargin beyond the flush's page.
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

    // Asks the engine to empty every segment below 80 percent referenced
    // (the overwritten stripes left the first generation's pages half
    // live), follows the task, and shows what the space holds after it.
    // Pages written within the last whole-map flush period stay where they
    // are: the latest dumps may still name them.
    bool Defragment() {
        // The order: fragmentation and page count before, start the task, follow it, flush so the
        // emptied pages lose their counts, wait kDefragSettle, then count pages and read the
        // statistics again.
        m_Watchdog.Step("defragmenting");
        CTarnixCoreBase* core = m_Engine->Get();
        std::uint32_t fragmentationBefore = 0;
        std::uint32_t error = core->QueryStatisticsEx(&fragmentationBefore);
        if (error != 0) {
            return Fail("QueryStatisticsEx", error);
        }
        const std::uint64_t pages = std::uint64_t{m_FlushPage} + kPageScanMargin;
        std::uint64_t usedBefore = 0;
        error = CountUsedPages(pages, &usedBefore);
        if (error != 0) {
            return Fail("GetNextPageMapBuffer", error);
        }
        const auto start = Clock::now();
        error = core->InitiateDefrag(kDefragPercent);
        if (error != 0) {
            return Fail("InitiateDefrag", error);
        }
        // Returns the largest page total any poll reported, 0 when no task was ever seen.
        const std::uint32_t taskPages = FollowDefragTask();
        const double seconds = SecondsSince(start);
        // The emptied pages lose their counts once the page naming their
        // blocks' new places is recorded.
        std::uint64_t timestamp = 0;
        std::uint32_t flushPage = 0;
        error = core->FlushLUSync(kLun, &flushPage, 0, 0, nullptr, &timestamp);
        if (error != 0) {
            return Fail("FlushLUSync of LU 0", error);
        }
        std::this_thread::sleep_for(kDefragSettle);
        std::uint64_t usedAfter = 0;
        // The scan reaches the later of the two flush pages plus the margin, so pages written by
        // defragmentation are counted.
        error = CountUsedPages(std::max<std::uint64_t>(pages, std::uint64_t{flushPage} + kPageScanMargin), &usedAfter);
        if (error != 0) {
            return Fail("GetNextPageMapBuffer", error);
        }
        std::uint32_t fragmentationAfter = 0;
        std::uint64_t virtualBlocks = 0;
        std::uint64_t luBlocks = 0;
        std::uint64_t statisticsPages = 0;
        std::uint64_t spaceKB = 0;
        std::uint64_t metadataKB = 0;
        error = core->QueryStatisticsEx(&fragmentationAfter);
        // QueryStatistics runs only when QueryStatisticsEx succeeded; a failure of either is
        // reported under one name.
        if (error == 0) {
            error = core->QueryStatistics(&virtualBlocks, &luBlocks, &statisticsPages, &spaceKB, &metadataKB);
        }
        if (error != 0) {
            return Fail("QueryStatistics", error);
        }
        Row("defragment") << "InitiateDefrag(" << kDefragPercent << "): " << taskPages << " pages in its task, "
                          << Fixed(seconds, 3) << " s\n";
        Row("space after") << usedBefore << " -> " << usedAfter << " pages referenced, fragmentation "
                           << fragmentationBefore << "% -> " << fragmentationAfter << "%\n";
        // The engine's sizes come in KB and are turned into bytes for MiB, e.g. 2048 KB prints "2
        // MiB".
        Row("statistics") << virtualBlocks << " virtual blocks, " << luBlocks << " LU blocks, " << statisticsPages
                          << " pages, " << MiB(spaceKB * 1024) << " of space, " << MiB(metadataKB * 1024)
                          << " of metadata\n";
        return true;
    }

    // Polls the running task until none has run for a while: the most pages
    // a task reported.
    std::uint32_t FollowDefragTask() {
        std::uint32_t most = 0;
        // quietSince starts now, so if no task ever reports the loop ends after about
        // kDefragQuiet; a task last seen at 0.3 s ends it at about 1.3 s.
        auto quietSince = Clock::now();
        const auto deadline = Clock::now() + kDefragWaitLimit;
        while (Clock::now() - quietSince < kDefragQuiet && Clock::now() < deadline) {
            std::uint32_t processed = 0;
            std::uint32_t total = 0;
            bool manual = false;
            // A total of 0 is taken as no task running; each poll is a heartbeat, so a long task
            // is not judged stalled.
            m_Engine->Get()->GetCurrentDefragInfo(&processed, &total, &manual);
            m_Watchdog.Beat();
            if (total != 0) {
                most = std::max(most, total);
                quietSince = Clock::now();
                m_Progress.Tick("defragmenting", processed, total);
            }
            std::this_thread::sleep_for(kDefragPoll);
        }
        m_Progress.End();
        return most;
    }

    std::uint32_t CountUsedPages(std::uint64_t pages, std::uint64_t* used) {
        // Reads the pages' reference counters in batches of up to kPageScanMargin and adds those
        // that are non-zero to *used, which the caller starts at 0.
        std::vector<std::uint16_t> counters(kPageScanMargin);
        for (std::uint64_t first = 0; first < pages;) {
            // The last batch is shorter: 1500 pages give batches of 1024 and 476.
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
        // Opens the existing device rather than formatting a new one; PlaceMaps must point at the
        // same map directory for the maps to be found.
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        PlaceMaps(&p);
        // The parameters are built fresh, so defragmentation is asked for again as in Open.
        p.Defrag = 1;
        if (!OpenEngine(&p, "reopening the device", "reopen")) {
            return false;
        }
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const DemoPattern::Layout layout = m_Layout;
        // Nothing was written since the second generation, so the same expectation holds after the
        // reopen.
        const Pass pass{"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 4, kMaxRequestBlocks),
                        [layout](std::uint64_t lba) { return layout.AfterSecond(lba); }};
        const PassReport report = runner.Run(pass);
        if (report.Error != 0) {
            return Fail(report.What, report.Error);
        }
        PrintPass(pass.Name, report, "after the reopen: generations 1 and 2, unwritten blocks zeros");
        return true;
    }

    // Snapshots of the LU around an overwrite of a few ranges: their
    // comparison names exactly those ranges, the first reads back as the LU
    // was before, and removing both leaves the LU as it is.
    bool Snapshots() {
        // m_Changed is drawn here and shared by the overwrite, the comparison and the final
        // verify; each step of the chain runs only after the one before it succeeded.
        m_Changed = DemoPattern::Scatter(m_ReadBlocks, m_Seed + 5, kSnapshotRanges, kSnapshotRangeLimit);
        return TakeSnapshot(m_Snapshots[0]) && OverwriteBetweenSnapshots() && TakeSnapshot(m_Snapshots[1]) &&
               CompareSnapshots() && ReadFirstSnapshot() && ListSnapshots() && RemoveSnapshots() &&
               VerifyAfterRemoval();
    }

    // What LU 0 holds once the ranges between the snapshots were overwritten.
    std::function<std::uint32_t(std::uint64_t)> AfterThird() const {
        // The layout and ranges are copied into the closure, so the returned function does not
        // depend on the Demo's later state: an LBA in m_Changed expects 3, any other what
        // AfterSecond gives.
        const DemoPattern::Layout layout = m_Layout;
        const std::vector<DemoPattern::Range> changed = m_Changed;
        return [layout, changed](std::uint64_t lba) {
            return DemoPattern::Contains(changed, lba) ? 3u : layout.AfterSecond(lba);
        };
    }

    bool TakeSnapshot(DemoSnapshot& snapshot) {
        const std::string step = "CreateSnapshot of LU 0 (" + snapshot.Name + ")";
        m_Watchdog.Step(step);
        // The user id goes in as a fixed-size, NUL-padded field, the form CheckSnapshotInfo
        // compares against.
        const auto userId = UserIdBytes(snapshot.UserId);
        const auto start = Clock::now();
        const std::uint32_t error =
            m_Engine->Get()->CreateSnapshot(kLun, userId.data(), kUserIdBytes, snapshot.Description.data(),
                                            static_cast<std::uint32_t>(snapshot.Description.size()), &snapshot.Uid);
        if (error != 0) {
            return Fail(step, error);
        }
        // UID 0 stands for the LU's current state.
        if (snapshot.Uid == 0 || (&snapshot != &m_Snapshots[0] && snapshot.Uid == m_Snapshots[0].Uid)) {
            return Fail(step + ": UID " + std::to_string(snapshot.Uid) + " given", kResultInvalidData);
        }
        Row(snapshot.Name) << "UID " << snapshot.Uid << ", user id \"" << snapshot.UserId << "\", "
                           << Fixed(SecondsSince(start), 3) << " s\n";
        return true;
    }

    bool OverwriteBetweenSnapshots() {
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        // Only the ranges in m_Changed are written, split into requests of at most
        // kMaxRequestBlocks blocks.
        const Pass pass{"write generation 3", true, DemoPattern::Split(m_Changed, m_Seed + 6, kMaxRequestBlocks),
                        [](std::uint64_t) { return 3u; }};
        const PassReport report = runner.Run(pass);
        if (report.Error != 0) {
            return Fail(report.What, report.Error);
        }
        PrintPass(pass.Name, report, "LBAs " + DemoPattern::Format(m_Changed));
        return true;
    }

    bool CompareSnapshots() {
        const std::string step = "comparing snapshots 1 and 2";
        // The fast compare gives an upper bound, the full context the actual LBAs; both must agree
        // with m_Changed, the set of ranges overwritten.
        m_Watchdog.Step(step);
        CTarnixCoreBase* core = m_Engine->Get();
        const std::uint32_t older = m_Snapshots[0].Uid;
        const std::uint32_t newer = m_Snapshots[1].Uid;
        std::uint64_t bound = 0;
        std::uint32_t error = core->FastSnapshotCompareContextByUID(kLun, older, newer, &bound);
        if (error != 0) {
            return Fail("FastSnapshotCompareContextByUID", error);
        }
        CompareContext compare(core);
        std::uint32_t chunks = 0;
        std::uint64_t estimate = 0;
        error = core->CreateSnapshotCompareContext(older, newer, nullptr, &chunks, &estimate, compare.Out());
        if (error != 0) {
            return Fail("CreateSnapshotCompareContext", error);
        }
        DemoPattern::RangeBuilder differences;
        std::uint32_t compared = 0;
        if (!CollectDifferences(compare.Get(), &differences, &compared)) {
            return false;
        }
        // Closed here to check its result; the CompareContext destructor closes it only when a
        // step above returned early.
        error = compare.Close();
        if (error != 0) {
            return Fail("CloseSnapshotCompareContext", error);
        }
        Row("compare 1 -> 2") << "differs: " << DemoPattern::Format(differences.Ranges()) << " ("
                              << differences.Count() << " LBAs, " << compared << " of " << chunks
                              << " chunks compared, bound " << bound << ")\n";
        // Exact equality: a missing range or an extra one fails, e.g. an extra difference in an
        // untouched LBA.
        if (differences.Ranges() != m_Changed) {
            return Fail(step + " (overwritten: " + DemoPattern::Format(m_Changed) + ")", kResultInvalidData);
        }
        if (differences.Count() > bound) {
            return Fail(step + " (" + std::to_string(differences.Count()) + " differences above the bound " +
                            std::to_string(bound) + ")",
                        kResultInvalidData);
        }
        return true;
    }

    // Every difference the context yields, batch after batch, until it has
    // none left; `compared` is the engine's count of chunks compared.
    bool CollectDifferences(void* context, DemoPattern::RangeBuilder* differences, std::uint32_t* compared) {
        // The loop ends when a batch returns no LBAs; a batch larger than the buffer is refused
        // before any of its entries is read.
        std::vector<std::uint64_t> lbas(kDifferenceBatch);
        for (;;) {
            std::uint32_t found = 0;
            const std::uint32_t error =
                m_Engine->Get()->GetNextDifference(context, lbas.data(), kDifferenceBatch, &found, compared);
            if (error != 0) {
                return Fail("GetNextDifference", error);
            }
            m_Watchdog.Beat();
            if (found == 0) {
                return true;
            }
            if (found > kDifferenceBatch) {
                return Fail("GetNextDifference (" + std::to_string(found) + " LBAs in a buffer of " +
                                std::to_string(kDifferenceBatch) + ")",
                            kResultInvalidData);
            }
            // Ascending and inside the LU: a context that repeats itself ends here too.
            for (std::uint32_t i = 0; i < found; ++i) {
                if (lbas[i] >= m_LuBlocks || !differences->Add(lbas[i])) {
                    return Fail("GetNextDifference (LBA " + std::to_string(lbas[i]) + " after " +
                                    DemoPattern::Format(differences->Ranges()) + ")",
                                kResultInvalidData);
                }
            }
        }
    }

    bool ReadFirstSnapshot() {
        // Snapshot 1 was taken before generation 3, so its LU must still read as generations 1 and
        // 2 only.
        const DemoSnapshot& first = m_Snapshots[0];
        m_Watchdog.Step("OpenSnapshotLUByUID of UID " + std::to_string(first.Uid));
        SnapshotLu lu(m_Engine->Get());
        std::uint32_t error = lu.Open(first.Uid);
        if (error != 0) {
            return Fail("OpenSnapshotLUByUID of UID " + std::to_string(first.Uid), error);
        }
        const std::string name = "LU " + std::to_string(lu.Lun());
        TN_CORE_LU_LIST_ENTRY entry{};
        // The snapshot LU must appear in the LU list as read-only and as large as LU 0; the
        // SnapshotLu destructor closes it on any early return.
        if (!FindLu(lu.Lun(), &entry)) {
            return false;
        }
        if (entry.ReadOnly != 1 || entry.SizeInBlocks != m_LuBlocks) {
            return Fail("checking " + name + " (" + std::to_string(entry.SizeInBlocks) + " blocks, read-only " +
                            std::to_string(entry.ReadOnly) + ")",
                        kResultInvalidData);
        }
        Row("open " + first.Name) << name << ", read-only, " << entry.SizeInBlocks << " blocks\n";
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const DemoPattern::Layout layout = m_Layout;
        const Pass pass{"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 7, kMaxRequestBlocks),
                        [layout](std::uint64_t lba) { return layout.AfterSecond(lba); }};
        // The same pattern check as LU 0, directed at the snapshot's LU number.
        const PassReport report = runner.Run(pass, lu.Lun());
        if (report.Error != 0) {
            return Fail(name + ": " + report.What, report.Error);
        }
        PrintPass(pass.Name, report, name + ": generations 1 and 2, as before generation 3");
        m_Watchdog.Step("CloseSnapshotLU of " + name);
        // Closed explicitly to report its result; Close clears the LU, so the destructor does
        // nothing afterwards.
        error = lu.Close();
        if (error != 0) {
            return Fail("CloseSnapshotLU of " + name, error);
        }
        Row("close " + name) << "done\n";
        return true;
    }

    // LU `lun`'s entry of the LU list; false (reported) when it is not there.
    bool FindLu(std::uint32_t lun, TN_CORE_LU_LIST_ENTRY* found) {
        TN_CORE_LU_LIST_ENTRY lus[8];
        std::uint32_t listed = 0;
        // Only the first 8 LUs listed are searched.
        const std::uint32_t error = m_Engine->Get()->GetLUList(lus, 8, &listed);
        if (error != 0) {
            return Fail("GetLUList", error);
        }
        const auto at = std::find_if(lus, lus + listed, [lun](const auto& lu) { return lu.Lun == lun; });
        if (at == lus + listed) {
            return Fail("finding LU " + std::to_string(lun) + " in the LU list", kResultInvalidData);
        }
        *found = *at;
        return true;
    }

    bool ListSnapshots() {
        // The row is printed before the check so the output shows what was listed even when it is
        // wrong; the info of each snapshot is then checked against its list entry.
        m_Watchdog.Step("listing the snapshots of LU 0");
        std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries;
        if (!ReadSnapshotList(&entries)) {
            return false;
        }
        // Entry 0 is the LU's current state, then the snapshots, oldest first.
        const bool listed = entries.size() == 3 && entries[1].Uid == m_Snapshots[0].Uid &&
                            entries[2].Uid == m_Snapshots[1].Uid;
        std::string text;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            text += (i > 1 ? ", UID " : "UID ") + std::to_string(entries[i].Uid) + " \"" +
                    UserIdText(entries[i].UserId) + "\"";
        }
        Row("snapshots") << (text.empty() ? "none" : text) << "\n";
        if (!listed) {
            return Fail("listing the snapshots of LU 0 (" + std::to_string(entries.size()) +
                            " entries with the current state)",
                        kResultInvalidData);
        }
        for (std::size_t i = 0; i < m_Snapshots.size(); ++i) {
            // m_Snapshots[i] pairs with entries[i + 1], entry 0 being the current state.
            if (!CheckSnapshotInfo(m_Snapshots[i], entries[i + 1])) {
                return false;
            }
        }
        return true;
    }

    // The snapshot list of LU 0, its current state first.
    bool ReadSnapshotList(std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY>* entries) {
        CTarnixCoreBase* core = m_Engine->Get();
        std::uint32_t count = 0;
        std::uint32_t error = core->GetNumberOfSnapshots(kLun, &count);
        if (error != 0) {
            return Fail("GetNumberOfSnapshots of LU 0", error);
        }
        // The count includes the LU's current state, which ListSnapshots and RemoveSnapshots
        // expect as entry 0.
        entries->resize(count);
        std::uint32_t written = 0;
        error = core->GetSnapshotList(kLun, entries->data(), count, 0, &written);
        if (error != 0) {
            return Fail("GetSnapshotList of LU 0", error);
        }
        // Cut to the smaller of the two counts, so entries the engine did not fill are not read.
        entries->resize(std::min(count, written));
        return true;
    }

    // The user id in the list and the description the engine keeps are
    // those given.
    bool CheckSnapshotInfo(const DemoSnapshot& snapshot, const TN_CORE_SNAPSHOT_LIST_ENTRY& entry) {
        const std::string step = "GetSnapshotInfo of UID " + std::to_string(snapshot.Uid);
        std::array<std::uint8_t, kUserIdBytes> userId{};
        // The description buffer is as long as the given description; three things must match: the
        // user id in the list, the one GetSnapshotInfo returns, and the description.
        std::string description(snapshot.Description.size(), '\0');
        const std::uint32_t error =
            m_Engine->Get()->GetSnapshotInfo(snapshot.Uid, userId.data(), kUserIdBytes,
                                             static_cast<std::uint32_t>(description.size()), description.data());
        if (error != 0) {
            return Fail(step, error);
        }
        const auto given = UserIdBytes(snapshot.UserId);
        if (!std::equal(given.begin(), given.end(), entry.UserId) || userId != given ||
            description != snapshot.Description) {
            return Fail(step + " (user id \"" + UserIdText(userId.data()) + "\", description \"" + description +
                            "\")",
                        kResultInvalidData);
        }
        return true;
    }

    bool RemoveSnapshots() {
        // Both snapshots are removed by UID, then the list must hold only the current state.
        const auto start = Clock::now();
        for (const DemoSnapshot& snapshot : m_Snapshots) {
            const std::string step = "RemoveSnapshot of UID " + std::to_string(snapshot.Uid);
            m_Watchdog.Step(step);
            const std::uint32_t error = m_Engine->Get()->RemoveSnapshot(snapshot.Uid);
            if (error != 0) {
                return Fail(step, error);
            }
        }
        std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries;
        if (!ReadSnapshotList(&entries)) {
            return false;
        }
        if (entries.size() != 1) {
            return Fail("removing the snapshots (" + std::to_string(entries.size() - 1) + " still listed)",
                        kResultInvalidData);
        }
        Row("remove snapshots") << "UIDs " << m_Snapshots[0].Uid << " and " << m_Snapshots[1].Uid << ", "
                                << Fixed(SecondsSince(start), 3) << " s; none left\n";
        return true;
    }

    bool VerifyAfterRemoval() {
        // Removing the snapshots must not touch LU 0, which still holds generation 3 in the
        // changed ranges.
        PassRunner runner(m_Engine->Get(), m_BlockSize, m_Seed, m_Options.Depth, m_Progress, m_Watchdog);
        const Pass pass{"read + verify", false, DemoPattern::Split(0, m_ReadBlocks, m_Seed + 8, kMaxRequestBlocks),
                        AfterThird()};
        const PassReport report = runner.Run(pass);
        if (report.Error != 0) {
            return Fail(report.What, report.Error);
        }
        PrintPass(pass.Name, report, "LU 0 after the removal: generations 1, 2 and 3");
        return true;
    }

    bool ShutDown() {
        // Resetting the optional destroys the engine object, under watch since a close can hang;
        // the step always returns true.
        m_Watchdog.Step("shutting the engine down");
        const auto start = Clock::now();
        m_Engine.reset();
        m_Progress.End();  // the close reports its hash database dump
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
    InterruptCleanup* m_Interrupt;
    std::wstring m_MapDirectory;  // the record points at it while the engine opens
    // Outlives the engine: it watches the engine's shutdown too.
    Watchdog m_Watchdog;
    // Made once the engine's log has its file; goes first.
    std::optional<EngineObject> m_Engine;
    // Filled by ReadState and PlanWrites from the engine's own figures, not from the options.
    std::uint32_t m_BlockSize = 0;
    std::uint32_t m_PageSize = 0;
    std::uint64_t m_LuBlocks = 0;
    std::uint64_t m_ReadBlocks = 0;
    // The page the first flush reported; it bounds the page scans.
    std::uint32_t m_FlushPage = 0;
    DemoPattern::Layout m_Layout;
    // The names label report rows; user ids and descriptions go to CreateSnapshot and are checked
    // back in CheckSnapshotInfo.
    std::array<DemoSnapshot, 2> m_Snapshots = {{
        {"snapshot 1", "storagehost-demo-1", "StorageHost demo: LU 0 before generation 3"},
        {"snapshot 2", "storagehost-demo-2", "StorageHost demo: LU 0 after generation 3"},
    }};
    std::vector<DemoPattern::Range> m_Changed;  // overwritten between the snapshots
};


}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err) {
    // Bad options return 2 before anything is made; a failed demo returns 1 and a finished one 0.
    if (options.Depth == 0 || options.BlockSize == 0 || options.SizeMiB == 0) {
        err << "StorageHost demo: the size, the block size and the depth must not be 0\n";
        return 2;
    }
    // The geometry is checked before any directory or engine exists, so an impossible device costs
    // nothing to refuse.
    const DeviceProblem problem = NewDeviceProblem(options.BlockSize, options.PageSize, options.SizeMiB * kMiB);
    if (problem.Code != 0) {
        err << "StorageHost demo: cannot run: " << problem.Words << "; " << ErrorName(problem.Code) << " ("
            << problem.Code << ")\n";
        return 2;
    }
    // An explicit write size larger than the device is refused here; PlanWrites checks again
    // against the LU's real size.
    if (options.WriteMiB > options.SizeMiB) {
        err << "StorageHost demo: cannot write " << options.WriteMiB << " MiB to a device of " << options.SizeMiB
            << " MiB\n";
        return 2;
    }
    InterruptCleanup interrupt;  // before the demo's and the engine's threads
    Demo demo(options, out, err, &interrupt);
    return demo.Run();
}

}  // namespace StorageHost
