// CTarnixMapChunkStorageSSD: all chunks of one map in one file on a fast
// disk, behind the block cache. Each chunk gets a fixed place in the file the
// first time it is written; SaveState writes the header and moves the file
// to its state name, LoadState adopts such a file again.
//
// Map file (little-endian; C = chunk size, N = chunk count):
//   0 u32 version 1, 4 u64 time stamp, 12 u64 device UID, 20 u32 C,
//   24 u32 N, 28 u64 seal magic, 36 u32 seal CRC, 40..4095 zero, 4096: per
//   chunk u64 place (0 = none) and a written byte (1 = the place holds the
//   chunk).
// The seal CRC covers bytes 0..4095 (its own field taken as 0), the table
// and every written chunk in chunk-number order; a file without the seal
// or with bytes that do not match it is refused.
// Places start at A = 4096 + 9N rounded up to a multiple of C and follow
// each other every C bytes in the order chunks were first written.
//
// Names (prefix = the map-directory prefix; "Storage" is inserted after a
// prefix that ends in a separator): live files prefix_<n>.tnmap, where each
// storage takes the lowest n that no other storage holds (the file is held
// with an exclusive lock), saved states prefix_<LUN>_<StateID>.tnmap.
//
// Chunk requests may come from several threads at once (a chunk's requests
// are serialised by its container's chunk lock) and complete on the
// completion port's threads. See CTarnixMapChunkStorage for the callback
// contract.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "compat/qmcache/qmcache.h"
#include "compat/win32/win32_types.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/platform/buffer.h"
#include "engine/platform/file_async.h"
#include "engine/platform/sync_objects.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapChunkStorageSSD : public CTarnixMapChunkStorage {
public:
    static constexpr std::uint32_t kHeaderVersion = 1;
    static constexpr std::uint32_t kHeaderSize = 4096;  // the table starts here
    static constexpr std::uint32_t kTableEntrySize = 9;
    static constexpr std::uint32_t kRequestCount = 2048;
    static constexpr std::uint32_t kSectorSize = 512;
    static constexpr std::uint32_t kGrowChunks = 10000;
    static constexpr std::uint32_t kMaxLiveFiles = 4096;

    CTarnixMapChunkStorageSSD(std::uint32_t chunkSize, std::uint32_t chunkCount, std::uint16_t numaNode,
                              const GROUP_AFFINITY& affinity) noexcept;
    // Flushes and destroys the cache, closes the map file (the live file
    // stays on disk under its name) and frees the request records.
    ~CTarnixMapChunkStorageSSD() override;

    // Creates the cache and the request records and opens a live map file of
    // header-area size. ERROR_INVALID_PARAMETER for a null prefix, a chunk size of 0 or not a
    // multiple of 512, or a chunk count of 0 or too large.
    DWORD Initialize(const wchar_t* mapDirPrefix);
    // For reading saved states only (CheckState, ReadSavedChunks): takes the
    // prefix and the geometry, opens and creates no file. Codes as Initialize.
    DWORD InitializeForReading(const wchar_t* mapDirPrefix);

    // 0 without a callback once stored; ERROR_IO_PENDING with one.
    DWORD WriteChunk(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer) override;
    // Clears the written flag; the chunk keeps its place for a later write.
    DWORD UnmapChunk(std::uint32_t chunkNumber) override;
    DWORD ReadChunk(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer) override;
    // Without a callback: waits and returns the result. With one: ERROR_IO_PENDING, the
    // callback reports the result. A chunk never written reads as zeros at
    // once (ERROR_IO_PENDING and a callback call with 0). Refusals (ERROR_INVALID_PARAMETER,
    // ERROR_INVALID_INDEX, growth
    // failures, ERROR_GEN_FAILURE when all request records are busy, cache refusals) are
    // returned without a callback call. A failed write leaves the chunk
    // unreadable (zeros) until it is written again; a refused one leaves its
    // previous content. Either way no state can be saved until the chunk is
    // written again (or unmapped).
    DWORD WriteChunkAsync(std::uint32_t chunkNumber, std::uint32_t size, const void* buffer,
                          TN_MAP_CHUNK_CALLBACK callback, void* context) override;
    DWORD ReadChunkAsync(std::uint32_t chunkNumber, std::uint32_t offset, std::uint32_t size, void* buffer,
                         TN_MAP_CHUNK_CALLBACK callback, void* context) override;
    DWORD CreateCopy(CTarnixMapChunkStorage** out) override;
    std::uint64_t GetUsedRAM() override { return 0; }
    // Flushes the cache, refuses to save while a chunk's last write failed
    // (the writes the flush waited for included), reads the written chunks
    // back for the seal, writes the header, syncs
    // the file, then renames it to its state name, syncs the directory and
    // closes it. A failure up to the rename leaves the live file open under
    // its name and any earlier state file as it was. A failed directory sync
    // is reported too, though the file already carries its state name (its
    // content is complete) and is closed. Chunk requests issued during the
    // save are not part of it.
    DWORD SaveState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    // Reads and validates the state as LoadState does without changing anything: ERROR_READ_FAULT
    // for a short header or table, ERROR_DATATYPE_MISMATCH for another version, ERROR_INVALID_DATA
    // for a chunk size other than this storage's, a larger chunk count, a bad table (places
    // outside the chunk area, past the end of the file or used twice), or a missing or
    // unmatched seal.
    DWORD CheckState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t* timeStamp,
                     std::uint64_t* deviceUid) override;
    // Validates header and table (codes as CheckState), renames the state
    // file to a live name (synced) before anything changes it, then makes it
    // this storage's map file. On failure the storage keeps its own file and
    // content.
    DWORD LoadState(std::uint32_t lun, std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid,
                    TN_MAP_STATE_CALLBACK callback, void* context) override;
    // Validates the state file of (LUN, StateID) as LoadState does (same
    // codes), then hands each written chunk to `take` in chunk order, reading
    // the file without changing, renaming or consuming it. The first result
    // of `take` other than 0 ends the walk and is returned.
    using ChunkSink = DWORD (*)(void* context, std::uint32_t chunkNumber, const void* chunk);
    DWORD ReadSavedChunks(std::uint32_t lun, std::uint32_t stateId, ChunkSink take, void* context) const;
    // Deletes the state file of (LUN, StateID); none there is no failure.
    DWORD RemoveSavedState(std::uint32_t lun, std::uint32_t stateId) override;
    // Takes `newChunkCount` chunks (more than now). The table grows, so the
    // header area may cover the first chunk places: the chunks there move to
    // the end of the file (through the cache) before the count changes. On
    // failure the count stays, and every chunk keeps a valid place. The
    // caller keeps every other request out meanwhile (its container is held
    // exclusively).
    DWORD Grow(std::uint32_t newChunkCount) override;

    // Header area size A for N chunks of C bytes.
    static std::uint64_t HeaderAreaSize(std::uint32_t chunkSize, std::uint64_t chunkCount) noexcept {
        const std::uint64_t bytes = kHeaderSize + kTableEntrySize * chunkCount;
        return (bytes + chunkSize - 1) / chunkSize * chunkSize;
    }
    // The state file name of (LUN, StateID) for `prefix`.
    static std::wstring StateFileName(const std::wstring& prefix, std::uint32_t lun, std::uint32_t stateId);

    // Steps of SaveState, in the order they run.
    enum class SaveStep : std::uint32_t { Flush, WriteHeader, SyncData, Rename, SyncDirectory };
    // Test seam: called before each step; a result other than 0 fails the
    // step with that code instead of running it. Null (the default) runs
    // every step.
    using SaveStepHook = DWORD (*)(void* context, SaveStep step);
    void SetSaveStepHook(SaveStepHook hook, void* context) noexcept {
        m_SaveStepHook = hook;
        m_SaveStepContext = context;
    }

    // Inspection.
    const std::wstring& CurrentFileName() const noexcept { return m_CurrentName; }
    std::uint64_t ChunkPlace(std::uint32_t chunkNumber) const noexcept;
    bool IsChunkWritten(std::uint32_t chunkNumber) const noexcept;
    std::uint32_t FileExtensions() const noexcept { return m_FileExtensions.load(); }
    std::uint64_t FileSize() const noexcept { return m_FileSize.load(); }

private:
    struct SSD_MAP_REQUEST;
    struct SSD_CACHE_REQUEST;
    struct LoadedState;
    template <class Record>
    class FreeList;

    static std::wstring NameBase(const std::wstring& prefix);
    static DWORD AcquireLiveFile(CTarnixFileBase& file, const std::wstring& prefix, std::uint32_t flags,
                                 std::wstring* name, std::string* path);
    DWORD SetGeometry(const wchar_t* mapDirPrefix);
    DWORD OpenLiveFile();
    DWORD CreateCache();
    void DestroyCache();
    template <class Run>
    DWORD RunSaveStep(SaveStep step, Run&& run);
    DWORD WriteHeader(std::uint64_t timeStamp, std::uint64_t deviceUid);
    DWORD ReadState(CTarnixFileBase& file, const char* traceName, LoadedState* state) const;
    DWORD ValidateTable(const char* traceName, LoadedState* state) const;
    DWORD ChecksumChunks(CTarnixFileBase& file, const std::uint8_t* table, std::uint32_t count,
                         std::uint32_t* crc) const;
    DWORD CheckSeal(CTarnixFileBase& file, const char* traceName, const LoadedState* state) const;
    bool IsChunkPlace(std::uint64_t place, std::uint64_t limit) const noexcept;
    DWORD AdoptStateFile(const std::string& statePath, std::wstring* liveName, std::string* livePath);
    DWORD CloseMapFile(std::uint32_t lun, std::uint32_t stateId);

    std::uint8_t* Entry(std::uint32_t chunkNumber) const noexcept { return m_pTable + std::uint64_t{chunkNumber} * kTableEntrySize; }
    std::uint8_t WrittenFlag(std::uint32_t chunkNumber) const noexcept;
    void SetWrittenFlag(std::uint32_t chunkNumber, std::uint8_t flag) noexcept;
    // Settles the failed-chunk count when a chunk's flag moves from `from` to `to`.
    void AccountFlag(std::uint8_t from, std::uint8_t to) noexcept;
    // A write of the chunk was refused: the storage no longer holds its
    // latest content, so no state is saved until it is written again.
    void NoteWriteRefused(std::uint32_t chunkNumber, DWORD error) noexcept;
    DWORD GetChunkWriteOffset(std::uint32_t chunkNumber, std::uint64_t* offset);
    DWORD CheckAndGrowMapFile(std::uint64_t offset);
    // Moves every chunk placed below `headerArea` to a new place at the end.
    DWORD RelocateChunksBelow(std::uint64_t headerArea);
    SSD_MAP_REQUEST* TakeRequest();
    DWORD IssueRequest(SSD_MAP_REQUEST* request);
    DWORD ReadWriteWithCache(SSD_MAP_REQUEST* request);
    static void DropReference(SSD_MAP_REQUEST* request);
    static void SSDReadWriteCallback(std::uint32_t bytes, SSD_MAP_REQUEST* request, std::uint32_t status);
    static void CacheRequestComplete(void* request, std::uint32_t bytes, std::uint32_t status);
    static std::uint32_t CacheCallbackRead(void* storage, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                                           std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context);
    static std::uint32_t CacheCallbackWrite(void* storage, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                                            std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context);
    static std::uint32_t CacheCallback(bool write, void* storage, std::uint64_t lba, std::uint64_t sectors,
                                       void* buffer, std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine,
                                       void* context);
    static void SSDReadWriteFromCacheCallback(std::uint32_t bytes, void* record, std::uint32_t status);

    const std::uint32_t m_HeaderVersion = kHeaderVersion;
    const std::uint32_t m_ChunkSize;
    std::uint32_t m_NumberOfChunks;  // changes only in Grow
    std::uint64_t m_HeaderAreaSize = 0;
    std::uint64_t m_MaxFileSize = 0;
    std::wstring m_MapDirPrefix;
    std::wstring m_CurrentName;  // the live file's name; empty while no file is open
    std::string m_CurrentPath;   // the same in UTF-8
    std::unique_ptr<CTarnixFileAsync> m_pMapFile;
    const std::uint16_t m_NumaNode;
    const GROUP_AFFINITY m_Affinity;
    CTarnixBuffer m_TableBuffer;
    std::uint8_t* m_pTable = nullptr;
    std::atomic<std::uint64_t> m_NextWriteOffset{0};
    std::atomic<std::uint64_t> m_FileSize{0};
    std::atomic<std::uint32_t> m_FileExtensions{0};
    std::atomic<std::uint32_t> m_FailedChunks{0};      // chunks whose last write failed
    std::atomic<std::uint32_t> m_LastWriteError{0};
    std::unique_ptr<SSD_MAP_REQUEST[]> m_pRequests;
    CTarnixBuffer m_RequestBuffers;                     // kRequestCount chunk buffers
    std::unique_ptr<FreeList<SSD_MAP_REQUEST>> m_pRequestList;
    std::unique_ptr<SSD_CACHE_REQUEST[]> m_pCacheRequests;
    std::unique_ptr<FreeList<SSD_CACHE_REQUEST>> m_pCacheRequestList;
    CTarnixCritical m_GrowLock;
    QMCACHE_HANDLE m_CacheHandle = nullptr;
    SaveStepHook m_SaveStepHook = nullptr;
    void* m_SaveStepContext = nullptr;
};

}  // namespace CTarnixCoreOld::Tarnix
