// The Linux sources of the NUMA facts and the volume serial.
#include "fabricgate/config/nvmf_cfg_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/last_error.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test builds a node tree in a scratch directory and injects the current CPU, so the results
// do not depend on the machine.
class SysfsPlatform : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_root / "node"); }

    void Node(int number, const std::string& cpumap) {
        const fs::path dir = m_root / "node" / ("node" + std::to_string(number));
        fs::create_directories(dir);
        // The newline matches sysfs and exercises the whitespace skipping in the map parser.
        std::ofstream(dir / "cpumap") << cpumap << "\n";
    }

    SysfsNvmfCfgPlatform Platform(int cpu) {
        return SysfsNvmfCfgPlatform((m_root / "node").string(), (m_root / "machine-id").string(),
                                    [cpu] { return cpu; });
    }

    tn_test::ScratchDir m_scratch{"fgcfg_sysfs-"};
    const fs::path m_root{m_scratch.Path()};
};

TEST_F(SysfsPlatform, FindsTheNodeOfTheCurrentCpuAndItsMaskInTheGroup) {
    Node(0, "00000000,00000000,00000000,0000ffff");
    Node(1, "0000000f,00000000,ffffffff,00ff0000");
    // A plain file whose name fails the node-name filter must be ignored by the node search.
    std::ofstream(m_root / "node" / "online") << "0-1\n";  // not a node directory

    struct Case {
        int cpu;
        std::uint32_t node;
        std::uint16_t group;
        std::uint64_t mask;
    };
    // CPU 20 is outside node 0's bits 0 to 15 but inside node 1's 0x00ff0000. CPU 98 falls in
    // group 1, where node 1's upper word is 0xf.
    const Case cases[] = {
        {3, 0, 0, 0xFFFF},
        {20, 1, 0, 0xFFFFFFFF00FF0000ull},
        {98, 1, 1, 0xF00000000ull},
    };
    for (const Case& c : cases) {
        const SysfsNvmfCfgPlatform platform = Platform(c.cpu);
        NvmfCfgPlatform::NumaNode node;
        ASSERT_TRUE(platform.GetCurrentNumaNode(node)) << c.cpu;
        EXPECT_EQ(node.node, c.node);
        EXPECT_EQ(node.group, c.group);
        std::uint64_t mask = 0;
        ASSERT_TRUE(platform.GetNumaNodeProcessorMask(node, mask));
        EXPECT_EQ(mask, c.mask) << c.cpu;
    }
    NvmfCfgPlatform::NumaNode node;
    // CPU 200 lies in group 3, beyond both maps. A negative CPU is refused before any file is
    // read.
    EXPECT_FALSE(Platform(200).GetCurrentNumaNode(node));
    EXPECT_FALSE(Platform(-1).GetCurrentNumaNode(node));
    std::uint64_t mask = 0;
    // Node 7 has no cpumap file, so reading its mask fails.
    EXPECT_FALSE(Platform(0).GetNumaNodeProcessorMask({7, 0}, mask));
}

TEST_F(SysfsPlatform, FoldsTheMachineIdIntoTheVolumeSerial) {
    std::ofstream(m_root / "machine-id") << "000000010000000200000004f0000008\n";
    std::uint32_t serial = 0;
    ASSERT_TRUE(Platform(0).GetSystemVolumeSerial(serial));
    EXPECT_EQ(serial, 0xF000000Fu);

    // Clearing the last error first shows that the failure itself sets ERROR_INVALID_DATA.
    std::ofstream(m_root / "machine-id") << "not-hex\n";
    compat::SetLastError(0);
    EXPECT_FALSE(Platform(0).GetSystemVolumeSerial(serial));
    EXPECT_EQ(compat::GetLastError(), ERROR_INVALID_DATA);

    // A missing file reports the errno-based error set by the file read.
    fs::remove(m_root / "machine-id");
    EXPECT_FALSE(Platform(0).GetSystemVolumeSerial(serial));
    EXPECT_EQ(compat::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SystemPlatform, DescribesThisMachine) {
    const NvmfCfgPlatform& platform = SystemNvmfCfgPlatform();
    NvmfCfgPlatform::NumaNode node;
    // Machines without sysfs NUMA data skip the test instead of failing it.
    if (!fs::exists("/sys/devices/system/node") || !platform.GetCurrentNumaNode(node)) {
        GTEST_SKIP() << "no NUMA description on this machine";
    }
    std::uint64_t mask = 0;
    EXPECT_TRUE(platform.GetNumaNodeProcessorMask(node, mask));
    EXPECT_NE(mask, 0u);
}

}  // namespace
