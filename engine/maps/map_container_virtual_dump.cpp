// CTarnixMapContainerVirtual: the chunk-location dump, relocation for
// defragmentation, the rebuild path's PatchChunk and the old full-map file.
#include <cstdio>
#include <cstring>

#include "engine/maps/map_container_virtual.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

namespace {

// Byte offsets of the chunk-location dump (map_container_virtual.h): the
// typed header of versions 4 and 5, then the records.
constexpr std::uint32_t kType = 0;
// The reserved word is always written as zero by DumpChunkMap and never read back by
// ReadChunkLocations.
constexpr std::uint32_t kReserved = 4;
constexpr std::uint32_t kOccupied = 8;
// The allocation cursor follows the 64-bit occupied count; both header fields are written for
// plain and sparse dumps alike.
constexpr std::uint32_t kCursor = 16;
constexpr std::uint32_t kSparseCount = 24;
// Sparse records start at 28, after the u32 record count at 24, so they begin 4 bytes later than
// plain records in the same typed header.
constexpr std::uint32_t kSparseRecords = 28;
// Versions 1 to 3 start with the occupied count, then (2 and 3) the cursor.
constexpr std::uint32_t kOldOccupied = 0;
// In versions 2 and 3 the cursor sits right after the 8-byte occupied count; version 1 has no
// cursor, and ReadChunkLocations then uses the occupied count as the cursor.
constexpr std::uint32_t kOldCursor = 8;
// A plain record {u32 page, u16 slot, u16 0}.
constexpr std::uint32_t kPlainRecordBytes = 8;
// In a plain record the chunk number is implied by the record's position: record i describes chunk
// i.
constexpr std::uint32_t kPlainPage = 0;
constexpr std::uint32_t kPlainSlot = 4;
constexpr std::uint32_t kPlainZero = 6;
// A sparse record {u32 chunk, u32 page, u16 slot, u16 0}.
constexpr std::uint32_t kSparseRecordBytes = 12;
// A sparse record names its chunk explicitly, so only placed chunks need a record.
constexpr std::uint32_t kSparseChunk = 0;
constexpr std::uint32_t kSparsePage = 4;
constexpr std::uint32_t kSparseSlot = 8;
constexpr std::uint32_t kSparseZero = 10;
// The size computed for writing a sparse dump keeps 4 bytes of slack.
constexpr std::uint32_t kSparseDumpOverhead = 32;
// 24 is exactly the typed header of versions 4 and 5, and equals three plain records, which
// GetMaxMapSize subtracts back out.
constexpr std::uint32_t kPlainDumpOverhead = 24;

// Byte offsets of the old full-map file's header (map_container_virtual.h).
namespace FullMap {
// Compared byte for byte with memcmp over all 8 bytes; the array holds no terminator.
constexpr char kCookieText[8] = {'D', 'D', 'V', 'M', 'F', 'u', 'l', 'l'};
constexpr std::uint32_t kCookie = 0;
constexpr std::uint32_t kVersion = 8;
constexpr std::uint32_t kLength = 12;
constexpr std::uint32_t kDeviceUid = 16;
constexpr std::uint32_t kShortCrc = 24;
constexpr std::uint32_t kShortCrcCovered = 28;  // the short CRC covers bytes 0..27
constexpr std::uint32_t kTimestamp = 32;
constexpr std::uint32_t kChunkSize = 40;
constexpr std::uint32_t kChunkCount = 44;
constexpr std::uint32_t kFirstPosition = 48;
constexpr std::uint32_t kCrc = 52;  // covers the whole header, L bytes
constexpr std::uint32_t kChunkNumbers = 56;
constexpr std::uint32_t kChunkNumberBytes = 4;
// The first read: enough for every fixed field checked before the header's length is known.
constexpr std::uint32_t kFirstRead = 64;
// These asserts tie the offsets to the class's header size and to the first read, so a change to
// one layout constant that breaks another fails to compile.
static_assert(kChunkNumbers == CTarnixMapContainerVirtual::kFullMapHeaderBytes);
static_assert(kShortCrcCovered <= kFirstRead && kChunkCount + 4 <= kFirstRead);
static_assert(kCrc + TN_CRC32_FIELD_SIZE == kChunkNumbers, "the full CRC ends the fixed fields");
}  // namespace FullMap

// Accepts every version from 1 up to kDumpVersion; DumpChunkMap always writes kDumpVersion, so
// older versions are only ever read.
bool SupportedDumpVersion(std::uint32_t version) noexcept {
    return version >= 1 && version <= CTarnixMapContainerVirtual::kDumpVersion;
}

// Where a dump's plain records start: after the occupied count (version 1),
// the cursor (versions 2 and 3) or the typed header (versions 4 and 5).
std::uint32_t PlainRecordsOffset(std::uint32_t version) noexcept {
    // Version 1 has only the 8-byte occupied count (offset 8), versions 2 and 3 add the 8-byte
    // cursor (16), versions 4 and 5 use the 24-byte typed header. Sparse dumps also pass this size
    // check, but their records start at kSparseRecords.
    return version == 1 ? 8 : version <= 3 ? 16 : 24;
}

// The dump type: versions before 4 are always plain.
std::uint32_t DumpType(const std::uint8_t* bytes, std::uint32_t version) noexcept {
    // Reads the u32 at offset 0 only for versions 4 and up; callers check that the buffer holds
    // PlainRecordsOffset(version) bytes before calling, so the read stays inside it.
    return version >= 4 ? TnLoadLe32(bytes) : CTarnixMapContainerVirtual::kDumpTypePlain;
}

}  // namespace

// What CheckFullMapInternal hands the loader.
struct CTarnixMapContainerVirtual::FullMapHeader {
    std::uint32_t Version;
    std::uint32_t ChunkCount;     // K
    std::uint32_t FirstPosition;  // P, in chunks
};

// A chunk counts as placed when its chunk-table page index is nonzero; this is a full scan of all
// m_NumberOfChunks entries on every call.
std::uint32_t CTarnixMapContainerVirtual::CountPlacedChunks() const noexcept {
    std::uint32_t placed = 0;
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        placed += m_pChunkTable[i].PageIndex != 0 ? 1 : 0;
    }
    return placed;
}

// Picks the smaller of the two encodings and reports which one through dumpType. Example: 1000
// chunks with 10 placed gives sparse 12*10+32 = 152 and plain 8*1000+24 = 8024, so sparse; with
// 900 placed sparse is 10832 and plain wins. A tie goes to plain.
std::uint32_t CTarnixMapContainerVirtual::GetDumpSize(std::uint32_t* dumpType) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetDumpSize");
    const std::uint32_t placed = CountPlacedChunks();
    // A mismatch is only logged; the size is still taken from the scanned count, which is what the
    // sparse writer will actually emit.
    if (placed != m_NumberOfChangedChunks.load()) {
        TN_ERROR("Logical error. m_NumberOfChangedChunks [%u] != overriddenChunks [%u]\r\n",
                 m_NumberOfChangedChunks.load(), placed);
    }
    // The base keeps 24 x chunk count within 32 bits, so both sizes fit.
    const std::uint64_t sparse = std::uint64_t{kSparseRecordBytes} * placed + kSparseDumpOverhead;
    const std::uint64_t plain = std::uint64_t{kPlainRecordBytes} * m_NumberOfChunks + kPlainDumpOverhead;
    *dumpType = sparse < plain ? kDumpTypeSparse : kDumpTypePlain;
    return static_cast<std::uint32_t>(sparse < plain ? sparse : plain);
}

// Sizes the dump, rounds it up to the alignment, allocates the buffer and fills it through the
// raw-buffer overload. It reports kDumpVersion only on success.
DWORD CTarnixMapContainerVirtual::DumpChunkMap(CTarnixBuffer* buffer, std::uint32_t alignment,
                                               std::uint32_t* dumpVersion) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::DumpChunkMap");
    std::uint32_t type = 0;
    const std::uint64_t size = GetDumpSize(&type);
    // An alignment of 0 is treated as 1, i.e. no rounding. Example: size 152 with alignment 512
    // rounds to (152+511)/512*512 = 512.
    const std::uint64_t unit = alignment == 0 ? 1 : alignment;
    const std::uint64_t rounded = (size + unit - 1) / unit * unit;
    // The rounded size is kept in 64 bits so that rounding a size near UINT32_MAX cannot wrap
    // before this check.
    if (rounded > UINT32_MAX) {
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    buffer->Free();
    // Zeroed: the reserved bytes and the padding go to disk.
    DWORD error = buffer->Allocate(static_cast<std::uint32_t>(rounded), true);
    if (error == ERROR_SUCCESS) {
        // The overload computes the size again and checks it against buffer->Size(). The
        // allocation is at least that large, and the extra rounded bytes stay zero.
        error = DumpChunkMap(buffer->Data(), buffer->Size());
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *dumpVersion = kDumpVersion;
    return ERROR_SUCCESS;
}

// Writes the typed header, then plain or sparse records as GetDumpSize chose. The buffer must hold
// at least the GetDumpSize result; a null buffer is rejected with the same error as a short one.
DWORD CTarnixMapContainerVirtual::DumpChunkMap(void* buffer, std::uint32_t bufferSize) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::DumpChunkMap", "0x%p, %u", buffer,
                           bufferSize);
    std::uint32_t type = 0;
    const std::uint32_t needed = GetDumpSize(&type);
    if (buffer == nullptr || bufferSize < needed) {
        TN_ERROR("Insufficient buffer size [%u] [%u] is needed\r\n", bufferSize, needed);
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    TnStoreLe32(bytes + kType, type);
    TnStoreLe32(bytes + kReserved, 0);
    TnStoreLe64(bytes + kOccupied, m_NumberOfOccupiedEntries.load());
    TnStoreLe64(bytes + kCursor, m_AllocationCursor.load());
    // Plain records take their page and slot from the descriptors' Location, while the sparse
    // branch and GetDumpSize read m_pChunkTable.
    if (type == kDumpTypePlain) {
        for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
            // PlainRecordsOffset(kDumpVersion) is 24 for the typed header; the 64-bit index keeps
            // i*8 from wrapping for large chunk counts.
            std::uint8_t* record = bytes + PlainRecordsOffset(kDumpVersion) + std::uint64_t{i} * kPlainRecordBytes;
            TnStoreLe32(record + kPlainPage, m_pDescriptors[i].Location.PageIndex);
            TnStoreLe16(record + kPlainSlot, m_pDescriptors[i].Location.Slot);
            TnStoreLe16(record + kPlainZero, 0);
        }
        return ERROR_SUCCESS;
    }
    // The changed-chunk counter caps how many sparse records may be written; GetDumpSize sized the
    // buffer from the scanned count, and the end check below keeps every store inside bufferSize.
    const std::uint32_t changed = m_NumberOfChangedChunks.load();
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        const PAGE_ADDRESS& location = m_pChunkTable[i];
        if (location.PageIndex == 0) {
            continue;
        }
        // end is the byte just past the record about to be written. Example: the third record
        // (count 2) ends at 28 + 3*12 = 64.
        const std::uint64_t end = kSparseRecords + std::uint64_t{count + 1} * kSparseRecordBytes;
        if (count >= changed || end > bufferSize) {
            // A dump cut short would lose chunks: refuse it.
            TN_ERROR("Logical error. Number of valid entries [%u] >= m_NumberOfChangedChunks [%u]\r\n", count,
                     changed);
            TN_RETURN(ERROR_INVALID_STATE);
        }
        std::uint8_t* record = bytes + kSparseRecords + std::uint64_t{count} * kSparseRecordBytes;
        TnStoreLe32(record + kSparseChunk, i);
        TnStoreLe32(record + kSparsePage, location.PageIndex);
        TnStoreLe16(record + kSparseSlot, location.Slot);
        TnStoreLe16(record + kSparseZero, 0);
        ++count;
    }
    // More placed chunks than the counter allows was refused above; fewer is only logged, and the
    // record count written next is the true number written.
    if (count != changed) {
        TN_ERROR("Logical error. Number of valid entries [%u] != m_NumberOfChangedChunks [%u]\r\n", count, changed);
    }
    // The count is stored last, once the number of records written is known.
    TnStoreLe32(bytes + kSparseCount, count);
    return ERROR_SUCCESS;
}

// Parses a dump of any supported version into the occupied count, the cursor and a list of (chunk,
// location) pairs with nonzero page index, without touching the map. out->Chunks is cleared before
// parsing and again when a sparse record is rejected.
DWORD CTarnixMapContainerVirtual::ReadChunkLocations(const void* buffer, std::uint32_t size,
                                                     std::uint32_t dumpVersion, std::uint32_t numberOfChunks,
                                                     DumpedChunkLocations* out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::LoadChunkMap", "0x%p, %u", buffer,
                           size);
    if (buffer == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!SupportedDumpVersion(dumpVersion)) {
        TN_ERROR("Unsupported DumpVersion [%u]\r\n", dumpVersion);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t headerBytes = PlainRecordsOffset(dumpVersion);
    if (size < headerBytes) {
        TN_ERROR("Buffer is too small [%u] < [%u]\r\n", size, headerBytes);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t type = DumpType(bytes, dumpVersion);
    // Versions 4 and up keep the occupied count at 8, behind the type and reserved words; older
    // versions keep it at 0.
    out->Occupied = TnLoadLe64(bytes + (dumpVersion >= 4 ? kOccupied : kOldOccupied));
    out->Cursor = dumpVersion == 1 ? out->Occupied : TnLoadLe64(bytes + (dumpVersion >= 4 ? kCursor : kOldCursor));
    out->Chunks.clear();
    if (type == kDumpTypePlain) {
        // A plain dump must hold a record for every one of numberOfChunks chunks. Example: version
        // 4 with 100 chunks needs 24 + 8*100 = 824 bytes.
        const std::uint64_t needed = headerBytes + std::uint64_t{kPlainRecordBytes} * numberOfChunks;
        if (size < needed) {
            TN_ERROR("Buffer is too small [%u] < [%llu]\r\n", size, static_cast<unsigned long long>(needed));
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
        for (std::uint32_t i = 0; i < numberOfChunks; ++i) {
            const std::uint8_t* record = bytes + headerBytes + std::uint64_t{i} * kPlainRecordBytes;
            // The zero field of the record is not read; the third PAGE_ADDRESS member is always
            // set to 0.
            const PAGE_ADDRESS location{TnLoadLe32(record + kPlainPage), TnLoadLe16(record + kPlainSlot), 0};
            if (location.PageIndex != 0) {
                out->Chunks.push_back({i, location});
            }
        }
        // Chunks whose page index is zero are left out of the list, so a plain dump and a sparse
        // dump of the same map give the same list.
        TN_RETURN(ERROR_SUCCESS);
    }
    if (type != kDumpTypeSparse) {
        TN_ERROR("Invalid dump type [%u].\r\n", type);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // When the buffer cannot even hold the count, records is 0 and needed becomes 28, which is
    // more than size, so the size check below rejects the buffer.
    const std::uint32_t records = size >= kSparseRecords ? TnLoadLe32(bytes + kSparseCount) : 0;
    const std::uint64_t needed = kSparseRecords + std::uint64_t{kSparseRecordBytes} * records;
    if (size < needed) {
        TN_ERROR("Buffer is too small [%u] < [%llu]\r\n", size, static_cast<unsigned long long>(needed));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The records index the map: each is checked before it is taken.
    for (std::uint32_t j = 0; j < records; ++j) {
        const std::uint8_t* record = bytes + kSparseRecords + std::uint64_t{j} * kSparseRecordBytes;
        const std::uint32_t chunk = TnLoadLe32(record + kSparseChunk);
        // The previous record's chunk field lies exactly one record length back. Chunk numbers
        // must strictly increase, which also rules out duplicate chunks.
        const bool ordered = j == 0 || chunk > TnLoadLe32(record + kSparseChunk - kSparseRecordBytes);
        if (chunk >= numberOfChunks || !ordered) {
            TN_ERROR("Invalid dump entry #[%u]: chunk [%u] is out of order or beyond [%u] chunks\r\n", j, chunk,
                     numberOfChunks);
            out->Chunks.clear();
            TN_RETURN(ERROR_INVALID_DATA);
        }
        const PAGE_ADDRESS location{TnLoadLe32(record + kSparsePage), TnLoadLe16(record + kSparseSlot), 0};
        if (location.PageIndex != 0) {
            out->Chunks.push_back({chunk, location});
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Loads a dump into the live map. ReadChunkLocations parses and checks everything first, so a
// rejected dump leaves the map as it was. Every chunk is then cleared and only the listed chunks
// are placed and marked OnDisk.
DWORD CTarnixMapContainerVirtual::LoadChunkMap(const void* buffer, std::uint32_t size, std::uint32_t dumpVersion) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::LoadChunkMap", "0x%p, %u", buffer,
                           size);
    DumpedChunkLocations dumped;
    const DWORD error = ReadChunkLocations(buffer, size, dumpVersion, m_NumberOfChunks, &dumped);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Resetting every chunk first means chunks absent from the dump end up unplaced rather than
    // keeping earlier locations.
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        SetLocation(i, {0, 0, 0});
        m_pDescriptors[i].OnDisk = false;
    }
    for (const DumpedChunk& chunk : dumped.Chunks) {
        SetLocation(chunk.Number, chunk.Location);
        m_pDescriptors[chunk.Number].OnDisk = true;
    }
    // The changed-chunk count becomes the number of chunks placed with a nonzero page, which is
    // the count CountPlacedChunks will later see.
    m_NumberOfChangedChunks.store(static_cast<std::uint32_t>(dumped.Chunks.size()));
    m_NumberOfOccupiedEntries.store(dumped.Occupied);
    SetCursor(dumped.Cursor);
    return ERROR_SUCCESS;
}

namespace {

// The per-record lines and counters of TraceCheckChunkMap.
struct DumpCheck {
    // Used for IsPageExisting lookups on each record that is checked.
    CTarnixCoreMapCallback* Core;
    // When false, only chunk 0 gets a per-record line; counting happens either way.
    bool Verbose;
    std::uint32_t Checked = 0;
    std::uint32_t Missing = 0;

    // Each call counts as one checked record, and as missing when the page does not exist.
    void CheckPage(const char* name, std::uint32_t chunk, std::uint32_t page, std::uint16_t slot) {
        const TnTraceName tnScope(name);
        ++Checked;
        const bool exists = Core->IsPageExisting(page);
        Missing += exists ? 0 : 1;
        if (!Verbose && chunk != 0) {
            return;
        }
        if (exists) {
            TN_ERROR("Chunk #[%u] has address [%u:%u]. OK\r\n", chunk, page, static_cast<unsigned>(slot));
        } else {
            TN_ERROR("Chunk #[%u] has address [%u:%u]. This page is not existing\r\n", chunk, page,
                     static_cast<unsigned>(slot));
        }
    }

    // Reports a mismatch when fewer or more records were checked than expected, and how many named
    // pages do not exist.
    void Finish(const char* name, std::uint32_t expected) const {
        const TnTraceName tnScope(name);
        TN_ERROR("Done!\r\n");
        std::fputs("\n", stdout);
        if (Checked != expected) {
            TN_ERROR("Logical error. ProcessedChunks [%u] != ChangedChunks[%u]\r\n", Checked, expected);
        }
        if (Missing != 0) {
            TN_ERROR("[%u] of [%u] chunks does not exist\r\n", Missing, Checked);
        }
    }
};

// Walks the sparse records and logs each one. Records with page 0, the current-page marker or slot
// 0 are logged and skipped without reaching CheckPage, so Finish then reports a checked count
// below the record count.
void TraceCheckSparse(const char* name, const std::uint8_t* bytes, std::uint32_t size, DumpCheck& check) {
    const TnTraceName tnScope(name);
    TN_ERROR("Dump type sparse\r\n");
    const std::uint32_t records = size >= kSparseRecords ? TnLoadLe32(bytes + kSparseCount) : 0;
    TN_ERROR("Number of changed chunks: [%u]\r\n", records);
    const std::uint64_t needed = kSparseRecords + std::uint64_t{kSparseRecordBytes} * records;
    // A buffer too short for the stored count stops the walk before any record is read.
    if (size < needed) {
        TN_ERROR("Buffer is too small [%u] < [%llu]\r\n", size, static_cast<unsigned long long>(needed));
        return;
    }
    for (std::uint32_t j = 0; j < records; ++j) {
        const std::uint8_t* record = bytes + kSparseRecords + std::uint64_t{j} * kSparseRecordBytes;
        const std::uint32_t chunk = TnLoadLe32(record + kSparseChunk);
        const std::uint32_t page = TnLoadLe32(record + kSparsePage);
        const std::uint16_t slot = TnLoadLe16(record + kSparseSlot);
        if (page == 0) {
            TN_ERROR("Logical error. Invalid dump entry #[%u] Chunk[%u] has 0 pageindex  \r\n", j, chunk);
        } else if (page == TnPageIndexCurrent) {
            TN_ERROR("Logical error. Invalid dump entry #[%u] Chunk[%u] has TnPageIndexCurrent pageindex  \r\n", j,
                     chunk);
        } else if (slot == 0) {
            TN_ERROR("Logical error. Invalid dump entry #[%u] Chunk[%u] has 0 Offset  \r\n", j, chunk);
        } else {
            check.CheckPage(name, chunk, page, slot);
        }
    }
    check.Finish(name, records);
    TN_ERROR("End of dump\r\n");
}

// Logs and checks plain records. The record count comes from the buffer size, not from a chunk
// count. Example: a version 4 buffer of 824 bytes gives (824-24)/8 = 100 records.
void TraceCheckPlain(const char* name, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t version,
                     DumpCheck& check) {
    const TnTraceName tnScope(name);
    if (version >= 4) {
        TN_ERROR("Dump type plain\r\n");
    }
    const std::uint32_t headerBytes = PlainRecordsOffset(version);
    const std::uint32_t records = size >= headerBytes ? (size - headerBytes) / kPlainRecordBytes : 0;
    // Reads the page field of record i; i*8 is computed in 32 bits.
    const auto pageOf = [&](std::uint32_t i) { return TnLoadLe32(bytes + headerBytes + i * kPlainRecordBytes); };
    std::uint32_t placed = 0;
    for (std::uint32_t i = 0; i < records; ++i) {
        placed += pageOf(i) != 0 ? 1 : 0;
    }
    TN_ERROR("Number of changed chunks: [%u]\r\n", placed);
    int lastPercent = -1;
    // seen counts only records with a nonzero page, so percent reaches 100 at the last placed
    // chunk. placed is nonzero whenever this point is reached, because some page was nonzero.
    for (std::uint32_t i = 0, seen = 0; i < records; ++i) {
        const std::uint32_t page = pageOf(i);
        if (page == 0) {
            continue;
        }
        ++seen;
        // Records holding the current-page marker count toward seen and the progress, but are not
        // checked, so Finish reports fewer checked than placed.
        if (page == TnPageIndexCurrent) {
            TN_ERROR("Logical error. Chunk #[%u] has 'current' address. Ignoring it\r\n", i);
            continue;
        }
        check.CheckPage(name, i, page, TnLoadLe16(bytes + headerBytes + i * kPlainRecordBytes + kPlainSlot));
        // The percentage is printed only when its integer value changes. With 300 placed chunks,
        // seen 3 gives 1%, and each line overwrites the last through the carriage return.
        const int percent = static_cast<int>(std::uint64_t{seen} * 100 / placed);
        if (percent != lastPercent) {
            lastPercent = percent;
            std::printf("%d%%\r", percent);
        }
    }
    check.Finish(name, placed);
    TN_TRACE(TN_TRACE_INFO, "--- %s\r\n", name);
}

}  // namespace

// Diagnostic walk over a dump that checks each named page exists through core and logs the
// results; it changes no map state. A null buffer or core, an unsupported version or a buffer
// smaller than the version's header ends it with just a log line.
void CTarnixMapContainerVirtual::TraceCheckChunkMap(const void* buffer, std::uint32_t size, std::uint32_t dumpVersion,
                                                    CTarnixCoreMapCallback* core, bool verbose) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::TraceCheckChunkMap");
    TN_ERROR("0x%p, %u, 0x%p, %d, %u\r\n", buffer, size, static_cast<void*>(core), static_cast<int>(verbose),
             dumpVersion);
    if (buffer == nullptr) {
        TN_ERROR("pBuffer is NULL\r\n");
        return;
    }
    if (core == nullptr) {
        TN_ERROR("pCore is NULL\r\n");
        return;
    }
    if (!SupportedDumpVersion(dumpVersion)) {
        TN_ERROR("Unsupported DumpVersion [%u]\r\n", dumpVersion);
        return;
    }
    TN_ERROR("Dump version %u\r\n", dumpVersion);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (size < PlainRecordsOffset(dumpVersion)) {
        TN_ERROR("Buffer is too small [%u] < [%u]\r\n", size, PlainRecordsOffset(dumpVersion));
        return;
    }
    // One DumpCheck carries Core, Verbose and the counters through whichever walker runs, and
    // Finish reports on them.
    DumpCheck check{core, verbose};
    const std::uint32_t type = DumpType(bytes, dumpVersion);
    if (type == kDumpTypeSparse) {
        TraceCheckSparse(tnScope.Name(), bytes, size, check);
    } else if (type == kDumpTypePlain) {
        TraceCheckPlain(tnScope.Name(), bytes, size, dumpVersion, check);
    } else {
        TN_ERROR("Invalid map type\r\n");
    }
}

// Estimates how many map entries fit when the whole dump budget holds plain records. Dividing by 8
// and removing 3 records accounts for the 24-byte header. Example: maxDumpSize 4096 gives 512-3 =
// 509 chunks, times chunkSize / TN_VMAP_ENTRY_SIZE entries each. A budget below 24 bytes gives 0.
std::uint64_t CTarnixMapContainerVirtual::GetMaxMapSize(std::uint32_t chunkSize, std::uint32_t maxDumpSize) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetMaxMapSize");
    const std::uint64_t size =
        maxDumpSize < kPlainDumpOverhead
            ? 0
            : std::uint64_t{maxDumpSize / kPlainRecordBytes - 3} * (chunkSize / TN_VMAP_ENTRY_SIZE);
    TN_INFO("Returning %llu\r\n", static_cast<unsigned long long>(size));
    return size;
}

// Logs a chunk's entries with their VLBA, which is chunkNumber times entries-per-chunk plus the
// entry index. A valid index traces only that entry; any index at or past the entry count traces
// the whole chunk under a heading.
void CTarnixMapContainerVirtual::TraceChunk(const void* chunk, std::uint32_t chunkSize, std::uint32_t chunkNumber,
                                            std::uint32_t /*unused*/, std::uint32_t index) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::TraceChunk");
    const std::uint32_t entries = chunkSize / TN_VMAP_ENTRY_SIZE;
    const auto* data = static_cast<const std::uint8_t*>(chunk);
    const auto traceEntry = [&](std::uint32_t i) {
        const VMAP_ENTRY entry = TnLoadVmapEntry(data, i);
        TN_TRACE(TN_TRACE_ERROR, "\tVLBA: %8llu\tAddress: [%7u:%4u]\tBucket: 0x%08X\r\n",
                 static_cast<unsigned long long>(std::uint64_t{chunkNumber} * entries + i), entry.PageIndex,
                 static_cast<unsigned>(entry.Slot), entry.Bucket);
    };
    if (index < entries) {
        traceEntry(index);
        return;
    }
    TN_ERROR("Virtual map chunk #%u\r\n", chunkNumber);
    for (std::uint32_t i = 0; i < entries; ++i) {
        traceEntry(i);
    }
}

// Re-points one VLBA from expected to newAddress, keeping the entry's bucket. *free is true when
// nothing was written: the entry is empty or now holds a different address.
DWORD CTarnixMapContainerVirtual::Relocate(std::uint64_t vlba, const PAGE_ADDRESS* expected,
                                           const PAGE_ADDRESS* newAddress, bool* free, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::Relocate", "%lld, [%u, %u], _, %d",
                           static_cast<long long>(vlba), newAddress->PageIndex,
                           static_cast<unsigned>(newAddress->Slot), *reserve);
    // EntryLock resolves vlba into a chunk and an index within it. Its error is checked before
    // either is used.
    const EntryLock entry(this, vlba, tnScope.Name());
    if (entry.Error() != ERROR_SUCCESS) {
        TN_RETURN(entry.Error());
    }
    const std::uint32_t chunk = entry.Chunk();
    const std::uint32_t index = entry.Index();
    DWORD error = ERROR_SUCCESS;
    std::uint32_t bucket = 0;
    PAGE_ADDRESS current{};
    error = ReadInternal(chunk, index, &bucket, &current);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Only the copy the caller moved may be re-pointed: a VLBA freed and
    // handed out again meanwhile names another block.
    *free = current.PageIndex == 0 || !TnSamePageAddress(current, *expected);
    if (*free) {
        return ERROR_SUCCESS;
    }
    // The bucket read above is written back unchanged, so only the address moves; reserve is
    // passed straight through to WriteInternal.
    error = WriteInternal(chunk, index, bucket, *newAddress, reserve);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Queues a clean map chunk to be written again so its page can be reclaimed. This happens only
// while the chunk table still points at expected. *queued reports whether the chunk will be
// rewritten, whether it was queued now or was dirty already.
DWORD CTarnixMapContainerVirtual::RelocateOwnChunk(std::uint32_t chunkNumber, const PAGE_ADDRESS* expected,
                                                   bool* queued, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::RelocateOwnChunk",
                           "%u, [%u, %u], %d", chunkNumber, expected->PageIndex,
                           static_cast<unsigned>(expected->Slot), *reserve);
    // The chunk number is range-checked and locked before the writer guard and before the
    // descriptor and chunk table are indexed.
    DWORD error = LockChunkInRange(chunkNumber, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixMapChunkWriterGuard guard(this, chunkNumber);
    *queued = false;
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // Another write already moved the chunk, so the page at expected no longer holds it and
    // nothing needs moving.
    if (!TnSamePageAddress(m_pChunkTable[chunkNumber], *expected)) {
        TN_INFO("Chunk is outdated\r\n");
        return ERROR_SUCCESS;
    }
    if (descriptor.Dirty) {
        *queued = true;  // already waits for the open page
        return ERROR_SUCCESS;
    }
    // The storage must hold the chunk before its content is queued.
    error = EnsureRestored(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (!TnSamePageAddress(m_pChunkTable[chunkNumber], *expected)) {
        TN_INFO("Chunk is outdated\r\n");  // restored as empty
        return ERROR_SUCCESS;
    }
    // These two checks only log; the chunk is queued anyway.
    if (descriptor.Chunk != nullptr) {
        TN_ERROR("Logical error. Chunk [%u] is clean but has buffer\r\n", chunkNumber);
    }
    if (!descriptor.OnDisk) {
        TN_ERROR("Logical error. The chunk is not overridden\r\n");
    }
    error = QueueChunk(chunkNumber, reserve, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *queued = true;
    return ERROR_SUCCESS;
}

// Installs a chunk's content and location during the rebuild and returns the previous location
// through oldLocation. The table entry and OnDisk change before the storage write, so they stay
// set even when that write fails.
DWORD CTarnixMapContainerVirtual::PatchChunk(std::uint32_t chunkNumber, const PAGE_ADDRESS* location,
                                             const void* chunkData, PAGE_ADDRESS* oldLocation) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::PatchChunk", "%u, [%u, %u], 0x%p, _",
                           chunkNumber, location->PageIndex, static_cast<unsigned>(location->Slot), chunkData);
    const DWORD range = CheckChunkNumber(chunkNumber, tnScope.Name());
    if (range != ERROR_SUCCESS) {
        TN_RETURN(range);
    }
    *oldLocation = m_pChunkTable[chunkNumber];
    SetLocation(chunkNumber, {location->PageIndex, location->Slot, 0});
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    descriptor.OnDisk = true;
    const DWORD error = m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, chunkData);
    // Without the storage copy the chunk is read again from its page.
    descriptor.Restored = error == ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Runs only after a successful storage write; on failure the error returns first and this is
    // skipped.
    ForgetLostChunk(chunkNumber);
    return ERROR_SUCCESS;
}

// Validates the old full-map file in two reads. The first 64 bytes are checked for the short CRC,
// cookie, version, UID and a length large enough for K chunk numbers; then the whole L-byte header
// is read and checked for the full CRC, chunk size, timestamp, file size and chunk-number range.
// On success header keeps the L bytes the loader indexes.
DWORD CTarnixMapContainerVirtual::CheckFullMapInternal(std::uint64_t timeStamp, std::uint64_t deviceUid,
                                                       CTarnixFileBase* file, CTarnixBuffer* header,
                                                       FullMapHeader* out) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::CheckFullMapInternal");
    if (file == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    using namespace FullMap;
    std::uint8_t first[kFirstRead];
    std::uint32_t done = 0;
    DWORD error = file->SeekRead(0, first, sizeof(first), &done, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (done < sizeof(first)) {
        TN_ERROR("Header was not read\r\n");
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t storedShort = TnLoadLe32(first + kShortCrc);
    // The short CRC covers bytes 0..27, with its own field at 24 treated as zero while computing.
    const std::uint32_t computedShort = TnCrc32WithFieldZeroed(first, kShortCrcCovered, kShortCrc);
    if (storedShort != computedShort) {
        TN_ERROR("Dump header CRC is invalid [%u], expected [%u]\r\n", storedShort, computedShort);
        return ERROR_INVALID_DATA;
    }
    if (std::memcmp(first + kCookie, kCookieText, sizeof(kCookieText)) != 0) {
        TN_ERROR("Dump header cookie is invalid\r\n");
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t version = TnLoadLe32(first + kVersion);
    if (version != kFullMapVersion) {
        TN_ERROR("Dump header version is [%u]. Last supported is [%u]\r\n", version, kFullMapVersion);
        return ERROR_INVALID_DATA;
    }
    const std::uint64_t uid = TnLoadLe64(first + kDeviceUid);
    if (uid != deviceUid) {
        TN_ERROR("Dump header UID is [%llu]. Expected [%llu]\r\n", static_cast<unsigned long long>(uid),
                 static_cast<unsigned long long>(deviceUid));
        return ERROR_INVALID_DATA;
    }
    // The chunk numbers index the map: the header must hold all K of them.
    const std::uint32_t length = TnLoadLe32(first + kLength);
    const std::uint32_t count = TnLoadLe32(first + kChunkCount);
    // The header must reach past all K chunk numbers. Example: K = 10 needs 56 + 10*4 = 96 bytes.
    // The sum is done in 64 bits so a huge K cannot wrap.
    if (length < kChunkNumbers + std::uint64_t{count} * kChunkNumberBytes) {
        TN_ERROR("Dump header length [%u] is too small for [%u] chunks\r\n", length, count);
        return ERROR_INVALID_DATA;
    }
    header->Free();
    error = header->Allocate(length, false);
    if (error == ERROR_SUCCESS) {
        error = file->SeekRead(0, header->Data(), length, &done, nullptr, nullptr);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (done < length) {
        TN_ERROR("Header was not read\r\n");
        return ERROR_INVALID_DATA;
    }
    const std::uint8_t* bytes = header->Bytes();
    const std::uint32_t storedFull = TnLoadLe32(bytes + kCrc);
    // The full CRC spans all L bytes, the chunk-number table included, with its field at 52
    // treated as zero.
    const std::uint32_t computedFull = TnCrc32WithFieldZeroed(bytes, length, kCrc);
    if (storedFull != computedFull) {
        TN_ERROR("Full dump header CRC is invalid [%u], expected [%u]\r\n", storedFull, computedFull);
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t chunkSize = TnLoadLe32(bytes + kChunkSize);
    if (chunkSize != m_ChunkSize) {
        TN_ERROR("Dump header chunk size is [%u]. Expected [%u]\r\n", chunkSize, m_ChunkSize);
        return ERROR_INVALID_DATA;
    }
    const std::uint64_t stamp = TnLoadLe64(bytes + kTimestamp);
    if (stamp != timeStamp) {
        TN_ERROR("Dump header TS is [%llu]. Expected [%llu]\r\n", static_cast<unsigned long long>(stamp),
                 static_cast<unsigned long long>(timeStamp));
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t position = TnLoadLe32(bytes + kFirstPosition);
    std::uint64_t fileSize = 0;
    error = file->Query(&fileSize);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // (K + P) < 2^33 and the chunk size < 2^32: the product fits 64 bits.
    const std::uint64_t needed = (std::uint64_t{count} + position) * chunkSize;
    if (fileSize < needed) {
        TN_ERROR("File size [%llu] is too small for that dump [%llu]\r\n", static_cast<unsigned long long>(fileSize),
                 static_cast<unsigned long long>(needed));
        return ERROR_INVALID_DATA;
    }
    // Every chunk number is range-checked here, so LoadFullMapOld can index the descriptors with
    // them directly.
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t chunk = TnLoadLe32(bytes + kChunkNumbers + std::uint64_t{j} * kChunkNumberBytes);
        if (chunk >= m_NumberOfChunks) {
            TN_ERROR("Dump entry #[%u] names chunk [%u] beyond [%u] chunks\r\n", j, chunk, m_NumberOfChunks);
            return ERROR_INVALID_DATA;
        }
    }
    *out = {version, count, position};
    return ERROR_SUCCESS;
}

// Runs only the validation; the header buffer and the parsed fields are discarded on return.
DWORD CTarnixMapContainerVirtual::CheckFullMapOld(std::uint64_t timeStamp, std::uint64_t deviceUid,
                                                  std::uint32_t /*unused*/, CTarnixFileBase* file) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::CheckFullMapOld", "%llu, %llu, _",
                           static_cast<unsigned long long>(timeStamp), static_cast<unsigned long long>(deviceUid));
    CTarnixBuffer header;
    FullMapHeader info{};
    const DWORD error = CheckFullMapInternal(timeStamp, deviceUid, file, &header, &info);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Validates the file, then copies each of its K chunks into the chunk storage, reporting progress
// on phase 4. It relies on OnDisk flags already set, as LoadChunkMap does from the chunk-location
// dump, so that load must come first.
DWORD CTarnixMapContainerVirtual::LoadFullMapOld(std::uint64_t timeStamp, std::uint64_t deviceUid,
                                                 CTarnixFileBase* file) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::LoadFullMapOld", "%llu, %llu_",
                           static_cast<unsigned long long>(timeStamp), static_cast<unsigned long long>(deviceUid));
    CTarnixBuffer header;
    FullMapHeader info{};
    DWORD error = CheckFullMapInternal(timeStamp, deviceUid, file, &header, &info);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const std::uint64_t total = std::uint64_t{info.ChunkCount} * m_EntriesPerChunk;
    m_pCallback->ReportProgress(4, 0, total);
    if (info.Version != kFullMapVersion) {
        TN_ERROR("Logical error. Unsupported version of dump header [%u]\r\n", info.Version);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    CTarnixBuffer chunk;
    error = chunk.Allocate(m_ChunkSize, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    for (std::uint32_t j = 0; j < info.ChunkCount; ++j) {
        // Chunk j of the file sits at chunk position P + j. Example: P = 2, j = 3 and chunk size
        // 4096 give offset 20480.
        const std::uint64_t offset = (std::uint64_t{info.FirstPosition} + j) * m_ChunkSize;
        std::uint32_t done = 0;
        error = file->SeekRead(offset, chunk.Data(), m_ChunkSize, &done, nullptr, nullptr);
        if (error == ERROR_SUCCESS && done < m_ChunkSize) {
            error = ERROR_INVALID_DATA;  // the file shrank after the check
        }
        const std::uint64_t at = FullMap::kChunkNumbers + std::uint64_t{j} * FullMap::kChunkNumberBytes;
        // The number comes from the header validated in CheckFullMapInternal, so it is below
        // m_NumberOfChunks.
        const std::uint32_t number = TnLoadLe32(header.Bytes() + at);
        // A chunk the chunk-location dump does not place holds no entries:
        // whatever the file keeps for it is not taken.
        if (error == ERROR_SUCCESS && m_pDescriptors[number].OnDisk) {
            error = m_pMapChunkStorage->WriteChunk(number, m_ChunkSize, chunk.Data());
            // Only the chunks the file holds are whole now; the caller reads
            // the others from the log.
            m_pDescriptors[number].Restored = error == ERROR_SUCCESS;
        }
        // A short read, a read error or a storage error all stop the load at chunk j; chunks
        // copied before it keep Restored set.
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        m_pCallback->ReportProgress(4, std::uint64_t{j} * m_EntriesPerChunk, total);
    }
    m_pCallback->ReportProgress(4, total, total);
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld::Tarnix
