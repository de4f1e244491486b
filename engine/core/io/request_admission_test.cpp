/*
 * Drives both admission checks from one table over a shared fixture, comparing each case's
 * expected write error and read error, while SCOPED_TRACE names the failing case. The cases cover
 * the boundary counts, the LU end, a range whose end wraps, the device state, free and map-less
 * slots, a snapshot LU and a null buffer.
 */
#include "engine/core/io/request_admission.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace CTarnixCoreOld {
namespace {

// LU 0 writable (1000 blocks), LU 1 a read-only snapshot LU, LU 2 a slot in
// use without a map; every other slot free.
class RequestAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TN_CORE_LU_TABLE& lus = *m_LUs;
        lus[0].InUse = true;
        // LU 0 owns its map while LU 1 only points at m_SnapshotMap; the expectations need both of
        // them to count as present.
        lus[0].Map = std::make_unique<Tarnix::CTarnixSnapshotDiffContainer>();
        lus[0].SizeInBlocks = 1000;
        lus[1].InUse = true;
        lus[1].SnapshotMap = &m_SnapshotMap;
        lus[1].ReadOnly = true;
        lus[1].SnapshotLU = true;
        lus[1].SizeInBlocks = 100;
        lus[2].InUse = true;
        // No map is set on slot 2, which is what makes it absent despite InUse.
        lus[2].SizeInBlocks = 100;
    }

    Tarnix::CTarnixSnapshotDiffContainer m_SnapshotMap;
    std::unique_ptr<TN_CORE_LU_TABLE> m_LUs = std::make_unique<TN_CORE_LU_TABLE>();
    // The read check only tests the buffer for null, so 16 bytes serve every case.
    char m_Buffer[16] = {};
};

struct Case {
    const char* name;
    TN_CORE_ADMISSION_STATE state;
    std::uint32_t lun;
    std::uint64_t lba;
    std::uint32_t blocks;
    bool nullBuffer;
    DWORD write;
    DWORD read;
};

constexpr TN_CORE_ADMISSION_STATE kWorking{true, false};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// With SizeInBlocks 1000, 998+2 and 744+256 both end exactly at 1000 and pass, while 999+2 ends at
// 1001 and fails. The read-only cases expect success on read because reads skip the read-only
// checks.
const Case kCases[] = {
    {"fits", kWorking, 0, 998, 2, false, ERROR_SUCCESS, ERROR_SUCCESS},
    {"one past the end", kWorking, 0, 999, 2, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {"256 blocks", kWorking, 0, 744, 256, false, ERROR_SUCCESS, ERROR_SUCCESS},
    {"0 blocks", kWorking, 0, 0, 0, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {"257 blocks", kWorking, 0, 0, 257, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {"wrapping range", kWorking, 0, kMax, 2, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {"not working", {false, false}, 0, 0, 1, false, ERROR_BAD_COMMAND, ERROR_INVALID_STATE},
    {"device read-only", {true, true}, 0, 0, 1, false, ERROR_BAD_COMMAND, ERROR_SUCCESS},
    {"free slot", kWorking, 3, 0, 1, false, ERROR_EMPTY, ERROR_EMPTY},
    {"LUN 256", kWorking, 256, 0, 1, false, ERROR_EMPTY, ERROR_EMPTY},
    {"slot without map", kWorking, 2, 0, 1, false, ERROR_EMPTY, ERROR_EMPTY},
    {"snapshot LU", kWorking, 1, 0, 1, false, ERROR_BAD_COMMAND, ERROR_SUCCESS},
    {"null read buffer", kWorking, 0, 0, 1, true, ERROR_SUCCESS, ERROR_INVALID_ADDRESS},
};

TEST_F(RequestAdmissionTest, ErrorTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TnCheckWritePossibility(c.state, *m_LUs, c.lun, c.lba, c.blocks), c.write);
        EXPECT_EQ(TnCheckReadPossibility(c.state, *m_LUs, c.lun, c.lba, c.nullBuffer ? nullptr : m_Buffer, c.blocks),
                  c.read);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
