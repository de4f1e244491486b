/*
 * Tests CTarnixMapContainerBase through TestContainer, a minimal map with 8-byte entries, run over
 * a FakeCore callback that makes up page contents and a FlakyStorage RAM storage whose writes can
 * be refused or fail. Change plays the derived maps' part: it dirties a chunk under its writer
 * lock and lists it, FlushDirtyChunks writes the chunk to the storage, and Stored reads it back.
 * SetOnDisk instead leaves a chunk present but not restored, so RestoreChunk or
 * RestoreChunkStorageSimple must read it through FakeCore::PageReadBlockCheck. Each test builds
 * its container through the fixture, which creates the pool before Build hands the container its
 * storage.
 */
#include "engine/maps/map_container_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/platform/thread_state_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bytes per chunk, used for the pool, the storages and the fills; with 8-byte entries each chunk
// holds 8 entries.
constexpr std::uint32_t kChunk = 64;

// The core's side: pages hold chunks filled with their page index.
class FakeCore : public TnIdleMapCallback {
public:
    DWORD PageReadBlockCheck(std::uint32_t page, std::uint32_t slot, void* buffer, std::uint32_t bytes, bool* zeroFilled,
                             std::uint32_t) override {
        // Every read is recorded as (page, slot), so tests can check how many page reads a restore
        // issued and where each one started.
        reads.emplace_back(page, slot);
        if (page == failingPage) {
            return ERROR_READ_FAULT;
        }
        // With blockBytes 0 the whole buffer takes the low byte of the page number, so a chunk
        // restored from page 22 reads back as 64 bytes of 22.
        if (blockBytes == 0) {
            std::memset(buffer, static_cast<int>(page), bytes);
        } else {  // each block tells its slot
            // Block b of a read starting at slot s is filled with s + b: a 256-byte read at slot 4
            // with 64-byte blocks gives blocks of 4, 5, 6 and 7, so each chunk of a shared read
            // shows which slot it came from.
            for (std::uint32_t b = 0; b * blockBytes < bytes; ++b) {
                std::memset(static_cast<std::uint8_t*>(buffer) + b * blockBytes, static_cast<int>(slot + b),
                            blockBytes);
            }
        }
        *zeroFilled = page == emptyPage;
        return 0;
    }
    std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) override {
        // Reports are counted; the one that brings the count to cancelAfter turns cancellation on,
        // so cancelAfter 1 cancels at the first report and 0 never cancels.
        progress.emplace_back(code, done, total);
        if (progress.size() == cancelAfter) {
            canceled = true;
        }
        return 0;
    }
    bool IsCanceled() override { return canceled; }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
    std::vector<std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>> progress;
    std::size_t cancelAfter = 0;
    bool canceled = false;
    std::uint32_t failingPage = 0;
    std::uint32_t emptyPage = 0;
    std::uint32_t blockBytes = 0;  // 0: reads fill with the page number
};

// A RAM storage whose writes complete on other threads, and fail on demand:
// refused before they are queued, or reported failed by the completion.
class FlakyStorage : public CTarnixMapChunkStorageRAM {
public:
    using CTarnixMapChunkStorageRAM::CTarnixMapChunkStorageRAM;
    ~FlakyStorage() override {
        // Waits for every completion thread before the RAM storage's members and base go away, so
        // no callback runs against a destroyed storage.
        for (std::future<void>& pending : completions) {
            pending.wait();
        }
    }
    DWORD WriteChunk(std::uint32_t chunk, std::uint32_t size, const void* buffer) override {
        // Counted before the checks, so refused writes count as attempts too.
        ++writes;
        if (refused.count(chunk) != 0 || failed.count(chunk) != 0) {
            return ERROR_DISK_FULL;
        }
        return CTarnixMapChunkStorageRAM::WriteChunk(chunk, size, buffer);
    }
    DWORD WriteChunkAsync(std::uint32_t chunk, std::uint32_t size, const void* buffer, TN_MAP_CHUNK_CALLBACK callback,
                          void* context) override {
        // A refused chunk fails at once and no completion is queued; any other write is carried
        // out now, and its result, or ERROR_WRITE_FAULT for a failed chunk, arrives later through
        // the callback.
        ++writes;
        if (refused.count(chunk) != 0) {
            return ERROR_DISK_FULL;
        }
        const DWORD result = failed.count(chunk) != 0 ? ERROR_WRITE_FAULT
                                                      : CTarnixMapChunkStorageRAM::WriteChunk(chunk, size, buffer);
        completions.push_back(std::async(std::launch::async, [=] {
            // A deliberate delay: the completion comes after the call has
            // returned pending, as a device's does.
            std::this_thread::sleep_for(1ms);
            callback(chunk, context, result);
        }));
        return ERROR_IO_PENDING;
    }
    // Copies flushed chunks, as a storage in files does.
    DWORD StoreFlushedChunkAsync(std::uint32_t chunk, std::uint32_t size, MAP_CHUNK* memory,
                                 TN_MAP_CHUNK_CALLBACK callback, void* context) override {
        // Uses the generic base version instead of the RAM storage's own; the flush tests count on
        // flushed chunks reaching the counting write methods above.
        return CTarnixMapChunkStorage::StoreFlushedChunkAsync(chunk, size, memory, callback, context);
    }
    // refused fails a write before it is queued, failed fails it in the completion (and in a
    // synchronous WriteChunk); tests set both sets and clear them again.
    std::set<std::uint32_t> refused, failed;
    std::atomic<int> writes{0};
    std::vector<std::future<void>> completions;
};

// A minimal map on the base: 8-byte entries, chunk changes as the derived
// maps make them.
class TestContainer : public CTarnixMapContainerBase {
public:
    DWORD Create(CTarnixCoreMapCallback* core, CTarnixMapChunkStorage* storage, CTarnixMapChunkPool* pool,
                 std::uint16_t lun, std::uint64_t mapSize) {
        // Both fields are set before the base Create, which needs them; the chunk count rounds up,
        // so a map size of 100 entries gives (100 + 7) / 8 = 13 chunks.
        m_EntriesPerChunk = kChunk / 8;
        m_NumberOfChunks = static_cast<std::uint32_t>((mapSize + m_EntriesPerChunk - 1) / m_EntriesPerChunk);
        return CTarnixMapContainerBase::Create(core, storage, pool, lun, kChunk, 1, mapSize);
    }
    DWORD GetChunkAddress(std::uint32_t chunk, PAGE_ADDRESS* address) override {
        *address = m_pDescriptors[chunk].Location;
        return 0;
    }
    DWORD ProcessRestoredChunk(std::uint32_t chunk, const void*, bool empty) override {
        // Records which chunks reached the derived map, and whether each was seen as empty.
        processed.emplace_back(chunk, empty);
        return 0;
    }
    bool CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR*, std::uint32_t) override { return true; }

    // Fills the chunk with `value` under its writer lock; packed at [page:1].
    DWORD Change(std::uint32_t chunk, std::uint8_t value, std::uint32_t page) {
        // Taken before the guard exists, so a failed lock is never unlocked.
        DWORD error = LockChunkAsWriter(chunk);
        if (error != 0) {
            return error;
        }
        CTarnixMapChunkWriterGuard guard(this, chunk);
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunk];
        // A zeroed memory chunk is allocated only on the first change while the chunk is not in
        // memory; this is what NumberOfAllocatedChunks counts.
        if (descriptor.Chunk == nullptr && (error = AllocateDescriptorChunk(chunk)) != 0) {
            return error;
        }
        // Only a chunk's first change since the last flush lists it, so changing chunk 9 twice
        // still leaves three entries on the changed list.
        if (!descriptor.Dirty) {
            descriptor.Dirty = true;
            AddToChangedList(chunk);
        }
        std::memset(descriptor.Chunk->Data(), value, kChunk);
        // A fill with 0 makes the chunk empty, which is the case a flush must store as zeros.
        descriptor.Empty = value == 0;
        // The memory chunk holds the current content, so the chunk counts as present and restored
        // until a failed write clears Restored.
        descriptor.OnDisk = descriptor.Restored = true;
        descriptor.Location = PAGE_ADDRESS{page, 1, 0};
        return 0;
    }
    // Gives a chunk a packed copy that the storage lacks and no memory chunk, the state
    // NeedsRestore looks for; with the default slot 3, its reads show up as (page, 3).
    void SetOnDisk(std::uint32_t chunk, std::uint32_t page, std::uint16_t slot = 3) {
        m_pDescriptors[chunk].OnDisk = true;
        m_pDescriptors[chunk].Restored = false;
        m_pDescriptors[chunk].Location = PAGE_ADDRESS{page, slot, 0};
    }

    std::vector<std::pair<std::uint32_t, bool>> processed;
};

class MapContainer : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool of kChunk-byte memory chunks that every container in the fixture allocates
        // from.
        ASSERT_EQ(pool.Create(kChunk, 4), ERROR_SUCCESS);
    }
    // A container of `chunks` chunks on a flaky RAM storage it owns.
    FlakyStorage* Build(std::uint32_t chunks) {
        // Never deleted here: the container owns the storage once Create has it, and the raw
        // pointer is kept only to inject failures. The map size of chunks * 8 entries gives
        // exactly `chunks` chunks.
        auto* storage = new FlakyStorage(kChunk, chunks);
        EXPECT_EQ(storage->Initialize(), ERROR_SUCCESS);
        EXPECT_EQ(container.Create(&core, storage, &pool, 7, std::uint64_t{chunks} * (kChunk / 8)), ERROR_SUCCESS);
        return storage;
    }
    static Bytes Stored(CTarnixMapChunkStorage* storage, std::uint32_t chunk) {
        // The buffer starts as 0xEE, so bytes the storage does not fill stay visible in a
        // comparison.
        Bytes bytes(kChunk, 0xEE);
        EXPECT_EQ(storage->ReadChunk(chunk, 0, kChunk, bytes.data()), ERROR_SUCCESS);
        return bytes;
    }

    // Declared before the container, so the container, destroyed first, can still release its
    // memory chunks into a live pool and callback.
    CTarnixMapChunkPool pool;
    FakeCore core;
    TestContainer container;
};

TEST_F(MapContainer, CreateChecksItsArgumentsAndOwnsTheStorage) {
    struct Case {
        const char* name;
        bool core, storage, pool;
        std::uint64_t mapSize;
        DWORD expected;
    };
    // The size-0 case fails because it yields a chunk count of 0; the 13-chunk storage below
    // matches the 100-entry map (13 chunks).
    const Case cases[] = {
        {"LUN 0 and all set", true, true, true, 100, ERROR_SUCCESS},
        {"map size 0", true, true, true, 0, ERROR_INVALID_PARAMETER},
        {"no callback", false, true, true, 100, ERROR_INVALID_PARAMETER},
        {"no storage", true, false, true, 100, ERROR_INVALID_PARAMETER},
        {"no pool", true, true, false, 100, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        TraceCapture quiet;
        TestContainer map;
        CTarnixMapChunkStorage* storage = nullptr;
        if (c.storage) {
            // Not deleted by the test: Create takes ownership even when it fails, and the
            // sanitizers would report a leak or a double delete.
            auto* ram = new CTarnixMapChunkStorageRAM(kChunk, 13);
            ASSERT_EQ(ram->Initialize(), ERROR_SUCCESS);
            storage = ram;
        }
        EXPECT_EQ(map.Create(c.core ? &core : nullptr, storage, c.pool ? &pool : nullptr, 0, c.mapSize), c.expected)
            << c.name;
        // The storage is deleted with the container either way (the sanitizers check).
    }
}

TEST_F(MapContainer, ThirtyThreeChunkLocksFailAtTheLastOne) {
    Build(64);
    // Each holder runs on its own thread, as a thread may hold only one chunk lock of a container;
    // the 32 readers bind every record, so the writer lock on chunk 32 must fail.
    constexpr std::uint32_t kHolders = CTarnixMapContainerBase::kChunkLockCount;
    std::latch holding(kHolders);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::thread> holders;
    for (std::uint32_t chunk = 0; chunk < kHolders; ++chunk) {
        holders.emplace_back([&, chunk] {
            const DWORD locked = container.LockChunkAsReader(chunk);
            // Counted down before the assertion, so a failed lock cannot leave the main thread
            // waiting forever.
            holding.count_down();
            ASSERT_EQ(locked, ERROR_SUCCESS);
            released.wait();
            ASSERT_EQ(container.UnlockChunkAsReader(chunk), ERROR_SUCCESS);
        });
    }
    holding.wait();
    {
        TraceCapture capture;
        EXPECT_EQ(container.LockChunkAsWriter(kHolders), ERROR_INVALID_STATE);
        ASSERT_FALSE(capture.Texts().empty());
        EXPECT_NE(capture.Texts()[0].find("LockChunkAsWriter ("), std::string::npos);
        EXPECT_NE(capture.Texts()[0].find("Failed to find empty chunk descriptor! ChunkNumber = 32"), std::string::npos);
    }
    // A chunk that is held shared can be shared once more...
    EXPECT_EQ(container.LockChunkAsReader(5), ERROR_SUCCESS);
    EXPECT_EQ(container.UnlockChunkAsReader(5), ERROR_SUCCESS);
    // ...while a writer of a held chunk waits for its holder.
    std::atomic<bool> written{false};
    bool writerWaits = false;
    // The writer of chunk 9 must wait for the reader holding chunk 9 and can finish only after
    // release lets the holders go.
    std::thread writer = StartBlocking(
        [&] {
            ASSERT_EQ(container.LockChunkAsWriter(9), ERROR_SUCCESS);
            written = true;
            container.UnlockChunkAsWriter(9);
        },
        &writerWaits);
    EXPECT_TRUE(writerWaits);
    EXPECT_FALSE(written.load());
    release.set_value();
    writer.join();
    for (std::thread& holder : holders) {
        holder.join();
    }
    EXPECT_TRUE(written.load());
    TraceCapture quiet;
    // Every holder has unlocked, so no record is bound to chunk 3.
    EXPECT_EQ(container.UnlockChunkAsReader(3), ERROR_INVALID_STATE);  // nothing held
}

// The limit of 32 locked chunks holds whichever chunks they are (however
// they fall on the lock records), and every released chunk frees its place.
TEST_F(MapContainer, TheChunkLockLimitHoldsForAnyChunksAndIsGivenBack) {
    // Large enough for the widest case: 1 + 31 * 32768 = 1015809 is below 1048576, and so is
    // 999983.
    Build(1u << 20);
    constexpr std::uint32_t kHolders = CTarnixMapContainerBase::kChunkLockCount;
    const struct {
        const char* name;
        std::uint32_t first, stride;
    } cases[] = {
        {"consecutive", 0, 1}, {"stride 16", 3, 16}, {"stride 4099", 5, 4099}, {"stride 32 Ki", 1, 1u << 15},
        {"consecutive again", 0, 1},
    };
    for (const auto& c : cases) {
        std::latch holding(kHolders);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> holders;
        for (std::uint32_t i = 0; i < kHolders; ++i) {
            holders.emplace_back([&, i] {
                // Writer locks this time, spread by the stride so the held chunks map to the
                // shards in different ways.
                const std::uint32_t chunk = c.first + i * c.stride;
                const DWORD locked = container.LockChunkAsWriter(chunk);
                holding.count_down();
                ASSERT_EQ(locked, ERROR_SUCCESS) << c.name << " " << chunk;
                released.wait();
                EXPECT_EQ(container.UnlockChunkAsWriter(chunk), ERROR_SUCCESS);
            });
        }
        holding.wait();
        {
            TraceCapture quiet;
            for (const std::uint32_t other : {c.first + kHolders * c.stride, 999'983u, 2u, 17u}) {
                // Skips a candidate that is one of the held chunks. When the candidate is below
                // the first chunk, the unsigned difference wraps (2 - 3 gives 4294967295), and the
                // quotient test keeps it from counting as held.
                if ((other - c.first) % c.stride == 0 && (other - c.first) / c.stride < kHolders) {
                    continue;  // one of the held chunks
                }
                EXPECT_EQ(container.LockChunkAsReader(other), ERROR_INVALID_STATE) << c.name << " " << other;
            }
        }
        release.set_value();
        for (std::thread& holder : holders) {
            holder.join();
        }
    }
}

TEST_F(MapContainer, WholeContainerOperationsWaitForChunkLocks) {
    Build(8);
    ASSERT_EQ(container.LockChunkAsReader(1), ERROR_SUCCESS);
    std::thread second([&] {
        // The second reader must run on another thread, since this thread already holds a chunk
        // lock; both readers share chunk 1's record.
        ASSERT_EQ(container.LockChunkAsReader(1), ERROR_SUCCESS);  // two readers share one record
        ASSERT_EQ(container.UnlockChunkAsReader(1), ERROR_SUCCESS);
    });
    second.join();
    std::atomic<bool> flushed{false};
    bool flusherWaits = false;
    std::thread flusher = StartBlocking(
        [&] {
            // Holds the container lock exclusive, so it cannot start while chunk 1's reader lock
            // holds that lock shared.
            EXPECT_EQ(container.FlushDirtyChunks(), ERROR_SUCCESS);
            flushed = true;
        },
        &flusherWaits);
    EXPECT_TRUE(flusherWaits);
    EXPECT_FALSE(flushed.load());
    ASSERT_EQ(container.UnlockChunkAsReader(1), ERROR_SUCCESS);
    flusher.join();
    EXPECT_TRUE(flushed.load());
}

TEST_F(MapContainer, RandomizedChunkLockStress) {
    Build(48);
    constexpr int kThreads = 12;
    constexpr std::uint32_t kChunks = 48;
    struct Cell {
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::uint64_t value = 0;  // changed only under the writer lock
    };
    std::vector<Cell> cells(kChunks);
    std::atomic<int> holders{0};
    std::atomic<int> violations{0};
    std::atomic<std::uint64_t> writes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed per-thread seeds make each run draw the same sequence of operations.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
            for (int i = 0; i < 1500; ++i) {
                const std::uint32_t chunk = random() % kChunks;
                // Of 16 kinds, 0 checks the exclusive lock, 1 to 5 take writer locks and the other
                // 10 take reader locks.
                const unsigned kind = random() % 16;
                if (kind == 0) {
                    container.LockExclusive();
                    // Under the exclusive lock no thread may be counted as holding a chunk.
                    if (holders.load() != 0) {
                        ++violations;
                    }
                    container.UnlockExclusive();
                    continue;
                }
                const bool writer = kind < 6;
                if ((writer ? container.LockChunkAsWriter(chunk) : container.LockChunkAsReader(chunk)) != 0) {
                    ++violations;  // 12 threads never need more than 32 records
                    continue;
                }
                // Counted only after the lock is taken and uncounted before it is released, so the
                // count never includes a thread outside its lock.
                ++holders;
                Cell& cell = cells[chunk];
                if (writer) {
                    // The cells check exclusion on their own: a writer must be alone, and no
                    // reader may overlap it.
                    if (cell.writers.fetch_add(1) != 0 || cell.readers.load() != 0) {
                        ++violations;
                    }
                    ++cell.value;
                    ++writes;
                    cell.writers.fetch_sub(1);
                } else {
                    cell.readers.fetch_add(1);
                    if (cell.writers.load() != 0) {
                        ++violations;
                    }
                    cell.readers.fetch_sub(1);
                }
                --holders;
                writer ? container.UnlockChunkAsWriter(chunk) : container.UnlockChunkAsReader(chunk);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(violations.load(), 0);
    std::uint64_t total = 0;
    for (const Cell& cell : cells) {
        total += cell.value;
    }
    // Every increment of a cell's non-atomic value was made under its writer lock, so none may be
    // lost.
    EXPECT_EQ(total, writes.load());
    // Every record is free again: 32 distinct chunks can be locked by 32 threads.
    std::vector<std::thread> lockers;
    std::atomic<int> locked{0};
    for (std::uint32_t chunk = 0; chunk < 32; ++chunk) {
        // One thread per chunk again, because of the one-lock-per-thread rule.
        lockers.emplace_back([&, chunk] {
            if (container.LockChunkAsWriter(chunk) == 0) {
                ++locked;
                container.UnlockChunkAsWriter(chunk);
            }
        });
    }
    for (std::thread& locker : lockers) {
        locker.join();
    }
    EXPECT_EQ(locked.load(), 32);
}

TEST_F(MapContainer, FlushWritesListedChunksAndUnmapsEmptyOnes) {
    CTarnixMapChunkStorage* storage = Build(16);
    ASSERT_EQ(container.Change(2, 0x22, 40), ERROR_SUCCESS);
    ASSERT_EQ(container.Change(9, 0x99, 40), ERROR_SUCCESS);
    // Chunk 4 already holds 0x44 in the storage, so emptying it only shows if the flush stores
    // zeros over it.
    ASSERT_EQ(storage->WriteChunk(4, kChunk, Bytes(kChunk, 0x44).data()), ERROR_SUCCESS);
    ASSERT_EQ(container.Change(4, 0, 40), ERROR_SUCCESS);  // became empty
    ASSERT_EQ(container.Change(9, 0x98, 40), ERROR_SUCCESS);  // listed once
    // Three distinct chunks, each with one memory chunk, although chunk 9 was changed twice.
    EXPECT_EQ(container.ChangedListCount(), 3);
    EXPECT_EQ(container.NumberOfAllocatedChunks(), 3);
    ASSERT_EQ(container.FlushDirtyChunks(), ERROR_SUCCESS);
    EXPECT_EQ(Stored(storage, 2), Bytes(kChunk, 0x22));
    EXPECT_EQ(Stored(storage, 9), Bytes(kChunk, 0x98));
    EXPECT_EQ(Stored(storage, 4), Bytes(kChunk, 0));
    EXPECT_EQ(container.ChangedListCount(), 0);
    EXPECT_EQ(container.NumberOfAllocatedChunks(), 0);
    // After the flush each chunk is out of memory and off the list, and the storage holds its
    // content.
    for (std::uint32_t chunk : {2u, 4u, 9u}) {
        EXPECT_FALSE(container.Descriptor(chunk).Dirty);
        EXPECT_EQ(container.Descriptor(chunk).Chunk, nullptr);
        EXPECT_TRUE(container.Descriptor(chunk).Restored);
    }
}

TEST_F(MapContainer, FiveHundredThirteenChangedChunksTakeTheScanPath) {
    CTarnixMapChunkStorage* storage = Build(600);
    // 513 is one past the list capacity of 512. The chunk | 1 fill is never 0 (chunk 256 gives
    // 257, which as a byte is 1), so no chunk is empty.
    for (std::uint32_t chunk = 0; chunk < 513; ++chunk) {
        ASSERT_EQ(container.Change(chunk, static_cast<std::uint8_t>(chunk | 1), 40), ERROR_SUCCESS);
    }
    EXPECT_EQ(container.ChangedListCount(), 513);
    TraceCapture capture(TN_TRACE_INFO);
    ASSERT_EQ(container.FlushDirtyChunks(), ERROR_SUCCESS);
    bool scanned = false;
    for (const std::string& text : capture.Texts()) {
        // Only the scan visits chunk 599, which was never changed, so its info trace proves that
        // the scan ran.
        scanned |= text.find("FlushDirtyChunks Chunk #599 is not dirty") != std::string::npos;
    }
    EXPECT_TRUE(scanned);
    for (std::uint32_t chunk = 0; chunk < 513; ++chunk) {
        EXPECT_EQ(Stored(storage, chunk), Bytes(kChunk, static_cast<std::uint8_t>(chunk | 1))) << chunk;
    }
    EXPECT_EQ(container.ChangedListCount(), 0);
    EXPECT_EQ(container.NumberOfAllocatedChunks(), 0);
}

TEST_F(MapContainer, StorageErrorsDuringAFlushAreReturnedAndChunksComeBackFromTheirPages) {
    FlakyStorage* storage = Build(16);
    for (std::uint32_t chunk : {1u, 2u, 3u, 5u}) {
        // Chunk n lives at page 20 + n, so a restore from its page gives bytes of 20 + n, not the
        // 0x10 + n that Change wrote.
        ASSERT_EQ(container.Change(chunk, static_cast<std::uint8_t>(0x10 + chunk), 20 + chunk), ERROR_SUCCESS);
    }
    storage->refused = {2};
    storage->failed = {3};
    TraceCapture quiet;
    const DWORD error = container.FlushDirtyChunks();
    // Chunk 2 is refused at once and chunk 3 fails in its completion; which error comes first
    // depends on timing.
    EXPECT_TRUE(error == ERROR_DISK_FULL || error == ERROR_WRITE_FAULT) << error;
    EXPECT_EQ(container.NumberOfAllocatedChunks(), 0);
    EXPECT_FALSE(container.Descriptor(2).Restored);
    EXPECT_FALSE(container.Descriptor(3).Restored);
    EXPECT_TRUE(container.Descriptor(1).Restored);
    EXPECT_TRUE(container.Descriptor(5).Restored);
    EXPECT_EQ(Stored(storage, 5), Bytes(kChunk, 0x15));

    // Once the storage works again, the failed chunks are rebuilt from their packed copies.
    storage->refused.clear();
    storage->failed.clear();
    ASSERT_EQ(container.RestoreChunkStorageSimple(0, 1), ERROR_SUCCESS);
    // Rebuilt from pages 22 and 23, whose fake contents are their page numbers.
    EXPECT_EQ(Stored(storage, 2), Bytes(kChunk, 22));
    EXPECT_EQ(Stored(storage, 3), Bytes(kChunk, 23));
    EXPECT_TRUE(container.Descriptor(2).Restored);
    EXPECT_TRUE(container.Descriptor(3).Restored);
}

// More distinct changed chunks than the changed list holds: the flush scans
// every descriptor instead. It must write each changed chunk once, unmap the
// empty ones, leave the others alone and report failures like the list path.
TEST_F(MapContainer, AFlushPastTheChangedListScansForEveryChangedChunk) {
    FlakyStorage* storage = Build(600);
    // 520 chunks change: 8 past the list, including the emptied chunk 515; chunk 560 stays
    // untouched; the fills run from 1 to 200, never 0.
    constexpr std::uint32_t kChanged = CTarnixMapContainerBase::kChangedListCapacity + 8;
    constexpr std::uint32_t kRefused = 7, kFailed = 300, kEmptied = 515, kUntouched = 560;
    const auto value = [](std::uint32_t chunk) { return static_cast<std::uint8_t>(chunk % 200 + 1); };
    ASSERT_EQ(storage->WriteChunk(kEmptied, kChunk, Bytes(kChunk, 0x44).data()), ERROR_SUCCESS);
    ASSERT_EQ(storage->WriteChunk(kUntouched, kChunk, Bytes(kChunk, 0x56).data()), ERROR_SUCCESS);
    for (std::uint32_t chunk = 0; chunk < kChanged; ++chunk) {
        ASSERT_EQ(container.Change(chunk, chunk == kEmptied ? 0 : value(chunk), 40), ERROR_SUCCESS);
    }
    // Chunk 3 is already dirty, so changing it again does not grow the list.
    ASSERT_EQ(container.Change(3, value(3), 41), ERROR_SUCCESS);  // changed twice, listed once
    ASSERT_GT(container.ChangedListCount(), CTarnixMapContainerBase::kChangedListCapacity)
        << "the list must overflow for the scan to run";
    storage->refused = {kRefused};
    storage->failed = {kFailed};
    storage->writes = 0;

    TraceCapture quiet;
    // The test expects chunk 7's refusal to be the error returned, not chunk 300's completion
    // failure.
    EXPECT_EQ(container.FlushDirtyChunks(), ERROR_DISK_FULL);
    // 519 writes: one for each of the 520 changed chunks except the emptied chunk 515, which goes
    // to the storage without passing the counting write methods.
    EXPECT_EQ(storage->writes.load(), static_cast<int>(kChanged) - 1) << "one write per changed, non-empty chunk";
    for (std::uint32_t chunk = 0; chunk < kChanged; ++chunk) {
        const bool failed = chunk == kRefused || chunk == kFailed;
        const MAP_CHUNK_DESCRIPTOR& descriptor = container.Descriptor(chunk);
        EXPECT_EQ(descriptor.Restored, !failed) << chunk;
        EXPECT_FALSE(descriptor.Dirty) << chunk;
        EXPECT_EQ(descriptor.Chunk, nullptr) << chunk;
        if (!failed) {
            EXPECT_EQ(Stored(storage, chunk), Bytes(kChunk, chunk == kEmptied ? 0 : value(chunk))) << chunk;
        }
    }
    // The scan must leave a chunk that was not changed alone in the storage.
    EXPECT_EQ(Stored(storage, kUntouched), Bytes(kChunk, 0x56));
    EXPECT_EQ(container.ChangedListCount(), 0);
    EXPECT_EQ(container.NumberOfAllocatedChunks(), 0);

    // The next flush starts on the list again and has nothing to write.
    storage->writes = 0;
    // The list count was reset and nothing is dirty, so the next flush goes through the list and
    // writes nothing.
    EXPECT_EQ(container.FlushDirtyChunks(), ERROR_SUCCESS);
    EXPECT_EQ(storage->writes.load(), 0);
}

TEST_F(MapContainer, RestoreReportsProgressAndStopsOnErrorsAndCancellation) {
    CTarnixMapChunkStorage* storage = Build(10);
    // With no chunk to read, stage 2 of 4 sends only its final report: (2 + 1) * 1000 over 4 *
    // 1000.
    ASSERT_EQ(container.RestoreChunkStorageSimple(2, 4), ERROR_SUCCESS);
    using Report = std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>;
    EXPECT_EQ(core.progress, (std::vector<Report>{{5, 3000, 4000}}));

    core.progress.clear();
    container.SetOnDisk(1, 11);
    container.SetOnDisk(4, 14);
    core.emptyPage = 14;
    // Chunk 4 holds ones in the storage, so the zeros read back later show that the restore stored
    // it empty.
    ASSERT_EQ(storage->WriteChunk(4, kChunk, Bytes(kChunk, 1).data()), ERROR_SUCCESS);
    ASSERT_EQ(container.RestoreChunkStorageSimple(0, 1), ERROR_SUCCESS);
    // One read per page, each at the default slot 3 that SetOnDisk set.
    EXPECT_EQ(core.reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{11, 3}, {14, 3}}));
    EXPECT_EQ(Stored(storage, 1), Bytes(kChunk, 11));
    EXPECT_EQ(Stored(storage, 4), Bytes(kChunk, 0));  // an empty chunk is unmapped
    // A page that read as no sound page lost the chunk: the open refuses it unless a patch replaces it.
    EXPECT_EQ(1u, container.LostChunkCount());
    EXPECT_EQ(container.processed, (std::vector<std::pair<std::uint32_t, bool>>{{1, false}, {4, true}}));
    // Progress counts the chunks read from pages.
    EXPECT_EQ(core.progress, (std::vector<Report>{{5, 0, 1000}, {5, 500, 1000}, {5, 1000, 1000}}));

    TraceCapture quiet;
    container.SetOnDisk(6, 16);
    core.failingPage = 16;
    // Reading chunk 6's page fails, the restore stops with that error, and chunk 6 stays not
    // restored.
    EXPECT_EQ(container.RestoreChunkStorageSimple(0, 1), ERROR_READ_FAULT);
    EXPECT_FALSE(container.Descriptor(6).Restored);
    core.failingPage = 0;
    container.SetOnDisk(7, 17);
    core.progress.clear();
    core.cancelAfter = 1;
    // The first report cancels this run; the test expects chunk 6 to be restored and chunk 7 not.
    EXPECT_EQ(container.RestoreChunkStorageSimple(0, 1), ERROR_CANCELLED);
    EXPECT_TRUE(container.Descriptor(6).Restored);
    EXPECT_FALSE(container.Descriptor(7).Restored);
}

// The chunks a restore takes from one page come in with one read, whatever
// their chunk numbers and however the pages interleave in chunk order; each
// gets its own slot's bytes.
TEST_F(MapContainer, RestoreReadsTheChunksOfAPageAtOnce) {
    CTarnixMapChunkStorage* storage = Build(10);
    // With one block per chunk, each chunk's bytes equal the slot it came from.
    core.blockBytes = kChunk;  // one block per chunk here
    container.SetOnDisk(2, 20, 4);
    container.SetOnDisk(3, 21, 3);
    container.SetOnDisk(5, 20, 7);  // a gap in the page, chunk 4 not on disk
    container.SetOnDisk(6, 21, 4);
    container.SetOnDisk(7, 20, 5);  // before chunk 5 in its page
    ASSERT_EQ(container.RestoreChunkStorageSimple(0, 1), ERROR_SUCCESS);
    // Page 20 holds chunks 2, 7 and 5 in slots 4, 5 and 7, so one read starts at slot 4 and also
    // takes the unused slot 6; page 21 holds chunks 3 and 6 in slots 3 and 4.
    EXPECT_EQ(core.reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{20, 4}, {21, 3}}));
    const std::pair<std::uint32_t, std::uint8_t> expected[] = {{2, 4}, {3, 3}, {5, 7}, {6, 4}, {7, 5}};
    for (const auto& [chunk, value] : expected) {
        EXPECT_EQ(Stored(storage, chunk), Bytes(kChunk, value)) << chunk;
        EXPECT_TRUE(container.Descriptor(chunk).Restored) << chunk;
    }
}

// A chunk restored on demand while the engine runs (its write to the
// storage failed, so its packed copy is the current one) from a page that
// no longer reads as a sound page: the chunk's blocks are lost, and the
// request that needs it fails with 13; it never becomes an empty chunk whose
// blocks read as zeros, and it is tried again by the next request.
TEST_F(MapContainer, AChunkRestoredOnDemandFromADamagedPageIsRefusedNotEmptied) {
    CTarnixMapChunkStorage* storage = Build(10);
    // Chunk 3's page reads normally; chunk 4's page reads as zero-filled, and its storage copy
    // holds ones.
    container.SetOnDisk(3, 13);
    container.SetOnDisk(4, 14);
    core.emptyPage = 14;
    ASSERT_EQ(storage->WriteChunk(4, kChunk, Bytes(kChunk, 1).data()), ERROR_SUCCESS);
    ASSERT_EQ(container.RestoreChunk(3), ERROR_SUCCESS);
    EXPECT_EQ(Stored(storage, 3), Bytes(kChunk, 13));
    {
        TraceCapture quiet;
        // ERROR_INVALID_DATA, not an empty chunk: the damaged copy is not stored, and the derived
        // map never sees it.
        EXPECT_EQ(container.RestoreChunk(4), ERROR_INVALID_DATA);
    }
    EXPECT_FALSE(container.Descriptor(4).Restored);
    // Only chunk 3 reached ProcessRestoredChunk.
    EXPECT_EQ(container.processed, (std::vector<std::pair<std::uint32_t, bool>>{{3, false}}));
    core.emptyPage = 0;  // the page reads again (a transient fault): the chunk comes back whole
    // Chunk 4 is still not restored, so a later request tries its page again.
    ASSERT_EQ(container.RestoreChunk(4), ERROR_SUCCESS);
    EXPECT_EQ(Stored(storage, 4), Bytes(kChunk, 14));
}

TEST_F(MapContainer, GrowAddsDescriptorsAndKeepsTheOldOnes) {
    Build(4);
    ASSERT_EQ(container.Change(3, 0x33, 40), ERROR_SUCCESS);
    // 10 * 8 - 3 = 77 entries need (77 + 7) / 8 = 10 chunks.
    ASSERT_EQ(container.Grow(10 * (kChunk / 8) - 3), ERROR_SUCCESS);
    EXPECT_EQ(container.NumberOfChunks(), 10u);
    EXPECT_TRUE(container.Descriptor(3).Dirty);
    EXPECT_FALSE(container.Descriptor(9).OnDisk);
    // 8 entries would need one chunk, but the count stays at 10.
    ASSERT_EQ(container.Grow(8), ERROR_SUCCESS);  // never shrinks
    EXPECT_EQ(container.NumberOfChunks(), 10u);
    container.UpdateRestoredChunks();
    // Loading a saved state marks chunk 3 restored, and SaveState on the RAM storage succeeds.
    EXPECT_EQ(container.FlushStorage(0, 1, 2), ERROR_SUCCESS);
}

#ifndef NDEBUG
TEST_F(MapContainer, ASecondChunkLockOfOneContainerOnOneThreadIsCaughtInDebugBuilds) {
    Build(8);
    // The threadsafe style reruns the test in a child process, so the debug check can abort while
    // the fixture is alive and threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A reader lock on chunk 2, taken while the same thread holds chunk 1's, must trip the debug
    // check for a second chunk lock.
    EXPECT_DEATH(
        {
            container.LockChunkAsReader(1);
            container.LockChunkAsReader(2);
        },
        "second chunk lock");
}
#endif

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
