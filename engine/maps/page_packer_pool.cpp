// The page packer's records and their pool: 2 x C records, each with a block
// buffer, allocated by Create so that the write path never allocates (only
// entries for existing blocks, which carry no buffer, come from the heap).
#include <new>

#include "engine/maps/page_packer.h"
#include "engine/maps/page_packer_records.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace packer_records {

namespace {

// Trace name under which EntryOf reports a record whose Context does not point back to it.
constexpr const char* kWalk = "CTarnixCoreOld::CTarnixPagePacker::CheckEntry";

// Resets a pool record for reuse, keeping Link, Context and the Data buffer; Hash is left as it
// is, since TakeVirtualDescriptor zeroes it when it hands a record out.
void ClearRecord(PACKER_DESCRIPTOR* record) noexcept {
    record->Lun = 0;
    record->ChunkNumber = 0;
    record->Lba = 0;
    record->Vlba = 0;
    record->Index = PACKER_INDEX_NODE{};
    record->Virtual = nullptr;
    record->ReferenceCount.store(0, std::memory_order_relaxed);
    record->Packed = false;
    record->Placing = false;
    record->Chunk = nullptr;
}

}  // namespace

// RecordOf casts the link itself to the record and NewRecord points Context at the record, so a
// mismatch is traced and yields null, which callers treat as no entry.
PACKER_DESCRIPTOR* EntryOf(TN_LIST_ENTRY* link) noexcept {
    PACKER_DESCRIPTOR* record = RecordOf(link);
    if (record->Context != record) {
        TN_TRACE_NAME(kWalk);
        TN_ERROR("pContext in pEntry at [0x" TN_PTR "] is NULL\r\n", TnPtr(link));
        return nullptr;
    }
    return record;
}

// A null chunk is ignored; with an owning pool the reference goes back through ReleaseMapChunk.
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

// The allocation is nothrow, so a shortage returns null rather than throwing; Data stays null,
// which makes Recycle delete such a record instead of pooling it.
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

// Called under m_PoolLock by ReturnDescriptorToPool. Records go in at the tail and
// GetDescriptorFromPool takes from the tail, so the last one returned is the first reused.
void Recycle(PACKER_DESCRIPTOR* record, TN_LIST_ENTRY* pool) noexcept {
    if (record->Data == nullptr) {
        delete record;
        return;
    }
    ClearRecord(record);
    TnListHeadInsertTail(pool, &record->Link);
}

}  // namespace packer_records

using namespace packer_records;

// Builds 2 x m_Capacity buffered records, e.g. 14 for a capacity of 7. On a failure the records
// made so far stay in m_Pool, and an allocation that reports success but yields no buffer still
// fails.
DWORD CTarnixPagePacker::FillPool() {
    TN_TRACE_NAME(kCreate);
    for (std::int32_t i = 0; i < 2 * m_Capacity; ++i) {
        PACKER_DESCRIPTOR* record = NewRecord();
        if (record == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        void* buffer = nullptr;
        const DWORD error = TnMemoryAllocateHeap(&buffer, m_BlockSize);
        if (buffer == nullptr) {
            delete record;
            return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
        }
        record->Data = static_cast<std::uint8_t*>(buffer);
        TnListHeadInsertTail(&m_Pool, &record->Link);
    }
    return ERROR_SUCCESS;
}

void CTarnixPagePacker::FreePool() noexcept {
    while (TN_LIST_ENTRY* link = TnListHeadRemove(&m_Pool)) {
        FreeRecord(RecordOf(link));
    }
}

// Makes at most two passes. When the pool is empty and a page body is pending,
// FinishPageBody(true) copies that page's blocks, freeing their records, and the pool is tried
// once more. The guard's scope closes first, because giving records back takes m_PoolLock.
PACKER_DESCRIPTOR* CTarnixPagePacker::GetDescriptorFromPool() {
    for (bool finished = false;; finished = true) {
        {
            CTarnixCriticalLock guard(&m_PoolLock);
            TN_LIST_ENTRY* link = m_Pool.Prev;
            if (link != &m_Pool) {
                TnListEntryRemove(link);
                return RecordOf(link);
            }
        }
        // The last page's blocks hold records until they are copied.
        if (finished || !PageBodyPending()) {
            return nullptr;
        }
        FinishPageBody(true);
    }
}

// A null record is traced and ignored.
void CTarnixPagePacker::ReturnDescriptorToPool(PACKER_DESCRIPTOR* record) {
    if (record == nullptr) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::ReturnDescriptorToPool");
        TN_ERROR("descriptor is NULL\r\n");
        return;
    }
    CTarnixCriticalLock guard(&m_PoolLock);
    Recycle(record, &m_Pool);
}

// A pool record fails with ERROR_EMPTY when the pool is dry; a heap entry fails only when
// allocation fails.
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

}  // namespace CTarnixCoreOld
