// Shared by the CTarnixSnapshotDiffContainer sources only: trace names and
// argument helpers. It needs nothing of the class, so the class's header
// never has to know it.
#pragma once

#include <cstdint>

#include "engine/maps/lumap_format.h"
#include "engine/platform/trace.h"

#define TN_LUMAP_NAME(method) "CTarnixCoreOld::Tarnix::CTarnixSnapshotDiffContainer::" method

namespace CTarnixCoreOld::Tarnix {

namespace lumap_internal {

using ull = unsigned long long;

inline const void* Ptr(const void* pointer) noexcept {
    return pointer;
}

template <class Result, class... Arguments>
inline const void* Ptr(Result (*function)(Arguments...)) noexcept {
    return reinterpret_cast<const void*>(function);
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

}  // namespace lumap_internal

}  // namespace CTarnixCoreOld::Tarnix
