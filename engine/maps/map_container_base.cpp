/*
 * Keeps the in-memory side of a map split into fixed-size chunks: per-chunk reader/writer locks,
 * the chunk descriptors, flushing of dirty chunks to chunk storage, and the restore of chunks from
 * their packed copies in pages. Every chunk lock takes the container lock shared first and then a
 * lock record bound to that chunk number; the records live in shards, each guarded by its own list
 * lock, and the number of records bound at once is capped by the container. Flushing and growing
 * take the container lock exclusive, so no chunk lock is held while descriptors are written back
 * or reallocated. Create must succeed before any other call, since it allocates the descriptors,
 * the changed list and the lock records.
 */
#include "engine/maps/map_container_base.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Tarnix {

namespace {

#ifndef NDEBUG
// The containers of which this thread holds a chunk lock.
thread_local std::vector<const void*> t_LockedContainers;

// Debug check only: the chunk lock takes the container lock shared, and a second shared hold on
// one thread can hang behind a writer queued between the two holds.
void NoteChunkLocked(const void* container) {
    assert(std::find(t_LockedContainers.begin(), t_LockedContainers.end(), container) == t_LockedContainers.end() &&
           "a second chunk lock of one container on one thread can deadlock against a waiting writer");
    t_LockedContainers.push_back(container);
}

// Drops one mark for the container; a container that is not listed is ignored.
void NoteChunkUnlocked(const void* container) {
    const auto found = std::find(t_LockedContainers.begin(), t_LockedContainers.end(), container);
    if (found != t_LockedContainers.end()) {
        t_LockedContainers.erase(found);
    }
}
#else
void NoteChunkLocked(const void*) {}
void NoteChunkUnlocked(const void*) {}
#endif

// Maps a list link back to the MAP_CHUNK_LOCK that holds it, by subtracting the offset of Link
// within the record.
MAP_CHUNK_LOCK* RecordOf(TN_LIST_ENTRY* entry) {
    return reinterpret_cast<MAP_CHUNK_LOCK*>(reinterpret_cast<std::uint8_t*>(entry) - offsetof(MAP_CHUNK_LOCK, Link));
}

}  // namespace

// The pending writes of one FlushDirtyChunks.
struct CTarnixMapContainerBase::FlushWait {
    // Completion callbacks reach the descriptors through this pointer.
    CTarnixMapContainerBase* Container;
    std::mutex Lock;
    std::condition_variable Done;
    // Counts the chunks still to settle; FlushListedChunks sets it to the list length before it
    // starts any write, and each chunk brings it down exactly once.
    std::int32_t Pending = 0;
    // Holds the first failure and keeps it; later failures do not replace it.
    DWORD FirstError = ERROR_SUCCESS;

    // One chunk settled; a failure clears its restored flag (the flusher
    // holds the container exclusive and reads the flags after the wait).
    void Complete(std::uint32_t chunkNumber, DWORD status) {
        std::lock_guard guard(Lock);
        if (status != ERROR_SUCCESS) {
            Container->m_pDescriptors[chunkNumber].Restored = false;
            if (FirstError == ERROR_SUCCESS) {
                FirstError = status;
            }
        }
        if (--Pending == 0) {
            Done.notify_all();
        }
    }
};

// Releases pooled chunks only when Create got as far as setting the descriptors, then frees the
// owned storage and every lock record in every shard.
CTarnixMapContainerBase::~CTarnixMapContainerBase() {
    if (m_pDescriptors != nullptr) {
        ClearAllocatedChunks();
    }
    delete m_pMapChunkStorage;
    for (CHUNK_LOCK_SHARD& shard : m_ChunkLockShards) {
        // A shard whose record list was never set up by Create has nothing to free.
        if (shard.Records.Next != nullptr) {
            while (TN_LIST_ENTRY* entry = TnListHeadRemove(&shard.Records)) {
                delete RecordOf(entry);
            }
        }
    }
}

// Takes ownership of storage before any check, so a storage object passed in is deleted by this
// container even when Create then fails. m_NumberOfChunks and m_EntriesPerChunk must already be
// nonzero when it is called.
DWORD CTarnixMapContainerBase::Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage,
                                      CTarnixMapChunkPool* pool, std::uint16_t lun, std::uint32_t chunkSize,
                                      std::int32_t blocksPerMapChunk, std::uint64_t mapSize) {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::Create");
    if (storage != nullptr && storage != m_pMapChunkStorage) {
        delete m_pMapChunkStorage;
        m_pMapChunkStorage = storage;
    }
    if (callback == nullptr || storage == nullptr || pool == nullptr || chunkSize == 0 || blocksPerMapChunk == 0 ||
        mapSize == 0 || m_NumberOfChunks == 0 || m_EntriesPerChunk == 0) {
        TN_ERROR("One of the parameters is 0\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The size is worked in 64 bits so a large chunk count is rejected rather than wrapped when it
    // goes to the 32-bit allocator.
    const std::uint64_t descriptorBytes = std::uint64_t{m_NumberOfChunks} * sizeof(MAP_CHUNK_DESCRIPTOR);
    if (descriptorBytes > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    DWORD error = m_DescriptorBuffer.Allocate(static_cast<std::uint32_t>(descriptorBytes), true);
    if (error == ERROR_SUCCESS) {
        // Each changed-list slot holds one 32-bit chunk number, hence four bytes per slot.
        error = m_ChangedListBuffer.Allocate(static_cast<std::uint32_t>(m_ChangedListCapacity) * 4, true);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_pDescriptors = static_cast<MAP_CHUNK_DESCRIPTOR*>(m_DescriptorBuffer.Data());
    m_pChangedList = static_cast<std::uint32_t*>(m_ChangedListBuffer.Data());
    m_pCallback = callback;
    m_pPool = pool;
    m_Lun = lun;
    m_ChunkSize = chunkSize;
    m_BlocksPerMapChunk = blocksPerMapChunk;
    m_MapSize = mapSize;
    for (CHUNK_LOCK_SHARD& shard : m_ChunkLockShards) {
        error = shard.ListLock.Create();
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to initialize chunks list lock object! Status (%u)\r\n", error);
            TN_RETURN(error);
        }
        shard.ListLock.SetSpinCount();
        TnListHeadInitialize(&shard.Records);
        // The 32 records spread over the shards; a shard that needs more adds them.
        for (std::uint32_t i = 0; i < kChunkLockCount / kChunkLockShards; ++i) {
            error = AddLockRecord(shard);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("Failed to allocate chunk descriptor\r\n");
                TN_RETURN(error);
            }
        }
    }
    return ERROR_SUCCESS;
}

// Allocates a record that is not bound to any chunk (Users is zero) and appends it to the shard;
// the caller holds the shard list lock or still owns the shard alone.
DWORD CTarnixMapContainerBase::AddLockRecord(CHUNK_LOCK_SHARD& shard) {
    auto* record = new (std::nothrow) MAP_CHUNK_LOCK;
    if (record == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    record->Self = record;
    TnListHeadInsertTail(&shard.Records, &record->Link);
    ++shard.RecordCount;
    return ERROR_SUCCESS;
}

// Must run under the shard's list lock. A record already bound to chunkNumber is shared by adding
// a user; otherwise the first unbound record seen is taken. A bound record keeps its chunk number
// while any user holds it, so two callers for one chunk always get the same record and thus the
// same reader/writer lock.
MAP_CHUNK_LOCK* CTarnixMapContainerBase::BindLockRecord(CHUNK_LOCK_SHARD& shard, std::int32_t chunkNumber) {
    MAP_CHUNK_LOCK* unused = nullptr;
    for (TN_LIST_ENTRY* entry = shard.Records.Next; entry != &shard.Records; entry = entry->Next) {
        MAP_CHUNK_LOCK* record = RecordOf(entry);
        const std::int64_t users = record->Users.load(std::memory_order_relaxed);
        if (users > 0 && record->ChunkNumber == chunkNumber) {
            record->Users.fetch_add(1, std::memory_order_relaxed);
            return record;
        }
        if (users == 0 && unused == nullptr) {
            unused = record;
        }
    }
    // A new binding counts against the container's limit.
    std::uint32_t bound = m_BoundChunkLocks.load(std::memory_order_relaxed);
    // Compare-exchange loop: the count of bound records is raised only while it is below
    // kChunkLockCount, so concurrent binders on different shards cannot push it past the limit
    // together.
    do {
        if (bound >= kChunkLockCount) {
            return nullptr;
        }
    } while (!m_BoundChunkLocks.compare_exchange_weak(bound, bound + 1, std::memory_order_relaxed));
    // A shard with no free record grows by one, up to kChunkLockCount records; AddLockRecord
    // appends at the tail, so the new record is the list's Prev.
    if (unused == nullptr && shard.RecordCount < kChunkLockCount && AddLockRecord(shard) == ERROR_SUCCESS) {
        unused = RecordOf(shard.Records.Prev);
    }
    if (unused == nullptr) {
        // The slot reserved above is handed back, so a failed bind leaves the bound count
        // unchanged.
        m_BoundChunkLocks.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    unused->ChunkNumber = chunkNumber;
    unused->Users.store(1, std::memory_order_relaxed);
    return unused;
}

// On success the caller holds the container lock shared and the chunk's record lock in the mode
// asked for, and must call UnlockChunk. With TnMapWait::Wait this only fails when no record can be
// bound; otherwise it returns ERROR_BUSY when either lock is taken, after undoing every step.
DWORD CTarnixMapContainerBase::LockChunk(std::uint32_t chunkNumber, bool writer, TnMapWait wait,
                                         const char* traceName) {
    TN_TRACE_NAME(traceName);
    const auto number = static_cast<std::int32_t>(chunkNumber);
    const bool waits = wait == TnMapWait::Wait;
    NoteChunkLocked(this);  // before the container lock, where a second hold would hang
    if (waits) {
        m_ContainerLock.LockShared();
    } else if (!m_ContainerLock.TryLockShared()) {
        NoteChunkUnlocked(this);
        return ERROR_BUSY;
    }
    CHUNK_LOCK_SHARD& shard = m_ChunkLockShards[ShardOf(chunkNumber)];
    // Binding happens under the shard lock, but the record lock is taken after it is released, so
    // a thread that waits for a chunk does not block binds of other chunks on the same shard.
    shard.ListLock.Enter();
    MAP_CHUNK_LOCK* record = BindLockRecord(shard, number);
    shard.ListLock.Leave();
    if (record == nullptr) {
        m_ContainerLock.Unlock();
        NoteChunkUnlocked(this);
        TN_ERROR("Logical Error!!! Failed to find empty chunk descriptor! ChunkNumber = %u\r\n", chunkNumber);
        return ERROR_INVALID_STATE;
    }
    if (waits) {
        if (writer) {
            record->Lock.LockExclusive();
        } else {
            record->Lock.LockShared();
        }
        return ERROR_SUCCESS;
    }
    if (writer ? record->Lock.TryLockExclusive() : record->Lock.TryLockShared()) {
        return ERROR_SUCCESS;
    }
    // The try failed, so this caller's user is removed from the record, and the container lock is
    // released in reverse order.
    shard.ListLock.Enter();
    DropRecordUser(record);
    shard.ListLock.Leave();
    m_ContainerLock.Unlock();
    NoteChunkUnlocked(this);
    return ERROR_BUSY;
}

// The last user's drop returns the record to the unbound pool; it keeps its old chunk number, but
// finders also check that Users is above zero.
void CTarnixMapContainerBase::DropRecordUser(MAP_CHUNK_LOCK* record) noexcept {
    if (record->Users.fetch_sub(1, std::memory_order_relaxed) == 1) {
        m_BoundChunkLocks.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Finds the record bound to the chunk, drops this caller's user, then releases the record lock and
// the container lock. One Unlock call serves both reader and writer holds, so the writer flag is
// not needed.
DWORD CTarnixMapContainerBase::UnlockChunk(std::uint32_t chunkNumber, bool /*writer*/, const char* traceName) {
    TN_TRACE_NAME(traceName);
    const auto number = static_cast<std::int32_t>(chunkNumber);
    MAP_CHUNK_LOCK* record = nullptr;
    CHUNK_LOCK_SHARD& shard = m_ChunkLockShards[ShardOf(chunkNumber)];
    shard.ListLock.Enter();
    for (TN_LIST_ENTRY* entry = shard.Records.Next; entry != &shard.Records; entry = entry->Next) {
        MAP_CHUNK_LOCK* candidate = RecordOf(entry);
        if (candidate->ChunkNumber == number && candidate->Users.load(std::memory_order_relaxed) > 0) {
            record = candidate;
            break;
        }
    }
    if (record == nullptr) {
        shard.ListLock.Leave();
        TN_ERROR("Logical Error!!! Failed to find locked chunk descriptor! ChunkNumber = %u\r\n", chunkNumber);
        return ERROR_INVALID_STATE;
    }
    DropRecordUser(record);
    shard.ListLock.Leave();
    record->Lock.Unlock();
    m_ContainerLock.Unlock();
    NoteChunkUnlocked(this);
    return ERROR_SUCCESS;
}

// Blocking reader lock; pair it with UnlockChunkAsReader.
DWORD CTarnixMapContainerBase::LockChunkAsReader(std::uint32_t chunkNumber) {
    return LockChunkAs(chunkNumber, false, TnMapWait::Wait);
}

DWORD CTarnixMapContainerBase::UnlockChunkAsReader(std::uint32_t chunkNumber) {
    return UnlockChunk(chunkNumber, false, "CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::UnlockChunkAsReader");
}

DWORD CTarnixMapContainerBase::LockChunkAsWriter(std::uint32_t chunkNumber) {
    return LockChunkAs(chunkNumber, true, TnMapWait::Wait);
}

DWORD CTarnixMapContainerBase::UnlockChunkAsWriter(std::uint32_t chunkNumber) {
    return UnlockChunk(chunkNumber, true, "CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::UnlockChunkAsWriter");
}

// Picks the trace name from the mode, so readers and writers show up separately in traces.
DWORD CTarnixMapContainerBase::LockChunkAs(std::uint32_t chunkNumber, bool writer, TnMapWait wait) {
    return LockChunk(chunkNumber, writer, wait,
                     writer ? "CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::LockChunkAsWriter"
                            : "CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::LockChunkAsReader");
}

// Maps an entry to its chunk by integer division: with 512 entries per chunk, entry 1300 falls in
// chunk 2. Out-of-range entries and failed locks both read as not queued.
bool CTarnixMapContainerBase::ChunkQueued(std::uint64_t entry) {
    if (entry / m_EntriesPerChunk >= m_NumberOfChunks) {
        return false;
    }
    const auto chunkNumber = static_cast<std::uint32_t>(entry / m_EntriesPerChunk);
    if (LockChunkAsReader(chunkNumber) != ERROR_SUCCESS) {
        return false;
    }
    // The guard is set up only after the reader lock is held and pairs with it, so the lock is
    // released on every return path.
    CTarnixMapChunkReaderGuard guard(this, chunkNumber);
    return QueuedLocked(chunkNumber);
}

// Takes a chunk from the pool, optionally zeroed, stamps it with its number and attaches it to the
// descriptor; the allocated count rises only on success.
DWORD CTarnixMapContainerBase::AllocateDescriptorChunk(std::uint32_t chunkNumber, bool zero) {
    MAP_CHUNK* chunk = nullptr;
    const DWORD error = m_pPool->AllocateMapChunk(&chunk, zero);
    if (error == ERROR_SUCCESS) {
        chunk->ChunkNumber = chunkNumber;
        m_pDescriptors[chunkNumber].Chunk = chunk;
        m_NumberOfAllocatedChunks.fetch_add(1);
    }
    return error;
}

// Safe to call on a descriptor without a chunk; the count falls only when a chunk is actually
// returned to the pool.
void CTarnixMapContainerBase::ReleaseDescriptorChunk(std::uint32_t chunkNumber) {
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    if (descriptor.Chunk != nullptr) {
        m_pPool->ReleaseMapChunk(descriptor.Chunk);
        descriptor.Chunk = nullptr;
        m_NumberOfAllocatedChunks.fetch_sub(1);
    }
}

// Reserves a slot with an atomic increment, so concurrent callers never share an index. Past
// capacity the number is dropped but the count still grows: with capacity 8, the ninth call gets
// index 8, stores nothing and leaves the count at 9, which tells FlushDirtyChunks to scan every
// descriptor.
void CTarnixMapContainerBase::AddToChangedList(std::uint32_t chunkNumber) noexcept {
    const std::int32_t index = m_ChangedListCount.fetch_add(1);
    if (index < m_ChangedListCapacity) {
        m_pChangedList[index] = chunkNumber;
    }
}

// Drops the in-memory chunk and clears the dirty flag whatever the outcome, so a failed write is
// not retried by a later flush.
void CTarnixMapContainerBase::FinishChunkFlush(std::uint32_t chunkNumber, DWORD error) {
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    ReleaseDescriptorChunk(chunkNumber);
    descriptor.Dirty = false;
    if (error != ERROR_SUCCESS) {
        // The storage may hold anything now; the packed copy is current.
        descriptor.Restored = false;
    }
}

// Static adapter handed to storage: the context is the FlushWait of the flush in progress.
void CTarnixMapContainerBase::FlushCompletion(std::uint32_t chunkNumber, void* context, std::uint32_t status) {
    static_cast<FlushWait*>(context)->Complete(chunkNumber, status);
}

// The exclusive container lock keeps chunk lockers out for the whole flush. A changed list that
// never overflowed is flushed entry by entry; otherwise every descriptor is scanned. The list is
// emptied whatever the result.
DWORD CTarnixMapContainerBase::FlushDirtyChunks() {
    TN_TRACE_FAILURES("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::FlushDirtyChunks");
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    const DWORD error = m_ChangedListCount.load() < m_ChangedListCapacity ? FlushListedChunks() : FlushAllDirtyChunks();
    m_ChangedListCount.store(0);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    return ERROR_SUCCESS;
}

// Starts every listed write before waiting, so storage can overlap them. Chunks marked empty are
// unmapped and chunks without memory settle at once; either way they count down here, in the same
// thread. The stack FlushWait must outlive every callback, which the wait for Pending to reach
// zero ensures.
DWORD CTarnixMapContainerBase::FlushListedChunks() {
    const std::int32_t count = m_ChangedListCount.load();
    FlushWait wait;
    wait.Container = this;
    wait.Pending = count;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t chunkNumber = m_pChangedList[i];
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        DWORD result = ERROR_SUCCESS;
        if (descriptor.Empty) {
            result = m_pMapChunkStorage->UnmapChunk(chunkNumber);
            descriptor.Empty = false;
        } else if (descriptor.Chunk != nullptr) {
            // The chunk is dropped below: the storage may keep it rather than copy it.
            result = m_pMapChunkStorage->StoreFlushedChunkAsync(chunkNumber, m_ChunkSize, descriptor.Chunk,
                                                                &FlushCompletion, &wait);
            if (result == ERROR_SUCCESS || result == ERROR_IO_PENDING) {
                continue;  // the completion counts this chunk down
            }
        }
        wait.Complete(chunkNumber, result);
    }
    {
        std::unique_lock lock(wait.Lock);
        wait.Done.wait(lock, [&wait] { return wait.Pending == 0; });
    }
    // Chunks are released only after every write has settled, because storage may still be reading
    // them until then.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t chunkNumber = m_pChangedList[i];
        // A failed write already cleared the restored flag.
        FinishChunkFlush(chunkNumber, ERROR_SUCCESS);
    }
    return wait.FirstError;
}

// Fallback when the changed list overflowed: visits every descriptor and flushes the dirty ones
// one at a time, in order.
DWORD CTarnixMapContainerBase::FlushAllDirtyChunks() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::FlushDirtyChunks");
    DWORD firstError = ERROR_SUCCESS;
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        if (!m_pDescriptors[i].Dirty) {
            TN_INFO("Chunk #%u is not dirty\r\n", i);
            continue;
        }
        const DWORD error = FlushDirtyChunk(i);
        // Success results keep firstError at success; the first failure sticks because later
        // results are only taken while it is still success.
        if (firstError == ERROR_SUCCESS) {
            firstError = error;
        }
    }
    return firstError;
}

// Synchronous flush of one chunk: an empty chunk is unmapped, a chunk in memory is written, and a
// dirty chunk with neither only gets its flags updated.
DWORD CTarnixMapContainerBase::FlushDirtyChunk(std::uint32_t chunkNumber) {
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    DWORD error = ERROR_SUCCESS;
    if (descriptor.Empty) {
        error = m_pMapChunkStorage->UnmapChunk(chunkNumber);
        descriptor.Empty = false;
    } else if (descriptor.Chunk != nullptr) {
        error = m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, descriptor.Chunk->Data());
    }
    FinishChunkFlush(chunkNumber, error);
    return error;
}

// Saves the storage state for this map's LUN with the given state id, timestamp and device id;
// without storage it fails with ERROR_INVALID_ADDRESS.
DWORD CTarnixMapContainerBase::FlushStorage(std::uint32_t stateId, std::uint64_t timeStamp,
                                            std::uint64_t deviceUid) {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::FlushStorage");
    if (m_pMapChunkStorage == nullptr) {
        TN_ERROR("m_pMapChunkStorage is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    return m_pMapChunkStorage->SaveState(m_Lun, stateId, timeStamp, deviceUid, nullptr, nullptr);
}

// Marks every chunk that has a packed copy as restored without reading it, so later restores treat
// those chunks as current.
void CTarnixMapContainerBase::UpdateRestoredChunks() {
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        if (m_pDescriptors[i].OnDisk) {
            m_pDescriptors[i].Restored = true;
        }
    }
}

// Restores into a buffer of at least m_ChunkSize bytes that the caller supplies.
DWORD CTarnixMapContainerBase::RestoreChunkFromPage(std::uint32_t chunkNumber, void* buffer, const char* traceName) {
    PAGE_ADDRESS address{};
    GetChunkAddress(chunkNumber, &address);
    return RestoreChunkAt(chunkNumber, address, buffer, traceName);
}

// Page index 0 means the chunk has no packed copy: it is marked restored with no read and no
// storage write, unlike RestoreChunkAt, which unmaps such a chunk.
DWORD CTarnixMapContainerBase::RestoreFromPackedCopy(std::uint32_t chunkNumber, const char* traceName) {
    PAGE_ADDRESS address{};
    GetChunkAddress(chunkNumber, &address);
    if (address.PageIndex == 0) {
        m_pDescriptors[chunkNumber].Restored = true;
        return ERROR_SUCCESS;
    }
    CTarnixBuffer buffer;
    const DWORD error = buffer.Allocate(m_ChunkSize, false);
    return error != ERROR_SUCCESS ? error : RestoreChunkAt(chunkNumber, address, buffer.Data(), traceName);
}

DWORD CTarnixMapContainerBase::RestoreChunk(std::uint32_t chunkNumber) {
    return RestoreFromPackedCopy(chunkNumber, "CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::RestoreChunk");
}

// Restores only when NeedsRestore reports that the chunk needs it; otherwise it succeeds without
// doing anything.
DWORD CTarnixMapContainerBase::EnsureRestored(std::uint32_t chunkNumber) {
    return NeedsRestore(chunkNumber) ? RestoreChunk(chunkNumber) : ERROR_SUCCESS;
}

// Fills buffer with the chunk image, zeros for a chunk without a packed copy, then hands it to
// StoreRestoredChunk. A chunk without a copy is stored as empty and so is unmapped.
DWORD CTarnixMapContainerBase::RestoreChunkAt(std::uint32_t chunkNumber, const PAGE_ADDRESS& address, void* buffer,
                                              const char* traceName) {
    TN_TRACE_NAME(traceName);
    bool empty = true;
    if (address.PageIndex == 0) {
        std::memset(buffer, 0, m_ChunkSize);
    } else {
        TN_WARNING("Reading map chunk #%u from [%u:%u]\r\n", chunkNumber, address.PageIndex, address.Slot);
        empty = false;
        const DWORD error =
            m_pCallback->PageReadBlockCheck(address.PageIndex, address.Slot, buffer, m_ChunkSize, &empty, 0);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (empty) {
            // The page the chunk was packed into is gone or damaged: what the
            // chunk mapped is lost, and never served as unmapped zeros.
            TN_ERROR("Map chunk #%u lies at [%u:%u], in a page that is gone or damaged\r\n", chunkNumber,
                     address.PageIndex, address.Slot);
            return ERROR_INVALID_DATA;
        }
        TN_WARNING("Done reading map chunk #%u from [%u:%u]. IsEmpty: [%d]\r\n", chunkNumber, address.PageIndex,
                   address.Slot, empty);
    }
    return StoreRestoredChunk(chunkNumber, buffer, empty);
}

// ProcessRestoredChunk sees the image before storage does. An empty chunk is unmapped rather than
// written, and the restored flag is set only when storage accepts the result, so a failed chunk
// stays pending.
DWORD CTarnixMapContainerBase::StoreRestoredChunk(std::uint32_t chunkNumber, void* buffer, bool empty) {
    ProcessRestoredChunk(chunkNumber, buffer, empty);
    const DWORD error = empty ? m_pMapChunkStorage->UnmapChunk(chunkNumber)
                              : m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, buffer);
    if (error == ERROR_SUCCESS) {
        m_pDescriptors[chunkNumber].Restored = true;
    }
    return error;
}

// The chunk images of one page that a restore reads with one request: the
// restore visits its chunks in page and slot order, so every chunk it takes
// from a page lies in one or a few spans, whatever their chunk numbers.
struct CTarnixMapContainerBase::RestoreSpan {
    // Caps one read at 256 blocks of one page, counted from the span's first slot.
    static constexpr std::uint32_t kMaxBlocks = 256;
    // Spans read together: up to this many at 256 blocks each.
    static constexpr std::size_t kBatch = 16;
    std::size_t FirstTarget = 0;  // the targets it covers, [FirstTarget, EndTarget)
    std::size_t EndTarget = 0;
    TN_MAP_BLOCK_READ Read;
};

// A chunk is pending when it has a packed copy that has not yet been restored.
bool CTarnixMapContainerBase::PendingRestore(std::uint32_t chunkNumber) const noexcept {
    return m_pDescriptors[chunkNumber].OnDisk && !m_pDescriptors[chunkNumber].Restored;
}

// Targets must be sorted by page, then slot. Consecutive targets join a span while they share its
// page and end within kMaxBlocks of its first slot. With 8 blocks per chunk and targets at slots
// 0, 8 and 40 of one page, the span reads 48 blocks, gaps included; a target at slot 250 would end
// at 258 and start a new span.
void CTarnixMapContainerBase::PlanRestoreSpans(const std::vector<RestoreTarget>& targets,
                                               std::vector<RestoreSpan>* spans) const {
    const auto chunkBlocks = static_cast<std::uint32_t>(m_BlocksPerMapChunk);
    const std::uint32_t blockSize = m_ChunkSize / chunkBlocks;
    for (std::size_t first = 0; first < targets.size();) {
        const PAGE_ADDRESS& address = targets[first].Address;
        std::uint32_t last = address.Slot + chunkBlocks;
        std::size_t end = first + 1;
        for (; end < targets.size(); ++end) {
            const PAGE_ADDRESS& other = targets[end].Address;
            if (other.PageIndex != address.PageIndex ||
                std::uint64_t{other.Slot} + chunkBlocks - address.Slot > RestoreSpan::kMaxBlocks) {
                break;
            }
            last = std::max(last, other.Slot + chunkBlocks);
        }
        RestoreSpan& span = spans->emplace_back();
        span.FirstTarget = first;
        span.EndTarget = end;
        span.Read.PageIndex = address.PageIndex;
        span.Read.FirstBlockSlot = address.Slot;
        // Block size comes from chunk size over blocks per chunk: 32768 bytes over 8 blocks gives
        // 4096 bytes, so a 48-block span reads 196608 bytes.
        span.Read.Bytes = (last - address.Slot) * blockSize;
        first = end;
    }
}

// Buffers are reused across batches and reallocated only when too small. All spans go in one
// PageReadBlocksCheck call; because the call works on copies, each ZeroFilled result is copied
// back into its span.
DWORD CTarnixMapContainerBase::ReadRestoreSpans(RestoreSpan* spans, std::size_t count, CTarnixBuffer* buffers) {
    std::vector<TN_MAP_BLOCK_READ> reads;
    reads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (buffers[i].Size() < spans[i].Read.Bytes) {
            buffers[i].Free();
            const DWORD error = buffers[i].Allocate(spans[i].Read.Bytes, false);
            if (error != ERROR_SUCCESS) {
                return error;
            }
        }
        spans[i].Read.Buffer = buffers[i].Data();
        reads.push_back(spans[i].Read);
    }
    const DWORD error = m_pCallback->PageReadBlocksCheck(reads.data(), static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        spans[i].Read.ZeroFilled = reads[i].ZeroFilled;
    }
    return error;
}

// Chunks with no packed copy are handled first, one at a time, through the shared buffer. The rest
// are sorted by page and slot, grouped into spans and read kBatch spans at a time, each chunk
// being cut out of its span buffer. Progress covers 1000 steps per stage: stage 1 of 3 starts at
// 1000 of 3000 and reports 1500 halfway through.
DWORD CTarnixMapContainerBase::RestoreChunkStorageSimple(std::uint32_t stage, std::uint32_t stageCount) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::RestoreChunkStorageSimple", "%u, %u",
                         stage, stageCount);
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(m_ChunkSize, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Chunks without a copy are empty now; the others are read page by page.
    std::vector<RestoreTarget> targets;
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        if (!PendingRestore(i)) {
            continue;
        }
        RestoreTarget target{{}, i};
        GetChunkAddress(i, &target.Address);
        if (target.Address.PageIndex != 0) {
            targets.push_back(target);
            continue;
        }
        error = RestoreChunkAt(i, target.Address, buffer.Data(), tnScope.Name());
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    std::sort(targets.begin(), targets.end(), [](const RestoreTarget& a, const RestoreTarget& b) {
        return a.Address.PageIndex != b.Address.PageIndex ? a.Address.PageIndex < b.Address.PageIndex
                                                          : a.Address.Slot < b.Address.Slot;
    });
    std::vector<RestoreSpan> spans;
    PlanRestoreSpans(targets, &spans);
    const auto chunkBlocks = static_cast<std::uint32_t>(m_BlocksPerMapChunk);
    const std::uint32_t blockSize = m_ChunkSize / chunkBlocks;
    const std::uint64_t base = std::uint64_t{stage} * 1000;
    const std::uint64_t total = std::uint64_t{stageCount} * 1000;
    std::uint64_t lastPercent = UINT64_MAX;
    CTarnixBuffer buffers[RestoreSpan::kBatch];
    // Errors from the batch read skip the inner loop through its condition and are returned after
    // it.
    for (std::size_t first = 0; first < spans.size(); first += RestoreSpan::kBatch) {
        const std::size_t count = std::min(RestoreSpan::kBatch, spans.size() - first);
        error = ReadRestoreSpans(spans.data() + first, count, buffers);
        for (std::size_t s = first; error == ERROR_SUCCESS && s < first + count; ++s) {
            RestoreSpan& span = spans[s];
            for (std::size_t n = span.FirstTarget; n < span.EndTarget; ++n) {
                const RestoreTarget& target = targets[n];
                TN_WARNING("Reading map chunk #%u from [%u:%u]\r\n", target.Chunk, target.Address.PageIndex,
                           target.Address.Slot);
                // A zero-filled span is stored as empty, so its chunks are unmapped; the lost set
                // records them for whatever later checks that set.
                if (span.Read.ZeroFilled) {
                    // Its page is gone or damaged: only a newer copy in the log may stand in for it.
                    TN_WARNING("Map chunk #%u at [%u:%u] is lost\r\n", target.Chunk, target.Address.PageIndex,
                               target.Address.Slot);
                    m_LostChunks.insert(target.Chunk);
                }
                // A chunk's image starts at its slot's offset from the span's first slot: slot 40
                // in a span that starts at slot 0 begins 40 × 4096 bytes into the buffer.
                error = StoreRestoredChunk(
                    target.Chunk,
                    static_cast<std::uint8_t*>(span.Read.Buffer) +
                        std::uint64_t{target.Address.Slot - span.Read.FirstBlockSlot} * blockSize,
                    span.Read.ZeroFilled);
                if (error != ERROR_SUCCESS) {
                    TN_RETURN(error);
                }
                // Uses the index before this chunk's progress is counted, so the figure stays
                // below 100 until the final report after the loop; a report goes out only when the
                // whole percent changes.
                const std::uint64_t percent = std::uint64_t{n} * 100 / targets.size();
                if (percent != lastPercent) {
                    lastPercent = percent;
                    m_pCallback->ReportProgress(5, base + percent * 10, total);
                }
                // Cancellation is checked after each chunk, so the chunks already stored stay
                // restored.
                if (m_pCallback->IsCanceled()) {
                    TN_ERROR("Restoring canceled\r\n");
                    TN_RETURN(ERROR_CANCELLED);
                }
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    m_pCallback->ReportProgress(5, base + 1000, total);
    TN_RETURN(ERROR_SUCCESS);
}

// Only grows, and rejects sizes the 32-bit allocator cannot take. The descriptor pointer is
// refreshed because reallocation may move the buffer; the count changes only on success.
DWORD CTarnixMapContainerBase::GrowDescriptors(std::uint32_t newCount) {
    if (newCount <= m_NumberOfChunks) {
        return ERROR_SUCCESS;
    }
    const std::uint64_t bytes = std::uint64_t{newCount} * sizeof(MAP_CHUNK_DESCRIPTOR);
    if (bytes > UINT32_MAX) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD error = m_DescriptorBuffer.Reallocate(static_cast<std::uint32_t>(bytes), true);
    if (error == ERROR_SUCCESS) {
        m_pDescriptors = static_cast<MAP_CHUNK_DESCRIPTOR*>(m_DescriptorBuffer.Data());
        m_NumberOfChunks = newCount;
    }
    return error;
}

// Rounds up to whole chunks: with 512 entries per chunk, a map of 1025 entries needs 3 chunks. The
// exclusive container lock keeps chunk holders away while the descriptors may move, and the map
// size never shrinks.
DWORD CTarnixMapContainerBase::Grow(std::uint64_t newMapSize) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::Grow", "%llu",
                         static_cast<unsigned long long>(newMapSize));
    if (m_EntriesPerChunk == 0) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    const std::uint64_t newCount = (newMapSize + m_EntriesPerChunk - 1) / m_EntriesPerChunk;
    if (newCount > UINT32_MAX) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    const DWORD error = GrowDescriptors(static_cast<std::uint32_t>(newCount));
    if (error == ERROR_SUCCESS && newMapSize > m_MapSize) {
        m_MapSize = newMapSize;
    }
    TN_RETURN(error);
}

// Returns every attached chunk to the pool; a nonzero count afterwards means some allocation was
// never recorded in a descriptor, which is logged but not corrected.
void CTarnixMapContainerBase::ClearAllocatedChunks() {
    TN_TRACE_NAME("CTarnixCoreOld::Tarnix::CTarnixMapContainerBase::ClearAllocatedChunks");
    for (std::uint32_t i = 0; i < m_NumberOfChunks; ++i) {
        ReleaseDescriptorChunk(i);
    }
    if (m_NumberOfAllocatedChunks.load() != 0) {
        TN_ERROR("Logical inconsistency. m_NumberOfAllocatedChunks [%d] != 0\r\n", m_NumberOfAllocatedChunks.load());
    }
}

}  // namespace CTarnixCoreOld::Tarnix
