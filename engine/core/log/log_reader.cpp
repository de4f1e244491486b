#include "engine/core/log/log_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

}  // namespace

DWORD TnCheckLogPageHeader(const std::uint8_t* header, std::uint64_t deviceId, std::uint32_t blockSize,
                           std::uint32_t* version) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CheckPageConsistency");
    const TN_CORE_PAGE_HEADER decoded = TN_CORE_PAGE_HEADER::Decode(header);
    if (TnPageHeaderCrc(header) != decoded.Crc) {
        TN_WARNING("Page is invalid (invalid header CRC)\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (decoded.DeviceId != deviceId) {
        TN_WARNING("Page is invalid: invalid device UID [%llu instead of %llu]\r\n",
                   static_cast<ull>(decoded.DeviceId), static_cast<ull>(deviceId));
        return ERROR_INVALID_PARAMETER;
    }
    // Versions 0 and 1 keep other fields where later ones keep the seal.
    if (decoded.Version >= 2 && !TnHeaderBlockIntact(header, blockSize)) {
        TN_WARNING("Page is invalid: its first block did not land whole\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (version != nullptr) {
        *version = decoded.Version;
    }
    return ERROR_SUCCESS;
}

std::uint32_t TnLargestBlockTableBytes(const TN_CORE_GEOMETRY& geometry) noexcept {
    const std::uint64_t fitting =
        (geometry.PageSize - TnPageHeader::kDescriptorTable) / (geometry.BlockSize + TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    const std::uint64_t bytes = TnPageHeader::kDescriptorTable + fitting * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    const std::uint64_t blocks = (bytes + geometry.BlockSize - 1) / geometry.BlockSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks * geometry.BlockSize, geometry.PageSize));
}

DWORD CTarnixLogReader::ReadFirstBlock(std::uint32_t page, CTarnixBuffer* block) {
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    const DWORD error = block->Size() == blockSize ? ERROR_SUCCESS : block->Allocate(blockSize, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::memset(block->Data(), 0, block->Size());
    return m_Source->ReadLogPage(page, block->Data(), blockSize, 0);
}

bool CTarnixLogReader::IsLogPage(const std::uint8_t* header, std::uint32_t* version) {
    return TnIsLogPageCookie(TN_CORE_PAGE_HEADER::Decode(header).Cookie) &&
           m_Source->CheckPageConsistency(header, version) == ERROR_SUCCESS;
}

DWORD CTarnixLogReader::ReadPageHead(std::uint32_t page, std::uint8_t* out, std::uint32_t bytes) {
    std::memset(out, 0, bytes);
    CTarnixSpace* space = m_Source->ReadAheadSpace();
    if (space == nullptr) {
        return m_Source->ReadLogPage(page, out, bytes, 0);
    }
    if (!m_ReadAhead || m_ReadAheadBytes != bytes) {
        m_ReadAhead = std::make_unique<CTarnixLogReadAhead>(space, bytes, kTnLogReadAheadPages);
        m_ReadAheadBytes = bytes;
    }
    return m_ReadAhead->Read(page, out);
}

bool CTarnixLogReader::ReadWalkPage(std::uint32_t page, std::uint8_t* data, std::uint32_t bytes, bool anyValid,
                                    std::uint64_t newest, TN_LOG_PAGE* out) {
    const DWORD error = ReadPageHead(page, data, bytes);
    out->Index = page;
    out->Bytes = data;
    out->Header = TN_CORE_PAGE_HEADER::Decode(data);
    // Time stamps rise strictly along the log, so no chain of valid pages can loop.
    return error == ERROR_SUCCESS && IsLogPage(data, &out->Version) && (!anyValid || out->Header.Timestamp > newest);
}

void CTarnixLogReader::BrokenChain(const char* traceName, std::uint32_t page) {
    TN_TRACE_NAME(traceName);
    // What the pages past the break recorded cannot be brought back: maps
    // rebuilt without them would serve older data as current.
    TN_ERROR("Page [%u] is not a page of the log and nothing continues the log after it. The log is "
             "broken. Run in service mode.\r\n",
             page);
}

bool CTarnixLogReader::BridgeLostPage(const char* traceName, std::uint32_t missing, std::uint64_t timestamp,
                                      std::uint8_t previousType, std::uint32_t* next, bool* lostRecords) {
    TN_TRACE_NAME(traceName);
    std::uint32_t successor = 0;
    std::uint8_t type = TN_PAGE_TYPE_NONE;
    if (!FindSuccessor(missing, timestamp + 1, &successor, &type)) {
        return false;
    }
    // A close writes a stub, the hash-database dump, then the page map: only
    // a stub leads to a hash-database dump and only the page map follows
    // one. Neither records anything the maps need (page counts are rebuilt
    // at every open); any other lost page took what it recorded with it.
    const char* lost = type == TN_PAGE_TYPE_HASH_DB           ? "the stub before the hash database"
                       : previousType == TN_PAGE_TYPE_HASH_DB ? "the page map after the hash database"
                                                              : nullptr;
    if (lost == nullptr && lostRecords != nullptr) {
        *lostRecords = true;
    }
    TN_ERROR("Page [%u] of the log is lost (%s); the log goes on at page [%u]\r\n", missing,
             lost != nullptr ? lost : "what it recorded is gone", successor);
    *next = successor;
    return true;
}

bool CTarnixLogReader::FindSuccessor(std::uint32_t missing, std::uint64_t timestamp, std::uint32_t* out,
                                     std::uint8_t* type) {
    // A page written after `missing` may name it as its Prev once the index
    // was reused; only the page with the very next time stamp continues the
    // log from there.
    CTarnixBuffer block;
    for (std::uint32_t page = 2; page < m_ScanEnd; ++page) {
        if (page == missing || ReadFirstBlock(page, &block) != ERROR_SUCCESS) {
            continue;
        }
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(block.Bytes());
        if (header.Prev == missing && header.Timestamp == timestamp && IsLogPage(block.Bytes(), nullptr)) {
            *out = page;
            *type = header.Type;
            return true;
        }
    }
    return false;
}

DWORD CTarnixLogReader::ReadBlockTable(const char* traceName, std::uint32_t page, const std::uint8_t* head,
                                       std::uint32_t headBytes, const TN_DATA_PAGE_TABLE& table,
                                       TN_LOG_BLOCK_TABLE* out) {
    TN_TRACE_NAME(traceName);
    std::uint32_t count = 0;
    if (!TnDataPageCount(head, table, m_Geometry.PageSize, m_Geometry.BlockSize, &count)) {
        // A sealed header that says so is damaged: its descriptors cannot be trusted.
        TN_ERROR("Page [%u] claims [%u] block descriptors; [%u] fit\r\n", page, count,
                 TnDataPageCapacity(table, m_Geometry.PageSize, m_Geometry.BlockSize));
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t area = table.Descriptors + count * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    DWORD error = out->Area.Allocate(area, true);
    if (error == ERROR_SUCCESS && area <= headBytes) {
        std::memcpy(out->Area.Data(), head, area);
    } else if (error == ERROR_SUCCESS) {
        error = m_Source->ReadLogPage(page, out->Area.Data(), area, 0);
    }
    out->FirstSlot = TnLoadLe16(head + table.FirstSlot);
    out->Count = count;
    out->Offset = table.Descriptors;
    return error;
}

}  // namespace CTarnixCoreOld
