/*
 * Tests the read-ahead against a fake space in which every page reads as its own index repeated,
 * so a wrong or failed buffer shows up in the bytes. Each parameterized walk asks a window of
 * depth 4 for a sequence of pages and checks every result against the pattern. It then compares
 * the count of synchronous reads, which are the reads the window did not serve.
 */
#include "engine/core/log/log_page_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "engine/space/space_stub_test_support.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBytes = 512;

// Each page reads as its index repeated; asynchronous reads complete on a
// thread of their own, failing for the pages in `FailAsync` and refused
// for those in `RefuseAsync`.
class PatternSpace : public CTarnixSpaceStub {
public:
    std::set<std::uint32_t> FailAsync;
    std::set<std::uint32_t> RefuseAsync;
    std::uint32_t Pages = 64;
    int SyncReads = 0;

    // Joins every completion thread, so none outlives the space.
    ~PatternSpace() override {
        for (std::thread& t : m_Threads) {
            t.join();
        }
    }
    static void Fill(std::uint32_t page, void* buffer, std::uint32_t size) {
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        // Only whole 4-byte words are filled; a tail shorter than 4 bytes stays as it was.
        for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
            std::memcpy(bytes + i, &page, 4);
        }
    }
    bool CanHoldPage(std::uint32_t page) override { return page < Pages; }
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t, std::uint32_t, std::uint32_t size,
                   std::uint32_t) override {
        ++SyncReads;
        Fill(page, buffer, size);
        return ERROR_SUCCESS;
    }
    DWORD ReadPageAsync(std::uint32_t page, void* buffer, std::uint32_t size, std::uint32_t,
                        TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t) override {
        // Refused before any thread starts: the caller gets the error and no completion runs.
        if (RefuseAsync.count(page) != 0) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        const bool fail = FailAsync.count(page) != 0;
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Threads.emplace_back([=] {
            // What a failed read leaves in the buffer is not the page.
            Fill(fail ? page + 1000 : page, buffer, size);
            routine(context, size, fail ? ERROR_INVALID_DATA : ERROR_SUCCESS);
        });
        return ERROR_SUCCESS;
    }

private:
    std::mutex m_Lock;
    std::vector<std::thread> m_Threads;
};

struct WalkCase {
    const char* Name;
    std::vector<std::uint32_t> Walk;
    std::set<std::uint32_t> FailAsync;
    std::set<std::uint32_t> RefuseAsync;
    int SyncReads;  // the walk's reads that were not read ahead
};

// Lets gtest print a case by its name.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.Name; }

class LogReadAhead : public testing::TestWithParam<WalkCase> {};

TEST_P(LogReadAhead, EveryReadGivesThePageAskedFor) {
    const WalkCase& c = GetParam();
    PatternSpace space;
    space.FailAsync = c.FailAsync;
    space.RefuseAsync = c.RefuseAsync;
    {
        CTarnixLogReadAhead reads(&space, kBytes, 4);
        for (std::uint32_t page : c.Walk) {
            std::uint8_t out[kBytes] = {};
            ASSERT_EQ(reads.Read(page, out), ERROR_SUCCESS);
            std::uint8_t expected[kBytes];
            PatternSpace::Fill(page, expected, kBytes);
            ASSERT_EQ(std::memcmp(out, expected, kBytes), 0) << "page " << page;
        }
    }
    EXPECT_EQ(space.SyncReads, c.SyncReads);
}

// JumpsAheadAndBack traced: 2 is read synchronously and starts 3 to 6; 3 hits; 9 misses, drops 4
// to 7 and starts 10 to 13; 10 hits; 4 misses and starts 5 to 8; 5 hits; 30 misses. That makes
// four synchronous reads. In the refused case, a refused Start ends StartAfter, so 2, 3 and 4 are
// all read synchronously.
INSTANTIATE_TEST_SUITE_P(
    Walks, LogReadAhead,
    testing::Values(WalkCase{"Rising", {2, 3, 4, 5, 6, 7, 8, 9}, {}, {}, 1},
                    WalkCase{"JumpsAheadAndBack", {2, 3, 9, 10, 4, 5, 30}, {}, {}, 4},
                    WalkCase{"GapWithinTheWindow", {2, 4, 6, 8}, {}, {}, 1},
                    WalkCase{"AFailedReadIsReadAgain", {2, 3, 4, 5}, {4}, {}, 2},
                    WalkCase{"ARefusedReadIsReadSynchronously", {2, 3, 4, 5}, {}, {3, 4}, 3},
                    WalkCase{"NothingPastTheSpace", {60, 61, 62, 63}, {}, {}, 1}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.Name; });

}  // namespace
