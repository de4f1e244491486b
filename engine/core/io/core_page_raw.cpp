// Raw page reads: the bytes of a page wherever it is (the open page, a page
// the flush machinery holds, or the page space), and the snapshot fields
// read at open through them.
#include <algorithm>
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

}  // namespace

DWORD CTarnixCore::PageReadRAW(std::uint32_t page, std::uint32_t offset, std::uint32_t lun, std::uint64_t lba,
                               void* buffer, std::uint32_t length) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PageReadRAW", "%u, %u, %u, %llu, 0x%p, %u", page, offset,
                           lun, static_cast<ull>(lba), buffer, length);
    if (buffer == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (page == TnPageIndexCurrent) {
        // The open page has no bytes yet, only pending blocks: the one the
        // caller names by LU and LBA is the one it gets.
        if (length != m_Geometry.BlockSize || lun > 0xFFFFu) {
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
        if (!m_PagePacker.IsInitialized()) {
            TN_RETURN(ERROR_EMPTY);
        }
        TN_RETURN(m_PagePacker.GetDataBlock(buffer, static_cast<std::uint16_t>(lun), lba));
    }
    if (std::uint64_t{offset} + length > m_Geometry.PageSize) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_CORE_FLUSH_CONTEXT* context = m_LogWriter.FindPage(page);
    if (context != nullptr) {
        TnTraceFlushContextHeld("CTarnixCoreOld::CTarnixCore::PageReadRAW", *context);
        std::memcpy(buffer, context->Buffer + offset, length);
        m_LogWriter.DropHolder(context);
        TN_RETURN(ERROR_SUCCESS);
    }
    TN_RETURN(m_pSpace->ReadPage(page, buffer, length, offset, length, 0));
}

DWORD CTarnixCore::CheckSnapshotPageHeader(std::uint32_t page, const std::uint8_t* header, std::uint32_t* version) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GetSnapshotInfoInternal");
    if (!TnCheckCookie(TnLoadLe64(header + TnPageHeader::kCookie), TN_PAGE_COOKIE_MAP)) {
        TN_ERROR("Invalid header cookie at page [%u]\r\n", page);
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t stored = TnLoadLe32(header + TnPageHeader::kCrc);
    const std::uint32_t crc = TnPageHeaderCrc(header);
    if (stored != crc) {
        TN_ERROR("Invalid header CRC at page [%u]. [%u] instead of [%u]\r\n", page, stored, crc);
        return ERROR_INVALID_DATA;
    }
    // A page of another device, or one whose header block did not land
    // whole, is damage as much as a bad CRC.
    if (CheckPageConsistency(header, version) != ERROR_SUCCESS) {
        TN_ERROR("Invalid header at page [%u]\r\n", page);
        return ERROR_INVALID_DATA;
    }
    if (*version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_ERROR("Invalid Header version [%u] at page [%u]\r\n", *version, page);
        return ERROR_INVALID_DATA;
    }
    if (header[TnPageHeader::kType] != TN_PAGE_TYPE_LU_MAP) {
        TN_ERROR("Invalid page type at page [%u]. [%u] instead of [%u]\r\n", page,
                 static_cast<unsigned>(header[TnPageHeader::kType]), static_cast<unsigned>(TN_PAGE_TYPE_LU_MAP));
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::ReadSnapshotInfo(TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetSnapshotInfoInternal", "%u", snapshot->PageIndex);
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    const std::uint32_t blocks = (TN_SNAPSHOT_PAGE_FIELDS_END + blockSize - 1) / blockSize;
    const std::uint32_t bytes = blocks * blockSize;
    if (bytes > m_Geometry.PageSize) {
        TN_RETURN(ERROR_INVALID_DATA);
    }
    CTarnixBuffer page;
    DWORD error = page.Allocate(bytes, true);
    for (std::uint32_t i = 0; i < blocks && error == ERROR_SUCCESS; ++i) {
        error = PageReadRAW(snapshot->PageIndex, i * blockSize, 0, 0, page.Bytes() + std::uint64_t{i} * blockSize,
                            blockSize);
    }
    std::uint32_t version = 0;
    if (error == ERROR_SUCCESS) {
        error = CheckSnapshotPageHeader(snapshot->PageIndex, page.Bytes(), &version);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const std::uint8_t* p = page.Bytes();
    TN_CORE_SNAPSHOT_PAGE_FIELDS fields;
    error = TnReadSnapshotPageFields(p, version, TnLoadLe64(p + TnPageHeader::kTimestamp), &fields);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    snapshot->DescriptionLength = std::min(fields.DescriptionLength, TN_SNAPSHOT_DESCRIPTION_BYTES);
    std::memcpy(snapshot->Description.data(), fields.Description.data(), snapshot->DescriptionLength);
    snapshot->UserId = {};
    std::memcpy(snapshot->UserId.data(), fields.UserId.data(), fields.UserId.size());
    snapshot->Uid = fields.Uid;
    snapshot->Timestamp = fields.Timestamp;
    // The map keeps the LU's size when it was taken (an LU may grow later).
    snapshot->MapSizeInBlocks = version >= 2 ? TnLoadLe64(p + TnPageHeader::kLUMapSizeInBlocks) : 0;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
