// CTarnixSnapshotDiffContainer operations on the chain of maps: snapshot
// removal (CompareRemove), revert, the snapshot compares, the
// overridden-block enumerator and the dropping of empty chunks.
#include <cstring>

#include "engine/maps/snapshot_diff_container.h"
#include "engine/maps/snapshot_diff_container_internal.h"

namespace CTarnixCoreOld::Tarnix {

using namespace lumap_internal;

namespace {

// An entry is the map's own when it holds a VLBA and lacks the inherited flag; a zero entry is
// never own, so it is never released or enumerated.
bool IsOwnEntry(std::uint64_t entry) noexcept {
    return entry != 0 && (entry & kLuMapInherited) == 0;
}

}  // namespace

// A linear scan over every descriptor; CompareRemove and Revert refuse to run while it returns
// true.
bool CTarnixSnapshotDiffContainer::HasDirtyChunk() const noexcept {
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        if (m_pDescriptors[c].Dirty) {
            return true;
        }
    }
    return false;
}

// Walks only the maps below this one, starting at the base. A map too small for the chunk is
// passed over and the walk goes on, unlike GetChunkVLBA, where such a map ends the walk.
bool CTarnixSnapshotDiffContainer::OlderMapOwns(std::uint32_t chunkNumber) const noexcept {
    for (const CTarnixSnapshotDiffContainer* map = m_pBaseContainer; map != nullptr; map = map->m_pBaseContainer) {
        if (chunkNumber < map->m_NumberOfChunks && map->m_pDescriptors[chunkNumber].OnDisk) {
            return true;
        }
    }
    return false;
}

// Folds this map, which must be newer's direct base, into newer and then unlinks it from the
// chain. For each own chunk, MergeChunkInto moves to newer whatever newer still inherits. Whatever
// is left in this map's copy is released through the callback as (context, LUN, LBA, VLBA), and
// the chunk's own VLBA is reported at LBA 0. On any failure the chain link is left as it was.
DWORD CTarnixSnapshotDiffContainer::CompareRemove(CTarnixSnapshotDiffContainer* newer,
                                                  TN_SNAPSHOT_DELETING_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("CompareRemove"), "0x%p, 0x%p, 0x%p, 0x%p", Ptr(this), Ptr(newer),
                         Ptr(callback), context);
    if (newer == nullptr || callback == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (newer->m_pBaseContainer != this) {
        TN_ERROR("Logical inconsistency. Container at [0x%p] is not the base of container at [0x%p]\r\n", Ptr(this),
                 Ptr(newer));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // MergeChunkInto indexes newer's descriptors with this map's chunk numbers, so newer must
    // cover every one of them.
    if (newer->m_NumberOfChunks < m_NumberOfChunks) {
        TN_ERROR("Logical inconsistency. Newer snapshot has smaller map\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // A chunk still queued for the open page would be packed under a chunk
    // VLBA released here.
    if (HasDirtyChunk()) {
        TN_ERROR("Logical inconsistency. Snapshot map contains dirty block\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    const DWORD error = ForEachOwnChunk([&](std::uint32_t c, std::uint8_t* olderCopy, std::uint8_t* newerCopy) {
        bool releaseOlder = false;
        DWORD result = MergeChunkInto(newer, c, olderCopy, newerCopy, &releaseOlder);
        // releaseOlder is true only when newer already owned the chunk. When newer took the chunk
        // over whole, its entries and VLBA now belong to newer, so nothing is released.
        if (result == ERROR_SUCCESS && releaseOlder) {
            const std::uint64_t chunkVlba = ChunkVlba(c);
            SetChunkVlba(c, 0);  // released below: a retry must not release it again
            result = ReleaseChunk(c, olderCopy, chunkVlba, callback, context);
        }
        return result;
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The relink runs only after every chunk merged without error. An earlier return leaves newer
    // still based on this map, with the chunk VLBAs already released set to 0.
    newer->LockExclusive();
    newer->m_pBaseContainer = m_pBaseContainer;
    newer->UnlockExclusive();
    TN_RETURN(ERROR_SUCCESS);
}

// Moves one chunk number from this map into newer while newer is held exclusive; the guard
// releases the lock on every return. It sets *releaseOlder to whether newer owned the chunk before
// the call. On success, olderCopy holds only the entries that newer does not take.
DWORD CTarnixSnapshotDiffContainer::MergeChunkInto(CTarnixSnapshotDiffContainer* newer, std::uint32_t chunkNumber,
                                                   std::uint8_t* olderCopy, std::uint8_t* newerCopy,
                                                   bool* releaseOlder) {
    TN_TRACE_NAME(TN_LUMAP_NAME("CompareRemove"));
    newer->LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(newer);
    MAP_CHUNK_DESCRIPTOR& target = newer->m_pDescriptors[chunkNumber];
    // Either map's storage may lack a chunk whose flush failed; its packed
    // copy is read back first (the newer map is held exclusive).
    DWORD error = RestoreUnderChunkLock(chunkNumber);
    if (error == ERROR_SUCCESS) {
        error = newer->EnsureRestored(chunkNumber);
    }
    if (error == ERROR_SUCCESS) {
        error = ReadOwnChunk(chunkNumber, olderCopy);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::uint64_t olderChunkVlba = ChunkVlba(chunkNumber);
    *releaseOlder = target.OnDisk;
    if (!target.OnDisk) {
        // The newer map inherits the whole chunk: it takes the copy over.
        if (olderChunkVlba != 0) {
            error = newer->m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, olderCopy);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            SetChunkVlba(chunkNumber, 0);
            m_NumberOfChangedChunks.fetch_sub(1);
        } else {
            newer->m_pMapChunkStorage->UnmapChunk(chunkNumber);
        }
        newer->SetChunkVlba(chunkNumber, olderChunkVlba);
        target.Empty = olderChunkVlba == 0;
        target.OnDisk = true;
        target.Restored = true;
        newer->m_NumberOfChangedChunks.fetch_add(1);
        return ERROR_SUCCESS;
    }
    // Both own the chunk: the newer map's inherited entries that are this
    // map's own become the newer map's own; a dirty chunk changes in memory,
    // where its queued copy is.
    std::uint8_t* entries = target.Chunk != nullptr ? target.Chunk->Data() : newerCopy;
    if (target.Chunk == nullptr) {
        error = newer->ReadOwnChunk(chunkNumber, newerCopy);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    bool changed = false;
    for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
        std::uint8_t* olderAt = olderCopy + i * kLuMapEntrySize;
        std::uint8_t* newerAt = entries + i * kLuMapEntrySize;
        const std::uint64_t older = TnLoadLuMapEntry(olderAt);
        const std::uint64_t newerEntry = TnLoadLuMapEntry(newerAt);
        const std::uint64_t newerVlba = newerEntry & kLuMapVlbaMask;
        // An entry moves only when this map owns it and newer holds it as an inherited, nonzero
        // VLBA. Storing the bare VLBA clears the flag, and zeroing olderCopy keeps ReleaseChunk
        // away from it. Test example: B's 20 at LBA 0 moves to C, which inherited it. B's 22 at
        // LBA 2 stays in olderCopy, because C wrote its own 32 there.
        if (!IsOwnEntry(older) || (newerEntry & kLuMapInherited) == 0 || newerVlba == 0) {
            continue;
        }
        // A mismatch is only logged; newer keeps the VLBA it already held.
        if (newerVlba != older) {
            TN_ERROR("Logical error. Entry [%u:%u] is locked but does not equal to the base\r\n", chunkNumber, i);
        }
        TnStoreLuMapEntry(newerAt, newerVlba);
        TnStoreLuMapEntry(olderAt, 0);  // the newer map keeps this VLBA
        changed = true;
    }
    if (changed && target.Chunk == nullptr) {
        error = newer->m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, newerCopy);
    }
    return error;
}

// Reports each own entry left in olderCopy at FirstLba(chunkNumber) plus its index, then the chunk
// VLBA at LBA 0. Every callback runs even after a failure; the first error is the one returned.
DWORD CTarnixSnapshotDiffContainer::ReleaseChunk(std::uint32_t chunkNumber, const std::uint8_t* olderCopy,
                                                 std::uint64_t chunkVlba, TN_SNAPSHOT_DELETING_CALLBACK callback,
                                                 void* context) {
    DWORD firstError = ERROR_SUCCESS;
    const auto release = [&](std::uint32_t lun, std::uint64_t lba, std::uint64_t vlba) {
        const DWORD error = callback(context, lun, lba, vlba);
        if (firstError == ERROR_SUCCESS) {
            firstError = error;
        }
    };
    for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
        const std::uint64_t entry = TnLoadLuMapEntry(olderCopy + i * kLuMapEntrySize);
        if (IsOwnEntry(entry)) {
            release(m_Lun, FirstLba(chunkNumber) + i, entry);
        }
    }
    if (chunkVlba != 0) {
        release(m_Lun, 0, chunkVlba);
    }
    return firstError;
}

// Undoes everything this map wrote over its base. For each own chunk, its VLBAs that differ from
// the base's view are released and the chunk is dropped, so reads see the base again. A map with
// no own chunk releases nothing and succeeds.
DWORD CTarnixSnapshotDiffContainer::Revert(TN_SNAPSHOT_DELETING_CALLBACK callback, void* context) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("Revert"), "(0x%p) 0x%p, 0x%p", Ptr(this), Ptr(callback), context);
    if (callback == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // A chunk still queued for the open page would be packed under a chunk
    // VLBA released here: the caller flushes first.
    if (HasDirtyChunk()) {
        TN_ERROR("Logical inconsistency. Map contains chunks not flushed\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    TN_RETURN(ForEachOwnChunk([&](std::uint32_t c, std::uint8_t* ownCopy, std::uint8_t* baseCopy) {
        return RevertChunk(c, ownCopy, baseCopy, callback, context);
    }));
}

// Reads this map's copy and the base's copy of the chunk. A read failure returns before anything
// changes.
DWORD CTarnixSnapshotDiffContainer::RevertChunk(std::uint32_t chunkNumber, std::uint8_t* ownCopy,
                                                std::uint8_t* baseCopy, TN_SNAPSHOT_DELETING_CALLBACK callback,
                                                void* context) {
    DWORD error = RestoreUnderChunkLock(chunkNumber);
    if (error == ERROR_SUCCESS) {
        error = ReadOwnChunk(chunkNumber, ownCopy);
    }
    if (error == ERROR_SUCCESS) {
        error = ReadBaseChunk(chunkNumber, baseCopy);
    }
    if (error != ERROR_SUCCESS) {
        return error;  // nothing changed
    }
    // Test trace: own 20 over base 10 releases 20 with no count change. Own 23 over base 0
    // releases 23 and counts -1. Own 0 over base 11 releases nothing and counts +1, because the
    // base's entry shows again.
    DWORD firstError = ERROR_SUCCESS;
    std::int64_t occupiedChange = 0;
    for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
        const EntryPair pair = LoadEntryPair(ownCopy, baseCopy, i);
        const std::uint64_t own = pair.Vlba, base = pair.OtherVlba;
        if (own == base) {
            continue;
        }
        if (own != 0) {
            error = callback(context, m_Lun, FirstLba(chunkNumber) + i, own);
            firstError = firstError != ERROR_SUCCESS ? firstError : error;
        }
        occupiedChange += base == 0 ? -1 : (own == 0 ? 1 : 0);
    }
    // The chunk is dropped whatever the callback said, so that nothing is
    // released twice.
    m_NumberOfOccupiedEntries.fetch_add(static_cast<std::uint64_t>(occupiedChange));
    m_NumberOfChangedChunks.fetch_sub(1);
    const std::uint64_t chunkVlba = ChunkVlba(chunkNumber);
    ReleaseDescriptorChunk(chunkNumber);
    m_pDescriptors[chunkNumber] = MAP_CHUNK_DESCRIPTOR{};
    m_pMapChunkStorage->UnmapChunk(chunkNumber);
    if (chunkVlba != 0) {
        // Unlike ReleaseChunk, the chunk VLBA is reported with LUN 0 as well as LBA 0.
        error = callback(context, 0, 0, chunkVlba);
        firstError = firstError != ERROR_SUCCESS ? firstError : error;
    }
    return firstError;
}

// Finds which copy of a chunk a reader of container sees: the first map on the chain that has the
// chunk OnDisk gives its chunk VLBA, which may be 0. A map too small for the chunk ends the walk
// with a warning and 0.
std::uint64_t CTarnixSnapshotDiffContainer::GetChunkVLBA(CTarnixSnapshotDiffContainer* container,
                                                         std::uint32_t chunkNumber) {
    TN_TRACE_NAME(TN_LUMAP_NAME("GetChunkVLBA"));
    for (const CTarnixSnapshotDiffContainer* map = container; map != nullptr; map = map->m_pBaseContainer) {
        if (chunkNumber >= map->m_NumberOfChunks) {
            TN_WARNING("Chunk number [%u] is out of range [%u]\r\n", chunkNumber, map->m_NumberOfChunks);
            return 0;
        }
        if (map->m_pDescriptors[chunkNumber].OnDisk) {
            return map->ChunkVlba(chunkNumber);
        }
    }
    return 0;
}

// Gives an upper bound on the number of differing LBAs without reading any chunk. Each map from
// newer down to, but not including, older adds its changed chunks times its entries per chunk.
// With older null, or not on the chain, the whole chain counts. Test: S2's 3 changed chunks give 3
// × entries, and the null case adds S1's 2.
DWORD CTarnixSnapshotDiffContainer::FastCompare(CTarnixSnapshotDiffContainer* older,
                                                CTarnixSnapshotDiffContainer* newer, std::uint64_t* bound) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("FastCompare"), "0x%p, 0x%p, _", Ptr(older), Ptr(newer));
    if (newer == nullptr) {
        TN_ERROR("pNewerContainer is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (older != nullptr && (older->m_pCallback != newer->m_pCallback || older->m_ChunkSize != newer->m_ChunkSize)) {
        TN_ERROR("Containers have different parameters\r\n");
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    std::uint64_t sum = 0;
    for (const CTarnixSnapshotDiffContainer* map = newer; map != nullptr && map != older;
         map = map->m_pBaseContainer) {
        sum += std::uint64_t{map->m_NumberOfChangedChunks.load()} * map->m_EntriesPerChunk;
    }
    *bound = sum;
    TN_RETURN(ERROR_SUCCESS);
}

// Callers check for null first. Both maps must be read-only and share callback, chunk size and
// entries per chunk, so chunk and entry indexes mean the same in both.
DWORD CTarnixSnapshotDiffContainer::CheckComparable(CTarnixSnapshotDiffContainer* older,
                                                    CTarnixSnapshotDiffContainer* newer, const char* traceName) {
    TN_TRACE_NAME(traceName);
    if (!older->IsReadOnly() || !newer->IsReadOnly()) {
        TN_ERROR("One of the containers is not read-only\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (older->m_pCallback != newer->m_pCallback || older->m_ChunkSize != newer->m_ChunkSize ||
        older->m_EntriesPerChunk != newer->m_EntriesPerChunk) {
        TN_ERROR("Containers have different parameters\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Chunk numbers past older's end, which is space the LU gained later, never reach GetChunkVLBA and
// its warning; they compare as VLBA 0.
std::uint64_t CTarnixSnapshotDiffContainer::OlderChunkVlba(CTarnixSnapshotDiffContainer* older,
                                                           std::uint32_t chunkNumber) {
    return chunkNumber < older->m_NumberOfChunks ? GetChunkVLBA(older, chunkNumber) : 0;
}

// Counts the chunks of newer whose resolved copy differs from older's; chunks alike in both,
// including unowned ones, are not counted. Test: S1 (2 chunks) against its grown child S2 (4
// chunks) differs in chunks 0, 1 and 3, giving 3.
DWORD CTarnixSnapshotDiffContainer::PreCompare(CTarnixSnapshotDiffContainer* older,
                                               CTarnixSnapshotDiffContainer* newer, std::uint32_t* differingChunks) {
    TN_TRACE_METHOD_ARGS(TN_LUMAP_NAME("PreCompare"), "0x%p, 0x%p, _", Ptr(older), Ptr(newer));
    if (older == nullptr || newer == nullptr) {
        TN_ERROR("One of the containers is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    const DWORD error = CheckComparable(older, newer, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t count = 0;
    for (std::uint32_t c = 0; c < newer->m_NumberOfChunks; ++c) {
        count += GetChunkVLBA(newer, c) != OlderChunkVlba(older, c) ? 1 : 0;
    }
    *differingChunks = count;
    TN_RETURN(ERROR_SUCCESS);
}

// A resumable scan in which *position is the next LBA to check. Each call appends up to capacity
// differing LBAs and then leaves *position right after the last one returned, or at kCompareDone
// at the end. With capacity 0 it returns early and leaves *position untouched. *comparedChunks,
// when given, grows once per chunk that was read and finished, across calls.
DWORD CTarnixSnapshotDiffContainer::Compare2Iteration(CTarnixSnapshotDiffContainer* older,
                                                      CTarnixSnapshotDiffContainer* newer, std::uint64_t* position,
                                                      std::uint64_t* lbas, std::uint32_t capacity,
                                                      std::uint32_t* count, std::int32_t* comparedChunks) {
    TN_TRACE_FAILURES_ARGS(TN_LUMAP_NAME("Compare2Iteration"), "0x%p, 0x%p, %llu, 0x%p, %u", Ptr(older), Ptr(newer),
                           static_cast<ull>(position != nullptr ? *position : 0), Ptr(lbas), capacity);
    if (older == nullptr || newer == nullptr) {
        TN_ERROR("One of the containers [0x%p,0x%p] is NULL\r\n", Ptr(older), Ptr(newer));
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    DWORD error = CheckComparable(older, newer, tnScope.Name());
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (position == nullptr || count == nullptr || (capacity != 0 && lbas == nullptr)) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    *count = 0;
    if (capacity == 0) {
        return ERROR_SUCCESS;
    }
    WorkChunks buffers;
    error = buffers.Allocate(newer->m_ChunkSize);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint8_t* olderEntries = buffers.First.Bytes();
    std::uint8_t* newerEntries = buffers.Second.Bytes();
    const std::uint32_t entries = newer->m_EntriesPerChunk;
    std::uint32_t index = static_cast<std::uint32_t>(*position % entries);
    // Up to the newer map's end: LBAs the LU gained after the older
    // snapshot read as zeros there.
    for (std::uint64_t chunk = *position / entries; chunk < newer->m_NumberOfChunks; ++chunk, index = 0) {
        const auto c = static_cast<std::uint32_t>(chunk);
        // Skipped chunks are neither read nor counted in *comparedChunks.
        if (GetChunkVLBA(newer, c) == OlderChunkVlba(older, c)) {
            continue;  // the same copy of the chunk
        }
        error = c < older->m_NumberOfChunks ? older->ReadChunk(c, olderEntries)
                                            : (std::memset(olderEntries, 0, newer->m_ChunkSize), ERROR_SUCCESS);
        if (error == ERROR_SUCCESS) {
            error = newer->ReadChunk(c, newerEntries);
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        // index applies only to the first chunk of the call; the loop header resets it to 0.
        for (std::uint32_t i = index; i < entries; ++i) {
            const EntryPair pair = LoadEntryPair(newerEntries, olderEntries, i);
            if (pair.Vlba == pair.OtherVlba) {
                continue;
            }
            const std::uint64_t lba = chunk * entries + i;
            lbas[(*count)++] = lba;
            if (*count == capacity) {
                *position = lba + 1;
                // Full at the chunk's last entry: the next call starts past
                // this chunk, so it counts as compared now.
                if (i + 1 == entries && comparedChunks != nullptr) {
                    ++*comparedChunks;
                }
                return ERROR_SUCCESS;
            }
        }
        if (comparedChunks != nullptr) {
            ++*comparedChunks;
        }
    }
    *position = kCompareDone;
    return ERROR_SUCCESS;
}

// Returns the next own entry's VLBA in LBA order, or 0 once the cursor reaches the end. The cursor
// stays there until it is restarted, as the test does with StartEnumeratingOverridenBlocks. A
// chunk that is not owned, is Empty or has no chunk VLBA yet is skipped whole, so its entries show
// only once it has one; the test flushes first.
std::uint64_t CTarnixSnapshotDiffContainer::GetNextOverriddenAddress() {
    TN_TRACE_NAME(TN_LUMAP_NAME("GetNextOverriddenAddress"));
    const std::uint64_t end = FirstLba(m_NumberOfChunks);
    while (m_OverriddenCursor < end) {
        const auto c = static_cast<std::uint32_t>(m_OverriddenCursor / m_EntriesPerChunk);
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[c];
        if (!descriptor.OnDisk || descriptor.Empty || ChunkVlba(c) == 0) {
            m_OverriddenCursor = FirstLba(c + 1);
            continue;
        }
        const auto index = static_cast<std::uint32_t>(m_OverriddenCursor % m_EntriesPerChunk);
        // The cursor advances before the read, so a failed read skips that one entry instead of
        // retrying it.
        ++m_OverriddenCursor;
        std::uint8_t bytes[kLuMapEntrySize];
        // A chunk held in memory is read there. Otherwise only the one entry is read from storage,
        // at its byte offset.
        if (descriptor.Chunk != nullptr) {
            std::memcpy(bytes, descriptor.Chunk->Data() + index * kLuMapEntrySize, kLuMapEntrySize);
        } else if (const DWORD error =
                       m_pMapChunkStorage->ReadChunk(c, index * kLuMapEntrySize, kLuMapEntrySize, bytes);
                   error != ERROR_SUCCESS) {
            TN_ERROR("Failed reading the entry of LBA [%llu]. Status (%u)\r\n",
                     static_cast<ull>(m_OverriddenCursor - 1), error);
            continue;  // the entry is skipped, the enumeration goes on
        }
        const std::uint64_t entry = TnLoadLuMapEntry(bytes);
        if (IsOwnEntry(entry)) {
            TN_INFO("Returning [%llu]\r\n", static_cast<ull>(entry));
            return entry;
        }
    }
    TN_INFO("Returning [%llu]\r\n", 0ULL);
    return 0;
}

// Drops the chunks that became Empty, under this map's exclusive lock. While the changed list is
// below its capacity, only the chunks it names are checked. At capacity, every chunk is scanned,
// and an Empty chunk that is not Dirty is logged but dropped all the same.
void CTarnixSnapshotDiffContainer::ProcessEmptyChunks() {
    TN_TRACE_NAME(TN_LUMAP_NAME("ProcessEmptyChunks"));
    LockExclusive();
    CTarnixMapContainerExclusiveGuard guard(this);
    const std::int32_t listed = m_ChangedListCount.load();
    if (listed < m_ChangedListCapacity) {
        for (std::int32_t i = 0; i < listed; ++i) {
            if (m_pDescriptors[m_pChangedList[i]].Empty) {
                ProcessEmptyChunk(m_pChangedList[i]);
            }
        }
        return;
    }
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        if (!m_pDescriptors[c].Empty) {
            continue;
        }
        if (!m_pDescriptors[c].Dirty) {
            TN_WARNING("Chunk #%u is not dirty\r\n", c);
        }
        ProcessEmptyChunk(c);
    }
}

// The chunk is removed through the callback, and its VLBA is unmapped and set to 0. An unmap
// failure or a leftover reserve is only logged. A chunk no longer OnDisk returns at once, so
// repeated calls do nothing.
void CTarnixSnapshotDiffContainer::ProcessEmptyChunk(std::uint32_t chunkNumber) {
    TN_TRACE_NAME(TN_LUMAP_NAME("ProcessEmptyChunk"));
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    if (!descriptor.OnDisk) {
        return;  // dropped already
    }
    m_pCallback->RemoveMapChunk(m_Lun, chunkNumber);
    const std::uint64_t chunkVlba = ChunkVlba(chunkNumber);
    if (chunkVlba != 0) {
        std::int32_t reserve = 0;
        const DWORD error = m_pCallback->UnmapVirtualLBA(chunkVlba, &reserve);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed releasing chunk #%u VLBA [%llu]. Status (%u)\r\n", chunkNumber,
                     static_cast<ull>(chunkVlba), error);
        }
        if (reserve != 0) {
            TN_ERROR("logical error. ReserveLeft is not 0\r\n");
        }
    }
    SetChunkVlba(chunkNumber, 0);
    // Over an older map that owns the chunk, the zeros must stay owned so
    // that the older entries do not show through.
    if (!OlderMapOwns(chunkNumber)) {
        // Test: lone's chunk 0 is dropped, and its changed count falls to 0. child's chunk 1, over
        // a base that owns it, stays OnDisk at location 0 and still counts.
        descriptor.OnDisk = false;
        descriptor.Empty = descriptor.Dirty;  // a dirty one is unmapped from the storage at the flush
        m_NumberOfChangedChunks.fetch_sub(1);
    }
}

}  // namespace CTarnixCoreOld::Tarnix
