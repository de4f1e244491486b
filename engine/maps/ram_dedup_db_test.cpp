/*
 * Exercises the RAM deduplication database through the factory functions and directly: directory
 * geometry and dump sizes, sticky reference counts, refusal of operations outside the initialised
 * state, and the checks a dump must pass before it is restored. The fixture's Create wraps
 * whatever the factory returns, so a refused creation gives an empty pointer. Restore feeds a
 * MemoryStream into a fresh database after creating its bucket-lock critical section, which
 * initialisation needs. Forged dumps are copies of a real dump with header fields edited, so each
 * case differs from a valid dump only in the fields it names.
 */
#include "engine/maps/ram_dedup_db.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/maps/dedup_dump.h"
#include "engine/maps/dedup_factories.h"
#include "engine/maps/dedup_test_support.h"

namespace CTarnixCoreOld {
namespace {

using dedup_test::FakeCore;
using dedup_test::ForgedDump;
using dedup_test::Hash;
using dedup_test::MakeHash;
using dedup_test::MemoryStream;

// The value the tests expect where the RAM database fails without a specific Windows error code,
// as IncrementHashInBucket and the read-parameter checks do.
constexpr DWORD kRamFailure = 0xFFFFFFFF;

class RamDedupTest : public ::testing::Test {
protected:
    // Returns the factory's database wrapped for ownership; on refusal the pointer stays null and
    // the error says why.
    std::unique_ptr<DeduplicationDB> Create(std::uint32_t bucketSize, std::uint64_t buckets, DWORD* error) {
        const DEDUP_CREATE_INFO info = dedup_test::MakeCreateInfo(m_Core, bucketSize, buckets);
        DeduplicationDB* database = nullptr;
        *error = Deduplication::RAM::CreateRAMDedupDB(&info, &database);
        return std::unique_ptr<DeduplicationDB>(database);
    }
    DWORD Restore(MemoryStream& stream) {
        // Created with zero geometry, so every size the restored database ends up with must come
        // from the dump header.
        RAMDeduplicationDB database(dedup_test::MakeCreateInfo(m_Core, 0, 0));
        EXPECT_EQ(database.Create(), ERROR_SUCCESS);
        std::uint32_t status = 0;
        // The memory limit of 4096 * 2048 bytes is passed with every restore through this helper,
        // and reads are capped at one 4096-byte block per call.
        return Deduplication::InitializeRAMDBFromDump(&database, 4096ull * 2048, &MemoryStream::Read, &stream, 4096,
                                                      &status);
    }

    FakeCore m_Core;
};

TEST_F(RamDedupTest, TheDirectorySpreadsBucketsOverItsThousandTwentyFourBlocks) {
    struct Case {
        std::uint32_t bucketSize;
        std::uint64_t buckets;
        std::uint64_t dumpSize;
    };
    // Worked numbers: 2 and 1024 buckets need one bucket per block, so the dump is 1024 blocks of
    // 4096 bytes plus the 4096-byte header block; 1025 buckets need ceil(1025 / 1024) = 2 per
    // block; 3000 buckets of 8192 bytes need 3 per block, giving 1024 * 3 * 8192 + 4096.
    const Case cases[] = {{4096, 2, 1024ull * 4096 + 4096},
                          {4096, 1024, 1024ull * 4096 + 4096},
                          {4096, 1025, 1024ull * 2 * 4096 + 4096},
                          {8192, 3000, 1024ull * 3 * 8192 + 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buckets);
        DWORD error = 0;
        const auto database = Create(c.bucketSize, c.buckets, &error);
        ASSERT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(database->GetDumpSize(), c.dumpSize);
        // The last bucket is usable.
        const Hash hash = MakeHash(static_cast<std::uint32_t>(c.buckets - 1), 3);
        FakeCore::t_CurrentHash = &hash;
        std::uint64_t address = 0;
        bool found = true;
        std::uint32_t bucket = 0;
        ASSERT_EQ(database->AddHash(hash.data(), &address, &found, &bucket, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(bucket, c.buckets - 1);
    }
}

TEST_F(RamDedupTest, AReferenceCountStopsAtTheStickyValue) {
    DWORD error = 0;
    const auto database = Create(4096, 4, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    const Hash hash = MakeHash(2, 5);
    FakeCore::t_CurrentHash = &hash;
    std::uint64_t address = 0;
    bool found = false;
    ASSERT_EQ(database->AddHash(hash.data(), &address, &found, nullptr, nullptr), ERROR_SUCCESS);
    // With the first AddHash giving count 1, this loop makes 0xFFFF + 3 more increments, which
    // would carry the count past 0xFFFF if it were not held there.
    for (std::uint32_t count = 1; count < 0xFFFF + 5; ++count) {
        ASSERT_EQ(database->IncrementHashInBucket(2, address), ERROR_SUCCESS);
    }
    // Adding the same hash again must find the existing entry.
    ASSERT_EQ(database->AddHash(hash.data(), &address, &found, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(found);
    for (int i = 0; i < 3; ++i) {
        std::uint32_t count = 0;
        // Once held at 0xFFFF, removals no longer lower the count, so each of the three removals
        // still reports 0xFFFF.
        ASSERT_EQ(database->RemoveHashFromBucket(2, address, &count), ERROR_SUCCESS);
        EXPECT_EQ(count, 0xFFFFu);
    }
}

TEST_F(RamDedupTest, ADirectoryBlockOfFourGigabytesIsRefused) {
    DWORD error = 0;
    // 2048 buckets over 1024 blocks is two buckets per block, so a bucket of 0x80000000 bytes
    // makes a block of 2^32 bytes, one more than a 32-bit block size can hold.
    EXPECT_EQ(Create(0x80000000u, 2048, &error), nullptr);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(RamDedupTest, OperationsOutsideTheInitializedStateFail) {
    // Built directly rather than through the factory, so the database has its critical section but
    // no directory yet.
    RAMDeduplicationDB database(dedup_test::MakeCreateInfo(m_Core, 4096, 4));
    ASSERT_EQ(database.Create(), ERROR_SUCCESS);
    // Round 0 runs before InitializeNewEx and round 1 after Destroy; both must refuse every
    // operation the same way.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before initialisation" : "after Destroy");
        const Hash hash = MakeHash(1, 1);
        std::uint64_t address = 0;
        bool found = false;
        std::uint32_t count = 0;
        EXPECT_EQ(database.AddHash(hash.data(), &address, &found, nullptr, nullptr), ERROR_INVALID_STATE);
        EXPECT_EQ(database.AddHash(hash.data(), &found, 5, nullptr, nullptr), ERROR_INVALID_STATE);
        // IncrementHashInBucket reports this failure as kRamFailure rather than
        // ERROR_INVALID_STATE.
        EXPECT_EQ(database.IncrementHashInBucket(1, 5), kRamFailure);
        EXPECT_EQ(database.RemoveHashFromBucket(1, 5, &count), ERROR_INVALID_STATE);
        MemoryStream stream;
        EXPECT_NE(database.MakeDump(&MemoryStream::Write, &stream, 4096, nullptr), ERROR_SUCCESS);
        // A refused dump must not have written any bytes to the stream.
        EXPECT_TRUE(stream.Bytes.empty());
        if (round == 0) {
            ASSERT_EQ(database.InitializeNewEx(4096, 4, 32, 6), ERROR_SUCCESS);
            // A second initialisation without Destroy is refused instead of replacing the
            // directory.
            EXPECT_EQ(database.InitializeNewEx(4096, 4, 32, 6), ERROR_ALREADY_EXISTS);
            EXPECT_EQ(database.Destroy(), ERROR_SUCCESS);
        }
    }
}

TEST_F(RamDedupTest, BucketsBeyondTheCountAreNotFound) {
    DWORD error = 0;
    const auto database = Create(4096, 4, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    std::uint32_t count = 7;
    // Bucket 4 is one past the last of four buckets, numbered 0 to 3.
    EXPECT_EQ(database->IncrementHashInBucket(4, 1), kRamFailure);
    EXPECT_EQ(database->RemoveHashFromBucket(4, 1, &count), ERROR_INVALID_ADDRESS);
    // A failed removal leaves the caller's count untouched.
    EXPECT_EQ(count, 7u);
}

TEST_F(RamDedupTest, ADumpWhoseDirectoryDiffersFromItsGeometryIsRefused) {
    DWORD error = 0;
    // 2048 buckets of 4096 bytes give two buckets per block, so the real header names 8192-byte
    // blocks and 1024 entries; each case below changes one of these or the kind.
    auto database = Create(4096, 2048, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    MemoryStream original;
    ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &original, 65536, nullptr), ERROR_SUCCESS);
    // The untouched dump restores, so any refusal below comes from the forged field.
    ASSERT_EQ(Restore(original), ERROR_SUCCESS);

    struct Case {
        const char* what;
        std::uint64_t blockSize;
        std::uint32_t entries;
        std::uint8_t kind;
    };
    const Case cases[] = {{"larger blocks", 3 * 4096, 1024, DEDUP_KIND_RAM},
                          {"smaller blocks", 4096, 1024, DEDUP_KIND_RAM},
                          {"more entries", 2 * 4096, 2048, DEDUP_KIND_RAM},
                          {"fewer entries", 2 * 4096, 1, DEDUP_KIND_RAM},
                          {"a file database's dump", 0, 0, DEDUP_KIND_FILE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream forged = ForgedDump(original, [&](DUMP_STRUCTURE& header) {
            header.DirectoryBlockSize = c.blockSize;
            header.DirectoryEntryCount = c.entries;
            header.Kind = c.kind;
        });
        EXPECT_EQ(Restore(forged), ERROR_INVALID_DATA);
    }
}

// Only doublings of 4096 are made; a 2-byte bucket would hold no entry and
// quietly end deduplication. A dump is forged for each size, with as many
// directory bytes as such a database would have written.
TEST_F(RamDedupTest, OnlyDoublingsOfFourKibibytesAreBucketSizes) {
    DWORD error = 0;
    // With 1024 buckets each directory block holds exactly one bucket, so the block size equals
    // the bucket size and a forged header can change both together.
    const auto database = Create(4096, RAMDeduplicationDB::kDirectoryEntries, &error);  // a bucket per block
    ASSERT_EQ(error, ERROR_SUCCESS);
    MemoryStream original;
    ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &original, 65536, nullptr), ERROR_SUCCESS);

    struct Case {
        std::uint32_t bucketSize;
        bool valid;
    };
    const Case cases[] = {{0, false},    {2, false},     {12, false},  {4095, false}, {4097, false},
                          {6144, false}, {12288, false}, {4096, true}, {8192, true},  {16384, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bucketSize);
        MemoryStream forged = ForgedDump(original, [&](DUMP_STRUCTURE& header) {
            header.BucketSize = c.bucketSize;
            header.DirectoryBlockSize = c.bucketSize;
        });
        const std::size_t directory = std::size_t{c.bucketSize} * RAMDeduplicationDB::kDirectoryEntries;
        // Sizing the stream to the header block plus 1024 blocks of the forged size keeps a short
        // stream from being the reason for a refusal.
        forged.Bytes.resize(DEDUP_DUMP_HEADER_BLOCK + directory);
        EXPECT_EQ(Restore(forged), c.valid ? ERROR_SUCCESS : ERROR_INVALID_DATA);
        // The factory applies the same rule as the dump check: a size is both restorable and
        // creatable, or refused by both.
        EXPECT_EQ(Create(c.bucketSize, 4, &error) != nullptr, c.valid);
        EXPECT_EQ(error, c.valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    }
}

// The data must follow the header block inside the dump; the stream's
// second read would fail, so a refusal after it cannot pass for a check.
TEST_F(RamDedupTest, ADumpWhoseDataLiesOutsideItIsRefusedBeforeAnyDataRead) {
    DWORD error = 0;
    const auto database = Create(4096, 8, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    MemoryStream original;
    ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &original, 65536, nullptr), ERROR_SUCCESS);

    // 4096, the end of the header block, is left out; the list covers zero, values either side of
    // it, a later block and values at the top of the 64-bit range.
    const std::uint64_t offsets[] = {0, 4095, 4097, 8192, 0xFFFFFFFFFFFFF000ull, 0xFFFFFFFFFFFFFFFFull};
    for (const std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        MemoryStream forged = ForgedDump(original, [&](DUMP_STRUCTURE& header) { header.DataOffset = offset; });
        // As the note above says, the read after the header block fails, so only a check made
        // before that read can give the expected result.
        forged.FailAtCall = 1;
        EXPECT_EQ(Restore(forged), ERROR_INVALID_DATA);
        EXPECT_EQ(forged.Calls, 1) << "only the header block was read";
    }
}

TEST_F(RamDedupTest, AMemoryLimitBelowTheDumpStillRestores) {
    DWORD error = 0;
    auto database = Create(4096, 8, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    MemoryStream stream;
    // A dump of eight buckets is still 1024 directory blocks plus the header, far above the
    // 4096-byte limit passed below, yet the restore must succeed; a null status pointer is
    // accepted too.
    ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &stream, 4096, nullptr), ERROR_SUCCESS);
    RAMDeduplicationDB restored(dedup_test::MakeCreateInfo(m_Core, 0, 0));
    ASSERT_EQ(restored.Create(), ERROR_SUCCESS);
    EXPECT_EQ(Deduplication::InitializeRAMDBFromDump(&restored, 4096, &MemoryStream::Read, &stream, 4096, nullptr),
              ERROR_SUCCESS);
}

TEST_F(RamDedupTest, RestoreRefusesBadParameters) {
    RAMDeduplicationDB database(dedup_test::MakeCreateInfo(m_Core, 0, 0));
    ASSERT_EQ(database.Create(), ERROR_SUCCESS);
    MemoryStream stream;
    // Starts with the file-database version and size 40, so the version alone causes the first
    // refusal after the null one.
    CREATE_PARAMETERS parameters{DEDUP_CREATE_PARAMETERS_FILE, 40, &MemoryStream::Read, &stream, 4096, 0, 0};
    EXPECT_EQ(database.InitializeFromDump(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(database.InitializeFromDump(&parameters), ERROR_INVALID_PARAMETER);
    parameters.Version = DEDUP_CREATE_PARAMETERS_RAM;
    // Size 36 with the RAM version is refused; 40 is the accepted size.
    parameters.Size = 36;
    EXPECT_EQ(database.InitializeFromDump(&parameters), ERROR_INVALID_PARAMETER);
    parameters.Size = 40;
    // A read cap below one 4096-byte block fails.
    parameters.MaxReadSize = 4095;
    EXPECT_EQ(database.InitializeFromDump(&parameters), kRamFailure);
    parameters.MaxReadSize = 4096;
    parameters.ReadFunc = nullptr;
    EXPECT_EQ(database.InitializeFromDump(&parameters), kRamFailure);
    // Every refusal happens before the stream is read.
    EXPECT_EQ(stream.Calls, 0);
}

TEST_F(RamDedupTest, FactoriesRefuseNullPointers) {
    const DEDUP_CREATE_INFO info = dedup_test::MakeCreateInfo(m_Core, 4096, 4);
    DeduplicationDB* database = nullptr;
    std::uint32_t status = 0;
    EXPECT_EQ(Deduplication::RAM::CreateRAMDedupDB(nullptr, &database), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Deduplication::RAM::CreateRAMDedupDB(&info, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Deduplication::RAM::CreateRAMDedupDBFromDump(nullptr, &database, &status), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Deduplication::InitializeRAMDBFromDump(nullptr, 0, &MemoryStream::Read, nullptr, 4096, &status),
              ERROR_INVALID_PARAMETER);
    // The factories leave the output pointer null on each refusal.
    EXPECT_EQ(database, nullptr);
}

}  // namespace
}  // namespace CTarnixCoreOld
