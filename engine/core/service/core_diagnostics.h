// The page-map printout of PrintPageMap apart from the engine: what it
// prints follows from these inputs alone, so it can be checked against any
// set of counters.
#pragma once

#include <cstdint>
#include <functional>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

struct TN_CORE_PAGE_MAP_PRINT {
    std::uint32_t CurrentReferences = 0;  // the packer's references to the open page
    std::uint32_t PageMapPage = 0;        // the last page-map page
    std::uint64_t Pages = 0;              // the counters of pages [0, Pages) are printed
    // The counter of `page`; a failure ends the printout.
    std::function<DWORD(std::uint32_t page, std::uint32_t* counter)> CounterOf;
};

// Prints, at error level under PrintPageMap's name, the header, the
// counters in rows of 32 from page 0 (a row with a counter as "%10u:" and
// a field per page, "%5u" or "    _" for 0, the last row cut at Pages; a
// run of empty rows as one "      [...]" line) and the totals. Returns
// the sum of the counters (low 32 bits); 0 after a counter that could not
// be read, whose failure line ends the printout.
std::uint32_t TnPrintPageMap(const TN_CORE_PAGE_MAP_PRINT& print);

}  // namespace CTarnixCoreOld
