// The [Subsystem] section and its listen addresses.
#include "fabricgate/config/nvmf_cfg_sub_system_section_mgr.h"

#include <gtest/gtest.h>

#include "compat/win32/hresult.h"

#include <stdexcept>
#include <string>

#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"

namespace {

constexpr const wchar_t* kSection =
    L"[Subsystem]\r\n"
    L"  NQN nqn.2008-08.com.quillmar.storage:cnode1\r\n"
    L"  Core 3\r\n"
    L"  Mode Direct\r\n"
    L"  Listen RDMA 192.168.1.2:4420\r\n"
    L"  Listen TCP 10.0.0.9:4420\r\n"  // not RDMA: ignored
    L"  # Listen RDMA 10.0.0.8:4420\r\n"
    L"  Listen RDMA 10.0.0.1:4420\r\n"
    L"  SN SPDK00000000000001\r\n"
    L"  Namespace Malloc0\r\n";

class SubSystemSection : public ::testing::Test {
protected:
    NvmfCfgSubSystemSectionMgr Make(const std::wstring& text) {
        return NvmfCfgSubSystemSectionMgr(text, nullptr, nullptr, m_platform);
    }

    TestNvmfCfgPlatform m_platform;
};

TEST_F(SubSystemSection, ReadsEveryKey) {
    const NvmfCfgSubSystemSectionMgr subsystem = Make(kSection);
    EXPECT_EQ(subsystem.GetNqn(), L"cnode1");  // the prefix is removed
    EXPECT_EQ(subsystem.GetCore(), 3u);
    EXPECT_EQ(subsystem.GetMode(), L"Direct");
    EXPECT_EQ(subsystem.GetSn(), L"SPDK00000000000001");
    EXPECT_EQ(subsystem.GetListenSet(),
              (std::set<std::wstring>{L"10.0.0.1:4420", L"192.168.1.2:4420"}));
}

TEST_F(SubSystemSection, OnlyModeIsRequired) {
    const NvmfCfgSubSystemSectionMgr subsystem = Make(L"[Subsystem]\r\n  Mode Direct\r\n");
    EXPECT_EQ(subsystem.GetNqn(), L"");
    EXPECT_EQ(subsystem.GetCore(), 0u);
    EXPECT_EQ(subsystem.GetSn(), L"");
    ExpectRaises([&] { Make(L"[Subsystem]\r\n  NQN nqn.x:y\r\n"); }, kStatusNotFound,
                 "NvmfCfgSubSystemSectionMgr::ParseMode", 436);
}

TEST_F(SubSystemSection, LfOnlyLinesLeaveNqnSnAndListenEmptyAndFailMode) {
    std::wstring lfOnly;
    for (wchar_t ch : std::wstring(kSection)) {
        if (ch != L'\r') {
            lfOnly.push_back(ch);
        }
    }
    ExpectRaises([&] { Make(lfOnly); }, kStatusNotFound, "NvmfCfgSubSystemSectionMgr::ParseMode",
                 440);
    const std::wstring withMode = L"[Subsystem]\r\n  Mode Direct\r\n" + lfOnly.substr(12);
    const NvmfCfgSubSystemSectionMgr subsystem = Make(withMode);
    EXPECT_EQ(subsystem.GetNqn(), L"");
    EXPECT_EQ(subsystem.GetSn(), L"");
    EXPECT_TRUE(subsystem.GetListenSet().empty());
    EXPECT_EQ(subsystem.GetCore(), 3u);  // digits need no line end
}

TEST_F(SubSystemSection, ListenCollectionStopsAtALineWithoutCr) {
    const NvmfCfgSubSystemSectionMgr subsystem = Make(
        L"[Subsystem]\r\n  Mode Direct\r\n  Listen RDMA 1.1.1.1:1\r\n"
        L"  Listen RDMA 2.2.2.2:2\n  Listen RDMA 3.3.3.3:3\r\n");
    EXPECT_EQ(subsystem.GetListenSet(), (std::set<std::wstring>{L"1.1.1.1:1"}));
}

TEST_F(SubSystemSection, DuplicateListenAddressesFail) {
    ExpectRaises(
        [&] {
            Make(
                L"[Subsystem]\r\n  Mode Direct\r\n  Listen RDMA 1.1.1.1:1\r\n"
                L"  Listen RDMA 1.1.1.1:1\r\n");
        },
        kStatusObjectNameExists, "NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 157);
    NvmfCfgSubSystemSectionMgr subsystem = Make(kSection);
    ExpectRaises([&] { subsystem.AddListen(L"10.0.0.1:4420"); }, kStatusObjectNameExists,
                 "NvmfCfgSubSystemSectionListenMgr::AddListen", 20);
    subsystem.RemoveListen(L"10.0.0.1:4420");
    subsystem.RemoveListen(L"10.0.0.1:4420");  // absent: no error
    subsystem.AddListen(L"10.0.0.1:4420");
}

// At most 255 listen addresses, as the comment of the written file says,
// whether added or read.
TEST_F(SubSystemSection, HoldsAtMost255ListenAddresses) {
    std::wstring text = L"[Subsystem]\r\n  Mode Direct\r\n";
    NvmfCfgSubSystemSectionMgr added = Make(text);
    for (int i = 0; i < 255; ++i) {
        const std::wstring address = L"10.0." + std::to_wstring(i / 200) + L"." + std::to_wstring(i % 200 + 1);
        added.AddListen(address);
        text += L"  Listen RDMA " + address + L"\r\n";
    }
    ExpectRaises([&] { added.AddListen(L"10.9.9.9"); }, static_cast<std::uint32_t>(E_INVALIDARG),
                 "NvmfCfgSubSystemSectionListenMgr::AddListen", 17);
    EXPECT_EQ(added.GetListenSet().size(), 255u);
    EXPECT_EQ(Make(text).GetListenSet().size(), 255u);
    ExpectRaises([&] { Make(text + L"  Listen RDMA 10.9.9.9\r\n"); }, 0x8007000Du,
                 "NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 155);
}

TEST_F(SubSystemSection, WritesTheNqnPrefixTheGeneratedSnAndTheNamespaces) {
    NvmfCfgMallocSectionMgr malloc(L"");
    malloc.SetNumberOfLuns(2);
    NvmfCfgImageSectionMgr image(L"", m_platform);
    for (const wchar_t* path : {L"C:/no/such/a.img", L"C:/no/such/b.img", L"C:/no/such/c.img"}) {
        image.AddImagePath(path);
    }
    NvmfCfgSubSystemSectionMgr subsystem(kSection, &malloc, &image, m_platform);
    subsystem.SetSn(L"SPDK12345678000501");
    subsystem.SetCore(12);
    const std::wstring text = subsystem.GetSectionText();
    EXPECT_EQ(text.substr(text.find(L"\r\n[Subsystem]")),
              L"\r\n[Subsystem]\r\n"
              L"  NQN nqn.2008-08.com.quillmar.storage:cnode1\r\n"
              L"  Core 12\r\n"
              L"  Mode Direct\r\n"
              L"  Listen RDMA 10.0.0.1:4420\r\n"
              L"  Listen RDMA 192.168.1.2:4420\r\n"
              L"  SN 1796416304\r\n"
              L"  Namespace Malloc0\r\n"
              L"  Namespace Malloc1\r\n"
              L"  Namespace Image0\r\n"
              L"  Namespace Image1\r\n"
              L"  Namespace Image2\r\n");
    EXPECT_EQ(subsystem.GetSn(), L"SPDK12345678000501");
}

TEST_F(SubSystemSection, GeneratedSnIsStableAndFailsWithTheLastError) {
    const NvmfCfgSubSystemSectionMgr subsystem = Make(kSection);
    // 0x1234ABCD ^ K, then folded both ways.
    EXPECT_EQ(subsystem.GenerateSn(), 1796416304u);
    EXPECT_EQ(subsystem.GenerateSn(), subsystem.GenerateSn());
    m_platform.volumeSerial = 0x1234ABCE;
    EXPECT_NE(subsystem.GenerateSn(), 1796416304u);

    m_platform.serialError = ERROR_FILE_NOT_FOUND;
    ExpectRaises([&] { (void)subsystem.GenerateSn(); }, ERROR_FILE_NOT_FOUND,
                 "NvmfCfgSubSystemSectionMgr::GenerateSn", 540);
}

TEST_F(SubSystemSection, CoreValueFollowsTheNumberRules) {
    EXPECT_EQ(Make(L"[Subsystem]\r\n  Core\r\n  Mode Direct\r\n").GetCore(), 0u);
    for (const wchar_t* core : {L"0x3", L"1 2", L"-1", L"03", L"3a"}) {
        ExpectRaises([&] { Make(std::wstring(L"[Subsystem]\r\n  Core ") + core + L"\r\n  Mode Direct\r\n"); },
                     0x8007000Du, "NvmfCfgSubSystemSectionMgr::ParseCore", 425);
    }
    EXPECT_EQ(Make(L"[Subsystem]\r\n  Core 2147483647\r\n  Mode Direct\r\n").GetCore(), 2147483647u);
    for (const wchar_t* core : {L"2147483648", L"4294967295", L"9999999999"}) {
        try {
            Make(std::wstring(L"[Subsystem]\r\n  Core ") + core + L"\r\n  Mode Direct\r\n");
            ADD_FAILURE() << "accepted";
        } catch (const BaseException& e) {
            EXPECT_EQ(e.Code(), 0x8007000Du);
            EXPECT_STREQ(e.Source(), "NvmfCfgSubSystemSectionMgr::ParseCore");
            EXPECT_EQ(e.Info(), "Core must be 0 to 2147483647 in the file");
        }
    }
}

TEST_F(SubSystemSection, SetCoreTakesWhatTheReaderReadsBack) {
    NvmfCfgSubSystemSectionMgr subsystem = Make(kSection);
    EXPECT_THROW(subsystem.SetCore(0x80000000u), BaseException);
    EXPECT_EQ(subsystem.GetCore(), 3u);
    subsystem.SetCore(0x7FFFFFFFu);
    const std::wstring text = subsystem.GetSectionText();
    EXPECT_EQ(Make(text.substr(text.find(L"[Subsystem]"))).GetCore(), 0x7FFFFFFFu);
}

}  // namespace
