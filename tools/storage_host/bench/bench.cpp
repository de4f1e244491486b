#include "bench.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "device_files.h"
#include "engine_object.h"
#include "interrupt_cleanup.h"
#include "parse_decimal.h"
#include "request_window.h"
#include "storage_host.h"
#include "peer_baseline.h"
#include "volume_baseline.h"

namespace StorageHost {

const char kBenchUsage[] =
    "       StorageHost bench DIR [--seconds S] [--threads T] [--depth D] [--blocks N] [--pattern rand|seq]\n"
    "                         [--dedup on|off] [--data unique|dup|zero] [--read] [--size-mib M]\n"
    "                         [--peer on|off]\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

constexpr std::uint32_t kLun = 0;
constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kMaxRequestBlocks = 256;  // the most one request may carry
constexpr std::uint32_t kSeqReadBlocks = 256;
constexpr std::uint32_t kVolumeWriteBytes = 4u << 20;
constexpr std::uint32_t kVolumeSeqReadBytes = 1u << 20;
constexpr std::uint64_t kPeerWritesPerSecond = 40000;
constexpr std::uint64_t kMiB = 1u << 20;
constexpr double kMB = 1e6;
constexpr std::uint32_t kDuplicateSet = 64;  // distinct blocks of --data dup
constexpr std::uint32_t kUniquePool = 64;    // random blocks that unique data starts from
constexpr std::uint32_t kMinPackets = 16;    // the engine's default
constexpr std::uint32_t kPacketsPerRequest = 4;
constexpr char kPrefix[] = "bench";
constexpr auto kRedrawInterval = std::chrono::seconds(1);
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

double Ratio(double value, double base) { return base > 0 ? value / base : 0; }

// ---------------------------------------------------------------------------
// Options

enum class LbaPattern { Random, Sequential };
enum class BlockData { Unique, Duplicate, Zero };

std::uint32_t DefaultThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

struct BenchOptions {
    std::string Directory;
    std::uint64_t Seconds = 10;
    std::uint64_t Threads = DefaultThreads();
    std::uint64_t Depth = 64;
    std::uint64_t Blocks = 1;
    LbaPattern Pattern = LbaPattern::Random;
    bool Dedup = true;
    BlockData Data = BlockData::Unique;
    bool Read = false;
    std::uint64_t SizeMiB = 4096;
    bool Peer = true;
    bool Terminal = false;
    bool MadeDirectory = false;  // DIR did not exist: a signal removes it with the work directory
};

// Sets an option from its value: empty on success, else what is wrong.
using OptionSetter = std::function<std::string(const std::string& value)>;

OptionSetter NumberIn(std::uint64_t min, std::uint64_t max, std::uint64_t* field) {
    return [=](const std::string& value) -> std::string {
        std::uint64_t number = 0;
        if (!ParseDecimal(value, &number) || number < min || number > max) {
            return "from " + std::to_string(min) + " to " + std::to_string(max);
        }
        *field = number;
        return {};
    };
}

template <class T>
OptionSetter OneOf(std::vector<std::pair<std::string, T>> choices, T* field) {
    return [choices = std::move(choices), field](const std::string& value) -> std::string {
        std::string names;
        for (const auto& [name, choice] : choices) {
            if (value == name) {
                *field = choice;
                return {};
            }
            names += (names.empty() ? "" : " or ") + name;
        }
        return names;
    };
}

struct Option {
    std::string Name;
    OptionSetter Set;  // null: a flag without a value
    bool* Flag = nullptr;
};

std::vector<Option> Options(BenchOptions* o) {
    return {
        {"--seconds", NumberIn(1, 3600, &o->Seconds)},
        {"--threads", NumberIn(1, 256, &o->Threads)},
        {"--depth", NumberIn(1, 1024, &o->Depth)},
        {"--blocks", NumberIn(1, kMaxRequestBlocks, &o->Blocks)},
        {"--size-mib", NumberIn(16, std::uint64_t{1} << 20, &o->SizeMiB)},
        {"--pattern", OneOf<LbaPattern>({{"rand", LbaPattern::Random}, {"seq", LbaPattern::Sequential}}, &o->Pattern)},
        {"--dedup", OneOf<bool>({{"on", true}, {"off", false}}, &o->Dedup)},
        {"--data",
         OneOf<BlockData>({{"unique", BlockData::Unique}, {"dup", BlockData::Duplicate}, {"zero", BlockData::Zero}},
                          &o->Data)},
        {"--read", nullptr, &o->Read},
        {"--peer", OneOf<bool>({{"on", true}, {"off", false}}, &o->Peer)},
    };
}

// Empty on success, else what is wrong.
std::string Parse(int argc, char** argv, BenchOptions* options) {
    if (argc < 3 || std::string(argv[2]).rfind("--", 0) == 0) {
        return "bench needs a directory";
    }
    options->Directory = argv[2];
    const std::vector<Option> known = Options(options);
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        const auto option = std::find_if(known.begin(), known.end(), [&](const Option& o) { return o.Name == name; });
        if (option == known.end()) {
            return "unknown option " + name;
        }
        if (option->Flag != nullptr) {
            *option->Flag = true;
            continue;
        }
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[++i];
        const std::string allowed = option->Set(value);
        if (!allowed.empty()) {
            return "bad value for " + name + ": " + value + " (" + allowed + ")";
        }
    }
    return {};
}


const char* PatternName(LbaPattern pattern) { return pattern == LbaPattern::Random ? "rand" : "seq"; }

const char* DataName(BlockData data) {
    switch (data) {
    case BlockData::Unique: return "unique";
    case BlockData::Duplicate: return "dup";
    case BlockData::Zero: return "zero";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Output

// "RESULT name key=value ...": the lines scripts parse.
class ResultLine {
public:
    ResultLine(std::ostream& out, const std::string& name) : m_Out(out), m_Text("RESULT " + name) {}
    ~ResultLine() { m_Out << m_Text << "\n" << std::flush; }
    ResultLine(const ResultLine&) = delete;
    ResultLine& operator=(const ResultLine&) = delete;

    ResultLine& Add(const std::string& key, double value, int digits) {
        m_Text += " " + key + "=" + Fixed(value, digits);
        return *this;
    }

private:
    std::ostream& m_Out;
    std::string m_Text;
};

// One progress line on a terminal, redrawn at most once a second with the
// rate of the last second; nothing at all elsewhere.
class ProgressMeter {
public:
    ProgressMeter(std::ostream& out, bool terminal) : m_Out(out), m_Terminal(terminal) {}
    ~ProgressMeter() { End(); }
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    void Begin(const std::string& label, const std::string& unit) {
        End();
        m_Label = label;
        m_Unit = unit;
        m_Last = {};
        m_LastDraw = Clock::now();
    }

    void Show(std::uint64_t operations, std::uint64_t bytes) {
        if (!m_Terminal || Clock::now() - m_LastDraw < kRedrawInterval) {
            return;
        }
        const double seconds = SecondsSince(m_LastDraw);
        m_LastDraw = Clock::now();
        ++m_Ticks;
        const std::string text = "  " + m_Label + " " + std::to_string(m_Ticks) + " s: " +
                                 Fixed(double(operations - m_Last.Operations) / seconds, 0) + " " + m_Unit + "/s, " +
                                 Fixed(double(bytes - m_Last.Bytes) / seconds / kMB, 1) + " MB/s";
        m_Last = {operations, bytes};
        const std::size_t pad = m_Shown > text.size() ? m_Shown - text.size() : 0;
        m_Out << "\r" << text << std::string(pad, ' ') << std::flush;
        m_Shown = text.size();
    }

    // Erases the line, so that the next output starts clean.
    void End() {
        if (m_Shown != 0) {
            m_Out << "\r" << std::string(m_Shown, ' ') << "\r" << std::flush;
        }
        m_Shown = 0;
        m_Ticks = 0;
    }

private:
    struct Totals {
        std::uint64_t Operations = 0;
        std::uint64_t Bytes = 0;
    };

    std::ostream& m_Out;
    bool m_Terminal;
    std::string m_Label;
    std::string m_Unit;
    Totals m_Last;
    Clock::time_point m_LastDraw;
    std::uint64_t m_Ticks = 0;
    std::size_t m_Shown = 0;
};

// ---------------------------------------------------------------------------
// The work directory

// A fresh temporary directory under the one given, removed at the end
// unless kept for a look after a failure.
class WorkDirectory {
public:
    WorkDirectory() = default;
    ~WorkDirectory() {
        if (!m_Path.empty() && !m_Keep) {
            std::error_code ignored;
            fs::remove_all(m_Path, ignored);
        }
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    // Empty on success, else what went wrong.
    std::string Make(const std::string& under) {
        std::string pattern = under + "/storagehost-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a temporary directory like " + pattern + ": " + std::strerror(errno);
        }
        m_Path = pattern;
        return {};
    }
    const std::string& Path() const { return m_Path; }
    void Keep() { m_Keep = true; }

private:
    std::string m_Path;
    bool m_Keep = false;
};

// ---------------------------------------------------------------------------
// What the engine is given to write, and where

// The contents of written blocks. Unique blocks are random bytes stamped
// with a serial number and their LBA, so no two are alike.
class BlockSource {
public:
    BlockSource(BlockData data, std::uint64_t seed) : m_Data(data), m_Random(seed) {
        if (data == BlockData::Zero) {
            return;
        }
        const std::uint32_t blocks = data == BlockData::Duplicate ? kDuplicateSet : kUniquePool;
        m_Blocks.resize(std::size_t{blocks} * kBlockSize);
        for (std::size_t at = 0; at < m_Blocks.size(); at += sizeof(std::uint64_t)) {
            const std::uint64_t word = m_Random();
            std::memcpy(m_Blocks.data() + at, &word, sizeof(word));
        }
    }

    void Fill(std::uint8_t* blocks, std::uint32_t count, std::uint64_t lba) {
        for (std::uint32_t i = 0; i < count; ++i) {
            FillOne(blocks + std::size_t{i} * kBlockSize, lba + i);
        }
    }

private:
    void FillOne(std::uint8_t* block, std::uint64_t lba) {
        switch (m_Data) {
        case BlockData::Zero:
            std::memset(block, 0, kBlockSize);
            return;
        case BlockData::Duplicate:
            std::memcpy(block, Stored(m_Random() % kDuplicateSet), kBlockSize);
            return;
        case BlockData::Unique:
            std::memcpy(block, Stored(m_Serial % kUniquePool), kBlockSize);
            std::memcpy(block, &m_Serial, sizeof(m_Serial));
            std::memcpy(block + sizeof(m_Serial), &lba, sizeof(lba));
            ++m_Serial;
            return;
        }
    }

    const std::uint8_t* Stored(std::uint64_t index) const { return m_Blocks.data() + index * kBlockSize; }

    BlockData m_Data;
    std::mt19937_64 m_Random;
    std::vector<std::uint8_t> m_Blocks;
    std::uint64_t m_Serial = 1;
};

// The first LBAs of the write requests: random or consecutive slots of
// `blocks` blocks each, within the LU.
class LbaPicker {
public:
    LbaPicker(LbaPattern pattern, std::uint64_t luBlocks, std::uint32_t blocks, std::uint64_t seed)
        : m_Pattern(pattern), m_Blocks(blocks), m_Slots(luBlocks / blocks), m_Random(seed) {}

    std::uint64_t Next() {
        if (m_Pattern == LbaPattern::Sequential) {
            const std::uint64_t slot = m_Next;
            m_Next = (m_Next + 1) % m_Slots;
            return slot * m_Blocks;
        }
        return std::uniform_int_distribution<std::uint64_t>(0, m_Slots - 1)(m_Random) * m_Blocks;
    }

private:
    LbaPattern m_Pattern;
    std::uint32_t m_Blocks;
    std::uint64_t m_Slots;
    std::mt19937_64 m_Random;
    std::uint64_t m_Next = 0;
};

// Which LBAs of the LU a completed write covered.
class WrittenBlocks {
public:
    explicit WrittenBlocks(std::uint64_t luBlocks) : m_Written(luBlocks) {}

    void Mark(std::uint64_t lba, std::uint32_t blocks) {
        for (std::uint32_t i = 0; i < blocks; ++i) {
            m_Count += m_Written[lba + i] ? 0 : 1;
            m_Written[lba + i] = true;
        }
        m_End = std::max(m_End, lba + blocks);
    }
    // One past the highest LBA written.
    std::uint64_t End() const { return m_End; }
    // LBAs written.
    std::uint64_t Count() const { return m_Count; }
    // Every LBA written, ascending.
    std::vector<std::uint64_t> List() const {
        std::vector<std::uint64_t> lbas;
        for (std::uint64_t lba = 0; lba < m_End; ++lba) {
            if (m_Written[lba]) {
                lbas.push_back(lba);
            }
        }
        return lbas;
    }

private:
    std::vector<bool> m_Written;
    std::uint64_t m_End = 0;
    std::uint64_t m_Count = 0;
};

// ---------------------------------------------------------------------------
// Timed passes of engine requests

struct EnginePass {
    std::string Name;  // in progress and failures
    bool Write = false;
    std::uint32_t RequestBlocks = 1;  // the most one request carries
    // Sets the next request's Lba and Blocks, and fills a write's buffer.
    std::function<void(WindowRequest&)> Prepare;
    // A request that succeeded; may be empty.
    std::function<void(const WindowRequest&)> Done;
};

struct PassResult {
    std::uint64_t Blocks = 0;
    double Seconds = 0;
    std::uint32_t Error = 0;
    std::string What;  // of the failure

    void Fail(std::uint32_t error, const std::string& what) {
        if (Error == 0) {
            Error = error;
            What = what;
        }
    }
    double BlocksPerSecond() const { return Seconds > 0 ? double(Blocks) / Seconds : 0; }
    double MBPerSecond() const { return BlocksPerSecond() * kBlockSize / kMB; }
};

std::string BlockRange(const WindowRequest& request) {
    return request.Blocks == 1 ? "LBA " + std::to_string(request.Lba)
                               : "LBAs " + std::to_string(request.Lba) + ".." +
                                     std::to_string(request.Lba + request.Blocks - 1);
}

// Keeps `depth` requests of `pass` in flight for `seconds`, then waits for
// the last ones. Ends early at the first failure.
PassResult RunPass(CTarnixCoreBase* core, const EnginePass& pass, std::uint32_t depth, double seconds,
                   ProgressMeter& progress) {
    PassResult result;
    progress.Begin(pass.Name, "blocks");
    const auto finish = [&](WindowRequest& request) {
        if (request.Status != 0) {
            result.Fail(request.Status, pass.Name + " of " + BlockRange(request));
            return;
        }
        result.Blocks += request.Blocks;
        if (pass.Done) {
            pass.Done(request);
        }
        progress.Show(result.Blocks, result.Blocks * kBlockSize);
    };
    const auto start = Clock::now();
    {
        RequestWindow window(depth, std::size_t{pass.RequestBlocks} * kBlockSize);
        while (result.Error == 0 && SecondsSince(start) < seconds) {
            WindowRequest* request = window.Next(finish);
            if (request == nullptr || result.Error != 0) {
                break;
            }
            pass.Prepare(*request);
            const std::uint32_t error = window.Launch(request, [&] {
                return pass.Write ? core->MultiWriteAsyncEx(kLun, request->Lba, request->Buffer.data(),
                                                            request->Blocks, &RequestWindow::Completion, request)
                                  : core->MultiReadAsyncEx(kLun, request->Lba, request->Buffer.data(),
                                                           request->Blocks, &RequestWindow::Completion, request);
            });
            if (error != 0) {
                result.Fail(error, "submitting the " + pass.Name + " of " + BlockRange(*request));
            }
        }
        window.Drain(finish);
    }
    result.Seconds = SecondsSince(start);
    progress.End();
    return result;
}

// ---------------------------------------------------------------------------
// The run

struct VolumeFigures {
    double WriteMBPerSecond = 0;
    double RandomReadsPerSecond = 0;
    double SeqReadMBPerSecond = 0;
};

class Bench {
public:
    Bench(const BenchOptions& options, std::ostream& out, std::ostream& err, InterruptCleanup* interrupt)
        : m_Options(options), m_Out(out), m_Err(err), m_Progress(out, options.Terminal), m_Interrupt(interrupt) {}

    int Run() {
        const std::string problem = m_Directory.Make(m_Options.Directory);
        if (!problem.empty()) {
            m_Err << "StorageHost bench: " << problem << "\n";
            return 1;
        }
        RemoveOnInterrupt();
        SendEngineLogToDirectory();
        PrintPlan();
        const bool ok = MeasureVolume() && MeasurePeer() && Open() && Write() && (!m_Options.Read || Read()) && ShutDown();
        if (!ok) {
            m_Engine.reset();
            return 1;
        }
        return 0;
    }

private:
    double Seconds() const { return double(m_Options.Seconds); }
    std::uint32_t Depth() const { return static_cast<std::uint32_t>(m_Options.Depth); }
    std::uint32_t Blocks() const { return static_cast<std::uint32_t>(m_Options.Blocks); }
    std::uint64_t LuBlocks() const { return m_Options.SizeMiB * kMiB / kBlockSize; }

    // A signal removes the work directory, and DIR when the bench made it.
    void RemoveOnInterrupt() {
        if (!m_Options.MadeDirectory) {
            m_Interrupt->SetDirectory(m_Directory.Path());
            return;
        }
        const std::string work = m_Directory.Path();
        const std::string made = m_Options.Directory;
        m_Interrupt->SetCleanup([work, made] {
            if (!RemoveDirectory(work)) {
                return "the directory " + work + " it made could not be removed";
            }
            std::error_code error;
            return fs::remove(made, error)  // only when empty: a file put there meanwhile stays
                       ? "the directory " + made + " it made removed, with its work directory " + work
                       : "the directory " + work + " it made removed";
        });
    }

    // The engine's trace goes beside the device unless the caller chose a file.
    void SendEngineLogToDirectory() {
        const char* chosen = std::getenv("JOTLIB_LOG_FILE");
        if (chosen == nullptr || *chosen == '\0') {
            m_LogFile = m_Directory.Path() + "/" + kPrefix + "-engine.log";
            ::setenv("JOTLIB_LOG_FILE", m_LogFile.c_str(), 1);
        } else {
            m_LogFile = chosen;
        }
    }

    void PrintPlan() {
        m_Out << "StorageHost bench in " << m_Directory.Path() << " (temporary), "
              << std::thread::hardware_concurrency() << " cores, " << m_Options.Seconds << " s per figure\n"
              << "  LU 0 of " << m_Options.SizeMiB << " MiB, " << kBlockSize << "-byte blocks, deduplication "
              << (m_Options.Dedup ? "on" : "off") << "; " << m_Options.Depth << " requests of " << m_Options.Blocks
              << (m_Options.Blocks == 1 ? " block" : " blocks") << " in flight, "
              << (m_Options.Pattern == LbaPattern::Random ? "random" : "sequential") << " LBAs, "
              << DataName(m_Options.Data) << " data\n"
              << std::flush;
    }

    bool FailVolume(const std::string& problem) {
        m_Progress.End();
        m_Err << "StorageHost bench: measuring the volume failed: " << problem << "\n";
        return false;
    }

    bool Fail(const std::string& what, std::uint32_t code) {
        m_Progress.End();
        m_Interrupt->SetDirectory({});
        m_Directory.Keep();
        m_Err << "StorageHost bench: " << what << " failed: " << ErrorText(code) << "\n"
              << "  engine log: " << m_LogFile << "\n"
              << "  the device is kept in " << m_Directory.Path() << "\n";
        return false;
    }

    VolumeTick Tick() {
        return [this](const VolumeFigure& figure) { m_Progress.Show(figure.Transfers, figure.Bytes); };
    }

    bool MeasureVolume() {
        VolumeScratchFile file;
        std::string problem = file.Create(m_Directory.Path() + "/volume-baseline.scratch");
        if (!problem.empty()) {
            return FailVolume(problem);
        }
        const std::string mode = file.Direct() ? "O_DIRECT" : "buffered (O_DIRECT refused)";
        VolumeWritePlan writes;
        writes.TransferBytes = kVolumeWriteBytes;
        writes.CapBytes = m_Options.SizeMiB * kMiB;
        writes.Time = std::chrono::duration<double>(Seconds());
        VolumeFigure written;
        m_Progress.Begin("volume 4 MiB writes", "writes");
        problem = MeasureSequentialWrites(file, writes, Tick(), &written);
        m_Progress.End();
        if (!problem.empty()) {
            return FailVolume(problem);
        }
        m_Volume.WriteMBPerSecond = written.BytesPerSecond() / kMB;
        m_Out << "volume: " << written.Transfers << " writes of 4 MiB, " << mode << "|O_DSYNC, one at a time, in "
              << Fixed(written.Seconds, 2) << " s\n";
        ResultLine(m_Out, "device-seq-4m").Add("mb_per_s", m_Volume.WriteMBPerSecond, 1);
        if (!m_Options.Read) {
            return true;
        }
        VolumeFigure random;
        if (!MeasureVolumeReads(file, VolumeReadOrder::Random, kBlockSize, &random)) {
            return false;
        }
        m_Volume.RandomReadsPerSecond = random.TransfersPerSecond();
        ResultLine(m_Out, "device-read-rand-4k")
            .Add("blocks_per_s", m_Volume.RandomReadsPerSecond, 0)
            .Add("mb_per_s", random.BytesPerSecond() / kMB, 1);
        VolumeFigure sequential;
        if (!MeasureVolumeReads(file, VolumeReadOrder::Sequential, kVolumeSeqReadBytes, &sequential)) {
            return false;
        }
        m_Volume.SeqReadMBPerSecond = sequential.BytesPerSecond() / kMB;
        ResultLine(m_Out, "device-read-seq-1m").Add("mb_per_s", m_Volume.SeqReadMBPerSecond, 1);
        return true;
    }

    // The peer writes about as long as a figure takes at its usual pace.
    bool MeasurePeer() {
        if (!m_Options.Peer) {
            return true;
        }
        m_Out << "peer: qemu-img bench, 4 KiB writes at depth 32 on a new qcow2 image\n" << std::flush;
        const std::string problem =
            MeasureQcow2Writes(m_Directory.Path(), kPeerWritesPerSecond * m_Options.Seconds, &m_Peer);
        if (!m_Peer.Found) {
            m_Out << "peer: qemu-img is missing (not on the PATH): no qcow2 figure\n";
            return true;
        }
        if (!problem.empty()) {
            return FailVolume("the peer: " + problem);
        }
        m_Out << "peer: " << m_Peer.Writes << " writes in " << Fixed(m_Peer.Seconds, 2) << " s\n";
        ResultLine(m_Out, "peer-qcow2-write-4k")
            .Add("blocks_per_s", m_Peer.WritesPerSecond(), 0)
            .Add("mb_per_s", m_Peer.WritesPerSecond() * kBlockSize / kMB, 1);
        return true;
    }

    bool MeasureVolumeReads(const VolumeScratchFile& file, VolumeReadOrder order, std::uint32_t bytes,
                            VolumeFigure* figure) {
        VolumeReadPlan plan;
        plan.Order = order;
        plan.TransferBytes = bytes;
        plan.Depth = Depth();
        plan.Time = std::chrono::duration<double>(Seconds());
        const std::string name = std::string(order == VolumeReadOrder::Random ? "random" : "sequential") + " " +
                                 (bytes == kBlockSize ? "4 KiB" : "1 MiB") + " reads";
        std::string method;
        m_Progress.Begin("volume " + name, "reads");
        const std::string problem = MeasureReads(file, plan, Tick(), figure, &method);
        m_Progress.End();
        if (!problem.empty()) {
            return FailVolume(problem);
        }
        m_Out << "volume: " << figure->Transfers << " " << name << " at depth " << plan.Depth << " (" << method
              << ") over " << file.Filled() / kMiB << " MiB in " << Fixed(figure->Seconds, 2) << " s\n";
        return true;
    }

    bool Open() {
        Geometry geometry;
        geometry.BlockSize = kBlockSize;
        geometry.SizeInBlocks = LuBlocks();
        const HostDevice device(m_Directory.Path(), kPrefix);
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry, false);
        p.Threads = static_cast<std::uint32_t>(m_Options.Threads);
        p.Packets = std::max(kMinPackets, kPacketsPerRequest * Depth());
        p.DDDisabled = m_Options.Dedup ? 0 : 1;
        m_Engine.emplace();
        if (m_Engine->Get() == nullptr) {
            return Fail("creating the engine object", kResultNoMemory);
        }
        const auto start = Clock::now();
        const std::uint32_t error = m_Engine->Get()->CreateEx(&p);
        if (error != 0) {
            return Fail("formatting and opening the device", error);
        }
        const double seconds = SecondsSince(start);
        return CheckOpened(seconds);
    }

    bool CheckOpened(double seconds) {
        TN_CORE_CREATE_PARAMETERS state;
        const std::uint32_t error = m_Engine->Get()->QueryEx(&state);
        if (error != 0) {
            return Fail("QueryEx", error);
        }
        if (state.ReadOnly != 0) {
            return Fail("opening the device read-write (it opened read-only)", kResultInvalidState);
        }
        if ((state.DDDisabled == 0) != m_Options.Dedup) {
            return Fail(std::string("turning deduplication ") + (m_Options.Dedup ? "on" : "off"), kResultInvalidState);
        }
        m_Out << "engine: device formatted and opened in " << Fixed(seconds, 2) << " s, " << state.Threads
              << " request workers, " << state.Packets << " packets, " << state.PageSize / kMiB << " MiB pages\n";
        return true;
    }

    bool Write() {
        BlockSource source(m_Options.Data, 0xDA7A);
        LbaPicker picker(m_Options.Pattern, LuBlocks(), Blocks(), 0x1BA5);
        const std::string name = std::string("write-") + PatternName(m_Options.Pattern) + "-" +
                                 std::to_string(m_Options.Blocks * kBlockSize / 1024) + "k";
        EnginePass pass;
        pass.Name = "write";
        pass.Write = true;
        pass.RequestBlocks = Blocks();
        pass.Prepare = [&](WindowRequest& request) {
            request.Lba = picker.Next();
            request.Blocks = Blocks();
            source.Fill(request.Buffer.data(), request.Blocks, request.Lba);
        };
        pass.Done = [this](const WindowRequest& request) { m_Written.Mark(request.Lba, request.Blocks); };
        PassResult result = RunPass(m_Engine->Get(), pass, Depth(), Seconds(), m_Progress);
        if (result.Error != 0) {
            return Fail(result.What, result.Error);
        }
        const double writeSeconds = result.Seconds;
        const auto start = Clock::now();
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        const std::uint32_t error = m_Engine->Get()->FlushLUSync(kLun, &page, 0, 0, nullptr, &timestamp);
        if (error != 0) {
            return Fail("FlushLUSync of LU 0", error);
        }
        const double flushSeconds = SecondsSince(start);
        result.Seconds += flushSeconds;
        m_Out << "engine: " << result.Blocks << " blocks written in " << Fixed(writeSeconds, 2) << " s, flush "
              << Fixed(flushSeconds, 3) << " s (LU map at page " << page << ")\n";
        ResultLine line(m_Out, "engine-" + name);
        line.Add("blocks_per_s", result.BlocksPerSecond(), 0)
            .Add("mb_per_s", result.MBPerSecond(), 1)
            .Add("ratio_to_device", Ratio(result.MBPerSecond(), m_Volume.WriteMBPerSecond), 3);
        if (m_Peer.Seconds > 0) {
            line.Add("ratio_to_peer", Ratio(result.BlocksPerSecond(), m_Peer.WritesPerSecond()), 3);
        }
        return true;
    }

    bool Read() {
        if (m_Written.Count() == 0) {
            return Fail("reading what the write run wrote (it wrote nothing)", kResultInvalidState);
        }
        if (m_Options.Data != BlockData::Unique) {
            m_Out << "engine: the reads cover " << DataName(m_Options.Data)
                  << " data: shared or zero blocks read less from the volume than distinct ones\n";
        }
        return ReadRandom() && ReadSequential();
    }

    bool ReadRandom() {
        const std::vector<std::uint64_t> lbas = m_Written.List();
        std::mt19937_64 random(0x4EAD);
        std::uniform_int_distribution<std::size_t> pick(0, lbas.size() - 1);
        EnginePass pass;
        pass.Name = "random read";
        pass.Prepare = [&](WindowRequest& request) {
            request.Lba = lbas[pick(random)];
            request.Blocks = 1;
        };
        const PassResult result = RunPass(m_Engine->Get(), pass, Depth(), Seconds(), m_Progress);
        if (result.Error != 0) {
            return Fail(result.What, result.Error);
        }
        m_Out << "engine: " << result.Blocks << " random 4 KiB reads of the " << lbas.size() << " LBAs written in "
              << Fixed(result.Seconds, 2) << " s\n";
        ResultLine(m_Out, "engine-read-rand-4k")
            .Add("blocks_per_s", result.BlocksPerSecond(), 0)
            .Add("mb_per_s", result.MBPerSecond(), 1)
            .Add("ratio_to_device", Ratio(result.BlocksPerSecond(), m_Volume.RandomReadsPerSecond), 3);
        return true;
    }

    bool ReadSequential() {
        const std::uint64_t end = m_Written.End();
        std::uint64_t next = 0;
        EnginePass pass;
        pass.Name = "sequential read";
        pass.RequestBlocks = kSeqReadBlocks;
        pass.Prepare = [&](WindowRequest& request) {
            request.Lba = next;
            request.Blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSeqReadBlocks, end - next));
            next = next + request.Blocks == end ? 0 : next + request.Blocks;
        };
        const PassResult result = RunPass(m_Engine->Get(), pass, Depth(), Seconds(), m_Progress);
        if (result.Error != 0) {
            return Fail(result.What, result.Error);
        }
        m_Out << "engine: " << result.Blocks << " blocks read in LBA order over LBAs 0.." << end - 1 << " ("
              << m_Written.Count() << " of them written) in " << Fixed(result.Seconds, 2) << " s\n";
        ResultLine(m_Out, "engine-read-seq-1m")
            .Add("mb_per_s", result.MBPerSecond(), 1)
            .Add("ratio_to_device", Ratio(result.MBPerSecond(), m_Volume.SeqReadMBPerSecond), 3);
        return true;
    }

    bool ShutDown() {
        const auto start = Clock::now();
        m_Engine.reset();
        m_Out << "engine: shut down in " << Fixed(SecondsSince(start), 2) << " s\n";
        return true;
    }

    const BenchOptions& m_Options;
    std::ostream& m_Out;
    std::ostream& m_Err;
    ProgressMeter m_Progress;
    InterruptCleanup* m_Interrupt;
    WorkDirectory m_Directory;
    std::string m_LogFile;
    VolumeFigures m_Volume;
    PeerFigure m_Peer;
    WrittenBlocks m_Written{LuBlocks()};
    // After the directory: the engine shuts down before its files go.
    std::optional<EngineObject> m_Engine;
};

}  // namespace

bool IsBenchCommand(const std::string& command) { return command == "bench"; }

int RunBenchCommand(int argc, char** argv, std::ostream& out, std::ostream& err, bool terminal) {
    BenchOptions options;
    const std::string problem = Parse(argc, argv, &options);
    if (!problem.empty()) {
        err << "StorageHost bench: " << problem << "\n"
            << "usage: " << UsageLines(kBenchUsage, "bench");
        return 2;
    }
    const std::string refusal = MakeDirectory(options.Directory, &options.MadeDirectory);
    if (!refusal.empty()) {
        err << "StorageHost bench: " << refusal << "\n";
        return 1;
    }
    options.Terminal = terminal;
    InterruptCleanup interrupt;  // before the bench's and the engine's threads
    return Bench(options, out, err, &interrupt).Run();
}

}  // namespace StorageHost
