// What `StorageHost info` shows of a device: its header, both superblock
// copies (and which one an open uses) and the LU list, read from page 1 and
// the list's page with the engine's own readers, the page space opened
// read-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "engine/core/format/device_header.h"
#include "engine/core/format/list_blocks.h"
#include "storage_host.h"

namespace StorageHost {

struct DeviceRoot {
    CTarnixCoreOld::TN_CORE_DEVICE_HEADER Header;
    bool Valid[2] = {false, false};
    std::uint64_t Timestamps[2] = {0, 0};
    int Chosen = -1;  // the copy an open uses (without UseOtherSuperblock)
    CTarnixCoreOld::TN_CORE_SUPERBLOCK Superblock;  // of the chosen copy (version 10 layout)
    CTarnixCoreOld::TN_CORE_SUPERBLOCK_V9 SuperblockV9;  // of the chosen copy (version 9 layout)
    std::vector<CTarnixCoreOld::TN_CORE_LU_LIST_RECORD> LUs;
};

// 13 when page 1 is not a device's root or no superblock copy is valid; the
// page space's codes otherwise.
std::uint32_t ReadDeviceRoot(const HostDevice& device, DeviceRoot* out);

void PrintDeviceRoot(const DeviceRoot& root, std::ostream& out);

}  // namespace StorageHost
