// Regions of pages the page space reports as fragmented, and the two small
// decisions made about them before any page moves: which regions two scans
// in a row reported with equal values (only those are worth the work), and
// which whole segments a region's lock has to cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CTarnixCoreOld {

struct TN_CORE_DEFRAG_REGION {
    std::uint32_t First = 0;
    std::uint32_t Last = 0;        // inclusive
    std::uint32_t Referenced = 0;  // the reference sum the space reported
    bool operator==(const TN_CORE_DEFRAG_REGION&) const = default;
    std::uint32_t Pages() const noexcept { return Last - First + 1; }
};

// The regions of `previous` that `current` reports again with equal values.
// Each of them is taken out of `current`, which becomes the next scan's
// `previous`: a region keeps being processed only when it keeps being
// reported in pairs of scans.
std::vector<TN_CORE_DEFRAG_REGION> TnConfirmDefragRegions(const std::vector<TN_CORE_DEFRAG_REGION>& previous,
                                                          std::vector<TN_CORE_DEFRAG_REGION>* current);

// What a move that must make room now takes on: the regions (best first,
// at most `count`) and the page floor (pages holding at least that many
// references stay). `counts[i]` holds the reference count of each page of
// `regions[i]`, 0 for a page not in use. The floor lets through the
// `pages` emptiest pages in use, never a page whose every slot is live; a
// region is taken only when its pages under the floor give back at least a
// page, best first by what they give.
struct TN_CORE_DEFRAG_ROOM_CHOICE {
    std::vector<TN_CORE_DEFRAG_REGION> Regions;
    std::uint32_t PageFloor = 0;
};
TN_CORE_DEFRAG_ROOM_CHOICE TnChooseRoomMoves(const std::vector<TN_CORE_DEFRAG_REGION>& regions,
                                             const std::vector<std::vector<std::uint32_t>>& counts,
                                             std::uint32_t blocksPerPage, std::size_t pages, std::size_t count);

// The run of whole segments of `segmentPages` pages that covers the region.
struct TN_CORE_DEFRAG_LOCK_SPAN {
    std::uint32_t FirstPage = 0;
    std::uint32_t Segments = 0;
};
TN_CORE_DEFRAG_LOCK_SPAN TnDefragLockSpan(const TN_CORE_DEFRAG_REGION& region, std::uint32_t segmentPages) noexcept;

}  // namespace CTarnixCoreOld
