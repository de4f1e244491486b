// Close of an overlapped file: once it returns, the descriptor and its lock
// are gone, whatever requests of the file were in flight, so the file opens
// again exclusively at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/async_test_support.h"
#include "engine/platform/file_async.h"
#include "engine/platform/file_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixFileAsync;
using qm_common::QmPortBackend;

constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;
constexpr std::uint32_t kUnbuffered = TN_FILE_FLAG_NORMAL | TN_FILE_FLAG_NO_BUFFERING | TN_FILE_FLAG_WRITE_THROUGH;
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kBlocks = 16;
constexpr int kRounds = 100;

// A request whose routine is held: it is still running when the issuer,
// having seen it start, closes the file and opens it again; the test then
// lets it go and waits until it has left.
struct SlowRoutine {
    Latch started;
    Latch released;
    Latch left;
    static void Callback(std::uint32_t, void* context, std::uint32_t) {
        auto* self = static_cast<SlowRoutine*>(context);
        self->started.Arrive();
        self->released.WaitFor(1);
        self->left.Arrive();
    }
};

// How the requests of a round are issued before Close.
enum class Issue { WaitedRead, RoutineStillRunning, ManyInFlight };

struct CloseCase {
    const char* name;
    Issue issue;
};

const CloseCase kCloseCases[] = {
    {"WaitedRead", Issue::WaitedRead},
    {"RoutineStillRunning", Issue::RoutineStillRunning},
    {"ManyInFlight", Issue::ManyInFlight},
};

class AsyncCloseTest : public ::testing::TestWithParam<QmPortBackend> {
protected:
    void SetUp() override {
        if (GetParam() == QmPortBackend::IoUring && !UringAvailable()) {
            GTEST_SKIP() << "io_uring is refused here";
        }
        m_Scope = std::make_unique<PortScope>(OptionsFor(GetParam()));
        WriteFileBytes(Path("keeper"), Pattern(kBlock, 1));
        WriteFileBytes(Path("file"), Pattern(kBlocks * kBlock, 2));
    }
    void TearDown() override { m_Scope.reset(); }

    std::string Path(const std::string& name) const { return m_Dir.File(name); }

    // Issues one round's requests on `file` (open exclusively).
    static void IssueRound(CTarnixFileAsync& file, Issue issue, std::vector<std::uint8_t>& buffer,
                           Latch& completions, SlowRoutine& slow) {
        switch (issue) {
            case Issue::WaitedRead: {
                std::uint32_t done = 0;
                ASSERT_EQ(file.SeekRead(0, buffer.data(), kBlock, &done, nullptr, nullptr), ERROR_SUCCESS);
                ASSERT_EQ(done, kBlock);
                break;
            }
            case Issue::RoutineStillRunning:
                ASSERT_EQ(file.SeekRead(0, buffer.data(), kBlock, nullptr, &SlowRoutine::Callback, &slow),
                          ERROR_IO_PENDING);
                ASSERT_TRUE(slow.started.WaitFor(1));
                break;
            case Issue::ManyInFlight:
                for (std::uint32_t i = 0; i < kBlocks; ++i) {
                    ASSERT_EQ(file.SeekRead(std::uint64_t{i} * kBlock, buffer.data() + i * kBlock, kBlock, nullptr,
                                            &Arrive, &completions),
                              ERROR_IO_PENDING);
                }
                break;
        }
    }

    static void Arrive(std::uint32_t, void* context, std::uint32_t) { static_cast<Latch*>(context)->Arrive(); }

    tn_test::ScratchDir m_Dir{"tn_files_", TestFileSystems()[0].Base};
    std::unique_ptr<PortScope> m_Scope;
};

INSTANTIATE_TEST_SUITE_P(Backends, AsyncCloseTest,
                         ::testing::Values(QmPortBackend::ThreadPool, QmPortBackend::IoUring),
                         [](const ::testing::TestParamInfo<QmPortBackend>& info) { return BackendName(info.param); });

TEST_P(AsyncCloseTest, AClosedFileReopensExclusivelyAtOnce) {
    // Another file keeps the port open, so that Close does not drain it.
    CTarnixFileAsync keeper;
    ASSERT_EQ(keeper.Create(Path("keeper").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kUnbuffered),
              ERROR_SUCCESS);
    for (const CloseCase& test : kCloseCases) {
        SCOPED_TRACE(test.name);
        std::vector<std::vector<std::uint8_t>> buffers(kRounds, std::vector<std::uint8_t>(kBlocks * kBlock));
        std::vector<SlowRoutine> slow(kRounds);
        Latch completions;
        CTarnixFileAsync file;
        ASSERT_EQ(file.Create(Path("file").c_str(), true, kReadWrite, 0, kUnbuffered), ERROR_SUCCESS);
        int rounds = 0;
        while (rounds < kRounds && !HasFatalFailure()) {
            SCOPED_TRACE("round " + std::to_string(rounds));
            IssueRound(file, test.issue, buffers[rounds], completions, slow[rounds]);
            ++rounds;
            EXPECT_EQ(file.Close(), ERROR_SUCCESS);
            const DWORD reopened = file.Create(Path("file").c_str(), true, kReadWrite, 0, kUnbuffered);
            EXPECT_EQ(reopened, ERROR_SUCCESS);
            slow[rounds - 1].released.Arrive();
            if (reopened != ERROR_SUCCESS) {
                break;
            }
        }
        EXPECT_EQ(file.Close(), ERROR_SUCCESS);
        // Every request still completes, once (and before its buffer goes).
        if (test.issue == Issue::ManyInFlight) {
            EXPECT_TRUE(completions.WaitFor(std::uint64_t(rounds) * kBlocks));
        }
        const std::uint64_t slowCalls = test.issue == Issue::RoutineStillRunning ? 1 : 0;
        for (int round = 0; round < rounds; ++round) {
            EXPECT_EQ(slow[round].started.Count(), slowCalls) << "round " << round;
            if (slowCalls != 0) {
                EXPECT_TRUE(slow[round].left.WaitFor(1)) << "round " << round;  // before the routine's record goes
            }
        }
    }
    EXPECT_EQ(keeper.Close(), ERROR_SUCCESS);
}

// A routine may close its own file and open it again at once, though the
// kernel may still hold the file for the routine's own request.
TEST_P(AsyncCloseTest, ARoutineMayCloseItsFileAndReopenIt) {
    CTarnixFileAsync keeper;  // closing the port's last file from a routine is not allowed
    ASSERT_EQ(keeper.Create(Path("keeper").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kUnbuffered),
              ERROR_SUCCESS);
    struct Reopen {
        CTarnixFileAsync file;
        std::string path;
        std::atomic<DWORD> closed{ERROR_GEN_FAILURE};
        std::atomic<DWORD> reopened{ERROR_GEN_FAILURE};
        Latch done;
        static void Callback(std::uint32_t, void* context, std::uint32_t) {
            auto* self = static_cast<Reopen*>(context);
            self->closed = self->file.Close();
            self->reopened = self->file.Create(self->path.c_str(), true, kReadWrite, 0, kUnbuffered);
            self->done.Arrive();
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Reopen reopen;
        reopen.path = Path("file");
        ASSERT_EQ(reopen.file.Create(reopen.path.c_str(), true, kReadWrite, 0, kUnbuffered), ERROR_SUCCESS);
        std::vector<std::uint8_t> buffer(kBlock);
        ASSERT_EQ(reopen.file.SeekRead(0, buffer.data(), kBlock, nullptr, &Reopen::Callback, &reopen),
                  ERROR_IO_PENDING);
        ASSERT_TRUE(reopen.done.WaitFor(1));
        EXPECT_EQ(reopen.closed.load(), ERROR_SUCCESS);
        EXPECT_EQ(reopen.reopened.load(), ERROR_SUCCESS);
        EXPECT_EQ(reopen.file.Close(), ERROR_SUCCESS);
    }
    EXPECT_EQ(keeper.Close(), ERROR_SUCCESS);
}

// A routine that issues a request and then closes the file: the close must
// not wait for the routine's batch to end before the request starts.
TEST_P(AsyncCloseTest, ARoutineMayIssueARequestAndCloseTheFile) {
    CTarnixFileAsync keeper;
    ASSERT_EQ(keeper.Create(Path("keeper").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kUnbuffered),
              ERROR_SUCCESS);
    struct IssueThenClose {
        CTarnixFileAsync file;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBlock);
        std::atomic<DWORD> issued{ERROR_GEN_FAILURE};
        std::atomic<DWORD> closed{ERROR_GEN_FAILURE};
        Latch done;
        Latch last;
        static void Callback(std::uint32_t, void* context, std::uint32_t) {
            auto* self = static_cast<IssueThenClose*>(context);
            self->issued = self->file.SeekRead(0, self->buffer.data(), kBlock, nullptr, &Arrive, &self->last);
            self->closed = self->file.Close();
            self->done.Arrive();
        }
    } routine;
    ASSERT_EQ(routine.file.Create(Path("file").c_str(), true, kReadWrite, 0, kUnbuffered), ERROR_SUCCESS);
    std::vector<std::uint8_t> first(kBlock);
    ASSERT_EQ(routine.file.SeekRead(0, first.data(), kBlock, nullptr, &IssueThenClose::Callback, &routine),
              ERROR_IO_PENDING);
    ASSERT_TRUE(routine.done.WaitFor(1));
    EXPECT_EQ(routine.issued.load(), ERROR_IO_PENDING);
    EXPECT_EQ(routine.closed.load(), ERROR_SUCCESS);
    EXPECT_TRUE(routine.last.WaitFor(1));
    EXPECT_EQ(routine.last.Count(), 1u);
    EXPECT_EQ(keeper.Close(), ERROR_SUCCESS);
}

// Close waits for the file's transfers, never for the workers: here both
// are held in routines that wait for a lock the closing thread holds.
TEST_P(AsyncCloseTest, CloseReturnsWhileTheWorkersWaitForTheCloser) {
    CTarnixFileAsync keeper;
    ASSERT_EQ(keeper.Create(Path("keeper").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kUnbuffered),
              ERROR_SUCCESS);
    struct HeldUp {
        std::mutex closerLock;
        Latch entered;
        static void Callback(std::uint32_t, void* context, std::uint32_t) {
            auto* self = static_cast<HeldUp*>(context);
            self->entered.Arrive();
            std::lock_guard wait(self->closerLock);
        }
    } heldUp;
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("file").c_str(), true, kReadWrite, 0, kUnbuffered), ERROR_SUCCESS);
    std::vector<std::uint8_t> buffer(kBlock);
    Latch read;
    std::unique_lock closerLock(heldUp.closerLock);
    // One routine at a time, so that each worker holds one.
    std::vector<std::uint8_t> blocks(2 * kBlock);
    for (std::uint64_t worker = 0; worker < 2; ++worker) {
        ASSERT_EQ(keeper.SeekRead(0, blocks.data() + worker * kBlock, kBlock, nullptr, &HeldUp::Callback, &heldUp),
                  ERROR_IO_PENDING);
        ASSERT_TRUE(heldUp.entered.WaitFor(worker + 1));
    }
    ASSERT_EQ(file.SeekRead(0, buffer.data(), kBlock, nullptr, &Arrive, &read), ERROR_IO_PENDING);
    Latch closed;
    std::thread closer([&] {
        EXPECT_EQ(file.Close(), ERROR_SUCCESS);
        closed.Arrive();
    });
    const bool returned = closed.WaitFor(1);
    closerLock.unlock();
    closer.join();
    EXPECT_TRUE(returned) << "Close waited for the workers";
    EXPECT_TRUE(read.WaitFor(1));  // the read's routine still runs, once the workers are free
    EXPECT_EQ(read.Count(), 1u);
    EXPECT_EQ(keeper.Close(), ERROR_SUCCESS);
}

}  // namespace
