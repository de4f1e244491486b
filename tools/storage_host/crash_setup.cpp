/*
 * Gives the crash commands their shared setup: a small fixed test geometry with its writable LBA
 * range, a work directory that is either given and must be empty or is made as a temporary one and
 * removed on destruction, and a parser of `<command> [DIR] --name value...` arguments. Readers
 * such as ReadPageLimit, ReadOps and ReadDedup fetch values through Arguments::Text, which marks
 * each name as asked. Unused is therefore meaningful only after every reader has run. DefragDriver
 * keeps a background thread calling InitiateDefrag until it is destroyed.
 */
#include "crash_setup.h"

#include <stdlib.h>

#include <chrono>
#include <charconv>
#include <filesystem>
#include <limits>
#include <random>
#include <string_view>

namespace StorageHost::Crash {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTestBlockSize = 4096;
constexpr std::uint32_t kTestPages = 16;               // LU 0: 16 pages' worth of blocks
// Writes stay below SizeInBlocks minus this tail (see WritableBlocks), so these blocks can be
// checked for zeros after every crash.
constexpr std::uint64_t kNeverWrittenBlocks = 64;       // the tail of LU 0
constexpr std::string_view kSegmentSuffix = ".tnspx";
// DefragDriver's thread passes kDefragPercent to InitiateDefrag once per round and sleeps
// kDefragEvery between rounds.
constexpr auto kDefragEvery = std::chrono::milliseconds(10);
constexpr std::uint32_t kDefragPercent = 80;

// True when `name` is "<prefix>_<n>.tnspx" of the test device, with n in *segment.
bool SegmentOfFile(std::string_view name, std::uint64_t* segment) {
    const std::string head = std::string(kTestPrefix) + "_";
    // The length check leaves at least one character between head and suffix; for a prefix P,
    // "P_.tnspx" fails here, while "P_12.tnspx" passes and leaves digits "12".
    if (name.size() <= head.size() + kSegmentSuffix.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - kSegmentSuffix.size()) != kSegmentSuffix) {
        return false;
    }
    const std::string_view digits = name.substr(head.size(), name.size() - head.size() - kSegmentSuffix.size());
    // Only plain decimal digits pass, so signs, spaces and letters are refused before parsing.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), *segment);
    // from_chars sets ec on overflow past the uint64 range, and the ptr test demands every digit
    // be consumed; either failure rejects the name.
    return parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
}

}  // namespace

// SegmentPastPageLimit derives segment start pages from this same geometry, so every crash command
// must use it for the numbers to agree.
Geometry TestGeometry() { return SmallGeometry(kTestBlockSize, kTestPages); }

std::uint64_t WritableBlocks(const Geometry& geometry) {
    // Clamps at 0 when the device has kNeverWrittenBlocks blocks or fewer, instead of letting the
    // unsigned subtraction wrap.
    return geometry.SizeInBlocks > kNeverWrittenBlocks ? geometry.SizeInBlocks - kNeverWrittenBlocks : 0;
}

// Files are named from kTestPrefix, the same prefix SegmentOfFile matches.
HostDevice TestDevice(const std::string& directory, std::uint32_t pageLimit) {
    return HostDevice(directory, kTestPrefix, pageLimit);
}

WorkDirectory::~WorkDirectory() {
    // Only a temporary directory is removed, and not once KeepAfterFailure set m_Keep;
    // remove_all's error is dropped because a destructor has no way to report it.
    if (m_Temporary && !m_Keep) {
        std::error_code ignored;
        fs::remove_all(m_Path, ignored);
    }
}

std::string WorkDirectory::Prepare(const std::string& given, const std::string& temporaryName) {
    if (given.empty()) {
        // mkdtemp replaces the XXXXXX in the buffer in place, so on success pattern holds the new
        // path.
        std::string pattern = TemporaryPath(temporaryName + "-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a temporary directory like " + pattern;
        }
        m_Path = pattern;
        m_Temporary = true;
        return {};
    }
    m_Path = given;
    std::error_code error;
    // create_directories also succeeds on an existing directory, so the emptiness test below is
    // what refuses a reused one.
    fs::create_directories(m_Path, error);
    if (error) {
        return "cannot make " + m_Path + ": " + error.message();
    }
    // An error from is_empty is treated like a non-empty directory, so the path is refused either
    // way.
    if (!fs::is_empty(m_Path, error) || error) {
        return m_Path + " is not an empty directory";
    }
    return {};
}

void WorkDirectory::KeepAfterFailure(std::ostream& err) {
    // A given directory is never removed, so only a temporary one needs the mark; the path is
    // printed in both cases.
    if (m_Temporary) {
        m_Keep = true;
    }
    err << "  kept for a look: " << m_Path << "\n";
}

void WorkDirectory::SendEngineLogHere() {
    const char* chosen = std::getenv("JOTLIB_LOG_FILE");
    // An empty variable counts as unset; setenv with overwrite 1 then points it at engine.log
    // inside the work directory.
    if (chosen == nullptr || *chosen == '\0') {
        ::setenv("JOTLIB_LOG_FILE", Sub("engine.log").c_str(), 1);
    }
}

// argv[1] is the command, argv[2] the directory only if it does not begin with "--", and the rest
// name/value pairs; e.g. `crash d --ops mixed --seed 7` gives Directory "d" and Values {ops:
// mixed, seed: 7}. A repeated name keeps its last value.
std::string Arguments::Parse(int argc, char** argv) {
    if (argc < 2) {
        return "a command is needed";
    }
    m_Command = argv[1];
    int i = 2;
    if (i < argc && std::string(argv[i]).rfind("--", 0) != 0) {
        m_Directory = argv[i++];
    }
    for (; i < argc; i += 2) {
        const std::string name = argv[i];
        // Only the name positions are checked, so a value may itself begin with "--"; a bare "--"
        // has no name and is refused.
        if (name.rfind("--", 0) != 0 || name.size() == 2) {
            return "unexpected argument " + name;
        }
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        m_Values[name.substr(2)] = argv[i + 1];
    }
    return {};
}

std::optional<std::string> Arguments::Text(const std::string& name) {
    // Marked even when absent, so Unused never blames an option that some reader looked for.
    m_Asked[name] = true;
    const auto found = m_Values.find(name);
    if (found == m_Values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Arguments::Number(const std::string& name, std::uint64_t* out) {
    const std::optional<std::string> text = Text(name);
    if (!text) {
        return {};
    }
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, value);
    // The digit test rules out an empty string and a leading sign, and ec catches values past
    // 2^64-1.
    if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos || parsed.ec != std::errc() ||
        parsed.ptr != end) {
        return "bad value for --" + name + ": " + *text;
    }
    *out = value;
    return {};
}

// m_Values is a std::map, so the first unasked name reported is the alphabetically first.
std::string Arguments::Unused() const {
    for (const auto& [name, value] : m_Values) {
        if (m_Asked.count(name) == 0) {
            return "unknown option --" + name;
        }
    }
    return {};
}

std::string ReadPageLimit(Arguments& args, std::uint32_t* out) {
    // *out holds the caller's default on entry; Number leaves limit unchanged when --page-limit is
    // absent.
    std::uint64_t limit = *out;
    const std::string problem = args.Number("page-limit", &limit);
    if (!problem.empty()) {
        return problem;
    }
    // 0 means no cap; any other value must lie in [kMinPageLimit, UINT32_MAX], which also keeps
    // the cast below lossless.
    if (limit != 0 && (limit < kMinPageLimit || limit > std::numeric_limits<std::uint32_t>::max())) {
        return "--page-limit must be 0 (no cap) or from " + std::to_string(kMinPageLimit) + " to " +
               std::to_string(std::numeric_limits<std::uint32_t>::max()) + " pages, not " + std::to_string(limit);
    }
    *out = static_cast<std::uint32_t>(limit);
    return {};
}

std::string PageLimitText(std::uint32_t pageLimit) {
    return pageLimit == 0 ? std::string() : ", page limit " + std::to_string(pageLimit);
}

// A segment's first page is its number times PagesPerSegment; e.g. with 4 pages per segment and a
// limit of 10, segment 3 starts at page 12 and is reported, segment 2 at page 8 is not. The first
// match in directory order is returned.
std::string SegmentPastPageLimit(const std::string& directory, std::uint32_t pageLimit) {
    if (pageLimit == 0) {
        return {};
    }
    const std::uint64_t segmentPages = TestGeometry().PagesPerSegment;
    std::error_code error;
    // The error_code overloads end the loop on a listing error instead of throwing; that error is
    // reported after the loop.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::uint64_t segment = 0;
        if (SegmentOfFile(name, &segment) && segment * segmentPages >= pageLimit) {
            return "segment file " + name + " starts at page " + std::to_string(segment * segmentPages) +
                   ", at or past the page limit " + std::to_string(pageLimit);
        }
    }
    return error ? "cannot list " + directory + ": " + error.message() : std::string();
}

std::string ReadOps(Arguments& args, Ops* out) {
    const std::optional<std::string> text = args.Text("ops");
    if (!text) {
        return {};
    }
    // Compares against OpsName, so the accepted spellings are exactly the names it prints.
    for (const Ops ops : {Ops::Writes, Ops::Mixed, Ops::Snapshots, Ops::Defrag}) {
        if (*text == OpsName(ops)) {
            *out = ops;
            return {};
        }
    }
    return "--ops must be writes, mixed, snapshots or defrag, not " + *text;
}

// Snapshots falls out of the switch to the return after it, as does any value outside the four
// enumerators.
const char* OpsName(Ops ops) {
    switch (ops) {
    case Ops::Writes: return "writes";
    case Ops::Mixed: return "mixed";
    case Ops::Defrag: return "defrag";
    case Ops::Snapshots: break;
    }
    return "snapshots";
}

std::string OpsText(Ops ops) {
    switch (ops) {
    case Ops::Writes: return {};
    case Ops::Mixed: return ", mixed operations";
    case Ops::Defrag: return ", defragmentation";
    case Ops::Snapshots: break;
    }
    return ", snapshot operations";
}

// Snapshot runs count as mixed operations too.
bool MixedOps(Ops ops) {
    return ops == Ops::Mixed || ops == Ops::Snapshots;
}

void EnableDefrag(TN_CORE_CREATE_PARAMETERS* p) {
    p->Defrag = 1;
}

DefragDriver::DefragDriver(CTarnixCoreBase* engine, bool on) {
    // With defragmentation off or no engine, no thread starts and the destructor has nothing to
    // join.
    if (!on || engine == nullptr) {
        return;
    }
    m_Thread = std::thread([this, engine] {
        // m_Stop is checked only between rounds, so stopping can wait for one InitiateDefrag call
        // plus one kDefragEvery sleep.
        while (!m_Stop.load()) {
            engine->InitiateDefrag(kDefragPercent);
            std::this_thread::sleep_for(kDefragEvery);
        }
    });
}

DefragDriver::~DefragDriver() {
    // Set before the join so the loop ends; the engine has to stay alive until this destructor
    // returns, since the thread keeps calling it until then.
    m_Stop = true;
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

std::string ReadDedup(Arguments& args, bool* dedup) {
    const std::optional<std::string> text = args.Text("dedup");
    // Only "on" or "off" are accepted; an absent option leaves *dedup at the caller's default.
    if (text && *text != "on" && *text != "off") {
        return "--dedup must be on or off, not " + *text;
    }
    if (text) {
        *dedup = *text == "on";
    }
    return {};
}

std::string DedupText(bool dedup) { return dedup ? "" : ", no deduplication"; }

std::uint64_t RandomSeed() {
    std::random_device device;
    // The first draw fills the high 32 bits and the second the low ones.
    return (std::uint64_t{device()} << 32) | device();
}

}  // namespace StorageHost::Crash
