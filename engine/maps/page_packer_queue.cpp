// Queueing data blocks: AddDataBlock keeps the data entries in ascending
// (LUN, LBA) order, placed from a cursor so that sequential writes need no
// search (through the index otherwise), and hands out the virtual block
// descriptor that FillDataBlock fills outside the lock.
#include <cstring>

#include "engine/maps/page_packer.h"
#include "engine/maps/page_packer_records.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

using namespace packer_records;

namespace {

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

PACKER_DESCRIPTOR* CTarnixPagePacker::FindVirtualDescriptor(std::uint64_t vlba, TN_LIST_ENTRY** after) {
    // New VLBAs mostly come above every pending one: the front, no search.
    const bool empty = TnListHeadIsEmpty(&m_VirtualList);
    const PACKER_DESCRIPTOR* largest = empty ? nullptr : EntryOf(m_VirtualList.Next);
    if (empty || (largest != nullptr && largest->Vlba < vlba)) {
        *after = &m_VirtualList;
        return nullptr;
    }
    PACKER_DESCRIPTOR* before = nullptr;
    PACKER_DESCRIPTOR* record = m_VirtualIndex.Find(VirtualKey(vlba), &before);
    if (record == nullptr) {
        *after = LinkOrHead(before, &m_VirtualList);
    }
    return record;
}

DWORD CTarnixPagePacker::AddDataBlock(bool existing, PACKER_DESCRIPTOR** descriptor, std::uint16_t lun,
                                      std::uint64_t lba, std::uint64_t vlba) {
    TN_TRACE_FAILURES_ARGS(kAddDataBlock, "%u, _, %u, %llu, %llu", existing ? 1u : 0u, static_cast<unsigned>(lun),
                           static_cast<ull>(lba), static_cast<ull>(vlba));
    *descriptor = nullptr;
    CTarnixCriticalLock guard(&m_DataLock);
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
    TN_LIST_ENTRY* virtualAfter = &m_VirtualList;
    PACKER_DESCRIPTOR* virt = vlba != 0 ? FindVirtualDescriptor(vlba, &virtualAfter) : nullptr;
    const bool newVirtual = vlba != 0 && virt == nullptr && !existing;
    TN_LIST_ENTRY* position = FindDataPosition(lun, lba);
    PACKER_DESCRIPTOR* entry =
        position != &m_DataList && CompareDataKey(RecordOf(position), lun, lba) == 0 ? RecordOf(position) : nullptr;

    // A new block's slot first: chunk writers take slots under their own lock.
    if (newVirtual && !TakeSlots(1)) {
        TN_ERROR("Logical error. No slot left in the open page\r\n");
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    PACKER_DESCRIPTOR* newEntry = nullptr;
    if (entry == nullptr && (virt != nullptr || newVirtual)) {
        const DWORD error = NewDataEntry(existing, &newEntry);
        if (error != ERROR_SUCCESS) {
            if (newVirtual) {
                GiveBackSlots(1);
            }
            TN_RETURN_FAIL(error);
        }
    }
    if (newVirtual) {
        virt = GetDescriptorFromPool();
        if (virt == nullptr) {
            if (newEntry != nullptr) {
                ReturnDescriptorToPool(newEntry);
            }
            GiveBackSlots(1);
            TN_ERROR("Descriptor pool is empty\r\n");
            TN_RETURN_QUIET(ERROR_EMPTY);
        }
        virt->Vlba = vlba;
        virt->ReferenceCount.store(2, std::memory_order_relaxed);
        std::memset(virt->Hash, 0, sizeof(virt->Hash));
        InsertAfter(virtualAfter, &virt->Link);
        m_VirtualIndex.Insert(virt);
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
            m_DataIndex.Erase(entry);
            TnListEntryRemove(&entry->Link);
            ReturnDescriptorToPool(entry);
        }
    } else if (newEntry != nullptr) {
        newEntry->Lun = lun;
        newEntry->Lba = lba;
        newEntry->Virtual = virt;
        InsertAfter(position, &newEntry->Link);
        m_DataIndex.Insert(newEntry);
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
    if (m_InFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_Drained.Set();
    }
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
    return FindDataEntry(lun, lba);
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

TN_LIST_ENTRY* CTarnixPagePacker::FindDataEntry(std::uint16_t lun, std::uint64_t lba) {
    static constexpr const char* kName = "CTarnixCoreOld::CTarnixPagePacker::FindDataEntry";
    TraceSearchArgs(kName, lun, lba);
    PACKER_DESCRIPTOR* before = nullptr;
    PACKER_DESCRIPTOR* entry = m_DataIndex.Find(DataKey(lun, lba), &before);
    return TraceSearchResult(kName, &m_DataList, LinkOrHead(entry != nullptr ? entry : before, &m_DataList));
}

}  // namespace CTarnixCoreOld
