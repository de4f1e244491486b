// FileDeduplicationDB: the deduplication database in the file "<dir>.hashdb",
// so a large index needs no RAM beyond one bucket per operation in progress.
// File layout: bytes 0..4095 unused; bucket i (4096 bytes, 341 entries) at
// 4096 + i x (4096 + 1 MiB); the MiB after each bucket is never written, so
// the file of (4096 + 1 MiB) x N + 4096 bytes stays sparse. Every bucket
// operation reads its bucket and, when it changed it, writes it back, with
// unbuffered 4 KiB I/O on the calling thread. The file's contents are trusted
// only after a restore from a dump: a new database replaces any old file.
#pragma once

#include <cstdint>
#include <string>

#include "engine/maps/bucket_dedup_db.h"
#include "engine/platform/file.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

class FileDeduplicationDB final : public BucketDeduplicationDB {
public:
    static constexpr std::uint32_t kBucketSize = 4096;
    static constexpr std::uint64_t kBucketGap = 1048576;
    static constexpr std::uint64_t kBucketStride = kBucketSize + kBucketGap;
    static constexpr std::uint64_t kFirstBucketOffset = 4096;
    static constexpr std::uint32_t kBucketsPerGroup = 16;  // buckets per read of MakeDump
    static constexpr std::uint32_t kNameSize = 1024;       // characters of a file name, NUL included

    static constexpr std::uint64_t BucketOffset(std::uint64_t bucket) noexcept {
        return kFirstBucketOffset + bucket * kBucketStride;
    }
    static constexpr std::uint64_t FileSize(std::uint64_t numberOfBuckets) noexcept {
        return kBucketStride * numberOfBuckets + kFirstBucketOffset;
    }

    // Keeps `info.DirectoryPath` (not copied: it must outlive the database).
    explicit FileDeduplicationDB(const DEDUP_CREATE_INFO& info) noexcept;
    ~FileDeduplicationDB() override;

    // Creates the bucket-lock critical section.
    DWORD Create();

    // Creates "<dir>.hashdb" afresh, replacing a file left by an earlier run.
    DWORD InitializeNewEx(std::uint32_t bucketSize, std::uint64_t numberOfBuckets, std::uint32_t fullHashLengthInBytes,
                          std::uint32_t addressSizeInBytes) override;
    std::uint64_t GetDumpSize() override;
    DWORD MakeDump(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                   std::uint32_t* status) override;
    // Opens the existing "<dir>.hashdb" and overwrites every bucket from the dump.
    DWORD InitializeFromDump(CREATE_PARAMETERS* parameters) override;
    DWORD Destroy() override;
    DWORD Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) override;

    const char* FileName() const noexcept { return m_FileName.c_str(); }

private:
    DWORD InitializeNewExInternal(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                  std::uint32_t fullHashLengthInBytes, std::uint32_t addressSizeInBytes, bool create);
    DWORD BuildFileName();
    DWORD CheckParameters(std::uint32_t bucketSize, std::uint64_t numberOfBuckets, std::uint32_t fullHashLengthInBytes,
                          std::uint32_t addressSizeInBytes) const;
    DWORD CreateFile(std::uint64_t numberOfBuckets);
    DWORD OpenFile();

    DWORD AcquireBucket(const char* traceName, std::uint32_t bucket, DEDUP_IO_BUFFER& buffer,
                        std::uint8_t** bytes) override;
    DWORD StoreBucket(std::uint32_t bucket, const std::uint8_t* bytes) override;

    // `length` bytes at `offset`: ERROR_READ_FAULT for a failed or short read.
    DWORD ReadExactly(const TnTraceScope& tnScope, std::uint64_t offset, void* buffer, std::uint32_t length);
    // One bucket into `buffer`: ERROR_READ_FAULT for a failed or short read.
    DWORD GetBucket(std::uint64_t bucket, DEDUP_IO_BUFFER& buffer);
    // Up to 16 buckets from `first` in one read of count x kBucketStride
    // bytes into `buffer`; bucket k of the group lies at k x kBucketStride.
    DWORD GetBuckets(std::uint64_t first, std::uint32_t* count, std::uint8_t* buffer);
    DWORD SaveBucket(std::uint32_t bucket, const void* data);
    DWORD WriteBuckets(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                       std::uint32_t* status);
    DWORD LoadBuckets(CREATE_PARAMETERS* parameters, std::uint64_t dataOffset);

    const wchar_t* m_DirectoryPath;
    std::string m_FileName;
    std::wstring m_WideFileName;
    CTarnixFile m_File;
};

}  // namespace CTarnixCoreOld
