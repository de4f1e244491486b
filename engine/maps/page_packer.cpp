#include "engine/maps/page_packer.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "engine/platform/byte_order.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

struct PACKER_DESCRIPTOR {
    TN_LIST_ENTRY Link;          // first member: a link's address is the record's
    PACKER_DESCRIPTOR* Context;  // the record itself; every list walk checks it
    std::uint16_t Lun;           // data entry, LU-map chunk (0xFFFF: virtual-map chunk)
    std::uint32_t ChunkNumber;   // chunk entries
    std::uint64_t Lba;           // data entry
    std::uint64_t Vlba;          // virtual descriptor: the VLBA; LU-map chunk: the chunk VLBA
    PACKER_DESCRIPTOR* Virtual;  // data entry: its virtual block descriptor
    std::atomic<std::int32_t> ReferenceCount;  // virtual descriptor: entries + outstanding fills
    std::uint8_t Hash[TN_PAGE_BLOCK_HASH_SIZE];
    bool Packed;                 // virtual descriptor already written into the page
    Tarnix::MAP_CHUNK* Chunk;    // chunk entries: one reference held, or null when removed
    std::uint8_t* Data;          // pool records own a block buffer; a record without one is freed
};

namespace {

using ull = unsigned long long;

constexpr const char* kCreate = "CTarnixCoreOld::CTarnixPagePacker::Create";
constexpr const char* kAddDataBlock = "CTarnixCoreOld::CTarnixPagePacker::AddDataBlock";
constexpr const char* kAddMapBlock = "CTarnixCoreOld::CTarnixPagePacker::AddMapBlock";
constexpr const char* kAddVMapBlock = "CTarnixCoreOld::CTarnixPagePacker::AddVMapBlock";
constexpr const char* kPackPage = "CTarnixCoreOld::CTarnixPagePacker::PackPage";
constexpr const char* kWalk = "CTarnixCoreOld::CTarnixPagePacker::CheckEntry";

PACKER_DESCRIPTOR* RecordOf(TN_LIST_ENTRY* link) noexcept { return reinterpret_cast<PACKER_DESCRIPTOR*>(link); }

// The record of a listed link, or null (traced) when its context is broken.
PACKER_DESCRIPTOR* EntryOf(TN_LIST_ENTRY* link) noexcept {
    PACKER_DESCRIPTOR* record = RecordOf(link);
    if (record->Context != record) {
        TN_TRACE_NAME(kWalk);
        TN_ERROR("pContext in pEntry at [0x" TN_PTR "] is NULL\r\n", TnPtr(link));
        return nullptr;
    }
    return record;
}

// Key order of data entries: LUN first, then LBA, both unsigned.
int CompareDataKey(const PACKER_DESCRIPTOR* entry, std::uint16_t lun, std::uint64_t lba) noexcept {
    if (entry->Lun != lun) {
        return entry->Lun < lun ? -1 : 1;
    }
    return entry->Lba == lba ? 0 : (entry->Lba < lba ? -1 : 1);
}

// Key order of chunk entries: (LUN, chunk number); virtual-map entries all have LUN 0xFFFF.
int CompareChunkKey(const PACKER_DESCRIPTOR* entry, std::uint16_t lun, std::uint32_t chunkNumber) noexcept {
    if (entry->Lun != lun) {
        return entry->Lun < lun ? -1 : 1;
    }
    return entry->ChunkNumber == chunkNumber ? 0 : (entry->ChunkNumber < chunkNumber ? -1 : 1);
}

// Links `link` directly after `position`.
void InsertAfter(TN_LIST_ENTRY* position, TN_LIST_ENTRY* link) noexcept { TnListHeadInsertTail(position->Next, link); }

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

// Drops the packer's reference on a chunk. A chunk without an owning pool
// is never freed, so its count only goes down.
void ReleaseChunkReference(Tarnix::MAP_CHUNK* chunk) {
    if (chunk == nullptr) {
        return;
    }
    if (chunk->Owner != nullptr) {
        chunk->Owner->ReleaseMapChunk(chunk);
    } else {
        chunk->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ClearRecord(PACKER_DESCRIPTOR* record) noexcept {
    record->Lun = 0;
    record->ChunkNumber = 0;
    record->Lba = 0;
    record->Vlba = 0;
    record->Virtual = nullptr;
    record->ReferenceCount.store(0, std::memory_order_relaxed);
    record->Packed = false;
    record->Chunk = nullptr;
}

// A zeroed, self-linked record; null when memory is short.
PACKER_DESCRIPTOR* NewRecord() noexcept {
    auto* record = new (std::nothrow) PACKER_DESCRIPTOR{};
    if (record != nullptr) {
        TnListHeadInitialize(&record->Link);
        record->Context = record;
    }
    return record;
}

void FreeRecord(PACKER_DESCRIPTOR* record) noexcept {
    if (record->Data != nullptr) {
        TnMemoryFreeHeap(record->Data);
    }
    delete record;
}

// Pool records go to `pool`; records without a buffer are freed.
void Recycle(PACKER_DESCRIPTOR* record, TN_LIST_ENTRY* pool) noexcept {
    if (record->Data == nullptr) {
        delete record;
        return;
    }
    ClearRecord(record);
    TnListHeadInsertTail(pool, &record->Link);
}

void TraceSearchArgs(const char* name, std::uint16_t lun, std::uint64_t lba) {
    TN_TRACE_NAME(name);
    TN_INFO("%u, %llu\r\n", static_cast<unsigned>(lun), static_cast<ull>(lba));
}

TN_LIST_ENTRY* TraceSearchResult(const char* name, TN_LIST_ENTRY* head, TN_LIST_ENTRY* result) {
    TN_TRACE_NAME(name);
    if (result == head) {
        TN_INFO("Returned entry: NULL\r\n");
    } else {
        const PACKER_DESCRIPTOR* entry = RecordOf(result);
        TN_INFO("Returned entry: 0x" TN_PTR ", %llu %u\r\n", TnPtr(entry), static_cast<ull>(entry->Lba),
                static_cast<unsigned>(entry->Lun));
    }
    return result;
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

CTarnixPagePacker::CTarnixPagePacker() noexcept {
    for (TN_LIST_ENTRY* head : {&m_DataList, &m_VirtualList, &m_MapList, &m_VMapList, &m_Pool}) {
        TnListHeadInitialize(head);
    }
    m_pCursor = &m_DataList;
}

CTarnixPagePacker::~CTarnixPagePacker() {
    ReportLeftovers(&m_DataList, LeftoverKind::kData);
    ReportLeftovers(&m_VirtualList, LeftoverKind::kVirtual);
    ReportLeftovers(&m_MapList, LeftoverKind::kMap);
    ReportLeftovers(&m_VMapList, LeftoverKind::kVMap);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&m_Pool)) {
        FreeRecord(RecordOf(link));
    }
}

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
    DWORD error = m_Lock.Create();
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

    error = m_Dereference.Allocate(kInitialDereferenceCapacity * sizeof(DEREFERENCE_ENTRY), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pDereferenceEntries = static_cast<DEREFERENCE_ENTRY*>(m_Dereference.Data());
    m_DereferenceCapacity = kInitialDereferenceCapacity;
    error = m_Staging.Allocate(kMaxStagedListBlocks * (blockSize + TN_PAGE_BLOCK_DESCRIPTOR_SIZE), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pStagingDescriptors = m_Staging.Bytes() + kMaxStagedListBlocks * blockSize;

    for (std::int32_t i = 0; i < 2 * m_Capacity; ++i) {
        PACKER_DESCRIPTOR* record = NewRecord();
        if (record == nullptr) {
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
        void* buffer = nullptr;
        error = TnMemoryAllocateHeap(&buffer, blockSize);
        if (buffer == nullptr) {
            delete record;
            TN_RETURN(error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY);
        }
        record->Data = static_cast<std::uint8_t*>(buffer);
        TnListHeadInsertTail(&m_Pool, &record->Link);
    }
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixPagePacker::Initialize() {
    CTarnixCriticalLock guard(&m_Lock);
    m_PageIndex = TnPageIndexCurrent;
    m_pPage = nullptr;
    m_ReservedBlocks.store(0);
    m_AvailableBlocks.store(m_Capacity);
    m_StagedCount = 0;
    m_UsedSlots = 0;
    m_InFlight.store(0);
    m_pCursor = &m_DataList;
    m_DereferenceCount = 0;
    std::memset(m_pDereferenceEntries, 0, std::size_t{sizeof(DEREFERENCE_ENTRY)} * m_DereferenceCapacity);
    m_Initialized = true;
}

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

bool CTarnixPagePacker::HasRoom(std::uint32_t count) const noexcept {
    // The counters say what the callers reserved; the used-slot count, kept
    // under the lock, guarantees the page itself never overflows.
    const std::int64_t free = std::int64_t{m_AvailableBlocks.load()} + m_ReservedBlocks.load();
    return free >= count && m_UsedSlots + std::uint64_t{count} <= static_cast<std::uint32_t>(m_Capacity);
}

void CTarnixPagePacker::ConsumeSlots(std::uint32_t count) noexcept {
    m_ReservedBlocks.fetch_sub(static_cast<std::int32_t>(count));
    m_UsedSlots += count;
}

PACKER_DESCRIPTOR* CTarnixPagePacker::GetDescriptorFromPool() {
    TN_LIST_ENTRY* link = m_Pool.Prev;
    if (link == &m_Pool) {
        return nullptr;
    }
    TnListEntryRemove(link);
    return RecordOf(link);
}

void CTarnixPagePacker::ReturnDescriptorToPool(PACKER_DESCRIPTOR* record) {
    if (record == nullptr) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::ReturnDescriptorToPool");
        TN_ERROR("descriptor is NULL\r\n");
        return;
    }
    Recycle(record, &m_Pool);
}

DWORD CTarnixPagePacker::NewDataEntry(bool existing, PACKER_DESCRIPTOR** out) {
    TN_TRACE_NAME(kAddDataBlock);
    // An entry for an existing block has no block of its own: no buffer.
    *out = existing ? NewRecord() : GetDescriptorFromPool();
    if (*out != nullptr) {
        return ERROR_SUCCESS;
    }
    if (existing) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    TN_ERROR("Descriptor pool is empty\r\n");
    return ERROR_EMPTY;
}

PACKER_DESCRIPTOR* CTarnixPagePacker::FindVirtualDescriptor(std::uint64_t vlba, TN_LIST_ENTRY** before) {
    for (TN_LIST_ENTRY* link = m_VirtualList.Next; link != &m_VirtualList; link = link->Next) {
        PACKER_DESCRIPTOR* record = EntryOf(link);
        if (record == nullptr) {
            continue;
        }
        if (record->Vlba == vlba) {
            return record;
        }
        if (record->Vlba < vlba) {
            *before = link;
            return nullptr;
        }
    }
    *before = &m_VirtualList;
    return nullptr;
}

DWORD CTarnixPagePacker::AddDataBlock(bool existing, PACKER_DESCRIPTOR** descriptor, std::uint16_t lun,
                                      std::uint64_t lba, std::uint64_t vlba) {
    TN_TRACE_FAILURES_ARGS(kAddDataBlock, "%u, _, %u, %llu, %llu", existing ? 1u : 0u, static_cast<unsigned>(lun),
                           static_cast<ull>(lba), static_cast<ull>(vlba));
    *descriptor = nullptr;
    CTarnixCriticalLock guard(&m_Lock);
    if (!m_Initialized) {
        TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (!HasRoom(1)) {
        TN_ERROR("Logical error. m_AvailableBlocks is %d\r\n", m_AvailableBlocks.load());
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    // Look everything up and take every record first, so that a failure
    // leaves the counts, the lists and the pool as they were.
    TN_LIST_ENTRY* virtualBefore = &m_VirtualList;
    PACKER_DESCRIPTOR* virt = vlba != 0 ? FindVirtualDescriptor(vlba, &virtualBefore) : nullptr;
    const bool newVirtual = vlba != 0 && virt == nullptr && !existing;
    TN_LIST_ENTRY* position = FindDataPosition(lun, lba);
    PACKER_DESCRIPTOR* entry =
        position != &m_DataList && CompareDataKey(RecordOf(position), lun, lba) == 0 ? RecordOf(position) : nullptr;

    PACKER_DESCRIPTOR* newEntry = nullptr;
    if (entry == nullptr && (virt != nullptr || newVirtual)) {
        const DWORD error = NewDataEntry(existing, &newEntry);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
    }
    if (newVirtual) {
        virt = GetDescriptorFromPool();
        if (virt == nullptr) {
            if (newEntry != nullptr) {
                ReturnDescriptorToPool(newEntry);
            }
            TN_ERROR("Descriptor pool is empty\r\n");
            TN_RETURN_QUIET(ERROR_EMPTY);
        }
        virt->Vlba = vlba;
        virt->ReferenceCount.store(2, std::memory_order_relaxed);
        std::memset(virt->Hash, 0, sizeof(virt->Hash));
        TnListHeadInsertTail(virtualBefore, &virt->Link);
        ConsumeSlots(1);
    } else if (virt != nullptr) {
        virt->ReferenceCount.fetch_add(2, std::memory_order_relaxed);
    }
    if (virt != nullptr) {
        m_InFlight.fetch_add(1, std::memory_order_relaxed);
    }
    *descriptor = virt;

    if (entry != nullptr) {
        entry->Virtual->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
        if (virt != nullptr) {
            entry->Virtual = virt;
            m_pCursor = &entry->Link;
        } else {
            // An existing block that is not pending replaces the pending write.
            m_pCursor = entry->Link.Next;
            TnListEntryRemove(&entry->Link);
            ReturnDescriptorToPool(entry);
        }
    } else if (newEntry != nullptr) {
        newEntry->Lun = lun;
        newEntry->Lba = lba;
        newEntry->Virtual = virt;
        InsertAfter(position, &newEntry->Link);
        m_pCursor = &newEntry->Link;
    }
    return ERROR_SUCCESS;
}

void CTarnixPagePacker::FillDataBlock(PACKER_DESCRIPTOR* descriptor, const void* hash, const void* data) {
    if (descriptor == nullptr) {
        return;
    }
    if (hash != nullptr) {
        std::memcpy(descriptor->Hash, hash, TN_PAGE_BLOCK_HASH_SIZE);
    }
    if (data != nullptr) {
        std::memcpy(descriptor->Data, data, m_BlockSize);
    }
    descriptor->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
    // Release: PackPage reads the filled bytes after it sees the count at 0.
    m_InFlight.fetch_sub(1, std::memory_order_release);
}

TN_LIST_ENTRY* CTarnixPagePacker::FindDataPosition(std::uint16_t lun, std::uint64_t lba) {
    if (TN_LIST_ENTRY* found = CheckNextDataEntry(lun, lba)) {
        return found;
    }
    if (TnListHeadIsEmpty(&m_DataList)) {
        return &m_DataList;
    }
    if (TN_LIST_ENTRY* found = CheckDataEntryMaxLBA(lun, lba)) {
        return found;
    }
    if (TN_LIST_ENTRY* found = CheckDataEntryMinLBA(lun, lba)) {
        return found;
    }
    if (m_pCursor == &m_DataList) {
        return FindDataEntryForward(m_DataList.Next, lun, lba);
    }
    return CompareDataKey(RecordOf(m_pCursor), lun, lba) < 0 ? FindDataEntryForward(m_pCursor, lun, lba)
                                                             : FindDataEntryBackward(m_pCursor, lun, lba);
}

// The sequential case: the key is the cursor's or belongs right after it.
TN_LIST_ENTRY* CTarnixPagePacker::CheckNextDataEntry(std::uint16_t lun, std::uint64_t lba) {
    if (m_pCursor == &m_DataList) {
        return TnListHeadIsEmpty(&m_DataList) ? &m_DataList : nullptr;
    }
    const PACKER_DESCRIPTOR* cursor = EntryOf(m_pCursor);
    if (cursor == nullptr) {
        return nullptr;
    }
    const int order = CompareDataKey(cursor, lun, lba);
    if (order == 0) {
        return m_pCursor;
    }
    if (order > 0 || cursor->Lun != lun) {
        return nullptr;
    }
    TN_LIST_ENTRY* next = m_pCursor->Next;
    if (next == &m_DataList || CompareDataKey(RecordOf(next), lun, lba) > 0) {
        return m_pCursor;
    }
    return nullptr;
}

TN_LIST_ENTRY* CTarnixPagePacker::CheckDataEntryMaxLBA(std::uint16_t lun, std::uint64_t lba) {
    TN_LIST_ENTRY* last = m_DataList.Prev;
    const PACKER_DESCRIPTOR* entry = EntryOf(last);
    return entry != nullptr && CompareDataKey(entry, lun, lba) <= 0 ? last : nullptr;
}

TN_LIST_ENTRY* CTarnixPagePacker::CheckDataEntryMinLBA(std::uint16_t lun, std::uint64_t lba) {
    TN_LIST_ENTRY* first = m_DataList.Next;
    const PACKER_DESCRIPTOR* entry = EntryOf(first);
    if (entry == nullptr) {
        return nullptr;
    }
    const int order = CompareDataKey(entry, lun, lba);
    return order == 0 ? first : (order > 0 ? &m_DataList : nullptr);
}

TN_LIST_ENTRY* CTarnixPagePacker::FindDataEntryForward(TN_LIST_ENTRY* from, std::uint16_t lun, std::uint64_t lba) {
    static constexpr const char* kName = "CTarnixCoreOld::CTarnixPagePacker::FindDataEntryForward";
    TraceSearchArgs(kName, lun, lba);
    TN_LIST_ENTRY* result = from;
    for (TN_LIST_ENTRY* link = from->Next; link != &m_DataList; link = link->Next) {
        const PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        if (CompareDataKey(entry, lun, lba) > 0) {
            break;
        }
        result = link;
    }
    return TraceSearchResult(kName, &m_DataList, result);
}

TN_LIST_ENTRY* CTarnixPagePacker::FindDataEntryBackward(TN_LIST_ENTRY* from, std::uint16_t lun, std::uint64_t lba) {
    static constexpr const char* kName = "CTarnixCoreOld::CTarnixPagePacker::FindDataEntryBackward";
    TraceSearchArgs(kName, lun, lba);
    TN_LIST_ENTRY* link = from;
    for (; link != &m_DataList; link = link->Prev) {
        const PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry != nullptr && CompareDataKey(entry, lun, lba) <= 0) {
            break;
        }
    }
    return TraceSearchResult(kName, &m_DataList, link);
}

Tarnix::MAP_CHUNK* CTarnixPagePacker::QueueChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun,
                                                 std::uint32_t chunkNumber, std::uint64_t chunkVlba, DWORD* error) {
    TN_TRACE_NAME(list == &m_MapList ? kAddMapBlock : kAddVMapBlock);
    *error = ERROR_SUCCESS;
    // Chunks mostly arrive in ascending order: walk from the back.
    TN_LIST_ENTRY* position = list;
    for (TN_LIST_ENTRY* link = list->Prev; link != list; link = link->Prev) {
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        const int order = CompareChunkKey(entry, lun, chunkNumber);
        if (order == 0) {
            if (list == &m_MapList) {
                TN_INFO("There is already an entry [%u, %u]\r\n", static_cast<unsigned>(lun), chunkNumber);
            } else {
                TN_INFO("There is already an entry fo VChunkNumber %u\r\n", chunkNumber);
            }
            Tarnix::MAP_CHUNK* previous = entry->Chunk;
            entry->Chunk = chunk;
            entry->Vlba = chunkVlba;
            return previous;
        }
        if (order < 0) {
            position = link;
            break;
        }
    }
    PACKER_DESCRIPTOR* entry = GetDescriptorFromPool();
    if (entry == nullptr) {
        TN_ERROR("Descriptor pool is empty\r\n");
        *error = ERROR_EMPTY;
        return nullptr;
    }
    entry->Lun = lun;
    entry->ChunkNumber = chunkNumber;
    entry->Vlba = chunkVlba;
    entry->Chunk = chunk;
    InsertAfter(position, &entry->Link);
    ConsumeSlots(m_BlocksPerMapChunk);
    return nullptr;
}

DWORD CTarnixPagePacker::AddChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun,
                                  std::uint32_t chunkNumber, std::uint64_t chunkVlba, PAGE_ADDRESS* address,
                                  bool* poolEmpty) {
    TN_TRACE_NAME(list == &m_MapList ? kAddMapBlock : kAddVMapBlock);
    *poolEmpty = false;
    Tarnix::MAP_CHUNK* previous = nullptr;
    {
        CTarnixCriticalLock guard(&m_Lock);
        if (!m_Initialized) {
            TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
            return ERROR_INVALID_STATE;
        }
        if (!HasRoom(m_BlocksPerMapChunk)) {
            TN_ERROR("Logical error. m_AvailableBlocks [%d] < m_BlocksPerMapChunk [%d]\r\n", m_AvailableBlocks.load(),
                     static_cast<int>(m_BlocksPerMapChunk));
            return ERROR_EMPTY;
        }
        DWORD error = ERROR_SUCCESS;
        previous = QueueChunk(list, chunk, lun, chunkNumber, chunkVlba, &error);
        if (error != ERROR_SUCCESS) {
            *poolEmpty = true;
            return error;
        }
        if (address != nullptr) {
            *address = PAGE_ADDRESS{m_PageIndex, 0, 0};
        }
    }
    // The entry holds one reference; the caller adds the new chunk's.
    ReleaseChunkReference(previous);
    return ERROR_SUCCESS;
}

DWORD CTarnixPagePacker::AddMapBlock(Tarnix::MAP_CHUNK* chunk, std::uint16_t lun, std::uint32_t chunkNumber,
                                     std::uint64_t chunkVlba) {
    TN_TRACE_FAILURES_ARGS(kAddMapBlock, "0x" TN_PTR ", %u, %u, %llu", TnPtr(chunk), static_cast<unsigned>(lun),
                           chunkNumber, static_cast<ull>(chunkVlba));
    bool poolEmpty = false;
    const DWORD error = AddChunk(&m_MapList, chunk, lun, chunkNumber, chunkVlba, nullptr, &poolEmpty);
    if (error == ERROR_SUCCESS || poolEmpty) {
        TN_RETURN_QUIET(error);
    }
    TN_RETURN_FAIL(error);
}

DWORD CTarnixPagePacker::AddVMapBlock(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber, PAGE_ADDRESS* address,
                                      std::uint32_t previousPageIndex) {
    TN_TRACE_FAILURES_ARGS(kAddVMapBlock, "0x" TN_PTR ", %u, _, %u", TnPtr(chunk), chunkNumber, previousPageIndex);
    bool poolEmpty = false;
    const DWORD error = AddChunk(&m_VMapList, chunk, TN_PAGE_VMAP_CHUNK_LUN, chunkNumber, 0, address, &poolEmpty);
    if (error == ERROR_SUCCESS || poolEmpty) {
        TN_RETURN_QUIET(error);
    }
    TN_RETURN_FAIL(error);
}

Tarnix::MAP_CHUNK* CTarnixPagePacker::DropChunk(TN_LIST_ENTRY* list, std::uint16_t lun, std::uint32_t chunkNumber,
                                                bool* found) {
    *found = false;
    for (TN_LIST_ENTRY* link = list->Next; link != list; link = link->Next) {
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        const int order = CompareChunkKey(entry, lun, chunkNumber);
        if (order == 0) {
            *found = true;
            Tarnix::MAP_CHUNK* chunk = entry->Chunk;
            entry->Chunk = nullptr;
            entry->Vlba = 0;
            return chunk;
        }
        if (order > 0) {
            break;
        }
    }
    return nullptr;
}

// Both removals take the lock, though the core already keeps them apart
// from the other chunk operations: the walk is then safe on its own.
void CTarnixPagePacker::RemoveMapBlock(std::uint16_t lun, std::uint32_t chunkNumber) {
    Tarnix::MAP_CHUNK* chunk = nullptr;
    bool found = false;
    {
        CTarnixCriticalLock guard(&m_Lock);
        chunk = DropChunk(&m_MapList, lun, chunkNumber, &found);
    }
    ReleaseChunkReference(chunk);
}

void CTarnixPagePacker::RemoveVMapBlock(std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::RemoveVMapBlock");
    Tarnix::MAP_CHUNK* chunk = nullptr;
    bool found = false;
    {
        CTarnixCriticalLock guard(&m_Lock);
        chunk = DropChunk(&m_VMapList, TN_PAGE_VMAP_CHUNK_LUN, chunkNumber, &found);
    }
    if (!found) {
        TN_ERROR("Logical error! There is no entry [%u] found\r\n", chunkNumber);
    }
    ReleaseChunkReference(chunk);
}

DWORD CTarnixPagePacker::AddSSLUListBlocks(const void* images, std::uint32_t kind, std::uint32_t count,
                                           PAGE_ADDRESS* address) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::AddSSLUListBlocks", "0x" TN_PTR ", %u", TnPtr(images),
                           kind);
    CTarnixCriticalLock guard(&m_Lock);
    if (!m_Initialized) {
        TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (!HasRoom(count)) {
        TN_ERROR("Logical error. m_AvailableBlocks is %d\r\n", m_AvailableBlocks.load());
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    if (count > kMaxStagedListBlocks - m_StagedCount) {
        TN_ERROR("Logical error. Added too much SS/LU list blocks\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (images == nullptr || address == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    std::memcpy(m_Staging.Bytes() + std::size_t{m_StagedCount} * m_BlockSize, images, std::size_t{count} * m_BlockSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        TnWriteMarkerDescriptor(m_pStagingDescriptors + (m_StagedCount + i) * TN_PAGE_BLOCK_DESCRIPTOR_SIZE, kind);
    }
    *address = PAGE_ADDRESS{m_PageIndex, static_cast<std::uint16_t>(m_FirstBlockOffset + m_StagedCount), 0};
    ConsumeSlots(count);
    m_StagedCount += count;
    return ERROR_SUCCESS;
}

std::uint8_t* CTarnixPagePacker::DescriptorAt(std::uint32_t slot) const noexcept {
    return m_pPage + TN_DATA_PAGE_DESCRIPTORS_OFFSET + std::size_t{slot - m_FirstBlockOffset} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
}

std::uint8_t* CTarnixPagePacker::SlotAt(std::uint32_t slot) const noexcept {
    return m_pPage + std::size_t{slot} * m_BlockSize;
}

DWORD CTarnixPagePacker::PackPage(std::uint8_t* page, std::uint32_t pageIndex, std::uint64_t timestamp,
                                  std::uint32_t* packedItems) {
    TN_TRACE_FAILURES_ARGS(kPackPage, "0x" TN_PTR ", %u, _", TnPtr(page), pageIndex);
    if (m_ReservedBlocks.load() != 0) {
        TN_ERROR("Logical error. m_ReservedBlocks [%d] is not 0\r\n", m_ReservedBlocks.load());
    }
    if (page == nullptr || m_PageSize == 0) {
        TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Every handed-out descriptor must be filled before it is read.
    while (m_InFlight.load(std::memory_order_acquire) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PackedLists lists;
    std::uint32_t staged = 0;
    {
        // Take the page's items out; the rest runs without the lock, so the
        // virtual map's callbacks never run under it.
        CTarnixCriticalLock guard(&m_Lock);
        m_pPage = page;
        m_PageIndex = pageIndex;
        SpliceTail(&lists.Data, &m_DataList);
        SpliceTail(&lists.Virtual, &m_VirtualList);
        SpliceTail(&lists.Map, &m_MapList);
        SpliceTail(&lists.VMap, &m_VMapList);
        m_pCursor = &m_DataList;
        m_Initialized = false;
        staged = m_StagedCount;
    }
    std::uint32_t slot = m_FirstBlockOffset;
    std::memcpy(SlotAt(slot), m_Staging.Bytes(), std::size_t{staged} * m_BlockSize);
    std::memcpy(DescriptorAt(slot), m_pStagingDescriptors, std::size_t{staged} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    slot += staged;
    std::uint32_t items = staged;

    DWORD error = PackDataBlocks(lists, &slot, &items);
    if (error == ERROR_SUCCESS) {
        error = PackMapChunks(lists, &lists.Map, false, timestamp, &slot, &items);
    }
    if (error == ERROR_SUCCESS) {
        error = PackMapChunks(lists, &lists.VMap, true, timestamp, &slot, &items);
    }
    if (error == ERROR_SUCCESS) {
        ReleaseVirtualDescriptors(lists);
        TnStoreLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET, slot - m_FirstBlockOffset);
    }
    {
        CTarnixCriticalLock guard(&m_Lock);
        // After a failure the unpacked items stay queued as they were.
        SpliceTail(&m_DataList, &lists.Data);
        SpliceTail(&m_VirtualList, &lists.Virtual);
        SpliceTail(&m_MapList, &lists.Map);
        SpliceTail(&m_VMapList, &lists.VMap);
        SpliceTail(&m_Pool, &lists.Done);
        m_pPage = nullptr;
        m_PageIndex = 0;
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (packedItems != nullptr) {
        *packedItems = items;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixPagePacker::PackDataBlocks(PackedLists& lists, std::uint32_t* slot, std::uint32_t* packedItems) {
    TN_TRACE_NAME(kPackPage);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&lists.Data)) {
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        PACKER_DESCRIPTOR* virt = entry->Virtual;
        if (virt == nullptr || virt->Data == nullptr) {
            TN_ERROR("Logical error. Buffer in data block descriptor at [0x" TN_PTR "] (VirtualDescriptor at [0x" TN_PTR
                     "]) is NULL\r\n",
                     TnPtr(entry), TnPtr(virt));
            Recycle(entry, &lists.Done);
            continue;
        }
        if (!virt->Packed) {
            const DWORD error = m_pCallback->WriteUpdate(virt->Vlba, m_PageIndex, static_cast<std::uint16_t>(*slot));
            if (error != ERROR_SUCCESS) {
                InsertAfter(&lists.Data, link);
                return error;
            }
            TnWriteDataBlockDescriptor(DescriptorAt(*slot), virt->Vlba, virt->Hash);
            std::memcpy(SlotAt(*slot), virt->Data, m_BlockSize);
            virt->Packed = true;
            ++*slot;
            ++*packedItems;
        }
        virt->ReferenceCount.fetch_sub(1, std::memory_order_relaxed);
        Recycle(entry, &lists.Done);
    }
    return ERROR_SUCCESS;
}

void CTarnixPagePacker::PackChunkSlots(PACKER_DESCRIPTOR* entry, std::uint32_t slot, std::uint64_t timestamp) {
    TnWriteMapChunkDescriptor(DescriptorAt(slot), entry->Lun, entry->ChunkNumber, entry->Vlba, timestamp);
    for (std::uint32_t i = 1; i < m_BlocksPerMapChunk; ++i) {
        TnWriteMarkerDescriptor(DescriptorAt(slot + i), TN_PAGE_MARKER_CHUNK_CONTINUATION);
    }
    // A chunk holds the chunk size; the rest of its slots, or all of them
    // for a removed chunk, are zeros.
    std::uint8_t* target = SlotAt(slot);
    std::uint32_t copied = 0;
    if (entry->Chunk != nullptr) {
        std::memcpy(target, entry->Chunk->Data(), m_MapChunkSize);
        copied = m_MapChunkSize;
    }
    std::memset(target + copied, 0, m_MapChunkBytes - copied);
}

DWORD CTarnixPagePacker::PackMapChunks(PackedLists& lists, TN_LIST_ENTRY* list, bool virtualMap,
                                       std::uint64_t timestamp, std::uint32_t* slot, std::uint32_t* packedItems) {
    TN_TRACE_NAME(kPackPage);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(list)) {
        PACKER_DESCRIPTOR* entry = EntryOf(link);
        if (entry == nullptr) {
            continue;
        }
        const auto chunkSlot = static_cast<std::uint16_t>(*slot);
        if (!virtualMap && entry->Vlba != 0) {
            const DWORD error = m_pCallback->WriteUpdate(entry->Vlba, m_PageIndex, chunkSlot);
            if (error != ERROR_SUCCESS) {
                InsertAfter(list, link);
                return error;
            }
        }
        PackChunkSlots(entry, *slot, timestamp);
        if (entry->Chunk != nullptr) {
            ReleaseChunkReference(entry->Chunk);
            entry->Chunk = nullptr;
            ++*packedItems;
            if (virtualMap) {
                const DWORD error = m_pCallback->UpdateChunkAddress(entry->ChunkNumber, m_PageIndex, chunkSlot);
                if (error != ERROR_SUCCESS) {
                    TN_ERROR("UpdateChunkAddress(%u, %u, %u) failed with %u\r\n", entry->ChunkNumber, m_PageIndex,
                             static_cast<unsigned>(chunkSlot), error);
                }
            }
        }
        *slot += m_BlocksPerMapChunk;
        Recycle(entry, &lists.Done);
    }
    return ERROR_SUCCESS;
}

void CTarnixPagePacker::ReleaseVirtualDescriptors(PackedLists& lists) {
    TN_TRACE_NAME(kPackPage);
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&lists.Virtual)) {
        PACKER_DESCRIPTOR* virt = RecordOf(link);
        const std::int32_t count = virt->ReferenceCount.load(std::memory_order_relaxed);
        if (count != 0) {
            TN_ERROR("Logical error. There is an unused virtual data block descriptor at [0x" TN_PTR
                     "]: VLBA: %llu, RefCount: %d\r\n",
                     TnPtr(virt), static_cast<ull>(virt->Vlba), count);
        }
        Recycle(virt, &lists.Done);
    }
}

bool CTarnixPagePacker::HasPendingItems() {
    CTarnixCriticalLock guard(&m_Lock);
    return !TnListHeadIsEmpty(&m_DataList) || !TnListHeadIsEmpty(&m_VirtualList) || !TnListHeadIsEmpty(&m_MapList) ||
           !TnListHeadIsEmpty(&m_VMapList);
}

PACKER_DESCRIPTOR* CTarnixPagePacker::GetDataBlockByVLBA(std::uint64_t vlba) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::GetDataBlockByVLBA");
    CTarnixCriticalLock guard(&m_Lock);
    for (TN_LIST_ENTRY* link = m_VirtualList.Next; link != &m_VirtualList; link = link->Next) {
        PACKER_DESCRIPTOR* record = RecordOf(link);
        if (record->Context != record) {
            TN_ERROR("Logical error! Context in entry at [0x" TN_PTR "] is NULL\r\n", TnPtr(link));
            continue;
        }
        if (record->Vlba == vlba) {
            return record;
        }
    }
    return nullptr;
}

DWORD CTarnixPagePacker::CopyPending(const char* name, void* out, std::uint64_t vlba, bool hashOnly) {
    TN_TRACE_FAILURES_ARGS(name, "0x" TN_PTR ", %llu", TnPtr(out), static_cast<ull>(vlba));
    const PACKER_DESCRIPTOR* descriptor = GetDataBlockByVLBA(vlba);
    if (descriptor == nullptr) {
        TN_ERROR("Logical error. There is no entry [%llu] in the data list\r\n", static_cast<ull>(vlba));
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    if (out != nullptr) {
        std::memcpy(out, hashOnly ? descriptor->Hash : descriptor->Data,
                    hashOnly ? TN_PAGE_BLOCK_HASH_SIZE : m_BlockSize);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixPagePacker::GetDataBlock(void* buffer, std::uint64_t vlba) {
    return CopyPending("CTarnixCoreOld::CTarnixPagePacker::GetDataBlock", buffer, vlba, false);
}

DWORD CTarnixPagePacker::GetDataHash(void* hash, std::uint64_t vlba) {
    return CopyPending("CTarnixCoreOld::CTarnixPagePacker::GetDataHash", hash, vlba, true);
}

DWORD CTarnixPagePacker::GetDataBlock(void* buffer, std::uint16_t lun, std::uint64_t lba) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::GetDataBlockByAddress", "0x" TN_PTR ", %u, %llu, %llu",
                           TnPtr(buffer), static_cast<unsigned>(lun), static_cast<ull>(lba), 0ull);
    const PACKER_DESCRIPTOR* virt = nullptr;
    {
        CTarnixCriticalLock guard(&m_Lock);
        for (TN_LIST_ENTRY* link = m_DataList.Next; link != &m_DataList; link = link->Next) {
            const PACKER_DESCRIPTOR* entry = EntryOf(link);
            if (entry == nullptr) {
                continue;
            }
            const int order = CompareDataKey(entry, lun, lba);
            if (order > 0) {
                break;
            }
            if (order == 0) {
                if (entry->Virtual == nullptr) {
                    TN_ERROR("Logical error. pVirtualBlockDescriptor in descriptor at [0x" TN_PTR
                             "] (address [%u, %llu] is NULL)\r\n",
                             TnPtr(entry), static_cast<unsigned>(lun), static_cast<ull>(lba));
                    TN_RETURN_FAIL(ERROR_EMPTY);
                }
                virt = entry->Virtual;
                break;
            }
        }
    }
    if (virt == nullptr) {
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, virt->Data, m_BlockSize);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixPagePacker::AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::AddToDereferenceList", "%u, %u", pageIndex,
                           static_cast<unsigned>(count));
    if (pageIndex == 0) {
        TN_WARNING("PageIndex is 0\r\n");
        TN_RETURN_OK(ERROR_SUCCESS);
    }
    CTarnixCriticalLock guard(&m_Lock);
    for (std::int32_t i = 0; i < m_DereferenceCount; ++i) {
        if (m_pDereferenceEntries[i].PageIndex == pageIndex) {
            m_pDereferenceEntries[i].Count += count;
            return ERROR_SUCCESS;
        }
    }
    if (m_DereferenceCount == m_DereferenceCapacity) {
        const std::uint64_t bytes = std::uint64_t{sizeof(DEREFERENCE_ENTRY)} * m_DereferenceCapacity * 2;
        const DWORD error = bytes > UINT32_MAX ? ERROR_NOT_ENOUGH_MEMORY
                                               : m_Dereference.Reallocate(static_cast<std::uint32_t>(bytes), true);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        m_pDereferenceEntries = static_cast<DEREFERENCE_ENTRY*>(m_Dereference.Data());
        m_DereferenceCapacity *= 2;
    }
    m_pDereferenceEntries[m_DereferenceCount++] = DEREFERENCE_ENTRY{pageIndex, count};
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
