/*
 * Tests CTarnixSnapshotDiffContainer through the fixture's NewMap, Write, Read, Snapshot and Flush
 * helpers. A fake core records VLBA reservations, unmaps and packed pages, so tests can assert
 * exactly which chunk copies are created and released. Chunks hold ten entries, so LBA n is entry
 * n % 10 of chunk n / 10. The cases cover copy-on-write from a base, bounds, dump save and load,
 * UpdateState repair, both checks, no-wait reads under held locks and concurrent writers.
 * LuMapOnSsd puts a map on the SSD storage and makes chunk writes fail with a file-size limit to
 * test a failed flush.
 */
#include "engine/maps/snapshot_diff_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/snapshot_diff_container_test_support.h"
#include "engine/platform/file_test_support.h"
#include "engine/platform/thread_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix::testing {
namespace {

using LuMapTest = LuMapFixture;

// Snapshot leaves the child sharing chunk 0 with the base, so its occupied count starts at the
// base's 2. The child's first write must copy the chunk, reserve one VLBA for the copy and return
// the overwritten 100 flagged as inherited.
TEST_F(LuMapTest, ChildFirstWriteCopiesTheChunkFromTheBaseAsInherited) {
    CTarnixSnapshotDiffContainer* base = NewMap(40);
    Write(base, 3, 100);
    Write(base, 5, 101);
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    ASSERT_EQ(child->NumberOfOccupiedEntries(), 2u);
    // Cleared so that the following assertions see only the reservation made by the child's write.
    core.reserved.clear();

    std::uint64_t previous = 0;
    std::uint8_t inherited = 0;
    std::int32_t reserve = 4;
    ASSERT_EQ(child->Write(3, 200, &previous, &inherited, &reserve), ERROR_SUCCESS);
    EXPECT_EQ(previous, 100u);
    EXPECT_EQ(inherited, 1);
    EXPECT_EQ(reserve, 3) << "the chunk's new copy takes its share of the reservation";
    ASSERT_EQ(core.reserved.size(), 1u);
    EXPECT_EQ(core.reserved[0], std::make_tuple(std::uint16_t{7}, 0u, kFirstChunkVlba + 1));

    // The rest of the chunk is the base's, marked inherited; reads clear the bit.
    const std::vector<std::uint64_t> entries = Entries(child, 0);
    EXPECT_EQ(entries[3], 200u | kLuMapInherited) << "ReadChunk marks every non-zero entry for a child";
    // The child never wrote entry 5, so its bit comes from the copied chunk. Entry 4 is zero in
    // both maps and stays a plain zero.
    EXPECT_EQ(entries[5], 101u | kLuMapInherited);
    EXPECT_EQ(entries[4], 0u);
    EXPECT_EQ(Read(child, 5), 101u);
    EXPECT_EQ(Read(child, 3), 200u);
    EXPECT_EQ(Read(base, 3), 100u) << "the snapshot keeps its entry";

    // The inherited entry is returned as inherited once, then as own.
    EXPECT_EQ(Write(child, 5, 201), std::make_pair(std::uint64_t{101}, true));
    EXPECT_EQ(Write(child, 5, 202), std::make_pair(std::uint64_t{201}, false));
    EXPECT_EQ(core.reserved.size(), 1u) << "a dirty chunk changes in memory only";
    // Both child writes replaced non-zero entries, so the count stays 2. Each map has exactly one
    // changed chunk.
    EXPECT_EQ(child->NumberOfOccupiedEntries(), 2u);
    EXPECT_EQ(child->NumberOfChangedChunks(), 1u);
    EXPECT_EQ(base->NumberOfChangedChunks(), 1u);
}

// Chunk 1, holding LBA 12, is flushed to its first VLBA. The next write cannot change that stored
// copy, so it reserves a second VLBA and unmaps the first.
TEST_F(LuMapTest, WriteAfterAFlushMovesTheChunkToANewCopyAndReleasesTheOld) {
    CTarnixSnapshotDiffContainer* map = NewMap(40);
    Write(map, 12, 50);
    Flush(map);
    ASSERT_EQ(core.reserved.size(), 1u);
    const std::uint64_t first = std::get<2>(core.reserved[0]);
    EXPECT_EQ(Write(map, 13, 51), std::make_pair(std::uint64_t{0}, false));
    ASSERT_EQ(core.reserved.size(), 2u);
    EXPECT_EQ(core.unmapped, std::vector<std::uint64_t>{first});
    EXPECT_EQ(Read(map, 12), 50u) << "the new copy starts from the stored chunk";
    PAGE_ADDRESS address{};
    map->GetChunkAddress(1, &address);
    // The chunk's address now follows the newer reservation: its page index is that VLBA plus one.
    EXPECT_EQ(address.PageIndex, static_cast<std::uint32_t>(std::get<2>(core.reserved[1])) + 1);
}

// The child's write needs a new chunk copy, but its reservation fails. The error must come back
// with no change to the descriptor, the changed list or the counter.
TEST_F(LuMapTest, AFailedReservationLeavesTheMapUnchanged) {
    CTarnixSnapshotDiffContainer* base = NewMap(40);
    Write(base, 1, 10);
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    core.failReserve = ERROR_DISK_FULL;
    std::uint64_t previous = 0;
    std::uint8_t inherited = 0;
    std::int32_t reserve = 1;
    EXPECT_EQ(child->Write(1, 20, &previous, &inherited, &reserve), ERROR_DISK_FULL);
    EXPECT_FALSE(child->Descriptor(0).OnDisk);
    EXPECT_EQ(child->Descriptor(0).Chunk, nullptr);
    EXPECT_EQ(child->ChangedListCount(), 0);
    EXPECT_EQ(child->NumberOfChangedChunks(), 0u);
    core.failReserve = ERROR_SUCCESS;
    // The retry still reports the base's 10 as inherited, which shows the failed attempt left no
    // copy behind.
    EXPECT_EQ(Write(child, 1, 20), std::make_pair(std::uint64_t{10}, true));
}

// With 25 blocks and ten entries per chunk the map has chunks 0 to 2. LBAs 25 to 29 are therefore
// writable and readable, while 30 and the all-ones LBA fail with the same error in both calls.
TEST_F(LuMapTest, LbaBoundsAreChunkGranular) {
    CTarnixSnapshotDiffContainer* map = NewMap(25);  // 3 chunks of 10
    struct Case {
        std::uint64_t lba;
        DWORD expected;
    };
    const Case cases[] = {{0, 0}, {24, 0}, {25, 0}, {29, 0}, {30, 87}, {~0ULL, 87}};
    for (const Case& c : cases) {
        std::uint64_t vlba = 0, previous = 0;
        std::uint8_t inherited = 0;
        std::int32_t reserve = 2;
        EXPECT_EQ(map->Write(c.lba, 9, &previous, &inherited, &reserve), c.expected) << c.lba;
        EXPECT_EQ(map->Read(c.lba, &vlba), c.expected) << c.lba;
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(vlba, 9u);
        }
    }
    std::uint64_t previous = 0;
    std::uint8_t inherited = 0;
    std::int32_t reserve = 2;
    // A VLBA that sets bit 47 would collide with kLuMapInherited and is rejected.
    EXPECT_EQ(map->Write(1, kLuMapInherited, &previous, &inherited, &reserve), ERROR_INVALID_PARAMETER)
        << "a VLBA must leave bit 47 free";
    // Once the map is read-only, writes fail with ERROR_INVALID_STATE even for an LBA in range.
    map->SetReadOnly(true);
    EXPECT_EQ(map->Write(1, 5, &previous, &inherited, &reserve), ERROR_INVALID_STATE);
    EXPECT_EQ(Read(map, 11), 0u) << "no map owns chunk 1";
}

// LBAs 10 to 12 fill three entries of chunk 1. Empty is set only when the last of them becomes
// zero, the count drops by one per cleared entry, and a single non-zero write clears the flag
// again.
TEST_F(LuMapTest, ZeroingAChunkSetsItsEmptyFlagAndCountsDown) {
    CTarnixSnapshotDiffContainer* map = NewMap(20);
    for (std::uint64_t lba = 10; lba < 13; ++lba) {
        Write(map, lba, 70 + lba);
    }
    ASSERT_EQ(map->NumberOfOccupiedEntries(), 3u);
    Write(map, 10, 0);
    Write(map, 11, 0);
    EXPECT_FALSE(map->Descriptor(1).Empty);
    Write(map, 12, 0);
    EXPECT_TRUE(map->Descriptor(1).Empty);
    EXPECT_EQ(map->NumberOfOccupiedEntries(), 0u);
    Write(map, 12, 5);
    EXPECT_FALSE(map->Descriptor(1).Empty);
}

// Each case gets a fresh map and RAM storage, and only the first succeeds. Twenty-one blocks need
// three chunks while a 40-byte dump holds two records. A 19-byte dump is below the 20-byte header.
// A zero dump size and chunk sizes 0 and 5 are refused too.
TEST_F(LuMapTest, CreateRefusesBadParameters) {
    struct Case {
        std::uint32_t chunkSize;
        std::uint64_t blocks;
        std::uint32_t maxDump;
        DWORD expected;
    };
    // A 40-byte dump holds 2 records: 2 chunks of 10 entries.
    const Case cases[] = {{kChunk, 20, 40, 0}, {kChunk, 21, 40, 87}, {kChunk, 20, 0, 87},
                          {0, 20, 40, 87},     {5, 20, 40, 87},      {kChunk, 20, 19, 87}};
    for (const Case& c : cases) {
        CTarnixSnapshotDiffContainer map;
        auto* storage = new CTarnixMapChunkStorageRAM(kChunk, 8);
        ASSERT_EQ(storage->Initialize(), ERROR_SUCCESS);
        EXPECT_EQ(map.Create(&core, storage, &pool, 1, c.chunkSize, 1, c.blocks, c.maxDump, nullptr), c.expected)
            << c.chunkSize << " " << c.blocks << " " << c.maxDump;
    }
    CTarnixSnapshotDiffContainer own;
    EXPECT_EQ(own.Create(&core, nullptr, &pool, 1, kChunk, 1, 20, 40, nullptr), ERROR_SUCCESS);
    EXPECT_NE(own.Storage(), nullptr) << "without a storage the map makes its own";
    // A zero for either argument of GetMaxMapSize gives zero.
    EXPECT_EQ(CTarnixSnapshotDiffContainer::GetMaxMapSize(12, 40), 4u);
    EXPECT_EQ(CTarnixSnapshotDiffContainer::GetMaxMapSize(0, 40), 0u);
    EXPECT_EQ(CTarnixSnapshotDiffContainer::GetMaxMapSize(12, 0), 0u);
}

// Three entries in chunks 0 and 2 of a four-chunk map are flushed, so the dump is a 20-byte header
// plus two 10-byte records. Each record is a chunk index followed, at its offset 4, by that
// chunk's VLBA.
TEST_F(LuMapTest, DumpRoundTrip) {
    CTarnixSnapshotDiffContainer* map = NewMap(40);
    Write(map, 2, 30);
    Write(map, 25, 31);
    Write(map, 26, 32);
    Flush(map);
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    ASSERT_EQ(map->SaveToDump(&dump, &version, 64), ERROR_SUCCESS);
    EXPECT_EQ(version, 5u);
    ASSERT_EQ(dump.Size(), 64u) << "20 + 2 x 10 bytes, padded to the unit";
    std::vector<std::uint8_t> expected(64, 0);
    expected[0] = 2;                                                       // records
    expected[4] = 3;                                                       // occupied entries
    expected[20] = 0;                                                      // chunk 0
    TnStoreLuMapEntry(&expected[24], std::get<2>(core.reserved[0]));      // its chunk VLBA
    expected[30] = 2;                                                      // chunk 2
    TnStoreLuMapEntry(&expected[34], std::get<2>(core.reserved[1]));
    EXPECT_EQ(std::vector<std::uint8_t>(dump.Bytes(), dump.Bytes() + 64), expected);

    // Loading into a fresh map marks only chunks 0 and 2 as on disk. It takes the occupied count
    // from the header and one changed chunk per record, and leaves every chunk unrestored and
    // clean.
    CTarnixSnapshotDiffContainer* loaded = NewMap(40);
    ASSERT_EQ(loaded->LoadDumpOnly(&dump, version), ERROR_SUCCESS);
    EXPECT_EQ(loaded->NumberOfOccupiedEntries(), 3u);
    EXPECT_EQ(loaded->NumberOfChangedChunks(), 2u);
    for (std::uint32_t c = 0; c < 4; ++c) {
        const MAP_CHUNK_DESCRIPTOR& d = loaded->Descriptor(c);
        EXPECT_EQ(d.OnDisk, c == 0 || c == 2) << c;
        EXPECT_FALSE(d.Restored) << "restored later from the pages";
        EXPECT_FALSE(d.Dirty);
    }
    PAGE_ADDRESS address{};
    loaded->GetChunkAddress(2, &address);
    EXPECT_EQ(address.PageIndex, static_cast<std::uint32_t>(std::get<2>(core.reserved[1])) + 1);

    CTarnixBuffer again;
    // Saving the loaded map with a unit of 1 gives the same first 40 bytes, so a load and a save
    // keep the header and the records.
    ASSERT_EQ(loaded->SaveToDump(&again, &version, 1), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(again.Bytes(), again.Bytes() + 40),
              std::vector<std::uint8_t>(expected.begin(), expected.begin() + 40));

    CTarnixSnapshotDiffContainer* empty = NewMap(40);
    // Even a map with no records has its header padded up to the whole 512-byte unit.
    ASSERT_EQ(empty->SaveToDump(&again, &version, 512), ERROR_SUCCESS);
    EXPECT_EQ(again.Size(), 512u);
}

// A zeroed 40-byte buffer holds the 20-byte header and exactly two records. A count of 2 loads,
// while 3, a count whose size wraps, and the all-ones count are refused. Version 6 is refused even
// with a valid count.
TEST_F(LuMapTest, LoadDumpOnlyRefusesWhatTheBufferDoesNotHold) {
    CTarnixSnapshotDiffContainer* map = NewMap(40);
    CTarnixBuffer dump;
    ASSERT_EQ(dump.Allocate(40, true), ERROR_SUCCESS);
    struct Case {
        std::uint32_t count;
        std::uint32_t version;
        DWORD expected;
    };
    // 0x1999999A records make 20 + 10 x count wrap to 24 in 32 bits.
    const Case cases[] = {{2, 5, 0}, {3, 5, 87}, {0x1999999Au, 5, 87}, {0xFFFFFFFFu, 5, 87}, {1, 6, 87}};
    for (const Case& c : cases) {
        TnStoreLe32(dump.Bytes(), c.count);
        EXPECT_EQ(map->LoadDumpOnly(&dump, c.version), c.expected) << c.count;
    }
    // A record past the map is reported; the others load.
    TraceCapture capture;
    // Record 0 names chunk 9 of a four-chunk map, so it is logged and skipped. Record 1 still
    // marks chunk 3 on disk, leaving one changed chunk.
    TnStoreLuMapDumpHeader(dump.Bytes(), LUMAP_DUMP_HEADER{2, 4});
    TnStoreLuMapDumpRecord(dump.Bytes(), 0, 9, 77);
    TnStoreLuMapDumpRecord(dump.Bytes(), 1, 3, 78);
    ASSERT_EQ(map->LoadDumpOnly(&dump, 5), ERROR_SUCCESS);
    EXPECT_TRUE(AnyLineContains(capture, "Chunk index from dump [9] exceeds maximal number of chunks [4]"));
    EXPECT_TRUE(map->Descriptor(3).OnDisk);
    EXPECT_EQ(map->NumberOfChangedChunks(), 1u);
}

// A child whose stored chunk carries wrong inherited bits (as after a crash
// or a merge), fixed against the base at open.
TEST_F(LuMapTest, UpdateStateRepairsTheInheritedBitAndTheCounts) {
    // The base holds 100 to 103 at LBAs 0 to 3 and 125 at LBA 25, five entries the child's
    // occupied count starts from.
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    for (std::uint64_t lba = 0; lba < 4; ++lba) {
        Write(base, lba, 100 + lba);
    }
    Write(base, 25, 125);  // chunk 2: the child keeps it empty below
    CTarnixSnapshotDiffContainer* child = Snapshot(base);

    std::uint8_t chunk[kChunk] = {};
    TnStoreLuMapEntry(chunk + 0 * 6, 100);                    // equal, bit missing: set it
    TnStoreLuMapEntry(chunk + 1 * 6, 101 | kLuMapInherited);  // equal and marked: fine
    TnStoreLuMapEntry(chunk + 2 * 6, 300 | kLuMapInherited);  // different but marked: clear it
    TnStoreLuMapEntry(chunk + 3 * 6, 0);                      // base 103 dropped: -1
    TnStoreLuMapEntry(chunk + 4 * 6, 304);                    // new over nothing: +1
    ASSERT_EQ(child->PatchChunk(0, 555, chunk), ERROR_SUCCESS);
    ASSERT_EQ(child->PatchChunk(2, 0, nullptr), ERROR_SUCCESS);  // owned, all zero: -1 (LBA 25)
    // The patched chunks leave wrong bits and a count of 5, so the check fails before the repair.
    EXPECT_EQ(child->InternalCheck(), ERROR_INVALID_DATA) << "wrong bits and counts before the repair";

    ASSERT_EQ(child->UpdateState(), ERROR_SUCCESS);
    EXPECT_EQ(child->NumberOfChangedChunks(), 2u);
    // From the base's 5: -1 for LBA 3 set to zero, +1 for 304 over nothing, and -1 for LBA 25
    // hidden by the empty chunk 2. The equal entries and 300 over 102 change nothing.
    EXPECT_EQ(child->NumberOfOccupiedEntries(), 5u - 1 + 1 - 1);
    std::uint8_t stored[kChunk];
    // The stored chunk shows the repair: 100 gained bit 47, 101 kept it, and 300 lost it.
    ASSERT_EQ(child->Storage()->ReadChunk(0, 0, kChunk, stored), ERROR_SUCCESS);
    EXPECT_EQ(TnLoadLuMapEntry(stored + 0 * 6), 100u | kLuMapInherited);
    EXPECT_EQ(TnLoadLuMapEntry(stored + 1 * 6), 101u | kLuMapInherited);
    EXPECT_EQ(TnLoadLuMapEntry(stored + 2 * 6), 300u);
    EXPECT_EQ(TnLoadLuMapEntry(stored + 4 * 6), 304u);
    EXPECT_EQ(child->InternalCheck(), ERROR_SUCCESS);
    // The child's all-zero chunk 2 still hides the base's 125.
    EXPECT_EQ(Read(child, 25), 0u);

    // Without a base an empty own chunk is dropped.
    CTarnixSnapshotDiffContainer* lone = NewMap(30);
    // Without a base, UpdateState releases the empty chunk instead of counting it as changed.
    ASSERT_EQ(lone->PatchChunk(1, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(lone->UpdateState(), ERROR_SUCCESS);
    EXPECT_FALSE(lone->Descriptor(1).OnDisk);
    EXPECT_EQ(lone->NumberOfChangedChunks(), 0u);
}

// Base and child each own chunk 0. The base's line shows its 5 and 6 as valid. The child's line
// shows 7 and 8 resolved as valid and the equal 5 counted as locked, with no bit mismatch.
TEST_F(LuMapTest, InternalCheckFullCountsEntriesAgainstTheBase) {
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    Write(base, 1, 5);
    Write(base, 2, 6);
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    Write(child, 2, 7);
    Write(child, 3, 8);
    Flush(child);
    TraceCapture capture;
    EXPECT_EQ(child->InternalCheckFull(), ERROR_SUCCESS);
    EXPECT_TRUE(AnyLineContains(capture, "Found [2] valid entries + [0] invalid + [0] locked, ([1] changed chunks"))
        << "the base: two entries of its own";
    EXPECT_TRUE(AnyLineContains(capture, "Found [2] valid entries + [0] invalid + [1] locked, ([1] changed chunks"))
        << "the child: 7 and 8 its own, 5 inherited";
    EXPECT_TRUE(AnyLineContains(capture, "Same but unlocked: [0] different but locked: [0]"));
}

TEST_F(LuMapTest, RestoredEmptyChunkKeepsNoCopy) {
    CTarnixSnapshotDiffContainer* map = NewMap(20);
    CTarnixBuffer dump;
    ASSERT_EQ(dump.Allocate(30, true), ERROR_SUCCESS);
    TnStoreLuMapDumpHeader(dump.Bytes(), LUMAP_DUMP_HEADER{1, 0});
    TnStoreLuMapDumpRecord(dump.Bytes(), 0, 1, 0);
    ASSERT_EQ(map->LoadDumpOnly(&dump, 5), ERROR_SUCCESS);
    ASSERT_EQ(map->RestoreChunkStorageSimple(0, 1), ERROR_SUCCESS);
    const MAP_CHUNK_DESCRIPTOR& d = map->Descriptor(1);
    EXPECT_TRUE(d.OnDisk && d.Restored && d.Empty && !d.Dirty);
    EXPECT_EQ(TnPageAddressToU64(d.Location), 0u);
    EXPECT_TRUE(map->CheckChunkConsistency(const_cast<MAP_CHUNK_DESCRIPTOR*>(&d), 1));
}

TEST_F(LuMapTest, GrowAddsChunksToMapAndStorage) {
    CTarnixSnapshotDiffContainer* map = NewMap(20);
    std::uint64_t previous = 0;
    std::uint8_t inherited = 0;
    std::int32_t reserve = 2;
    EXPECT_EQ(map->Write(35, 1, &previous, &inherited, &reserve), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(map->Grow(40), ERROR_SUCCESS);
    EXPECT_EQ(map->NumberOfChunks(), 4u);
    Write(map, 35, 1);
    Flush(map);
    EXPECT_EQ(Read(map, 35), 1u);
}

TEST_F(LuMapTest, ConcurrentWritersOfDifferentChunks) {
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint64_t kChunks = 64;
    CTarnixSnapshotDiffContainer* base = NewMap(kChunks * kEntries);
    // The base holds lba + 1 at every third LBA, 214 entries out of 640 (LBAs 0, 3, ..., 639).
    for (std::uint64_t lba = 0; lba < kChunks * kEntries; lba += 3) {
        Write(base, lba, lba + 1);
    }
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    const std::uint64_t before = child->NumberOfOccupiedEntries();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t writes t, t + 8, t + 16 and so on, so each LBA is written by exactly one
            // thread. Each write must report the base's entry as inherited wherever the base had
            // one.
            for (std::uint64_t lba = t; lba < kChunks * kEntries; lba += kThreads) {
                std::uint64_t previous = 0, vlba = 0;
                std::uint8_t inherited = 0;
                std::int32_t reserve = 2;
                failures += child->Write(lba, lba + 5000, &previous, &inherited, &reserve) != ERROR_SUCCESS;
                failures += previous != (lba % 3 == 0 ? lba + 1 : 0) || inherited != (lba % 3 == 0 ? 1 : 0);
                failures += child->Read(lba, &vlba) != ERROR_SUCCESS || vlba != lba + 5000;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every LBA now holds lba + 5000, so all 640 entries are occupied and all 64 chunks changed.
    // The count rose from 214.
    EXPECT_EQ(child->NumberOfOccupiedEntries(), kChunks * kEntries);
    EXPECT_GT(kChunks * kEntries, before);
    EXPECT_EQ(child->NumberOfChangedChunks(), kChunks);
    Flush(child);
    // After the flush, the recounted entries and chunks must agree with the counters built up by
    // the concurrent writes.
    EXPECT_EQ(child->InternalCheck(), ERROR_SUCCESS);
}

// A read that must not wait answers what the waiting read does wherever the
// entry lies in memory (a changed chunk, the RAM storage, the base map
// through a child), and busy, holding nothing, while another thread holds
// the chunk or the whole map, of the map or of its base.
TEST_F(LuMapTest, ANoWaitReadAnswersBusyOnlyWhereAReadWouldWait) {
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    Write(base, 1, 101);  // chunk 0, then only in the storage
    Write(base, 12, 112);  // chunk 1, then inherited by the child
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    Write(child, 25, 125);  // chunk 2, changed in memory
    ASSERT_EQ(child->Descriptor(0).Chunk, nullptr);
    const auto readNoWait = [child](std::uint64_t lba, std::uint64_t* vlba) {
        return child->Read(lba, vlba, TnMapWait::NoWait);
    };
    // With nothing held, a no-wait read must match a waiting read in each location, including LBA
    // 3, which is zero everywhere.
    for (const std::uint64_t lba : {1u, 12u, 25u, 3u}) {
        std::uint64_t vlba = ~0ULL;
        ASSERT_EQ(readNoWait(lba, &vlba), ERROR_SUCCESS) << "LBA " << lba;
        EXPECT_EQ(vlba, Read(child, lba)) << "LBA " << lba;
    }

    struct Holder {
        const char* Name;
        CTarnixSnapshotDiffContainer* Map;
        bool Whole;
        std::uint64_t BusyLba;  // a read that needs what is held
    };
    const Holder holders[] = {
        {"the child's chunk", child, false, 25},
        {"the whole child", child, true, 12},
        {"the base's chunk", base, false, 12},
        {"the whole base", base, true, 12},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.Name);
        CTarnixSnapshotDiffContainer* map = holder.Map;
        // When only a chunk is held, it is the busy LBA's chunk: 25 / 10 gives chunk 2, and 12 /
        // 10 gives chunk 1.
        const std::uint32_t chunk = static_cast<std::uint32_t>(holder.BusyLba / kEntries);
        std::uint64_t vlba = 0;
        {
            const HeldOnAnotherThread held(
                [&] { holder.Whole ? map->LockExclusive() : static_cast<void>(map->LockChunkAsWriter(chunk)); },
                [&] { holder.Whole ? map->UnlockExclusive() : static_cast<void>(map->UnlockChunkAsWriter(chunk)); });
            // Holding the whole child makes LBA 12 busy even though its entry lies in the base.
            // With a chunk held, a read of chunk 0 must still succeed.
            EXPECT_EQ(readNoWait(holder.BusyLba, &vlba), ERROR_BUSY);
            if (!holder.Whole) {
                ASSERT_EQ(readNoWait(1, &vlba), ERROR_SUCCESS) << "chunk 0 is free";
                EXPECT_EQ(vlba, 101u);
            }
        }
        // The busy answer left no hold behind: a flush of the whole map gets in.
        Write(child, 26, 126);
        Flush(child);
        // After the release, the no-wait read succeeds again and agrees with a waiting read.
        ASSERT_EQ(readNoWait(holder.BusyLba, &vlba), ERROR_SUCCESS);
        EXPECT_EQ(vlba, Read(child, holder.BusyLba));
    }
}

// An LU map on the SSD storage, whose chunk writes fail under a file-size
// limit below the chunk area: a failed write leaves the chunk reading as
// zeros there.
class LuMapOnSsd : public ::testing::Test {
protected:
    static constexpr std::uint32_t kSsdChunk = 512;  // the SSD storage's smallest chunk
    // Rounded down when the entry size does not divide 512, so the map's block count is a whole
    // number of entries per chunk.
    static constexpr std::uint32_t kSsdEntries = kSsdChunk / kLuMapEntrySize;
    static constexpr std::uint32_t kSsdChunks = 4;

    // Builds a pool of one SSD-sized chunk, a four-chunk SSD storage in the scratch directory, and
    // a map whose block count fills exactly those four chunks.
    void SetUp() override {
        ASSERT_EQ(pool.Create(kSsdChunk, 1), ERROR_SUCCESS);
        core.chunkSize = kSsdChunk;
        auto* storage = new CTarnixMapChunkStorageSSD(kSsdChunk, kSsdChunks, 0, GROUP_AFFINITY{});
        ASSERT_EQ(storage->Initialize(compat::Utf8ToWide(dir.File("lumap")).c_str()), ERROR_SUCCESS);
        ASSERT_EQ(map.Create(&core, storage, &pool, 7, kSsdChunk, 1, kSsdChunks * kSsdEntries, kMaxDump, nullptr),
                  ERROR_SUCCESS);
    }
    // Every write offers a reservation of 8, so a write never fails for want of reservation.
    DWORD Write(std::uint64_t lba, std::uint64_t vlba) {
        std::uint64_t previous = 0;
        std::uint8_t inherited = 0;
        std::int32_t reserve = 8;
        return map.Write(lba, vlba, &previous, &inherited, &reserve);
    }
    std::uint64_t ReadOk(std::uint64_t lba) {
        std::uint64_t vlba = ~0ULL;
        EXPECT_EQ(map.Read(lba, &vlba), ERROR_SUCCESS) << "LBA " << lba;
        return vlba;
    }
    // The core's data flush: pack the queued chunks, then write them.
    DWORD Flush() {
        map.ProcessEmptyChunks();
        core.Pack();
        return map.FlushDirtyChunks();
    }
    // The file-size limit is placed where the chunk area begins, so the header area still fits but
    // any chunk write fails.
    static rlim_t ChunkAreaStart() {
        return static_cast<rlim_t>(CTarnixMapChunkStorageSSD::HeaderAreaSize(kSsdChunk, kSsdChunks));
    }
    // LBAs 0 to 2 map to 100 to 102 in chunk 0, whose last flush failed.
    void FailAFlushOfChunkZero() {
        ASSERT_EQ(Write(0, 100), ERROR_SUCCESS);
        ASSERT_EQ(Write(1, 101), ERROR_SUCCESS);
        ASSERT_EQ(Flush(), ERROR_SUCCESS);
        ASSERT_EQ(Write(2, 102), ERROR_SUCCESS);
        // Chunk 0 is dirty again with 102, so its flush under the limit fails and leaves it
        // unrestored.
        tn_test::FileSizeLimit limit(ChunkAreaStart());
        TraceCapture quiet;
        EXPECT_NE(Flush(), ERROR_SUCCESS);
        ASSERT_FALSE(map.Descriptor(0).Restored);
    }

    tn_test::ScratchDir dir;
    FakeLuMapCore core;
    CTarnixMapChunkPool pool;
    CTarnixSnapshotDiffContainer map;
};

// A chunk whose flush failed is read back from its packed copy: reads never
// answer zeros for its entries, and the next change keeps them.
TEST_F(LuMapOnSsd, AChunkWhoseWriteFailedComesBackFromItsPackedCopy) {
    ASSERT_NO_FATAL_FAILURE(FailAFlushOfChunkZero());
    TraceCapture quiet;
    {
        tn_test::FileSizeLimit limit(ChunkAreaStart());
        // While the storage still fails, so does the restore: the requests
        // fail instead of answering zeros or queueing a zeroed chunk.
        std::uint64_t vlba = 0;
        EXPECT_NE(map.Read(0, &vlba), ERROR_SUCCESS);
        std::uint8_t entries[kSsdChunk];
        EXPECT_NE(map.ReadChunk(0, entries), ERROR_SUCCESS);
        // The reservation count shows that the failing write queued nothing.
        const std::size_t reservations = core.reserved.size();
        EXPECT_NE(Write(3, 103), ERROR_SUCCESS);
        EXPECT_EQ(core.reserved.size(), reservations) << "nothing queued";
    }
    // With the limit gone, the first read restores chunk 0 from its packed copy.
    EXPECT_EQ(ReadOk(0), 100u);
    EXPECT_TRUE(map.Descriptor(0).Restored);
    EXPECT_EQ(ReadOk(1), 101u);
    EXPECT_EQ(ReadOk(2), 102u);
    std::uint8_t entries[kSsdChunk];
    ASSERT_EQ(map.ReadChunk(0, entries), ERROR_SUCCESS);
    // The raw chunk carries bit 47 on entry 1 while Read returns the plain 101.
    EXPECT_EQ(TnLoadLuMapEntry(entries + 1 * kLuMapEntrySize), 101u | kLuMapInherited);

    // The next copy of the chunk starts from all its entries.
    ASSERT_EQ(Write(3, 103), ERROR_SUCCESS);
    ASSERT_EQ(Flush(), ERROR_SUCCESS);
    // The newest reservation's packed page holds 100 to 103, so the new copy started from the
    // entries of the failed flush.
    const std::vector<std::uint8_t>& packed = core.pages.at(std::get<2>(core.reserved.back()));
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(TnLoadLuMapEntry(packed.data() + i * kLuMapEntrySize), 100u + i) << "packed entry " << i;
        EXPECT_EQ(ReadOk(i), 100u + i);
    }
    EXPECT_EQ(map.InternalCheck(), ERROR_SUCCESS);
}

// A read that must not wait leaves a chunk the storage holds on disk, or one
// that needs its packed copy, to a read that may: busy, and no page read.
TEST_F(LuMapOnSsd, ANoWaitReadOfAChunkOnDiskAnswersBusy) {
    // A chunk changed in memory answers a no-wait read. After a flush drops the in-memory copy,
    // the same read answers busy, while a waiting read still gets 100.
    std::uint64_t vlba = 0;
    ASSERT_EQ(Write(0, 100), ERROR_SUCCESS);
    ASSERT_EQ(map.Read(0, &vlba, TnMapWait::NoWait), ERROR_SUCCESS) << "changed in memory";
    EXPECT_EQ(vlba, 100u);
    ASSERT_EQ(Flush(), ERROR_SUCCESS);
    ASSERT_EQ(map.Descriptor(0).Chunk, nullptr);
    EXPECT_EQ(map.Read(0, &vlba, TnMapWait::NoWait), ERROR_BUSY);
    EXPECT_EQ(ReadOk(0), 100u);

    ASSERT_NO_FATAL_FAILURE(FailAFlushOfChunkZero());
    // For the chunk whose flush failed, the busy answer comes before any page read and leaves the
    // chunk unrestored. A waiting read then restores it.
    const std::size_t pageReads = core.pageReads.size();
    EXPECT_EQ(map.Read(0, &vlba, TnMapWait::NoWait), ERROR_BUSY);
    EXPECT_EQ(core.pageReads.size(), pageReads);
    EXPECT_FALSE(map.Descriptor(0).Restored);
    EXPECT_EQ(ReadOk(2), 102u);
}

// The chain operations read such a chunk from its packed copy too: a revert
// releases its entries, and a removed snapshot hands them to the newer map.
TEST_F(LuMapOnSsd, RevertAndSnapshotRemovalSeeAChunkWhoseWriteFailed) {
    ASSERT_NO_FATAL_FAILURE(FailAFlushOfChunkZero());
    // The chunk's own VLBA, taken before Revert, must show up among the released values.
    const std::uint64_t chunkVlba = TnPageAddressToU64(map.Descriptor(0).Location);
    ReleaseLog log;
    // Revert must release the three entries and that chunk VLBA even though the chunk's last
    // stored write failed.
    ASSERT_EQ(map.Revert(&ReleaseLog::Record, &log), ERROR_SUCCESS);
    EXPECT_EQ(log.releases, (std::multiset<Release>{{7, 0, 100}, {7, 1, 101}, {7, 2, 102}, {0, 0, chunkVlba}}));

    CTarnixSnapshotDiffContainer child;
    // A second failed flush puts back 100 to 102. The map then becomes the read-only base of a new
    // child and is removed into it.
    ASSERT_NO_FATAL_FAILURE(FailAFlushOfChunkZero());
    ASSERT_EQ(child.CreateChild(&map), ERROR_SUCCESS);
    map.SetReadOnly(true);
    log.releases.clear();
    ASSERT_EQ(map.CompareRemove(&child, &ReleaseLog::Record, &log), ERROR_SUCCESS);
    EXPECT_TRUE(log.releases.empty()) << "the child takes the chunk over whole";
    // The child now answers the removed map's 100 to 102 at LBAs 0 to 2.
    for (std::uint64_t lba = 0; lba < 3; ++lba) {
        std::uint64_t vlba = 0;
        ASSERT_EQ(child.Read(lba, &vlba), ERROR_SUCCESS);
        EXPECT_EQ(vlba, 100 + lba);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix::testing
