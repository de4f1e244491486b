// Map dump pages: how a dump of the LU map or the virtual map is cut into
// log pages and put back together, and the one page that carries the page
// space's page map.
//
// A dump page ("TnMapPg", type 2 or 4) holds one piece of the dump from D
// blocks on (D = TnDumpDataOffsetBlocks(block size)), so R = page size -
// D x block size bytes per page. Its header names the whole dump (total
// bytes, first page) and this piece (bytes, offset), and Next chains the
// pages in log order. A dump never takes more than eight pages: the map
// sizes are limited so that it fits, and the core keeps eight page indexes
// per dump.
//
// Each page carries its own context's timestamp: the log's pages must have
// increasing timestamps for recovery to walk them. The dump as a whole is
// known by its first page and that page's timestamp.
#pragma once

#include <cstdint>
#include <functional>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/flush_contexts.h"
#include "engine/platform/buffer.h"
#include "engine/platform/page_reader.h"

namespace CTarnixCoreOld {

// What the dump writer needs from the core.
class CTarnixDumpPageSink {
public:
    // The next flush context. Contexts are allocated one ahead, so the one
    // handed out already knows the page that follows it (Next).
    virtual DWORD NextContext(TN_CORE_FLUSH_CONTEXT** out) = 0;
    // The preparer's hand-off: the context may complete and be written.
    virtual void Release(TN_CORE_FLUSH_CONTEXT* context) = 0;
    // Adds `weight` to the page's reference counter (under the dereference
    // lock), so the page outlives the blocks it describes.
    virtual DWORD ReferenceDumpPage(std::uint32_t page, std::uint32_t weight) = 0;
    // Takes a weight back from a page of a dump that failed half-way: no
    // one will ever name that dump, so nothing would lower it later.
    virtual DWORD DereferenceDumpPage(std::uint32_t page, std::uint32_t weight) = 0;

protected:
    ~CTarnixDumpPageSink() = default;
};

// The page geometry every dump page is cut to.
struct TN_CORE_DUMP_PAGE_FORMAT {
    std::uint64_t DeviceId = 0;
    std::uint32_t BlockSize = 0;
    std::uint32_t PageSize = 0;
};

// R, the dump bytes a page holds past its D x block size header area;
// 0 when the geometry leaves no room.
std::uint32_t TnDumpPageRoom(std::uint32_t blockSize, std::uint32_t pageSize) noexcept;

// Fills more of a dump's first page (`bytes`, page index `page`, time stamp
// `timestamp`) before the page can be written.
using TN_CORE_DUMP_STAMP = std::function<void(std::uint32_t page, std::uint64_t timestamp, std::uint8_t* bytes)>;

// One dump to write.
struct TN_CORE_MAP_DUMP_REQUEST {
    TN_CORE_DUMP_PAGE_FORMAT Format;
    std::uint8_t Type = 0;             // TN_PAGE_TYPE_LU_MAP or TN_PAGE_TYPE_VIRTUAL_MAP
    std::uint32_t Weight = 0;          // added to each page's reference counter
    std::uint16_t Lun = 0;             // LU map only (byte 193)
    std::uint64_t LUSizeInBlocks = 0;  // LU map only (byte 195)
    const std::uint8_t* Data = nullptr;
    std::uint32_t TotalBytes = 0;
    // Optional: fills more of the first page's header area (a snapshot's
    // fields) before the page can be written; given that page and its time stamp.
    TN_CORE_DUMP_STAMP StampFirstPage;
};

// What a written dump is known by.
struct TN_CORE_MAP_DUMP_WRITTEN {
    std::uint32_t Pages[TN_CORE_MAP_LOCATION_PAGES] = {};  // a 0 ends the list
    std::uint32_t PageCount = 0;
    std::uint64_t Timestamp = 0;  // the first page's
    // The dump's last context, still held: the caller attaches its
    // dereference record and flags and then releases it.
    TN_CORE_FLUSH_CONTEXT* Last = nullptr;
};

// Writes `request` into contexts taken from `sink`, one piece per page, and
// references each page with the request's weight. Every context but the
// last is released; the last is returned in out->Last. An empty dump still
// takes one page, so the dump has a first page and a last context.
//   87  bad request (type, geometry without room, no data)
//   50  the dump needs more than eight pages (no context is taken)
//   31  a context came without a buffer or without its successor
//   else the sink's failure.
// On a failure after contexts were taken, the context in hand is wiped
// (the core then writes a stub in its place) and released, the weights
// already added are taken back, and *out is left unchanged.
DWORD TnWriteMapDump(CTarnixDumpPageSink* sink, const TN_CORE_MAP_DUMP_REQUEST& request, TN_CORE_MAP_DUMP_WRITTEN* out);

// Fills `page` (format.PageSize bytes, zero) as the page-map page
// ("TnPgMpPg", type 3) holding `dump` of `size` bytes, with `timestamp`
// and Next = `next`. Prev and the log state are filled when the page
// completes. 50 when the dump does not fit one page (the page is left
// untouched), 87 for a bad geometry or null buffers.
DWORD TnBuildPageMapDumpPage(std::uint8_t* page, const TN_CORE_DUMP_PAGE_FORMAT& format, std::uint64_t timestamp,
                             std::uint32_t next, const std::uint8_t* dump, std::uint32_t size);

// Stores the CRC of a dump page's piece (types 2 and 4, `pageSize` bytes)
// at TnPageHeader::kDumpPieceCrc, once its dump fields and piece are final.
// Nothing when the piece would start before that field or not fit the page.
void TnSealDumpPiece(std::uint8_t* page, std::uint32_t blockSize, std::uint32_t pageSize) noexcept;

// A dump read back.
struct TN_CORE_MAP_DUMP_READ {
    std::uint32_t Pages[TN_CORE_MAP_LOCATION_PAGES] = {};  // a 0 ends the list
    std::uint32_t PageCount = 0;                           // at most eight
    std::uint32_t Version = 0;                             // the header version of the dump's pages
};

// Reads the dump that `firstPage` belongs to into `buffer` (whatever it
// held is freed first), starting at the dump's first page as that page
// names it and following Next. 13 for a page that is not a valid dump page
// (cookie, CRC, type, version), whose stored sizes, offsets, total or
// first page do not agree with the dump, or that would be the dump's ninth
// page; 87 for bad arguments; else the
// reader's or the allocation's failure. A dump of 0 bytes gives 0 and an
// empty buffer. On failure the buffer is empty.
DWORD TnGetMapDumpBuffer(CTarnixPageReader* reader, std::uint32_t firstPage, std::uint32_t blockSize,
                         std::uint32_t pageSize, CTarnixBuffer* buffer, TN_CORE_MAP_DUMP_READ* out);

}  // namespace CTarnixCoreOld
