/*
 * Tests the superblock cadence. The first Ask after open is always due. Later pages are due only
 * when their time stamp is more than 64 past the last due one, or below it.
 */
#include "engine/core/log/superblock_cadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace CTarnixCoreOld {
namespace {

// Pages with consecutive time stamps after an open whose superblock had
// time stamp 1000: the first page asks, then every 65th.
TEST(SuperblockCadence, FirstPageAfterOpenThenOnlyAfterMoreThan64TimeStamps) {
    CTarnixSuperblockCadence cadence(1000);
    std::vector<std::uint64_t> asked;
    for (std::uint64_t timestamp = 1001; timestamp <= 1200; ++timestamp) {
        if (cadence.Ask(timestamp)) {
            asked.push_back(timestamp);
        }
    }
    // 1001 is due as the first page after open. Each later one must be more than 64 past the last:
    // 1066 - 1001 = 65, then 1131, then 1196.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1001, 1066, 1131, 1196}));
    EXPECT_EQ(cadence.Remembered(), 1196u);
}

TEST(SuperblockCadence, GapsAndFreshDevices) {
    struct Case {
        const char* name;
        std::uint64_t remembered;
        std::vector<std::uint64_t> pages;
        std::vector<bool> asks;
    };
    // Fresh device: 65 - 1 = 64 is not more than 64, so 66 is the next due. Near the end of the
    // range, ~0 - (~0 - 99) = 99 is due, with no wrap in the difference.
    const Case cases[] = {
        {"fresh device", 0, {1, 2, 65, 66}, {true, false, false, true}},
        {"exactly 64 later does not ask", 10, {11, 75, 76}, {true, false, true}},
        {"a jump asks at once", 10, {11, 500, 501}, {true, true, false}},
        {"near the end of the range", ~0ull - 100, {~0ull - 99, ~0ull}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cadence per case, so each case starts with the first-after-open rule.
        CTarnixSuperblockCadence cadence(c.remembered);
        std::vector<bool> asks;
        for (const std::uint64_t page : c.pages) {
            asks.push_back(cadence.Ask(page));
        }
        EXPECT_EQ(asks, c.asks);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
