#include "engine/core/defrag/core_defrag_regions.h"

#include <algorithm>

namespace CTarnixCoreOld {

std::vector<TN_CORE_DEFRAG_REGION> TnConfirmDefragRegions(const std::vector<TN_CORE_DEFRAG_REGION>& previous,
                                                          std::vector<TN_CORE_DEFRAG_REGION>* current) {
    std::vector<TN_CORE_DEFRAG_REGION> confirmed;
    for (const TN_CORE_DEFRAG_REGION& old : previous) {
        const auto again = std::find(current->begin(), current->end(), old);
        if (again != current->end()) {
            confirmed.push_back(old);
            current->erase(again);
        }
    }
    return confirmed;
}

TN_CORE_DEFRAG_LOCK_SPAN TnDefragLockSpan(const TN_CORE_DEFRAG_REGION& region, std::uint32_t segmentPages) noexcept {
    if (segmentPages == 0 || region.Last < region.First) {
        return {};
    }
    const std::uint32_t first = region.First / segmentPages;
    const std::uint32_t last = region.Last / segmentPages;
    return {first * segmentPages, last - first + 1};
}

}  // namespace CTarnixCoreOld
