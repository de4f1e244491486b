// Shared by the CTarnixSnapshotDiffContainer sources only: trace names,
// argument helpers and the walk over a map's own chunks.
#pragma once

#include <cstdint>

#include "engine/maps/snapshot_diff_container.h"
#include "engine/platform/trace.h"

#define TN_LUMAP_NAME(method) "CTarnixCoreOld::Tarnix::CTarnixSnapshotDiffContainer::" method

namespace CTarnixCoreOld::Tarnix {

namespace lumap_internal {

using ull = unsigned long long;

inline const void* Ptr(const void* pointer) noexcept {
    return pointer;
}

inline const void* Ptr(TN_SNAPSHOT_DELETING_CALLBACK callback) noexcept {
    return reinterpret_cast<const void*>(callback);
}

// Entry i of a chunk beside entry i of the chunk it is compared with.
struct EntryPair {
    std::uint64_t Entry;      // as stored, bit 47 included
    std::uint64_t Vlba;       // bit 47 cleared
    std::uint64_t OtherVlba;  // the other chunk's, bit 47 cleared
    bool Inherited;
};

inline EntryPair LoadEntryPair(const std::uint8_t* chunk, const std::uint8_t* other, std::uint32_t index) noexcept {
    const std::uint64_t entry = TnLoadLuMapEntry(chunk + index * kLuMapEntrySize);
    return {entry, entry & kLuMapVlbaMask, TnLoadLuMapEntry(other + index * kLuMapEntrySize) & kLuMapVlbaMask,
            (entry & kLuMapInherited) != 0};
}

// Two chunk-size work buffers.
struct WorkChunks {
    CTarnixBuffer First;
    CTarnixBuffer Second;
    DWORD Allocate(std::uint32_t chunkSize) {
        const DWORD error = First.Allocate(chunkSize, false);
        return error != ERROR_SUCCESS ? error : Second.Allocate(chunkSize, false);
    }
};

}  // namespace lumap_internal

template <class ChunkWork>
DWORD CTarnixSnapshotDiffContainer::ForEachOwnChunk(ChunkWork&& work) {
    lumap_internal::WorkChunks buffers;
    DWORD error = buffers.Allocate(m_ChunkSize);
    for (std::uint32_t c = 0; error == ERROR_SUCCESS && c < m_NumberOfChunks; ++c) {
        if (m_pDescriptors[c].OnDisk) {
            error = work(c, buffers.First.Bytes(), buffers.Second.Bytes());
        }
    }
    return error;
}

}  // namespace CTarnixCoreOld::Tarnix
