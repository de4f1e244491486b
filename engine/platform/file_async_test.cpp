/*
 * Tests an overlapped file class that issues its reads and writes through a completion port, once
 * for each pair of port back end and test file system. SetUp skips io_uring where the system
 * refuses it, then makes a scratch directory and a port scope; TearDown drops them in reverse
 * order. A request given a callback returns ERROR_IO_PENDING and later reports bytes and error
 * through Outcome, whose callback counts into a Latch the test waits on; a request without one
 * waits and returns its result directly. The tests cover Create's argument checks, end-of-file
 * reads, bouncing of unaligned buffers, once-only completion under injected and kernel failures,
 * Close draining requests, error mapping, event reporting, trace lines and Reset or delete on
 * close.
 */
#include "engine/platform/file_async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "engine/platform/async_test_support.h"
#include "engine/platform/file_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixFileAsync;
using qm_common::Qm_CompletionPort;
using qm_common::QmPortBackend;
using qm_common::QmPortOptions;

constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;
// Unbuffered write-through files: the tests below pass unaligned buffers with these flags and
// expect the class to bounce them through room of its own.
constexpr std::uint32_t kSegmentFlags = TN_FILE_FLAG_NORMAL | TN_FILE_FLAG_NO_BUFFERING | TN_FILE_FLAG_WRITE_THROUGH;
constexpr std::uint32_t kBlock = 4096;

using AsyncParam = std::tuple<QmPortBackend, TestFileSystem>;

class AsyncFileTest : public ::testing::TestWithParam<AsyncParam> {
protected:
    // The skip comes first, so a skipped run makes neither a directory nor a port scope.
    void SetUp() override {
        if (Backend() == QmPortBackend::IoUring && !UringAvailable()) {
            GTEST_SKIP() << "io_uring is refused here";
        }
        // The directory lives on the file system named by the second parameter.
        m_Dir = std::make_unique<tn_test::ScratchDir>("tn_files_", std::get<1>(GetParam()).Base);
        m_Scope = std::make_unique<PortScope>(OptionsFor(Backend()));
    }
    void TearDown() override {
        // The port scope goes before the directory it holds files in.
        m_Scope.reset();
        m_Dir.reset();
    }

    QmPortBackend Backend() const { return std::get<0>(GetParam()); }
    std::string Path(const std::string& name) const { return m_Dir->File(name); }
    // Applies options with this test's back end (the port must be closed).
    void Configure(QmPortOptions options) {
        // Overrides any back end the caller set, so the options always match the test's parameter.
        options.Backend = Backend();
        // An ASSERT inside this helper returns only from Configure; the calling test carries on
        // after a failure.
        ASSERT_EQ(Qm_CompletionPort::Instance().Configure(options), ERROR_SUCCESS);
    }

    // Held by pointer so that it is made after the skip check and removed after the port scope in
    // TearDown.
    std::unique_ptr<tn_test::ScratchDir> m_Dir;
    std::unique_ptr<PortScope> m_Scope;
};

std::string AsyncParamName(const ::testing::TestParamInfo<AsyncParam>& info) {
    // Joins the back-end name and the file system's Name with an underscore, giving each instance
    // a readable name.
    return std::string(BackendName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).Name;
}

INSTANTIATE_TEST_SUITE_P(BackendsAndFileSystems, AsyncFileTest,
                         ::testing::Combine(::testing::Values(QmPortBackend::ThreadPool, QmPortBackend::IoUring),
                                            ::testing::ValuesIn(TestFileSystems())),
                         AsyncParamName);

// One request's view of its completion.
struct Outcome {
    // Tests expect exactly one call per accepted request and none for a refused one.
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> bytes{0};
    std::atomic<std::uint32_t> error{0};
    // Set only by the stress test; elsewhere it stays a default id, which matches no running
    // thread, so onIssuer stays false.
    std::thread::id issuer;
    std::atomic<bool> onIssuer{false};
    // Must be set before the request is issued: Callback dereferences it with no check.
    Latch* latch = nullptr;

    static void Callback(std::uint32_t bytes, void* context, std::uint32_t error) {
        auto* self = static_cast<Outcome*>(context);
        self->bytes = bytes;
        self->error = error;
        // Records whether the callback ran on the thread that issued the request.
        self->onIssuer = std::this_thread::get_id() == self->issuer;
        // Bytes and error are stored before the count and the latch, so a test that has seen the
        // latch reached reads settled values.
        ++self->calls;
        self->latch->Arrive();
    }
};

// Each row uses a fresh file; only a successful Create may leave it open and holding one port
// reference.
TEST_P(AsyncFileTest, CreateArgumentAndExistenceTable) {
    WriteFileBytes(Path("existing"), {1});
    // Short names the system takes whole; cut at the limit, the path names
    // an existing file.
    const std::string cut = DeepPath(*m_Dir, TN_FILE_PATH_SIZE - 1);
    WriteFileBytes(cut, {1});
    // One character past the limit, so Create must refuse it with ERROR_FILENAME_EXCED_RANGE
    // before touching the disk.
    const std::string tooLong = cut + "x";
    struct Row {
        std::string path;
        bool openExisting;
        std::uint32_t access;
        std::uint32_t share;
        std::uint32_t flags;
        DWORD result;
    };
    // The first three rows pass flags, access or share values Create rejects; with openExisting
    // false an existing file is refused, with true a missing one is; the last row opens with every
    // flag combined.
    const Row rows[] = {
        {Path("new"), false, kReadWrite, 0, 0x100, ERROR_INVALID_PARAMETER},
        {Path("new"), false, 4, 0, 0, ERROR_INVALID_PARAMETER},
        {Path("new"), false, kReadWrite, 4, 0, ERROR_INVALID_PARAMETER},
        {Path("missing"), true, kReadWrite, 0, 0, ERROR_FILE_NOT_FOUND},
        {Path("existing"), false, kReadWrite, 0, 0, ERROR_FILE_EXISTS},
        {tooLong, false, kReadWrite, 0, 0, ERROR_FILENAME_EXCED_RANGE},
        {Path("existing"), true, kReadWrite, 0, kSegmentFlags | TN_FILE_FLAG_RANDOM_ACCESS | TN_FILE_FLAG_OVERLAPPED,
         ERROR_SUCCESS},
    };
    // Captures trace output so the refused rows' error lines do not reach the test log.
    TraceCapture quiet;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " flags " + std::to_string(row.flags));
        CTarnixFileAsync file;
        EXPECT_EQ(file.Create(row.path.c_str(), row.openExisting, row.access, row.share, row.flags), row.result);
        EXPECT_EQ(file.IsOpen(), row.result == ERROR_SUCCESS);
        EXPECT_EQ(Qm_CompletionPort::Instance().References(), row.result == ERROR_SUCCESS ? 1 : 0);
    }
    // Refused rows must create nothing, and the path cut at the limit must keep its one byte.
    EXPECT_FALSE(FileExists(Path("new")));
    EXPECT_FALSE(FileExists(tooLong));
    EXPECT_EQ(ReadFileBytes(cut), std::vector<std::uint8_t>{1});
}

TEST_P(AsyncFileTest, EndOfFileTable) {
    // 6144 bytes: block 1 ends half-way, block 2 lies past the end.
    const std::vector<std::uint8_t> content = Pattern(6144, 4);
    WriteFileBytes(Path("eof"), content);
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("eof").c_str(), true, kReadWrite, 0, kSegmentFlags), ERROR_SUCCESS);
    EXPECT_EQ(file.FileSize(), 6144u);
    struct Row {
        std::uint64_t offset;
        std::uint32_t bytes;
        DWORD error;
    };
    // With 6144 bytes: offset 0 gets a full 4096; offset 4096 gets 6144 - 4096 = 2048; offset 8192
    // is exactly the end and gets 0 with ERROR_HANDLE_EOF, as does an offset far past it.
    const Row rows[] = {{0, 4096, ERROR_SUCCESS}, {4096, 2048, ERROR_SUCCESS}, {8192, 0, ERROR_HANDLE_EOF},
                        {1 << 20, 0, ERROR_HANDLE_EOF}};
    TraceCapture quiet;
    for (const Row& row : rows) {
        SCOPED_TRACE("offset " + std::to_string(row.offset));
        // One byte more than a block so the read can start one byte in.
        std::vector<std::uint8_t> buffer(kBlock + 1);
        Latch latch;
        Outcome outcome;
        outcome.latch = &latch;
        // A sentinel: the waited call below must overwrite it with the real count, even when that
        // count is 0.
        std::uint32_t done = 77;
        // Unaligned on purpose: unbuffered files bounce it.
        EXPECT_EQ(file.SeekRead(row.offset, buffer.data() + 1, kBlock, &done, &Outcome::Callback, &outcome),
                  ERROR_IO_PENDING);
        ASSERT_TRUE(latch.WaitFor(1));
        EXPECT_EQ(outcome.bytes.load(), row.bytes);
        EXPECT_EQ(outcome.error.load(), row.error);
        // Only the bytes actually returned are compared; for the EOF rows that is an empty range.
        EXPECT_TRUE(std::equal(buffer.begin() + 1, buffer.begin() + 1 + row.bytes, content.begin() + row.offset));
        // Without a callback the call waits and returns the same.
        done = 77;
        // Aligned this time, and done must match the callback's byte count.
        EXPECT_EQ(file.SeekRead(row.offset, buffer.data(), kBlock, &done, nullptr, nullptr), row.error);
        EXPECT_EQ(done, row.bytes);
    }
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
}

TEST_P(AsyncFileTest, UnalignedBuffersRoundTripOnUnbufferedFiles) {
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("direct").c_str(), false, kReadWrite, TN_FILE_SHARE_READ, kSegmentFlags),
              ERROR_SUCCESS);
    const std::vector<std::uint8_t> data = Pattern(3 * kBlock, 5);
    std::vector<std::uint8_t> unaligned(data.size() + 7);
    // Copies the data seven bytes in, so the write's source is unaligned.
    std::memcpy(unaligned.data() + 7, data.data(), data.size());
    Latch latch;
    Outcome written;
    written.latch = &latch;
    // Writes three blocks starting at block 1, leaving block 0 unwritten.
    ASSERT_EQ(file.SeekWrite(kBlock, unaligned.data() + 7, 3 * kBlock, &Outcome::Callback, &written),
              ERROR_IO_PENDING);
    unaligned.assign(unaligned.size(), 0);  // the write took its own copy
    ASSERT_TRUE(latch.WaitFor(1));
    EXPECT_EQ(written.error.load(), ERROR_SUCCESS);
    EXPECT_EQ(written.bytes.load(), 3 * kBlock);
    std::vector<std::uint8_t> back(data.size() + 5);
    std::uint32_t done = 0;
    // Reads back into a buffer five bytes in, another unaligned start.
    ASSERT_EQ(file.SeekRead(kBlock, back.data() + 5, 3 * kBlock, &done, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(done, 3 * kBlock);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 5));
    std::uint64_t size = 0;
    ASSERT_EQ(file.Query(&size), ERROR_SUCCESS);
    // Block 1 plus three blocks ends at 4 × 4096 = 16384 bytes, so the size counts the unwritten
    // first block too.
    EXPECT_EQ(size, 4u * kBlock);
}

TEST_P(AsyncFileTest, ReusedRecordsBounceEachReadIntoItsOwnBufferWhateverItsSize) {
    // Far more reads than a file keeps records for, at once, into unaligned
    // buffers of growing and shrinking sizes: a record taken again must
    // bounce through room enough for its new size and copy only its own data.
    constexpr std::uint32_t kBlocks = 32;
    constexpr std::size_t kReads = 1200;
    const std::vector<std::uint8_t> content = Pattern(std::size_t{kBlocks} * kBlock, 23);
    WriteFileBytes(Path("bounced"), content);
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("bounced").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kSegmentFlags),
              ERROR_SUCCESS);
    // Sizes cycle through 1, 5, 9, 13 and 17 blocks as slot % 5 runs from 0 to 4.
    const auto blocksOf = [](std::size_t slot) { return std::uint32_t{1} + static_cast<std::uint32_t>(slot % 5) * 4; };
    // The start is taken modulo the number of starts that still fit; slot 4 reads 17 blocks, has
    // 32 - 17 + 1 = 16 starts, and starts at 28 % 16 = 12, ending at block 29.
    const auto firstOf = [&](std::size_t slot) { return (slot * 7) % (kBlocks - blocksOf(slot) + 1); };
    Latch latch;
    std::vector<Outcome> outcomes(kReads);
    std::vector<std::vector<std::uint8_t>> buffers(kReads);
    for (std::size_t slot = 0; slot < kReads; ++slot) {
        // Three spare bytes in front keep every read's target unaligned.
        buffers[slot].assign(std::size_t{blocksOf(slot)} * kBlock + 3, 0);
        outcomes[slot].latch = &latch;
        ASSERT_EQ(file.SeekRead(firstOf(slot) * kBlock, buffers[slot].data() + 3, blocksOf(slot) * kBlock, nullptr,
                                &Outcome::Callback, &outcomes[slot]),
                  ERROR_IO_PENDING);
    }
    // All 1200 reads are issued before any wait, so records must be reused while others are still
    // in flight.
    ASSERT_TRUE(latch.WaitFor(kReads)) << latch.Count() << " of " << kReads;
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
    for (std::size_t slot = 0; slot < kReads; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        // Once per slot proves no record's completion was reported twice or lost.
        ASSERT_EQ(outcomes[slot].calls.load(), 1);
        ASSERT_EQ(outcomes[slot].error.load(), ERROR_SUCCESS);
        ASSERT_EQ(outcomes[slot].bytes.load(), blocksOf(slot) * kBlock);
        const std::uint8_t* expected = content.data() + firstOf(slot) * kBlock;
        // Compares the whole read range with the file, so a bounce that copied another record's
        // data would fail here.
        ASSERT_TRUE(std::equal(expected, expected + std::size_t{blocksOf(slot)} * kBlock, buffers[slot].begin() + 3));
    }
}

TEST_P(AsyncFileTest, EveryRequestCompletesExactlyOnceOnAWorkerUnderInjectedFailures) {
    // Blocks whose index is a multiple of 5 fail with ENOSPC before reaching
    // the OS; all others really run. Four threads issue mixed reads and writes.
    constexpr std::uint32_t kBlocks = 40;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    QmPortOptions options;
    // Decides from the block index alone, so the test can recompute which slots fail.
    options.IoFault = [](void*, const qm_common::TN_COMPLETION_REQUEST& request) {
        return (request.Offset / kBlock) % 5 == 0 ? ENOSPC : 0;
    };
    options.RingEntries = 4;  // a small ring makes requests wait for room in it
    // Three workers run callbacks while four threads issue.
    options.PoolThreads = 3;
    Configure(options);
    // The file and every buffer hold 0xAB, so reads and writes that succeed both leave 0xAB in the
    // buffer.
    WriteFileBytes(Path("stress"), std::vector<std::uint8_t>(kBlocks * kBlock, 0xAB));
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("stress").c_str(), true, kReadWrite, 0, kSegmentFlags), ERROR_SUCCESS);

    Latch latch;
    std::vector<Outcome> outcomes(kThreads * kPerThread);
    std::vector<std::vector<std::uint8_t>> buffers(outcomes.size(), std::vector<std::uint8_t>(kBlock, 0xAB));
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    TraceCapture quiet;  // failed requests write error lines
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t slot = static_cast<std::size_t>(t * kPerThread + i);
                Outcome& outcome = outcomes[slot];
                outcome.latch = &latch;
                outcome.issuer = std::this_thread::get_id();
                // 7 and 40 share no factor, so the slots cycle through all 40 blocks.
                const std::uint64_t offset = std::uint64_t{(slot * 7) % kBlocks} * kBlock;
                // Every third slot writes; the others read.
                const DWORD result =
                    (slot % 3 == 0)
                        ? file.SeekWrite(offset, buffers[slot].data(), kBlock, &Outcome::Callback, &outcome)
                        : file.SeekRead(offset, buffers[slot].data(), kBlock, nullptr, &Outcome::Callback, &outcome);
                // Every request must be accepted; a refusal would give no callback and the wait
                // below would time out.
                refused += result != ERROR_IO_PENDING;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checked before waiting, so a refusal fails at once instead of as a timeout.
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(latch.WaitFor(outcomes.size())) << latch.Count() << " of " << outcomes.size();
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);  // drains the port: no late second calls
    for (std::size_t slot = 0; slot < outcomes.size(); ++slot) {
        const Outcome& outcome = outcomes[slot];
        // Same formula as the offset; slot 5 gives 35 % 40 = 35 and 35 % 5 == 0, so it is
        // injected.
        const bool injected = ((slot * 7) % kBlocks) % 5 == 0;
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(outcome.calls.load(), 1);
        // Callbacks run on a worker, never on the thread that issued them.
        EXPECT_FALSE(outcome.onIssuer.load());
        // An injected ENOSPC must surface as ERROR_DISK_FULL with zero bytes.
        EXPECT_EQ(outcome.error.load(), injected ? ERROR_DISK_FULL : ERROR_SUCCESS);
        EXPECT_EQ(outcome.bytes.load(), injected ? 0u : kBlock);
        if (!injected) {
            // Only the last byte is sampled; it shows the buffer was not overwritten with anything
            // but 0xAB.
            EXPECT_EQ(buffers[slot][kBlock - 1], 0xAB);
        }
    }
}

TEST_P(AsyncFileTest, ConcurrentReadsGetTheirOwnDataAndAKernelFailureOnlyItsOwnCallback) {
    // Eight threads issue reads at once, so that reads of several issuers
    // reach the kernel together (a small ring also makes some wait for room).
    // Every 17th read targets an address the process does not map: the
    // kernel fails that one transfer (EFAULT) and no other.
    constexpr std::uint32_t kBlocks = 64;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    QmPortOptions options;
    options.RingEntries = 8;
    options.PoolThreads = 4;
    Configure(options);
    const std::vector<std::uint8_t> content = Pattern(std::size_t{kBlocks} * kBlock, 19);
    WriteFileBytes(Path("many"), content);
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("many").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kSegmentFlags),
              ERROR_SUCCESS);
    const std::size_t total = std::size_t{kThreads} * kPerThread;
    // Slots 5, 22, 39 and so on, about one in seventeen, aim at the unmapped page.
    const auto failing = [](std::size_t slot) { return slot % 17 == 5; };
    // 13 and 64 share no factor, so reads spread over all 64 blocks.
    const auto blockOf = [](std::size_t slot) { return (slot * 13) % kBlocks; };
    // Page-aligned buffers: the kernel moves the data straight into them.
    std::unique_ptr<std::uint8_t[], decltype(&std::free)> memory(
        static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, total * kBlock)), &std::free);
    ASSERT_NE(memory, nullptr);
    void* const unmapped = reinterpret_cast<void*>(std::uintptr_t{kBlock});  // page 1 is never mapped
    Latch latch;
    std::vector<Outcome> outcomes(total);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    TraceCapture quiet;  // the failed reads write error lines
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t slot = std::size_t(t) * kPerThread + std::size_t(i);
                outcomes[slot].latch = &latch;
                // A failing slot sends its read to the unmapped page and leaves its own page of
                // memory untouched.
                void* target = failing(slot) ? unmapped : memory.get() + slot * kBlock;
                refused += file.SeekRead(blockOf(slot) * kBlock, target, kBlock, nullptr, &Outcome::Callback,
                                         &outcomes[slot]) != ERROR_IO_PENDING;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(latch.WaitFor(total)) << latch.Count() << " of " << total;
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);  // drains the port: no late second calls
    for (std::size_t slot = 0; slot < total; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const Outcome& outcome = outcomes[slot];
        ASSERT_EQ(outcome.calls.load(), 1);
        if (failing(slot)) {
            // The kernel's EFAULT must map to ERROR_NOACCESS with zero bytes, in that slot alone.
            EXPECT_EQ(outcome.error.load(), ERROR_NOACCESS);
            EXPECT_EQ(outcome.bytes.load(), 0u);
            continue;
        }
        ASSERT_EQ(outcome.error.load(), ERROR_SUCCESS);
        ASSERT_EQ(outcome.bytes.load(), kBlock);
        const std::uint8_t* expected = content.data() + blockOf(slot) * kBlock;
        // Each good slot holds exactly its own block, even with failures and other issuers' reads
        // around it.
        ASSERT_TRUE(std::equal(expected, expected + kBlock, memory.get() + slot * kBlock));
    }
}

TEST_P(AsyncFileTest, CloseWithRequestsInFlightKeepsTheFileOpenUntilTheyComplete) {
    constexpr std::uint32_t kRequests = 256;
    const std::vector<std::uint8_t> content = Pattern(16 * kBlock, 6);
    WriteFileBytes(Path("inflight"), content);
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("inflight").c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, kSegmentFlags),
              ERROR_SUCCESS);
    Latch latch;
    std::vector<Outcome> outcomes(kRequests);
    std::vector<std::vector<std::uint8_t>> buffers(kRequests, std::vector<std::uint8_t>(kBlock));
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        outcomes[i].latch = &latch;
        // 256 reads over 16 blocks: each block is read sixteen times.
        ASSERT_EQ(file.SeekRead(std::uint64_t{i % 16} * kBlock, buffers[i].data(), kBlock, nullptr,
                                &Outcome::Callback, &outcomes[i]),
                  ERROR_IO_PENDING);
    }
    // The last file leaves the port: Close returns once every request ran.
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
    // Checked straight after Close with no wait, so Close itself must have waited for all 256
    // callbacks.
    EXPECT_EQ(latch.Count(), kRequests);
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(outcomes[i].calls.load(), 1);
        EXPECT_EQ(outcomes[i].error.load(), ERROR_SUCCESS) << i;
        EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].end(), content.begin() + (i % 16) * kBlock)) << i;
    }
    std::uint8_t byte = 0;
    // A closed file refuses requests with ERROR_INVALID_HANDLE; outcomes[0] is reused so the count
    // below shows no callback came.
    EXPECT_EQ(file.SeekRead(0, &byte, 1, nullptr, &Outcome::Callback, &outcomes[0]), ERROR_INVALID_HANDLE);
    EXPECT_EQ(outcomes[0].calls.load(), 1);  // a refused request never calls back
}

TEST_P(AsyncFileTest, FullVolumeIs112AndOtherErrorsAreReported) {
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("full").c_str(), false, kReadWrite, 0, kSegmentFlags), ERROR_SUCCESS);
    std::vector<std::uint8_t> block(kBlock, 1);
    TraceCapture quiet;
    {
        // Caps file size at two blocks while this scope lasts.
        tn_test::FileSizeLimit limit(kBlock * 2);
        // Block 0 fits under the cap; a write at block 4 would pass it and must report
        // ERROR_DISK_FULL.
        EXPECT_EQ(file.SeekWrite(0, block.data(), kBlock, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(file.SeekWrite(4 * kBlock, block.data(), kBlock, nullptr, nullptr), ERROR_DISK_FULL);
        // Growing the file past the cap fails the same way.
        EXPECT_EQ(file.SetFileSize(8 * kBlock, true), ERROR_DISK_FULL);
    }
    EXPECT_EQ(file.FileSize(), 0u);  // as read by Create
    // The cap is gone, so the same request succeeds and FileSize follows it, unlike after the
    // writes above.
    ASSERT_EQ(file.SetFileSize(8 * kBlock, true), ERROR_SUCCESS);
    EXPECT_EQ(file.FileSize(), 8u * kBlock);
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
}

struct ReportedEvent {
    // Static because the callback receives no context pointer; the test resets count itself.
    static inline std::atomic<int> count{0};
    static inline std::string code;
    static inline std::string text;
    static inline std::string path;
    static void Callback(std::uint16_t event, std::uint32_t, const char* argument1, const char* argument2) {
        // Stores the event as decimal text, the first argument as text and the second as the path.
        code = std::to_string(event);
        text = argument1;
        path = argument2;
        ++count;
    }
};

TEST_P(AsyncFileTest, FailedCompletionsReportAnEventWithErrorAndPath) {
    QmPortOptions options;
    options.IoFault = [](void*, const qm_common::TN_COMPLETION_REQUEST& request) {
        // Offset 0 fails with EIO, any other offset with ENOSPC.
        return request.Offset == 0 ? EIO : ENOSPC;
    };
    Configure(options);
    Qm_CompletionPort::Instance().SetEventCallback(&ReportedEvent::Callback);
    // The statics persist across parameterized runs, so the count starts again at zero.
    ReportedEvent::count = 0;
    CTarnixFileAsync file;
    ASSERT_EQ(file.Create(Path("events").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    std::uint8_t byte = 0;
    TraceCapture quiet;
    // ENOSPC becomes ERROR_DISK_FULL and reports no event.
    EXPECT_EQ(file.SeekRead(kBlock, &byte, 1, nullptr, nullptr, nullptr), ERROR_DISK_FULL);
    EXPECT_EQ(ReportedEvent::count.load(), 0);  // a full disk is logged only
    // EIO becomes ERROR_GEN_FAILURE, and this one reports an event.
    EXPECT_EQ(file.SeekRead(0, &byte, 1, nullptr, nullptr, nullptr), ERROR_GEN_FAILURE);
    EXPECT_EQ(file.Close(), ERROR_SUCCESS);
    // Cleared before the checks so a failed assertion cannot leave the callback set for later
    // tests.
    Qm_CompletionPort::Instance().SetEventCallback(nullptr);
    ASSERT_EQ(ReportedEvent::count.load(), 1);
    EXPECT_EQ(ReportedEvent::code, std::to_string(0x1000));
    // The first argument carries the error code as decimal text.
    EXPECT_EQ(ReportedEvent::text, "31");
    // The second argument is the failed file's path.
    EXPECT_EQ(ReportedEvent::path, Path("events"));
}

TEST_P(AsyncFileTest, PerRequestLinesAreWrittenOnlyWhenInformationIsTraced) {
    // Counts captured lines whose category matches and whose text contains the given part.
    const auto countLines = [](TraceCapture& capture, std::uint32_t category, const std::string& part) {
        int count = 0;
        for (const CapturedLine& line : capture.Lines()) {
            count += line.category == category && line.text.find(part) != std::string::npos;
        }
        return count;
    };
    for (const std::uint32_t threshold : {TN_TRACE_ERROR, TN_TRACE_INFO}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        TraceCapture capture(threshold);
        CTarnixFileAsync file;
        // A new name for each threshold: creating over an existing file would fail with
        // ERROR_FILE_EXISTS.
        ASSERT_EQ(file.Create(Path("traced" + std::to_string(threshold)).c_str(), false, kReadWrite, 0, 0),
                  ERROR_SUCCESS);
        std::uint8_t byte = 0;
        EXPECT_EQ(file.SeekWrite(0, "t", 1, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(file.SeekRead(0, &byte, 1, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(file.Close(), ERROR_SUCCESS);
        // Per-request lines appear only when the threshold reaches TN_TRACE_INFO.
        const bool verbose = threshold >= TN_TRACE_INFO;
        const std::string readDone = "qm_common::Qm_CompletionPort::WorkingThread: ASYNC READ operation completed";
        EXPECT_EQ(countLines(capture, 26, readDone), verbose ? 1 : 0);
        EXPECT_EQ(countLines(capture, 0, "CTarnixFileAsync::SeekReadWriteAsync Starting ASYNC READ operation"),
                  verbose ? 1 : 0);
        // Two lines, one for the write's operation id and one for the read's.
        EXPECT_EQ(countLines(capture, 1, " >>> qm_common::Qm_CompletionPort::GetNewOperationID"), verbose ? 2 : 0);
        // The creation line is written whatever the threshold.
        EXPECT_EQ(countLines(capture, 26, "*** qm_common::Qm_CompletionPort::Open: There are "), 1);
    }
}

TEST_P(AsyncFileTest, ResetAndDeleteOnClose) {
    {
        CTarnixFileAsync file;
        ASSERT_EQ(file.Create(Path("kept").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        // Reset(true) closes the file but keeps it on disk and drops the port reference.
        EXPECT_EQ(file.Reset(true), ERROR_SUCCESS);
        EXPECT_TRUE(FileExists(Path("kept")));
        EXPECT_EQ(Qm_CompletionPort::Instance().References(), 0);
        // A reset file is not initialized: requests are refused with 21.
        std::uint8_t byte = 0;
        TraceCapture quiet;
        EXPECT_EQ(file.SeekRead(0, &byte, 1, nullptr, nullptr, nullptr), ERROR_NOT_READY);
        // A reset object can Create again.
        ASSERT_EQ(file.Create(Path("removed").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        // Reset(false) removes the file from disk as well.
        EXPECT_EQ(file.Reset(false), ERROR_SUCCESS);
        EXPECT_FALSE(FileExists(Path("removed")));
    }
    {
        CTarnixFileAsync file;
        ASSERT_EQ(file.Create(Path("on_close").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        // The file is removed when the object is destroyed at the end of this block.
        file.SetDeleteOnClose(true);
    }
    EXPECT_FALSE(FileExists(Path("on_close")));
    // The file kept by Reset(true) is still there after both objects are gone.
    EXPECT_TRUE(FileExists(Path("kept")));
}

}  // namespace
