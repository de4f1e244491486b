// The log pages a recovery may walk are let go strictly oldest first, even
// when a page comes in after newer ones (the close's stub page).
#include "engine/core/log/chain_holds.h"

#include <gtest/gtest.h>

using namespace CTarnixCoreOld;

TEST(ChainHolds, ReleasesThePagesOlderThanTheFloorWhateverOrderTheyCameIn) {
    CTarnixChainHolds holds;
    ASSERT_EQ(ERROR_SUCCESS, holds.Create());
    holds.Hold(10, 100);
    holds.Hold(12, 102);
    holds.Hold(11, 101);  // written before 12, held after it
    holds.Hold(13, 103);
    EXPECT_EQ((std::vector<std::uint32_t>{10, 11}), holds.ReleaseOlderThan(102));
    EXPECT_EQ(2u, holds.Count());
    EXPECT_TRUE(holds.ReleaseOlderThan(102).empty());
    EXPECT_EQ((std::vector<std::uint32_t>{12, 13}), holds.ReleaseAll());
    EXPECT_EQ(0u, holds.Count());
}

TEST(ChainHolds, TheFloorIsTheOldestStartARecoveryMayTake) {
    struct Case {
        std::uint64_t Page, VMap, Data, OldestLU, Floor;
    };
    // A last data page older than every dump starts no replay: a full space
    // that writes only dumps and lists would hold every page after it.
    for (const Case& c : {Case{50, 40, 45, 30, 30}, Case{50, 0, 45, 0, 45}, Case{50, 0, 0, 0, 50},
                          Case{50, 60, 0, 0, 50}, Case{50, 40, 30, 35, 35}, Case{50, 40, 30, 0, 30}}) {
        EXPECT_EQ(c.Floor, TnLogChainFloor(c.Page, c.VMap, c.Data, c.OldestLU)) << c.Page << " " << c.VMap;
    }
}
