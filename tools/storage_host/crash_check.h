// Opening a device after a crash and judging every block of LU 0 against the
// crash oracle.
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
    // Non-zero: the device did not open fully and read-write with LU 0 as it
    // was; OpenProblem says what.
    std::uint32_t OpenError = 0;
    std::string OpenProblem;
    std::uint64_t Blocks = 0;  // judged
    std::uint64_t Lost = 0;
    std::uint64_t Corrupt = 0;
    std::vector<std::string> Problems;  // the first few blocks that failed

    bool Opened() const { return OpenError == 0; }
    bool Passed() const { return Opened() && Lost == 0 && Corrupt == 0; }
};

// 0 when the device `core` opened is what the checks need: read-write, LU 0
// of `blocks` blocks (its block size in *blockSize). Else the code, with
// what is wrong in *problem.
std::uint32_t CheckOpened(CTarnixCoreBase* core, std::uint64_t blocks, std::uint32_t* blockSize,
                          std::string* problem);

// Reads LU 0 through `core` (blocks of `blockSize`, as many as the oracle
// has) and judges each block. `observed` gets each LBA's generation, 0 for
// zeros and for what is not a whole test block.
CheckReport CheckBlocks(CTarnixCoreBase* core, std::uint32_t blockSize, const CrashOracle& oracle,
                        std::vector<std::uint64_t>* observed);

// Opens the device fully, checks LU 0 and closes the device cleanly. When
// every block passed, what was read becomes the oracle's durable state: the
// clean close keeps it.
CheckReport CheckDevice(const HostDevice& device, CrashOracle* oracle);

// "checked N blocks: ok" (or how many were lost and corrupt), then the
// blocks that failed, each line after `indent`.
void PrintCheckReport(std::ostream& out, const CheckReport& report, const std::string& indent);

}  // namespace StorageHost::Crash
