// PAGE_ADDRESS: where a block lives in the page space, a page index and the
// block's slot in that page. Six bytes of content, eight in memory (the last
// two always zero); printed "[%u:%u]". As one 64-bit value the page index is
// bits 0..31 and the slot bits 32..47.
#pragma once

#include <cstdint>

struct PAGE_ADDRESS {
    std::uint32_t PageIndex;
    std::uint16_t Slot;
    std::uint16_t Reserved;  // zero
};
static_assert(sizeof(PAGE_ADDRESS) == 8);

// The page index that marks the currently open (not yet written) page.
constexpr std::uint32_t TnPageIndexCurrent = 0xFFFFFFFFu;
