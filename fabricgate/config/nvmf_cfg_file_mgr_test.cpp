/*
 * Drives NvmfCfgFileMgr against real files in a scratch directory and checks the HRESULT, Source()
 * and Line() of each failure. The cases cover open refusals, the size bound, UTF-8 decoding into
 * wide text, whole-file replacement by rename, removal of a stale temporary file, symbolic links,
 * and creating a missing file.
 */
#include "fabricgate/config/nvmf_cfg_file_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_parser.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"
#include "fabricgate/config/whole_file.h"

namespace {

namespace fs = std::filesystem;

class FileMgr : public ::testing::Test {
protected:
    static std::wstring Wide(const fs::path& path) { return compat::Utf8ToWide(path.string()); }

    static void WriteFile(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string ReadFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // Declared first so the directory exists before m_dir and m_file are built from it.
    tn_test::ScratchDir m_scratch{"fgcfg_file-"};
    const fs::path m_dir{m_scratch.Path()};
    const fs::path m_file = m_dir / "nvmf.conf";
    NvmfCfgFileMgr m_mgr;
};

TEST_F(FileMgr, AMissingFileRaisesFileNotFoundAtOpen) {
    try {
        m_mgr.Open(Wide(m_file));
        FAIL();
    } catch (const HresultException& e) {
        EXPECT_EQ(e.Code(), 0x80070002u);
        EXPECT_STREQ(e.Source(), "NvmfCfgFileMgr::Open");
        EXPECT_EQ(e.Line(), 27);
        EXPECT_STREQ(e.GetText(), "The system cannot find the file specified.");
    }
    EXPECT_FALSE(m_mgr.IsOpen());
}

// Only a regular file of a sane size is taken as "nvmf.conf": a FIFO or a
// device is refused at the open (without waiting on it), a huge file at
// the read.
TEST_F(FileMgr, OnlyARegularFileWithinTheBoundIsOpenedAndRead) {
    // A FIFO takes the configuration's name; opening it must be refused without blocking.
    ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    // A link to a character device, judged by where it leads and refused like the FIFO.
    fs::create_symlink("/dev/zero", m_dir / "zero.conf");
    const struct {
        fs::path path;
        std::uint32_t code;
    } refused[] = {
        {m_file, 0x8007000Du},
        {m_dir / "zero.conf", 0x8007000Du},
        {m_dir, 0x80070005u},  // a folder does not open for writing
    };
    for (const auto& c : refused) {
        try {
            m_mgr.Open(Wide(c.path));
            ADD_FAILURE() << c.path;
        } catch (const HresultException& e) {
            EXPECT_EQ(e.Code(), c.code) << c.path;
            EXPECT_EQ(e.Line(), 27) << c.path;
        }
        EXPECT_FALSE(m_mgr.IsOpen()) << c.path;
    }
    const fs::path big = m_dir / "big.conf";
    WriteFile(big, "x");
    // One byte over the bound. Open accepts it as a regular file, and only Read refuses it by
    // size.
    fs::resize_file(big, kMaxWholeFileBytes + 1);
    m_mgr.Open(Wide(big));
    try {
        m_mgr.Read();
        ADD_FAILURE();
    } catch (const HresultException& e) {
        EXPECT_EQ(e.Code(), 0x8007000Du);
        EXPECT_EQ(e.Line(), 39);
    }
    // The refused read leaves the text as it was, still empty.
    EXPECT_EQ(m_mgr.GetText(), L"");
}

TEST_F(FileMgr, ReadsUtf8IntoWideTextAndTheParserGetsACopy) {
    // The bytes C3 A4 form one UTF-8 character, expected back as the single wide character U+00E4.
    WriteFile(m_file, "[Init]\r\n  Status 1\r\n# b\xC3\xA4r\n");
    m_mgr.Open(Wide(m_file));
    m_mgr.Read();
    EXPECT_EQ(m_mgr.GetText(), L"[Init]\r\n  Status 1\r\n# b\u00E4r\n");
    TestNvmfCfgPlatform platform;
    const auto parser = m_mgr.CreateParser(platform);
    m_mgr.SetText(L"changed");
    // The parser kept its own copy, so changing the manager's text afterwards does not reach it.
    EXPECT_EQ(parser->GetText(), L"[Init]\r\n  Status 1\r\n# b\u00E4r\n");
}

TEST_F(FileMgr, WriteReplacesTheWholeFileThroughARename) {
    WriteFile(m_file, std::string(10000, 'o'));
    ::chmod(m_file.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(m_file.c_str(), &before), 0);

    m_mgr.Open(Wide(m_file));
    m_mgr.Write(L"short\r\n");
    EXPECT_EQ(ReadFile(m_file), "short\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(m_file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name: no cut state on disk
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // Only nvmf.conf remains: the temporary file was renamed onto it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1)
        << "temporary file left behind";

    // The open handle follows the new file: it reads and writes it again.
    m_mgr.Read();
    EXPECT_EQ(m_mgr.GetText(), L"short\r\n");
    m_mgr.WriteCurrent();
    EXPECT_EQ(ReadFile(m_file), "short\r\n");
}

// A crash between creating the temporary file and renaming it leaves the
// temporary file behind; the next write removes it.
TEST_F(FileMgr, TheNextWriteRemovesATemporaryFileACrashLeft) {
    WriteFile(m_file, "old");
    // A leftover file beside the target, named in the temporary-file form and holding partial
    // content.
    WriteFile(m_dir / "nvmf.conf.tmp.q7Zk2P", "half a fi");
    m_mgr.Open(Wide(m_file));
    m_mgr.Write(L"new");
    EXPECT_EQ(ReadFile(m_file), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1)
        << "a temporary file survived the write";
}

TEST_F(FileMgr, WriteThroughASymbolicLinkUpdatesItsTarget) {
    const fs::path real = m_dir / "real.conf";
    WriteFile(real, "old");
    fs::create_symlink(real, m_file);
    m_mgr.Open(Wide(m_file));
    m_mgr.Write(L"new");
    // The link stays a link, and its target receives the new content.
    EXPECT_TRUE(fs::is_symlink(m_file));
    EXPECT_EQ(ReadFile(real), "new");
}

TEST_F(FileMgr, WriteToAPathCreatesItAndKeepsItOpen) {
    m_mgr.Write(Wide(m_file), L"[Init]\n");
    EXPECT_EQ(ReadFile(m_file), "[Init]\n");
    EXPECT_TRUE(m_mgr.IsOpen());
    m_mgr.Close();
    EXPECT_FALSE(m_mgr.IsOpen());
    try {
        // The parent directories do not exist, so open fails with ENOENT, giving 0x80070002 with
        // Line() 101.
        m_mgr.Write(Wide(m_dir / "no" / "such" / "nvmf.conf"), L"x");
        FAIL();
    } catch (const HresultException& e) {
        EXPECT_EQ(e.Code(), 0x80070002u);
        EXPECT_EQ(e.Line(), 101);
    }
}

TEST_F(FileMgr, ReadWithoutAnOpenFileFails) {
    try {
        m_mgr.Read();
        FAIL();
    } catch (const HresultException& e) {
        // Without Open the descriptor is -1, so Read raises ERROR_INVALID_HANDLE.
        EXPECT_EQ(e.Code(), 0x80070006u);
        EXPECT_STREQ(e.Source(), "NvmfCfgFileMgr::Read");
    }
}

}  // namespace
