// What `StorageHost info` shows of a device: its header, both superblock
// copies (and which one an open uses) and the LU list, read from page 1 and
// the list's page with the engine's own readers, the page space opened
// read-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/format/device_header.h"
#include "engine/core/format/list_blocks.h"
#include "engine_log.h"
#include "storage_host.h"

namespace StorageHost {

struct DeviceRoot {
    bool HeaderRead = false;  // page 1 holds a device header this library reads
    CTarnixCoreOld::TN_CORE_DEVICE_HEADER Header;
    bool Valid[2] = {false, false};
    std::uint64_t Timestamps[2] = {0, 0};
    int Chosen = -1;  // the copy an open uses (without UseOtherSuperblock)
    CTarnixCoreOld::TN_CORE_SUPERBLOCK Superblock;  // of the chosen copy (version 10 layout)
    CTarnixCoreOld::TN_CORE_SUPERBLOCK_V9 SuperblockV9;  // of the chosen copy (version 9 layout)
    std::vector<CTarnixCoreOld::TN_CORE_LU_LIST_RECORD> LUs;
};

// 13 when page 1 is not a device's root or no superblock copy is valid; the
// page space's codes otherwise. What it could read is in `out` either way
// (the header when HeaderRead, both copies' state, Chosen -1 for none).
std::uint32_t ReadDeviceRoot(const HostDevice& device, DeviceRoot* out);

// Prints what `root` holds: the header and the copies when read, the
// superblock in use and the LU list when a copy was valid.
void PrintDeviceRoot(const DeviceRoot& root, std::ostream& out);

// Where superblock copy `copy` (0 or 1) lies, counted both ways: "byte 16384
// of page 1 (byte 540672 of dev.tnsp)".
std::string SuperblockCopyPlace(const DeviceRoot& root, int copy, const std::string& prefix);

// The faults found in the root, in words with what they mean: a damaged
// superblock copy, and which copy the engine falls back on.
std::vector<std::string> RootFaults(const DeviceRoot& root, const std::string& prefix);

// Where byte `offsetInPage` of `page` lies among the device's segment files,
// from segment 0's header: "byte 1052672 of dev_3.tnspx"; empty when that
// header does not read.
std::string PageByteInFile(const std::string& directory, const std::string& prefix, std::uint32_t page,
                           std::uint64_t offsetInPage);

// The segment files of the device `prefix` in `directory` whose header is
// damaged or that are shorter than their header says (segment 0 grows with
// its writes and is not judged by its length), and the file of the last
// page written that `root`'s superblock names when it is missing, one line
// each: the file, the offset and what is wrong.
std::vector<std::string> SegmentFileFaults(const std::string& directory, const std::string& prefix,
                                           const DeviceRoot& root);

// The engine's own words for what it refused (at most `most` lines), less
// its reads past the log's end (the next page the superblock in use names)
// of pages past the device's last segment file: the search for the log's end
// reads on until a page does not read, and there the space ends.
std::vector<std::string> EngineRefusals(const EngineLog& log, const DeviceRoot& root, const std::string& directory,
                                        const std::string& prefix, std::size_t most);

}  // namespace StorageHost
