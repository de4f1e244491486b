// Regions of pages the page space reports as fragmented, and the two small
// decisions made about them before any page moves: which regions two scans
// in a row reported with equal values (only those are worth the work), and
// which whole segments a region's lock has to cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/core/format/device_geometry.h"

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
// `regions[i]`, 0 for a page not in use; a data page holds the geometry's
// DataSlots blocks. The floor lets through the `pages` emptiest pages in use, never a
// page whose every slot is live nor one at or above `mostFloor`; regions
// are taken best first by what their pages under the floor give back, and
// only when together they give back at least a page. Blocks: the
// references of the chosen pages under the floor, what the move writes.
struct TN_CORE_DEFRAG_ROOM_CHOICE {
    std::vector<TN_CORE_DEFRAG_REGION> Regions;
    std::uint32_t PageFloor = 0;
    std::uint64_t Blocks = 0;
};
TN_CORE_DEFRAG_ROOM_CHOICE TnChooseRoomMoves(const std::vector<TN_CORE_DEFRAG_REGION>& regions,
                                             const std::vector<std::vector<std::uint32_t>>& counts,
                                             const TN_CORE_GEOMETRY& geometry, std::size_t pages,
                                             std::size_t count, std::uint32_t mostFloor = ~std::uint32_t{0});

// Pages a move found it cannot take: not data pages (log and dump pages
// stay where they are), data pages newer than the settled timestamp, or
// data pages whose count only a recovery span's or a dump's hold keeps,
// each with its reference count then. Ranked by count alone such pages look
// emptiest, and a move that must make room took the same ones again and
// again, moving nothing, while sparse data pages waited. A page is left out
// while its count stays as it was and, when it was too recent, until it
// settles; seen free, it is forgotten.
class TnUnmovablePages {
public:
    static constexpr std::uint64_t kNeverSettles = ~std::uint64_t{0};
    // `settlesAt`: the page's timestamp when it was too recent, else
    // kNeverSettles.
    void Note(std::uint32_t page, std::uint32_t count, std::uint64_t settlesAt);
    // Whether the page, holding `count` references now, is still one a move
    // cannot take while pages up to `settled` count as settled.
    bool Holds(std::uint32_t page, std::uint32_t count, std::uint64_t settled);
    // Zeroes, in `counts` (laid out as for TnChooseRoomMoves), the count of
    // every page held, so that it is no candidate.
    void LeaveOut(const std::vector<TN_CORE_DEFRAG_REGION>& regions, std::vector<std::vector<std::uint32_t>>* counts,
                  std::uint64_t settled);

private:
    struct Noted {
        std::uint32_t Count = 0;
        std::uint64_t SettlesAt = 0;
    };
    std::unordered_map<std::uint32_t, Noted> m_Pages;
};

// The run of whole segments of `segmentPages` pages that covers the region.
struct TN_CORE_DEFRAG_LOCK_SPAN {
    std::uint32_t FirstPage = 0;
    std::uint32_t Segments = 0;
};
TN_CORE_DEFRAG_LOCK_SPAN TnDefragLockSpan(const TN_CORE_DEFRAG_REGION& region, std::uint32_t segmentPages) noexcept;

}  // namespace CTarnixCoreOld
