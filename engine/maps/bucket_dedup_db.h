// What the RAM and file deduplication databases share: the core's callbacks,
// the bucket geometry, the bucket locks and the four bucket operations. A
// database supplies access to one bucket's bytes (AcquireBucket) and, for a
// bucket an operation changed, its write-back (StoreBucket); both run while
// the bucket's lock slot is held and no critical section is.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/dedup_bucket_locks.h"
#include "engine/maps/dedup_db.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t DEDUP_IO_BLOCK = 4096;

// An aligned block for direct I/O of one bucket, kept on the caller's stack.
struct alignas(DEDUP_IO_BLOCK) DEDUP_IO_BUFFER {
    std::uint8_t Bytes[DEDUP_IO_BLOCK];
};
static_assert(sizeof(DEDUP_IO_BUFFER) == DEDUP_IO_BLOCK, "arrays of buffers are read as one run");

// Trace names and result codes of the bucket operations of one database kind.
struct DEDUP_DB_TRAITS {
    const char* AddHashName;
    const char* IncrementName;
    const char* RemoveName;
    DWORD AddNotInitialized;
    DWORD IncrementNotInitialized;
    DWORD RemoveNotInitialized;
    DWORD AddNoBucket;
    DWORD IncrementNoBucket;
    DWORD RemoveNoBucket;
};

class BucketDeduplicationDB : public DeduplicationDB {
public:
    DWORD AddHash(const std::uint32_t* hash, bool* found, std::uint64_t address, std::uint32_t* bucket,
                  std::uint32_t* tag) final;
    DWORD AddHash(const std::uint32_t* hash, std::uint64_t* address, bool* found, std::uint32_t* bucket,
                  std::uint32_t* tag) final;
    DWORD IncrementHashInBucket(std::uint32_t bucket, std::uint64_t address) final;
    DWORD AddAddress(std::uint32_t bucket, std::uint32_t tag, std::uint64_t address, std::uint16_t references,
                     bool* placed) final;
    DWORD RemoveHashFromBucket(std::uint32_t bucket, std::uint64_t address, std::uint32_t* referenceCount) final;

protected:
    BucketDeduplicationDB(const DEDUP_CREATE_INFO& info, const DEDUP_DB_TRAITS& traits) noexcept;

    // The bucket's bytes for one operation: a pointer into memory, or the
    // bucket read into `buffer`. A failure is traced under `traceName`.
    virtual DWORD AcquireBucket(const char* traceName, std::uint32_t bucket, DEDUP_IO_BUFFER& buffer,
                                std::uint8_t** bytes) = 0;
    // Writes back a bucket that an operation changed.
    virtual DWORD StoreBucket(std::uint32_t bucket, const std::uint8_t* bytes) = 0;

    // Stores the geometry of an accepted initialisation.
    void SetGeometry(std::uint32_t bucketSize, std::uint64_t numberOfBuckets) noexcept;

    DEDUP_HASH_CALLBACKS HashCallbacks() const noexcept {
        return {m_pGetNewAddressCallback, m_pGetNewAddressContext, m_pCheckFullHashCallback, m_pCheckFullHashContext};
    }

    bool m_Initialized = false;
    std::uint32_t m_FullHashLengthInBytes = 0;
    std::uint32_t m_AddressSizeInBytes = 0;
    std::uint32_t m_BucketSize = 0;
    std::uint32_t m_EntriesPerBucket = 0;
    std::uint64_t m_NumberOfBuckets = 0;
    DEDUP_GET_NEW_ADDRESS_CALLBACK m_pGetNewAddressCallback;
    void* m_pGetNewAddressContext;
    DEDUP_CHECK_FULL_HASH_CALLBACK m_pCheckFullHashCallback;
    void* m_pCheckFullHashContext;
    DEDUP_STATUS_CALLBACK m_pStatusCallback;
    void* m_pStatusContext;
    DedupBucketLocks m_BucketLocks;

private:
    // Runs `change` on the held bucket and writes it back when changed.
    // `change` returns a DEDUP_BUCKET_RESULT.
    template <class Change>
    DWORD ChangeBucket(const char* traceName, DWORD noBucket, std::uint32_t bucket, Change change);

    // AddHash's shared part: runs `add` (bucket view, bucket number) on the
    // hash's bucket and, on success, reports the bucket and the tag.
    template <class Add>
    DWORD AddToBucket(const std::uint32_t* hash, std::uint32_t* bucket, std::uint32_t* tag, Add add);

    std::uint32_t BucketOf(const std::uint32_t* hash) const noexcept;

    const DEDUP_DB_TRAITS& m_Traits;
};

}  // namespace CTarnixCoreOld
