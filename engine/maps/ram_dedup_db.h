// RAMDeduplicationDB: the deduplication database in page-locked memory. The
// buckets lie in 1024 directory blocks of ceil(NumberOfBuckets / 1024)
// buckets each, so a lookup is one division, one pointer and one scan; no
// operation allocates. Its dump is the header block and the 1024 directory
// blocks in order.
#pragma once

#include <array>
#include <cstdint>

#include "engine/maps/bucket_dedup_db.h"
#include "engine/maps/dedup_dump.h"

namespace CTarnixCoreOld {

class RAMDeduplicationDB final : public BucketDeduplicationDB {
public:
    static constexpr std::uint32_t kDirectoryEntries = 1024;
    static constexpr std::uint32_t kSmallestBucketSize = 4096;

    // The sizes the core gives a new database: 4096 doubled zero or more
    // times. Others cannot be created, and a dump naming one is refused.
    static bool IsBucketSize(std::uint32_t bucketSize) noexcept;

    explicit RAMDeduplicationDB(const DEDUP_CREATE_INFO& info) noexcept;
    ~RAMDeduplicationDB() override;

    // Creates the bucket-lock critical section; needed before initialisation.
    DWORD Create();

    DWORD InitializeNewEx(std::uint32_t bucketSize, std::uint64_t numberOfBuckets, std::uint32_t fullHashLengthInBytes,
                          std::uint32_t addressSizeInBytes) override;
    std::uint64_t GetDumpSize() override;
    DWORD MakeDump(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                   std::uint32_t* status) override;
    DWORD InitializeFromDump(CREATE_PARAMETERS* parameters) override;
    DWORD Destroy() override;
    DWORD Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) override;

private:
    DWORD AcquireBucket(const char* traceName, std::uint32_t bucket, DEDUP_IO_BUFFER& buffer,
                        std::uint8_t** bytes) override;
    DWORD StoreBucket(std::uint32_t bucket, const std::uint8_t* bytes) override;

    std::uint8_t* GetBucket(const char* traceName, std::uint32_t bucket) const;
    DWORD AllocateDirectory(std::uint32_t blockSize);
    void FreeDirectory();
    DWORD LoadDirectory(CREATE_PARAMETERS* parameters, const DUMP_STRUCTURE& header);

    std::uint8_t m_Kind = 1;
    std::array<std::uint8_t*, kDirectoryEntries> m_Directory{};
    std::uint32_t m_DirectoryEntryCount = 0;
    std::uint32_t m_DirectoryBlockSize = 0;
    std::uint32_t m_BucketsPerDirectoryEntry = 0;
};

}  // namespace CTarnixCoreOld
