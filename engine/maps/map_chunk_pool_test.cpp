#include "engine/maps/map_chunk_pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include <thread>
#include <vector>

#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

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
        for (int i = 0; i < kThreads; ++i) {
            pool.ReferenceMapChunk(chunk);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&pool, chunk] {
                for (int k = 0; k < 200; ++k) {
                    pool.ReferenceMapChunk(chunk);
                    chunk->Data()[k % 512] = static_cast<std::uint8_t>(k);
                    pool.ReleaseMapChunk(chunk);
                }
                pool.ReleaseMapChunk(chunk);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(chunk->ReferenceCount.load(), 1);
        pool.ReleaseMapChunk(chunk);  // frees; the sanitizers catch a second free or a leak
    }
}

TEST(MapChunkPool, ChunkWithoutOwnerIsNeverFreed) {
    CTarnixMapChunkPool pool;
    ASSERT_EQ(pool.Create(64, 1), ERROR_SUCCESS);
    MAP_CHUNK* chunk = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&chunk, true), ERROR_SUCCESS);
    chunk->Owner = nullptr;
    pool.ReleaseMapChunk(chunk);
    EXPECT_EQ(chunk->ReferenceCount.load(), 0);  // still readable: not freed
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
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find("*** CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk ("), std::string::npos);
    EXPECT_NE(texts[0].find("pChunk is NULL"), std::string::npos);
    EXPECT_NE(texts[1].find("--- CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReleaseMapChunk"), std::string::npos);
    EXPECT_NE(texts[2].find("ReferenceMapChunk ("), std::string::npos);
    EXPECT_NE(texts[3].find("--- CTarnixCoreOld::Tarnix::CTarnixMapChunkPool::ReferenceMapChunk"), std::string::npos);
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
