// CTarnixPagePacker: collects the items of the one open data page (data
// blocks, LU-map and virtual-map chunks, staged LU and snapshot list
// blocks), keeps its block slots accounted, serves pending blocks to the
// read path and, at flush time, lays the page out (page_block_descriptor.h)
// while reporting every item's final address to the virtual map.
//
// Per page: Initialize; ReserveBlocksEx and Add calls (each AddDataBlock
// that hands out a descriptor followed by exactly one FillDataBlock),
// removals and lookups; PackPage. Add calls need an open page (ERROR_INVALID_STATE).
// Items a failed PackPage left queued belong to the next page opened.
//
// Slot order in a packed page: list blocks, data blocks in ascending
// (LUN, LBA), LU-map chunks in ascending (LUN, chunk), virtual-map chunks in
// ascending chunk number. The virtual map learns the data blocks' and LU-map
// chunks' places in one WriteUpdates call, before the virtual-map chunks'
// UpdateChunkAddress calls and before any chunk's bytes are copied.
//
// Each ordered list has an index (page_packer_index.h) kept in step with it,
// so that a random key is found, or placed, without walking the list.
//
// Concurrency: the data entries are split over kDataShards shards by
// (LUN, LBA) (DataShardOf), each a sorted list with its own index, cursor
// and lock, so that writers of different LBAs do not queue behind one lock;
// every write of one LBA meets in the same shard. PackPage merges the
// shards back into one ascending run. The virtual lock guards the virtual
// list and its index; the chunk lock the two chunk lists, their indexes and
// the staging area; the pool lock the free records. A write's block and the
// chunks its map updates queue go in under different locks, so writers of
// blocks and of chunks do not queue behind each other. Order: data shards
// (ascending, when more than one), virtual, chunk, pool; all are leaf locks
// (nothing is called under them). The slot count is an atomic, taken with a
// compare-and-swap that never passes the capacity. The dereference list has
// its own lock (dereference_list.h). A deferred pack's blocks are copied
// under the body lock (after the shards, virtual and chunk, before pool).
// FillDataBlock copies without a lock, kept safe by reference counts and the
// in-flight count; the fill that brings the count to 0 sets an event.
// PackPage waits on that event for the in-flight count to reach 0, takes
// the lists out under the data and chunk locks and packs without them; the caller keeps every
// other packer operation out of PackPage (and lookups copy without a lock,
// so they must not overlap PackPage either).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/maps/dereference_list.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/page_packer_callback.h"
#include "engine/maps/page_packer_index.h"
#include "engine/platform/buffer.h"
#include "engine/platform/list.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/page_address.h"

namespace CTarnixCoreOld {

// A packer record: data entry, virtual block descriptor, or map-chunk entry.
struct PACKER_DESCRIPTOR;

class CTarnixPagePacker {
public:
    static constexpr std::uint32_t kMaxStagedListBlocks = 16;
    // A power of two. At 16, a writer among eight finds another in its
    // shard about once in three blocks (more shards only lengthen the
    // merge at the pack).
    static constexpr std::uint32_t kDataShards = 16;
    // Runs of this many LBAs share a shard, so a sequential stream keeps
    // finding its place at its shard's cursor.
    static constexpr std::uint32_t kShardRunShift = 6;
    // The shard of (lun, lba).
    static std::uint32_t DataShardOf(std::uint16_t lun, std::uint64_t lba) noexcept {
        return static_cast<std::uint32_t>(((lba >> kShardRunShift) + std::uint64_t{lun} * 7) % kDataShards);
    }
    static constexpr std::int32_t kInitialDereferenceCapacity = 1024;

    CTarnixPagePacker() noexcept;
    // Reports and frees what is still queued, then the pool and buffers.
    ~CTarnixPagePacker();
    CTarnixPagePacker(const CTarnixPagePacker&) = delete;
    CTarnixPagePacker& operator=(const CTarnixPagePacker&) = delete;

    // Geometry, buffers and a pool of 2 x C records. ERROR_INVALID_PARAMETER for a null callback,
    // a zero size, a map chunk that does not fit blocksPerMapChunk slots, or
    // a page geometry that TnDataPageGeometry refuses. blocksPerMapChunk 0
    // is taken as 1.
    DWORD Create(CTarnixPagePackerCallback* callback, std::uint32_t blockSize, std::uint32_t pageSize,
                 std::uint32_t mapChunkSize, std::uint32_t blocksPerMapChunk);

    // Opens a new page: nothing reserved, dereference list empty, and every
    // slot available but those of the items still queued (left by a failed
    // PackPage: staged list blocks, unpacked blocks, chunk entries), which
    // this page packs.
    void Initialize();

    // Moves `count` slots from available to reserved (traced when there are
    // fewer available). Always 0.
    DWORD ReserveBlocksEx(std::int32_t count);
    // Gives back unused reservations; returns the reserved count before.
    std::int32_t RemoveBlocksReserveEx(std::int32_t count);

    // Queues the block of (lun, lba) under `vlba`. *descriptor receives the
    // virtual block descriptor for FillDataBlock: the pending one of `vlba`,
    // a new one (existing false), or null (vlba 0, or existing true with
    // `vlba` not pending); null also removes a pending write of (lun, lba).
    // A failure changes nothing: ERROR_INVALID_STATE not open, ERROR_EMPTY no free slot or pool
    // empty, ERROR_NOT_ENOUGH_MEMORY no memory.
    DWORD AddDataBlock(bool existing, PACKER_DESCRIPTOR** descriptor, std::uint16_t lun, std::uint64_t lba,
                       std::uint64_t vlba);
    // Copies the 32-byte hash and the block image when given, then ends the
    // descriptor's fill. Nothing for a null descriptor. Takes no packer
    // lock; the last outstanding fill wakes a waiting PackPage.
    void FillDataBlock(PACKER_DESCRIPTOR* descriptor, const void* hash, const void* data);

    // Queues an LU-map chunk (the caller adds one chunk reference for the
    // packer after success; a chunk the entry held before is released).
    DWORD AddMapBlock(Tarnix::MAP_CHUNK* chunk, std::uint16_t lun, std::uint32_t chunkNumber, std::uint64_t chunkVlba);
    // Queues a virtual-map chunk; *address = {current page, slot 0}. The
    // previous page index is the caller's bookkeeping, not used here.
    DWORD AddVMapBlock(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber, PAGE_ADDRESS* address,
                       std::uint32_t previousPageIndex);
    // Drops a queued chunk's contents (its reference released); the entry
    // keeps its slots and is packed as zeros.
    void RemoveMapBlock(std::uint16_t lun, std::uint32_t chunkNumber);
    void RemoveVMapBlock(std::uint32_t chunkNumber);

    // Stages `count` list blocks (kind 1 snapshot list, 2 LU list) for the
    // first slots of the page; *address = {current page, first slot}. ERROR_INVALID_STATE not open
    // or more than 16 staged, ERROR_EMPTY no room, ERROR_INVALID_ADDRESS null images.
    DWORD AddSSLUListBlocks(const void* images, std::uint32_t kind, std::uint32_t count, PAGE_ADDRESS* address);

    // Lays the page out in `page` (zeroed by the caller, P bytes) and closes
    // it. *packedItems = list blocks + data blocks + chunks with content.
    // Waits first until every handed-out descriptor is filled, and finishes
    // the body of the page packed before.
    // ERROR_INVALID_STATE for a null buffer; a callback failure is returned as is (the page
    // is then half-written and the unpacked items, with the staged list
    // blocks, stay queued for the next page).
    // With `deferBody` a successful pack leaves the data blocks' and the
    // chunks' bytes out of the page (descriptors and all else are in it):
    // CopyHeldChunks must follow before writers run again, and FinishPageBody
    // copies the rest; it must have run before the page is read or written.
    DWORD PackPage(std::uint8_t* page, std::uint32_t pageIndex, std::uint64_t timestamp, std::uint32_t* packedItems,
                   bool deferBody = false);
    // Copies the data blocks a deferred pack left out into its page and gives
    // their records back to the pool. With `wait` false it returns at once
    // when another thread is copying them. Any thread; never under the pool
    // lock.
    void FinishPageBody(bool wait);
    // A deferred pack's blocks are not all in its page yet.
    bool PageBodyPending() const noexcept { return m_BodyCount.load(std::memory_order_acquire) != 0; }
    // A deferred pack leaves the chunks out as well. Once the maps have
    // dropped the chunks they flushed (so none of them changes any more),
    // this copies the chunks someone else still holds, which may change
    // once writers run; the others wait for FinishPageBody. The caller keeps
    // writers out, as for PackPage.
    void CopyHeldChunks();

    bool HasPendingItems();

    // Copies a pending block (B bytes) or its hash; ERROR_EMPTY when not pending.
    DWORD GetDataBlock(void* buffer, std::uint64_t vlba);
    DWORD GetDataBlock(void* buffer, std::uint16_t lun, std::uint64_t lba);
    DWORD GetDataHash(void* hash, std::uint64_t vlba);

    // Adds `count` to the page's deferred reference change; page 0 ignored.
    DWORD AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count);

    // For the core: slot accounting (TryReserveEx works on these inline) and
    // the dereference list it copies before PackPage.
    std::atomic<std::int32_t>& AvailableBlocks() noexcept { return m_AvailableBlocks; }
    std::atomic<std::int32_t>& ReservedBlocks() noexcept { return m_ReservedBlocks; }
    std::int32_t Capacity() const noexcept { return m_Capacity; }
    std::uint16_t FirstBlockOffset() const noexcept { return m_FirstBlockOffset; }
    bool IsInitialized() const noexcept { return m_Initialized; }
    // The pages packed with at least one slot taken and the slots they took,
    // since Create: how full the data pages go out.
    struct PackedFill {
        std::uint64_t Pages = 0;
        std::uint64_t Slots = 0;
    };
    PackedFill PackedFillSoFar() const noexcept {
        return {m_PackedPages.load(std::memory_order_relaxed), m_PackedSlots.load(std::memory_order_relaxed)};
    }
    const DEREFERENCE_ENTRY* DereferenceEntries() const noexcept { return m_Dereferences.Entries(); }
    std::int32_t DereferenceCount() const noexcept { return m_Dereferences.Count(); }

private:
    struct PackedLists;
    // One shard of the data entries (see Concurrency above).
    struct alignas(64) DataShard {
        DataShard() noexcept;
        CTarnixCritical Lock;
        TN_LIST_ENTRY List;      // data entries, ascending (LUN, LBA)
        TN_LIST_ENTRY* Cursor;   // the entry last inserted or replaced, or the head
        CTarnixPackerIndex Index;
    };
    // A data block, or a chunk only the packer still holds, that a deferred
    // pack left for FinishPageBody; Target null once copied.
    struct BodyCopy {
        std::uint8_t* Target;
        const std::uint8_t* Source;  // a block image, or null for a chunk
        Tarnix::MAP_CHUNK* Chunk;    // the packer's reference, dropped once copied
    };
    // A chunk entry's slots, filled after every map update of the pack.
    struct PackedCopy {
        std::uint8_t* Target;      // its first slot in the page
        Tarnix::MAP_CHUNK* Chunk;  // the entry's reference, released once copied; null: removed, zeros
    };
    enum class LeftoverKind { kData, kVirtual, kMap, kVMap };

    // True when `count` more slots fit the open page; traced by the caller.
    bool HasRoom(std::uint32_t count) const noexcept;
    // Takes `count` slots of the page and of the callers' reservation; false
    // (nothing taken) when the page has not that many left.
    bool TakeSlots(std::uint32_t count) noexcept;
    void GiveBackSlots(std::uint32_t count) noexcept;
    // The slots the queued items take in the next page; under the data and chunk locks.
    std::uint32_t QueuedSlots();

    DWORD FillPool();
    void FreePool() noexcept;
    PACKER_DESCRIPTOR* GetDescriptorFromPool();
    void ReturnDescriptorToPool(PACKER_DESCRIPTOR* record);
    DWORD NewDataEntry(bool existing, PACKER_DESCRIPTOR** out);
    // The pending descriptor of `vlba`, or null and *after = the link a new
    // one goes after.
    PACKER_DESCRIPTOR* FindVirtualDescriptor(std::uint64_t vlba, TN_LIST_ENTRY** after);
    PACKER_DESCRIPTOR* GetDataBlockByVLBA(std::uint64_t vlba);
    // Copies a pending block's image or hash (traced as `name`).
    DWORD CopyPending(const char* name, void* out, std::uint64_t vlba, bool hashOnly);
    class SpareRecords;
    // The open-page and room checks, then QueueChunk, under the chunk lock;
    // *poolEmpty marks the failure that writes no leave line.
    DWORD AddChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun, std::uint32_t chunkNumber,
                   std::uint64_t chunkVlba, PAGE_ADDRESS* address, bool* poolEmpty);
    // A new entry takes its record from `spares`.
    Tarnix::MAP_CHUNK* QueueChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun,
                                  std::uint32_t chunkNumber, std::uint64_t chunkVlba, SpareRecords& spares,
                                  DWORD* error);
    Tarnix::MAP_CHUNK* DropChunk(TN_LIST_ENTRY* list, std::uint16_t lun, std::uint32_t chunkNumber, bool* found);
    CTarnixPackerIndex& ChunkIndexOf(const TN_LIST_ENTRY* list) noexcept {
        return list == &m_MapList ? m_MapIndex : m_VMapIndex;
    }
    // Indexes what the lists hold (after PackPage put them back).
    void RebuildIndexes() noexcept;

    DataShard& ShardFor(std::uint16_t lun, std::uint64_t lba) noexcept { return m_DataShards[DataShardOf(lun, lba)]; }
    // The records a new block may take (its entry and its descriptor), or
    // a new chunk entry, taken from the pool before any other packer lock,
    // so that the pool lock, and the wait for the last page's body when the
    // pool is empty, never hold up the others; unused ones go back at the end.
    class SpareRecords {
    public:
        static constexpr std::uint32_t kMost = 2;
        SpareRecords(CTarnixPagePacker* packer, std::uint32_t wanted);
        ~SpareRecords();
        SpareRecords(const SpareRecords&) = delete;
        SpareRecords& operator=(const SpareRecords&) = delete;
        // A record, or null when the pool had none.
        PACKER_DESCRIPTOR* Take() noexcept;

    private:
        CTarnixPagePacker* m_pPacker;
        PACKER_DESCRIPTOR* m_Records[kMost] = {};
    };
    // Under the virtual lock: the virtual descriptor AddDataBlock hands out
    // for `vlba` (see there), one fill counted in flight; a new one takes a
    // slot. ERROR_EMPTY, nothing changed, when no slot or record is left
    // (*poolEmpty for the latter, which writes no leave line).
    DWORD TakeVirtualDescriptor(bool existing, std::uint64_t vlba, SpareRecords& spares, PACKER_DESCRIPTOR** virt,
                                bool* poolEmpty);
    // Under the shard's lock: links the data entry of (lun, lba) to `virt`,
    // through `entry` (the pending one) or `newEntry`; a null `virt` takes
    // the pending entry out.
    void LinkDataEntry(DataShard& shard, TN_LIST_ENTRY* position, PACKER_DESCRIPTOR* entry,
                       PACKER_DESCRIPTOR* newEntry, PACKER_DESCRIPTOR* virt, std::uint16_t lun, std::uint64_t lba);
    // Position search in a shard's list: the entry with the key, or the one
    // after which the key belongs (the head for the front). The cursor, last
    // and first checks answer sequential streams at once; the index the rest.
    static TN_LIST_ENTRY* FindDataPosition(DataShard& shard, std::uint16_t lun, std::uint64_t lba);
    static TN_LIST_ENTRY* CheckNextDataEntry(DataShard& shard, std::uint16_t lun, std::uint64_t lba);
    static TN_LIST_ENTRY* CheckDataEntryMaxLBA(DataShard& shard, std::uint16_t lun, std::uint64_t lba);
    static TN_LIST_ENTRY* CheckDataEntryMinLBA(DataShard& shard, std::uint16_t lun, std::uint64_t lba);
    static TN_LIST_ENTRY* FindDataEntry(DataShard& shard, std::uint16_t lun, std::uint64_t lba);
    // Moves every shard's entries into `to` in ascending (LUN, LBA) order;
    // the shards end empty. Under AllListsLock.
    void MergeShardsInto(TN_LIST_ENTRY* to);
    // Gives each entry of the ascending `from` back to its shard's tail.
    void ReturnToShards(TN_LIST_ENTRY* from);
    bool AnyDataEntry() const noexcept;

    // Returns once the in-flight count is 0.
    void WaitForFills();
    // The map updates of the page's data blocks and LU-map chunks, in slot
    // order from `*slot` (left past the LU-map chunks; *mapSlot the first
    // LU-map chunk's), into m_pUpdates; marks their records Placing.
    // Returns their count.
    std::uint32_t CollectUpdates(PackedLists& lists, std::uint32_t* slot, std::uint32_t* mapSlot);
    // Pack what the map took, in the same order as CollectUpdates (*next
    // walks m_pUpdates); what it did not take stays in the list, queued.
    // *blocks counts the block copies it leaves in m_pBodyCopies.
    void PackDataBlocks(PackedLists& lists, std::uint32_t* next, std::uint32_t* packedItems, std::uint32_t* blocks);
    // The first of `count` updates the map did not take (count when it took all).
    std::uint32_t FirstUntaken(std::uint32_t count) const noexcept;
    void PackLUMapChunks(PackedLists& lists, std::uint32_t* next, std::uint32_t slot, std::uint32_t firstUntaken,
                         std::uint64_t timestamp, std::uint32_t* packedItems);
    void PackVMapChunks(PackedLists& lists, std::uint64_t timestamp, std::uint32_t* slot, std::uint32_t* packedItems);
    // A chunk entry's descriptors and queued bytes; true when it has content.
    bool PackChunkEntry(PACKER_DESCRIPTOR* entry, std::uint32_t slot, std::uint64_t timestamp);
    // Queues a chunk's bytes for CopyPackedItems; copies at once when the
    // queue is full (it holds a page's items, so only a broken count fills it).
    void QueueCopy(const PackedCopy& copy);
    // Copies the queued items into the page, then drops the chunk references.
    void CopyPackedItems() noexcept;
    // Under the body lock: copies the published blocks, recycles their records.
    void CopyPageBody() noexcept;
    // Copies a body entry and drops its chunk reference; Target null after.
    void CopyBodyEntry(BodyCopy& copy) const noexcept;
    // Copies a body entry's bytes (a block, or a chunk and its zeros) only.
    void CopyBodyBytes(const BodyCopy& copy) const noexcept;
    void CopyOne(const PackedCopy& copy) const noexcept;
    // Recycles the packed virtual descriptors, or moves them to `keep` when
    // their blocks are still to be copied.
    void ReleaseVirtualDescriptors(PackedLists& lists, TN_LIST_ENTRY* keep);
    void ReportLeftovers(TN_LIST_ENTRY* list, LeftoverKind kind);
    void CountPackedSlots(std::uint32_t slots) noexcept {
        if (slots != 0) {
            m_PackedPages.fetch_add(1, std::memory_order_relaxed);
            m_PackedSlots.fetch_add(slots, std::memory_order_relaxed);
        }
    }
    std::uint8_t* DescriptorAt(std::uint32_t slot) const noexcept;
    std::uint8_t* SlotAt(std::uint32_t slot) const noexcept;

    // Holds every shard's lock, the virtual and the chunk lock (in that
    // order), for the operations that see or move every list at once.
    class AllListsLock {
    public:
        explicit AllListsLock(CTarnixPagePacker* packer) noexcept;
        ~AllListsLock();
        AllListsLock(const AllListsLock&) = delete;
        AllListsLock& operator=(const AllListsLock&) = delete;

    private:
        CTarnixPagePacker* m_pPacker;
    };
    // Shards, then virtual, chunk and pool lock (see Concurrency above).
    DataShard m_DataShards[kDataShards];
    CTarnixCritical m_VirtualLock;
    CTarnixCritical m_ChunkLock;
    CTarnixCritical m_PoolLock;
    std::atomic<std::int32_t> m_InFlight{0};  // AddDataBlock calls whose FillDataBlock has not run
    CTarnixEvent m_Drained;                   // manual reset; set when m_InFlight drops to 0
    std::uint8_t* m_pPage = nullptr;          // only during PackPage
    CTarnixPagePackerCallback* m_pCallback = nullptr;
    CTarnixBuffer m_Staging;                  // 16 block images, then 16 descriptors
    std::uint8_t* m_pStagingDescriptors = nullptr;
    std::atomic<bool> m_Initialized{false};  // a page is open
    TN_LIST_ENTRY m_VirtualList;       // virtual block descriptors, descending VLBA
    TN_LIST_ENTRY m_MapList;           // LU-map chunk entries, ascending (LUN, chunk)
    TN_LIST_ENTRY m_VMapList;          // virtual-map chunk entries, ascending chunk
    CTarnixPackerIndex m_VirtualIndex;  // one per list, holding exactly its records
    CTarnixPackerIndex m_MapIndex;
    CTarnixPackerIndex m_VMapIndex;
    std::uint32_t m_StagedCount = 0;
    std::atomic<std::uint32_t> m_UsedSlots{0};  // slots taken in the open page (never above C)
    TN_LIST_ENTRY m_Pool;              // free records, taken from and returned to the tail
    std::uint32_t m_PageSize = 0;
    std::uint32_t m_BlockSize = 0;
    std::uint32_t m_MapChunkBytes = 0;  // B x blocks per map chunk: the slots a chunk takes
    std::uint32_t m_MapChunkSize = 0;   // bytes of a chunk's content
    std::uint32_t m_HashLength = TN_PAGE_BLOCK_HASH_SIZE;
    std::uint32_t m_BlocksPerMapChunk = 1;
    std::uint32_t m_PageIndex = 0;
    std::atomic<std::int32_t> m_ReservedBlocks{0};
    std::atomic<std::int32_t> m_AvailableBlocks{0};
    std::int32_t m_Capacity = 0;
    std::atomic<std::uint64_t> m_PackedPages{0};
    std::atomic<std::uint64_t> m_PackedSlots{0};
    std::uint16_t m_FirstBlockOffset = 0;
    CTarnixDereferenceList m_Dereferences;
    std::unique_ptr<PackedCopy[]> m_pCopies;  // only during PackPage, C entries
    // Only during PackPage, C entries each: the map updates and the map's scratch.
    std::unique_ptr<TN_PACKED_ENTRY_UPDATE[]> m_pUpdates;
    std::unique_ptr<std::uint64_t[]> m_pUpdateScratch;
    std::uint32_t m_CopyCount = 0;
    // The deferred body: PackPage fills the copies while none is published,
    // then publishes them and their records under the body lock; the body
    // lock comes after the data and chunk locks and before the pool lock.
    CTarnixCritical m_BodyLock;
    std::unique_ptr<BodyCopy[]> m_pBodyCopies;  // C entries
    std::atomic<std::uint32_t> m_BodyCount{0};  // published copies
    TN_LIST_ENTRY m_BodyRecords;                // their virtual descriptors, under the body lock
};

}  // namespace CTarnixCoreOld
