// The block cache front: the warm-up's choice and order of pages, the
// device callbacks' split at page boundaries with one completion, the
// synchronous cached transfers and their refusals, and the asynchronous
// page calls.
#include "engine/space/space_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/thread_test_support.h"
#include "engine/space/space_segmented_test_support.h"

namespace CTarnixCoreOld {
namespace {

// Sectors in one test page; the fixture's 256 KiB pages give 512, which turns page numbers into
// device lbas in the tests below.
constexpr std::uint32_t kSectorsPerPage = kTestPageSize / 512;

// A cache device that records the reads it is asked for and answers zeros.
struct RecordingDevice {
    // One device read as the cache issued it; the defaulted equality lets a whole recorded
    // sequence be compared with EXPECT_EQ.
    struct Read {
        std::uint64_t Lba;
        std::uint64_t Sectors;
        bool operator==(const Read&) const = default;
    };
    // It records the read under the lock, zero-fills the buffer, and completes inline before
    // returning success, so each warm-up read finishes inside the cache call.
    static std::uint32_t OnRead(void* device, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                                std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine, void* context) {
        auto* self = static_cast<RecordingDevice*>(device);
        {
            std::lock_guard guard(self->Lock);
            self->Reads.push_back({lba, sectors});
        }
        std::memset(buffer, 0, bytes);
        routine(context, bytes, ERROR_SUCCESS);
        return ERROR_SUCCESS;
    }
    // Writes are refused, since the warm-up test only reads.
    static std::uint32_t OnWrite(void*, std::uint64_t, std::uint64_t, void*, std::uint32_t, QMCACHE_COMPLETION_ROUTINE,
                                 void*) {
        return ERROR_NOT_SUPPORTED;
    }
    std::mutex Lock;
    std::vector<Read> Reads;
};

// Destroys the cache when the handle leaves scope, including when a failed ASSERT returns early
// from the test.
struct CacheDeleter {
    void operator()(void* cache) const { QMCache_Destroy(cache); }
};
using CachePtr = std::unique_ptr<void, CacheDeleter>;

// The ASSERT in this void helper returns only from the helper, so the test goes on after a failure
// here.
void Raise(CTarnixSpacePageMemoryManager& manager, std::uint32_t page, std::uint32_t count) {
    std::uint32_t value = 0;
    ASSERT_EQ(manager.IncrementPageReferenceCounter(page, count, &value), ERROR_SUCCESS);
}

TEST(CTarnixSpaceCacheWarmMaxRefModel, WarmsTheMostReferencedPartlyUsedPagesBestFirst) {
    constexpr std::uint32_t kPageSize = 4u << 20;  // 1024 blocks of 4096 bytes
    CTarnixSpacePageMemoryManagerSegmented manager;
    ASSERT_EQ(manager.Initialize(128, 64), ERROR_SUCCESS);
    // Page 0 is never warmed; 40 and 41 have every block live.
    const std::pair<std::uint32_t, std::uint32_t> counters[] = {{0, 1000}, {3, 1023}, {30, 500}, {20, 500},
                                                                {10, 500}, {40, 1024}, {41, 5000}};
    for (const auto& [page, count] : counters) {
        Raise(manager, page, count);
    }
    // Pages 31 to 50, apart from the full pages 40 and 41, get two references each: the
    // low-counter candidates that fill out the sixteen places.
    for (std::uint32_t page = 31; page <= 50; ++page) {
        if (page != 40 && page != 41) {
            Raise(manager, page, 2);
        }
    }
    Raise(manager, 61, 1);  // the highest page ever raised, back at 0 now
    std::uint32_t value = 0;
    ASSERT_EQ(manager.DecrementPageReferenceCounter(61, 1, &value), ERROR_SUCCESS);

    // Best first: page 3 at 1023, then the pages at 500 in page order, then the two-reference
    // pages by page number. 64 MiB of 4 MiB pages is 16 pages.
    std::vector<std::uint32_t> best{3, 10, 20, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 44};
    struct Case {
        std::uint32_t SizeMB;
        std::vector<std::uint32_t> Pages;
    };
    const Case cases[] = {
        {64, best},     // 16 pages of the 19 candidates
        {8, {3, 10}},   // a tie keeps the lower page first
        {4, {}},        // no more than one page: skipped
        {0, {}},
    };
    RecordingDevice device;
    QMCACHE_HANDLE handle = nullptr;
    // The recorder is the cache's device, so device.Reads lists each read that reached the device
    // during a case.
    ASSERT_EQ(QMCache_Create(&handle, 3, 64, 64, 512, 5000, 0, 0, &device, &RecordingDevice::OnRead,
                             &RecordingDevice::OnWrite, 0),
              0);
    CachePtr cache(handle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.SizeMB);
        // The reads are cleared for each case, so each case compares only its own requests.
        device.Reads.clear();
        CTarnixSpaceCacheUnit unit;
        ASSERT_EQ(unit.Initialize(handle), ERROR_SUCCESS);
        // A second Initialize on a unit that already holds a handle is refused, and the handle it
        // holds stays.
        EXPECT_EQ(unit.Initialize(handle), ERROR_INVALID_STATE);
        ASSERT_EQ(CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache(&unit, &manager, {c.SizeMB, 4096, kPageSize}),
                  ERROR_SUCCESS);
        std::vector<RecordingDevice::Read> expected;
        for (const std::uint32_t page : c.Pages) {
            // Each warmed page is one whole-page read: 4 MiB pages are 8192 sectors, so page 3 is
            // lba 24576 for 8192 sectors.
            expected.push_back({std::uint64_t{page} * (kPageSize / 512), kPageSize / 512});
        }
        EXPECT_EQ(device.Reads, expected);
    }
    CTarnixSpaceCacheUnit unit;
    ASSERT_EQ(unit.Initialize(handle), ERROR_SUCCESS);
    // A null manager and a zero block size are both refused before any page is read.
    EXPECT_EQ(CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache(&unit, nullptr, {64, 4096, kPageSize}),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache(&unit, &manager, {64, 0, kPageSize}),
              ERROR_INVALID_PARAMETER);
}

// A space of 256 KiB pages with its cache, in a directory of its own.
class SpaceCache : public ::testing::Test {
protected:
    // Make asserts the cache exists and then calls SetReady, so every fixture test starts on the
    // cached path with the space ready.
    void Make(std::uint32_t segments, std::uint32_t blockSize = 4096, std::uint32_t pageSize = kTestPageSize) {
        TN_SPACE_PARAMETERS params = NewSpaceParameters(m_Dir.Path(), segments, kTestSegmentPages, pageSize);
        params.Storage.BlockSize = blockSize;
        params.TotalBlocks = std::uint64_t{segments} * kTestSegmentPages * pageSize / blockSize;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        ASSERT_TRUE(m_Space->HasCache());
        m_Space->SetReady();
    }
    std::uint32_t Reserve(std::uint32_t count) { return ReservePages(m_Space.get(), count); }
    std::vector<std::uint8_t> Read(std::uint32_t page) { return ReadWholePage(m_Space.get(), page); }

    tn_test::ScratchDir m_Dir;
    // Shared with TestFreeSpace, so a test can lower the free space after Make; 1 << 40 bytes
    // leaves room at the start.
    std::shared_ptr<std::atomic<std::uint64_t>> m_FreeBytes =
        std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
    SpacePtr m_Space;
};

// Counts the captured trace lines that contain part, which is how the tests count drops and
// routine runs.
std::size_t CountLines(TraceCapture& capture, const std::string& part) {
    const std::vector<std::string> texts = capture.Texts();
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(part) != std::string::npos;
    }));
}

TEST_F(SpaceCache, ADeviceRequestSplitsAtPageBoundariesAndCompletesOnce) {
    Make(3);
    const std::uint32_t first = Reserve(3);
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::uint32_t at = 0; at < 3; ++at) {
        pages.push_back(Pattern(kTestPageSize, 20 + at));
        ASSERT_EQ(m_Space->WritePage(first + at, pages[at].data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    }
    // Two pages' worth from the middle of the first page: three pieces.
    const std::uint64_t lba = std::uint64_t{first} * kSectorsPerPage + kSectorsPerPage / 2;
    const std::uint32_t half = kTestPageSize / 2;
    std::vector<std::uint8_t> expected(pages[0].begin() + half, pages[0].end());
    expected.insert(expected.end(), pages[1].begin(), pages[1].end());
    expected.insert(expected.end(), pages[2].begin(), pages[2].begin() + half);

    std::vector<std::uint8_t> buffer(2 * kTestPageSize);
    CompletionRecorder done;
    {
        TraceCapture capture(TN_TRACE_INFO);
        // The static device callback is called directly, as the cache would call it, with the
        // recorder as the completion.
        const std::uint32_t result = CTarnixSpaceSegmented::SpaceCacheReadCallback(
            m_Space.get(), lba, 2 * kSectorsPerPage, buffer.data(), 2 * kTestPageSize, &CompletionRecorder::Routine,
            &done);
        // Either result is correct: ERROR_SUCCESS when the call's own drop was the last, and
        // ERROR_QM_PENDING when a piece completed last.
        EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_QM_PENDING) << result;
        ASSERT_TRUE(done.Arrivals.WaitFor(1));
        // A drop that is not the last traces after its decrement, so its line
        // may come a little after the last drop has completed the request.
        WaitUntil([&] { return CountLines(capture, "It is not final sub request") >= 3; });
        EXPECT_EQ(CountLines(capture, "It is not final sub request"), 3u) << "three pieces and the call's own drop";
        EXPECT_EQ(CountLines(capture, "Executing pQuillmarCacheCallbackContainer"), 1u);
    }
    EXPECT_EQ(done.Calls.load(), 1);
    EXPECT_EQ(done.Status.load(), ERROR_SUCCESS);
    EXPECT_EQ(done.Bytes.load(), 2 * kTestPageSize);
    EXPECT_EQ(buffer, expected);

    // Without a routine the same split runs synchronously.
    std::vector<std::uint8_t> direct(2 * kTestPageSize);
    // With a null routine no split record is taken, and the pieces' outcome is the result.
    ASSERT_EQ(m_Space->ReadWriteInternal(lba, 2 * kSectorsPerPage, direct.data(), false, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(direct, expected);

    // Writes split the same way.
    const std::vector<std::uint8_t> data = Pattern(2 * kTestPageSize, 30);
    CompletionRecorder written;
    const std::uint32_t result = CTarnixSpaceSegmented::SpaceCacheWriteCallback(
        m_Space.get(), lba, 2 * kSectorsPerPage, const_cast<std::uint8_t*>(data.data()), 2 * kTestPageSize,
        &CompletionRecorder::Routine, &written);
    EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_QM_PENDING) << result;
    ASSERT_TRUE(written.Arrivals.WaitFor(1));
    EXPECT_EQ(written.Bytes.load(), 2 * kTestPageSize);
    const std::vector<std::uint8_t> page0 = Read(first);
    const std::vector<std::uint8_t> page1 = Read(first + 1);
    const std::vector<std::uint8_t> page2 = Read(first + 2);
    EXPECT_EQ(0, std::memcmp(page0.data(), pages[0].data(), half)) << "the first half was not in the range";
    EXPECT_EQ(0, std::memcmp(page0.data() + half, data.data(), half));
    EXPECT_EQ(0, std::memcmp(page1.data(), data.data() + half, kTestPageSize));
    EXPECT_EQ(0, std::memcmp(page2.data(), data.data() + half + kTestPageSize, half));
    EXPECT_EQ(0, std::memcmp(page2.data() + half, pages[2].data() + half, half));
}

// Segment 2's file cannot be made: a piece in it fails.
TEST_F(SpaceCache, AFailingPieceIsReportedOnceAndOneWayOnly) {
    Make(3);
    const std::uint32_t first = Reserve(kTestSegmentPages);  // segment 1
    const std::uint32_t last = first + kTestSegmentPages - 1;
    // One page of free space remains, so segment 2's file cannot be made and any piece in segment
    // 2 fails.
    m_FreeBytes->store(kTestPageSize);
    std::vector<std::uint8_t> buffer(kTestPageSize);

    // The second piece fails after the first went out: the routine alone
    // tells, once, with the failure and the bytes of the first piece.
    CompletionRecorder midway;
    // The range starts halfway into segment 1's last page: the first half-page piece reads there,
    // and the second falls in segment 2.
    const std::uint64_t lba = std::uint64_t{last} * kSectorsPerPage + kSectorsPerPage / 2;
    const std::uint32_t result = CTarnixSpaceSegmented::SpaceCacheReadCallback(
        m_Space.get(), lba, kSectorsPerPage, buffer.data(), kTestPageSize, &CompletionRecorder::Routine, &midway);
    EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_QM_PENDING) << result;
    ASSERT_TRUE(midway.Arrivals.WaitFor(1));
    EXPECT_EQ(midway.Calls.load(), 1);
    EXPECT_EQ(midway.Status.load(), ERROR_INVALID_STATE);
    EXPECT_EQ(midway.Bytes.load(), kTestPageSize / 2);

    // The first piece fails: nothing is in flight, the result alone tells.
    CompletionRecorder first_piece;
    // The range starts at segment 2's first page, so the very first piece fails.
    EXPECT_EQ(CTarnixSpaceSegmented::SpaceCacheReadCallback(m_Space.get(), std::uint64_t{last + 1} * kSectorsPerPage,
                                                            kSectorsPerPage, buffer.data(), kTestPageSize,
                                                            &CompletionRecorder::Routine, &first_piece),
              ERROR_INVALID_STATE);
    EXPECT_EQ(first_piece.Calls.load(), 0);

    // Through the cache the synchronous caller hears either.
    EXPECT_EQ(m_Space->WritePage(last + 1, buffer.data(), kTestPageSize, 0, 0), ERROR_INVALID_STATE);
    // A range wholly inside segment 1 still reads through the cache.
    EXPECT_EQ(m_Space->ReadWritePageCached(last, buffer.data(), kTestPageSize, false, 0, 0), ERROR_SUCCESS);
}

// `size` bytes move (the buffer's size when 0), through the cache and,
// once it is gone, straight to the segments; neither crosses the page end.
TEST_F(SpaceCache, SynchronousTransfersMoveSizeBytesInsideThePage) {
    Make(3);
    const std::uint32_t page = Reserve(1);
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "direct");
        if (!cached) {
            // Close removes the cache, so the second pass exercises the direct path with the same
            // checks.
            ASSERT_EQ(m_Space->Close(), ERROR_SUCCESS);
        }
        ASSERT_EQ(m_Space->HasCache(), cached);
        std::vector<std::uint8_t> expected = Pattern(kTestPageSize, cached ? 1 : 2);
        ASSERT_EQ(m_Space->WritePage(page, expected.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
        const std::vector<std::uint8_t> part = Pattern(8192, cached ? 3 : 4);
        // Only the 4096 bytes given as size are taken from the 8192-byte buffer and written at
        // offset 4096; the buffer's second half is not written.
        ASSERT_EQ(m_Space->WritePage(page, part.data(), 8192, 4096, 4096), ERROR_SUCCESS);
        std::copy(part.begin(), part.begin() + 4096, expected.begin() + 4096);
        EXPECT_EQ(Read(page), expected);

        std::vector<std::uint8_t> buffer(8192, 0xCC);
        // Reads 4096 bytes from offset 8192 into the front of an 8192-byte buffer; the rest keeps
        // its 0xCC fill, which shows nothing past size was written.
        ASSERT_EQ(m_Space->ReadPage(page, buffer.data(), 8192, 8192, 4096, 0), ERROR_SUCCESS);
        EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data() + 8192, 4096));
        EXPECT_TRUE(std::all_of(buffer.begin() + 4096, buffer.end(), [](std::uint8_t b) { return b == 0xCC; }));

        // Offset pageSize - 4096 with 8192 bytes would cross the page end.
        EXPECT_EQ(m_Space->WritePage(page, buffer.data(), 8192, kTestPageSize - 4096, 8192), ERROR_INVALID_PARAMETER);
        // A size of 0 takes the buffer's 8192 bytes, which cross the page end from that offset.
        EXPECT_EQ(m_Space->ReadPage(page, buffer.data(), 8192, kTestPageSize - 4096, 0, 0), ERROR_INVALID_PARAMETER);
        // A size larger than the buffer is refused.
        EXPECT_EQ(m_Space->WritePage(page, buffer.data(), 4096, 0, 8192), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(Read(page), expected) << "nothing refused was written";
    }
}

TEST_F(SpaceCache, UnalignedCachedWritesAreRefusedAndUnalignedReadsServed) {
    Make(3);
    const std::uint32_t page = Reserve(1);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 9);
    ASSERT_EQ(m_Space->WritePage(page, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    const std::vector<std::uint8_t> other = Pattern(4096, 10);
    // Offset 100 is not on a block boundary, so the cached write is refused with the
    // NTSTATUS-style code.
    EXPECT_EQ(m_Space->WritePage(page, other.data(), 4096, 100, 0), TN_STATUS_INVALID_PARAMETER);
    // 1000 bytes are not whole blocks.
    EXPECT_EQ(m_Space->WritePage(page, other.data(), 4096, 0, 1000), TN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(page), data) << "nothing was written";
    std::vector<std::uint8_t> bytes(100, 0xCC);
    // 100 bytes from offset 4090 span blocks 0 and 1: two blocks are read through a bounce buffer,
    // and only the 100 bytes are copied out.
    ASSERT_EQ(m_Space->ReadPage(page, bytes.data(), 100, 4090, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(bytes.data(), data.data() + 4090, 100)) << "read across a block boundary";
}

// Several threads keep more reads in flight than the space keeps request
// records for, mixed with reads the space refuses: every read is told once,
// with its own bytes and status, and gets its own data.
TEST_F(SpaceCache, ConcurrentReadsReuseRecordsWithoutMixingTheirOutcomes) {
    Make(3);
    const std::uint32_t first = Reserve(kTestSegmentPages);  // segment 1
    const std::uint32_t last = first + kTestSegmentPages - 1;
    m_FreeBytes->store(kTestPageSize);  // segment 2's file cannot be made
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::uint32_t at = 0; at < 3; ++at) {
        pages.push_back(Pattern(kTestPageSize, 40 + at));
        ASSERT_EQ(m_Space->WritePage(first + at, pages[at].data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    }
    constexpr int kThreads = 4;
    constexpr int kPerThread = 120;
    constexpr std::uint32_t kBlocksPerPage = kTestPageSize / 4096;
    struct Plan {
        std::uint32_t Page, Offset, Size;
        bool Refused;
    };
    const auto planOf = [&](std::size_t slot) {
        // Every eleventh slot, starting at 3, targets segment 2's first page, which the space
        // refuses synchronously.
        if (slot % 11 == 3) {
            return Plan{last + 1, 0, 4096, true};
        }
        // Sizes of 1 to 3 blocks at block indexes up to kBlocksPerPage - 3 end no later than the
        // page end; slot 5 reads 12288 bytes at offset 102400 of page first + 2.
        const std::uint32_t size = 4096 * (1 + static_cast<std::uint32_t>(slot % 3));
        const std::uint32_t offset = 4096 * static_cast<std::uint32_t>((slot * 5) % (kBlocksPerPage - 2));
        return Plan{first + static_cast<std::uint32_t>(slot % 3), offset, size, false};
    };
    const std::size_t total = std::size_t{kThreads} * kPerThread;
    // One recorder, buffer and result for each slot keeps the outcomes apart; the all-ones
    // starting result shows any slot a thread failed to write.
    std::vector<CompletionRecorder> done(total);
    std::vector<std::vector<std::uint8_t>> buffers(total, std::vector<std::uint8_t>(3 * 4096));
    std::vector<DWORD> results(total, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t slot = std::size_t(t) * kPerThread + std::size_t(i);
                const Plan plan = planOf(slot);
                results[slot] = m_Space->ReadPageAsync(plan.Page, buffers[slot].data(), plan.Size, 0,
                                                       &CompletionRecorder::Routine, &done[slot], plan.Offset);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t slot = 0; slot < total; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const Plan plan = planOf(slot);
        if (plan.Refused) {
            // The refusal comes back as the result, with no routine call.
            EXPECT_EQ(results[slot], ERROR_INVALID_STATE);
            continue;
        }
        ASSERT_EQ(results[slot], ERROR_SUCCESS);
        ASSERT_TRUE(done[slot].Arrivals.WaitFor(1));
    }
    ASSERT_EQ(m_Space->Close(), ERROR_SUCCESS);  // drains: no late second calls
    for (std::size_t slot = 0; slot < total; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const Plan plan = planOf(slot);
        if (plan.Refused) {
            // Refused slots must not be called even once the space has drained.
            EXPECT_EQ(done[slot].Calls.load(), 0);
            continue;
        }
        ASSERT_EQ(done[slot].Calls.load(), 1);
        ASSERT_EQ(done[slot].Status.load(), ERROR_SUCCESS);
        ASSERT_EQ(done[slot].Bytes.load(), plan.Size);
        const std::uint8_t* expected = pages[plan.Page - first].data() + plan.Offset;
        ASSERT_EQ(0, std::memcmp(buffers[slot].data(), expected, plan.Size));
    }
}

TEST_F(SpaceCache, AsyncPageCallsGoThroughTheCacheAndRefuseWhatWouldOverrun) {
    Make(3);
    const std::uint32_t page = Reserve(1);
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 11);
    CompletionRecorder written;
    ASSERT_EQ(m_Space->WritePageAsync(page, data.data(), kTestPageSize, &CompletionRecorder::Routine, &written, 0),
              ERROR_SUCCESS);
    ASSERT_TRUE(written.Arrivals.WaitFor(1));
    EXPECT_EQ(written.Status.load(), ERROR_SUCCESS);
    EXPECT_EQ(written.Bytes.load(), kTestPageSize);
    std::vector<std::uint8_t> buffer(8192);
    CompletionRecorder read;
    // A read-ahead of 65536 bytes makes ReadPageAsync issue a prefetch before the read.
    ASSERT_EQ(m_Space->ReadPageAsync(page, buffer.data(), 8192, 65536, &CompletionRecorder::Routine, &read, 4096),
              ERROR_SUCCESS);
    ASSERT_TRUE(read.Arrivals.WaitFor(1));
    EXPECT_EQ(read.Status.load(), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(buffer.data(), data.data() + 4096, 8192));

    struct Refusal {
        const char* name;
        std::uint32_t offset, size;
        bool routine;
    };
    const Refusal refusals[] = {
        {"offset not block-aligned", 512, 4096, true},
        {"size not block-aligned", 0, 1000, true},
        {"past the page's end", kTestPageSize - 4096, 8192, true},
        {"no size", 0, 0, true},
        {"no routine", 0, 4096, false},
    };
    // Two pages of buffer, so a refused overrun would still stay inside the buffer's memory.
    std::vector<std::uint8_t> large(2 * kTestPageSize);
    for (const Refusal& r : refusals) {
        CompletionRecorder never;
        const TN_SPACE_IO_CALLBACK routine = r.routine ? &CompletionRecorder::Routine : nullptr;
        EXPECT_EQ(m_Space->ReadPageAsync(page, large.data(), r.size, 0, routine, &never, r.offset),
                  ERROR_INVALID_PARAMETER)
            << r.name;
        EXPECT_EQ(m_Space->WritePageAsync(page, large.data(), r.size, routine, &never, r.offset),
                  ERROR_INVALID_PARAMETER)
            << r.name;
        EXPECT_EQ(never.Calls.load(), 0) << r.name;
    }
    ASSERT_EQ(m_Space->Close(), ERROR_SUCCESS);
    CompletionRecorder late;
    // After Close, CheckCachedRange finds no cache, so both calls are refused with
    // ERROR_INVALID_STATE and the routine is never called.
    EXPECT_EQ(m_Space->ReadPageAsync(page, buffer.data(), 4096, 0, &CompletionRecorder::Routine, &late, 0),
              ERROR_INVALID_STATE);
    EXPECT_EQ(m_Space->WritePageAsync(page, buffer.data(), 4096, &CompletionRecorder::Routine, &late, 0),
              ERROR_INVALID_STATE);
    EXPECT_EQ(late.Calls.load(), 0);
}

TEST_F(SpaceCache, ABlockSizeThatIsNotWholeSectorsFailsEveryCachedCall) {
    constexpr std::uint32_t kPageSize = 512000;  // a multiple of 4096 and of the block size 1000
    Make(3, 1000, kPageSize);
    const std::uint32_t page = Reserve(1);
    std::vector<std::uint8_t> buffer(kPageSize);
    CompletionRecorder never;
    // 1000 is not a whole number of 512-byte sectors, so the synchronous and asynchronous calls
    // alike fail the block check.
    EXPECT_EQ(m_Space->WritePage(page, buffer.data(), kPageSize, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Space->ReadPage(page, buffer.data(), kPageSize, 0, 0, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Space->ReadPageAsync(page, buffer.data(), 4096, 0, &CompletionRecorder::Routine, &never, 0),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Space->WritePageAsync(page, buffer.data(), 4096, &CompletionRecorder::Routine, &never, 0),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(never.Calls.load(), 0);
}

// The warm-up runs at SetReady for a cache above 16 MiB that may be warmed.
TEST(CTarnixSpaceSegmentedCache, WarmsUpOnlyACacheAbove16MiBThatMayBeWarmed) {
    struct Case {
        std::uint32_t cacheMB;
        std::uint8_t warmUp;
        bool warmed;
    };
    // Only a cache over 16 MiB with warm-up allowed is warmed, which covers the boundary at 16 MiB
    // and a zero size.
    const Case cases[] = {{0, 1, false}, {16, 1, false}, {17, 0, false}, {17, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cacheMB << " MiB, warm-up " << int{c.warmUp});
        tn_test::ScratchDir dir;
        TN_SPACE_PARAMETERS params = NewSpaceParameters(dir.Path(), 3);
        params.CacheSizeMB = c.cacheMB;
        params.WarmUpCache = c.warmUp;
        SpacePtr space;
        ASSERT_EQ(MakeSpace(&params, &space), ERROR_SUCCESS);
        std::uint32_t page = 0;
        ASSERT_EQ(space->ReserveNewPage(&page, 1), ERROR_SUCCESS);
        TraceCapture capture(TN_TRACE_INFO);
        // The lines are checked as soon as SetReady returns, which relies on the warm-up finishing
        // inside it.
        space->SetReady();
        EXPECT_EQ(AnyLineContains(capture, "The cache warming-up has been completed!"), c.warmed);
        // Pages 1 to 4 hold one reference each (page 0 is never warmed):
        // one device read apiece.
        EXPECT_EQ(CountLines(capture, "Executing pQuillmarCacheCallbackContainer"), c.warmed ? 4u : 0u);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
