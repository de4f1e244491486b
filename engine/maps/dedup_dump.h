// The deduplication dump stream: a 4096-byte header block whose first 72
// bytes are the `DUMP_STRUCTURE` (little-endian, CRC-guarded), then the
// bucket data from the header's data offset (4096). The RAM database dumps
// its directory blocks, the file database its buckets packed.
//
// Header layout: 0 signature 0x45234523452345FF (u64); 8 0x00010001; 12 72;
// 16 hash length; 20 address size; 24 BucketSize; 28 0; 32 NumberOfBuckets
// (u64); 40 directory block size (u64); 48 directory entry count; 52 kind
// byte; 56 data offset (u64); 64 CRC-32 of bytes 0..71 with this field 0;
// 68 0. Every other byte of the block is 0.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/dedup_db.h"

namespace CTarnixCoreOld {

constexpr std::uint64_t DEDUP_DUMP_SIGNATURE = 0x45234523452345FFull;
constexpr std::uint32_t DEDUP_DUMP_VERSION = 0x00010001;
constexpr std::uint32_t DUMP_STRUCTURE_SIZE = 72;
constexpr std::uint32_t DEDUP_DUMP_HEADER_BLOCK = 4096;
constexpr std::uint64_t DEDUP_DUMP_DATA_OFFSET = 4096;
constexpr std::uint8_t DEDUP_KIND_FILE = 0;
constexpr std::uint8_t DEDUP_KIND_RAM = 1;

// The header's values (signature, version, size and CRC are implied).
struct DUMP_STRUCTURE {
    std::uint32_t FullHashLengthInBytes;
    std::uint32_t AddressSizeInBytes;
    std::uint32_t BucketSize;
    std::uint64_t NumberOfBuckets;
    std::uint64_t DirectoryBlockSize;   // RAM database; 0 from the file database
    std::uint32_t DirectoryEntryCount;  // RAM database 1024; 0 from the file database
    std::uint8_t Kind;                  // RAM 1, file 0
    std::uint64_t DataOffset;           // 4096
};

// Fills the whole header block (zeros, fields, CRC).
void DedupEncodeDumpHeader(const DUMP_STRUCTURE& header, std::uint8_t (&block)[DEDUP_DUMP_HEADER_BLOCK]);
// ERROR_DATATYPE_MISMATCH for a wrong signature, version or size, ERROR_INVALID_DATA for a wrong
// CRC, else 0.
DWORD DedupDecodeDumpHeader(const std::uint8_t (&block)[DEDUP_DUMP_HEADER_BLOCK], DUMP_STRUCTURE* header,
                            const char* traceName);

// Moves `size` bytes at stream `offset` in pieces of at most `maxPiece` bytes
// (not 0). *status (when given) gets each call's result; the first failure
// ends the transfer and is returned.
DWORD DedupWriteStream(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint64_t offset, const std::uint8_t* data,
                       std::uint64_t size, std::uint32_t maxPiece, std::uint32_t* status);
DWORD DedupReadStream(DEDUP_DUMP_READ_FUNC readFunc, void* context, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t size, std::uint32_t maxPiece, std::uint32_t* status);

// MakeDump's first steps: checks WriteFunc and the maximum write size (ERROR_INVALID_PARAMETER),
// then writes the header block at offset 0 (the write's code). `sizeName`
// is the constant's name in the too-small message.
DWORD DedupWriteDumpHeader(const char* traceName, const char* sizeName, const DUMP_STRUCTURE& header,
                           DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                           std::uint32_t* status);

// The bucket data of a dump being loaded: `dataSize` bytes from the header's
// DataOffset. A dump is the header block followed by its data, so the data
// must start after the header block and end by the dump's end; anything
// else (an offset past the end, or one whose end wraps) gives ERROR_INVALID_DATA before a
// single byte is asked for.
DWORD DedupCheckDataOffset(const char* traceName, const DUMP_STRUCTURE& header, std::uint64_t dataSize);

// InitializeFromDump's first step: null parameters, another version or a
// size other than 40 give ERROR_INVALID_PARAMETER.
DWORD DedupCheckCreateParameters(const char* traceName, const CREATE_PARAMETERS* parameters, std::uint32_t version);
// The next steps: checks ReadFunc and the maximum read size (ERROR_INVALID_PARAMETER), reads the
// header block (the read's code, also left in ReadStatus) and decodes it.
DWORD DedupReadDumpHeader(const char* traceName, const char* sizeName, CREATE_PARAMETERS* parameters,
                          DUMP_STRUCTURE* header);

}  // namespace CTarnixCoreOld
