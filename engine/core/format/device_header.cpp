/*
 * Translates the device header and the two superblock layouts between in-memory structs and their
 * little-endian page bytes, field by field at the offsets in device_header.h. The log-state fields
 * that both superblock layouts carry go through one pair of helpers, DecodeLogFields and
 * EncodeLogFields, which take a table of offsets per layout, so only each layout's own fields are
 * handled by hand. Encoders zero the whole record, write the fields, and store CRCs last, because
 * each CRC is taken over bytes already in place. CheckSuperblockConsistency validates a raw copy,
 * TnChooseSuperblock picks a copy from two such results, and the trace helpers report copies.
 */
#include "engine/core/format/device_header.h"

#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// Writes an 8-byte address: page index at +0, slot at +4 and Reserved at +6, so those last two
// bytes round-trip unchanged through Decode and Encode.
void StoreAddress(std::uint8_t* at, const PAGE_ADDRESS& address) noexcept {
    TnStoreLe32(at, address.PageIndex);
    TnStoreLe16(at + 4, address.Slot);
    TnStoreLe16(at + 6, address.Reserved);
}

// Reads back the same 8 bytes in the same field order that StoreAddress writes them.
PAGE_ADDRESS LoadAddress(const std::uint8_t* at) noexcept {
    return PAGE_ADDRESS{TnLoadLe32(at), TnLoadLe16(at + 4), TnLoadLe16(at + 6)};
}

// Where a superblock layout keeps the log's position and the log-state
// fields that both layouts store; everything else is the layout's own.
struct LogFieldOffsets {
    std::uint32_t timestamp;  // u64
    std::uint32_t firstPage;
    std::uint32_t nextPage;
    std::uint32_t lastPageWritten;
    std::uint32_t lastDataPage;
    std::uint32_t lastDataTimestamp;  // u64
    std::uint32_t pageMapPage;
    std::uint32_t pageMapPages;
    std::uint32_t pageMapTimestamp;  // u64
    std::uint32_t vmapPage;
    std::uint32_t vmapTimestamp;  // u64
    std::uint32_t vmapDumpSize;
    std::uint32_t hashDBPage;
    std::uint32_t hashDBPages;
    std::uint32_t hashDBTimestamp;  // u64
    // The last field both layouts share; the static_asserts below check that its 8 bytes end
    // before the layout's own fields begin.
    std::uint32_t virtualEntries;   // u64
};

// Offsets into the 160-byte version 10 record. The timestamp is at 28, just after the header CRC
// at 24, and the first page index is at 40, just after the full CRC at 36.
constexpr LogFieldOffsets kCurrentLogFields{
    .timestamp = TnSuperblock::kTimestamp,
    .firstPage = TnSuperblock::kFirstPage,
    .nextPage = TnSuperblock::kNextPage,
    .lastPageWritten = TnSuperblock::kLastPageWritten,
    .lastDataPage = TnSuperblock::kLastDataPage,
    .lastDataTimestamp = TnSuperblock::kLastDataTimestamp,
    .pageMapPage = TnSuperblock::kPageMapPage,
    .pageMapPages = TnSuperblock::kPageMapPages,
    .pageMapTimestamp = TnSuperblock::kPageMapTimestamp,
    .vmapPage = TnSuperblock::kVMapPage,
    .vmapTimestamp = TnSuperblock::kVMapTimestamp,
    .vmapDumpSize = TnSuperblock::kVMapDumpSize,
    .hashDBPage = TnSuperblock::kHashDBPage,
    .hashDBPages = TnSuperblock::kHashDBPages,
    .hashDBTimestamp = TnSuperblock::kHashDBTimestamp,
    .virtualEntries = TnSuperblock::kVirtualEntries,
};

// The same fields at their version 9 positions, such as the timestamp at 8 and the first page at
// 20. This lets one DecodeLogFields call fill a TN_CORE_SUPERBLOCK from either layout.
constexpr LogFieldOffsets kV9LogFields{
    .timestamp = TnSuperblockV9::kTimestamp,
    .firstPage = TnSuperblockV9::kFirstPage,
    .nextPage = TnSuperblockV9::kNextPage,
    .lastPageWritten = TnSuperblockV9::kLastPageWritten,
    .lastDataPage = TnSuperblockV9::kLastDataPage,
    .lastDataTimestamp = TnSuperblockV9::kLastDataTimestamp,
    .pageMapPage = TnSuperblockV9::kPageMapPage,
    .pageMapPages = TnSuperblockV9::kPageMapPages,
    .pageMapTimestamp = TnSuperblockV9::kPageMapTimestamp,
    .vmapPage = TnSuperblockV9::kVMapPage,
    .vmapTimestamp = TnSuperblockV9::kVMapTimestamp,
    .vmapDumpSize = TnSuperblockV9::kVMapDumpSize,
    .hashDBPage = TnSuperblockV9::kHashDBPage,
    .hashDBPages = TnSuperblockV9::kHashDBPages,
    .hashDBTimestamp = TnSuperblockV9::kHashDBTimestamp,
    .virtualEntries = TnSuperblockV9::kVirtualEntries,
};

// The common fields end before the layout's own ones begin.
static_assert(kCurrentLogFields.virtualEntries + 8 <= TnSuperblock::kSSListAddress);
// For version 9 the common fields end at 92 + 8 = 100, which is exactly kLUTable. Moving the LU
// table lower would stop this from compiling.
static_assert(kV9LogFields.virtualEntries + 8 <= TnSuperblockV9::kLUTable);

// Fills only the fields that both layouts hold. Version, DeviceId and the snapshot and LU list
// fields of sb keep whatever values they had before the call.
void DecodeLogFields(const std::uint8_t* in, const LogFieldOffsets& at, TN_CORE_SUPERBLOCK& sb) noexcept {
    sb.Timestamp = TnLoadLe64(in + at.timestamp);
    sb.NextPageIndex = TnLoadLe32(in + at.nextPage);
    sb.LastPageWritten = TnLoadLe32(in + at.lastPageWritten);
    TN_CORE_LOG_STATE& s = sb.State;
    s.FirstPageIndex = TnLoadLe32(in + at.firstPage);
    s.LastDataPage = TnLoadLe32(in + at.lastDataPage);
    s.LastDataPageTimestamp = TnLoadLe64(in + at.lastDataTimestamp);
    s.LastPageMapPage = TnLoadLe32(in + at.pageMapPage);
    s.PageMapPages = TnLoadLe32(in + at.pageMapPages);
    s.LastPageMapTimestamp = TnLoadLe64(in + at.pageMapTimestamp);
    s.LastVMapDumpPage = TnLoadLe32(in + at.vmapPage);
    s.LastVMapDumpTimestamp = TnLoadLe64(in + at.vmapTimestamp);
    s.VMapDumpSize = TnLoadLe32(in + at.vmapDumpSize);
    s.LastHashDBPage = TnLoadLe32(in + at.hashDBPage);
    s.HashDBPages = TnLoadLe32(in + at.hashDBPages);
    s.HashDBTimestamp = TnLoadLe64(in + at.hashDBTimestamp);
    s.VMapEntries = TnLoadLe64(in + at.virtualEntries);
}

// Mirrors DecodeLogFields and writes nothing outside the offsets in `at`. The caller's memset
// supplies every other byte.
void EncodeLogFields(const TN_CORE_SUPERBLOCK& sb, const LogFieldOffsets& at, std::uint8_t* out) noexcept {
    TnStoreLe64(out + at.timestamp, sb.Timestamp);
    TnStoreLe32(out + at.nextPage, sb.NextPageIndex);
    TnStoreLe32(out + at.lastPageWritten, sb.LastPageWritten);
    const TN_CORE_LOG_STATE& s = sb.State;
    TnStoreLe32(out + at.firstPage, s.FirstPageIndex);
    TnStoreLe32(out + at.lastDataPage, s.LastDataPage);
    TnStoreLe64(out + at.lastDataTimestamp, s.LastDataPageTimestamp);
    TnStoreLe32(out + at.pageMapPage, s.LastPageMapPage);
    TnStoreLe32(out + at.pageMapPages, s.PageMapPages);
    TnStoreLe64(out + at.pageMapTimestamp, s.LastPageMapTimestamp);
    TnStoreLe32(out + at.vmapPage, s.LastVMapDumpPage);
    TnStoreLe64(out + at.vmapTimestamp, s.LastVMapDumpTimestamp);
    TnStoreLe32(out + at.vmapDumpSize, s.VMapDumpSize);
    TnStoreLe32(out + at.hashDBPage, s.LastHashDBPage);
    TnStoreLe32(out + at.hashDBPages, s.HashDBPages);
    TnStoreLe64(out + at.hashDBTimestamp, s.HashDBTimestamp);
    TnStoreLe64(out + at.virtualEntries, s.VMapEntries);
}

}  // namespace

// Fields sit back to back from offset 0 to the DD status byte at 572, so this writes exactly
// TN_DEVICE_HEADER_BYTES and nothing past them.
void TN_CORE_DEVICE_HEADER::Encode(std::uint8_t* out) const noexcept {
    using namespace TnDeviceHeader;
    std::memset(out, 0, TN_DEVICE_HEADER_BYTES);
    TnStoreLe32(out + kTag, Tag);
    TnStoreLe32(out + kFormat, Format);
    TnStoreLe64(out + kDeviceId, DeviceId);
    TnStoreLe16(out + kCoreVersion, CoreVersion);
    TnStoreLe16(out + kLibraryVersion, LibraryVersion);
    TnStoreLe32(out + kBlockSize, BlockSize);
    TnStoreLe64(out + kVirtualEntries, VirtualEntries);
    TnStoreLe32(out + kTwo, Two);
    TnStoreLe64(out + kSuperblockOffset1, SuperblockOffset[0]);
    TnStoreLe64(out + kSuperblockOffset2, SuperblockOffset[1]);
    TnStoreLe32(out + kMapChunkSize, MapChunkSize);
    TnStoreLe32(out + kPageSize, PageSize);
    // Host data is copied verbatim into bytes 60..571.
    std::memcpy(out + kHostData, HostData.data(), HostData.size());
    out[kDDStatus] = DDStatus;
}

// Reads the same offsets that Encode writes. It checks nothing: tag, format and core version come
// back exactly as stored.
TN_CORE_DEVICE_HEADER TN_CORE_DEVICE_HEADER::Decode(const std::uint8_t* in) noexcept {
    using namespace TnDeviceHeader;
    TN_CORE_DEVICE_HEADER header;
    header.Tag = TnLoadLe32(in + kTag);
    header.Format = TnLoadLe32(in + kFormat);
    header.DeviceId = TnLoadLe64(in + kDeviceId);
    header.CoreVersion = TnLoadLe16(in + kCoreVersion);
    header.LibraryVersion = TnLoadLe16(in + kLibraryVersion);
    header.BlockSize = TnLoadLe32(in + kBlockSize);
    header.VirtualEntries = TnLoadLe64(in + kVirtualEntries);
    header.Two = TnLoadLe32(in + kTwo);
    header.SuperblockOffset[0] = TnLoadLe64(in + kSuperblockOffset1);
    header.SuperblockOffset[1] = TnLoadLe64(in + kSuperblockOffset2);
    header.MapChunkSize = TnLoadLe32(in + kMapChunkSize);
    header.PageSize = TnLoadLe32(in + kPageSize);
    std::memcpy(header.HostData.data(), in + kHostData, header.HostData.size());
    header.DDStatus = in[kDDStatus];
    return header;
}

// Always writes the cookie constant and a size of 160, whatever the struct holds; Version comes
// from the member.
void TN_CORE_SUPERBLOCK::Encode(std::uint8_t* out) const noexcept {
    using namespace TnSuperblock;
    std::memset(out, 0, TN_SUPERBLOCK_BYTES);
    TnStoreLe64(out + kCookie, TN_SUPERBLOCK_COOKIE);
    TnStoreLe32(out + kVersion, Version);
    TnStoreLe32(out + kSize, TN_SUPERBLOCK_BYTES);
    TnStoreLe64(out + kDeviceId, DeviceId);
    EncodeLogFields(*this, kCurrentLogFields, out);
    StoreAddress(out + kSSListAddress, State.LastSSListAddress);
    TnStoreLe32(out + kSSListBlocks, State.LastSSListBlocks);
    TnStoreLe64(out + kSSListTimestamp, State.LastSSListTimestamp);
    StoreAddress(out + kLUListAddress, State.LastLUListAddress);
    TnStoreLe32(out + kLUListBlocks, State.LastLUListBlocks);
    TnStoreLe64(out + kLUListTimestamp, State.LastLUListTimestamp);
    // The header CRC first: the full CRC covers it.
    TnStoreLe32(out + kHeaderCrc, TnCrc32WithFieldZeroed(out, kHeaderCrcCovered, kHeaderCrc));
    // The full CRC is computed with only bytes 36..39 read as zero, so it includes the header CRC
    // already stored at 24.
    TnStoreLe32(out + kCrc, TnCrc32WithFieldZeroed(out, TN_SUPERBLOCK_BYTES, kCrc));
}

// Skips the cookie, the size and both CRCs. A copy should pass CheckSuperblockConsistency before
// its decoded fields are used.
TN_CORE_SUPERBLOCK TN_CORE_SUPERBLOCK::Decode(const std::uint8_t* in) noexcept {
    using namespace TnSuperblock;
    TN_CORE_SUPERBLOCK sb;
    sb.Version = TnLoadLe32(in + kVersion);
    sb.DeviceId = TnLoadLe64(in + kDeviceId);
    DecodeLogFields(in, kCurrentLogFields, sb);
    TN_CORE_LOG_STATE& s = sb.State;
    s.LastSSListAddress = LoadAddress(in + kSSListAddress);
    s.LastSSListBlocks = TnLoadLe32(in + kSSListBlocks);
    s.LastSSListTimestamp = TnLoadLe64(in + kSSListTimestamp);
    s.LastLUListAddress = LoadAddress(in + kLUListAddress);
    s.LastLUListBlocks = TnLoadLe32(in + kLUListBlocks);
    s.LastLUListTimestamp = TnLoadLe64(in + kLUListTimestamp);
    return sb;
}

// Decodes into a local and copies it to *out only on success, so *out is left untouched on
// ERROR_INVALID_DATA. A stored count of 2, for example, exceeds the maximum of 1 and returns
// before any other field is read.
DWORD TN_CORE_SUPERBLOCK_V9::Decode(const std::uint8_t* in, TN_CORE_SUPERBLOCK_V9* out) noexcept {
    using namespace TnSuperblockV9;
    TN_CORE_SUPERBLOCK_V9 v9;
    const std::uint32_t count = TnLoadLe32(in + kSnapshotCount);
    if (count > TN_SUPERBLOCK_V9_MAX_SNAPSHOTS) {
        return ERROR_INVALID_DATA;
    }
    // Version and DeviceId of v9.Log keep their defaults, because this layout has no such fields.
    DecodeLogFields(in, kV9LogFields, v9.Log);
    for (std::uint32_t i = 0; i < TN_SUPERBLOCK_V9_LU_ENTRIES; ++i) {
        // Entry i starts at 100 + 32 * i, so entry 255 runs from 8260 to 8292, where the snapshot
        // count lies. The reserved bytes at +12 and +24 are skipped.
        const std::uint8_t* entry = in + kLUTable + i * kLUEntryBytes;
        v9.LUs[i] = {TnLoadLe64(entry), TnLoadLe32(entry + 8), TnLoadLe64(entry + 16)};
    }
    v9.SnapshotCount = count;
    // Only `count` descriptors are read; the rest of Snapshots stays zero-initialized.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = in + kSnapshots + i * kSnapshotBytes;
        v9.Snapshots[i] = {TnLoadLe16(entry), TnLoadLe16(entry + 2), TnLoadLe32(entry + 4)};
    }
    *out = v9;
    return ERROR_SUCCESS;
}

void TN_CORE_SUPERBLOCK_V9::Encode(std::uint8_t* out) const noexcept {
    using namespace TnSuperblockV9;
    // The memset also supplies the zeros in each LU entry's reserved bytes.
    std::memset(out, 0, TN_SUPERBLOCK_V9_BYTES);
    TnStoreLe64(out + kCookie, TN_SUPERBLOCK_COOKIE);
    EncodeLogFields(Log, kV9LogFields, out);
    for (std::uint32_t i = 0; i < TN_SUPERBLOCK_V9_LU_ENTRIES; ++i) {
        std::uint8_t* entry = out + kLUTable + i * kLUEntryBytes;
        TnStoreLe64(entry, LUs[i].SizeInBlocks);
        TnStoreLe32(entry + 8, LUs[i].MapPage);
        TnStoreLe64(entry + 16, LUs[i].MapTimestamp);
    }
    const std::uint32_t count = SnapshotCount <= TN_SUPERBLOCK_V9_MAX_SNAPSHOTS ? SnapshotCount : 0;
    TnStoreLe32(out + kSnapshotCount, SnapshotCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* entry = out + kSnapshots + i * kSnapshotBytes;
        TnStoreLe16(entry, Snapshots[i].Lun);
        TnStoreLe16(entry + 2, Snapshots[i].UserFlag);
        TnStoreLe32(entry + 4, Snapshots[i].MapPage);
    }
    // This layout has one CRC, taken over all 8304 bytes with bytes 16..19 read as zero. It has no
    // header CRC, version or size field.
    TnStoreLe32(out + kCrc, TnCrc32WithFieldZeroed(out, TN_SUPERBLOCK_V9_BYTES, kCrc));
}

// The layout is chosen by the caller's coreVersion, not by anything in the copy's bytes.
bool CheckSuperblockConsistency(const std::uint8_t* copy, std::uint32_t coreVersion, std::uint64_t* timestamp) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CheckSuperblockConsistency");
    // A version 9 copy is checked by cookie and then CRC; it has no version field to check.
    if (coreVersion == TN_CORE_VERSION_PREVIOUS) {
        using namespace TnSuperblockV9;
        if (TnLoadLe64(copy + kCookie) != TN_SUPERBLOCK_COOKIE) {
            TN_WARNING("Cookie is invalid\r\n");
            return false;
        }
        if (TnCrc32WithFieldZeroed(copy, TN_SUPERBLOCK_V9_BYTES, kCrc) != TnLoadLe32(copy + kCrc)) {
            TN_WARNING("CRC is invalid\r\n");
            return false;
        }
        *timestamp = TnLoadLe64(copy + kTimestamp);
        return true;
    }
    // Any other core version, such as 8 or 11, is rejected at error level before the copy is read.
    if (coreVersion != TN_CORE_VERSION_CURRENT) {
        TN_ERROR("Invalid version [%u]\r\n", coreVersion);
        return false;
    }
    using namespace TnSuperblock;
    // The order of checks decides which warning appears: version, then cookie, then header CRC,
    // then full CRC.
    const std::uint32_t version = TnLoadLe32(copy + kVersion);
    if (version > TN_SUPERBLOCK_MAX_VERSION) {
        TN_WARNING("Header Version [%u] is unsupported\r\n", version);
        return false;
    }
    if (TnLoadLe64(copy + kCookie) != TN_SUPERBLOCK_COOKIE) {
        TN_WARNING("Cookie is invalid\r\n");
        return false;
    }
    // A damaged byte in 0..27 would fail both CRCs, but it is reported as a header CRC failure
    // because that check comes first.
    if (TnCrc32WithFieldZeroed(copy, kHeaderCrcCovered, kHeaderCrc) != TnLoadLe32(copy + kHeaderCrc)) {
        TN_WARNING("Header CRC is invalid\r\n");
        return false;
    }
    if (TnCrc32WithFieldZeroed(copy, TN_SUPERBLOCK_BYTES, kCrc) != TnLoadLe32(copy + kCrc)) {
        TN_WARNING("CRC is invalid\r\n");
        return false;
    }
    *timestamp = TnLoadLe64(copy + kTimestamp);
    return true;
}

int TnChooseSuperblock(bool firstValid, std::uint64_t firstTimestamp, bool secondValid, std::uint64_t secondTimestamp,
                       bool useOther) {
    // If either copy is invalid, the timestamps are ignored. The valid copy is returned, or -1 if
    // neither is valid.
    if (!firstValid || !secondValid) {
        return firstValid ? 0 : (secondValid ? 1 : -1);
    }
    // A tie returns 0 before useOther is looked at.
    if (firstTimestamp == secondTimestamp) {
        return 0;
    }
    // Example: first 7, second 9 gives secondNewer true. With useOther false, true != false
    // returns 1, the newer copy; with useOther true it returns 0, the older.
    const bool secondNewer = secondTimestamp > firstTimestamp;
    return (secondNewer != useOther) ? 1 : 0;
}

// Dumps every field in one trace at error level. Addresses print as page:slot, and Reserved is
// left out.
void TnTraceSuperblock(const TN_CORE_SUPERBLOCK& sb) {
    const TN_CORE_LOG_STATE& s = sb.State;
    TN_TRACE(TN_TRACE_ERROR,
             "\r\n\tTimestamp: %llu\r\n\tFirst page index: %u\r\n\tNext page index: %u\r\n\tLast page written: "
             "%u\r\n\tLast data page: %u\r\n\tLast data page TS: %llu\r\n\tLast page map page: %u\r\n\tLast page map "
             "page count: %u\r\n\tLast page map page timestamp: %llu\r\n\tLast virtual map page: %u\r\n\tLast virtual "
             "map size: %u\r\n\tLast virtual map timestamp: %llu\r\n\tLast hashDB page: %u\r\n\tLast hashDB map page "
             "count: %u\r\n\tLast hashDB map page timestamp: %llu\r\n\tNumber of virtual entries: %llu\r\n\tLast SS "
             "list address: %u:%u\r\n\tLast SS list page count: %u\r\n\tLast SS list timestamp: %llu\r\n\tLast LU "
             "list address: %u:%u\r\n\tLast LU list page count: %u\r\n\tLast LU list timestamp: %llu\r\n",
             static_cast<ull>(sb.Timestamp), s.FirstPageIndex, sb.NextPageIndex, sb.LastPageWritten, s.LastDataPage,
             static_cast<ull>(s.LastDataPageTimestamp), s.LastPageMapPage, s.PageMapPages,
             static_cast<ull>(s.LastPageMapTimestamp), s.LastVMapDumpPage, s.VMapDumpSize,
             static_cast<ull>(s.LastVMapDumpTimestamp), s.LastHashDBPage, s.HashDBPages,
             static_cast<ull>(s.HashDBTimestamp), static_cast<ull>(s.VMapEntries), s.LastSSListAddress.PageIndex,
             static_cast<unsigned>(s.LastSSListAddress.Slot), s.LastSSListBlocks,
             static_cast<ull>(s.LastSSListTimestamp), s.LastLUListAddress.PageIndex,
             static_cast<unsigned>(s.LastLUListAddress.Slot), s.LastLUListBlocks,
             static_cast<ull>(s.LastLUListTimestamp));
}

namespace {

// Every index other than 0, including -1, prints as "Second".
const char* CopyName(int index) noexcept {
    return index == 0 ? "First" : "Second";
}

}  // namespace

// Reads only the cookie at offset 0. A matching cookie makes the copy report as a CRC failure;
// null bytes or a different cookie report as a cookie failure.
void TnTraceInvalidSuperblockCopy(const char* name, int index, const std::uint8_t* bytes) {
    TN_TRACE_NAME(name);
    const bool cookie = bytes != nullptr && TnLoadLe64(bytes) == TN_SUPERBLOCK_COOKIE;
    TN_WARNING("%s superblock %s is invalid\r\n", CopyName(index), cookie ? "CRC" : "cookie");
}

// Prints the copy's name line, then the full field dump from TnTraceSuperblock.
void TnTraceSuperblockCopy(const char* name, int index, const TN_CORE_SUPERBLOCK& superblock) {
    TN_TRACE_NAME(name);
    TN_ERROR("%s superblock:\r\n\r\n", CopyName(index));
    TnTraceSuperblock(superblock);
}

}  // namespace CTarnixCoreOld
