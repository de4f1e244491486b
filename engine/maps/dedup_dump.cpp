/*
 * Lays out the dump's header block as little-endian fields guarded by a signature, a version, a
 * structure size and a CRC, and reads it back through the same checks. Stream data moves through
 * the caller's read and write callbacks in pieces no larger than a given maximum. A writer stores
 * the header at offset 0 with DedupWriteDumpHeader and the data with DedupWriteStream. A reader
 * must pass its CREATE_PARAMETERS through DedupCheckCreateParameters before DedupReadDumpHeader
 * dereferences them, and can then bound the data with DedupCheckDataOffset and fetch it with
 * DedupReadStream. Each callback's status is reported back, and the first failure stops a
 * transfer.
 */
#include "engine/maps/dedup_dump.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// The 4-byte CRC sits at bytes 64..67, and bytes 68..71 stay zero.
constexpr std::uint32_t kCrcOffset = 64;
static_assert(kCrcOffset + 8 == DUMP_STRUCTURE_SIZE, "the CRC and 4 zero bytes end the structure");
// Lets the whole 72-byte structure go out and come back in a single header-block transfer.
static_assert(DUMP_STRUCTURE_SIZE <= DEDUP_DUMP_HEADER_BLOCK);

// CRC of the structure's 72 bytes with the CRC field taken as 0.
std::uint32_t HeaderCrc(const std::uint8_t* block) {
    // Zeroing the field inside the computation gives the same value whether the block already
    // carries a stored CRC (when decoding) or does not yet (when encoding).
    return TnCrc32WithFieldZeroed(block, DUMP_STRUCTURE_SIZE, kCrcOffset);
}

// Calls `transfer(offset, pointer, piece)` for consecutive pieces.
template <class Transfer>
DWORD TransferPieces(std::uint64_t offset, std::uint64_t size, std::uint32_t maxPiece, std::uint32_t* status,
                     Transfer transfer) {
    // For example, size 10000 with maxPiece 4096 gives pieces of 4096, 4096 and 1808 at offset,
    // offset + 4096 and offset + 8192; size 0 makes no call and leaves status untouched.
    for (std::uint64_t done = 0; done < size;) {
        // Taking the minimum in 64 bits keeps the cast from truncating a large remainder.
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(maxPiece, size - done));
        const DWORD error = transfer(offset + done, done, piece);
        // status is updated after every call, so after success it holds the last piece's result
        // and after a failure the failing one.
        if (status != nullptr) {
            *status = error;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        done += piece;
    }
    return ERROR_SUCCESS;
}

}  // namespace

void DedupEncodeDumpHeader(const DUMP_STRUCTURE& header, std::uint8_t (&block)[DEDUP_DUMP_HEADER_BLOCK]) {
    // Zeroing first leaves the unused bytes 28..31, 53..55 and 68..71, and the rest of the block,
    // at zero, so the CRC and the whole block are deterministic.
    std::memset(block, 0, sizeof(block));
    TnStoreLe64(block + 0, DEDUP_DUMP_SIGNATURE);
    TnStoreLe32(block + 8, DEDUP_DUMP_VERSION);
    TnStoreLe32(block + 12, DUMP_STRUCTURE_SIZE);
    TnStoreLe32(block + 16, header.FullHashLengthInBytes);
    TnStoreLe32(block + 20, header.AddressSizeInBytes);
    TnStoreLe32(block + 24, header.BucketSize);
    TnStoreLe64(block + 32, header.NumberOfBuckets);
    TnStoreLe64(block + 40, header.DirectoryBlockSize);
    TnStoreLe32(block + 48, header.DirectoryEntryCount);
    block[52] = header.Kind;
    TnStoreLe64(block + 56, header.DataOffset);
    // Stored last, after every field it covers.
    TnStoreLe32(block + kCrcOffset, HeaderCrc(block));
}

DWORD DedupDecodeDumpHeader(const std::uint8_t (&block)[DEDUP_DUMP_HEADER_BLOCK], DUMP_STRUCTURE* header,
                            const char* traceName) {
    TN_TRACE_NAME(traceName);
    // Signature, version and size are checked before the CRC, so a foreign or incompatible block
    // is reported as ERROR_DATATYPE_MISMATCH rather than as damaged data.
    if (TnLoadLe64(block + 0) != DEDUP_DUMP_SIGNATURE || TnLoadLe32(block + 8) != DEDUP_DUMP_VERSION ||
        TnLoadLe32(block + 12) != DUMP_STRUCTURE_SIZE) {
        TN_ERROR("Dump structure has bad signature\r\n");
        return ERROR_DATATYPE_MISMATCH;
    }
    const std::uint32_t stored = TnLoadLe32(block + kCrcOffset);
    // HeaderCrc ignores the stored field, so the two values can be compared directly.
    if (stored != HeaderCrc(block)) {
        TN_ERROR("Checksum [0x%08X] is invalid\r\n", stored);
        return ERROR_INVALID_DATA;
    }
    // *header is filled only after both checks pass, so a refused block leaves it unchanged; field
    // values are copied without further range checks.
    header->FullHashLengthInBytes = TnLoadLe32(block + 16);
    header->AddressSizeInBytes = TnLoadLe32(block + 20);
    header->BucketSize = TnLoadLe32(block + 24);
    header->NumberOfBuckets = TnLoadLe64(block + 32);
    header->DirectoryBlockSize = TnLoadLe64(block + 40);
    header->DirectoryEntryCount = TnLoadLe32(block + 48);
    header->Kind = block[52];
    header->DataOffset = TnLoadLe64(block + 56);
    return ERROR_SUCCESS;
}

DWORD DedupWriteStream(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint64_t offset, const std::uint8_t* data,
                       std::uint64_t size, std::uint32_t maxPiece, std::uint32_t* status) {
    return TransferPieces(offset, size, maxPiece, status,
                          [&](std::uint64_t at, std::uint64_t done, std::uint32_t piece) {
                              return writeFunc(context, at, data + done, piece);
                          });
}

DWORD DedupReadStream(DEDUP_DUMP_READ_FUNC readFunc, void* context, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t size, std::uint32_t maxPiece, std::uint32_t* status) {
    return TransferPieces(offset, size, maxPiece, status,
                          [&](std::uint64_t at, std::uint64_t done, std::uint32_t piece) {
                              return readFunc(context, at, buffer + done, piece);
                          });
}

DWORD DedupWriteDumpHeader(const char* traceName, const char* sizeName, const DUMP_STRUCTURE& header,
                           DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                           std::uint32_t* status) {
    TN_TRACE_NAME(traceName);
    // Both refusals come before any write, so status and the stream are left untouched.
    if (writeFunc == nullptr) {
        TN_ERROR("WriteFunc is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // The header block is written in one call, so the limit must allow a whole block; sizeName
    // only names that size in the message.
    if (maxWriteSize < DEDUP_DUMP_HEADER_BLOCK) {
        TN_ERROR("MaxWriteSize [%u] is less than %s [%u]\r\n", maxWriteSize, sizeName, DEDUP_DUMP_HEADER_BLOCK);
        return ERROR_INVALID_PARAMETER;
    }
    std::uint8_t block[DEDUP_DUMP_HEADER_BLOCK];
    DedupEncodeDumpHeader(header, block);
    // The full block goes to offset 0, zero padding included.
    const DWORD error = writeFunc(context, 0, block, sizeof(block));
    if (status != nullptr) {
        *status = error;
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("WriteFunc(0x%p, 0, 0x%p, %u) returned %u\r\n", context, static_cast<void*>(block),
                 DEDUP_DUMP_HEADER_BLOCK, error);
    }
    return error;
}

DWORD DedupCheckDataOffset(const char* traceName, const DUMP_STRUCTURE& header, std::uint64_t dataSize) {
    TN_TRACE_NAME(traceName);
    const std::uint64_t offset = header.DataOffset;
    // Compared by differences, so that neither end can wrap.
    const bool sized = dataSize <= ~std::uint64_t{0} - DEDUP_DUMP_HEADER_BLOCK;
    const std::uint64_t dumpEnd = DEDUP_DUMP_HEADER_BLOCK + (sized ? dataSize : 0);
    // dumpEnd - offset equals header block + dataSize - offset, so the last test fails for any
    // offset above the header block and the lower bound fails below it: only a DataOffset equal to
    // DEDUP_DUMP_HEADER_BLOCK passes. For example, with 1000 bytes of data, one byte later leaves
    // room for only 999.
    if (!sized || offset < DEDUP_DUMP_HEADER_BLOCK || offset > dumpEnd || dataSize > dumpEnd - offset) {
        TN_ERROR("DataOffset [%llu] with [%llu] bytes of data lies outside the dump\r\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(dataSize));
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD DedupCheckCreateParameters(const char* traceName, const CREATE_PARAMETERS* parameters, std::uint32_t version) {
    TN_TRACE_NAME(traceName);
    if (parameters == nullptr) {
        TN_ERROR("CreateParameters is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // version is the value the caller expects for its database kind, and Size must equal
    // sizeof(CREATE_PARAMETERS), 40 bytes.
    if (parameters->Version != version || parameters->Size != sizeof(CREATE_PARAMETERS)) {
        TN_ERROR("CREATE_PARAMETERS structure has bad signutare, Version = '%u', Size= '%u'!\r\n", parameters->Version,
                 parameters->Size);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

DWORD DedupReadDumpHeader(const char* traceName, const char* sizeName, CREATE_PARAMETERS* parameters,
                          DUMP_STRUCTURE* header) {
    TN_TRACE_NAME(traceName);
    // parameters must not be null; DedupCheckCreateParameters is the check that rules that out.
    if (parameters->ReadFunc == nullptr) {
        TN_ERROR("ReadFunc is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (parameters->MaxReadSize < DEDUP_DUMP_HEADER_BLOCK) {
        TN_ERROR("MaxReadSize [%u] is less than %s [%u]\r\n", parameters->MaxReadSize, sizeName,
                 DEDUP_DUMP_HEADER_BLOCK);
        return ERROR_INVALID_PARAMETER;
    }
    std::uint8_t block[DEDUP_DUMP_HEADER_BLOCK];
    const DWORD error = parameters->ReadFunc(parameters->ReadFuncContext, 0, block, sizeof(block));
    // ReadStatus is set on success too, but not when the function refuses before reading.
    parameters->ReadStatus = error;
    if (error != ERROR_SUCCESS) {
        TN_ERROR("ReadFunc(0x%p, %u, 0x%p, %u) returned %u\r\n", parameters->ReadFuncContext, 0u,
                 static_cast<void*>(block), DEDUP_DUMP_HEADER_BLOCK, error);
        return error;
    }
    // A read that succeeded can still fail here on a bad header, leaving ReadStatus at
    // ERROR_SUCCESS.
    return DedupDecodeDumpHeader(block, header, traceName);
}

}  // namespace CTarnixCoreOld
