// PackPage: lays the open page out (list blocks, data blocks, LU-map chunks,
// virtual-map chunks) and reports every item's address to the virtual map.
// Every writer and reader waits while a page is packed, so the pass is kept
// short: the map updates and descriptors come first (the updates in one
// call, which the virtual map groups by chunk so that each chunk's lock is
// taken once a page, not once a block), then the chunks' bytes
// are copied in one run, and only then are the chunk references dropped
// (atomic operations between the copies would each wait for the copies'
// stores to drain). A deferred pack leaves the bytes for FinishPageBody to
// copy once the writers run again: the data blocks, which no writer changes,
// and the chunks the maps dropped at the switch, which none reaches any more.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/maps/page_packer.h"
#include "engine/maps/page_packer_records.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

using namespace packer_records;

namespace {

// Moves every entry of `from` to the tail of `to`; `from` ends empty.
void SpliceTail(TN_LIST_ENTRY* to, TN_LIST_ENTRY* from) noexcept {
    if (TnListHeadIsEmpty(from)) {
        return;
    }
    TN_LIST_ENTRY* first = from->Next;
    TN_LIST_ENTRY* last = from->Prev;
    first->Prev = to->Prev;
    to->Prev->Next = first;
    last->Next = to;
    to->Prev = last;
    TnListHeadInitialize(from);
}

}  // namespace

struct CTarnixPagePacker::PackedLists {
    TN_LIST_ENTRY Data;
    TN_LIST_ENTRY Virtual;
    TN_LIST_ENTRY Map;
    TN_LIST_ENTRY VMap;
    TN_LIST_ENTRY Done;  // records to give back to the pool

    PackedLists() noexcept {
        for (TN_LIST_ENTRY* head : {&Data, &Virtual, &Map, &VMap, &Done}) {
            TnListHeadInitialize(head);
        }
    }
};

std::uint8_t* CTarnixPagePacker::DescriptorAt(std::uint32_t slot) const noexcept {
    return m_pPage + TN_DATA_PAGE_DESCRIPTORS_OFFSET + std::size_t{slot - m_FirstBlockOffset} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
}

std::uint8_t* CTarnixPagePacker::SlotAt(std::uint32_t slot) const noexcept {
    return m_pPage + std::size_t{slot} * m_BlockSize;
}

DWORD CTarnixPagePacker::PackPage(std::uint8_t* page, std::uint32_t pageIndex, std::uint64_t timestamp,
                                  std::uint32_t* packedItems, bool deferBody) {
    TN_TRACE_FAILURES_ARGS(kPackPage, "0x" TN_PTR ", %u, _", TnPtr(page), pageIndex);
    if (m_ReservedBlocks.load() != 0) {
        TN_ERROR("Logical error. m_ReservedBlocks [%d] is not 0\r\n", m_ReservedBlocks.load());
    }
    if (page == nullptr || m_PageSize == 0) {
        TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Every handed-out descriptor must be filled before it is read, and the
    // body copies of the page before are done (one body is pending at most).
    WaitForFills();
    FinishPageBody(true);
    PackedLists lists;
    std::uint32_t staged = 0;
    {
        // Take the page's items out; the rest runs without the locks, so the
        // virtual map's callbacks never run under them.
        const AllListsLock guard(this);
        m_pPage = page;
        m_PageIndex = pageIndex;
        MergeShardsInto(&lists.Data);
        SpliceTail(&lists.Virtual, &m_VirtualList);
        SpliceTail(&lists.Map, &m_MapList);
        SpliceTail(&lists.VMap, &m_VMapList);
        // The lists are empty now and so are their indexes: whatever runs
        // into the packer meanwhile finds nothing, as it finds in the lists.
        for (CTarnixPackerIndex* index : {&m_VirtualIndex, &m_MapIndex, &m_VMapIndex}) {
            index->Clear();
        }
        m_Initialized = false;
        staged = m_StagedCount;
    }
    std::uint32_t slot = m_FirstBlockOffset;
    std::memcpy(SlotAt(slot), m_Staging.Bytes(), std::size_t{staged} * m_BlockSize);
    std::memcpy(DescriptorAt(slot), m_pStagingDescriptors, std::size_t{staged} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    slot += staged;
    std::uint32_t items = staged;

    m_CopyCount = 0;
    std::uint32_t bodyEntries = 0;
    std::uint32_t mapSlot = 0;
    const std::uint32_t updates = CollectUpdates(lists, &slot, &mapSlot);
    DWORD error = updates != 0 ? m_pCallback->WriteUpdates(m_pUpdates.get(), m_pUpdateScratch.get(), updates, pageIndex)
                               : ERROR_SUCCESS;
    // A page packed whole gives its virtual descriptors back: not one of
    // them may stay queued with the entries that hold it.
    if (error == ERROR_SUCCESS && !std::all_of(m_pUpdates.get(), m_pUpdates.get() + updates,
                                               [](const TN_PACKED_ENTRY_UPDATE& u) { return u.Taken; })) {
        TN_ERROR("Logical error. The map took not every update of page [%u]\r\n", pageIndex);
        error = ERROR_INVALID_STATE;
    }
    // Whatever the map took lives in this page now, also after a failure.
    std::uint32_t next = 0;
    PackDataBlocks(lists, &next, &items, &bodyEntries);
    PackLUMapChunks(lists, &next, mapSlot, FirstUntaken(updates), timestamp, &items);
    if (error == ERROR_SUCCESS) {
        PackVMapChunks(lists, timestamp, &slot, &items);
    }
    const bool deferred = deferBody && error == ERROR_SUCCESS && bodyEntries + m_CopyCount != 0;
    if (deferred) {
        // A removed chunk's zeros go in now; the chunks join the blocks.
        for (std::uint32_t i = 0; i < m_CopyCount; ++i) {
            if (m_pCopies[i].Chunk == nullptr) {
                CopyOne(m_pCopies[i]);
            } else {
                m_pBodyCopies[bodyEntries++] = {m_pCopies[i].Target, nullptr, m_pCopies[i].Chunk};
            }
        }
        m_CopyCount = 0;
    } else {
        // Also after a failure: what was packed so far is in the page as before.
        CopyPackedItems();
        for (std::uint32_t i = 0; i < bodyEntries; ++i) {
            CopyBodyBytes(m_pBodyCopies[i]);
        }
    }
    TN_LIST_ENTRY bodyRecords;
    TnListHeadInitialize(&bodyRecords);
    if (error == ERROR_SUCCESS) {
        ReleaseVirtualDescriptors(lists, deferred ? &bodyRecords : nullptr);
        TnStoreLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET, slot - m_FirstBlockOffset);
        CountPackedSlots(slot - m_FirstBlockOffset);
    }
    if (deferred) {
        CTarnixCriticalLock body(&m_BodyLock);
        SpliceTail(&m_BodyRecords, &bodyRecords);
        m_BodyCount.store(bodyEntries, std::memory_order_release);
    }
    {
        const AllListsLock guard(this);
        // After a failure the unpacked items stay queued as they were.
        ReturnToShards(&lists.Data);
        SpliceTail(&m_VirtualList, &lists.Virtual);
        SpliceTail(&m_MapList, &lists.Map);
        SpliceTail(&m_VMapList, &lists.VMap);
        {
            CTarnixCriticalLock pool(&m_PoolLock);
            SpliceTail(&m_Pool, &lists.Done);
        }
        RebuildIndexes();
        m_pPage = nullptr;
        m_PageIndex = 0;
        if (error == ERROR_SUCCESS) {
            m_StagedCount = 0;  // else they go into the next page, at the slots handed out
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (packedItems != nullptr) {
        *packedItems = items;
    }
    return ERROR_SUCCESS;
}

void CTarnixPagePacker::MergeShardsInto(TN_LIST_ENTRY* to) {
    // Each shard is sorted. Every writer waits while this runs, so the next
    // entry comes from a heap of the non-empty shards by their first entry
    // (a few compares an entry, not one per shard), and a shard gives its
    // entries in a row while they stay below the heap's top.
    std::array<DataShard*, kDataShards> heap{};
    std::size_t count = 0;
    for (DataShard& shard : m_DataShards) {
        if (!TnListHeadIsEmpty(&shard.List)) {
            heap[count++] = &shard;
        }
    }
    const auto firstKeyAbove = [](const DataShard* a, const DataShard* b) {
        const PACKER_DESCRIPTOR* first = RecordOf(b->List.Next);
        return CompareDataKey(RecordOf(a->List.Next), first->Lun, first->Lba) > 0;
    };
    std::make_heap(heap.begin(), heap.begin() + count, firstKeyAbove);
    while (count != 0) {
        std::pop_heap(heap.begin(), heap.begin() + count, firstKeyAbove);
        DataShard* smallest = heap[count - 1];
        const DataShard* next = count > 1 ? heap[0] : nullptr;
        do {
            TnListHeadInsertTail(to, TnListHeadRemove(&smallest->List));
        } while (!TnListHeadIsEmpty(&smallest->List) && (next == nullptr || !firstKeyAbove(smallest, next)));
        if (TnListHeadIsEmpty(&smallest->List)) {
            --count;
        } else {
            std::push_heap(heap.begin(), heap.begin() + count, firstKeyAbove);
        }
    }
    for (DataShard& shard : m_DataShards) {
        shard.Index.Clear();
        shard.Cursor = &shard.List;
    }
}

void CTarnixPagePacker::ReturnToShards(TN_LIST_ENTRY* from) {
    // Ascending in, so each shard's tail stays ascending.
    while (TN_LIST_ENTRY* link = TnListHeadRemove(from)) {
        const PACKER_DESCRIPTOR* entry = RecordOf(link);
        TnListHeadInsertTail(&ShardFor(entry->Lun, entry->Lba).List, link);
    }
}

void CTarnixPagePacker::RebuildIndexes() noexcept {
    // Still sorted: packing only takes entries out of each list.
    for (DataShard& shard : m_DataShards) {
        shard.Index.Rebuild(&shard.List);
    }
    m_VirtualIndex.Rebuild(&m_VirtualList);
    m_MapIndex.Rebuild(&m_MapList);
    m_VMapIndex.Rebuild(&m_VMapList);
}

void CTarnixPagePacker::WaitForFills() {
    while (m_InFlight.load(std::memory_order_acquire) != 0) {
        // Reset before the check: the fill that brings the count to 0 sets
        // the event after its decrement, so either the check sees 0 or the
        // event is set after this reset.
        m_Drained.ReSet();
        if (m_InFlight.load(std::memory_order_acquire) == 0) {
            return;
        }
        m_Drained.Wait();
    }
}

std::uint32_t CTarnixPagePacker::CollectUpdates(PackedLists& lists, std::uint32_t* slot, std::uint32_t* mapSlot) {
    // The same walk as the packing after it, without its traces: a record
    // the packing drops or reports takes no slot here either.
    const auto capacity = static_cast<std::uint32_t>(m_Capacity);
    std::uint32_t count = 0;
    for (TN_LIST_ENTRY* link = lists.Data.Next; link != &lists.Data && count < capacity; link = link->Next) {
        const PACKER_DESCRIPTOR* entry = RecordOf(link);
        PACKER_DESCRIPTOR* virt = entry->Context == entry ? entry->Virtual : nullptr;
        // A block two entries share, or one a failed pack placed, takes one slot.
        if (virt != nullptr && virt->Data != nullptr && !virt->Packed && !virt->Placing) {
            virt->Placing = true;
            m_pUpdates[count++] = {virt->Vlba, static_cast<std::uint16_t>((*slot)++), false};
        }
    }
    *mapSlot = *slot;
    for (TN_LIST_ENTRY* link = lists.Map.Next; link != &lists.Map && count < capacity; link = link->Next) {
        PACKER_DESCRIPTOR* entry = RecordOf(link);
        if (entry->Context != entry) {
            continue;
        }
        entry->Placing = true;
        if (entry->Vlba != 0) {
            m_pUpdates[count++] = {entry->Vlba, static_cast<std::uint16_t>(*slot), false};
        }
        *slot += m_BlocksPerMapChunk;
    }
    return count;
}

void CTarnixPagePacker::PackDataBlocks(PackedLists& lists, std::uint32_t* next, std::uint32_t* packedItems,
                                       std::uint32_t* blocks) {
    TN_TRACE_NAME(kPackPage);
    TN_LIST_ENTRY* following = nullptr;
    for (TN_LIST_ENTRY* link = lists.Data.Next; link != &lists.Data; link = following) {
        following = link->Next;
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            TnListEntryRemove(link);
            continue;
        }
        PACKER_DESCRIPTOR* virt = entry->Virtual;
        if (virt == nullptr || virt->Data == nullptr) {
            TN_ERROR("Logical error. Buffer in data block descriptor at [0x" TN_PTR "] (VirtualDescriptor at [0x" TN_PTR
                     "]) is NULL\r\n",
                     TnPtr(entry), TnPtr(virt));
            TnListEntryRemove(link);
            Recycle(entry, &lists.Done);
            continue;
        }
        if (virt->Placing) {
            const TN_PACKED_ENTRY_UPDATE& update = m_pUpdates[(*next)++];
            virt->Placing = false;
            if (update.Taken) {
                TnWriteDataBlockDescriptor(DescriptorAt(update.Slot), virt->Vlba, virt->Hash);
                // The block's bytes follow the map updates (FinishPageBody).
                m_pBodyCopies[(*blocks)++] = {SlotAt(update.Slot), virt->Data, nullptr};
                virt->Packed = true;
                ++*packedItems;
            }
        }
        if (!virt->Packed) {
            continue;  // the map did not take it: it waits for the next page
        }
        // No fill or lookup runs during a pack: a plain decrement, not a locked one.
        virt->ReferenceCount.store(virt->ReferenceCount.load(std::memory_order_relaxed) - 1,
                                   std::memory_order_relaxed);
        TnListEntryRemove(link);
        Recycle(entry, &lists.Done);
    }
}

bool CTarnixPagePacker::PackChunkEntry(PACKER_DESCRIPTOR* entry, std::uint32_t slot, std::uint64_t timestamp) {
    TnWriteMapChunkDescriptor(DescriptorAt(slot), entry->Lun, entry->ChunkNumber, entry->Vlba, timestamp);
    for (std::uint32_t i = 1; i < m_BlocksPerMapChunk; ++i) {
        TnWriteMarkerDescriptor(DescriptorAt(slot + i), TN_PAGE_MARKER_CHUNK_CONTINUATION);
    }
    QueueCopy({SlotAt(slot), entry->Chunk});
    if (entry->Chunk == nullptr) {
        return false;
    }
    entry->Chunk = nullptr;  // the queued copy drops the reference
    return true;
}

void CTarnixPagePacker::QueueCopy(const PackedCopy& copy) {
    if (m_CopyCount < static_cast<std::uint32_t>(m_Capacity)) {
        m_pCopies[m_CopyCount++] = copy;
        return;
    }
    CopyOne(copy);
    ReleaseChunkReference(copy.Chunk);
}

void CTarnixPagePacker::CopyOne(const PackedCopy& copy) const noexcept {
    // A chunk holds the chunk size; the rest of its slots, or all of them
    // for a removed chunk, are zeros.
    std::uint32_t copied = 0;
    if (copy.Chunk != nullptr) {
        std::memcpy(copy.Target, copy.Chunk->Data(), m_MapChunkSize);
        copied = m_MapChunkSize;
    }
    std::memset(copy.Target + copied, 0, m_MapChunkBytes - copied);
}

void CTarnixPagePacker::CopyPackedItems() noexcept {
    TN_TRACE_NAME(kPackPage);
    const std::uint32_t count = m_CopyCount;
    for (std::uint32_t i = 0; i < count; ++i) {
        CopyOne(m_pCopies[i]);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        ReleaseChunkReference(m_pCopies[i].Chunk);
    }
    m_CopyCount = 0;
}

void CTarnixPagePacker::FinishPageBody(bool wait) {
    if (!PageBodyPending()) {
        return;
    }
    if (wait) {
        m_BodyLock.Enter();
    } else if (!m_BodyLock.TryEnter()) {
        return;  // another thread copies them
    }
    CopyPageBody();
    m_BodyLock.Leave();
}

void CTarnixPagePacker::CopyBodyBytes(const BodyCopy& copy) const noexcept {
    if (copy.Chunk == nullptr) {
        std::memcpy(copy.Target, copy.Source, m_BlockSize);
    } else {
        CopyOne({copy.Target, copy.Chunk});
    }
}

void CTarnixPagePacker::CopyBodyEntry(BodyCopy& copy) const noexcept {
    if (copy.Target == nullptr) {
        return;
    }
    CopyBodyBytes(copy);
    if (copy.Chunk != nullptr) {
        ReleaseChunkReference(copy.Chunk);
        copy.Chunk = nullptr;
    }
    copy.Target = nullptr;
}

void CTarnixPagePacker::CopyHeldChunks() {
    TN_TRACE_NAME(kPackPage);
    CTarnixCriticalLock body(&m_BodyLock);
    const std::uint32_t count = m_BodyCount.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i) {
        BodyCopy& copy = m_pBodyCopies[i];
        // A chunk with no owning pool is never freed: someone else keeps it.
        // A sealed one, which a map's storage holds, changes no more.
        if (copy.Chunk != nullptr &&
            (copy.Chunk->Owner == nullptr || (copy.Chunk->ReferenceCount.load(std::memory_order_acquire) > 1 &&
                                              !copy.Chunk->Sealed.load(std::memory_order_acquire)))) {
            CopyBodyEntry(copy);
        }
    }
}

void CTarnixPagePacker::CopyPageBody() noexcept {
    TN_TRACE_NAME(kPackPage);
    const std::uint32_t count = m_BodyCount.load(std::memory_order_acquire);
    if (count == 0) {
        return;  // copied while this thread waited
    }
    // The copies first, then the chunk references, as in the pack itself.
    for (std::uint32_t i = 0; i < count; ++i) {
        const BodyCopy& copy = m_pBodyCopies[i];
        if (copy.Target != nullptr) {  // null: a held chunk, copied at the switch
            CopyBodyBytes(copy);
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (m_pBodyCopies[i].Target != nullptr && m_pBodyCopies[i].Chunk != nullptr) {
            ReleaseChunkReference(m_pBodyCopies[i].Chunk);
        }
        m_pBodyCopies[i] = {};
    }
    {
        CTarnixCriticalLock pool(&m_PoolLock);
        while (TN_LIST_ENTRY* link = TnListHeadRemove(&m_BodyRecords)) {
            Recycle(RecordOf(link), &m_Pool);
        }
    }
    m_BodyCount.store(0, std::memory_order_release);
}

std::uint32_t CTarnixPagePacker::FirstUntaken(std::uint32_t count) const noexcept {
    std::uint32_t first = 0;
    while (first < count && m_pUpdates[first].Taken) {
        ++first;
    }
    return first;
}

void CTarnixPagePacker::PackLUMapChunks(PackedLists& lists, std::uint32_t* next, std::uint32_t slot,
                                        std::uint32_t firstUntaken, std::uint64_t timestamp,
                                        std::uint32_t* packedItems) {
    TN_TRACE_NAME(kPackPage);
    TN_LIST_ENTRY* following = nullptr;
    for (TN_LIST_ENTRY* link = lists.Map.Next; link != &lists.Map; link = following) {
        following = link->Next;
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            TnListEntryRemove(link);
            continue;
        }
        const std::uint32_t chunkSlot = slot;
        slot += m_BlocksPerMapChunk;
        // Not placed (past a broken count) or not taken: it waits for the
        // next page, and so does a removed chunk behind an update not taken.
        const bool taken =
            entry->Placing && (entry->Vlba != 0 ? m_pUpdates[(*next)++].Taken : *next <= firstUntaken);
        entry->Placing = false;
        if (!taken) {
            continue;
        }
        if (PackChunkEntry(entry, chunkSlot, timestamp)) {
            ++*packedItems;
        }
        TnListEntryRemove(link);
        Recycle(entry, &lists.Done);
    }
}

void CTarnixPagePacker::PackVMapChunks(PackedLists& lists, std::uint64_t timestamp, std::uint32_t* slot,
                                       std::uint32_t* packedItems) {
    TN_TRACE_NAME(kPackPage);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&lists.VMap)) {
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        const auto chunkSlot = static_cast<std::uint16_t>(*slot);
        if (PackChunkEntry(entry, *slot, timestamp)) {
            ++*packedItems;
            const DWORD error = m_pCallback->UpdateChunkAddress(entry->ChunkNumber, m_PageIndex, chunkSlot);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("UpdateChunkAddress(%u, %u, %u) failed with %u\r\n", entry->ChunkNumber, m_PageIndex,
                         static_cast<unsigned>(chunkSlot), error);
            }
        }
        *slot += m_BlocksPerMapChunk;
        Recycle(entry, &lists.Done);
    }
}

void CTarnixPagePacker::ReleaseVirtualDescriptors(PackedLists& lists, TN_LIST_ENTRY* keep) {
    TN_TRACE_NAME(kPackPage);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&lists.Virtual)) {
        PACKER_DESCRIPTOR* virt = RecordOf(link);
        const std::int32_t count = virt->ReferenceCount.load(std::memory_order_relaxed);
        if (count != 0) {
            TN_ERROR("Logical error. There is an unused virtual data block descriptor at [0x" TN_PTR
                     "]: VLBA: %llu, RefCount: %d\r\n",
                     TnPtr(virt), static_cast<ull>(virt->Vlba), count);
        }
        if (keep != nullptr) {
            TnListHeadInsertTail(keep, link);  // its block is still to be copied
        } else {
            Recycle(virt, &lists.Done);
        }
    }
}

}  // namespace CTarnixCoreOld
