// CTarnixSnapshotDiffContainer after an open and in check mode: UpdateState,
// InternalCheck, InternalCheckFull.
#include <cstring>

#include "engine/maps/snapshot_diff_container.h"
#include "engine/maps/snapshot_diff_container_internal.h"

namespace CTarnixCoreOld::Tarnix {

using namespace lumap_internal;

// Recomputes this container's counters and re-derives the inherited bit of every owned entry
// against the base. The base chain is updated first, because the occupied count here starts from
// the base's total. A base error returns before any of this container's state is touched.
DWORD CTarnixSnapshotDiffContainer::UpdateState() {
    TN_TRACE_METHOD(TN_LUMAP_NAME("UpdateState"));
    if (m_pBaseContainer != nullptr) {
        const DWORD error = m_pBaseContainer->UpdateState();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    // Both counters are rebuilt from scratch rather than adjusted, so anything they held before
    // this call is discarded. Each chunk the lambda keeps then adds its own difference to the
    // occupied count.
    m_NumberOfOccupiedEntries.store(m_pBaseContainer != nullptr ? m_pBaseContainer->NumberOfOccupiedEntries() : 0);
    m_NumberOfChangedChunks.store(0);
    TN_RETURN(ForEachOwnChunk([&](std::uint32_t c, std::uint8_t* ownCopy, std::uint8_t* baseCopy) {
        MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[c];
        // Only a container without a base drops such a chunk. With a base, an empty or VLBA-less
        // owned chunk still hides the base's entries, so it must stay. A dropped chunk gets a
        // cleared descriptor and is unmapped from storage, and it never reaches the changed count.
        if ((descriptor.Empty || ChunkVlba(c) == 0) && m_pBaseContainer == nullptr) {
            // Zeros over nothing: the chunk need not be owned.
            ReleaseDescriptorChunk(c);
            descriptor = MAP_CHUNK_DESCRIPTOR{};
            return m_pMapChunkStorage->UnmapChunk(c);
        }
        // Counted before the reads, so a chunk whose read then fails has already added one when
        // the error is returned.
        m_NumberOfChangedChunks.fetch_add(1);
        // An empty chunk is still compared: its zeros hide the base's
        // entries, which the occupied count must lose.
        DWORD error = ReadOwnChunk(c, ownCopy);
        if (error == ERROR_SUCCESS) {
            error = ReadBaseChunk(c, baseCopy);
        }
        // A read error of either copy skips the repair and is returned from the lambda as it is.
        return error != ERROR_SUCCESS ? error : RepairChunk(c, ownCopy, baseCopy);
    }));
}

// Sets bit 47 of each entry exactly when its VLBA equals the base's non-zero VLBA, and clears it
// otherwise. It also adds the chunk's occupied-count difference. Example: own entries 100,
// 101|bit, 300|bit, 0, 304 over base entries 100, 101, 102, 103, 0. That gives 2 fixes (entries 0
// and 2) and a change of -1 + 1 = 0. ownCopy is modified in place, and baseCopy is only read.
DWORD CTarnixSnapshotDiffContainer::RepairChunk(std::uint32_t chunkNumber, std::uint8_t* ownCopy,
                                                std::uint8_t* baseCopy) {
    TN_TRACE_NAME(TN_LUMAP_NAME("UpdateState"));
    std::int64_t occupiedChange = 0;
    std::uint32_t fixes = 0;
    for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
        const EntryPair pair = LoadEntryPair(ownCopy, baseCopy, i);
        const bool inherited = pair.Vlba == pair.OtherVlba && pair.Vlba != 0;
        if (pair.Vlba != pair.OtherVlba) {
            // Only a switch between zero and non-zero moves the count. An own zero over a base
            // entry gives -1, and an own entry over a base zero gives +1. Two different non-zero
            // VLBAs change nothing.
            occupiedChange += pair.Vlba == 0 ? -1 : (pair.OtherVlba == 0 ? 1 : 0);
        }
        // An own zero stays a plain 0, never 0 with bit 47, whatever the base holds.
        const std::uint64_t wanted = inherited ? pair.Vlba | kLuMapInherited : pair.Vlba;
        if (pair.Entry != wanted) {
            TnStoreLuMapEntry(ownCopy + i * kLuMapEntrySize, wanted);
            ++fixes;
        }
    }
    // A negative change becomes a huge unsigned value. The atomic add wraps modulo 2^64, so it
    // subtracts; for example, -1 lowers the count by one.
    m_NumberOfOccupiedEntries.fetch_add(static_cast<std::uint64_t>(occupiedChange));
    // With nothing to fix, the chunk is left as stored, even when the occupied count changed.
    if (fixes == 0) {
        return ERROR_SUCCESS;
    }
    TN_WARNING("Chunk #%u: fixed the inherited flag of %u entries\r\n", chunkNumber, fixes);
    MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[chunkNumber];
    // A chunk held in memory takes the repaired bytes into its cached copy, so a later flush
    // writes them. Otherwise the repaired copy goes straight to storage.
    if (descriptor.Chunk != nullptr) {
        std::memcpy(descriptor.Chunk->Data(), ownCopy, m_ChunkSize);  // flushed with the chunk
        return ERROR_SUCCESS;
    }
    return m_pMapChunkStorage->WriteChunk(chunkNumber, m_ChunkSize, ownCopy);
}

// Checks the chain without changing it. For every chunk it rebuilds what a reader sees: the own
// copy if the chunk is on disk, otherwise the base's. It then recounts occupied entries and
// changed chunks and compares them with the counters. Only bad chunk VLBAs, a counter mismatch or
// a failing base check return ERROR_INVALID_DATA. Unrestored chunks and wrong inherited bits are
// only logged. An allocation or read error returns at once.
DWORD CTarnixSnapshotDiffContainer::InternalCheck() {
    TN_TRACE_METHOD(TN_LUMAP_NAME("InternalCheck"));
    WorkChunks buffers;
    DWORD error = buffers.Allocate(m_ChunkSize);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint64_t valid = 0;
    std::uint64_t overridden = 0;
    std::uint64_t locked = 0;
    std::uint32_t invalidChunks = 0;
    std::uint32_t changedChunks = 0;
    std::uint8_t* own = buffers.First.Bytes();
    std::uint8_t* base = buffers.Second.Bytes();
    for (std::uint32_t c = 0; c < m_NumberOfChunks; ++c) {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[c];
        error = ReadBaseChunk(c, base);
        if (error == ERROR_SUCCESS) {
            if (descriptor.OnDisk) {
                error = ReadOwnChunk(c, own);
            } else {
                std::memcpy(own, base, m_ChunkSize);  // inherited whole
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (descriptor.OnDisk) {
            ++changedChunks;
            if (!descriptor.Restored) {
                TN_ERROR("Logical error. Chunk #%u is not restored\r\n", c);
            }
            const std::uint64_t chunkVlba = ChunkVlba(c);
            PAGE_ADDRESS address{};
            // A chunk VLBA of zero passes. A non-zero one must resolve through the callback to a
            // page whose index is not zero.
            if (chunkVlba != 0 &&
                (m_pCallback->GetVirtualLBAAddress(chunkVlba, &address) != ERROR_SUCCESS || address.PageIndex == 0)) {
                TN_ERROR("Logical error. LU chunk #[%u] has VLBA[%llu] that is [%u:%u]\r\n", c,
                         static_cast<ull>(chunkVlba), address.PageIndex, address.Slot);
                ++invalidChunks;
            }
        }
        for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
            const EntryPair pair = LoadEntryPair(own, base, i);
            const std::uint64_t lba = FirstLba(c) + i;
            if (pair.Vlba != 0) {
                ++valid;
                // Increments locked for an entry with bit 47 and overridden otherwise, so valid
                // always equals locked plus overridden.
                ++(pair.Inherited ? locked : overridden);
                if (pair.Vlba == pair.OtherVlba && !pair.Inherited) {
                    TN_ERROR("Entry at LBA[%llu] is same as in previous but not locked\r\n", static_cast<ull>(lba));
                }
            }
            // Also covers own zeros: a zero entry with bit 47 set over a different base entry is
            // reported here.
            if (pair.Vlba != pair.OtherVlba && pair.Inherited) {
                TN_ERROR("Entry at LBA[%llu] is different from previous but is locked\r\n", static_cast<ull>(lba));
            }
        }
    }
    bool failed = false;
    if (invalidChunks != 0) {
        TN_ERROR("Found invalid chunks [%u]\r\n", invalidChunks);
        failed = true;
    }
    // valid includes the entries of chunks this container does not own, copied from the base. It
    // therefore matches a count that UpdateState seeded from the base's total.
    if (valid != m_NumberOfOccupiedEntries.load()) {
        TN_ERROR("Found numberOfValidEntries [%llu] != m_NumberOfOccupiedEntries [%llu]\r\n", static_cast<ull>(valid),
                 static_cast<ull>(m_NumberOfOccupiedEntries.load()));
        failed = true;
    }
    if (changedChunks != m_NumberOfChangedChunks.load()) {
        TN_ERROR("Found numberOfChangedChunks [%u] != m_NumberOfChangedChunks [%u]\r\n", changedChunks,
                 m_NumberOfChangedChunks.load());
        failed = true;
    }
    TN_INFO("Found [%llu] valid entries + [%llu] overridden + [%llu] locked, ([%d] changed chunks)\r\n",
            static_cast<ull>(valid), static_cast<ull>(overridden), static_cast<ull>(locked),
            static_cast<int>(changedChunks));
    if (m_pBaseContainer != nullptr) {
        TN_INFO("Checking prev container...\r\n");
        // The base's check is called before failed is read, so it still runs and logs when this
        // level has already failed.
        failed = m_pBaseContainer->InternalCheck() != ERROR_SUCCESS || failed;
    }
    if (failed) {
        TN_ERROR("Failed\r\n");
        TN_RETURN(ERROR_INVALID_DATA);
    }
    TN_INFO("Successful\r\n");
    TN_RETURN(ERROR_SUCCESS);
}

// Logs statistics for the chain, base first. It resolves every chunk VLBA and every visited entry
// that differs from the base. A base error or a read error is returned. Inconsistencies are only
// counted and logged, so otherwise it returns ERROR_SUCCESS.
DWORD CTarnixSnapshotDiffContainer::InternalCheckFull() {
    TN_TRACE_METHOD(TN_LUMAP_NAME("InternalCheckFull"));
    if (m_pBaseContainer != nullptr) {
        const DWORD error = m_pBaseContainer->InternalCheckFull();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_NOTICE("Container at [0x%p]...\r\n", static_cast<const void*>(this));
    std::uint64_t valid = 0, invalid = 0, locked = 0, sameUnlocked = 0, differentLocked = 0;
    std::uint32_t changedChunks = 0, invalidChunks = 0;
    // Every chunk the lambda visits counts as changed. Unlike InternalCheck, no copy is built for
    // chunks this container does not own.
    const DWORD error = ForEachOwnChunk([&](std::uint32_t c, std::uint8_t* own, std::uint8_t* base) {
        const MAP_CHUNK_DESCRIPTOR& descriptor = m_pDescriptors[c];
        ++changedChunks;
        const std::uint64_t chunkVlba = ChunkVlba(c);
        // The stored copy as it is, also for a chunk without a chunk VLBA.
        DWORD result = descriptor.Chunk != nullptr
                           ? (std::memcpy(own, descriptor.Chunk->Data(), m_ChunkSize), ERROR_SUCCESS)
                           : m_pMapChunkStorage->ReadChunk(c, 0, m_ChunkSize, own);
        // A failed read of the own copy skips the base read. The comma expression above gives the
        // in-memory copy ERROR_SUCCESS.
        if (result == ERROR_SUCCESS) {
            result = ReadBaseChunk(c, base);
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        const bool empty = IsChunkAllZero(own);
        PAGE_ADDRESS address{};
        // At most one chunk-level error is counted per chunk. A zero chunk VLBA needs an all-zero
        // chunk. A non-zero one must resolve to a page with a non-zero index and hold some
        // non-zero entry.
        if (chunkVlba == 0) {
            if (!empty) {
                TN_ERROR("Chunk #[%u] VLBA[%llu] is not empty\r\n", c, static_cast<ull>(chunkVlba));
                ++invalidChunks;
            }
        } else if (const DWORD readError = m_pCallback->GetVirtualLBAAddress(chunkVlba, &address);
                   readError != ERROR_SUCCESS) {
            TN_ERROR("Chunk #[%u] VLBA[%llu] error [%u] reading VLBA\r\n", c, static_cast<ull>(chunkVlba), readError);
            ++invalidChunks;
        } else if (address.PageIndex == 0) {
            TN_ERROR("Chunk #[%u] VLBA[%llu] has address [%u:%u]\r\n", c, static_cast<ull>(chunkVlba),
                     address.PageIndex, address.Slot);
            ++invalidChunks;
        } else if (empty) {
            TN_ERROR("Chunk #[%u] VLBA[%llu] is empty\r\n", c, static_cast<ull>(chunkVlba));
            ++invalidChunks;
        }
        for (std::uint32_t i = 0; i < m_EntriesPerChunk; ++i) {
            const EntryPair pair = LoadEntryPair(own, base, i);
            const std::uint64_t vlba = pair.Vlba;
            // Equal entries are counted but not resolved. Example: child entries 0, 5|bit, 7, 8
            // over base entries 0, 5, 6, 0 give locked 1, valid 2, and zero for both sameUnlocked
            // and differentLocked.
            if (vlba == pair.OtherVlba) {
                if (vlba != 0) {
                    ++locked;
                    sameUnlocked += pair.Inherited ? 0 : 1;
                }
                continue;
            }
            // An own zero over a base entry is counted only for its bit, never as valid or
            // invalid.
            differentLocked += pair.Inherited ? 1 : 0;
            if (vlba == 0) {
                continue;
            }
            PAGE_ADDRESS entryAddress{};
            if (m_pCallback->GetVirtualLBAAddress(vlba, &entryAddress) != ERROR_SUCCESS ||
                entryAddress.PageIndex == 0) {
                TN_ERROR("LBA #[%llu] VLBA[%llu] has address [%u:%u]\r\n", static_cast<ull>(FirstLba(c) + i),
                         static_cast<ull>(vlba), entryAddress.PageIndex, entryAddress.Slot);
                ++invalid;
            } else {
                ++valid;
            }
        }
        return DWORD{ERROR_SUCCESS};
    });
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_NOTICE("Container at [0x%p] statistics:\r\n", static_cast<const void*>(this));
    TN_NOTICE("Found [%llu] valid entries + [%llu] invalid + [%llu] locked, ([%u] changed chunks [%u] invalid "
              "chunks)\r\n",
              static_cast<ull>(valid), static_cast<ull>(invalid), static_cast<ull>(locked), changedChunks,
              invalidChunks);
    TN_NOTICE("Same but unlocked: [%llu] different but locked: [%llu]\r\n", static_cast<ull>(sameUnlocked),
              static_cast<ull>(differentLocked));
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld::Tarnix
