// The page packer's lifecycle and accounting: creation, teardown, opening a
// page, the block slot counters and the dereference list. Queueing is in
// page_packer_queue.cpp and page_packer_chunks.cpp, lookups in
// page_packer_lookup.cpp, the page layout in page_packer_pack.cpp, the
// record pool in page_packer_pool.cpp and the lists' indexes in
// page_packer_index.cpp.
#include "engine/maps/page_packer.h"

#include <new>

#include "engine/maps/page_packer_records.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

using namespace packer_records;

// The cursor starts at the list head; Initialize sets it back there for every shard.
CTarnixPagePacker::DataShard::DataShard() noexcept : Index(DataKeyOf) {
    TnListHeadInitialize(&List);
    Cursor = &List;
}

// Locks every data shard in array order, then the virtual lock, then the chunk lock; the
// destructor releases them in reverse. Keeping one fixed order for anyone who holds several of
// these locks stops two holders from waiting on each other.
CTarnixPagePacker::AllListsLock::AllListsLock(CTarnixPagePacker* packer) noexcept : m_pPacker(packer) {
    for (DataShard& shard : packer->m_DataShards) {
        shard.Lock.Enter();
    }
    packer->m_VirtualLock.Enter();
    packer->m_ChunkLock.Enter();
}

CTarnixPagePacker::AllListsLock::~AllListsLock() {
    m_pPacker->m_ChunkLock.Leave();
    m_pPacker->m_VirtualLock.Leave();
    for (DataShard& shard : m_pPacker->m_DataShards) {
        shard.Lock.Leave();
    }
}

CTarnixPagePacker::CTarnixPagePacker() noexcept
    : m_VirtualIndex(VirtualKeyOf), m_MapIndex(ChunkKeyOf), m_VMapIndex(ChunkKeyOf) {
    for (TN_LIST_ENTRY* head : {&m_VirtualList, &m_MapList, &m_VMapList, &m_Pool, &m_BodyRecords}) {
        TnListHeadInitialize(head);
    }
}

// Indexes are cleared before their lists are drained. Each list's leftovers are reported, lose
// their chunk reference and go back to the pool. Unfinished body records are recycled too, so
// FreePool, which runs last, finds them all in the pool.
CTarnixPagePacker::~CTarnixPagePacker() {
    for (CTarnixPackerIndex* index : {&m_VirtualIndex, &m_MapIndex, &m_VMapIndex}) {
        index->Clear();
    }
    for (DataShard& shard : m_DataShards) {
        shard.Index.Clear();
        ReportLeftovers(&shard.List, LeftoverKind::kData);
    }
    ReportLeftovers(&m_VirtualList, LeftoverKind::kVirtual);
    ReportLeftovers(&m_MapList, LeftoverKind::kMap);
    ReportLeftovers(&m_VMapList, LeftoverKind::kVMap);
    // A body never finished: its page is gone with the log writer.
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&m_BodyRecords)) {
        Recycle(RecordOf(link), &m_Pool);
    }
    FreePool();
}

// Data and chunk leftovers are always reported, and virtual descriptors only when their reference
// count is not zero. Every record's chunk pointer is released and nulled before it is recycled.
void CTarnixPagePacker::ReportLeftovers(TN_LIST_ENTRY* list, LeftoverKind kind) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::~CTarnixPagePacker");
    while (TN_LIST_ENTRY* link = TnListHeadRemove(list)) {
        PACKER_DESCRIPTOR* record = RecordOf(link);
        const auto lun = static_cast<unsigned>(record->Lun);
        const std::int32_t count = record->ReferenceCount.load(std::memory_order_relaxed);
        switch (kind) {
            case LeftoverKind::kData:
                TN_WARNING("There is an unused data block descriptor at [0x" TN_PTR "]: LUN: %u, LBA: %llu\r\n",
                           TnPtr(record), lun, static_cast<ull>(record->Lba));
                break;
            case LeftoverKind::kVirtual:
                if (count != 0) {
                    TN_WARNING("There is an unused virtual data block descriptor at [0x" TN_PTR
                               "]: VLBA: %llu, RefCount: %d\r\n",
                               TnPtr(record), static_cast<ull>(record->Vlba), count);
                }
                break;
            case LeftoverKind::kMap:
            case LeftoverKind::kVMap:
                TN_WARNING("There is an unused %s block descriptor at [0x" TN_PTR "]: LUN: %u, Chunk: %u, VLBA: %llu\r\n",
                           kind == LeftoverKind::kMap ? "map" : "virtual map", TnPtr(record), lun,
                           record->ChunkNumber, static_cast<ull>(record->Vlba));
                break;
        }
        ReleaseChunkReference(record->Chunk);
        record->Chunk = nullptr;
        Recycle(record, &m_Pool);
    }
}

// Example: blockSize 4096 with blocksPerMapChunk 2 gives chunkBytes 8192, so mapChunkSize must be
// 1..8192 and pageSize at least 8192. A zero blocksPerMapChunk is logged and treated as 1, not
// rejected. The product is formed in 64 bits; once chunkBytes <= pageSize, the cast at the
// m_MapChunkBytes assignment is lossless.
DWORD CTarnixPagePacker::Create(CTarnixPagePackerCallback* callback, std::uint32_t blockSize, std::uint32_t pageSize,
                                std::uint32_t mapChunkSize, std::uint32_t blocksPerMapChunk) {
    TN_TRACE_METHOD_ARGS(kCreate, "0x" TN_PTR ", %u, %u", TnPtr(callback), blockSize, pageSize);
    if (callback == nullptr || blockSize == 0 || pageSize == 0) {
        TN_ERROR("Invalid parameters passed.\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (blocksPerMapChunk == 0) {
        TN_ERROR("Invalid parameter (BlocksPerMapChunk) passed. Defaulting to 1\r\n");
        blocksPerMapChunk = 1;
    }
    // A chunk is copied into its slots; it must fit them.
    const std::uint64_t chunkBytes = std::uint64_t{blockSize} * blocksPerMapChunk;
    if (mapChunkSize == 0 || mapChunkSize > chunkBytes || chunkBytes > pageSize) {
        TN_ERROR("Invalid parameters passed. Map chunk of [%u] bytes in [%u] blocks of [%u] bytes\r\n", mapChunkSize,
                 blocksPerMapChunk, blockSize);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_DATA_PAGE_GEOMETRY geometry{};
    if (TnDataPageGeometry(pageSize, blockSize, &geometry) != ERROR_SUCCESS) {
        // Slot numbers are 16 bits: slot P / B - 1 must fit.
        TN_ERROR("Invalid parameters passed. Page of [%u] bytes in blocks of [%u] bytes has no valid layout (at most "
                 "[%u] slots)\r\n",
                 pageSize, blockSize, 0x10000u);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Locks are created in a fixed order; after the first failure, no further Create is called and
    // that error is returned.
    DWORD error = m_VirtualLock.Create();
    for (DataShard& shard : m_DataShards) {
        if (error == ERROR_SUCCESS) {
            error = shard.Lock.Create();
        }
    }
    if (error == ERROR_SUCCESS) {
        error = m_ChunkLock.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_PoolLock.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_BodyLock.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_Drained.Create(true);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pCallback = callback;
    m_BlockSize = blockSize;
    m_PageSize = pageSize;
    m_BlocksPerMapChunk = blocksPerMapChunk;
    m_MapChunkBytes = static_cast<std::uint32_t>(chunkBytes);
    m_MapChunkSize = mapChunkSize;
    m_HashLength = TN_PAGE_BLOCK_HASH_SIZE;
    m_Capacity = static_cast<std::int32_t>(geometry.Capacity);
    m_FirstBlockOffset = geometry.FirstBlockOffset;

    // One element per block slot of the page, allocated without exceptions, so a null pointer
    // signals an allocation failure.
    m_pCopies.reset(new (std::nothrow) PackedCopy[geometry.Capacity]);
    m_pBodyCopies.reset(new (std::nothrow) BodyCopy[geometry.Capacity]);
    m_pUpdates.reset(new (std::nothrow) TN_PACKED_ENTRY_UPDATE[geometry.Capacity]);
    m_pUpdateScratch.reset(new (std::nothrow) std::uint64_t[geometry.Capacity]);
    if (!m_pCopies || !m_pBodyCopies || !m_pUpdates || !m_pUpdateScratch) {
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    error = m_Dereferences.Create(kInitialDereferenceCapacity);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The staging buffer holds kMaxStagedListBlocks blocks followed by one descriptor per block;
    // m_pStagingDescriptors points just past the block area.
    error = m_Staging.Allocate(kMaxStagedListBlocks * (blockSize + TN_PAGE_BLOCK_DESCRIPTOR_SIZE), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pStagingDescriptors = m_Staging.Bytes() + kMaxStagedListBlocks * blockSize;
    TN_RETURN(FillPool());
}

void CTarnixPagePacker::Initialize() {
    // All list locks are held so that the queued-slot count and the counters derived from it
    // describe one consistent state.
    const AllListsLock guard(this);
    // What a failed PackPage left queued goes into this page: its slots are
    // taken before anything new is admitted.
    m_UsedSlots.store(QueuedSlots());
    m_PageIndex = TnPageIndexCurrent;
    m_pPage = nullptr;
    m_ReservedBlocks.store(0);
    // Example: capacity 7 with 2 slots held by leftovers leaves 5 available and none reserved.
    m_AvailableBlocks.store(m_Capacity - static_cast<std::int32_t>(m_UsedSlots.load()));
    m_InFlight.store(0);
    for (DataShard& shard : m_DataShards) {
        shard.Cursor = &shard.List;
    }
    m_Dereferences.Clear();
    m_Initialized = true;
}

// Runs with all list locks held, as Initialize calls it. Example: 1 staged block, 2 unpacked
// virtual descriptors and one map chunk of 2 blocks give 1 + 2 + 2 = 5 slots.
std::uint32_t CTarnixPagePacker::QueuedSlots() {
    // Staged list blocks stay staged until a page packs them (their address
    // was handed out already).
    std::uint32_t slots = m_StagedCount;
    for (TN_LIST_ENTRY* link = m_VirtualList.Next; link != &m_VirtualList; link = link->Next) {
        // A descriptor packed into the failed page takes no slot again; one
        // no entry references any more still holds the slot it took.
        if (!RecordOf(link)->Packed) {
            ++slots;
        }
    }
    for (TN_LIST_ENTRY* list : {&m_MapList, &m_VMapList}) {
        for (TN_LIST_ENTRY* link = list->Next; link != list; link = link->Next) {
            slots += m_BlocksPerMapChunk;  // a removed chunk keeps its slots
        }
    }
    return slots;
}

// A count above the available number is only logged; both counters still move, so
// m_AvailableBlocks can go below zero, and the result is always success.
DWORD CTarnixPagePacker::ReserveBlocksEx(std::int32_t count) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::ReserveBlocksEx");
    const std::int32_t available = m_AvailableBlocks.load();
    if (count > available) {
        TN_ERROR("Logical error. Count [%d] > m_AvailableBlocks [%d] \r\n", count, available);
    }
    m_ReservedBlocks.fetch_add(count);
    m_AvailableBlocks.fetch_sub(count);
    return ERROR_SUCCESS;
}

// Returns the reserved count as it was before the subtraction; an excess count is logged but still
// applied.
std::int32_t CTarnixPagePacker::RemoveBlocksReserveEx(std::int32_t count) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::RemoveBlocksReserveEx");
    const std::int32_t reserved = m_ReservedBlocks.load();
    if (count > reserved) {
        TN_ERROR("Logical error. Count [%d] > m_ReservedBlocks [%d] \r\n", count, reserved);
    }
    const std::int32_t before = m_ReservedBlocks.fetch_sub(count);
    m_AvailableBlocks.fetch_add(count);
    return before;
}

// Example: available 3 and reserved 2 give free 5, enough for count 2, but with 6 slots used and
// capacity 7 the page test fails (6 + 2 > 7). Sums are widened to 64 bits so they cannot wrap.
bool CTarnixPagePacker::HasRoom(std::uint32_t count) const noexcept {
    // The counters say what the callers reserved; the used-slot count, kept
    // under the lock, guarantees the page itself never overflows.
    const std::int64_t free = std::int64_t{m_AvailableBlocks.load()} + m_ReservedBlocks.load();
    return free >= count && m_UsedSlots.load() + std::uint64_t{count} <= static_cast<std::uint32_t>(m_Capacity);
}

// On failure, compare_exchange_weak reloads `used`, so the capacity test reruns against the
// current value. A successful take moves count from reserved to used; GiveBackSlots undoes exactly
// this.
bool CTarnixPagePacker::TakeSlots(std::uint32_t count) noexcept {
    std::uint32_t used = m_UsedSlots.load();
    do {
        if (used + std::uint64_t{count} > static_cast<std::uint32_t>(m_Capacity)) {
            return false;
        }
    } while (!m_UsedSlots.compare_exchange_weak(used, used + count));
    m_ReservedBlocks.fetch_sub(static_cast<std::int32_t>(count));
    return true;
}

void CTarnixPagePacker::GiveBackSlots(std::uint32_t count) noexcept {
    m_UsedSlots.fetch_sub(count);
    m_ReservedBlocks.fetch_add(static_cast<std::int32_t>(count));
}

// The answer holds only while the guard is in place; the lists can change once it is released.
bool CTarnixPagePacker::HasPendingItems() {
    const AllListsLock guard(this);
    return AnyDataEntry() || !TnListHeadIsEmpty(&m_VirtualList) || !TnListHeadIsEmpty(&m_MapList) ||
           !TnListHeadIsEmpty(&m_VMapList);
}

bool CTarnixPagePacker::AnyDataEntry() const noexcept {
    for (const DataShard& shard : m_DataShards) {
        if (!TnListHeadIsEmpty(&shard.List)) {
            return true;
        }
    }
    return false;
}

// Page index 0 is skipped with a warning and reported as success; other counts go into
// m_Dereferences, which Initialize clears.
DWORD CTarnixPagePacker::AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::AddToDereferenceList", "%u, %u", pageIndex,
                           static_cast<unsigned>(count));
    if (pageIndex == 0) {
        TN_WARNING("PageIndex is 0\r\n");
        TN_RETURN_OK(ERROR_SUCCESS);
    }
    const DWORD error = m_Dereferences.Add(pageIndex, count);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
