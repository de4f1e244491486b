// `StorageHost check DIR`: the engine's check mode on the device in DIR. The
// device is opened read-only in the service state at the last page its
// superblock names, the log a recovery would walk is read page by page,
// the maps are opened as of that page and walked, and every step's answer
// is printed with the verdict. Nothing on the device changes.
#pragma once

#include <cstdint>
#include <ostream>

#include "storage_host.h"

namespace StorageHost {

// What each step of a check answered.
struct CheckVerdict {
    std::uint32_t Open = ~0u;      // CreateCheck at the last page written
    std::uint32_t LastPage = 0;    // that page; 0: nothing written yet
    std::uint32_t Log = ~0u;       // ServiceCheckSpace
    std::uint32_t Maps = ~0u;      // OpenROAtPageIndex at the last page
    bool MapsConsistent = false;   // InternalCheck and InternalCheckFull

    bool Sound() const noexcept;
};

CheckVerdict CheckDevice(const HostDevice& device);

// Checks the device and prints the steps and the verdict: 0 for a sound
// device, 1 for a damaged one or a failed step.
int RunCheck(const HostDevice& device, const std::string& name, std::ostream& out);

}  // namespace StorageHost
