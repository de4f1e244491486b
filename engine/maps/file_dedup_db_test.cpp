/*
 * Tests FileDeduplicationDB through the factories in a scratch directory and inspects the database
 * file directly with standard streams. The fixture's base path is "dev", so the file is
 * dev.hashdb. Every database gets the FakeCore callbacks, and dumps are restored from an in-memory
 * stream with 64 KiB reads. The tests pin down the sparse layout, the replacement of a stale file,
 * dump packing and offset checks, and the statuses after Destroy, a failed save or a truncated
 * file.
 */
#include "engine/maps/file_dedup_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/dedup_factories.h"
#include "engine/maps/dedup_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {
namespace {

using dedup_test::FakeCore;
using dedup_test::ForgedDump;
using dedup_test::Hash;
using dedup_test::MakeHash;
using dedup_test::MemoryStream;

// Must equal FileDeduplicationDB::kBucketStride: bucket i of the file starts at 4096 + i ×
// kStride.
constexpr std::uint64_t kStride = 4096 + 1048576;

class FileDedupTest : public ::testing::Test {
protected:
    // bucketSize defaults to the only accepted size; OnlyFourKibibyteBucketsAreAccepted passes
    // 8192 to see the refusal.
    DEDUP_CREATE_INFO Info(std::uint64_t buckets, std::uint32_t bucketSize = 4096) {
        return dedup_test::MakeCreateInfo(m_Core, bucketSize, buckets, m_Base.c_str());
    }
    std::unique_ptr<DeduplicationDB> Create(const DEDUP_CREATE_INFO& info, DWORD* error) {
        DeduplicationDB* database = nullptr;
        *error = Deduplication::File::CreateFileBasedDedupDB(&info, &database);
        return std::unique_ptr<DeduplicationDB>(database);
    }
    std::unique_ptr<DeduplicationDB> Create(std::uint64_t buckets) {
        DWORD error = 0;
        auto database = Create(Info(buckets), &error);
        EXPECT_EQ(error, ERROR_SUCCESS);
        return database;
    }
    // Info(0) is enough because a restore takes its bucket count from the dump's header.
    // MaxReadSize 65536 lets LoadBuckets read 16 buckets per call.
    std::unique_ptr<DeduplicationDB> Restore(MemoryStream& stream, DWORD* error) {
        DEDUP_CREATE_INFO info = Info(0);
        info.ReadFunc = &MemoryStream::Read;
        info.ReadFuncContext = &stream;
        info.MaxReadSize = 65536;
        DeduplicationDB* database = nullptr;
        std::uint32_t status = 0;
        *error = Deduplication::File::CreateFileBasedDedupDBFromDump(&info, &database, &status);
        return std::unique_ptr<DeduplicationDB>(database);
    }
    // Sets FakeCore::t_CurrentHash to the hash before adding it; bucket receives the index of the
    // bucket the entry went into.
    static DWORD Add(DeduplicationDB& database, const Hash& hash, std::uint64_t* address, std::uint32_t* bucket) {
        FakeCore::t_CurrentHash = &hash;
        bool found = false;
        return database.AddHash(hash.data(), address, &found, bucket, nullptr);
    }
    std::filesystem::path FilePath() const { return m_Directory.File("dev.hashdb"); }
    // `length` bytes of the database file at `offset`.
    std::vector<std::uint8_t> ReadFile(std::uint64_t offset, std::size_t length) const {
        std::ifstream file(FilePath(), std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        std::vector<std::uint8_t> bytes(length);
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        return bytes;
    }
    // Opening with in and out together changes the file in place instead of truncating it.
    void WriteFile(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
        std::fstream file(FilePath(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    FakeCore m_Core;
    tn_test::ScratchDir m_Directory{"tn_dedup_"};
    // BuildFileName appends ".hashdb" to this path, which gives FilePath().
    std::wstring m_Base = std::filesystem::path(m_Directory.File("dev")).wstring();
};

// The tests find the first entry added to a bucket at index 340.
BUCKET_ENTRY EntryOf(std::vector<std::uint8_t> bucket, std::uint32_t index) {
    return DedupBucket(bucket.data(), 341).Load(index);
}

TEST_F(FileDedupTest, BucketsLieAMebibyteApartAfterTheFirstBlock) {
    const auto database = Create(2);
    ASSERT_NE(database, nullptr);
    // 2 × 1052672 + 4096 = 2109440 bytes.
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 2 * kStride + 4096);

    std::uint64_t one = 0;
    std::uint64_t zero = 0;
    std::uint32_t bucket = 0;
    ASSERT_EQ(Add(*database, MakeHash(1, 0x1111), &one, &bucket), ERROR_SUCCESS);
    EXPECT_EQ(bucket, 1u);
    ASSERT_EQ(Add(*database, MakeHash(2, 0x2222), &zero, &bucket), ERROR_SUCCESS);
    EXPECT_EQ(bucket, 0u);

    // Bucket 1 starts at 4096 + kStride = 1056768.
    const BUCKET_ENTRY inOne = EntryOf(ReadFile(4096 + kStride, 4096), 340);
    EXPECT_EQ(inOne.Address, one);
    EXPECT_EQ(inOne.ReferenceCount, 1);
    EXPECT_EQ(inOne.Tag, 0x1111u);
    const BUCKET_ENTRY inZero = EntryOf(ReadFile(4096, 4096), 340);
    EXPECT_EQ(inZero.Address, zero);
    EXPECT_EQ(inZero.Tag, 0x2222u);
    // The leading block and the start of bucket 0's gap, at 8192, are still zero.
    EXPECT_EQ(ReadFile(0, 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(ReadFile(8192, 4096), std::vector<std::uint8_t>(4096, 0));
}

TEST_F(FileDedupTest, ANewDatabaseReplacesAStaleFile) {
    // A 2-bucket database is created and destroyed so the file exists; a valid entry is then
    // planted in bucket 1 as stale content.
    Create(2).reset();
    std::vector<std::uint8_t> stale(4096);
    DedupBucket(stale.data(), 341).Store(340, BUCKET_ENTRY{99, 5, 0x1111});
    WriteFile(4096 + kStride, stale);

    const auto database = Create(3);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 3 * kStride + 4096);
    // The planted entry is gone: the file was cut to zero and regrown, not reused.
    EXPECT_EQ(ReadFile(4096 + kStride, 4096), std::vector<std::uint8_t>(4096, 0));
}

TEST_F(FileDedupTest, ARestoreNeedsTheExistingFile) {
    MemoryStream stream;
    {
        const auto database = Create(2);
        ASSERT_NE(database, nullptr);
        ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &stream, 65536, nullptr), ERROR_SUCCESS);
    }
    // The dump is valid but the file it must open is gone; the restore fails with
    // ERROR_FILE_EXISTS and does not recreate the file.
    std::filesystem::remove(FilePath());
    DWORD error = 0;
    EXPECT_EQ(Restore(stream, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_EXISTS);
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

TEST_F(FileDedupTest, TheOpenFileIsNotShared) {
    const auto first = Create(2);
    ASSERT_NE(first, nullptr);
    DWORD error = 0;
    // The same path while the first database holds the file open: with no sharing the second open
    // fails.
    EXPECT_EQ(Create(Info(2), &error), nullptr);
    EXPECT_NE(error, ERROR_SUCCESS);
}

TEST_F(FileDedupTest, ADumpPacksTheBucketsInOrder) {
    const auto database = Create(40);
    ASSERT_NE(database, nullptr);
    std::vector<std::uint64_t> addresses;
    for (std::uint32_t i = 0; i < 40; ++i) {
        std::uint64_t address = 0;
        std::uint32_t bucket = 0;
        ASSERT_EQ(Add(*database, MakeHash(i, 1000 + i), &address, &bucket), ERROR_SUCCESS);
        addresses.push_back(address);
    }
    MemoryStream stream;
    // The dump reads 40 buckets in groups of 16, 16 and 8. Hash i is expected in bucket i, so
    // bucket i's entry at index 340 carries tag 1000 + i.
    ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &stream, 1u << 20, nullptr), ERROR_SUCCESS);
    // The header block plus 40 packed buckets with no gaps: 4096 + 163840 bytes.
    ASSERT_EQ(stream.Bytes.size(), 4096u + 40 * 4096);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const auto begin = stream.Bytes.begin() + 4096 + i * 4096;
        const BUCKET_ENTRY entry = EntryOf(std::vector<std::uint8_t>(begin, begin + 4096), 340);
        EXPECT_EQ(entry.Address, addresses[i]) << i;
        EXPECT_EQ(entry.Tag, 1000 + i);
    }
}

// The stream's second read would fail, so a refusal after it cannot pass
// for the check; the file is closed again each time.
TEST_F(FileDedupTest, ADumpWhoseDataLiesOutsideItIsRefusedBeforeAnyDataRead) {
    MemoryStream original;
    {
        const auto database = Create(2);
        ASSERT_NE(database, nullptr);
        ASSERT_EQ(database->MakeDump(&MemoryStream::Write, &original, 65536, nullptr), ERROR_SUCCESS);
    }
    // 0, 4095 and 4097 are not multiples of 4096; the two largest values make the offset plus the
    // data size overflow 64 bits.
    const std::uint64_t offsets[] = {0, 4095, 4097, 0xFFFFFFFFFFFFF000ull, 0xFFFFFFFFFFFFFFFFull};
    for (const std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        MemoryStream forged = ForgedDump(original, [&](DUMP_STRUCTURE& header) { header.DataOffset = offset; });
        forged.FailAtCall = 1;
        DWORD error = 0;
        EXPECT_EQ(Restore(forged, &error), nullptr);
        EXPECT_EQ(error, ERROR_INVALID_DATA);
        EXPECT_EQ(forged.Calls, 1) << "only the header block was read";
    }
    DWORD error = 0;
    // The untouched dump still restores into the same file.
    EXPECT_NE(Restore(original, &error), nullptr);
    EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST_F(FileDedupTest, OnlyFourKibibyteBucketsAreAccepted) {
    TraceCapture capture;
    DWORD error = 0;
    // 8192 fails CheckParameters before any file is created, and the log line names all three
    // values.
    EXPECT_EQ(Create(Info(2, 8192), &error), nullptr);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    bool named = false;
    for (const std::string& text : capture.Texts()) {
        named = named ||
                text.find("FullHashLengthInBytes [32] AddressSizeInBytes [6] BucketSize [8192]") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

TEST_F(FileDedupTest, ADirectoryPathIsRequired) {
    // 1100 characters plus ".hashdb" exceed the 1023-character limit, which gives
    // ERROR_GEN_FAILURE rather than ERROR_INVALID_PARAMETER.
    const std::wstring tooLong(1100, L'a');
    for (const wchar_t* path : {static_cast<const wchar_t*>(nullptr), L"", tooLong.c_str()}) {
        DEDUP_CREATE_INFO info = Info(2);
        info.DirectoryPath = path;
        DWORD error = 0;
        EXPECT_EQ(Create(info, &error), nullptr);
        EXPECT_EQ(error, path == tooLong.c_str() ? ERROR_GEN_FAILURE : ERROR_INVALID_PARAMETER);
    }
}

TEST_F(FileDedupTest, EveryCallAfterDestroyFails) {
    const auto database = Create(2);
    ASSERT_NE(database, nullptr);
    ASSERT_EQ(database->Destroy(), ERROR_SUCCESS);
    const Hash hash = MakeHash(1, 1);
    std::uint64_t address = 0;
    bool found = false;
    std::uint32_t count = 0;
    std::uint32_t bucketSize = 0;
    std::uint64_t buckets = 0;
    MemoryStream stream;
    // Both AddHash overloads, both bucket operations, MakeDump and Query give ERROR_GEN_FAILURE,
    // and a second Destroy succeeds. Neither the dump stream nor the address callback is ever
    // called.
    EXPECT_EQ(database->AddHash(hash.data(), &address, &found, nullptr, nullptr), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->AddHash(hash.data(), &found, 5, nullptr, nullptr), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->IncrementHashInBucket(1, 5), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->RemoveHashFromBucket(1, 5, &count), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->MakeDump(&MemoryStream::Write, &stream, 4096, nullptr), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->Query(&bucketSize, &buckets), ERROR_GEN_FAILURE);
    EXPECT_EQ(database->Destroy(), ERROR_SUCCESS);
    EXPECT_EQ(stream.Calls, 0);
    EXPECT_EQ(m_Core.NewAddressCalls(), 0);
}

TEST_F(FileDedupTest, AFailingBucketSaveIsPassedBack) {
    const auto database = Create(2);
    ASSERT_NE(database, nullptr);
    std::uint64_t address = 0;
    std::uint32_t bucket = 0xA5A5A5A5;
    DWORD error = ERROR_SUCCESS;
    {
        // The write of bucket 1 at 1056768 goes past the 8192-byte limit and fails.
        const tn_test::FileSizeLimit limit(8192);  // bucket 1 lies beyond it
        error = Add(*database, MakeHash(1, 7), &address, &bucket);
    }
    EXPECT_NE(error, ERROR_SUCCESS);
    // The failed save leaves the bucket output as it was before the call and bucket 1 in the file
    // empty, although one address had already been requested.
    EXPECT_EQ(bucket, 0xA5A5A5A5u);
    EXPECT_EQ(m_Core.NewAddressCalls(), 1);
    EXPECT_EQ(ReadFile(4096 + kStride, 4096), std::vector<std::uint8_t>(4096, 0));
}

TEST_F(FileDedupTest, AnUnreadableBucketGivesInvalidData) {
    const auto database = Create(2);
    ASSERT_NE(database, nullptr);
    // Cutting the file at bucket 1's offset makes its read return 0 of 4096 bytes. ReadExactly's
    // ERROR_READ_FAULT reaches the caller as ERROR_INVALID_DATA for all three operations, and no
    // address is requested.
    std::filesystem::resize_file(FilePath(), 4096 + kStride);  // bucket 1 is cut off
    std::uint64_t address = 0;
    std::uint32_t count = 0;
    EXPECT_EQ(Add(*database, MakeHash(1, 7), &address, nullptr), ERROR_INVALID_DATA);
    EXPECT_EQ(database->IncrementHashInBucket(1, 5), ERROR_INVALID_DATA);
    EXPECT_EQ(database->RemoveHashFromBucket(1, 5, &count), ERROR_INVALID_DATA);
    EXPECT_EQ(m_Core.NewAddressCalls(), 0);
}

}  // namespace
}  // namespace CTarnixCoreOld
