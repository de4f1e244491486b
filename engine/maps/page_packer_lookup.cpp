// Lookups of pending blocks for the read path. They copy after the lock is
// released, so they must not overlap PackPage.
#include <cstring>

#include "engine/maps/page_packer.h"
#include "engine/maps/page_packer_records.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

using namespace packer_records;

// Looks the record up under m_VirtualLock and returns it after the lock is released, so callers
// read it unlocked. A record whose Context does not point back at itself is logged and treated as
// absent (null).
PACKER_DESCRIPTOR* CTarnixPagePacker::GetDataBlockByVLBA(std::uint64_t vlba) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::GetDataBlockByVLBA");
    CTarnixCriticalLock guard(&m_VirtualLock);
    PACKER_DESCRIPTOR* record = m_VirtualIndex.Find(VirtualKey(vlba));
    if (record != nullptr && record->Context != record) {
        TN_ERROR("Logical error! Context in entry at [0x" TN_PTR "] is NULL\r\n", TnPtr(record));
        return nullptr;
    }
    return record;
}

// Shared body of both VLBA lookups; `name` only labels the failure trace. A missing record gives
// ERROR_EMPTY. With a null `out` it only checks that the record exists.
DWORD CTarnixPagePacker::CopyPending(const char* name, void* out, std::uint64_t vlba, bool hashOnly) {
    TN_TRACE_FAILURES_ARGS(name, "0x" TN_PTR ", %llu", TnPtr(out), static_cast<ull>(vlba));
    const PACKER_DESCRIPTOR* descriptor = GetDataBlockByVLBA(vlba);
    if (descriptor == nullptr) {
        TN_ERROR("Logical error. There is no entry [%llu] in the data list\r\n", static_cast<ull>(vlba));
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    if (out != nullptr) {
        // hashOnly copies TN_PAGE_BLOCK_HASH_SIZE bytes from Hash, otherwise m_BlockSize bytes
        // from Data.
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

// Only the shard that ShardFor picks for (lun, lba) is searched, under that shard's lock alone.
// The entry's virtual record is noted there, and its block is copied after the lock is released.
DWORD CTarnixPagePacker::GetDataBlock(void* buffer, std::uint16_t lun, std::uint64_t lba) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::GetDataBlockByAddress", "0x" TN_PTR ", %u, %llu, %llu",
                           TnPtr(buffer), static_cast<unsigned>(lun), static_cast<ull>(lba), 0ull);
    const PACKER_DESCRIPTOR* virt = nullptr;
    {
        DataShard& shard = ShardFor(lun, lba);
        CTarnixCriticalLock guard(&shard.Lock);
        const PACKER_DESCRIPTOR* entry = shard.Index.Find(DataKey(lun, lba));
        if (entry != nullptr) {
            // An entry without a virtual record is logged and fails with ERROR_EMPTY.
            if (entry->Virtual == nullptr) {
                TN_ERROR("Logical error. pVirtualBlockDescriptor in descriptor at [0x" TN_PTR
                         "] (address [%u, %llu] is NULL)\r\n",
                         TnPtr(entry), static_cast<unsigned>(lun), static_cast<ull>(lba));
                TN_RETURN_FAIL(ERROR_EMPTY);
            }
            virt = entry->Virtual;
        }
    }
    // No entry under (lun, lba): ERROR_EMPTY without an error log.
    if (virt == nullptr) {
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    // A null buffer only checks that the block is pending.
    if (buffer != nullptr) {
        std::memcpy(buffer, virt->Data, m_BlockSize);
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
