// The weights of the log's dump pages. A page holding one map's dump carries
// its kind's weight in its reference counter instead of one reference per
// block: blocks-per-page plus a kind number, so that a counter above
// blocks-per-page names a dump page and the kind it belongs to. Stored
// page maps carry these counters: the numbers never change.
#pragma once

#include <cstdint>

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_DUMP_WEIGHT_VIRTUAL_MAP = 5;
constexpr std::uint32_t TN_DUMP_WEIGHT_LU_MAP = 6;
constexpr std::uint32_t TN_DUMP_WEIGHT_PAGE_MAP = 7;
constexpr std::uint32_t TN_DUMP_WEIGHT_HASH_DB = 8;
constexpr std::uint32_t TN_DUMP_WEIGHT_SNAPSHOT_MAP = 9;

// The counter weight of one page of a dump of `kind` (TN_DUMP_WEIGHT_*).
constexpr std::uint32_t TnDumpWeight(std::uint32_t blocksPerPage, std::uint32_t kind) noexcept {
    return blocksPerPage + kind;
}

}  // namespace CTarnixCoreOld
