#include "compat/jotlib/jotlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
    std::int32_t level;
    std::uint32_t category;
    std::string text;
};

void Capture(void* context, std::int32_t level, std::uint32_t category, const char* text) {
    static_cast<std::vector<Captured>*>(context)->push_back({level, category, text});
}

TEST(Jotlib, HookReceivesFormattedMessagesWithLevelAndCategory) {
    std::vector<Captured> lines;
    qmJotlib_SetCaptureHook(&Capture, &lines);
    qmJotlib_LogMsg(-1, 0, "%s", "Tn: *** failure\r\n");
    qmJotlib_LogMsg(3, 26, "%s: %d", "qm_common::Qm_CompletionPort::Open", 7);
    {
        LogEnterLeave scope("qm_common::Qm_CompletionPort::Close", 3);
    }
    qmJotlib_SetCaptureHook(nullptr, nullptr);

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].category, 0u);
    EXPECT_EQ(lines[0].text, "Tn: *** failure\r\n");
    EXPECT_EQ(lines[1].category, 26u);
    EXPECT_EQ(lines[1].text, "qm_common::Qm_CompletionPort::Open: 7");
    EXPECT_EQ(lines[2].text, " >>> qm_common::Qm_CompletionPort::Close");
    EXPECT_EQ(lines[3].text, " <<< qm_common::Qm_CompletionPort::Close");
    EXPECT_EQ(lines[3].level, 3);
    EXPECT_EQ(lines[3].category, 1u);
}

}  // namespace
