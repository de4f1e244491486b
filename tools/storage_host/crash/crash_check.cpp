/*
 * Checks a crashed device against what a DeviceOracle expects it to hold. CheckDevice opens the
 * engine on the existing device, optionally rebuilding maps, and confirms through OpenedState that
 * it came up writable. It then lets the oracle judge the LU list, lists snapshots, and reads every
 * block of every LU and of every snapshot the oracle knows, classifying each block and asking the
 * oracle for a verdict. Reads go through ReadEach in runs of 64 blocks, and per-LU and
 * per-snapshot reports are summed into one CheckReport whose problem texts are capped while its
 * counts are not. Only a passing check hands the observed content keys and snapshot list to the
 * oracle's Settle, after the engine is closed.
 */
#include "crash_check.h"

#include <algorithm>
#include <map>
#include <span>

#include "crash_setup.h"
#include "engine_object.h"

namespace StorageHost::Crash {

namespace {

// Longer runs mean fewer MultiRead calls; a failed request marks all of its blocks corrupt, so
// this is also how many blocks one read error can cost.
constexpr std::uint32_t kReadBlocks = 64;  // per request
// Size of the buffer handed to GetLUList, so at most this many LUs are listed.
constexpr std::uint32_t kMostLus = 256;    // a device's LU table
// Only the first problems are kept as text; the counts in a report keep growing past this.
constexpr std::size_t kProblemsKept = 8;
// Result codes for problems found here rather than reported by the engine.
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;
constexpr std::uint32_t kMostSnapshotsListed = 1024;  // per LU, far above what the writer keeps
constexpr std::uint32_t kAnyFreeLun = 0xFFFFFFFF;     // OpenSnapshotLUByUID picks the highest free slot

void Note(CheckReport* report, std::string problem) {
    if (report->Problems.size() < kProblemsKept) {
        report->Problems.push_back(std::move(problem));
    }
}

// "LBA 7" of LU 0, "LU 1 LBA 7" of another.
std::string Where(std::uint32_t lun, std::uint64_t lba) {
    return (lun == 0 ? std::string() : "LU " + std::to_string(lun) + " ") + "LBA " + std::to_string(lba);
}

void Judge(std::uint32_t lun, std::uint64_t lba, std::span<const std::uint8_t> block, const CrashOracle& lu,
           CheckReport* report, ContentKey* observed) {
    // The observed key is stored whatever the verdict, so Settle later sees what each block
    // actually held.
    const Content content = Classify(block);
    *observed = KeyOf(content);
    const Verdict verdict = lu.Check(lba, content);
    ++report->Blocks;
    if (verdict == Verdict::Ok) {
        return;
    }
    // Any verdict other than Ok and Lost counts as corrupt.
    ++(verdict == Verdict::Lost ? report->Lost : report->Corrupt);
    Note(report, Where(lun, lba) + " " + VerdictName(verdict) + ": holds " + Describe(content) + ", expected " +
                     lu.Expected(lba));
}

// Counts are summed in full; problem texts from `report` follow those already in `into` only up to
// the shared cap.
void Merge(CheckReport* into, const CheckReport& report) {
    into->Blocks += report.Blocks;
    into->Lost += report.Lost;
    into->Corrupt += report.Corrupt;
    into->Snapshots += report.Snapshots;
    into->SnapshotMismatches += report.SnapshotMismatches;
    for (const std::string& problem : report.Problems) {
        Note(into, problem);
    }
}

// Reads blocks [0, blocks) of `lun` and hands each to `judge` (LBA, block);
// a block that cannot be read is corrupt.
template <class Judge>
void ReadEach(CTarnixCoreBase* core, std::uint32_t blockSize, std::uint32_t lun, std::uint64_t blocks,
              const std::string& where, CheckReport* report, Judge&& judge) {
    // One buffer sized for the longest run, reused for every request.
    std::vector<std::uint8_t> buffer(std::size_t{kReadBlocks} * blockSize);
    for (std::uint64_t lba = 0; lba < blocks; lba += kReadBlocks) {
        // The last run is shorter: 130 blocks are read as 64, 64 and 2.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBlocks, blocks - lba));
        const std::uint32_t error = core->MultiRead(lun, lba, buffer.data(), count);
        if (error != 0) {
            // Blocks that cannot be read after a crash are as bad as damaged ones.
            report->Blocks += count;
            report->Corrupt += count;
            Note(report, "reading " + where + "LBA " + std::to_string(lba) + ".." + std::to_string(lba + count - 1) +
                             " failed: " + ErrorName(error));
            // Moves on to the next run rather than stopping, so one unreadable range does not hide
            // the rest; the judge never sees these blocks, so in CheckLu their observed keys stay
            // default.
            continue;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            // Each block is a view into the shared buffer, valid only until the next MultiRead.
            judge(lba + i, std::span<const std::uint8_t>(buffer.data() + std::size_t{i} * blockSize, blockSize));
        }
    }
}

void Mismatch(CheckReport* report, std::string problem) {
    ++report->SnapshotMismatches;
    Note(report, std::move(problem));
}

// "snapshot 12 (UID 40) of LU 1 "
std::string SnapshotWhere(const SnapshotSeen& snapshot) {
    return "snapshot " + std::to_string(snapshot.Serial) + " (UID " + std::to_string(snapshot.Uid) + ") of LU " +
           std::to_string(snapshot.Lun) + " ";
}

// Opens `snapshot` as a snapshot LU, judges its size and blocks, closes it.
void CheckSnapshot(CTarnixCoreBase* core, std::uint32_t blockSize, const SnapshotSeen& snapshot,
                   const DeviceOracle& oracle, CheckReport* report) {
    const std::string where = SnapshotWhere(snapshot);
    // Dereferenced without a check: CheckSnapshots only calls this for snapshots whose keys the
    // oracle has.
    const std::vector<ContentKey>& keys = *oracle.SnapshotKeys(snapshot.Serial);
    // In and out: on success lun holds the number the snapshot opened as, which the Query, the
    // reads and the close below use.
    std::uint32_t lun = kAnyFreeLun;
    if (const std::uint32_t error = core->OpenSnapshotLUByUID(snapshot.Uid, &lun); error != 0) {
        // A snapshot that does not open counts as a mismatch, not as a checked snapshot.
        return Mismatch(report, where + "does not open as a snapshot LU: " + ErrorName(error));
    }
    ++report->Snapshots;
    std::uint32_t blockBytes = 0;
    std::uint64_t blocks = 0;
    std::uint64_t mapped = 0;
    std::uint64_t luId = 0;
    // A failed Query leaves blocks at 0, so no block is read; a size that disagrees with the
    // oracle reads only the blocks both sides have, e.g. 100 reported against 96 expected reads
    // 96.
    if (const std::uint32_t error = core->Query(lun, &blockBytes, &blocks, &mapped, &luId); error != 0) {
        Mismatch(report, where + "as LU " + std::to_string(lun) + ": Query failed: " + ErrorName(error));
    } else if (blocks != keys.size()) {
        Mismatch(report, where + "has " + std::to_string(blocks) + " blocks, " + std::to_string(keys.size()) +
                             " expected");
    }
    ReadEach(core, blockSize, lun, std::min<std::uint64_t>(blocks, keys.size()), where, report,
             [&](std::uint64_t lba, std::span<const std::uint8_t> block) {
                 const Content content = Classify(block);
                 const Verdict verdict = oracle.CheckSnapshot(snapshot.Serial, lba, content);
                 ++report->Blocks;
                 if (verdict != Verdict::Ok) {
                     ++(verdict == Verdict::Lost ? report->Lost : report->Corrupt);
                     Note(report, where + "LBA " + std::to_string(lba) + " " + VerdictName(verdict) + ": holds " +
                                      Describe(content) + ", expected " + oracle.SnapshotExpected(snapshot.Serial, lba));
                 }
             });
    // Reached on every path after a successful open, so the snapshot's LU slot is released whether
    // or not its blocks matched.
    if (const std::uint32_t error = core->CloseSnapshotLU(lun); error != 0) {
        Mismatch(report, where + "as LU " + std::to_string(lun) + " does not close: " + ErrorName(error));
    }
}

// Checks every LU the device lists (which the oracle allowed) into `report`.
void CheckLus(CTarnixCoreBase* core, std::uint32_t blockSize, const std::vector<LuSize>& lus,
              const DeviceOracle& oracle, CheckReport* report,
              std::map<std::uint32_t, std::vector<ContentKey>>* observed) {
    for (const LuSize& lu : lus) {
        // Find is dereferenced unchecked; CheckDevice only gets here after the oracle's JudgeLus
        // accepted this LU list. Each LU gets its own entry in `observed`, created on first use.
        Merge(report, CheckLu(core, blockSize, lu.Lun, lu.Blocks, *oracle.Find(lu.Lun), &(*observed)[lu.Lun]));
    }
}

}  // namespace

// A read-only device is reported as a failure with the invalid-state code, and blockSize and the
// LU list are filled only after the state query succeeded.
std::uint32_t OpenedState(CTarnixCoreBase* core, std::uint32_t* blockSize, std::vector<LuSize>* lus,
                          std::string* problem) {
    TN_CORE_CREATE_PARAMETERS state;
    std::uint32_t error = core->QueryEx(&state);
    if (error != 0) {
        *problem = "QueryEx failed";
        return error;
    }
    // An open whose recovery could not write its checkpoint switches the
    // device to read-only after the stored flag was read: ask for both.
    if (state.ReadOnly != 0 || core->GetReadonlyState()) {
        *problem = "the device opened read-only";
        return kResultInvalidState;
    }
    *blockSize = state.BlockSize;
    // At most kMostLus entries are fetched; `count` gives how many were filled.
    std::vector<TN_CORE_LU_LIST_ENTRY> entries(kMostLus);
    std::uint32_t count = 0;
    error = core->GetLUList(entries.data(), kMostLus, &count);
    if (error != 0) {
        *problem = "GetLUList failed";
        return error;
    }
    // Cleared only after both engine calls succeeded, so a failure leaves `lus` as the caller
    // passed it.
    lus->clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        lus->push_back({entries[i].Lun, entries[i].SizeInBlocks});
    }
    return 0;
}

// Succeeds only when the device opened writable and LU 0 exists with exactly `blocks` blocks;
// blockSize is already set when the LU 0 test fails.
std::uint32_t CheckOpened(CTarnixCoreBase* core, std::uint64_t blocks, std::uint32_t* blockSize,
                          std::string* problem) {
    std::vector<LuSize> lus;
    const std::uint32_t error = OpenedState(core, blockSize, &lus, problem);
    if (error != 0) {
        return error;
    }
    const auto lu0 = std::find_if(lus.begin(), lus.end(), [](const LuSize& lu) { return lu.Lun == 0; });
    if (lu0 == lus.end()) {
        *problem = "LU 0 is missing";
        return kResultInvalidData;
    }
    if (lu0->Blocks != blocks) {
        *problem = "LU 0 has " + std::to_string(lu0->Blocks) + " blocks, " + std::to_string(blocks) + " expected";
        return kResultInvalidData;
    }
    return 0;
}

CheckReport CheckLu(CTarnixCoreBase* core, std::uint32_t blockSize, std::uint32_t lun, std::uint64_t blocks,
                    const CrashOracle& lu, std::vector<ContentKey>* observed) {
    CheckReport report;
    // Every LBA starts with a default key; blocks in a run that fails to read keep it.
    observed->assign(blocks, ContentKey{});
    ReadEach(core, blockSize, lun, blocks, lun == 0 ? std::string() : "LU " + std::to_string(lun) + " ", &report,
             [&](std::uint64_t lba, std::span<const std::uint8_t> block) {
                 Judge(lun, lba, block, lu, &report, &(*observed)[lba]);
             });
    return report;
}

std::uint32_t ListSnapshots(CTarnixCoreBase* core, const std::vector<LuSize>& lus, std::vector<SnapshotSeen>* out,
                            std::string* problem) {
    // Cleared first; after a failure, the entries of LUs listed before it remain.
    out->clear();
    std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries(kMostSnapshotsListed);
    for (const LuSize& lu : lus) {
        std::uint32_t written = 0;
        std::uint32_t error = core->GetSnapshotList(lu.Lun, entries.data(), kMostSnapshotsListed, 1, &written);
        std::uint32_t count = 0;
        if (error == 0) {
            error = core->GetNumberOfSnapshots(lu.Lun, &count);
        }
        if (error != 0) {
            *problem = "listing the snapshots of LU " + std::to_string(lu.Lun) + " failed";
            return error;
        }
        // The count includes the LU's current state.
        if (count != written + 1 || written > kMostSnapshotsListed) {
            *problem = "LU " + std::to_string(lu.Lun) + " counts " + std::to_string(count) + " snapshots but lists " +
                       std::to_string(written);
            return kResultInvalidData;
        }
        // Reached only when the engine counts exactly one more than it listed, e.g. 3 listed
        // snapshots with a count of 4. Each snapshot's serial comes from its user ID bytes.
        for (std::uint32_t i = 0; i < written; ++i) {
            out->push_back({lu.Lun, entries[i].Uid,
                            SnapshotSerial(std::span<const std::uint8_t, kSnapshotUserIdBytes>(entries[i].UserId))});
        }
    }
    return 0;
}

CheckReport CheckSnapshots(CTarnixCoreBase* core, std::uint32_t blockSize, const std::vector<SnapshotSeen>& present,
                           const DeviceOracle& oracle) {
    CheckReport report;
    // Disagreement over which snapshots are present counts as one mismatch; snapshots the oracle
    // has no keys for are neither opened nor read.
    if (const std::string problem = oracle.JudgeSnapshots(present); !problem.empty()) {
        Mismatch(&report, problem);
    }
    for (const SnapshotSeen& snapshot : present) {
        if (oracle.SnapshotKeys(snapshot.Serial) != nullptr) {
            CheckSnapshot(core, blockSize, snapshot, oracle, &report);
        }
    }
    return report;
}

CheckReport CheckBlocks(CTarnixCoreBase* core, std::uint32_t blockSize, const CrashOracle& oracle,
                        std::vector<ContentKey>* observed) {
    // LU 0 only, sized by the oracle rather than by the device.
    return CheckLu(core, blockSize, 0, oracle.Blocks(), oracle, observed);
}

// `oracle` is changed only through Settle, and only when the whole check passed.
CheckReport CheckDevice(const HostDevice& device, bool rebuildMaps, DeviceOracle* oracle) {
    CheckReport report;
    std::map<std::uint32_t, std::vector<ContentKey>> observed;
    std::vector<SnapshotSeen> snapshots;
    {
        // Scoped so the engine is closed before Settle runs and before the report is returned.
        EngineObject engine;
        if (engine.Get() == nullptr) {
            report.OpenError = kResultNoMemory;
            report.OpenProblem = "creating the engine object failed";
            return report;
        }
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        // Opens the existing device, with the map rebuild requested or not as the caller asks.
        p.RebuildMaps = rebuildMaps ? 1 : 0;
        std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            report.OpenError = error;
            report.OpenProblem = "CreateEx failed";
            return report;
        }
        std::uint32_t blockSize = 0;
        std::vector<LuSize> lus;
        // OpenProblem first receives OpenedState's text, then the oracle's verdict on the LU list,
        // which is empty when the oracle accepts it; a non-empty verdict becomes the invalid-data
        // code.
        error = OpenedState(engine.Get(), &blockSize, &lus, &report.OpenProblem);
        if (error == 0) {
            report.OpenProblem = oracle->JudgeLus(lus);
            error = report.OpenProblem.empty() ? 0 : kResultInvalidData;
        }
        if (error == 0) {
            error = ListSnapshots(engine.Get(), lus, &snapshots, &report.OpenProblem);
        }
        // Any failed step sets OpenError and returns before any block is read, leaving the counts
        // at zero.
        if (error != 0) {
            report.OpenError = error;
            return report;
        }
        // LU reports are merged before the snapshot report, so LU problems come first under the
        // problem cap.
        CheckLus(engine.Get(), blockSize, lus, *oracle, &report, &observed);
        Merge(&report, CheckSnapshots(engine.Get(), blockSize, snapshots, *oracle));
    }
    if (report.Passed()) {
        oracle->Settle(observed, snapshots);
    }
    return report;
}

void PrintCheckReport(std::ostream& out, const CheckReport& report, const std::string& indent) {
    // One summary line, then each kept problem indented two more spaces; the lost and corrupt
    // counts appear only when Passed() is false, and snapshot figures only when nonzero.
    out << indent << "checked " << report.Blocks << " blocks"
        << (report.Snapshots != 0 ? " (" + std::to_string(report.Snapshots) + " snapshots among them)" : "") << ": "
        << (report.Passed() ? "ok"
                            : std::to_string(report.Lost) + " lost, " + std::to_string(report.Corrupt) + " corrupt" +
                                  (report.SnapshotMismatches != 0
                                       ? ", " + std::to_string(report.SnapshotMismatches) + " snapshot mismatches"
                                       : ""))
        << "\n";
    for (const std::string& problem : report.Problems) {
        out << indent << "  " << problem << "\n";
    }
}

}  // namespace StorageHost::Crash
