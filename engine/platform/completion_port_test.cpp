#include "engine/platform/completion_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/async_test_support.h"
#include "engine/platform/completion_backend.h"
#include "engine/platform/file_async.h"
#include "engine/platform/file_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixFileAsync;
using qm_common::Qm_CompletionPort;
using qm_common::QmPortBackend;
using qm_common::QmPortOptions;

constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;
const std::string kProcessorLine = "worker threads will be created for completion of asynchronous IO operations.";

class PortTest : public ::testing::TestWithParam<QmPortBackend> {
protected:
    void SetUp() override {
        if (GetParam() == QmPortBackend::IoUring && !UringAvailable()) {
            GTEST_SKIP() << "io_uring is refused here";
        }
        m_Scope = std::make_unique<PortScope>(OptionsFor(GetParam()));
    }
    void TearDown() override { m_Scope.reset(); }

    // Writes and reads back one block through the port.
    void RoundTrip(CTarnixFileAsync& file) {
        const std::vector<std::uint8_t> data = Pattern(4096, 9);
        ASSERT_EQ(file.SeekWrite(0, data.data(), 4096, nullptr, nullptr), ERROR_SUCCESS);
        std::vector<std::uint8_t> back(4096);
        std::uint32_t done = 0;
        ASSERT_EQ(file.SeekRead(0, back.data(), 4096, &done, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(done, 4096u);
        EXPECT_EQ(back, data);
    }

    static Qm_CompletionPort& Port() { return Qm_CompletionPort::Instance(); }

    tn_test::ScratchDir m_Dir{"tn_files_", TestFileSystems()[0].Base};
    std::unique_ptr<PortScope> m_Scope;
};

std::string BackendParamName(const ::testing::TestParamInfo<QmPortBackend>& info) { return BackendName(info.param); }

INSTANTIATE_TEST_SUITE_P(Backends, PortTest, ::testing::Values(QmPortBackend::ThreadPool, QmPortBackend::IoUring),
                         BackendParamName);

std::size_t CountOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_P(PortTest, ReferenceCountingOpensAndClosesThePortWithItsFiles) {
    CTarnixFileAsync first;
    CTarnixFileAsync second;
    CTarnixFileAsync third;
    TraceCapture capture(TN_TRACE_INFO);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(first.Create(m_Dir.File("a").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Port().References(), 1);
    EXPECT_EQ(Port().WorkerCount(), 2u);
    EXPECT_EQ(Port().ActiveBackend(), GetParam());
    ASSERT_EQ(second.Create(m_Dir.File("b").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Port().References(), 2);

    EXPECT_EQ(first.Close(), ERROR_SUCCESS);
    EXPECT_EQ(Port().References(), 1);
    EXPECT_EQ(Port().WorkerCount(), 2u);
    RoundTrip(second);  // the port still serves the other file

    EXPECT_EQ(second.Close(), ERROR_SUCCESS);
    EXPECT_EQ(Port().References(), 0);
    EXPECT_EQ(Port().WorkerCount(), 0u);
    EXPECT_EQ(Port().ActiveBackend(), QmPortBackend::Automatic);

    ASSERT_EQ(third.Create(m_Dir.File("c").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Port().References(), 1);
    EXPECT_EQ(Port().WorkerCount(), 2u);
    RoundTrip(third);
    EXPECT_EQ(third.Close(), ERROR_SUCCESS);
    // The host's standard output is the host's own: nothing of the port.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // One log line per creation of the port: for the first and the third file.
    std::string logged;
    for (const CapturedLine& line : capture.Lines()) {
        logged += line.text + "\n";
    }
    EXPECT_EQ(CountOccurrences(logged, kProcessorLine), 2u) << logged;
    EXPECT_NE(logged.find("There are "), std::string::npos);
}

// Whatever fails while the port starts, no port and no worker stay behind,
// and the next Open starts the port afresh.
TEST_P(PortTest, FailedStartLeavesNothingOpenAndTheNextOpenRetries) {
    constexpr std::uint32_t kNoWorker = qm_common::QM_PORT_WORKER_SLOTS;
    struct StartFault {
        const char* name;
        std::uint32_t failingWorker;
        bool killRequestsFail;
    };
    const StartFault faults[] = {
        {"first worker", 0, false},
        {"second worker", 1, false},
        {"stop requests and second worker", 1, true},
        {"stop requests", kNoWorker, true},
    };
    static std::atomic<std::uint32_t> s_FailingWorker;
    static std::atomic<bool> s_KillRequestsFail;
    for (const StartFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        s_FailingWorker = fault.failingWorker;
        s_KillRequestsFail = fault.killRequestsFail;
        QmPortOptions options = OptionsFor(GetParam());
        options.WorkerStartFault = [](std::uint32_t worker) -> DWORD {
            return worker == s_FailingWorker.load() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
        };
        options.KillRequestsFault = [] { return s_KillRequestsFail.load(); };
        ASSERT_EQ(Port().Configure(options), ERROR_SUCCESS);
        CTarnixFileAsync file;
        std::string name = "f";  // appended: g++ -O3 misreads "f" + temporary as an overlapping copy
        name += std::to_string(&fault - faults);
        const std::string path = m_Dir.File(name);
        {
            TraceCapture quiet;
            EXPECT_EQ(file.Create(path.c_str(), false, kReadWrite, 0, 0), ERROR_GEN_FAILURE);
        }
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(Port().References(), 0);
        EXPECT_EQ(Port().WorkerCount(), 0u);  // a started worker was stopped again
        EXPECT_EQ(Port().ActiveBackend(), QmPortBackend::Automatic);

        ASSERT_EQ(Port().Configure(OptionsFor(GetParam())), ERROR_SUCCESS);
        ASSERT_EQ(file.Create(path.c_str(), true, kReadWrite, 0, 0), ERROR_SUCCESS);
        EXPECT_EQ(Port().WorkerCount(), 2u);
        RoundTrip(file);  // requests complete: the workers run
        EXPECT_EQ(file.Close(), ERROR_SUCCESS);
        EXPECT_EQ(Port().WorkerCount(), 0u);
    }
}

TEST_P(PortTest, ConfigureIsRefusedWhileThePortIsOpen) {
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(m_Dir.File("f").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Port().Configure(QmPortOptions{}), ERROR_INVALID_STATE);
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
    EXPECT_EQ(Port().Configure(OptionsFor(GetParam())), ERROR_SUCCESS);
}

TEST_P(PortTest, PostedCallbackRunsOnceOnAWorker) {
    qm_common::QM_PORT_HANDLE handle = nullptr;
    ASSERT_EQ(Port().Open(&handle, nullptr), ERROR_SUCCESS);
    struct Seen {
        Latch latch;
        std::thread::id thread;
        std::atomic<int> calls{0};
    } seen;
    auto* request = new qm_common::TN_COMPLETION_REQUEST{};
    request->Routine = [](std::uint32_t, void* context, std::uint32_t error) {
        auto* self = static_cast<Seen*>(context);
        EXPECT_EQ(error, ERROR_SUCCESS);
        self->thread = std::this_thread::get_id();
        ++self->calls;
        self->latch.Arrive();
    };
    request->Context = &seen;
    EXPECT_EQ(Qm_CompletionPort::Post(handle, request), ERROR_SUCCESS);
    ASSERT_TRUE(seen.latch.WaitFor(1));
    Port().Close();  // drains: nothing runs after this
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(Qm_CompletionPort::Post(nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST_P(PortTest, PostedCallbackRunsWhileTheOtherWorkerIsBusy) {
    qm_common::QM_PORT_HANDLE handle = nullptr;
    ASSERT_EQ(Port().Open(&handle, nullptr), ERROR_SUCCESS);
    struct Shared {
        Latch started;
        Latch second;
        std::atomic<bool> release{false};
    } shared;
    auto* blocking = new qm_common::TN_COMPLETION_REQUEST{};
    blocking->Routine = [](std::uint32_t, void* context, std::uint32_t) {
        auto* self = static_cast<Shared*>(context);
        self->started.Arrive();
        while (!self->release.load()) {
            std::this_thread::yield();
        }
    };
    blocking->Context = &shared;
    ASSERT_EQ(Qm_CompletionPort::Post(handle, blocking), ERROR_SUCCESS);
    ASSERT_TRUE(shared.started.WaitFor(1));
    // One worker is held; the other (waiting on the ring, on io_uring) must
    // still run the next posted routine.
    auto* next = new qm_common::TN_COMPLETION_REQUEST{};
    next->Routine = [](std::uint32_t, void* context, std::uint32_t) { static_cast<Shared*>(context)->second.Arrive(); };
    next->Context = &shared;
    ASSERT_EQ(Qm_CompletionPort::Post(handle, next), ERROR_SUCCESS);
    EXPECT_TRUE(shared.second.WaitFor(1));
    shared.release = true;
    Port().Close();
}

TEST_P(PortTest, PortLinesPrintPointersAsTheEngineDoes) {
    TraceCapture capture(TN_TRACE_INFO);
    qm_common::QM_PORT_HANDLE handle = nullptr;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Port().Open(&handle, nullptr), ERROR_SUCCESS);
    Port().Close();
    ::testing::internal::GetCapturedStdout();
    // "0x%p" must give one "0x" and 16 upper-case digits, never "0x0x7f...".
    const std::regex created("Completion Port successfully created\\. m_hIOCompletionPort = 0x[0-9A-F]{16}\\.$");
    bool found = false;
    for (const CapturedLine& line : capture.Lines()) {
        if (line.text.find("m_hIOCompletionPort") != std::string::npos) {
            found = true;
            EXPECT_TRUE(std::regex_search(line.text, created)) << line.text;
        }
    }
    EXPECT_TRUE(found);
}

// The state letter and the context switches so far of thread `tid` of this
// process.
struct ThreadSleep {
    char state = '?';
    std::uint64_t switches = 0;
};

ThreadSleep ReadThreadSleep(long tid) {
    ThreadSleep sleep;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0 && line.size() > 7) {
            sleep.state = line[line.find_first_not_of(" \t", 6)];
        } else if (line.find("ctxt_switches:") != std::string::npos) {
            sleep.switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return sleep;
}

// Its switches once it sleeps (waits for the test's latch).
std::uint64_t SwitchesOnceAsleep(long tid) {
    for (;;) {
        const ThreadSleep sleep = ReadThreadSleep(tid);
        if (sleep.state == 'S') {
            return sleep.switches;
        }
        std::this_thread::yield();
    }
}

// A pipe bound to an io_uring port: its reads wait until the test writes,
// so the test decides when a transfer can end.
class PortIssuers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UringAvailable()) {
            GTEST_SKIP() << "io_uring is refused here";
        }
        m_Scope = std::make_unique<PortScope>(OptionsFor(QmPortBackend::IoUring));
        const std::string path = m_Dir.File("pipe");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        m_Fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // read and write: the open does not wait
        ASSERT_GE(m_Fd, 0);
        ASSERT_EQ(PortScope::Port().Open(&m_Port, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(qm_common::QmCompletionKeyCreate(::dup(m_Fd), false, path.c_str(), &m_Key), ERROR_SUCCESS);
    }
    void TearDown() override {
        if (m_Key != nullptr) {
            qm_common::QmCompletionKeyClose(m_Port, m_Key);
        }
        if (m_Port != nullptr) {
            PortScope::Port().Close();
        }
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
        m_Scope.reset();
    }

    // Submits a one-byte read of the pipe into `byte`; its routine arrives at `read`.
    void SubmitRead(char* byte, Latch* read) {
        auto* request = new qm_common::TN_COMPLETION_REQUEST{};
        request->OpCode = qm_common::QM_OP_READ;
        request->Buffer = byte;
        request->Size = 1;
        request->Routine = [](std::uint32_t, void* context, std::uint32_t) { static_cast<Latch*>(context)->Arrive(); };
        request->Context = read;
        qm_common::QmCompletionKeyAddRef(m_Key);
        request->Key = m_Key;
        EXPECT_EQ(Qm_CompletionPort::Submit(m_Port, request), ERROR_IO_PENDING);
    }

    // Bytes written to the pipe and not yet read.
    int Unread() const {
        int bytes = -1;
        EXPECT_EQ(::ioctl(m_Fd, FIONREAD, &bytes), 0);
        return bytes;
    }

    tn_test::ScratchDir m_Dir{"tn_files_", TestFileSystems()[0].Base};
    std::unique_ptr<PortScope> m_Scope;
    int m_Fd = -1;
    qm_common::QM_PORT_HANDLE m_Port = nullptr;
    qm_common::TN_COMPLETION_KEY* m_Key = nullptr;
};

// The kernel completes a transfer as work of the thread that submitted it.
// A host thread that issues a read and sleeps must not be woken for its
// completion: the read of a pipe completes when the test writes, while the
// issuer sleeps, and the issuer's context switches must not move.
TEST_F(PortIssuers, ARingCompletionNeverWakesTheThreadThatIssuedIt) {
    Latch submitted;
    Latch released;
    Latch read;
    char byte = 0;
    std::atomic<long> issuerId{0};
    std::thread issuer([&] {
        issuerId = ::syscall(SYS_gettid);
        SubmitRead(&byte, &read);
        submitted.Arrive();
        released.WaitFor(1);
    });
    ASSERT_TRUE(submitted.WaitFor(1));
    const std::uint64_t before = SwitchesOnceAsleep(issuerId.load());
    ASSERT_EQ(::write(m_Fd, "x", 1), 1);
    const bool completed = read.WaitFor(1);
    const std::uint64_t after = SwitchesOnceAsleep(issuerId.load());
    released.Arrive();
    issuer.join();
    EXPECT_TRUE(completed);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(after, before) << "the completion woke the issuing thread";
}

// Requests left for the workers wait while both are held up in routines;
// no more than a batch of them may: the issuer starts the rest itself, and
// those transfers read the pipe at once. Every routine runs once the
// workers are free.
TEST_F(PortIssuers, AtMostABatchWaitsForHeldUpWorkers) {
    constexpr int kReads = static_cast<int>(qm_common::QM_MAX_BATCH) + 16;
    std::vector<char> data(kReads, 'y');
    ASSERT_EQ(::write(m_Fd, data.data(), data.size()), kReads);
    // A worker woken from `released` may still be inside the latch when the
    // other worker has reaped every read: the test waits for both to leave
    // before the latches go out of scope.
    struct HeldUp {
        Latch entered;
        Latch released;
        Latch left;
        static void Callback(std::uint32_t, void* context, std::uint32_t) {
            auto* self = static_cast<HeldUp*>(context);
            self->entered.Arrive();
            self->released.WaitFor(1);
            self->left.Arrive();
        }
    } heldUp;
    for (std::uint64_t worker = 1; worker <= 2; ++worker) {
        auto* hold = new qm_common::TN_COMPLETION_REQUEST{};
        hold->Routine = &HeldUp::Callback;
        hold->Context = &heldUp;
        ASSERT_EQ(Qm_CompletionPort::Post(m_Port, hold), ERROR_SUCCESS);
        ASSERT_TRUE(heldUp.entered.WaitFor(worker));
    }
    std::vector<char> bytes(kReads, 0);
    Latch read;
    for (char& byte : bytes) {
        SubmitRead(&byte, &read);
    }
    const int started = kReads - Unread();
    heldUp.released.Arrive();
    EXPECT_GE(started, kReads - static_cast<int>(qm_common::QM_MAX_BATCH)) << "requests wait without bound";
    EXPECT_TRUE(read.WaitFor(kReads));
    EXPECT_EQ(read.Count(), static_cast<std::uint64_t>(kReads));
    EXPECT_EQ(bytes, data);
    EXPECT_TRUE(heldUp.left.WaitFor(2));
}

TEST(PortBackendChoice, AutomaticFallsBackToThePoolWhenTheRingIsRefused) {
    // A ring of 0 entries is refused by every kernel, as a blocked io_uring is.
    QmPortOptions options;
    options.RingEntries = 0;
    PortScope scope(options);
    CTarnixFileAsync file;
    tn_test::ScratchDir dir("tn_files_", TestFileSystems()[0].Base);
    ASSERT_EQ(file.Create(dir.File("f").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(Qm_CompletionPort::Instance().ActiveBackend(), QmPortBackend::ThreadPool);
    std::uint32_t done = 1;
    std::uint8_t byte = 0;
    EXPECT_EQ(file.SeekWrite(0, "z", 1, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(file.SeekRead(0, &byte, 1, &done, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(byte, 'z');
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);

    // Forcing the ring then fails the open and leaves nothing behind.
    options.Backend = QmPortBackend::IoUring;
    ASSERT_EQ(Qm_CompletionPort::Instance().Configure(options), ERROR_SUCCESS);
    TraceCapture quiet;
    EXPECT_EQ(file.Create(dir.File("f").c_str(), true, kReadWrite, 0, 0), ERROR_GEN_FAILURE);
    EXPECT_EQ(Qm_CompletionPort::Instance().References(), 0);
}

TEST(PortOperationIds, CountUpAcrossThreads) {
    Qm_CompletionPort& port = Qm_CompletionPort::Instance();
    const std::uint32_t first = port.GetNewOperationID();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint32_t>> ids(4);
    for (auto& list : ids) {
        threads.emplace_back([&port, &list] {
            for (int i = 0; i < 1000; ++i) {
                list.push_back(port.GetNewOperationID());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::uint32_t> all;
    for (const auto& list : ids) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 4000u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], first + 1 + i);
    }
}

}  // namespace

namespace {

TEST(PortReferences, CloseWithoutOpenIsAnAssertionAndChangesNothing) {
    PortScope scope(QmPortOptions{});
    TraceCapture capture;
    Qm_CompletionPort::Instance().Close();
    EXPECT_EQ(Qm_CompletionPort::Instance().References(), 0);
    bool asserted = false;
    for (const CapturedLine& line : capture.Lines()) {
        asserted = asserted || (line.category == 0 && line.level == 1 &&
                                line.text.rfind("assertion failed: qm_completion_port:", 0) == 0);
    }
    EXPECT_TRUE(asserted);
    // The port still opens and closes normally afterwards.
    qm_common::QM_PORT_HANDLE handle = nullptr;
    ASSERT_EQ(Qm_CompletionPort::Instance().Open(&handle, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Qm_CompletionPort::Instance().References(), 1);
    Qm_CompletionPort::Instance().Close();
}

}  // namespace
