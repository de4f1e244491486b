// The configuration target: whole-file parse and rebuild.
#include "fabricgate/config/fabric_gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "compat/win32/text.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_round_trip.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"

namespace {

// Reads a file's bytes unchanged; a file that cannot be opened gives an empty string rather than
// an error, which is why callers check for an empty result.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::wstring Golden() {
    const std::string bytes = ReadBytes(FABRICGATE_TESTDATA_DIR "/nvmf.conf.golden");
    // EXPECT rather than ASSERT: a missing golden file marks the test failed while the caller goes
    // on with an empty text.
    EXPECT_FALSE(bytes.empty());
    return compat::Utf8ToWide(bytes);
}

// The sections of the golden file, as an operator would write them.
constexpr const wchar_t* kHandWritten =
    L"[Init]\r\n  Status 1\r\n\r\n"
    L"[Malloc]\r\n  NumberOfLuns  2\r\n  LunSizeInMB  64\r\n\r\n"
    L"[Image]\r\n  File C:/images/disk1.img\r\n  File D:/vm/Disk2.IMG\r\n\r\n"
    L"[Subsystem]\r\n"
    L"  NQN nqn.2008-08.com.quillmar.storage:cnode1\r\n"
    L"  Core 3\r\n"
    L"  Mode Direct\r\n"
    L"  Listen RDMA 192.168.10.5:4420\r\n"
    L"  Listen RDMA 10.0.0.1:4420\r\n"
    L"  SN 42\r\n";

class FabricGateTarget : public ::testing::Test {
protected:
    // Feeds the text straight to the gate's file manager and parses it; no file is opened, so the
    // file manager holds no descriptor in these tests.
    void Load(FabricGate& gate, const std::wstring& text) {
        gate.GetFileMgr().SetText(text);
        gate.ParseCfg();
    }

    // Declared before m_gate so it is constructed first; members initialize in declaration order
    // and m_gate is built from it.
    TestNvmfCfgPlatform m_platform;
    FabricGate m_gate{m_platform};
};

TEST_F(FabricGateTarget, BuildsTheGoldenFileByteForByte) {
    // The hand-written sections are parsed and the whole file is rebuilt, fixed blocks included;
    // after UTF-8 encoding it must equal the golden bytes.
    Load(m_gate, kHandWritten);
    EXPECT_EQ(compat::WideToUtf8(m_gate.GetCfgText()),
              ReadBytes(FABRICGATE_TESTDATA_DIR "/nvmf.conf.golden"));
}

TEST_F(FabricGateTarget, ParsingItsOwnTextGivesTheSameText) {
    const std::wstring golden = Golden();
    Load(m_gate, golden);
    EXPECT_EQ(m_gate.GetCfgText(), golden);
    // Besides the text, the parsed values must be reachable through the section accessors.
    EXPECT_EQ(m_gate.GetInitSection()->GetStatus(), 1);
    EXPECT_EQ(m_gate.GetMallocSection()->GetNumberOfLuns(), 2u);
    EXPECT_EQ(m_gate.GetImageSection()->GetImagePaths().size(), 2u);
    EXPECT_EQ(m_gate.GetNqn(), L"cnode1");
    EXPECT_EQ(m_gate.GetSn(), L"1796416304");  // read back, but always generated when written
}

// Whatever parses is written back as a text that parses into the same model
// and is rebuilt unchanged; a text whose values could not be written back
// so is refused when read. The rows are texts that once broke the promise,
// and texts that hold it without being refused.
TEST_F(FabricGateTarget, WhatParsesIsWrittenBackAsTheSameModel) {
    // Most rows start from this valid Init section so that only the tested part decides the
    // outcome.
    const std::wstring init = L"[Init]\r\n  Status 0\r\n";
    const struct {
        const char* name;
        std::wstring text;
        bool parses;
    } cases[] = {
        {"a listen address in the Mode line", init + L"[Subsystem]\r\n  Mode Direct Listen RDMA 1.1.1.1:1\r\n", false},
        {"SN in the Mode line", init + L"[Subsystem]\r\n  Mode DirectSN 5\r\n", false},
        {"a bracket in the Mode of the header line", init + L"[Subsystem] Mode a[b\r\n", false},
        {"a tab in the Mode", init + L"[Subsystem]\r\n  Mode Direct\tx\r\n", false},
        {"an NQN with a key word", init + L"[Subsystem]\r\n  NQN xCore\r\n  Core 2\r\n  Mode Direct\r\n", false},
        {"an NQN with a blank", init + L"[Subsystem]\r\n  NQN a b\r\n  Mode Direct\r\n", false},
        {"a listen address with SN", init + L"[Subsystem]\r\n  Mode Direct\r\n  Listen RDMA 1.1.1.1:1 SN\r\n", false},
        {"a listen address with a leading zero", init + L"[Subsystem]\r\n  Mode Direct\r\n  Listen RDMA 010.0.0.1\r\n",
         false},
        {"an image line with a '#' is a comment", init + L"[Image]\r\n  File C:/a#b.img\r\n[Subsystem]\r\n  Mode Direct\r\n", true},
        {"a size without LUNs",
         init + L"[Malloc]\r\n  NumberOfLuns 0\r\n  LunSizeInMB 777\r\n[Subsystem]\r\n  Mode Direct\r\n", false},
        {"an empty Mode", init + L"[Subsystem]\r\n  Mode 12\r\n", true},
        {"keys out of order", init + L"[Subsystem]\r\n  SN 1\r\n  Mode Direct\r\n  Core 5\r\n  NQN cnode2\r\n", true},
        {"a number in hexadecimal", init + L"[Subsystem]\r\n  Mode Direct\r\n  Core 0x5\r\n", false},
        {"a number in two pieces", L"[Init]\r\n  Status 1 2\r\n[Subsystem]\r\n  Mode Direct\r\n", false},
        {"an image listed twice",
         init + L"[Image]\r\n  File C:/x.img\r\n  File C:/x.img\r\n[Subsystem]\r\n  Mode Direct\r\n", false},
        {"a commented image line", init + L"[Image]\r\n  # File C:/x.img\r\n[Subsystem]\r\n  Mode Direct\r\n", true},
        {"a listen line without CR ends the list",
         init + L"[Subsystem]\r\n  Mode Direct\r\n  Listen RDMA 1.1.1.1\n  Listen RDMA 2.2.2.2\r\n", true},
        {"the golden file", Golden(), true},
        {"the hand-written file", kHandWritten, true},
    };
    // Each row is checked twice: Fault must report nothing (an empty string), and whether the text
    // parses must match the row, so a refused text passes as long as it is refused.
    for (const auto& c : cases) {
        EXPECT_EQ(nvmf_cfg_round_trip::Fault(c.text, m_platform), "") << c.name;
        EXPECT_EQ(nvmf_cfg_round_trip::Parse(c.text, m_platform).parsed, c.parses) << c.name;
    }
}

TEST_F(FabricGateTarget, FixedBlocksEndInLfAndGeneratedLinesInCrLf) {
    const std::wstring golden = Golden();
    // rfind from position 0 only matches at the start, so this checks that the file opens with the
    // header's two LF-ended lines that end in a blank.
    EXPECT_EQ(golden.rfind(L"# FabricGate Configuration File \n# \n", 0), 0u);
    // A line of six tabs ending in LF sits inside the fixed Global block, just before the syslog
    // comment.
    EXPECT_NE(golden.find(L"\n\t\t\t\t\t\t\n  # syslog facility\n"), std::wstring::npos);
    EXPECT_NE(golden.find(L"  #MaxIOSize 131072\t\t\t\t\t\t\t\n"), std::wstring::npos);
    EXPECT_NE(golden.find(L"#   are allowed to connect.\t\n"), std::wstring::npos);
    // The fixed Nvmf block ends in LF and the next line, a generated blank line, is a bare CR LF
    // before the Malloc comment.
    EXPECT_NE(golden.find(L"  AcceptorPollRate  10000\n\r\n# Users may change"),
              std::wstring::npos);
    // The suffix is 20 characters: two blanks, "Namespace" (9), a blank, "Image1" (6) and CR LF
    // (2). So the file must end with this generated line.
    EXPECT_EQ(golden.substr(golden.size() - 20), L"  Namespace Image1\r\n");
}

TEST_F(FabricGateTarget, LeavesOutAnAbsentMallocSection) {
    std::wstring text = kHandWritten;
    // Erases from "[Malloc]" up to, but not including, "[Image]", which removes the section and
    // its trailing blank line.
    text.erase(text.find(L"[Malloc]"), text.find(L"[Image]") - text.find(L"[Malloc]"));
    Load(m_gate, text);
    const std::wstring rebuilt = m_gate.GetCfgText();
    // With no Malloc section the word must not appear anywhere, not even in the fixed comment,
    // while the Image namespaces are still written.
    EXPECT_EQ(rebuilt.find(L"Malloc"), std::wstring::npos);
    EXPECT_NE(rebuilt.find(L"  Namespace Image1\r\n"), std::wstring::npos);
}

TEST_F(FabricGateTarget, RequiresInitAndSubsystemSections) {
    struct Case {
        const wchar_t* text;
        const char* source;
        std::int32_t line;
    };
    // Each row lacks a usable section: no [Init] header, an [Init] header followed by a comment,
    // no [Subsystem], and [Subsystem] as the last text with no line end.
    const Case cases[] = {
        {L"[Global]\r\n[Subsystem]\r\n  Mode Direct\r\n", "NvmfCfgParser::ParseInitSection", 18},
        {L"[Init] # x\r\n  Status 1\r\n[Subsystem]\r\n  Mode Direct\r\n",
         "NvmfCfgParser::ParseInitSection", 18},
        {L"[Init]\r\n  Status 1\r\n", "NvmfCfgParser::ParseSubSystemSection", 46},
        {L"[Init]\r\n  Status 1\r\n[Subsystem]", "NvmfCfgParser::ParseSubSystemSection", 46},
    };
    for (const Case& c : cases) {
        // A fresh gate for each row, so one row's failed load leaves nothing behind for the next.
        FabricGate gate(m_platform);
        try {
            Load(gate, c.text);
            ADD_FAILURE() << c.text;
        } catch (const BaseException& e) {
            // Both missing sections report kStatusNotFound; they are told apart by the parser
            // method in Source() and by its Line() value.
            EXPECT_EQ(e.Code(), kStatusNotFound) << c.text;
            EXPECT_STREQ(e.Source(), c.source) << c.text;
            EXPECT_EQ(e.Line(), c.line) << c.text;
        }
    }
}

TEST_F(FabricGateTarget, AFailedReloadKeepsThePreviousModel) {
    Load(m_gate, kHandWritten);
    const std::wstring before = m_gate.GetCfgText();
    const NvmfCfgSubSystemSectionMgr* subsystem = m_gate.GetSubSystemSection();

    std::wstring broken = kHandWritten;
    // "  Mode Direct\r\n" is 15 characters, so the whole Mode line goes and the Subsystem section
    // no longer parses.
    broken.replace(broken.find(L"  Mode Direct\r\n"), 15,
                   L"");  // Subsystem fails after Malloc and Image
    EXPECT_THROW(Load(m_gate, broken), BaseException);
    // The failed load must not replace the Subsystem manager: the same object is still held.
    EXPECT_EQ(m_gate.GetSubSystemSection(), subsystem);
    EXPECT_EQ(m_gate.GetCfgText(), before);  // still reads live Malloc and Image managers

    std::wstring other = kHandWritten;
    // "NumberOfLuns  2" is 15 characters, replaced by text of the same length asking for 5 LUNs.
    other.replace(other.find(L"NumberOfLuns  2"), 15, L"NumberOfLuns  5");
    Load(m_gate, other);
    // Five LUNs must produce a Malloc4 namespace, so a successful load after a failed one still
    // installs the new model.
    EXPECT_NE(m_gate.GetCfgText().find(L"  Namespace Malloc4\r\n"), std::wstring::npos);
}

// One namespace line per LUN: a file asking for a billion LUNs is refused
// as it is read, before anything builds its text.
TEST_F(FabricGateTarget, RefusesAFileWithTooManyLuns) {
    const std::string bytes = ReadBytes(FABRICGATE_TESTDATA_DIR "/many_luns.conf");
    ASSERT_FALSE(bytes.empty());
    // A good model is loaded first so the test can show that the refusal leaves it in place.
    Load(m_gate, kHandWritten);
    const std::wstring before = m_gate.GetCfgText();
    try {
        Load(m_gate, compat::Utf8ToWide(bytes));
        ADD_FAILURE() << "accepted";
    } catch (const BaseException& e) {
        // 0x8007000D is the HRESULT of ERROR_INVALID_DATA, raised by the Malloc manager while it
        // reads NumberOfLuns.
        EXPECT_EQ(e.Code(), 0x8007000Du);
        EXPECT_STREQ(e.Source(), "NvmfCfgMallocSectionMgr::ParseNumberOfLuns");
        EXPECT_EQ(e.Info(), "NumberOfLuns must be 0 to 256 in the file");
    }
    EXPECT_EQ(m_gate.GetCfgText(), before);
}

// A copy of the model is a model of its own: its Subsystem section reads
// its own Malloc and Image sections, so it outlives the one it came from.
TEST_F(FabricGateTarget, ACopiedModelStandsOnItsOwn) {
    // Before any parse CopyModel has nothing to copy, so the copy is not Complete.
    EXPECT_FALSE(m_gate.CopyModel().Complete()) << "nothing to copy before a parse";
    Load(m_gate, kHandWritten);
    const std::wstring before = m_gate.GetCfgText();
    FabricGate::Model copy = m_gate.CopyModel();
    ASSERT_TRUE(copy.Complete());
    // Three changes through the live model, none of which the copy may see.
    m_gate.GetMallocSection()->SetNumberOfLuns(5);
    m_gate.AddImagePath(L"C:/images/third.img");
    m_gate.SetNqn(L"changed");
    {
        // ReplaceModel hands back the model it displaced, the one with five LUNs. It is destroyed
        // at the closing brace, so the text rebuilt afterwards rests on the copy alone.
        FabricGate::Model replaced = m_gate.ReplaceModel(std::move(copy));
        EXPECT_EQ(replaced.malloc->GetNumberOfLuns(), 5u);
    }  // the changed model, and the sections the copy came from, are gone
    EXPECT_EQ(m_gate.GetCfgText(), before);
}

TEST_F(FabricGateTarget, ForwardersDoNothingBeforeTheFirstParse) {
    // Every forwarder is called before any parse. None of them may create a section, so the
    // getters below still give empty values.
    m_gate.AddImagePath(L"C:/a.img");
    m_gate.RemoveImagePath(L"C:/a.img");
    m_gate.AddListen(L"1.2.3.4:1");
    m_gate.RemoveListen(L"1.2.3.4:1");
    m_gate.SetNqn(L"x");
    m_gate.SetSn(L"y");
    EXPECT_EQ(m_gate.GetNqn(), L"");
    EXPECT_EQ(m_gate.GetMode(), L"");
    EXPECT_EQ(m_gate.GetSn(), L"");
    EXPECT_TRUE(m_gate.GetListenSet().empty());
    // Building the text needs a parsed model; without one, GetCfgText itself raises
    // kStatusNotFound.
    try {
        (void)m_gate.GetCfgText();
        ADD_FAILURE();
    } catch (const BaseException& e) {
        EXPECT_EQ(e.Code(), kStatusNotFound);
        EXPECT_STREQ(e.Source(), "FabricGate::GetCfgText");
    }
}

TEST_F(FabricGateTarget, SaveWithoutAnOpenFileFailsInWrite) {
    Load(m_gate, kHandWritten);
    try {
        // Load only set the text, so the file manager has no descriptor and Write raises
        // ERROR_INVALID_HANDLE before it touches the disk.
        m_gate.SaveCfg();
        ADD_FAILURE();
    } catch (const BaseException& e) {
        EXPECT_EQ(e.Code(), 0x80070006u);  // invalid handle
        EXPECT_STREQ(e.Source(), "NvmfCfgFileMgr::Write");
        EXPECT_EQ(e.Line(), 69);
    }
}

}  // namespace
