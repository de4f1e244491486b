/*
 * Maps each virtual LBA (VLBA) to an entry holding a page index, a slot and a bucket. The entries
 * sit in fixed-size chunks, and each chunk lives in a descriptor's in-memory buffer, in the chunk
 * storage, or in neither while it is empty; a RAM storage is built when none is given. A write
 * first locks the chunk through EntryLock and restores it. The first change to a clean chunk
 * queues it through the callback and marks its location as the open page (TnPageIndexCurrent).
 * WriteUpdate and WriteUpdates later give open-page entries their packed address, and
 * UpdateChunkAddress records where the chunk itself was packed. GetNextVirtualLBA hands out free
 * VLBAs from a shared atomic cursor and per-thread runs; UpdateState, InternalCheck,
 * ReferenceAllEntries and ProcessEmptyChunks walk every chunk to recount, verify, reference or
 * drop them.
 */
#include "engine/maps/map_container_virtual.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

namespace {

// The location given to a chunk that has no page at all, used when a chunk turns out empty or is
// dropped.
constexpr PAGE_ADDRESS kNoLocation{0, 0, 0};

// Page 0 means unmapped and TnPageIndexCurrent means the open page, which is not yet written; only
// other values name a written page that carries a reference.
bool IsRealPage(std::uint32_t page) noexcept { return page != 0 && page != TnPageIndexCurrent; }

// The location WriteThrough gives a chunk that lives only in the chunk
// storage (page 1 is the device's root, never a log page).
constexpr std::uint32_t kStorageOnlyPage = 1;

}  // namespace

// The chunk count is the VLBA count divided by entries per chunk, rounded up. For example, with
// 512 entries per chunk and 1000 VLBAs, (1000 + 511) / 512 gives 2 chunks. A chunkSize smaller
// than one entry gives 0 entries and 0 chunks. m_NumberOfChunks must be set before the storage is
// built, because the RAM storage is sized by it.
DWORD CTarnixMapContainerVirtual::Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage,
                                         CTarnixMapChunkPool* pool, std::uint32_t chunkSize,
                                         std::int32_t blocksPerMapChunk, std::uint64_t numberOfVlbas) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::Create", "0x%p, %u, %u, %llu",
                           static_cast<void*>(callback), chunkSize, blocksPerMapChunk,
                           static_cast<unsigned long long>(numberOfVlbas));
    // Bytes left over after the last whole entry in a chunk are never used.
    m_EntriesPerChunk = chunkSize / TN_VMAP_ENTRY_SIZE;
    const std::uint64_t chunks =
        m_EntriesPerChunk == 0 ? 0 : (numberOfVlbas + m_EntriesPerChunk - 1) / m_EntriesPerChunk;
    // A count beyond 32 bits stays 0, which the base refuses with 87.
    m_NumberOfChunks = chunks <= UINT32_MAX ? static_cast<std::uint32_t>(chunks) : 0;
    // The RAM storage is deleted here only when its own Initialize fails; after that it is passed
    // to the base as the map's storage.
    if (storage == nullptr && m_NumberOfChunks != 0) {
        auto* ram = new (std::nothrow) CTarnixMapChunkStorageRAMEx(chunkSize, m_NumberOfChunks);
        if (ram == nullptr) {
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
        storage = ram;
        const DWORD error = ram->Initialize(CTarnixMapChunkStorageRAMEx::kDefaultPrefix);
        if (error != ERROR_SUCCESS) {
            delete ram;
            TN_RETURN(error);
        }
    }
    DWORD error = CTarnixMapContainerBase::Create(callback, storage, pool, TN_MAP_VIRTUAL_LUN, chunkSize,
                                                  blocksPerMapChunk, numberOfVlbas);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The chunk table holds one PAGE_ADDRESS per chunk, indexed by chunk number.
    error = m_ChunkTableBuffer.Allocate(m_NumberOfChunks * static_cast<std::uint32_t>(sizeof(PAGE_ADDRESS)), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // SetLocation keeps this table and each descriptor's Location the same. WriteThrough sets only
    // the descriptor, so the two can differ, and ChunkHoldsEntries checks both.
    m_pChunkTable = static_cast<PAGE_ADDRESS*>(m_ChunkTableBuffer.Data());
    SetCursor(1);
    return ERROR_SUCCESS;
}

// Every location change that must be seen by both the descriptor and the chunk table goes through
// here.
void CTarnixMapContainerVirtual::SetLocation(std::uint32_t chunkNumber, const PAGE_ADDRESS& location) noexcept {
    m_pDescriptors[chunkNumber].Location = location;
    m_pChunkTable[chunkNumber] = location;
}

// A chunk past the map's end reports ERROR_DISK_FULL, so a VLBA beyond the map fails as a full
// map.
DWORD CTarnixMapContainerVirtual::CheckChunkNumber(std::uint64_t chunkNumber, const char* traceName) const {
    TN_TRACE_NAME(traceName);
    if (chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("ChunkNumber [%llu] exceeds max count [%u]\r\n", static_cast<unsigned long long>(chunkNumber),
                 m_NumberOfChunks);
        return ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

// The range check runs on the 64-bit number before the cast, so a huge chunk number cannot be
// truncated into a valid one. The lock is always taken as writer (true), even for reads, which
// matches the destructor's UnlockChunkAsWriter.
DWORD CTarnixMapContainerVirtual::LockChunkInRange(std::uint64_t chunkNumber, const char* traceName,
                                                   TnMapWait wait) {
    const DWORD error = CheckChunkNumber(chunkNumber, traceName);
    return error != ERROR_SUCCESS ? error : LockChunkAs(static_cast<std::uint32_t>(chunkNumber), true, wait);
}

// Splits the VLBA into a chunk and an index. For example, with 512 entries per chunk, VLBA 1030
// gives chunk 2 and index 6. m_Error is computed from the untruncated chunk number, so an
// out-of-range VLBA fails instead of locking a wrapped chunk. Callers must check Error() before
// touching the chunk.
CTarnixMapContainerVirtual::EntryLock::EntryLock(CTarnixMapContainerVirtual* map, std::uint64_t vlba,
                                                 const char* traceName, TnMapWait wait)
    : m_pMap(map),
      m_Chunk(static_cast<std::uint32_t>(vlba / map->m_EntriesPerChunk)),
      m_Index(static_cast<std::uint32_t>(vlba % map->m_EntriesPerChunk)),
      m_Error(map->LockChunkInRange(vlba / map->m_EntriesPerChunk, traceName, wait)) {}

// The chunk is unlocked only when the constructor actually locked it.
CTarnixMapContainerVirtual::EntryLock::~EntryLock() {
    if (m_Error == ERROR_SUCCESS) {
        m_pMap->UnlockChunkAsWriter(m_Chunk);
    }
}

// Reads the descriptor's Location, not the chunk table, so a storage-only chunk reports its
// storage-only location; it always succeeds.
DWORD CTarnixMapContainerVirtual::GetChunkAddress(std::uint32_t chunkNumber, PAGE_ADDRESS* address) {
    *address = m_pDescriptors[chunkNumber].Location;
    return ERROR_SUCCESS;
}

// A restore that finds data leaves the descriptor as it is. One that finds the chunk empty turns
// the descriptor into an absent chunk: clean, not on disk, empty, with no location.
DWORD CTarnixMapContainerVirtual::ProcessRestoredChunk(std::uint32_t chunkNumber, const void* /*chunkData*/,
                                                       bool empty) {
    if (!empty) {
        return ERROR_SUCCESS;
    }
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // m_NumberOfChangedChunks counts descriptors with OnDisk set, so it drops only when OnDisk
    // actually goes from true to false.
    if (descriptor.OnDisk) {
        // The chunk no longer counts as present.
        m_NumberOfChangedChunks.fetch_sub(1);
    }
    descriptor.Dirty = false;
    descriptor.OnDisk = false;
    descriptor.Empty = true;
    SetLocation(chunkNumber, kNoLocation);
    return ERROR_SUCCESS;
}

// Reaching this means the chunk was not restored beforehand; it logs the fact and then restores
// the chunk from its packed copy.
DWORD CTarnixMapContainerVirtual::RestoreChunk(std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::RestoreChunk");
    TN_ERROR("Logical error: Chunk [%u] is not restored!\r\n", chunkNumber);
    return RestoreFromPackedCopy(chunkNumber, tnScope.Name());
}

// Points *data at the chunk's entries. It uses the in-memory buffer if there is one, otherwise
// reads the whole chunk from storage into the caller's buffer, which must hold m_ChunkSize bytes.
// It leaves *data null for a chunk that is not on disk, which holds no entries.
DWORD CTarnixMapContainerVirtual::ChunkEntries(std::uint32_t chunkNumber, std::uint8_t* buffer,
                                               const std::uint8_t** data) {
    *data = nullptr;
    // The restore comes first because it may empty the chunk and clear OnDisk, which then leaves
    // *data null.
    const DWORD error = EnsureRestored(chunkNumber);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    if (descriptor.Chunk != nullptr) {
        *data = descriptor.Chunk->Data();
        return ERROR_SUCCESS;
    }
    if (!descriptor.OnDisk) {
        return ERROR_SUCCESS;
    }
    *data = buffer;
    return m_pMapChunkStorage->ReadChunk(chunkNumber, 0, m_ChunkSize, buffer);
}

// Returns ERROR_BUSY quietly, without tracing it as a failure, under NoWait. This happens either
// when the chunk lock is busy or when ReadsWithoutDevice reports false for the chunk. Other errors
// are traced.
DWORD CTarnixMapContainerVirtual::Read(std::uint64_t vlba, std::uint32_t* bucket, PAGE_ADDRESS* address,
                                       TnMapWait wait) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::Read", "%lld",
                           static_cast<long long>(vlba));
    const EntryLock entry(this, vlba, tnScope.Name(), wait);
    if (entry.Error() == ERROR_BUSY) {
        TN_RETURN_QUIET(ERROR_BUSY);
    }
    if (entry.Error() != ERROR_SUCCESS) {
        TN_RETURN(entry.Error());
    }
    if (wait == TnMapWait::NoWait && !ReadsWithoutDevice(entry.Chunk())) {
        TN_RETURN_QUIET(ERROR_BUSY);
    }
    const DWORD error = ReadInternal(entry.Chunk(), entry.Index(), bucket, address);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// The caller must hold the chunk's lock. A chunk that is neither in memory nor on disk keeps the
// default entry, so its VLBAs read as page 0, slot 0, with no bucket. A chunk that is only in
// storage has just the one entry read from it.
DWORD CTarnixMapContainerVirtual::ReadInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint32_t* bucket,
                                               PAGE_ADDRESS* address) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::ReadInternal", "%u, %u",
                           chunkNumber, index);
    // A failed restore must not make a present block read as unmapped.
    DWORD error = EnsureRestored(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    VMAP_ENTRY entry{0, 0, 0, TN_VMAP_NO_BUCKET};
    if (descriptor.Chunk != nullptr) {
        entry = TnLoadVmapEntry(descriptor.Chunk->Data(), index);
    } else if (descriptor.OnDisk) {
        std::uint8_t bytes[TN_VMAP_ENTRY_SIZE];
        // The entry's byte offset inside the chunk is its index times the entry size.
        error = m_pMapChunkStorage->ReadChunk(chunkNumber, index * TN_VMAP_ENTRY_SIZE, TN_VMAP_ENTRY_SIZE, bytes);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        entry = TnLoadVmapEntry(bytes, 0);
    }
    *address = {entry.PageIndex, entry.Slot, 0};
    *bucket = entry.Bucket;
    return ERROR_SUCCESS;
}

// The new address arrives packed in 64 bits and is split by TnPageAddressFromU64. *reserve is
// lowered by m_BlocksPerMapChunk only if this write queues the chunk.
DWORD CTarnixMapContainerVirtual::Write(std::uint64_t vlba, std::uint32_t bucket, std::uint64_t address,
                                        std::int32_t* reserve) {
    const PAGE_ADDRESS newAddress = TnPageAddressFromU64(address);
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::Write", "%llu, %u, [%u, %u], %d",
                           static_cast<unsigned long long>(vlba), bucket, newAddress.PageIndex,
                           static_cast<unsigned>(newAddress.Slot), *reserve);
    const EntryLock entry(this, vlba, tnScope.Name());
    if (entry.Error() != ERROR_SUCCESS) {
        TN_RETURN(entry.Error());
    }
    const DWORD error = WriteInternal(entry.Chunk(), entry.Index(), bucket, newAddress, reserve);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Handles the first change to a clean chunk. It builds an in-memory copy, asks the callback to
// reserve a place for it in the open page, and passes the page the chunk was packed to before. On
// failure, the descriptor is left unchanged and a buffer allocated here is released. On success,
// the chunk is dirty, listed as changed, counted as on disk, and located at the open page with the
// reserved slot.
DWORD CTarnixMapContainerVirtual::QueueChunk(std::uint32_t chunkNumber, std::int32_t* reserve, const char* traceName) {
    TN_TRACE_NAME(traceName);
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    const bool allocatedHere = descriptor.Chunk == nullptr;
    // A stored chunk's content is read in whole below.
    DWORD error = allocatedHere ? AllocateDescriptorChunk(chunkNumber, !descriptor.OnDisk) : ERROR_SUCCESS;
    // The content is read before the chunk is queued: a queued chunk is
    // packed as it is, and its previous page loses its reference.
    if (error == ERROR_SUCCESS && descriptor.OnDisk) {
        error = m_pMapChunkStorage->ReadChunk(chunkNumber, 0, m_ChunkSize, descriptor.Chunk->Data());
    }
    // The chunk table, not the descriptor, is read here because WriteThrough changes only the
    // descriptor, and the storage-only page is not one the chunk was packed to.
    std::uint32_t previousPage = m_pChunkTable[chunkNumber].PageIndex;
    if (previousPage == TnPageIndexCurrent) {
        TN_ERROR("Logical error! VMap chunk [%u] is not marked as dirty\r\n", chunkNumber);
        previousPage = 0;  // there is no written page to dereference
    }
    PAGE_ADDRESS queued{};
    if (error == ERROR_SUCCESS) {
        error = m_pCallback->ReserveVMapChunk(descriptor.Chunk, chunkNumber, &queued, previousPage);
    }
    if (error != ERROR_SUCCESS) {
        if (allocatedHere) {
            ReleaseDescriptorChunk(chunkNumber);
        }
        return error;
    }
    *reserve -= m_BlocksPerMapChunk;
    descriptor.Dirty = true;
    AddToChangedList(chunkNumber);
    // OnDisk is set once per chunk, so m_NumberOfChangedChunks grows by exactly one for each newly
    // present chunk.
    if (!descriptor.OnDisk) {
        descriptor.OnDisk = true;
        m_NumberOfChangedChunks.fetch_add(1);
    }
    descriptor.Restored = true;
    SetLocation(chunkNumber, {TnPageIndexCurrent, queued.Slot, 0});
    return ERROR_SUCCESS;
}

// The bucket is ignored: an entry counts as free when its page and slot are both 0.
bool CTarnixMapContainerVirtual::ChunkAllZero(const std::uint8_t* chunkData) const noexcept {
    for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
        const VMAP_ENTRY entry = TnLoadVmapEntry(chunkData, i);
        if (entry.PageIndex != 0 || entry.Slot != 0) {
            return false;
        }
    }
    return true;
}

// The order matters. The chunk is restored, then queued if it is clean, so that the in-memory copy
// holds every entry. Only then is the old page dereferenced and the new entry stored. A dirty
// chunk without a buffer fails with ERROR_INVALID_STATE.
DWORD CTarnixMapContainerVirtual::WriteInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint32_t bucket,
                                                const PAGE_ADDRESS& address, std::int32_t* reserve) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::WriteInternal");
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // A failed restore must not let the chunk be packed without its other entries.
    DWORD error = EnsureRestored(chunkNumber);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!descriptor.Dirty) {
        error = QueueChunk(chunkNumber, reserve, tnScope.Name());
        if (error != ERROR_SUCCESS) {
            return error;
        }
    } else if (descriptor.Chunk == nullptr) {
        TN_ERROR("Logical error! VMap chunk [%u] is dirty but has no buffer\r\n", chunkNumber);
        return ERROR_INVALID_STATE;
    }
    std::uint8_t* data = descriptor.Chunk->Data();
    const VMAP_ENTRY old = TnLoadVmapEntry(data, index);
    // Entries at page 0 or the open page carry no reference, so only a written page loses one. If
    // the dereference fails, the entry is left unchanged, although the chunk may already be
    // queued.
    if (IsRealPage(old.PageIndex)) {
        error = m_pCallback->AddToDereferenceList(old.PageIndex, 1);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    descriptor.Empty = false;
    descriptor.Restored = true;
    // The occupied count includes open-page entries because it tests only for page 0. For example,
    // going from 0 to 5 adds one, from 5 to 0 removes one, and from 5 to 7 changes nothing.
    if (old.PageIndex == 0 && address.PageIndex != 0) {
        m_NumberOfOccupiedEntries.fetch_add(1);
    } else if (old.PageIndex != 0 && address.PageIndex == 0) {
        m_NumberOfOccupiedEntries.fetch_sub(1);
    }
    TnStoreVmapEntry(data, index, address, bucket);
    // The whole chunk is scanned only when a zero address is written, because any other write
    // leaves at least one entry in use.
    if (address.PageIndex == 0 && address.Slot == 0 && ChunkAllZero(data)) {
        descriptor.Empty = true;
        TN_INFO("Chunk #[%u] became empty\r\n", chunkNumber);
    }
    return ERROR_SUCCESS;
}

// A single update is sent with key 0, whose low 32 bits select element 0, the only update.
DWORD CTarnixMapContainerVirtual::WriteUpdate(std::uint64_t vlba, std::uint32_t pageIndex, std::uint16_t slot) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::WriteUpdate", "%llu, [%u, %u]",
                           static_cast<unsigned long long>(vlba), pageIndex, static_cast<unsigned>(slot));
    TN_PACKED_ENTRY_UPDATE update{vlba, slot, false};
    const std::uint64_t key = 0;
    const DWORD error = UpdateChunkEntries(&update, &key, 1, pageIndex, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// scratch must hold count keys. For example, updates at chunk 3 (index 0) and chunk 1 (index 1)
// get keys 3<<32|0 and 1<<32|1, and sorting puts chunk 1 first. Each run of equal high halves is
// one chunk's group. On error, the remaining groups keep Taken false.
DWORD CTarnixMapContainerVirtual::WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t* scratch,
                                               std::uint32_t count, std::uint32_t pageIndex) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::WriteUpdates", "%u, %u", count,
                           pageIndex);
    // Keys: the chunk number above the update's index, so that sorting them
    // groups each chunk's updates and keeps their own order within it. A
    // VLBA beyond the map sorts last and fails there.
    for (std::uint32_t i = 0; i < count; ++i) {
        updates[i].Taken = false;
        const std::uint64_t chunk = std::min<std::uint64_t>(updates[i].Vlba / m_EntriesPerChunk, m_NumberOfChunks);
        scratch[i] = chunk << 32 | i;
    }
    std::sort(scratch, scratch + count);
    for (std::uint32_t first = 0; first < count;) {
        std::uint32_t end = first + 1;
        while (end < count && scratch[end] >> 32 == scratch[first] >> 32) {
            ++end;
        }
        const DWORD error = UpdateChunkEntries(updates, scratch + first, end - first, pageIndex, tnScope.Name());
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        first = end;
    }
    return ERROR_SUCCESS;
}

// Locks the chunk of the group's first update, since every key in the group names the same chunk.
// The chunk must be dirty and in memory, as queuing left it. Each update's index is its VLBA minus
// the chunk's first VLBA.
DWORD CTarnixMapContainerVirtual::UpdateChunkEntries(TN_PACKED_ENTRY_UPDATE* updates, const std::uint64_t* keys,
                                                     std::uint32_t count, std::uint32_t pageIndex,
                                                     const char* traceName) {
    constexpr std::uint64_t kIndexBits = 0xFFFFFFFFu;
    const EntryLock locked(this, updates[keys[0] & kIndexBits].Vlba, traceName);
    if (locked.Error() != ERROR_SUCCESS) {
        return locked.Error();
    }
    TN_TRACE_NAME(traceName);
    const std::uint32_t chunk = locked.Chunk();
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunk];
    if (descriptor.Chunk == nullptr) {
        TN_ERROR("Logical error! ReadCacheBuffer at Chunk [%u] is NULL\r\n", chunk);
        return ERROR_INVALID_STATE;
    }
    if (!descriptor.Dirty) {
        TN_ERROR("Logical error! pReadChunkBuffer at Chunk [%u] is clean\r\n", chunk);
        return ERROR_INVALID_STATE;
    }
    std::uint8_t* data = descriptor.Chunk->Data();
    const std::uint64_t firstVlba = std::uint64_t{chunk} * m_EntriesPerChunk;
    for (std::uint32_t j = 0; j < count; ++j) {
        TN_PACKED_ENTRY_UPDATE& update = updates[keys[j] & kIndexBits];
        const auto index = static_cast<std::uint32_t>(update.Vlba - firstVlba);
        const VMAP_ENTRY entry = TnLoadVmapEntry(data, index);
        // Only an entry that waits in the open page takes the packed address; a
        // freed one stays free.
        if (entry.PageIndex != TnPageIndexCurrent || entry.Slot != 0) {
            TN_ERROR("Logical error! Entry at VLBA [%llu] is not consistent [%u, %u] instead of [%u, 0]\r\n",
                     static_cast<unsigned long long>(update.Vlba), entry.PageIndex, static_cast<unsigned>(entry.Slot),
                     pageIndex);
        } else {
            TnStoreVmapEntry(data, index, {pageIndex, update.Slot, 0}, entry.Bucket);
        }
        // Taken is set even for an inconsistent entry, so the caller counts the update as handled.
        update.Taken = true;
    }
    return ERROR_SUCCESS;
}

// Records the page and slot where the chunk itself was packed. LockChunkInRange takes the writer
// lock and the guard's scope covers the rest of the call. An empty chunk's location is left as it
// is.
DWORD CTarnixMapContainerVirtual::UpdateChunkAddress(std::uint32_t chunkNumber, std::uint32_t pageIndex,
                                                     std::uint16_t slot) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::UpdateChunkAddress");
    const DWORD error = LockChunkInRange(chunkNumber, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        return error;
    }
    CTarnixMapChunkWriterGuard guard(this, chunkNumber);
    if (!m_pDescriptors[chunkNumber].Empty) {
        SetLocation(chunkNumber, {pageIndex, slot, 0});
    }
    return ERROR_SUCCESS;
}

// Changes one entry straight in the storage copy by reading the whole chunk into scratch, storing
// the entry and writing the chunk back, all under the chunk lock. m_NumberOfOccupiedEntries, page
// references and any in-memory copy are left untouched. Only the descriptor's Location is set, to
// the storage-only page.
DWORD CTarnixMapContainerVirtual::WriteThrough(std::uint64_t vlba, std::uint32_t bucket, std::uint64_t address,
                                               CTarnixBuffer* scratch) {
    const PAGE_ADDRESS newAddress = TnPageAddressFromU64(address);
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::WriteThrough",
                           "%llu, %u, [%u, %u], %d", static_cast<unsigned long long>(vlba), bucket,
                           newAddress.PageIndex, static_cast<unsigned>(newAddress.Slot), 0);
    if (scratch == nullptr || scratch->Size() < m_ChunkSize) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const EntryLock entry(this, vlba, tnScope.Name());
    if (entry.Error() != ERROR_SUCCESS) {
        TN_RETURN(entry.Error());
    }
    const std::uint32_t chunk = entry.Chunk();
    const std::uint32_t index = entry.Index();
    DWORD error = m_pMapChunkStorage->ReadChunk(chunk, 0, m_ChunkSize, scratch->Data());
    if (error == ERROR_SUCCESS) {
        TnStoreVmapEntry(scratch->Bytes(), index, newAddress, bucket);
        error = m_pMapChunkStorage->WriteChunk(chunk, m_ChunkSize, scratch->Data());
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunk];
    descriptor.OnDisk = true;
    descriptor.Restored = true;
    // An entry now lives there: the chunk must not be dropped as empty.
    descriptor.Empty = descriptor.Empty && newAddress.PageIndex == 0;
    // QueueStorageOnlyChunk and ChunkHoldsEntries recognise this state by PageIndex ==
    // kStorageOnlyPage together with OnDisk.
    descriptor.Location = {kStorageOnlyPage, 1, 0};
    return ERROR_SUCCESS;
}

// For each chunk in storage, and under that chunk's lock, clears every mapped entry whose VLBA is
// not marked in named; a VLBA at or past named.size() counts as unnamed. For example, with
// named.size() 10, a mapped VLBA 12 is cleared. A chunk is written back only if something changed.
// The count of cleared entries is added to *emptied, while m_NumberOfOccupiedEntries is not
// changed.
DWORD CTarnixMapContainerVirtual::EmptyUnnamedEntries(const std::vector<bool>& named, CTarnixBuffer* scratch,
                                                      std::uint64_t* emptied) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::EmptyUnnamedEntries");
    *emptied = 0;
    if (scratch == nullptr || scratch->Size() < m_ChunkSize) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    for (std::uint32_t chunk = 0; chunk < m_NumberOfChunks; ++chunk) {
        if (!m_pDescriptors[chunk].OnDisk) {
            continue;
        }
        const std::uint64_t first = std::uint64_t{chunk} * m_EntriesPerChunk;
        const EntryLock entry(this, first, tnScope.Name());
        if (entry.Error() != ERROR_SUCCESS) {
            TN_RETURN(entry.Error());
        }
        DWORD error = m_pMapChunkStorage->ReadChunk(chunk, 0, m_ChunkSize, scratch->Data());
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        std::uint64_t here = 0;
        for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
            const std::uint64_t vlba = first + i;
            if (TnLoadVmapEntry(scratch->Bytes(), i).PageIndex != 0 && (vlba >= named.size() || !named[vlba])) {
                TnStoreVmapEntry(scratch->Bytes(), i, PAGE_ADDRESS{0, 0, 0}, TN_VMAP_NO_BUCKET);
                ++here;
            }
        }
        if (here != 0) {
            error = m_pMapChunkStorage->WriteChunk(chunk, m_ChunkSize, scratch->Data());
            if (error != ERROR_SUCCESS) {
                TN_RETURN(error);
            }
            *emptied += here;
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Gives a chunk that WriteThrough left only in storage a page of its own by queuing it. Absent
// chunks, dirty chunks and chunks at any other location are skipped, and *queued stays false for
// them.
DWORD CTarnixMapContainerVirtual::QueueStorageOnlyChunk(std::uint32_t chunkNumber, std::int32_t* reserve,
                                                        bool* queued) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::QueueStorageOnlyChunk", "%u",
                           chunkNumber);
    *queued = false;
    const EntryLock entry(this, std::uint64_t{chunkNumber} * m_EntriesPerChunk, tnScope.Name());
    if (entry.Error() != ERROR_SUCCESS) {
        TN_RETURN(entry.Error());
    }
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    if (!descriptor.OnDisk || descriptor.Dirty || descriptor.Location.PageIndex != kStorageOnlyPage) {
        return ERROR_SUCCESS;
    }
    const DWORD error = QueueChunk(chunkNumber, reserve, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *queued = true;
    return ERROR_SUCCESS;
}

// The full check uses the occupied count. For example, an m_MapSize of 1024 gives 1023 candidates,
// and 1023 occupied entries mean full. NextFromRun leaves *vlba at 0 when its pass found nothing
// free. Bumping the generation then invalidates every thread's run before the plain cursor pass.
DWORD CTarnixMapContainerVirtual::GetNextVirtualLBA(std::uint64_t* vlba) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetNextVirtualLBA");
    // Candidates run 1 .. S - 1; VLBA 0 is never handed out.
    const std::uint64_t candidates = m_MapSize == 0 ? 0 : m_MapSize - 1;
    if (m_NumberOfOccupiedEntries.load() >= candidates) {
        TN_ERROR("Virtual map is full\r\n");
        TN_RETURN(ERROR_DISK_FULL);
    }
    *vlba = 0;
    // Small maps skip runs and use the cursor alone.
    if (candidates >= kMinRunCandidates) {
        const DWORD error = NextFromRun(candidates, vlba);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (*vlba != 0) {
            return ERROR_SUCCESS;
        }
        // A pass of runs found none: the free ones other slots hold are
        // given up, and one plain pass looks at every candidate.
        m_CursorGeneration.fetch_add(1);
    }
    const DWORD error = NextFromCursor(candidates, vlba);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Each try takes its own cursor position atomically, so concurrent callers look at different
// candidates. Read then checks whether that candidate is free. For example, a cursor at 0 gives
// position 1, which is VLBA 1 before spreading.
DWORD CTarnixMapContainerVirtual::NextFromCursor(std::uint64_t candidates, std::uint64_t* vlba) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetNextVirtualLBA");
    // One pass at most: a wrong occupied count must not spin forever.
    for (std::uint64_t tried = 0; tried < candidates; ++tried) {
        const std::uint64_t candidate = CandidateAt(m_AllocationCursor.fetch_add(1) + 1, candidates);
        std::uint32_t bucket = 0;
        PAGE_ADDRESS address{};
        const DWORD error = Read(candidate, &bucket, &address);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (address.PageIndex == 0 && address.Slot == 0) {
            *vlba = candidate;
            return ERROR_SUCCESS;
        }
    }
    TN_ERROR("Virtual map is full\r\n");
    TN_RETURN(ERROR_DISK_FULL);
}

// Expects the cursor to move only forward between claims. For example, with 1000 candidates and
// First 1, a cursor at 900 gives 899 and the run is still valid, while a cursor at 1001 gives 1000
// and the run is not.
bool CTarnixMapContainerVirtual::RunStillValid(const AllocationRun& run, std::uint64_t candidates) const noexcept {
    // Another claim of the same candidates needs the cursor a whole pass on
    // (or set anew, which changes the generation). A grown map reads the
    // run's positions as other VLBAs than those it checked.
    return run.Generation == m_CursorGeneration.load() && run.Candidates == candidates &&
           m_AllocationCursor.load() - run.First < candidates;
}

// For example, with 64 page slots per run chunk, 200 slots give 3 chunks. A page with fewer slots
// than that still gets 1, and large pages are capped at kMaxRunChunks.
void CTarnixMapContainerVirtual::FitRunsToPage(std::uint32_t pageSlots) noexcept {
    m_RunChunks = std::clamp<std::uint32_t>(pageSlots / kPageSlotsPerRunChunk, 1, kMaxRunChunks);
}

// Wraps a 1-based position into 1 .. candidates. For example, with 1023 candidates, position 1024
// gives 1. Spreading applies only when more than one run chunk is used on a large map, and
// candidates + 1 is the map size.
std::uint64_t CTarnixMapContainerVirtual::CandidateAt(std::uint64_t position, std::uint64_t candidates) const noexcept {
    const std::uint64_t vlba = (position - 1) % candidates + 1;
    return m_RunChunks > 1 && candidates >= kMinRunCandidates ? SpreadOverRunChunks(vlba, candidates + 1) : vlba;
}

// Permutes VLBAs inside each window of m_RunChunks chunks so that successive rows of kRunLength go
// round-robin to different chunks. For example, with 2 chunks of 8 entries and kRunLength 4:
// offsets 0-3 go to 0-3, 4-7 to 8-11, 8-11 to 4-7, and 12-15 to 12-15. A window that would pass
// the map's end is not permuted.
std::uint64_t CTarnixMapContainerVirtual::SpreadOverRunChunks(std::uint64_t vlba, std::uint64_t mapSize) const noexcept {
    const std::uint64_t window = std::uint64_t{m_RunChunks} * m_EntriesPerChunk;
    const std::uint64_t base = vlba - vlba % window;
    if (base + window > mapSize) {
        return vlba;
    }
    // VLBA 0 stays at 0, so the candidates 1 .. mapSize - 1 map onto themselves.
    const std::uint64_t offset = vlba - base;
    const std::uint64_t wholeRows = m_EntriesPerChunk / kRunLength;
    const std::uint64_t striped = wholeRows * kRunLength * m_RunChunks;
    if (offset < striped) {
        const std::uint64_t row = offset / kRunLength;
        return base + row % m_RunChunks * m_EntriesPerChunk + row / m_RunChunks * kRunLength + offset % kRunLength;
    }
    // When a chunk's size is not a multiple of kRunLength, the leftover offsets fill the short
    // tail of each chunk in turn, one short row per chunk.
    const std::uint64_t shortRow = m_EntriesPerChunk - wholeRows * kRunLength;  // > 0 here
    const std::uint64_t rest = offset - striped;
    return base + rest / shortRow * m_EntriesPerChunk + wholeRows * kRunLength + rest % shortRow;
}

// Used only inside the assertion in NextFromRun.
bool CTarnixMapContainerVirtual::StillFree(std::uint64_t vlba) {
    std::uint32_t bucket = 0;
    PAGE_ADDRESS address{};
    // A failed read proves nothing either way.
    return Read(vlba, &bucket, &address) != ERROR_SUCCESS || (address.PageIndex == 0 && address.Slot == 0);
}

// Threads that hash to the same slot share one run and take turns on its lock.
std::size_t CTarnixMapContainerVirtual::RunSlotOfThisThread() noexcept {
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) % kRunSlots;
}

// Takes the lowest free position of this thread's run while the run is still valid; otherwise it
// claims a fresh run. tried counts the positions looked at, so after about one pass of candidates
// with nothing free, it returns success with *vlba left unchanged at 0 as the caller's signal.
DWORD CTarnixMapContainerVirtual::NextFromRun(std::uint64_t candidates, std::uint64_t* vlba) {
    AllocationRun& run = m_Runs[RunSlotOfThisThread()];
    const std::lock_guard<TnCriticalSection> guard(run.Lock);
    for (std::uint64_t tried = 0; tried < candidates; tried += kRunLength) {
        if (run.Free != 0 && RunStillValid(run, candidates)) {
            // For example, Free 0b0110 gives index 1 and leaves 0b0100.
            const auto index = static_cast<std::uint32_t>(__builtin_ctz(run.Free));
            run.Free &= run.Free - 1;
            *vlba = CandidateAt(run.First + index, candidates);
            // The run checked the entry at its claim and does not read it
            // again: only allocation may turn a free entry into a used one.
            assert(StillFree(*vlba) && "a free VLBA a run held became used outside allocation");
            return ERROR_SUCCESS;
        }
        const DWORD error = ClaimRun(run, candidates);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Reserves kRunLength consecutive cursor positions atomically and records which of them are free,
// as bit i for position first + i, so kRunLength must not exceed 32. The run is cleared first, so
// any early return leaves it empty and NextFromRun claims again.
DWORD CTarnixMapContainerVirtual::ClaimRun(AllocationRun& run, std::uint64_t candidates) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetNextVirtualLBA");
    run.Free = 0;
    const std::uint64_t generation = m_CursorGeneration.load();
    const std::uint64_t first = m_AllocationCursor.fetch_add(kRunLength) + 1;
    // A generation change between the two loads may mean the cursor was reset while these
    // positions were being taken.
    if (m_CursorGeneration.load() != generation) {
        return ERROR_SUCCESS;  // the cursor was set meanwhile: the claim may be stale
    }
    std::uint32_t free = 0;
    for (std::uint32_t i = 0; i < kRunLength;) {
        const EntryLock entry(this, CandidateAt(first + i, candidates), tnScope.Name());
        if (entry.Error() != ERROR_SUCCESS) {
            return entry.Error();
        }
        // The positions in this chunk, up to the run's end or the map's.
        const std::uint64_t chunkFirst = std::uint64_t{entry.Chunk()} * m_EntriesPerChunk;
        // Candidates that follow each other in the same chunk, in ascending order, are read under
        // one lock. A wrap or a spread into another chunk ends the group and locks again.
        // ReadInternal is used because this code already holds the lock, and Read would try to
        // take it again.
        do {
            const std::uint64_t candidate = CandidateAt(first + i, candidates);
            std::uint32_t bucket = 0;
            PAGE_ADDRESS address{};
            const DWORD error = ReadInternal(entry.Chunk(), static_cast<std::uint32_t>(candidate - chunkFirst), &bucket,
                                             &address);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            if (address.PageIndex == 0 && address.Slot == 0) {
                free |= 1u << i;
            }
            ++i;
        } while (i < kRunLength && CandidateAt(first + i, candidates) / m_EntriesPerChunk == entry.Chunk() &&
                 CandidateAt(first + i, candidates) > CandidateAt(first + i - 1, candidates));
    }
    run.First = first;
    run.Generation = generation;
    run.Candidates = candidates;
    run.Free = free;
    return ERROR_SUCCESS;
}

// Runs under the exclusive lock. First it folds a cursor that ran past the map back into range;
// for example, with m_MapSize 1024, a cursor of 1500 becomes 1500 % 1024 + 1 = 477. It then drops
// each empty chunk that is on disk: the callback removes it, its count is taken back, and its
// location is cleared.
void CTarnixMapContainerVirtual::ProcessEmptyChunks() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::ProcessEmptyChunks");
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    const std::uint64_t cursor = m_AllocationCursor.load();
    if (cursor >= m_MapSize) {
        SetCursor(cursor % m_MapSize + 1);
    }
    const auto drop = [this](std::uint32_t chunkNumber) {
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        m_pCallback->RemoveVMapChunk(chunkNumber);
        if (descriptor.OnDisk) {
            descriptor.OnDisk = false;
            m_NumberOfChangedChunks.fetch_sub(1);
        }
        SetLocation(chunkNumber, kNoLocation);
    };
    const std::int32_t listed = m_ChangedListCount.load();
    // When the changed list is below capacity, only listed chunks are checked; once the count
    // reaches capacity, every chunk is scanned instead.
    if (listed < m_ChangedListCapacity) {
        for (std::int32_t i = 0; i < listed; ++i) {
            const std::uint32_t chunkNumber = m_pChangedList[i];
            if (m_pDescriptors[chunkNumber].Empty && m_pDescriptors[chunkNumber].OnDisk) {
                drop(chunkNumber);
            }
        }
        return;
    }
    for (std::uint32_t chunkNumber = 0; chunkNumber < m_NumberOfChunks; ++chunkNumber) {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        if (!descriptor.Empty || !descriptor.OnDisk) {
            continue;
        }
        if (!descriptor.Dirty) {
            TN_WARNING("Chunk #%u is not dirty\r\n", chunkNumber);
        }
        drop(chunkNumber);
    }
}

// Only ever grows, and sizes round up to whole chunks. For example, with 512 entries per chunk,
// 1000 VLBAs give 2 chunks and an m_MapSize of 1024. Under the exclusive lock, the storage grows
// first, then the chunk table, then the descriptors. m_MapSize is derived from m_NumberOfChunks
// after GrowDescriptors.
DWORD CTarnixMapContainerVirtual::Grow(std::uint64_t numberOfVlbas) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::Grow", "%llu",
                           static_cast<unsigned long long>(numberOfVlbas));
    if (m_pChunkTable == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (numberOfVlbas <= m_MapSize) {
        return ERROR_SUCCESS;
    }
    const std::uint64_t chunks = (numberOfVlbas + m_EntriesPerChunk - 1) / m_EntriesPerChunk;
    // This limit keeps the chunk count times the descriptor size within 32 bits.
    if (chunks > UINT32_MAX / sizeof(MAP_CHUNK_DESCRIPTOR)) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const auto newCount = static_cast<std::uint32_t>(chunks);
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    DWORD error = newCount > m_NumberOfChunks ? m_pMapChunkStorage->Grow(newCount) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = m_ChunkTableBuffer.Reallocate(newCount * static_cast<std::uint32_t>(sizeof(PAGE_ADDRESS)), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pChunkTable = static_cast<PAGE_ADDRESS*>(m_ChunkTableBuffer.Data());
    error = GrowDescriptors(newCount);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_MapSize = std::uint64_t{m_NumberOfChunks} * m_EntriesPerChunk;
    return ERROR_SUCCESS;
}

// Calls visit for each chunk in order with one shared scratch buffer of m_ChunkSize bytes. It
// stops at the first error, and a failed allocation means no visit at all. The visitor must not
// keep the scratch pointer.
template <class Visit>
DWORD CTarnixMapContainerVirtual::ForEachChunk(Visit visit) {
    CTarnixBuffer scratch;
    DWORD error = scratch.Allocate(m_ChunkSize, false);
    for (std::uint32_t chunkNumber = 0; error == ERROR_SUCCESS && chunkNumber < m_NumberOfChunks; ++chunkNumber) {
        error = visit(chunkNumber, scratch.Bytes());
    }
    return error;
}

// Recounts from the entries themselves. Only entries at real pages count as occupied, and only
// chunks that still have entries after a restore count as changed. The cursor is set to the last
// occupied VLBA, or 0 if there is none.
DWORD CTarnixMapContainerVirtual::UpdateState() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::UpdateState");
    std::uint64_t occupied = 0;
    std::uint64_t cursor = 0;
    std::uint32_t changed = 0;
    const DWORD error = ForEachChunk([&](std::uint32_t chunkNumber, std::uint8_t* scratch) {
        if (!m_pDescriptors[chunkNumber].OnDisk) {
            return ERROR_SUCCESS;
        }
        const std::uint8_t* data = nullptr;
        const DWORD result = ChunkEntries(chunkNumber, scratch, &data);
        if (result != ERROR_SUCCESS || data == nullptr) {
            return result;  // a restore may find the chunk empty
        }
        ++changed;
        for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
            if (IsRealPage(TnLoadVmapEntry(data, i).PageIndex)) {
                ++occupied;
                cursor = std::uint64_t{chunkNumber} * m_EntriesPerChunk + i;
            }
        }
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Restores above may have lowered the old counters; these replace them.
    m_NumberOfOccupiedEntries.store(occupied);
    m_NumberOfChangedChunks.store(changed);
    SetCursor(cursor);
    return ERROR_SUCCESS;
}

// Recounts entries at any nonzero page, which follows WriteInternal's rule, and counts chunks on
// disk. It compares both with the stored counters and returns ERROR_INVALID_DATA on a mismatch.
// Open-page entries in clean chunks are only logged. All progress lines go out through TN_ERROR.
DWORD CTarnixMapContainerVirtual::InternalCheck() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::InternalCheck");
    std::uint64_t valid = 0;
    std::uint64_t current = 0;
    std::uint64_t chunks = 0;
    const DWORD error = ForEachChunk([&](std::uint32_t chunkNumber, std::uint8_t* scratch) {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        if (!descriptor.OnDisk) {
            return ERROR_SUCCESS;
        }
        ++chunks;
        if (!descriptor.Restored) {
            TN_ERROR("Logical error. Chunk #%u is not restores\r\n", chunkNumber);
        }
        // The check looks at what the map holds; it restores nothing.
        const std::uint8_t* data = scratch;
        if (descriptor.Chunk != nullptr) {
            data = descriptor.Chunk->Data();
        } else {
            const DWORD result = m_pMapChunkStorage->ReadChunk(chunkNumber, 0, m_ChunkSize, scratch);
            if (result != ERROR_SUCCESS) {
                return result;
            }
        }
        for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
            const std::uint32_t page = TnLoadVmapEntry(data, i).PageIndex;
            valid += page != 0 ? 1 : 0;
            if (page == TnPageIndexCurrent && !descriptor.Dirty) {
                TN_ERROR("Logical error. Invalid entry at VLBA [%llu]\r\n",
                         static_cast<unsigned long long>(std::uint64_t{chunkNumber} * m_EntriesPerChunk + i));
                ++current;
            }
        }
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    bool ok = true;
    if (valid != m_NumberOfOccupiedEntries.load()) {
        TN_ERROR("Found numberOfValidEntries [%llu] != m_NumberOfOccupiedEntries [%llu]\r\n",
                 static_cast<unsigned long long>(valid),
                 static_cast<unsigned long long>(m_NumberOfOccupiedEntries.load()));
        ok = false;
    }
    if (chunks != m_NumberOfChangedChunks.load()) {
        TN_ERROR("Found numberOfChangedChunks [%llu] != m_NumberOfChangedChunks [%u]\r\n",
                 static_cast<unsigned long long>(chunks), m_NumberOfChangedChunks.load());
        ok = false;
    }
    TN_ERROR("Found [%llu] valid entries + [%llu] 'current' entries, ([%u] changed chunks)\r\n",
             static_cast<unsigned long long>(valid), static_cast<unsigned long long>(current),
             m_NumberOfChangedChunks.load());
    if (!ok) {
        TN_ERROR("Failed\r\n");
        return ERROR_INVALID_DATA;
    }
    TN_ERROR("Successful\r\n");
    return ERROR_SUCCESS;
}

// An estimate made of the descriptors for every chunk, the in-memory chunk buffers, kObjectBytes
// and whatever the storage reports for itself.
std::uint64_t CTarnixMapContainerVirtual::GetUsedRAM() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::GetUsedRAM");
    const std::uint64_t used = std::uint64_t{m_NumberOfChunks} * (sizeof(MAP_CHUNK_DESCRIPTOR)) +
                               std::uint64_t(m_NumberOfAllocatedChunks.load()) * m_ChunkSize + kObjectBytes +
                               (m_pMapChunkStorage != nullptr ? m_pMapChunkStorage->GetUsedRAM() : 0);
    TN_INFO("Returning [%llu]\r\n", static_cast<unsigned long long>(used));
    return used;
}

bool CTarnixMapContainerVirtual::ChunkHoldsEntries(std::uint32_t chunkNumber) const noexcept {
    // A chunk a rebuild wrote straight into the storage has no page of its
    // own yet, but its entries hold their pages all the same.
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    const bool storageOnly = descriptor.OnDisk && descriptor.Location.PageIndex == kStorageOnlyPage;
    return IsRealPage(m_pChunkTable[chunkNumber].PageIndex) || storageOnly;
}

// Adds one reference for the page the chunk was packed to, from the chunk table, and one for each
// entry's written page, stopping at the first failure. Open-page entries take no reference and are
// taken off the occupied count.
DWORD CTarnixMapContainerVirtual::ReferenceChunkPages(std::uint32_t chunkNumber, std::uint8_t* scratch) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::ReferenceAllEntries");
    const std::uint32_t chunkPage = m_pChunkTable[chunkNumber].PageIndex;
    const std::uint8_t* data = nullptr;
    DWORD error = ChunkEntries(chunkNumber, scratch, &data);
    if (error != ERROR_SUCCESS || data == nullptr) {
        return error;  // a restore may find the chunk empty
    }
    if (IsRealPage(chunkPage)) {
        error = m_pCallback->ReferencePage(chunkPage);
    }
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < m_EntriesPerChunk; ++i) {
        const std::uint32_t page = TnLoadVmapEntry(data, i).PageIndex;
        if (page == TnPageIndexCurrent) {
            TN_ERROR("Something went wrong. Virtual entry [%llu] has 'current' address. Ignoring it.\r\n",
                     static_cast<unsigned long long>(std::uint64_t{chunkNumber} * m_EntriesPerChunk + i));
            m_NumberOfOccupiedEntries.fetch_sub(1);
        } else if (page != 0) {
            error = m_pCallback->ReferencePage(page);
        }
    }
    return error;
}

// Counts the chunks that hold entries, then references their pages. Progress is reported with the
// code 8, from 0 up to that count. Cancellation is checked after each chunk that holds entries.
DWORD CTarnixMapContainerVirtual::ReferenceAllEntries() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::ReferenceAllEntries");
    // Progress counts the chunks that hold entries, not every chunk the
    // device's size allows: a new device's count is small and moves.
    std::uint64_t holding = 0;
    for (std::uint32_t chunkNumber = 0; chunkNumber < m_NumberOfChunks; ++chunkNumber) {
        holding += ChunkHoldsEntries(chunkNumber) ? 1 : 0;
    }
    TN_WARNING("Compare started. Number of chunks: %u, %llu of them hold entries\r\n", m_NumberOfChunks,
               static_cast<unsigned long long>(holding));
    std::uint64_t done = 0;
    m_pCallback->ReportProgress(8, 0, holding);
    const DWORD error = ForEachChunk([&](std::uint32_t chunkNumber, std::uint8_t* scratch) {
        if (!ChunkHoldsEntries(chunkNumber)) {
            return ERROR_SUCCESS;
        }
        const DWORD result = ReferenceChunkPages(chunkNumber, scratch);
        if (result != ERROR_SUCCESS) {
            return result;
        }
        m_pCallback->ReportProgress(8, ++done, holding);
        if (m_pCallback->IsCanceled()) {
            TN_ERROR("Cancelled\r\n");
            return ERROR_CANCELLED;
        }
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_WARNING("Compare finished\r\n");
    return ERROR_SUCCESS;
}

// The states allowed are these. A chunk not on disk must have no location and be either empty,
// dirty and in memory, or non-empty, clean and not in memory. A chunk on disk at page 0 must have
// slot 0 and be empty, dirty and in memory. At the open page it needs slot 0 and must be dirty. At
// any other page it needs a nonzero slot and must be dirty exactly when it is in memory;
// WriteThrough's storage-only location falls under this last case.
bool CTarnixMapContainerVirtual::CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR* descriptor, std::uint32_t chunkNumber) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerVirtual::CheckChunkConsistency");
    const PAGE_ADDRESS& location = descriptor->Location;
    const bool inMemory = descriptor->Chunk != nullptr;
    bool consistent = false;
    if (!descriptor->OnDisk) {
        consistent = location.PageIndex == 0 && location.Slot == 0 &&
                     ((descriptor->Empty && descriptor->Dirty && inMemory) ||
                      (!descriptor->Empty && !descriptor->Dirty && !inMemory));
    } else if (location.PageIndex == 0) {
        consistent = location.Slot == 0 && descriptor->Empty && descriptor->Dirty && inMemory;
    } else if (location.PageIndex == TnPageIndexCurrent) {
        consistent = location.Slot == 0 && descriptor->Dirty;
    } else {
        consistent = location.Slot != 0 && descriptor->Dirty == inMemory;
    }
    if (!consistent) {
        const std::uint64_t first = std::uint64_t{chunkNumber} * m_EntriesPerChunk;
        TN_ERROR("Chunk #[%u] (%llu..%llu) is not consistent (%u ,0x%p, %u:%u, %u)\r\n", chunkNumber,
                 static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(first + m_EntriesPerChunk - 1),
                 static_cast<unsigned>(descriptor->OnDisk), static_cast<void*>(descriptor->Chunk),
                 location.PageIndex, static_cast<unsigned>(location.Slot), static_cast<unsigned>(descriptor->Dirty));
    }
    return consistent;
}

}  // namespace CTarnixCoreOld::Tarnix
