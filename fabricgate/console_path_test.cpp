/*
 * Tests ConsolePath on tables made per test: console paths are converted to stored paths and back,
 * and each refused path is checked by the BaseException code it raises. A fixture builds a real
 * directory holding files and symbolic links, so that Check::Destination is judged by where a path
 * leads. Descriptors reach each table through Init as "imagedir" items, one item per call, so each
 * call adds at most one entry. The Init tests check which item is taken, how a bad descriptor
 * fails and the 64-entry limit.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/atl_compat.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"
#include "fabricgate/console_path.h"

namespace {

namespace fs = std::filesystem;

// These are compared with BaseException::Code(): 3 for a path no entry admits, 87 for a bad
// descriptor or a full table.
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kInvalidParameter = 87;

// A table of its own per test, filled through Init as KelPort_InitEx does.
std::unique_ptr<ConsolePath> TableOf(std::initializer_list<const char*> descriptors) {
    // Each descriptor gets its own Init call under the name "ImageDir", which also shows that the
    // item name is matched without case. Entries land in the order given, which decides where bare
    // names go.
    auto table = std::make_unique<ConsolePath>();
    for (const char* descriptor : descriptors) {
        const KEL_PORT_PARAMETER items[] = {{"ImageDir", descriptor}};
        table->Init(items, 1);
    }
    return table;
}

// The code a call raised, or 0.
template <typename Call>
std::uint32_t CodeOf(Call&& call) {
    // Only BaseException is caught, so any other exception escapes and fails the test. A call that
    // returns normally yields 0, which equals none of the expected codes.
    try {
        call();
    } catch (const BaseException& error) {
        return error.Code();
    }
    return 0;
}

TEST(ConsolePath, ConvertsTheConsolePathOfAFileAndBack) {
    // The "*" entry named My Computer covers every drive: "My Computer\\C\\images\\disk.img"
    // becomes drive "C:" with '/' separators, and ConvertToConsolePath gives back the exact
    // original.
    const auto table = TableOf({"*|cdfv|My Computer|img,vhd|All drives"});
    const std::wstring stored = table->ConvertToFabricGatePath(L"My Computer\\C\\images\\disk.img");
    EXPECT_EQ(stored, L"C:/images/disk.img");
    EXPECT_EQ(ConsolePath::ConvertToConsolePath(stored), L"My Computer\\C\\images\\disk.img");
}

TEST(ConsolePath, ConvertsPathsUnderEveryKindOfEntry) {
    // The entry name matches without case, and '/' works as a separator. ".." inside a name
    // ("a..b.img") is no piece of its own, so it is allowed. A bare name, or a path whose first
    // piece names no entry, goes under the first entry's directory. A drive letter keeps its case
    // ("e:"), and "*\\F:\\" names a drive directly.
    const auto table = TableOf({"D:\\img|cd|Images|img", "*|cdfv|My Computer|img,vhd"});
    const struct {
        const wchar_t* console;
        const wchar_t* stored;
    } cases[] = {
        {L"Images\\disk.img", L"D:/img/disk.img"},
        {L"images/sub/disk.IMG", L"D:/img/sub/disk.IMG"},
        {L"Images\\a..b.img", L"D:/img/a..b.img"},
        {L"D:\\img\\disk.img", L"D:/img/disk.img"},       // already under the directory
        {L"disk.img", L"D:/img/disk.img"},                // a name with an allowed extension
        {L"Other\\disk.img", L"D:/img/Other/disk.img"},      // any such path stays inside
        {L"\\sub\\disk.img", L"D:/img/sub/disk.img"},
        {L"my computer/e/x/y.vhd", L"e:/x/y.vhd"},
        {L"*\\F:\\z.vhd", L"F:/z.vhd"},
        {L"C:\\images\\disk.vhd", L"C:/images/disk.vhd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table->ConvertToFabricGatePath(c.console), c.stored) << c.console;
    }
}

TEST(ConsolePath, RefusesPathsThatLeaveTheDirectoryOrBreakItsRules) {
    // The "*" entry allows only vhd here, so iso fails on both entries. A ".." piece is refused
    // even where it would stay inside (sub/../disk.img), and the entry name alone ("Images") is
    // refused too.
    const auto table = TableOf({"D:\\img|cd|Images|img", "*|c|My Computer|vhd"});
    const struct {
        const wchar_t* console;
        std::uint32_t code;
    } cases[] = {
        {L"Images\\..\\..\\x.img", kPathNotFound},
        {L"Images/sub/../disk.img", kPathNotFound},
        {L"My Computer\\C\\..\\Windows\\x.vhd", kPathNotFound},
        {L"Images\\disk.txt", kPathNotFound},             // extension not on the list
        {L"My Computer\\C\\images\\disk.iso", kPathNotFound},  // no entry allows iso
        {L"Images", kPathNotFound},
        {L"Elsewhere\\x.iso", kPathNotFound},
        {L"C:disk.vhd", kStatusNotFound},                 // real path without a backslash
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeOf([&] { table->ConvertToFabricGatePath(c.console); }), c.code) << c.console;
    }
    // A name of 260 'a's plus ".img" is refused with 3.
    const std::wstring tooLong = L"Images\\" + std::wstring(260, L'a') + L".img";
    EXPECT_EQ(CodeOf([&] { table->ConvertToFabricGatePath(tooLong); }), kPathNotFound);
}

// An image directory on this machine, as a host names it ("C:\\..." stands
// for "/..."), with files and links in it.
class ConsolePathOnDisk : public testing::Test {
protected:
    // Sets up imgs with ok.img and inside/x.img, plus a sibling IMGS that differs only in case.
    // same.img and sub are links that resolve inside imgs; link.img and out point into /etc.
    // dangling.img points at a file that does not exist, loop.img points at itself, and "linked"
    // is a link to the whole imgs directory. The table's one entry is imgs, named Images, allowing
    // img.
    void SetUp() override {
        fs::create_directories(m_Images / "inside");
        fs::create_directories(m_Scratch.File("IMGS"));
        std::ofstream(m_Images / "ok.img") << "image";
        std::ofstream(m_Images / "inside" / "x.img") << "image";
        std::ofstream(m_Scratch.File("IMGS/secret.img")) << "secret";
        fs::create_symlink(m_Images / "ok.img", m_Images / "same.img");
        fs::create_symlink(m_Images / "inside", m_Images / "sub");
        fs::create_symlink("/etc/passwd", m_Images / "link.img");
        fs::create_symlink("/etc", m_Images / "out");
        fs::create_symlink(m_Scratch.File("missing.img"), m_Images / "dangling.img");
        fs::create_symlink(m_Images / "loop.img", m_Images / "loop.img");
        fs::create_symlink(m_Images, m_Scratch.File("linked"));
        m_Table = TableOf({(Windows(m_Images) + "|cd|Images|img").c_str()});
    }

    // Spells a Linux path as a host gives it: "/s/imgs" becomes "C:\\s\\imgs". Entry directories
    // and real console paths are passed in this form.
    static std::string Windows(const fs::path& path) {
        std::string text = "C:" + path.string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
    // Gives the form ConvertToFabricGatePath returns for the same file: "/s/imgs/ok.img" becomes
    // "C:/s/imgs/ok.img", keeping '/'.
    static std::wstring Stored(const fs::path& path) { return L"C:" + path.wstring(); }

    tn_test::ScratchDir m_Scratch{"fg_consolepath-"};
    const fs::path m_Images = m_Scratch.File("imgs");
    std::unique_ptr<ConsolePath> m_Table;
};

// A path is judged by where it leads, not by how it is spelt: through a link
// out of the directory it is refused (the target would export that file).
TEST_F(ConsolePathOnDisk, APathThatLeadsOutOfTheDirectoryIsRefused) {
    // A file that does not exist yet is accepted, even inside a directory not made yet. A path
    // through a link that stays inside comes back spelt through the link (same.img, sub), not as
    // its target.
    const struct {
        const wchar_t* console;
        fs::path stored;  // empty: refused with 3
    } cases[] = {
        {L"Images\\ok.img", m_Images / "ok.img"},
        {L"Images\\same.img", m_Images / "same.img"},          // a link that stays inside
        {L"Images\\sub\\x.img", m_Images / "sub" / "x.img"},
        {L"Images\\new.img", m_Images / "new.img"},            // not made yet
        {L"Images\\newdir\\new.img", m_Images / "newdir" / "new.img"},
        {L"Images\\link.img", {}},
        {L"Images\\out\\passwd.img", {}},
        {L"Images\\dangling.img", {}},                          // cannot be judged
        {L"Images\\loop.img", {}},
    };
    for (const auto& c : cases) {
        if (c.stored.empty()) {
            EXPECT_EQ(CodeOf([&] { m_Table->ConvertToFabricGatePath(c.console); }), kPathNotFound) << c.console;
        } else {
            EXPECT_EQ(m_Table->ConvertToFabricGatePath(c.console), Stored(c.stored)) << c.console;
        }
    }
    // The directory may itself be a link: both are judged where they lead.
    const auto linked = TableOf({(Windows(m_Scratch.File("linked")) + "|cd|Linked|img").c_str()});
    EXPECT_EQ(linked->ConvertToFabricGatePath(L"Linked\\ok.img"), Stored(m_Scratch.File("linked/ok.img")));
    EXPECT_EQ(CodeOf([&] { linked->ConvertToFabricGatePath(L"Linked\\link.img"); }), kPathNotFound);
    // Removing a listed path opens nothing, so its spelling is enough.
    EXPECT_EQ(m_Table->ConvertToFabricGatePath(L"Images\\link.img", ConsolePath::Check::TextOnly),
              Stored(m_Images / "link.img"));
}

// "IMGS" is another directory than "imgs" on Linux; a drive letter names the
// same root in either case.
TEST_F(ConsolePathOnDisk, TheDirectoryIsMatchedWithCase) {
    // secret.img sits in IMGS, which differs from the entry's imgs only by case, so its real path
    // is refused.
    const std::wstring secret = compat::AnsiToWide(Windows(m_Scratch.File("IMGS/secret.img")));
    EXPECT_EQ(CodeOf([&] { m_Table->ConvertToFabricGatePath(secret); }), kPathNotFound);
    const std::wstring ok = compat::AnsiToWide(Windows(m_Images / "ok.img"));
    EXPECT_EQ(m_Table->ConvertToFabricGatePath(ok), Stored(m_Images / "ok.img"));
    // A lower-case drive letter "c:" is accepted and kept as spelt in the result.
    EXPECT_EQ(m_Table->ConvertToFabricGatePath(L"c" + ok.substr(1)), L"c" + Stored(m_Images / "ok.img").substr(1));
}

TEST(ConsolePath, BareNamesResolveAgainstTheFirstEntry) {
    // The trailing comma after img is what lets the extension-less "disk" through, and the result
    // lies under the first entry, D:\\img.
    EXPECT_EQ(TableOf({"D:\\img|c|Images|img,", "E:\\x|c|X|img,"})->ConvertToFabricGatePath(L"disk"),
              L"D:/img/disk");
    // Without that comma the same bare name is refused, and a table with no entries refuses it as
    // well.
    EXPECT_EQ(CodeOf([] { TableOf({"D:\\img|c|Images|img"})->ConvertToFabricGatePath(L"disk"); }),
              kPathNotFound);
    EXPECT_EQ(CodeOf([] { ConsolePath().ConvertToFabricGatePath(L"disk"); }), kPathNotFound);
}

TEST(ConsolePath, ConvertToConsolePathNeedsSlashes) {
    // Only the drive's ':' is dropped and each '/' becomes '\\'. A bare name, a backslash path and
    // an empty string all lack '/', so each raises the not-found status.
    EXPECT_EQ(ConsolePath::ConvertToConsolePath(L"D:/img/a.img"), L"My Computer\\D\\img\\a.img");
    for (const wchar_t* path : {L"disk.img", L"C:\\images\\disk.img", L""}) {
        EXPECT_EQ(CodeOf([&] { ConsolePath::ConvertToConsolePath(path); }), kStatusNotFound) << path;
    }
}

TEST(ConsolePath, InitTakesTheFirstImageDirItemOnly) {
    ConsolePath table;
    const KEL_PORT_PARAMETER items[] = {
        {nullptr, "x"}, {"imagedirs", "*|c|A|img"}, {"IMAGEDIR", "D:\\img|c|Images|img"}, {"imagedir", "bad"}};
    table.Init(items, 4);
    ASSERT_EQ(table.Count(), 1u);
    EXPECT_STREQ(table.Entry(0).directory, "D:\\img");
    // Neither call adds or raises: the first two items hold no imagedir, and a null list adds
    // nothing despite its count of 3.
    table.Init(items, 2);  // no "imagedir" among them
    table.Init(nullptr, 3);
    EXPECT_EQ(table.Count(), 1u);
}

TEST(ConsolePath, InitRefusesBadDescriptorsAndAFullTable) {
    ConsolePath table;
    // The ':' inside the entry name makes the descriptor invalid; a null value is refused the same
    // way.
    const KEL_PORT_PARAMETER bad[] = {{"imagedir", "D:\\img|c|Ima:ges|img"}};
    const KEL_PORT_PARAMETER missing[] = {{"imagedir", nullptr}};
    const KEL_PORT_PARAMETER good[] = {{"imagedir", "D:\\img|c|Images|img"}};
    try {
        table.Init(bad, 1);
        ADD_FAILURE() << "no exception";
    } catch (const BaseException& error) {
        EXPECT_EQ(error.Code(), kInvalidParameter);
        EXPECT_STREQ(error.Source(), "ConsolePath::Init");
        // The exception carries the source "ConsolePath::Init" and a line number, and both are
        // pinned here.
        EXPECT_EQ(error.Line(), 28);
    }
    EXPECT_EQ(CodeOf([&] { table.Init(missing, 1); }), kInvalidParameter);
    // Neither failed Init added an entry.
    EXPECT_EQ(table.Count(), 0u);
    // The same descriptor can be added 64 times, since duplicates are not refused. The 65th call
    // raises 87, and the count stays at kMaxDirectories.
    for (std::uint32_t i = 0; i < ConsolePath::kMaxDirectories; ++i) {
        table.Init(good, 1);
    }
    EXPECT_EQ(CodeOf([&] { table.Init(good, 1); }), kInvalidParameter);
    EXPECT_EQ(table.Count(), ConsolePath::kMaxDirectories);
}

}  // namespace
