/*
 * Exercises a file-backed chunk storage and its RAM-only reader through their public calls,
 * checking both the returned statuses and the bytes they leave on disk. Each test gets a fresh
 * scratch directory from the fixture, builds storages on a name prefix there and writes patterned
 * chunks. It then reads them back, saves a state under a pair of numbers, loads that state into
 * another storage or corrupts it first. A live storage writes to its own numbered file; SaveState
 * seals that file with a header and renames it to the state name, after which the storage takes no
 * more writes, and LoadState adopts a state file under a live name. Helpers read and rewrite whole
 * files, record completion callbacks, and hook the steps of a save to inspect or fail them.
 */
#include "engine/maps/map_chunk_storage_ssd.h"
#include "engine/maps/map_chunk_storage_ssd_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/thread_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Returns the whole file, or an empty vector when its size cannot be read, as for a file that does
// not exist; the buffer is sized first so one read fills it.
Bytes ReadAll(const std::string& path) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(path, missing);
    if (missing) {
        return {};
    }
    Bytes bytes(size);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Truncates before writing, so a shorter vector, such as the 100-byte case below, leaves a shorter
// file rather than keeping the old tail.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each byte's value rises by one every seven positions from a start set by the seed, wrapping at
// 256; seed 7 gives 92 for bytes 0 to 6 and 93 for bytes 7 to 13, so different seeds and offsets
// yield chunks that tell apart.
Bytes Pattern(std::uint32_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 13 + i / 7 + 1);
    }
    return bytes;
}

// Counts callback calls and lets a test wait for them.
struct Completions {
    // Guards `calls`: callbacks run on storage threads while the test reads the vector.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (chunk, status)

    // Static so it fits the plain function-pointer callback; the context pointer carries the
    // Completions object. Each call appends one (chunk, status) pair and wakes any waiter.
    static void Record(std::uint32_t chunk, void* context, std::uint32_t status) {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard guard(self->lock);
        self->calls.emplace_back(chunk, status);
        self->changed.notify_all();
    }
    // True once at least `count` calls have arrived; false if ten seconds pass first, which the
    // tests turn into a failed assertion instead of a hang.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return calls.size() >= count; });
    }
};

class SsdStorage : public ::testing::Test {
protected:
    static constexpr std::uint32_t kChunk = 4096;
    static constexpr std::uint32_t kChunks = 1000;
    // After a 4096-byte header block, each chunk has a 9-byte table entry: an 8-byte little-endian
    // place followed by a written flag byte.
    static constexpr std::uint64_t kA = 16384;  // 4096 + 9 x 1000 rounded up to 4096

    // Converts the scratch path to the wide string Initialize takes; the default name gives files
    // such as map_0.tnmap.
    std::wstring Prefix(const char* name = "map") const { return compat::Utf8ToWide(dir.File(name)); }
    // Builds a storage with the fixture's chunk size and the given chunk count and expects
    // Initialize to succeed, which creates the live file; a failure is recorded but the storage is
    // still returned.
    std::unique_ptr<CTarnixMapChunkStorageSSD> Make(const std::wstring& prefix, std::uint32_t chunks = kChunks) {
        auto storage = std::make_unique<CTarnixMapChunkStorageSSD>(kChunk, chunks, 0, GROUP_AFFINITY{});
        EXPECT_EQ(storage->Initialize(prefix.c_str()), ERROR_SUCCESS);
        return storage;
    }
    std::unique_ptr<CTarnixMapChunkStorageSSD> Make() { return Make(Prefix()); }
    // Prefills with 0xEE so a read that left the buffer untouched cannot pass for a chunk of
    // zeros; reads the whole chunk synchronously.
    static Bytes Read(CTarnixMapChunkStorage& storage, std::uint32_t chunk) {
        Bytes bytes(kChunk, 0xEE);
        EXPECT_EQ(storage.ReadChunk(chunk, 0, kChunk, bytes.data()), ERROR_SUCCESS);
        return bytes;
    }

    // All files of a test live under this directory; paths are built with File and Path.
    tn_test::ScratchDir dir;
};

TEST_F(SsdStorage, PlacesAndHeaderLayout) {
    auto storage = Make();
    // 4096 header bytes plus 9 × 1000 table bytes is 13096, rounded up to 16384; a fresh live file
    // holds just this area.
    EXPECT_EQ(CTarnixMapChunkStorageSSD::HeaderAreaSize(kChunk, kChunks), kA);
    EXPECT_EQ(storage->CurrentFileName(), Prefix() + L"_0.tnmap");
    EXPECT_EQ(std::filesystem::file_size(dir.File("map_0.tnmap")), kA);

    // Places are handed out in write order, not chunk order: chunk 7, written first, gets the
    // first place right after the header area, and chunk 3 the next one.
    ASSERT_EQ(storage->WriteChunk(7, kChunk, Pattern(kChunk, 7).data()), ERROR_SUCCESS);
    ASSERT_EQ(storage->WriteChunk(3, kChunk, Pattern(kChunk, 3).data()), ERROR_SUCCESS);
    EXPECT_EQ(storage->ChunkPlace(7), kA);
    EXPECT_EQ(storage->ChunkPlace(3), kA + kChunk);
    // The first write past the end grows the file to min(A + N x C, place + 10000 x C).
    EXPECT_EQ(storage->FileSize(), kA + std::uint64_t{kChunks} * kChunk);
    // With N = 1000 the first bound wins: 16384 + 1000 × 4096 = 4112384 bytes, so this one
    // extension already covers a place for every chunk.
    EXPECT_EQ(storage->FileExtensions(), 1u);
    EXPECT_EQ(Read(*storage, 3), Pattern(kChunk, 3));

    // Saving renames the live file to prefix_2_0.tnmap, so the old name disappears and the storage
    // is left without a live file.
    ASSERT_EQ(storage->SaveState(2, 0, 0x0102030405060708ull, 0x1112131415161718ull, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(dir.File("map_0.tnmap")));
    EXPECT_TRUE(storage->CurrentFileName().empty());
    const Bytes file = ReadAll(dir.File("map_2_0.tnmap"));
    ASSERT_GE(file.size(), kA + 2 * kChunk);
    // Header fields, all little-endian: version at 0, time stamp at 4, uid at 12, chunk size at
    // 20, chunk count at 24, then the seal from 28.
    EXPECT_EQ(TnLoadLe32(file.data()), 1u);
    EXPECT_EQ(TnLoadLe64(file.data() + 4), 0x0102030405060708ull);
    EXPECT_EQ(TnLoadLe64(file.data() + 12), 0x1112131415161718ull);
    EXPECT_EQ(TnLoadLe32(file.data() + 20), kChunk);
    EXPECT_EQ(TnLoadLe32(file.data() + 24), kChunks);
    EXPECT_EQ(TnLoadLe64(file.data() + 28), 0x316C5370614D6E54ull);  // "TnMapSl1"
    // The rest of the 4096-byte header block past the seal stays zero.
    EXPECT_TRUE(std::all_of(file.begin() + 40, file.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
    // The table starts at 4096 with one 9-byte entry per chunk: chunk 7's place is at 4096 + 63
    // and its written flag at the entry's ninth byte.
    EXPECT_EQ(TnLoadLe64(file.data() + 4096 + 9 * 7), kA);
    EXPECT_EQ(file[4096 + 9 * 7 + 8], 1u);
    EXPECT_EQ(TnLoadLe64(file.data() + 4096 + 9 * 3), kA + kChunk);
    // Chunk 4 was never written, so its entry keeps place 0.
    EXPECT_EQ(TnLoadLe64(file.data() + 4096 + 9 * 4), 0u);
    // The padding between the table's end at 13096 and the header area's end at 16384 is zero.
    EXPECT_TRUE(std::all_of(file.begin() + 4096 + 9 * kChunks, file.begin() + kA, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(Bytes(file.begin() + kA, file.begin() + kA + kChunk), Pattern(kChunk, 7));
    // Once saved, the storage refuses further writes.
    EXPECT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_INVALID_STATE);
}

TEST_F(SsdStorage, NamesAreUniquePerStorageAndSeparatorPrefixesGetStorage) {
    auto first = Make();
    auto second = Make();
    // The second storage on this prefix takes number 1, and the copy below number 2, so they do
    // not share a live file.
    EXPECT_EQ(second->CurrentFileName(), Prefix() + L"_1.tnmap");
    CTarnixMapChunkStorage* copy = nullptr;
    // CreateCopy hands back a new storage the caller owns, hence the unique_ptr.
    ASSERT_EQ(first->CreateCopy(&copy), ERROR_SUCCESS);
    std::unique_ptr<CTarnixMapChunkStorage> owned(copy);
    EXPECT_EQ(static_cast<CTarnixMapChunkStorageSSD*>(copy)->CurrentFileName(), Prefix() + L"_2.tnmap");
    // Each storage writes its own file.
    ASSERT_EQ(first->WriteChunk(0, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
    ASSERT_EQ(second->WriteChunk(0, kChunk, Pattern(kChunk, 2).data()), ERROR_SUCCESS);
    EXPECT_EQ(Read(*first, 0), Pattern(kChunk, 1));
    EXPECT_EQ(Read(*second, 0), Pattern(kChunk, 2));

    const std::wstring separator = compat::Utf8ToWide(dir.Path() + "/");
    // A prefix ending in a path separator gets the name Storage inserted; a slash and a backslash
    // both count as a separator.
    EXPECT_EQ(CTarnixMapChunkStorageSSD::StateFileName(L"x/map", 2, 0), L"x/map_2_0.tnmap");
    EXPECT_EQ(CTarnixMapChunkStorageSSD::StateFileName(L"x\\", 2, 0), L"x\\Storage_2_0.tnmap");
    auto slashed = Make(separator);
    EXPECT_EQ(slashed->CurrentFileName(), separator + L"Storage_0.tnmap");
    ASSERT_EQ(slashed->WriteChunk(9, kChunk, Pattern(kChunk, 9).data()), ERROR_SUCCESS);
    ASSERT_EQ(slashed->SaveState(2, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(dir.File("Storage_2_0.tnmap")));
    // The state is found again under the same name.
    auto loader = Make(separator);
    std::uint64_t timeStamp = 0, uid = 0;
    // CheckState reports the saved time stamp and uid without loading the state.
    ASSERT_EQ(loader->CheckState(2, 0, &timeStamp, &uid), ERROR_SUCCESS);
    EXPECT_EQ(timeStamp, 5u);
    ASSERT_EQ(loader->LoadState(2, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*loader, 9), Pattern(kChunk, 9));
    // A removed state is gone; removing one that is not there is no failure.
    ASSERT_EQ(loader->SaveState(2, 7, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(std::filesystem::exists(dir.File("Storage_2_7.tnmap")));
    // Each Make here builds a fresh storage on the same prefix only to remove the state; the
    // second removal finds no file and still reports success.
    EXPECT_EQ(Make(separator)->RemoveSavedState(2, 7), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(dir.File("Storage_2_7.tnmap")));
    EXPECT_EQ(Make(separator)->RemoveSavedState(2, 7), ERROR_SUCCESS);
}

// Every file of the scratch directory with its bytes.
std::map<std::string, Bytes> Files(const tn_test::ScratchDir& dir) {
    // Keyed by file name alone, so two snapshots compare equal only when the names and every
    // file's bytes match.
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        files[entry.path().filename().string()] = ReadAll(entry.path().string());
    }
    return files;
}

// The reader loads a saved state into RAM by reading it: the state file
// keeps its name and bytes, no live file appears, and the state still loads
// for a storage that writes. A refused state leaves the reader empty.
TEST_F(SsdStorage, AReaderLoadsAStateWithoutTakingItOver) {
    {
        // Scoped so the saver is destroyed before the directory snapshot is taken.
        auto saver = Make();
        ASSERT_EQ(saver->WriteChunk(7, kChunk, Pattern(kChunk, 7).data()), ERROR_SUCCESS);
        ASSERT_EQ(saver->WriteChunk(3, kChunk, Pattern(kChunk, 3).data()), ERROR_SUCCESS);
        ASSERT_EQ(saver->SaveState(2, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    }
    const auto before = Files(dir);
    // Only the state file is left: the save renamed the saver's live file.
    ASSERT_EQ(before.size(), 1u);
    {
        // The reader takes only the chunk size and count.
        CTarnixMapChunkStorageSSDReader reader(kChunk, kChunks);
        ASSERT_EQ(reader.Initialize(Prefix().c_str()), ERROR_SUCCESS);
        std::uint64_t timeStamp = 0, uid = 0;
        ASSERT_EQ(reader.CheckState(2, 0, &timeStamp, &uid), ERROR_SUCCESS);
        EXPECT_EQ(timeStamp, 5u);
        EXPECT_EQ(uid, 6u);
        ASSERT_EQ(reader.LoadState(2, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(Read(reader, 7), Pattern(kChunk, 7));
        EXPECT_EQ(Read(reader, 3), Pattern(kChunk, 3));
        // A chunk absent from the state reads as zeros, and only the two saved chunks are held.
        EXPECT_EQ(Read(reader, 4), Bytes(kChunk, 0));
        EXPECT_EQ(reader.ChunksHeld(), 2u);
        // The reader accepts a write into RAM but refuses to save it.
        ASSERT_EQ(reader.WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
        EXPECT_EQ(reader.SaveState(2, 0, 6, 6, nullptr, nullptr), ERROR_ACCESS_DENIED);
        // Removal reports success, yet the snapshot comparison after this scope shows the state
        // file still there with its bytes.
        EXPECT_EQ(reader.RemoveSavedState(2, 0), ERROR_SUCCESS);
        // A state number with no file gives ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(reader.LoadState(2, 9, 5, 6, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(Files(dir), before);

    Bytes damaged = before.begin()->second;
    // Offset kA is the first place, which chunk 7 took because it was written first.
    damaged[kA + 1] ^= 1;  // a byte of chunk 7, the first placed
    WriteAll(dir.File("map_2_0.tnmap"), damaged);
    {
        CTarnixMapChunkStorageSSDReader reader(kChunk, kChunks);
        ASSERT_EQ(reader.Initialize(Prefix().c_str()), ERROR_SUCCESS);
        // The chunk written before the refused load is gone afterwards as well: a refused load
        // leaves the reader holding nothing.
        ASSERT_EQ(reader.WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
        EXPECT_EQ(reader.LoadState(2, 0, 5, 6, nullptr, nullptr), ERROR_INVALID_DATA);
        EXPECT_EQ(reader.ChunksHeld(), 0u);
    }
    // The reader left even the damaged file as it was.
    EXPECT_EQ(ReadAll(dir.File("map_2_0.tnmap")), damaged);
    WriteAll(dir.File("map_2_0.tnmap"), before.begin()->second);
    // The restored bytes load into a writing storage, so the reader's loads did not consume the
    // state.
    auto loader = Make();
    ASSERT_EQ(loader->LoadState(2, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*loader, 7), Pattern(kChunk, 7));
}

TEST_F(SsdStorage, ConcurrentFirstWritesExtendTheFileOnce) {
    auto storage = Make();
    constexpr std::uint32_t kThreads = 16, kPerThread = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t k = 0; k < kPerThread; ++k) {
                // Chunk k × 16 + t covers 0 to 319 exactly once over all threads, so no two
                // threads write the same chunk.
                const std::uint32_t chunk = k * kThreads + t;
                if (storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk).data()) != ERROR_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Many threads race to make the first write past the end, yet the file is extended only once.
    EXPECT_EQ(storage->FileExtensions(), 1u);
    std::set<std::uint64_t> places;
    for (std::uint32_t chunk = 0; chunk < kThreads * kPerThread; ++chunk) {
        const std::uint64_t place = storage->ChunkPlace(chunk);
        // Every place is a whole number of chunks past the header area.
        EXPECT_EQ((place - kA) % kChunk, 0u);
        places.insert(place);
        EXPECT_EQ(Read(*storage, chunk), Pattern(kChunk, chunk)) << chunk;
    }
    // 320 distinct places whose highest is kA + 319 × 4096 means the places are packed with no gap
    // and none is shared.
    EXPECT_EQ(places.size(), kThreads * kPerThread);
    EXPECT_EQ(*places.rbegin(), kA + std::uint64_t{kThreads * kPerThread - 1} * kChunk);
}

TEST_F(SsdStorage, SyncAndAsyncRequestsCallBackExactlyOnce) {
    auto storage = Make();
    Completions done;
    const Bytes data = Pattern(kChunk, 4);
    // An asynchronous write returns ERROR_IO_PENDING and reports through the callback; the test
    // waits so the next read sees the data.
    EXPECT_EQ(storage->WriteChunkAsync(4, kChunk, data.data(), &Completions::Record, &done), ERROR_IO_PENDING);
    ASSERT_TRUE(done.WaitFor(1));
    Bytes part(100, 0);
    // A partial read of 100 bytes at offset 1000 fills only those bytes.
    EXPECT_EQ(storage->ReadChunkAsync(4, 1000, 100, part.data(), &Completions::Record, &done), ERROR_IO_PENDING);
    ASSERT_TRUE(done.WaitFor(2));
    EXPECT_EQ(part, Bytes(data.begin() + 1000, data.begin() + 1100));
    // A chunk never written reads as zeros, reported at once.
    Bytes zeros(64, 0xAA);
    // For an unwritten chunk the buffer is already zero when the call returns, and the callback
    // still runs, giving the third call.
    EXPECT_EQ(storage->ReadChunkAsync(5, 0, 64, zeros.data(), &Completions::Record, &done), ERROR_IO_PENDING);
    EXPECT_EQ(zeros, Bytes(64, 0));
    // A synchronous read of an unwritten chunk adds no callback.
    EXPECT_EQ(storage->ReadChunk(6, 8, 64, zeros.data()), ERROR_SUCCESS);
    // A partial write of a sector is padded; the rest of the chunk keeps its bytes.
    const Bytes head = Pattern(100, 99);
    EXPECT_EQ(storage->WriteChunk(4, 100, head.data()), ERROR_SUCCESS);
    Bytes expected = data;
    std::copy(head.begin(), head.end(), expected.begin());
    // The 100-byte write fills its first 512-byte sector: bytes 100 to 511 become zero, and bytes
    // from 512 on keep the earlier data.
    std::fill(expected.begin() + 100, expected.begin() + 512, 0);
    EXPECT_EQ(Read(*storage, 4), expected);
    ASSERT_TRUE(done.WaitFor(3));
    std::lock_guard guard(done.lock);
    // Exactly three calls, all with status 0: two for chunk 4 and one for chunk 5; the synchronous
    // calls add none.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> calls = {{4, 0}, {4, 0}, {5, 0}};
    EXPECT_EQ(done.calls, calls);
}

TEST_F(SsdStorage, ArgumentChecksAndGrow) {
    auto storage = Make();
    Bytes buffer(kChunk);
    EXPECT_EQ(storage->WriteChunk(0, kChunk, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->WriteChunk(0, 0, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->WriteChunk(0, kChunk + 1, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->WriteChunk(kChunks, kChunk, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->ReadChunk(0, 0, 0, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->ReadChunk(kChunks, 0, 8, buffer.data()), ERROR_INVALID_PARAMETER);
    // Offset 4092 plus 8 bytes ends at 4100, past the 4096-byte chunk.
    EXPECT_EQ(storage->ReadChunk(0, kChunk - 4, 8, buffer.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(storage->UnmapChunk(kChunks), ERROR_INVALID_PARAMETER);
    // Grow needs a count larger than the current one; an equal count is refused.
    EXPECT_EQ(storage->Grow(kChunks), ERROR_INVALID_PARAMETER);  // not larger
    EXPECT_EQ(storage->GetUsedRAM(), 0u);
    CTarnixMapChunkStorageSSD odd(1000, 10, 0, GROUP_AFFINITY{});
    // A chunk size of 1000 gets through the constructor and is refused by Initialize.
    EXPECT_EQ(odd.Initialize(Prefix().c_str()), ERROR_INVALID_PARAMETER);
}

// Growing enlarges the table, so the header area covers the first chunk
// places: those chunks move, and everything reads back before and after a
// save and load at the new count.
TEST_F(SsdStorage, GrowMovesTheChunksTheLargerTableCovers) {
    constexpr std::uint32_t kGrown = 3 * kChunks;  // header area 28672: the first three places lie inside it
    constexpr std::uint64_t kGrownA = 28672;
    // Written in this order, chunk 7 takes place kA and chunk 1 the place after it.
    auto storage = Make();
    for (std::uint32_t chunk : {7u, 1u, 500u, 999u, 42u}) {
        ASSERT_EQ(storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk).data()), ERROR_SUCCESS);
    }
    ASSERT_EQ(storage->UnmapChunk(1), ERROR_SUCCESS);  // keeps a place inside the new header area
    // Chunk 7 lies inside the larger header area, so Grow has to move it.
    ASSERT_LT(storage->ChunkPlace(7), kGrownA);
    // After growing, every mapped chunk sits past the new header area, aligned, distinct and with
    // its content unchanged.
    ASSERT_EQ(storage->Grow(kGrown), ERROR_SUCCESS);
    std::set<std::uint64_t> places;
    for (std::uint32_t chunk : {7u, 500u, 999u, 42u}) {
        EXPECT_GE(storage->ChunkPlace(chunk), kGrownA) << chunk;
        EXPECT_EQ((storage->ChunkPlace(chunk) - kGrownA) % kChunk, 0u) << chunk;
        places.insert(storage->ChunkPlace(chunk));
        EXPECT_EQ(Read(*storage, chunk), Pattern(kChunk, chunk)) << chunk;
    }
    EXPECT_EQ(places.size(), 4u);
    // Chunk 1, unmapped before the grow, loses its kept place rather than being moved.
    EXPECT_EQ(storage->ChunkPlace(1), 0u);
    EXPECT_EQ(Read(*storage, 1), Bytes(kChunk, 0));
    // Chunks beyond the old count, the last new index and chunk 1 again each get a place no other
    // chunk holds.
    for (std::uint32_t chunk : {kChunks, kGrown - 1, 1u}) {
        ASSERT_EQ(storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk + 3).data()), ERROR_SUCCESS);
        EXPECT_EQ(places.count(storage->ChunkPlace(chunk)), 0u);
        places.insert(storage->ChunkPlace(chunk));
    }
    ASSERT_EQ(storage->SaveState(2, 1, 7, 9, nullptr, nullptr), ERROR_SUCCESS);
    // The loader is built with the grown count; a state with more chunks than the storage is
    // refused, as the bad-file cases show.
    auto loader = Make(Prefix(), kGrown);
    ASSERT_EQ(loader->LoadState(2, 1, 7, 9, nullptr, nullptr), ERROR_SUCCESS);
    for (std::uint32_t chunk : {7u, 500u, 999u, 42u}) {
        EXPECT_EQ(Read(*loader, chunk), Pattern(kChunk, chunk)) << chunk;
    }
    for (std::uint32_t chunk : {kChunks, kGrown - 1, 1u}) {
        EXPECT_EQ(Read(*loader, chunk), Pattern(kChunk, chunk + 3)) << chunk;
    }
}

TEST_F(SsdStorage, UnmapThenWriteReusesThePlace) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 2).data()), ERROR_SUCCESS);
    ASSERT_EQ(storage->WriteChunk(8, kChunk, Pattern(kChunk, 8).data()), ERROR_SUCCESS);
    const std::uint64_t place = storage->ChunkPlace(2);
    ASSERT_EQ(storage->UnmapChunk(2), ERROR_SUCCESS);
    // Unmapping drops the content, so the chunk reads as zeros, while its place stays kept for it.
    EXPECT_EQ(Read(*storage, 2), Bytes(kChunk, 0));
    ASSERT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 22).data()), ERROR_SUCCESS);
    // The rewrite lands in the kept place and leaves chunk 8 intact.
    EXPECT_EQ(storage->ChunkPlace(2), place);
    EXPECT_EQ(Read(*storage, 2), Pattern(kChunk, 22));
    EXPECT_EQ(Read(*storage, 8), Pattern(kChunk, 8));
}

TEST_F(SsdStorage, SaveThenLoadIntoANewStorage) {
    {
        auto saver = Make();
        for (std::uint32_t chunk : {10u, 900u, 3u}) {
            ASSERT_EQ(saver->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk).data()), ERROR_SUCCESS);
        }
        ASSERT_EQ(saver->UnmapChunk(900), ERROR_SUCCESS);  // keeps its place
        ASSERT_EQ(saver->SaveState(1, 5, 111, 222, nullptr, nullptr), ERROR_SUCCESS);
    }
    auto loader = Make();
    const std::wstring ownLive = loader->CurrentFileName();
    // This write gives the loader content of its own, which the load below discards.
    ASSERT_EQ(loader->WriteChunk(0, kChunk, Pattern(kChunk, 0).data()), ERROR_SUCCESS);
    std::uint64_t timeStamp = 0, uid = 0;
    ASSERT_EQ(loader->CheckState(1, 5, &timeStamp, &uid), ERROR_SUCCESS);
    EXPECT_EQ(timeStamp, 111u);
    EXPECT_EQ(uid, 222u);
    // Loading adopts the state file under a live name of the loader.
    ASSERT_EQ(loader->LoadState(1, 5, 111, 222, nullptr, nullptr), ERROR_SUCCESS);
    // The state file now carries a live name: changing it cannot fake a saved state.
    EXPECT_FALSE(std::filesystem::exists(dir.File("map_1_5.tnmap")));
    EXPECT_FALSE(loader->CurrentFileName().empty());
    EXPECT_TRUE(std::filesystem::exists(compat::WideToUtf8(loader->CurrentFileName())));
    EXPECT_EQ(Read(*loader, 10), Pattern(kChunk, 10));
    EXPECT_EQ(Read(*loader, 3), Pattern(kChunk, 3));
    // The chunk unmapped before the save still reads as zeros after the round trip.
    EXPECT_EQ(Read(*loader, 900), Bytes(kChunk, 0));
    EXPECT_EQ(Read(*loader, 0), Bytes(kChunk, 0));  // the old content is replaced
    // Chunk 900's kept place is in this set too, so new writes must avoid it as well as the
    // written chunks' places.
    std::set<std::uint64_t> loaded = {loader->ChunkPlace(10), loader->ChunkPlace(900), loader->ChunkPlace(3)};
    for (std::uint32_t chunk : {0u, 1u, 2u}) {
        ASSERT_EQ(loader->WriteChunk(chunk, kChunk, Pattern(kChunk, 50 + chunk).data()), ERROR_SUCCESS);
        // New places start past the highest loaded one, so none overlaps a loaded chunk.
        EXPECT_GT(loader->ChunkPlace(chunk), *loaded.rbegin());
        EXPECT_EQ(loaded.count(loader->ChunkPlace(chunk)), 0u);
    }
    EXPECT_EQ(Read(*loader, 10), Pattern(kChunk, 10));
    EXPECT_EQ(Read(*loader, 2), Pattern(kChunk, 52));
    // Saving again works from the adopted file; the callback hears of it once.
    struct Saved {
        int calls = 0;
        // Receives two numbers and the context; this save reports both as 0.
        static void Done(std::uint32_t first, std::uint32_t second, void* context) {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(second, 0u);
            ++static_cast<Saved*>(context)->calls;
        }
    } saved;
    // The callback has run once by the time SaveState returns.
    ASSERT_EQ(loader->SaveState(1, 6, 112, 222, &Saved::Done, &saved), ERROR_SUCCESS);
    EXPECT_EQ(saved.calls, 1);
    // A third storage loads the new state, which holds both the loaded and the newly written
    // chunks.
    auto third = Make();
    ASSERT_EQ(third->LoadState(1, 6, 112, 222, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*third, 2), Pattern(kChunk, 52));
    EXPECT_EQ(Read(*third, 3), Pattern(kChunk, 3));
}

TEST_F(SsdStorage, BadStateFilesAreRefusedAndTheStorageKeepsItsContent) {
    {
        auto saver = Make();
        ASSERT_EQ(saver->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
        ASSERT_EQ(saver->WriteChunk(2, kChunk, Pattern(kChunk, 2).data()), ERROR_SUCCESS);
        ASSERT_EQ(saver->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    }
    // The saver wrote chunks 1 then 2, so chunk 1's entry at 4096 + 9 holds kA and chunk 2's at
    // 4096 + 18 holds kA + 4096.
    const std::string path = dir.File("map_0_0.tnmap");
    const Bytes good = ReadAll(path);
    // Each case names a damage, the status both CheckState and LoadState must return, and a
    // function applying it to a copy of the good file.
    struct Case {
        const char* name;
        DWORD expected;
        void (*corrupt)(Bytes&);
    };
    const Case cases[] = {
        {"version 2", ERROR_DATATYPE_MISMATCH, [](Bytes& f) { TnStoreLe32(f.data(), 2); }},
        {"100-byte file", ERROR_READ_FAULT, [](Bytes& f) { f.resize(100); }},
        {"other chunk size", ERROR_INVALID_DATA, [](Bytes& f) { TnStoreLe32(f.data() + 20, 8192); }},
        {"more chunks", ERROR_INVALID_DATA, [](Bytes& f) { TnStoreLe32(f.data() + 24, kChunks + 1); }},
        {"place in the header area", ERROR_INVALID_DATA, [](Bytes& f) { TnStoreLe64(f.data() + 4096 + 9, 4096); }},
        {"unaligned place", ERROR_INVALID_DATA, [](Bytes& f) { TnStoreLe64(f.data() + 4096 + 9, kA + 512); }},
        {"place used twice", ERROR_INVALID_DATA,
         [](Bytes& f) { TnStoreLe64(f.data() + 4096 + 18, TnLoadLe64(f.data() + 4096 + 9)); }},
        {"place past the end", ERROR_INVALID_DATA,
         [](Bytes& f) { TnStoreLe64(f.data() + 4096 + 9, kA + std::uint64_t{kChunks} * kChunk); }},
        {"bad written flag", ERROR_INVALID_DATA, [](Bytes& f) { f[4096 + 9 + 8] = 7; }},
        {"file cut before a place", ERROR_INVALID_DATA, [](Bytes& f) { f.resize(kA + kChunk); }},
        // Aligned, and place + C wraps to 0: only a check free of the sum refuses it.
        // Bytes the table's checks cannot judge: only the seal refuses them.
        {"time stamp changed", ERROR_INVALID_DATA, [](Bytes& f) { f[4] ^= 0x01; }},
        {"a written chunk's byte", ERROR_INVALID_DATA, [](Bytes& f) { f[kA + 100] ^= 0x40; }},
        {"a written flag cleared", ERROR_INVALID_DATA, [](Bytes& f) { f[4096 + 9 + 8] = 0; }},
        {"no seal (an older file)", ERROR_INVALID_DATA,
         [](Bytes& f) { std::fill(f.begin() + 28, f.begin() + 40, std::uint8_t{0}); }},
        {"seal CRC changed", ERROR_INVALID_DATA, [](Bytes& f) { f[36] ^= 0x80; }},
        {"written place near 2^64", ERROR_INVALID_DATA,
         [](Bytes& f) { TnStoreLe64(f.data() + 4096 + 9, 0xFFFFFFFFFFFFF000ull); }},
        {"unwritten place near 2^64", ERROR_INVALID_DATA,
         [](Bytes& f) {
             // 0xFFFFFFFFFFFFF000 + 4096 wraps to 0 in 64 bits, so a bound check on that sum would
             // let this place through.
             TnStoreLe64(f.data() + 4096 + 9, 0xFFFFFFFFFFFFF000ull);
             // With the written flag cleared as well, the entry is still refused, though no chunk
             // data would be read through it.
             f[4096 + 9 + 8] = 0;
         }},
    };
    // The target holds chunk 5 of its own; after each refused case it must still read it and still
    // lack chunk 1.
    auto target = Make();
    ASSERT_EQ(target->WriteChunk(5, kChunk, Pattern(kChunk, 5).data()), ERROR_SUCCESS);
    for (const Case& c : cases) {
        // Each case starts from the good bytes, so damages never pile up.
        Bytes file = good;
        c.corrupt(file);
        WriteAll(path, file);
        TraceCapture quiet;
        // CheckState judges the file as LoadState does.
        EXPECT_EQ(target->CheckState(0, 0, nullptr, nullptr), c.expected) << c.name;
        EXPECT_EQ(target->LoadState(0, 0, 1, 2, nullptr, nullptr), c.expected) << c.name;
        // A refused state file is left in place for the next case to overwrite.
        EXPECT_TRUE(std::filesystem::exists(path)) << c.name;
        EXPECT_EQ(Read(*target, 5), Pattern(kChunk, 5)) << c.name;
        EXPECT_EQ(Read(*target, 1), Bytes(kChunk, 0)) << c.name;
    }
    WriteAll(path, good);
    // The restored file loads, and the load takes the state name away, so CheckState then finds no
    // file.
    ASSERT_EQ(target->LoadState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*target, 1), Pattern(kChunk, 1));
    EXPECT_EQ(target->CheckState(0, 0, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(SsdStorage, AllRequestRecordsBusy) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
    // Completions block until released, so every issued read keeps its record.
    struct Gate {
        std::mutex lock;
        std::condition_variable open;
        bool released = false;
        std::atomic<std::uint32_t> calls{0};
        // Each call blocks on the gate for up to ten seconds, holding its request record until
        // released.
        static void Hold(std::uint32_t, void* context, std::uint32_t) {
            auto* self = static_cast<Gate*>(context);
            std::unique_lock guard(self->lock);
            self->open.wait_for(guard, 10s, [self] { return self->released; });
            ++self->calls;
        }
    } gate;
    // One read per request record fills all of them.
    std::vector<Bytes> buffers(CTarnixMapChunkStorageSSD::kRequestCount, Bytes(512));
    for (Bytes& buffer : buffers) {
        ASSERT_EQ(storage->ReadChunkAsync(1, 0, 512, buffer.data(), &Gate::Hold, &gate), ERROR_IO_PENDING);
    }
    Bytes extra(512);
    TraceCapture quiet;
    EXPECT_EQ(storage->ReadChunkAsync(1, 0, 512, extra.data(), &Gate::Hold, &gate), ERROR_GEN_FAILURE);
    // Writes need a record too: both the rewrite of chunk 1 and the first write of chunk 2 are
    // refused.
    EXPECT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 9).data()), ERROR_GEN_FAILURE);
    EXPECT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 9).data()), ERROR_GEN_FAILURE);
    // The refused first write leaves chunk 2 unwritten, while chunk 1 keeps its written flag.
    EXPECT_FALSE(storage->IsChunkWritten(2));
    EXPECT_TRUE(storage->IsChunkWritten(1));
    {
        std::lock_guard guard(gate.lock);
        gate.released = true;
    }
    gate.open.notify_all();
    // After the release every held callback finishes.
    WaitUntil([&] { return gate.calls.load() >= CTarnixMapChunkStorageSSD::kRequestCount; }, 10s);
    EXPECT_EQ(gate.calls.load(), CTarnixMapChunkStorageSSD::kRequestCount);
    const Bytes stored = Pattern(kChunk, 1);
    // The last held read delivered the first 512 bytes of chunk 1.
    EXPECT_EQ(buffers.back(), Bytes(stored.begin(), stored.begin() + 512));
    // Chunk 1 still holds the data written before the refusals.
    EXPECT_EQ(Read(*storage, 1), Pattern(kChunk, 1));
    // The storage lacks the refused contents: a state saved now would be
    // loaded as current.
    EXPECT_NE(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 9).data()), ERROR_SUCCESS);
    // Rewriting chunk 1 alone is not enough; chunk 2's refused write blocks the save until chunk 2
    // is rewritten too.
    EXPECT_NE(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 9).data()), ERROR_SUCCESS);
    EXPECT_EQ(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(SsdStorage, AFailedWriteIsReportedAndBlocksSavingUntilRewritten) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(0, kChunk, Pattern(kChunk, 0).data()), ERROR_SUCCESS);  // grows the file
    ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
    Completions done;
    {
        // The limit admits chunk 0 at kA, so chunk 1's place at kA + 4096 and chunk 2's new place
        // after it lie past the limit and their writes fail.
        tn_test::FileSizeLimit limit(kA + kChunk);
        TraceCapture quiet;
        EXPECT_NE(storage->WriteChunk(1, kChunk, Pattern(kChunk, 11).data()), ERROR_SUCCESS);
        EXPECT_EQ(storage->WriteChunkAsync(2, kChunk, Pattern(kChunk, 2).data(), &Completions::Record, &done),
                  ERROR_IO_PENDING);
        ASSERT_TRUE(done.WaitFor(1));
        // The failed rewrite drops chunk 1's written flag, and the failed asynchronous write
        // leaves chunk 2 unwritten.
        EXPECT_FALSE(storage->IsChunkWritten(1));
        EXPECT_FALSE(storage->IsChunkWritten(2));
        EXPECT_NE(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    }
    {
        std::lock_guard guard(done.lock);
        ASSERT_EQ(done.calls.size(), 1u);
        EXPECT_EQ(done.calls[0].first, 2u);
        EXPECT_NE(done.calls[0].second, ERROR_SUCCESS);  // the real failure, not success
    }
    // Chunk 1's earlier content is not readable after the failed rewrite.
    EXPECT_EQ(Read(*storage, 1), Bytes(kChunk, 0));
    // The live file survives the failures.
    EXPECT_TRUE(std::filesystem::exists(compat::WideToUtf8(storage->CurrentFileName())));
    // Chunk 2 is still failed: no state yet.
    ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 12).data()), ERROR_SUCCESS);
    EXPECT_NE(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    // Unmapping chunk 2 clears its failed state, which lets the save go ahead.
    ASSERT_EQ(storage->UnmapChunk(2), ERROR_SUCCESS);
    ASSERT_EQ(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    auto loader = Make();
    ASSERT_EQ(loader->LoadState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*loader, 1), Pattern(kChunk, 12));
    EXPECT_EQ(Read(*loader, 2), Bytes(kChunk, 0));
}

TEST_F(SsdStorage, AWriteRefusedForWantOfFileSpaceBlocksSavingUntilRewritten) {
    auto storage = Make();
    {
        tn_test::FileSizeLimit limit(kA + kChunk);  // the first extension fails
        TraceCapture quiet;
        EXPECT_NE(storage->WriteChunk(0, kChunk, Pattern(kChunk, 0).data()), ERROR_SUCCESS);
        EXPECT_FALSE(storage->IsChunkWritten(0));
        EXPECT_NE(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    }
    // With the limit lifted, the retry extends the file and succeeds.
    ASSERT_EQ(storage->WriteChunk(0, kChunk, Pattern(kChunk, 0).data()), ERROR_SUCCESS);
    EXPECT_EQ(storage->ChunkPlace(0), kA);  // the refused write's place was given back
    ASSERT_EQ(storage->SaveState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    auto loader = Make();
    ASSERT_EQ(loader->LoadState(0, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*loader, 0), Pattern(kChunk, 0));
}

using SaveStep = CTarnixMapChunkStorageSSD::SaveStep;

// Sees SaveState's steps as each begins: records it, lets the test look at
// the files, and fails the chosen one.
struct StepProbe {
    std::vector<SaveStep> seen;
    std::optional<SaveStep> failAt;
    DWORD injected = ERROR_DISK_FULL;
    std::function<void(SaveStep)> look;

    // Static to fit the hook's function-pointer type; records the step, lets `look` inspect the
    // files, then returns `injected` for the step in failAt and success for the others.
    static DWORD Hook(void* context, SaveStep step) {
        auto* self = static_cast<StepProbe*>(context);
        self->seen.push_back(step);
        if (self->look) {
            self->look(step);
        }
        return self->failAt == step ? self->injected : ERROR_SUCCESS;
    }
};

// The header version stored in a map file; 0 when the file is missing or
// its header was never written.
std::uint32_t StoredVersion(const std::string& path) {
    // Zero-filled so a missing file or a short read yields version 0.
    std::uint8_t bytes[4] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    return TnLoadLe32(bytes);
}

// The names of the files in `directory` that start with `stem`.
std::set<std::string> FilesStartingWith(const std::string& directory, const std::string& stem) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 matches only at the start, making this a prefix test.
        if (name.rfind(stem, 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

TEST_F(SsdStorage, SaveStepsRunInOrderEachAfterThePreviousTookEffect) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(4, kChunk, Pattern(kChunk, 4).data()), ERROR_SUCCESS);
    const std::string live = compat::WideToUtf8(storage->CurrentFileName());
    const std::string state = dir.File("map_3_1.tnmap");
    // (step, live file present, its header version, state file present)
    using Look = std::tuple<SaveStep, bool, std::uint32_t, bool>;
    std::vector<Look> looks;
    StepProbe probe;
    // Runs as each step begins, before that step takes effect.
    probe.look = [&](SaveStep step) {
        looks.emplace_back(step, std::filesystem::exists(live), StoredVersion(live), std::filesystem::exists(state));
    };
    storage->SetSaveStepHook(&StepProbe::Hook, &probe);
    ASSERT_EQ(storage->SaveState(3, 1, 77, 88, nullptr, nullptr), ERROR_SUCCESS);
    // The version reads 0 at Flush and WriteHeader because the header is not yet written; at
    // SyncDirectory the live file is gone, so its version reads 0, and the state file exists.
    const std::vector<Look> expected = {
        {SaveStep::Flush, true, 0, false},
        {SaveStep::WriteHeader, true, 0, false},
        {SaveStep::SyncData, true, 1, false},  // the header is written before it is synced
        {SaveStep::Rename, true, 1, false},    // and before the file takes the state name
        {SaveStep::SyncDirectory, false, 0, true},
    };
    EXPECT_EQ(looks, expected);
    EXPECT_EQ(StoredVersion(state), 1u);
}

// A save that fails at any step up to the rename leaves no new state behind:
// an earlier state file stays as it was, the live file keeps its name (it is
// not promoted) and the storage goes on and saves once the step works.
TEST_F(SsdStorage, AFailedSaveStepLeavesTheLiveFileAndAnyEarlierStateAlone) {
    const SaveStep steps[] = {SaveStep::Flush, SaveStep::WriteHeader, SaveStep::SyncData, SaveStep::Rename};
    int caseNumber = 0;
    for (const SaveStep step : steps) {
        for (const bool earlierState : {false, true}) {
            // A fresh stem per case keeps the eight cases' files apart in the shared directory.
            const std::string stem = "case" + std::to_string(caseNumber++);
            SCOPED_TRACE(stem + ": step " + std::to_string(static_cast<int>(step)) +
                         (earlierState ? ", earlier state" : ", no earlier state"));
            const std::wstring prefix = Prefix(stem.c_str());
            const std::string statePath = compat::WideToUtf8(CTarnixMapChunkStorageSSD::StateFileName(prefix, 0, 0));
            Bytes earlier;
            if (earlierState) {
                // The earlier state holds other content and time stamp 3, so it can be told apart
                // from the retry's state.
                auto old = Make(prefix);
                ASSERT_EQ(old->WriteChunk(1, kChunk, Pattern(kChunk, 100).data()), ERROR_SUCCESS);
                ASSERT_EQ(old->SaveState(0, 0, 3, 4, nullptr, nullptr), ERROR_SUCCESS);
                earlier = ReadAll(statePath);
            }
            auto storage = Make(prefix);
            ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
            ASSERT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 2).data()), ERROR_SUCCESS);
            const std::wstring liveName = storage->CurrentFileName();
            const std::string live = compat::WideToUtf8(liveName);
            StepProbe probe;
            probe.failAt = step;
            storage->SetSaveStepHook(&StepProbe::Hook, &probe);
            {
                TraceCapture quiet;
                EXPECT_EQ(storage->SaveState(0, 0, 5, 6, nullptr, nullptr), probe.injected);
            }
            EXPECT_EQ(probe.seen.back(), step);  // nothing runs after the failed step
            EXPECT_EQ(storage->CurrentFileName(), liveName);
            std::set<std::string> files = {std::filesystem::path(live).filename().string()};
            if (earlierState) {
                EXPECT_EQ(ReadAll(statePath), earlier);
                files.insert(std::filesystem::path(statePath).filename().string());
            } else {
                EXPECT_FALSE(std::filesystem::exists(statePath));
            }
            // Only the live file and any earlier state carry the stem: no other file is left
            // behind.
            EXPECT_EQ(FilesStartingWith(dir.Path(), stem), files);
            EXPECT_EQ(Read(*storage, 1), Pattern(kChunk, 1));

            storage->SetSaveStepHook(nullptr, nullptr);
            // With the hook cleared the same storage saves; the new state replaces any earlier
            // one, as time stamp 5 shows.
            ASSERT_EQ(storage->SaveState(0, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
            auto loader = Make(prefix);
            std::uint64_t timeStamp = 0;
            ASSERT_EQ(loader->CheckState(0, 0, &timeStamp, nullptr), ERROR_SUCCESS);
            EXPECT_EQ(timeStamp, 5u);
            ASSERT_EQ(loader->LoadState(0, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
            EXPECT_EQ(Read(*loader, 1), Pattern(kChunk, 1));
            EXPECT_EQ(Read(*loader, 2), Pattern(kChunk, 2));
        }
    }
}

// Past the rename the file cannot go back (its live name may be taken
// already): the failure is reported, and the complete state stays.
TEST_F(SsdStorage, AFailedDirectorySyncIsReportedAfterTheRename) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(1, kChunk, Pattern(kChunk, 1).data()), ERROR_SUCCESS);
    const std::string live = compat::WideToUtf8(storage->CurrentFileName());
    StepProbe probe;
    probe.failAt = SaveStep::SyncDirectory;
    storage->SetSaveStepHook(&StepProbe::Hook, &probe);
    {
        TraceCapture quiet;
        EXPECT_EQ(storage->SaveState(0, 0, 5, 6, nullptr, nullptr), probe.injected);
    }
    // The rename has happened: the live name is gone and the storage has no live file, yet the
    // state loads.
    EXPECT_FALSE(std::filesystem::exists(live));
    EXPECT_TRUE(storage->CurrentFileName().empty());
    auto loader = Make();
    ASSERT_EQ(loader->LoadState(0, 0, 5, 6, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Read(*loader, 1), Pattern(kChunk, 1));
}

// A write issued just before the save's flush completes during it; when it
// fails, the save must fail with it rather than store a table that calls the
// chunk written.
TEST_F(SsdStorage, AWriteThatFailsDuringTheSaveFlushFailsTheSave) {
    auto storage = Make();
    ASSERT_EQ(storage->WriteChunk(0, kChunk, Pattern(kChunk, 0).data()), ERROR_SUCCESS);  // grows the file
    const std::string live = compat::WideToUtf8(storage->CurrentFileName());
    struct Racer {
        CTarnixMapChunkStorageSSD* storage = nullptr;
        Bytes data = Pattern(kChunk, 1);
        Completions done;
        DWORD issued = ERROR_SUCCESS;
        static DWORD Hook(void* context, SaveStep step) {
            auto* self = static_cast<Racer*>(context);
            if (step == SaveStep::Flush) {
                // Issued from the hook as the flush begins, so this write is still in flight while
                // the flush runs.
                self->issued = self->storage->WriteChunkAsync(1, kChunk, self->data.data(), &Completions::Record,
                                                              &self->done);
            }
            return ERROR_SUCCESS;
        }
    } racer;
    racer.storage = storage.get();
    storage->SetSaveStepHook(&Racer::Hook, &racer);
    DWORD saved = ERROR_SUCCESS;
    {
        tn_test::FileSizeLimit limit(kA + kChunk);  // chunk 1's place lies past it
        TraceCapture quiet;
        saved = storage->SaveState(0, 0, 1, 2, nullptr, nullptr);
        ASSERT_EQ(racer.issued, ERROR_IO_PENDING);
        ASSERT_TRUE(racer.done.WaitFor(1));
    }
    {
        std::lock_guard guard(racer.done.lock);
        EXPECT_NE(racer.done.calls[0].second, ERROR_SUCCESS);
        // The save returns the write's own status.
        EXPECT_EQ(saved, racer.done.calls[0].second);  // the write's own failure
    }
    // No state file appears, the live file stays, and chunk 1 is not marked written.
    EXPECT_FALSE(std::filesystem::exists(dir.File("map_0_0.tnmap")));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_FALSE(storage->IsChunkWritten(1));
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
