#include "compat/testing/file_size_limit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/errno_map.h"
#include "compat/win32/win32_errors.h"

namespace {

using tn_test::FileSizeLimit;

constexpr rlim_t kLimit = 8192;

rlimit CurrentLimit() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    return limit;
}

struct sigaction CurrentAction() {
    struct sigaction action {};
    EXPECT_EQ(::sigaction(SIGXFSZ, nullptr, &action), 0);
    return action;
}

volatile sig_atomic_t g_Raised = 0;
void CountSignal(int) { g_Raised = g_Raised + 1; }

// A file in a scratch directory, open for reading and writing.
class FileSizeLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Fd = ::open(m_Dir.File("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(m_Fd, 0);
    }
    void TearDown() override { ::close(m_Fd); }

    // pwrite of `size` bytes at `offset`: the count written, or the Win32
    // code of the failure.
    struct Written {
        ssize_t count;
        DWORD error;
    };
    Written Write(std::size_t size, off_t offset) const {
        const std::vector<char> bytes(size, 'x');
        errno = 0;
        const ssize_t count = ::pwrite(m_Fd, bytes.data(), size, offset);
        return {count, count < 0 ? compat::LastWin32Error() : ERROR_SUCCESS};
    }
    off_t Size() const {
        struct stat info {};
        EXPECT_EQ(::fstat(m_Fd, &info), 0);
        return info.st_size;
    }

    tn_test::ScratchDir m_Dir{"tn-fsize-"};
    int m_Fd = -1;
};

TEST_F(FileSizeLimitTest, GrowthPastTheLimitFailsAsDiskFullAndTheProcessLives) {
    {
        const FileSizeLimit limit(kLimit);
        EXPECT_EQ(Write(4096, 0).count, 4096);
        const Written crossing = Write(4096, kLimit - 1024);  // cut at the limit
        EXPECT_EQ(crossing.count, 1024);
        const Written past = Write(1, kLimit);
        EXPECT_EQ(past.count, -1);
        EXPECT_EQ(past.error, static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_EQ(::ftruncate(m_Fd, kLimit + 1), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(Size(), static_cast<off_t>(kLimit));
        // Rewriting what lies below the limit still works.
        EXPECT_EQ(Write(4096, 0).count, 4096);
    }
    EXPECT_EQ(Write(1, kLimit).count, 1);
    EXPECT_EQ(Size(), static_cast<off_t>(kLimit + 1));
}

TEST_F(FileSizeLimitTest, PutsBackTheLimitAndTheSignalActionItFound) {
    struct sigaction counting {};
    counting.sa_handler = CountSignal;
    counting.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&counting.sa_mask);
    sigaddset(&counting.sa_mask, SIGUSR1);
    struct sigaction original {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &counting, &original), 0);
    g_Raised = 0;
    const rlimit before = CurrentLimit();
    {
        const FileSizeLimit outer(2 * kLimit);
        {
            const FileSizeLimit inner(kLimit);
            EXPECT_EQ(CurrentLimit().rlim_cur, kLimit);
            EXPECT_EQ(CurrentLimit().rlim_max, before.rlim_max);
            EXPECT_EQ(CurrentAction().sa_handler, SIG_IGN);
            EXPECT_EQ(Write(1, kLimit).error, static_cast<DWORD>(ERROR_DISK_FULL));
        }
        // The outer limit is back, and the signal still ignored under it.
        EXPECT_EQ(CurrentLimit().rlim_cur, 2 * kLimit);
        EXPECT_EQ(CurrentAction().sa_handler, SIG_IGN);
        EXPECT_EQ(Write(1, kLimit).count, 1);
        EXPECT_EQ(Write(1, 2 * kLimit).error, static_cast<DWORD>(ERROR_DISK_FULL));
    }
    EXPECT_EQ(g_Raised, 0) << "SIGXFSZ reached the handler while ignored";
    EXPECT_EQ(CurrentLimit().rlim_cur, before.rlim_cur);
    EXPECT_EQ(CurrentLimit().rlim_max, before.rlim_max);
    const struct sigaction after = CurrentAction();
    EXPECT_EQ(after.sa_handler, &CountSignal);
    // All of the action, not just the handler (signal() would drop these).
    EXPECT_EQ(after.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART | SA_NODEFER);
    EXPECT_TRUE(sigismember(&after.sa_mask, SIGUSR1));
    ASSERT_EQ(::sigaction(SIGXFSZ, &original, nullptr), 0);
}

// A limit above the hard one cannot be set: the test that asked for it must
// not run believing the disk fills, and nothing may stay changed. Lowering
// the hard limit cannot be undone, so this runs in a child process.
TEST(FileSizeLimitDeathTest, RefusesALimitAboveTheHardOneAndChangesNothing) {
    const auto child = []() -> int {
        const rlimit hard{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &hard) != 0) {
            return 10;
        }
        struct sigaction before {};
        ::sigaction(SIGXFSZ, nullptr, &before);
        try {
            const FileSizeLimit limit(2 * kLimit);
            return 11;
        } catch (const std::runtime_error&) {
        }
        rlimit now{};
        ::getrlimit(RLIMIT_FSIZE, &now);
        if (now.rlim_cur != kLimit) {
            return 12;
        }
        struct sigaction after {};
        ::sigaction(SIGXFSZ, nullptr, &after);
        return after.sa_handler == before.sa_handler ? 0 : 13;
    };
    EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
