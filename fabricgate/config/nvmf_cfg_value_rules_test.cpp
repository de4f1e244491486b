// Values from control requests must not change the shape of "nvmf.conf".
#include "fabricgate/config/nvmf_cfg_value_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "compat/win32/hresult.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"

namespace {

// The model every test starts from: an [Init] section and one [Subsystem] section with an NQN, a
// core, a mode and one listen address, so GetListenSet holds one entry before any test adds more.
constexpr const wchar_t* kFile =
    L"[Init]\r\n  Status 1\r\n\r\n"
    L"[Subsystem]\r\n"
    L"  NQN nqn.2008-08.com.quillmar.storage:cnode1\r\n"
    L"  Core 1\r\n"
    L"  Mode Direct\r\n"
    L"  Listen RDMA 10.0.0.1:4420\r\n";

class ValueRules : public ::testing::Test {
protected:
    // Parses kFile and adds one image before m_before is taken, so every refusal is checked
    // against a model that already holds an image path.
    void SetUp() override {
        m_gate.GetFileMgr().SetText(kFile);
        m_gate.ParseCfg();
        m_gate.AddImagePath(L"C:/images/base.img");
        m_before = m_gate.GetCfgText();
    }

    // Passes only when `fn` throws HresultException with E_INVALIDARG, a non-empty Info and the
    // standard text. Any other exception type escapes the catch and fails the test, and a call
    // that returns is recorded as "accepted".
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
        // Checked after the catch as well, so a setter that changes the model and then throws
        // still fails.
        EXPECT_EQ(m_gate.GetCfgText(), m_before) << "the model changed";
    }

    // m_platform is declared before m_gate, so it already exists when m_gate is built from it.
    TestNvmfCfgPlatform m_platform;
    FabricGate m_gate{m_platform};
    std::wstring m_before;
};

TEST_F(ValueRules, ImagePathsThatWouldBreakTheFileAreRefused) {
    auto add = [this](const std::wstring& v) { m_gate.AddImagePath(v); };
    // Each value adds a line break (CR, LF or U+2028), a tab, a '#' or a section bracket, or has
    // no drive letter, or is empty.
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
    // One character longer than the value accepted below: SetNqn takes 223 - kNqnPrefix.size()
    // characters and refuses one more.
    const std::wstring tooLong(223 - nvmf_cfg::kNqnPrefix.size() + 1, L'a');
    // Refused: empty, too long, line breaks, blanks, '#', brackets, values holding a key word of
    // the file such as Core, Mode, Listen or SN, and values that already carry kNqnPrefix.
    for (const std::wstring& value :
         {std::wstring(L""), tooLong, std::wstring(L"cnode1\r\n  Core 9"), std::wstring(L"a b"),
          std::wstring(L"a#b"), std::wstring(L"[x]"), std::wstring(L"myCore1"),
          std::wstring(L"Mode"), std::wstring(L"Listen.RDMA.1"), std::wstring(L"SNx"),
          std::wstring(nvmf_cfg::kNqnPrefix) + L"x"}) {
        ExpectRefused(set, value);
    }
    // Shows that the length limit is inclusive; the second value shows that '-', '_', '.' and ':'
    // are allowed and read back as given.
    m_gate.SetNqn(std::wstring(223 - nvmf_cfg::kNqnPrefix.size(), L'a'));
    m_gate.SetNqn(L"host-01.rack_2:disk.3");
    EXPECT_EQ(m_gate.GetNqn(), L"host-01.rack_2:disk.3");
}

TEST_F(ValueRules, ListenAddressesMustBeIpv4WithAnOptionalPort) {
    auto add = [this](const std::wstring& v) { m_gate.AddListen(v); };
    // Refused: empty, a line break, too few or too many parts, an octet above 255, port 0 or above
    // 65535, an empty or non-digit port, a host name, IPv6 and an empty part.
    for (const wchar_t* value :
         {L"", L"10.0.0.2:4420\r\n  Mode Virtual", L"10.0.0", L"10.0.0.256:4420", L"10.0.0.2:0",
          L"10.0.0.2:65536", L"10.0.0.2:", L"1.2.3.4.5", L"host:4420", L"[::1]:4420",
          L"10.0.0.2:44a0", L"1..2.3"}) {
        ExpectRefused(add, value);
    }
    m_gate.AddListen(L"10.0.0.2:4420");
    m_gate.AddListen(L"255.255.255.255");
    // The two added here plus the one kFile already lists.
    EXPECT_EQ(m_gate.GetListenSet().size(), 3u);
}

// A leading zero is refused, not dropped: "010.0.0.1" stored as 10.0.0.1
// is another address for a reader that takes "010" for octal 8.
TEST_F(ValueRules, ListenAddressesWithLeadingZerosAreRefused) {
    auto add = [this](const std::wstring& v) { m_gate.AddListen(v); };
    // Leading zeros in an octet or in the port are refused, even when the octet's value is zero
    // ("000") or the port is "00001".
    for (const wchar_t* value : {L"010.0.0.1", L"010.000.000.009:04420", L"192.168.000.001", L"0.0.0.0:00001",
                                 L"10.0.0.1:04420", L"00.1.2.3"}) {
        ExpectRefused(add, value);
    }
    // A single digit 0 is accepted; each accepted address is written as given, on its own Listen
    // line.
    for (const wchar_t* value : {L"0.0.0.0:1", L"10.0.0.9:4420", L"192.168.0.1"}) {
        m_gate.AddListen(value);
        EXPECT_NE(m_gate.GetCfgText().find(std::wstring(L"  Listen RDMA ") + value + L"\r\n"), std::wstring::npos)
            << value;
    }
    m_gate.RemoveListen(L"10.0.0.9:4420");
    EXPECT_EQ(m_gate.GetListenSet().count(L"10.0.0.9:4420"), 0u);
    // kFile's address, plus three added, less one removed: 1 + 3 - 1 = 3.
    EXPECT_EQ(m_gate.GetListenSet().size(), 3u);
}

// The serial number is kept only to be read back, but still as one short
// line of text.
TEST_F(ValueRules, SerialNumbersAreShortPrintableText) {
    auto set = [this](const std::wstring& v) { m_gate.SetSn(v); };
    // Refused: line breaks, a tab, 21 characters or more, a non-ASCII letter, '#' and brackets.
    for (const std::wstring& value : {std::wstring(L"SN1\r\n"), std::wstring(L"a\nb"), std::wstring(L"a\tb"),
                                      std::wstring(21, L'1'), std::wstring(100000, L'x'), std::wstring(L"caf\u00e9"),
                                      std::wstring(L"a#b"), std::wstring(L"[x]")}) {
        ExpectRefused(set, value);
        // kFile has no SN, so the value must still be empty after each refusal.
        EXPECT_EQ(m_gate.GetSn(), L"") << "unchanged";
    }
    // Twenty characters is the most taken, blanks and '-' are allowed, and the empty string is
    // accepted.
    for (const std::wstring& value : {std::wstring(20, L'9'), std::wstring(L"SPDK 00-01 x"), std::wstring()}) {
        m_gate.SetSn(value);
        EXPECT_EQ(m_gate.GetSn(), value);
    }
}

// A number from a request is taken only when every reader reads it the
// same: plain decimal digits, no sign, blanks, leading zero or suffix.
TEST(RequestNumbers, AreDecimalDigitsWithoutAnythingElse) {
    // "2147483648" is out of range only because its max is 0x7FFFFFFF, while "4294967296" exceeds
    // even 0xFFFFFFFF. Signs, blanks, hex, exponents, suffixes and leading zeros ("00", "010") are
    // invalid rather than out of range.
    const struct {
        const wchar_t* text;
        std::uint32_t max;
        long long value;  // -1: invalid_argument, -2: out_of_range
    } cases[] = {
        {L"0", 0xFFFFFFFFu, 0},           {L"7", 0xFFFFFFFFu, 7},
        {L"4294967295", 0xFFFFFFFFu, 4294967295LL},
        {L"2147483647", 0x7FFFFFFFu, 2147483647LL},
        {L"2147483648", 0x7FFFFFFFu, -2}, {L"4294967296", 0xFFFFFFFFu, -2},
        {L"99999999999", 0xFFFFFFFFu, -2},
        {L"0x10", 0xFFFFFFFFu, -1},       {L"0x1", 0xFFFFFFFFu, -1},
        {L"12abc", 0xFFFFFFFFu, -1},      {L"-0", 0xFFFFFFFFu, -1},
        {L"-1", 0xFFFFFFFFu, -1},         {L"+1", 0xFFFFFFFFu, -1},
        {L" 12", 0xFFFFFFFFu, -1},        {L"12 ", 0xFFFFFFFFu, -1},
        {L"010", 0xFFFFFFFFu, -1},        {L"00", 0xFFFFFFFFu, -1},
        {L"", 0xFFFFFFFFu, -1},           {L"1e3", 0xFFFFFFFFu, -1},
    };
    // Both exceptions map onto the same sentinels, so one comparison covers good values and both
    // kinds of failure.
    for (const auto& c : cases) {
        long long got = 0;
        try {
            got = nvmf_cfg::ParseRequestNumber(c.text, c.max);
        } catch (const std::invalid_argument&) {
            got = -1;
        } catch (const std::out_of_range&) {
            got = -2;
        }
        EXPECT_EQ(got, c.value) << c.text;
    }
}

// Each number a setter takes reads back after a reload; each one it refuses
// leaves the model alone.
TEST_F(ValueRules, NumbersMustBeWhatTheFileCanHoldAndReadBack) {
    // The test text goes through std::stoul, so each setter receives the number itself; the string
    // form only fits ExpectRefused.
    auto luns = [this](const std::wstring& v) { m_gate.GetMallocSection()->SetNumberOfLuns(std::stoul(v)); };
    auto size = [this](const std::wstring& v) { m_gate.GetMallocSection()->SetLunSizeInMB(std::stoul(v)); };
    auto core = [this](const std::wstring& v) { m_gate.GetSubSystemSection()->SetCore(std::stoul(v)); };
    // A LUN count above 256 is refused, and 256 is accepted below.
    for (const wchar_t* value : {L"257", L"2147483647", L"4294967295"}) {
        ExpectRefused(luns, value);
    }
    // Size and core take up to 2147483647; one above that, and the 32-bit maximum, are refused.
    for (const wchar_t* value : {L"2147483648", L"4294967295"}) {
        ExpectRefused(size, value);
        ExpectRefused(core, value);
    }
    luns(L"256");
    size(L"2147483647");
    core(L"2147483647");
    // A second gate on the same platform parses the written text, so only what the file holds
    // decides the values read back.
    FabricGate reread(m_platform);
    reread.GetFileMgr().SetText(m_gate.GetCfgText());
    reread.ParseCfg();
    EXPECT_EQ(reread.GetMallocSection()->GetNumberOfLuns(), 256u);
    EXPECT_EQ(reread.GetMallocSection()->GetLunSizeInMB(), 2147483647u);
    EXPECT_EQ(reread.GetSubSystemSection()->GetCore(), 2147483647u);
}

TEST_F(ValueRules, AcceptedValuesReadBackUnchanged) {
    // A path with blanks is accepted and must survive a write and a reparse.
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
    // Equal text after the reparse shows that parsing and then writing gives back the same bytes.
    EXPECT_EQ(reread.GetCfgText(), text);
}

}  // namespace
