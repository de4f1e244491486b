/*
 * Checks the message layout, the system texts for HRESULT and Win32 codes, the internet code range
 * served through an installed lookup, assignment from a subclass, and NtStatusToText's mapping and
 * its failure return.
 */
#include "fabricgate/config/base_exception.h"

#include <gtest/gtest.h>

#include <string>

#include "compat/win32/messages.h"
#include "fabricgate/config/hresult_exception.h"

namespace {

TEST(BaseException, MessageHasCodeAndSourceLinesOnly) {
    const BaseException error(3, "FabricGateMgr::InitTarget", 94);
    // There is no Text line because the base GetText is empty, and no Info line because info was
    // omitted.
    EXPECT_STREQ(error.what(), "Code:\t0x00000003\nSource:\tFabricGateMgr::InitTarget@94\n");
    EXPECT_STREQ(error.GetText(), "");
}

TEST(BaseException, HresultCodeIsEightLowerCaseDigitsAndInfoIsTheLastLine) {
    // A null source prints as nothing before the @, and the code prints as lower-case hex.
    const BaseException error(0x8007000Eu, nullptr, 7, "C:/dir/nvmf.conf");
    EXPECT_STREQ(error.what(), "Code:\t0x8007000e\nSource:\t@7\nInfo:\tC:/dir/nvmf.conf\n");
    EXPECT_EQ(error.Code(), 0x8007000Eu);
}

TEST(HresultException, TextComesFromTheSystemWithExactlyOneFullStop) {
    const HresultException error(2, "NvmfCfgFileMgr::Open", 27);
    EXPECT_STREQ(error.GetText(), "The system cannot find the file specified.");
    EXPECT_STREQ(error.what(),
                 "Code:\t0x00000002\n"
                 "Text:\tThe system cannot find the file specified.\n"
                 "Source:\tNvmfCfgFileMgr::Open@27\n");
    // The COM table stores this one without a full stop; one is added.
    EXPECT_STREQ(HresultException(0x80004005u, "s", 1).GetText(), "Unspecified error.");
    EXPECT_STREQ(HresultException(0x80070002u, "s", 1).GetText(),
                 "The system cannot find the file specified.");
}

TEST(HresultException, CodesWithoutSystemTextAreUnknownErrors) {
    // Codes the system has no text for fall back to a fixed form that shows the code as eight hex
    // digits.
    EXPECT_STREQ(HresultException(0x40000000u, "s", 1).GetText(), "Unknown error 0x40000000.");
    EXPECT_STREQ(HresultException(0xC0000225u, "s", 1).GetText(), "Unknown error 0xc0000225.");
}

// Installed as the internet message module. It answers every code with a text ending in CR, LF and
// full stops, except 12001, whose text is too long.
std::optional<std::string> InternetModule(DWORD code) {
    if (code == 12001) {
        return std::string(600, 'x');  // longer than the 512-character buffer
    }
    return "Internet text " + std::to_string(code) + ".\r\n.\n\r";
}

class InternetModuleLoaded : public ::testing::Test {
protected:
    // Installed for each test and removed in TearDown, so other tests see no internet module.
    void SetUp() override { compat::SetInternetMessageModule(InternetModule); }
    void TearDown() override { compat::SetInternetMessageModule(nullptr); }
};

TEST_F(InternetModuleLoaded, IsAskedOnlyFor12000To12200) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // Both ends of the 12000 to 12200 range reach the lookup, the neighbours just outside it do
    // not, and a text that is too long counts as no text.
    const Case cases[] = {
        {11999, "Unknown error 0x00002edf."},
        {12000, "Internet text 12000."},  // trailing CR, LF and full stops all go
        {12200, "Internet text 12200."},
        {12201, "Unknown error 0x00002fa9."},
        {12001, "Unknown error 0x00002ee1."},  // does not fit the message buffer
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(HresultException(c.code, "s", 1).GetText(), c.text) << c.code;
    }
}

TEST(HresultException, InternetCodesAreUnknownWhileTheModuleIsNotLoaded) {
    EXPECT_STREQ(HresultException(12002, "s", 1).GetText(), "Unknown error 0x00002ee2.");
}

TEST(BaseException, AssignmentKeepsTheSubclassTexts) {
    const HresultException source(5, "WinService::Open", 33, "QuillmarNVMeoF");
    BaseException target(0, "", 0);
    target = source;
    // The messages match because assignment copies the finished text. Rebuilding it with the base
    // GetText would drop the Text line.
    EXPECT_STREQ(target.what(), source.what());
    EXPECT_STREQ(target.GetText(), "Access is denied.");
    EXPECT_EQ(target.Code(), 5u);
    EXPECT_STREQ(target.Source(), "WinService::Open");
    EXPECT_EQ(target.Line(), 33);
    EXPECT_EQ(target.Info(), "QuillmarNVMeoF");

    const BaseException copy(target);  // the copy keeps the finished message too
    EXPECT_STREQ(copy.what(), source.what());
    const BaseException& same = target;  // an alias, so compilers see no self-assignment
    target = same;  // self-assignment keeps everything
    EXPECT_STREQ(target.what(), source.what());
}

TEST(NtStatusToText, GivesTheMappedWin32TextWithoutLineBreaks) {
    std::string text = "unchanged";
    // The status is mapped to a Win32 code before the text is looked up, so both an NTSTATUS and
    // an HRESULT yield a Win32 message.
    EXPECT_EQ(NtStatusToText(0xC0000225u, text), 0u);
    EXPECT_EQ(text, "Element not found.");
    EXPECT_EQ(NtStatusToText(0x80070005u, text), 0u);
    EXPECT_EQ(text, "Access is denied.");
    EXPECT_EQ(NtStatusToText(0x40000000u, text), 0u);
    EXPECT_EQ(text, "Cannot create a file when that file already exists.");
    // Unmapped statuses get the system's "no message" text, as on Windows.
    EXPECT_EQ(NtStatusToText(0xC0000001u, text), 0u);
    EXPECT_EQ(text.rfind("The system cannot find message text", 0), 0u);

    text = "unchanged";
    // On failure the function returns the last error and leaves the string as it was.
    EXPECT_EQ(NtStatusToText(0x8007FFFFu, text), 317u);  // Win32 65535 has no text
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
