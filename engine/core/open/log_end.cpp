// Finding the log's last page at open; the header checks every reader of
// log pages uses are the log reader's (log/log_reader.h).
#include "engine/core/open/log_end.h"

#include "engine/core/format/page_header.h"
#include "engine/platform/buffer.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// True when the page follows the log's order as the Part's search expects:
// Next one or two pages ahead, or Prev one or two pages behind.
// Pages are reused, so the log's next page can lie anywhere: a page
// continues the log when it names the page just taken as its Prev (its time
// stamp must be newer as well). The walk's first page needs no link.
bool ContinuesLog(std::uint32_t previous, const TN_CORE_PAGE_HEADER& header) noexcept {
    return previous == 0 || header.Prev == previous;
}

}  // namespace

DWORD TnCheckLogPage(CTarnixSpace* space, std::uint64_t deviceId, std::uint32_t blockSize, std::uint32_t page,
                     std::uint32_t* version) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CheckPage", "%u", page);
    CTarnixBuffer block;
    DWORD error = block.Allocate(blockSize, true);
    if (error == ERROR_SUCCESS) {
        error = space->ReadPage(page, block.Data(), block.Size(), 0, block.Size(), 0);
    }
    if (error == ERROR_SUCCESS) {
        error = TnCheckLogPageHeader(block.Bytes(), deviceId, blockSize, version);
    }
    TN_RETURN(error);
}

DWORD TnFindLogEnd(CTarnixLogPageSource* source, const TN_CORE_GEOMETRY& geometry, std::uint32_t start,
                   std::uint32_t stop, CTarnixCoreLogState* log, TN_LOG_END* end) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::GetActualLastPage", "%u, %u", start, stop);
    end->NextPage = start;
    if (start < 2) {
        TN_ERROR("NextPageIndex is 0 or 1\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Only the header block is read: everything the walk checks and takes
    // lies in it, and a header lands only after its page's body.
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(geometry.BlockSize, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixLogReader reader(source, geometry);
    std::uint32_t lastGood = 0;
    for (;;) {
        const std::uint32_t current = end->NextPage;
        if (reader.ReadPageHead(current, buffer.Bytes(), static_cast<std::uint32_t>(buffer.Size())) != ERROR_SUCCESS) {
            TN_WARNING("Error reading Page %u\r\n", current);
            break;
        }
        std::uint32_t version = 0;
        if (source->CheckPageConsistency(buffer.Bytes(), &version) != ERROR_SUCCESS) {
            break;
        }
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(buffer.Bytes());
        if (!ContinuesLog(lastGood, header)) {
            break;
        }
        const bool consistentField = version >= 2 && version <= TN_PAGE_HEADER_MAX_VERSION;
        const std::uint32_t lastConsistent =
            consistentField ? TnLoadLe32(buffer.Bytes() + TnPageHeader::kLastConsistentPage) : 0;
        if (header.Timestamp < log->NextTimestamp || lastConsistent != 0) {
            break;
        }
        end->LastPage = current;
        end->LastTimestamp = header.Timestamp;
        log->ParsePageHeader(current, buffer.Bytes());
        lastGood = current;
        end->NextPage = header.Next;
        if (current == stop) {
            break;
        }
    }
    TN_NOTICE("Device updated to the state at page [%u]\r\n", lastGood);
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
