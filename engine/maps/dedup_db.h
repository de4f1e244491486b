// The deduplication database: maps a block's 32-byte content hash to the
// 48-bit address (VLBA) of a block that already holds that content, with a
// reference count. Buckets are chosen by hash word 0; each entry keeps hash
// word 1 as a tag, and the core's CheckFullHash decides full equality.
//
// Contract for callers: the bucket and tag outputs of AddHash are optional;
// the core stores the bucket beside the VLBA and passes it back to
// IncrementHashInBucket and RemoveHashFromBucket. The callbacks run while the
// bucket is held and must not call back into the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

// Gives the address for a hash that is not yet known (the core allocates a VLBA).
using DEDUP_GET_NEW_ADDRESS_CALLBACK = DWORD (*)(void* context, std::uint64_t* address);
// Tells whether the block at `address` has this full hash; non-zero is a failure.
using DEDUP_CHECK_FULL_HASH_CALLBACK = DWORD (*)(void* context, const std::uint32_t* hash, std::uint64_t address,
                                                 bool* match);
// Progress of long operations; the core passes none and nothing calls it.
using DEDUP_STATUS_CALLBACK = void (*)(void* context, DWORD status);
// Dump stream access: `size` bytes at byte `offset` of the stream.
using DEDUP_DUMP_WRITE_FUNC = DWORD (*)(void* context, std::uint64_t offset, const void* data, std::uint32_t size);
using DEDUP_DUMP_READ_FUNC = DWORD (*)(void* context, std::uint64_t offset, void* buffer, std::uint32_t size);

constexpr std::uint32_t DEDUP_FULL_HASH_LENGTH = 32;     // `FullHashLengthInBytes`
constexpr std::uint32_t DEDUP_ADDRESS_SIZE = 6;          // `AddressSizeInBytes`
constexpr std::uint64_t DEDUP_MAX_BUCKETS = 0xFFFFFFFF;  // NumberOfBuckets must stay below

// Filled by the core when it creates or restores a database.
struct DEDUP_CREATE_INFO {
    DEDUP_GET_NEW_ADDRESS_CALLBACK GetNewAddress;
    void* GetNewAddressContext;
    DEDUP_CHECK_FULL_HASH_CALLBACK CheckFullHash;
    void* CheckFullHashContext;
    DEDUP_STATUS_CALLBACK Status;
    void* StatusContext;
    std::uint32_t BucketSize;
    std::uint64_t NumberOfBuckets;
    std::uint32_t FullHashLengthInBytes;
    std::uint32_t AddressSizeInBytes;
    std::uint64_t MemoryLimit;  // restored RAM database: BucketSize x NumberOfBuckets
    DEDUP_DUMP_READ_FUNC ReadFunc;
    void* ReadFuncContext;
    std::uint32_t MaxReadSize;
    const wchar_t* DirectoryPath;  // file database only: "<dir>.hashdb"
};

constexpr std::uint32_t DEDUP_CREATE_PARAMETERS_RAM = 1;
constexpr std::uint32_t DEDUP_CREATE_PARAMETERS_FILE = 2;

// The argument of InitializeFromDump: an in-memory record of 40 bytes.
struct CREATE_PARAMETERS {
    std::uint32_t Version;  // 1 RAM, 2 file
    std::uint32_t Size;     // 40
    DEDUP_DUMP_READ_FUNC ReadFunc;
    void* ReadFuncContext;
    std::uint32_t MaxReadSize;
    std::uint32_t ReadStatus;   // out: status of the last ReadFunc call
    std::uint64_t MemoryLimit;  // version 1 only
};
static_assert(sizeof(CREATE_PARAMETERS) == 40);
static_assert(offsetof(CREATE_PARAMETERS, ReadFunc) == 8);
static_assert(offsetof(CREATE_PARAMETERS, MaxReadSize) == 24);
static_assert(offsetof(CREATE_PARAMETERS, ReadStatus) == 28);
static_assert(offsetof(CREATE_PARAMETERS, MemoryLimit) == 32);

class DeduplicationDB {
public:
    DeduplicationDB() = default;
    virtual ~DeduplicationDB() = default;
    DeduplicationDB(const DeduplicationDB&) = delete;
    DeduplicationDB& operator=(const DeduplicationDB&) = delete;

    virtual DWORD InitializeNewEx(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                  std::uint32_t fullHashLengthInBytes, std::uint32_t addressSizeInBytes) = 0;
    // Adds the hash with the caller's address (rebuild from the maps). `found`
    // is written only when the hash was known; the caller starts it false.
    virtual DWORD AddHash(const std::uint32_t* hash, bool* found, std::uint64_t address, std::uint32_t* bucket,
                          std::uint32_t* tag) = 0;
    // Looks the hash up; on a miss takes a new address from GetNewAddress.
    virtual DWORD AddHash(const std::uint32_t* hash, std::uint64_t* address, bool* found, std::uint32_t* bucket,
                          std::uint32_t* tag) = 0;
    // ERROR_NOT_FOUND when the bucket does not count `address`.
    virtual DWORD IncrementHashInBucket(std::uint32_t bucket, std::uint64_t address) = 0;
    // Counts `references` more for the block at `address` in `bucket` (the
    // bucket its virtual-map entry names, which IncrementHashInBucket and
    // RemoveHashFromBucket will be given), `tag` being its hash's word 1, by
    // address alone: the entry holding it gains them, else a new entry is
    // placed (over an entry of count 1 of another tag when the bucket is
    // full). *placed is false when the bucket had no room: the block stays
    // uncounted. A bucket beyond the database fails as the bucket operations do.
    virtual DWORD AddAddress(std::uint32_t bucket, std::uint32_t tag, std::uint64_t address,
                             std::uint16_t references, bool* placed) = 0;
    // `referenceCount` gets the entry's new count; untouched when none matched.
    virtual DWORD RemoveHashFromBucket(std::uint32_t bucket, std::uint64_t address, std::uint32_t* referenceCount) = 0;
    virtual std::uint64_t GetDumpSize() = 0;
    // Writes the dump stream in pieces of at most `maxWriteSize` bytes; the
    // last WriteFunc status goes to `status`. Run it while no bucket
    // operation is in progress.
    virtual DWORD MakeDump(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                           std::uint32_t* status) = 0;
    virtual DWORD InitializeFromDump(CREATE_PARAMETERS* parameters) = 0;
    virtual DWORD Destroy() = 0;
    virtual DWORD Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) = 0;
};

}  // namespace CTarnixCoreOld
