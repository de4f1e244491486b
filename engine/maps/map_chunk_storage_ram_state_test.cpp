/*
 * Checks the RAM chunk storage's state file from outside: tests save chunks, read the file back as
 * raw bytes to check its layout, corrupt copies of it and expect LoadState to refuse each with a
 * given trace message, and watch SaveState's steps through its hook and a directory-sync observer.
 * Each test has its own scratch directory, and the storages use the prefix "dev" inside it.
 * SaveSparse writes a known state (LUN 3, StateID 0) that many tests load, corrupt or overwrite.
 * Chunk bytes come from Pattern with a per-chunk seed, so a chunk read back can be matched to the
 * chunk it was saved from.
 */
#include "engine/maps/map_chunk_storage_ram_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/file_io.h"
#include "engine/platform/file_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing file gives an empty vector: the unopened stream yields no characters, so the iterator
// starts at end.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so a copy shortened by a corruption case replaces the whole file rather than only its
// start.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Recomputes the header CRC the way the writer stores it: the first 56 bytes with the CRC field at
// 48 zeroed. The file must hold at least 56 bytes.
std::uint32_t Crc56(const Bytes& file) {
    Bytes head(file.begin(), file.begin() + 56);
    TnStoreLe32(head.data() + 48, 0);
    return TnCrc32(head.data(), 56);
}

// Byte i is (seed * 31 + i) mod 256. For example, seed 5 gives 155, 156, 157 and so on. Since 31
// is odd, seeds 0 to 255 all start on different bytes, so chunk 17 and chunk 117 never match.
Bytes Pattern(std::uint32_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return bytes;
}

// A substring match, so a case may name only part of a message, such as "chunks, the map".
bool Logged(TraceCapture& capture, const std::string& needle) {
    for (const std::string& text : capture.Texts()) {
        if (text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class RamStateStorage : public ::testing::Test {
protected:
    static constexpr std::uint32_t kChunk = 64;
    static constexpr std::uint32_t kChunks = 40;  // header area: ceil((52 + 160) / 64) = 4 chunks
    static constexpr std::uint64_t kTime = 77;
    static constexpr std::uint64_t kUid = 0x1122334455667788ull;

    // Built from the scratch directory, so every file a storage writes lands there and is removed
    // with it.
    std::wstring Prefix() const { return compat::Utf8ToWide(dir.File("dev")); }
    // Uses the storage's own naming, so the path is the one SaveState writes. EXPECT rather than
    // ASSERT, because the function returns a value.
    std::string StatePath(std::uint32_t lun, std::uint32_t stateId) const {
        std::wstring name;
        EXPECT_EQ(CTarnixMapChunkStorageRAMEx::ConstructFileName(&name, Prefix().c_str(), lun, stateId),
                  ERROR_SUCCESS);
        return compat::WideToUtf8(name);
    }
    // The chunk count is a parameter only so that a larger map can be built; the chunk size is
    // always 64.
    std::unique_ptr<CTarnixMapChunkStorageRAMEx> MakeStorage(std::uint32_t chunks = kChunks) {
        auto storage = std::make_unique<CTarnixMapChunkStorageRAMEx>(kChunk, chunks);
        EXPECT_EQ(storage->Initialize(prefix.c_str()), ERROR_SUCCESS);
        return storage;
    }
    // Saves chunks 0, 5, 17 and 39 as the state of LUN 3.
    void SaveSparse() {
        auto storage = MakeStorage();
        for (std::uint32_t chunk : kSaved) {
            // The seed is the chunk number, so loaded chunk 17 must equal Pattern(64, 17). In the
            // file, chunks 0, 5, 17 and 39 take slots 5, 6, 7 and 8, after the header area (0 to
            // 3) and the seal (4).
            ASSERT_EQ(storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk).data()), ERROR_SUCCESS);
        }
        // LUN 3 with StateID 0 names the file prefix.003.tnlumap. The file is 9 chunks long: 4
        // header, 1 seal, 4 saved.
        ASSERT_EQ(storage->SaveState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    }

    static constexpr std::uint32_t kSaved[] = {0, 5, 17, 39};
    tn_test::ScratchDir dir;
    // Declared after `dir`, so Prefix() reads a scratch directory that is already constructed.
    std::wstring prefix = Prefix();
};

TEST_F(RamStateStorage, FileNamesFollowLunAndStateId) {
    struct Case {
        std::uint32_t lun, stateId;
        const wchar_t* suffix;
    };
    // For LUN 0xFFFF the StateID (9 here) plays no part in the name. Other LUNs are written as
    // three decimal digits and a nonzero StateID as upper-case hex, so the largest values give
    // "255" and "FFFFFFFF".
    for (const Case& c : {Case{0xFFFF, 9, L".tnvmap"}, Case{3, 0, L".003.tnlumap"}, Case{3, 0x1A, L".003.1A.tnssmap"},
                          Case{255, 0xFFFFFFFF, L".255.FFFFFFFF.tnssmap"}}) {
        std::wstring name;
        ASSERT_EQ(CTarnixMapChunkStorageRAMEx::ConstructFileName(&name, L"dir/dev", c.lun, c.stateId), ERROR_SUCCESS);
        EXPECT_EQ(name, std::wstring(L"dir/dev") + c.suffix);
    }
    std::wstring name;
    // 256 is the first LUN above 255 that is not 0xFFFF.
    EXPECT_EQ(CTarnixMapChunkStorageRAMEx::ConstructFileName(&name, L"dev", 256, 0), ERROR_INVALID_PARAMETER);
}

TEST_F(RamStateStorage, DefaultPrefixStaysInsideTheDeviceDirectory) {
    CTarnixMapChunkStorageRAMEx storage(kChunk, kChunks);
    const std::wstring directory = compat::Utf8ToWide(dir.Path());
    // With a directory, the backslash form is joined to it with "/". Without one, the next storage
    // below shows it joined to ".".
    ASSERT_EQ(storage.Initialize(CTarnixMapChunkStorageRAMEx::kDefaultPrefix, directory.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(storage.Prefix(), directory + L"/file");
    // A storage holding no chunks still saves, and LUN 0xFFFF puts its file in the given directory
    // as file.tnvmap.
    ASSERT_EQ(storage.SaveState(0xFFFF, 0, 1, 2, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(dir.File("file.tnvmap")));

    CTarnixMapChunkStorageRAMEx relative(kChunk, kChunks);
    ASSERT_EQ(relative.Initialize(CTarnixMapChunkStorageRAMEx::kDefaultPrefix), ERROR_SUCCESS);
    EXPECT_EQ(relative.Prefix(), L"./file");
}

TEST_F(RamStateStorage, LayoutForChunkSize4096And1000Chunks) {
    CTarnixMapChunkStorageRAMEx storage(4096, 1000);
    ASSERT_EQ(storage.Initialize(prefix.c_str()), ERROR_SUCCESS);
    // ceil((52 + 4 * 1000) / 4096) = ceil(4052 / 4096) = 1 header chunk.
    EXPECT_EQ(CTarnixMapChunkStorageRAMEx::HeaderChunks(4096, 1000), 1u);
    ASSERT_EQ(storage.WriteChunk(0, 4096, Pattern(4096, 1).data()), ERROR_SUCCESS);
    ASSERT_EQ(storage.WriteChunk(500, 4096, Pattern(4096, 2).data()), ERROR_SUCCESS);
    ASSERT_EQ(storage.SaveState(0xFFFF, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);

    const Bytes file = ReadAll(StatePath(0xFFFF, 0));
    ASSERT_EQ(file.size(), 4u * 4096);  // header chunk, unused position 1, chunks at 2 and 3
    EXPECT_EQ(TnLoadLe64(file.data()), 0x12131415u);
    EXPECT_EQ(TnLoadLe32(file.data() + 8), 1u);
    EXPECT_EQ(TnLoadLe32(file.data() + 12), 0u);
    EXPECT_EQ(TnLoadLe64(file.data() + 16), kUid);
    EXPECT_EQ(TnLoadLe32(file.data() + 24), 0xFFFFu);
    EXPECT_EQ(TnLoadLe32(file.data() + 28), 0u);
    EXPECT_EQ(TnLoadLe64(file.data() + 32), kTime);
    // N is stored twice; LoadState refuses the file when the two differ.
    EXPECT_EQ(TnLoadLe32(file.data() + 40), 1000u);
    EXPECT_EQ(TnLoadLe32(file.data() + 44), 1000u);
    EXPECT_EQ(TnLoadLe32(file.data() + 48), Crc56(file));
    EXPECT_EQ(TnLoadLe32(file.data() + 52), 2u);  // first saved chunk at 8192
    // Chunk 500's entry sits at 52 + 4 * 500 = 2052, beyond the 56 bytes the header CRC covers.
    EXPECT_EQ(TnLoadLe32(file.data() + 52 + 4 * 500), 3u);
    // An unsaved chunk keeps slot 0, which can never be a chunk position because the header area
    // starts at 0.
    EXPECT_EQ(TnLoadLe32(file.data() + 52 + 4 * 1), 0u);
    EXPECT_EQ(Bytes(file.begin() + 8192, file.begin() + 12288), Pattern(4096, 1));
    EXPECT_EQ(Bytes(file.begin() + 12288, file.end()), Pattern(4096, 2));
}

TEST_F(RamStateStorage, SparseSaveLoadRoundTrip) {
    SaveSparse();
    auto target = MakeStorage();
    std::uint64_t timeStamp = 0, uid = 0;
    ASSERT_EQ(target->CheckState(3, 0, &timeStamp, &uid), ERROR_SUCCESS);
    EXPECT_EQ(timeStamp, kTime);
    EXPECT_EQ(uid, kUid);
    ASSERT_EQ(target->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    // Unsaved chunks are not held after the load, yet they read back as zeros below.
    EXPECT_EQ(target->ChunksHeld(), std::size(kSaved));
    Bytes read(kChunk);
    for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
        ASSERT_EQ(target->ReadChunk(chunk, 0, kChunk, read.data()), ERROR_SUCCESS);
        const bool saved = std::find(std::begin(kSaved), std::end(kSaved), chunk) != std::end(kSaved);
        EXPECT_EQ(read, saved ? Pattern(kChunk, chunk) : Bytes(kChunk, 0)) << chunk;
    }
    // A second save over the same file loads back the same way.
    ASSERT_EQ(target->UnmapChunk(5), ERROR_SUCCESS);
    // After chunk 5 is unmapped, the save writes 3 chunks over the same file with a new time
    // stamp.
    ASSERT_EQ(target->SaveState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS);
    auto again = MakeStorage();
    // LoadState must be given the time stamp that was saved. A mismatch is refused as an
    // inconsistent header.
    ASSERT_EQ(again->LoadState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(again->ChunksHeld(), std::size(kSaved) - 1);
    ASSERT_EQ(again->ReadChunk(39, 0, kChunk, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, Pattern(kChunk, 39));

    ASSERT_EQ(again->RemoveSavedState(3, 0), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(StatePath(3, 0)));
    // Removing a missing state reports ERROR_FILE_EXISTS, the same code CheckState gives for a
    // missing file.
    EXPECT_EQ(again->RemoveSavedState(3, 0), ERROR_FILE_EXISTS);
}

// Chunks a flush handed to the storage are saved like its own, and a load
// over them replaces what the storage holds without touching the chunks,
// which others (the page being written) may still read.
TEST_F(RamStateStorage, HandedOffChunksAreSavedAndALoadLeavesThemAlone) {
    CTarnixMapChunkPool pool;  // before the storages: they give their chunks back to it
    ASSERT_EQ(pool.Create(kChunk, 0), ERROR_SUCCESS);
    std::vector<MAP_CHUNK*> flushed;
    auto storage = MakeStorage();
    for (std::uint32_t chunk : kSaved) {
        MAP_CHUNK* memory = nullptr;
        ASSERT_EQ(pool.AllocateMapChunk(&memory, false), ERROR_SUCCESS);
        // Seed chunk + 100, so these bytes differ from the ones SaveSparse writes for the same
        // chunk numbers.
        std::memcpy(memory->Data(), Pattern(kChunk, chunk + 100).data(), kChunk);
        ASSERT_EQ(storage->StoreFlushedChunkAsync(chunk, kChunk, memory, nullptr, nullptr), ERROR_SUCCESS);
        flushed.push_back(memory);
    }
    // StateID 1 makes this a snapshot file, separate from the (3, 0) state written further on.
    ASSERT_EQ(storage->SaveState(3, 1, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    auto copy = MakeStorage();
    ASSERT_EQ(copy->LoadState(3, 1, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    Bytes read(kChunk);
    for (std::uint32_t chunk : kSaved) {
        ASSERT_EQ(copy->ReadChunk(chunk, 0, kChunk, read.data()), ERROR_SUCCESS);
        EXPECT_EQ(read, Pattern(kChunk, chunk + 100)) << chunk;
    }

    SaveSparse();  // state (3, 0): the same chunks, other bytes
    // The storage still holds the handed-off chunks. The load must replace its view of them with
    // the file's bytes.
    ASSERT_EQ(storage->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    for (std::size_t i = 0; i < std::size(kSaved); ++i) {
        ASSERT_EQ(storage->ReadChunk(kSaved[i], 0, kChunk, read.data()), ERROR_SUCCESS);
        EXPECT_EQ(read, Pattern(kChunk, kSaved[i])) << kSaved[i];
        // The handed-off memory keeps its own bytes after the load, and its count of 1 is the
        // reference the test releases next.
        EXPECT_EQ(Bytes(flushed[i]->Data(), flushed[i]->Data() + kChunk), Pattern(kChunk, kSaved[i] + 100));
        EXPECT_EQ(flushed[i]->ReferenceCount.load(), 1);
        pool.ReleaseMapChunk(flushed[i]);
    }
}

TEST_F(RamStateStorage, CorruptHeadersAreRefusedInCheckOrder) {
    SaveSparse();
    const std::string path = StatePath(3, 0);
    const Bytes good = ReadAll(path);
    // Recomputing the CRC lets a corruption get past the CRC check and reach a later check.
    const auto fixCrc = [](Bytes& file) { TnStoreLe32(file.data() + 48, Crc56(file)); };
    struct Case {
        const char* message;
        std::function<void(Bytes&)> corrupt;
    };
    // Each case is loaded into a fresh storage. With H = 4, the seal is at 4 * 64 and the saved
    // chunks at slots 5 to 8, so a slot of 3 falls inside the header area and 5000 falls past the
    // end. Setting the seal's count to 3 leaves slot 8 (chunk 39) outside the saved range. Giving
    // unsaved chunk 9 slot 8 names 5 chunks against a count of 4. Zeroing the seal makes the file
    // look like it came from a writer without one.
    const Case cases[] = {
        // Each corruption also breaks the CRC, which is checked later.
        {"Invalid Cookie [12131416] instead of [12131415]", [](Bytes& f) { f[0] = 0x16; f[4] = 0; }},
        {"Invalid version [2]", [](Bytes& f) { TnStoreLe32(f.data() + 8, 2); }},
        {"Invalid dump type [1]", [](Bytes& f) { TnStoreLe32(f.data() + 12, 1); }},
        {"Invalid checksum", [](Bytes& f) { TnStoreLe32(f.data() + 52, 9); }},
        {"Invalid LUN [4]", [&](Bytes& f) { TnStoreLe32(f.data() + 24, 4); fixCrc(f); }},
        {"Invalid StateID [7]", [&](Bytes& f) { TnStoreLe32(f.data() + 28, 7); fixCrc(f); }},
        {"State header is inconistent", [&](Bytes& f) { TnStoreLe64(f.data() + 32, kTime + 1); fixCrc(f); }},
        {"chunks, the map", [&](Bytes& f) { TnStoreLe32(f.data() + 40, kChunks + 1); TnStoreLe32(f.data() + 44, kChunks + 1); fixCrc(f); }},
        {"chunks, the map", [&](Bytes& f) { TnStoreLe32(f.data() + 44, kChunks - 1); fixCrc(f); }},
        {"lies in the header area", [](Bytes& f) { TnStoreLe32(f.data() + 52 + 4 * 5, 3); }},
        {"Not enough data was read", [](Bytes& f) { TnStoreLe32(f.data() + 52 + 4 * 17, 5000); }},
        {"Not enough data was read", [](Bytes& f) { f.resize(f.size() - kChunk / 2); }},  // cut mid-chunk
        {"Not enough data was read. [40] < [56]", [](Bytes& f) { f.resize(40); }},
        // What the header's CRC does not cover, the seal at position 4 does.
        {"does not match its seal", [](Bytes& f) { f[6 * kChunk + 9] ^= 0x10; }},          // chunk 5's bytes
        {"does not match its seal", [](Bytes& f) {                                      // chunks 5 and 17 swapped
             // Both slots stay in range and distinct, and the chunks' CRC runs in file order, so
             // it is unchanged. Only the seal's copy of the header area, with the old slot table,
             // catches the swap.
             TnStoreLe32(f.data() + 52 + 4 * 5, 7);
             TnStoreLe32(f.data() + 52 + 4 * 17, 6);
         }},
        {"does not match its seal", [](Bytes& f) { f[4 * kChunk - 1] ^= 1; }},  // header padding
        {"does not match its seal", [](Bytes& f) { f[4 * kChunk + 12] ^= 1; }},          // the seal's CRC
        {"lies outside the [3] saved chunks", [](Bytes& f) { f[4 * kChunk + 8] = 3; }},  // seal counts 3
        {"lies outside the", [](Bytes& f) { TnStoreLe32(f.data() + 52 + 4 * 39, 4); }},  // chunk 39 at the seal
        {"Slot table names [5] chunks", [](Bytes& f) { TnStoreLe32(f.data() + 52 + 4 * 9, 8); }},  // slot 8 twice
        {"carries no seal", [](Bytes& f) { std::fill_n(f.begin() + 4 * kChunk, 16, 0); }},  // an older writer's file
    };
    for (const Case& c : cases) {
        Bytes file = good;
        c.corrupt(file);
        WriteAll(path, file);
        // Captured per case, so a message can only come from this load.
        TraceCapture capture;
        auto target = MakeStorage();
        EXPECT_EQ(target->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_INVALID_DATA) << c.message;
        EXPECT_TRUE(Logged(capture, c.message)) << c.message;
        // Nothing is held after a refusal: validation of the whole file finishes before the
        // storage changes.
        EXPECT_EQ(target->ChunksHeld(), 0u) << c.message;
    }
    // The untouched file still loads, so the refusals above come from the corruptions alone.
    WriteAll(path, good);
    auto target = MakeStorage();
    EXPECT_EQ(target->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(RamStateStorage, CheckStateOfShortAndMissingFiles) {
    auto storage = MakeStorage();
    std::uint64_t timeStamp = 0, uid = 0;
    // A missing file gives ERROR_FILE_EXISTS from both CheckState and LoadState.
    EXPECT_EQ(storage->CheckState(3, 0, &timeStamp, &uid), ERROR_FILE_EXISTS);
    EXPECT_EQ(storage->LoadState(3, 0, 0, 0, nullptr, nullptr), ERROR_FILE_EXISTS);
    // 55 bytes is one short of the 56 the header check reads.
    WriteAll(StatePath(3, 0), Bytes(55, 0));
    EXPECT_EQ(storage->CheckState(3, 0, &timeStamp, &uid), ERROR_INVALID_DATA);
}

TEST_F(RamStateStorage, ASmallerSavedMapLoadsIntoALargerOne) {
    SaveSparse();
    // 120 chunks load a 40-chunk file. The reverse, a file with more chunks than the storage, is
    // refused in the corruption cases.
    auto larger = MakeStorage(kChunks * 3);
    ASSERT_EQ(larger->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    Bytes read(kChunk);
    ASSERT_EQ(larger->ReadChunk(17, 0, kChunk, read.data()), ERROR_SUCCESS);
    EXPECT_EQ(read, Pattern(kChunk, 17));
}

// SaveState's steps, watched from the hook: what the directory holds when
// each step is about to run, and a failure injected at one of them.
class SaveSteps {
public:
    using Step = CTarnixMapChunkStorageRAMEx::SaveStep;
    // Listed in SaveStep's declared order, which is the order SaveState runs its steps.
    static constexpr Step kOrder[] = {Step::WriteChunks, Step::WriteHeader, Step::SyncFile, Step::Rename,
                                      Step::SyncDirectory};
    // SaveState is expected to return this code unchanged when it fails a step.
    static constexpr DWORD kInjected = ERROR_WRITE_FAULT;

    // Registers the object as the hook's context, so it must outlive the SaveState it watches.
    SaveSteps(CTarnixMapChunkStorageRAMEx& storage, std::optional<Step> failAt,
              std::function<void(Step)> onStep)
        : m_FailAt(failAt), m_OnStep(std::move(onStep)) {
        storage.SetSaveStepHook(&SaveSteps::Hook, this);
    }
    std::vector<Step> seen;

private:
    static DWORD Hook(void* context, Step step) {
        auto* self = static_cast<SaveSteps*>(context);
        // The step is recorded and observed before the verdict, so onStep sees the directory as it
        // is just before the step runs.
        self->seen.push_back(step);
        self->m_OnStep(step);
        // An empty optional equals no step, so with no failAt every step succeeds.
        return step == self->m_FailAt ? kInjected : ERROR_SUCCESS;
    }
    std::optional<Step> m_FailAt;
    std::function<void(Step)> m_OnStep;
};

// Every file of the test directory by name, with its content.
std::map<std::string, Bytes> DirectoryFiles(const tn_test::ScratchDir& dir) {
    std::map<std::string, Bytes> files;
    // Lists only the top level of the directory. Keying by file name lets two snapshots be
    // compared with ==.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        files[entry.path().filename().string()] = ReadAll(entry.path().string());
    }
    return files;
}

// A save writes a new file and renames it over the state file only once it
// is complete and synced: at no step does the state file hold anything but
// the previous state (or nothing), and a failed step removes the new file
// and returns the failure. Only the directory sync comes after the rename.
// A rename reaches the disk only with its directory: a save is done once
// the directory that holds the state file is synced after the rename (a
// power loss before it may bring back the previous state, or none).
TEST_F(RamStateStorage, ASaveSyncsTheStateFilesDirectoryAfterTheRename) {
    struct Sync {
        std::string Directory;
        bool Renamed;  // the state file was in place and the new file gone
    };
    struct Watch {
        std::string State;
        std::vector<Sync> Syncs;
        static void Seen(void* context, const char* directory) {
            auto* self = static_cast<Watch*>(context);
            // Renamed is true only when the state file exists and the ".new" file is gone, meaning
            // the rename has happened.
            self->Syncs.push_back({directory, FileExists(self->State) && !FileExists(self->State + ".new")});
        }
    };
    for (const bool withPrevious : {false, true}) {
        SCOPED_TRACE(withPrevious ? "over a state" : "first save");
        Watch watch{StatePath(3, 0), {}};
        // The same scratch directory serves both passes, so the first pass starts with no state
        // file at all.
        std::filesystem::remove(watch.State);
        if (withPrevious) {
            SaveSparse();
        }
        auto storage = MakeStorage();
        ASSERT_EQ(storage->WriteChunk(2, kChunk, Pattern(kChunk, 2).data()), ERROR_SUCCESS);
        // Installed only around this SaveState, so the syncs from SaveSparse's save are not
        // recorded.
        TnFileSetDirectorySyncObserver(&Watch::Seen, &watch);
        const DWORD saved = storage->SaveState(3, 0, kTime, kUid, nullptr, nullptr);
        // Cleared before any ASSERT can return, because `watch` ends with this loop pass.
        TnFileSetDirectorySyncObserver(nullptr, nullptr);
        ASSERT_EQ(saved, ERROR_SUCCESS);
        ASSERT_FALSE(watch.Syncs.empty()) << "no directory was synced";
        // The last sync must be of the directory that holds the state file.
        EXPECT_EQ(watch.Syncs.back().Directory, dir.Path());
        EXPECT_TRUE(watch.Syncs.back().Renamed) << "the last directory sync came before the rename";
    }
}

TEST_F(RamStateStorage, SaveStepsRunInOrderAndAFailedStepKeepsThePreviousState) {
    using Step = SaveSteps::Step;
    // Seeds chunk + 50 and a time stamp of kTime + 1 tell this save's bytes apart from
    // SaveSparse's.
    constexpr std::uint32_t kNewChunks[] = {2, 11, 30};
    // The header area is H = 4 chunks of 64 bytes.
    constexpr std::uint64_t kHeaderBytes = 4 * kChunk;
    const std::string stateName = std::filesystem::path(StatePath(3, 0)).filename().string();
    const std::string newName = stateName + ".new";
    const auto stepName = [](Step step) { return static_cast<int>(step); };

    for (const bool withPrevious : {false, true}) {
        for (const std::optional<Step> failAt : {std::optional<Step>{}, std::optional<Step>{Step::WriteChunks},
                                                 std::optional<Step>{Step::WriteHeader},
                                                 std::optional<Step>{Step::SyncFile},
                                                 std::optional<Step>{Step::Rename},
                                                 std::optional<Step>{Step::SyncDirectory}}) {
            const std::string label = std::string(withPrevious ? "over a state" : "first save") + ", failing step " +
                                      (failAt ? std::to_string(stepName(*failAt)) : "none");
            std::filesystem::remove(StatePath(3, 0));
            if (withPrevious) {
                SaveSparse();
            }
            // The snapshot that, except after a successful rename, the directory must match again
            // once the save ends.
            const std::map<std::string, Bytes> before = DirectoryFiles(dir);

            auto storage = MakeStorage();
            for (std::uint32_t chunk : kNewChunks) {
                ASSERT_EQ(storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk + 50).data()), ERROR_SUCCESS);
            }
            const auto onStep = [&](Step step) {
                const std::map<std::string, Bytes> files = DirectoryFiles(dir);
                const auto state = files.find(stateName);
                if (step != Step::SyncDirectory) {
                    // Before the rename, the only extra file is the ".new" file, and the state
                    // file holds exactly its previous bytes, or is absent.
                    EXPECT_EQ(files.count(newName), 1u) << label << " at step " << stepName(step);
                    EXPECT_EQ(files.size(), before.size() + 1) << label << " at step " << stepName(step);
                    EXPECT_EQ(state == files.end() ? std::optional<Bytes>{} : std::optional<Bytes>{state->second},
                              before.count(stateName) != 0 ? std::optional<Bytes>{before.at(stateName)}
                                                           : std::optional<Bytes>{})
                        << label << ": the state file is untouched until the rename, at step " << stepName(step);
                }
                // At SyncDirectory the rename is done, so the written bytes are under the state
                // file's name.
                const auto source = files.find(step == Step::SyncDirectory ? stateName : newName);
                if (source == files.end()) {
                    ADD_FAILURE() << label << ": nothing written at step " << stepName(step);
                    return;
                }
                const Bytes& written = source->second;
                switch (step) {
                case Step::WriteChunks:
                    // The new file was created or emptied but holds nothing yet.
                    EXPECT_TRUE(written.empty()) << label;
                    break;
                case Step::WriteHeader:
                    // The size already counts the header area, the seal's position and the 3
                    // chunks: (4 + 1 + 3) * 64 = 512 bytes. The header area is still all zeros,
                    // and the chunks sit at positions H + 1 onward.
                    ASSERT_EQ(written.size(), kHeaderBytes + (1 + std::size(kNewChunks)) * kChunk) << label;
                    EXPECT_EQ(Bytes(written.begin(), written.begin() + kHeaderBytes), Bytes(kHeaderBytes, 0))
                        << label << ": the header comes after the chunks";
                    for (std::size_t i = 0; i < std::size(kNewChunks); ++i) {
                        const auto at = written.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + (1 + i) * kChunk);
                        EXPECT_EQ(Bytes(at, at + kChunk), Pattern(kChunk, kNewChunks[i] + 50)) << label;
                    }
                    break;
                case Step::SyncFile:
                case Step::Rename:
                case Step::SyncDirectory:
                    ASSERT_GE(written.size(), kHeaderBytes) << label;
                    // From SyncFile on, the header is complete and valid, and its time stamp marks
                    // it as this save's.
                    EXPECT_EQ(CTarnixMapChunkStorageRAMEx::CheckStateHeader(written.data(), 3, 0), ERROR_SUCCESS)
                        << label << " at step " << stepName(step);
                    EXPECT_EQ(TnLoadLe64(written.data() + 32), kTime + 1) << label;
                    break;
                }
            };
            // Installed after the writes, so only SaveState's steps reach the hook.
            SaveSteps steps(*storage, failAt, onStep);
            TraceCapture quiet;
            const DWORD result = storage->SaveState(3, 0, kTime + 1, kUid, nullptr, nullptr);
            EXPECT_EQ(result, failAt ? SaveSteps::kInjected : ERROR_SUCCESS) << label;
            // The steps up to and including the failing one. For example, a failure at SyncFile
            // (index 2) means 3 steps were seen.
            const std::size_t ran =
                failAt ? static_cast<std::size_t>(std::find(std::begin(SaveSteps::kOrder), std::end(SaveSteps::kOrder),
                                                            *failAt) - std::begin(SaveSteps::kOrder)) + 1
                       : std::size(SaveSteps::kOrder);
            EXPECT_EQ(steps.seen, std::vector<Step>(std::begin(SaveSteps::kOrder), std::begin(SaveSteps::kOrder) + ran))
                << label;

            const std::map<std::string, Bytes> after = DirectoryFiles(dir);
            EXPECT_EQ(after.count(newName), 0u) << label << ": no new file is left behind";
            auto loader = MakeStorage();
            // A failed directory sync comes after the rename, so the new state with 3 chunks is
            // already in place.
            if (!failAt || *failAt == Step::SyncDirectory) {
                ASSERT_EQ(loader->LoadState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS) << label;
                EXPECT_EQ(loader->ChunksHeld(), std::size(kNewChunks)) << label;
            } else {
                // Any earlier failure leaves the directory exactly as it was, so the old state
                // loads with kTime, or the file is still missing.
                EXPECT_EQ(after, before) << label << ": the previous state, or none, stays";
                EXPECT_EQ(loader->LoadState(3, 0, kTime, kUid, nullptr, nullptr),
                          withPrevious ? ERROR_SUCCESS : ERROR_FILE_EXISTS)
                    << label;
            }
        }
    }
}

// A write that really fails (the file may not grow) is handled the same way.
TEST_F(RamStateStorage, ASaveThatRunsOutOfSpaceKeepsThePreviousState) {
    SaveSparse();
    const std::map<std::string, Bytes> before = DirectoryFiles(dir);
    auto storage = MakeStorage();
    for (std::uint32_t chunk = 0; chunk < kChunks; ++chunk) {
        ASSERT_EQ(storage->WriteChunk(chunk, kChunk, Pattern(kChunk, chunk + 9).data()), ERROR_SUCCESS);
    }
    {
        // 6 * 64 = 384 bytes, far short of the 45 chunks a full 40-chunk save needs, so a real
        // write fails.
        tn_test::FileSizeLimit limit(6 * kChunk);  // the header area and a chunk
        TraceCapture quiet;
        EXPECT_NE(storage->SaveState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS);
    }
    // The new file was removed, and the state file is unchanged.
    EXPECT_EQ(DirectoryFiles(dir), before);
    auto loader = MakeStorage();
    EXPECT_EQ(loader->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
    // Once the limit's scope has ended, the same storage saves all 40 chunks, so the failed
    // attempt left it able to save.
    ASSERT_EQ(storage->SaveState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(loader->LoadState(3, 0, kTime + 1, kUid, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(loader->ChunksHeld(), kChunks);
}

// A new file left by a save that never finished is started over.
TEST_F(RamStateStorage, ALeftoverNewFileIsReplaced) {
    // A stale ".new" file of 100 chunks, larger than any file this save writes.
    WriteAll(StatePath(3, 0) + ".new", Bytes(100 * kChunk, 0xAB));
    SaveSparse();
    EXPECT_FALSE(std::filesystem::exists(StatePath(3, 0) + ".new"));
    // 9 chunks of 64 bytes: the stale file was emptied before writing, not written over in place.
    EXPECT_EQ(ReadAll(StatePath(3, 0)).size(), (4 + 1 + std::size(kSaved)) * kChunk);
    auto loader = MakeStorage();
    EXPECT_EQ(loader->LoadState(3, 0, kTime, kUid, nullptr, nullptr), ERROR_SUCCESS);
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
