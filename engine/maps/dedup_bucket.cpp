#include "engine/maps/dedup_bucket.h"

#include <algorithm>

#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// Where a hash stands in its bucket after one pass over the entries.
struct BucketScan {
    std::uint32_t Match = kNoEntry;
    std::uint32_t Empty = kNoEntry;   // where a new entry goes
    std::uint32_t Victim = kNoEntry;  // first entry of another tag with count 1
};

bool IsStorable(std::uint64_t address) noexcept { return address != 0 && address < DEDUP_ADDRESS_LIMIT; }

// Counts saturate: 0xFFFF is sticky. Returns whether the count moved.
bool RaiseCount(BUCKET_ENTRY& entry, std::uint32_t by = 1) noexcept {
    if (entry.ReferenceCount == DEDUP_STICKY_COUNT || by == 0) {
        return false;
    }
    entry.ReferenceCount = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(std::uint32_t{entry.ReferenceCount} + by, DEDUP_STICKY_COUNT));
    return true;
}

bool FullHashMatches(const TnTraceName& tnScope, const DEDUP_HASH_CALLBACKS& callbacks, const std::uint32_t* hash,
                     std::uint64_t address) {
    bool match = false;
    const DWORD error = callbacks.CheckFullHash(callbacks.CheckFullHashContext, hash, address, &match);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("The full hash verification routine has been failed! Status (%u)\r\n", error);
        return false;
    }
    return match;
}

// Where a miss goes: the new-address form takes the last empty entry, the
// caller's-address form the first; the victim is looked for only in a full
// bucket.
void FindRoom(const DedupBucket& bucket, std::uint32_t tag, bool newAddressForm, BucketScan* scan) {
    const std::uint32_t entries = bucket.Entries();
    if (newAddressForm) {
        for (std::uint32_t i = entries; i-- > 0;) {
            if (bucket.Address(i) == 0) {
                scan->Empty = i;
                return;
            }
        }
    } else {
        for (std::uint32_t i = 0; i < entries; ++i) {
            if (bucket.Address(i) == 0) {
                scan->Empty = i;
                return;
            }
        }
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (bucket.Tag(i) != tag && bucket.ReferenceCount(i) == 1 && bucket.Address(i) != 0) {
            scan->Victim = i;
            return;
        }
    }
}

// The new-address form stops at the first match; the caller's-address form
// looks at every entry, reports duplicates and uses the last match. Only on
// a miss does the scan find room for an entry of `hash` (FindRoom). Without
// callbacks nothing matches. The tag is compared first: a bucket of unique
// blocks seldom has a second entry with it, and an empty entry never counts.
BucketScan ScanBucket(const TnTraceName& tnScope, const DedupBucket& bucket, std::uint32_t bucketIndex,
                      const std::uint32_t* hash, const DEDUP_HASH_CALLBACKS* callbacks, bool newAddressForm) {
    const std::uint32_t tag = DedupHashWord(hash, 1);
    BucketScan scan;
    for (std::uint32_t i = 0; callbacks != nullptr && i < bucket.Entries(); ++i) {
        if (bucket.Tag(i) != tag) {
            continue;
        }
        const std::uint64_t address = bucket.Address(i);
        if (address == 0 || !FullHashMatches(tnScope, *callbacks, hash, address)) {
            continue;
        }
        if (newAddressForm) {
            scan.Match = i;
            return scan;
        }
        if (scan.Match != kNoEntry) {
            TN_WARNING("Found same hashes at [%d, %d] in bucket [%u]\r\n", static_cast<int>(scan.Match),
                       static_cast<int>(i), bucketIndex);
        }
        scan.Match = i;
    }
    if (scan.Match == kNoEntry) {
        FindRoom(bucket, tag, newAddressForm, &scan);
    }
    return scan;
}

// Stores `entry` in the scan's empty entry, else over its victim. Returns
// whether the bucket changed.
bool PlaceEntry(const TnTraceName& tnScope, DedupBucket& bucket, const BucketScan& scan, const BUCKET_ENTRY& entry,
                bool verbose) {
    if (!IsStorable(entry.Address)) {
        TN_WARNING("Address %llu does not fit a bucket entry and is not stored\r\n",
                   static_cast<unsigned long long>(entry.Address));
        return false;
    }
    if (scan.Empty != kNoEntry) {
        bucket.Store(scan.Empty, entry);
        return true;
    }
    if (verbose) {
        TN_INFO("Bucket is full\r\n");
    }
    if (scan.Victim != kNoEntry) {
        if (verbose) {
            TN_INFO("Popping out an entry with RefCount 1. Its Address is %llu\r\n",
                    static_cast<unsigned long long>(bucket.Load(scan.Victim).Address));
        }
        bucket.Store(scan.Victim, entry);
        return true;
    }
    if (verbose) {
        TN_INFO("Popping out an incoming entry\r\n");
    }
    return false;
}

// Index of the last entry holding `address`; an empty entry never matches.
std::uint32_t FindLastQuiet(const DedupBucket& bucket, std::uint64_t address) {
    for (std::uint32_t i = bucket.Entries(); address != 0 && i-- > 0;) {
        if (bucket.Address(i) == address) {
            return i;
        }
    }
    return kNoEntry;
}

// The same; a miss is worth a warning where the core passes addresses it stored.
std::uint32_t FindLast(const TnTraceName& tnScope, const DedupBucket& bucket, std::uint32_t bucketIndex,
                       std::uint64_t address) {
    const std::uint32_t found = FindLastQuiet(bucket, address);
    if (found == kNoEntry) {
        TN_WARNING("Entry for Address %llu is not found in bucket %u\r\n", static_cast<unsigned long long>(address),
                   bucketIndex);
    }
    return found;
}

}  // namespace

std::uint32_t DedupHashWord(const std::uint32_t* hash, unsigned index) noexcept {
    return TnLoadLe32(reinterpret_cast<const std::uint8_t*>(hash) + 4 * index);
}

DEDUP_BUCKET_RESULT DedupAddNewHash(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                    const std::uint32_t* hash, const DEDUP_HASH_CALLBACKS& callbacks,
                                    std::uint64_t* address, bool* found) {
    TN_TRACE_NAME(traceName);
    const BucketScan scan = ScanBucket(tnScope, bucket, bucketIndex, hash, &callbacks, true);
    if (scan.Match != kNoEntry) {
        TN_INFO("Entry is found in bucket\r\n");
        BUCKET_ENTRY entry = bucket.Load(scan.Match);
        const bool changed = RaiseCount(entry);
        bucket.Store(scan.Match, entry);
        *found = true;
        *address = entry.Address;
        return {ERROR_SUCCESS, changed};
    }
    TN_INFO("Entry is not found in bucket\r\n");
    *found = false;
    std::uint64_t newAddress = 0;
    const DWORD error = callbacks.GetNewAddress(callbacks.GetNewAddressContext, &newAddress);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("The new address routine has failed! Status (%u)\r\n", error);
        return {error, false};
    }
    *address = newAddress;
    const BUCKET_ENTRY entry{newAddress, 1, DedupHashWord(hash, 1)};
    return {ERROR_SUCCESS, PlaceEntry(tnScope, bucket, scan, entry, true)};
}

DEDUP_BUCKET_RESULT DedupAddKnownHash(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                      const std::uint32_t* hash, std::uint64_t address,
                                      const DEDUP_HASH_CALLBACKS& callbacks, bool* found) {
    TN_TRACE_NAME(traceName);
    const BucketScan scan = ScanBucket(tnScope, bucket, bucketIndex, hash, &callbacks, false);
    if (scan.Match != kNoEntry) {
        BUCKET_ENTRY entry = bucket.Load(scan.Match);
        const bool changed = RaiseCount(entry);
        bucket.Store(scan.Match, entry);
        *found = true;
        return {ERROR_SUCCESS, changed};
    }
    const BUCKET_ENTRY entry{address, 1, DedupHashWord(hash, 1)};
    return {ERROR_SUCCESS, PlaceEntry(tnScope, bucket, scan, entry, false)};
}

DEDUP_BUCKET_RESULT DedupIncrement(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                   std::uint64_t address) {
    TN_TRACE_NAME(traceName);
    const std::uint32_t index = FindLast(tnScope, bucket, bucketIndex, address);
    if (index == kNoEntry) {
        // The block is not counted here: the caller must not take another
        // reference on it as if it were.
        return {ERROR_NOT_FOUND, false};
    }
    BUCKET_ENTRY entry = bucket.Load(index);
    const bool changed = RaiseCount(entry);
    bucket.Store(index, entry);
    return {ERROR_SUCCESS, changed};
}

DEDUP_BUCKET_RESULT DedupAddAddress(const char* traceName, DedupBucket& bucket, std::uint32_t tag, std::uint64_t address, std::uint16_t references,
                                    bool* placed) {
    TN_TRACE_NAME(traceName);
    const std::uint32_t index = FindLastQuiet(bucket, address);
    if (index != kNoEntry) {
        BUCKET_ENTRY entry = bucket.Load(index);
        const bool changed = RaiseCount(entry, references);
        bucket.Store(index, entry);
        *placed = true;
        return {ERROR_SUCCESS, changed};
    }
    BucketScan room;
    FindRoom(bucket, tag, false, &room);
    const BUCKET_ENTRY entry{address, references, tag};
    *placed = references != 0 && PlaceEntry(tnScope, bucket, room, entry, true);
    return {ERROR_SUCCESS, *placed};
}

DEDUP_BUCKET_RESULT DedupRemove(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                std::uint64_t address, std::uint32_t* referenceCount) {
    TN_TRACE_NAME(traceName);
    const std::uint32_t index = FindLast(tnScope, bucket, bucketIndex, address);
    if (index == kNoEntry) {
        return {ERROR_SUCCESS, false};
    }
    TN_INFO("Entry for address %llu is found\r\n", static_cast<unsigned long long>(address));
    BUCKET_ENTRY entry = bucket.Load(index);
    if (entry.ReferenceCount == DEDUP_STICKY_COUNT) {
        *referenceCount = entry.ReferenceCount;
        return {ERROR_SUCCESS, false};
    }
    // A count already at 0 (only a damaged dump holds one) must not wrap to
    // the sticky value: the entry is cleared like any count that reaches 0.
    if (entry.ReferenceCount > 0) {
        --entry.ReferenceCount;
    }
    if (entry.ReferenceCount == 0) {
        entry = BUCKET_ENTRY{0, 0, 0};
    }
    bucket.Store(index, entry);
    *referenceCount = entry.ReferenceCount;
    return {ERROR_SUCCESS, true};
}

}  // namespace CTarnixCoreOld
