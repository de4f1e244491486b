// Behaviour both deduplication databases share, run against each of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/maps/dedup_factories.h"
#include "engine/maps/dedup_test_support.h"

namespace CTarnixCoreOld {
namespace {

using dedup_test::FakeCore;
using dedup_test::Hash;
using dedup_test::MakeHash;
using dedup_test::MemoryStream;

// Selects which factory pair CreateWith and RestoreFrom call, so every TEST_P runs once against
// the RAM database and once against the file database.
enum class Kind { Ram, File };

// Marker put into outputs before a call; finding it afterwards shows the database left that output
// unwritten, as on a failed AddHash or a RemoveHashFromBucket that matched nothing.
constexpr std::uint32_t kUnset = 0xA5A5A5A5;

struct AddResult {
    DWORD error = ERROR_SUCCESS;
    std::uint64_t address = 0;
    bool found = false;
    // Bucket and tag start at kUnset so a test can tell whether AddHash wrote them.
    std::uint32_t bucket = kUnset;
    std::uint32_t tag = kUnset;
};

class DedupDatabaseTest : public ::testing::TestWithParam<Kind> {
protected:
    DEDUP_CREATE_INFO Info(std::uint64_t buckets) {
        // Every database in these tests uses 4096-byte buckets; the path is only used by the file
        // database, as its DirectoryPath.
        return dedup_test::MakeCreateInfo(m_Core, 4096, buckets, m_Path.c_str());
    }
    DWORD CreateWith(const DEDUP_CREATE_INFO& info) {
        DeduplicationDB* database = nullptr;
        const DWORD error = GetParam() == Kind::Ram ? Deduplication::RAM::CreateRAMDedupDB(&info, &database)
                                                    : Deduplication::File::CreateFileBasedDedupDB(&info, &database);
        // m_Db takes whatever pointer the factory leaves, which stays nullptr if the factory
        // writes none; BadCreationParametersAreRefused relies on this.
        m_Db.reset(database);
        return error;
    }
    void Create(std::uint64_t buckets) { ASSERT_EQ(CreateWith(Info(buckets)), ERROR_SUCCESS); }

    DWORD RestoreFrom(MemoryStream& stream, std::uint32_t* status, std::uint64_t buckets) {
        m_Db.reset();  // the file database's file is not shared
        // The bucket count passed is 0 because the restored geometry comes from the dump, as
        // ADumpRestoresEveryAnswer checks through Query.
        DEDUP_CREATE_INFO info = Info(0);
        // For example, 40 buckets give 4096 x 40 = 163840 bytes, the whole bucket array to be
        // restored.
        info.MemoryLimit = 4096 * buckets;
        info.ReadFunc = &MemoryStream::Read;
        info.ReadFuncContext = &stream;
        info.MaxReadSize = stream.MaxPiece;
        DeduplicationDB* database = nullptr;
        const DWORD error = GetParam() == Kind::Ram
                                ? Deduplication::RAM::CreateRAMDedupDBFromDump(&info, &database, status)
                                : Deduplication::File::CreateFileBasedDedupDBFromDump(&info, &database, status);
        m_Db.reset(database);
        return error;
    }

    AddResult Add(const Hash& hash) {
        AddResult result;
        FakeCore::t_CurrentHash = &hash;
        result.error = m_Db->AddHash(hash.data(), &result.address, &result.found, &result.bucket, &result.tag);
        return result;
    }
    std::uint32_t Remove(std::uint32_t bucket, std::uint64_t address) {
        // Stays at kUnset when no entry matches, because the database then leaves the count
        // untouched.
        std::uint32_t count = kUnset;
        EXPECT_EQ(m_Db->RemoveHashFromBucket(bucket, address, &count), ERROR_SUCCESS);
        return count;
    }

    // Fills the one bucket with 341 hashes (tags 1..341) and raises every
    // count but those of `keepAtOne` to 2. Returns their addresses by tag - 1.
    std::vector<std::uint64_t> FillBucket(const std::vector<std::uint32_t>& keepAtOne) {
        std::vector<std::uint64_t> addresses;
        // With Create(1) and hash word 0 set to 0, all 341 hashes land in bucket 0; after this the
        // tests treat the bucket as full, since a further new hash is stored only by giving up an
        // entry of count 1.
        for (std::uint32_t tag = 1; tag <= 341; ++tag) {
            const AddResult added = Add(MakeHash(0, tag));
            EXPECT_FALSE(added.found);
            addresses.push_back(added.address);
            // The increment takes the entry from 1 to 2; skipped tags stay at 1 and become the
            // only entries that can be given up.
            if (std::find(keepAtOne.begin(), keepAtOne.end(), tag) == keepAtOne.end()) {
                EXPECT_EQ(m_Db->IncrementHashInBucket(0, added.address), ERROR_SUCCESS);
            }
        }
        return addresses;
    }

    FakeCore m_Core;
    tn_test::ScratchDir m_Directory{"tn_dedup_"};
    std::wstring m_Path = std::filesystem::path(m_Directory.File("device")).wstring();
    // Declared after the scratch directory, so the database is destroyed before it.
    std::unique_ptr<DeduplicationDB> m_Db;
};

TEST_P(DedupDatabaseTest, TheSameHashTwiceMissesThenHitsWithCountTwo) {
    Create(8);
    const Hash hash = MakeHash(13, 0xBEEF);
    const AddResult first = Add(hash);
    ASSERT_EQ(first.error, ERROR_SUCCESS);
    EXPECT_FALSE(first.found);
    // Word 0 picks the bucket, here 13 % 8 = 5, and word 1 comes back as the tag.
    EXPECT_EQ(first.bucket, 13u % 8);
    EXPECT_EQ(first.tag, 0xBEEFu);

    const AddResult second = Add(hash);
    ASSERT_EQ(second.error, ERROR_SUCCESS);
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.address, first.address);
    // Only the miss called GetNewAddress; the hit reused the stored address.
    EXPECT_EQ(m_Core.NewAddressCalls(), 1);

    // Two adds gave count 2: the first Remove leaves 1 and the second 0, which drops the entry, so
    // the third Add misses and gets a fresh address.
    EXPECT_EQ(Remove(first.bucket, first.address), 1u);
    EXPECT_EQ(Remove(first.bucket, first.address), 0u);
    const AddResult third = Add(hash);
    EXPECT_FALSE(third.found);
    EXPECT_NE(third.address, first.address);
}

TEST_P(DedupDatabaseTest, OneTagWithDifferentFullHashesTakesTwoEntries) {
    Create(1);
    // Both hashes share bucket word 5 and tag 77 and differ only in the third MakeHash argument,
    // so only CheckFullHash tells them apart and each gets its own entry in the single bucket.
    const Hash one = MakeHash(5, 77, 1);
    const Hash other = MakeHash(5, 77, 2);
    const AddResult a = Add(one);
    const AddResult b = Add(other);
    EXPECT_FALSE(b.found);
    EXPECT_NE(a.address, b.address);
    EXPECT_EQ(Add(one).address, a.address);
    EXPECT_EQ(Add(other).address, b.address);
}

TEST_P(DedupDatabaseTest, AFullBucketEvictsTheFirstEntryWithCountOne) {
    Create(1);
    // New entries fill the bucket from its end, so tag 200 lies before tag 100.
    const std::vector<std::uint64_t> addresses = FillBucket({100, 200});
    // Every entry except tags 100 and 200 has count 2, so the new hash replaces the first count-1
    // entry met, which is tag 200.
    const AddResult incoming = Add(MakeHash(0, 1000));
    EXPECT_FALSE(incoming.found);
    EXPECT_TRUE(Add(MakeHash(0, 1000)).found);
    // Tag 100, the other count-1 entry, survived: only one entry was given up.
    EXPECT_TRUE(Add(MakeHash(0, 100)).found);
    EXPECT_TRUE(Add(MakeHash(0, 1)).found);
    const AddResult evicted = Add(MakeHash(0, 200));
    EXPECT_FALSE(evicted.found);
    // Index 199 holds tag 200's original address; getting a different address shows its entry is
    // gone.
    EXPECT_NE(evicted.address, addresses[199]);
}

TEST_P(DedupDatabaseTest, AFullBucketWithoutCountOneStoresNothingButGivesAnAddress) {
    Create(1);
    FillBucket({});
    // No entry has count 1, so nothing can be given up: the hash gets an address but is not
    // stored, which is why the second Add misses again and gets another address.
    const AddResult first = Add(MakeHash(0, 1000));
    ASSERT_EQ(first.error, ERROR_SUCCESS);
    EXPECT_FALSE(first.found);
    EXPECT_NE(first.address, 0u);
    const AddResult again = Add(MakeHash(0, 1000));
    EXPECT_FALSE(again.found);
    EXPECT_NE(again.address, first.address);
    // All 341 original hashes must still be found, so nothing was overwritten.
    for (std::uint32_t tag = 1; tag <= 341; ++tag) {
        ASSERT_TRUE(Add(MakeHash(0, tag)).found) << tag;
    }
}

TEST_P(DedupDatabaseTest, AFailedNewAddressIsReturnedAndNothingIsStored) {
    Create(4);
    const Hash hash = MakeHash(2, 9);
    m_Core.NewAddressError = ERROR_DISK_FULL;
    // GetNewAddress's error becomes AddHash's result, and bucket and tag stay at kUnset.
    const AddResult failed = Add(hash);
    EXPECT_EQ(failed.error, ERROR_DISK_FULL);
    EXPECT_EQ(failed.bucket, kUnset);
    EXPECT_EQ(failed.tag, kUnset);

    // Nothing was stored by the failed call, so the hash misses once and then hits.
    m_Core.NewAddressError = ERROR_SUCCESS;
    EXPECT_FALSE(Add(hash).found);
    EXPECT_TRUE(Add(hash).found);
}

TEST_P(DedupDatabaseTest, AFailedFullHashCheckCountsAsNoMatch) {
    Create(1);
    const Hash hash = MakeHash(0, 4);
    const AddResult first = Add(hash);
    // With CheckFullHash failing, the existing entry cannot be confirmed; AddHash still succeeds,
    // treats it as no match and hands out a new address.
    m_Core.CheckError = ERROR_READ_FAULT;
    const AddResult unchecked = Add(hash);
    EXPECT_EQ(unchecked.error, ERROR_SUCCESS);
    EXPECT_FALSE(unchecked.found);
    EXPECT_NE(unchecked.address, first.address);
}

TEST_P(DedupDatabaseTest, BadCreationParametersAreRefused) {
    struct Case {
        const char* what;
        std::uint64_t buckets;
        bool withCheck;
        bool withNewAddress;
    };
    // 0xFFFFFFFF equals DEDUP_MAX_BUCKETS, which the bucket count must stay below; zero buckets
    // and each missing callback are refused as well.
    const Case cases[] = {{"0xFFFFFFFF buckets", 0xFFFFFFFF, true, true},
                          {"no buckets", 0, true, true},
                          {"no CheckFullHash", 4, false, true},
                          {"no GetNewAddress", 4, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DEDUP_CREATE_INFO info = Info(c.buckets);
        info.CheckFullHash = c.withCheck ? info.CheckFullHash : nullptr;
        info.GetNewAddress = c.withNewAddress ? info.GetNewAddress : nullptr;
        EXPECT_EQ(CreateWith(info), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(m_Db, nullptr);
    }
}

TEST_P(DedupDatabaseTest, TheCallersAddressFormReportsOnlyHits) {
    Create(2);
    const Hash hash = MakeHash(1, 6);
    // Ties the hash to address 500 in the fake core, so the hit in the second call can be
    // confirmed.
    m_Core.Remember(500, hash);
    bool found = false;
    std::uint32_t bucket = kUnset;
    // The first call misses and leaves found false; the bucket is 1 % 2 = 1, and a null tag output
    // is accepted.
    ASSERT_EQ(m_Db->AddHash(hash.data(), &found, 500, &bucket, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(bucket, 1u);
    ASSERT_EQ(m_Db->AddHash(hash.data(), &found, 500, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(Add(hash).address, 500u);
    // Two caller-address adds plus the lookup through Add give count 3, and one Remove leaves 2.
    EXPECT_EQ(Remove(1, 500), 2u);
    // This form takes the caller's address and the later hit needs none, so GetNewAddress never
    // runs.
    EXPECT_EQ(m_Core.NewAddressCalls(), 0);
}

TEST_P(DedupDatabaseTest, UnknownAddressesChangeNothing) {
    Create(2);
    const AddResult added = Add(MakeHash(0, 1));
    // An address one past the stored one is unknown: the increment reports ERROR_NOT_FOUND, and
    // Remove with a wrong address or a wrong bucket leaves the count at kUnset, while the real
    // entry keeps count 1 for the last Remove to take to 0.
    EXPECT_EQ(m_Db->IncrementHashInBucket(0, added.address + 1), ERROR_NOT_FOUND);
    EXPECT_EQ(Remove(0, added.address + 1), kUnset);
    EXPECT_EQ(Remove(1, added.address), kUnset);
    EXPECT_EQ(Remove(0, added.address), 0u);
}

// Counting by address: an equal content under another address is a block
// of its own, and a full bucket gives up only an entry of count 1.
TEST_P(DedupDatabaseTest, AddAddressCountsTheAddressItselfAndPlacesItWhereThereIsRoom) {
    Create(1);
    const Hash hash = MakeHash(0, 77);
    const AddResult known = Add(hash);
    bool placed = false;
    // Same tag 77 but another address, so it counts as a block of its own and a new entry is
    // placed with count 3.
    ASSERT_EQ(m_Db->AddAddress(0, 77, known.address + 5, 3, &placed), ERROR_SUCCESS);
    EXPECT_TRUE(placed);
    // 3 + 0xFFFE is more than 0xFFFF, so the count stops at 0xFFFF.
    ASSERT_EQ(m_Db->AddAddress(0, 77, known.address + 5, 0xFFFE, &placed), ERROR_SUCCESS);
    EXPECT_TRUE(placed);
    EXPECT_EQ(Remove(0, known.address), 0u);  // the other address kept its one count
    EXPECT_EQ(Remove(0, known.address + 5), 0xFFFFu) << "the sum saturates: the block is never freed";
    // placed is a required output, so a null pointer is refused.
    EXPECT_EQ(m_Db->AddAddress(0, 77, 1, 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_NE(m_Db->AddAddress(1, 77, 1, 1, &placed), ERROR_SUCCESS) << "a bucket beyond the database";
}

TEST_P(DedupDatabaseTest, AddAddressIntoAFullBucketTakesOnlyAnEntryOfCountOne) {
    Create(1);
    const std::vector<std::uint64_t> addresses = FillBucket({50});
    bool placed = false;  // the content's tag is 5000
    // Tag 50's entry is the only one with count 1, so address 90000 takes its place with count 2,
    // and tag 50's address is no longer counted.
    ASSERT_EQ(m_Db->AddAddress(0, 5000, 90000, 2, &placed), ERROR_SUCCESS);
    EXPECT_TRUE(placed);
    EXPECT_EQ(m_Db->IncrementHashInBucket(0, addresses[49]), ERROR_NOT_FOUND);
    // 2 - 1 = 1.
    EXPECT_EQ(Remove(0, 90000), 1u);
    // Now every other entry has count 2, and 90000 count 1 of the same tag.
    ASSERT_EQ(m_Db->AddAddress(0, 5000, 90001, 2, &placed), ERROR_SUCCESS);
    // The only count-1 entry now has the same tag 5000, which AddAddress may not give up, so 90001
    // stays uncounted and 90000 keeps its count.
    EXPECT_FALSE(placed);
    EXPECT_EQ(Remove(0, 90001), kUnset);
    EXPECT_EQ(Remove(0, 90000), 0u);
}

TEST_P(DedupDatabaseTest, ThreadsAddingTheSameHashesEndWithOneCountEach) {
    Create(4);
    constexpr int kThreads = 8;
    constexpr std::uint32_t kHashes = 40;
    std::vector<Hash> hashes;
    for (std::uint32_t i = 0; i < kHashes; ++i) {
        // Word 0 = i spreads the hashes over the 4 buckets, and the tags i * 7 + 1 are all
        // distinct.
        hashes.push_back(MakeHash(i, i * 7 + 1, i));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t k = 0; k < kHashes; ++k) {
                // Each thread walks the hashes from another start.
                const AddResult r = Add(hashes[(k + t * 5) % kHashes]);
                failures += r.error != ERROR_SUCCESS;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Racing threads must not allocate twice: there is exactly one GetNewAddress call per distinct
    // hash.
    EXPECT_EQ(m_Core.NewAddressCalls(), static_cast<int>(kHashes));
    for (const Hash& hash : hashes) {
        // Eight adds gave count 8; this lookup makes it 9, so Remove returns 8.
        const AddResult last = Add(hash);
        ASSERT_TRUE(last.found);
        EXPECT_EQ(Remove(last.bucket, last.address), static_cast<std::uint32_t>(kThreads));
    }
}

TEST_P(DedupDatabaseTest, CallbacksRunWithoutTheDatabaseLocked) {
    Create(2);
    // Stores the hash, so the next Add of it reaches CheckFullHash and with it the callback.
    Add(MakeHash(0, 1));
    std::future<DWORD> other;
    m_Core.OnCheck = [&] {
        // Cleared first so the callback runs only once.
        m_Core.OnCheck = nullptr;
        // Another bucket's operation must complete while this callback runs.
        other = std::async(std::launch::async, [&] { return Add(MakeHash(1, 2)).error; });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    };
    EXPECT_TRUE(Add(MakeHash(0, 1)).found);
    EXPECT_EQ(other.get(), ERROR_SUCCESS);
}

TEST_P(DedupDatabaseTest, ADumpRestoresEveryAnswer) {
    constexpr std::uint64_t kBuckets = 40;  // more than one read group of the file database
    Create(kBuckets);
    std::vector<AddResult> added;
    for (std::uint32_t i = 0; i < 120; ++i) {
        // Word 0 = i * 3 spreads the 120 hashes across the 40 buckets; for example, i = 14 gives
        // word 42 and so bucket 2.
        added.push_back(Add(MakeHash(i * 3, i + 1, i)));
    }
    Add(MakeHash(0, 1, 0));  // a count of 2

    MemoryStream stream;
    stream.MaxPiece = 4096;
    std::uint32_t status = kUnset;
    // The dump is written in pieces of at most 4096 bytes, and its total length must equal
    // GetDumpSize.
    ASSERT_EQ(m_Db->MakeDump(&MemoryStream::Write, &stream, 4096, &status), ERROR_SUCCESS);
    EXPECT_EQ(status, ERROR_SUCCESS);
    EXPECT_FALSE(stream.Oversized);
    EXPECT_EQ(stream.Bytes.size(), m_Db->GetDumpSize());
    m_Db.reset();

    status = kUnset;
    ASSERT_EQ(RestoreFrom(stream, &status, kBuckets), ERROR_SUCCESS);
    EXPECT_EQ(status, ERROR_SUCCESS);
    std::uint32_t bucketSize = 0;
    std::uint64_t buckets = 0;
    // The geometry comes back from the dump even though RestoreFrom passed 0 buckets.
    ASSERT_EQ(m_Db->Query(&bucketSize, &buckets), ERROR_SUCCESS);
    EXPECT_EQ(bucketSize, 4096u);
    EXPECT_EQ(buckets, kBuckets);
    for (std::uint32_t i = 0; i < added.size(); ++i) {
        const AddResult again = Add(MakeHash(i * 3, i + 1, i));
        ASSERT_TRUE(again.found) << i;
        EXPECT_EQ(again.address, added[i].address);
        // The lookup adds one: hash 0 goes from 2 to 3 and Remove returns 2, while each other hash
        // goes from 1 to 2 and returns 1.
        EXPECT_EQ(Remove(again.bucket, again.address), i == 0 ? 2u : 1u);
    }
}

TEST_P(DedupDatabaseTest, ADamagedDumpHeaderIsRefused) {
    Create(2);
    Add(MakeHash(1, 1));
    MemoryStream good;
    good.MaxPiece = 8192;
    ASSERT_EQ(m_Db->MakeDump(&MemoryStream::Write, &good, 8192, nullptr), ERROR_SUCCESS);
    m_Db.reset();
    // The offsets hit the signature (0, 7), version (8), structure size (12), hash length (16),
    // bucket size (24), bucket count (33), data offset (56, 63) and stored CRC (64); the first
    // four fail the signature check and the rest fail the CRC.
    for (const std::size_t offset : {0u, 7u, 8u, 12u, 16u, 24u, 33u, 56u, 63u, 64u}) {
        SCOPED_TRACE(offset);
        // Each case damages a copy, so good stays intact for the final restore.
        MemoryStream damaged = good;
        damaged.Bytes[offset] ^= 0x01;
        EXPECT_NE(RestoreFrom(damaged, nullptr, 2), ERROR_SUCCESS);
        EXPECT_EQ(m_Db, nullptr);
    }
    MemoryStream failing = good;
    failing.Calls = 0;
    // The first read fetches the header block at offset 0, so the restore fails before any bucket
    // data, and status receives the read error.
    failing.FailAtCall = 0;
    failing.FailCode = ERROR_READ_FAULT;
    std::uint32_t status = kUnset;
    EXPECT_NE(RestoreFrom(failing, &status, 2), ERROR_SUCCESS);
    EXPECT_EQ(status, ERROR_READ_FAULT);
    // The undamaged stream still restores.
    EXPECT_EQ(RestoreFrom(good, nullptr, 2), ERROR_SUCCESS);
}

TEST_P(DedupDatabaseTest, MakeDumpPassesWriteFailuresBack) {
    Create(2);
    const int calls[] = {0, 1};  // the header, then the bucket data
    for (const int failAt : calls) {
        SCOPED_TRACE(failAt);
        MemoryStream stream;
        stream.FailAtCall = failAt;
        std::uint32_t status = kUnset;
        // Even an empty database writes bucket data, so the second write call exists and can fail.
        EXPECT_NE(m_Db->MakeDump(&MemoryStream::Write, &stream, 4096, &status), ERROR_SUCCESS);
        EXPECT_EQ(status, ERROR_WRITE_FAULT);
    }
    MemoryStream stream;
    // A null writeFunc is refused.
    EXPECT_EQ(m_Db->MakeDump(nullptr, &stream, 4096, nullptr) != ERROR_SUCCESS, true);
    // A limit of 4095 is refused while 4096 works in ADumpRestoresEveryAnswer, because the header
    // block goes out in one piece.
    EXPECT_EQ(m_Db->MakeDump(&MemoryStream::Write, &stream, 4095, nullptr) != ERROR_SUCCESS, true);
    // Both refusals happen before any write reaches the stream.
    EXPECT_EQ(stream.Calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, DedupDatabaseTest, ::testing::Values(Kind::Ram, Kind::File),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // Names the two instantiations Ram and File in the test output.
                             return info.param == Kind::Ram ? std::string("Ram") : std::string("File");
                         });

}  // namespace
}  // namespace CTarnixCoreOld
