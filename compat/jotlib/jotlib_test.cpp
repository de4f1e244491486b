#include "compat/jotlib/jotlib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/thread_state.h"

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

// A hook that holds its caller until released.
struct BlockingHook {
    std::latch entered{1};
    std::latch release{1};
    std::atomic<int> calls{0};
    static void Call(void* context, std::int32_t, std::uint32_t, const char*) {
        auto* self = static_cast<BlockingHook*>(context);
        self->entered.count_down();
        self->release.wait();
        ++self->calls;  // the hook's context is still alive here
    }
};

TEST(Jotlib, ReplacingTheHookWaitsForCallsStillInsideTheOldOne) {
    auto hook = std::make_unique<BlockingHook>();
    qmJotlib_SetCaptureHook(&BlockingHook::Call, hook.get());
    std::thread logger([] { qmJotlib_LogMsg(3, 0, "%s", "in flight"); });
    hook->entered.wait();
    std::atomic<bool> replaced{false};
    bool removerWaits = false;
    std::thread remover = StartBlocking(
        [&replaced] {
            qmJotlib_SetCaptureHook(nullptr, nullptr);
            replaced = true;
        },
        &removerWaits);
    // The owner frees the context once the hook is replaced: that must not
    // happen while a message is still being handed to it.
    EXPECT_TRUE(removerWaits);
    EXPECT_FALSE(replaced.load());
    hook->release.count_down();
    remover.join();
    logger.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(hook->calls.load(), 1);
    // New messages no longer reach the old hook.
    qmJotlib_LogMsg(3, 0, "%s", "after");
    EXPECT_EQ(hook->calls.load(), 1);
}

// Logs from its destructor, which runs after the library's own statics when
// it was made before the library's first message.
struct ExitLogger {
    ~ExitLogger() { qmJotlib_LogMsg(1, 0, "%s", "logged at exit"); }
};

TEST(JotlibDeathTest, MessagesDuringStaticDestructionStillReachTheLogFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the library not yet used
    // The child runs this body again: it takes the path from the parent.
    const std::string own = ::testing::TempDir() + "jotlib_exit_" + std::to_string(::getpid()) + ".log";
    ::setenv("JOTLIB_EXIT_TEST_PATH", own.c_str(), 0);
    const std::string path = std::getenv("JOTLIB_EXIT_TEST_PATH");
    EXPECT_EXIT(
        {
            ::unlink(path.c_str());
            ::setenv("JOTLIB_LOG_FILE", path.c_str(), 1);
            static ExitLogger logger;
            qmJotlib_LogMsg(1, 0, "%s", "first");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    ::unlink(path.c_str());
    EXPECT_NE(text.str().find("first"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("logged at exit"), std::string::npos) << text.str();
}

}  // namespace
