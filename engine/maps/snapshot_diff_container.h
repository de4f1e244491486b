// CTarnixSnapshotDiffContainer: the map of one LU or snapshot, LBA -> VLBA,
// in chunks of 6-byte LUMAP_ENTRY values (lumap_format.h). Maps chain from
// the newest to the oldest: a map holds only the chunks changed since its
// base (own chunks); reads of the others fall through to the base. The first
// write to a chunk copies it from the base with every non-zero entry marked
// inherited (bit 47), and each own chunk is persisted under a chunk VLBA of
// its own through the core's ReserveMapChunk.
//
// Chain operations (snapshot_diff_container_chain.cpp): CompareRemove merges
// a removed snapshot into the next newer map, Revert drops the current map's
// own chunks, FastCompare / PreCompare / Compare2Iteration list the LBAs in
// which two snapshots differ, the overridden-block enumerator lists a map's
// own VLBAs, ProcessEmptyChunks drops chunks that became all zero.
//
// Locking: Read and Write take the chunk's lock (a read that falls through
// takes the base's chunk lock as well: always newer before older); Grow and
// ProcessEmptyChunks the container lock exclusive; CompareRemove the newer
// map's container lock per chunk. The core serialises Create*, dumps,
// PatchChunk, UpdateState, the checks, Revert and the compares against
// writes of the maps involved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/maps/lumap_format.h"
#include "engine/maps/map_container_base.h"
#include "engine/maps/vmap_entry.h"

namespace CTarnixCoreOld::Tarnix {

// Releases one VLBA that a map gives up (nothing for VLBA 0); the core's
// SnapshotDeletingCallbackEx with the core as context.
using TN_SNAPSHOT_DELETING_CALLBACK = DWORD (*)(void* context, std::uint32_t lun, std::uint64_t lba,
                                                std::uint64_t vlba);

class CTarnixSnapshotDiffContainer : public CTarnixMapContainerBase {
public:
    // The position of a finished compare.
    static constexpr std::uint64_t kCompareDone = ~std::uint64_t{0};

    CTarnixSnapshotDiffContainer() noexcept = default;
    // The base frees descriptors, chunks and storage.
    ~CTarnixSnapshotDiffContainer() override = default;

    // A null storage makes a RAM storage with state file ("\file" prefix).
    // The container owns the storage in every case, also on failure. ERROR_INVALID_PARAMETER for
    // a zero chunk size (or one below an entry) or dump size, or a map whose
    // dump would not fit maxDumpSize. With a base, the occupied count starts
    // as the base's.
    DWORD Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage, CTarnixMapChunkPool* pool,
                 std::uint16_t lun, std::uint32_t chunkSize, std::uint32_t blocksPerMapChunk, std::uint64_t mapSize,
                 std::uint32_t maxDumpSize, CTarnixSnapshotDiffContainer* base);
    // On a new object: a writable child of `base` (same parameters, a copy
    // of its storage kind, no own chunk). The caller then makes `base`
    // read-only.
    DWORD CreateChild(CTarnixSnapshotDiffContainer* base);
    // On a new object: an empty read-only map with the source's parameters.
    DWORD CreateZeroCopy(CTarnixSnapshotDiffContainer* source);

    // VLBA of the LBA (inherited bit cleared). ERROR_INVALID_PARAMETER past the last chunk; with NoWait,
    // ERROR_BUSY when the read would wait for a lock or a device (TnMapWait).
    DWORD Read(std::uint64_t lba, std::uint64_t* vlba, TnMapWait wait = TnMapWait::Wait);
    // Stores `vlba` (own entry) and returns what the LBA held: its VLBA and
    // whether it was inherited. The first change of a chunk since the last
    // flush reserves its new copy in the open page, counted against *reserve. ERROR_INVALID_STATE
    // read-only, ERROR_INVALID_PARAMETER past the last chunk or a VLBA above 47 bits; a callback or
    // storage failure leaves the entry unchanged.
    DWORD Write(std::uint64_t lba, std::uint64_t vlba, std::uint64_t* previousVlba, std::uint8_t* previousInherited,
                std::int32_t* reserve);
    // The chunk as a child inherits it: every non-zero entry with bit 47
    // set; zeros for a chunk that no map of the chain owns or past the map.
    DWORD ReadChunk(std::uint32_t chunkNumber, void* buffer);
    // Grows descriptors and storage under the container lock.
    DWORD Grow(std::uint64_t newMapSize);
    // Recovery: sets the own chunk's copy (chunk VLBA 0: empty) and marks it
    // restored. ERROR_INVALID_PARAMETER past the map; storage failures are returned.
    DWORD PatchChunk(std::uint32_t chunkNumber, std::uint64_t chunkVlba, const void* data);

    // Chunk-location dump of the own chunks (version 5), zero-padded to a
    // multiple of `unit`; `buffer` is replaced.
    DWORD SaveToDump(CTarnixBuffer* buffer, std::uint32_t* version, std::uint32_t unit);
    // Loads a dump's records as clean, present, not yet restored chunks.
    // ERROR_INVALID_PARAMETER for a version above 5 or a buffer shorter than its records.
    DWORD LoadDumpOnly(const CTarnixBuffer* buffer, std::uint32_t version);
    // After an open (base first): recounts own chunks and occupied entries
    // and repairs bit 47 against the base, writing fixed chunks back.
    DWORD UpdateState();
    // Check mode: ERROR_INVALID_DATA when counts or chunk addresses are wrong.
    DWORD InternalCheck();
    // Check mode, every entry's VLBA resolved; 0 unless an operation fails.
    DWORD InternalCheckFull();
    // Reports the chunk as not restored, then reads it back from its packed
    // copy into the storage; read and storage errors are returned.
    DWORD RestoreChunk(std::uint32_t chunkNumber) override;

    static std::uint64_t GetMaxMapSize(std::uint32_t chunkSize, std::uint32_t maxDumpSize);
    // One entry (index below chunkSize / 6) or the whole chunk.
    static void TraceChunk(const void* data, std::uint32_t chunkSize, std::uint32_t chunkNumber,
                           std::uint32_t entryIndex);
    std::uint64_t GetCurrentlyUsedRAM();

    // --- chain operations ---
    // This (the older map) is merged into `newer`, whose base it is: entries
    // the newer map inherited become its own, chunks it never wrote move to
    // it, everything else this map held is released through `callback`, and
    // `newer` then skips this map in the chain. ERROR_INVALID_PARAMETER when this is not newer's
    // base or newer is smaller; ERROR_INVALID_STATE when this map has a chunk still queued
    // for the open page.
    DWORD CompareRemove(CTarnixSnapshotDiffContainer* newer, TN_SNAPSHOT_DELETING_CALLBACK callback, void* context);
    // Drops every own chunk, releasing the entries that differ from the base
    // and the chunk VLBAs; the map then reads as its base. ERROR_INVALID_STATE when a chunk
    // is still queued for the open page (flush first).
    DWORD Revert(TN_SNAPSHOT_DELETING_CALLBACK callback, void* context);
    // The chunk VLBA that `container`'s chain resolves the chunk to; 0 when
    // no map owns it (the chunk reads as zeros then too).
    static std::uint64_t GetChunkVLBA(CTarnixSnapshotDiffContainer* container, std::uint32_t chunkNumber);
    // Upper bound of the LBAs that differ: changed chunks x entries summed
    // from newer down to older (excluded) or the end of the chain.
    static DWORD FastCompare(CTarnixSnapshotDiffContainer* older, CTarnixSnapshotDiffContainer* newer,
                             std::uint64_t* bound);
    // Chunks whose chunk VLBA differs between two read-only maps.
    static DWORD PreCompare(CTarnixSnapshotDiffContainer* older, CTarnixSnapshotDiffContainer* newer,
                            std::uint32_t* differingChunks);
    // Up to `capacity` LBAs (ascending) whose VLBA differs between two
    // read-only maps, from *position on, over the newer map's chunks (the
    // older map's missing chunks read as zeros). *position becomes the LBA
    // after the last one returned, or kCompareDone at the end.
    static DWORD Compare2Iteration(CTarnixSnapshotDiffContainer* older, CTarnixSnapshotDiffContainer* newer,
                                   std::uint64_t* position, std::uint64_t* lbas, std::uint32_t capacity,
                                   std::uint32_t* count, std::int32_t* comparedChunks);
    void StartEnumeratingOverridenBlocks() noexcept { m_OverriddenCursor = 0; }
    // Calls name(vlba) for every VLBA the map may hold: each chunk VLBA it
    // records and each entry of its own chunks (inherited ones too: naming
    // more is harmless). Stops at the first chunk that does not read, so a
    // caller never takes an unread chunk's VLBAs for unnamed.
    DWORD NameHeldVlbas(const std::function<void(std::uint64_t)>& name);
    // The next own (overridden) VLBA, 0 at the end.
    std::uint64_t GetNextOverriddenAddress();
    // Drops chunks that became all zero from the open page (before packing).
    void ProcessEmptyChunks();

    CTarnixSnapshotDiffContainer* BaseContainer() const noexcept { return m_pBaseContainer; }
    void SetBaseContainer(CTarnixSnapshotDiffContainer* base) noexcept { m_pBaseContainer = base; }
    bool IsReadOnly() const noexcept { return m_ReadOnly.load(std::memory_order_acquire); }
    void SetReadOnly(bool readOnly) noexcept { m_ReadOnly.store(readOnly, std::memory_order_release); }
    std::uint32_t EntriesPerChunk() const noexcept { return m_EntriesPerChunk; }
    std::uint64_t NumberOfOccupiedEntries() const noexcept { return m_NumberOfOccupiedEntries.load(); }
    std::uint32_t NumberOfChangedChunks() const noexcept { return m_NumberOfChangedChunks.load(); }

    // Through the chunk VLBA; {0, 0} without one or when it does not resolve.
    DWORD GetChunkAddress(std::uint32_t chunkNumber, PAGE_ADDRESS* address) override;
    // An empty restored chunk keeps no copy: location 0, clean, present, empty.
    DWORD ProcessRestoredChunk(std::uint32_t chunkNumber, const void* chunkData, bool empty) override;
    bool CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR* descriptor, std::uint32_t chunkNumber) override;

protected:
    // Queued as WriteInternal sees it: an own chunk, dirty, under a chunk VLBA.
    bool QueuedLocked(std::uint32_t chunkNumber) const override {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        return descriptor.OnDisk && descriptor.Dirty && ChunkVlba(chunkNumber) != 0;
    }

private:
    DWORD ReadInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint64_t* vlba, TnMapWait wait);
    // The chunk's reader lock, taken once the chunk is restored: a chunk the
    // storage lacks is restored under the writer lock first, since the
    // restore changes the storage and the descriptor. A failed restore is
    // returned with no lock held. NoWait restores nothing: ERROR_BUSY, with
    // no lock held, unless the chunk reads without a device.
    DWORD LockRestoredChunkAsReader(std::uint32_t chunkNumber, TnMapWait wait = TnMapWait::Wait);
    // Restores the chunk under its writer lock when the storage lacks it, for
    // walks that hold no lock of this map.
    DWORD RestoreUnderChunkLock(std::uint32_t chunkNumber);
    DWORD WriteInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint64_t vlba,
                        std::uint64_t* previousVlba, std::uint8_t* previousInherited, std::int32_t* reserve);
    // The first change since the last flush: the chunk's new copy in memory
    // (from the storage, the base or zeros) reserved under a new chunk VLBA.
    DWORD StartChunkChange(std::uint32_t chunkNumber, std::int32_t* reserve);
    // Two chunk-size work buffers.
    struct WorkChunks {
        CTarnixBuffer First;
        CTarnixBuffer Second;
        DWORD Allocate(std::uint32_t chunkSize) {
            const DWORD error = First.Allocate(chunkSize, false);
            return error != ERROR_SUCCESS ? error : Second.Allocate(chunkSize, false);
        }
    };
    // work(chunk number, work buffer, work buffer) for each own chunk, in
    // chunk order, until one fails; with two chunk-size work buffers.
    template <class ChunkWork>
    DWORD ForEachOwnChunk(ChunkWork&& work);
    DWORD CreateLike(CTarnixSnapshotDiffContainer* source, CTarnixSnapshotDiffContainer* base, bool readOnly);

    // A descriptor keeps its chunk VLBA in the 6 content bytes of its location.
    std::uint64_t ChunkVlba(std::uint32_t chunkNumber) const noexcept {
        return TnPageAddressToU64(m_pDescriptors[chunkNumber].Location);
    }
    void SetChunkVlba(std::uint32_t chunkNumber, std::uint64_t chunkVlba) noexcept {
        m_pDescriptors[chunkNumber].Location = TnPageAddressFromU64(chunkVlba);
    }
    // The own chunk's raw entries: zeros when it has no copy or is empty,
    // the memory chunk when held, else the storage's copy.
    DWORD ReadOwnChunk(std::uint32_t chunkNumber, std::uint8_t* buffer);
    // The base's ReadChunk, or zeros without base or past the base's map.
    DWORD ReadBaseChunk(std::uint32_t chunkNumber, std::uint8_t* buffer);
    bool IsChunkAllZero(const std::uint8_t* data) const noexcept;
    std::uint64_t FirstLba(std::uint32_t chunkNumber) const noexcept {
        return std::uint64_t{chunkNumber} * m_EntriesPerChunk;
    }
    bool HasDirtyChunk() const noexcept;
    // Whether a map older than this one owns the chunk.
    bool OlderMapOwns(std::uint32_t chunkNumber) const noexcept;
    void ProcessEmptyChunk(std::uint32_t chunkNumber);
    // CompareRemove's work for one chunk of this (older) map.
    DWORD MergeChunkInto(CTarnixSnapshotDiffContainer* newer, std::uint32_t chunkNumber, std::uint8_t* olderCopy,
                         std::uint8_t* newerCopy, bool* releaseOlder);
    // Releases the own entries left in `olderCopy` and then the chunk VLBA;
    // every release is tried, the first failure is returned.
    DWORD ReleaseChunk(std::uint32_t chunkNumber, const std::uint8_t* olderCopy, std::uint64_t chunkVlba,
                       TN_SNAPSHOT_DELETING_CALLBACK callback, void* context);
    DWORD RevertChunk(std::uint32_t chunkNumber, std::uint8_t* ownCopy, std::uint8_t* baseCopy,
                      TN_SNAPSHOT_DELETING_CALLBACK callback, void* context);
    DWORD RepairChunk(std::uint32_t chunkNumber, std::uint8_t* ownCopy, std::uint8_t* baseCopy);
    // ERROR_INVALID_PARAMETER unless both maps are read-only with the same parameters.
    static DWORD CheckComparable(CTarnixSnapshotDiffContainer* older, CTarnixSnapshotDiffContainer* newer,
                                 const char* traceName);
    // The older map's chunk VLBA; 0 past its end (the chunk reads as zeros).
    static std::uint64_t OlderChunkVlba(CTarnixSnapshotDiffContainer* older, std::uint32_t chunkNumber);

    CTarnixSnapshotDiffContainer* m_pBaseContainer = nullptr;  // next older map, not owned
    std::atomic<bool> m_ReadOnly{false};
    std::uint64_t m_OverriddenCursor = 0;
};

template <class ChunkWork>
DWORD CTarnixSnapshotDiffContainer::ForEachOwnChunk(ChunkWork&& work) {
    WorkChunks buffers;
    DWORD error = buffers.Allocate(m_ChunkSize);
    for (std::uint32_t c = 0; error == ERROR_SUCCESS && c < m_NumberOfChunks; ++c) {
        if (m_pDescriptors[c].OnDisk) {
            error = work(c, buffers.First.Bytes(), buffers.Second.Bytes());
        }
    }
    return error;
}

}  // namespace CTarnixCoreOld::Tarnix
