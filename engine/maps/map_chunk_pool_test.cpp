/*
 * These tests cover the chunk pool: refusing a zero chunk size, resetting and zeroing new and
 * reused chunks, and reference counting across threads. They also cover the cache's bound, the
 * return of a block to its owning pool, and the poisoning of cached blocks. Several tests lean on
 * the sanitizers, so a double free, a leak or a touch of a cached block fails the run rather than
 * an assertion. TraceCapture collects trace lines so the logging of bad input can be checked.
 */
#include "engine/maps/map_chunk_pool.h"

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

// True when any captured trace text holds the needle as a substring.
bool Contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const std::string& text : texts) {
        if (text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(MapChunkPool, CreateRefusesChunkSizeZero) {
    TraceCapture capture;
    CTarnixMapChunkPool pool;
    // Refused before the lock or reserve is made; the trace shows the method scope and the error
    // text.
    EXPECT_EQ(pool.Create(0, 16), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Contains(capture.Texts(), "CTarnixMapChunkPool::Create ("));
    EXPECT_TRUE(Contains(capture.Texts(), ") Chunk size is 0"));
}

TEST(MapChunkPool, AllocatedChunkIsZeroedSelfLinkedAndOwned) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(4096, 4), ERROR_SUCCESS);
    EXPECT_EQ(pool.AllocationSize(), 4096u + 55u);
    MAP_CHUNK* chunk = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&chunk, true), ERROR_SUCCESS);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->ReferenceCount.load(), 1);
    EXPECT_EQ(chunk->Owner, &pool);
    for (MAP_CHUNK* link : chunk->Links) {
        EXPECT_EQ(link, chunk);
    }
    std::vector<std::uint8_t> zeros(4096, 0);
    EXPECT_EQ(std::memcmp(chunk->Data(), zeros.data(), zeros.size()), 0);
    // The data and its spare bytes fit the block.
    EXPECT_LE(sizeof(MAP_CHUNK) + 4096 + 7, pool.AllocationSize());
    pool.ReleaseMapChunk(chunk);
}

TEST(MapChunkPool, LastReleaseFreesOnceAcrossThreads) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(512, 1), ERROR_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        MAP_CHUNK* chunk = nullptr;
        ASSERT_EQ(pool.AllocateMapChunk(&chunk, false), ERROR_SUCCESS);
        // Every thread holds its own reference and drops it at some point;
        // the allocation's reference goes last or in the middle.
        constexpr int kThreads = 8;
        // The count is now 9: one from the allocation and one per thread.
        for (int i = 0; i < kThreads; ++i) {
            pool.ReferenceMapChunk(chunk);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Each thread writes a byte of its own: the holders share the
            // chunk, not its bytes.
            threads.emplace_back([&pool, chunk, i] {
                // Paired references make the count swing while other threads drop theirs. The byte
                // i * 64 stays below 512 for every i up to 7.
                for (int k = 0; k < 200; ++k) {
                    pool.ReferenceMapChunk(chunk);
                    chunk->Data()[i * 64] = static_cast<std::uint8_t>(k);
                    pool.ReleaseMapChunk(chunk);
                }
                pool.ReleaseMapChunk(chunk);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // All 8 thread references are gone, and each of the 1600 paired ones was dropped; only the
        // allocation's remains.
        ASSERT_EQ(chunk->ReferenceCount.load(), 1);
        pool.ReleaseMapChunk(chunk);  // frees; the sanitizers catch a second free or a leak
    }
}

TEST(MapChunkPool, ReusedBlockIsResetAndZeroed) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(4096, 4), ERROR_SUCCESS);
    MAP_CHUNK* first = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&first, false), ERROR_SUCCESS);
    // Dirties each field that AllocateMapChunk must reset, along with the data, before the block
    // goes back.
    first->ChunkNumber = 77;
    first->Links[1] = nullptr;
    std::memset(first->Data(), 0xA5, pool.ChunkSize());
    pool.ReleaseMapChunk(first);
    // 4151-byte blocks get a capacity of 8080, so this single release is cached rather than freed.
    EXPECT_EQ(pool.CachedBlocks(), 1u);

    MAP_CHUNK* again = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&again, true), ERROR_SUCCESS);
    // PopCached searches every ring, so the one cached block is found whichever ring it went to.
    EXPECT_EQ(again, first) << "the released block is handed out again";
    EXPECT_EQ(pool.CachedBlocks(), 0u);
    EXPECT_EQ(again->ReferenceCount.load(), 1);
    EXPECT_EQ(again->Owner, &pool);
    EXPECT_EQ(again->ChunkNumber, 0u);
    for (MAP_CHUNK* link : again->Links) {
        EXPECT_EQ(link, again);
    }
    const std::vector<std::uint8_t> zeros(pool.ChunkSize(), 0);
    EXPECT_EQ(std::memcmp(again->Data(), zeros.data(), zeros.size()), 0);
    pool.ReleaseMapChunk(again);
}

// Releasing more chunks than the cache holds keeps exactly its capacity and
// frees the rest; the capacity stays within the byte and block limits.
TEST(MapChunkPool, CacheKeepsAtMostItsBound) {
    // Capacities come out as 8192 for 64 bytes, 8080 for 4096 and 24 for 1 MiB (31 blocks in 32
    // MiB, 3 per ring). 8 MiB gets 0: no ring is made, and every release goes to the heap.
    const std::uint32_t chunkSizes[] = {64, 4096, 1u << 20, 8u << 20};
    for (const std::uint32_t chunkSize : chunkSizes) {
        SCOPED_TRACE(chunkSize);
        CTarnixMapChunkPool pool;
        ASSERT_EQ(pool.Create(chunkSize, 1), ERROR_SUCCESS);
        const std::size_t capacity = pool.CacheCapacity();
        EXPECT_LE(capacity, CTarnixMapChunkPool::kCachedBlocksLimit);
        EXPECT_LE(capacity * pool.AllocationSize(), CTarnixMapChunkPool::kCachedBytesLimit);
        if (chunkSize <= 4096) {
            EXPECT_GE(capacity, 4096u) << "a burst of a few thousand chunks is reused";
        }
        // Five more than the cache can take, so the last five releases find every ring full.
        std::vector<MAP_CHUNK*> chunks(capacity + 5);
        for (MAP_CHUNK*& chunk : chunks) {
            ASSERT_EQ(pool.AllocateMapChunk(&chunk, false), ERROR_SUCCESS);
        }
        for (MAP_CHUNK* chunk : chunks) {
            pool.ReleaseMapChunk(chunk);
        }
        EXPECT_EQ(pool.CachedBlocks(), capacity);
        // The first allocations empty the cache, and the five beyond its capacity come from the
        // heap.
        for (MAP_CHUNK*& chunk : chunks) {
            ASSERT_EQ(pool.AllocateMapChunk(&chunk, false), ERROR_SUCCESS);
        }
        EXPECT_EQ(pool.CachedBlocks(), 0u);
        for (MAP_CHUNK* chunk : chunks) {
            pool.ReleaseMapChunk(chunk);
        }
    }  // the destructor frees what is cached; LeakSanitizer reports a leak
}

TEST(MapChunkPool, ReleaseReturnsTheBlockToItsOwner) {
    CTarnixMapChunkPool small;
    CTarnixMapChunkPool large;
    ASSERT_EQ(small.Create(64, 1), ERROR_SUCCESS);
    ASSERT_EQ(large.Create(4096, 1), ERROR_SUCCESS);
    MAP_CHUNK* chunk = nullptr;
    ASSERT_EQ(small.AllocateMapChunk(&chunk, false), ERROR_SUCCESS);
    // Released through the other pool on purpose, since ReleaseMapChunk follows chunk->Owner.
    large.ReleaseMapChunk(chunk);
    EXPECT_EQ(small.CachedBlocks(), 1u);
    EXPECT_EQ(large.CachedBlocks(), 0u) << "a 64-byte block must never serve a 4 KiB chunk";
}

// Threads allocate, stamp, check and release chunks, half of them released by
// the next thread, so blocks move between threads (and CPUs) through the
// cache: no block may be handed to two holders at once.
TEST(MapChunkPool, CachedBlocksAreNeverHandedOutTwice) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // Eight threads holding 16 each is 128 blocks, far below the 8192-block capacity for 256-byte
    // chunks, so most allocations reuse cached blocks.
    constexpr std::size_t kHeld = 16;
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(256, 1), ERROR_SUCCESS);
    std::vector<std::atomic<MAP_CHUNK*>> handOver(kThreads);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto stamp = static_cast<std::uint8_t>(t + 1);
            std::vector<MAP_CHUNK*> held(kHeld);
            for (int round = 0; round < kRounds; ++round) {
                for (MAP_CHUNK*& chunk : held) {
                    // If another holder still had this block, its stamp could land between the
                    // zeroing and this read.
                    if (pool.AllocateMapChunk(&chunk, true) != ERROR_SUCCESS || chunk->Data()[255] != 0) {
                        faults.fetch_add(1);
                    }
                    std::memset(chunk->Data(), stamp, pool.ChunkSize());
                }
                // Gives other threads time to overwrite the stamp if a block was handed out twice.
                std::this_thread::yield();
                for (std::size_t i = 0; i < kHeld; ++i) {
                    MAP_CHUNK* chunk = held[i];
                    if (chunk->Data()[0] != stamp || chunk->Data()[255] != stamp) {
                        faults.fetch_add(1);
                    }
                    if (i % 2 == 0) {
                        // Even-indexed chunks are parked for the next thread, and whatever was
                        // parked there is released here instead, so those blocks return to the
                        // cache from a thread other than their allocator's.
                        chunk = handOver[(t + 1) % kThreads].exchange(chunk);  // the neighbour's, if any
                    }
                    if (chunk != nullptr) {
                        pool.ReleaseMapChunk(chunk);
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Up to one chunk per slot is still parked after the threads end, and releasing them leaves
    // nothing to leak.
    for (std::atomic<MAP_CHUNK*>& slot : handOver) {
        if (MAP_CHUNK* chunk = slot.exchange(nullptr)) {
            pool.ReleaseMapChunk(chunk);
        }
    }
    EXPECT_EQ(faults.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(MapChunkPoolDeathTest, UseAfterReleaseIsCaught) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(64, 1), ERROR_SUCCESS);
    MAP_CHUNK* chunk = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&chunk, true), ERROR_SUCCESS);
    pool.ReleaseMapChunk(chunk);
    ASSERT_EQ(pool.CachedBlocks(), 1u);
    // The block is cached and poisoned, and the volatile pointer keeps the write from being
    // optimized away, so the sanitizer reports it.
    volatile std::uint8_t* data = chunk->Data();
    EXPECT_DEATH(data[3] = 1, "use-after-poison");
}
#endif

TEST(MapChunkPool, ChunkWithoutOwnerIsNeverFreed) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(64, 1), ERROR_SUCCESS);
    MAP_CHUNK* chunk = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&chunk, true), ERROR_SUCCESS);
    // With no owner, the last release lowers the count to 0 and leaves the block alone.
    chunk->Owner = nullptr;
    pool.ReleaseMapChunk(chunk);
    EXPECT_EQ(chunk->ReferenceCount.load(), 0);  // still readable: not freed
    // Restores the owner and one reference, so the final release returns the block to the pool.
    chunk->Owner = &pool;
    chunk->ReferenceCount.store(1);
    pool.ReleaseMapChunk(chunk);
}

TEST(MapChunkPool, NullChunkIsLoggedAndIgnored) {
    TraceCapture capture(TN_TRACE_INFO);
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(64, 1), ERROR_SUCCESS);
    capture.Clear();
    pool.ReleaseMapChunk(nullptr);
    pool.ReferenceMapChunk(nullptr);
    const std::vector<std::string> texts = capture.Texts();
    // Each null call traces an error line and then a closing --- line, so two calls give four
    // texts in call order.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find("*** CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk ("), std::string::npos);
    EXPECT_NE(texts[0].find("pChunk is NULL"), std::string::npos);
    EXPECT_NE(texts[1].find("--- CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk"), std::string::npos);
    EXPECT_NE(texts[2].find("ReferenceMapChunk ("), std::string::npos);
    EXPECT_NE(texts[3].find("--- CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReferenceMapChunk"), std::string::npos);
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
