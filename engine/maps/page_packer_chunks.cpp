// Queueing map chunks (LU map and virtual map, one entry per chunk, its
// slots taken once) and staging list blocks for the first slots of the page.
#include <cstring>

#include "engine/maps/page_packer.h"
#include "engine/maps/page_packer_records.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

using namespace packer_records;

namespace {

// Chunks mostly arrive in ascending order: the last entry, when the key goes
// after it, so that no search is needed; else null.
PACKER_DESCRIPTOR* AfterLastChunk(TN_LIST_ENTRY* list, std::uint16_t lun, std::uint32_t chunkNumber) {
    // An empty list has no tail to compare with, so the caller falls back to the index search.
    if (TnListHeadIsEmpty(list)) {
        return nullptr;
    }
    PACKER_DESCRIPTOR* last = EntryOf(list->Prev);
    // The tail is returned only when the key sorts strictly after it. For example, with tail (1,
    // 7), key (1, 8) returns the tail, but key (1, 7) returns null so that the index can find the
    // existing entry.
    return last != nullptr && CompareChunkKey(last, lun, chunkNumber) < 0 ? last : nullptr;
}

}  // namespace

// Runs under the chunk lock. A key already queued only gets its chunk and VLBA replaced, and the
// chunk it held is returned for the caller to release, so a chunk queued twice takes its slots
// once. A new key takes the chunk's slots and then a spare record, and is linked in key order. On
// failure *error is ERROR_EMPTY and nothing has changed.
Tarnix::MAP_CHUNK* CTarnixPagePacker::QueueChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun,
                                                 std::uint32_t chunkNumber, std::uint64_t chunkVlba,
                                                 SpareRecords& spares, DWORD* error) {
    TN_TRACE_NAME(list == &m_MapList ? kAddMapBlock : kAddVMapBlock);
    *error = ERROR_SUCCESS;
    CTarnixPackerIndex& index = ChunkIndexOf(list);
    PACKER_DESCRIPTOR* before = AfterLastChunk(list, lun, chunkNumber);
    // The index is searched only when the tail check failed. Find returns the entry with the key,
    // or sets before to the entry the new one follows.
    PACKER_DESCRIPTOR* entry = before == nullptr ? index.Find(ChunkKey(lun, chunkNumber), &before) : nullptr;
    if (entry != nullptr) {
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
    // The atomic take, not the earlier HasRoom check, decides, because data writers take slots
    // without the chunk lock.
    if (!TakeSlots(m_BlocksPerMapChunk)) {
        TN_ERROR("Logical error. No room for a chunk left in the open page\r\n");
        *error = ERROR_EMPTY;
        return nullptr;
    }
    entry = spares.Take();
    if (entry == nullptr) {
        // Gives the slots back, so a failure leaves the accounting as it was.
        GiveBackSlots(m_BlocksPerMapChunk);
        TN_ERROR("Descriptor pool is empty\r\n");
        *error = ERROR_EMPTY;
        return nullptr;
    }
    entry->Lun = lun;
    entry->ChunkNumber = chunkNumber;
    entry->Vlba = chunkVlba;
    entry->Chunk = chunk;
    // LinkOrHead turns a null predecessor into the list head for the smallest key. List and index
    // change together so that they keep holding the same records.
    InsertAfter(LinkOrHead(before, list), &entry->Link);
    index.Insert(entry);
    return nullptr;
}

// SpareRecords takes one record from the pool before the chunk lock is held. Its destructor runs
// after the guard's, so an unused record goes back to the pool outside the chunk lock.
DWORD CTarnixPagePacker::AddChunk(TN_LIST_ENTRY* list, Tarnix::MAP_CHUNK* chunk, std::uint16_t lun,
                                  std::uint32_t chunkNumber, std::uint64_t chunkVlba, PAGE_ADDRESS* address,
                                  bool* poolEmpty) {
    TN_TRACE_NAME(list == &m_MapList ? kAddMapBlock : kAddVMapBlock);
    *poolEmpty = false;
    Tarnix::MAP_CHUNK* previous = nullptr;
    SpareRecords spares(this, 1);
    {
        CTarnixCriticalLock guard(&m_ChunkLock);
        if (!m_Initialized) {
            TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
            return ERROR_INVALID_STATE;
        }
        // This is a quick check under the lock. QueueChunk's TakeSlots can still fail if writers
        // took the room in the meantime.
        if (!HasRoom(m_BlocksPerMapChunk)) {
            TN_ERROR("Logical error. m_AvailableBlocks [%d] < m_BlocksPerMapChunk [%d]\r\n", m_AvailableBlocks.load(),
                     static_cast<int>(m_BlocksPerMapChunk));
            return ERROR_EMPTY;
        }
        DWORD error = ERROR_SUCCESS;
        previous = QueueChunk(list, chunk, lun, chunkNumber, chunkVlba, spares, &error);
        // Every QueueChunk failure sets poolEmpty, including the no-slot case, so the callers
        // return it without a failure trace.
        if (error != ERROR_SUCCESS) {
            *poolEmpty = true;
            return error;
        }
        // A virtual-map chunk gets slot 0 here; its real slot is reported at pack time through
        // UpdateChunkAddress.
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
    // Only the not-open and no-room failures found before QueueChunk are traced as failures.
    if (error == ERROR_SUCCESS || poolEmpty) {
        TN_RETURN_QUIET(error);
    }
    TN_RETURN_FAIL(error);
}

DWORD CTarnixPagePacker::AddVMapBlock(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber, PAGE_ADDRESS* address,
                                      std::uint32_t previousPageIndex) {
    TN_TRACE_FAILURES_ARGS(kAddVMapBlock, "0x" TN_PTR ", %u, _, %u", TnPtr(chunk), chunkNumber, previousPageIndex);
    bool poolEmpty = false;
    // Virtual-map chunks are keyed with the fixed TN_PAGE_VMAP_CHUNK_LUN and queued with VLBA 0.
    const DWORD error = AddChunk(&m_VMapList, chunk, TN_PAGE_VMAP_CHUNK_LUN, chunkNumber, 0, address, &poolEmpty);
    if (error == ERROR_SUCCESS || poolEmpty) {
        TN_RETURN_QUIET(error);
    }
    TN_RETURN_FAIL(error);
}

// The entry stays linked and indexed and keeps its slots. With Chunk null, PackPage writes zeros
// in its place. The chunk is handed back so that it can be released outside the lock.
Tarnix::MAP_CHUNK* CTarnixPagePacker::DropChunk(TN_LIST_ENTRY* list, std::uint16_t lun, std::uint32_t chunkNumber,
                                                bool* found) {
    PACKER_DESCRIPTOR* entry = ChunkIndexOf(list).Find(ChunkKey(lun, chunkNumber));
    *found = entry != nullptr;
    if (entry == nullptr) {
        return nullptr;
    }
    Tarnix::MAP_CHUNK* chunk = entry->Chunk;
    entry->Chunk = nullptr;
    entry->Vlba = 0;
    return chunk;
}

// Both removals take the lock, though the core already keeps them apart
// from the other chunk operations: the search is then safe on its own.
void CTarnixPagePacker::RemoveMapBlock(std::uint16_t lun, std::uint32_t chunkNumber) {
    Tarnix::MAP_CHUNK* chunk = nullptr;
    bool found = false;
    {
        CTarnixCriticalLock guard(&m_ChunkLock);
        chunk = DropChunk(&m_MapList, lun, chunkNumber, &found);
    }
    // Released after the guard's scope, keeping the chunk lock a leaf. An LU-map key that is not
    // queued passes silently.
    ReleaseChunkReference(chunk);
}

void CTarnixPagePacker::RemoveVMapBlock(std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixPagePacker::RemoveVMapBlock");
    Tarnix::MAP_CHUNK* chunk = nullptr;
    bool found = false;
    {
        CTarnixCriticalLock guard(&m_ChunkLock);
        chunk = DropChunk(&m_VMapList, TN_PAGE_VMAP_CHUNK_LUN, chunkNumber, &found);
    }
    // A virtual-map key that is not queued is only logged; nothing else changes.
    if (!found) {
        TN_ERROR("Logical error! There is no entry [%u] found\r\n", chunkNumber);
    }
    ReleaseChunkReference(chunk);
}

DWORD CTarnixPagePacker::AddSSLUListBlocks(const void* images, std::uint32_t kind, std::uint32_t count,
                                           PAGE_ADDRESS* address) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixPagePacker::AddSSLUListBlocks", "0x" TN_PTR ", %u", TnPtr(images),
                           kind);
    CTarnixCriticalLock guard(&m_ChunkLock);
    if (!m_Initialized) {
        TN_ERROR("Object at [0x" TN_PTR "] is not initialized\r\n", TnPtr(this));
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // The checks run in this order: open page, room, the staging limit, then the pointers. So on a
    // full page a null images pointer gives ERROR_EMPTY, not ERROR_INVALID_ADDRESS.
    if (!HasRoom(count)) {
        TN_ERROR("Logical error. m_AvailableBlocks is %d\r\n", m_AvailableBlocks.load());
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    // The subtraction keeps the sum from wrapping, since m_StagedCount stays at or below the
    // limit. For example, with 12 staged, count 5 exceeds the 4 left and fails.
    if (count > kMaxStagedListBlocks - m_StagedCount) {
        TN_ERROR("Logical error. Added too much SS/LU list blocks\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (images == nullptr || address == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (!TakeSlots(count)) {
        TN_ERROR("Logical error. No room for list blocks left in the open page\r\n");
        TN_RETURN_FAIL(ERROR_EMPTY);
    }
    // Images are appended after those already staged, one block size apart. With a 4096-byte block
    // and 3 staged, the copy starts at byte 12288.
    std::memcpy(m_Staging.Bytes() + std::size_t{m_StagedCount} * m_BlockSize, images, std::size_t{count} * m_BlockSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each staged image gets a marker descriptor of its kind at the same index in the
        // descriptor area.
        TnWriteMarkerDescriptor(m_pStagingDescriptors + (m_StagedCount + i) * TN_PAGE_BLOCK_DESCRIPTOR_SIZE, kind);
    }
    *address = PAGE_ADDRESS{m_PageIndex, static_cast<std::uint16_t>(m_FirstBlockOffset + m_StagedCount), 0};
    // The count is advanced after the address is written, so a later call gets the following
    // slots. For example, with offset 2, a first call of 3 gets slot 2 and the next call gets slot
    // 5.
    m_StagedCount += count;
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
