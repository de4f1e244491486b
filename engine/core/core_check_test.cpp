// Check mode: CreateCheck's refusals and its choice of superblock, what a
// check may not do (write blocks, change any file of the device), and the
// damage a check finds on a device the engine wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/core_service_test_support.h"
#include "engine/core/device_header.h"
#include "engine/core/page_header.h"
#include "engine/maps/lumap_format.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"

using namespace CTarnixCoreOld;

namespace {

using Mode = ServiceTestEngine::Mode;

// A device with three generations written and flushed, closed cleanly.
class CheckTest : public ::testing::TestWithParam<bool> {
protected:
    // Formats a fresh device and writes generations 1 to 3, keeping the page each one flushed, so
    // `pages[0..2]` name the three generations in order. The engine closes when this method
    // returns, so the check that follows opens a cleanly closed device. Call it once per test,
    // since `pages` only grows.
    void WriteDevice(bool dedup) {
        CoreTestEngine engine(device.FullNew(dedup));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        for (std::uint32_t g = 1; g <= 3; ++g) {
            pages.push_back(WriteGeneration(engine, g));
        }
    }
    std::string Directory() const { return device.Dir().Path(); }

    CoreTestDevice device;
    std::vector<std::uint32_t> pages;  // the generations' flushed pages
};

// What the host learns from a whole check, step by step.
struct CheckOutcome {
    // Each step starts at ~0u rather than 0, so a step that never ran reads as a failure and
    // `Sound` is false.
    std::uint32_t Open = ~0u;   // CreateCheck at the last page written
    std::uint32_t Space = ~0u;  // ServiceCheckSpace
    std::uint32_t Maps = ~0u;   // OpenROAtPageIndex at the same page
    bool Consistent = false;    // InternalCheck on those maps

    // True only when all three steps returned 0 and `InternalCheck` passed. A step left at ~0u
    // after an earlier failure makes it false.
    bool Sound() const { return Open == 0 && Space == 0 && Maps == 0 && Consistent; }
};

// Stops at the first failing step. The space check's result does not gate the maps step, but
// `InternalCheck` runs only when the maps opened; otherwise `Consistent` stays false.
CheckOutcome RunCheck(const CoreTestDevice& device) {
    CheckOutcome out;
    ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
    out.Open = engine.Status();
    if (out.Open != ERROR_SUCCESS) {
        return out;
    }
    out.Space = engine->ServiceCheckSpace();
    out.Maps = engine->OpenROAtPageIndex(engine.Parameters().LastPageIndex);
    if (out.Maps == ERROR_SUCCESS) {
        out.Consistent = engine->InternalCheck();
    }
    return out;
}

// Builds the failure message for `Sound`; `Consistent` prints as 0 or 1.
std::string Describe(const CheckOutcome& o) {
    return "open " + std::to_string(o.Open) + ", space " + std::to_string(o.Space) + ", maps " +
           std::to_string(o.Maps) + ", consistent " + std::to_string(o.Consistent);
}

TEST(CheckRefusal, ARecordForANewDeviceOrAnOlderLayoutOpensNothing) {
    struct Case {
        const char* Name;
        bool Format;                                    // a device is there
        std::function<void(const CoreTestDevice&)> Edit;  // before the check
        std::function<void(TN_CORE_CREATE_PARAMETERS*)> Record;
        std::uint32_t Expected;
    };
    // The first case formats nothing and only clears `Existing`, so the parameters are refused.
    // The other two format a device, then change one field of its root page: the core version, or
    // the tag set to a value that is not the device's.
    const Case cases[] = {
        {"new-device record", false, nullptr, [](TN_CORE_CREATE_PARAMETERS* p) { p->Existing = 0; },
         ERROR_INVALID_PARAMETER},
        {"core version 9", true,
         [](const CoreTestDevice& d) {
             d.EditRootPage([](std::uint8_t* root) { TnStoreLe16(root + TnDeviceHeader::kCoreVersion, 9); });
         },
         nullptr, ERROR_INVALID_DATA},
        {"not a device root", true,
         [](const CoreTestDevice& d) {
             d.EditRootPage([](std::uint8_t* root) { TnStoreLe32(root + TnDeviceHeader::kTag, 0x12345678); });
         },
         nullptr, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CoreTestDevice device;
        if (c.Format) {
            CoreTestEngine format(device.NewDevice());
            ASSERT_EQ(ERROR_SUCCESS, format.Status());
        }
        if (c.Edit) {
            c.Edit(device);
        }
        // Taken after any edit and before the check, so only the check itself could change the
        // files.
        const auto before = DirectoryContents(device.Dir().Path());
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        if (c.Record) {
            c.Record(&p);
        }
        ServiceTestEngine engine(p, Mode::Check);
        EXPECT_EQ(c.Expected, engine.Status());
        // Closed before the comparison, so anything written at close would show up as a
        // difference.
        engine.Close();
        EXPECT_EQ(before, DirectoryContents(device.Dir().Path()));
    }
}

// Both copies rewritten with time stamps and markers of their own; the
// chosen copy shows in the log position CreateCheck reports.
TEST(CheckSuperblockChoice, NewerByDefaultOlderWhenForcedAndTheSecondOnATie) {
    struct Case {
        bool Valid[2];
        std::uint64_t Timestamp[2];
        bool UseOther;
        int Expected;  // -1: no valid copy
    };
    // For example, {{true, true}, {90, 50}, false, 0}: both copies are valid and copy 0 is newer,
    // so copy 0 is chosen; forcing the other copy gives copy 1. When only one copy is valid, that
    // copy wins whatever `UseOther` says. On a tie (70/70) the second copy wins either way. With
    // no valid copy the open fails.
    const Case cases[] = {
        {{true, false}, {50, 90}, false, 0},  {{true, false}, {50, 90}, true, 0},
        {{false, true}, {90, 50}, false, 1},  {{false, true}, {90, 50}, true, 1},
        {{true, true}, {90, 50}, false, 0},   {{true, true}, {90, 50}, true, 1},
        {{true, true}, {50, 90}, false, 1},   {{true, true}, {50, 90}, true, 0},
        {{true, true}, {70, 70}, false, 1},   {{true, true}, {70, 70}, true, 1},
        {{false, false}, {50, 90}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "valid " << c.Valid[0] << c.Valid[1] << " time stamps " << c.Timestamp[0]
                                        << "/" << c.Timestamp[1] << " use other " << c.UseOther);
        CoreTestDevice device;
        {
            CoreTestEngine format(device.NewDevice());
            ASSERT_EQ(ERROR_SUCCESS, format.Status());
        }
        // Rewrites each copy at its offset from the header. `LastPageWritten` = 100 + i marks
        // which copy it is.
        device.EditRootPage([&](std::uint8_t* root) {
            const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(root);
            for (int i = 0; i < 2; ++i) {
                std::uint8_t* at = root + header.SuperblockOffset[i];
                TN_CORE_SUPERBLOCK copy = TN_CORE_SUPERBLOCK::Decode(at);
                copy.Timestamp = c.Timestamp[i];
                copy.LastPageWritten = 100 + static_cast<std::uint32_t>(i);  // the copy's marker
                copy.Encode(at);
                // The CRC byte is flipped after `Encode`, so the stored checksum no longer matches
                // the copy.
                if (!c.Valid[i]) {
                    at[TnSuperblock::kCrc] ^= 0xFF;
                }
            }
        });
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.UseOtherSuperblock = c.UseOther ? 1 : 0;
        ServiceTestEngine engine(p, Mode::Check);
        if (c.Expected < 0) {
            EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
            continue;
        }
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
        // The chosen copy's marker comes back as the log position: for example, `Expected` 1 reads
        // as 101.
        EXPECT_EQ(100u + static_cast<std::uint32_t>(c.Expected), position.LastPageIndex);
        EXPECT_EQ(c.Timestamp[c.Expected], position.LastTimestamp);
    }
}

// `pages[1]` is a page that was really flushed, so `ERROR_BAD_COMMAND` comes from the check mode
// and not from a bad index. After the read-only open, the test checks only that the write fails,
// not which code it returns.
TEST_P(CheckTest, RefusesBlockWritesAndEveryOtherWrite) {
    WriteDevice(GetParam());
    const auto before = DirectoryContents(Directory());
    {
        ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto block = GenerationBlock(5, 9);
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->MultiWrite(0, 5, block.data(), 1));
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->SetSuperBlockToPage(pages[1]));
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->OpenRWAtPageIndex(pages[1]));
        // Opened read-only as of a page, the maps take no write either.
        ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(pages[2]));
        EXPECT_NE(ERROR_SUCCESS, engine->MultiWrite(0, 5, block.data(), 1));
    }
    // The engine has closed by this point, so close-time writes are covered too.
    EXPECT_EQ(before, DirectoryContents(Directory()));
}

// Runs each read-only service step in turn: the space check, a page dump, the restore scan, a
// read-only open at the page the scan reports, and both internal checks. None of them may change a
// file. The non-empty check keeps the comparison from matching trivially.
TEST_P(CheckTest, LeavesEveryFileAsItWas) {
    WriteDevice(GetParam());
    const auto before = DirectoryContents(Directory());
    ASSERT_FALSE(before.empty());
    {
        ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(ERROR_SUCCESS, engine->ServiceCheckSpace());
        EXPECT_EQ(ERROR_SUCCESS, engine->DumpPageInfo(pages[0], true));
        std::uint32_t last = 0;
        // `last` receives a page index, and the next line opens the maps read-only at that page.
        EXPECT_EQ(ERROR_SUCCESS, engine->ServiceCheckRestore(false, &last));
        ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(last));
        EXPECT_TRUE(engine->InternalCheck());
        EXPECT_TRUE(engine->InternalCheckFull());
    }
    EXPECT_EQ(before, DirectoryContents(Directory()));
}

// After a check passes, reads at the last page must return the newest data: lba 0 as generation 3
// wrote it, and lba 20 as generation 2 wrote it.
TEST_P(CheckTest, ASoundDevicePassesAndItsDataReads) {
    WriteDevice(GetParam());
    const CheckOutcome outcome = RunCheck(device);
    EXPECT_TRUE(outcome.Sound()) << Describe(outcome);
    // `RunCheck`'s engine has already closed, so this opens the device for a second, separate
    // check.
    ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(engine.Parameters().LastPageIndex));
    std::vector<std::uint8_t> block(kServiceBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, 0, block.data(), 1));
    EXPECT_EQ(GenerationBlock(0, 3), block);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, 20, block.data(), 1));
    EXPECT_EQ(GenerationBlock(20, 2), block);
}

// Runs each `CheckTest` with deduplication off and on, naming the instances Off and On.
INSTANTIATE_TEST_SUITE_P(Dedup, CheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
