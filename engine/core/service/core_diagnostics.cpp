// Diagnostic printers: the LU and snapshot list blocks, one map chunk kept
// in a data page, the page reference counters and the segment map, all into
// the trace (the segment map onto standard output). They change no state.
// What they read may be damaged, so every stored count, offset and slot is
// held against the bytes actually read before it is used.
#include "engine/core/service/core_diagnostics.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/open/log_end.h"
#include "engine/core/format/list_blocks.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

constexpr char kTraceLUList[] = "CTarnixCoreOld::CTarnixCore::TraceLUList";
constexpr char kTraceSSList[] = "CTarnixCoreOld::CTarnixCore::TraceSSList";
constexpr char kTraceMapChunk[] = "CTarnixCoreOld::CTarnixCore::TraceMapChunk";
constexpr char kPrintPageMap[] = "CTarnixCoreOld::CTarnixCore::PrintPageMap";
constexpr char kPrintSegmentMap[] = "CTarnixCoreOld::CTarnixCore::PrintSegmentMap";

// The root page keeps a list only after an upgrade, and in the current form.
constexpr std::uint32_t kRootPage = 1;

// Counters per printed row of the page map.
constexpr std::uint32_t kPageMapRow = 32;

// What the list printers share: the parameters against the page's blocks.
// 64-bit so that firstBlock + blockCount cannot wrap past the check.
bool ListParametersValid(const char* name, const TN_CORE_GEOMETRY& g, std::uint32_t page, std::uint32_t firstBlock,
                         std::uint32_t blockCount) {
    const TnTraceName tnScope(name);
    if (page == 0 || firstBlock == 0 || blockCount == 0 || firstBlock >= g.BlocksPerPage ||
        std::uint64_t{firstBlock} + blockCount > g.BlocksPerPage) {
        TN_ERROR("Invalid parameters: [%u], [%u], [%u]\r\n", page, firstBlock, blockCount);
        return false;
    }
    return true;
}

// The list's blocks, read and checked for `cookie`; false ends the printer.
bool ReadList(const char* name, CTarnixSpace* space, const TN_CORE_GEOMETRY& g, std::uint32_t cookie,
              std::uint32_t page, std::uint32_t firstBlock, std::uint32_t blockCount, CTarnixBuffer* out) {
    const TnTraceName tnScope(name);
    const std::uint32_t bytes = blockCount * g.BlockSize;  // within one page: checked above
    if (out->Allocate(bytes, true) != ERROR_SUCCESS ||
        space->ReadPage(page, out->Data(), bytes, firstBlock * g.BlockSize, bytes, 0) != ERROR_SUCCESS) {
        return false;
    }
    if (TnLoadLe32(out->Bytes()) != cookie) {
        TN_ERROR("Invalid cookie at address [%u: %u]\r\n", page, firstBlock);
        return false;
    }
    return true;
}

// A damaged block may store any count: only the entries that the blocks
// read can hold are printed, and the decoder is handed that count.
void BoundEntryCount(const char* name, CTarnixBuffer* list, std::uint32_t entryBytes) {
    const TnTraceName tnScope(name);
    const std::uint32_t room = static_cast<std::uint32_t>((list->Size() - TN_LIST_HEADER_BYTES) / entryBytes);
    const std::uint32_t stored = TnLoadLe32(list->Bytes() + 4);
    if (stored > room) {
        TN_ERROR("Entry count [%u] exceeds the [%u] entries the list blocks hold\r\n", stored, room);
        TnStoreLe32(list->Bytes() + 4, room);
    }
}

// One map chunk's place in a data page, from the page's slot table.
struct ChunkInPage {
    PAGE_BLOCK_DESCRIPTOR Descriptor{};
    std::uint64_t DataOffset = 0;
};

// The slot's descriptor, when the slot lies among the page's used block
// slots (at or past the first block offset, below the stored slot count)
// and the chunk's blocks lie within the page; else the invalid-parameters
// line.
bool FindChunkSlot(const TN_CORE_GEOMETRY& g, const std::uint8_t* page, const TN_DATA_PAGE_TABLE& table,
                   std::uint32_t pageIndex, std::uint32_t slot, ChunkInPage* out) {
    const TnTraceName tnScope(kTraceMapChunk);
    const std::uint32_t first = TnLoadLe16(page + table.FirstSlot);
    const std::uint32_t used = TnLoadLe32(page + table.Count);
    const bool described = slot >= first && slot - first < used;
    const std::uint64_t descriptor =
        table.Descriptors + std::uint64_t{described ? slot - first : 0} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    if (!described || descriptor + TN_PAGE_BLOCK_DESCRIPTOR_SIZE > g.PageSize ||
        std::uint64_t{slot} + g.BlocksPerMapChunk > g.BlocksPerPage) {
        TN_ERROR("Invalid parameters: [%u], [%u]\r\n", pageIndex, slot);
        return false;
    }
    out->Descriptor = PAGE_BLOCK_DESCRIPTOR::Decode(page + descriptor);
    out->DataOffset = std::uint64_t{slot} * g.BlockSize;
    return true;
}

// Prints the rows of counters from page 0 (the last row stops at
// print.Pages), a run of empty rows as one "[...]" line. False (after its
// line) when a counter cannot be read.
bool PrintPageMapRows(const TN_CORE_PAGE_MAP_PRINT& print, std::uint64_t* references, std::uint64_t* usedPages) {
    const TnTraceName tnScope(kPrintPageMap);
    bool inEmptyRun = false;
    for (std::uint64_t first = 0; first < print.Pages; first += kPageMapRow) {
        char text[16];
        TnFormat(text, sizeof(text), "%10u:", static_cast<unsigned>(first));
        std::string row = text;
        bool empty = true;
        const std::uint64_t end = std::min(first + kPageMapRow, print.Pages);
        for (std::uint64_t page = first; page < end; ++page) {
            std::uint32_t counter = 0;
            const auto index = static_cast<std::uint32_t>(page);
            const DWORD error = print.CounterOf(index, &counter);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("GetPageReferenceCounter(%u) failed. Error %u\r\n", index, error);
                return false;
            }
            *references += counter;
            *usedPages += counter != 0 ? 1 : 0;
            empty = empty && counter == 0;
            TnFormat(text, sizeof(text), "%5u", counter);
            row += counter != 0 ? text : "    _";
        }
        if (!empty) {
            TN_TRACE(TN_TRACE_ERROR, "%s\r\n", row.c_str());
        } else if (!inEmptyRun) {
            TN_TRACE(TN_TRACE_ERROR, "%s\r\n", "      [...]");
        }
        inEmptyRun = empty;
    }
    return true;
}

}  // namespace

std::uint32_t TnPrintPageMap(const TN_CORE_PAGE_MAP_PRINT& print) {
    TN_TRACE_NAME(kPrintPageMap);
    TN_ERROR("Page map [%u]:\r\n", print.PageMapPage);
    std::uint64_t references = 0;
    std::uint64_t usedPages = 0;
    if (!PrintPageMapRows(print, &references, &usedPages)) {
        return 0;
    }
    TN_ERROR("Current references: %u\r\n", print.CurrentReferences);
    TN_ERROR("Total references: %llu\r\n", static_cast<ull>(references));
    TN_ERROR("Total used pages: %llu\r\n", static_cast<ull>(usedPages));
    return static_cast<std::uint32_t>(references);
}

void CTarnixCore::TraceLUList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) {
    TN_TRACE_NAME(kTraceLUList);
    CTarnixBuffer list;
    if (!ListParametersValid(kTraceLUList, m_Geometry, pageIndex, firstBlock, blockCount) || !m_pSpace ||
        !ReadList(kTraceLUList, m_pSpace.get(), m_Geometry, TN_LU_LIST_COOKIE, pageIndex, firstBlock, blockCount,
                  &list)) {
        return;
    }
    TN_ERROR("LU list dump at Address [%u:%u]:\r\n", pageIndex, firstBlock);
    BoundEntryCount(kTraceLUList, &list, TN_LU_LIST_ENTRY_BYTES);
    std::vector<TN_CORE_LU_LIST_RECORD> entries;
    if (TnDecodeLUList(list.Bytes(), static_cast<std::uint32_t>(list.Size()), &entries) != ERROR_SUCCESS) {
        return;
    }
    for (const TN_CORE_LU_LIST_RECORD& entry : entries) {
        TN_ERROR("LU [%u]. SizeInblocks: [%llu]. Last chunk map at page [%u], timestamp [%llu]\r\n", entry.Lun,
                 static_cast<ull>(entry.SizeInBlocks), entry.MapPage, static_cast<ull>(entry.MapTimestamp));
    }
}

void CTarnixCore::TraceSSList(std::uint32_t pageIndex, std::uint32_t firstBlock, std::uint32_t blockCount) {
    TN_TRACE_NAME(kTraceSSList);
    if (!ListParametersValid(kTraceSSList, m_Geometry, pageIndex, firstBlock, blockCount) || !m_pSpace) {
        return;
    }
    std::uint32_t version = TN_PAGE_HEADER_VERSION;
    if (pageIndex != kRootPage && TnCheckLogPage(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize, pageIndex, &version) != ERROR_SUCCESS) {
        return;
    }
    if (version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_ERROR("Invalid version [%u] at page [%u]\r\n", version, pageIndex);
        return;
    }
    CTarnixBuffer list;
    if (!ReadList(kTraceSSList, m_pSpace.get(), m_Geometry, TN_SS_LIST_COOKIE, pageIndex, firstBlock, blockCount,
                  &list)) {
        return;
    }
    const bool withUserId = version >= 5;
    TN_ERROR("SS list dump at Address [%u:%u] (%u entries):\r\n", pageIndex, firstBlock,
             TnLoadLe32(list.Bytes() + 4));
    BoundEntryCount(kTraceSSList, &list, withUserId ? TN_SS_LIST_ENTRY_BYTES : TN_SS_LIST_ENTRY_BYTES_V4);
    std::vector<TN_CORE_SS_LIST_RECORD> entries;
    if (TnDecodeSSList(list.Bytes(), static_cast<std::uint32_t>(list.Size()), version, &entries) != ERROR_SUCCESS) {
        return;
    }
    for (const TN_CORE_SS_LIST_RECORD& e : entries) {
        const std::uint8_t* id = e.UserId;
        if (withUserId) {
            TN_ERROR("LU [%u]. PageIndex: [%u]. IsUser: %d. UserID[%02X%02X%02X%02X%02X%02X%02X%02X ... "
                     "%02X%02X%02X%02X]\r\n",
                     static_cast<unsigned>(e.Lun), e.MapPage, static_cast<int>(e.UserFlag), id[0], id[1], id[2],
                     id[3], id[4], id[5], id[6], id[7], id[16], id[17], id[18], id[19]);
        } else {
            TN_ERROR("LU [%u]. PageIndex: [%u]. IsUser: %d\r\n", static_cast<unsigned>(e.Lun), e.MapPage,
                     static_cast<int>(e.UserFlag));
        }
    }
}

void CTarnixCore::TraceMapChunk(std::uint32_t pageIndex, std::uint32_t slot, bool verbose) {
    TN_TRACE_NAME(kTraceMapChunk);
    if (!m_pSpace || pageIndex == 0 || slot == 0 || slot >= m_Geometry.BlocksPerPage) {
        TN_ERROR("Invalid parameters: [%u], [%u]\r\n", pageIndex, slot);
        return;
    }
    CTarnixBuffer page;
    if (page.Allocate(m_Geometry.PageSize, true) != ERROR_SUCCESS ||
        m_pSpace->ReadPage(pageIndex, page.Data(), m_Geometry.PageSize, 0, m_Geometry.PageSize, 0) != ERROR_SUCCESS) {
        return;
    }
    const std::uint8_t* bytes = page.Bytes();
    std::uint32_t version = 0;
    if (CheckPageConsistency(bytes, &version) != ERROR_SUCCESS) {
        TN_ERROR("Page [%u] is inconsistent\r\n", pageIndex);
        return;
    }
    TN_DATA_PAGE_TABLE table{};
    if (!TnDataPageTable(version, &table)) {
        TN_ERROR("Invalid version [%u] at page [%u]\r\n", version, pageIndex);
        return;
    }
    if (bytes[TnPageHeader::kType] != TN_PAGE_TYPE_DATA) {
        TN_ERROR("Page [%u] has type [%u] (not Data)\r\n", pageIndex, static_cast<unsigned>(bytes[TnPageHeader::kType]));
        return;
    }
    ChunkInPage chunk;
    if (!FindChunkSlot(m_Geometry, bytes, table, pageIndex, slot, &chunk)) {
        return;
    }
    if (chunk.Descriptor.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock) {
        TN_ERROR("Entry at [%u:%u] is data block\r\n", pageIndex, slot);
        return;
    }
    if (chunk.Descriptor.Kind == PAGE_BLOCK_DESCRIPTOR::kMarker) {
        TN_ERROR("Entry at [%u:%u] is not map entry\r\n", pageIndex, slot);
        return;
    }
    // Verbose prints every entry of the chunk; otherwise its first entry.
    const std::uint32_t entry = verbose ? std::numeric_limits<std::uint32_t>::max() : 0;
    const std::uint8_t* data = bytes + chunk.DataOffset;
    if (chunk.Descriptor.IsVirtualMapChunk()) {
        Tarnix::CTarnixMapContainerVirtual::TraceChunk(data, m_Geometry.MapChunkSize, chunk.Descriptor.ChunkNumber,
                                                       0, entry);
    } else {
        Tarnix::CTarnixSnapshotDiffContainer::TraceChunk(data, m_Geometry.MapChunkSize,
                                                         chunk.Descriptor.ChunkNumber, entry);
    }
}

void CTarnixCore::PageMapHeadline(std::uint32_t* currentReferences, std::uint32_t* pageMapPage) {
    // Until the engine runs there is no open page and nothing else writes
    // the log state; an object that only checked a device's version has
    // no locks at all.
    if (!m_Working) {
        *currentReferences = 0;
        *pageMapPage = m_Log.State.LastPageMapPage;
        return;
    }
    {
        CTarnixCriticalLock core(&m_CoreLock);
        *currentReferences =
            m_PagePacker.IsInitialized()
                ? static_cast<std::uint32_t>(m_PagePacker.Capacity() - m_PagePacker.AvailableBlocks().load())
                : 0;
    }
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    *pageMapPage = m_Log.State.LastPageMapPage;
}

std::uint32_t CTarnixCore::PrintPageMap(std::uint32_t pageCount) {
    TN_TRACE_NAME(kPrintPageMap);
    std::uint64_t highest = 0;
    const DWORD error = m_pSpace ? m_pSpace->GetNumberOfAllocatedPages(&highest) : ERROR_INVALID_STATE;
    if (error != ERROR_SUCCESS) {
        TN_ERROR("GetNumberOfAllocatedPages failed. Error %u\r\n", error);
        return 0;
    }
    TN_CORE_PAGE_MAP_PRINT print;
    PageMapHeadline(&print.CurrentReferences, &print.PageMapPage);
    // The page manager answers with the highest page it ever handed out:
    // all pages run up to and including it. Pages past the space's end
    // have no counter.
    print.Pages = std::min<std::uint64_t>(pageCount != 0 ? pageCount : highest + 1, m_pSpace->PageCount());
    CTarnixSpace* space = m_pSpace.get();
    print.CounterOf = [space](std::uint32_t page, std::uint32_t* counter) {
        return space->GetPageReferenceCounter(page, counter);
    };
    return TnPrintPageMap(print);
}

std::uint32_t CTarnixCore::PrintSegmentMap() {
    TN_TRACE_FAILURES(kPrintSegmentMap);
    std::uint32_t lastPage = 0;
    bool running = false;
    if (m_pSpace && m_Working) {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        running = m_LogWriter.NextDataFlushContext() != nullptr;
        lastPage = running ? m_LogWriter.NextDataFlushContext()->Page : 0;
    }
    if (!running) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    m_pSpace->PrintSegmentMap(0, lastPage);
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
