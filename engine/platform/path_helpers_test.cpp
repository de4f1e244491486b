/*
 * Checks the path helpers against files written into a scratch folder. The checks cover splitting
 * and joining at their limits, reading the first line in each accepted encoding, refusing lines
 * that do not fit, the configuration file's default folder and the environment override. Output
 * buffers are prefilled with '?' or "?" so that clearing or writing is visible. One test reads the
 * trace texts through TraceCapture.
 */
#include "engine/platform/path_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/platform/environment_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Helpers {
namespace {

TEST(GetFileNameTest, TextAfterTheLastSeparator) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;  // null: no name
    };
    // A path without '/' gives null, while "/dir/" gives an empty name that points at the path's
    // NUL.
    const Case cases[] = {
        {L"/dir/file.dat", L"file.dat"}, {L"/a/b/c", L"c"},  {L"/dir/", L""},
        {L"file.dat", nullptr},         {L"", nullptr},     {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const wchar_t* name = GetFileName(c.path);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << (c.path == nullptr ? "NULL" : compat::WideToUtf8(c.path));
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
            EXPECT_GE(name, c.path);  // points into the path
        }
    }
}

TEST(MakeFullPathTest, JoinsOrRefuses) {
    wchar_t out[TN_HELPERS_PATH_CHARS];
    EXPECT_EQ(MakeFullPath(out, L"/data", L"hashdb"), ERROR_SUCCESS);
    EXPECT_STREQ(out, L"/data/hashdb");

    struct Bad {
        wchar_t* out;
        const wchar_t* directory;
        const wchar_t* fileName;
    };
    // Three null pointers and two empty texts, each refused with ERROR_INVALID_PARAMETER.
    const Bad bad[] = {{nullptr, L"/d", L"f"}, {out, nullptr, L"f"}, {out, L"/d", nullptr},
                       {out, L"", L"f"},       {out, L"/d", L""}};
    for (const Bad& b : bad) {
        EXPECT_EQ(MakeFullPath(b.out, b.directory, b.fileName), ERROR_INVALID_PARAMETER);
    }
}

TEST(MakeFullPathTest, LongestFitAndOneMore) {
    wchar_t out[TN_HELPERS_PATH_CHARS];
    const std::wstring directory = L"/" + std::wstring(1000, L'd');
    // 1024 - 1 - 1001 - 1 = 21 characters, so the joined path is 1001 + 1 + 21 = 1023, the longest
    // that leaves room for the NUL.
    const std::wstring fits(TN_HELPERS_PATH_CHARS - 1 - directory.size() - 1, L'f');
    ASSERT_EQ(MakeFullPath(out, directory.c_str(), fits.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(out), directory + L"/" + fits);
    EXPECT_EQ(std::wstring(out).size(), TN_HELPERS_PATH_CHARS - 1);

    // One character more would have to be cut: refused, nothing left in out.
    const std::wstring tooLong = fits + L"f";
    EXPECT_EQ(MakeFullPath(out, directory.c_str(), tooLong.c_str()), ERROR_GEN_FAILURE);
    EXPECT_STREQ(out, L"");
}

class LoadStringFromFileTest : public ::testing::Test {
protected:
    // Loads `content` from a file; returns the result, the text in `text`.
    DWORD Load(const std::string& content, std::wstring* text) {
        const std::string path = dir.WriteFile("hashdb.cfg", content);
        wchar_t out[TN_HELPERS_PATH_CHARS];
        // The mark shows whether the call wrote out, since out must be cleared even on failure.
        out[0] = L'?';
        const DWORD error = LoadStringFromFile(path.c_str(), out);
        *text = out;
        return error;
    }

    tn_test::ScratchDir dir;
};

TEST_F(LoadStringFromFileTest, FirstLineWithoutLineEndOrTrailingBlanks) {
    struct Case {
        std::string content;
        std::wstring text;
    };
    // Leading blanks stay, and an empty file or an empty first line gives "". The 14-byte UTF-16LE
    // case decodes to six units, "/db\r\nx", which is cut at the LF with the CR trimmed.
    const Case cases[] = {
        {"/data/hashdb\n", L"/data/hashdb"},
        {"/data/hashdb\r\n", L"/data/hashdb"},
        {"/data/hashdb  \t \r\nsecond line\n", L"/data/hashdb"},
        {"/data/hashdb", L"/data/hashdb"},
        {"  /lead kept", L"  /lead kept"},
        {"", L""},
        {"\r\n/second", L""},
        {"\xEF\xBB\xBF/d\xC3\xA4t\xC3\xA4\r\n", L"/d\u00E4t\u00E4"},            // UTF-8 with its mark
        {std::string("\xFF\xFE/\0d\0b\0\r\0\n\0x\0", 14), L"/db"},              // UTF-16LE with its mark
    };
    for (const Case& c : cases) {
        std::wstring text;
        EXPECT_EQ(Load(c.content, &text), ERROR_SUCCESS) << c.content;
        EXPECT_EQ(text, c.text) << c.content;
    }
}

TEST_F(LoadStringFromFileTest, LineThatDoesNotFitIsRefused) {
    // 1023 one-byte characters, exactly the limit, which pass with CR LF.
    const std::string longest(TN_HELPERS_PATH_CHARS - 1, 'p');
    std::wstring text;
    ASSERT_EQ(Load(longest + "\r\n", &text), ERROR_SUCCESS);
    EXPECT_EQ(text.size(), TN_HELPERS_PATH_CHARS - 1);

    // 1023 four-byte characters still fit.
    std::string wide;
    for (std::uint32_t i = 0; i < TN_HELPERS_PATH_CHARS - 1; ++i) {
        wide += "\xF0\x9F\x98\x80";
    }
    // 3 + 4 * 1023 + 2 = 4097 bytes, within the 4104 the reader takes, which decode to 1023
    // characters.
    ASSERT_EQ(Load("\xEF\xBB\xBF" + wide + "\r\n", &text), ERROR_SUCCESS);
    EXPECT_EQ(text.size(), TN_HELPERS_PATH_CHARS - 1);

    // 1024 characters with an LF and 1024 without a line end are too long after decoding. The
    // 100000 bytes without an LF are refused because the read head ended before the file did.
    const std::string cases[] = {longest + "p\n", longest + "p", std::string(100000, 'x')};
    for (const std::string& content : cases) {
        EXPECT_EQ(Load(content, &text), ERROR_FILENAME_EXCED_RANGE) << content.size();
        EXPECT_EQ(text, L"");
    }
}

TEST_F(LoadStringFromFileTest, MissingFileIs2AndBothOutcomesLeaveAtLevel0) {
    TraceCapture capture;
    wchar_t out[TN_HELPERS_PATH_CHARS];
    out[0] = L'?';
    EXPECT_EQ(LoadStringFromFile(dir.File("absent.cfg").c_str(), out), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(out, L"");
    EXPECT_EQ(LoadStringFromFile(nullptr, out), ERROR_INVALID_ADDRESS);

    std::wstring text;
    ASSERT_EQ(Load("/x\n", &text), ERROR_SUCCESS);
    const auto texts = capture.Texts();
    // Exactly three texts are expected. The last must start with the leave prefix and path of the
    // successful load and carry the buffer size 1024 and the result 0.
    ASSERT_EQ(texts.size(), 3u);
    const std::string leave = "Tn: --- CTarnixCoreOld::Helpers::LoadStringFromFile(" + dir.File("hashdb.cfg");
    EXPECT_EQ(texts[2].rfind(leave, 0), 0u) << texts[2];
    EXPECT_NE(texts[2].find(" 1024) (line #"), std::string::npos) << texts[2];
    EXPECT_NE(texts[2].find(") 0\r\n"), std::string::npos) << texts[2];
}

TEST(LoadStringFromFolderTest, ReadsTheConfigurationFileOfTheGivenFolder) {
    // A folder of its own: nothing another run left anywhere else changes
    // the outcome.
    tn_test::ScratchDir dir;
    TraceCapture quiet;
    wchar_t out[TN_HELPERS_PATH_CHARS];
    out[0] = L'?';
    // Before the file is written, the folder gives ERROR_FILE_NOT_FOUND and an empty out.
    EXPECT_EQ(LoadStringFromFolder(dir.Path().c_str(), out), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(out, L"");
    dir.WriteFile(TN_HASHDB_CONFIG_FILE_NAME, "/srv/hashdb\n");
    EXPECT_EQ(LoadStringFromFolder(dir.Path().c_str(), out), ERROR_SUCCESS);
    EXPECT_STREQ(out, L"/srv/hashdb");
    // An unknown folder is a missing file, never "/hashdb.cfg".
    EXPECT_EQ(LoadStringFromFolder("", out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadStringFromFolder(nullptr, out), ERROR_INVALID_ADDRESS);
}

TEST(LoadStringFromFolderTest, TheDefaultIsTheFolderOfTheBinaryHoldingTheEngine) {
    // This test program holds the engine.
    const std::string folder = EngineBinaryFolder();
    ASSERT_FALSE(folder.empty());
    // equivalent compares the filesystem objects, so different spellings of the same folder still
    // match.
    EXPECT_TRUE(std::filesystem::equivalent(folder, std::filesystem::read_symlink("/proc/self/exe").parent_path()))
        << folder;
    // Whatever lies there, the default reads exactly that folder's file.
    TraceCapture quiet;
    wchar_t byDefault[TN_HELPERS_PATH_CHARS];
    wchar_t byFolder[TN_HELPERS_PATH_CHARS];
    // Comparing the two results and texts, rather than fixed values, keeps the test valid whether
    // or not a hashdb.cfg lies beside the test binary.
    EXPECT_EQ(LoadStringFromFile(byDefault), LoadStringFromFolder(folder.c_str(), byFolder));
    EXPECT_STREQ(byDefault, byFolder);
}

TEST(HashDBConfigPathTest, TheEnvironmentChoosesTheFileElseTheEngineFolder) {
    // Both the empty and the unset case expect this engine-folder path.
    const std::string byFolder = EngineBinaryFolder() + "/" + TN_HASHDB_CONFIG_FILE_NAME;
    struct Case {
        const char* variable;  // null: not set
        std::string path;
    };
    const Case cases[] = {
        {"/srv/mine.cfg", "/srv/mine.cfg"},
        {"", byFolder},  // set but empty: as if not set
        {nullptr, byFolder},
    };
    for (const Case& c : cases) {
        tn_test::ScopedEnvironment environment(TN_HASHDB_CONFIG_ENVIRONMENT, c.variable);
        // The '?' shows that the path was overwritten in each case.
        std::string path = "?";
        EXPECT_EQ(HashDBConfigPath(&path), ERROR_SUCCESS);
        EXPECT_EQ(path, c.path) << (c.variable == nullptr ? "unset" : c.variable);
    }
    // A null out is refused before the environment is read.
    EXPECT_EQ(HashDBConfigPath(nullptr), ERROR_INVALID_ADDRESS);
}

}  // namespace
}  // namespace CTarnixCoreOld::Helpers
