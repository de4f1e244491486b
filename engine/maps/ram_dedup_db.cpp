/*
 * Keeps a deduplication hash table whose buckets live in RAM, split across a directory of
 * kDirectoryEntries equal memory blocks, and plugs into BucketDeduplicationDB by handing it
 * pointers straight into those blocks. The order of calls is construction, then Create for the
 * bucket locks, then either InitializeNewEx for an empty table or InitializeFromDump to rebuild
 * one. Both of those allocate the directory through AllocateDirectory. MakeDump writes a
 * DUMP_STRUCTURE header followed by every block back to back, and LoadDirectory reads that same
 * layout. Destroy, which the destructor also runs, frees the blocks and clears the initialised
 * flag.
 */
#include "engine/maps/ram_dedup_db.h"

#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Results the RAM database has always given; the core only tests for 0.
constexpr DWORD kRamFailure = 0xFFFFFFFF;

// Trace names and failure codes the base class reports for its AddHash, IncrementHashInBucket and
// RemoveHashFromBucket paths. The first three codes apply when the database is not initialised and
// the last three when no bucket is found. Entries are positional, so they follow the field order
// of DEDUP_DB_TRAITS.
const DEDUP_DB_TRAITS kRamTraits{
    "CTarnixCoreOld::RAMDeduplicationDB::AddHash",
    "CTarnixCoreOld::RAMDeduplicationDB::IncrementHashInBucket",
    "CTarnixCoreOld::RAMDeduplicationDB::RemoveHashFromBucket",
    ERROR_INVALID_STATE,    // AddHash before initialisation
    kRamFailure,            // IncrementHashInBucket before initialisation
    ERROR_INVALID_STATE,    // RemoveHashFromBucket before initialisation
    kRamFailure,            // AddHash without a bucket
    kRamFailure,            // IncrementHashInBucket without a bucket
    ERROR_INVALID_ADDRESS,  // RemoveHashFromBucket without a bucket
};

}  // namespace

RAMDeduplicationDB::RAMDeduplicationDB(const DEDUP_CREATE_INFO& info) noexcept
    : BucketDeduplicationDB(info, kRamTraits) {}

RAMDeduplicationDB::~RAMDeduplicationDB() { Destroy(); }

// Only the bucket locks are created here; InitializeNewEx refuses with ERROR_INVALID_STATE until
// this has succeeded.
DWORD RAMDeduplicationDB::Create() { return m_BucketLocks.Create(); }

bool RAMDeduplicationDB::IsBucketSize(std::uint32_t bucketSize) noexcept {
    // Accepts powers of two that are at least kSmallestBucketSize: once the minimum is met, 4096
    // passes because 4096 & 4095 is 0, while 4095 fails because 4095 & 4094 is 4094.
    return bucketSize >= kSmallestBucketSize && (bucketSize & (bucketSize - 1)) == 0;
}

// All checks run before any allocation, so each failure returns with no directory allocated and
// m_Initialized still false; only m_Kind is set before the bucket-count checks.
DWORD RAMDeduplicationDB::InitializeNewEx(std::uint32_t bucketSize, std::uint64_t numberOfBuckets,
                                          std::uint32_t fullHashLengthInBytes, std::uint32_t addressSizeInBytes) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::RAMDeduplicationDB::InitializeNewEx", "%u %llu %u %u", bucketSize,
                         static_cast<unsigned long long>(numberOfBuckets), fullHashLengthInBytes, addressSizeInBytes);
    // A second initialisation would overwrite the m_Directory pointers in AllocateDirectory
    // without freeing the blocks they hold.
    if (m_Initialized) {
        TN_ERROR("Object 0x%p is already initialized\r\n", static_cast<void*>(this));
        TN_RETURN_FAIL(ERROR_ALREADY_EXISTS);
    }
    if (!m_BucketLocks.IsCreated()) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (m_pGetNewAddressCallback == nullptr) {
        TN_ERROR("m_pGetNewAddressCallback is NULL\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // Without the full-hash check two blocks would merge on a 32-bit tag.
    if (m_pCheckFullHashCallback == nullptr) {
        TN_ERROR("m_pCheckFullHashCallback is NULL\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (fullHashLengthInBytes != DEDUP_FULL_HASH_LENGTH || addressSizeInBytes != DEDUP_ADDRESS_SIZE) {
        TN_ERROR("Unsupported parameters. FullHashLengthInBytes [%u] AddressSizeInBytes [%u]\r\n",
                 fullHashLengthInBytes, addressSizeInBytes);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (!IsBucketSize(bucketSize)) {
        TN_ERROR("Unsupported BucketSize [%u]\r\n", bucketSize);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    m_Kind = DEDUP_KIND_RAM;
    if (numberOfBuckets >= DEDUP_MAX_BUCKETS) {
        TN_ERROR("NumberOfBuckets [%llu] is too high. Should be less than [%u]\r\n",
                 static_cast<unsigned long long>(numberOfBuckets), static_cast<unsigned>(DEDUP_MAX_BUCKETS));
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (numberOfBuckets == 0) {
        TN_ERROR("NumberOfBuckets is zero!\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // Buckets are spread over kDirectoryEntries blocks, rounding up: numberOfBuckets = 5 *
    // kDirectoryEntries + 1 gives perEntry 6, which leaves kDirectoryEntries - 1 spare bucket
    // slots at the end of the directory.
    const std::uint64_t perEntry = (numberOfBuckets + kDirectoryEntries - 1) / kDirectoryEntries;
    const std::uint64_t blockSize = std::uint64_t{bucketSize} * perEntry;
    // The block size must fit the 32-bit size passed to AllocateDirectory and kept in
    // m_DirectoryBlockSize; for example, bucketSize 4096 times 2^20 buckets per entry is 2^32 and
    // is refused.
    if (blockSize > 0xFFFFFFFFull) {
        TN_ERROR("BucketBufferSize exceeds 32-bits value [%llu] > [%llu]\r\n",
                 static_cast<unsigned long long>(blockSize), 0xFFFFFFFFull);
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = AllocateDirectory(static_cast<std::uint32_t>(blockSize));
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // The geometry is recorded only after allocation succeeds, so a failed call leaves the
    // previous values untouched.
    m_BucketsPerDirectoryEntry = static_cast<std::uint32_t>(perEntry);
    SetGeometry(bucketSize, numberOfBuckets);
    m_Initialized = true;
    TN_RETURN_OK(ERROR_SUCCESS);
}

// Allocates each block with TnMemoryAllocate. If any allocation fails, the blocks already obtained
// are released through FreeDirectory, which skips null entries, and the entry count and block size
// stay zero.
DWORD RAMDeduplicationDB::AllocateDirectory(std::uint32_t blockSize) {
    TN_TRACE_NAME("CTarnixCoreOld::RAMDeduplicationDB::AllocateDirectory");
    for (std::uint32_t i = 0; i < kDirectoryEntries; ++i) {
        void* block = nullptr;
        const DWORD error = TnMemoryAllocate(&block, blockSize, 1);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u TnMemoryAllocate(%u) for DirectoryEntry %u\r\n", error, blockSize, i);
            FreeDirectory();
            return error;
        }
        m_Directory[i] = static_cast<std::uint8_t*>(block);
    }
    m_DirectoryEntryCount = kDirectoryEntries;
    m_DirectoryBlockSize = blockSize;
    return ERROR_SUCCESS;
}

// Releases every non-null block and nulls its pointer, so a repeated call, such as Destroy after a
// failed load, frees nothing twice.
void RAMDeduplicationDB::FreeDirectory() {
    for (std::uint8_t*& block : m_Directory) {
        if (block != nullptr) {
            TnMemoryFree(block);
            block = nullptr;
        }
    }
    m_DirectoryEntryCount = 0;
    m_DirectoryBlockSize = 0;
}

std::uint8_t* RAMDeduplicationDB::GetBucket(const char* traceName, std::uint32_t bucket) const {
    TN_TRACE_NAME(traceName);
    // Bucket b sits in block b / perEntry at slot b % perEntry: with 6 buckets per entry, bucket
    // 13 is in block 2 at byte offset 1 * m_BucketSize. Only the block index is checked, against
    // m_DirectoryEntryCount, which stays zero until a directory is allocated.
    const std::uint32_t index = bucket / m_BucketsPerDirectoryEntry;
    if (index >= m_DirectoryEntryCount) {
        TN_ERROR("DirectoryEntryNumber [%u] is larger than %u\r\n", index, m_DirectoryEntryCount);
        return nullptr;
    }
    return m_Directory[index] + std::size_t{m_BucketSize} * (bucket % m_BucketsPerDirectoryEntry);
}

// The IO buffer goes unused because the bucket is returned as a pointer into its directory block.
// Callers edit it in place, which is why StoreBucket has nothing to write.
DWORD RAMDeduplicationDB::AcquireBucket(const char* traceName, std::uint32_t bucket, DEDUP_IO_BUFFER&,
                                        std::uint8_t** bytes) {
    *bytes = GetBucket(traceName, bucket);
    if (*bytes == nullptr) {
        TN_TRACE_NAME(traceName);
        TN_ERROR("GetBucket(%u) returned NULL\r\n", bucket);
        return kRamFailure;
    }
    return ERROR_SUCCESS;
}

DWORD RAMDeduplicationDB::StoreBucket(std::uint32_t, const std::uint8_t*) {
    return ERROR_SUCCESS;  // changed in place
}

// Counts kDirectoryEntries full blocks after the header area. Before initialisation
// m_DirectoryBlockSize is 0, so the result is just DEDUP_DUMP_DATA_OFFSET.
std::uint64_t RAMDeduplicationDB::GetDumpSize() {
    return std::uint64_t{kDirectoryEntries} * m_DirectoryBlockSize + DEDUP_DUMP_DATA_OFFSET;
}

DWORD RAMDeduplicationDB::MakeDump(DEDUP_DUMP_WRITE_FUNC writeFunc, void* context, std::uint32_t maxWriteSize,
                                   std::uint32_t* status) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::RAMDeduplicationDB::MakeDump", "0x%p, 0x%p, %u, _",
                         reinterpret_cast<void*>(writeFunc), context, maxWriteSize);
    if (!m_Initialized) {
        TN_ERROR("%u Object 0x%p is not initialized\r\n", ERROR_INVALID_STATE, static_cast<void*>(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // The header records geometry and directory shape, so InitializeFromDump can rebuild the same
    // allocation and LoadDirectory can check it against the dump.
    const DUMP_STRUCTURE header{m_FullHashLengthInBytes, m_AddressSizeInBytes,  m_BucketSize, m_NumberOfBuckets,
                                m_DirectoryBlockSize,    m_DirectoryEntryCount, m_Kind,       DEDUP_DUMP_DATA_OFFSET};
    if (DedupWriteDumpHeader(tnScope.Name(), "SI_DUMP_STRUCTURE_SIZE", header, writeFunc, context, maxWriteSize,
                             status) != ERROR_SUCCESS) {
        TN_RETURN_FAIL(kRamFailure);
    }
    for (std::uint32_t i = 0; i < m_DirectoryEntryCount; ++i) {
        // Block i is written at DEDUP_DUMP_DATA_OFFSET + i * block size, the layout LoadDirectory
        // reads back. A failed write stops the dump and returns that write's error, while a failed
        // header write returns kRamFailure.
        const std::uint64_t offset = DEDUP_DUMP_DATA_OFFSET + std::uint64_t{i} * m_DirectoryBlockSize;
        const DWORD error =
            DedupWriteStream(writeFunc, context, offset, m_Directory[i], m_DirectoryBlockSize, maxWriteSize, status);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("WriteFunc failed for DirectoryEntry %u at offset %llu, status=%u\r\n", i,
                     static_cast<unsigned long long>(offset), error);
            TN_RETURN_FAIL(error);
        }
    }
    TN_RETURN_OK(ERROR_SUCCESS);
}

DWORD RAMDeduplicationDB::InitializeFromDump(CREATE_PARAMETERS* parameters) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::RAMDeduplicationDB::InitializeFromDump", "%llu, 0x%p, 0x%p, %u, _",
                         static_cast<unsigned long long>(parameters != nullptr ? parameters->MemoryLimit : 0),
                         parameters != nullptr ? reinterpret_cast<void*>(parameters->ReadFunc) : nullptr,
                         parameters != nullptr ? parameters->ReadFuncContext : nullptr,
                         parameters != nullptr ? parameters->MaxReadSize : 0);
    // Parameters are checked before the header is read; a failed header read is reported as
    // kRamFailure.
    DWORD error = DedupCheckCreateParameters(tnScope.Name(), parameters, DEDUP_CREATE_PARAMETERS_RAM);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    DUMP_STRUCTURE header{};
    if (DedupReadDumpHeader(tnScope.Name(), "SI_DUMP_STRUCTURE_SIZE", parameters, &header) != ERROR_SUCCESS) {
        TN_RETURN_FAIL(kRamFailure);
    }
    // A bucket size the database never creates holds too few entries, or
    // none, and would turn deduplication off without a word.
    if (!IsBucketSize(header.BucketSize)) {
        TN_ERROR("Dump BucketSize [%u] is not one this database creates\r\n", header.BucketSize);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    const std::uint64_t needed = std::uint64_t{header.BucketSize} * header.NumberOfBuckets;
    if (needed > parameters->MemoryLimit) {
        // The directory is still allocated: a shortage fails there, and a
        // refusal here would leave the device read-only for a changed LU size.
        TN_WARNING("Not enough RAM [%llu]. Needed [%llu]\r\n", static_cast<unsigned long long>(parameters->MemoryLimit),
                   static_cast<unsigned long long>(needed));
    }
    // The table is rebuilt from the dump's own geometry, so InitializeNewEx applies every check a
    // new database gets, including the Create and callback preconditions.
    error = InitializeNewEx(header.BucketSize, header.NumberOfBuckets, header.FullHashLengthInBytes,
                            header.AddressSizeInBytes);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    error = LoadDirectory(parameters, header);
    if (error != ERROR_SUCCESS) {
        // Destroy frees the freshly allocated blocks and clears m_Initialized, so a partial load
        // never leaves a half-filled table marked initialised.
        Destroy();
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_OK(ERROR_SUCCESS);
}

DWORD RAMDeduplicationDB::LoadDirectory(CREATE_PARAMETERS* parameters, const DUMP_STRUCTURE& header) {
    TN_TRACE_NAME("CTarnixCoreOld::RAMDeduplicationDB::InitializeFromDump");
    // The directory's shape follows from BucketSize and NumberOfBuckets; a
    // dump that says otherwise would be read past the blocks.
    if (header.Kind != DEDUP_KIND_RAM || header.DirectoryEntryCount != m_DirectoryEntryCount ||
        header.DirectoryBlockSize != m_DirectoryBlockSize) {
        TN_ERROR("Dump directory [kind %u, %u x %llu] does not match [kind %u, %u x %u]\r\n", header.Kind,
                 header.DirectoryEntryCount, static_cast<unsigned long long>(header.DirectoryBlockSize), m_Kind,
                 m_DirectoryEntryCount, m_DirectoryBlockSize);
        return ERROR_INVALID_DATA;
    }
    // The total block bytes go to DedupCheckDataOffset along with the header; any result other
    // than ERROR_SUCCESS rejects the dump as invalid data before anything is read.
    const std::uint64_t dataSize = std::uint64_t{m_DirectoryEntryCount} * m_DirectoryBlockSize;
    if (DedupCheckDataOffset(tnScope.Name(), header, dataSize) != ERROR_SUCCESS) {
        return ERROR_INVALID_DATA;
    }
    for (std::uint32_t i = 0; i < m_DirectoryEntryCount; ++i) {
        // Reads start at the dump's own DataOffset rather than DEDUP_DUMP_DATA_OFFSET, and each
        // one lands directly in its block while updating parameters->ReadStatus. The first read
        // error aborts with kRamFailure, and the caller then destroys the directory.
        const std::uint64_t offset = header.DataOffset + std::uint64_t{i} * m_DirectoryBlockSize;
        const DWORD error = DedupReadStream(parameters->ReadFunc, parameters->ReadFuncContext, offset, m_Directory[i],
                                            m_DirectoryBlockSize, parameters->MaxReadSize, &parameters->ReadStatus);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("ReadFunc failed for DirectoryEntry %u at offset %llu, status=%u\r\n", i,
                     static_cast<unsigned long long>(offset), error);
            return kRamFailure;
        }
    }
    return ERROR_SUCCESS;
}

// Can run more than once, as when the destructor follows an explicit call. Null-block warnings
// appear only while the object is initialised; FreeDirectory then releases whatever blocks exist.
DWORD RAMDeduplicationDB::Destroy() {
    TN_TRACE_METHOD("CTarnixCoreOld::RAMDeduplicationDB::Destroy");
    if (m_Initialized) {
        for (std::uint32_t i = 0; i < kDirectoryEntries; ++i) {
            if (m_Directory[i] == nullptr) {
                TN_WARNING("DirectoryEntry %u is NULL\r\n", i);
            }
        }
    }
    FreeDirectory();
    m_Initialized = false;
    TN_RETURN_OK(ERROR_SUCCESS);
}

// Reports the stored geometry in any state, skipping outputs passed as null, and returns
// ERROR_SUCCESS in every case.
DWORD RAMDeduplicationDB::Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) {
    if (bucketSize != nullptr) {
        *bucketSize = m_BucketSize;
    }
    if (numberOfBuckets != nullptr) {
        *numberOfBuckets = m_NumberOfBuckets;
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
