// Finding the log's last page at open; the header checks every reader of
// log pages uses are the log reader's (log/log_reader.h).
#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/log_reader.h"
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

DWORD CTarnixCore::CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) {
    return TnCheckLogPageHeader(header, m_DeviceId, m_Geometry.BlockSize, version);
}

DWORD CTarnixCore::CheckPage(std::uint32_t pageIndex, std::uint32_t* version) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CheckPage", "%u", pageIndex);
    CTarnixBuffer block;
    DWORD error = block.Allocate(m_Geometry.BlockSize, true);
    if (error == ERROR_SUCCESS) {
        error = m_pSpace->ReadPage(pageIndex, block.Data(), block.Size(), 0, block.Size(), 0);
    }
    if (error == ERROR_SUCCESS) {
        error = CheckPageConsistency(block.Bytes(), version);
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::GetActualLastPage(std::uint32_t* page, std::uint32_t stopPage) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::GetActualLastPage", "%u, %u", *page, stopPage);
    if (*page < 2) {
        TN_ERROR("NextPageIndex is 0 or 1\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Only the header block is read: everything the walk checks and takes
    // lies in it, and a header lands only after its page's body.
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(m_Geometry.BlockSize, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Geometry);
    std::uint32_t lastGood = 0;
    for (;;) {
        const std::uint32_t current = *page;
        if (reader.ReadPageHead(current, buffer.Bytes(), static_cast<std::uint32_t>(buffer.Size())) != ERROR_SUCCESS) {
            TN_WARNING("Error reading Page %u\r\n", current);
            break;
        }
        std::uint32_t version = 0;
        if (CheckPageConsistency(buffer.Bytes(), &version) != ERROR_SUCCESS) {
            break;
        }
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(buffer.Bytes());
        if (!ContinuesLog(lastGood, header)) {
            break;
        }
        const bool consistentField = version >= 2 && version <= TN_PAGE_HEADER_MAX_VERSION;
        const std::uint32_t lastConsistent =
            consistentField ? TnLoadLe32(buffer.Bytes() + TnPageHeader::kLastConsistentPage) : 0;
        if (header.Timestamp < m_Log.NextTimestamp || lastConsistent != 0) {
            break;
        }
        m_LastPageWritten = current;
        m_LastPageWrittenTimestamp = header.Timestamp;
        m_Log.ParsePageHeader(current, buffer.Bytes());
        lastGood = current;
        *page = header.Next;
        if (current == stopPage) {
            break;
        }
    }
    TN_NOTICE("Device updated to the state at page [%u]\r\n", lastGood);
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
