/*
 * Tests the bucket rules on a zeroed 4096-byte bucket of 341 entries, with the test support's
 * FakeCore as both hash callbacks. AddNew sets FakeCore::t_CurrentHash before calling
 * DedupAddNewHash. AddKnown calls Remember with its address and hash before calling
 * DedupAddKnownHash, as tests that store entries directly do themselves. Results are checked
 * through the raw bytes, Load and IndexOf.
 */
#include "engine/maps/dedup_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/maps/dedup_test_support.h"

namespace CTarnixCoreOld {
namespace {

using dedup_test::FakeCore;
using dedup_test::Hash;
using dedup_test::MakeHash;

constexpr const char* kName = "DedupBucketTest";

class DedupBucketTest : public ::testing::Test {
protected:
    // m_Bytes is declared before m_Bucket, so the buffer exists when the view is built; 4096 / 12
    // gives 341 entries and 4 spare tail bytes.
    DedupBucketTest() : m_Bytes(4096, 0), m_Bucket(m_Bytes.data(), 4096 / DEDUP_BUCKET_ENTRY_SIZE) {}

    // Both callback contexts point at the same m_Core.
    DEDUP_HASH_CALLBACKS Callbacks() { return {&FakeCore::GetNewAddress, &m_Core, &FakeCore::CheckFullHash, &m_Core}; }
    DEDUP_BUCKET_RESULT AddNew(const Hash& hash, std::uint64_t* address, bool* found) {
        FakeCore::t_CurrentHash = &hash;
        return DedupAddNewHash(kName, m_Bucket, 0, hash.data(), Callbacks(), address, found);
    }
    DEDUP_BUCKET_RESULT AddKnown(const Hash& hash, std::uint64_t address, bool* found) {
        m_Core.Remember(address, hash);
        return DedupAddKnownHash(kName, m_Bucket, 0, hash.data(), address, Callbacks(), found);
    }
    // The index of the entry holding `address`, or -1.
    int IndexOf(std::uint64_t address) const {
        // Scans from entry 0, so with duplicate addresses it reports the first; since an empty
        // entry reads as address 0, IndexOf(0) gives the first empty entry.
        for (std::uint32_t i = 0; i < m_Bucket.Entries(); ++i) {
            if (m_Bucket.Load(i).Address == address) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<std::uint8_t> m_Bytes;
    DedupBucket m_Bucket;
    FakeCore m_Core;
};

// Entry 1 starts at byte 12: the address fills six bytes low byte first, then the count and the
// tag. Entry 340 covers bytes 4080..4091, so bytes 4092..4095 stay zero.
TEST_F(DedupBucketTest, EntryIsTwelveLittleEndianBytesAndTheTailHoldsNone) {
    ASSERT_EQ(m_Bucket.Entries(), 341u);
    m_Bucket.Store(1, BUCKET_ENTRY{0x0000AABBCCDDEEFFull, 0x1234, 0xCAFEBABE});
    const std::vector<std::uint8_t> expected{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x34, 0x12, 0xBE, 0xBA, 0xFE, 0xCA};
    EXPECT_EQ(std::vector<std::uint8_t>(m_Bytes.begin() + 12, m_Bytes.begin() + 24), expected);
    const BUCKET_ENTRY back = m_Bucket.Load(1);
    EXPECT_EQ(back.Address, 0x0000AABBCCDDEEFFull);
    EXPECT_EQ(back.ReferenceCount, 0x1234);
    EXPECT_EQ(back.Tag, 0xCAFEBABEu);

    m_Bucket.Store(340, BUCKET_ENTRY{1, 1, 0xFFFFFFFF});
    EXPECT_EQ(std::vector<std::uint8_t>(m_Bytes.begin() + 4092, m_Bytes.end()), std::vector<std::uint8_t>(4, 0));
}

TEST_F(DedupBucketTest, CountsRiseToTheStickyValueAndStayThere) {
    struct Case {
        std::uint16_t start;
        std::uint16_t afterIncrement;
        std::uint32_t afterRemove;
    };
    // Each case increments and then removes: 0xFFFD goes to 0xFFFE and back, while 0xFFFE reaches
    // 0xFFFF and from then on neither call moves it.
    const Case cases[] = {{1, 2, 1}, {0xFFFD, 0xFFFE, 0xFFFD}, {0xFFFE, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        m_Bucket.Store(0, BUCKET_ENTRY{42, c.start, 7});
        DedupIncrement(kName, m_Bucket, 0, 42);
        EXPECT_EQ(m_Bucket.Load(0).ReferenceCount, c.afterIncrement);
        std::uint32_t count = 0;
        DedupRemove(kName, m_Bucket, 0, 42, &count);
        EXPECT_EQ(count, c.afterRemove);
        EXPECT_EQ(m_Bucket.Load(0).ReferenceCount, c.afterRemove);
    }
}

// Entry 3 matches with the sticky count, so RaiseCount leaves it alone: Changed is false even
// though found is true and address 42 comes back.
TEST_F(DedupBucketTest, AHitOnAStickyEntryLeavesTheBucketUnchanged) {
    const Hash hash = MakeHash(0, 7);
    m_Core.Remember(42, hash);
    m_Bucket.Store(3, BUCKET_ENTRY{42, 0xFFFF, 7});
    std::uint64_t address = 0;
    bool found = false;
    const DEDUP_BUCKET_RESULT result = AddNew(hash, &address, &found);
    EXPECT_EQ(result.Error, ERROR_SUCCESS);
    EXPECT_FALSE(result.Changed);
    EXPECT_TRUE(found);
    EXPECT_EQ(address, 42u);
    EXPECT_EQ(m_Bucket.Load(3).ReferenceCount, 0xFFFF);
}

TEST_F(DedupBucketTest, RemovalClearsTheEntryAtZeroAndNeverWrapsACountOfZero) {
    m_Bucket.Store(5, BUCKET_ENTRY{42, 1, 7});
    m_Bucket.Store(6, BUCKET_ENTRY{43, 0, 8});  // only a damaged dump holds a count of 0
    for (const std::uint64_t address : {42u, 43u}) {
        std::uint32_t count = 99;
        const DEDUP_BUCKET_RESULT result = DedupRemove(kName, m_Bucket, 0, address, &count);
        EXPECT_TRUE(result.Changed);
        EXPECT_EQ(count, 0u);
    }
    // Entries 5 and 6 fill bytes 60..83; both end all zero, and the count of 0 is cleared rather
    // than wrapped to 0xFFFF.
    EXPECT_EQ(std::vector<std::uint8_t>(m_Bytes.begin() + 60, m_Bytes.begin() + 84), std::vector<std::uint8_t>(24, 0));
}

// In an all-empty bucket, address 0 equals every entry's address; the lookup skips it, so nothing
// is counted and count keeps 99.
TEST_F(DedupBucketTest, AddressZeroNeverMatchesAnEmptyEntry) {
    std::uint32_t count = 99;
    EXPECT_FALSE(DedupRemove(kName, m_Bucket, 0, 0, &count).Changed);
    EXPECT_EQ(count, 99u);
    EXPECT_FALSE(DedupIncrement(kName, m_Bucket, 0, 0).Changed);
    EXPECT_EQ(m_Bucket.Load(0).ReferenceCount, 0);
}

TEST_F(DedupBucketTest, NewAddressesTakeTheLastEmptyEntryAndKnownOnesTheFirst) {
    std::uint64_t address = 0;
    bool found = false;
    // In the empty bucket, the new address goes to entry 340, the last; the known address 1000
    // goes to entry 0.
    AddNew(MakeHash(0, 1), &address, &found);
    EXPECT_EQ(IndexOf(address), 340);
    AddKnown(MakeHash(0, 2), 1000, &found);
    EXPECT_EQ(IndexOf(1000), 0);
}

TEST_F(DedupBucketTest, KnownFormUsesTheLastOfDuplicateMatchesAndReportsOnlyHits) {
    const Hash hash = MakeHash(0, 9);
    m_Core.Remember(10, hash);
    m_Core.Remember(11, hash);
    m_Bucket.Store(2, BUCKET_ENTRY{10, 1, 9});
    m_Bucket.Store(4, BUCKET_ENTRY{11, 1, 9});
    bool found = false;
    // Entries 2 and 4 both match the full hash. The known form scans them all and raises only
    // entry 4, to 2, and stores nothing for 12.
    AddKnown(hash, 12, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(m_Bucket.Load(2).ReferenceCount, 1);
    EXPECT_EQ(m_Bucket.Load(4).ReferenceCount, 2);
    EXPECT_EQ(IndexOf(12), -1);

    bool untouched = false;
    // A hash with nothing in the bucket leaves found false and puts 13 in the first empty entry,
    // 0.
    AddKnown(MakeHash(0, 3), 13, &untouched);
    EXPECT_FALSE(untouched);
    EXPECT_EQ(IndexOf(13), 0);
}

// Where a hash that matches nothing goes, in both forms: the new-address
// form takes the last empty entry, the caller's-address form the first; a
// full bucket gives up the first entry of another tag with count 1 (an entry
// of the same tag but other content is kept), else stores nothing.
TEST_F(DedupBucketTest, AMissTakesAnEmptyEntryElseAnEntryOfAnotherTagWithCountOne) {
    // The same-tag entry is stored with tag 9 but remembered with MakeHash(0, 9, 2), so it passes
    // the tag test and fails the full-hash check.
    const Hash hash = MakeHash(0, 9, 1);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> empty;  // all other entries are taken, count 2
        std::vector<std::uint32_t> countOne;
        std::uint32_t sameTag;  // holds tag 9 with other content (count 1), or 341: none
        int newIndex;
        int knownIndex;
    };
    // In "holes" the new form takes 338 and the known form 10. In the first full case, entry 5 has
    // count 1 but tag 9, so both forms pass it over for 7. With only entry 5 at count 1, nothing
    // is stored and IndexOf gives -1.
    const Case cases[] = {
        {"empty bucket", {}, {}, 341, 340, 0},
        {"holes", {10, 200, 338}, {}, 341, 338, 10},
        {"hole beside a same-tag entry", {3}, {}, 2, 3, 3},
        {"full, count one after a same-tag one", {}, {7, 300}, 5, 7, 7},
        {"full, only the same-tag entry at count one", {}, {}, 5, -1, -1},
    };
    for (const Case& c : cases) {
        for (const bool newForm : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (newForm ? " new" : " known"));
            // The empty-bucket case is picked by name, because its empty list is left blank.
            const bool emptyBucket = c.name == std::string("empty bucket");
            for (std::uint32_t i = 0; i < m_Bucket.Entries(); ++i) {
                const bool empty = emptyBucket || std::count(c.empty.begin(), c.empty.end(), i) != 0;
                const bool one = std::count(c.countOne.begin(), c.countOne.end(), i) != 0;
                // Taken entries get address 5000 + i and tag 100 + i, never 9, with count 2 unless
                // listed in countOne.
                m_Bucket.Store(i, empty ? BUCKET_ENTRY{0, 0, 0}
                                        : BUCKET_ENTRY{5000 + i, static_cast<std::uint16_t>(one ? 1 : 2), 100 + i});
            }
            if (c.sameTag < m_Bucket.Entries()) {
                m_Core.Remember(5000 + c.sameTag, MakeHash(0, 9, 2));
                m_Bucket.Store(c.sameTag, BUCKET_ENTRY{5000 + c.sameTag, 1, 9});
            }
            bool found = false;
            // 90000 is the known form's address; the new form replaces it with the address its
            // callback returns.
            std::uint64_t address = 90000;
            if (newForm) {
                AddNew(hash, &address, &found);
            } else {
                AddKnown(hash, address, &found);
            }
            EXPECT_FALSE(found);
            EXPECT_EQ(IndexOf(address), newForm ? c.newIndex : c.knownIndex);
            // Whichever entry the miss took, the same-tag entry must keep its address.
            if (c.sameTag < m_Bucket.Entries()) {
                EXPECT_EQ(m_Bucket.Load(c.sameTag).Address, 5000 + c.sameTag);
            }
        }
    }
}

// An address held by two entries (a restore can leave that): every
// operation by address works on the last of them.
TEST_F(DedupBucketTest, OperationsByAddressUseTheLastEntryHoldingIt) {
    // Entries 4 and 9 both hold address 42; reset restores them before each operation.
    const auto reset = [&] {
        m_Bucket.Store(4, BUCKET_ENTRY{42, 3, 7});
        m_Bucket.Store(9, BUCKET_ENTRY{42, 5, 7});
    };
    reset();
    std::uint32_t count = 0;
    // Remove lowers entry 9 from 5 to 4 and leaves entry 4 at 3.
    DedupRemove(kName, m_Bucket, 0, 42, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(m_Bucket.Load(4).ReferenceCount, 3);
    reset();
    DedupIncrement(kName, m_Bucket, 0, 42);
    EXPECT_EQ(m_Bucket.Load(9).ReferenceCount, 6);
    EXPECT_EQ(m_Bucket.Load(4).ReferenceCount, 3);
    reset();
    bool placed = false;
    // Adding 2 references by address raises entry 9 from 5 to 7.
    DedupAddAddress(kName, m_Bucket, 7, 42, 2, &placed);
    EXPECT_TRUE(placed);
    EXPECT_EQ(m_Bucket.Load(9).ReferenceCount, 7);
    EXPECT_EQ(m_Bucket.Load(4).ReferenceCount, 3);
}

TEST_F(DedupBucketTest, AnAddressBeyondSixBytesIsNotStored) {
    bool found = false;
    // DEDUP_ADDRESS_LIMIT is 2^48, one past the largest 6-byte address. PlaceEntry refuses it, so
    // all 4096 bytes stay zero and Changed is false.
    const DEDUP_BUCKET_RESULT result = AddKnown(MakeHash(0, 3), DEDUP_ADDRESS_LIMIT, &found);
    EXPECT_FALSE(result.Changed);
    EXPECT_EQ(std::vector<std::uint8_t>(m_Bytes.begin(), m_Bytes.end()), std::vector<std::uint8_t>(4096, 0));
}

}  // namespace
}  // namespace CTarnixCoreOld
