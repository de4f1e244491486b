#include "tools/qmcache_test/driver.h"

#include "tools/qmcache_test/driver_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qmcache_driver {
namespace {

using namespace testing_support;

TEST(CacheTest, EveryPhaseVerifiesAndPhaseOneLandsRequestByRequest) {
    CacheTest test;
    ASSERT_EQ(test.Init(), STATUS_SUCCESS);
    for (const PhaseSpec& phase : kPhases) {
        EXPECT_EQ(test.RunPhase(phase), STATUS_SUCCESS) << "phase at slot " << phase.firstSlot;
    }
    // Phase 1's request 1 (LBA 128, 64 KiB of byte 1) sits in blocks 128 to
    // 255 between request 0 (byte 0) and request 2 (byte 2), and later
    // phases left it alone.
    EXPECT_EQ(ReadBlocks(test.Disk(), 127), Filled(512, 0));
    EXPECT_EQ(ReadBlocks(test.Disk(), 128, 128), Filled(0x10000, 1));
    EXPECT_EQ(ReadBlocks(test.Disk(), 256), Filled(512, 2));
    // Phase 3's last request ends at block 24575.
    EXPECT_EQ(ReadBlocks(test.Disk(), 24575), Filled(512, 15));
    EXPECT_EQ(ReadBlocks(test.Disk(), 24576), Filled(512, 0));
}

TEST(CacheTest, VerifyFindsABlockThatDiffersFromItsRequest) {
    CacheTest test;
    ASSERT_EQ(test.Init(), STATUS_SUCCESS);
    ASSERT_EQ(test.RunPhase(kPhases[1]), STATUS_SUCCESS);
    // Request 15 of phase 2 covers LBAs 3968 .. 4095: spoil its last block.
    ASSERT_EQ(RunRequest(test.Disk(), kOpWrite16, 4095, 512, 0xFF), STATUS_SUCCESS);
    EXPECT_EQ(test.Verify(), STATUS_INVALID_USER_BUFFER);
}

std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST(RunDriver, FailsAndSaysWhichPhaseWhenRequestsExceedTheStagingBuffers) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(errors);
    const PhaseSpec phases[] = {{0, 0x10000}, {0, 0x50000}};
    EXPECT_EQ(RunDriver(phases, errors.get()), 1);
    EXPECT_EQ(ReadAll(errors.get()), "QmCacheTest: phase 2 failed: status 0xC0000206\n");
}

}  // namespace
}  // namespace qmcache_driver
