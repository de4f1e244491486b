/*
 * Checks LocateSection and FindKeyLine against the line-scanning rules. The LocateSection cases
 * form a table, and each case's name is streamed into its failure message.
 */
#include "fabricgate/config/nvmf_cfg_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nvmf_cfg::FindKeyLine;
using nvmf_cfg::LocateSection;

TEST(LocateSection, FindsSectionsByTheirHeaderLines) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring section;
        std::wstring expected;
    };
    // In the bracket case the section ends at the '[' inside the value, so it closes with "  File
    // C:/" and no LF. In the last case no later line ends the section, so the unterminated line
    // stays in it.
    const Case cases[] = {
        {"runs to the next bracket line", L"x\r\n[Init]\r\n  Status 1\r\n[Global]\r\n", L"Init",
         L"[Init]\r\n  Status 1\r\n"},
        {"a header with a comment is no header", L"[Init] # main\n  Status 1\n[Init2]\n a\n",
         L"Init", L"[Init2]\n a\n"},
        {"the name is a substring", L"[Subsystem1]\n  NQN a\n", L"Subsystem",
         L"[Subsystem1]\n  NQN a\n"},
        {"the name is case-sensitive", L"[init]\n", L"Init", L""},
        {"a last line without LF is invisible", L"[Global]\n[Init]", L"Init", L""},
        {"the last section ends at its first comment", L"[Subsystem]\n  NQN a\n# trailer\n  SN 5\n",
         L"Subsystem", L"[Subsystem]\n  NQN a\n"},
        {"comments between sections belong to the first",
         L"[Malloc]\n  N 1\n# Image block\n[Image]\n", L"Malloc",
         L"[Malloc]\n  N 1\n# Image block\n"},
        {"a bracket inside a value line ends the section", L"[Image]\n  File C:/[x].img\n",
         L"Image", L"[Image]\n  File C:/"},
        {"text after the last LF is cut off", L"[Init]\n  Status 1", L"Init",
         L"[Init]\n  Status 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocateSection(c.text, c.section), c.expected) << c.name;
    }
}

TEST(FindKeyLine, TakesTheFirstLineWithoutCommentThatHoldsTheKey) {
    // The first two Status lines hold '#' and are skipped, and "  Status 3" has no LF. So "
    // Status 2\r\n" is found, with its key at index 2 after the two blanks.
    const std::wstring section =
        L"[Init]\r\n  # Status 9\r\n  Status 1 # x\r\n  Status 2\r\n  Status 3";
    const auto found = FindKeyLine(section, L"Status");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->line, L"  Status 2\r\n");
    EXPECT_EQ(found->keyPos, 2u);
    EXPECT_EQ(found->AfterKey(L"Status"), L" 2\r\n");
    EXPECT_FALSE(FindKeyLine(L"[Init]\n  Status 3", L"Status"));  // no LF: not a line
}

}  // namespace
