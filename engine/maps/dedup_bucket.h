// One hash bucket of the deduplication database and the rules that change it.
// A bucket is `BucketSize` bytes holding BucketSize / 12 `BUCKET_ENTRY`
// records (little-endian: bytes 0..5 address, 0 = empty; 6..7 reference
// count, 0xFFFF sticky; 8..11 tag = hash word 1); any tail bytes hold nothing.
// The functions here work on bytes the caller holds exclusively (the bucket's
// lock slot); they take no locks and call only the hash callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/maps/dedup_db.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t DEDUP_BUCKET_ENTRY_SIZE = 12;
constexpr std::uint16_t DEDUP_STICKY_COUNT = 0xFFFF;
// Addresses are stored in 6 bytes; 0 marks an empty entry.
constexpr std::uint64_t DEDUP_ADDRESS_LIMIT = std::uint64_t{1} << 48;
static_assert(4096 / DEDUP_BUCKET_ENTRY_SIZE == 341, "a 4096-byte bucket holds 341 entries");

struct BUCKET_ENTRY {
    std::uint64_t Address;
    std::uint16_t ReferenceCount;
    std::uint32_t Tag;
};

// Word `index` (0 or 1) of a hash, read little-endian.
std::uint32_t DedupHashWord(const std::uint32_t* hash, unsigned index) noexcept;

// A view of a bucket's bytes; it does not own them.
class DedupBucket {
public:
    DedupBucket(std::uint8_t* bytes, std::uint32_t entries) noexcept : m_Bytes(bytes), m_Entries(entries) {}

    std::uint32_t Entries() const noexcept { return m_Entries; }

    BUCKET_ENTRY Load(std::uint32_t index) const noexcept {
        const std::uint8_t* at = At(index);
        const std::uint64_t address = TnLoadLe32(at) | std::uint64_t{TnLoadLe16(at + 4)} << 32;
        return BUCKET_ENTRY{address, TnLoadLe16(at + 6), TnLoadLe32(at + 8)};
    }
    // Single fields, for scans that look at one field of every entry.
    std::uint64_t Address(std::uint32_t index) const noexcept {
        return TnLoadLe64(At(index)) & (DEDUP_ADDRESS_LIMIT - 1);
    }
    std::uint16_t ReferenceCount(std::uint32_t index) const noexcept { return TnLoadLe16(At(index) + 6); }
    std::uint32_t Tag(std::uint32_t index) const noexcept { return TnLoadLe32(At(index) + 8); }
    void Store(std::uint32_t index, const BUCKET_ENTRY& entry) noexcept {
        std::uint8_t* at = At(index);
        TnStoreLe32(at, static_cast<std::uint32_t>(entry.Address));
        TnStoreLe16(at + 4, static_cast<std::uint16_t>(entry.Address >> 32));
        TnStoreLe16(at + 6, entry.ReferenceCount);
        TnStoreLe32(at + 8, entry.Tag);
    }

private:
    std::uint8_t* At(std::uint32_t index) const noexcept {
        return m_Bytes + std::size_t{index} * DEDUP_BUCKET_ENTRY_SIZE;
    }

    std::uint8_t* m_Bytes;
    std::uint32_t m_Entries;
};

// The core's callbacks as the bucket rules use them (both must be set).
struct DEDUP_HASH_CALLBACKS {
    DEDUP_GET_NEW_ADDRESS_CALLBACK GetNewAddress;
    void* GetNewAddressContext;
    DEDUP_CHECK_FULL_HASH_CALLBACK CheckFullHash;
    void* CheckFullHashContext;
};

// What an operation did to its bucket: Changed tells whether it must be saved.
struct DEDUP_BUCKET_RESULT {
    DWORD Error;
    bool Changed;
};

// Looks `hash` up; a match gains a reference and gives its address. A miss
// takes a new address from GetNewAddress (its failure is returned, nothing
// stored) and stores it in the last empty entry, else over the first entry
// of another tag with count 1, else nowhere (the address is still given).
// `traceName` names the calling operation in trace lines.
DEDUP_BUCKET_RESULT DedupAddNewHash(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                    const std::uint32_t* hash, const DEDUP_HASH_CALLBACKS& callbacks,
                                    std::uint64_t* address, bool* found);

// Adds `hash` with the caller's address: a match (the last one, when several)
// gains a reference and sets *found; else the address goes to the first empty
// entry, else over the first entry of another tag with count 1, else nowhere.
DEDUP_BUCKET_RESULT DedupAddKnownHash(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                      const std::uint32_t* hash, std::uint64_t address,
                                      const DEDUP_HASH_CALLBACKS& callbacks, bool* found);

// Raises the count of the last entry holding `address` (not past 0xFFFF);
// ERROR_NOT_FOUND when no entry holds it.
DEDUP_BUCKET_RESULT DedupIncrement(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                   std::uint64_t address);

// Counts `references` more for `address` (whose hash has word 1 `tag`): the
// last entry holding it gains them (not past 0xFFFF); else a new entry goes
// to the first empty entry, else over the first entry of another tag with
// count 1, else nowhere. *placed tells whether the address is counted afterwards.
DEDUP_BUCKET_RESULT DedupAddAddress(const char* traceName, DedupBucket& bucket, std::uint32_t tag, std::uint64_t address, std::uint16_t references,
                                    bool* placed);

// Lowers the count of the last entry holding `address` (0xFFFF stays) and
// clears the entry at 0; *referenceCount gets the new count when one matched.
DEDUP_BUCKET_RESULT DedupRemove(const char* traceName, DedupBucket& bucket, std::uint32_t bucketIndex,
                                std::uint64_t address, std::uint32_t* referenceCount);

}  // namespace CTarnixCoreOld
