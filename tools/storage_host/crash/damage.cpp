/*
 * Runs a damage campaign against copies of a closed device. A base copy gets a snapshot of LU 0
 * and new contents in LU 0's first blocks, and a digest of every block of LU 0 and of the snapshot
 * is recorded once. Each kind of damage then runs the given number of seeded trials: flipped or
 * cut state files, flipped dump pages or page headers, cut or deleted segment files, and, with a
 * map folder, flipped or cut map files. Each trial damages a fresh copy, opens it read-write and
 * then read-only, and checks every block read against the digests. The device in DIR stays open
 * read-only for the whole run, and the exit status is 1 only when some block read back wrong data.
 */
#include "damage.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <vector>

#include "crash_setup.h"
#include "device_files.h"
#include "engine_object.h"
#include "interrupt_cleanup.h"
#include "parse_decimal.h"
#include "storage_host.h"

namespace StorageHost {

// The usage line that UsageError appends to every argument error.
const char kDamageUsage[] =
    "       StorageHost damage DIR [--trials N] [--seed S] [--prefix NAME] [--work W] [--map-dir FOLDER]\n";

namespace {

namespace fs = std::filesystem;

// Byte offsets and sizes read from a segment file's log pages: the page-header bytes read per
// page, then the offsets of the u32 fields used below and the size of one data descriptor.
constexpr std::uint32_t kSegmentHeaderPageSize = 29;  // u32 page size in a segment file's header
constexpr std::uint32_t kPageHeaderBytes = 217;
constexpr std::uint32_t kDataDescriptorCount = 175;
// Descriptors start here; a data page's header covers them all, so a page with 3 descriptors spans
// 179 + 3 * 38 = 293 bytes, capped at one block.
constexpr std::uint32_t kDataDescriptors = 179;
constexpr std::uint32_t kDescriptorSize = 38;
// A dump page's piece starts this many blocks into the page.
constexpr std::uint32_t kDumpDataBlocks = 173;
constexpr std::uint32_t kDumpPieceBytes = 181;
// Blocks asked for in one MultiRead.
constexpr std::uint32_t kReadBatch = 32;
// An LU number that a snapshot is opened as for its reads.
constexpr std::uint32_t kSnapshotLun = 7;
// A map file: its header's fields, where its chunk table starts, the size
// of a table entry.
constexpr std::uint32_t kMapChunkSizeAt = 20;
// The chunk count read here, times kMapTableEntry from kMapTableAt, gives where the table ends.
constexpr std::uint32_t kMapChunkCountAt = 24;
constexpr std::uint32_t kMapHeaderFieldBytes = 64;
constexpr std::uint32_t kMapTableAt = 4096;
constexpr std::uint32_t kMapTableEntry = 9;

// Options of the damage command; Trials and Seed together fix every choice a campaign makes.
struct Arguments {
    std::string Directory;
    std::string Prefix = "dev";
    std::string Work;
    // Only a non-empty relative path is accepted, so the folder always lies inside whichever
    // device directory is being handled, whether the source, a copy or a trial.
    std::string MapFolder;  // non-empty: the maps live in files in this folder of the device directory
    std::uint64_t Trials = 50;
    std::uint64_t Seed = 1;
};

// Returns an empty string on success, else the problem. argv[1] is the command, argv[2] must be
// the directory, and the rest must come in name/value pairs.
std::string ParseArguments(int argc, char** argv, Arguments* args) {
    // A directory that starts with "--" is taken for a misplaced option.
    if (argc < 3 || std::string(argv[2]).rfind("--", 0) == 0) {
        return "damage needs the directory of a closed device";
    }
    args->Directory = argv[2];
    for (int i = 3; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[i + 1];
        std::uint64_t number = 0;
        if (name == "--prefix") {
            args->Prefix = value;
        } else if (name == "--work") {
            args->Work = value;
        } else if (name == "--map-dir" && !value.empty() && fs::path(value).is_relative()) {
            args->MapFolder = value;
        } else if ((name == "--trials" || name == "--seed") && ParseDecimal(value, &number)) {
            (name == "--trials" ? args->Trials : args->Seed) = number;
        } else {
            return "bad option " + name + " " + value;
        }
    }
    // Zero trials is refused, since each kind would then print only empty tallies.
    return args->Trials == 0 ? "--trials must be at least 1" : "";
}

// A seeded 64-bit generator, so that a trial's damage can be reproduced from the seed alone.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_State(seed) {}
    std::uint64_t Next() {
        // The state advances by a fixed odd constant, and the two multiply-xorshift rounds after
        // it mix that state into the output.
        std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, bound); bound > 0.
    std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }

private:
    std::uint64_t m_State;
};

// A 64-bit digest of one block used to compare reads with the reference. It folds in one 8-byte
// word at a time, so bytes past the last whole word of `size` do not enter it.
std::uint64_t BlockDigest(const std::uint8_t* block, std::uint32_t size) {
    std::uint64_t digest = 0xCBF29CE484222325ull;
    for (std::uint32_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, block + i, 8);
        digest = (digest ^ word) * 0x100000001B3ull;
        digest ^= digest >> 29;
    }
    return digest;
}

// Reads up to `size` bytes at `offset`; the result is shortened to what was actually read, so a
// short or missing file yields fewer bytes, possibly none.
std::vector<std::uint8_t> ReadFile(const fs::path& path, std::uint64_t offset, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// Each chosen byte is XORed with a value from 1 to 255, so every flip changes the byte. An offset
// chosen twice is flipped twice, with independent values.
void FlipBytes(const fs::path& path, const std::vector<std::uint64_t>& offsets, Random& random) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const std::uint64_t offset : offsets) {
        char byte = 0;
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(&byte, 1);
        // 1 + Below(255) lies in [1, 255]; a zero mask would leave the byte as it was.
        byte = static_cast<char>(byte ^ static_cast<char>(1 + random.Below(255)));
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(&byte, 1);
    }
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// State files are picked by suffix only; any other file of the device is never a target of the
// state kinds.
bool IsStateFile(const std::string& name) {
    return EndsWith(name, ".tnlumap") || EndsWith(name, ".tnvmap") || EndsWith(name, ".tnssmap");
}

bool IsSegmentFile(const std::string& name) { return EndsWith(name, ".tnsp") || EndsWith(name, ".tnspx"); }

bool IsMapFile(const std::string& name) { return EndsWith(name, ".tnmap"); }

// Lists the regular files of `directory` whose names `take` accepts. Sorting them makes an index
// drawn from Random pick the same file for the same seed, because directory order is unspecified.
std::vector<fs::path> FilesWhere(const fs::path& directory, const std::function<bool(const std::string&)>& take) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file() && take(entry.path().filename().string())) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A log page found in a segment file: where its bytes lie and which of
// them are its header (with a data page's descriptors) or its dump piece.
struct FoundPage {
    fs::path File;
    std::uint64_t Offset = 0;
    std::uint32_t HeaderBytes = 0;
    std::uint64_t PieceStart = 0;  // dump pages: byte of the piece within the page
    std::uint32_t PieceBytes = 0;
    bool Dump = false;
};

std::uint32_t LoadLe32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Walks every segment file page by page. The page size comes from the file's 64-byte header, and
// the first page, which holds that header, is skipped. Each page whose first 8 bytes name one of
// four known page kinds is kept, with the byte ranges that FlipPage may damage.
std::vector<FoundPage> FindLogPages(const fs::path& directory, std::uint32_t blockSize) {
    std::vector<FoundPage> pages;
    for (const fs::path& file : FilesWhere(directory, IsSegmentFile)) {
        const std::vector<std::uint8_t> head = ReadFile(file, 0, 64);
        // A file too short for its header is skipped; so is one whose page size reads as 0,
        // through the loop's condition.
        if (head.size() < 64) {
            continue;
        }
        const std::uint64_t pageSize = LoadLe32(head.data() + kSegmentHeaderPageSize);
        const std::uint64_t size = fs::file_size(file);
        // Only pages whose whole header lies in the file are visited; a partial last page is
        // ignored.
        for (std::uint64_t offset = pageSize; pageSize != 0 && offset + kPageHeaderBytes <= size; offset += pageSize) {
            const std::vector<std::uint8_t> header = ReadFile(file, offset, kPageHeaderBytes);
            const std::string cookie(reinterpret_cast<const char*>(header.data()), 8);
            FoundPage page{file, offset, kPageHeaderBytes, 0, 0, false};
            if (cookie == std::string("TnMapPg\0", 8)) {
                page.Dump = true;
                // The piece's start is a block count. With 4096-byte blocks, a field of 2 puts the
                // piece 8192 bytes into the page.
                page.PieceStart = std::uint64_t{LoadLe32(header.data() + kDumpDataBlocks)} * blockSize;
                page.PieceBytes = LoadLe32(header.data() + kDumpPieceBytes);
                // A piece that would run past the page gets no bytes, so flips on that page stay
                // in its header.
                if (page.PieceStart + page.PieceBytes > pageSize) {
                    page.PieceBytes = 0;
                }
            } else if (cookie == "TnDataPg") {
                const std::uint64_t count = LoadLe32(header.data() + kDataDescriptorCount);
                page.HeaderBytes = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(kDataDescriptors + count * kDescriptorSize, blockSize));
            } else if (cookie != "TnPgMpPg" && cookie != "TnHashDB") {
                continue;
            }
            pages.push_back(page);
        }
    }
    return pages;
}

// What was read from a device: a digest per block, per LU and snapshot.
struct Target {
    std::string Name;
    std::optional<std::uint32_t> Lun;          // an LU
    std::optional<std::uint32_t> SnapshotUid;  // or a snapshot, read as a snapshot LU
    std::vector<std::uint64_t> Digests;
};

// Compare-mode results: blocks that matched, blocks that differed, and failed block reads counted
// by their status code.
struct ReadTally {
    std::uint64_t Right = 0;
    std::uint64_t Wrong = 0;
    std::map<std::uint32_t, std::uint64_t> Failed;  // by code
};

// Reads `blocks` blocks of `lun` from 0; `visit(lba, status, digest)`.
void ReadLU(CTarnixCoreBase* core, std::uint32_t lun, std::uint64_t blocks, std::uint32_t blockSize,
            const std::function<void(std::uint64_t, std::uint32_t, std::uint64_t)>& visit) {
    std::vector<std::uint8_t> buffer(std::size_t{kReadBatch} * blockSize);
    // A device of 70 blocks is read as batches of 32, 32 and 6 blocks.
    for (std::uint64_t lba = 0; lba < blocks; lba += kReadBatch) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBatch, blocks - lba));
        std::uint32_t status = core->MultiRead(lun, lba, buffer.data(), count);
        if (status == 0) {
            for (std::uint32_t b = 0; b < count; ++b) {
                visit(lba + b, 0, BlockDigest(buffer.data() + std::size_t{b} * blockSize, blockSize));
            }
            continue;
        }
        // When a batch fails, each of its blocks is read alone, so only the blocks that fail are
        // counted as failures. A failed block is visited with digest 0.
        for (std::uint32_t b = 0; b < count; ++b) {  // which of them fail
            status = core->MultiRead(lun, lba + b, buffer.data(), 1);
            visit(lba + b, status, status == 0 ? BlockDigest(buffer.data(), blockSize) : 0);
        }
    }
}

// Reads every target; with `reference` null records the digests, else
// compares with them.
std::uint32_t ReadTargets(CTarnixCoreBase* core, std::vector<Target>* targets, std::uint32_t blockSize,
                          ReadTally* tally) {
    // With a null tally, each target's size is queried and its digests are recorded, and the first
    // error stops the reading and is returned. With a tally, the recorded digest count sets how
    // many blocks are read, every failure is counted, and the result is always 0.
    for (Target& target : *targets) {
        // A snapshot opens as an LU of a free number of our choosing.
        std::uint32_t lun = target.Lun.value_or(kSnapshotLun);
        if (target.SnapshotUid) {
            const std::uint32_t error = core->OpenSnapshotLUByUID(*target.SnapshotUid, &lun);
            if (error != 0) {
                if (tally == nullptr) {
                    return error;
                }
                // A snapshot that does not open counts all its recorded blocks as failed with the
                // open's code.
                tally->Failed[error] += target.Digests.size();
                continue;
            }
        }
        const std::uint64_t blocks = tally == nullptr ? 0 : target.Digests.size();
        std::uint64_t size = blocks;
        if (tally == nullptr) {
            std::uint32_t ignoredBlockSize = 0;
            std::uint64_t mapped = 0, id = 0;
            const std::uint32_t error = core->Query(lun, &ignoredBlockSize, &size, &mapped, &id);
            if (error != 0) {
                return error;
            }
            target.Digests.assign(size, 0);
        }
        ReadLU(core, lun, size, blockSize, [&](std::uint64_t lba, std::uint32_t status, std::uint64_t digest) {
            if (tally == nullptr) {
                target.Digests[lba] = digest;
            } else if (status != 0) {
                ++tally->Failed[status];
            } else if (digest == target.Digests[lba]) {
                ++tally->Right;
            } else {
                ++tally->Wrong;
            }
        });
        // The snapshot LU is closed so the next snapshot target can reuse the same LU number.
        if (target.SnapshotUid) {
            core->CloseSnapshotLU(lun);
        }
    }
    return 0;
}

// The device's files, and those of its map folder when it has one.
void CopyDevice(const fs::path& from, const fs::path& to, const std::string& mapFolder) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const fs::path& file : FilesWhere(from, [](const std::string&) { return true; })) {
        fs::copy_file(file, to / file.filename());
    }
    if (!mapFolder.empty()) {
        fs::create_directories(to / mapFolder);
        if (fs::is_directory(from / mapFolder)) {
            for (const fs::path& file : FilesWhere(from / mapFolder, [](const std::string&) { return true; })) {
                fs::copy_file(file, to / mapFolder / file.filename());
            }
        }
    }
}

// The outcomes of one damage kind in one open mode. Each trial increments Trials and exactly one
// of the other counters; read_only is counted on top of the outcome of any open that succeeded.
struct KindTally {
    std::uint64_t Trials = 0;
    std::uint64_t Correct = 0;
    std::uint64_t Refused13 = 0;
    std::map<std::uint32_t, std::uint64_t> RefusedOther;
    std::uint64_t ReadOnly = 0;
    // Reads13 and ReadsOther count opens whose reads failed but returned no wrong data.
    std::uint64_t Reads13 = 0;  // opened, some reads failed with 13, none wrong
    std::map<std::uint32_t, std::uint64_t> ReadsOther;
    std::uint64_t Wrong = 0;
};

using Damage = std::function<std::string(const fs::path& device, Random& random)>;

// Draws 1 to 16 offsets with `pick`; duplicates are possible.
std::vector<std::uint64_t> RandomOffsets(Random& random, const std::function<std::uint64_t()>& pick) {
    std::vector<std::uint64_t> offsets(1 + random.Below(16));
    for (std::uint64_t& offset : offsets) {
        offset = pick();
    }
    return offsets;
}

class Campaign {
public:
    Campaign(const Arguments& args, std::ostream& out, std::ostream& err) : m_Args(args), m_Out(out), m_Err(err) {}

    // Returns 0 when no open in any mode read wrong data. Refused opens and failed reads are
    // tallied but do not fail the run.
    int Run() {
        if (!Prepare()) {
            return 1;
        }
        std::vector<std::pair<const char*, Damage>> kinds = {
            {"state-bytes", [&](const fs::path& d, Random& r) { return FlipStateFile(d, r); }},
            {"state-cut", [&](const fs::path& d, Random& r) { return CutStateFile(d, r); }},
            {"dump-bytes", [&](const fs::path& d, Random& r) { return FlipPage(d, r, true); }},
            {"header-bytes", [&](const fs::path& d, Random& r) { return FlipPage(d, r, false); }},
            {"segment-cut", [&](const fs::path& d, Random& r) { return CutSegment(d, r, false); }},
            {"segment-delete", [&](const fs::path& d, Random& r) { return CutSegment(d, r, true); }},
        };
        // The map kinds are added only when the maps live in files.
        if (!m_Args.MapFolder.empty()) {
            kinds.insert(kinds.end(), {
                {"map-header", [&](const fs::path& d, Random& r) { return FlipMapFile(d, r, MapPart::Header); }},
                {"map-table", [&](const fs::path& d, Random& r) { return FlipMapFile(d, r, MapPart::Table); }},
                {"map-chunks", [&](const fs::path& d, Random& r) { return FlipMapFile(d, r, MapPart::Chunks); }},
                {"map-cut", [&](const fs::path& d, Random& r) { return CutMapFile(d, r); }},
            });
        }
        std::uint64_t trials = 0, wrong = 0;
        std::uint64_t kindIndex = 0;
        for (const auto& [name, damage] : kinds) {
            KindTally writable;
            KindTally readOnly;
            for (std::uint64_t t = 0; t < m_Args.Trials; ++t) {
                // Each trial gets its own generator. With seed 1, kind index 2 and trial 3 the
                // seed is 1000003 + 15838 + 3 = 1015844, so a single trial can be replayed without
                // running the ones before it.
                Random random(m_Args.Seed * 1000003 + kindIndex * 7919 + t);
                Trial(name, damage, random, &writable, &readOnly);
            }
            Print(name, "read-write", writable);
            Print(name, "read-only", readOnly);
            // The total counts each trial once, although each trial opens the copy twice; wrong
            // data from either open is summed.
            trials += writable.Trials;
            wrong += writable.Wrong + readOnly.Wrong;
            ++kindIndex;
        }
        m_Out << "RESULT damage trials=" << trials << " wrong=" << wrong << "\n";
        return wrong == 0 ? 0 : 1;
    }

    fs::path Work() const { return m_Work; }

private:
    // The base device (with a snapshot) and the digests of its blocks.
    bool Prepare() {
        // Run by RunDamageCommand, the work directory is always the prepared one, because
        // args.Work is set before the campaign starts.
        m_Work = m_Args.Work.empty() ? fs::temp_directory_path() / ("tn-damage-" + std::to_string(::getpid()))
                                     : fs::path(m_Args.Work);
        fs::create_directories(m_Work);
        ::setenv("JOTLIB_LOG_FILE", (m_Work / "engine.log").c_str(), 1);
        Copy(m_Args.Directory, m_Work / "base");
        // LU 0's Query supplies the block size used for every later read and digest.
        std::uint32_t error = WithEngine(m_Work / "base", [&](CTarnixCoreBase* core, bool) {
            std::uint64_t size = 0, mapped = 0, id = 0;
            std::uint32_t result = core->Query(0, &m_BlockSize, &size, &mapped, &id);
            std::uint32_t uid = 0;
            if (result == 0) {
                result = core->CreateSnapshot(0, "damage", 6, nullptr, 0, &uid);
            }
            // The LU's first blocks now differ from the snapshot's.
            std::vector<std::uint8_t> data(std::size_t{64} * m_BlockSize);
            for (std::size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<std::uint8_t>(i * 131 + 17);
            }
            if (result == 0) {
                // Writes at most 64 blocks, and fewer when LU 0 is smaller.
                result = core->MultiWrite(0, 0, data.data(), static_cast<std::uint32_t>(std::min<std::uint64_t>(64, size)));
            }
            // Both targets are pushed even when an earlier step failed; the error is then reported
            // below and the campaign stops.
            m_Targets.push_back(Target{"LU 0", 0, std::nullopt, {}});
            m_Targets.push_back(Target{"snapshot " + std::to_string(uid), std::nullopt, uid, {}});
            return result;
        });
        if (error == 0) {
            // The digests are read from a throwaway copy, so base stays as its own close left it
            // and every trial starts from exactly those files.
            Copy(m_Work / "base", m_Work / "reference");
            error = WithEngine(m_Work / "reference", [&](CTarnixCoreBase* core, bool) {
                return ReadTargets(core, &m_Targets, m_BlockSize, nullptr);
            });
        }
        if (error != 0) {
            m_Err << "StorageHost damage: preparing the device of " << m_Args.Directory
                  << " failed: " << ErrorName(error) << " (" << error << ")\n";
            return false;
        }
        fs::remove_all(m_Work / "reference");
        m_Out << "Damage campaign on " << m_Args.Directory << " (copies in " << m_Work.string() << "): "
              << m_Args.Trials << " trials per kind, seed " << m_Args.Seed << "\n";
        for (const Target& target : m_Targets) {
            m_Out << "  " << target.Name << ": " << target.Digests.size() << " blocks\n";
        }
        return true;
    }

    // Opens the device in `directory`, runs `body` and closes it; the open's
    // failure, else the body's.
    std::uint32_t WithEngine(const fs::path& directory,
                             const std::function<std::uint32_t(CTarnixCoreBase*, bool readOnly)>& body,
                             bool askReadOnly = false) {
        // The map folder is resolved inside `directory`, so each copy opens its own maps.
        const std::string maps = m_Args.MapFolder.empty() ? "" : (directory / m_Args.MapFolder).string();
        const HostDevice device(directory.string(), m_Args.Prefix, 0, maps);
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        p.ReadOnly = askReadOnly ? 1 : 0;
        EngineObject engine;
        if (engine.Get() == nullptr) {
            // 8 is returned when no engine object could be made.
            return 8;
        }
        const std::uint32_t error = engine.Get()->CreateEx(&p);
        // The body is told the device is read-only when that was asked or when the engine reports
        // it opened read-only.
        return error != 0 ? error : body(engine.Get(), p.ReadOnly != 0 || engine.Get()->GetReadonlyState());
    }

    // One open of the damaged copy in "trial" and the reads after it.
    struct Outcome {
        std::uint32_t Open = 0;
        bool ReadOnly = false;
        ReadTally Reads;
        // Wrong data, or an answer other than 13.
        bool NeedsStudy() const {
            // A refusal with 13 alone, or read failures with only code 13, does not need study;
            // wrong data, any other code, or a mix that includes another code does.
            return Reads.Wrong != 0 || (Open != 0 && Open != 13) ||
                   (!Reads.Failed.empty() && !(Reads.Failed.size() == 1 && Reads.Failed.count(13) != 0));
        }
    };

    Outcome OpenAndRead(bool askReadOnly) {
        Outcome outcome;
        // The targets are copied so the recorded digests in m_Targets are compared against and
        // never overwritten.
        std::vector<Target> targets = m_Targets;
        outcome.Open = WithEngine(
            m_Work / "trial",
            [&](CTarnixCoreBase* core, bool readOnly) {
                outcome.ReadOnly = readOnly;
                return ReadTargets(core, &targets, m_BlockSize, &outcome.Reads);
            },
            askReadOnly);
        return outcome;
    }

    // Checked in this order: refusal with 13, refusal with another code, wrong data, reads failed
    // only with 13, reads failed with other codes, correct. The returned text is the trial's line
    // for that open.
    static std::string Count(const Outcome& o, KindTally* tally) {
        ++tally->Trials;
        if (o.Open == 13) {
            ++tally->Refused13;
            return "refused 13";
        }
        if (o.Open != 0) {
            ++tally->RefusedOther[o.Open];
            return "refused " + std::to_string(o.Open);
        }
        tally->ReadOnly += o.ReadOnly ? 1 : 0;
        const std::string mode = o.ReadOnly ? " (read-only)" : "";
        const ReadTally& reads = o.Reads;
        if (reads.Wrong != 0) {
            ++tally->Wrong;
            return "WRONG DATA for " + std::to_string(reads.Wrong) + " blocks" + mode;
        }
        if (reads.Failed.count(13) != 0 && reads.Failed.size() == 1) {
            ++tally->Reads13;
            return std::to_string(reads.Failed.at(13)) + " reads refused 13" + mode;
        }
        if (!reads.Failed.empty()) {
            // Reports a code other than 13: the highest code, unless that is 13, in which case the
            // lowest. Failures {5, 13} report 5, and {13, 20} report 20.
            const std::uint32_t code =
                reads.Failed.rbegin()->first == 13 ? reads.Failed.begin()->first : reads.Failed.rbegin()->first;
            ++tally->ReadsOther[code];
            return "reads failed with " + std::to_string(code) + mode;
        }
        ++tally->Correct;
        return "correct" + mode;
    }

    // The damage, then the open the host asks for read-write and, on the
    // same damaged copy, the one it asks for read-only.
    void Trial(const char* kind, const Damage& damage, Random& random, KindTally* writable, KindTally* readOnly) {
        const fs::path device = m_Work / "trial";
        // Every trial starts from a fresh copy of base, so damage never accumulates across trials.
        Copy(m_Work / "base", device);
        const std::string what = damage(device, random);
        // The damaged copy as the opens found it, kept when the trial needs study.
        Copy(device, m_Work / "damaged");
        const Outcome first = OpenAndRead(false);
        // Restoring the damaged files makes the read-only open face the same damage as the
        // read-write one.
        Copy(m_Work / "damaged", device);
        const Outcome second = OpenAndRead(true);
        m_Out << "  " << kind << ": " << what << " -> " << Count(first, writable) << "; asked read-only: "
              << Count(second, readOnly) << "\n";
        if (first.NeedsStudy() || second.NeedsStudy()) {
            // writable->Trials was already incremented by Count, so kept copies are numbered from
            // 1 within each kind.
            KeepForStudy(kind, writable->Trials);
        }
    }

    void KeepForStudy(const char* kind, std::uint64_t trial) {
        const fs::path kept = m_Work / ("kept-" + std::string(kind) + "-" + std::to_string(trial));
        fs::remove_all(kept);
        // The damaged copy is moved away rather than copied, so the next trial's Copy starts a
        // fresh "damaged" directory.
        fs::rename(m_Work / "damaged", kept);
    }

    static std::string Describe(const fs::path& file, const std::vector<std::uint64_t>& offsets) {
        std::string text = file.filename().string() + " bytes";
        for (const std::uint64_t offset : offsets) {
            text += " " + std::to_string(offset);
        }
        return text;
    }

    std::string FlipStateFile(const fs::path& device, Random& random) {
        const std::vector<fs::path> files = FilesWhere(device, IsStateFile);
        if (files.empty()) {
            return "no state file";
        }
        // The flipped offsets lie anywhere in the chosen state file.
        const fs::path file = files[random.Below(files.size())];
        const std::uint64_t size = fs::file_size(file);
        const std::vector<std::uint64_t> offsets = RandomOffsets(random, [&] { return random.Below(size); });
        FlipBytes(file, offsets, random);
        return Describe(file, offsets);
    }

    std::string CutStateFile(const fs::path& device, Random& random) {
        const std::vector<fs::path> files = FilesWhere(device, IsStateFile);
        if (files.empty()) {
            return "no state file";
        }
        const fs::path file = files[random.Below(files.size())];
        // One trial in three deletes the file; the rest truncate it to a random length shorter
        // than its current size, from 0 upward.
        if (random.Below(3) == 0) {
            fs::remove(file);
            return file.filename().string() + " deleted";
        }
        const std::uint64_t size = random.Below(fs::file_size(file));
        fs::resize_file(file, size);
        return file.filename().string() + " cut to " + std::to_string(size);
    }

    void Copy(const fs::path& from, const fs::path& to) const { CopyDevice(from, to, m_Args.MapFolder); }

    enum class MapPart { Header, Table, Chunks };

    // 1 to 16 bytes flipped in a map file's header fields, its chunk table
    // or its chunks (the file's geometry read from its header).
    std::string FlipMapFile(const fs::path& device, Random& random, MapPart part) {
        const std::vector<fs::path> files = FilesWhere(device / m_Args.MapFolder, IsMapFile);
        if (files.empty()) {
            return "no map file";
        }
        const fs::path file = files[random.Below(files.size())];
        const std::uint64_t size = fs::file_size(file);
        const std::vector<std::uint8_t> head = ReadFile(file, 0, kMapHeaderFieldBytes);
        if (head.size() < kMapHeaderFieldBytes) {
            return file.filename().string() + " has no header";
        }
        // A chunk size that reads as 0 is treated as 1, so the rounding below never divides by
        // zero.
        const std::uint64_t chunkSize = std::max<std::uint32_t>(LoadLe32(head.data() + kMapChunkSizeAt), 1);
        const std::uint64_t tableEnd = kMapTableAt + std::uint64_t{kMapTableEntry} * LoadLe32(head.data() + kMapChunkCountAt);
        // Chunks start at the table's end rounded up to a whole chunk. With chunk size 4096 and
        // 100 entries the table ends at 4096 + 900 = 4996, so chunks start at 8192.
        const std::uint64_t chunks = (tableEnd + chunkSize - 1) / chunkSize * chunkSize;
        std::uint64_t from = 0, to = kMapHeaderFieldBytes;
        if (part == MapPart::Table) {
            from = kMapTableAt;
            // The table part is clipped to the file's size; the header part is always the first
            // kMapHeaderFieldBytes bytes.
            to = std::min(tableEnd, size);
        } else if (part == MapPart::Chunks) {
            from = chunks;
            to = size;
        }
        // A file too short to reach the chosen part is left undamaged, and the trial still opens
        // the copy.
        if (from >= to) {
            return file.filename().string() + " has no such part";
        }
        const std::vector<std::uint64_t> offsets =
            RandomOffsets(random, [&] { return from + random.Below(to - from); });
        FlipBytes(file, offsets, random);
        return Describe(file, offsets);
    }

    std::string CutMapFile(const fs::path& device, Random& random) {
        const std::vector<fs::path> files = FilesWhere(device / m_Args.MapFolder, IsMapFile);
        if (files.empty()) {
            return "no map file";
        }
        const fs::path file = files[random.Below(files.size())];
        // As with state files: delete one time in three, otherwise truncate to a random shorter
        // length.
        if (random.Below(3) == 0) {
            fs::remove(file);
            return file.filename().string() + " deleted";
        }
        const std::uint64_t full = fs::file_size(file);
        const std::uint64_t size = random.Below(full);
        fs::resize_file(file, size);
        return file.filename().string() + " cut from " + std::to_string(full) + " to " + std::to_string(size);
    }

    std::string FlipPage(const fs::path& device, Random& random, bool dump) {
        // Only pages of the requested kind remain: dump pages for "dump-bytes", and all other
        // known kinds for "header-bytes".
        std::vector<FoundPage> pages = FindLogPages(device, m_BlockSize);
        pages.erase(std::remove_if(pages.begin(), pages.end(), [&](const FoundPage& p) { return p.Dump != dump; }),
                    pages.end());
        if (pages.empty()) {
            return "no such page";
        }
        const FoundPage& page = pages[random.Below(pages.size())];
        const std::vector<std::uint64_t> offsets = RandomOffsets(random, [&] {
            // On a page with a piece, each offset falls in the piece or in the header with even
            // odds; otherwise it always falls in the header bytes.
            const bool inPiece = page.PieceBytes != 0 && random.Below(2) == 0;
            return page.Offset + (inPiece ? page.PieceStart + random.Below(page.PieceBytes)
                                          : random.Below(page.HeaderBytes));
        });
        FlipBytes(page.File, offsets, random);
        return Describe(page.File, offsets) + (dump ? " (dump page)" : " (page header)");
    }

    std::string CutSegment(const fs::path& device, Random& random, bool remove) {
        const std::vector<fs::path> files = FilesWhere(device, IsSegmentFile);
        const fs::path file = files[random.Below(files.size())];
        if (remove) {
            fs::remove(file);
            return file.filename().string() + " deleted";
        }
        const std::uint64_t full = fs::file_size(file);
        std::uint64_t size = 0;
        // Three cuts are equally likely: to empty, to half the file rounded down to a multiple of
        // 4096 (10000 bytes gives 4096), or to a random shorter length.
        switch (random.Below(3)) {
            case 0:
                break;
            case 1:
                size = full / 2 / 4096 * 4096;
                break;
            default:
                size = random.Below(full);
                break;
        }
        fs::resize_file(file, size);
        return file.filename().string() + " cut from " + std::to_string(full) + " to " + std::to_string(size);
    }

    void Print(const char* kind, const char* asked, const KindTally& t) {
        // Formats a code tally as "code:count" pairs joined by commas, in ascending code order
        // ({13: 2, 20: 1} gives "13:2,20:1"), or "0" when empty.
        const auto codes = [](const std::map<std::uint32_t, std::uint64_t>& byCode) {
            std::string text;
            for (const auto& [code, count] : byCode) {
                text += (text.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
            }
            return text.empty() ? std::string("0") : text;
        };
        // The kind and mode are left-aligned in fixed-width columns so that the KIND lines line
        // up.
        m_Out << "KIND " << std::left << std::setw(15) << kind << " asked=" << std::setw(10) << asked
              << " trials=" << t.Trials << " correct=" << t.Correct
              << " refused13=" << t.Refused13 << " refused_other=" << codes(t.RefusedOther)
              << " read_only=" << t.ReadOnly << " reads13=" << t.Reads13 << " reads_other=" << codes(t.ReadsOther)
              << " wrong=" << t.Wrong << "\n";
    }

    // A reference to the caller's arguments; RunDamageCommand keeps them alive for the campaign's
    // whole life.
    const Arguments& m_Args;
    std::ostream& m_Out;
    std::ostream& m_Err;
    fs::path m_Work;
    // Filled by the Query in Prepare, and used by every read, digest and page walk afterwards.
    std::uint32_t m_BlockSize = 0;
    std::vector<Target> m_Targets;
};

}  // namespace

bool IsDamageCommand(const std::string& command) { return command == "damage"; }

namespace {

// The device in DIR held open read-only while the campaign runs: a device
// another process has open is refused rather than copied while it changes,
// and none can take it while its copies are made.
class HeldDevice {
public:
    // 0 when held; else the open's code.
    std::uint32_t Hold(const Arguments& args) {
        // The map folder is resolved inside DIR, as WithEngine does for each copy.
        const std::string maps = args.MapFolder.empty() ? "" : (fs::path(args.Directory) / args.MapFolder).string();
        m_Device.emplace(args.Directory, args.Prefix, 0, maps);
        TN_CORE_CREATE_PARAMETERS p = m_Device->Existing();
        p.ReadOnly = 1;
        if (m_Engine.Get() == nullptr) {
            return 8;
        }
        return m_Engine.Get()->CreateEx(&p);
    }

private:
    // Declared before m_Engine, so members are destroyed in reverse order and the device outlives
    // the engine.
    std::optional<HostDevice> m_Device;  // the record points into it while the engine opens
    EngineObject m_Engine;
};

std::string UsageError(const std::string& problem) {
    return "StorageHost damage: " + problem + "\nusage: " + UsageLines(kDamageUsage, "damage");
}

}  // namespace

// Exits with 2 on bad arguments, 1 when the device is missing, does not open read-only, or the
// campaign fails or stops, else with the campaign's status.
int RunDamageCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    Arguments args;
    const std::string problem = ParseArguments(argc, argv, &args);
    if (!problem.empty()) {
        err << UsageError(problem);
        return 2;
    }
    // The device files are checked to exist before any work directory is made.
    const std::string missing = ExistingDeviceProblem(args.Directory, args.Prefix);
    if (!missing.empty()) {
        err << "StorageHost damage: " << missing << "\n";
        return 1;
    }
    InterruptCleanup interrupt;  // before the engine's threads
    Crash::WorkDirectory work;
    const std::string refusal = work.Prepare(args.Work, "tn-damage");
    if (!refusal.empty()) {
        err << "StorageHost damage: " << refusal << "\n";
        return 1;
    }
    work.RemoveOnInterrupt(&interrupt);
    ::setenv("JOTLIB_LOG_FILE", work.Sub("engine.log").c_str(), 1);
    HeldDevice held;
    const std::uint32_t open = held.Hold(args);
    // Nothing is copied until the read-only open succeeds, so a device that another process has
    // open ends the command here.
    if (open != 0) {
        err << "StorageHost damage: the device " << args.Prefix << " in " << args.Directory
            << " does not open read-only: " << ErrorText(open)
            << "\n  damage needs a closed device that opens (close the program that has it open, or run check)\n";
        return 1;
    }
    args.Work = work.Path();
    // Copying a large device and reading it all takes a while before the
    // first trial: say so at once.
    out << "StorageHost damage: copying the device in " << args.Directory << " to " << work.Path()
        << " and reading every block of it\n"
        << std::flush;
    Campaign campaign(args, out, err);
    int status = 1;
    try {
        status = campaign.Run();
    } catch (const std::exception& failure) {
        err << "StorageHost damage: stopped: " << failure.what() << "\n";
        return 1;  // its copies go with the work directory
    }
    if (status != 0) {
        // After a failure the work directory with its kept copies stays for study.
        work.KeepAfterFailure(err);
    }
    return status;
}

}  // namespace StorageHost
