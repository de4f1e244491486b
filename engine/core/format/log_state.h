// The core's log state: where the log starts and where the newest copy of
// every metadata item lies. The superblock holds it, and every log page
// carries a copy in its header (bytes 49..172, page_header.h), so recovery
// can replay the log forward from the page the superblock names and take
// the newest state from each good page. The engine object embeds one
// CTarnixCoreLogState and guards it with its own locks.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

struct TN_CORE_LOG_STATE {
    std::uint32_t FirstPageIndex = 0;
    PAGE_ADDRESS LastSSListAddress{};
    std::uint64_t LastSSListTimestamp = 0;
    std::uint32_t LastSSListBlocks = 0;
    PAGE_ADDRESS LastLUListAddress{};  // m_LastLUListAddress
    std::uint64_t LastLUListTimestamp = 0;
    std::uint32_t LastLUListBlocks = 0;
    std::uint32_t LastDataPage = 0;
    std::uint64_t LastDataPageTimestamp = 0;
    std::uint32_t LastPageMapPage = 0;
    std::uint32_t PageMapPages = 0;
    std::uint64_t LastPageMapTimestamp = 0;
    std::uint64_t LastVMapDumpTimestamp = 0;
    std::uint64_t VMapEntries = 0;  // the virtual map's size in VLBAs
    std::uint32_t LastVMapDumpPage = 0;
    std::uint32_t VMapDumpSize = 0;  // carried along, never interpreted
    std::uint32_t LastHashDBPage = 0;
    std::uint32_t HashDBPages = 0;
    std::uint64_t HashDBTimestamp = 0;
    std::uint32_t LastConsistentPage = 0;  // not 0: the forward replay ends at this page
    std::uint64_t LastConsistentTimestamp = 0;
};

// The core's trace helpers that TracePageHeader calls when the page names
// them; implemented by the engine object.
class CTarnixPageTraceHooks {
public:
    // Prints the LU list at [page:firstBlock], blockCount blocks.
    virtual void TraceLUList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) = 0;
    // Reads the virtual-map dump that begins at `pageIndex` and checks it.
    virtual void TraceVirtualMapDump(std::uint32_t pageIndex, bool dumpData) = 0;

protected:
    ~CTarnixPageTraceHooks() = default;
};

struct CTarnixCoreLogState {
    TN_CORE_LOG_STATE State;
    std::uint32_t LastParsedPage = 0;  // the page ParsePageHeader last read
    std::uint64_t NextTimestamp = 0;   // the timestamp the next page receives
    std::uint64_t LastTimestamp = 0;

    // Writes State into bytes 49..172 of a version 5 header; nothing else.
    void FillPageHeader(std::uint8_t* header) const;
    // Loads the log state from a header of version 0 to 5 that the caller
    // has checked (cookie, CRC, device id); other versions are traced and
    // change only LastParsedPage.
    void ParsePageHeader(std::uint32_t pageIndex, const std::uint8_t* header);
    // Prints a whole page's header (and, for data pages, its slot table) at
    // error level; `page` holds pageSize bytes of blocks of blockSize.
    // `hooks` may be null: the LU list and the dump are then not printed.
    void TracePageHeader(const std::uint8_t* page, std::uint32_t pageSize, std::uint32_t blockSize,
                         std::uint32_t pageIndex, bool dumpData, CTarnixPageTraceHooks* hooks) const;
    // Fills a page that is only a header (type 0, cookie "TnHashDB", length
    // 173) carrying State; `page` is a whole page of zeros.
    void FillStubPage(std::uint8_t* page, std::uint64_t deviceId, std::uint64_t timestamp, std::uint32_t prev,
                      std::uint32_t next) const;
};

}  // namespace CTarnixCoreOld
