// Queueing data blocks: AddDataBlock keeps each shard's data entries in
// ascending (LUN, LBA) order, placed from the shard's cursor so that
// sequential writes need no search (through the index otherwise), and hands
// out the virtual block descriptor that FillDataBlock fills outside the lock.
#include <cstring>
#include <iterator>
#include <utility>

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

// Called under m_VirtualLock. The list runs from the largest VLBA down: a hit returns the
// descriptor, and a miss returns null with *after set to the link to insert behind. E.g. with 30,
// 20, 10 listed, VLBA 40 goes after the head, and VLBA 15 gets 20 as its index predecessor under
// the complemented key, giving 30, 20, 15, 10.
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

// Records are taken here, before AddDataBlock locks its shard, and never more than kMost.
CTarnixPagePacker::SpareRecords::SpareRecords(CTarnixPagePacker* packer, std::uint32_t wanted) : m_pPacker(packer) {
    for (std::uint32_t i = 0; i < wanted && i < kMost; ++i) {
        m_Records[i] = packer->GetDescriptorFromPool();
    }
}

CTarnixPagePacker::SpareRecords::~SpareRecords() {
    // Last taken goes back first: the pool ends as it was.
    for (auto record = std::rbegin(m_Records); record != std::rend(m_Records); ++record) {
        if (*record != nullptr) {
            m_pPacker->ReturnDescriptorToPool(*record);
        }
    }
}

// Hands out the first record still held and clears its slot, so the destructor does not return it
// too; null once all are taken.
PACKER_DESCRIPTOR* CTarnixPagePacker::SpareRecords::Take() noexcept {
    for (PACKER_DESCRIPTOR*& record : m_Records) {
        if (record != nullptr) {
            return std::exchange(record, nullptr);
        }
    }
    return nullptr;
}

// A found descriptor gains two references, and a new one starts with two: one dropped by the
// caller's FillDataBlock, one held by the data entry until LinkDataEntry moves it elsewhere. Each
// descriptor handed out also counts once in m_InFlight. An existing block with no pending
// descriptor gets none.
DWORD CTarnixPagePacker::TakeVirtualDescriptor(bool existing, std::uint64_t vlba, SpareRecords& spares,
                                                PACKER_DESCRIPTOR** virt, bool* poolEmpty) {
    TN_TRACE_NAME(kAddDataBlock);
    CTarnixCriticalLock guard(&m_VirtualLock);
    TN_LIST_ENTRY* after = &m_VirtualList;
    PACKER_DESCRIPTOR* found = FindVirtualDescriptor(vlba, &after);
    *virt = found;
    if (found != nullptr) {
        found->ReferenceCount.fetch_add(2, std::memory_order_relaxed);
    } else if (!existing) {
        // A new block's slot first: chunk writers take slots under their own lock.
        if (!TakeSlots(1)) {
            TN_ERROR("Logical error. No slot left in the open page\r\n");
            return ERROR_EMPTY;
        }
        // Without a spare, the slot just taken is given back, so the failure leaves the slot count
        // as it was.
        PACKER_DESCRIPTOR* record = spares.Take();
        if (record == nullptr) {
            GiveBackSlots(1);
            TN_ERROR("Descriptor pool is empty\r\n");
            *poolEmpty = true;
            return ERROR_EMPTY;
        }
        record->Vlba = vlba;
        record->ReferenceCount.store(2, std::memory_order_relaxed);
        // FillDataBlock copies a hash only when it is given one, so a fill without a hash leaves
        // zeros.
        std::memset(record->Hash, 0, sizeof(record->Hash));
        InsertAfter(after, &record->Link);
        m_VirtualIndex.Insert(record);
        *virt = record;
    }
    if (*virt != nullptr) {
        m_InFlight.fetch_add(1, std::memory_order_relaxed);
    }
    return ERROR_SUCCESS;
}

// *descriptor is the virtual descriptor to fill, or null when there is nothing to copy. The caller
// passes it once to FillDataBlock, or PackPage keeps waiting on the in-flight count.
DWORD CTarnixPagePacker::AddDataBlock(bool existing, PACKER_DESCRIPTOR** descriptor, std::uint16_t lun,
                                      std::uint64_t lba, std::uint64_t vlba) {
    TN_TRACE_FAILURES_ARGS(kAddDataBlock, "%u, _, %u, %llu, %llu", existing ? 1u : 0u, static_cast<unsigned>(lun),
                           static_cast<ull>(lba), static_cast<ull>(vlba));
    *descriptor = nullptr;
    // Spares are taken only for a new block with a VLBA, which may need both a data entry and a
    // virtual descriptor.
    SpareRecords spares(this, vlba != 0 && !existing ? SpareRecords::kMost : 0);
    DataShard& shard = ShardFor(lun, lba);
    CTarnixCriticalLock guard(&shard.Lock);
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
    TN_LIST_ENTRY* position = FindDataPosition(shard, lun, lba);
    PACKER_DESCRIPTOR* entry =
        position != &shard.List && CompareDataKey(RecordOf(position), lun, lba) == 0 ? RecordOf(position) : nullptr;
    // A new block's entry is taken before its virtual descriptor, which
    // other writers may find as soon as it is listed.
    PACKER_DESCRIPTOR* newEntry = nullptr;
    if (entry == nullptr && vlba != 0 && !existing) {
        newEntry = spares.Take();
        if (newEntry == nullptr) {
            TN_ERROR("Descriptor pool is empty\r\n");
            TN_RETURN_FAIL(ERROR_EMPTY);
        }
    }
    PACKER_DESCRIPTOR* virt = nullptr;
    bool poolEmpty = false;
    // With VLBA 0 no block is queued: virt stays null, and LinkDataEntry then drops any entry for
    // the key.
    DWORD error = vlba != 0 ? TakeVirtualDescriptor(existing, vlba, spares, &virt, &poolEmpty) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        if (newEntry != nullptr) {
            ReturnDescriptorToPool(newEntry);
        }
        if (poolEmpty) {
            // TakeVirtualDescriptor has already traced the empty pool, so this return stays quiet.
            TN_RETURN_QUIET(error);
        }
        TN_RETURN_FAIL(error);
    }
    // An existing block needs an entry only when it is pending.
    if (entry == nullptr && existing && virt != nullptr) {
        error = NewDataEntry(true, &newEntry);
        if (error != ERROR_SUCCESS) {
            // Hands the descriptor back: its fill ends and both references go.
            FillDataBlock(virt, nullptr, nullptr);
            // Together with the FillDataBlock call, this undoes the two references
            // TakeVirtualDescriptor added.
            virt->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
            TN_RETURN_FAIL(error);
        }
    }
    *descriptor = virt;
    LinkDataEntry(shard, position, entry, newEntry, virt, lun, lba);
    return ERROR_SUCCESS;
}

// Runs under the shard lock. A listed key drops its old descriptor's reference and is then either
// repointed at virt or removed. A new key links newEntry after position, and otherwise nothing is
// linked. The cursor ends at the entry touched, so a write of the following key is placed without
// a search.
void CTarnixPagePacker::LinkDataEntry(DataShard& shard, TN_LIST_ENTRY* position, PACKER_DESCRIPTOR* entry,
                                      PACKER_DESCRIPTOR* newEntry, PACKER_DESCRIPTOR* virt, std::uint16_t lun,
                                      std::uint64_t lba) {
    if (entry != nullptr) {
        entry->Virtual->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel);
        if (virt != nullptr) {
            entry->Virtual = virt;
            shard.Cursor = &entry->Link;
        } else {
            // An existing block that is not pending replaces the pending write.
            shard.Cursor = entry->Link.Next;
            shard.Index.Erase(entry);
            TnListEntryRemove(&entry->Link);
            // A heap entry is deleted here; a pool entry is cleared and pooled (see Recycle).
            ReturnDescriptorToPool(entry);
        }
    } else if (newEntry != nullptr) {
        newEntry->Lun = lun;
        newEntry->Lba = lba;
        newEntry->Virtual = virt;
        InsertAfter(position, &newEntry->Link);
        shard.Index.Insert(newEntry);
        shard.Cursor = &newEntry->Link;
    }
}

// A null descriptor changes nothing, matching TakeVirtualDescriptor, which counts only the
// descriptors it hands out.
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

// Returns the link of the entry with this key, or the link the key goes after, where the head
// means the front. The checks run cheapest first: the cursor, an empty list, past the last entry,
// at or before the first, and only then the index.
TN_LIST_ENTRY* CTarnixPagePacker::FindDataPosition(DataShard& shard, std::uint16_t lun, std::uint64_t lba) {
    if (TN_LIST_ENTRY* found = CheckNextDataEntry(shard, lun, lba)) {
        return found;
    }
    if (TnListHeadIsEmpty(&shard.List)) {
        return &shard.List;
    }
    if (TN_LIST_ENTRY* found = CheckDataEntryMaxLBA(shard, lun, lba)) {
        return found;
    }
    if (TN_LIST_ENTRY* found = CheckDataEntryMinLBA(shard, lun, lba)) {
        return found;
    }
    return FindDataEntry(shard, lun, lba);
}

// The sequential case: the key is the cursor's or belongs right after it.
TN_LIST_ENTRY* CTarnixPagePacker::CheckNextDataEntry(DataShard& shard, std::uint16_t lun, std::uint64_t lba) {
    // Answers only within the cursor's LUN and returns null for a broken cursor. E.g. with the
    // cursor at (0, 10) and (0, 20) next, key (0, 15) returns the cursor, while (0, 25) and (1,
    // 11) return null.
    TN_LIST_ENTRY* head = &shard.List;
    if (shard.Cursor == head) {
        // A cursor at the head answers only for an empty list.
        return TnListHeadIsEmpty(head) ? head : nullptr;
    }
    const PACKER_DESCRIPTOR* cursor = EntryOf(shard.Cursor);
    if (cursor == nullptr) {
        return nullptr;
    }
    const int order = CompareDataKey(cursor, lun, lba);
    if (order == 0) {
        return shard.Cursor;
    }
    if (order > 0 || cursor->Lun != lun) {
        return nullptr;
    }
    TN_LIST_ENTRY* next = shard.Cursor->Next;
    if (next == head || CompareDataKey(RecordOf(next), lun, lba) > 0) {
        return shard.Cursor;
    }
    return nullptr;
}

// The caller has ruled out an empty list. A key equal to the last entry is found there; a larger
// key goes after it.
TN_LIST_ENTRY* CTarnixPagePacker::CheckDataEntryMaxLBA(DataShard& shard, std::uint16_t lun, std::uint64_t lba) {
    TN_LIST_ENTRY* last = shard.List.Prev;
    const PACKER_DESCRIPTOR* entry = EntryOf(last);
    return entry != nullptr && CompareDataKey(entry, lun, lba) <= 0 ? last : nullptr;
}

// E.g. with first entry (0, 5): key (0, 5) returns it, (0, 3) returns the head, and (0, 7) returns
// null for the index to decide.
TN_LIST_ENTRY* CTarnixPagePacker::CheckDataEntryMinLBA(DataShard& shard, std::uint16_t lun, std::uint64_t lba) {
    TN_LIST_ENTRY* first = shard.List.Next;
    const PACKER_DESCRIPTOR* entry = EntryOf(first);
    if (entry == nullptr) {
        return nullptr;
    }
    const int order = CompareDataKey(entry, lun, lba);
    return order == 0 ? first : (order > 0 ? &shard.List : nullptr);
}

// The index gives the matching record or its predecessor, and LinkOrHead turns a missing
// predecessor into the head.
TN_LIST_ENTRY* CTarnixPagePacker::FindDataEntry(DataShard& shard, std::uint16_t lun, std::uint64_t lba) {
    static constexpr const char* kName = "CTarnixCoreOld::CTarnixPagePacker::FindDataEntry";
    TraceSearchArgs(kName, lun, lba);
    PACKER_DESCRIPTOR* before = nullptr;
    PACKER_DESCRIPTOR* entry = shard.Index.Find(DataKey(lun, lba), &before);
    return TraceSearchResult(kName, &shard.List, LinkOrHead(entry != nullptr ? entry : before, &shard.List));
}

}  // namespace CTarnixCoreOld
