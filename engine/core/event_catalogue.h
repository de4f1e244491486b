// The events a host may report through the engine (ReportEventA): one
// constant row per code with its severity, how many 64-bit arguments follow
// it and its symbolic name. The engine looks a code up to build the record
// it hands to the host's event callback; it reports none of them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace CTarnixCoreOld {

// Severities, as the host's event log ranks them.
constexpr std::uint8_t TN_EVENT_SEVERITY_SUCCESS = 0;
constexpr std::uint8_t TN_EVENT_SEVERITY_INFORMATION = 1;
constexpr std::uint8_t TN_EVENT_SEVERITY_WARNING = 2;
constexpr std::uint8_t TN_EVENT_SEVERITY_ERROR = 3;

// An event carries at most this many arguments.
constexpr std::uint8_t TN_EVENT_MAX_ARGUMENTS = 4;

// Codes, with the arguments each one carries in order.
constexpr std::uint16_t TN_EVENT_NONE = 0;                 // -
constexpr std::uint16_t TN_EVENT_DEVICE_OPENED = 1;        // device id, next page index
constexpr std::uint16_t TN_EVENT_DEVICE_READ_ONLY = 2;     // status that stopped the writes
constexpr std::uint16_t TN_EVENT_SPACE_LOW = 3;            // used kilobytes, free kilobytes
constexpr std::uint16_t TN_EVENT_SPACE_FULL = 4;           // used kilobytes
constexpr std::uint16_t TN_EVENT_SPACE_RECOVERED = 5;      // free kilobytes
constexpr std::uint16_t TN_EVENT_PAGE_WRITE_FAILED = 6;    // page index, status
constexpr std::uint16_t TN_EVENT_PAGE_READ_FAILED = 7;     // page index, status
constexpr std::uint16_t TN_EVENT_CHECK_FAILED = 8;         // page index, block slot, status
constexpr std::uint16_t TN_EVENT_MAP_RESTORED = 9;         // LUN (0xFFFF: virtual map), pages replayed
constexpr std::uint16_t TN_EVENT_SNAPSHOT_LIMIT = 10;      // LUN, snapshots held
constexpr std::uint16_t TN_EVENT_DEFRAG_COMPLETED = 11;    // first page, last page, blocks moved, status

// One row, 16 bytes as the host sees the table.
struct TN_CORE_EVENT_CATALOGUE_ROW {
    std::uint16_t Code;
    std::uint8_t Severity;       // TN_EVENT_SEVERITY_*
    std::uint8_t ArgumentCount;  // 0 .. TN_EVENT_MAX_ARGUMENTS
    std::uint8_t Reserved[4];
    const char* Name;
};
static_assert(sizeof(TN_CORE_EVENT_CATALOGUE_ROW) == 16);
static_assert(offsetof(TN_CORE_EVENT_CATALOGUE_ROW, Severity) == 2);
static_assert(offsetof(TN_CORE_EVENT_CATALOGUE_ROW, ArgumentCount) == 3);
static_assert(offsetof(TN_CORE_EVENT_CATALOGUE_ROW, Name) == 8);

// Every row; the first has code 0, no severity and no arguments.
std::span<const TN_CORE_EVENT_CATALOGUE_ROW> TnEventCatalogue() noexcept;

// The first row with `code`, or null when the catalogue has none.
const TN_CORE_EVENT_CATALOGUE_ROW* TnFindEvent(std::uint16_t code) noexcept;

}  // namespace CTarnixCoreOld
