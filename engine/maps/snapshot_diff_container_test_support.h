// Test support for the LU maps: a fake core that hands out chunk VLBAs,
// records what the maps reserve, release and drop, and packs queued chunks
// into pages it can read back; a recording deleting callback, and a fixture
// that builds chains of small maps (10 entries per chunk) on RAM storages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/snapshot_diff_container.h"

namespace CTarnixCoreOld::Tarnix::testing {

constexpr std::uint32_t kChunk = 60;  // 10 entries per chunk
constexpr std::uint32_t kEntries = kChunk / kLuMapEntrySize;
constexpr std::uint32_t kMaxDump = 4096;
constexpr std::uint64_t kFirstChunkVlba = 1000000;

class FakeLuMapCore : public TnIdleMapCallback {
public:
    DWORD ReserveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber, MAP_CHUNK* chunk, std::uint64_t* chunkVlba,
                          std::int32_t* reserve) override {
        if (failReserve != ERROR_SUCCESS) {
            return failReserve;
        }
        *chunkVlba = nextChunkVlba++;
        *reserve -= 1;
        reserved.emplace_back(lun, chunkNumber, *chunkVlba);
        queued.push_back({lun, chunkNumber, *chunkVlba, chunk});
        return ERROR_SUCCESS;
    }
    DWORD RemoveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber) override {
        removed.emplace_back(lun, chunkNumber);
        std::erase_if(queued, [&](const Queued& q) { return q.Lun == lun && q.ChunkNumber == chunkNumber; });
        return ERROR_SUCCESS;
    }
    DWORD UnmapVirtualLBA(std::uint64_t vlba, std::int32_t*) override {
        unmapped.push_back(vlba);
        return ERROR_SUCCESS;
    }
    // Every VLBA lives in page VLBA + 1, slot 3.
    DWORD GetVirtualLBAAddress(std::uint64_t vlba, PAGE_ADDRESS* address) override {
        *address = {static_cast<std::uint32_t>(vlba) + 1, 3, 0};
        return ERROR_SUCCESS;
    }
    // A packed chunk as Pack copied it; ERROR_INVALID_DATA for a page that holds none.
    DWORD PageReadBlockCheck(std::uint32_t page, std::uint32_t slot, void* buffer, std::uint32_t bytes,
                             bool* zeroFilled, std::uint32_t) override {
        pageReads.push_back(page);
        const auto found = pages.find(page - std::uint64_t{1});
        if (slot != 3 || found == pages.end() || found->second.size() != bytes) {
            return ERROR_INVALID_DATA;
        }
        std::memcpy(buffer, found->second.data(), bytes);
        *zeroFilled = std::all_of(found->second.begin(), found->second.end(), [](std::uint8_t b) { return b == 0; });
        return ERROR_SUCCESS;
    }
    // The core packs the queued chunks into the open page before the maps
    // flush them (the chunks are alive until the flush releases them).
    void Pack() {
        for (const Queued& q : queued) {
            pages[q.ChunkVlba].assign(q.Chunk->Data(), q.Chunk->Data() + chunkSize);
        }
        queued.clear();
    }

    struct Queued {
        std::uint16_t Lun;
        std::uint32_t ChunkNumber;
        std::uint64_t ChunkVlba;
        MAP_CHUNK* Chunk;
    };
    std::uint32_t chunkSize = kChunk;
    std::vector<Queued> queued;
    std::map<std::uint64_t, std::vector<std::uint8_t>> pages;  // by chunk VLBA
    std::vector<std::uint32_t> pageReads;
    DWORD failReserve = ERROR_SUCCESS;
    std::uint64_t nextChunkVlba = kFirstChunkVlba;
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint64_t>> reserved;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> removed;
    std::vector<std::uint64_t> unmapped;
};

// What a deleting callback was given: (LUN, LBA, VLBA).
using Release = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

struct ReleaseLog {
    std::multiset<Release> releases;
    static DWORD Record(void* context, std::uint32_t lun, std::uint64_t lba, std::uint64_t vlba) {
        static_cast<ReleaseLog*>(context)->releases.emplace(lun, lba, vlba);
        return ERROR_SUCCESS;
    }
};

class LuMapFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pool.Create(kChunk, 1), ERROR_SUCCESS); }

    // A writable map of `blocks` LBAs on LUN 7 over `base`.
    CTarnixSnapshotDiffContainer* NewMap(std::uint64_t blocks, CTarnixSnapshotDiffContainer* base = nullptr) {
        const auto chunks = static_cast<std::uint32_t>((blocks + kEntries - 1) / kEntries);
        auto* storage = new CTarnixMapChunkStorageRAM(kChunk, chunks);
        EXPECT_EQ(storage->Initialize(), ERROR_SUCCESS);
        maps.push_back(std::make_unique<CTarnixSnapshotDiffContainer>());
        EXPECT_EQ(maps.back()->Create(&core, storage, &pool, 7, kChunk, 1, blocks, kMaxDump, base), ERROR_SUCCESS);
        return maps.back().get();
    }

    // Takes a snapshot of `map` the way the core does: flushes it, makes it
    // read-only and returns the new writable child.
    CTarnixSnapshotDiffContainer* Snapshot(CTarnixSnapshotDiffContainer* map) {
        Flush(map);
        maps.push_back(std::make_unique<CTarnixSnapshotDiffContainer>());
        EXPECT_EQ(maps.back()->CreateChild(map), ERROR_SUCCESS);
        map->SetReadOnly(true);
        return maps.back().get();
    }

    // A data flush of the core: empty chunks dropped, the rest packed, then written.
    void Flush(CTarnixSnapshotDiffContainer* map) {
        map->ProcessEmptyChunks();
        core.Pack();
        map->FlushDirtyChunks();
    }

    // Writes and returns (previous VLBA, previous inherited).
    std::pair<std::uint64_t, bool> Write(CTarnixSnapshotDiffContainer* map, std::uint64_t lba, std::uint64_t vlba) {
        std::uint64_t previous = ~0ULL;
        std::uint8_t inherited = 0xFF;
        std::int32_t reserve = 8;
        EXPECT_EQ(map->Write(lba, vlba, &previous, &inherited, &reserve), ERROR_SUCCESS) << "LBA " << lba;
        return {previous, inherited != 0};
    }

    std::uint64_t Read(CTarnixSnapshotDiffContainer* map, std::uint64_t lba) {
        std::uint64_t vlba = ~0ULL;
        EXPECT_EQ(map->Read(lba, &vlba), ERROR_SUCCESS) << "LBA " << lba;
        return vlba;
    }

    // Every LBA's VLBA, chunk-granular end included.
    std::vector<std::uint64_t> ReadAll(CTarnixSnapshotDiffContainer* map) {
        std::vector<std::uint64_t> all;
        for (std::uint64_t lba = 0; lba < std::uint64_t{map->NumberOfChunks()} * kEntries; ++lba) {
            all.push_back(Read(map, lba));
        }
        return all;
    }

    // The raw entries of ReadChunk.
    std::vector<std::uint64_t> Entries(CTarnixSnapshotDiffContainer* map, std::uint32_t chunk) {
        std::uint8_t data[kChunk];
        EXPECT_EQ(map->ReadChunk(chunk, data), ERROR_SUCCESS);
        std::vector<std::uint64_t> entries;
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            entries.push_back(TnLoadLuMapEntry(data + i * kLuMapEntrySize));
        }
        return entries;
    }

    FakeLuMapCore core;
    CTarnixMapChunkPool pool;
    std::vector<std::unique_ptr<CTarnixSnapshotDiffContainer>> maps;
};

}  // namespace CTarnixCoreOld::Tarnix::testing
