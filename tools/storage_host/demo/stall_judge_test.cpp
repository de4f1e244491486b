// The demo's watchdog: a step is stuck only when neither the engine's
// progress reports nor its files and log moved for the whole limit. A step
// that writes for minutes without a report is working.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stall_judge.h"
#include "storage_host.h"

namespace {

using StorageHost::FileActivity;
using StorageHost::StallJudge;
using std::chrono::seconds;

constexpr seconds kLimit{10};
constexpr int kLooks = 60;  // one a second, as the watchdog looks

// What the watchdog sees at second `t` of a step: whether the engine reported
// progress since the last look, and the activity figure of its files.
struct Second {
    bool Report = false;
    std::uint64_t Activity = 0;
};

struct StallCase {
    const char* Name;
    std::function<Second(int)> At;
    std::optional<int> StuckAt;  // the look that names the step stuck; none: never
};

TEST(StallJudge, AStepIsStuckOnlyALimitAfterItsLastSignOfWork) {
    const std::vector<StallCase> cases = {
        {"no activity at all", [](int) { return Second{false, 7}; }, 11},
        {"progress reports", [](int t) { return Second{t % 5 == 0, 7}; }, std::nullopt},
        {"only the files or the log growing", [](int t) { return Second{false, std::uint64_t(t)}; }, std::nullopt},
        {"the files growing now and then", [](int t) { return Second{false, std::uint64_t(t / 9)}; }, std::nullopt},
        {"activity that stops", [](int t) { return Second{false, std::uint64_t(t < 20 ? t : 20)}; }, 31},
        {"reports that stop", [](int t) { return Second{t <= 15, 7}; }, 26},
        {"reports, then file activity, then nothing",
         [](int t) { return Second{t <= 15, std::uint64_t(t <= 15 ? 0 : t < 30 ? t : 30)}; }, 41},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const StallJudge::Clock::time_point start{};  // a clock of the test's own: no waiting
        StallJudge judge(kLimit);
        judge.Step("shutting the engine down", start);
        std::optional<int> stuckAt;
        for (int t = 1; t <= kLooks; ++t) {
            const Second second = c.At(t);
            const StallJudge::Clock::time_point now = start + seconds(t);
            if (second.Report) {
                judge.Beat(now);
            }
            const std::optional<std::string> stuck = judge.Look(second.Activity, now);
            if (stuck) {
                ASSERT_FALSE(stuckAt) << "named stuck twice, at " << *stuckAt << " s and " << t << " s";
                EXPECT_EQ("shutting the engine down", *stuck);
                stuckAt = t;
            }
        }
        EXPECT_EQ(c.StuckAt, stuckAt);
    }
}

// A new step counts afresh; with no step there is nothing to call stuck.
TEST(StallJudge, ANewStepCountsAfreshAndNoStepIsNeverNamed) {
    const StallJudge::Clock::time_point start{};
    StallJudge judge(kLimit);
    EXPECT_FALSE(judge.Look(1, start + seconds(100)));
    judge.Step("first", start + seconds(100));
    EXPECT_FALSE(judge.Look(1, start + seconds(109)));
    judge.Step("second", start + seconds(109));
    EXPECT_FALSE(judge.Look(1, start + seconds(115)));
    EXPECT_EQ(std::optional<std::string>("second"), judge.Look(1, start + seconds(120)));
    judge.Step({}, start + seconds(120));
    EXPECT_FALSE(judge.Look(1, start + seconds(500)));
}

// The figure the watchdog compares: writing any of the device's files, its
// map files or the engine's log (which may live elsewhere) moves it.
class FileActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = StorageHost::TemporaryPath("stall-judge-XXXXXX");
        ASSERT_NE(nullptr, ::mkdtemp(m_Root.data()));
        std::filesystem::create_directories(Device());
        std::filesystem::create_directories(Maps());
        Append(Device() + "/dev.tnsp", "s");
        Append(Maps() + "/dev.tnmap", "m");
        Append(Log(), "l");
    }
    void TearDown() override { std::filesystem::remove_all(m_Root); }

public:  // the cases' lambdas write the files
    std::string Device() const { return m_Root + "/device"; }
    std::string Maps() const { return m_Root + "/maps"; }
    std::string Log() const { return m_Root + "/engine.log"; }
    std::uint64_t Figure() const { return FileActivity({Device(), Maps()}, {Log()}); }

    static void Append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::app | std::ios::binary) << text;
    }

private:
    std::string m_Root;
};

TEST_F(FileActivityTest, WritingAnyWatchedFileMovesTheFigure) {
    struct Case {
        const char* Name;
        std::function<void(FileActivityTest&)> Touch;
    };
    const std::vector<Case> cases = {
        {"a device file grows", [](FileActivityTest& f) { Append(f.Device() + "/dev.tnsp", "more"); }},
        {"a new device file", [](FileActivityTest& f) { Append(f.Device() + "/dev.tnhash", "dump"); }},
        {"a map file grows", [](FileActivityTest& f) { Append(f.Maps() + "/dev.tnmap", "more"); }},
        {"the engine log grows", [](FileActivityTest& f) { Append(f.Log(), "a line\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::uint64_t before = Figure();
        EXPECT_EQ(before, Figure()) << "the figure moved with nothing written";
        c.Touch(*this);
        EXPECT_NE(before, Figure());
    }
}

}  // namespace
