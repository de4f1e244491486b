#include "engine/maps/map_container_virtual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/maps/vmap_test_support.h"
#include "engine/platform/thread_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

constexpr std::uint32_t kSmallChunk = 48;  // 4 entries per chunk
constexpr PAGE_ADDRESS kCurrent{TnPageIndexCurrent, 0, 0};
constexpr PAGE_ADDRESS kFree{0, 0, 0};

bool Same(const PAGE_ADDRESS& a, const PAGE_ADDRESS& b) { return TnSamePageAddress(a, b); }

std::vector<std::uint8_t> ChunkWith(std::uint32_t chunkSize, std::vector<std::pair<std::uint32_t, PAGE_ADDRESS>> entries,
                                    std::uint32_t bucket = 9) {
    std::vector<std::uint8_t> bytes(chunkSize, 0);
    for (const auto& [index, address] : entries) {
        TnStoreVmapEntry(bytes.data(), index, address, bucket);
    }
    return bytes;
}

TEST(VmapEntry, BytesAreLittleEndianAndReservedBytesStay) {
    std::uint8_t bytes[12];
    std::memset(bytes, 0xAB, sizeof(bytes));
    TnStoreVmapEntry(bytes, 0, {0x04030201, 0x0605, 0}, 0x0C0B0A09);
    const std::uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 0xAB, 0xAB, 9, 10, 11, 12};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));
    const PAGE_ADDRESS address = TnPageAddressFromU64(0x0000'1234'0000'0042ull);
    EXPECT_EQ(0x42u, address.PageIndex);
    EXPECT_EQ(0x1234u, address.Slot);
}

TEST(VirtualMap, CreateBuildsChunksOfWholeEntries) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(4096, 1000));
    EXPECT_EQ(341u, f.map.EntriesPerChunk());
    EXPECT_EQ(3u, f.map.NumberOfChunks());
    EXPECT_EQ(1000u, f.map.MapSize());
    EXPECT_EQ(TN_MAP_VIRTUAL_LUN, f.map.Lun());

    // Without a storage the map makes its own RAM storage.
    VmapFakeCore core;
    CTarnixMapChunkPool pool;
    pool.Create(4096, 1);
    CTarnixMapContainerVirtual own;
    ASSERT_EQ(0u, own.Create(&core, nullptr, &pool, 4096, 1, 1000));
    EXPECT_NE(nullptr, own.Storage());
    CTarnixMapContainerVirtual broken;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, broken.Create(&core, nullptr, &pool, 8, 1, 1000));  // no whole entry
}

TEST(VirtualMap, Vlba341IsEntryZeroOfChunkOne) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(4096, 4 * 341));
    ASSERT_EQ(0u, f.Write(341, {77, 3, 0}, 0x55));
    ASSERT_EQ(1u, f.core.reserved.size());
    EXPECT_EQ(1u, f.core.reserved[0].first);
    f.Flush(20);
    std::uint8_t stored[12];
    ASSERT_EQ(0u, f.storage->ReadChunk(1, 0, 12, stored));
    const VMAP_ENTRY entry = TnLoadVmapEntry(stored, 0);
    EXPECT_EQ(77u, entry.PageIndex);
    EXPECT_EQ(3u, entry.Slot);
    EXPECT_EQ(0x55u, entry.Bucket);
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same({77, 3, 0}, f.Read(341, &bucket)));
    EXPECT_EQ(0x55u, bucket);
}

TEST(VirtualMap, ReadOfUnwrittenAndOutOfRangeEntries) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 10));  // 3 chunks: VLBAs 0..11 addressable
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same(kFree, f.Read(5, &bucket)));
    EXPECT_EQ(TN_VMAP_NO_BUCKET, bucket);
    TraceCapture capture;
    f.Read(12);
    EXPECT_EQ(ERROR_DISK_FULL, f.lastError);
    std::int32_t reserve = 0;
    EXPECT_EQ(ERROR_DISK_FULL, f.map.Write(12, 0, 0, &reserve));
    EXPECT_EQ(ERROR_DISK_FULL, f.map.WriteUpdate(12, 1, 1));
    EXPECT_EQ(ERROR_DISK_FULL, f.map.UpdateChunkAddress(3, 1, 1));
    const auto texts = capture.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("CTarnixMapContainerVirtual::Read (") != std::string::npos &&
               t.find("ChunkNumber [3] exceeds max count [3]") != std::string::npos;
    }));
}

TEST(VirtualMap, FirstChangeQueuesChunkOnceAndLowersReserve) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    std::int32_t reserve = 10;
    ASSERT_EQ(0u, f.map.Write(5, 1, TnPageAddressToU64(kCurrent), &reserve));
    ASSERT_EQ(0u, f.map.Write(6, 1, TnPageAddressToU64(kCurrent), &reserve));
    EXPECT_EQ(9, reserve);
    ASSERT_EQ(1u, f.core.reserved.size());
    EXPECT_EQ(std::make_pair(1u, 0u), f.core.reserved[0]);
    EXPECT_TRUE(Same({TnPageIndexCurrent, 0, 0}, f.map.ChunkTableLocation(1)));
    EXPECT_TRUE(f.map.Descriptor(1).Dirty);
    EXPECT_EQ(2u, f.map.NumberOfOccupiedEntries());
    EXPECT_EQ(1u, f.map.NumberOfChangedChunks());

    // Packed at [30:10]; the next change queues it again and names page 30
    // as the previous copy.
    f.Flush(30);
    EXPECT_TRUE(Same({30, 10, 0}, f.map.ChunkTableLocation(1)));
    EXPECT_FALSE(f.map.Descriptor(1).Dirty);
    EXPECT_EQ(nullptr, f.map.Descriptor(1).Chunk);
    ASSERT_EQ(0u, f.map.Write(7, 1, TnPageAddressToU64(kCurrent), &reserve));
    ASSERT_EQ(2u, f.core.reserved.size());
    EXPECT_EQ(std::make_pair(1u, 30u), f.core.reserved[1]);
    EXPECT_TRUE(Same(kCurrent, f.Read(5)));  // the chunk's other entries came back from the storage
}

// A flush hands the changed chunk to the storage instead of copying it: the
// storage holds it sealed, and the next change of the chunk goes to a new
// chunk, so what the storage (and the page being written) holds stays as
// flushed until the next flush.
TEST(VirtualMap, AFlushHandsTheChunkOverAndALaterChangeLeavesItAsFlushed) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(5, {40, 3, 0}));
    MAP_CHUNK* first = f.map.Descriptor(1).Chunk;
    ASSERT_NE(nullptr, first);
    f.pool.ReferenceMapChunk(first);  // the page packer's reference
    f.Flush(30);
    const auto stored = [&f] {
        std::vector<std::uint8_t> bytes(kSmallChunk);
        EXPECT_EQ(0u, f.storage->ReadChunk(1, 0, kSmallChunk, bytes.data()));
        return bytes;
    };
    const std::vector<std::uint8_t> flushed = ChunkWith(kSmallChunk, {{1, {40, 3, 0}}}, 7);
    EXPECT_TRUE(first->Sealed.load());
    EXPECT_EQ(2, first->ReferenceCount.load());  // the packer's and the storage's
    EXPECT_EQ(flushed, stored());

    ASSERT_EQ(0u, f.Write(6, {41, 4, 0}));
    ASSERT_NE(first, f.map.Descriptor(1).Chunk);
    EXPECT_TRUE(Same({41, 4, 0}, f.Read(6)));
    EXPECT_TRUE(Same({40, 3, 0}, f.Read(5)));
    EXPECT_EQ(flushed, std::vector<std::uint8_t>(first->Data(), first->Data() + kSmallChunk));
    EXPECT_EQ(flushed, stored());

    f.Flush(31);
    EXPECT_EQ(ChunkWith(kSmallChunk, {{1, {40, 3, 0}}, {2, {41, 4, 0}}}, 7), stored());
    EXPECT_EQ(1, first->ReferenceCount.load());  // the storage let go of the older copy
    EXPECT_EQ(flushed, std::vector<std::uint8_t>(first->Data(), first->Data() + kSmallChunk));
    f.pool.ReleaseMapChunk(first);
}

TEST(VirtualMap, RealOldPageIsDereferencedOnceAndCurrentIsNot) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(5, kCurrent));
    ASSERT_EQ(0u, f.Write(5, kCurrent));  // rewrite while the block still waits in the open page
    EXPECT_TRUE(f.core.dereferenced.empty());
    ASSERT_EQ(0u, f.map.WriteUpdate(5, 40, 11));
    ASSERT_EQ(0u, f.Write(5, {41, 2, 0}));
    ASSERT_EQ(1u, f.core.dereferenced.size());
    EXPECT_EQ(std::make_pair(40u, 1), f.core.dereferenced[0]);
    ASSERT_EQ(0u, f.Write(5, kFree));
    ASSERT_EQ(2u, f.core.dereferenced.size());
    EXPECT_EQ(std::make_pair(41u, 1), f.core.dereferenced[1]);
    EXPECT_EQ(0u, f.map.NumberOfOccupiedEntries());
}

TEST(VirtualMap, WriteUpdatePlacesOnlyEntriesWaitingInTheOpenPage) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    TraceCapture capture;
    EXPECT_EQ(ERROR_INVALID_STATE, f.map.WriteUpdate(5, 40, 11));  // chunk not in memory
    ASSERT_EQ(0u, f.Write(5, kCurrent, 0x77));
    ASSERT_EQ(0u, f.Write(6, kCurrent));
    ASSERT_EQ(0u, f.Write(6, kFree));  // freed before the page was packed
    ASSERT_EQ(0u, f.map.WriteUpdate(5, 40, 11));
    ASSERT_EQ(0u, f.map.WriteUpdate(6, 40, 12));
    ASSERT_EQ(0u, f.map.WriteUpdate(5, 41, 13));  // already placed: left alone
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same({40, 11, 0}, f.Read(5, &bucket)));
    EXPECT_EQ(0x77u, bucket);
    EXPECT_TRUE(Same(kFree, f.Read(6)));
    EXPECT_EQ(1u, f.map.NumberOfOccupiedEntries());
    const auto texts = capture.Texts();
    EXPECT_EQ(2, std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                  return t.find("is not consistent") != std::string::npos;
              }));
    f.Flush(50);
    EXPECT_EQ(ERROR_INVALID_STATE, f.map.WriteUpdate(5, 40, 11));  // clean chunk
}

// A page's updates come in slot order with their chunks interleaved: each
// entry must get its own slot, whatever chunk it is in. A chunk that cannot
// be updated leaves its updates and those of the chunks after it untaken,
// their entries as they were.
TEST(VirtualMap, WriteUpdatesPlaceEachEntryOfInterleavedChunks) {
    struct Case {
        const char* name;
        std::uint64_t extraVlba;  // put in the middle of the page; 0 for none
        bool cleanChunkTwo;       // chunk 2 (VLBAs 8..11) was flushed and is not queued
        DWORD expected;
        std::uint64_t firstUntakenChunk;
    };
    constexpr std::uint64_t kVlbas = 24;  // 6 chunks of 4 entries
    const std::vector<std::uint64_t> pending = {1, 2, 5, 6, 9, 10, 11, 13, 14, 17};
    const std::vector<std::uint64_t> slotOrder = {9, 2, 13, 5, 1, 10, 17, 6, 14, 11, 3};  // 3 freed meanwhile
    for (const Case& c : {Case{"every chunk queued", 0, false, ERROR_SUCCESS, 6},
                          Case{"a VLBA beyond the map", 25, false, ERROR_DISK_FULL, 6},
                          Case{"a clean chunk", 8, true, ERROR_INVALID_STATE, 2}}) {
        SCOPED_TRACE(c.name);
        VmapFixture f;
        ASSERT_EQ(0u, f.Create(kSmallChunk, kVlbas));
        if (c.cleanChunkTwo) {
            ASSERT_EQ(0u, f.Write(8, {30, 1, 0}));
            f.Flush(31);
        }
        auto untouched = [&](std::uint64_t vlba) { return vlba >= kVlbas || (c.cleanChunkTwo && vlba / 4 == 2); };
        for (const std::uint64_t vlba : pending) {
            if (!untouched(vlba)) {
                ASSERT_EQ(0u, f.Write(vlba, kCurrent, static_cast<std::uint32_t>(100 + vlba)));
            }
        }
        ASSERT_EQ(0u, f.Write(3, kCurrent));
        ASSERT_EQ(0u, f.Write(3, kFree));
        std::vector<std::uint64_t> vlbas = slotOrder;
        if (c.extraVlba != 0) {
            vlbas.insert(vlbas.begin() + 5, c.extraVlba);
        }
        std::vector<TN_PACKED_ENTRY_UPDATE> updates;
        for (std::size_t i = 0; i < vlbas.size(); ++i) {
            updates.push_back({vlbas[i], static_cast<std::uint16_t>(i + 1), false});
        }
        std::vector<std::uint64_t> scratch(updates.size());
        TraceCapture quiet;
        EXPECT_EQ(c.expected, f.map.WriteUpdates(updates.data(), scratch.data(),
                                                 static_cast<std::uint32_t>(updates.size()), 40));
        for (const TN_PACKED_ENTRY_UPDATE& update : updates) {
            const std::uint64_t vlba = update.Vlba;
            const bool taken = vlba < kVlbas && vlba / 4 < c.firstUntakenChunk;
            EXPECT_EQ(taken, update.Taken) << "VLBA " << vlba;
            if (untouched(vlba)) {
                continue;
            }
            std::uint32_t bucket = 0;
            const PAGE_ADDRESS address = f.Read(vlba, &bucket);
            const PAGE_ADDRESS expected = vlba == 3 ? kFree : taken ? PAGE_ADDRESS{40, update.Slot, 0} : kCurrent;
            EXPECT_TRUE(Same(expected, address))
                << "VLBA " << vlba << ": [" << address.PageIndex << ", " << address.Slot << "]";
            if (vlba != 3) {
                EXPECT_EQ(100 + vlba, bucket) << "VLBA " << vlba;
            }
        }
    }
}

TEST(VirtualMap, AllZeroChunkBecomesEmptyAndProcessEmptyChunksDropsIt) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(4, {50, 1, 0}));
    ASSERT_EQ(0u, f.Write(6, {50, 2, 0}));
    f.Flush(60);
    ASSERT_EQ(1u, f.map.NumberOfChangedChunks());
    ASSERT_EQ(0u, f.Write(4, kFree));
    EXPECT_FALSE(f.map.Descriptor(1).Empty);
    ASSERT_EQ(0u, f.Write(6, kFree));
    EXPECT_TRUE(f.map.Descriptor(1).Empty);

    f.map.ProcessEmptyChunks();
    EXPECT_EQ(std::vector<std::uint32_t>{1}, f.core.removed);
    EXPECT_TRUE(Same(kFree, f.map.ChunkTableLocation(1)));
    EXPECT_TRUE(Same(kFree, f.map.Descriptor(1).Location));
    EXPECT_FALSE(f.map.Descriptor(1).OnDisk);
    EXPECT_EQ(0u, f.map.NumberOfChangedChunks());
    EXPECT_TRUE(f.map.CheckChunkConsistency(const_cast<MAP_CHUNK_DESCRIPTOR*>(&f.map.Descriptor(1)), 1));
    f.map.FlushDirtyChunks();
    EXPECT_TRUE(Same(kFree, f.Read(6)));
    EXPECT_EQ(0u, f.map.InternalCheck());
}

TEST(VirtualMap, ProcessEmptyChunksScansEveryChunkAfterTheListOverflowed) {
    VmapFixture f;
    constexpr std::uint32_t kChunks = 600;  // more than the changed-chunk list holds
    ASSERT_EQ(0u, f.Create(kSmallChunk, 4 * kChunks));
    for (std::uint32_t c = 0; c < kChunks; ++c) {
        ASSERT_EQ(0u, f.Write(4 * c + 1, {50, 1, 0}));
    }
    f.Flush(60);
    ASSERT_EQ(kChunks, f.map.NumberOfChangedChunks());
    for (std::uint32_t c = 0; c < kChunks; c += 2) {
        ASSERT_EQ(0u, f.Write(4 * c + 1, kFree));
    }
    for (std::uint32_t c = 1; c < kChunks; c += 2) {
        ASSERT_EQ(0u, f.Write(4 * c + 2, {51, 1, 0}));
    }
    ASSERT_GE(f.map.ChangedListCount(), 512);
    f.Flush(61);
    EXPECT_EQ(kChunks / 2, f.core.removed.size());
    EXPECT_EQ(kChunks / 2, f.map.NumberOfChangedChunks());
    EXPECT_TRUE(Same(kFree, f.map.ChunkTableLocation(0)));
    EXPECT_FALSE(f.map.Descriptor(0).OnDisk);
    EXPECT_TRUE(Same({61, 10, 0}, f.map.ChunkTableLocation(1)));
    EXPECT_EQ(0u, f.map.InternalCheck());
}

TEST(VirtualMap, GrowRoundsToWholeChunksAndKeepsEntries) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 10));
    ASSERT_EQ(0u, f.Write(9, {3, 3, 0}));
    EXPECT_EQ(0u, f.map.Grow(5));  // smaller: nothing
    EXPECT_EQ(10u, f.map.MapSize());
    ASSERT_EQ(0u, f.map.Grow(17));  // the storage grows with it
    EXPECT_EQ(5u, f.map.NumberOfChunks());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, f.storage->Grow(5));  // already this large
    EXPECT_EQ(20u, f.map.MapSize());
    EXPECT_TRUE(Same({3, 3, 0}, f.Read(9)));
    ASSERT_EQ(0u, f.Write(19, {4, 4, 0}));
    EXPECT_TRUE(Same({4, 4, 0}, f.Read(19)));
    EXPECT_TRUE(Same(kFree, f.map.ChunkTableLocation(3)));  // new chunks start without a copy
}

TEST(VirtualMap, CandidatesRunFromTwoAndSkipZeroAndMapSize) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 8));  // S = 8
    std::vector<std::uint64_t> handed;
    for (int i = 0; i < 16; ++i) {
        std::uint64_t vlba = 0;
        ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
        handed.push_back(vlba);
    }
    const std::vector<std::uint64_t> expected{2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3};
    EXPECT_EQ(expected, handed);
}

TEST(VirtualMap, FullAtSizeMinusOneOccupied) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 8));
    for (std::uint64_t vlba = 1; vlba <= 6; ++vlba) {
        ASSERT_EQ(0u, f.Write(vlba, {9, static_cast<std::uint16_t>(vlba), 0}));
    }
    std::uint64_t vlba = 0;
    ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
    EXPECT_EQ(7u, vlba);
    ASSERT_EQ(0u, f.Write(7, {9, 7, 0}));
    TraceCapture capture;
    EXPECT_EQ(ERROR_DISK_FULL, f.map.GetNextVirtualLBA(&vlba));
    const auto texts = capture.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Virtual map is full") != std::string::npos; }));
}

TEST(VirtualMap, WrongOccupiedCountEndsAfterOnePass) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 8));
    for (std::uint64_t vlba = 1; vlba <= 7; ++vlba) {
        ASSERT_EQ(0u, f.Write(vlba, {9, static_cast<std::uint16_t>(vlba), 0}));
    }
    f.Flush(60);
    // A dump that claims no occupied entries.
    std::uint8_t dump[24 + 16] = {};
    TnStoreLe32(dump, CTarnixMapContainerVirtual::kDumpTypePlain);
    TnStoreLe64(dump + 16, 3);
    TnStoreLe32(dump + 24, 60);
    TnStoreLe16(dump + 28, 10);
    TnStoreLe32(dump + 32, 60);
    TnStoreLe16(dump + 36, 11);
    ASSERT_EQ(0u, f.map.LoadChunkMap(dump, sizeof(dump), 5));
    EXPECT_EQ(0u, f.map.NumberOfOccupiedEntries());
    f.map.UpdateRestoredChunks();
    std::uint64_t vlba = 0;
    EXPECT_EQ(ERROR_DISK_FULL, f.map.GetNextVirtualLBA(&vlba));
    EXPECT_EQ(3u + 7u, f.map.AllocationCursor());  // exactly S - 1 candidates tried
}

TEST(VirtualMap, UpdateStateRecountsAndMovesTheCursor) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.map.UpdateState());
    std::uint64_t vlba = 0;
    ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
    EXPECT_EQ(1u, vlba);  // no occupied entry

    ASSERT_EQ(0u, f.Write(2, {70, 1, 0}));
    ASSERT_EQ(0u, f.Write(9, {70, 2, 0}));
    ASSERT_EQ(0u, f.Write(10, kCurrent));  // not counted: waits in the open page
    f.Flush(80);
    ASSERT_EQ(0u, f.map.UpdateState());
    EXPECT_EQ(2u, f.map.NumberOfOccupiedEntries());
    EXPECT_EQ(2u, f.map.NumberOfChangedChunks());
    EXPECT_EQ(9u, f.map.AllocationCursor());
    ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
    EXPECT_EQ(11u, vlba);  // 10 still holds the open page's marker
}

// A map large enough that new VLBAs come in runs (chunks of 341 entries).
constexpr std::uint32_t kRunChunk = 4096;
constexpr std::uint64_t kRunMapVlbas = CTarnixMapContainerVirtual::kMinRunCandidates + 1;

// Runs `work` on a thread whose run slot is not the caller's. Threads stay
// alive until the end, so that each new one has an identity of its own.
template <class Work>
bool OnAnotherRunSlot(Work work) {
    const std::size_t mine = CTarnixMapContainerVirtual::RunSlotOfThisThread();
    std::atomic<bool> chosen{false};
    std::atomic<bool> finished{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32 && !chosen.load(); ++i) {
        threads.emplace_back([&] {
            if (CTarnixMapContainerVirtual::RunSlotOfThisThread() != mine) {
                chosen = true;
                work();
                finished = true;
            }
            ++started;
            while (!finished.load()) {
                std::this_thread::yield();
            }
        });
        while (started.load() <= i) {
            std::this_thread::yield();
        }
    }
    finished = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return chosen.load();
}

TEST(VirtualMap, RunsOnManyThreadsHandEachFreeVlbaOnce) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kRunChunk, std::max<std::uint64_t>(4 * kRunMapVlbas, 20000)));
    // Every fifth VLBA of the first few thousand is taken already.
    for (std::uint64_t vlba = 5; vlba < 6000; vlba += 5) {
        ASSERT_EQ(0u, f.Write(vlba, {9, 1, 0}));
    }
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kPerThread = 700;
    std::vector<std::vector<std::uint64_t>> handed(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                std::uint64_t vlba = 0;
                std::int32_t reserve = 10;
                // Written at once, or not before the next few: both as writers do.
                if (f.map.GetNextVirtualLBA(&vlba) != 0 ||
                    (i % 3 != 0 && f.map.Write(vlba, t, TnPageAddressToU64(kCurrent), &reserve) != 0)) {
                    ++failures;
                }
                handed[t].push_back(vlba);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(0, failures.load());
    std::set<std::uint64_t> all;
    for (const auto& mine : handed) {
        for (std::uint64_t vlba : mine) {
            EXPECT_TRUE(vlba == 0 || vlba >= 6000 || vlba % 5 != 0) << "VLBA " << vlba << " was taken";
            EXPECT_TRUE(all.insert(vlba).second) << "VLBA " << vlba << " handed out twice";
        }
    }
    EXPECT_EQ(0u, all.count(0));
}

// A run's candidates stay its own only while no other claim can reach them:
// not once the cursor is set anew, nor once it came round a whole pass.
TEST(VirtualMap, ARunIsDroppedOnceOtherClaimsCanReachItsCandidates) {
    enum class Reach { kCursorSet, kCursorCameRound };
    for (Reach reach : {Reach::kCursorSet, Reach::kCursorCameRound}) {
        VmapFixture f;
        ASSERT_EQ(0u, f.Create(kRunChunk, kRunMapVlbas));
        const std::uint64_t candidates = f.map.MapSize() - 1;
        std::uint64_t first = 0;
        ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&first));  // this thread's run holds the next few
        ASSERT_EQ(2u, first);
        std::set<std::uint64_t> others;
        const bool ran = OnAnotherRunSlot([&] {
            if (reach == Reach::kCursorSet) {
                f.map.SetAllocationCursor(first);
                std::uint64_t vlba = 0;
                ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
                others.insert(vlba);
                return;
            }
            // Nothing is written: a second pass hands the same candidates again.
            for (std::uint64_t i = 0; i < 2 * candidates; ++i) {
                std::uint64_t vlba = 0;
                ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
                others.insert(vlba);
                if (vlba == first + CTarnixMapContainerVirtual::kRunLength - 1) {
                    return;  // the other run's claim covered this thread's run again
                }
            }
        });
        ASSERT_TRUE(ran) << "no thread found on another run slot";
        // The other thread holds this run's candidates now (none written).
        ASSERT_EQ(1u, others.count(first + 1)) << "the other thread's claim did not reach this run";
        std::uint64_t next = 0;
        ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&next));
        EXPECT_FALSE(next > first && next < first + CTarnixMapContainerVirtual::kRunLength)
            << "VLBA " << next << " of the old run handed out again, case " << static_cast<int>(reach);
    }
}

// Runs spread over as many neighbouring chunks as the page affords, and a
// whole pass still hands every candidate once (13 chunks: whole windows and
// a partial one at the end).
TEST(VirtualMap, RunsSpreadOverTheChunksThePageAffordsAndCoverEveryCandidate) {
    struct Case {
        std::uint32_t pageSlots;
        std::uint32_t chunks;
    };
    for (const Case c : {Case{63, 1}, Case{480, 2}, Case{1013, 4}, Case{100000, 4}}) {
        VmapFixture f;
        ASSERT_EQ(0u, f.Create(kRunChunk, 13 * 341));
        f.map.FitRunsToPage(c.pageSlots);
        ASSERT_EQ(c.chunks, f.map.RunChunks());
        const std::uint64_t candidates = f.map.MapSize() - 1;
        std::set<std::uint64_t> handed;
        std::set<std::uint32_t> firstChunks;
        for (std::uint64_t i = 0; i < candidates; ++i) {
            std::uint64_t vlba = 0;
            ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba)) << "hand-out " << i << ", page slots " << c.pageSlots;
            ASSERT_TRUE(vlba >= 1 && vlba <= candidates) << vlba;
            ASSERT_TRUE(handed.insert(vlba).second) << "VLBA " << vlba << " handed out twice";
            ASSERT_EQ(0u, f.Write(vlba, {9, 1, 0}));
            if (i < std::uint64_t{CTarnixMapContainerVirtual::kMaxRunChunks} * CTarnixMapContainerVirtual::kRunLength) {
                firstChunks.insert(static_cast<std::uint32_t>(vlba / 341));
            }
        }
        EXPECT_EQ(c.chunks, firstChunks.size()) << "page slots " << c.pageSlots;
        std::uint64_t none = 0;
        EXPECT_EQ(ERROR_DISK_FULL, f.map.GetNextVirtualLBA(&none));
    }
}

// A run's cursor positions name other VLBAs once the map grew: the run is
// dropped rather than handing out what it never checked.
TEST(VirtualMap, ARunClaimedBeforeTheMapGrewIsDropped) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kRunChunk, kRunMapVlbas));
    const std::uint64_t candidates = f.map.MapSize() - 1;
    // The run wraps: its last four positions before the wrap are taken, the
    // twelve after it (VLBAs 1 .. 12) are free.
    for (std::uint64_t vlba = candidates - 3; vlba <= candidates; ++vlba) {
        ASSERT_EQ(0u, f.Write(vlba, {9, 1, 0}));
    }
    f.map.SetAllocationCursor(candidates - 4);
    std::uint64_t first = 0;
    ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&first));
    ASSERT_EQ(1u, first);
    ASSERT_EQ(0u, f.map.Grow(f.map.MapSize() + 341));
    // The grown map's VLBAs at the run's wrapped positions are taken.
    for (std::uint64_t vlba = candidates + 1; vlba <= candidates + 16; ++vlba) {
        ASSERT_EQ(0u, f.Write(vlba, {9, 2, 0}));
    }
    for (int i = 0; i < 20; ++i) {
        std::uint64_t vlba = 0;
        ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&vlba));
        EXPECT_TRUE(Same(kFree, f.Read(vlba))) << "VLBA " << vlba << " was taken, hand-out " << i;
        ASSERT_EQ(0u, f.Write(vlba, {9, 3, 0}));
    }
}

#ifndef NDEBUG
// Runs do not read their entries again at hand-out: an entry that turned
// used without an allocation is caught in debug builds.
TEST(VirtualMap, AHandOutOfAnEntryUsedBehindTheRunsBackIsCaughtInDebugBuilds) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kRunChunk, kRunMapVlbas));
    std::uint64_t first = 0;
    ASSERT_EQ(0u, f.map.GetNextVirtualLBA(&first));
    ASSERT_EQ(0u, f.Write(first + 1, {9, 1, 0}));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::uint64_t vlba = 0;
            f.map.GetNextVirtualLBA(&vlba);
        },
        "became used outside allocation");
}
#endif

// A chunk that is present but not restored is read back from its page first.
struct LazyFixture : VmapFixture {
    void SetUp() {
        ASSERT_EQ(0u, Create(kSmallChunk, 16));
        core.pages[{90, 4}] = ChunkWith(kSmallChunk, {{1, {33, 5, 0}}, {3, {34, 6, 0}}});
        std::uint8_t dump[28 + 12] = {};
        TnStoreLe32(dump, CTarnixMapContainerVirtual::kDumpTypeSparse);
        TnStoreLe64(dump + 8, 2);
        TnStoreLe64(dump + 16, 7);
        TnStoreLe32(dump + 24, 1);
        TnStoreLe32(dump + 28, 2);  // chunk 2 (VLBAs 8..11) at [90:4]
        TnStoreLe32(dump + 32, 90);
        TnStoreLe16(dump + 36, 4);
        ASSERT_EQ(0u, map.LoadChunkMap(dump, sizeof(dump), 5));
        ASSERT_FALSE(map.Descriptor(2).Restored);
    }
};

TEST(VirtualMap, LazyRestoreReadsThePackedChunk) {
    LazyFixture f;
    f.SetUp();
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same({33, 5, 0}, f.Read(9, &bucket)));
    EXPECT_EQ(9u, bucket);
    EXPECT_TRUE(f.map.Descriptor(2).Restored);
    ASSERT_EQ(1u, f.core.pageReads.size());
    EXPECT_EQ(std::make_pair(90u, 4u), f.core.pageReads[0]);
    EXPECT_TRUE(Same({34, 6, 0}, f.Read(11)));
    EXPECT_EQ(1u, f.core.pageReads.size());  // restored once

    // A write keeps the chunk's other entries.
    ASSERT_EQ(0u, f.Write(8, {35, 7, 0}));
    f.Flush(91);
    EXPECT_TRUE(Same({33, 5, 0}, f.Read(9)));
    EXPECT_TRUE(Same({35, 7, 0}, f.Read(8)));
}

// A read that must not wait answers busy, holding nothing and reading no
// page, for a chunk not yet restored and while another thread holds the
// chunk or the whole map; otherwise it answers what the waiting read does.
TEST(VirtualMap, ANoWaitReadAnswersBusyWhereAReadWouldWait) {
    LazyFixture f;
    f.SetUp();
    const auto readNoWait = [&f](std::uint64_t vlba, std::uint32_t* bucket, PAGE_ADDRESS* address) {
        return f.map.Read(vlba, bucket, address, TnMapWait::NoWait);
    };
    std::uint32_t bucket = 0;
    PAGE_ADDRESS address{};
    EXPECT_EQ(ERROR_BUSY, readNoWait(9, &bucket, &address));
    EXPECT_TRUE(f.core.pageReads.empty());
    EXPECT_FALSE(f.map.Descriptor(2).Restored);
    EXPECT_TRUE(Same({33, 5, 0}, f.Read(9)));
    ASSERT_EQ(ERROR_SUCCESS, readNoWait(11, &bucket, &address));
    EXPECT_TRUE(Same({34, 6, 0}, address));
    std::uint32_t waitedBucket = 0;
    f.Read(11, &waitedBucket);
    EXPECT_EQ(waitedBucket, bucket);

    struct Holder {
        const char* Name;
        std::function<void()> Take;
        std::function<void()> Give;
        bool Whole;
    };
    CTarnixMapContainerVirtual& map = f.map;
    const Holder holders[] = {
        {"the chunk", [&map] { map.LockChunkAsWriter(2); }, [&map] { map.UnlockChunkAsWriter(2); }, false},
        {"the chunk as reader", [&map] { map.LockChunkAsReader(2); }, [&map] { map.UnlockChunkAsReader(2); }, false},
        {"the whole map", [&map] { map.LockExclusive(); }, [&map] { map.UnlockExclusive(); }, true},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.Name);
        {
            const HeldOnAnotherThread held(holder.Take, holder.Give);
            EXPECT_EQ(ERROR_BUSY, readNoWait(9, &bucket, &address));
            if (!holder.Whole) {
                ASSERT_EQ(ERROR_SUCCESS, readNoWait(1, &bucket, &address)) << "another chunk is free";
            }
        }
        // The busy answer left no hold behind: a writer of the whole map gets in.
        ASSERT_EQ(0u, f.Write(8, {35, 7, 0}));
        f.Flush(91);
        ASSERT_EQ(ERROR_SUCCESS, readNoWait(9, &bucket, &address));
        EXPECT_TRUE(Same({33, 5, 0}, address));
    }
}

TEST(VirtualMap, UpdateStateCountsChunksNotYetRestored) {
    LazyFixture f;
    f.SetUp();
    ASSERT_EQ(0u, f.map.UpdateState());
    EXPECT_EQ(2u, f.map.NumberOfOccupiedEntries());
    EXPECT_EQ(11u, f.map.AllocationCursor());
    EXPECT_EQ(1u, f.map.NumberOfChangedChunks());
    EXPECT_EQ(1u, f.core.pageReads.size());
}

TEST(VirtualMap, FailedRestoreIsReturnedAndChangesNothing) {
    LazyFixture f;
    f.SetUp();
    f.core.pageReadError = ERROR_READ_FAULT;
    f.Read(9);
    EXPECT_EQ(ERROR_READ_FAULT, f.lastError);  // not "unmapped"
    EXPECT_EQ(ERROR_READ_FAULT, f.Write(10, {36, 1, 0}));
    EXPECT_TRUE(f.core.reserved.empty());  // the chunk was not queued without its entries
    EXPECT_FALSE(f.map.Descriptor(2).Dirty);
    EXPECT_EQ(nullptr, f.map.Descriptor(2).Chunk);
    std::uint64_t vlba = 0;
    EXPECT_EQ(ERROR_READ_FAULT, f.map.GetNextVirtualLBA(&vlba));  // cursor 7: probes VLBA 8

    f.core.pageReadError = ERROR_SUCCESS;
    EXPECT_TRUE(Same({33, 5, 0}, f.Read(9)));
}

// The page of a chunk restored on demand no longer reads as a sound page:
// the chunk's entries are lost, which is damage (13) for every request that
// needs them, never entries read as unmapped.
TEST(VirtualMap, RestoreOfAnInconsistentPageIsDamageNotAnEmptyChunk) {
    LazyFixture f;
    f.SetUp();
    f.core.pages.clear();  // the page reads as no sound page
    const std::uint32_t changed = f.map.NumberOfChangedChunks();
    f.Read(9);
    EXPECT_EQ(ERROR_INVALID_DATA, f.lastError);
    EXPECT_EQ(changed, f.map.NumberOfChangedChunks());
    EXPECT_EQ(ERROR_INVALID_DATA, f.Write(10, {36, 1, 0}));
    EXPECT_TRUE(f.core.reserved.empty());
    EXPECT_FALSE(f.map.Descriptor(2).Dirty);
    EXPECT_TRUE(f.map.Descriptor(2).OnDisk);
    EXPECT_FALSE(f.map.Descriptor(2).Restored);
}

TEST(VirtualMap, QueueingFailuresLeaveTheChunkAsItWas) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(5, {40, 1, 0}));
    f.Flush(41);
    const std::uint64_t occupied = f.map.NumberOfOccupiedEntries();

    f.storage->readError = ERROR_READ_FAULT;
    std::int32_t reserve = 5;
    EXPECT_EQ(ERROR_READ_FAULT, f.map.Write(6, 1, TnPageAddressToU64({40, 2, 0}), &reserve));
    EXPECT_EQ(1u, f.core.reserved.size());  // never queued
    f.storage->readError = ERROR_SUCCESS;

    f.core.reserveError = ERROR_NOT_ENOUGH_MEMORY;
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, f.map.Write(6, 1, TnPageAddressToU64({40, 2, 0}), &reserve));
    EXPECT_EQ(5, reserve);
    const MAP_CHUNK_DESCRIPTOR& descriptor = f.map.Descriptor(1);
    EXPECT_FALSE(descriptor.Dirty);
    EXPECT_EQ(nullptr, descriptor.Chunk);
    EXPECT_EQ(0, f.map.NumberOfAllocatedChunks());
    EXPECT_TRUE(Same({41, 10, 0}, f.map.ChunkTableLocation(1)));
    EXPECT_EQ(occupied, f.map.NumberOfOccupiedEntries());
    EXPECT_EQ(0, f.map.ChangedListCount());
    EXPECT_TRUE(f.map.CheckChunkConsistency(const_cast<MAP_CHUNK_DESCRIPTOR*>(&descriptor), 1));
}

TEST(VirtualMap, WriteThroughStoresTheEntryAndReturnsStorageErrors) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    CTarnixBuffer scratch;
    ASSERT_EQ(0u, scratch.Allocate(kSmallChunk, false));
    ASSERT_EQ(0u, f.map.WriteThrough(6, 0x31, TnPageAddressToU64({12, 13, 0}), &scratch));
    ASSERT_EQ(0u, f.map.WriteThrough(5, 0x32, TnPageAddressToU64({12, 14, 0}), &scratch));
    EXPECT_TRUE(f.map.Descriptor(1).OnDisk);
    EXPECT_TRUE(Same({1, 1, 0}, f.map.Descriptor(1).Location));
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same({12, 13, 0}, f.Read(6, &bucket)));
    EXPECT_EQ(0x31u, bucket);
    EXPECT_TRUE(Same({12, 14, 0}, f.Read(5)));

    f.storage->writeError = ERROR_WRITE_FAULT;
    EXPECT_EQ(ERROR_WRITE_FAULT, f.map.WriteThrough(9, 0, TnPageAddressToU64({12, 15, 0}), &scratch));
    EXPECT_FALSE(f.map.Descriptor(2).OnDisk);
    CTarnixBuffer small;
    ASSERT_EQ(0u, small.Allocate(kSmallChunk - 1, false));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, f.map.WriteThrough(9, 0, 0, &small));
}

TEST(VirtualMap, CheckChunkConsistencyTable) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    MAP_CHUNK memory{};
    struct Case {
        bool onDisk;
        PAGE_ADDRESS location;
        bool empty, dirty, inMemory;
        bool consistent;
    };
    const Case cases[] = {
        {false, kFree, true, true, true, true},
        {false, kFree, false, false, false, true},
        {false, kFree, false, true, true, false},
        {false, kFree, true, false, false, false},
        {false, {5, 1, 0}, false, false, false, false},
        {true, kFree, true, true, true, true},
        {true, kFree, false, true, true, false},
        {true, {0, 3, 0}, true, true, true, false},
        {true, kCurrent, false, true, true, true},
        {true, kCurrent, false, false, false, false},
        {true, {TnPageIndexCurrent, 2, 0}, false, true, true, false},
        {true, {7, 3, 0}, false, false, false, true},
        {true, {7, 3, 0}, false, true, true, true},
        {true, {7, 3, 0}, false, true, false, false},
        {true, {7, 3, 0}, false, false, true, false},
        {true, {7, 0, 0}, false, false, false, false},
    };
    TraceCapture capture;
    for (const Case& c : cases) {
        MAP_CHUNK_DESCRIPTOR descriptor{c.inMemory ? &memory : nullptr, c.location, true, c.dirty, c.onDisk, c.empty};
        EXPECT_EQ(c.consistent, f.map.CheckChunkConsistency(&descriptor, 2))
            << "onDisk " << c.onDisk << " [" << c.location.PageIndex << ":" << c.location.Slot << "] empty "
            << c.empty << " dirty " << c.dirty << " inMemory " << c.inMemory;
    }
    const auto texts = capture.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(std::string::npos, texts[0].find("Chunk #[2] (8..11) is not consistent (0 ,0x"));
}

TEST(VirtualMap, InternalCheckAndReferenceAllEntries) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(1, {70, 11, 0}));
    ASSERT_EQ(0u, f.Write(2, {70, 12, 0}));
    ASSERT_EQ(0u, f.Write(13, {71, 11, 0}));
    f.Flush(72);
    EXPECT_EQ(0u, f.map.InternalCheck());
    ASSERT_EQ(0u, f.map.ReferenceAllEntries());
    const std::map<std::uint32_t, int> expected{{70, 2}, {71, 1}, {72, 2}};  // two entries, one entry, two chunks
    EXPECT_EQ(expected, f.core.references);
    // Progress counts the two chunks that hold entries, of the map's four,
    // one report per chunk: 0, 1 and 2 of 2.
    ASSERT_EQ(3u, f.core.progress.size());
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(8, f.core.progress[i].code);
        EXPECT_EQ(i, f.core.progress[i].done);
        EXPECT_EQ(2u, f.core.progress[i].total);
    }

    f.core.canceled = true;
    EXPECT_EQ(ERROR_CANCELLED, f.map.ReferenceAllEntries());

    // A counter that disagrees with the entries fails the check.
    CTarnixBuffer scratch;
    ASSERT_EQ(0u, scratch.Allocate(kSmallChunk, false));
    ASSERT_EQ(0u, f.map.WriteThrough(3, 0, TnPageAddressToU64({70, 13, 0}), &scratch));
    TraceCapture capture;
    EXPECT_EQ(ERROR_INVALID_DATA, f.map.InternalCheck());
    const auto texts = capture.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("Found numberOfValidEntries [4] != m_NumberOfOccupiedEntries [3]") != std::string::npos;
    }));
}

TEST(VirtualMap, GetUsedRamCountsDescriptorsChunksAndStorage) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    const std::uint64_t idle = f.map.GetUsedRAM();
    EXPECT_EQ(4u * 24 + 264 + f.storage->GetUsedRAM(), idle);
    ASSERT_EQ(0u, f.Write(1, {70, 11, 0}));
    EXPECT_EQ(idle + kSmallChunk, f.map.GetUsedRAM());  // one chunk held in memory
}

// Writers on their own VLBAs, readers and the allocator run against a
// flusher that plays the core's flush cycle under an update lock, as the
// core's map-update lock does.
TEST(VirtualMap, ConcurrentWritesReadsAndFlushesKeepEveryEntry) {
    VmapFixture f;
    constexpr std::uint32_t kThreads = 6;
    constexpr std::uint64_t kPerThread = 300;
    ASSERT_EQ(0u, f.Create(kSmallChunk, kThreads * kPerThread + 8));
    std::shared_mutex update;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<std::uint64_t> writes{0};
    // A flush waits for a write since the last one: taking the lock back at
    // once could keep the writers out for minutes on a loaded machine.
    std::thread flusher([&] {
        std::uint32_t page = 100;
        for (std::uint64_t flushedAt = 0; !stop.load();) {
            const std::uint64_t now = writes.load();
            if (now == flushedAt) {
                std::this_thread::yield();
                continue;
            }
            flushedAt = now;
            std::unique_lock guard(update);
            f.Flush(page++);
        }
    });
    std::vector<std::thread> workers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (std::uint64_t round = 0; round < 3; ++round) {
                for (std::uint64_t k = 0; k < kPerThread; ++k) {
                    const std::uint64_t vlba = 1 + t * kPerThread + k;
                    const PAGE_ADDRESS address{static_cast<std::uint32_t>(10 + round), static_cast<std::uint16_t>(t + 1), 0};
                    std::shared_lock guard(update);
                    std::uint32_t bucket = 0;
                    PAGE_ADDRESS seen{};
                    std::int32_t reserve = 10;
                    if (f.map.Write(vlba, t, TnPageAddressToU64(address), &reserve) != 0 ||
                        f.map.Read(vlba, &bucket, &seen) != 0 || !Same(seen, address) || bucket != t) {
                        ++failures;
                    }
                    ++writes;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    stop = true;
    flusher.join();
    f.Flush(99999);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(kThreads * kPerThread, f.map.NumberOfOccupiedEntries());
    EXPECT_EQ(0u, f.map.InternalCheck());
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(Same({12, static_cast<std::uint16_t>(t + 1), 0}, f.Read(1 + t * kPerThread + kPerThread - 1)));
    }
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
