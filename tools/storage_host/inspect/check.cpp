/*
 * Runs the engine's check mode on a device and turns its answers into a report. CheckDevice opens
 * the device at its last page, reads the log, opens and walks the maps and verifies the data
 * blocks. It stores each step's code in a CheckVerdict and stops at the first step that cannot go
 * on; steps never reached keep their ~0u default. RunCheck first reads the device root and the
 * segment files itself, then runs CheckDevice and prints one line per step. It gathers faults from
 * the root, the files, the data blocks and, for an unsound device, the engine's log, and from
 * these picks the verdict and the exit code.
 */
#include "check.h"

#include <string>
#include <vector>

#include "device_info.h"
#include "engine/core/core.h"
#include "engine_object.h"

namespace StorageHost {

namespace {

// Equals every step's default in CheckVerdict, so a step CheckDevice never reached prints as "not
// run".
constexpr std::uint32_t kNotRun = ~0u;
// The Data code meaning the device keeps no content hashes; Sound accepts it as a pass.
constexpr std::uint32_t kNoContentHashes = 50;
constexpr std::size_t kEngineErrorLines = 6;
constexpr std::size_t kDataFaultsShown = 10;  // the engine's log names every one

// Three cases: the not-run default, 0, and any other code given in words and name.
std::string Answer(std::uint32_t code) {
    return code == kNotRun ? std::string("not run") : code == 0 ? std::string("ok") : ErrorText(code);
}

// A device that does not open as one (no device, no access) was not checked.
const char* VerdictText(const CheckVerdict& verdict) {
    if (verdict.Sound()) {
        return verdict.LastPage == 0 ? "sound (nothing written yet)"
               : verdict.Data == 0   ? "sound (log, maps and every data block's content)"
                                     : "sound as far as checked (log and maps; the data blocks' contents are "
                                       "not verified: without deduplication the device keeps no content hash)";
    }
    // An open answered 0 or 13 counts as damaged; any other open code means nothing was checked.
    return verdict.Open == 0 || verdict.Open == 13 ? "damaged" : "not checked (the device does not open)";
}

std::string DataText(const CheckVerdict& verdict) {
    // Tested before the general non-zero case, so 50 is not printed as an error.
    if (verdict.Data == kNoContentHashes) {
        return "not verified (no content hashes without deduplication)";
    }
    if (verdict.Data != 0) {
        return Answer(verdict.Data);
    }
    // Data 0 with damaged blocks means the walk ran and counted mismatches. For example, 3 damaged
    // of 1000 verified prints "3 of 1000 do not match their content hash".
    if (verdict.DataDamaged != 0) {
        return std::to_string(verdict.DataDamaged) + " of " + std::to_string(verdict.DataVerified) +
               " do not match their content hash (named under Faults)";
    }
    return std::to_string(verdict.DataVerified) + " read, each matches its content hash";
}

// One line per damaged data block kept, with where it lies, and how many
// more there are.
std::vector<std::string> DataFaultLines(const CheckVerdict& verdict, const CheckTarget& target,
                                        std::uint32_t blockSize) {
    std::vector<std::string> lines;
    for (const DataBlockFault& fault : verdict.DataFaults) {
        // Slot × blockSize is the block's byte offset in its page. An empty answer (segment 0's
        // header unreadable) leaves the file out of the line.
        const std::string file =
            PageByteInFile(target.Directory, target.Prefix, fault.Page, std::uint64_t{fault.Slot} * blockSize);
        lines.push_back("data block of virtual block " + std::to_string(fault.Vlba) + " at page " +
                        std::to_string(fault.Page) + " block " + std::to_string(fault.Slot) +
                        (file.empty() ? "" : " (" + file + ")") +
                        (fault.Error == 0 ? ": its content does not match its content hash"
                                          : ": it does not read, " + ErrorText(fault.Error)));
    }
    // DataFaults holds only the faults the engine returned (CheckDevice asks for
    // kDataFaultsShown). With 25 damaged and 10 kept, this adds "and 15 more damaged data blocks".
    if (verdict.DataDamaged > verdict.DataFaults.size()) {
        lines.push_back("and " + std::to_string(verdict.DataDamaged - verdict.DataFaults.size()) +
                        " more damaged data blocks (the engine's log names each)");
    }
    return lines;
}

}  // namespace

bool CheckVerdict::Sound() const noexcept {
    const bool written = LastPage != 0;
    // A data answer of 50 passes; any other non-zero code, or any damaged block, fails.
    const bool data = (Data == 0 && DataDamaged == 0) || Data == kNoContentHashes;
    // A device with nothing written (LastPage 0) is sound once it opens and its log reads. Maps
    // and data count only after a write.
    return Open == 0 && Log == 0 && (!written || (Maps == 0 && MapsConsistent && data));
}

CheckVerdict CheckDevice(const HostDevice& device, ProgressLine* progress) {
    CheckVerdict verdict;
    EngineObject engine;
    // Without an engine object, the open's answer is set to 8 and every other step stays not run.
    if (engine.Get() == nullptr) {
        verdict.Open = 8;
        return verdict;
    }
    const auto step = [progress](const char* what) {
        if (progress != nullptr) {
            progress->Stage(what, 0, 0);
        }
    };
    CTarnixCoreBase* core = engine.Get();
    TN_CORE_CREATE_PARAMETERS p = device.Existing();
    // The engine's progress reports go to the same line as the step labels, and only when a line
    // is given.
    if (progress != nullptr) {
        p.ProgressCallback = &ProgressLine::EngineCallback;
        p.ProgressContext = progress;
    }
    step("check: opening the device at its last page");
    // On failure, every later step keeps its not-run default.
    verdict.Open = core->CreateCheck(&p, true);
    if (verdict.Open != 0) {
        return verdict;
    }
    TN_CORE_SERVICE_PARAMETERS position{};
    // If the service parameters cannot be read, LastPage stays 0 and the check ends after the log,
    // as for an empty device.
    if (core->GetServiceParameters(&position) == 0) {
        verdict.LastPage = position.LastPageIndex;
    }
    step("check: reading the log a recovery would walk");
    verdict.Log = core->ServiceCheckSpace();
    if (verdict.LastPage == 0) {
        return verdict;  // a device without log pages has no maps to walk
    }
    step("check: opening the maps");
    // The maps are opened as of the last page found above. A refusal leaves MapsConsistent false
    // and Data at not run.
    verdict.Maps = core->OpenROAtPageIndex(verdict.LastPage);
    if (verdict.Maps == 0) {
        step("check: walking the maps");
        // Both walks run, so the engine's log names everything either finds.
        const bool maps = core->InternalCheck();
        const bool chains = core->InternalCheckFull();
        verdict.MapsConsistent = maps && chains;
        step("check: reading every mapped data block against its content hash");
        // The engine object StorageHost links is the engine's own class.
        CTarnixCoreOld::TN_CORE_DATA_BLOCK_CHECK blocks;
        // kDataFaultsShown is passed as the number of named faults to keep. Verified and Damaged
        // come back as counts.
        verdict.Data =
            static_cast<CTarnixCoreOld::CTarnixCore*>(core)->VerifyDataBlocks(&blocks, kDataFaultsShown);
        verdict.DataVerified = blocks.Verified;
        verdict.DataDamaged = blocks.Damaged;
        for (const CTarnixCoreOld::TN_CORE_DATA_BLOCK_FAULT& fault : blocks.Faults) {
            verdict.DataFaults.push_back({fault.Vlba, fault.Page, fault.Slot, fault.Error});
        }
    }
    return verdict;
}

int RunCheck(const CheckTarget& target, std::ostream& out) {
    const HostDevice device(target.Directory, target.Prefix);
    // The root and the segment files as they lie, before the engine looks:
    // a damaged copy the engine silently passes over is a fault all the same.
    DeviceRoot root;
    // Its return code is not used: the fields it filled (HeaderRead, Valid, Chosen) carry what was
    // read.
    ReadDeviceRoot(device, &root);
    std::vector<std::string> faults = RootFaults(root, target.Prefix);
    // RootFaults reports nothing when both copies are valid. So with a copy chosen, any fault here
    // means one copy was damaged and the other was used.
    const bool fellBack = root.Chosen >= 0 && !faults.empty();
    const std::vector<std::string> fileFaults = SegmentFileFaults(target.Directory, target.Prefix, root);
    faults.insert(faults.end(), fileFaults.begin(), fileFaults.end());
    CheckVerdict verdict;
    {
        // The progress line lives only inside this block, which closes before the report's first
        // line is written.
        ProgressLine progress(out, target.Terminal);
        verdict = CheckDevice(device, target.Terminal ? &progress : nullptr);
    }
    out << "Check of device " << target.Prefix << " in " << target.Directory << "\n"
        << "  superblock copies      ";
    if (!root.HeaderRead) {
        out << "not read (no device header on page 1)\n";
    } else {
        for (int i = 0; i < 2; ++i) {
            out << (i == 0 ? "" : ", ") << "copy " << i + 1 << " "
                << (root.Valid[i] ? "valid (time stamp " + std::to_string(root.Timestamps[i]) + ")" : "DAMAGED");
        }
        // Chosen is 0-based, while copies are printed from 1.
        out << (root.Chosen >= 0 ? "; copy " + std::to_string(root.Chosen + 1) + " used" : "") << "\n";
    }
    out << "  open at the last page  " << Answer(verdict.Open);
    if (verdict.Open == 0) {
        out << (verdict.LastPage != 0 ? " (page " + std::to_string(verdict.LastPage) + ")" : " (nothing written)");
        out << (fellBack ? ", the page superblock copy " + std::to_string(root.Chosen + 1) + " names" : "");
    }
    out << "\n"
        << "  log pages              " << Answer(verdict.Log) << "\n"
        << "  maps opened            " << Answer(verdict.Maps) << "\n"
        << "  maps consistent        "
        << (verdict.Maps == 0 ? (verdict.MapsConsistent ? "yes" : "no") : "not run") << "\n"
        << "  data blocks            " << DataText(verdict) << "\n";
    // The header's block size turns each fault's slot into a byte offset. The resulting lines join
    // the root and file faults in one list.
    const std::vector<std::string> dataFaults = DataFaultLines(verdict, target, root.Header.BlockSize);
    faults.insert(faults.end(), dataFaults.begin(), dataFaults.end());
    // Sound needs every engine step to pass and no fault from the root, the segment files or the
    // data blocks.
    const bool sound = verdict.Sound() && faults.empty();
    // The engine's log is consulted only for an unsound device, and at most kEngineErrorLines of
    // its refusals are added.
    if (!sound && target.Log != nullptr) {
        for (const std::string& words : EngineRefusals(*target.Log, root, target.Directory, target.Prefix,
                                                                kEngineErrorLines)) {
            faults.push_back("the engine: " + words);
        }
    }
    if (!faults.empty()) {
        out << "Faults\n";
        for (const std::string& fault : faults) {
            out << "  " << fault << "\n";
        }
    }
    if (sound) {
        out << "Verdict: " << VerdictText(verdict) << "\n";
        return 0;
    }
    // The same rule as VerdictText: an open answered 0 or 13 counts as opened.
    const bool opened = verdict.Open == 0 || verdict.Open == 13;
    out << "Verdict: "
        << (!opened                         ? VerdictText(verdict)
            : verdict.Sound() && fellBack   ? "damaged (the device opens only at the state superblock copy " +
                                                std::to_string(root.Chosen + 1) +
                                                " names; the damaged copy may have named a newer one)"
                                            : std::string("damaged"))
        << "\n"
        << "What you can do: keep a copy of the device's files before anything writes to it; "
        << (verdict.Sound() && fileFaults.empty()
                ? "a read-write open serves the state checked here, without what was written after it"
                : "restore the named files from a copy if you have one; otherwise the engine refuses what it cannot "
                  "read (13) or serves the device read-only")
        << "\n";
    // Every verdict other than sound returns 1, including a device that did not open.
    return 1;
}

}  // namespace StorageHost
