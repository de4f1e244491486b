/*
 * Tests the chain operations on small maps built with the fixture's NewMap, Write and Snapshot
 * helpers. ReleaseLog collects each release callback as (LUN, LBA, VLBA), and the fixture's core
 * lists reservations, removed chunks and unmapped VLBAs. The cases check the exact releases of
 * CompareRemove and Revert, batched compares with their chunk counting, the own-entry enumerator
 * and the dropping of empty chunks. The worked numbers use 10 entries per chunk, as the comment
 * calling LBA 9 the last entry of chunk 0 implies.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/maps/snapshot_diff_container.h"
#include "engine/maps/snapshot_diff_container_test_support.h"

namespace CTarnixCoreOld::Tarnix::testing {
namespace {

using LuMapChainTest = LuMapFixture;

// Reads the whole chunk from the map's storage rather than its memory, so a test sees what was
// actually written back.
std::uint64_t Stored(CTarnixSnapshotDiffContainer* map, std::uint32_t chunk, std::uint32_t index) {
    std::uint8_t data[kChunk];
    EXPECT_EQ(map->Storage()->ReadChunk(chunk, 0, kChunk, data), ERROR_SUCCESS);
    return TnLoadLuMapEntry(data + index * kLuMapEntrySize);
}

// A (oldest) <- B <- C (current). Chunk VLBAs in order: A0 A1 A2, B0 B1, C0 C2.
TEST_F(LuMapChainTest, RemovingTheMiddleThenTheOldestMapReleasesExactlyWhatNobodyNeeds) {
    // With 10 entries per chunk, C sees LBAs 0, 1, 2, 12, 13, 25 and 26, which are the 7 occupied
    // entries asserted below.
    CTarnixSnapshotDiffContainer* a = NewMap(30);
    Write(a, 0, 10);
    Write(a, 1, 11);
    Write(a, 12, 12);
    Write(a, 25, 25);
    CTarnixSnapshotDiffContainer* b = Snapshot(a);
    Write(b, 0, 20);  // overrides A
    Write(b, 2, 22);
    Write(b, 13, 23);  // chunk 1, which C never writes
    CTarnixSnapshotDiffContainer* c = Snapshot(b);
    Write(c, 2, 32);   // overrides B
    Write(c, 26, 36);  // chunk 2: C inherits A's 25 there
    const std::uint64_t a0 = kFirstChunkVlba, a1 = a0 + 1, a2 = a0 + 2, b0 = a0 + 3, b1 = a0 + 4;
    const std::vector<std::uint64_t> view = ReadAll(c);
    const std::uint64_t occupied = c->NumberOfOccupiedEntries();
    ASSERT_EQ(occupied, 7u);

    ReleaseLog removedB;
    // Chunk 0 is C's own, so B's 20 passes to C, and only B's hidden 22 and its chunk VLBA b0 are
    // released. Chunk 1 is not C's, so C takes B's copy and b1 whole, and its changed chunks reach
    // 3.
    ASSERT_EQ(b->CompareRemove(c, &ReleaseLog::Record, &removedB), ERROR_SUCCESS);
    EXPECT_EQ(removedB.releases, (std::multiset<Release>{{7, 2, 22}, {7, 0, b0}}))
        << "B's 20 passes to C, B's chunk 1 moves to C whole";
    EXPECT_EQ(c->BaseContainer(), a);
    EXPECT_EQ(TnPageAddressToU64(c->Descriptor(1).Location), b1);
    EXPECT_EQ(c->NumberOfChangedChunks(), 3u);
    EXPECT_EQ(ReadAll(c), view);

    ReleaseLog removedA;
    // C now owns all three chunks and inherits A's 11, 12 and 25, which become C's own. Only A's
    // 10 at LBA 0, hidden by 20, and A's three chunk VLBAs are released.
    ASSERT_EQ(a->CompareRemove(c, &ReleaseLog::Record, &removedA), ERROR_SUCCESS);
    EXPECT_EQ(removedA.releases, (std::multiset<Release>{{7, 0, 10}, {7, 0, a0}, {7, 0, a1}, {7, 0, a2}}));
    EXPECT_EQ(c->BaseContainer(), nullptr);
    EXPECT_EQ(ReadAll(c), view);
    EXPECT_EQ(c->NumberOfOccupiedEntries(), occupied);

    // Every entry C keeps is its own now, in memory and in the storage alike.
    Flush(c);
    // After Flush, Stored reads storage, so a leftover inherited flag in a written-back chunk
    // would show here.
    for (std::uint32_t chunk = 0; chunk < 3; ++chunk) {
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            EXPECT_EQ(Stored(c, chunk, i) & kLuMapInherited, 0u) << chunk << ":" << i;
        }
    }
    EXPECT_EQ(c->InternalCheck(), ERROR_SUCCESS);
    ASSERT_EQ(c->UpdateState(), ERROR_SUCCESS);
    EXPECT_EQ(c->NumberOfOccupiedEntries(), occupied);
}

TEST_F(LuMapChainTest, CompareRemoveRefusesWhatItCannotMerge) {
    CTarnixSnapshotDiffContainer* a = NewMap(30);
    Write(a, 0, 10);
    // A child taken without flushing: A still has a chunk queued.
    maps.push_back(std::make_unique<CTarnixSnapshotDiffContainer>());
    CTarnixSnapshotDiffContainer* child = maps.back().get();
    // The child is made without a Flush, so A's chunk for LBA 0 is still dirty. CompareRemove
    // therefore stops at the dirty check and leaves the link alone.
    ASSERT_EQ(child->CreateChild(a), ERROR_SUCCESS);
    ReleaseLog log;
    EXPECT_EQ(a->CompareRemove(child, &ReleaseLog::Record, &log), ERROR_INVALID_STATE);
    EXPECT_EQ(child->BaseContainer(), a);
    // The base check comes before the dirty check, so it fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(child->CompareRemove(a, &ReleaseLog::Record, &log), ERROR_INVALID_PARAMETER)
        << "the child is not A's base";
    EXPECT_TRUE(log.releases.empty());
}

TEST_F(LuMapChainTest, RevertReleasesExactlyTheWrittenVlbas) {
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    Write(base, 0, 10);
    Write(base, 1, 11);
    Write(base, 15, 15);
    CTarnixSnapshotDiffContainer* map = Snapshot(base);
    const std::vector<std::uint64_t> snapshotView = ReadAll(map);

    ReleaseLog nothing;
    ASSERT_EQ(map->Revert(&ReleaseLog::Record, &nothing), ERROR_SUCCESS);
    EXPECT_TRUE(nothing.releases.empty()) << "no own chunk, nothing to release";

    Write(map, 0, 20);
    Write(map, 2, 22);
    Write(map, 2, 23);  // the core releases 22 itself
    Write(map, 1, 0);
    Write(map, 25, 25);
    // The base reserved VLBAs for its chunks 0 and 1 first, so the map's chunks 0 and 2 got the
    // third and fourth reservations.
    const std::uint64_t chunk0 = std::get<2>(core.reserved[2]), chunk2 = std::get<2>(core.reserved[3]);
    ReleaseLog dirty;
    EXPECT_EQ(map->Revert(&ReleaseLog::Record, &dirty), ERROR_INVALID_STATE) << "queued chunks: flush first";
    EXPECT_TRUE(dirty.releases.empty());

    Flush(map);
    ReleaseLog log;
    // 20, 23 and 25 are released at their LBAs, and the chunk VLBAs are released with LUN 0. LBA
    // 1's zero over the base's 11 releases nothing but adds one occupied entry back.
    ASSERT_EQ(map->Revert(&ReleaseLog::Record, &log), ERROR_SUCCESS);
    EXPECT_EQ(log.releases,
              (std::multiset<Release>{{7, 0, 20}, {7, 2, 23}, {7, 25, 25}, {0, 0, chunk0}, {0, 0, chunk2}}));
    EXPECT_EQ(ReadAll(map), snapshotView);
    EXPECT_EQ(map->NumberOfOccupiedEntries(), base->NumberOfOccupiedEntries());
    EXPECT_EQ(map->NumberOfChangedChunks(), 0u);
    EXPECT_EQ(Write(map, 0, 30), std::make_pair(std::uint64_t{10}, true)) << "copied from the base again";
}

class CompareTest : public LuMapFixture {
protected:
    // S1: 2 chunks. S2: its child, grown to 4 chunks after S1 was taken.
    void SetUp() override {
        // S1's LBAs 1 and 5 lie in chunk 0 and 12 in chunk 1. S2 overwrites 5, adds 13, and after
        // growing adds 33 in chunk 3; chunk 2 is nobody's. Taking current leaves S2 read-only, as
        // CheckComparable needs, while current stays writable.
        LuMapFixture::SetUp();
        s1 = NewMap(20);
        Write(s1, 1, 1);
        Write(s1, 5, 5);
        Write(s1, 12, 12);
        s2 = Snapshot(s1);
        Write(s2, 5, 55);
        Write(s2, 13, 13);
        ASSERT_EQ(s2->Grow(40), ERROR_SUCCESS);
        Write(s2, 33, 33);
        current = Snapshot(s2);
    }

    // Drives Compare2Iteration from position 0 to kCompareDone. count starts at 99 to prove it is
    // reset, and each batch must start at or after the previous position.
    std::vector<std::uint64_t> CompareAll(std::uint32_t capacity, std::int32_t* compared, int* calls) {
        std::vector<std::uint64_t> found;
        std::uint64_t position = 0;
        std::vector<std::uint64_t> lbas(capacity);
        while (position != CTarnixSnapshotDiffContainer::kCompareDone) {
            std::uint32_t count = 99;
            const std::uint64_t start = position;
            EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(s1, s2, &position, lbas.data(), capacity,
                                                                      &count, compared),
                      ERROR_SUCCESS);
            EXPECT_LE(count, capacity);
            if (count != 0) {
                EXPECT_GE(lbas[0], start);
            }
            if (count == capacity) {
                EXPECT_EQ(position, lbas[count - 1] + 1) << "a full array resumes after its last LBA";
            }
            found.insert(found.end(), lbas.begin(), lbas.begin() + count);
            ++*calls;
        }
        return found;
    }

    CTarnixSnapshotDiffContainer* s1 = nullptr;
    CTarnixSnapshotDiffContainer* s2 = nullptr;
    CTarnixSnapshotDiffContainer* current = nullptr;
};

TEST_F(CompareTest, CapacityOneResumesLbaByLbaUpToTheNewerMapsEnd) {
    std::int32_t compared = 0;
    int calls = 0;
    // Capacity 1 leaves the position at 6, 14 and 34. The fourth call finishes chunk 3 and returns
    // nothing.
    EXPECT_EQ(CompareAll(1, &compared, &calls), (std::vector<std::uint64_t>{5, 13, 33}))
        << "LBA 33 lies in space S1 never had";
    EXPECT_EQ(calls, 4) << "one LBA per call, then the call that finds the end";
    EXPECT_EQ(compared, 3) << "chunk 2 is nobody's and is skipped";

    std::uint64_t position = CTarnixSnapshotDiffContainer::kCompareDone;
    std::uint64_t lba = 0;
    std::uint32_t count = 7;
    // A call made at kCompareDone starts past the last chunk, so it finds nothing and keeps the
    // marker.
    EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(s1, s2, &position, &lba, 1, &count, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(position, CTarnixSnapshotDiffContainer::kCompareDone);

    compared = 0;
    calls = 0;
    EXPECT_EQ(CompareAll(16, &compared, &calls), (std::vector<std::uint64_t>{5, 13, 33}));
    EXPECT_EQ(calls, 1);
}

// A batch that fills at a chunk's last entry still counts that chunk once.
TEST_F(CompareTest, AChunkEndingABatchIsCountedOnce) {
    CTarnixSnapshotDiffContainer* before = NewMap(20);
    CTarnixSnapshotDiffContainer* after = Snapshot(before);
    Write(after, 9, 99);  // the last entry of chunk 0
    Snapshot(after);
    // At capacity 1, LBA 9 fills the batch at chunk 0's last entry, so chunk 0 counts then, and
    // the next call starts in chunk 1, which is the same in both maps and is skipped. At capacity
    // 2, chunk 0 counts after its loop. Either way, the count is 1.
    for (const std::uint32_t capacity : {1u, 2u}) {
        std::uint64_t position = 0;
        std::int32_t compared = 0;
        std::vector<std::uint64_t> lbas(capacity);
        std::vector<std::uint64_t> found;
        while (position != CTarnixSnapshotDiffContainer::kCompareDone) {
            std::uint32_t count = 0;
            ASSERT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(before, after, &position, lbas.data(), capacity,
                                                                      &count, &compared),
                      ERROR_SUCCESS);
            found.insert(found.end(), lbas.begin(), lbas.begin() + count);
        }
        EXPECT_EQ(found, std::vector<std::uint64_t>{9}) << capacity;
        EXPECT_EQ(compared, 1) << capacity;
    }
}

TEST_F(CompareTest, ArgumentsAndIdenticalSnapshots) {
    std::uint64_t position = 0;
    std::uint64_t lbas[4];
    std::uint32_t count = 9;
    // S2 against itself resolves every chunk alike, so nothing is read and the first call ends the
    // scan.
    EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(s2, s2, &position, lbas, 4, &count, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(position, CTarnixSnapshotDiffContainer::kCompareDone);

    position = 6;
    // Capacity 0 returns before anything is read, leaving position at 6.
    EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(s1, s2, &position, lbas, 0, &count, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(position, 6u);
    EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(s1, current, &position, lbas, 4, &count, nullptr),
              ERROR_INVALID_PARAMETER)
        << "the current map is writable";
    EXPECT_EQ(CTarnixSnapshotDiffContainer::Compare2Iteration(nullptr, s2, &position, lbas, 4, &count, nullptr),
              ERROR_INVALID_ADDRESS);
}

TEST_F(CompareTest, PreCompareAndFastCompareCountChunks) {
    std::uint32_t chunks = 0;
    ASSERT_EQ(CTarnixSnapshotDiffContainer::PreCompare(s1, s2, &chunks), ERROR_SUCCESS);
    EXPECT_EQ(chunks, 3u) << "chunks 0, 1 and 3 have other copies in S2";
    EXPECT_EQ(CTarnixSnapshotDiffContainer::PreCompare(s1, current, &chunks), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CTarnixSnapshotDiffContainer::PreCompare(nullptr, s2, &chunks), ERROR_INVALID_ADDRESS);

    std::uint64_t bound = 0;
    ASSERT_EQ(CTarnixSnapshotDiffContainer::FastCompare(s1, s2, &bound), ERROR_SUCCESS);
    EXPECT_EQ(bound, 3u * kEntries);
    ASSERT_EQ(CTarnixSnapshotDiffContainer::FastCompare(nullptr, s2, &bound), ERROR_SUCCESS);
    EXPECT_EQ(bound, (3u + 2u) * kEntries) << "without an older map the whole chain counts";
    EXPECT_EQ(CTarnixSnapshotDiffContainer::FastCompare(s1, nullptr, &bound), ERROR_INVALID_ADDRESS);
}

TEST_F(LuMapChainTest, OverriddenEnumeratorListsOnlyOwnEntries) {
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    // The base's 5, 6 and 7 are inherited in the map's chunks, and only the map's three writes are
    // its own.
    Write(base, 1, 5);
    Write(base, 3, 6);
    Write(base, 22, 7);
    CTarnixSnapshotDiffContainer* map = Snapshot(base);
    Write(map, 3, 30);
    Write(map, 14, 31);
    Write(map, 9, 32);
    Flush(map);
    map->StartEnumeratingOverridenBlocks();
    std::vector<std::uint64_t> found;
    while (const std::uint64_t vlba = map->GetNextOverriddenAddress()) {
        found.push_back(vlba);
    }
    // The entries come back in LBA order: 30 at LBA 3, 32 at LBA 9 and 31 at LBA 14.
    EXPECT_EQ(found, (std::vector<std::uint64_t>{30, 32, 31}));
    EXPECT_EQ(map->GetNextOverriddenAddress(), 0u) << "stays at the end";
    map->StartEnumeratingOverridenBlocks();
    EXPECT_EQ(map->GetNextOverriddenAddress(), 30u);
}

TEST_F(LuMapChainTest, EmptyChunkStaysOwnedOverAnOlderOwnerAndIsDroppedOtherwise) {
    CTarnixSnapshotDiffContainer* base = NewMap(30);
    // child empties chunk 1 over a base that owns it, while lone empties its chunk 0 with no base
    // beneath it.
    Write(base, 11, 11);
    CTarnixSnapshotDiffContainer* child = Snapshot(base);
    Write(child, 11, 0);
    CTarnixSnapshotDiffContainer* lone = NewMap(30);
    Write(lone, 5, 5);
    Write(lone, 5, 0);
    const std::uint64_t childChunk = std::get<2>(core.reserved[1]);
    const std::uint64_t loneChunk = std::get<2>(core.reserved[2]);
    ASSERT_TRUE(child->Descriptor(1).Empty);
    ASSERT_TRUE(lone->Descriptor(0).Empty);

    child->ProcessEmptyChunks();
    lone->ProcessEmptyChunks();
    // Both drops report a removed chunk and unmap the chunk VLBA, in call order.
    EXPECT_EQ(core.removed, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{7, 1}, {7, 0}}));
    EXPECT_EQ(core.unmapped, (std::vector<std::uint64_t>{childChunk, loneChunk}));
    child->FlushDirtyChunks();
    lone->FlushDirtyChunks();

    EXPECT_TRUE(child->Descriptor(1).OnDisk) << "else the base's 11 would show through";
    EXPECT_EQ(TnPageAddressToU64(child->Descriptor(1).Location), 0u);
    EXPECT_EQ(child->NumberOfChangedChunks(), 1u);
    // The zeros that stay owned hide the base's 11.
    EXPECT_EQ(Read(child, 11), 0u);
    EXPECT_FALSE(lone->Descriptor(0).OnDisk);
    EXPECT_EQ(lone->NumberOfChangedChunks(), 0u);
    EXPECT_EQ(Read(lone, 5), 0u);
    for (CTarnixSnapshotDiffContainer* map : {child, lone}) {
        for (std::uint32_t c = 0; c < map->NumberOfChunks(); ++c) {
            MAP_CHUNK_DESCRIPTOR descriptor = map->Descriptor(c);
            EXPECT_TRUE(map->CheckChunkConsistency(&descriptor, c)) << c;
        }
        EXPECT_EQ(map->InternalCheck(), ERROR_SUCCESS);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix::testing
