/*
 * Exercises the RAM chunk storage through its public calls, with 64-byte chunks and 8 of them as
 * both fixtures build it. The first fixture checks plain reads, writes, unmaps, argument checks,
 * async callbacks, growth, saved state and copies on an initialized storage. The second fixture
 * hands the storage pooled chunks through StoreFlushedChunkAsync. Its reference counts and
 * read-backs show that the storage holds such a chunk rather than copying it, never changes it,
 * and lets go of it when the chunk is overwritten, unmapped or replaced.
 */
#include "engine/maps/map_chunk_storage_ram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <memory>
#include <vector>

#include "engine/maps/map_chunk_pool.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

// Collects (chunk, status) pairs from storage callbacks in call order; Record is passed as the
// callback and the log itself as its context.
struct CallbackLog {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (chunk, status)
    static void Record(std::uint32_t chunk, void* context, std::uint32_t status) {
        static_cast<CallbackLog*>(context)->calls.emplace_back(chunk, status);
    }
};

class RamStorage : public ::testing::Test {
protected:
    // Every test starts from an initialized storage; a failed Initialize stops the test before its
    // body runs.
    void SetUp() override { ASSERT_EQ(storage.Initialize(), ERROR_SUCCESS); }
    CTarnixMapChunkStorageRAM storage{64, 8};
};

TEST_F(RamStorage, NeverWrittenChunkReadsZerosAndUnmapsQuietly) {
    // Filled with 0xAB so the check below shows that the read really zeroed all 64 bytes.
    std::vector<std::uint8_t> buffer(64, 0xAB);
    ASSERT_EQ(storage.ReadChunk(3, 0, 64, buffer.data()), ERROR_SUCCESS);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0));
    // Unmapping a chunk that holds nothing succeeds, and so does doing it a second time.
    EXPECT_EQ(storage.UnmapChunk(3), ERROR_SUCCESS);
    EXPECT_EQ(storage.UnmapChunk(3), ERROR_SUCCESS);
    EXPECT_EQ(storage.ChunksHeld(), 0u);
}

TEST_F(RamStorage, PartialWritesKeepTheRestAndANullWriteUnmaps) {
    const std::vector<std::uint8_t> first(64, 0x11);
    ASSERT_EQ(storage.WriteChunk(2, 64, first.data()), ERROR_SUCCESS);
    const std::uint8_t head[4] = {1, 2, 3, 4};
    // A 4-byte write over a held chunk replaces only bytes 0..3, so reading bytes 2..7 yields 3
    // and 4 from this write and 0x11 from the first one.
    ASSERT_EQ(storage.WriteChunk(2, 4, head), ERROR_SUCCESS);
    std::uint8_t part[6] = {};
    ASSERT_EQ(storage.ReadChunk(2, 2, 6, part), ERROR_SUCCESS);
    const std::uint8_t expected[6] = {3, 4, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(std::memcmp(part, expected, 6), 0);
    EXPECT_EQ(storage.ChunksHeld(), 1u);
    // Only chunk 2 is held at this point, so the expected sum carries exactly one ChunkSize()
    // term.
    EXPECT_EQ(storage.GetUsedRAM(), 8u + (8u + storage.ChunkSize()));  // the chunk's own bytes count

    // A partial first write of another chunk leaves zeros behind it.
    ASSERT_EQ(storage.WriteChunk(5, 4, head), ERROR_SUCCESS);
    ASSERT_EQ(storage.ReadChunk(5, 2, 6, part), ERROR_SUCCESS);
    const std::uint8_t fresh[6] = {3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(part, fresh, 6), 0);

    // A null buffer drops chunk 2 rather than failing; chunk 5 is still held, so the count stays
    // at 1 and chunk 2 reads back as zeros.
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
    // Each call runs while the array is built, in order, before any check. Valid chunks are 0..7
    // and a read must lie within 64 bytes. The wrapping case has an offset plus size that
    // overflows 32 bits, and Grow(8) asks for no more than the current count.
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
    // Every call above was refused, so nothing may have been stored.
    EXPECT_EQ(storage.ChunksHeld(), 0u);
}

TEST_F(RamStorage, AsyncOperationsCallBackOnceWithTheResult) {
    CallbackLog log;
    std::uint8_t buffer[64] = {7};
    // The async calls return ERROR_SUCCESS themselves; their outcome arrives only through the
    // callback, even for the out-of-range chunk 9, which reports ERROR_INVALID_PARAMETER there.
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
    // Growing from 8 to 100 chunks keeps chunk 7's bytes and makes the new chunks, up to 99, read
    // as zeros.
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
    // With no saved state CheckState reports ERROR_EMPTY and zeroes both outputs, which start at 1
    // so that the reset can be seen.
    EXPECT_EQ(storage.CheckState(1, 0, &timeStamp, &uid), ERROR_EMPTY);
    EXPECT_EQ(timeStamp, 0u);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(storage.LoadState(1, 0, 0, 0, nullptr, nullptr), ERROR_EMPTY);
    // SaveState succeeds even though LoadState and CheckState report nothing saved.
    EXPECT_EQ(storage.SaveState(1, 0, 0, 0, nullptr, nullptr), ERROR_SUCCESS);
    const std::vector<std::uint8_t> data(64, 1);
    ASSERT_EQ(storage.WriteChunk(0, 64, data.data()), ERROR_SUCCESS);
    CTarnixMapChunkStorage* copy = nullptr;
    // The copy holds none of the source's chunks: chunk 0, filled with ones above, reads as zeros
    // in the copy, and the unique_ptr deletes the copy at the end.
    ASSERT_EQ(storage.CreateCopy(&copy), ERROR_SUCCESS);
    std::unique_ptr<CTarnixMapChunkStorage> owned(copy);
    std::vector<std::uint8_t> read(64, 9);
    ASSERT_EQ(copy->ReadChunk(7, 0, 64, read.data()), ERROR_SUCCESS);
    ASSERT_EQ(copy->ReadChunk(0, 0, 64, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(64, 0));
}

// A flushed chunk handed to the storage: it is held, not copied, and stays as
// it was flushed whatever the storage is asked to do with the chunk next.
class RamStorageHandOff : public ::testing::Test {
protected:
    // Each test starts with chunk 4 already handed off from a pool of 64-byte chunks, carrying
    // `image`.
    void SetUp() override {
        ASSERT_EQ(storage.Initialize(), ERROR_SUCCESS);
        ASSERT_EQ(pool.Create(64, 0), ERROR_SUCCESS);
        HandOff();
    }
    // Drops the flushing side's reference to the last chunk handed off.
    void TearDown() override { pool.ReleaseMapChunk(flushed); }
    // Flushes a new chunk of `image` as chunk 4.
    void HandOff() {
        // The callback log records the hand-off's result for chunk 4.
        ASSERT_EQ(pool.AllocateMapChunk(&flushed, false), ERROR_SUCCESS);
        std::memcpy(flushed->Data(), image.data(), 64);
        ASSERT_EQ(storage.StoreFlushedChunkAsync(4, 64, flushed, &CallbackLog::Record, &log), ERROR_SUCCESS);
    }
    std::vector<std::uint8_t> Stored(std::uint32_t chunk) {
        std::vector<std::uint8_t> bytes(64);
        EXPECT_EQ(storage.ReadChunk(chunk, 0, 64, bytes.data()), ERROR_SUCCESS);
        return bytes;
    }
    std::vector<std::uint8_t> Flushed() const { return {flushed->Data(), flushed->Data() + 64}; }

    // Members are destroyed in reverse order, so the pool outlives the storage.
    CTarnixMapChunkPool pool;  // declared first: the storage gives its chunks back to it
    CTarnixMapChunkStorageRAM storage{64, 8};
    MAP_CHUNK* flushed = nullptr;  // the flushing side's reference (the packer's, in the engine)
    // The 0x3C pattern that every handed-off chunk carries.
    const std::vector<std::uint8_t> image = std::vector<std::uint8_t>(64, 0x3C);
    CallbackLog log;
};

TEST_F(RamStorageHandOff, StoreHoldsTheSealedChunkAndReadsIt) {
    // StoreFlushedChunkAsync reports through the callback once, with success, for chunk 4.
    EXPECT_EQ(log.calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, ERROR_SUCCESS}}));
    EXPECT_TRUE(flushed->Sealed.load());
    // Two references: the flushing side's from the pool and the one the storage now holds.
    EXPECT_EQ(flushed->ReferenceCount.load(), 2);
    EXPECT_EQ(storage.ChunksHeld(), 1u);
    EXPECT_EQ(Stored(4), image);
    std::uint8_t part[3] = {};
    // Bytes 61..63 come from the held chunk; part[2] is its last byte.
    ASSERT_EQ(storage.ReadChunk(4, 61, 3, part), ERROR_SUCCESS);
    EXPECT_EQ(part[2], 0x3C);
}

TEST_F(RamStorageHandOff, LaterChangesOfTheChunkNeverReachTheHeldChunk) {
    const std::vector<std::uint8_t> whole(64, 0x77);
    const std::uint8_t head[2] = {1, 2};
    struct Case {
        const char* name;
        std::function<DWORD()> change;
        std::vector<std::uint8_t> stored;  // what the storage reads afterwards
        std::uint32_t held;                // chunks the storage holds afterwards
    };
    // A 2-byte head written over the flushed image: bytes 0 and 1 become 1 and 2, the rest stay
    // 0x3C.
    std::vector<std::uint8_t> patched = image;
    patched[0] = 1;
    patched[1] = 2;
    const Case cases[] = {
        {"whole write", [&] { return storage.WriteChunk(4, 64, whole.data()); }, whole, 1},
        {"partial write keeps the flushed rest", [&] { return storage.WriteChunk(4, 2, head); }, patched, 1},
        {"unmap", [&] { return storage.UnmapChunk(4); }, std::vector<std::uint8_t>(64, 0), 0},
        {"null write", [&] { return storage.WriteChunk(4, 64, nullptr); }, std::vector<std::uint8_t>(64, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh hand-off; the previous chunk's flushing reference is
        // dropped first so that chunk goes back to the pool.
        pool.ReleaseMapChunk(flushed);
        HandOff();
        ASSERT_EQ(c.change(), ERROR_SUCCESS);
        EXPECT_EQ(Stored(4), c.stored);
        EXPECT_EQ(storage.ChunksHeld(), c.held);
        // Whatever the change, the flushed chunk keeps its image and only the flushing side's
        // reference remains, so the storage never wrote into it.
        EXPECT_EQ(Flushed(), image);
        EXPECT_EQ(flushed->ReferenceCount.load(), 1);  // the storage let go of it
    }
}

TEST_F(RamStorageHandOff, ANewerFlushReplacesTheHeldChunk) {
    MAP_CHUNK* newer = nullptr;
    ASSERT_EQ(pool.AllocateMapChunk(&newer, true), ERROR_SUCCESS);
    // The newer chunk replaces chunk 4: the storage drops its reference to the older one, and
    // chunk 4 now reads as the newer chunk's zeros.
    ASSERT_EQ(storage.StoreFlushedChunkAsync(4, 64, newer, nullptr, nullptr), ERROR_SUCCESS);
    pool.ReleaseMapChunk(newer);  // the storage's reference is the last
    EXPECT_EQ(flushed->ReferenceCount.load(), 1);
    EXPECT_EQ(Stored(4), std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(storage.ChunksHeld(), 1u);
    // Stored again, the same chunk keeps its one storage reference.
    ASSERT_EQ(storage.StoreFlushedChunkAsync(5, 64, flushed, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(storage.StoreFlushedChunkAsync(5, 64, flushed, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(flushed->ReferenceCount.load(), 2);
    EXPECT_EQ(storage.ChunksHeld(), 2u);
}

TEST_F(RamStorageHandOff, ChunksOfNoPoolOrPartsAreCopiedAndRangeErrorsCallBack) {
    // A chunk built in stack memory and not taken from the pool is copied: the later 0x66 fill
    // does not show, and the chunk is not sealed.
    alignas(16) std::uint8_t memory[sizeof(MAP_CHUNK) + 64] = {};
    auto* foreign = new (memory) MAP_CHUNK{};
    foreign->ReferenceCount.store(1);
    std::memset(foreign->Data(), 0x55, 64);
    ASSERT_EQ(storage.StoreFlushedChunkAsync(1, 64, foreign, nullptr, nullptr), ERROR_SUCCESS);
    std::memset(foreign->Data(), 0x66, 64);
    EXPECT_EQ(Stored(1), std::vector<std::uint8_t>(64, 0x55));
    EXPECT_FALSE(foreign->Sealed.load());

    // Handing over only 32 bytes makes a copy too, so no reference is added, and the bytes past 32
    // read as zeros.
    ASSERT_EQ(storage.StoreFlushedChunkAsync(2, 32, flushed, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(flushed->ReferenceCount.load(), 2);  // still only chunk 4's reference
    std::vector<std::uint8_t> half(64, 0);
    std::fill(half.begin(), half.begin() + 32, 0x3C);
    EXPECT_EQ(Stored(2), half);

    log.calls.clear();
    // Chunk 8 is out of range: the call itself succeeds, the callback gets
    // ERROR_INVALID_PARAMETER, and no reference is taken.
    EXPECT_EQ(storage.StoreFlushedChunkAsync(8, 64, flushed, &CallbackLog::Record, &log), ERROR_SUCCESS);
    EXPECT_EQ(log.calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, ERROR_INVALID_PARAMETER}}));
    EXPECT_EQ(flushed->ReferenceCount.load(), 2);
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
