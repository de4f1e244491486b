#include "powerloss.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crash_check.h"
#include "crash_journal.h"
#include "crash_names.h"
#include "crash_workload.h"
#include "engine/platform/completion_port.h"
#include "engine/platform/file_io.h"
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
constexpr char kKeptDirectory[] = "kept";  // removed and replaced files, as a power loss may bring them back
constexpr char kJournalLog[] = "journal.log";  // the writer's journal, for a look after a failure
constexpr std::uint32_t kFlushOneIn = 16;
constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint64_t kKeptFailures = 2;
// With --rebuild-maps on: the writes of each image's rebuilding open are cut
// at this many points (to twice as many), each cut checked.
constexpr std::uint64_t kRebuildCutPoints = 2;

// The device directory as a power loss would leave it, and what the
// journal said by then.
struct CrashImage {
    std::string Directory;
    std::string What;
    std::size_t DurableEvents = 0;  // the flushes among these many events had returned before the copy
    std::size_t KnownEvents = 0;    // events recorded by the end of the copy: no later write can be in it
};

// Sees every write to the device's files just before the OS does: the
// completion port's, and those of synchronous files, through the platform's
// file-change seam; and every creation, removal and rename of them, with
// the syncs of their directories. At chosen writes it copies the device
// directory while the write waits: the copy is the device as a power loss
// just before that write leaves it, with each change of names its
// directory was not synced after undone or kept as drawn for that copy
// (FileNames). Torn copies add the write's first block, or its first half,
// as a disk that lost power in the middle of the write may hold it. Every
// write and change of names waits while a copy is made, so that no later
// one reaches the copy.
//
// The cuts fall on every Stride-th write; once there are more than twice as
// many as wanted, every other one goes and the stride doubles. So the cuts
// spread over the whole run without knowing its length in advance.
class PowerCutter {
public:
    PowerCutter(std::string device, std::string images, std::string kept, const MemoryJournal& journal,
                std::uint32_t blockSize, std::uint64_t seed, std::uint64_t points)
        : m_Device(std::move(device)),
          m_Images(std::move(images)),
          m_Journal(journal),
          m_BlockSize(blockSize),
          m_Points(std::max<std::uint64_t>(points, 1)),
          m_Seed(seed),
          m_Offset(std::mt19937_64(seed)() % kOffsets),
          m_Names(m_Device, std::move(kept)) {}

    static int Hook(void* context, const TN_COMPLETION_REQUEST& request) {
        if (request.OpCode == qm_common::QM_OP_WRITE && request.Key != nullptr) {
            static_cast<PowerCutter*>(context)->Written(request.Key->Path, request.Offset, request.Buffer,
                                                        request.Size);
        }
        return 0;
    }
    static void Changed(void* context, const TnFileChange& change) {
        static_cast<PowerCutter*>(context)->Seen(change);
    }
    static void DirectorySynced(void* context, const char* directory) {
        auto* self = static_cast<PowerCutter*>(context);
        std::lock_guard<std::mutex> hold(self->m_Lock);
        if (self->m_Armed) {
            self->m_Names.Synced(directory);
        }
    }

    // Names present when armed count as synced: a power loss while the
    // device is formatted is outside the promise.
    // A run that wrote nothing (a capped space that refused every step
    // and had nothing to close) leaves one image when disarmed: the device
    // as a power loss at any moment leaves it.
    void Arm(bool armed) {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (armed && !m_Armed) {
            Note(m_Names.Start());
        }
        if (!armed && m_Armed && m_Writes == 0) {
            TakeUnwritten();
        }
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
    std::uint64_t Undone() const {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Undone;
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

    void Seen(const TnFileChange& change) {
        if (change.Path == nullptr) {
            return;
        }
        if (change.Kind == TnFileChangeKind::Write) {
            Written(change.Path, change.Offset, change.Bytes, change.Size);
            return;
        }
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!m_Armed) {
            return;
        }
        switch (change.Kind) {
            case TnFileChangeKind::Create:
                m_Names.Created(change.Path);
                break;
            case TnFileChangeKind::Unlink:
                Note(m_Names.Removing(change.Path));
                break;
            case TnFileChangeKind::Rename:
                Note(m_Names.Renaming(change.Path, change.To == nullptr ? "" : change.To));
                break;
            case TnFileChangeKind::Write:
                break;
        }
    }

    void Written(const std::string& path, std::uint64_t offset, const void* bytes, std::uint32_t size) {
        const std::optional<std::string> file = m_Names.Inside(path);
        if (!file || file->empty()) {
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
        Take(*file, offset, bytes, size);
        if (m_Cuts.size() > 2 * m_Points) {
            Thin();
        }
    }

    void Take(const std::string& file, std::uint64_t offset, const void* bytes, std::uint32_t size) {
        Cut cut;
        cut.Write = m_Writes;
        const std::size_t durable = m_Journal.Size();
        const std::string base = m_Images + "/write-" + std::to_string(m_Writes);
        // Each change of names not yet synced is undone in about half the copies.
        std::mt19937_64 draw(m_Seed ^ (m_Writes * 0x9E3779B97F4A7C15ull));
        std::vector<std::string> undone;
        if (!Note(m_Names.Copy(base, [&draw] { return (draw() & 1) != 0; }, &undone))) {
            return;
        }
        m_Undone += undone.empty() ? 0 : 1;
        const std::size_t known = m_Journal.Size();
        std::string write = "page write " + std::to_string(m_Writes) + " (" + file + ", " + std::to_string(size) +
                            " bytes at " + std::to_string(offset) + ")";
        for (const std::string& change : undone) {
            write += ", " + change + " undone";
        }
        cut.Images.push_back({base, "power lost before " + write, durable, known});
        // The torn copies start from the plain one before anything opens it.
        const std::uint32_t half = size / 2 / kSectorBytes * kSectorBytes;
        const struct {
            const char* Suffix;
            std::uint32_t Bytes;
            bool Applies;
            const char* What;
        } torn[] = {
            {"-block", m_BlockSize, size > m_BlockSize, ": only its first block"},
            {"-half", half, half != 0 && half != m_BlockSize, ": only its first half"},
        };
        std::error_code ignored;
        const bool present = fs::exists(base + "/" + file, ignored);  // its creation may be undone
        for (const auto& variant : torn) {
            const std::string directory = base + variant.Suffix;
            if (variant.Applies && present && Copy(base, directory) &&
                Patch(directory + "/" + file, offset, bytes, variant.Bytes)) {
                cut.Images.push_back({directory, "torn in " + write + variant.What, durable, known});
            }
        }
        m_Cuts.push_back(std::move(cut));
    }

    void TakeUnwritten() {
        const std::size_t events = m_Journal.Size();
        const std::string base = m_Images + "/unwritten";
        std::mt19937_64 draw(m_Seed);
        std::vector<std::string> undone;
        if (!Note(m_Names.Copy(base, [&draw] { return (draw() & 1) != 0; }, &undone))) {
            return;
        }
        m_Undone += undone.empty() ? 0 : 1;
        std::string what = "power lost at any moment: no write reached the device's files";
        for (const std::string& change : undone) {
            what += ", " + change + " undone";
        }
        Cut cut;
        cut.Images.push_back({base, what, events, events});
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

    bool Copy(const std::string& from, const std::string& to) {
        std::error_code error;
        fs::copy(from, to, fs::copy_options::recursive, error);
        return Note(error ? "copying " + from + " to " + to + ": " + error.message() : std::string());
    }

    bool Patch(const std::string& path, std::uint64_t offset, const void* bytes, std::uint32_t count) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return Note("opening " + path + " to tear a write in it");
        }
        const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        ::close(fd);
        return written == static_cast<ssize_t>(count) || Note("tearing a write in " + path);
    }

    // True for no problem; else keeps the first.
    bool Note(const std::string& problem) {
        if (!problem.empty() && m_Problem.empty()) {
            m_Problem = problem;
        }
        return problem.empty();
    }

    const std::string m_Device;
    const std::string m_Images;
    const MemoryJournal& m_Journal;
    const std::uint32_t m_BlockSize;
    const std::uint64_t m_Points;
    const std::uint64_t m_Seed;
    const std::uint64_t m_Offset;
    mutable std::mutex m_Lock;  // held by the hooks while they copy: the other writes wait
    FileNames m_Names;
    bool m_Armed = false;
    std::uint64_t m_Writes = 0;
    std::uint64_t m_Stride = 1;
    std::uint64_t m_Undone = 0;  // copies with a change of names undone
    std::vector<Cut> m_Cuts;
    std::string m_Problem;
};

// The completion port's I/O hook and the file seams, from construction
// until Remove (or the destructor). The port takes options only while it is
// closed, so both happen while no engine object is open.
class PortHook {
public:
    explicit PortHook(PowerCutter* cutter) {
        QmPortOptions options;
        options.IoFault = &PowerCutter::Hook;
        options.IoFaultContext = cutter;
        m_Error = Qm_CompletionPort::Instance().Configure(options);
        m_Set = m_Error == 0;
        if (m_Set) {
            TnFileSetChangeObserver(&PowerCutter::Changed, cutter);
            TnFileSetDirectorySyncObserver(&PowerCutter::DirectorySynced, cutter);
        }
    }
    ~PortHook() { Remove(); }
    PortHook(const PortHook&) = delete;
    PortHook& operator=(const PortHook&) = delete;

    std::uint32_t Error() const { return m_Error; }
    // 0 once the port's next creation runs without the hook.
    std::uint32_t Remove() {
        TnFileSetChangeObserver(nullptr, nullptr);
        TnFileSetDirectorySyncObserver(nullptr, nullptr);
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
          m_Geometry(TestGeometry(options.Operations, options.SegmentPages, options.PageLimit)) {}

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
              << SegmentPagesText(m_Options.SegmentPages) << OpsText(m_Options.Operations) << DedupText(m_Options.Dedup)
              << MapFilesText(m_Options.MapFiles) << DefragText(m_Options.Defrag) << ", device in " << device << "\n"
              << std::flush;
        PowerCutter cutter(device, m_Work.Sub(kImagesDirectory), m_Work.Sub(kKeptDirectory), m_Journal,
                           m_Geometry.BlockSize, m_Options.Seed, m_Options.Points);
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
        std::error_code ignored;
        fs::remove_all(m_Work.Sub(kKeptDirectory), ignored);  // the images hold what they need of it
        if (problem.empty()) {
            problem = SegmentPastPageLimit(device, m_Options.PageLimit, m_Options.SegmentPages);
        }
        KeepJournal();
        m_Images = cutter.Images();
        m_Points = cutter.Points();
        m_Out << "  " << cutter.Writes() << " writes to the device's files seen, " << m_Images.size() << " images at "
              << m_Points << " of them, " << cutter.Undone() << " with a change of names undone\n";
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
        const HostDevice device = TestDevice(directory, m_Options.PageLimit, m_Options.MapFiles, m_Options.Defrag);
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return "creating the engine object failed";
        }
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(m_Geometry, false);
        p.DDDisabled = m_Options.Dedup ? 0 : 1;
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
        if (m_Options.Operations == Ops::LowSpace) {
            options.PageLimit = m_Options.PageLimit;
            options.PageSize = m_Geometry.PageSize;
            options.EngineReservePages = EngineReservePages(m_Options.Dedup);
            SetLowSpace(&options);
        }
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
        const std::string problem = OpenAndClose(device);
        cutter->Arm(false);
        return problem;
    }

    // The written device opened once more and closed, with the hook still
    // armed: the open's and the close's own writes are cut too. A capped
    // space whose writes were all refused writes nothing else.
    std::string OpenAndClose(const HostDevice& device) {
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return "creating the engine object failed";
        }
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        const std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            return "opening the closed device again failed: " + ErrorName(error);
        }
        m_Journal.Record(JournalEvent::Of(EventKind::Opened));
        m_Journal.Record(JournalEvent::Of(EventKind::Closing));
        engine.Destroy();
        m_Journal.Record(JournalEvent::Of(EventKind::Closed));
        return {};
    }

    // With --rebuild-maps on, the image is first opened with its maps
    // rebuilt while a cutter takes power-loss copies of that open's writes
    // (the rebuild's checkpoint is most of them), and closed; each copy is
    // checked with a plain open, the one that recovers from the superblock
    // the cut left, maybe the one before the rebuild's. The image itself is
    // then checked with a plain open of the rebuilt and closed device.
    void CheckImage(const CrashImage& image) {
        // Named before it is opened: an engine that dies opening it leaves the name behind.
        m_Out << image.What << "\n" << std::flush;
        const std::string journal = "  journal lines 1.." + std::to_string(image.KnownEvents) + ", the returns among 1.." +
                                    std::to_string(image.DurableEvents) + "\n";
        if (m_Options.RebuildMaps) {
            CheckRebuildCuts(image, journal);
        }
        DeviceOracle oracle(m_Geometry.SizeInBlocks);
        Replay(m_Journal.Prefix(image.KnownEvents), image.DurableEvents, &oracle);
        CheckOpen(image, journal, &oracle);
    }

    void CheckRebuildCuts(const CrashImage& image, const std::string& journal) {
        const std::string cuts = image.Directory + "-rebuild";
        std::error_code error;
        fs::create_directories(cuts, error);
        if (error) {
            ++m_FailedOpens;
            m_Out << "  FAILED: cannot make " << cuts << "\n";
            return;
        }
        const MemoryJournal none;  // the rebuilding open journals no step
        PowerCutter cutter(image.Directory, cuts, image.Directory + "-rebuild-kept", none, m_Geometry.BlockSize,
                           m_Options.Seed ^ image.KnownEvents, kRebuildCutPoints);
        std::string problem;
        {
            PortHook hook(&cutter);
            problem = hook.Error() != 0 ? "setting the completion port's I/O hook failed: " + ErrorName(hook.Error())
                                        : RebuildAndClose(image.Directory, &cutter);
            if (const std::uint32_t removed = hook.Remove(); removed != 0 && problem.empty()) {
                problem = "removing the completion port's I/O hook failed: " + ErrorName(removed);
            }
        }
        if (problem.empty()) {
            problem = cutter.Problem();
        }
        fs::remove_all(image.Directory + "-rebuild-kept", error);
        if (!problem.empty()) {
            ++m_FailedOpens;
            m_Out << "  FAILED: the rebuilding open: " << problem << "\n" << journal;
        }
        for (const CrashImage& cut : cutter.Images()) {
            DeviceOracle oracle(m_Geometry.SizeInBlocks);
            Replay(m_Journal.Prefix(image.KnownEvents), image.DurableEvents, &oracle);
            m_Out << "  rebuilding open: " << cut.What << "\n" << std::flush;
            CheckOpen(cut, journal, &oracle);
        }
        fs::remove(cuts, error);  // it stays while it keeps a copy that failed
    }

    // The rebuilding open of the device in `directory`, armed, then its close.
    std::string RebuildAndClose(const std::string& directory, PowerCutter* cutter) {
        const HostDevice device = TestDevice(directory, m_Options.PageLimit, m_Options.MapFiles, m_Options.Defrag);
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return "creating the engine object failed";
        }
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        p.RebuildMaps = 1;
        cutter->Arm(true);
        const std::uint32_t error = engine.Get()->CreateEx(&p);
        cutter->Arm(false);
        // The rebuilt maps' dumps must find room, in a full capped space too.
        const bool readOnly = error == 0 && (p.ReadOnly != 0 || engine.Get()->GetReadonlyState());
        engine.Destroy();
        if (error != 0) {
            return "CreateEx failed: " + ErrorName(error);
        }
        return readOnly ? "the device opened read-only" : std::string();
    }

    // A plain open of `image` (a copy kept only while it failed), judged.
    void CheckOpen(const CrashImage& image, const std::string& journal, DeviceOracle* oracle) {
        const CheckReport report = CheckDevice(
            TestDevice(image.Directory, m_Options.PageLimit, m_Options.MapFiles, m_Options.Defrag), false, oracle);
        const std::string past = SegmentPastPageLimit(image.Directory, m_Options.PageLimit, m_Options.SegmentPages);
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
