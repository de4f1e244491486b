/*
 * Keeps a snapshot's logical-unit map: each LBA has an entry holding a VLBA and an inherited flag,
 * grouped into chunks of m_EntriesPerChunk entries. A chunk is either the container's own (OnDisk)
 * or read through m_pBaseContainer, so a child starts as a view of its base. Reads take a chunk
 * reader lock after any pending restore; writes take the writer lock and copy-on-write through
 * StartChunkChange, which reserves a new chunk VLBA and releases the old copy. The own-chunk and
 * occupied-entry counters feed SaveToDump and LoadDumpOnly; Create or CreateLike must run first.
 */
#include "engine/maps/snapshot_diff_container.h"

#include <cstring>
#include <new>

#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/maps/snapshot_diff_container_internal.h"

namespace CTarnixCoreOld::Tarnix {

using namespace lumap_internal;

namespace {

// Sets bit 47 on every entry that is not all zero: the chunk as a child sees it.
void MarkInherited(std::uint8_t* data, std::uint32_t entries) noexcept {
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint8_t* at = data + i * kLuMapEntrySize;
        const std::uint64_t entry = TnLoadLuMapEntry(at);
        // Zero entries stay zero, so a child still reads them as unmapped rather than inherited.
        if (entry != 0) {
            TnStoreLuMapEntry(at, entry | kLuMapInherited);
        }
    }
}

}  // namespace

// Validates the geometry, settles which storage the container owns, then initialises the shared
// base-class state; base, if given, becomes the container this one reads through.
DWORD CTarnixSnapshotDiffContainer::Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage,
                                           CTarnixMapChunkPool* pool, std::uint16_t lun, std::uint32_t chunkSize,
                                           std::uint32_t blocksPerMapChunk, std::uint64_t mapSize,
                                           std::uint32_t maxDumpSize, CTarnixSnapshotDiffContainer* base) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("Create"), "0x%p, 0x%p, 0x%p, %u, %u, %llu, 0x%p", Ptr(callback),
                         Ptr(storage), Ptr(pool), chunkSize, blocksPerMapChunk, static_cast<ull>(mapSize), Ptr(base));
    // Comparing with the current pointer keeps a storage passed a second time from being deleted
    // while it is installed.
    if (storage != nullptr && storage != m_pMapChunkStorage) {
        delete m_pMapChunkStorage;  // owned from here on, also when Create fails
        m_pMapChunkStorage = storage;
    }
    if (maxDumpSize == 0) {
        TN_ERROR("MaxDumpSize is 0\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (chunkSize == 0) {
        TN_ERROR("ChunkSize is 0\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (chunkSize < kLuMapEntrySize) {
        TN_ERROR("ChunkSize [%u] holds no entry\r\n", chunkSize);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t entries = chunkSize / kLuMapEntrySize;
    // Ceiling division: with 512 entries per chunk a map of 1000 blocks needs 2 chunks, and a map
    // of 0 blocks needs none.
    const std::uint64_t chunkCount = (mapSize + entries - 1) / entries;
    // The dump holds a header then one record per chunk, so this is how many chunks a dump of
    // maxDumpSize bytes can describe; a limit below the header size allows none, refusing any
    // non-empty map.
    const std::uint64_t maxRecords =
        maxDumpSize < kLuMapDumpHeaderSize ? 0 : (maxDumpSize - kLuMapDumpHeaderSize) / kLuMapDumpRecordSize;
    if (chunkCount > maxRecords) {
        TN_ERROR("Map size exceeds maximum. [%llu] blocks is not allowed. Maximum [%llu] blocks allowed\r\n",
                 static_cast<ull>(mapSize), static_cast<ull>(maxRecords * entries));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // Whole chunks are copied from the base in ReadBaseChunk, so both containers must use the same
    // chunk size.
    if (base != nullptr && base->m_ChunkSize != chunkSize) {
        TN_ERROR("Containers have different parameters\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (m_pMapChunkStorage == nullptr) {
        // A default RAM storage sized for chunkCount chunks is made only when none was supplied;
        // if its Initialize fails it stays held in m_pMapChunkStorage.
        auto* own = new (std::nothrow) CTarnixMapChunkStorageRAMEx(chunkSize, static_cast<std::uint32_t>(chunkCount));
        if (own == nullptr) {
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
        m_pMapChunkStorage = own;
        const DWORD error = own->Initialize(CTarnixMapChunkStorageRAMEx::kDefaultPrefix);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    m_EntriesPerChunk = entries;
    m_NumberOfChunks = static_cast<std::uint32_t>(chunkCount);
    const DWORD error = CTarnixMapContainerBase::Create(callback, m_pMapChunkStorage, pool, lun, chunkSize,
                                                  static_cast<std::int32_t>(blocksPerMapChunk), mapSize);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pBaseContainer = base;
    // A new container sees every entry of its base, so its occupied count starts from the base's.
    m_NumberOfOccupiedEntries.store(base != nullptr ? base->NumberOfOccupiedEntries() : 0);
    TN_RETURN(ERROR_SUCCESS);
}

// Shared by CreateChild and CreateZeroCopy: the container gets a copy of source's storage and
// source's geometry, and reads through base when one is given.
DWORD CTarnixSnapshotDiffContainer::CreateLike(CTarnixSnapshotDiffContainer* source,
                                               CTarnixSnapshotDiffContainer* base, bool readOnly) {
    TN_TRACE_FAILURES(TN_LUMAP_NAME("CreateLike"));
    if (source == nullptr || source->m_pMapChunkStorage == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixMapChunkStorage* storage = nullptr;
    // The copy is taken first, so a failing copy leaves this container's current storage in place.
    DWORD error = source->m_pMapChunkStorage->CreateCopy(&storage);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    delete m_pMapChunkStorage;
    m_pMapChunkStorage = storage;
    m_EntriesPerChunk = source->m_EntriesPerChunk;
    m_NumberOfChunks = source->m_NumberOfChunks;
    m_ChangedListCapacity = source->m_ChangedListCapacity;
    // No chunk counts as own yet; the counter rises as chunks are changed or loaded from a dump.
    m_NumberOfChangedChunks.store(0);
    m_pBaseContainer = base;
    SetReadOnly(readOnly);
    error = CTarnixMapContainerBase::Create(source->m_pCallback, storage, source->m_pPool, source->m_Lun,
                                            source->m_ChunkSize, source->m_BlocksPerMapChunk, source->m_MapSize);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_NumberOfOccupiedEntries.store(base != nullptr ? base->NumberOfOccupiedEntries() : 0);
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::CreateChild(CTarnixSnapshotDiffContainer* base) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("CreateChild"), "0x%p", Ptr(base));
    // The base is both the source of the storage copy and the container read through, and the
    // child is writable.
    TN_RETURN(CreateLike(base, base, false));
}

DWORD CTarnixSnapshotDiffContainer::CreateZeroCopy(CTarnixSnapshotDiffContainer* source) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("CreateZeroCopy"), "0x%p", Ptr(source));
    // A read-only copy with no base, so any chunk it does not hold itself reads as zero.
    TN_RETURN(CreateLike(source, nullptr, true));
}

// Mirrors the limit Create enforces: the records a dump of maxDumpSize bytes can hold, times the
// entries per chunk. A chunk smaller than one entry gives 0 entries and so 0 blocks.
std::uint64_t CTarnixSnapshotDiffContainer::GetMaxMapSize(std::uint32_t chunkSize, std::uint32_t maxDumpSize) {
    TN_TRACE_NAME(TN_LUMAP_NAME("GetMaxMapSize"));
    std::uint64_t blocks = 0;
    if (chunkSize != 0 && maxDumpSize >= kLuMapDumpHeaderSize) {
        const std::uint32_t records = (maxDumpSize - kLuMapDumpHeaderSize) / kLuMapDumpRecordSize;
        blocks = std::uint64_t{records} * (chunkSize / kLuMapEntrySize);
    }
    TN_INFO("Returning %llu\r\n", static_cast<ull>(blocks));
    return blocks;
}

DWORD CTarnixSnapshotDiffContainer::RestoreChunk(std::uint32_t chunkNumber) {
    TN_TRACE_NAME(TN_LUMAP_NAME("RestoreChunk"));
    TN_ERROR("chunk [%u] is not restored\r\n", chunkNumber);
    // Reaching here is logged as an error, then the chunk is restored from its packed copy under
    // the same trace name.
    return RestoreFromPackedCopy(chunkNumber, tnScope.Name());
}

// Returns holding the chunk's reader lock, or an error with no lock. When waiting, it loops until
// the lock is held on a chunk that needs no restore; without waiting it succeeds only if the chunk
// reads without the device, else gives ERROR_BUSY.
DWORD CTarnixSnapshotDiffContainer::LockRestoredChunkAsReader(std::uint32_t chunkNumber, TnMapWait wait) {
    const bool waits = wait == TnMapWait::Wait;
    for (;;) {
        DWORD error = LockChunkAs(chunkNumber, false, wait);
        if (error != ERROR_SUCCESS || (waits ? !NeedsRestore(chunkNumber) : ReadsWithoutDevice(chunkNumber))) {
            return error;
        }
        // The restore needs the writer lock, so the reader lock is dropped here and taken again on
        // the next pass.
        UnlockChunkAsReader(chunkNumber);
        if (!waits) {
            return ERROR_BUSY;
        }
        error = RestoreUnderChunkLock(chunkNumber);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // A flush may fail the chunk again before the reader lock is back.
    }
}

DWORD CTarnixSnapshotDiffContainer::RestoreUnderChunkLock(std::uint32_t chunkNumber) {
    const DWORD error = LockChunkAsWriter(chunkNumber);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The guard drops the writer lock on every return from EnsureRestored.
    CTarnixMapChunkWriterGuard guard(this, chunkNumber);
    return EnsureRestored(chunkNumber);
}

bool CTarnixSnapshotDiffContainer::IsChunkAllZero(const std::uint8_t* data) const noexcept {
    // Only m_EntriesPerChunk whole entries are scanned, so bytes past the last whole entry in a
    // chunk are not checked.
    const std::uint32_t bytes = m_EntriesPerChunk * kLuMapEntrySize;
    for (std::uint32_t i = 0; i < bytes; ++i) {
        if (data[i] != 0) {
            return false;
        }
    }
    return true;
}

DWORD CTarnixSnapshotDiffContainer::ReadOwnChunk(std::uint32_t chunkNumber, std::uint8_t* buffer) {
    // Fills buffer with the container's own copy of a chunk: the in-memory copy first, then zeros
    // for an empty chunk or one with no chunk VLBA, else the stored copy; the caller holds the
    // chunk lock.
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    if (descriptor.Chunk != nullptr) {
        std::memcpy(buffer, descriptor.Chunk->Data(), m_ChunkSize);
        return ERROR_SUCCESS;
    }
    if (descriptor.Empty || ChunkVlba(chunkNumber) == 0) {
        std::memset(buffer, 0, m_ChunkSize);
        return ERROR_SUCCESS;
    }
    return m_pMapChunkStorage->ReadChunk(chunkNumber, 0, m_ChunkSize, buffer);
}

DWORD CTarnixSnapshotDiffContainer::NameHeldVlbas(const std::function<void(std::uint64_t)>& name) {
    // Reports every VLBA this container holds: first the VLBA of each own chunk copy, then each
    // non-zero entry VLBA in its own chunks, masked so the inherited bit is not part of it.
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        if (ChunkVlba(c) != 0) {
            name(ChunkVlba(c));
        }
    }
    return ForEachOwnChunk([&](std::uint32_t chunkNumber, std::uint8_t* copy, std::uint8_t*) {
        const DWORD error = ReadOwnChunk(chunkNumber, copy);
        // A chunk whose read failed is not scanned, and its error goes back to ForEachOwnChunk.
        for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < m_EntriesPerChunk; ++i) {
            const std::uint64_t vlba = TnLoadLuMapEntry(copy + std::size_t{i} * kLuMapEntrySize) & kLuMapVlbaMask;
            if (vlba != 0) {
                name(vlba);
            }
        }
        return error;
    });
}

DWORD CTarnixSnapshotDiffContainer::ReadBaseChunk(std::uint32_t chunkNumber, std::uint8_t* buffer) {
    // No base, or a base with fewer chunks than this grown map, reads as an all-zero chunk; the
    // base's ReadChunk marks its own entries inherited.
    if (m_pBaseContainer == nullptr || chunkNumber >= m_pBaseContainer->m_NumberOfChunks) {
        std::memset(buffer, 0, m_ChunkSize);
        return ERROR_SUCCESS;
    }
    return m_pBaseContainer->ReadChunk(chunkNumber, buffer);
}

DWORD CTarnixSnapshotDiffContainer::Read(std::uint64_t lba, std::uint64_t* vlba, TnMapWait wait) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("Read"), "%llu, _", static_cast<ull>(lba));
    // With 512 entries per chunk, LBA 1030 is chunk 2 at index 6.
    const std::uint64_t chunkNumber = lba / m_EntriesPerChunk;
    if (chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("LBA [%llu] exceeds map size. Chunk number [%llu] >= [%u]\r\n", static_cast<ull>(lba),
                 static_cast<ull>(chunkNumber), m_NumberOfChunks);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = ReadInternal(static_cast<std::uint32_t>(chunkNumber),
                                     static_cast<std::uint32_t>(lba % m_EntriesPerChunk), vlba, wait);
    // ERROR_BUSY is the expected answer to a non-waiting read of a chunk that needs the device, so
    // it is returned without an error trace.
    if (error == ERROR_BUSY) {
        TN_RETURN_QUIET(error);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::ReadInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint64_t* vlba,
                                                 TnMapWait wait) {
    *vlba = 0;
    // *vlba is zeroed first, so every early success below reports an unmapped entry.
    if (chunkNumber >= m_NumberOfChunks) {
        return ERROR_SUCCESS;  // a base smaller than the map reading through it
    }
    DWORD error = LockRestoredChunkAsReader(chunkNumber, wait);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    CTarnixMapChunkReaderGuard guard(this, chunkNumber);
    const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // A chunk this container never copied is read through the base at the same chunk and index,
    // still under this container's reader lock; with no base it reads as unmapped.
    if (!descriptor.OnDisk) {
        return m_pBaseContainer != nullptr ? m_pBaseContainer->ReadInternal(chunkNumber, index, vlba, wait)
                                           : ERROR_SUCCESS;
    }
    // An own chunk with no chunk VLBA is all zero.
    if (ChunkVlba(chunkNumber) == 0) {
        return ERROR_SUCCESS;
    }
    std::uint64_t entry = 0;
    if (descriptor.Chunk != nullptr) {
        entry = TnLoadLuMapEntry(descriptor.Chunk->Data() + index * kLuMapEntrySize);
    } else {
        // Only the one entry is read from storage, not the whole chunk.
        std::uint8_t bytes[kLuMapEntrySize];
        error = m_pMapChunkStorage->ReadChunk(chunkNumber, index * kLuMapEntrySize, kLuMapEntrySize, bytes);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        entry = TnLoadLuMapEntry(bytes);
    }
    *vlba = entry & kLuMapVlbaMask;
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::Write(std::uint64_t lba, std::uint64_t vlba, std::uint64_t* previousVlba,
                                          std::uint8_t* previousInherited, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("Write"), "%llu, %llu, _, _, %d", static_cast<ull>(lba),
                           static_cast<ull>(vlba), reserve != nullptr ? *reserve : 0);
    if (IsReadOnly()) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    const std::uint64_t chunkNumber = lba / m_EntriesPerChunk;
    if (chunkNumber >= m_NumberOfChunks) {
        TN_ERROR("LBA [%llu] exceeds map size. Chunk number [%llu] >= [%u]\r\n", static_cast<ull>(lba),
                 static_cast<ull>(chunkNumber), m_NumberOfChunks);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // A larger value would reach bits outside the VLBA field of the entry, such as the inherited
    // bit.
    if (vlba > kLuMapVlbaMask) {
        TN_ERROR("VLBA [%llu] does not fit an entry\r\n", static_cast<ull>(vlba));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = WriteInternal(static_cast<std::uint32_t>(chunkNumber),
                                      static_cast<std::uint32_t>(lba % m_EntriesPerChunk), vlba, previousVlba,
                                      previousInherited, reserve);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Copy-on-write step under the chunk's writer lock: fills the in-memory chunk from where it now
// lives, reserves a new chunk VLBA from the callback, and makes the descriptor an own, dirty,
// restored chunk queued under that VLBA.
DWORD CTarnixSnapshotDiffContainer::StartChunkChange(std::uint32_t chunkNumber, std::int32_t* reserve) {
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    const bool own = descriptor.OnDisk;
    // A chunk already dirty is already on the changed list and must not be added twice.
    const bool wasDirty = own && descriptor.Dirty;
    const std::uint64_t oldChunkVlba = own ? ChunkVlba(chunkNumber) : 0;
    // Only a chunk allocated here is released on failure; one already in memory is left as it was.
    const bool allocated = descriptor.Chunk == nullptr;
    // Each way below fills the whole chunk.
    DWORD error = allocated ? AllocateDescriptorChunk(chunkNumber, false) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::uint8_t* data = descriptor.Chunk->Data();
    if (!own) {
        // A chunk new to this container starts as the base's view, with the inherited bit set on
        // the base's entries.
        error = ReadBaseChunk(chunkNumber, data);
    } else if (oldChunkVlba == 0) {
        std::memset(data, 0, m_ChunkSize);
    } else {
        error = m_pMapChunkStorage->ReadChunk(chunkNumber, 0, m_ChunkSize, data);
    }
    std::uint64_t newChunkVlba = 0;
    if (error == ERROR_SUCCESS) {
        error = m_pCallback->ReserveMapChunk(m_Lun, chunkNumber, descriptor.Chunk, &newChunkVlba, reserve);
    }
    if (error != ERROR_SUCCESS) {
        if (allocated) {
            ReleaseDescriptorChunk(chunkNumber);  // nothing changed
        }
        return error;
    }
    // The new copy is queued under its VLBA: the descriptor follows it even
    // if the old copy cannot be released below.
    if (!wasDirty) {
        AddToChangedList(chunkNumber);
    }
    // A chunk becoming own for the first time raises the count that SaveToDump checks against the
    // own-chunk descriptors.
    if (!own) {
        m_NumberOfChangedChunks.fetch_add(1);
    }
    SetChunkVlba(chunkNumber, newChunkVlba);
    descriptor.Restored = true;
    descriptor.Dirty = true;
    descriptor.OnDisk = true;
    if (oldChunkVlba != 0) {
        // The old copy is released last; its error is returned although the descriptor already
        // points at the new copy.
        error = m_pCallback->UnmapVirtualLBA(oldChunkVlba, reserve);
    }
    return error;
}

// Sets one entry under the chunk's writer lock and returns the entry it replaced: previousVlba
// without flags, and previousInherited as 1 when that entry came from the base.
DWORD CTarnixSnapshotDiffContainer::WriteInternal(std::uint32_t chunkNumber, std::uint32_t index, std::uint64_t vlba,
                                                  std::uint64_t* previousVlba, std::uint8_t* previousInherited,
                                                  std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("WriteInternal"), "%u, %u, %llu, _, _, %d", chunkNumber, index,
                           static_cast<ull>(vlba), reserve != nullptr ? *reserve : 0);
    DWORD error = LockChunkAsWriter(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixMapChunkWriterGuard guard(this, chunkNumber);
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // A chunk whose restore fails must not be queued with its other entries zeroed.
    error = EnsureRestored(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A new copy is started unless the chunk is already own, dirty and holds a chunk VLBA, that
    // is, already copied and queued.
    if (!descriptor.OnDisk || !descriptor.Dirty || ChunkVlba(chunkNumber) == 0) {
        error = StartChunkChange(chunkNumber, reserve);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    std::uint8_t* data = descriptor.Chunk->Data();
    std::uint8_t* at = data + index * kLuMapEntrySize;
    const std::uint64_t old = TnLoadLuMapEntry(at);
    *previousInherited = (old & kLuMapInherited) != 0 ? 1 : 0;
    *previousVlba = old & kLuMapVlbaMask;
    // vlba fits the mask, so the stored entry never carries the inherited bit: a written entry
    // belongs to this container.
    TnStoreLuMapEntry(at, vlba);
    // Empty only when a zero was written and no other entry in the chunk is set.
    descriptor.Empty = vlba == 0 && IsChunkAllZero(data);
    // Replacing a non-zero VLBA with another leaves the count unchanged; 0 to non-zero adds one
    // and non-zero to 0 removes one.
    if (vlba != 0) {
        m_NumberOfOccupiedEntries.fetch_add(1);
    }
    if (*previousVlba != 0) {
        m_NumberOfOccupiedEntries.fetch_sub(1);
    }
    return ERROR_SUCCESS;
}

// Gives the chunk as a child sees it: own chunks with every set entry marked inherited, other
// chunks as the base gives them. A chunk past the end reads as all zero and succeeds.
DWORD CTarnixSnapshotDiffContainer::ReadChunk(std::uint32_t chunkNumber, void* buffer) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("ReadChunk"), "%u, 0x%p", chunkNumber, buffer);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (chunkNumber >= m_NumberOfChunks) {
        std::memset(bytes, 0, m_ChunkSize);
        TN_INFO("Chunk number [%u] exceeds NumberOfChunks [%u]\r\n", chunkNumber, m_NumberOfChunks);
        return ERROR_SUCCESS;
    }
    DWORD error = LockRestoredChunkAsReader(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixMapChunkReaderGuard guard(this, chunkNumber);
    if (m_pDescriptors[chunkNumber].OnDisk) {
        error = ReadOwnChunk(chunkNumber, bytes);
        if (error == ERROR_SUCCESS) {
            MarkInherited(bytes, m_EntriesPerChunk);
        }
    } else {
        error = ReadBaseChunk(chunkNumber, bytes);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::GetChunkAddress(std::uint32_t chunkNumber, PAGE_ADDRESS* address) {
    *address = {};
    const std::uint64_t chunkVlba = ChunkVlba(chunkNumber);
    if (chunkVlba != 0 && m_pCallback->GetVirtualLBAAddress(chunkVlba, address) != ERROR_SUCCESS) {
        *address = {};
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::ProcessRestoredChunk(std::uint32_t chunkNumber, const void*, bool empty) {
    // Only an empty restored chunk is handled: its memory copy is dropped and the descriptor
    // becomes an own, clean, empty chunk with no location; other restored chunks are left as they
    // are.
    if (empty) {
        ReleaseDescriptorChunk(chunkNumber);
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        descriptor.Location = {};
        descriptor.Dirty = false;
        descriptor.OnDisk = true;
        descriptor.Empty = true;
    }
    return ERROR_SUCCESS;
}

bool CTarnixSnapshotDiffContainer::CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR* descriptor,
                                                         std::uint32_t chunkNumber) {
    TN_TRACE_NAME(TN_LUMAP_NAME("CheckChunkConsistency"));
    // The valid states: an own chunk is in memory exactly when dirty; a non-own, non-empty chunk
    // has no stored copy, no memory copy and is clean; a non-own empty chunk has no stored copy
    // but is in memory and dirty. Anything else is logged and reported false.
    const bool inMemory = descriptor->Chunk != nullptr;
    const bool noCopy = TnPageAddressToU64(descriptor->Location) == 0;
    bool consistent = false;
    if (descriptor->OnDisk) {
        consistent = inMemory == descriptor->Dirty;
    } else if (!descriptor->Empty) {
        consistent = noCopy && !inMemory && !descriptor->Dirty;
    } else {
        consistent = noCopy && inMemory && descriptor->Dirty;
    }
    if (!consistent) {
        TN_ERROR("Chunk #[%u] is not consistent (%d, %d, 0x%p, %llu, %d)\r\n", chunkNumber, descriptor->OnDisk,
                 descriptor->Empty, Ptr(descriptor->Chunk), static_cast<ull>(TnPageAddressToU64(descriptor->Location)),
                 descriptor->Dirty);
    }
    return consistent;
}

DWORD CTarnixSnapshotDiffContainer::Grow(std::uint64_t newMapSize) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("Grow"), "%llu", static_cast<ull>(newMapSize));
    // Ceiling division as in Create; a count above 32 bits cannot be held in m_NumberOfChunks.
    const std::uint64_t newCount = (newMapSize + m_EntriesPerChunk - 1) / m_EntriesPerChunk;
    if (m_EntriesPerChunk == 0 || newCount > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The exclusive lock keeps chunk users out while storage and descriptors are resized.
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    if (newCount > m_NumberOfChunks) {
        // Storage grows before the descriptors; nothing shrinks, so a smaller newMapSize leaves
        // the chunk count and map size unchanged.
        DWORD error = m_pMapChunkStorage->Grow(static_cast<std::uint32_t>(newCount));
        if (error == ERROR_SUCCESS) {
            error = GrowDescriptors(static_cast<std::uint32_t>(newCount));
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    if (newMapSize > m_MapSize) {
        m_MapSize = newMapSize;
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Sets a chunk's stored copy and chunk VLBA directly: a non-zero VLBA writes data to storage, zero
// unmaps the chunk and marks it empty. Either way the chunk becomes own and restored and is no
// longer tracked as lost.
DWORD CTarnixSnapshotDiffContainer::PatchChunk(std::uint32_t chunkNumber, std::uint64_t chunkVlba, const void* data) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("PatchChunk"), "%u, %llu, 0x%p, _", chunkNumber,
                           static_cast<ull>(chunkVlba), data);
    if (chunkNumber >= m_NumberOfChunks || chunkVlba > kLuMapVlbaMask) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = chunkVlba != 0 ? m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, data)
                                       : m_pMapChunkStorage->UnmapChunk(chunkNumber);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    SetChunkVlba(chunkNumber, chunkVlba);
    descriptor.Empty = chunkVlba == 0;
    descriptor.OnDisk = true;
    descriptor.Restored = true;
    ForgetLostChunk(chunkNumber);
    return ERROR_SUCCESS;
}

DWORD CTarnixSnapshotDiffContainer::SaveToDump(CTarnixBuffer* buffer, std::uint32_t* version, std::uint32_t unit) {
    TN_TRACE_FAILURES(TN_LUMAP_NAME("SaveToDump"));
    std::uint32_t ownChunks = 0;
    // Own chunks are counted from the descriptors; a disagreement with m_NumberOfChangedChunks is
    // only logged, and the descriptor count is what the dump uses.
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        ownChunks += m_pDescriptors[c].OnDisk ? 1 : 0;
    }
    if (ownChunks != m_NumberOfChangedChunks.load()) {
        TN_ERROR("Logical error. overriddenChunks [%u] != m_NumberOfChangedChunks [%u]\r\n", ownChunks,
                 m_NumberOfChangedChunks.load());
    }
    std::uint64_t size = TnLuMapDumpSize(ownChunks);
    if (unit > 1) {
        // Rounded up to a whole number of units: a 100-byte dump with unit 64 takes 128 bytes.
        size = (size + unit - 1) / unit * unit;
    }
    if (size > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    buffer->Free();
    const DWORD error = buffer->Allocate(static_cast<std::uint32_t>(size), true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t record = 0;
    // Records go in ascending chunk order, one per own chunk; a dirty chunk is only logged and is
    // still recorded with its current chunk VLBA.
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        if (!m_pDescriptors[c].OnDisk) {
            continue;
        }
        if (m_pDescriptors[c].Dirty) {
            TN_ERROR("Logical inconsistency. Chunk with number [%u] is not clean\r\n", c);
        }
        TnStoreLuMapDumpRecord(buffer->Bytes(), record++, c, ChunkVlba(c));
    }
    TnStoreLuMapDumpHeader(buffer->Bytes(), LUMAP_DUMP_HEADER{ownChunks, m_NumberOfOccupiedEntries.load()});
    *version = kLuMapDumpVersion;
    return ERROR_SUCCESS;
}

// Rebuilds descriptors from a dump: every chunk is reset, then each record makes its chunk own
// with the recorded VLBA; no chunk data is read here.
DWORD CTarnixSnapshotDiffContainer::LoadDumpOnly(const CTarnixBuffer* buffer, std::uint32_t version) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("LoadDumpOnly"), "_, %u", version);
    // Dumps of this or an older version are accepted.
    if (version > kLuMapDumpVersion) {
        TN_ERROR("Invalid dump version [%u]\r\n", version);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t available = buffer != nullptr ? buffer->Size() : 0;
    // A missing buffer, or one shorter than the header, is read as a zero-count header and left to
    // the size check below.
    const LUMAP_DUMP_HEADER header =
        available >= kLuMapDumpHeaderSize ? TnLoadLuMapDumpHeader(buffer->Bytes()) : LUMAP_DUMP_HEADER{};
    const std::uint64_t needed = TnLuMapDumpSize(header.Count);
    if (needed > available) {
        TN_ERROR("Dump size from the dump itself [%llu] is larger than buffer size [%u]\r\n",
                 static_cast<ull>(needed), available);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    ClearAllocatedChunks();
    std::memset(static_cast<void*>(m_pDescriptors), 0, sizeof(MAP_CHUNK_DESCRIPTOR) * m_NumberOfChunks);
    m_NumberOfChangedChunks.store(0);
    m_NumberOfOccupiedEntries.store(header.NumberOfOccupiedEntries);
    for (std::uint32_t i = 0; i < header.Count; ++i) {
        std::uint32_t chunkNumber = 0;
        std::uint64_t chunkVlba = 0;
        TnLoadLuMapDumpRecord(buffer->Bytes(), i, &chunkNumber, &chunkVlba);
        // A record for a chunk past the end is logged and skipped rather than failing the load.
        if (chunkNumber >= m_NumberOfChunks) {
            TN_ERROR("Chunk index from dump [%u] exceeds maximal number of chunks [%u]\r\n", chunkNumber,
                     m_NumberOfChunks);
            continue;
        }
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        // A chunk named twice is counted once, and its last record's VLBA wins.
        if (!descriptor.OnDisk) {
            m_NumberOfChangedChunks.fetch_add(1);
        }
        SetChunkVlba(chunkNumber, chunkVlba);
        descriptor.OnDisk = true;  // restored later by the base's restore walk
    }
    return ERROR_SUCCESS;
}

std::uint64_t CTarnixSnapshotDiffContainer::GetCurrentlyUsedRAM() {
    TN_TRACE_NAME(TN_LUMAP_NAME("GetCurrentlyUsedRAM"));
    // Sums the descriptor array, the chunk copies in memory plus two more chunk-sized buffers, the
    // storage's own RAM and the object itself.
    const std::uint64_t inMemory = static_cast<std::uint64_t>(m_NumberOfAllocatedChunks.load()) + 2;
    const std::uint64_t bytes = std::uint64_t{m_NumberOfChunks} * sizeof(MAP_CHUNK_DESCRIPTOR) +
                                std::uint64_t{m_ChunkSize} * inMemory + m_pMapChunkStorage->GetUsedRAM() +
                                sizeof(*this);
    TN_INFO("Returning %llu\r\n", static_cast<ull>(bytes));
    return bytes;
}

void CTarnixSnapshotDiffContainer::TraceChunk(const void* data, std::uint32_t chunkSize, std::uint32_t chunkNumber,
                                              std::uint32_t entryIndex) {
    TN_TRACE_NAME(TN_LUMAP_NAME("TraceChunk"));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t entries = chunkSize / kLuMapEntrySize;
    const auto traceEntry = [&](std::uint32_t i) {
        const std::uint64_t entry = TnLoadLuMapEntry(bytes + i * kLuMapEntrySize);
        TN_TRACE(TN_TRACE_INFO, "\tLBA: %8llu\tVLBA: %8llu (%d)\r\n",
                 static_cast<ull>(std::uint64_t{chunkNumber} * entries + i),
                 static_cast<ull>(entry & kLuMapVlbaMask), (entry & kLuMapInherited) != 0 ? 1 : 0);
    };
    // An entryIndex inside the chunk traces that one entry; any larger value traces every entry
    // after a heading, each as LBA chunkNumber * entries + index, its VLBA and its inherited bit.
    if (entryIndex < entries) {
        traceEntry(entryIndex);
        return;
    }
    TN_INFO("LU map chunk #%u\r\n", chunkNumber);
    for (std::uint32_t i = 0; i < entries; ++i) {
        traceEntry(i);
    }
}

}  // namespace CTarnixCoreOld::Tarnix
