// CTarnixMapContainerVirtual: the virtual map. It translates a VLBA to the
// page address of its block and to the block's deduplication bucket, hands
// out free VLBAs, and learns from the page packer where packed blocks and
// its own packed chunks landed. Its chunks hold VMAP_ENTRY records.
//
// Every entry read or change happens under the chunk's writer lock (a read
// may restore the chunk from its packed copy); Grow, ProcessEmptyChunks and
// the base's FlushDirtyChunks hold the container lock exclusive. The dumps,
// LoadChunkMap, PatchChunk, WriteThrough and the old full-map loader run
// while the core keeps the map otherwise idle.
//
// Chunk-location dump (little-endian, N = chunk count), written as version 5:
//   0 u32 type (1 plain, 2 sparse)  4 u32 reserved  8 u64 occupied entries
//   16 u64 allocation cursor
//   plain:  24 + 8 x N records {u32 page, u16 slot, u16 0}, one per chunk
//   sparse: 24 u32 n, 28 + 12 x n records {u32 chunk, u32 page, u16 slot,
//           u16 0} in ascending chunk order, only chunks with a packed copy
// Versions 1 to 3 (read only): u64 occupied (version 1: also the cursor),
// versions 2 and 3 a u64 cursor, then N plain records.
//
// Old full-map file "DDVMFull" (read only):
//   0 cookie "DDVMFull"  8 u32 version 1  12 u32 header length L
//   16 u64 device UID  24 u32 TnCrc32 of bytes 0..27 (this field 0)
//   32 u64 time stamp  40 u32 chunk size  44 u32 chunk count K
//   48 u32 first chunk position P (in chunks)  52 u32 TnCrc32 of bytes
//   0..L-1 (this field 0)  56 u32 x K chunk numbers: file chunk P + j holds
//   map chunk number[j].
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/maps/map_container_base.h"
#include "engine/maps/page_packer_callback.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/buffer.h"
#include "engine/platform/file_base.h"
#include "engine/platform/sync_primitives.h"

namespace CTarnixCoreOld::Tarnix {

class CTarnixMapContainerVirtual : public CTarnixMapContainerBase, public CTarnixPagePackerCallback {
public:
    static constexpr std::uint32_t kDumpVersion = 5;
    static constexpr std::uint32_t kDumpTypePlain = 1;
    static constexpr std::uint32_t kDumpTypeSparse = 2;
    static constexpr std::uint32_t kFullMapVersion = 1;
    static constexpr std::uint32_t kFullMapHeaderBytes = 56;  // before the chunk numbers
    // Bytes the core counts for the map object in GetUsedRAM.
    static constexpr std::uint64_t kObjectBytes = 264;

    CTarnixMapContainerVirtual() noexcept = default;
    ~CTarnixMapContainerVirtual() override = default;

    // Without a storage, builds a CTarnixMapChunkStorageRAMEx with the prefix
    // "\file". The map owns the storage from this call on, also on failure.
    DWORD Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage, CTarnixMapChunkPool* pool,
                 std::uint32_t chunkSize, std::int32_t blocksPerMapChunk, std::uint64_t numberOfVlbas);

    // The entry of `vlba`: [0:0] with bucket TN_VMAP_NO_BUCKET when free.
    // ERROR_DISK_FULL beyond the map; restore and storage errors are returned;
    // with NoWait, ERROR_BUSY when the read would wait for a lock or a device.
    DWORD Read(std::uint64_t vlba, std::uint32_t* bucket, PAGE_ADDRESS* address, TnMapWait wait = TnMapWait::Wait);
    // Sets the entry (address as one 64-bit value). The first change of a
    // chunk since the last flush queues it for the open page and lowers
    // *reserve by BlocksPerMapChunk; the old page of the entry, when real,
    // goes to the dereference list once.
    DWORD Write(std::uint64_t vlba, std::uint32_t bucket, std::uint64_t address, std::int32_t* reserve);
    // Rebuild path: sets the entry straight in the chunk storage through
    // `scratch` (at least chunk size bytes); storage errors are returned.
    DWORD WriteThrough(std::uint64_t vlba, std::uint32_t bucket, std::uint64_t address, CTarnixBuffer* scratch);
    // Rebuild path, after WriteThrough took every block and chunk copy the
    // data pages hold: empties each entry whose VLBA `named` does not name
    // (a copy replaced before the crash), straight in the chunk storage
    // through `scratch`; *emptied counts them.
    DWORD EmptyUnnamedEntries(const std::vector<bool>& named, CTarnixBuffer* scratch, std::uint64_t* emptied);
    // After a rebuild: a chunk that WriteThrough left only in the chunk
    // storage is queued for the open page like a changed one (lowering
    // *reserve by BlocksPerMapChunk), so a dump can name it in the log.
    // *queued tells whether it was such a chunk.
    DWORD QueueStorageOnlyChunk(std::uint32_t chunkNumber, std::int32_t* reserve, bool* queued);
    // A free VLBA (1 .. map size - 1), not reserved: the caller writes it.
    // ERROR_DISK_FULL when the map is full or one pass over the map found none.
    // In a map of kMinRunCandidates or more, a thread takes its VLBAs from a
    // run of kRunLength cursor positions that its run slot claimed at once,
    // checked under one chunk lock: writers on many threads then meet in
    // the newest chunk's lock about once a run instead of once a block. A
    // claimed candidate is no one else's until the cursor comes round, or
    // is set, again; a run older than that is dropped.
    DWORD GetNextVirtualLBA(std::uint64_t* vlba);
    static constexpr std::uint32_t kRunSlots = 16;
    static constexpr std::uint32_t kRunLength = 16;
    // In a smaller map the runs would hold more than a quarter of it.
    static constexpr std::uint64_t kMinRunCandidates = std::uint64_t{4} * kRunSlots * kRunLength;
    // The run slot of the calling thread.
    static std::size_t RunSlotOfThisThread() noexcept;
    // Spreads the runs of a map with runs over up to kMaxRunChunks
    // neighbouring chunks, one for each kPageSlotsPerRunChunk slots of a
    // data page: one claim after another lands in another chunk, so writers
    // on many threads meet in several chunk locks rather than all in one.
    // Each of those chunks stays queued in the open page, so a small page
    // keeps one. The cursor still visits every candidate once a pass. Set
    // before the first allocation.
    void FitRunsToPage(std::uint32_t pageSlots) noexcept;
    static constexpr std::uint32_t kMaxRunChunks = 4;
    static constexpr std::uint32_t kPageSlotsPerRunChunk = 240;
    std::uint32_t RunChunks() const noexcept { return m_RunChunks; }

    // Packer callbacks: an item pending under `vlba` / the map's own chunk
    // now lives at [page:slot]. WriteUpdate places only an entry that still
    // waits in the open page; anything else is reported and left alone.
    DWORD WriteUpdate(std::uint64_t vlba, std::uint32_t pageIndex, std::uint16_t slot);
    // WriteUpdate for a page's items at once: the updates grouped by chunk,
    // each chunk locked once, chunks in ascending order. A chunk that cannot
    // be updated (beyond the map, not queued) ends the call with its error;
    // its updates and those of the chunks after it are not taken.
    DWORD WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t* scratch, std::uint32_t count,
                       std::uint32_t pageIndex) override;
    DWORD UpdateChunkAddress(std::uint32_t chunkNumber, std::uint32_t pageIndex, std::uint16_t slot) override;

    // Map size becomes whole chunks; the storage is not grown here.
    DWORD Grow(std::uint64_t numberOfVlbas);
    // Recounts occupied entries and present chunks and sets the cursor to the
    // highest occupied VLBA (after open).
    DWORD UpdateState();
    // Compares the counters with the entries; ERROR_INVALID_DATA when they differ.
    DWORD InternalCheck();
    std::uint64_t GetUsedRAM();
    // Drops chunks that became empty from the open page and from the map.
    void ProcessEmptyChunks();
    // One page reference per live entry and per packed chunk (rebuild of
    // the page reference counts); ERROR_CANCELLED when cancelled.
    DWORD ReferenceAllEntries();
    // Reads the chunk's packed copy into the storage.
    DWORD RestoreChunk(std::uint32_t chunkNumber) override;

    DWORD GetChunkAddress(std::uint32_t chunkNumber, PAGE_ADDRESS* address) override;
    DWORD ProcessRestoredChunk(std::uint32_t chunkNumber, const void* chunkData, bool empty) override;
    bool CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR* descriptor, std::uint32_t chunkNumber) override;

    // --- Chunk-location dump ---
    // Size and type (1 plain, 2 sparse) of the smaller dump.
    std::uint32_t GetDumpSize(std::uint32_t* dumpType);
    // Allocates `buffer` (dump size rounded up to `alignment`, zeroed) and
    // fills it; *dumpVersion = 5.
    DWORD DumpChunkMap(CTarnixBuffer* buffer, std::uint32_t alignment, std::uint32_t* dumpVersion);
    // Fills a given buffer; ERROR_NOT_ENOUGH_MEMORY when it is too small, ERROR_INVALID_STATE when
    // the chunk counters disagree with the locations (no dump is produced then).
    DWORD DumpChunkMap(void* buffer, std::uint32_t bufferSize);
    // Takes the chunk locations, occupied count and cursor from a dump of
    // versions 1 to 5. The whole dump is checked before anything changes:
    // ERROR_INVALID_DATA for another version or a chunk number out of range or out of order,
    // ERROR_INVALID_PARAMETER for a short buffer or an unknown type.
    DWORD LoadChunkMap(const void* buffer, std::uint32_t size, std::uint32_t dumpVersion);
    // The chunk locations such a dump names for a map of `numberOfChunks`
    // chunks (those with a page only), checked as LoadChunkMap checks them.
    struct DumpedChunk {
        std::uint32_t Number;
        PAGE_ADDRESS Location;
    };
    struct DumpedChunkLocations {
        std::uint64_t Occupied = 0;
        std::uint64_t Cursor = 0;
        std::vector<DumpedChunk> Chunks;
    };
    static DWORD ReadChunkLocations(const void* buffer, std::uint32_t size, std::uint32_t dumpVersion,
                                    std::uint32_t numberOfChunks, DumpedChunkLocations* out);
    // Reports a dump's consistency and whether the pages it names exist.
    static void TraceCheckChunkMap(const void* buffer, std::uint32_t size, std::uint32_t dumpVersion,
                                   CTarnixCoreMapCallback* core, bool verbose);
    // The VLBAs whose plain dump fits `maxDumpSize` bytes.
    static std::uint64_t GetMaxMapSize(std::uint32_t chunkSize, std::uint32_t maxDumpSize);
    // Traces entry `index` of a chunk, or every entry when index >= E.
    static void TraceChunk(const void* chunk, std::uint32_t chunkSize, std::uint32_t chunkNumber,
                           std::uint32_t unused, std::uint32_t index);

    // --- Relocation (defragmentation) ---
    // Re-points `vlba` to `newAddress` when its entry still names `expected`;
    // otherwise (free, or rewritten meanwhile) nothing changes and *free is
    // set: the caller must not count the moved copy as referenced.
    DWORD Relocate(std::uint64_t vlba, const PAGE_ADDRESS* expected, const PAGE_ADDRESS* newAddress, bool* free,
                   std::int32_t* reserve);
    // Queues the map's own chunk for the open page when it still lives at
    // `expected`; *queued tells whether it is (now) queued.
    DWORD RelocateOwnChunk(std::uint32_t chunkNumber, const PAGE_ADDRESS* expected, bool* queued,
                           std::int32_t* reserve);
    // Rebuild path: the chunk's packed copy at `location` becomes current.
    DWORD PatchChunk(std::uint32_t chunkNumber, const PAGE_ADDRESS* location, const void* chunkData,
                     PAGE_ADDRESS* oldLocation);

    // --- Old full-map file ---
    // Checks a "DDVMFull" file against the map and the device (ERROR_INVALID_DATA for any
    // mismatch, file errors as they come).
    DWORD CheckFullMapOld(std::uint64_t timeStamp, std::uint64_t deviceUid, std::uint32_t unused,
                          CTarnixFileBase* file);
    // Checks, then copies every chunk of the file into the storage and marks
    // those chunks restored (no other chunk's descriptor changes).
    DWORD LoadFullMapOld(std::uint64_t timeStamp, std::uint64_t deviceUid, CTarnixFileBase* file);

    std::uint32_t EntriesPerChunk() const noexcept { return m_EntriesPerChunk; }
    std::uint64_t NumberOfOccupiedEntries() const noexcept { return m_NumberOfOccupiedEntries.load(); }
    std::uint32_t NumberOfChangedChunks() const noexcept { return m_NumberOfChangedChunks.load(); }
    std::uint64_t AllocationCursor() const noexcept { return m_AllocationCursor.load(); }
    // The next search for a free VLBA starts after `cursor`, as in a map that
    // has come round to it (tests).
    void SetAllocationCursor(std::uint64_t cursor) noexcept { SetCursor(cursor); }
    PAGE_ADDRESS ChunkTableLocation(std::uint32_t chunkNumber) const noexcept { return m_pChunkTable[chunkNumber]; }

private:
    struct FullMapHeader;

    // A run slot's claim (see GetNextVirtualLBA), under its lock.
    struct alignas(64) AllocationRun {
        TnCriticalSection Lock;
        std::uint64_t First = 0;       // cursor position of its first candidate
        std::uint64_t Generation = 0;  // m_CursorGeneration when claimed
        std::uint64_t Candidates = 0;  // the map's candidates when claimed: positions mean VLBAs of that size
        std::uint32_t Free = 0;        // bit i: candidate First + i is free, not handed out yet
    };
    // The candidate VLBA at cursor position `position` (1 ..), of `candidates`:
    // a bijection of each pass onto 1 .. candidates.
    std::uint64_t CandidateAt(std::uint64_t position, std::uint64_t candidates) const noexcept;
    // Within each whole window of m_RunChunks chunks, the kRunLength-entry
    // rows of the chunks in turn (row 0 of each chunk, then row 1, ...),
    // then the chunks' short last rows; a partial window keeps its order.
    std::uint64_t SpreadOverRunChunks(std::uint64_t vlba, std::uint64_t mapSize) const noexcept;
    // Debug builds: whether `vlba` is still free as its run saw it.
    bool StillFree(std::uint64_t vlba);
    // Every store of the cursor goes through here: runs claimed before it
    // are dropped.
    void SetCursor(std::uint64_t cursor) noexcept {
        m_AllocationCursor.store(cursor);
        m_CursorGeneration.fetch_add(1);
    }
    // One candidate at a time from the cursor, at most one pass.
    DWORD NextFromCursor(std::uint64_t candidates, std::uint64_t* vlba);
    // From the calling thread's run slot; *vlba 0 when a pass found none.
    DWORD NextFromRun(std::uint64_t candidates, std::uint64_t* vlba);
    // Claims the next kRunLength cursor positions for `run` and notes which
    // of their entries are free, each chunk locked once.
    DWORD ClaimRun(AllocationRun& run, std::uint64_t candidates);
    bool RunStillValid(const AllocationRun& run, std::uint64_t candidates) const noexcept;

    // The writer lock of a VLBA's chunk for one scope, after the range check.
    class EntryLock {
    public:
        EntryLock(CTarnixMapContainerVirtual* map, std::uint64_t vlba, const char* traceName,
                  TnMapWait wait = TnMapWait::Wait);
        ~EntryLock();
        EntryLock(const EntryLock&) = delete;
        EntryLock& operator=(const EntryLock&) = delete;
        DWORD Error() const noexcept { return m_Error; }
        std::uint32_t Chunk() const noexcept { return m_Chunk; }
        std::uint32_t Index() const noexcept { return m_Index; }

    private:
        CTarnixMapContainerVirtual* m_pMap;
        std::uint32_t m_Chunk;  // meaningful only when the lock was taken
        std::uint32_t m_Index;
        DWORD m_Error;
    };

    // ERROR_DISK_FULL with the range line of `traceName` for a chunk beyond the map.
    DWORD CheckChunkNumber(std::uint64_t chunkNumber, const char* traceName) const;
    // The chunk locked as writer after the range check.
    DWORD LockChunkInRange(std::uint64_t chunkNumber, const char* traceName, TnMapWait wait = TnMapWait::Wait);
    DWORD ReadInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint32_t* bucket,
                       PAGE_ADDRESS* address);
    DWORD WriteInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint32_t bucket,
                        const PAGE_ADDRESS& address, std::int32_t* reserve);
    // One chunk's share of WriteUpdates, under its lock: the updates that
    // `keys` name (their low 32 bits), all in that chunk.
    DWORD UpdateChunkEntries(TN_PACKED_ENTRY_UPDATE* updates, const std::uint64_t* keys, std::uint32_t count,
                             std::uint32_t pageIndex, const char* traceName);
    // A clean chunk gets its content in memory and is queued for the open
    // page. Nothing changes when reading or queueing fails.
    DWORD QueueChunk(std::uint32_t chunkNumber, std::int32_t* reserve, const char* traceName);
    // The chunk's entries: its memory chunk, or the storage read into
    // `buffer` (restored first when needed). Null data for an absent chunk.
    DWORD ChunkEntries(std::uint32_t chunkNumber, std::uint8_t* buffer, const std::uint8_t** data);
    // Calls visit(chunk number, chunk-size scratch) for every chunk; stops
    // at the first error.
    template <class Visit>
    DWORD ForEachChunk(Visit visit);
    // One page reference for a packed chunk and for each live entry in it.
    // Whether the chunk's entries name pages: it has a page of its own, or
    // a rebuild wrote it straight into the storage.
    bool ChunkHoldsEntries(std::uint32_t chunkNumber) const noexcept;
    DWORD ReferenceChunkPages(std::uint32_t chunkNumber, std::uint8_t* scratch);
    void SetLocation(std::uint32_t chunkNumber, const PAGE_ADDRESS& location) noexcept;
    bool ChunkAllZero(const std::uint8_t* chunkData) const noexcept;
    std::uint32_t CountPlacedChunks() const noexcept;
    DWORD CheckFullMapInternal(std::uint64_t timeStamp, std::uint64_t deviceUid, CTarnixFileBase* file,
                               CTarnixBuffer* header, FullMapHeader* out);

    // Mirrors the descriptors' locations for the dumps: page 0 = no packed copy.
    CTarnixBuffer m_ChunkTableBuffer;
    PAGE_ADDRESS* m_pChunkTable = nullptr;
    // The last cursor position handed out or claimed.
    std::atomic<std::uint64_t> m_AllocationCursor{0};
    std::atomic<std::uint64_t> m_CursorGeneration{0};
    std::uint32_t m_RunChunks = 1;
    AllocationRun m_Runs[kRunSlots];
};

}  // namespace CTarnixCoreOld::Tarnix
