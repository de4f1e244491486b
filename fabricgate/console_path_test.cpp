#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fabricgate/config/base_exception.h"
#include "fabricgate/console_path.h"

namespace {

constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kInvalidParameter = 87;

// A table of its own per test, filled through Init as KelPort_InitEx does.
std::unique_ptr<ConsolePath> TableOf(std::initializer_list<const char*> descriptors) {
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
    try {
        call();
    } catch (const BaseException& error) {
        return error.Code();
    }
    return 0;
}

TEST(ConsolePath, ConvertsTheConsolePathOfAFileAndBack) {
    const auto table = TableOf({"*|cdfv|My Computer|img,vhd|All drives"});
    const std::wstring stored = table->ConvertToFabricGatePath(L"My Computer\\C\\images\\disk.img");
    EXPECT_EQ(stored, L"C:/images/disk.img");
    EXPECT_EQ(ConsolePath::ConvertToConsolePath(stored), L"My Computer\\C\\images\\disk.img");
}

TEST(ConsolePath, ConvertsPathsUnderEveryKindOfEntry) {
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
    const std::wstring tooLong = L"Images\\" + std::wstring(260, L'a') + L".img";
    EXPECT_EQ(CodeOf([&] { table->ConvertToFabricGatePath(tooLong); }), kPathNotFound);
}

TEST(ConsolePath, BareNamesResolveAgainstTheFirstEntry) {
    EXPECT_EQ(TableOf({"D:\\img|c|Images|img,", "E:\\x|c|X|img,"})->ConvertToFabricGatePath(L"disk"),
              L"D:/img/disk");
    EXPECT_EQ(CodeOf([] { TableOf({"D:\\img|c|Images|img"})->ConvertToFabricGatePath(L"disk"); }),
              kPathNotFound);
    EXPECT_EQ(CodeOf([] { ConsolePath().ConvertToFabricGatePath(L"disk"); }), kPathNotFound);
}

TEST(ConsolePath, ConvertToConsolePathNeedsSlashes) {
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
    table.Init(items, 2);  // no "imagedir" among them
    table.Init(nullptr, 3);
    EXPECT_EQ(table.Count(), 1u);
}

TEST(ConsolePath, InitRefusesBadDescriptorsAndAFullTable) {
    ConsolePath table;
    const KEL_PORT_PARAMETER bad[] = {{"imagedir", "D:\\img|c|Ima:ges|img"}};
    const KEL_PORT_PARAMETER missing[] = {{"imagedir", nullptr}};
    const KEL_PORT_PARAMETER good[] = {{"imagedir", "D:\\img|c|Images|img"}};
    try {
        table.Init(bad, 1);
        ADD_FAILURE() << "no exception";
    } catch (const BaseException& error) {
        EXPECT_EQ(error.Code(), kInvalidParameter);
        EXPECT_STREQ(error.Source(), "ConsolePath::Init");
        EXPECT_EQ(error.Line(), 28);
    }
    EXPECT_EQ(CodeOf([&] { table.Init(missing, 1); }), kInvalidParameter);
    EXPECT_EQ(table.Count(), 0u);
    for (std::uint32_t i = 0; i < ConsolePath::kMaxDirectories; ++i) {
        table.Init(good, 1);
    }
    EXPECT_EQ(CodeOf([&] { table.Init(good, 1); }), kInvalidParameter);
    EXPECT_EQ(table.Count(), ConsolePath::kMaxDirectories);
}

}  // namespace
