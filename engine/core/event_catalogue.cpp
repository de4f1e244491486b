/*
 * Holds the event catalogue as one constant table and offers two read-only views of it: the whole
 * table as a span, and a lookup of one row by code. The table sits in an unnamed namespace, so
 * these two functions are the only way to reach it.
 */
#include "engine/core/event_catalogue.h"

#include <algorithm>

namespace CTarnixCoreOld {

namespace {

// Rows run in ascending code order, one per code, and each ArgumentCount matches the argument list
// noted beside that code's constant; the empty braces zero Reserved.
constexpr TN_CORE_EVENT_CATALOGUE_ROW kCatalogue[] = {
    {TN_EVENT_NONE, TN_EVENT_SEVERITY_SUCCESS, 0, {}, "TN_EVENT_NONE"},
    {TN_EVENT_DEVICE_OPENED, TN_EVENT_SEVERITY_SUCCESS, 2, {}, "TN_EVENT_DEVICE_OPENED"},
    {TN_EVENT_DEVICE_READ_ONLY, TN_EVENT_SEVERITY_WARNING, 1, {}, "TN_EVENT_DEVICE_READ_ONLY"},
    {TN_EVENT_SPACE_LOW, TN_EVENT_SEVERITY_WARNING, 2, {}, "TN_EVENT_SPACE_LOW"},
    {TN_EVENT_SPACE_FULL, TN_EVENT_SEVERITY_ERROR, 1, {}, "TN_EVENT_SPACE_FULL"},
    {TN_EVENT_SPACE_RECOVERED, TN_EVENT_SEVERITY_INFORMATION, 1, {}, "TN_EVENT_SPACE_RECOVERED"},
    {TN_EVENT_PAGE_WRITE_FAILED, TN_EVENT_SEVERITY_ERROR, 2, {}, "TN_EVENT_PAGE_WRITE_FAILED"},
    {TN_EVENT_PAGE_READ_FAILED, TN_EVENT_SEVERITY_ERROR, 2, {}, "TN_EVENT_PAGE_READ_FAILED"},
    {TN_EVENT_CHECK_FAILED, TN_EVENT_SEVERITY_ERROR, 3, {}, "TN_EVENT_CHECK_FAILED"},
    {TN_EVENT_MAP_RESTORED, TN_EVENT_SEVERITY_INFORMATION, 2, {}, "TN_EVENT_MAP_RESTORED"},
    {TN_EVENT_SNAPSHOT_LIMIT, TN_EVENT_SEVERITY_WARNING, 2, {}, "TN_EVENT_SNAPSHOT_LIMIT"},
    {TN_EVENT_DEFRAG_COMPLETED, TN_EVENT_SEVERITY_INFORMATION, 4, {}, "TN_EVENT_DEFRAG_COMPLETED"},
};

}  // namespace

std::span<const TN_CORE_EVENT_CATALOGUE_ROW> TnEventCatalogue() noexcept { return kCatalogue; }

const TN_CORE_EVENT_CATALOGUE_ROW* TnFindEvent(std::uint16_t code) noexcept {
    // A linear scan over the twelve rows: code 8 yields the TN_EVENT_CHECK_FAILED row, while code
    // 12 runs off the end and yields null.
    const auto* row = std::find_if(std::begin(kCatalogue), std::end(kCatalogue),
                                   [code](const TN_CORE_EVENT_CATALOGUE_ROW& r) { return r.Code == code; });
    return row != std::end(kCatalogue) ? row : nullptr;
}

}  // namespace CTarnixCoreOld
