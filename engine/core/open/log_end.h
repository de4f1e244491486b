// The log's end at open: from the page the superblock names, the walk
// takes each page that continues the log (it names the page before as its
// Prev, its time stamp is not older than the first one a page may carry,
// and no page after a consistent point was written) and stops at the first
// that does not, or that does not read or check out. Every page it takes
// moves the log state on to that page's copy.
// Contract: a plain function over a log page source, used while a device
// opens (and while service mode looks for the end) on that one thread,
// before the engine starts any; it reads only page heads and writes nothing.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/format/log_state.h"
#include "engine/core/log/log_reader.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// Where the walk ended: the last page it took with its time stamp (as
// given when it took none) and the page the log continues at.
struct TN_LOG_END {
    std::uint32_t LastPage = 0;
    std::uint64_t LastTimestamp = 0;
    std::uint32_t NextPage = 0;
};

// Walks from `start` (at least 2) to the log's end, or up to and including
// `stop` (0: no stop). log->NextTimestamp is the oldest time stamp a page
// may carry; each page taken is parsed into *log. ERROR_INVALID_PARAMETER
// for a start below 2; a page that ends the log is no error.
DWORD TnFindLogEnd(CTarnixLogPageSource* source, const TN_CORE_GEOMETRY& geometry, std::uint32_t start,
                   std::uint32_t stop, CTarnixCoreLogState* log, TN_LOG_END* end);

// The first block of `page` read from `space` and checked as a log page of
// the device (TnCheckLogPageHeader); *version (when given) its version.
DWORD TnCheckLogPage(CTarnixSpace* space, std::uint64_t deviceId, std::uint32_t blockSize, std::uint32_t page,
                     std::uint32_t* version);

}  // namespace CTarnixCoreOld
