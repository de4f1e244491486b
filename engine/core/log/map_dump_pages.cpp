/*
 * Writes map dumps across log pages and reads them back. TnWriteMapDump checks the request, works
 * out how many pages it needs, then lets MapDumpWriter take flush contexts from the sink one at a
 * time. For each context it fills the header and piece, seals the piece CRC and references the
 * page; it releases every context but the last, which goes back to the caller in the result.
 * TnGetMapDumpBuffer lets MapDumpReader read a header to find the dump's size and first page. It
 * then follows the Next chain, checking that each piece continues the last, copying it into one
 * buffer and checking its CRC. Field offsets depend on the header version.
 */
#include "engine/core/log/map_dump_pages.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Where a dump page keeps its fields, by header version (0 and 1 predate
// the version 5 layout that 2, 3 and 4 already had).
struct DumpFieldOffsets {
    // Each member is the byte offset, within the page, of a little-endian 32-bit field;
    // DataOffsetBlocks gives where the piece starts, counted in blocks rather than bytes.
    std::uint32_t DataOffsetBlocks;
    std::uint32_t TotalBytes;
    std::uint32_t PieceBytes;
    std::uint32_t PieceOffset;
    std::uint32_t FirstPage;
    std::uint32_t Next;
};

// DumpFieldsOf picks the first two layouts for versions 0 and 1. Every later version up to
// TN_PAGE_HEADER_MAX_VERSION reads with kDumpFields, which is also the only layout the writer
// uses.
constexpr DumpFieldOffsets kDumpFieldsV0{161, 165, 169, 173, 177, 45};
constexpr DumpFieldOffsets kDumpFieldsV1{49, 53, 57, 61, 65, 41};
constexpr DumpFieldOffsets kDumpFields{TnPageHeader::kDumpDataOffset, 177, 181, 185, 189, TnPageHeader::kNext};
// LU-map dump pages only.
constexpr std::uint32_t kLUMapLun = TnPageHeader::kLUMapLun;
constexpr std::uint32_t kLUMapSizeInBlocks = TnPageHeader::kLUMapSizeInBlocks;

// The LU-map fields follow FirstPage directly, a 2-byte LUN and then an 8-byte size, and both must
// end inside the page header.
static_assert(kDumpFields.FirstPage + 4 == kLUMapLun && kLUMapLun + 2 == kLUMapSizeInBlocks);
static_assert(kLUMapSizeInBlocks + 8 <= TN_PAGE_HEADER_LENGTH);

// The core operations these steps belong to, as their traces name them.
constexpr const char* kWriterTrace = "CTarnixCoreOld::CTarnixCore::PrepareMapContainerFlush";
constexpr const char* kReaderTrace = "CTarnixCoreOld::CTarnixCore::GetMapDumpBuffer";

// The page-map page names a one-page dump: its piece is the whole dump.
constexpr std::uint32_t kPageMapPageCount = 1;

// Returns nullptr for a version above the maximum; Decode turns that into ERROR_INVALID_DATA.
const DumpFieldOffsets* DumpFieldsOf(std::uint32_t version) noexcept {
    switch (version) {
        case 0:
            return &kDumpFieldsV0;
        case 1:
            return &kDumpFieldsV1;
        default:
            return version <= TN_PAGE_HEADER_MAX_VERSION ? &kDumpFields : nullptr;
    }
}

// The product is taken in 64 bits, so a large block count times the block size cannot wrap before
// it is compared with the page size.
std::uint64_t DumpDataStart(std::uint32_t blockSize) noexcept {
    return std::uint64_t{TnDumpDataOffsetBlocks(blockSize)} * blockSize;
}

// Page-map dumps carry their own cookie and type, so they never pass this test;
// TnBuildPageMapDumpPage builds them apart from the writer.
bool IsMapDumpType(std::uint8_t type) noexcept {
    return type == TN_PAGE_TYPE_LU_MAP || type == TN_PAGE_TYPE_VIRTUAL_MAP;
}

// The piece's CRC: the dump fields (173..202) and the piece. The header
// block's own CRC covers the first block only, and the piece starts after it.
constexpr std::uint32_t kPieceCrcFields = TnPageHeader::kLUMapSizeInBlocks + 8 - TnPageHeader::kDumpDataOffset;
// The bytes a dump page's header is read with: its first block, and the
// piece's CRC wherever that lies.
constexpr std::uint32_t kPieceCrcEnd = TnPageHeader::kDumpPieceCrc + 4;

// `fields`: the page's bytes from 173 on.
std::uint32_t PieceCrc(const std::uint8_t* fields, const std::uint8_t* piece, std::uint32_t pieceBytes) noexcept {
    // The CRC runs over the fixed fields first and then carries on over the piece, so one stored
    // value covers both. The reader can check it only after it has read the piece on its own.
    return TnCrc32Update(TnCrc32(fields, kPieceCrcFields), piece, pieceBytes);
}

// Writes the header of a dump page up to its type-specific area, minus
// Prev and the log state, which the page gets when it completes.
void WriteDumpHeader(std::uint8_t* page, std::uint64_t cookie, const TN_CORE_DUMP_PAGE_FORMAT& format,
                     std::uint8_t type, std::uint64_t timestamp, std::uint32_t next) noexcept {
    // The generic header takes the cookie, length, device, type and time stamp. Next and the data
    // offset then go where kDumpFields puts them.
    TnWritePageHeader(page, cookie, TN_PAGE_HEADER_LENGTH, format.DeviceId, type, timestamp);
    TnStoreLe32(page + TnPageHeader::kNext, next);
    TnStoreLe32(page + kDumpFields.DataOffsetBlocks, TnDumpDataOffsetBlocks(format.BlockSize));
}

// --- Writing -------------------------------------------------------------

class MapDumpWriter {
public:
    // `room` is the piece size a single page can hold, from TnDumpPageRoom; TnWriteMapDump only
    // builds a writer when it is non-zero.
    MapDumpWriter(CTarnixDumpPageSink* sink, const TN_CORE_MAP_DUMP_REQUEST& request, std::uint32_t room) noexcept
        : m_pSink(sink), m_Request(request), m_Room(room) {}

    // Each pass fills a page with the next piece. With a room of 1000 and 2500 bytes, the pieces
    // are 1000 at 0, 1000 at 1000 and 500 at 2000. An empty dump still gets one page holding a
    // zero-byte piece, because offset already equals TotalBytes after the first pass.
    DWORD Write(TN_CORE_MAP_DUMP_WRITTEN* out) {
        std::uint32_t offset = 0;
        for (;;) {
            TN_CORE_FLUSH_CONTEXT* context = nullptr;
            DWORD error = TakeContext(&context);
            if (error != ERROR_SUCCESS) {
                return Fail(error);
            }
            const std::uint32_t piece = std::min(m_Room, m_Request.TotalBytes - offset);
            FillPage(context, offset, piece);
            error = m_pSink->ReferenceDumpPage(context->Page, m_Request.Weight);
            if (error != ERROR_SUCCESS) {
                Abandon(context);
                return Fail(error);
            }
            // TnWriteMapDump has already capped the page count at TN_CORE_MAP_LOCATION_PAGES, so
            // this index stays inside Pages.
            m_Written.Pages[m_Written.PageCount++] = context->Page;
            offset += piece;
            if (offset == m_Request.TotalBytes) {
                // The last context goes back unreleased so the caller can finish it; every earlier
                // one was released once it was referenced.
                m_Written.Last = context;
                *out = m_Written;
                return ERROR_SUCCESS;
            }
            m_pSink->Release(context);
        }
    }

private:
    // The dump's time stamp is the first context's; later pages take whatever stamps their
    // contexts carry.
    DWORD TakeContext(TN_CORE_FLUSH_CONTEXT** out) {
        TN_TRACE_NAME(kWriterTrace);
        TN_CORE_FLUSH_CONTEXT* context = nullptr;
        const DWORD error = m_pSink->NextContext(&context);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // FillPage writes Next->Page into the header, so a context with no following page cannot
        // be used. It is released, and the dump fails through Fail.
        if (context->Buffer == nullptr || context->Next == nullptr) {
            TN_ERROR("Logical error. Allocated a page with no %s\r\n",
                     context->Buffer == nullptr ? "buffer" : "following page");
            m_pSink->Release(context);
            return ERROR_GEN_FAILURE;
        }
        if (m_Written.PageCount == 0) {
            m_Written.Timestamp = context->Timestamp;
        }
        *out = context;
        return ERROR_SUCCESS;
    }

    void FillPage(TN_CORE_FLUSH_CONTEXT* context, std::uint32_t offset, std::uint32_t piece) const noexcept {
        std::uint8_t* page = context->Buffer;
        // Every page names the dump's first page, which is the first context's own page. The
        // reader uses that to tell that a page belongs to this dump.
        const std::uint32_t firstPage = m_Written.PageCount == 0 ? context->Page : m_Written.Pages[0];
        WriteDumpHeader(page, TN_PAGE_COOKIE_MAP, m_Request.Format, m_Request.Type, context->Timestamp,
                        context->Next->Page);
        TnStoreLe32(page + kDumpFields.TotalBytes, m_Request.TotalBytes);
        TnStoreLe32(page + kDumpFields.PieceBytes, piece);
        TnStoreLe32(page + kDumpFields.PieceOffset, offset);
        TnStoreLe32(page + kDumpFields.FirstPage, firstPage);
        if (m_Request.Type == TN_PAGE_TYPE_LU_MAP) {
            TnStoreLe16(page + kLUMapLun, m_Request.Lun);
            TnStoreLe64(page + kLUMapSizeInBlocks, m_Request.LUSizeInBlocks);
        }
        // A zero-byte piece copies nothing, so the page carries only its header.
        if (piece != 0) {
            std::memcpy(page + DumpDataStart(m_Request.Format.BlockSize), m_Request.Data + offset, piece);
        }
        // The seal must come after the fields and the piece are in place, since its CRC covers
        // both.
        TnSealDumpPiece(page, m_Request.Format.BlockSize, m_Request.Format.PageSize);
        if (m_Written.PageCount == 0 && m_Request.StampFirstPage) {
            m_Request.StampFirstPage(context->Page, context->Timestamp, page);
        }
    }

    // The context still completes and is written; without a valid header
    // it becomes a stub page, so no reader takes it for part of a dump.
    void Abandon(TN_CORE_FLUSH_CONTEXT* context) {
        std::memset(context->Buffer, 0, m_Request.Format.PageSize);
        m_pSink->Release(context);
    }

    // Only pages already referenced are in m_Written, so an abandoned context is not dereferenced.
    // A failed undo is only traced, and the caller gets the error that started the failure.
    DWORD Fail(DWORD error) {
        TN_TRACE_NAME(kWriterTrace);
        for (std::uint32_t i = 0; i < m_Written.PageCount; ++i) {
            const DWORD undo = m_pSink->DereferenceDumpPage(m_Written.Pages[i], m_Request.Weight);
            if (undo != ERROR_SUCCESS) {
                TN_ERROR("Error %u while dereferencing page [%u] of an abandoned dump\r\n", undo, m_Written.Pages[i]);
            }
        }
        return error;
    }

    CTarnixDumpPageSink* m_pSink;
    // A reference to the caller's request, so the writer must not outlive it; TnWriteMapDump
    // builds the writer as a temporary.
    const TN_CORE_MAP_DUMP_REQUEST& m_Request;
    std::uint32_t m_Room;
    TN_CORE_MAP_DUMP_WRITTEN m_Written;
};

// --- Reading -------------------------------------------------------------

// One dump page's header, checked and decoded.
struct DumpPage {
    std::uint32_t Version = 0;
    std::uint8_t Type = 0;
    std::uint32_t TotalBytes = 0;
    std::uint32_t PieceBytes = 0;
    std::uint32_t PieceOffset = 0;
    std::uint32_t FirstPage = 0;
    std::uint32_t Next = 0;
    std::uint64_t DataStart = 0;  // byte of the piece within the page
    std::uint32_t PieceCrc = 0;   // 0: none (an older page)
    // A copy of the header bytes the piece CRC covers, so the CRC can be checked once the piece
    // has been read on its own.
    std::array<std::uint8_t, kPieceCrcFields> Fields{};
};

class MapDumpReader {
public:
    MapDumpReader(CTarnixPageReader* reader, std::uint32_t blockSize, std::uint32_t pageSize) noexcept
        : m_pReader(reader), m_BlockSize(blockSize), m_PageSize(pageSize) {}

    // The header of `page` only gives the total and the first page, and the walk starts at
    // FirstPage. With pieces of 1000, 1000 and 500 bytes out of 2500, collected goes 0, 1000,
    // 2000, 2500 and the loop ends. An empty dump returns with no pages recorded and no buffer
    // allocated.
    DWORD Read(std::uint32_t page, CTarnixBuffer* buffer, TN_CORE_MAP_DUMP_READ* out) {
        DumpPage first;
        DWORD error = ReadHeader(page, &first);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        out->Version = first.Version;
        if (first.TotalBytes == 0) {
            return ERROR_SUCCESS;
        }
        error = buffer->Allocate(first.TotalBytes, false);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // Each page's piece must be new bytes starting where those collected
        // so far end: collecting only grows, so no page is taken twice and a
        // corrupt Next chain ends in 13 rather than a loop.
        std::uint32_t collected = 0;
        for (page = first.FirstPage; collected < first.TotalBytes;) {
            DumpPage current;
            error = ReadHeader(page, &current);
            if (error == ERROR_SUCCESS) {
                error = CheckPiece(page, first, current, collected);
            }
            if (error == ERROR_SUCCESS) {
                // CheckPiece has already held PieceBytes to what remains, so the copy at offset
                // `collected` stays inside the TotalBytes buffer. The read starts at the piece's
                // byte within the page.
                error = m_pReader->ReadPage(page, buffer->Bytes() + collected, current.PieceBytes,
                                            static_cast<std::uint32_t>(current.DataStart), current.PieceBytes, 0);
            }
            if (error == ERROR_SUCCESS) {
                // The CRC is checked on the bytes now in the buffer, against the fields saved from
                // this page's header.
                error = CheckPieceCrc(page, current, buffer->Bytes() + collected);
            }
            if (error == ERROR_SUCCESS) {
                error = Record(page, out);
            }
            if (error != ERROR_SUCCESS) {
                return error;
            }
            collected += current.PieceBytes;
            // The chain moves on only after the page passed every check and was recorded.
            page = current.Next;
        }
        return ERROR_SUCCESS;
    }

private:
    DWORD ReadHeader(std::uint32_t page, DumpPage* out) {
        TN_TRACE_NAME(kReaderTrace);
        // The first block whole, for its CRC; at least up to the piece's CRC.
        const std::uint32_t bytes = std::min(m_PageSize, std::max(m_BlockSize, kPieceCrcEnd));
        CTarnixBuffer header;
        DWORD error = header.Allocate(bytes, true);
        if (error == ERROR_SUCCESS) {
            error = m_pReader->ReadPage(page, header.Data(), bytes, 0, bytes, 0);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error %u reading the header of page [%u]\r\n", error, page);
            return error;
        }
        error = Decode(page, header.Bytes(), out);
        // Only version 2 and later pages have the header-block CRC checked here.
        if (error == ERROR_SUCCESS && out->Version >= 2 &&
            !TnHeaderBlockIntact(header.Bytes(), std::min(m_BlockSize, bytes))) {
            TN_ERROR("The first block of dump page [%u] does not match its CRC\r\n", page);
            return ERROR_INVALID_DATA;
        }
        // Without room for the piece CRC before the data, or without the bytes read to reach it,
        // PieceCrc stays 0 and CheckPieceCrc lets the piece through.
        if (error == ERROR_SUCCESS && out->Version >= 2 && out->DataStart >= kPieceCrcEnd && bytes >= kPieceCrcEnd) {
            out->PieceCrc = TnLoadLe32(header.Bytes() + TnPageHeader::kDumpPieceCrc);
            std::memcpy(out->Fields.data(), header.Bytes() + TnPageHeader::kDumpDataOffset, kPieceCrcFields);
        }
        return error;
    }

    static DWORD CheckPieceCrc(std::uint32_t page, const DumpPage& current, const std::uint8_t* piece) {
        TN_TRACE_NAME(kReaderTrace);
        // A stored CRC of 0 means the page has no piece CRC, the same case the writer's seal
        // leaves for a computed zero.
        if (current.PieceCrc == 0 || PieceCrc(current.Fields.data(), piece, current.PieceBytes) == current.PieceCrc) {
            return ERROR_SUCCESS;
        }
        TN_ERROR("The dump piece of page [%u] does not match its CRC\r\n", page);
        return ERROR_INVALID_DATA;
    }

    DWORD Decode(std::uint32_t page, const std::uint8_t* header, DumpPage* out) const {
        TN_TRACE_NAME(kReaderTrace);
        const DWORD error = CheckHeader(page, header);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        const std::uint32_t version = TnLoadLe32(header + TnPageHeader::kVersion);
        const DumpFieldOffsets* fields = DumpFieldsOf(version);
        if (fields == nullptr) {
            TN_ERROR("Invalid version [%u] at page [%u]\r\n", version, page);
            return ERROR_INVALID_DATA;
        }
        DumpPage decoded;
        decoded.Version = version;
        decoded.Type = header[TnPageHeader::kType];
        decoded.TotalBytes = TnLoadLe32(header + fields->TotalBytes);
        decoded.PieceBytes = TnLoadLe32(header + fields->PieceBytes);
        decoded.PieceOffset = TnLoadLe32(header + fields->PieceOffset);
        decoded.FirstPage = TnLoadLe32(header + fields->FirstPage);
        decoded.Next = TnLoadLe32(header + fields->Next);
        const std::uint32_t dataBlocks = TnLoadLe32(header + fields->DataOffsetBlocks);
        decoded.DataStart = std::uint64_t{dataBlocks} * m_BlockSize;
        // A block count of 0 would put the piece on the header's own bytes, and a piece running
        // past the page cannot be read. Both are rejected, with the sum taken in 64 bits.
        if (dataBlocks == 0 || decoded.DataStart + decoded.PieceBytes > m_PageSize) {
            TN_ERROR("Dump piece of [%u] bytes at block [%u] does not fit page [%u] of [%u] bytes\r\n",
                     decoded.PieceBytes, dataBlocks, page, m_PageSize);
            return ERROR_INVALID_DATA;
        }
        *out = decoded;
        return ERROR_SUCCESS;
    }

    // Cookie, CRC and type: the page is a dump page at all.
    static DWORD CheckHeader(std::uint32_t page, const std::uint8_t* header) {
        TN_TRACE_NAME(kReaderTrace);
        // The cookie is checked first, so a page that is not a map page fails before its header
        // CRC is computed.
        if (!TnCheckCookie(TnLoadLe64(header + TnPageHeader::kCookie), TN_PAGE_COOKIE_MAP)) {
            TN_ERROR("Invalid header cookie at page [%u]\r\n", page);
            return ERROR_INVALID_DATA;
        }
        const std::uint32_t stored = TnLoadLe32(header + TnPageHeader::kCrc);
        const std::uint32_t crc = TnPageHeaderCrc(header);
        if (stored != crc) {
            TN_ERROR("Invalid Header CRC at Page [%u]. [0x%8X] instead of [0x%8X]\r\n", page, stored, crc);
            return ERROR_INVALID_DATA;
        }
        const std::uint8_t type = header[TnPageHeader::kType];
        if (!IsMapDumpType(type)) {
            TN_ERROR("Invalid page type at page [%u]. [%u] instead of [%u] or [%u]\r\n", page,
                     static_cast<unsigned>(type), static_cast<unsigned>(TN_PAGE_TYPE_LU_MAP),
                     static_cast<unsigned>(TN_PAGE_TYPE_VIRTUAL_MAP));
            return ERROR_INVALID_DATA;
        }
        return ERROR_SUCCESS;
    }

    // The page belongs to the dump and holds its next piece.
    static DWORD CheckPiece(std::uint32_t page, const DumpPage& first, const DumpPage& current,
                            std::uint32_t collected) {
        TN_TRACE_NAME(kReaderTrace);
        if (current.Version != first.Version) {
            TN_ERROR("Logical error. Inconsistent versions of dump pages. Expected [%u] read [%u]\r\n", first.Version,
                     current.Version);
        }
        // A page from another dump, or a leftover from an older one, names a different type, total
        // or first page, and the read stops there.
        if (current.Type != first.Type || current.TotalBytes != first.TotalBytes ||
            current.FirstPage != first.FirstPage) {
            TN_ERROR("Page [%u] is not part of the dump at page [%u]: type [%u] total [%u] first page [%u]\r\n", page,
                     first.FirstPage, static_cast<unsigned>(current.Type), current.TotalBytes, current.FirstPage);
            return ERROR_INVALID_DATA;
        }
        // A zero-byte piece would never advance `collected`. An offset other than `collected`
        // would leave a gap or overlap, and a piece past the remainder would overflow the buffer.
        if (current.PieceOffset != collected || current.PieceBytes == 0 ||
            current.PieceBytes > first.TotalBytes - collected) {
            TN_ERROR("Page [%u] holds [%u] bytes at [%u]; expected up to [%u] bytes at [%u]\r\n", page,
                     current.PieceBytes, current.PieceOffset, first.TotalBytes - collected, collected);
            return ERROR_INVALID_DATA;
        }
        return ERROR_SUCCESS;
    }

    // The core keeps eight pages per dump and frees a dump by them: a
    // ninth page could never be freed, so such a dump is not taken.
    static DWORD Record(std::uint32_t page, TN_CORE_MAP_DUMP_READ* out) {
        TN_TRACE_NAME(kReaderTrace);
        // Pages is sized TN_CORE_MAP_LOCATION_PAGES, so the check comes before the store.
        if (out->PageCount == TN_CORE_MAP_LOCATION_PAGES) {
            TN_ERROR("Dump size exceeding %u pages\r\n", TN_CORE_MAP_LOCATION_PAGES);
            return ERROR_INVALID_DATA;
        }
        out->Pages[out->PageCount++] = page;
        return ERROR_SUCCESS;
    }

    CTarnixPageReader* m_pReader;
    std::uint32_t m_BlockSize;
    std::uint32_t m_PageSize;
};

}  // namespace

// A page of 32768 bytes whose piece starts at byte 4096 gives a room of 28672. A zero block size,
// or a data start at or past the page end, gives 0, which both builders reject.
std::uint32_t TnDumpPageRoom(std::uint32_t blockSize, std::uint32_t pageSize) noexcept {
    if (blockSize == 0) {
        return 0;
    }
    const std::uint64_t start = DumpDataStart(blockSize);
    return start >= pageSize ? 0 : static_cast<std::uint32_t>(pageSize - start);
}

DWORD TnWriteMapDump(CTarnixDumpPageSink* sink, const TN_CORE_MAP_DUMP_REQUEST& request, TN_CORE_MAP_DUMP_WRITTEN* out) {
    TN_TRACE_NAME(kWriterTrace);
    const std::uint32_t room = TnDumpPageRoom(request.Format.BlockSize, request.Format.PageSize);
    // A null Data pointer is allowed only for an empty dump, since the writer copies nothing when
    // the piece is 0.
    if (sink == nullptr || out == nullptr || !IsMapDumpType(request.Type) || room == 0 ||
        (request.Data == nullptr && request.TotalBytes != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Rounds up. With a room of 28672, 28673 bytes need 2 pages, and 0 bytes still need one.
    const std::uint64_t pages = request.TotalBytes == 0 ? 1 : (std::uint64_t{request.TotalBytes} + room - 1) / room;
    // The limit is checked before any context is taken, so a dump that is too large leaves nothing
    // to undo.
    if (pages > TN_CORE_MAP_LOCATION_PAGES) {
        TN_ERROR("Map dump of [%u] bytes needs [%llu] pages; at most [%u] are supported\r\n", request.TotalBytes,
                 static_cast<unsigned long long>(pages), TN_CORE_MAP_LOCATION_PAGES);
        return ERROR_NOT_SUPPORTED;
    }
    return MapDumpWriter(sink, request, room).Write(out);
}

void TnSealDumpPiece(std::uint8_t* page, std::uint32_t blockSize, std::uint32_t pageSize) noexcept {
    // The offset and piece size are read back from the page itself, so the fields must be written
    // before the seal.
    const std::uint64_t start = std::uint64_t{TnLoadLe32(page + kDumpFields.DataOffsetBlocks)} * blockSize;
    const std::uint32_t piece = TnLoadLe32(page + kDumpFields.PieceBytes);
    // A data start before kPieceCrcEnd, or a piece past the page, leaves the page unsealed. The
    // reader skips the piece check for data that starts that early.
    if (start < kPieceCrcEnd || start + piece > pageSize) {
        return;
    }
    // A CRC of 0 reads as "none": such a page goes unchecked, like an older one.
    TnStoreLe32(page + TnPageHeader::kDumpPieceCrc, PieceCrc(page + TnPageHeader::kDumpDataOffset, page + start, piece));
}

// Builds one whole page-map dump page in `page`. The dump must fit a single page's room; a larger
// one is refused with ERROR_NOT_SUPPORTED.
DWORD TnBuildPageMapDumpPage(std::uint8_t* page, const TN_CORE_DUMP_PAGE_FORMAT& format, std::uint64_t timestamp,
                             std::uint32_t next, const std::uint8_t* dump, std::uint32_t size) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::PreparePageMapFlush");
    const std::uint32_t room = TnDumpPageRoom(format.BlockSize, format.PageSize);
    if (page == nullptr || room == 0 || (dump == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (size > room) {
        TN_ERROR("PageManager dump is too large [%u]. Dumps larger than [%u] is not supported\r\n", size, room);
        return ERROR_NOT_SUPPORTED;
    }
    WriteDumpHeader(page, TN_PAGE_COOKIE_PAGE_MAP, format, TN_PAGE_TYPE_PAGE_MAP, timestamp, next);
    TnStoreLe32(page + kDumpFields.TotalBytes, kPageMapPageCount);
    TnStoreLe32(page + kDumpFields.PieceBytes, size);
    TnStoreLe32(page + kDumpFields.PieceOffset, size);
    TnStoreLe32(page + kDumpFields.FirstPage, 0);
    if (size != 0) {
        std::memcpy(page + DumpDataStart(format.BlockSize), dump, size);
    }
    return ERROR_SUCCESS;
}

DWORD TnGetMapDumpBuffer(CTarnixPageReader* reader, std::uint32_t firstPage, std::uint32_t blockSize,
                         std::uint32_t pageSize, CTarnixBuffer* buffer, TN_CORE_MAP_DUMP_READ* out) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::GetMapDumpBuffer", "%u", firstPage);
    // The page size must exceed the header length. The buffer and the result are reset before the
    // read, and freed again on failure, so no error ever leaves a partly filled buffer behind.
    if (reader == nullptr || buffer == nullptr || out == nullptr || blockSize == 0 ||
        pageSize <= TN_PAGE_HEADER_LENGTH) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    buffer->Free();
    *out = TN_CORE_MAP_DUMP_READ{};
    const DWORD error = MapDumpReader(reader, blockSize, pageSize).Read(firstPage, buffer, out);
    if (error != ERROR_SUCCESS) {
        buffer->Free();
    }
    TN_RETURN(error);
}

}  // namespace CTarnixCoreOld
