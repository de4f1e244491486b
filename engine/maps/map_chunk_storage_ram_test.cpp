#include "engine/maps/map_chunk_storage_ram.h"

#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <vector>

namespace CTarnixCoreOld::Tarnix {
namespace {

struct CallbackLog {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (chunk, status)
    static void Record(std::uint32_t chunk, void* context, std::uint32_t status) {
        static_cast<CallbackLog*>(context)->calls.emplace_back(chunk, status);
    }
};

class RamStorage : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(storage.Initialize(), ERROR_SUCCESS); }
    CTarnixMapChunkStorageRAM storage{64, 8};
};

TEST_F(RamStorage, NeverWrittenChunkReadsZerosAndUnmapsQuietly) {
    std::vector<std::uint8_t> buffer(64, 0xAB);
    ASSERT_EQ(storage.ReadChunk(3, 0, 64, buffer.data()), ERROR_SUCCESS);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(storage.UnmapChunk(3), ERROR_SUCCESS);
    EXPECT_EQ(storage.UnmapChunk(3), ERROR_SUCCESS);
    EXPECT_EQ(storage.ChunksHeld(), 0u);
}

TEST_F(RamStorage, PartialWritesKeepTheRestAndANullWriteUnmaps) {
    const std::vector<std::uint8_t> first(64, 0x11);
    ASSERT_EQ(storage.WriteChunk(2, 64, first.data()), ERROR_SUCCESS);
    const std::uint8_t head[4] = {1, 2, 3, 4};
    ASSERT_EQ(storage.WriteChunk(2, 4, head), ERROR_SUCCESS);
    std::uint8_t part[6] = {};
    ASSERT_EQ(storage.ReadChunk(2, 2, 6, part), ERROR_SUCCESS);
    const std::uint8_t expected[6] = {3, 4, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(std::memcmp(part, expected, 6), 0);
    EXPECT_EQ(storage.ChunksHeld(), 1u);
    EXPECT_EQ(storage.GetUsedRAM(), 8u + (8u + storage.ChunkSize()));  // the chunk's own bytes count

    // A partial first write of another chunk leaves zeros behind it.
    ASSERT_EQ(storage.WriteChunk(5, 4, head), ERROR_SUCCESS);
    ASSERT_EQ(storage.ReadChunk(5, 2, 6, part), ERROR_SUCCESS);
    const std::uint8_t fresh[6] = {3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(part, fresh, 6), 0);

    ASSERT_EQ(storage.WriteChunk(2, 64, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(storage.ChunksHeld(), 1u);
    ASSERT_EQ(storage.ReadChunk(2, 0, 6, part), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(part, std::vector<std::uint8_t>(6, 0).data(), 6), 0);
}

TEST_F(RamStorage, RangeAndArgumentChecks) {
    std::uint8_t buffer[64] = {};
    struct Case {
        const char* name;
        DWORD result;
    };
    const Case cases[] = {
        {"write past the chunks", storage.WriteChunk(8, 4, buffer)},
        {"write larger than a chunk", storage.WriteChunk(0, 65, buffer)},
        {"unmap past the chunks", storage.UnmapChunk(8)},
        {"read past the chunks", storage.ReadChunk(8, 0, 4, buffer)},
        {"read past the chunk end", storage.ReadChunk(0, 60, 8, buffer)},
        {"read with wrapping offset", storage.ReadChunk(0, 0xFFFFFFF0u, 0x20, buffer)},
        {"read of 0 bytes", storage.ReadChunk(0, 0, 0, buffer)},
        {"read into null", storage.ReadChunk(0, 0, 4, nullptr)},
        {"grow to fewer chunks", storage.Grow(8)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ERROR_INVALID_PARAMETER) << c.name;
    }
    EXPECT_EQ(storage.ChunksHeld(), 0u);
}

TEST_F(RamStorage, AsyncOperationsCallBackOnceWithTheResult) {
    CallbackLog log;
    std::uint8_t buffer[64] = {7};
    EXPECT_EQ(storage.WriteChunkAsync(1, 64, buffer, &CallbackLog::Record, &log), ERROR_SUCCESS);
    EXPECT_EQ(storage.ReadChunkAsync(1, 0, 64, buffer, &CallbackLog::Record, &log), ERROR_SUCCESS);
    EXPECT_EQ(storage.ReadChunkAsync(9, 0, 64, buffer, &CallbackLog::Record, &log), ERROR_SUCCESS);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {1, ERROR_SUCCESS}, {1, ERROR_SUCCESS}, {9, ERROR_INVALID_PARAMETER}};
    EXPECT_EQ(log.calls, expected);
}

TEST_F(RamStorage, GrowKeepsChunksAndAddsZeroChunks) {
    const std::vector<std::uint8_t> data(64, 0x5A);
    ASSERT_EQ(storage.WriteChunk(7, 64, data.data()), ERROR_SUCCESS);
    ASSERT_EQ(storage.Grow(100), ERROR_SUCCESS);
    EXPECT_EQ(storage.NumberOfChunks(), 100u);
    std::vector<std::uint8_t> read(64);
    ASSERT_EQ(storage.ReadChunk(7, 0, 64, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, data);
    ASSERT_EQ(storage.ReadChunk(99, 0, 64, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0));
}

TEST_F(RamStorage, HasNoSavedStateAndCopiesAreEmpty) {
    std::uint64_t timeStamp = 1, uid = 1;
    EXPECT_EQ(storage.CheckState(1, 0, &timeStamp, &uid), ERROR_EMPTY);
    EXPECT_EQ(timeStamp, 0u);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(storage.LoadState(1, 0, 0, 0, nullptr, nullptr), ERROR_EMPTY);
    EXPECT_EQ(storage.SaveState(1, 0, 0, 0, nullptr, nullptr), ERROR_SUCCESS);
    const std::vector<std::uint8_t> data(64, 1);
    ASSERT_EQ(storage.WriteChunk(0, 64, data.data()), ERROR_SUCCESS);
    CTarnixMapChunkStorage* copy = nullptr;
    ASSERT_EQ(storage.CreateCopy(&copy), ERROR_SUCCESS);
    std::unique_ptr<CTarnixMapChunkStorage> owned(copy);
    std::vector<std::uint8_t> read(64, 9);
    ASSERT_EQ(copy->ReadChunk(7, 0, 64, read.data()), ERROR_SUCCESS);
    ASSERT_EQ(copy->ReadChunk(0, 0, 64, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
