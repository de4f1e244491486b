// The hash database rebuilt from the maps, over LU maps and a virtual map
// kept in memory and a database that only counts: every block gets the
// count of the LBAs that name it, in the bucket its virtual-map entry
// names whatever the LUs' sizes, and a shared block is never left
// uncounted (its first overwritten LBA would free it under the others).
#include "engine/core/open/hashdb_rebuild.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "engine/core/open/hashdb_store.h"
#include "engine/maps/snapshot_diff_container_test_support.h"
#include "engine/maps/vmap_entry.h"
#include "engine/maps/vmap_test_support.h"

namespace CTarnixCoreOld {
namespace {

using Tarnix::CTarnixSnapshotDiffContainer;

// Counts of blocks by bucket, then by VLBA.
using Counts = std::map<std::uint32_t, std::map<std::uint64_t, std::uint32_t>>;

// A database that counts what it is handed by address, in buckets of
// BucketSize / 12 entries, and has no room for the addresses in *Refused.
class CountingDatabase final : public DeduplicationDB {
public:
    CountingDatabase(const TN_HASHDB_GEOMETRY& geometry, const std::set<std::uint64_t>* refused)
        : m_Geometry(geometry), m_Refused(refused) {}

    DWORD AddAddress(std::uint32_t bucket, std::uint32_t, std::uint64_t address, std::uint16_t references,
                     bool* placed) override {
        if (bucket >= m_Geometry.NumberOfBuckets) {
            return ERROR_INVALID_PARAMETER;
        }
        const auto found = Counted.find(bucket);
        const bool room = found == Counted.end() || found->second.count(address) != 0 ||
                          found->second.size() < m_Geometry.BucketSize / TN_HASHDB_ENTRY_BYTES;
        *placed = room && m_Refused->count(address) == 0;
        if (*placed) {
            Counted[bucket][address] += references;
        }
        return ERROR_SUCCESS;
    }
    DWORD Query(std::uint32_t* bucketSize, std::uint64_t* numberOfBuckets) override {
        *bucketSize = m_Geometry.BucketSize;
        *numberOfBuckets = m_Geometry.NumberOfBuckets;
        return ERROR_SUCCESS;
    }

    // Nothing else is asked of a database while it is rebuilt.
    DWORD InitializeNewEx(std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD AddHash(const std::uint32_t*, bool*, std::uint64_t, std::uint32_t*, std::uint32_t*) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD AddHash(const std::uint32_t*, std::uint64_t*, bool*, std::uint32_t*, std::uint32_t*) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD IncrementHashInBucket(std::uint32_t, std::uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD RemoveHashFromBucket(std::uint32_t, std::uint64_t, std::uint32_t*) override { return ERROR_NOT_SUPPORTED; }
    std::uint64_t GetDumpSize() override { return 0; }
    DWORD MakeDump(DEDUP_DUMP_WRITE_FUNC, void*, std::uint32_t, std::uint32_t*) override { return ERROR_NOT_SUPPORTED; }
    DWORD InitializeFromDump(CREATE_PARAMETERS*) override { return ERROR_NOT_SUPPORTED; }
    DWORD Destroy() override { return ERROR_SUCCESS; }

    Counts Counted;

private:
    TN_HASHDB_GEOMETRY m_Geometry;
    const std::set<std::uint64_t>* m_Refused;
};

constexpr std::uint64_t kMapBlocks = 1024;  // the LBAs an LU's map holds, whatever the LU's size
constexpr std::uint64_t kVlbas = 1024;

// LUs whose maps and snapshots' maps name blocks of a virtual map; the
// block at VLBA v lies in page 100 + v. Hashes do not read: every block
// is counted under tag 0.
class HashDBRebuildTest : public Tarnix::testing::LuMapFixture {
protected:
    void SetUp() override {
        LuMapFixture::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, m_VMap.Create(16 * Tarnix::TN_VMAP_ENTRY_SIZE, kVlbas));
    }
    ~HashDBRebuildTest() override {
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();  // a map goes before the snapshots' maps it is a child of
        }
    }

    // LU `lun` of `blocks` blocks in use, with an empty map.
    void AddLU(std::uint32_t lun, std::uint64_t blocks) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        lu.InUse = true;
        lu.SizeInBlocks = blocks;
        lu.Map = Own(NewMap(kMapBlocks));
    }
    // A snapshot of LU `lun`: its map so far becomes the snapshot's, and
    // the LU maps on in a child of it.
    void TakeSnapshot(std::uint32_t lun) {
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        CTarnixSnapshotDiffContainer* child = Snapshot(lu.Map.get());
        lu.Snapshots.push_back(std::make_unique<TN_CORE_SNAPSHOT_DESCRIPTOR>());
        lu.Snapshots.back()->ReadOnlyMap = std::move(lu.Map);
        lu.Map = Own(child);
    }
    // LBA `lba` of LU `lun` maps the block at `vlba`, whose virtual-map entry names `bucket`.
    void MapBlock(std::uint32_t lun, std::uint64_t lba, std::uint64_t vlba, std::uint32_t bucket) {
        Write(m_LUs[lun].Map.get(), lba, vlba);
        ASSERT_EQ(ERROR_SUCCESS, m_VMap.Write(vlba, {static_cast<std::uint32_t>(100 + vlba), 1, 0}, bucket));
    }

    // Rebuilds into a database opened with `opened` (the bucket rule's for
    // LU 0 when not given), the maps flushed first as an open finds them.
    DWORD Rebuild(TN_HASHDB_GEOMETRY opened = {}) {
        if (opened.BucketSize == 0) {
            EXPECT_EQ(ERROR_SUCCESS, TnHashDBGeometry(m_LUs[0].SizeInBlocks, &opened));
        }
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            if (lu.Map) {
                Flush(lu.Map.get());
            }
        }
        m_Database.reset(new CountingDatabase(opened, &m_Refused));
        TN_HASHDB_REBUILD_SCOPE scope;
        scope.LUs = &m_LUs;
        scope.VirtualMap = &m_VMap.map;
        scope.HashReader = &m_Hashes;
        scope.Database = &m_Database;
        scope.Remake = [this](const TN_HASHDB_GEOMETRY& geometry) {
            ++m_Remakes;
            m_Database.reset(new CountingDatabase(geometry, &m_Refused));
            return static_cast<DWORD>(ERROR_SUCCESS);
        };
        scope.Progress = [](std::uint64_t, std::uint64_t) {};
        scope.Canceled = [this] { return m_Canceled; };
        return CTarnixHashDBRebuild(scope).Run();
    }

    CountingDatabase& Database() { return static_cast<CountingDatabase&>(*m_Database); }
    TN_HASHDB_GEOMETRY DatabaseGeometry() {
        TN_HASHDB_GEOMETRY geometry;
        EXPECT_EQ(ERROR_SUCCESS, m_Database->Query(&geometry.BucketSize, &geometry.NumberOfBuckets));
        return geometry;
    }

    TN_CORE_LU_TABLE m_LUs;
    Tarnix::VmapFixture m_VMap;
    CTarnixCachedHashReader m_Hashes;  // never bound: no hash reads
    TnHashDBPointer m_Database;
    std::set<std::uint64_t> m_Refused;
    int m_Remakes = 0;
    bool m_Canceled = false;

private:
    // Takes `map` over from the fixture's own maps.
    std::unique_ptr<CTarnixSnapshotDiffContainer> Own(CTarnixSnapshotDiffContainer* map) {
        for (std::unique_ptr<CTarnixSnapshotDiffContainer>& owned : maps) {
            if (owned.get() == map) {
                return std::move(owned);
            }
        }
        ADD_FAILURE() << "a map the fixture did not make";
        return nullptr;
    }
};

TEST_F(HashDBRebuildTest, EveryBlockIsCountedByTheOwnEntriesOfTheMapsThatNameIt) {
    AddLU(0, kMapBlocks);
    AddLU(1, kMapBlocks);
    MapBlock(0, 0, 1, 0);
    MapBlock(0, 1, 1, 0);  // two LBAs of one LU
    MapBlock(0, 2, 2, 1);
    MapBlock(1, 0, 2, 1);  // LBAs of two LUs
    MapBlock(0, 3, 3, 1);  // the LU after the snapshot inherits it: the snapshot's reference alone
    MapBlock(0, 4, 4, 0);
    MapBlock(0, 6, 5, 0);
    MapBlock(1, 1, 7, 0);
    MapBlock(1, 2, 9, 1);
    MapBlock(1, 2, 7, 0);  // 9 is no longer named by any map
    TakeSnapshot(0);
    MapBlock(0, 5, 4, 0);  // the snapshot's and the LU's own
    MapBlock(0, 6, 6, 1);  // 5 stays the snapshot's
    ASSERT_EQ(ERROR_SUCCESS, Rebuild());
    const Counts expected = {{0, {{1, 2}, {4, 2}, {5, 1}, {7, 2}}}, {1, {{2, 2}, {3, 1}, {6, 1}}}};
    EXPECT_EQ(expected, Database().Counted);
    EXPECT_EQ(0, m_Remakes) << "the bucket rule's database holds every block";
}

// The virtual-map entries keep the buckets they were written with, when LU
// 0 had 512 blocks (two buckets); the database's count of buckets is the
// rule's for the LU 0 of now, never fewer than any entry names.
TEST_F(HashDBRebuildTest, ABlockIsCountedInTheBucketItsEntryNamesWhateverTheLUsSizes) {
    struct Case {
        const char* Name;
        std::uint64_t LU0Blocks;
        std::uint64_t LU1Blocks;
        TN_HASHDB_GEOMETRY Opened;  // {}: the bucket rule's for LU 0
        TN_HASHDB_GEOMETRY Rebuilt;
        int Remakes;
    };
    const Case cases[] = {
        {"LU 0 as the entries were written", 512, 512, {}, {4096, 2}, 0},
        {"LU 0 grown since", 262144, 512, {}, {4096, 769}, 0},
        {"LU 1 grown since", 512, 262144, {}, {4096, 2}, 0},
        {"a database opened with buckets of another size", 512, 512, {8192, 2}, {4096, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();
        }
        m_Remakes = 0;
        AddLU(0, c.LU0Blocks);
        AddLU(1, c.LU1Blocks);
        MapBlock(0, 0, 1, 1);
        MapBlock(1, 0, 1, 1);
        MapBlock(0, 1, 2, 1);
        MapBlock(0, 2, 3, 0);
        MapBlock(1, 1, 3, 0);
        MapBlock(1, 2, 4, 0);
        ASSERT_EQ(ERROR_SUCCESS, Rebuild(c.Opened));
        const Counts expected = {{0, {{3, 2}, {4, 1}}}, {1, {{1, 2}, {2, 1}}}};
        EXPECT_EQ(expected, Database().Counted);
        EXPECT_EQ(c.Rebuilt.BucketSize, DatabaseGeometry().BucketSize);
        EXPECT_EQ(c.Rebuilt.NumberOfBuckets, DatabaseGeometry().NumberOfBuckets);
        EXPECT_EQ(c.Remakes, m_Remakes);
    }
}

// LU 0 of 512 blocks: the bucket rule's buckets hold 341 entries.
TEST_F(HashDBRebuildTest, SharedBlocksGetBucketsLargeEnoughToHoldThemAll) {
    AddLU(0, 512);
    AddLU(1, 512);
    constexpr std::uint64_t kShared = 342;
    for (std::uint64_t vlba = 1; vlba <= kShared; ++vlba) {
        MapBlock(0, vlba, vlba, 0);
        MapBlock(1, vlba, vlba, 0);
    }
    MapBlock(0, 0, kShared + 1, 0);  // a block of one LBA: no room left for it
    ASSERT_EQ(ERROR_SUCCESS, Rebuild());
    EXPECT_EQ(1, m_Remakes);
    EXPECT_EQ(8192u, DatabaseGeometry().BucketSize);
    EXPECT_EQ(2u, DatabaseGeometry().NumberOfBuckets);
    const std::map<std::uint64_t, std::uint32_t>& bucket = Database().Counted[0];
    ASSERT_EQ(kShared + 1, bucket.size());
    for (std::uint64_t vlba = 1; vlba <= kShared + 1; ++vlba) {
        EXPECT_EQ(vlba <= kShared ? 2u : 1u, bucket.at(vlba)) << vlba;
    }
}

// A block of more than one reference that the database cannot count ends
// the rebuild (the open then goes on read-only); one of a single reference
// is simply not deduplicated against.
TEST_F(HashDBRebuildTest, ASharedBlockIsNeverLeftUncounted) {
    struct Case {
        const char* Name;
        std::uint32_t Bucket;  // of block 1's entry
        bool SecondLBA;        // a second LBA names block 1
        bool Refused;          // the database has no room for block 1
        DWORD Expected;
    };
    const Case cases[] = {
        {"a shared block the database has no room for", 0, true, true, ERROR_INTERNAL_ERROR},
        {"a shared block whose entry names no bucket", Tarnix::TN_VMAP_NO_BUCKET, true, false, ERROR_INVALID_DATA},
        {"a shared block whose entry names a bucket beyond the database's", 2, true, false, ERROR_INVALID_DATA},
        {"a block of one LBA the database has no room for", 0, false, true, ERROR_SUCCESS},
        {"a block of one LBA whose entry names no bucket", Tarnix::TN_VMAP_NO_BUCKET, false, false, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
            lu.Clear();
        }
        AddLU(0, 512);
        MapBlock(0, 0, 1, c.Bucket);
        if (c.SecondLBA) {
            MapBlock(0, 1, 1, c.Bucket);
        }
        MapBlock(0, 2, 2, 1);
        m_Refused = c.Refused ? std::set<std::uint64_t>{1} : std::set<std::uint64_t>{};
        EXPECT_EQ(c.Expected, Rebuild());
        if (c.Expected == ERROR_SUCCESS) {
            EXPECT_EQ((Counts{{1, {{2, 1}}}}), Database().Counted) << "block 1 is left out, its only LBA frees it";
        }
    }
}

TEST_F(HashDBRebuildTest, TheHostsCancelEndsTheRebuild) {
    AddLU(0, 512);
    MapBlock(0, 0, 1, 0);
    m_Canceled = true;
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), Rebuild());
}

}  // namespace
}  // namespace CTarnixCoreOld
