/*
 * Implements the bucket operations that the RAM and file deduplication databases share. Each
 * public operation checks its pointer arguments and m_Initialized, then passes a lambda to
 * ChangeBucket. ChangeBucket range-checks the bucket number, holds that bucket's lock slot, gets
 * the bytes through the subclass's AcquireBucket, runs the lambda on a DedupBucket view, and calls
 * StoreBucket only when the lambda reports a change. Both AddHash overloads go through
 * AddToBucket, which derives the bucket from the hash. m_Traits supplies every trace name and
 * every not-initialised or no-bucket code, so one implementation serves both kinds.
 */
#include "engine/maps/bucket_dedup_db.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// Only a reference to `traits` is kept, so the traits object must outlive this database.
BucketDeduplicationDB::BucketDeduplicationDB(const DEDUP_CREATE_INFO& info, const DEDUP_DB_TRAITS& traits) noexcept
    : m_pGetNewAddressCallback(info.GetNewAddress),
      m_pGetNewAddressContext(info.GetNewAddressContext),
      m_pCheckFullHashCallback(info.CheckFullHash),
      m_pCheckFullHashContext(info.CheckFullHashContext),
      m_pStatusCallback(info.Status),
      m_pStatusContext(info.StatusContext),
      m_Traits(traits) {}

void BucketDeduplicationDB::SetGeometry(std::uint32_t bucketSize, std::uint64_t numberOfBuckets) noexcept {
    m_BucketSize = bucketSize;
    // Integer division, so any remainder of the bucket smaller than one entry is never used by a
    // view.
    m_EntriesPerBucket = bucketSize / DEDUP_BUCKET_ENTRY_SIZE;
    m_NumberOfBuckets = numberOfBuckets;
    m_FullHashLengthInBytes = DEDUP_FULL_HASH_LENGTH;
    m_AddressSizeInBytes = DEDUP_ADDRESS_SIZE;
}

std::uint32_t BucketDeduplicationDB::BucketOf(const std::uint32_t* hash) const noexcept {
    // The bucket is the first word of the hash modulo the bucket count. For example, word 1000
    // with 300 buckets gives bucket 100.
    return static_cast<std::uint32_t>(DedupHashWord(hash, 0) % m_NumberOfBuckets);
}

template <class Change>
DWORD BucketDeduplicationDB::ChangeBucket(const char* traceName, DWORD noBucket, std::uint32_t bucket, Change change) {
    TN_TRACE_NAME(traceName);
    // Increment, AddAddress and Remove pass caller-supplied bucket numbers, so this check matters
    // for them. Out-of-range numbers get the operation's no-bucket code and never reach
    // AcquireBucket.
    if (bucket >= m_NumberOfBuckets) {
        TN_ERROR("Bucket [%u] is beyond NumberOfBuckets [%llu]\r\n", bucket,
                 static_cast<unsigned long long>(m_NumberOfBuckets));
        return noBucket;
    }
    // The hold lasts until return, so the acquire, the change and the write-back all happen under
    // the bucket's lock slot.
    DedupBucketHold hold(m_BucketLocks, bucket, traceName);
    // `bytes` may point into this stack buffer, so the view and the bytes are valid only within
    // this call.
    DEDUP_IO_BUFFER buffer;
    std::uint8_t* bytes = nullptr;
    if (AcquireBucket(traceName, bucket, buffer, &bytes) != ERROR_SUCCESS) {
        return noBucket;
    }
    DedupBucket view(bytes, m_EntriesPerBucket);
    const DEDUP_BUCKET_RESULT result = change(view);
    // A failed change returns its own error and a successful but unchanged one returns success. In
    // both cases nothing is written back.
    if (result.Error != ERROR_SUCCESS || !result.Changed) {
        return result.Error;
    }
    const DWORD error = StoreBucket(bucket, bytes);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to save bucket [%u], status=%u\r\n", bucket, error);
    }
    return error;
}

template <class Add>
DWORD BucketDeduplicationDB::AddToBucket(const std::uint32_t* hash, std::uint32_t* bucket, std::uint32_t* tag,
                                         Add add) {
    TN_TRACE_NAME(m_Traits.AddHashName);
    if (!m_Initialized) {
        TN_ERROR("%u Object 0x%p is not initialized\r\n", m_Traits.AddNotInitialized, static_cast<void*>(this));
        return m_Traits.AddNotInitialized;
    }
    // The modulus in BucketOf keeps this index below m_NumberOfBuckets, so ChangeBucket's range
    // check cannot reject it.
    const std::uint32_t index = BucketOf(hash);
    const DWORD error = ChangeBucket(m_Traits.AddHashName, m_Traits.AddNoBucket, index,
                                     [&](DedupBucket& view) { return add(view, index); });
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Bucket and tag are reported only on success. The tag is the hash's second word, so with
    // AddAddress a caller can later place an address in the same bucket.
    if (bucket != nullptr) {
        *bucket = index;
    }
    if (tag != nullptr) {
        *tag = DedupHashWord(hash, 1);
    }
    return ERROR_SUCCESS;
}

DWORD BucketDeduplicationDB::AddHash(const std::uint32_t* hash, bool* found, std::uint64_t address,
                                     std::uint32_t* bucket, std::uint32_t* tag) {
    bool known = false;
    TN_TRACE_METHOD_ARGS(m_Traits.AddHashName, "0x%p %s %llu 0x%p 0x%p", static_cast<const void*>(hash),
                         known ? "true" : "false", static_cast<unsigned long long>(address), static_cast<void*>(bucket),
                         static_cast<void*>(tag));
    if (hash == nullptr || found == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const DEDUP_HASH_CALLBACKS callbacks = HashCallbacks();
    const DWORD error = AddToBucket(hash, bucket, tag, [&](DedupBucket& view, std::uint32_t index) {
        return DedupAddKnownHash(m_Traits.AddHashName, view, index, hash, address, callbacks, &known);
    });
    // `found` is only ever set to true. When the hash was not already known, the caller's value is
    // left unchanged.
    if (error == ERROR_SUCCESS && known) {
        *found = true;
    }
    TN_RETURN(error);
}

// Unlike the other overload, `address` is an output here; DedupAddNewHash supplies the address and
// whether the hash was known.
DWORD BucketDeduplicationDB::AddHash(const std::uint32_t* hash, std::uint64_t* address, bool* found,
                                     std::uint32_t* bucket, std::uint32_t* tag) {
    std::uint64_t given = 0;
    bool known = false;
    TN_TRACE_METHOD_ARGS(m_Traits.AddHashName, "0x%p %llu %s 0x%p 0x%p", static_cast<const void*>(hash),
                         static_cast<unsigned long long>(given), known ? "true" : "false", static_cast<void*>(bucket),
                         static_cast<void*>(tag));
    if (hash == nullptr || address == nullptr || found == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const DEDUP_HASH_CALLBACKS callbacks = HashCallbacks();
    const DWORD error = AddToBucket(hash, bucket, tag, [&](DedupBucket& view, std::uint32_t index) {
        return DedupAddNewHash(m_Traits.AddHashName, view, index, hash, callbacks, &given, &known);
    });
    // Both outputs are written only on success, so on failure the caller's values stay untouched.
    if (error == ERROR_SUCCESS) {
        *address = given;
        *found = known;
    }
    TN_RETURN(error);
}

DWORD BucketDeduplicationDB::IncrementHashInBucket(std::uint32_t bucket, std::uint64_t address) {
    TN_TRACE_METHOD_ARGS(m_Traits.IncrementName, "%u, %llu", bucket, static_cast<unsigned long long>(address));
    if (!m_Initialized) {
        TN_RETURN_FAIL(m_Traits.IncrementNotInitialized);
    }
    // The bucket number comes straight from the caller, so ChangeBucket's range check is the only
    // guard on it.
    TN_RETURN(ChangeBucket(m_Traits.IncrementName, m_Traits.IncrementNoBucket, bucket, [&](DedupBucket& view) {
        return DedupIncrement(m_Traits.IncrementName, view, bucket, address);
    }));
}

DWORD BucketDeduplicationDB::AddAddress(std::uint32_t bucket, std::uint32_t tag, std::uint64_t address,
                                        std::uint16_t references, bool* placed) {
    TN_TRACE_METHOD_ARGS(m_Traits.AddHashName, "%u %u %llu %u 0x%p", bucket, tag,
                         static_cast<unsigned long long>(address), references, static_cast<void*>(placed));
    if (placed == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (!m_Initialized) {
        TN_ERROR("%u Object 0x%p is not initialized\r\n", m_Traits.AddNotInitialized, static_cast<void*>(this));
        TN_RETURN_FAIL(m_Traits.AddNotInitialized);
    }
    bool counted = false;
    const DWORD error = ChangeBucket(m_Traits.AddHashName, m_Traits.AddNoBucket, bucket, [&](DedupBucket& view) {
        return DedupAddAddress(m_Traits.AddHashName, view, tag, address, references, &counted);
    });
    // `placed` reflects whether DedupAddAddress placed the address. It is written only when the
    // bucket operation succeeded.
    if (error == ERROR_SUCCESS) {
        *placed = counted;
    }
    TN_RETURN(error);
}

DWORD BucketDeduplicationDB::RemoveHashFromBucket(std::uint32_t bucket, std::uint64_t address,
                                                  std::uint32_t* referenceCount) {
    TN_TRACE_METHOD_ARGS(m_Traits.RemoveName, "%u, %llu, 0x%p", bucket, static_cast<unsigned long long>(address),
                         static_cast<void*>(referenceCount));
    if (referenceCount == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (!m_Initialized) {
        TN_ERROR("%u Object 0x%p is not initialized\r\n", m_Traits.RemoveNotInitialized, static_cast<void*>(this));
        TN_RETURN_FAIL(m_Traits.RemoveNotInitialized);
    }
    constexpr std::uint32_t kNoMatch = 0xFFFFFFFF;  // counts are 16-bit
    // The count starts at the sentinel so that, after the change, an untouched value shows that
    // DedupRemove reported no match.
    std::uint32_t count = kNoMatch;
    const DWORD error = ChangeBucket(m_Traits.RemoveName, m_Traits.RemoveNoBucket, bucket, [&](DedupBucket& view) {
        return DedupRemove(m_Traits.RemoveName, view, bucket, address, &count);
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // When no entry matched, `referenceCount` keeps the caller's value while the call still
    // returns success.
    if (count != kNoMatch) {
        *referenceCount = count;
    }
    TN_RETURN_OK(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
