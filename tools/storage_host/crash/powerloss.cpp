#include "powerloss.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "crash_check.h"
#include "crash_journal.h"
#include "crash_workload.h"
#include "engine/platform/completion_port.h"
#include "engine_object.h"
#include "storage_host.h"

namespace StorageHost {

namespace {

using namespace Crash;
namespace fs = std::filesystem;
using qm_common::Qm_CompletionPort;
using qm_common::QmPortOptions;
using qm_common::TN_COMPLETION_REQUEST;

constexpr char kDeviceDirectory[] = "device";
constexpr char kImagesDirectory[] = "images";
constexpr char kJournalLog[] = "journal.log";  // the writer's journal, for a look after a failure
constexpr std::uint32_t kFlushOneIn = 16;
constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint64_t kKeptFailures = 2;

// The device directory as a power loss would leave it, and what the
// journal said by then.
struct CrashImage {
    std::string Directory;
    std::string What;
    std::size_t DurableEvents = 0;  // the flushes among these many events had returned before the copy
    std::size_t KnownEvents = 0;    // events recorded by the end of the copy: no later write can be in it
};

// Sees every write to the device's files just before the OS does. At chosen
// writes it copies the device directory while the write waits: the copy is
// the device as a power loss just before that write leaves it. Torn copies
// add the write's first block, or its first half, as a disk that lost power
// in the middle of the write may hold it. Every write waits while a copy is
// made, so that no later write reaches the copy.
//
// The cuts fall on every Stride-th write; once there are more than twice as
// many as wanted, every other one goes and the stride doubles. So the cuts
// spread over the whole run without knowing its length in advance.
class PowerCutter {
public:
    PowerCutter(std::string device, std::string images, const MemoryJournal& journal, std::uint32_t blockSize,
                std::uint64_t seed, std::uint64_t points)
        : m_Device(std::move(device)),
          m_Images(std::move(images)),
          m_Journal(journal),
          m_BlockSize(blockSize),
          m_Points(std::max<std::uint64_t>(points, 1)),
          m_Offset(std::mt19937_64(seed)() % kOffsets) {}

    static int Hook(void* context, const TN_COMPLETION_REQUEST& request) {
        static_cast<PowerCutter*>(context)->Seen(request);
        return 0;
    }

    void Arm(bool armed) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Armed = armed;
    }
    std::uint64_t Points() const {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Cuts.size();
    }
    std::vector<CrashImage> Images() const {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<CrashImage> images;
        for (const Cut& cut : m_Cuts) {
            images.insert(images.end(), cut.Images.begin(), cut.Images.end());
        }
        return images;
    }
    std::uint64_t Writes() const {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Writes;
    }
    std::string Problem() const {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Problem;
    }

private:
    static constexpr std::uint64_t kOffsets = 1024;  // the cuts' phase, drawn from the seed

    struct Cut {
        std::uint64_t Write = 0;
        std::vector<CrashImage> Images;
    };

    void Seen(const TN_COMPLETION_REQUEST& request) {
        if (request.OpCode != qm_common::QM_OP_WRITE || request.Key == nullptr) {
            return;
        }
        const std::string path = request.Key->Path;
        const std::string inside = m_Device + "/";
        if (path.compare(0, inside.size(), inside) != 0) {
            return;
        }
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!m_Armed) {
            return;
        }
        ++m_Writes;
        if ((m_Writes + m_Offset) % m_Stride != 0) {
            return;
        }
        Take(request, path.substr(inside.size()));
        if (m_Cuts.size() > 2 * m_Points) {
            Thin();
        }
    }

    void Take(const TN_COMPLETION_REQUEST& request, const std::string& file) {
        Cut cut;
        cut.Write = m_Writes;
        const std::size_t durable = m_Journal.Size();
        const std::string base = m_Images + "/write-" + std::to_string(m_Writes);
        if (!Copy(m_Device, base)) {
            return;
        }
        const std::size_t known = m_Journal.Size();
        const std::string write = "page write " + std::to_string(m_Writes) + " (" + file + ", " +
                                  std::to_string(request.Size) + " bytes at " + std::to_string(request.Offset) + ")";
        cut.Images.push_back({base, "power lost before " + write, durable, known});
        // The torn copies start from the plain one before anything opens it.
        const std::uint32_t half = request.Size / 2 / kSectorBytes * kSectorBytes;
        const struct {
            const char* Suffix;
            std::uint32_t Bytes;
            bool Applies;
            const char* What;
        } torn[] = {
            {"-block", m_BlockSize, request.Size > m_BlockSize, ": only its first block"},
            {"-half", half, half != 0 && half != m_BlockSize, ": only its first half"},
        };
        for (const auto& variant : torn) {
            const std::string directory = base + variant.Suffix;
            if (variant.Applies && Copy(base, directory) &&
                Patch(directory + "/" + file, request.Offset, request.Buffer, variant.Bytes)) {
                cut.Images.push_back({directory, "torn in " + write + variant.What, durable, known});
            }
        }
        m_Cuts.push_back(std::move(cut));
    }

    void Thin() {
        m_Stride *= 2;
        std::vector<Cut> kept;
        for (Cut& cut : m_Cuts) {
            if ((cut.Write + m_Offset) % m_Stride == 0) {
                kept.push_back(std::move(cut));
                continue;
            }
            for (const CrashImage& image : cut.Images) {
                std::error_code ignored;
                fs::remove_all(image.Directory, ignored);
            }
        }
        m_Cuts = std::move(kept);
    }

    // File by file: writes wait while this runs, but the engine may delete
    // a freed segment file meanwhile. A file gone before its copy finished
    // is left out, as a power loss after the deletion would leave it.
    bool Copy(const std::string& from, const std::string& to) {
        std::error_code error;
        fs::create_directories(to, error);
        for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
            const std::string target = to + "/" + it->path().filename().string();
            std::error_code copied;
            fs::copy(it->path(), target, fs::copy_options::recursive, copied);
            std::error_code ignored;
            if (copied && !fs::exists(it->path(), ignored)) {
                fs::remove_all(target, ignored);
                continue;
            }
            error = copied;
        }
        if (error) {
            Fail("copying " + from + " to " + to + ": " + error.message());
        }
        return !error;
    }

    bool Patch(const std::string& path, std::uint64_t offset, const void* bytes, std::uint32_t count) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return Fail("opening " + path + " to tear a write in it");
        }
        const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        ::close(fd);
        return written == static_cast<ssize_t>(count) || Fail("tearing a write in " + path);
    }

    bool Fail(const std::string& what) {
        if (m_Problem.empty()) {
            m_Problem = what;
        }
        return false;
    }

    const std::string m_Device;
    const std::string m_Images;
    const MemoryJournal& m_Journal;
    const std::uint32_t m_BlockSize;
    const std::uint64_t m_Points;
    const std::uint64_t m_Offset;
    mutable std::mutex m_Lock;  // held by the hook while it copies: the other writes wait
    bool m_Armed = false;
    std::uint64_t m_Writes = 0;
    std::uint64_t m_Stride = 1;
    std::vector<Cut> m_Cuts;
    std::string m_Problem;
};

// The completion port's I/O hook, from construction until Remove (or the
// destructor). The port takes options only while it is closed, so both
// happen while no engine object is open.
class PortHook {
public:
    explicit PortHook(PowerCutter* cutter) {
        QmPortOptions options;
        options.IoFault = &PowerCutter::Hook;
        options.IoFaultContext = cutter;
        m_Error = Qm_CompletionPort::Instance().Configure(options);
        m_Set = m_Error == 0;
    }
    ~PortHook() { Remove(); }
    PortHook(const PortHook&) = delete;
    PortHook& operator=(const PortHook&) = delete;

    std::uint32_t Error() const { return m_Error; }
    // 0 once the port's next creation runs without the hook.
    std::uint32_t Remove() {
        if (m_Set && Qm_CompletionPort::Instance().Configure(QmPortOptions{}) == 0) {
            m_Set = false;
        }
        return m_Set ? 5023 : 0;
    }

private:
    std::uint32_t m_Error = 0;
    bool m_Set = false;
};

class PowerLossTest {
public:
    PowerLossTest(const CrashOptions& options, std::ostream& out, std::ostream& err, InterruptCleanup* interrupt)
        : m_Options(options),
          m_Out(out),
          m_Err(err),
          m_Interrupt(interrupt),
          m_Geometry(TestGeometry(options.Operations)) {}

    int Run() {
        std::string problem = m_Work.Prepare(m_Options.Directory, "storagehost-powerloss");
        if (problem.empty()) {
            m_Work.RemoveOnInterrupt(m_Interrupt);
            m_Work.SendEngineLogHere();
            problem = Record();
        }
        if (!problem.empty()) {
            m_Err << "StorageHost powerloss: " << problem << "\n";
            m_Work.KeepAfterFailure(m_Err);
            return 1;
        }
        for (const CrashImage& image : m_Images) {
            CheckImage(image);
        }
        m_Out << "RESULT powerloss points=" << m_Points << " images=" << m_Images.size() << " lost=" << m_Lost
              << " corrupt=" << m_Corrupt << " failed_opens=" << m_FailedOpens;
        if (m_Options.PageLimit != 0) {
            m_Out << " past_limit=" << m_PastLimit;
        }
        if (m_Options.Operations == Ops::Snapshots || m_Options.Operations == Ops::Fill) {
            m_Out << " snapshot_mismatch=" << m_SnapshotMismatches;
        }
        m_Out << "\n";
        if (m_Lost != 0 || m_Corrupt != 0 || m_FailedOpens != 0 || m_PastLimit != 0 || m_SnapshotMismatches != 0) {
            m_Work.KeepAfterFailure(m_Err);
            return 1;
        }
        return 0;
    }

private:
    // Formats the device, runs the writer with the hook armed and closes
    // the device. Empty on success, else what went wrong.
    std::string Record() {
        const std::string device = m_Work.Sub(kDeviceDirectory);
        std::error_code error;
        fs::create_directories(device, error);
        fs::create_directories(m_Work.Sub(kImagesDirectory), error);
        if (error) {
            return "cannot make the directories in " + m_Work.Path();
        }
        m_Out << "powerloss: seed " << m_Options.Seed << PageLimitText(m_Options.PageLimit)
              << OpsText(m_Options.Operations) << DedupText(m_Options.Dedup)
              << MapFilesText(m_Options.MapFiles) << ", device in " << device << "\n"
              << std::flush;
        PowerCutter cutter(device, m_Work.Sub(kImagesDirectory), m_Journal, m_Geometry.BlockSize, m_Options.Seed,
                           m_Options.Points);
        std::string problem;
        {
            PortHook hook(&cutter);
            if (hook.Error() != 0) {
                return "setting the completion port's I/O hook failed: " + ErrorName(hook.Error());
            }
            problem = Write(device, &cutter);
            // The checks open devices again: the port must not call the
            // recorder any more.
            if (const std::uint32_t error = hook.Remove(); error != 0 && problem.empty()) {
                problem = "removing the completion port's I/O hook failed: " + ErrorName(error);
            }
        }
        if (problem.empty()) {
            problem = cutter.Problem();
        }
        if (problem.empty()) {
            problem = SegmentPastPageLimit(device, m_Options.PageLimit);
        }
        KeepJournal();
        m_Images = cutter.Images();
        m_Points = cutter.Points();
        m_Out << "  " << cutter.Writes() << " writes to the device's files seen, " << m_Images.size() << " images at "
              << m_Points << " of them\n";
        if (problem.empty() && m_Images.empty()) {
            problem = "no image was taken: the hook saw no write of the device's files";
        }
        if (problem.empty()) {
            problem = RefusedEvent();
        }
        return problem;
    }

    // Each image names how many of its lines it replays.
    void KeepJournal() const {
        std::ofstream log(m_Work.Sub(kJournalLog));
        for (const JournalEvent& event : m_Journal.Prefix(m_Journal.Size())) {
            log << Encode(event);
        }
    }

    // Empty when the oracle takes every event of the whole journal (the
    // images replay parts of it), else the first it refuses.
    std::string RefusedEvent() const {
        DeviceOracle oracle(m_Geometry.SizeInBlocks);
        for (const JournalEvent& event : m_Journal.Prefix(m_Journal.Size())) {
            if (!Apply(event, &oracle)) {
                const std::string line = Encode(event);
                return "the journal holds a step the oracle refuses: " + line.substr(0, line.size() - 1);
            }
        }
        return {};
    }

    std::string Write(const std::string& directory, PowerCutter* cutter) {
        const HostDevice device = TestDevice(directory, m_Options.PageLimit, m_Options.MapFiles);
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return "creating the engine object failed";
        }
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(m_Geometry, false);
        p.DDDisabled = m_Options.Dedup ? 0 : 1;
        EnableDefrag(&p);
        const std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            return "formatting and opening the device failed: " + ErrorName(error);
        }
        // A power loss while the device is formatted is outside the promise.
        cutter->Arm(true);
        m_Journal.Record(JournalEvent::Of(EventKind::Opened));
        WorkloadOptions options;
        options.Seed = m_Options.Seed;
        options.Choices = m_Options.Seed + 1;
        options.WritableBlocks = WritableBlocks(m_Geometry);
        options.FillFirst = true;
        options.Requests = m_Options.Requests;
        options.FlushOneIn = kFlushOneIn;
        options.Mixed = MixedOps(m_Options.Operations);
        options.Snapshots = m_Options.Operations == Ops::Snapshots;
        options.Fill = m_Options.Operations == Ops::Fill;
        options.Shared = SharedWorkOf(m_Options.Operations);
        options.LuBlocks = m_Geometry.SizeInBlocks;
        WorkloadResult result;
        {
            const DefragDriver defrag(engine.Get(), m_Options.Operations == Ops::Defrag);
            result = RunWorkload(engine.Get(), p.BlockSize, options, m_Journal);
        }
        if (result.Error != 0) {
            return "the writer's " + result.Step + " failed: " + ErrorName(result.Error);
        }
        m_Journal.Record(JournalEvent::Of(EventKind::Closing));
        engine.Destroy();
        m_Journal.Record(JournalEvent::Of(EventKind::Closed));
        cutter->Arm(false);
        return {};
    }

    void CheckImage(const CrashImage& image) {
        DeviceOracle oracle(m_Geometry.SizeInBlocks);
        Replay(m_Journal.Prefix(image.KnownEvents), image.DurableEvents, &oracle);
        // Named before it is opened: an engine that dies opening it leaves the name behind.
        m_Out << image.What << "\n" << std::flush;
        const std::string journal = "  journal lines 1.." + std::to_string(image.KnownEvents) + ", the returns among 1.." +
                                    std::to_string(image.DurableEvents) + "\n";
        const CheckReport report =
            CheckDevice(TestDevice(image.Directory, m_Options.PageLimit, m_Options.MapFiles), &oracle);
        const std::string past = SegmentPastPageLimit(image.Directory, m_Options.PageLimit);
        Tidy(image, report.Passed() && past.empty());
        if (!past.empty()) {
            ++m_PastLimit;
            m_Out << "  FAILED: " << past << "\n";
        }
        if (!report.Opened()) {
            ++m_FailedOpens;
            m_Out << "  FAILED: the device did not open: " << report.OpenProblem << " ("
                  << ErrorName(report.OpenError) << ")\n" << journal;
            return;
        }
        m_Lost += report.Lost;
        m_Corrupt += report.Corrupt;
        m_SnapshotMismatches += report.SnapshotMismatches;
        PrintCheckReport(m_Out, report, "  ");
        if (!report.Passed()) {
            m_Out << journal;
        }
    }

    // Each image is a whole device: only the first few that failed stay.
    void Tidy(const CrashImage& image, bool passed) {
        if (!passed && m_KeptFailures < kKeptFailures) {
            ++m_KeptFailures;
            return;
        }
        std::error_code ignored;
        fs::remove_all(image.Directory, ignored);
    }

    const CrashOptions& m_Options;
    std::ostream& m_Out;
    std::ostream& m_Err;
    InterruptCleanup* m_Interrupt;
    Geometry m_Geometry;
    WorkDirectory m_Work;
    MemoryJournal m_Journal;
    std::vector<CrashImage> m_Images;
    std::uint64_t m_Points = 0;
    std::uint64_t m_Lost = 0;
    std::uint64_t m_Corrupt = 0;
    std::uint64_t m_FailedOpens = 0;
    std::uint64_t m_PastLimit = 0;  // images that grew a segment file past the page limit
    std::uint64_t m_SnapshotMismatches = 0;
    std::uint64_t m_KeptFailures = 0;
};

}  // namespace

int PowerLossCommand(Arguments& args, std::ostream& out, std::ostream& err) {
    CrashOptions options;
    const std::string problem = ReadCrashOptions(args, &options);
    if (!problem.empty()) {
        err << "StorageHost powerloss: " << problem << "\n"
            << "usage: " << UsageLines(kCrashUsage, "powerloss");
        return 2;
    }
    InterruptCleanup interrupt;  // before the engine's threads
    return PowerLossTest(options, out, err, &interrupt).Run();
}

}  // namespace StorageHost
