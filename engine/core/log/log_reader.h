// CTarnixLogReader: the log writer's matching reader. Everything that reads
// the stored log back reads it here: the header checks of a log page, the
// walk from a page along each page's Next with the pages after it read
// ahead, the bridge over a page the log lost, and a data page's block
// table. The log's end, the replays of the maps, the chain holds and the
// service walk use it; what each makes of the pages stays with them.
// Promises: a page a walk hands out carries a log page's cookie, its header
// checks (CRC, device, a first block that landed whole) and its time stamp
// is newer than the page before it, so no walk loops; a page past a broken
// chain is never handed out (ERROR_INVALID_DATA); a block table is handed
// out only when its count fits the page (ERROR_INVALID_DATA otherwise). It
// writes nothing.
// Threads: one thread uses a reader; it has no lock. Its read-ahead's
// completions run on the space's threads and only hand back buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/log_page_reads.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/buffer.h"
#include "engine/platform/page_address.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// The header checks of a log page of the device `deviceId`: the header's
// CRC, the device and (from version 2 on) the seal of a first block that
// landed whole. 0, or ERROR_INVALID_PARAMETER with the reason traced;
// *version (when given) the header's version.
DWORD TnCheckLogPageHeader(const std::uint8_t* header, std::uint64_t deviceId, std::uint32_t blockSize,
                           std::uint32_t* version);

// Where a reader reads pages from.
class CTarnixLogPageSource {
public:
    // `length` bytes of `page` from `offset`.
    virtual DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) = 0;
    // 0 when the header's CRC, device and version hold; *version its version.
    virtual DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) = 0;
    // The space a walk reads ahead in; none: every page is read when asked for.
    virtual CTarnixSpace* ReadAheadSpace() { return nullptr; }

protected:
    ~CTarnixLogPageSource() = default;
};

// The log as the page space holds it, checked as the device's pages.
class CTarnixSpaceLogSource final : public CTarnixLogPageSource {
public:
    CTarnixSpaceLogSource(CTarnixSpace* space, std::uint64_t deviceId, std::uint32_t blockSize) noexcept
        : m_Space(space), m_DeviceId(deviceId), m_BlockSize(blockSize) {}
    DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) override {
        return m_Space->ReadPage(page, buffer, length, offset, length, 0);
    }
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) override {
        return TnCheckLogPageHeader(header, m_DeviceId, m_BlockSize, version);
    }
    CTarnixSpace* ReadAheadSpace() override { return m_Space; }

private:
    CTarnixSpace* m_Space;
    std::uint64_t m_DeviceId;
    std::uint32_t m_BlockSize;
};

// A data page's block-descriptor table: the page from its start up to the
// last descriptor, so the data blocks stay unread.
struct TN_LOG_BLOCK_TABLE {
    std::uint32_t FirstSlot = 0;
    std::uint32_t Count = 0;
    std::uint32_t Offset = 0;  // of the first descriptor
    CTarnixBuffer Area;

    PAGE_BLOCK_DESCRIPTOR At(std::uint32_t i) const {
        return PAGE_BLOCK_DESCRIPTOR::Decode(Area.Bytes() + Offset + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    }
};

// The bytes from a data page's start that hold the largest block table it can carry.
std::uint32_t TnLargestBlockTableBytes(const TN_CORE_GEOMETRY& geometry) noexcept;

// One page a walk hands out: its first bytes, decoded header and version.
struct TN_LOG_PAGE {
    std::uint32_t Index = 0;
    const std::uint8_t* Bytes = nullptr;
    TN_CORE_PAGE_HEADER Header;
    std::uint32_t Version = 0;
};

class CTarnixLogReader {
public:
    // `scanEnd`: the end of the page indices a search for a lost page's
    // successor looks at (0: no page is ever bridged).
    CTarnixLogReader(CTarnixLogPageSource* source, const TN_CORE_GEOMETRY& geometry, std::uint32_t scanEnd = 0) noexcept
        : m_Source(source), m_Geometry(geometry), m_ScanEnd(scanEnd) {}
    CTarnixLogReader(const CTarnixLogReader&) = delete;
    CTarnixLogReader& operator=(const CTarnixLogReader&) = delete;

    // --- pages ---
    // `page`'s first block into *block (sized and zeroed first): the read's own status.
    DWORD ReadFirstBlock(std::uint32_t page, CTarnixBuffer* block);
    // Whether a first block is a log page of the device: its cookie, then its header checks.
    bool IsLogPage(const std::uint8_t* header, std::uint32_t* version);
    // The first `bytes` bytes of `page` into `out` (zeroed first), with the
    // pages after it read ahead when the source has a space for it.
    DWORD ReadPageHead(std::uint32_t page, std::uint8_t* out, std::uint32_t bytes);

    // --- the walk ---
    // Walks the log from `page` up to `end` (not visited): a valid page
    // leads to its Next. A page that is not (any more) a page of the log is
    // bridged when the page written after it is found; otherwise the chain
    // is broken and the pages past the break are out of reach:
    // ERROR_INVALID_DATA. `visit(const TN_LOG_PAGE&)` gets each valid page
    // with its first `bytes` bytes; its failure ends the walk.
    // *lostRecords (when given) is set when a bridged page may have
    // recorded map changes. Its traces go under `traceName`.
    template <typename Visit>
    DWORD Walk(const char* traceName, std::uint32_t page, std::uint32_t end, std::uint32_t bytes, Visit&& visit,
               bool* lostRecords = nullptr);
    // `missing`, written at `timestamp` after a page of `previousType`, is
    // gone from the log: *next gets the page written after it. A lost page
    // other than a close's stub or page map (which record nothing the maps
    // need) sets *lostRecords. False when none.
    bool BridgeLostPage(const char* traceName, std::uint32_t missing, std::uint64_t timestamp,
                        std::uint8_t previousType, std::uint32_t* next, bool* lostRecords);
    // The valid log page written right after the lost page `missing`: it
    // names `missing` as its Prev and carries `timestamp`; its type in
    // *type. False when none.
    bool FindSuccessor(std::uint32_t missing, std::uint64_t timestamp, std::uint32_t* out, std::uint8_t* type);

    // --- data pages ---
    // The block table of the data page `page` whose table has the layout
    // `table`. `head` is the first `headBytes` bytes of the page (at least
    // its first block); a table that lies within them is not read again. A
    // count beyond what the page holds is damage (ERROR_INVALID_DATA,
    // traced under `traceName`).
    DWORD ReadBlockTable(const char* traceName, std::uint32_t page, const std::uint8_t* head, std::uint32_t headBytes,
                         const TN_DATA_PAGE_TABLE& table, TN_LOG_BLOCK_TABLE* out);

private:
    // One step of a walk: the page read and checked; false when it is not a
    // valid page of the log after the one of time stamp `newest`.
    bool ReadWalkPage(std::uint32_t page, std::uint8_t* data, std::uint32_t bytes, bool anyValid,
                      std::uint64_t newest, TN_LOG_PAGE* out);
    void BrokenChain(const char* traceName, std::uint32_t page);

    CTarnixLogPageSource* m_Source;
    TN_CORE_GEOMETRY m_Geometry;
    std::uint32_t m_ScanEnd;
    std::unique_ptr<CTarnixLogReadAhead> m_ReadAhead;
    std::uint32_t m_ReadAheadBytes = 0;
};

template <typename Visit>
DWORD CTarnixLogReader::Walk(const char* traceName, std::uint32_t page, std::uint32_t end, std::uint32_t bytes,
                             Visit&& visit, bool* lostRecords) {
    if (page == end) {
        return ERROR_SUCCESS;
    }
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(bytes, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::uint64_t newest = 0;
    std::uint8_t newestType = TN_PAGE_TYPE_NONE;
    bool anyValid = false;
    // Pages are counted so that a chain that loops through reused pages
    // cannot walk forever.
    for (std::uint64_t walked = 0; walked <= std::uint64_t{TnPageIndexCurrent}; ++walked) {
        TN_LOG_PAGE valid;
        std::uint32_t next = 0;
        if (ReadWalkPage(page, buffer.Bytes(), bytes, anyValid, newest, &valid)) {
            anyValid = true;
            newest = valid.Header.Timestamp;
            newestType = valid.Header.Type;
            next = valid.Header.Next;
            error = visit(static_cast<const TN_LOG_PAGE&>(valid));
            if (error != ERROR_SUCCESS) {
                return error;
            }
        } else if (!anyValid || !BridgeLostPage(traceName, page, newest + 1, newestType, &next, lostRecords)) {
            BrokenChain(traceName, page);
            return ERROR_INVALID_DATA;
        } else {
            newest += 1;  // the lost page's
            newestType = TN_PAGE_TYPE_NONE;
        }
        if (next == end) {
            return ERROR_SUCCESS;
        }
        page = next;
    }
    return ERROR_INVALID_DATA;
}

}  // namespace CTarnixCoreOld
