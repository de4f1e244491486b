/*
 * Implements the region decisions the defragmenter makes before any page moves, as pure functions
 * over vectors, plus TnUnmovablePages, the only state kept between scans. LeaveOut zeroes the
 * counts of held pages; TnChooseRoomMoves then treats those pages as not in use, so the two are
 * meant to be called in that order on the same `counts`.
 */
#include "engine/core/defrag/core_defrag_regions.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace CTarnixCoreOld {

std::vector<TN_CORE_DEFRAG_REGION> TnConfirmDefragRegions(const std::vector<TN_CORE_DEFRAG_REGION>& previous,
                                                          std::vector<TN_CORE_DEFRAG_REGION>* current) {
    std::vector<TN_CORE_DEFRAG_REGION> confirmed;
    for (const TN_CORE_DEFRAG_REGION& old : previous) {
        // The defaulted operator== compares First, Last and Referenced, so a region whose
        // reference sum changed is not confirmed. Only the first match is erased, so a duplicate
        // in `current` stays for the next scan.
        const auto again = std::find(current->begin(), current->end(), old);
        if (again != current->end()) {
            confirmed.push_back(old);
            current->erase(again);
        }
    }
    return confirmed;
}

TN_CORE_DEFRAG_ROOM_CHOICE TnChooseRoomMoves(const std::vector<TN_CORE_DEFRAG_REGION>& regions,
                                             const std::vector<std::vector<std::uint32_t>>& counts,
                                             const TN_CORE_GEOMETRY& geometry, std::size_t pages,
                                             std::size_t count, std::uint32_t mostFloor) {
    const std::uint32_t dataSlots = geometry.DataSlots;
    std::vector<std::uint32_t> inUse;
    for (const std::vector<std::uint32_t>& region : counts) {
        std::copy_if(region.begin(), region.end(), std::back_inserter(inUse), [](std::uint32_t c) { return c != 0; });
    }
    if (inUse.empty() || pages == 0 || dataSlots == 0) {
        return {};
    }
    // `nth` is the `pages`-th smallest count in use, clamped to how many are in use. For example,
    // counts {3,7,1,9} with `pages` 2 give 3, so the floor is min(4, DataSlots, mostFloor).
    const auto nth = inUse.begin() + static_cast<std::ptrdiff_t>(std::min(pages, inUse.size()) - 1);
    std::nth_element(inUse.begin(), nth, inUse.end());
    // A page whose every slot is live gives nothing back.
    const std::uint32_t floor = std::min({*nth + 1, dataSlots, mostFloor});
    struct Ranked {
        std::uint64_t Gain = 0;
        std::uint64_t Blocks = 0;
        std::size_t Region = 0;
    };
    std::vector<Ranked> ranked;
    for (std::size_t i = 0; i < regions.size() && i < counts.size(); ++i) {
        Ranked r{0, 0, i};
        for (const std::uint32_t c : counts[i]) {
            if (c != 0 && c < floor) {
                // Each page under the floor gives back its free slots and costs its live blocks.
                // With DataSlots 16 and a count of 3, Gain rises by 13 and Blocks by 3.
                r.Gain += dataSlots - c;
                r.Blocks += c;
            }
        }
        if (r.Gain != 0) {
            ranked.push_back(r);
        }
    }
    // The sort is stable, so regions with equal gain keep the order the scan reported them in.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.Gain > b.Gain; });
    TN_CORE_DEFRAG_ROOM_CHOICE choice;
    std::uint64_t gain = 0;
    for (std::size_t i = 0; i < ranked.size() && i < count; ++i) {
        choice.Regions.push_back(regions[ranked[i].Region]);
        choice.Blocks += ranked[i].Blocks;
        gain += ranked[i].Gain;
    }
    // The moved blocks of all the regions fill the same new pages: under a
    // page given back, the move costs what it frees. Weighed region by
    // region instead, a space whose pages had all lost a few blocks (a fill
    // overwritten at random) held no region giving back a page on its own,
    // moved nothing and filled up.
    if (gain < dataSlots) {
        return {};
    }
    choice.PageFloor = floor;
    return choice;
}

void TnUnmovablePages::Note(std::uint32_t page, std::uint32_t count, std::uint64_t settlesAt) {
    if (count == 0) {
        m_Pages.erase(page);
        return;
    }
    // A later note replaces an earlier one for the same page.
    m_Pages[page] = {count, settlesAt};
}

bool TnUnmovablePages::Holds(std::uint32_t page, std::uint32_t count, std::uint64_t settled) {
    const auto noted = m_Pages.find(page);
    if (noted == m_Pages.end()) {
        return false;
    }
    // A changed count may be a page freed and written again.
    if (noted->second.Count != count || noted->second.SettlesAt <= settled) {
        m_Pages.erase(noted);
        return false;
    }
    return true;
}

void TnUnmovablePages::LeaveOut(const std::vector<TN_CORE_DEFRAG_REGION>& regions,
                                std::vector<std::vector<std::uint32_t>>* counts, std::uint64_t settled) {
    for (std::size_t i = 0; i < regions.size() && i < counts->size(); ++i) {
        std::vector<std::uint32_t>& region = (*counts)[i];
        for (std::size_t p = 0; p < region.size(); ++p) {
            // A page already zeroed reaches Holds with count 0, which drops its note.
            if (Holds(static_cast<std::uint32_t>(regions[i].First + p), region[p], settled)) {
                region[p] = 0;
            }
        }
    }
}

TN_CORE_DEFRAG_LOCK_SPAN TnDefragLockSpan(const TN_CORE_DEFRAG_REGION& region, std::uint32_t segmentPages) noexcept {
    if (segmentPages == 0 || region.Last < region.First) {
        return {};
    }
    // With segments of 8 pages, region 5..17 spans segments 0 through 2, giving FirstPage 0 and
    // Segments 3.
    const std::uint32_t first = region.First / segmentPages;
    const std::uint32_t last = region.Last / segmentPages;
    return {first * segmentPages, last - first + 1};
}

}  // namespace CTarnixCoreOld
