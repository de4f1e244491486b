// Values from control requests must not change the shape of "nvmf.conf".
#include "fabricgate/config/nvmf_cfg_value_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "compat/win32/hresult.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"

namespace {

constexpr const wchar_t* kFile =
    L"[Init]\r\n  Status 1\r\n\r\n"
    L"[Subsystem]\r\n"
    L"  NQN nqn.2008-08.com.quillmar.storage:cnode1\r\n"
    L"  Core 1\r\n"
    L"  Mode Direct\r\n"
    L"  Listen RDMA 10.0.0.1:4420\r\n";

class ValueRules : public ::testing::Test {
protected:
    void SetUp() override {
        m_gate.GetFileMgr().SetText(kFile);
        m_gate.ParseCfg();
        m_gate.AddImagePath(L"C:/images/base.img");
        m_before = m_gate.GetCfgText();
    }

    template <typename Fn>
    void ExpectRefused(Fn&& fn, const std::wstring& value) {
        try {
            fn(value);
            ADD_FAILURE() << "accepted";
        } catch (const HresultException& e) {
            EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(E_INVALIDARG));
            EXPECT_FALSE(e.Info().empty());
            EXPECT_STREQ(e.GetText(), "The parameter is incorrect.");
        }
        EXPECT_EQ(m_gate.GetCfgText(), m_before) << "the model changed";
    }

    TestNvmfCfgPlatform m_platform;
    FabricGate m_gate{m_platform};
    std::wstring m_before;
};

TEST_F(ValueRules, ImagePathsThatWouldBreakTheFileAreRefused) {
    auto add = [this](const std::wstring& v) { m_gate.AddImagePath(v); };
    for (const std::wstring& value :
         {std::wstring(L"C:/a.img\r\n[Init]"), std::wstring(L"C:/a\n.img"),
          std::wstring(L"C:/#a.img"), std::wstring(L"C:/[a].img"), std::wstring(L"C:/a]b.img"),
          std::wstring(L"C:/a\tb.img"), std::wstring(L"C:/a\u2028.img"),
          std::wstring(L"/abs/a.img"), std::wstring(L"")}) {
        ExpectRefused(add, value);
    }
}

TEST_F(ValueRules, NqnsMustBeWellFormedWithoutKeyWords) {
    auto set = [this](const std::wstring& v) { m_gate.SetNqn(v); };
    const std::wstring tooLong(223 - nvmf_cfg::kNqnPrefix.size() + 1, L'a');
    for (const std::wstring& value :
         {std::wstring(L""), tooLong, std::wstring(L"cnode1\r\n  Core 9"), std::wstring(L"a b"),
          std::wstring(L"a#b"), std::wstring(L"[x]"), std::wstring(L"myCore1"),
          std::wstring(L"Mode"), std::wstring(L"Listen.RDMA.1"), std::wstring(L"SNx"),
          std::wstring(nvmf_cfg::kNqnPrefix) + L"x"}) {
        ExpectRefused(set, value);
    }
    m_gate.SetNqn(std::wstring(223 - nvmf_cfg::kNqnPrefix.size(), L'a'));
    m_gate.SetNqn(L"host-01.rack_2:disk.3");
    EXPECT_EQ(m_gate.GetNqn(), L"host-01.rack_2:disk.3");
}

TEST_F(ValueRules, ListenAddressesMustBeIpv4WithAnOptionalPort) {
    auto add = [this](const std::wstring& v) { m_gate.AddListen(v); };
    for (const wchar_t* value :
         {L"", L"10.0.0.2:4420\r\n  Mode Virtual", L"10.0.0", L"10.0.0.256:4420", L"10.0.0.2:0",
          L"10.0.0.2:65536", L"10.0.0.2:", L"1.2.3.4.5", L"host:4420", L"[::1]:4420",
          L"10.0.0.2:44a0", L"1..2.3"}) {
        ExpectRefused(add, value);
    }
    m_gate.AddListen(L"10.0.0.2:4420");
    m_gate.AddListen(L"255.255.255.255");
    EXPECT_EQ(m_gate.GetListenSet().size(), 3u);
}

// A listen address is kept in one spelling: with leading zeros it would
// duplicate the plain one, and some readers take such a part for octal.
TEST_F(ValueRules, ListenAddressesAreKeptInCanonicalForm) {
    const struct {
        const wchar_t* sent;
        const wchar_t* kept;
    } cases[] = {
        {L"010.000.000.009:04420", L"10.0.0.9:4420"},
        {L"192.168.000.001", L"192.168.0.1"},
        {L"0.0.0.0:00001", L"0.0.0.0:1"},
        {L"10.0.0.2:4420", L"10.0.0.2:4420"},
    };
    for (const auto& c : cases) {
        m_gate.AddListen(c.sent);
        EXPECT_EQ(m_gate.GetListenSet().count(c.kept), 1u) << c.sent;
        EXPECT_NE(m_gate.GetCfgText().find(std::wstring(L"  Listen RDMA ") + c.kept + L"\r\n"), std::wstring::npos)
            << c.sent;
    }
    EXPECT_THROW(m_gate.AddListen(L"010.0.0.1:4420"), BaseException) << "the same as 10.0.0.1:4420";
    m_gate.RemoveListen(L"010.000.000.009:04420");
    EXPECT_EQ(m_gate.GetListenSet().count(L"10.0.0.9:4420"), 0u) << "removed in either spelling";
    EXPECT_EQ(m_gate.GetListenSet().size(), 4u);
}

// Each number a setter takes reads back after a reload; each one it refuses
// leaves the model alone.
TEST_F(ValueRules, NumbersMustBeWhatTheFileCanHoldAndReadBack) {
    auto luns = [this](const std::wstring& v) { m_gate.GetMallocSection()->SetNumberOfLuns(std::stoul(v)); };
    auto size = [this](const std::wstring& v) { m_gate.GetMallocSection()->SetLunSizeInMB(std::stoul(v)); };
    auto core = [this](const std::wstring& v) { m_gate.GetSubSystemSection()->SetCore(std::stoul(v)); };
    for (const wchar_t* value : {L"257", L"2147483647", L"4294967295"}) {
        ExpectRefused(luns, value);
    }
    for (const wchar_t* value : {L"2147483648", L"4294967295"}) {
        ExpectRefused(size, value);
        ExpectRefused(core, value);
    }
    luns(L"256");
    size(L"2147483647");
    core(L"2147483647");
    FabricGate reread(m_platform);
    reread.GetFileMgr().SetText(m_gate.GetCfgText());
    reread.ParseCfg();
    EXPECT_EQ(reread.GetMallocSection()->GetNumberOfLuns(), 256u);
    EXPECT_EQ(reread.GetMallocSection()->GetLunSizeInMB(), 2147483647u);
    EXPECT_EQ(reread.GetSubSystemSection()->GetCore(), 2147483647u);
}

TEST_F(ValueRules, AcceptedValuesReadBackUnchanged) {
    m_gate.AddImagePath(L"D:/vm images/disk 2.img");
    m_gate.SetNqn(L"cnode-7");
    m_gate.AddListen(L"192.168.0.7:4420");
    const std::wstring text = m_gate.GetCfgText();

    FabricGate reread(m_platform);
    reread.GetFileMgr().SetText(text);
    reread.ParseCfg();
    EXPECT_EQ(reread.GetImageSection()->GetImagePaths(), m_gate.GetImageSection()->GetImagePaths());
    EXPECT_EQ(reread.GetNqn(), L"cnode-7");
    EXPECT_EQ(reread.GetListenSet(), m_gate.GetListenSet());
    EXPECT_EQ(reread.GetCfgText(), text);
}

}  // namespace
