// The open's first reads of page 1: the device header and the superblock
// copies, checked before anything else of the device is trusted.
// Contract: plain functions over the page space, used while a device opens
// (and while the service and check modes open it) on that one thread,
// before the engine starts any; they read page 1 and write nothing.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/format/device_header.h"
#include "engine/core/log/superblock_writer.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/buffer.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// Reads the device header from page 1; ERROR_INVALID_DATA when its tag is
// not the device header's (traced under `traceName`).
DWORD TnReadTaggedDeviceHeader(CTarnixSpace* space, const char* traceName, TN_CORE_DEVICE_HEADER* out);

// Reads the device header an open takes: a version this core opens and a
// geometry that fits the space's pages (ERROR_INVALID_DATA otherwise).
// Derives `geometry` from it and fills the record's fields the header
// decides: its version, sizes, device ID, deduplication and host data.
DWORD TnReadDeviceHeader(CTarnixSpace* space, TN_CORE_CREATE_PARAMETERS* merged, TN_CORE_DEVICE_HEADER* out,
                         TN_CORE_GEOMETRY* geometry);

// How an open chooses between the superblock copies.
struct TN_SUPERBLOCK_CHOICE {
    bool UseOther = false;     // the host asks for the older valid copy
    bool TieToSecond = false;  // copies with one time stamp: the second
    // A service tool's trace name: each copy is traced under it, the good
    // ones too; null for a plain open.
    const char* ServiceName = nullptr;
};

// Reads both superblock copies, traces the invalid ones and copies the one
// chosen into `chosen`. For the current layout `writer` starts at the copy
// chosen (the next write goes there). ERROR_INVALID_DATA when neither copy
// is valid or a copy lies outside page 1.
DWORD TnReadSuperblocks(CTarnixSpace* space, const TN_CORE_GEOMETRY& geometry, const TN_CORE_DEVICE_HEADER& header,
                        const TN_SUPERBLOCK_CHOICE& choice, CTarnixSuperblockWriter* writer, CTarnixBuffer* chosen);

}  // namespace CTarnixCoreOld
