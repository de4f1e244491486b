// The hash database's store: bucket rule, page header image, the dump writer
// and reader over a real page space, and opening (new or restored, RAM or
// file-based).
#include "engine/core/open/hashdb_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/core/format/log_state.h"
#include "engine/maps/dedup_test_support.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/environment_test_support.h"
#include "engine/platform/path_helpers.h"
#include "engine/space/space_segmented_test_support.h"
#include "engine/space/space_stub_test_support.h"

namespace CTarnixCoreOld {
namespace {

// The log writer's part at close, here straight into the space: each dump
// page written whole at its index.
class SpaceDumpTarget final : public CTarnixHashDBDumpTarget {
public:
    explicit SpaceDumpTarget(CTarnixSpace* space) : m_pSpace(space) {}
    // Hands each page straight to the space at its index, so a test can read back exactly the
    // bytes the writer produced.
    DWORD WriteDumpPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t length) override {
        return m_pSpace->WritePage(page, bytes, length, 0, 0);
    }

private:
    // Not owned: the space must outlive the target.
    CTarnixSpace* m_pSpace;
};

using dedup_test::FakeCore;
using dedup_test::Hash;

// The header block in front of each dump page; Pages() and HeaderImage() use it as BlockSize, so
// kBytesPerPage is the dump bytes one test page carries.
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kBytesPerPage = kTestPageSize - kBlock;  // S
// Every byte differs, so a device id stored at a wrong offset or in the wrong byte order shows in
// the image checks.
constexpr std::uint64_t kDeviceId = 0x1122334455667788ull;
constexpr std::uint64_t kDumpTimestamp = 4242;

TEST(HashDBGeometry, SmallestBucketSizeWhoseCountStaysBelowTheLimit) {
    struct Case {
        std::uint64_t blocks;
        std::uint32_t bucketSize;  // 0: refused
        std::uint64_t buckets;
    };
    // A 4096-byte bucket holds 4096 / 12 = 341 entries: 340 blocks give 340 / 341 + 1 = 1 bucket,
    // 341 give 2. At 1464583847254 blocks 4096 would need 4294967295 buckets, which the rule
    // refuses, so the size doubles to 8192 (682 entries): 1464583847254 / 682 + 1 = 2147483648.
    const Case cases[] = {
        {0, 4096, 1},
        {340, 4096, 1},
        {341, 4096, 2},
        {1464583847253ull, 4096, 4294967294ull},  // the largest LU of 4096-byte buckets
        {1464583847254ull, 8192, 2147483648ull},
        {2929167694507ull, 8192, 4294967294ull},
        {2929167694508ull, 16384, 2145910399ull},  // 16384 / 12 is not a whole number
        {768614333183339179ull, 0x80000000u, 4294967294ull},  // the largest any u32 bucket size takes
        {768614333183339180ull, 0, 0},
        {UINT64_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        // Prefilled with 7 so a refused case can show that *out was left untouched.
        TN_HASHDB_GEOMETRY geometry{7, 7};
        const DWORD error = TnHashDBGeometry(c.blocks, &geometry);
        if (c.bucketSize == 0) {
            EXPECT_EQ(error, ERROR_INVALID_PARAMETER) << c.blocks;
            EXPECT_EQ(geometry.BucketSize, 7u) << c.blocks;
            continue;
        }
        ASSERT_EQ(error, ERROR_SUCCESS) << c.blocks;
        EXPECT_EQ(geometry.BucketSize, c.bucketSize) << c.blocks;
        EXPECT_EQ(geometry.NumberOfBuckets, c.buckets) << c.blocks;
    }
}

// A rebuilt database keeps the rule's bucket count for the LU 0 of now and
// grows its buckets only where one must hold more shared blocks than 341.
TEST(HashDBGeometry, ARebuiltDatabaseHoldsEverySharedBlockInItsEntrysBucket) {
    struct Case {
        const char* name;
        std::uint64_t blocks;
        std::vector<std::uint32_t> buckets;  // one per shared block
        DWORD error;
        std::uint32_t bucketSize;
        std::uint64_t numberOfBuckets;
    };
    // 341 shared blocks in bucket 3: exactly what a 4096-byte bucket holds.
    const std::vector<std::uint32_t> full(341, 3);
    std::vector<std::uint32_t> over = full;
    // 342 in one bucket is one too many for 4096 bytes, so the bucket size doubles to 8192 (682
    // entries).
    over.push_back(3);
    std::vector<std::uint32_t> mixed = over;
    mixed.insert(mixed.end(), 700, 0);  // 682 fit 8192-byte buckets, 700 need 16384
    // 30000 blocks give 30000 / 341 + 1 = 88 buckets (341 * 87 = 29667), so index 87 is the last
    // bucket and 88 lies beyond it; refused cases expect the zero geometry left untouched.
    const Case cases[] = {
        {"none", 30000, {}, ERROR_SUCCESS, 4096, 88},
        {"a bucket just full", 30000, full, ERROR_SUCCESS, 4096, 88},
        {"one more", 30000, over, ERROR_SUCCESS, 8192, 88},
        {"the fullest decides", 30000, mixed, ERROR_SUCCESS, 16384, 88},
        {"the last bucket", 30000, {87}, ERROR_SUCCESS, 4096, 88},
        {"beyond the buckets", 30000, {88}, ERROR_INVALID_DATA, 0, 0},
        {"no size fits the LU", UINT64_MAX, {0}, ERROR_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        // Copied, because the function sorts the vector it is given.
        std::vector<std::uint32_t> buckets = c.buckets;
        TN_HASHDB_GEOMETRY geometry{};
        EXPECT_EQ(TnRebuiltHashDBGeometry(c.blocks, &buckets, &geometry), c.error) << c.name;
        EXPECT_EQ(geometry.BucketSize, c.bucketSize) << c.name;
        EXPECT_EQ(geometry.NumberOfBuckets, c.numberOfBuckets) << c.name;
    }
}

TEST(HashDBPageHeader, ImageCarriesTheDumpsFieldsAndTheLogState) {
    CTarnixCoreLogState log;
    log.State.FirstPageIndex = 2;
    log.State.LastDataPage = 77;
    log.State.HashDBTimestamp = 31;
    // Filled with 0xEE so the loop below proves the builder zeroes every byte past the fields.
    std::vector<std::uint8_t> image(kBlock, 0xEE);
    // Prev 40 and Next 50 differ so a swap would show: Next is stored at 41, before Prev at 45.
    const TN_HASHDB_PAGE_HEADER values{kDeviceId, kDumpTimestamp, 40, 50, 9};
    ASSERT_EQ(TnBuildHashDBPageHeader(values, log, image.data(), kBlock), ERROR_SUCCESS);

    const std::uint8_t* p = image.data();
    EXPECT_EQ(std::memcmp(p, "TnHashDB", 8), 0);
    EXPECT_EQ(TnLoadLe32(p + 8), 5u);     // version
    EXPECT_EQ(TnLoadLe32(p + 12), 173u);  // header length
    EXPECT_EQ(TnLoadLe64(p + 16), kDeviceId);
    // The stored CRC must equal TnPageHeaderCrc of the finished image.
    EXPECT_EQ(TnLoadLe32(p + 24), TnPageHeaderCrc(p));
    EXPECT_EQ(p[28], 5u);  // type
    EXPECT_EQ(TnLoadLe64(p + 29), kDumpTimestamp);
    EXPECT_EQ(TnLoadLe32(p + 41), 50u);  // Next
    EXPECT_EQ(TnLoadLe32(p + 45), 40u);  // Prev
    EXPECT_EQ(TnLoadLe32(p + 49), 2u);   // log state: first page
    EXPECT_EQ(TnLoadLe32(p + 93), 77u);  // log state: last data page
    EXPECT_EQ(TnLoadLe64(p + 153), 31u);
    EXPECT_EQ(TnLoadLe32(p + 193), 9u);  // pages of the dump
    // Past the fields, which end with N's four bytes at 193, every byte must be zero.
    for (std::uint32_t i = TN_HASHDB_PAGE_HEADER_BYTES; i < kBlock; ++i) {
        ASSERT_EQ(p[i], 0u) << i;
    }

    // One byte short of the fields is refused, even though the buffer itself is larger.
    EXPECT_EQ(TnBuildHashDBPageHeader(values, log, image.data(), TN_HASHDB_PAGE_HEADER_BYTES - 1),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TnBuildHashDBPageHeader(values, log, nullptr, kBlock), ERROR_INVALID_ADDRESS);
}

// A page space of 256 KiB pages in a scratch directory, and a
// configuration that names no hash-database directory (RAM database).
class HashDBStoreTest : public ::testing::Test {
protected:
    // Each test gets a space of kSegments segments in its own scratch directory, marked ready
    // before any test reserves pages.
    void SetUp() override {
        TN_SPACE_PARAMETERS params = NewSpaceParameters(m_Dir.Path(), kSegments);
        ASSERT_EQ(MakeSpace(&params, &m_Space), ERROR_SUCCESS);
        m_Space->SetReady();
    }

    // BlockSize is kBlock, so BytesPerPage() of the result is kBytesPerPage.
    TN_HASHDB_DUMP_PAGES Pages(std::uint32_t first, std::uint32_t count) const {
        return TN_HASHDB_DUMP_PAGES{first, count, kTestPageSize, kBlock};
    }

    // Prev 1 and Next 0 matter to no test; device id, time stamp and N are what the reader
    // compares, so a reader set up with kDeviceId and kDumpTimestamp accepts this image only when
    // pageCount equals its own N.
    std::vector<std::uint8_t> HeaderImage(std::uint32_t pageCount, std::uint64_t timestamp = kDumpTimestamp) const {
        std::vector<std::uint8_t> image(kBlock);
        const TN_HASHDB_PAGE_HEADER values{kDeviceId, timestamp, 1, 0, pageCount};
        EXPECT_EQ(TnBuildHashDBPageHeader(values, m_Log, image.data(), kBlock), ERROR_SUCCESS);
        return image;
    }

    // Both callbacks reach m_Core; the prefix's last component, devA, names the file when a
    // directory is configured.
    TN_HASHDB_OPEN_PARAMETERS OpenParameters(std::uint64_t luBlocks) {
        TN_HASHDB_OPEN_PARAMETERS p;
        p.GetNewAddress = &FakeCore::GetNewAddress;
        p.GetNewAddressContext = &m_Core;
        p.CheckFullHash = &FakeCore::CheckFullHash;
        p.CheckFullHashContext = &m_Core;
        p.DevicePrefix = L"/devices/devA";
        p.LUSizeInBlocks = luBlocks;
        return p;
    }
    // DeviceId and DumpTimestamp match HeaderImage's defaults, so pages written by Dump pass the
    // restore's header checks.
    TN_HASHDB_OPEN_PARAMETERS RestoreParameters(std::uint64_t luBlocks, const TN_HASHDB_DUMP_PAGES& pages) {
        TN_HASHDB_OPEN_PARAMETERS p = OpenParameters(luBlocks);
        p.Reader = m_Space.get();
        p.Pages = pages;
        p.DeviceId = kDeviceId;
        p.DumpTimestamp = kDumpTimestamp;
        return p;
    }

    // Dumps `database` into freshly reserved pages; their location.
    TN_HASHDB_DUMP_PAGES Dump(DeduplicationDB* database) {
        // GetDumpSize rounded up to whole pages of S bytes: a dump of exactly S bytes takes one
        // page, S + 1 takes two.
        const std::uint64_t count = TnHashDBDumpPageCount(database->GetDumpSize(), kBytesPerPage);
        const TN_HASHDB_DUMP_PAGES pages = Pages(ReservePages(m_Space.get(), static_cast<std::uint32_t>(count)),
                                                 static_cast<std::uint32_t>(count));
        SpaceDumpTarget target(m_Space.get());
        CTarnixHashDBDumpWriter writer;
        // The image is a temporary, which Create copies before it goes away.
        EXPECT_EQ(writer.Create(&target, pages, HeaderImage(pages.PageCount).data()), ERROR_SUCCESS);
        std::uint32_t status = 0;
        // The piece limit is S, so a piece that starts in one page ends at the latest in the next,
        // as the writer requires.
        EXPECT_EQ(database->MakeDump(&CTarnixHashDBDumpWriter::Write, &writer, writer.BytesPerPage(), &status),
                  ERROR_SUCCESS);
        EXPECT_EQ(writer.Finish(), ERROR_SUCCESS);
        // Every reserved page must have been written, the last one by Finish.
        EXPECT_EQ(writer.PagesWritten(), pages.PageCount);
        return pages;
    }

    // Adds hash i (i % 3) + 1 times; remembers each hash's address.
    void Fill(DeduplicationDB* database, std::uint32_t hashes) {
        for (std::uint32_t i = 0; i < hashes; ++i) {
            m_Hashes.push_back(dedup_test::MakeHash(i * 2654435761u, i ^ 0xABCDEFu, i));
            // Points the fake core at the hash being added for the length of its AddHash calls.
            FakeCore::t_CurrentHash = &m_Hashes.back();
            std::uint64_t address = 0;
            // The first add finds nothing; each repeat finds the hash and raises its count, so
            // hash i ends with count i % 3 + 1 (1, 2, 3, 1, ...).
            for (std::uint32_t k = 0; k <= i % 3; ++k) {
                bool found = false;
                ASSERT_EQ(database->AddHash(m_Hashes.back().data(), &address, &found, nullptr, nullptr),
                          ERROR_SUCCESS);
                ASSERT_EQ(found, k != 0);
            }
            // Repeats report the hash's existing address, which ExpectSameContents expects back
            // after a restore.
            m_Addresses.push_back(address);
        }
        FakeCore::t_CurrentHash = nullptr;
    }

    // Every hash is known at its address with its count, and an unknown
    // hash is not.
    void ExpectSameContents(DeduplicationDB* database) {
        for (std::size_t i = 0; i < m_Hashes.size(); ++i) {
            FakeCore::t_CurrentHash = &m_Hashes[i];
            std::uint64_t address = 0;
            bool found = false;
            std::uint32_t bucket = 0;
            // Adding a known hash raises its count by one; removing it from the returned bucket
            // takes that off again, so count reports the stored i % 3 + 1 and the database ends as
            // it began.
            ASSERT_EQ(database->AddHash(m_Hashes[i].data(), &address, &found, &bucket, nullptr), ERROR_SUCCESS);
            ASSERT_TRUE(found) << i;
            ASSERT_EQ(address, m_Addresses[i]) << i;
            std::uint32_t count = 0;
            ASSERT_EQ(database->RemoveHashFromBucket(bucket, address, &count), ERROR_SUCCESS);
            ASSERT_EQ(count, i % 3 + 1) << i;
        }
        const Hash unknown = dedup_test::MakeHash(12345, 67890, 0xFFFF);
        FakeCore::t_CurrentHash = &unknown;
        std::uint64_t address = 0;
        // Started true so the check sees AddHash clear it.
        bool found = true;
        ASSERT_EQ(database->AddHash(unknown.data(), &address, &found, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_FALSE(found);
        FakeCore::t_CurrentHash = nullptr;
    }

    static constexpr std::uint32_t kSegments = 8;  // 32 pages

    tn_test::ScratchDir m_Dir;
    // Declared after m_Dir, whose path it uses, since members are built in declaration order. The
    // named file is never written, and a missing configuration file means no directory, so tests
    // open RAM databases unless they override this.
    tn_test::ScopedEnvironment m_Config{Helpers::TN_HASHDB_CONFIG_ENVIRONMENT, m_Dir.File("absent.cfg")};
    SpacePtr m_Space;
    // A default log state, copied into every header image HeaderImage builds.
    CTarnixCoreLogState m_Log;
    FakeCore m_Core;
    std::vector<Hash> m_Hashes;
    std::vector<std::uint64_t> m_Addresses;
};

TEST_F(HashDBStoreTest, RamDatabaseSurvivesADumpOverSeveralPages) {
    // 100000 / 341 + 1 = 294, since 341 * 293 = 99913.
    constexpr std::uint64_t kLuBlocks = 100000;  // 294 buckets of 4096 bytes
    TnHashDBPointer original;
    ASSERT_EQ(TnOpenHashDB(OpenParameters(kLuBlocks), &original), ERROR_SUCCESS);
    ASSERT_NE(original, nullptr);
    // A RAM database carries no path in its deleter.
    EXPECT_EQ(original.get_deleter().Path(), nullptr);
    std::uint32_t bucketSize = 0;
    std::uint64_t buckets = 0;
    ASSERT_EQ(original->Query(&bucketSize, &buckets), ERROR_SUCCESS);
    EXPECT_EQ(bucketSize, 4096u);
    EXPECT_EQ(buckets, 294u);
    Fill(original.get(), 3000);

    const TN_HASHDB_DUMP_PAGES pages = Dump(original.get());
    // Guards that the dump crosses at least one page boundary.
    ASSERT_GT(pages.PageCount, 1u);
    // Releases the original first, so the restored database is built from the dump pages alone.
    original.reset();

    TnHashDBPointer restored;
    // 99 is no code the open returns here, so the check shows that TnOpenHashDB set it.
    DWORD readStatus = 99;
    ASSERT_EQ(TnOpenHashDB(RestoreParameters(kLuBlocks, pages), &restored, &readStatus), ERROR_SUCCESS);
    EXPECT_EQ(readStatus, ERROR_SUCCESS);
    ASSERT_EQ(restored->Query(&bucketSize, &buckets), ERROR_SUCCESS);
    // A restore takes the dump's geometry; with the same LU size that is the rule's 294.
    EXPECT_EQ(buckets, 294u);
    ExpectSameContents(restored.get());
}

TEST_F(HashDBStoreTest, FileDatabaseWhoseDumpFillsExactlyOnePage) {
    // 62 buckets: a dump of the header block and 62 buckets is exactly S.
    constexpr std::uint64_t kLuBlocks = 61 * 341;
    const std::string directory = m_Dir.File("hashdb");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    tn_test::ScopedEnvironment config(Helpers::TN_HASHDB_CONFIG_ENVIRONMENT,
                                      m_Dir.WriteFile("hashdb.cfg", directory + "\n"));

    TnHashDBPointer original;
    // The scoped environment above, later than the fixture's, points at a file whose first line is
    // the directory, so this open makes a file database.
    ASSERT_EQ(TnOpenHashDB(OpenParameters(kLuBlocks), &original), ERROR_SUCCESS);
    ASSERT_NE(original.get_deleter().Path(), nullptr);
    EXPECT_EQ(compat::WideToUtf8(original.get_deleter().Path()), directory + "/devA");
    const std::string file = directory + "/devA.hashdb";
    // The database file is the deleter's path with .hashdb appended.
    ASSERT_EQ(::access(file.c_str(), F_OK), 0);
    // 61 * 341 blocks give 61 + 1 = 62 buckets, and the header block plus 62 buckets of 4096 bytes
    // is 63 * 4096 bytes, which must equal S here.
    ASSERT_EQ(original->GetDumpSize(), kBytesPerPage);
    Fill(original.get(), 500);

    const TN_HASHDB_DUMP_PAGES pages = Dump(original.get());
    // Exactly S bytes round up to one page: Finish writes a page that is completely full.
    EXPECT_EQ(pages.PageCount, 1u);
    original.reset();
    // The file's old buckets are gone: only the dump can bring them back.
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);

    TnHashDBPointer restored;
    // The file is empty now, so every hash found afterwards came from the dump page.
    ASSERT_EQ(TnOpenHashDB(RestoreParameters(kLuBlocks, pages), &restored), ERROR_SUCCESS);
    ExpectSameContents(restored.get());
}

TEST_F(HashDBStoreTest, ConfigurationChoosesRamOrAFileUnderItsDirectory) {
    const std::string directory = m_Dir.File("db");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    struct Case {
        const char* content;  // null: no configuration file
        const wchar_t* prefix;
        DWORD result;
        std::string path;  // empty: the RAM database
    };
    // An empty content string stands for the directory's path written as the file. Only no file,
    // or a whitespace-only first line, gives RAM; the /ignored line after the blank one does not
    // make a file database.
    const Case cases[] = {
        {nullptr, L"/devices/devA", ERROR_SUCCESS, ""},
        {"\n", L"/devices/devA", ERROR_SUCCESS, ""},
        {"  \t\r\n/ignored\n", L"/devices/devA", ERROR_SUCCESS, ""},
        {"", L"/devices/devA", ERROR_SUCCESS, directory + "/devA"},  // content: the directory
        {"", L"devB", ERROR_SUCCESS, directory + "/devB"},           // a prefix that is only a name
        {"", L"/devices/", ERROR_INVALID_PARAMETER, ""},             // no name to give the file
    };
    for (const Case& c : cases) {
        // Each case starts without the file, then writes its own content or, for null, leaves
        // none.
        const std::string config = m_Dir.File("choice.cfg");
        ::unlink(config.c_str());
        if (c.content != nullptr) {
            m_Dir.WriteFile("choice.cfg", c.content[0] == '\0' ? directory + "\n" : std::string(c.content));
        }
        // Scoped to the iteration, so the variable is restored when the case ends.
        tn_test::ScopedEnvironment environment(Helpers::TN_HASHDB_CONFIG_ENVIRONMENT, config);
        TN_HASHDB_OPEN_PARAMETERS parameters = OpenParameters(1000);
        parameters.DevicePrefix = c.prefix;
        TnHashDBPointer database;
        // A prefix that ends in a slash has no last component to name the file, hence
        // ERROR_INVALID_PARAMETER.
        ASSERT_EQ(TnOpenHashDB(parameters, &database), c.result) << c.path;
        if (c.result != ERROR_SUCCESS) {
            // A failed open leaves the empty pointer empty.
            EXPECT_EQ(database, nullptr);
            continue;
        }
        ASSERT_NE(database, nullptr);
        if (c.path.empty()) {
            EXPECT_EQ(database.get_deleter().Path(), nullptr);
        } else {
            ASSERT_NE(database.get_deleter().Path(), nullptr);
            EXPECT_EQ(compat::WideToUtf8(database.get_deleter().Path()), c.path);
            // The file itself is the path plus .hashdb.
            EXPECT_EQ(::access((c.path + ".hashdb").c_str(), F_OK), 0) << c.path;
        }
    }

    // A configuration that cannot be read is not taken for "no directory".
    tn_test::ScopedEnvironment environment(Helpers::TN_HASHDB_CONFIG_ENVIRONMENT,
                                           m_Dir.WriteFile("long.cfg", std::string(5000, 'x')));
    TnHashDBPointer database;
    // A 5000-character first line makes the configuration reader fail with
    // ERROR_FILENAME_EXCED_RANGE, which the open returns instead of falling back to RAM.
    EXPECT_EQ(TnOpenHashDB(OpenParameters(1000), &database), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(database, nullptr);
}

TEST_F(HashDBStoreTest, AFailedOpenLeavesThePointerAlone) {
    TnHashDBPointer database;
    ASSERT_EQ(TnOpenHashDB(OpenParameters(1000), &database), ERROR_SUCCESS);
    // Kept so the failed opens below can be shown neither to replace nor to release it.
    DeduplicationDB* const before = database.get();

    // No u32 bucket size keeps UINT64_MAX blocks below the bucket limit.
    EXPECT_EQ(TnOpenHashDB(OpenParameters(UINT64_MAX), &database), ERROR_INVALID_PARAMETER);
    // A dump page that was never written.
    const std::uint32_t unwritten = ReservePages(m_Space.get(), 1);
    // The reserved page carries no dump header, so the restore fails; which code is not pinned
    // here.
    EXPECT_NE(TnOpenHashDB(RestoreParameters(1000, Pages(unwritten, 1)), &database), ERROR_SUCCESS);
    EXPECT_EQ(database.get(), before);
}

// A stream whose bytes differ from their neighbours and from page to page.
std::vector<std::uint8_t> StreamPattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 131 alone repeats every 256 bytes; adding i / 251 shifts that cycle every 251 bytes,
        // so pages and pieces at different offsets carry different bytes and a misplaced copy
        // shows.
        bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    }
    return bytes;
}

TEST_F(HashDBStoreTest, PiecesCrossingPageBoundariesLandAfterEachPagesHeader) {
    const std::uint32_t first = ReservePages(m_Space.get(), 3);
    const TN_HASHDB_DUMP_PAGES pages = Pages(first, 3);
    const std::vector<std::uint8_t> image = HeaderImage(3);
    // Two full pages of S bytes and 1000 bytes in the third.
    const std::vector<std::uint8_t> stream = StreamPattern(2 * kBytesPerPage + 1000);

    SpaceDumpTarget target(m_Space.get());
    CTarnixHashDBDumpWriter writer;
    ASSERT_EQ(writer.Create(&target, pages, image.data()), ERROR_SUCCESS);
    // 10007-byte pieces do not divide S, so some pieces start in one page and end in the next.
    for (std::size_t at = 0; at < stream.size(); at += 10007) {
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(10007, stream.size() - at));
        ASSERT_EQ(CTarnixHashDBDumpWriter::Write(&writer, at, stream.data() + at, size), ERROR_SUCCESS) << at;
    }
    // The third page stays in the writer's buffer until Finish.
    EXPECT_EQ(writer.PagesWritten(), 2u);
    ASSERT_EQ(writer.Finish(), ERROR_SUCCESS);
    EXPECT_EQ(writer.PagesWritten(), 3u);

    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::vector<std::uint8_t> page = ReadWholePage(m_Space.get(), first + i);
        // Every page begins with the same header image.
        ASSERT_EQ(std::memcmp(page.data(), image.data(), kBlock), 0) << i;
        const std::size_t from = std::size_t{i} * kBytesPerPage;
        // S bytes for each of the first two pages, 1000 for the last.
        const std::size_t bytes = std::min<std::size_t>(kBytesPerPage, stream.size() - from);
        ASSERT_EQ(std::memcmp(page.data() + kBlock, stream.data() + from, bytes), 0) << i;
        // The last page's tail is zero, not what the page before held there.
        for (std::size_t b = kBlock + bytes; b < kTestPageSize; ++b) {
            ASSERT_EQ(page[b], 0u) << i << " " << b;
        }
    }

    CTarnixHashDBDumpReader reader;
    ASSERT_EQ(reader.Initialize(m_Space.get(), pages, kDeviceId, kDumpTimestamp), ERROR_SUCCESS);
    // 0xCC so any byte the reader leaves out shows as a mismatch.
    std::vector<std::uint8_t> back(stream.size(), 0xCC);
    // 7919-byte pieces cross page boundaries at other offsets than the writes did.
    for (std::size_t at = 0; at < back.size(); at += 7919) {
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(7919, back.size() - at));
        ASSERT_EQ(CTarnixHashDBDumpReader::Read(&reader, at, back.data() + at, size), ERROR_SUCCESS) << at;
    }
    EXPECT_EQ(back, stream);
}

TEST_F(HashDBStoreTest, WriterRefusesPiecesOutsideItsPagesOrOutOfOrder) {
    const std::uint32_t first = ReservePages(m_Space.get(), 3);
    // Reserved with the dump's pages but outside the N = 2 the writer is given; its marks must
    // survive every refused piece.
    const std::uint32_t sentinel = first + 2;  // reserved, but not the dump's
    const std::vector<std::uint8_t> marks(kTestPageSize, 0x5A);
    ASSERT_EQ(m_Space->WritePage(sentinel, marks.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);

    SpaceDumpTarget target(m_Space.get());
    CTarnixHashDBDumpWriter writer;
    EXPECT_EQ(writer.WriteAt(0, marks.data(), 10), ERROR_INVALID_STATE);  // not created
    ASSERT_EQ(writer.Create(&target, Pages(first, 2), HeaderImage(2).data()), ERROR_SUCCESS);
    // No page holds data yet, so there is nothing to finish.
    EXPECT_EQ(writer.Finish(), ERROR_INVALID_STATE);  // nothing to finish

    // With no page filled yet, the first piece must start in page F.
    EXPECT_EQ(writer.WriteAt(kBytesPerPage, marks.data(), 10), ERROR_INVALID_PARAMETER);  // must start at page F
    ASSERT_EQ(writer.WriteAt(0, marks.data(), 10), ERROR_SUCCESS);
    struct Case {
        std::uint64_t offset;
        std::uint32_t size;
    };
    // Each refused piece either reaches page F + 2, beyond N = 2, or has an offset so large that
    // its page index cannot be F or F + 1.
    const Case refused[] = {
        {2 * kBytesPerPage, 1},           // page F + 2
        {2 * kBytesPerPage - 10, 20},     // ends in page F + 2
        {UINT64_MAX - 5, 10},             // wraps
        {UINT64_MAX / kBytesPerPage * kBytesPerPage, 1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(writer.WriteAt(c.offset, marks.data(), c.size), ERROR_INVALID_PARAMETER) << c.offset;
    }
    EXPECT_EQ(writer.WriteAt(0, nullptr, 10), ERROR_INVALID_ADDRESS);
    // The refused pieces wrote nothing; page F is still only in the buffer.
    EXPECT_EQ(writer.PagesWritten(), 0u);

    // A piece in the page after the current one writes page F first.
    ASSERT_EQ(writer.WriteAt(kBytesPerPage, marks.data(), 10), ERROR_SUCCESS);  // page F is written
    EXPECT_EQ(writer.PagesWritten(), 1u);
    // Page F is on disk: going back to it would write it again, half empty.
    EXPECT_EQ(writer.WriteAt(5, marks.data(), 10), ERROR_INVALID_PARAMETER);
    // Finish writes page F + 1 with its 10 bytes; after it, both Finish and WriteAt answer
    // ERROR_INVALID_STATE.
    ASSERT_EQ(writer.Finish(), ERROR_SUCCESS);
    EXPECT_EQ(writer.Finish(), ERROR_INVALID_STATE);
    EXPECT_EQ(writer.WriteAt(kBytesPerPage, marks.data(), 10), ERROR_INVALID_STATE);
    EXPECT_EQ(writer.PagesWritten(), 2u);

    // No refused piece reached the page outside the dump.
    EXPECT_EQ(ReadWholePage(m_Space.get(), sentinel), marks);
}

// A space whose page writes fail from the `failAt`-th on (0-based).
class FailingSpace final : public CTarnixSpaceStub {
public:
    explicit FailingSpace(int failAt) : m_FailAt(failAt) {}
    DWORD WritePage(std::uint32_t, const void*, std::uint32_t, std::uint32_t, std::uint32_t) override {
        // Counts every attempt, failed ones too, so Writes() shows whether the writer kept trying
        // after the failure.
        return m_Writes++ >= m_FailAt ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
    }
    int Writes() const { return m_Writes; }

private:
    int m_FailAt;
    int m_Writes = 0;
};

TEST_F(HashDBStoreTest, AFailedPageWriteEndsTheDump) {
    // Write 0 succeeds; write 1 and every later one fail.
    FailingSpace space(1);
    SpaceDumpTarget target(&space);
    CTarnixHashDBDumpWriter writer;
    ASSERT_EQ(writer.Create(&target, Pages(10, 4), HeaderImage(4).data()), ERROR_SUCCESS);
    const std::vector<std::uint8_t> stream = StreamPattern(3 * kBytesPerPage);
    // S + 1 bytes fill page F and one byte of F + 1; moving on writes F, the one successful write.
    EXPECT_EQ(writer.WriteAt(0, stream.data(), kBytesPerPage + 1), ERROR_SUCCESS);
    // Ends one byte into F + 2, so F + 1 is written and fails: the second attempt.
    EXPECT_EQ(writer.WriteAt(kBytesPerPage + 1, stream.data(), kBytesPerPage), ERROR_WRITE_FAULT);
    EXPECT_EQ(space.Writes(), 2);
    // Nothing more reaches the pages, and the dump cannot be completed.
    EXPECT_EQ(writer.WriteAt(2 * kBytesPerPage + 1, stream.data(), 10), ERROR_WRITE_FAULT);
    // Finish returns the kept failure without another attempt, so the count stays at two.
    EXPECT_EQ(writer.Finish(), ERROR_WRITE_FAULT);
    EXPECT_EQ(space.Writes(), 2);
    EXPECT_EQ(writer.PagesWritten(), 1u);
}

// Reads pages from a map of whole pages; pages it lacks fail.
class PageMapReader final : public CTarnixPageReader {
public:
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t) override {
        const auto found = Pages.find(page);
        if (found == Pages.end()) {
            // The read-failure case below expects the reader to return this code as it is.
            return ERROR_READ_FAULT;
        }
        // A size of 0 reads the whole buffer from offsetInPage.
        const std::uint32_t length = size == 0 ? bufferSize : size;
        std::memcpy(buffer, found->second.data() + offsetInPage, length);
        return ERROR_SUCCESS;
    }
    std::map<std::uint32_t, std::vector<std::uint8_t>> Pages;
};

TEST_F(HashDBStoreTest, ReaderRefusesPagesThatAreNotTheDumps) {
    // Page 20 is good; page 21 is what each case puts there.
    const auto pageWith = [&](const std::vector<std::uint8_t>& image) {
        // The bytes after the header are 0x77, so only the header decides a case.
        std::vector<std::uint8_t> page(kTestPageSize, 0x77);
        std::memcpy(page.data(), image.data(), kBlock);
        return page;
    };
    std::vector<std::uint8_t> foreignDevice = HeaderImage(2);
    // The device id changed and the CRC recomputed, so only the device id comparison can refuse
    // this page.
    TnStoreLe64(foreignDevice.data() + TnPageHeader::kDeviceId, kDeviceId + 1);
    TnStoreLe32(foreignDevice.data() + TnPageHeader::kCrc, TnPageHeaderCrc(foreignDevice.data()));
    std::vector<std::uint8_t> badCrc = HeaderImage(2);
    // One CRC bit flipped while every field stays correct.
    badCrc[TnPageHeader::kCrc] ^= 1;
    std::vector<std::uint8_t> wrongType = HeaderImage(2);
    // Only the type byte changed; the CRC is left as built.
    wrongType[TnPageHeader::kType] = TN_PAGE_TYPE_VIRTUAL_MAP;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> page;  // empty: the page cannot be read
        DWORD result;
    };
    // Each case differs from the dump's own page in one respect: an all-zero page, a time stamp
    // one earlier, N = 3 instead of 2, or one of the edits above.
    const Case cases[] = {
        {"never written", std::vector<std::uint8_t>(kTestPageSize, 0), ERROR_INVALID_DATA},
        {"older dump", pageWith(HeaderImage(2, kDumpTimestamp - 1)), ERROR_INVALID_DATA},
        {"dump of another length", pageWith(HeaderImage(3)), ERROR_INVALID_DATA},
        {"other device", pageWith(foreignDevice), ERROR_INVALID_DATA},
        {"bad header CRC", pageWith(badCrc), ERROR_INVALID_DATA},
        {"other page type", pageWith(wrongType), ERROR_INVALID_DATA},
        {"read failure", {}, ERROR_READ_FAULT},
        {"the dump's own", pageWith(HeaderImage(2)), ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        PageMapReader pages;
        // Page 20 is always the dump's own, so any failure comes from page 21.
        pages.Pages[20] = pageWith(HeaderImage(2));
        if (!c.page.empty()) {
            pages.Pages[21] = c.page;
        }
        CTarnixHashDBDumpReader reader;
        ASSERT_EQ(reader.Initialize(&pages, Pages(20, 2), kDeviceId, kDumpTimestamp), ERROR_SUCCESS);
        std::vector<std::uint8_t> bytes(200);
        // The piece starts in page 20 and ends in page 21.
        EXPECT_EQ(reader.ReadAt(kBytesPerPage - 100, bytes.data(), 200), c.result) << c.name;
    }
}

TEST_F(HashDBStoreTest, ReaderOnARealSpaceFailsForAPageThatWasNotWritten) {
    const std::uint32_t first = ReservePages(m_Space.get(), 2);
    const TN_HASHDB_DUMP_PAGES pages = Pages(first, 2);
    SpaceDumpTarget target(m_Space.get());
    CTarnixHashDBDumpWriter writer;
    ASSERT_EQ(writer.Create(&target, pages, HeaderImage(2).data()), ERROR_SUCCESS);
    const std::vector<std::uint8_t> stream = StreamPattern(100);
    // Only page F is written, by Finish with its 100 bytes; page F + 1 stays reserved but
    // unwritten.
    ASSERT_EQ(writer.WriteAt(0, stream.data(), 100), ERROR_SUCCESS);
    ASSERT_EQ(writer.Finish(), ERROR_SUCCESS);

    CTarnixHashDBDumpReader reader;
    ASSERT_EQ(reader.Initialize(m_Space.get(), pages, kDeviceId, kDumpTimestamp), ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes(100);
    ASSERT_EQ(reader.ReadAt(0, bytes.data(), 100), ERROR_SUCCESS);
    EXPECT_EQ(bytes, stream);
    // Page F + 1 carries no header of this dump, so the reader refuses it.
    EXPECT_NE(reader.ReadAt(kBytesPerPage, bytes.data(), 100), ERROR_SUCCESS);
    // Past the dump's pages: the dump claims more than it has.
    EXPECT_EQ(reader.ReadAt(2 * kBytesPerPage, bytes.data(), 1), ERROR_INVALID_DATA);
    // An offset near 2^64 is refused as past the pages instead of wrapping into them.
    EXPECT_EQ(reader.ReadAt(UINT64_MAX - 5, bytes.data(), 10), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace CTarnixCoreOld
