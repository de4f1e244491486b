// `StorageHost check DIR`: the engine's check mode on the device in DIR. The
// device is opened read-only in the service state at the last page its
// superblock names, the log a recovery would walk is read page by page,
// the maps are opened as of that page and walked, and every step's answer
// is printed with the verdict. Where the device keeps each data block's
// content hash (deduplication on), every mapped data block is read and
// compared with it; without deduplication the verdict says that the blocks'
// contents were not verified. Nothing on the device changes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine_log.h"
#include "progress_line.h"
#include "storage_host.h"

namespace StorageHost {

// A data block that did not read or whose content does not match its
// content hash: its virtual block, its page and block slot in the page, and
// the read's code (0: it read but does not match).
struct DataBlockFault {
    std::uint64_t Vlba = 0;
    std::uint32_t Page = 0;
    std::uint32_t Slot = 0;
    std::uint32_t Error = 0;
};

// What each step of a check answered.
struct CheckVerdict {
    std::uint32_t Open = ~0u;      // CreateCheck at the last page written
    std::uint32_t LastPage = 0;    // that page; 0: nothing written yet
    std::uint32_t Log = ~0u;       // ServiceCheckSpace
    std::uint32_t Maps = ~0u;      // OpenROAtPageIndex at the last page
    bool MapsConsistent = false;   // InternalCheck and InternalCheckFull
    std::uint32_t Data = ~0u;      // VerifyDataBlocks; 50: no content hashes kept
    std::uint64_t DataVerified = 0;
    std::uint64_t DataDamaged = 0;
    std::vector<DataBlockFault> DataFaults;  // the first of the damaged ones

    bool Sound() const noexcept;
};

// `progress` (may be null) shows each step as it starts and the engine's
// progress reports within it.
CheckVerdict CheckDevice(const HostDevice& device, ProgressLine* progress = nullptr);

// What a check is given: the device, where it lies, and the engine's log,
// whose error lines name what a refused step met.
struct CheckTarget {
    std::string Directory;
    std::string Prefix;
    const EngineLog* Log = nullptr;
    bool Terminal = false;  // the console shows progress while the check runs
};

// Checks the device and prints the steps, every fault it met (the file, the
// offset and what is wrong), every fallback it took, what the user can do,
// and the verdict: 0 for a sound device, 1 for a damaged one (one whose
// superblock had to fall back on its other copy included) or a failed step.
int RunCheck(const CheckTarget& target, std::ostream& out);

}  // namespace StorageHost
