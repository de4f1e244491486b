// CTarnixMapContainerBase: the common base of the virtual map and the LU
// maps. It cuts a map into chunks, keeps one descriptor per chunk, lists the
// chunks changed since the last flush, owns the chunk storage, writes
// changed chunks to it, rebuilds it from the chunks' packed copies, and
// provides the maps' locking: a container lock plus chunk-lock records.
//
// Locking: a chunk lock holds the container lock shared, then the record
// bound to the chunk; whole-container operations hold the container lock
// exclusive (CTarnixMapContainerExclusiveGuard). At most 32 different chunks
// of one container are locked at once. The container lock prefers writers,
// so a thread holds at most one chunk lock of a container at a time
// (checked in debug builds). The records are kept in shards chosen by chunk
// number, each with its own list lock, so that threads on different chunks
// do not queue on one list lock. Lock order: container lock, the chunk's
// shard (chunk-lock list) lock, record lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/maps/map_callback.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/platform/buffer.h"
#include "engine/platform/list.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/page_address.h"
#include "engine/platform/slim_lock.h"

namespace CTarnixCoreOld::Tarnix {

// How a map read gets its chunk: Wait may wait for a lock and for a device
// (a restore from the chunk's page, a storage on disk); NoWait answers
// ERROR_BUSY instead and holds nothing then, so that a caller that must not
// wait can hand the read to a thread that may.
enum class TnMapWait : std::uint8_t { Wait, NoWait };

// One per chunk.
struct MAP_CHUNK_DESCRIPTOR {
    MAP_CHUNK* Chunk;       // held in memory (one reference), or null
    PAGE_ADDRESS Location;  // packed copy: page 0 none, TnPageIndexCurrent queued for the open page
    bool Restored;          // the storage holds the chunk's current content
    bool Dirty;             // changed since the last flush (and on the changed list while it has room)
    bool OnDisk;            // the chunk has content (in a page or in the storage)
    bool Empty;             // every entry is 0
};
static_assert(sizeof(MAP_CHUNK_DESCRIPTOR) == 24);

// One chunk-lock record. Users counts holders and waiters; a record with
// users 0 is free and keeps the chunk number it was bound to.
struct MAP_CHUNK_LOCK {
    TN_LIST_ENTRY Link;
    MAP_CHUNK_LOCK* Self;
    TnSlimLock Lock;
    std::int32_t ChunkNumber = 0;
    std::atomic<std::int64_t> Users{0};
};

class CTarnixMapContainerBase {
public:
    // Chunks of one container locked at once.
    static constexpr std::uint32_t kChunkLockCount = 32;
    static constexpr std::uint32_t kChunkLockShardBits = 4;
    static constexpr std::uint32_t kChunkLockShards = 1u << kChunkLockShardBits;
    static constexpr std::int32_t kChangedListCapacity = 512;

    CTarnixMapContainerBase() noexcept = default;
    // Releases the memory chunks, deletes the storage, frees the lock records.
    virtual ~CTarnixMapContainerBase();
    CTarnixMapContainerBase(const CTarnixMapContainerBase&) = delete;
    CTarnixMapContainerBase& operator=(const CTarnixMapContainerBase&) = delete;

    // Where the chunk's packed copy lives.
    virtual DWORD GetChunkAddress(std::uint32_t chunkNumber, PAGE_ADDRESS* address) = 0;
    // The derived map's view of a chunk just read back from its page.
    virtual DWORD ProcessRestoredChunk(std::uint32_t chunkNumber, const void* chunkData, bool empty) = 0;
    virtual bool CheckChunkConsistency(MAP_CHUNK_DESCRIPTOR* descriptor, std::uint32_t chunkNumber) = 0;
    // Reads a present chunk back from its packed copy into the storage
    // (RestoreFromPackedCopy; the maps report the restore first).
    virtual DWORD RestoreChunk(std::uint32_t chunkNumber);

    // The derived class sets m_EntriesPerChunk and m_NumberOfChunks first.
    // ERROR_INVALID_PARAMETER when an argument (the LUN aside) or the chunk count is 0. The
    // container owns `storage` from this call on, also when it fails.
    DWORD Create(CTarnixCoreMapCallback* callback, CTarnixMapChunkStorage* storage, CTarnixMapChunkPool* pool,
                 std::uint16_t lun, std::uint32_t chunkSize, std::int32_t blocksPerMapChunk, std::uint64_t mapSize);

    // ERROR_INVALID_STATE when all 32 records are bound to other chunks (nothing is held then).
    DWORD LockChunkAsReader(std::uint32_t chunkNumber);
    DWORD UnlockChunkAsReader(std::uint32_t chunkNumber);
    DWORD LockChunkAsWriter(std::uint32_t chunkNumber);
    DWORD UnlockChunkAsWriter(std::uint32_t chunkNumber);
    // The chunk locked as LockChunkAsReader or LockChunkAsWriter does, or, with
    // NoWait, ERROR_BUSY when the container or the chunk is held against it.
    DWORD LockChunkAs(std::uint32_t chunkNumber, bool writer, TnMapWait wait);
    // The container lock held exclusive (waits until no chunk is locked).
    void LockExclusive() noexcept { m_ContainerLock.LockExclusive(); }
    void UnlockExclusive() noexcept { m_ContainerLock.Unlock(); }

    // Writes every changed chunk to the storage (all writes issued before the
    // wait) and drops the memory chunks. A chunk whose write fails loses its
    // restored flag, so that it is restored again from its packed copy; the
    // first storage error is returned.
    DWORD FlushDirtyChunks();
    // Writes one dirty chunk synchronously and drops its memory chunk (the
    // restored flag goes on failure, as above).
    DWORD FlushDirtyChunk(std::uint32_t chunkNumber);
    // The storage's SaveState for this map; ERROR_INVALID_ADDRESS without a storage.
    DWORD FlushStorage(std::uint32_t stateId, std::uint64_t timeStamp, std::uint64_t deviceUid);
    // Marks every present chunk restored (after a saved state was loaded).
    void UpdateRestoredChunks();
    // Rebuilds the storage from the packed copies of the present chunks that
    // are not restored; stops at the first error; ERROR_CANCELLED when cancelled.
    // A copy whose page reads as no sound page is stored empty and counted
    // lost until a patch replaces it.
    DWORD RestoreChunkStorageSimple(std::uint32_t stage, std::uint32_t stageCount);
    // Chunks a restore found lost that no patch replaced since: a recovery
    // replaces chunks whose old pages were freed after a newer copy was
    // written; any other lost chunk is stored damage.
    std::size_t LostChunkCount() const noexcept { return m_LostChunks.size(); }
    // Whether a write of `entry` (an LBA or a VLBA) now finds its chunk
    // queued for the open page, so that it takes no new slot there; false
    // when unsure (past the map, no lock record free). A queued chunk stays
    // queued until the page switch flushes it.
    bool ChunkQueued(std::uint64_t entry);
    // More descriptors for a larger map; the storage is the derived class's.
    DWORD Grow(std::uint64_t newMapSize);
    void ClearAllocatedChunks();

    std::uint16_t Lun() const noexcept { return m_Lun; }
    std::uint32_t ChunkSize() const noexcept { return m_ChunkSize; }
    std::uint32_t NumberOfChunks() const noexcept { return m_NumberOfChunks; }
    std::uint64_t MapSize() const noexcept { return m_MapSize; }
    std::int32_t NumberOfAllocatedChunks() const noexcept { return m_NumberOfAllocatedChunks.load(); }
    std::int32_t ChangedListCount() const noexcept { return m_ChangedListCount.load(); }
    const MAP_CHUNK_DESCRIPTOR& Descriptor(std::uint32_t chunkNumber) const noexcept {
        return m_pDescriptors[chunkNumber];
    }
    CTarnixMapChunkStorage* Storage() const noexcept { return m_pMapChunkStorage; }

protected:
    // ChunkQueued's rule, under the chunk's reader lock.
    virtual bool QueuedLocked(std::uint32_t chunkNumber) const { return m_pDescriptors[chunkNumber].Dirty; }
    // A memory chunk for the descriptor (one reference; +1 allocated),
    // zeroed unless the caller fills every byte of it.
    DWORD AllocateDescriptorChunk(std::uint32_t chunkNumber, bool zero = true);
    // Drops the descriptor's memory chunk, if any (-1 allocated).
    void ReleaseDescriptorChunk(std::uint32_t chunkNumber);
    // Appends to the changed-chunk list; past its capacity only the count
    // grows, and the next flush scans every descriptor.
    void AddToChangedList(std::uint32_t chunkNumber) noexcept;
    // Reads the chunk's packed copy (zeros without one), lets the derived map
    // see it, stores it and sets the restored flag.
    DWORD RestoreChunkFromPage(std::uint32_t chunkNumber, void* buffer, const char* traceName);
    // The body of RestoreChunk: a chunk without a packed copy just becomes
    // restored; otherwise RestoreChunkFromPage with a buffer of its own.
    DWORD RestoreFromPackedCopy(std::uint32_t chunkNumber, const char* traceName);
    // A present chunk, not held in memory, whose content the storage lacks
    // (its last write failed, or no restore walk ran yet).
    bool NeedsRestore(std::uint32_t chunkNumber) const noexcept {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        return descriptor.OnDisk && !descriptor.Restored && descriptor.Chunk == nullptr;
    }
    // Under the chunk's lock: its entries can be read without a device (the
    // chunk is in memory, has no content, or is restored in a storage that
    // reads from memory).
    bool ReadsWithoutDevice(std::uint32_t chunkNumber) const noexcept {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
        return !NeedsRestore(chunkNumber) &&
               (descriptor.Chunk != nullptr || !descriptor.OnDisk || m_pMapChunkStorage->ReadsFromMemory());
    }
    // RestoreChunk for such a chunk, nothing otherwise. The caller holds the
    // chunk's writer lock (or the container exclusive) and fails the request
    // with the error: the storage would answer zeros for the chunk.
    DWORD EnsureRestored(std::uint32_t chunkNumber);
    // Descriptors for newCount chunks (never fewer); the caller holds the
    // container lock exclusive.
    DWORD GrowDescriptors(std::uint32_t newCount);
    // A patch brought the chunk's newer copy.
    void ForgetLostChunk(std::uint32_t chunkNumber) { m_LostChunks.erase(chunkNumber); }

    // The lock records of the chunks that hash here (the list lock guards the
    // list and the records' users and chunk numbers). Records are added up
    // to kChunkLockCount per shard when a shard runs out; they stay.
    struct alignas(64) CHUNK_LOCK_SHARD {
        CTarnixCritical ListLock;
        TN_LIST_ENTRY Records{};
        std::uint32_t RecordCount = 0;
    };

    TnSlimLock m_ContainerLock;
    CHUNK_LOCK_SHARD m_ChunkLockShards[kChunkLockShards];
    // Records bound to a chunk with users > 0, over all shards.
    std::atomic<std::uint32_t> m_BoundChunkLocks{0};
    CTarnixCoreMapCallback* m_pCallback = nullptr;
    CTarnixMapChunkStorage* m_pMapChunkStorage = nullptr;
    CTarnixMapChunkPool* m_pPool = nullptr;
    CTarnixBuffer m_DescriptorBuffer;
    MAP_CHUNK_DESCRIPTOR* m_pDescriptors = nullptr;
    std::uint16_t m_Lun = 0;
    std::uint32_t m_ChunkSize = 0;
    std::int32_t m_BlocksPerMapChunk = 0;
    std::uint32_t m_EntriesPerChunk = 0;
    std::uint32_t m_NumberOfChunks = 0;
    std::atomic<std::int32_t> m_NumberOfAllocatedChunks{0};
    std::uint64_t m_MapSize = 0;
    std::atomic<std::uint64_t> m_NumberOfOccupiedEntries{0};
    std::atomic<std::uint32_t> m_NumberOfChangedChunks{0};
    CTarnixBuffer m_ChangedListBuffer;
    std::uint32_t* m_pChangedList = nullptr;
    std::int32_t m_ChangedListCapacity = kChangedListCapacity;
    std::atomic<std::int32_t> m_ChangedListCount{0};

private:
    struct FlushWait;
    // Restores and patches run at open, before the map is shared.
    std::unordered_set<std::uint32_t> m_LostChunks;
    static std::uint32_t ShardOf(std::uint32_t chunkNumber) noexcept {
        return (chunkNumber * 0x9E3779B1u) >> (32 - kChunkLockShardBits);
    }
    static DWORD AddLockRecord(CHUNK_LOCK_SHARD& shard);
    // A record for the chunk with one more user, or null when 32 chunks are
    // locked already (or memory ran out). The caller holds the shard lock.
    MAP_CHUNK_LOCK* BindLockRecord(CHUNK_LOCK_SHARD& shard, std::int32_t chunkNumber);
    DWORD LockChunk(std::uint32_t chunkNumber, bool writer, TnMapWait wait, const char* traceName);
    // One user less on a record; the caller holds its shard's lock.
    void DropRecordUser(MAP_CHUNK_LOCK* record) noexcept;
    DWORD UnlockChunk(std::uint32_t chunkNumber, bool writer, const char* traceName);
    DWORD FlushListedChunks();
    DWORD FlushAllDirtyChunks();
    DWORD RestoreChunkAt(std::uint32_t chunkNumber, const PAGE_ADDRESS& address, void* buffer,
                         const char* traceName);
    // The storage side of a restore: the chunk's image (or its emptiness) is known.
    DWORD StoreRestoredChunk(std::uint32_t chunkNumber, void* buffer, bool empty);
    // Slots of one page read at once for the restore of several chunks.
    struct RestoreSpan;
    // A chunk the restore reads, where its packed copy lies.
    struct RestoreTarget {
        PAGE_ADDRESS Address;
        std::uint32_t Chunk;
    };
    bool PendingRestore(std::uint32_t chunkNumber) const noexcept;
    // Splits the targets (in page and slot order) into spans: from a
    // target's slot through the last of the targets after it that lie in
    // the same page within a span's reach.
    void PlanRestoreSpans(const std::vector<RestoreTarget>& targets, std::vector<RestoreSpan>* spans) const;
    // Reads the spans together, span i into buffers[i].
    DWORD ReadRestoreSpans(RestoreSpan* spans, std::size_t count, CTarnixBuffer* buffers);
    // Drops the memory chunk after a write; a failed write clears restored.
    void FinishChunkFlush(std::uint32_t chunkNumber, DWORD error);
    static void FlushCompletion(std::uint32_t chunkNumber, void* context, std::uint32_t status);
};

// Unlocks the chunk's writer lock when the scope ends.
class CTarnixMapChunkWriterGuard {
public:
    CTarnixMapChunkWriterGuard(CTarnixMapContainerBase* container, std::uint32_t chunkNumber) noexcept
        : m_pContainer(container), m_ChunkNumber(chunkNumber) {}
    virtual ~CTarnixMapChunkWriterGuard() { m_pContainer->UnlockChunkAsWriter(m_ChunkNumber); }
    CTarnixMapChunkWriterGuard(const CTarnixMapChunkWriterGuard&) = delete;
    CTarnixMapChunkWriterGuard& operator=(const CTarnixMapChunkWriterGuard&) = delete;

private:
    CTarnixMapContainerBase* m_pContainer;
    std::uint32_t m_ChunkNumber;
};

// Unlocks the chunk's reader lock when the scope ends.
class CTarnixMapChunkReaderGuard {
public:
    CTarnixMapChunkReaderGuard(CTarnixMapContainerBase* container, std::uint32_t chunkNumber) noexcept
        : m_pContainer(container), m_ChunkNumber(chunkNumber) {}
    virtual ~CTarnixMapChunkReaderGuard() { m_pContainer->UnlockChunkAsReader(m_ChunkNumber); }
    CTarnixMapChunkReaderGuard(const CTarnixMapChunkReaderGuard&) = delete;
    CTarnixMapChunkReaderGuard& operator=(const CTarnixMapChunkReaderGuard&) = delete;

private:
    CTarnixMapContainerBase* m_pContainer;
    std::uint32_t m_ChunkNumber;
};

// Releases the container lock held exclusive when the scope ends.
class CTarnixMapContainerExclusiveGuard {
public:
    explicit CTarnixMapContainerExclusiveGuard(CTarnixMapContainerBase* container) noexcept
        : m_pContainer(container) {}
    virtual ~CTarnixMapContainerExclusiveGuard() { m_pContainer->UnlockExclusive(); }
    CTarnixMapContainerExclusiveGuard(const CTarnixMapContainerExclusiveGuard&) = delete;
    CTarnixMapContainerExclusiveGuard& operator=(const CTarnixMapContainerExclusiveGuard&) = delete;

private:
    CTarnixMapContainerBase* m_pContainer;
};

}  // namespace CTarnixCoreOld::Tarnix
