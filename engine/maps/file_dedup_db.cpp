/*
 * Keeps the deduplication buckets in one unbuffered, unshared file: a 4096-byte leading block,
 * then one 4096-byte bucket every 4096 + 1 MiB bytes, behind the hooks of BucketDeduplicationDB.
 * Both ways of initialising, new or from a dump, go through InitializeNewExInternal. It builds the
 * file name, checks the callbacks and the fixed geometry, creates the bucket locks and then
 * creates or opens the file. m_Initialized is set only when every step succeeds, and the public
 * calls test it. AcquireBucket and StoreBucket give the base class one read or write at the
 * bucket's offset. MakeDump writes a header and then the buckets packed back to back,
 * InitializeFromDump writes a dump's buckets back to their spread-out offsets, and Destroy closes
 * the file and clears m_Initialized.
 */
#include "engine/maps/file_dedup_db.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/maps/dedup_dump.h"
#include "engine/platform/file_io.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Handed to BucketDeduplicationDB by the constructor. The tests see the three bucket operations
// return ERROR_GEN_FAILURE after Destroy and ERROR_INVALID_DATA when a bucket lies past the end of
// the file, although ReadExactly itself reports ERROR_READ_FAULT.
const DEDUP_DB_TRAITS kFileTraits{
    "CTarnixCoreOld::FileDeduplicationDB::AddHash",
    "CTarnixCoreOld::FileDeduplicationDB::IncrementHashInBucket",
    "CTarnixCoreOld::FileDeduplicationDB::RemoveHashFromBucket",
    ERROR_GEN_FAILURE,  // every operation before initialisation
    ERROR_GEN_FAILURE,
    ERROR_GEN_FAILURE,
    ERROR_INVALID_DATA,  // a bucket that cannot be read
    ERROR_INVALID_DATA,
    ERROR_INVALID_DATA,
};

// The hash-database file is read and written unbuffered, never shared.
constexpr std::uint32_t kFileAccess = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;
// While one database holds the file open, a second one on the same path fails to open it
// (TheOpenFileIsNotShared).
constexpr std::uint32_t kFileShare = 0;
// Every offset, length and file size this file passes to m_File is a multiple of 4096: the first
// bucket sits at 4096 and the stride is 4096 × 257.
constexpr std::uint32_t kFileFlags = TN_FILE_FLAG_NO_BUFFERING;

// A page-aligned block of TnMemoryAllocate, released with the scope.
class IoBlock {
public:
    // Frees only a block that Allocate obtained, so a failed allocation or an early return from
    // WriteBuckets leaves nothing behind.
    ~IoBlock() {
        if (m_pData != nullptr) {
            TnMemoryFree(m_pData);
        }
    }
    // Returns TnMemoryAllocate's status unchanged; Bytes must not be used unless it is
    // ERROR_SUCCESS.
    DWORD Allocate(std::uint32_t bytes) { return TnMemoryAllocate(&m_pData, bytes, 0); }
    // Null until Allocate succeeds.
    std::uint8_t* Bytes() const noexcept { return static_cast<std::uint8_t*>(m_pData); }

private:
    void* m_pData = nullptr;
};

}  // namespace

// Only the pointer is kept; whether it is null, empty or too long is checked later by
// BuildFileName, at initialisation. The trace substitutes an empty string for a null path so %ls
// is never handed a null pointer.
FileDeduplicationDB::FileDeduplicationDB(const DEDUP_CREATE_INFO& info) noexcept
    : BucketDeduplicationDB(info, kFileTraits), m_DirectoryPath(info.DirectoryPath) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::FileDeduplicationDB::FileDeduplicationDB",
                         "0x%p 0x%p 0x%p 0x%p 0x%p 0x%p 0x%p %ls", reinterpret_cast<void*>(info.GetNewAddress),
                         info.GetNewAddressContext, reinterpret_cast<void*>(info.CheckFullHash),
                         info.CheckFullHashContext, reinterpret_cast<void*>(info.Status), info.StatusContext,
                         static_cast<const void*>(info.DirectoryPath),
                         info.DirectoryPath != nullptr ? info.DirectoryPath : L"");
}

// Closes the file if the object is still initialised; Destroy's status is dropped.
FileDeduplicationDB::~FileDeduplicationDB() { Destroy(); }

// Creates only the lock set and touches no file; InitializeNewExInternal creates the locks itself
// before opening the file.
DWORD FileDeduplicationDB::Create() { return m_BucketLocks.Create(); }

// create=true: a file already at the path is emptied and resized, never reused.
DWORD FileDeduplicationDB::InitializeNewEx(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                           std::uint32_t fullHashLengthInBytes, std::uint32_t addressSizeInBytes) {
    return InitializeNewExInternal(bucketSize, numberOfBuckets, fullHashLengthInBytes, addressSizeInBytes, true);
}

// Shared by InitializeNewEx (create=true) and InitializeFromDump (create=false). The steps run in
// the order name, parameters, geometry, locks, file, so a bad path is reported before bad geometry
// and nothing touches the disk until every check has passed.
DWORD FileDeduplicationDB::InitializeNewExInternal(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                                   std::uint32_t fullHashLengthInBytes,
                                                   std::uint32_t addressSizeInBytes, bool create) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::FileDeduplicationDB::InitializeNewExInternal", "%u %llu %u %u", bucketSize,
                         static_cast<unsigned long long>(numberOfBuckets), fullHashLengthInBytes, addressSizeInBytes);
    // A second initialisation fails without touching the open file; after Destroy the flag is
    // clear and the object can be initialised again.
    if (m_Initialized) {
        TN_RETURN_FAIL(ERROR_ALREADY_EXISTS);
    }
    DWORD error = BuildFileName();
    if (error == ERROR_SUCCESS) {
        error = CheckParameters(bucketSize, numberOfBuckets, fullHashLengthInBytes, addressSizeInBytes);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Geometry is recorded only after both checks have passed.
    SetGeometry(bucketSize, numberOfBuckets);
    error = m_BucketLocks.Create();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to create critical section, status=%u\r\n", error);
        TN_RETURN_FAIL(error);
    }
    // Opening for a restore keeps the existing file's size and contents; creating replaces them.
    error = create ? CreateFile(numberOfBuckets) : OpenFile();
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Set last, so every failure above leaves the object uninitialised. Destroy acts only on an
    // initialised object and will not close the file then, which is why CreateFile closes it
    // itself on failure.
    m_Initialized = true;
    TN_RETURN_OK(ERROR_SUCCESS);
}

// This helper and the three after it log under InitializeNewExInternal's trace name, the call that
// uses them. The suffix is appended straight to the path with no separator, so ".../dev" gives
// ".../dev.hashdb". Both name members change only when both forms fit.
DWORD FileDeduplicationDB::BuildFileName() {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::InitializeNewExInternal");
    if (m_DirectoryPath == nullptr) {
        TN_ERROR("DirPath is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (m_DirectoryPath[0] == L'\0') {
        TN_ERROR("DirPath is empty!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring wide = std::wstring(m_DirectoryPath) + L".hashdb";
    // kNameSize counts the terminating NUL, so at most 1023 characters pass. The test's
    // 1100-character path gives 1107 and fails with ERROR_GEN_FAILURE; ERROR_FILENAME_EXCED_RANGE
    // appears only in the log.
    if (wide.size() >= kNameSize) {
        TN_ERROR("Failed to construct DB file name! Error (%u)\r\n", ERROR_FILENAME_EXCED_RANGE);
        return ERROR_GEN_FAILURE;
    }
    std::string narrow;
    // m_File is opened with the narrow name, so that form is held to the same limit on its own. A
    // failed conversion and a too-long result both give ERROR_GEN_FAILURE.
    const DWORD error = TnFileNarrowPath(wide.c_str(), &narrow);
    if (error != ERROR_SUCCESS || narrow.size() >= kNameSize) {
        TN_ERROR("%u WideCharToMultiByte(%ls) %u - Failed to convert string with filename.\r\n", error, wide.c_str(),
                 error);
        return ERROR_GEN_FAILURE;
    }
    m_WideFileName = std::move(wide);
    m_FileName = std::move(narrow);
    return ERROR_SUCCESS;
}

// The GetNewAddress and CheckFullHash callbacks are required; a missing Status callback only logs
// a warning. Hash length and address size must equal the DEDUP constants and buckets must be 4096
// bytes. Because InitializeFromDump also comes through here, a dump with any other geometry is
// refused with ERROR_INVALID_PARAMETER.
DWORD FileDeduplicationDB::CheckParameters(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                           std::uint32_t fullHashLengthInBytes,
                                           std::uint32_t addressSizeInBytes) const {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::InitializeNewExInternal");
    if (m_pGetNewAddressCallback == nullptr) {
        TN_ERROR("m_pGetNewAddressCallback is equal NULL!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (m_pCheckFullHashCallback == nullptr) {
        TN_ERROR("m_pCheckFullHashCallback is equal NULL!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (m_pStatusCallback == nullptr) {
        TN_WARNING("m_pStatusCallback is equal NULL!\r\n");
    }
    if (fullHashLengthInBytes != DEDUP_FULL_HASH_LENGTH || addressSizeInBytes != DEDUP_ADDRESS_SIZE ||
        bucketSize != kBucketSize) {
        TN_ERROR("Unsupported parameters. FullHashLengthInBytes [%u] AddressSizeInBytes [%u] BucketSize [%u]\r\n",
                 fullHashLengthInBytes, addressSizeInBytes, bucketSize);
        return ERROR_INVALID_PARAMETER;
    }
    // The count must lie in 1 .. DEDUP_MAX_BUCKETS − 1; both bounds give ERROR_INVALID_PARAMETER
    // with different log lines.
    if (numberOfBuckets >= DEDUP_MAX_BUCKETS) {
        TN_ERROR("NumberOfBuckets [%llu] is too high. Should be less than [%u]\r\n",
                 static_cast<unsigned long long>(numberOfBuckets), static_cast<unsigned>(DEDUP_MAX_BUCKETS));
        return ERROR_INVALID_PARAMETER;
    }
    if (numberOfBuckets == 0) {
        TN_ERROR("NumberOfBuckets is zero!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// The first call, with false, returns ERROR_FILE_EXISTS when a file is present. Cutting that file
// to zero bytes and then growing it to the full size makes every bucket read as zero, so no entry
// of the old file survives (ANewDatabaseReplacesAStaleFile).
DWORD FileDeduplicationDB::CreateFile(std::uint64_t numberOfBuckets) {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::InitializeNewExInternal");
    DWORD error = m_File.Create(m_FileName.c_str(), false, kFileAccess, kFileShare, kFileFlags);
    if (error == ERROR_FILE_EXISTS) {
        // Left by a run that stopped before its dump was recorded: nothing in
        // it is trusted, so it is emptied and sized like a new file.
        TN_NOTICE("Replacing stale file '%s'.\r\n", m_FileName.c_str());
        error = m_File.Create(m_FileName.c_str(), true, kFileAccess, kFileShare, kFileFlags);
        if (error == ERROR_SUCCESS) {
            error = m_File.SetFileSize(0, false);
        }
    }
    // m_Initialized is still false here and Destroy closes only an initialised object, so each
    // failure path closes the file itself.
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to create file '%s'! Status (%u)\r\n", m_FileName.c_str(), error);
        m_File.Close();
        return error;
    }
    TN_NOTICE("File '%s' has been successfully created.\r\n", m_FileName.c_str());
    // The leading 4096 bytes plus one full stride per bucket: 2 buckets give 2 × 1052672 + 4096 =
    // 2109440 bytes. Only the first 4096 bytes of each stride are ever written.
    const std::uint64_t size = FileSize(numberOfBuckets);
    error = m_File.SetFileSize(size, false);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to resize file '%s' to '%llu'! Status (%u)\r\n", m_FileName.c_str(),
                 static_cast<unsigned long long>(size), error);
        m_File.Close();
        return error;
    }
    TN_NOTICE("File '%s' has been successfully resized to '%llu'.\r\n", m_FileName.c_str(),
              static_cast<unsigned long long>(size));
    return ERROR_SUCCESS;
}

// Opens without truncating or resizing, so the file keeps the size it was created with;
// LoadBuckets then overwrites every bucket. With the file missing the restore fails and no file is
// created (ARestoreNeedsTheExistingFile).
DWORD FileDeduplicationDB::OpenFile() {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::InitializeNewExInternal");
    const DWORD error = m_File.Create(m_FileName.c_str(), true, kFileAccess, kFileShare, kFileFlags);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to open file '%s'! Status (%u)\r\n", m_FileName.c_str(), error);
        return error;
    }
    TN_NOTICE("File '%s' has been successfully opened.\r\n", m_FileName.c_str());
    return ERROR_SUCCESS;
}

// tnScope is the caller's trace scope, so these error lines appear under the caller's name. A
// file-layer failure and a short read both become ERROR_READ_FAULT, and the file layer's status is
// only logged. With the file cut to 4096 + 1052672 bytes, bucket 1 starts at end of file and done
// is 0 against 4096.
DWORD FileDeduplicationDB::ReadExactly(const TnTraceScope& tnScope, std::uint64_t offset, void* buffer,
                                       std::uint32_t length) {
    std::uint32_t done = 0;
    const DWORD error = m_File.SeekRead(offset, buffer, length, &done, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR(
            "Failed to read bucket ( Offset in bytes - %llu, Buffer address - %p, IO length - %u )! Status (%u).\r\n",
            static_cast<unsigned long long>(offset), buffer, length, error);
        return ERROR_READ_FAULT;
    }
    if (done != length) {
        TN_ERROR("The read size '%u' not equal IO length  - '%u'. Offset in bytes - %llu\r\n", done, length,
                 static_cast<unsigned long long>(offset));
        return ERROR_READ_FAULT;
    }
    return ERROR_SUCCESS;
}

// One 4096-byte read at 4096 + bucket × 1052672; bucket 1 starts at 1056768.
DWORD FileDeduplicationDB::GetBucket(std::uint64_t bucket, DEDUP_IO_BUFFER& buffer) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::FileDeduplicationDB::GetBucket", "%llu 0x%p",
                           static_cast<unsigned long long>(bucket), static_cast<void*>(buffer.Bytes));
    TN_RETURN(ReadExactly(tnScope, BucketOffset(bucket), buffer.Bytes, kBucketSize));
}

// Unlike GetBucket, this checks the start index. The value passed in *count is only traced; the
// output is min(16, buckets left). With 40 buckets the calls start at 0, 16 and 32 and return 16,
// 16 and 8.
DWORD FileDeduplicationDB::GetBuckets(std::uint64_t first, std::uint32_t* count, std::uint8_t* buffer) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::FileDeduplicationDB::GetBuckets", "%llu %u %u",
                           static_cast<unsigned long long>(first), *count, kBucketsPerGroup);
    if (first >= m_NumberOfBuckets) {
        TN_ERROR("Invalid bucket number. NumberOfBuckets %llu\r\n", static_cast<unsigned long long>(m_NumberOfBuckets));
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    *count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBucketsPerGroup, m_NumberOfBuckets - first));
    // The read spans whole strides, gaps included, so the last group ends exactly at the end of
    // the file. Buckets 32–39 of 40 read 8 × 1052672 bytes, from 4096 + 32 × 1052672 up to 4096 +
    // 40 × 1052672, the file size. Sixteen strides, 16842752 bytes, fit in 32 bits.
    TN_RETURN(ReadExactly(tnScope, BucketOffset(first), buffer, static_cast<std::uint32_t>(*count * kBucketStride)));
}

// Writes only the 4096-byte bucket, never its gap, so the gaps are never written. Success returns
// without a trace line.
DWORD FileDeduplicationDB::SaveBucket(std::uint32_t bucket, const void* data) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::FileDeduplicationDB::SaveBucket", "%u 0x%p", bucket, data);
    const std::uint64_t offset = BucketOffset(bucket);
    const DWORD error = m_File.SeekWrite(offset, data, kBucketSize, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR(
            "Write to file failed ( Offset in bytes - %llu, Buffer address - %p, IO length - %u )! Status (%u).\r\n",
            static_cast<unsigned long long>(offset), data, kBucketSize, error);
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Reads the bucket into the caller's buffer and hands back a pointer into that buffer, so the
// bytes belong to the buffer. traceName labels only the failure log.
DWORD FileDeduplicationDB::AcquireBucket(const char* traceName, std::uint32_t bucket, DEDUP_IO_BUFFER& buffer,
                                         std::uint8_t** bytes) {
    const DWORD error = GetBucket(bucket, buffer);
    if (error != ERROR_SUCCESS) {
        TN_TRACE_NAME(traceName);
        TN_ERROR("GetBucket(%u) failed, Status = %u\r\n", bucket, error);
        return error;
    }
    *bytes = buffer.Bytes;
    return ERROR_SUCCESS;
}

// Nothing is cached: the file holds the only copy of each bucket, so this write is the store.
DWORD FileDeduplicationDB::StoreBucket(std::uint32_t bucket, const std::uint8_t* bytes) {
    return SaveBucket(bucket, bytes);
}

// Gives the packed size, with no gaps. m_BucketSize equals kBucketSize once CheckParameters has
// passed, so this matches the 4096 bytes per bucket that WriteBuckets writes. For 40 buckets it is
// DEDUP_DUMP_DATA_OFFSET + 163840.
std::uint64_t FileDeduplicationDB::GetDumpSize() {
    return std::uint64_t{m_BucketSize} * m_NumberOfBuckets + DEDUP_DUMP_DATA_OFFSET;
}

DWORD FileDeduplicationDB::MakeDump(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                                    std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::FileDeduplicationDB::MakeDump", "0x%p, 0x%p, %u",
                         reinterpret_cast<void*>(writeFunc), context, maxWriteSize);
    if (!m_Initialized) {
        TN_RETURN_FAIL(ERROR_GEN_FAILURE);
    }
    // DataOffset tells a restore where bucket 0 begins. The header goes first; if writing it
    // fails, no bucket is read. Before initialisation nothing at all is written
    // (EveryCallAfterDestroyFails sees no stream call).
    const DUMP_STRUCTURE header{m_FullHashLengthInBytes, m_AddressSizeInBytes,  m_BucketSize, m_NumberOfBuckets, 0, 0,
                                DEDUP_KIND_FILE,         DEDUP_DUMP_DATA_OFFSET};
    DWORD error =
        DedupWriteDumpHeader(tnScope.Name(), "DUMP_STRUCTURE_SIZE", header, writeFunc, context, maxWriteSize, status);
    if (error == ERROR_SUCCESS) {
        error = WriteBuckets(writeFunc, context, maxWriteSize, status);
    }
    TN_RETURN(error);
}

DWORD FileDeduplicationDB::WriteBuckets(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                                        std::uint32_t* status) {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::MakeDump");
    IoBlock group;
    // One block of 16 strides, 16842752 bytes, is reused for every group; IoBlock frees it on each
    // return.
    DWORD error = group.Allocate(static_cast<std::uint32_t>(kBucketsPerGroup * kBucketStride));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // GetBuckets returns a count of at least 1 whenever first is below the bucket count, so the
    // loop always advances and stops exactly after the last bucket.
    for (std::uint64_t first = 0; first < m_NumberOfBuckets;) {
        std::uint32_t count = 0;
        error = GetBuckets(first, &count, group.Bytes());
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to read buckets from DB, BucketIndex=%u ReadCount=%u NumberOfBuckets=%llu status=%u\r\n",
                     static_cast<std::uint32_t>(first), count, static_cast<unsigned long long>(m_NumberOfBuckets),
                     error);
            return error;
        }
        // Pack the group's buckets; the source lies beyond every target.
        for (std::uint32_t k = 1; k < count; ++k) {
            // Bucket k moves from k × 1052672 to k × 4096; bucket 1, for example, goes from
            // 1052672 to 4096. Bucket 0 is already in place, hence k starts at 1. For every k ≥ 1,
            // k × 1052672 ≥ (k + 1) × 4096, so source and target never overlap.
            std::memcpy(group.Bytes() + std::size_t{k} * kBucketSize, group.Bytes() + k * kBucketStride, kBucketSize);
        }
        // Each packed group goes to its place in the dump: the group starting at bucket 16 is
        // written at DEDUP_DUMP_DATA_OFFSET + 65536, 16 × 4096 bytes long.
        error = DedupWriteStream(writeFunc, context, DEDUP_DUMP_DATA_OFFSET + first * kBucketSize, group.Bytes(),
                                 std::uint64_t{count} * kBucketSize, maxWriteSize, status);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        first += count;
    }
    return ERROR_SUCCESS;
}

// The trace guards every field against a null parameters pointer because it runs before the check.
// The steps are: validate parameters, read the header, open the existing file with the header's
// geometry (vetted by CheckParameters like a new one), check DataOffset, then load. A failure
// after the file is open calls Destroy, which closes it and leaves the object uninitialised.
DWORD FileDeduplicationDB::InitializeFromDump(CREATE_PARAMETERS* parameters) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::FileDeduplicationDB::InitializeFromDump", "0x%p 0x%p %u %u",
                         parameters != nullptr ? reinterpret_cast<void*>(parameters->ReadFunc) : nullptr,
                         parameters != nullptr ? parameters->ReadFuncContext : nullptr,
                         parameters != nullptr ? parameters->MaxReadSize : 0u,
                         parameters != nullptr ? parameters->ReadStatus : 0u);
    DWORD error = DedupCheckCreateParameters(tnScope.Name(), parameters, DEDUP_CREATE_PARAMETERS_FILE);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    DUMP_STRUCTURE header{};
    error = DedupReadDumpHeader(tnScope.Name(), "DUMP_STRUCTURE_SIZE", parameters, &header);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    error = InitializeNewExInternal(header.BucketSize, header.NumberOfBuckets, header.FullHashLengthInBytes,
                                    header.AddressSizeInBytes, false);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to initialize File based Deduplication DB, status=%u\r\n", error);
        TN_RETURN_FAIL(error);
    }
    // Uses the geometry just recorded, so it runs after initialisation but before any bucket data
    // is read. The test's forged offsets are refused after only the header has been read.
    error = DedupCheckDataOffset(tnScope.Name(), header, std::uint64_t{m_BucketSize} * m_NumberOfBuckets);
    if (error == ERROR_SUCCESS) {
        error = LoadBuckets(parameters, header.DataOffset);
    }
    if (error != ERROR_SUCCESS) {
        Destroy();
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_OK(ERROR_SUCCESS);
}

// MaxReadSize 65536 gives 16 buckets per run, and a limit of 20000 gives 4. With 65536, 40 buckets
// take reads of 16, 16 and 8 buckets at dataOffset, dataOffset + 65536 and dataOffset + 131072.
DWORD FileDeduplicationDB::LoadBuckets(CREATE_PARAMETERS* parameters, std::uint64_t dataOffset) {
    TN_TRACE_NAME("CTarnixCoreOld::FileDeduplicationDB::InitializeFromDump");
    // Runs of whole buckets that one ReadFunc call may return.
    const std::uint32_t perRun = std::min(kBucketsPerGroup, parameters->MaxReadSize / kBucketSize);
    // nothrow new, so a failed allocation yields ERROR_NOT_ENOUGH_MEMORY instead of an exception.
    std::unique_ptr<DEDUP_IO_BUFFER[]> run(new (std::nothrow) DEDUP_IO_BUFFER[perRun]);
    if (run == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (std::uint64_t first = 0; first < m_NumberOfBuckets;) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(perRun, m_NumberOfBuckets - first));
        const DWORD error = parameters->ReadFunc(parameters->ReadFuncContext, dataOffset + first * kBucketSize,
                                                 run[0].Bytes, count * kBucketSize);
        // ReadStatus holds the status of the latest read, so after a failure the caller sees the
        // stream's own error.
        parameters->ReadStatus = error;
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to read buckets from dump, BucketIndex=%u ReadCount=%u NumberOfBuckets=%llu status=%u\r\n",
                     static_cast<std::uint32_t>(first), count, static_cast<unsigned long long>(m_NumberOfBuckets),
                     error);
            return error;
        }
        // Buckets are written one at a time, in order, to their spread-out offsets. A failed save
        // stops the load with the earlier buckets already written; InitializeFromDump then calls
        // Destroy.
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto bucket = static_cast<std::uint32_t>(first + k);
            const DWORD saved = SaveBucket(bucket, run[k].Bytes);
            if (saved != ERROR_SUCCESS) {
                TN_ERROR("Failed to save bucket [%u], status=%u\r\n", bucket, saved);
                return saved;
            }
        }
        first += count;
    }
    return ERROR_SUCCESS;
}

// Calling it again, or before initialisation, returns success and does nothing. The flag is
// cleared before the close, so even a failed close leaves later calls refused with
// ERROR_GEN_FAILURE. The lock set is not released here.
DWORD FileDeduplicationDB::Destroy() {
    TN_TRACE_METHOD("CTarnixCoreOld::FileDeduplicationDB::Destroy");
    if (!m_Initialized) {
        TN_RETURN_OK(ERROR_SUCCESS);
    }
    m_Initialized = false;
    const DWORD error = m_File.Close();
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to close hash DB file, status (%u), file(%s)\r\n", error, m_FileName.c_str());
    }
    TN_RETURN(error);
}

// Either pointer may be null to skip that value; before initialisation neither is written.
DWORD FileDeduplicationDB::Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) {
    TN_TRACE_FAILURES("CTarnixCoreOld::FileDeduplicationDB::Query");
    if (!m_Initialized) {
        TN_RETURN_FAIL(ERROR_GEN_FAILURE);
    }
    if (bucketSize != nullptr) {
        *bucketSize = m_BucketSize;
    }
    if (numberOfBuckets != nullptr) {
        *numberOfBuckets = m_NumberOfBuckets;
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
