// Test and benchmark support for the virtual map: a core that records what
// the map asks of it and serves packed chunks from fake pages, and a fixture
// that owns a map with a RAM storage and plays the core's flush cycle.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "engine/maps/map_callback_test_support.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/map_container_virtual.h"

namespace CTarnixCoreOld::Tarnix {

class VmapFakeCore : public TnIdleMapCallback {
public:
    DWORD ReserveVMapChunk(MAP_CHUNK*, std::uint32_t chunkNumber, PAGE_ADDRESS* location,
                           std::uint32_t previousPage) override {
        std::lock_guard guard(lock);
        if (reserveError != ERROR_SUCCESS) {
            return reserveError;
        }
        reserved.emplace_back(chunkNumber, previousPage);
        queued.insert(chunkNumber);
        *location = {0, 0, 0};
        return ERROR_SUCCESS;
    }
    DWORD RemoveVMapChunk(std::uint32_t chunkNumber) override {
        std::lock_guard guard(lock);
        removed.push_back(chunkNumber);
        queued.erase(chunkNumber);
        return ERROR_SUCCESS;
    }
    DWORD AddToDereferenceList(std::uint32_t page, std::int32_t count) override {
        std::lock_guard guard(lock);
        dereferenced.emplace_back(page, count);
        return ERROR_SUCCESS;
    }
    DWORD ReferencePage(std::uint32_t page) override {
        std::lock_guard guard(lock);
        ++references[page];
        return ERROR_SUCCESS;
    }
    DWORD PageReadBlockCheck(std::uint32_t page, std::uint32_t slot, void* buffer, std::uint32_t bytes,
                             bool* zeroFilled, std::uint32_t) override {
        std::lock_guard guard(lock);
        pageReads.emplace_back(page, slot);
        if (pageReadError != ERROR_SUCCESS) {
            return pageReadError;
        }
        const auto found = pages.find({page, slot});
        *zeroFilled = found == pages.end();
        std::memset(buffer, 0, bytes);
        if (found != pages.end()) {
            std::memcpy(buffer, found->second.data(), std::min<std::size_t>(bytes, found->second.size()));
        }
        return ERROR_SUCCESS;
    }
    std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) override {
        std::lock_guard guard(lock);
        progress.push_back({code, done, total});
        return 0;
    }
    bool IsCanceled() override { return canceled; }
    bool IsPageExisting(std::uint32_t page) override { return missingPages.count(page) == 0; }

    // The chunks queued since the last call, in ascending order.
    std::vector<std::uint32_t> TakeQueued() {
        std::lock_guard guard(lock);
        std::vector<std::uint32_t> out(queued.begin(), queued.end());
        queued.clear();
        return out;
    }

    struct Progress {
        std::uint8_t code;
        std::uint64_t done;
        std::uint64_t total;
    };
    std::mutex lock;
    DWORD reserveError = ERROR_SUCCESS;
    DWORD pageReadError = ERROR_SUCCESS;
    bool canceled = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reserved;  // chunk, previous page
    std::set<std::uint32_t> queued;
    std::vector<std::uint32_t> removed;
    std::vector<std::pair<std::uint32_t, std::int32_t>> dereferenced;
    std::map<std::uint32_t, int> references;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> pages;  // packed chunks
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pageReads;
    std::vector<Progress> progress;
    std::set<std::uint32_t> missingPages;
};

// A RAM storage whose reads and writes fail on demand.
class VmapFlakyStorage : public CTarnixMapChunkStorageRAM {
public:
    using CTarnixMapChunkStorageRAM::CTarnixMapChunkStorageRAM;
    DWORD ReadChunk(std::uint32_t chunk, std::uint32_t offset, std::uint32_t size, void* buffer) override {
        return readError != ERROR_SUCCESS ? readError : CTarnixMapChunkStorageRAM::ReadChunk(chunk, offset, size, buffer);
    }
    DWORD WriteChunk(std::uint32_t chunk, std::uint32_t size, const void* buffer) override {
        return writeError != ERROR_SUCCESS ? writeError : CTarnixMapChunkStorageRAM::WriteChunk(chunk, size, buffer);
    }
    DWORD readError = ERROR_SUCCESS;
    DWORD writeError = ERROR_SUCCESS;
};

struct VmapFixture {
    // A map of `vlbas` entries in chunks of `chunkSize` bytes on a RAM storage.
    DWORD Create(std::uint32_t chunkSize, std::uint64_t vlbas) {
        pool.Create(chunkSize, 1);
        const std::uint32_t entries = chunkSize / TN_VMAP_ENTRY_SIZE;
        storage = new VmapFlakyStorage(chunkSize, static_cast<std::uint32_t>((vlbas + entries - 1) / entries));
        storage->Initialize();
        return map.Create(&core, storage, &pool, chunkSize, 1, vlbas);
    }
    DWORD Write(std::uint64_t vlba, PAGE_ADDRESS address, std::uint32_t bucket = 7) {
        std::int32_t reserve = 100;
        return map.Write(vlba, bucket, TnPageAddressToU64(address), &reserve);
    }
    PAGE_ADDRESS Read(std::uint64_t vlba, std::uint32_t* bucket = nullptr) {
        std::uint32_t ignored = 0;
        PAGE_ADDRESS address{0xDEAD, 0xBEEF, 0};
        lastError = map.Read(vlba, bucket != nullptr ? bucket : &ignored, &address);
        return address;
    }
    // The core's flush cycle: drop empty chunks, pack the queued chunks into
    // `page` from slot 10 on, write the changed chunks to the storage.
    void Flush(std::uint32_t page) {
        map.ProcessEmptyChunks();
        std::uint16_t slot = 10;
        for (std::uint32_t chunk : core.TakeQueued()) {
            map.UpdateChunkAddress(chunk, page, slot++);
        }
        map.FlushDirtyChunks();
    }

    VmapFakeCore core;
    CTarnixMapChunkPool pool;
    VmapFlakyStorage* storage = nullptr;  // owned by the map
    CTarnixMapContainerVirtual map;
    DWORD lastError = ERROR_SUCCESS;
};

}  // namespace CTarnixCoreOld::Tarnix
