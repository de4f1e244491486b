/*
 * Opens a device again and compares every block of every LU it lists against an oracle, counting
 * lost and corrupt blocks into a CheckReport. CheckDevice opens the device, reads its block size
 * and LU list through OpenedState, and lets the oracle judge that list. It then has CheckLu read
 * each LU in runs and pass each block to Judge, which classifies the block and asks that LU's
 * oracle for a verdict. Per-LU reports are merged, keeping only the first few problem texts. Only
 * a passing report, taken after the engine object's scope has closed, lets the oracle Settle on
 * the contents seen.
 */
#include "crash_check.h"

#include <algorithm>
#include <map>
#include <span>

#include "engine_object.h"

namespace StorageHost::Crash {

namespace {

// Each MultiRead asks for up to this many blocks; CheckLu sizes its buffer to this many times the
// block size.
constexpr std::uint32_t kReadBlocks = 64;  // per request
// GetLUList is given room for this many entries.
constexpr std::uint32_t kMostLus = 256;    // a device's LU table
constexpr std::size_t kProblemsKept = 8;
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;

// Problems past the first kProblemsKept are dropped, but the callers' counts still include them.
void Note(CheckReport* report, std::string problem) {
    if (report->Problems.size() < kProblemsKept) {
        report->Problems.push_back(std::move(problem));
    }
}

// "LBA 7" of LU 0, "LU 1 LBA 7" of another.
std::string Where(std::uint32_t lun, std::uint64_t lba) {
    return (lun == 0 ? std::string() : "LU " + std::to_string(lun) + " ") + "LBA " + std::to_string(lba);
}

// The observed key is recorded before the verdict, whatever it is, so Settle later sees every
// block that was read.
void Judge(std::uint32_t lun, std::uint64_t lba, std::span<const std::uint8_t> block, const CrashOracle& lu,
           CheckReport* report, ContentKey* observed) {
    const Content content = Classify(block);
    *observed = KeyOf(content);
    const Verdict verdict = lu.Check(lba, content);
    ++report->Blocks;
    if (verdict == Verdict::Ok) {
        return;
    }
    // Any verdict other than Ok or Lost counts as corrupt.
    ++(verdict == Verdict::Lost ? report->Lost : report->Corrupt);
    Note(report, Where(lun, lba) + " " + VerdictName(verdict) + ": holds " + Describe(content) + ", expected " +
                     lu.Expected(lba));
}

void Merge(CheckReport* into, const CheckReport& report) {
    into->Blocks += report.Blocks;
    into->Lost += report.Lost;
    into->Corrupt += report.Corrupt;
    for (const std::string& problem : report.Problems) {
        Note(into, problem);
    }
}

// Checks every LU the device lists (which the oracle allowed) into `report`.
void CheckLus(CTarnixCoreBase* core, std::uint32_t blockSize, const std::vector<LuSize>& lus,
              const DeviceOracle& oracle, CheckReport* report,
              std::map<std::uint32_t, std::vector<ContentKey>>* observed) {
    // Relies on JudgeLus having accepted this list, so Find has an entry for each listed LU;
    // operator[] creates that LU's observed vector.
    for (const LuSize& lu : lus) {
        Merge(report, CheckLu(core, blockSize, lu.Lun, lu.Blocks, *oracle.Find(lu.Lun), &(*observed)[lu.Lun]));
    }
}

}  // namespace

std::uint32_t OpenedState(CTarnixCoreBase* core, std::uint32_t* blockSize, std::vector<LuSize>* lus,
                          std::string* problem) {
    TN_CORE_CREATE_PARAMETERS state;
    std::uint32_t error = core->QueryEx(&state);
    if (error != 0) {
        *problem = "QueryEx failed";
        return error;
    }
    // A read-only open fails the check instead of being read.
    if (state.ReadOnly != 0) {
        *problem = "the device opened read-only";
        return kResultInvalidState;
    }
    *blockSize = state.BlockSize;
    std::vector<TN_CORE_LU_LIST_ENTRY> entries(kMostLus);
    std::uint32_t count = 0;
    error = core->GetLUList(entries.data(), kMostLus, &count);
    if (error != 0) {
        *problem = "GetLUList failed";
        return error;
    }
    // Cleared so the list holds only this query's first count entries.
    lus->clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        lus->push_back({entries[i].Lun, entries[i].SizeInBlocks});
    }
    return 0;
}

std::uint32_t CheckOpened(CTarnixCoreBase* core, std::uint64_t blocks, std::uint32_t* blockSize,
                          std::string* problem) {
    std::vector<LuSize> lus;
    const std::uint32_t error = OpenedState(core, blockSize, &lus, problem);
    if (error != 0) {
        return error;
    }
    // LU 0 must be listed and have exactly the expected block count; either failure returns
    // kResultInvalidData.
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
    // Every slot starts as an empty key, and blocks whose read fails keep it.
    observed->assign(blocks, ContentKey{});
    std::vector<std::uint8_t> buffer(std::size_t{kReadBlocks} * blockSize);
    for (std::uint64_t lba = 0; lba < blocks; lba += kReadBlocks) {
        // Example: with 150 blocks the reads cover 0..63, 64..127 and 128..149, the last asking
        // for 22 blocks.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBlocks, blocks - lba));
        const std::uint32_t error = core->MultiRead(lun, lba, buffer.data(), count);
        if (error != 0) {
            // Blocks that cannot be read after a crash are as bad as damaged ones.
            report.Blocks += count;
            report.Corrupt += count;
            // On LU 0 this reads, for example, "reading LBA 128..149 failed".
            Note(&report, "reading " + Where(lun, lba) + ".." + std::to_string(lba + count - 1) +
                              " failed: " + ErrorName(error));
            continue;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::span<const std::uint8_t> block(buffer.data() + std::size_t{i} * blockSize, blockSize);
            Judge(lun, lba + i, block, lu, &report, &(*observed)[lba + i]);
        }
    }
    return report;
}

CheckReport CheckBlocks(CTarnixCoreBase* core, std::uint32_t blockSize, const CrashOracle& oracle,
                        std::vector<ContentKey>* observed) {
    // Checks LU 0 alone, sized by the oracle rather than by the device's LU list.
    return CheckLu(core, blockSize, 0, oracle.Blocks(), oracle, observed);
}

CheckReport CheckDevice(const HostDevice& device, DeviceOracle* oracle) {
    CheckReport report;
    std::map<std::uint32_t, std::vector<ContentKey>> observed;
    {
        EngineObject engine;
        if (engine.Get() == nullptr) {
            report.OpenError = kResultNoMemory;
            report.OpenProblem = "creating the engine object failed";
            return report;
        }
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            report.OpenError = error;
            report.OpenProblem = "CreateEx failed";
            return report;
        }
        std::uint32_t blockSize = 0;
        std::vector<LuSize> lus;
        error = OpenedState(engine.Get(), &blockSize, &lus, &report.OpenProblem);
        if (error == 0) {
            // Any text from JudgeLus means the LU layout was refused, and it becomes the open
            // problem with kResultInvalidData.
            report.OpenProblem = oracle->JudgeLus(lus);
            error = report.OpenProblem.empty() ? 0 : kResultInvalidData;
        }
        if (error != 0) {
            report.OpenError = error;
            return report;
        }
        CheckLus(engine.Get(), blockSize, lus, *oracle, &report, &observed);
    }
    // A report that did not pass leaves the oracle's expectation unchanged.
    if (report.Passed()) {
        oracle->Settle(observed);
    }
    return report;
}

void PrintCheckReport(std::ostream& out, const CheckReport& report, const std::string& indent) {
    out << indent << "checked " << report.Blocks << " blocks: "
        << (report.Passed() ? "ok"
                            : std::to_string(report.Lost) + " lost, " + std::to_string(report.Corrupt) + " corrupt")
        << "\n";
    for (const std::string& problem : report.Problems) {
        out << indent << "  " << problem << "\n";
    }
}

}  // namespace StorageHost::Crash
