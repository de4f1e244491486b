/*
 * Moves the log state between page headers and a CTarnixCoreLogState, and traces page headers for
 * diagnosis. FillPageHeader writes State into the long header's fields. ParsePageHeader folds one
 * page's header into State, so parsing page after page leaves State as the last parsed page set
 * it, except that list addresses are kept while newer pages name none. TracePageHeader decodes a
 * page without touching State and prints its header, its slot table for data pages and its piece
 * for map dump pages, passing LU lists and virtual-map dumps to optional hooks. FillStubPage
 * builds a header-only page from the current state.
 */
#include "engine/core/format/log_state.h"

#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
using namespace TnPageHeader;

// Shared by TracePageHeader, TraceDataPage and TraceDescriptor.
constexpr const char* kTracePageHeader = "CTarnixCoreOld::CTarnixCore::TracePageHeader";
// Version 0 kept the first page index where later versions keep Next.
constexpr std::uint32_t kFirstPageV0 = 41;
// Version 1 (short header) page-map and hash-database page counts.
constexpr std::uint32_t kPageMapPagesV1 = 53;
constexpr std::uint32_t kHashDBPagesV1 = 69;
// Dump page fields of versions 2..5 after the data offset at 173.
constexpr std::uint32_t kDumpTotalBytes = 177;
constexpr std::uint32_t kDumpPageBytes = 181;
constexpr std::uint32_t kDumpPieceOffset = 185;

PAGE_ADDRESS LoadAddress(const std::uint8_t* bytes) noexcept {
    // Reads the 4-byte page index and 2-byte slot; the reserved half-word on disk is not read and
    // is set to 0.
    return PAGE_ADDRESS{TnLoadLe32(bytes), TnLoadLe16(bytes + 4), 0};
}

// Writes all 8 bytes of the address, reserved half-word included.
void StoreAddress(std::uint8_t* bytes, const PAGE_ADDRESS& address) noexcept {
    TnStoreLe32(bytes, address.PageIndex);
    TnStoreLe16(bytes + 4, address.Slot);
    TnStoreLe16(bytes + 6, address.Reserved);
}

// The log-state copy of a version 0 or 2..5 header (version 0 has no
// last-consistent-page fields).
TN_CORE_LOG_STATE DecodeLogState(const std::uint8_t* header, std::uint32_t version) noexcept {
    // For version 0 the last-consistent fields keep whatever this default construction gives them.
    TN_CORE_LOG_STATE state;
    // Only the first page index moves between layouts; every other field is read at the same
    // offset for versions 0 and 2..5.
    state.FirstPageIndex = TnLoadLe32(header + (version == 0 ? kFirstPageV0 : kFirstPage));
    state.LastSSListAddress = LoadAddress(header + kSSListAddress);
    state.LastSSListTimestamp = TnLoadLe64(header + kSSListTimestamp);
    state.LastSSListBlocks = TnLoadLe32(header + kSSListBlocks);
    state.LastLUListAddress = LoadAddress(header + kLUListAddress);
    state.LastLUListTimestamp = TnLoadLe64(header + kLUListTimestamp);
    state.LastLUListBlocks = TnLoadLe32(header + kLUListBlocks);
    state.LastDataPage = TnLoadLe32(header + kLastDataPage);
    state.LastDataPageTimestamp = TnLoadLe64(header + kLastDataTimestamp);
    state.LastPageMapPage = TnLoadLe32(header + kPageMapPage);
    state.PageMapPages = TnLoadLe32(header + kPageMapPages);
    state.LastPageMapTimestamp = TnLoadLe64(header + kPageMapTimestamp);
    state.LastVMapDumpTimestamp = TnLoadLe64(header + kVMapDumpTimestamp);
    state.VMapEntries = TnLoadLe64(header + kVMapEntries);
    state.LastVMapDumpPage = TnLoadLe32(header + kVMapDumpPage);
    state.VMapDumpSize = TnLoadLe32(header + kVMapDumpSize);
    state.LastHashDBPage = TnLoadLe32(header + kHashDBPage);
    state.HashDBPages = TnLoadLe32(header + kHashDBPages);
    state.HashDBTimestamp = TnLoadLe64(header + kHashDBTimestamp);
    if (version != 0) {
        state.LastConsistentPage = TnLoadLe32(header + kLastConsistentPage);
        state.LastConsistentTimestamp = TnLoadLe64(header + kLastConsistentTimestamp);
    }
    return state;
}

// The three fields of one list's address record.
struct ListFields {
    // Pointers to members let TakeList copy either list's address, block count and timestamp with
    // one body; kLUList and kSSList pick the set.
    PAGE_ADDRESS TN_CORE_LOG_STATE::*Address;
    std::uint32_t TN_CORE_LOG_STATE::*Blocks;
    std::uint64_t TN_CORE_LOG_STATE::*Timestamp;
};
constexpr ListFields kLUList{&TN_CORE_LOG_STATE::LastLUListAddress, &TN_CORE_LOG_STATE::LastLUListBlocks,
                             &TN_CORE_LOG_STATE::LastLUListTimestamp};
constexpr ListFields kSSList{&TN_CORE_LOG_STATE::LastSSListAddress, &TN_CORE_LOG_STATE::LastSSListBlocks,
                             &TN_CORE_LOG_STATE::LastSSListTimestamp};

// Takes a list's record from a page unless the page names none yet.
void TakeList(TN_CORE_LOG_STATE& to, const TN_CORE_LOG_STATE& from, const ListFields& list, bool always) {
    // When the copy is skipped, all three fields of `to` stay as they were, so address, block
    // count and timestamp always come from the same page.
    if (always || (from.*list.Address).PageIndex != TnPageIndexCurrent) {
        to.*list.Address = from.*list.Address;
        to.*list.Blocks = from.*list.Blocks;
        to.*list.Timestamp = from.*list.Timestamp;
    }
}

// Marker value 0 is the plain log block; unknown values still get a name rather than an error.
const char* MarkerName(std::uint32_t marker) noexcept {
    switch (marker) {
        case 0:
            return "Log block";
        case TN_PAGE_MARKER_SNAPSHOT_LIST:
            return "SS list block";
        case TN_PAGE_MARKER_LU_LIST:
            return "LU list block";
        default:
            return "Unknown block";
    }
}

// One line of a data page's slot table.
void TraceDescriptor(const std::uint8_t* page, std::uint32_t pageSize, std::uint32_t blockSize,
                     std::uint32_t version, std::uint32_t pageIndex, std::uint32_t slot,
                     const PAGE_BLOCK_DESCRIPTOR& descriptor, bool dumpData) {
    TN_TRACE_NAME(kTracePageHeader);
    // Descriptor kinds other than these three cases print nothing.
    switch (descriptor.Kind) {
        case PAGE_BLOCK_DESCRIPTOR::kDataBlock: {
            // Slot times block size, in 64 bits, gives the block's byte offset; e.g. slot 3 with
            // 4096-byte blocks is 12288, printed only if the page reaches byte 12296.
            const std::uint64_t offset = std::uint64_t{slot} * blockSize;
            if (dumpData && offset + 8 <= pageSize) {
                const std::uint8_t* d = page + offset;
                TN_TRACE(TN_TRACE_ERROR,
                         "\tData block at [%u:%u]. VLBA [%llu]. Data [%02X %02X %02X %02X %02X %02X %02X %02X ...]\r\n",
                         pageIndex, slot, static_cast<ull>(descriptor.Vlba), d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                         d[7]);
            }
            break;
        }
        case PAGE_BLOCK_DESCRIPTOR::kMarker:
            // Version 1 markers go through TN_ERROR, other versions through TN_TRACE at error
            // level.
            if (version == 1) {
                TN_ERROR("\t%s at [%u:%u]\r\n", MarkerName(descriptor.Marker), pageIndex, slot);
            } else {
                TN_TRACE(TN_TRACE_ERROR, "\t%s at [%u:%u]\r\n", MarkerName(descriptor.Marker), pageIndex, slot);
            }
            break;
        case PAGE_BLOCK_DESCRIPTOR::kMapChunk:
            // Versions 0 and 1 kept no timestamp with virtual-map chunks,
            // version 1 none with LU-map chunks either.
            if (descriptor.IsVirtualMapChunk() && version <= 1) {
                TN_TRACE(TN_TRACE_ERROR, "\tVMap chunk block at [%u:%u] chunk [%u]\r\n", pageIndex, slot,
                         descriptor.ChunkNumber);
            } else if (descriptor.IsVirtualMapChunk()) {
                TN_TRACE(TN_TRACE_ERROR, "\tVMap chunk block at [%u:%u] chunk [%u] TS [%llu]\r\n", pageIndex, slot,
                         descriptor.ChunkNumber, static_cast<ull>(descriptor.Timestamp));
            } else if (version == 1) {
                TN_TRACE(TN_TRACE_ERROR, "\tLUMap chunk block at [%u:%u] LU [%u] chunk [%u] VLBA [%llu]\r\n",
                         pageIndex, slot, static_cast<unsigned>(descriptor.Lun), descriptor.ChunkNumber,
                         static_cast<ull>(descriptor.ChunkVlba));
            } else {
                TN_TRACE(TN_TRACE_ERROR, "\tLUMap chunk block at [%u:%u] LU [%u] chunk [%u] VLBA [%llu] TS [%llu]\r\n",
                         pageIndex, slot, static_cast<unsigned>(descriptor.Lun), descriptor.ChunkNumber,
                         static_cast<ull>(descriptor.ChunkVlba), static_cast<ull>(descriptor.Timestamp));
            }
            break;
    }
}

// The slot table of a data page; a stored count that does not fit the page
// is reported and cut to what does.
void TraceDataPage(const std::uint8_t* page, std::uint32_t pageSize, std::uint32_t blockSize, std::uint32_t version,
                   std::uint32_t pageIndex, bool dumpData) {
    TN_TRACE_NAME(kTracePageHeader);
    // The offsets of the count, first slot and descriptor array differ by header version, so
    // TnDataPageTable supplies them.
    TN_DATA_PAGE_TABLE table{};
    TnDataPageTable(version, &table);
    const std::uint32_t firstSlot = TnLoadLe16(page + table.FirstSlot);
    std::uint32_t count = TnLoadLe32(page + table.Count);
    TN_ERROR("Page [%u] is data type. Has [%u] block descriptors\r\n", pageIndex, count);
    // The count is capped by the bytes after the descriptor array's start; a page no longer than
    // that offset fits none, which keeps the unsigned subtraction from wrapping.
    const std::uint32_t fitting =
        pageSize > table.Descriptors ? (pageSize - table.Descriptors) / TN_PAGE_BLOCK_DESCRIPTOR_SIZE : 0;
    if (count > fitting) {
        TN_ERROR("Page [%u] has room for [%u] block descriptors only\r\n", pageIndex, fitting);
        count = fitting;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto descriptor =
            PAGE_BLOCK_DESCRIPTOR::Decode(page + table.Descriptors + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
        // Descriptor i describes slot firstSlot + i, so slot numbers in the trace start at the
        // stored first slot, not at 0.
        TraceDescriptor(page, pageSize, blockSize, version, pageIndex, firstSlot + i, descriptor, dumpData);
    }
}

}  // namespace

// Writes only the log-state fields, at the offsets of versions 2..5; cookie, version, type,
// timestamp and the Prev/Next links are left to the caller, as FillStubPage shows.
void CTarnixCoreLogState::FillPageHeader(std::uint8_t* header) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FillPageHeader");
    // A current-page LU list address is only reported; it is still written as it stands.
    if (State.LastLUListAddress.PageIndex == TnPageIndexCurrent) {
        TN_ERROR("Current m_LastLUListAddress is TnPageIndexCurrent\r\n");
    }
    TnStoreLe32(header + kFirstPage, State.FirstPageIndex);
    StoreAddress(header + kSSListAddress, State.LastSSListAddress);
    TnStoreLe64(header + kSSListTimestamp, State.LastSSListTimestamp);
    TnStoreLe32(header + kSSListBlocks, State.LastSSListBlocks);
    StoreAddress(header + kLUListAddress, State.LastLUListAddress);
    TnStoreLe64(header + kLUListTimestamp, State.LastLUListTimestamp);
    TnStoreLe32(header + kLUListBlocks, State.LastLUListBlocks);
    TnStoreLe32(header + kLastDataPage, State.LastDataPage);
    TnStoreLe64(header + kLastDataTimestamp, State.LastDataPageTimestamp);
    TnStoreLe32(header + kPageMapPage, State.LastPageMapPage);
    TnStoreLe32(header + kPageMapPages, State.PageMapPages);
    TnStoreLe64(header + kPageMapTimestamp, State.LastPageMapTimestamp);
    TnStoreLe64(header + kVMapDumpTimestamp, State.LastVMapDumpTimestamp);
    TnStoreLe64(header + kVMapEntries, State.VMapEntries);
    TnStoreLe32(header + kVMapDumpPage, State.LastVMapDumpPage);
    TnStoreLe32(header + kVMapDumpSize, State.VMapDumpSize);
    TnStoreLe32(header + kHashDBPage, State.LastHashDBPage);
    TnStoreLe32(header + kHashDBPages, State.HashDBPages);
    TnStoreLe64(header + kHashDBTimestamp, State.HashDBTimestamp);
    TnStoreLe32(header + kLastConsistentPage, State.LastConsistentPage);
    TnStoreLe64(header + kLastConsistentTimestamp, State.LastConsistentTimestamp);
}

void CTarnixCoreLogState::ParsePageHeader(std::uint32_t pageIndex, const std::uint8_t* header) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ParsePageHeader");
    // Recorded before the version check, so a page with an unknown version still counts as the
    // last parsed one.
    LastParsedPage = pageIndex;
    const TN_CORE_PAGE_HEADER common = TN_CORE_PAGE_HEADER::Decode(header);
    // An unknown version returns before any timestamp or state field changes.
    if (common.Version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_ERROR("Invalid version [%u] at page [%u]\r\n", common.Version, pageIndex);
        return;
    }
    // The next timestamp to hand out is one past this page's; a page stamped 1000 leaves
    // NextTimestamp at 1001.
    NextTimestamp = common.Timestamp + 1;
    LastTimestamp = common.Timestamp;
    if (common.Version == 1) {
        // The short header carries no log state: the page itself is the news.
        switch (common.Type) {
            case TN_PAGE_TYPE_DATA:
                State.LastDataPage = pageIndex;
                State.LastDataPageTimestamp = common.Timestamp;
                break;
            case TN_PAGE_TYPE_PAGE_MAP:
                State.LastPageMapPage = pageIndex;
                State.LastPageMapTimestamp = common.Timestamp;
                // The version 1 page-map and hash-database page counts sit at their own
                // short-header offsets, not at the long-header ones DecodeLogState reads.
                State.PageMapPages = TnLoadLe32(header + kPageMapPagesV1);
                break;
            case TN_PAGE_TYPE_HASH_DB:
                State.LastHashDBPage = pageIndex;
                State.HashDBTimestamp = common.Timestamp;
                State.HashDBPages = TnLoadLe32(header + kHashDBPagesV1);
                break;
            // Version 1 LU-map and virtual-map pages change only the timestamps set above.
            case TN_PAGE_TYPE_LU_MAP:
            case TN_PAGE_TYPE_VIRTUAL_MAP:
                break;
            // Unknown types are reported, but the timestamps have already been taken from the
            // page.
            default:
                TN_ERROR("Invalid page type [%u] at page [%u]\r\n", static_cast<unsigned>(common.Type), pageIndex);
                break;
        }
        return;
    }
    // Everything below overwrites State with the page's values, except the two lists, which
    // TakeList may leave as they were.
    const TN_CORE_LOG_STATE page = DecodeLogState(header, common.Version);
    State.FirstPageIndex = page.FirstPageIndex;
    State.LastDataPage = page.LastDataPage;
    State.LastDataPageTimestamp = page.LastDataPageTimestamp;
    // Version 0 always names its lists; later versions mark "no list yet"
    // with page 0xFFFFFFFF, which keeps what an older page named.
    TakeList(State, page, kLUList, common.Version == 0);
    TakeList(State, page, kSSList, common.Version == 0);
    State.LastPageMapPage = page.LastPageMapPage;
    State.PageMapPages = page.PageMapPages;
    State.LastPageMapTimestamp = page.LastPageMapTimestamp;
    State.LastVMapDumpPage = page.LastVMapDumpPage;
    State.LastVMapDumpTimestamp = page.LastVMapDumpTimestamp;
    State.VMapDumpSize = page.VMapDumpSize;
    State.VMapEntries = page.VMapEntries;
    State.LastHashDBPage = page.LastHashDBPage;
    State.HashDBPages = page.HashDBPages;
    State.HashDBTimestamp = page.HashDBTimestamp;
}

void CTarnixCoreLogState::TracePageHeader(const std::uint8_t* page, std::uint32_t pageSize, std::uint32_t blockSize,
                                          std::uint32_t pageIndex, bool dumpData, CTarnixPageTraceHooks* hooks) const {
    TN_TRACE_NAME(kTracePageHeader);
    // Works on a local decode only: State is neither read nor changed, so pages can be traced in
    // any order.
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page);
    const std::uint32_t version = header.Version;
    if (version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_ERROR("Invalid version [%u] at page [%u]\r\n", version, pageIndex);
        return;
    }
    const auto ts = static_cast<ull>(header.Timestamp);
    const auto type = static_cast<unsigned>(header.Type);
    // Version 1 headers print only the common fields, since they hold no log state.
    if (version == 1) {
        TN_ERROR("Page [%u]:\r\n\tHeader version [%u] \r\n\tType [%u]\r\n\tTimestamp [%llu]\r\n\tPrev [%u]\r\n\tNext "
                 "[%u]\r\n\r\n",
                 pageIndex, version, type, ts, header.Prev, header.Next);
    } else {
        const TN_CORE_LOG_STATE s = DecodeLogState(page, version);
        const auto& ss = s.LastSSListAddress;
        const auto& lu = s.LastLUListAddress;
        if (version == 0) {
            TN_ERROR("Page [%u]:\r\n\tHeader version [%u] \r\n\tType [%u]\r\n\tTimestamp [%llu]\r\n\tPrev [%u]\r\n\tNext "
                     "[%u]\r\n\tLast data page [%u] TS [%llu]\r\n\tLast VMap page [%u] dump size [%u] TS [%llu] size "
                     "[%llu]\r\n\tLast SS list [%u:%u] blocks [%u] TS [%llu]\r\n\tLast LU list [%u:%u] blocks [%u] TS "
                     "[%llu]\r\n\tLast Page map [%u] blocks [%u] TS [%llu]\r\n\r\n",
                     pageIndex, version, type, ts, header.Prev, header.Next, s.LastDataPage,
                     static_cast<ull>(s.LastDataPageTimestamp), s.LastVMapDumpPage, s.VMapDumpSize,
                     static_cast<ull>(s.LastVMapDumpTimestamp), static_cast<ull>(s.VMapEntries), ss.PageIndex,
                     static_cast<unsigned>(ss.Slot), s.LastSSListBlocks, static_cast<ull>(s.LastSSListTimestamp),
                     lu.PageIndex, static_cast<unsigned>(lu.Slot), s.LastLUListBlocks,
                     static_cast<ull>(s.LastLUListTimestamp), s.LastPageMapPage, s.PageMapPages,
                     static_cast<ull>(s.LastPageMapTimestamp));
        } else {
            TN_ERROR("------------------------------------------------------------\r\nPage [%u]:\r\n\tHeader version [%u] "
                     "\r\n\tType [%u] (%s)\r\n\tTimestamp [%llu]\r\n\tPrev [%u]\r\n\tNext [%u]\r\n\tLast data page [%u] "
                     "TS [%llu]\r\n\tLast consistent page [%u] TS [%llu]\r\n\tLast VMap page [%u] dump size [%u] TS "
                     "[%llu] size [%llu]\r\n\tLast SS list [%u:%u] blocks [%u] TS [%llu]\r\n\tLast LU list [%u:%u] "
                     "blocks [%u] TS [%llu]\r\n\tLast Page map [%u] blocks [%u] TS [%llu]\r\n",
                     pageIndex, version, type, TnPageTypeName(header.Type), ts, header.Prev, header.Next,
                     s.LastDataPage, static_cast<ull>(s.LastDataPageTimestamp), s.LastConsistentPage,
                     static_cast<ull>(s.LastConsistentTimestamp), s.LastVMapDumpPage, s.VMapDumpSize,
                     static_cast<ull>(s.LastVMapDumpTimestamp), static_cast<ull>(s.VMapEntries), ss.PageIndex,
                     static_cast<unsigned>(ss.Slot), s.LastSSListBlocks, static_cast<ull>(s.LastSSListTimestamp),
                     lu.PageIndex, static_cast<unsigned>(lu.Slot), s.LastLUListBlocks,
                     static_cast<ull>(s.LastLUListTimestamp), s.LastPageMapPage, s.PageMapPages,
                     static_cast<ull>(s.LastPageMapTimestamp));
        }
        // Page 0 and the current-page marker both mean there is no LU list to trace; version 1
        // pages never reach this hook.
        if (hooks != nullptr && lu.PageIndex != 0 && lu.PageIndex != TnPageIndexCurrent) {
            hooks->TraceLUList(lu.PageIndex, lu.Slot, s.LastLUListBlocks);
        }
    }
    // Data pages of every accepted version list their slot table after the header.
    if (header.Type == TN_PAGE_TYPE_DATA) {
        TraceDataPage(page, pageSize, blockSize, version, pageIndex, dumpData);
    }
    // Dump piece fields exist from version 2 on; each dump page reports how many bytes of the
    // whole dump it carries and where its piece starts.
    if (version >= 2 && (header.Type == TN_PAGE_TYPE_VIRTUAL_MAP || header.Type == TN_PAGE_TYPE_LU_MAP)) {
        const std::uint32_t pageBytes = TnLoadLe32(page + kDumpPageBytes);
        const std::uint32_t totalBytes = TnLoadLe32(page + kDumpTotalBytes);
        const std::uint32_t offset = TnLoadLe32(page + kDumpPieceOffset);
        TN_ERROR("Page [%u] is %s dump type. It has [%u] of [%u] bytes. Offset [%u]\r\n", pageIndex,
                 header.Type == TN_PAGE_TYPE_VIRTUAL_MAP ? "Vmap" : "LU", pageBytes, totalBytes, offset);
        // Only the piece at offset 0, the dump's start, triggers the virtual-map hook; LU-map dump
        // pages have no hook.
        if (header.Type == TN_PAGE_TYPE_VIRTUAL_MAP && offset == 0 && hooks != nullptr) {
            hooks->TraceVirtualMapDump(pageIndex, dumpData);
        }
    }
}

void CTarnixCoreLogState::FillStubPage(std::uint8_t* page, std::uint64_t deviceId, std::uint64_t timestamp,
                                       std::uint32_t prev, std::uint32_t next) const {
    // The page gets the hash-database cookie, the short header length and type none before the
    // links and log state are added.
    TnWritePageHeader(page, TN_PAGE_COOKIE_HASH_DB, TN_PAGE_HEADER_LENGTH_SHORT, deviceId, TN_PAGE_TYPE_NONE, timestamp);
    TnStoreLe32(page + kNext, next);
    TnStoreLe32(page + kPrev, prev);
    // Filled last, after the links, because FillPageHeader writes only log-state fields.
    FillPageHeader(page);
}

}  // namespace CTarnixCoreOld
