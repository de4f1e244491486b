// Opening a device after a crash and judging its LUs, their snapshots and
// every block of them against the crash oracle.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "crash_oracle.h"
#include "storage_host.h"
#include "tarnix_core.h"

namespace StorageHost::Crash {

struct CheckReport {
    // Non-zero: the device did not open fully and read-write with its LUs
    // as they were; OpenProblem says what.
    std::uint32_t OpenError = 0;
    std::string OpenProblem;
    std::uint64_t Blocks = 0;  // judged
    std::uint64_t Lost = 0;
    std::uint64_t Corrupt = 0;
    std::uint64_t Snapshots = 0;  // judged, each read as a snapshot LU
    // Snapshot lists the oracle does not allow, and snapshots that could
    // not be opened, sized or closed as snapshot LUs.
    std::uint64_t SnapshotMismatches = 0;
    std::vector<std::string> Problems;  // the first few blocks that failed

    bool Opened() const { return OpenError == 0; }
    bool Passed() const { return Opened() && Lost == 0 && Corrupt == 0 && SnapshotMismatches == 0; }
};

// 0 when `core` opened read-write; its block size in *blockSize, its LUs in
// *lus (by LUN). Else the code, with what is wrong in *problem.
std::uint32_t OpenedState(CTarnixCoreBase* core, std::uint32_t* blockSize, std::vector<LuSize>* lus,
                          std::string* problem);

// 0 when the device `core` opened is what the checks of LU 0 alone need:
// read-write, LU 0 of `blocks` blocks (its block size in *blockSize). Else
// the code, with what is wrong in *problem.
std::uint32_t CheckOpened(CTarnixCoreBase* core, std::uint64_t blocks, std::uint32_t* blockSize,
                          std::string* problem);

// Reads blocks [0, blocks) of LU `lun` through `core` and judges each
// against `lu`. `observed` gets each LBA's key, zeros for what is not a
// whole test block.
CheckReport CheckLu(CTarnixCoreBase* core, std::uint32_t blockSize, std::uint32_t lun, std::uint64_t blocks,
                    const CrashOracle& lu, std::vector<ContentKey>* observed);

// The same for LU 0, as many blocks as the oracle has.
CheckReport CheckBlocks(CTarnixCoreBase* core, std::uint32_t blockSize, const CrashOracle& oracle,
                        std::vector<ContentKey>* observed);

// The snapshots of the LUs `lus` (snapshot LUs left out) as `core` lists
// them, each LU's oldest first. 0, else the code with what failed in
// *problem.
std::uint32_t ListSnapshots(CTarnixCoreBase* core, const std::vector<LuSize>& lus, std::vector<SnapshotSeen>* out,
                            std::string* problem);

// Judges the snapshot list `present` against the oracle, then opens every
// snapshot of it the oracle knows as a snapshot LU and judges its size and
// every block against the snapshot's keys.
CheckReport CheckSnapshots(CTarnixCoreBase* core, std::uint32_t blockSize, const std::vector<SnapshotSeen>& present,
                           const DeviceOracle& oracle);

// Opens the device fully (`rebuildMaps`: with its maps rebuilt from the
// log), checks its LUs, their snapshots and all their blocks, and closes the
// device cleanly. When everything passed, what was
// read becomes the oracle's durable state: the clean close keeps it.
CheckReport CheckDevice(const HostDevice& device, bool rebuildMaps, DeviceOracle* oracle);

// "checked N blocks: ok" (or how many were lost and corrupt; with the
// snapshots judged when there were any), then the blocks that failed, each
// line after `indent`.
void PrintCheckReport(std::ostream& out, const CheckReport& report, const std::string& indent);

}  // namespace StorageHost::Crash
