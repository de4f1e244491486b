/*
 * Sets up what the crash commands share. It picks the test device's geometry from the operations
 * and page cap, opens the device with its optional map folder, and prepares a work directory that
 * is removed at the end only when temporary and not kept. It also builds the text fragments for a
 * command's first line, checks that no segment file starts at or past the cap, and runs a thread
 * that keeps asking the engine to defragment. WorkDirectory::Prepare must run before the other
 * WorkDirectory members, since they read the path and flags it sets.
 */
#include "crash_setup.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <filesystem>
#include <random>
#include <string_view>

namespace StorageHost::Crash {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTestBlockSize = 4096;
constexpr std::uint32_t kTestPages = 16;               // LU 0: 16 pages' worth of blocks
constexpr std::uint32_t kPoolTestPages = 4;            // shared pool: 256 blocks, one bucket
constexpr std::uint64_t kPoolVirtualEntries = 16384;
constexpr std::uint64_t kNeverWrittenBlocks = 64;       // the tail of LU 0
constexpr std::string_view kSegmentSuffix = ".tnspx";
// The driver thread calls InitiateDefrag with kDefragPercent, then sleeps this long, round after
// round until stopped.
constexpr auto kDefragEvery = std::chrono::milliseconds(10);
constexpr std::uint32_t kDefragPercent = 80;
// Low on space, LU 0 is this share of the cap's pages (its blocks then fill
// about as much of the space's slots): random one-block overwrites keep such
// a space at its low-space mark, where writers wait for room and urgent
// defragmentation tasks run back to back, yet short of where writes are
// refused (57-64% of the slots).
constexpr std::uint32_t kLowSpaceLuPercent = 40;

// True when `name` is "<prefix>_<n>.tnspx" of the test device, with n in *segment.
bool SegmentOfFile(std::string_view name, std::uint64_t* segment) {
    // The name must be longer than head plus suffix, so at least one digit remains: "dev_12.tnspx"
    // gives digits "12". Segment 0's "dev.tnsp" fails the prefix test, so it is never reported.
    const std::string head = std::string(kTestPrefix) + "_";
    if (name.size() <= head.size() + kSegmentSuffix.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - kSegmentSuffix.size()) != kSegmentSuffix) {
        return false;
    }
    const std::string_view digits = name.substr(head.size(), name.size() - head.size() - kSegmentSuffix.size());
    // This rejects signs, spaces and letters, which from_chars alone would stop at early.
    // from_chars then fails on values past 64 bits.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), *segment);
    return parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
}

}  // namespace

Geometry TestGeometry(Ops ops, std::uint32_t segmentPages, std::uint32_t pageLimit) {
    std::uint32_t luPages = ops == Ops::SharedPool ? kPoolTestPages : kTestPages;
    if (ops == Ops::LowSpace) {
        // The 64-bit product avoids overflow for large caps. At a cap of 128 pages, LU 0 gets 51
        // pages; with no cap the share is 0 and LU 0 keeps 16.
        const std::uint64_t share = std::uint64_t{pageLimit} * kLowSpaceLuPercent / 100;
        luPages = std::max(luPages, static_cast<std::uint32_t>(share));
    }
    Geometry geometry = SmallGeometry(kTestBlockSize, luPages);
    // This overrides whatever segment size SmallGeometry chose.
    geometry.PagesPerSegment = segmentPages;
    if (ops == Ops::SharedPool) {
        geometry.VirtualEntries = kPoolVirtualEntries;
    }
    return geometry;
}

std::uint64_t WritableBlocks(const Geometry& geometry) {
    // An LU of 64 blocks or fewer has nothing writable, so callers write no LBA.
    return geometry.SizeInBlocks > kNeverWrittenBlocks ? geometry.SizeInBlocks - kNeverWrittenBlocks : 0;
}

HostDevice TestDevice(const std::string& directory, std::uint32_t pageLimit, bool mapFiles, bool defrag) {
    if (!mapFiles) {
        return HostDevice(directory, kTestPrefix, pageLimit, "", defrag);
    }
    const std::string maps = directory + "/" + kMapFolder;
    std::error_code ignored;  // a missing folder fails the open, which says so
    fs::create_directories(maps, ignored);
    return HostDevice(directory, kTestPrefix, pageLimit, maps, defrag);
}

WorkDirectory::~WorkDirectory() {
    // A directory given by the caller is never removed here, even when this command made it.
    if (m_Temporary && !m_Keep) {
        std::error_code ignored;
        fs::remove_all(m_Path, ignored);
    }
}

std::string WorkDirectory::Prepare(const std::string& given, const std::string& temporaryName) {
    if (given.empty()) {
        std::string pattern = TemporaryPath(temporaryName + "-XXXXXX");
        // mkdtemp rewrites the X's in place, so on success `pattern` names the directory just
        // made.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return "cannot make a temporary directory like " + pattern;
        }
        m_Path = pattern;
        m_Temporary = true;
        return {};
    }
    m_Path = given;
    std::error_code error;
    // This is checked before create_directories, so m_Made tells whether this command made the
    // directory.
    m_Made = !fs::exists(m_Path, error);
    fs::create_directories(m_Path, error);
    if (error) {
        return "cannot make " + m_Path + ": " + error.message();
    }
    // A directory that cannot be read counts as not empty, so the command refuses it.
    if (!fs::is_empty(m_Path, error) || error) {
        return m_Path + " is not an empty directory";
    }
    return {};
}

void WorkDirectory::KeepAfterFailure(std::ostream& err) {
    // A given directory is never removed anyway, so only the message is needed for it.
    if (m_Temporary) {
        m_Keep = true;
    }
    err << "  kept for a look: " << m_Path << "\n";
}

void WorkDirectory::RemoveOnInterrupt(InterruptCleanup* interrupt) const {
    // The interrupt cleanup removes a temporary directory, or one this command made, as a whole.
    // Otherwise it takes every file inside, since the directory was empty when prepared.
    if (m_Temporary || m_Made) {
        interrupt->SetDirectory(m_Path);
        return;
    }
    const std::string path = m_Path;  // it was empty: all of it is ours
    interrupt->SetCleanup([path] { return RemoveMadeFiles(path, [](const std::string&) { return true; }, false); });
}

void WorkDirectory::SendEngineLogHere() {
    const char* chosen = std::getenv("JOTLIB_LOG_FILE");
    // An empty value counts as unset. The overwrite flag is harmless because the variable is only
    // set when absent or empty.
    if (chosen == nullptr || *chosen == '\0') {
        ::setenv("JOTLIB_LOG_FILE", Sub("engine.log").c_str(), 1);
    }
}

std::string PageLimitText(std::uint32_t pageLimit) {
    return pageLimit == 0 ? std::string() : ", page limit " + std::to_string(pageLimit);
}

std::string SegmentPagesText(std::uint32_t segmentPages) {
    return segmentPages == kTestSegmentPages ? std::string()
                                             : ", " + std::to_string(segmentPages) + " pages per segment";
}

std::string SegmentPastPageLimit(const std::string& directory, std::uint32_t pageLimit,
                                 std::uint32_t segmentPages) {
    // An uncapped space has nothing to exceed.
    if (pageLimit == 0) {
        return {};
    }
    std::error_code error;
    // The loop stops at the first listing error, which is reported only if no offending file
    // turned up before it.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::uint64_t segment = 0;
        // With 4 pages per segment and a cap of 128, "dev_32.tnspx" starts at page 128 and is
        // reported, while "dev_31.tnspx" at page 124 passes.
        if (SegmentOfFile(name, &segment) && segment * segmentPages >= pageLimit) {
            return "segment file " + name + " starts at page " + std::to_string(segment * segmentPages) +
                   ", at or past the page limit " + std::to_string(pageLimit);
        }
    }
    return error ? "cannot list " + directory + ": " + error.message() : std::string();
}

const char* OpsName(Ops ops) {
    switch (ops) {
    case Ops::Writes: return "writes";
    case Ops::Mixed: return "mixed";
    case Ops::Defrag: return "defrag";
    case Ops::LowSpace: return "low-space";
    case Ops::Fill: return "fill";
    case Ops::SharedGrow: return "shared-grow";
    case Ops::SharedPool: return "shared-pool";
    // Snapshots falls through to the return after the switch, so every enumerator yields a name.
    case Ops::Snapshots: break;
    }
    return "snapshots";
}

std::string OpsText(Ops ops) {
    switch (ops) {
    case Ops::Writes: return {};
    case Ops::Mixed: return ", mixed operations";
    case Ops::Defrag: return ", defragmentation";
    case Ops::LowSpace: return ", one-block overwrites at the low-space mark";
    case Ops::Fill: return ", filled and given room back";
    case Ops::SharedGrow: return ", shared blocks while LU 0 grows";
    case Ops::SharedPool: return ", shared blocks from a small pool";
    case Ops::Snapshots: break;
    }
    return ", snapshot operations";
}

bool MixedOps(Ops ops) {
    return ops == Ops::Mixed || ops == Ops::Snapshots || ops == Ops::Fill || ops == Ops::SharedGrow ||
           ops == Ops::SharedPool;
}

DefragDriver::DefragDriver(CTarnixCoreBase* engine, bool on) {
    // With no thread started, m_Thread stays unjoinable and the destructor only sets the flag.
    if (!on || engine == nullptr) {
        return;
    }
    // The thread reads m_Stop once per round, so it may finish one more defragment request after
    // the stop.
    m_Thread = std::thread([this, engine] {
        while (!m_Stop.load()) {
            engine->InitiateDefrag(kDefragPercent);
            std::this_thread::sleep_for(kDefragEvery);
        }
    });
}

DefragDriver::~DefragDriver() {
    // The flag is set before the join, so the join waits at most one request plus one sleep.
    m_Stop = true;
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

std::string DedupText(bool dedup) { return dedup ? "" : ", no deduplication"; }

std::string MapFilesText(bool mapFiles) { return mapFiles ? ", maps in files" : ""; }

std::string DefragText(bool defrag) { return defrag ? "" : ", no defragmentation"; }

std::uint64_t RandomSeed() {
    std::random_device device;
    // The first draw fills the upper 32 bits and the second the lower 32.
    return (std::uint64_t{device()} << 32) | device();
}

}  // namespace StorageHost::Crash
