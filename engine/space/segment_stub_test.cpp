/*
 * Tests the segments that need no file. A stub is driven through the base's page and reference
 * counting, its wait for room, its locks, its transfers and ResetSegment. The invalid singleton is
 * checked to refuse every operation. Both kinds also go through ReadNULLPage, which behaves the
 * same for each. The stubs here use 4 pages of 16384 bytes, so a stub with first page 12 covers
 * pages 12 to 15.
 */
#include "engine/space/segment_stub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/platform/thread_state_test_support.h"
#include "engine/space/segment_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kPages = 4;
constexpr std::uint32_t kPageSize = 16384;

TN_SPACE_SEGMENT_PARAMETERS StubParameters() {
    TN_SPACE_SEGMENT_PARAMETERS parameters;
    parameters.Pages = kPages;
    parameters.PageSize = kPageSize;
    return parameters;
}

TEST(SegmentStubTest, CountsPagesAndReferencesWithinItsBounds) {
    CTarnixSpaceSegmentStub stub(3);
    ASSERT_EQ(stub.Initialize(12, StubParameters()), ERROR_SUCCESS);
    for (std::uint32_t page = 12; page < 16; ++page) {
        ASSERT_EQ(stub.AllocatePage(page), ERROR_SUCCESS);
    }
    EXPECT_EQ(stub.AllocatePage(12), ERROR_DISK_FULL) << "every page is counted";
    EXPECT_EQ(stub.UsedPages(), kPages);
    // The four counted pages add 4 to the sum AddRef returns, so AddRef(6) gives 10, and releasing
    // all 10 brings that sum to 0.
    EXPECT_EQ(stub.AddRef(6), kPages + 6);
    EXPECT_EQ(stub.Release(kPages + 6), 0u);
    EXPECT_EQ(stub.Release(1), 0u) << "the sum never goes below 0";
    for (std::uint32_t page = 12; page < 16; ++page) {
        ASSERT_EQ(stub.ReleasePage(page), ERROR_SUCCESS);
    }
    // Releasing a page that is not counted fails with ERROR_INVALID_STATE.
    EXPECT_EQ(stub.ReleasePage(12), ERROR_INVALID_STATE);
    EXPECT_EQ(stub.UsedPages(), 0u);
    EXPECT_TRUE(stub.IsEmpty());
}

// A full segment's room waiter wakes on the release of a page, not on a
// timer; with nothing released it gives up at its limit.
TEST(SegmentStubTest, RoomWaiterWakesOnAPageRelease) {
    CTarnixSpaceSegmentStub stub(3);
    ASSERT_EQ(stub.Initialize(12, StubParameters()), ERROR_SUCCESS);
    for (std::uint32_t page = 12; page < 16; ++page) {
        ASSERT_EQ(stub.AllocatePage(page), ERROR_SUCCESS);
    }
    // A zero limit on a full segment returns false at once.
    EXPECT_FALSE(stub.WaitForRoom(std::chrono::milliseconds(0)));
    bool room = false;
    std::chrono::steady_clock::duration waited{};
    bool asleep = false;
    std::thread waiter = StartBlocking(
        [&] {
            const auto begin = std::chrono::steady_clock::now();
            // The 20-second limit set against the 10-second check below tells a wake on release
            // apart from a timeout.
            room = stub.WaitForRoom(std::chrono::seconds(20));
            waited = std::chrono::steady_clock::now() - begin;
        },
        &asleep);
    // The page is released only after the waiter is reported blocked, so WaitForRoom has to be
    // woken by the release.
    EXPECT_TRUE(asleep);
    ASSERT_EQ(stub.ReleasePage(13), ERROR_SUCCESS);
    waiter.join();
    EXPECT_TRUE(room);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "woken, not timed out";
    EXPECT_TRUE(stub.WaitForRoom(std::chrono::milliseconds(0))) << "room stays until a page is counted again";
}

TEST(SegmentStubTest, UnlockBeyondTheLocksChangesNothing) {
    CTarnixSpaceSegmentStub stub(1);
    // Starts at -1, so the refused call shows that it still reports the current count of 4.
    std::int32_t locks = -1;
    ASSERT_EQ(stub.Lock(kPages), ERROR_SUCCESS);
    EXPECT_EQ(stub.UnLock(kPages + 1, &locks), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(locks, static_cast<std::int32_t>(kPages));
    EXPECT_EQ(stub.UnLock(kPages, &locks), ERROR_SUCCESS);
    EXPECT_EQ(locks, 0);
}

TEST(SegmentStubTest, TransfersStoreNothingAndCompleteAtOnce) {
    CTarnixSpaceSegmentStub stub(1);
    ASSERT_EQ(stub.Initialize(kPages, StubParameters()), ERROR_SUCCESS);
    std::vector<std::uint8_t> buffer(kPageSize, 0xAB);
    // The write runs first and leaves the 0xAB bytes alone; the read then zeroes them, which the
    // check after the loop sees.
    for (bool write : {true, false}) {
        CompletionRecorder recorder;
        // Size 0 means the whole 16384-byte buffer, which is the byte count the routine must
        // report.
        const DWORD result =
            write ? stub.WritePage(kPages, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder)
                  : stub.ReadPage(kPages, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder);
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(recorder.Calls.load(), 1) << "the routine ran before the call returned";
        EXPECT_EQ(recorder.Bytes.load(), kPageSize);
        EXPECT_EQ(recorder.Status.load(), ERROR_SUCCESS);
    }
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(kPageSize, 0)) << "nothing stored reads as zeros";
    CompletionRecorder recorder;
    // Size 200 exceeds the 100-byte buffer, so the call is refused and the routine never runs.
    EXPECT_EQ(stub.ReadPage(kPages, 0, buffer.data(), 100, 200, &CompletionRecorder::Routine, &recorder),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(recorder.Calls.load(), 0);
}

TEST(SegmentStubTest, ResetReleasesOnlyWhenEmptyAndUnlocked) {
    CTarnixSpaceSegmentStub stub(2);
    ASSERT_EQ(stub.Initialize(8, StubParameters()), ERROR_SUCCESS);
    // One counted page keeps the first reset from releasing.
    ASSERT_EQ(stub.AllocatePage(8), ERROR_SUCCESS);
    bool reset = true;
    EXPECT_EQ(stub.ResetSegment(false, &reset), ERROR_SUCCESS);
    EXPECT_FALSE(reset);
    EXPECT_TRUE(stub.IsInitialized());
    stub.Release(1);
    ASSERT_EQ(stub.ReleasePage(8), ERROR_SUCCESS);
    // With the page gone, one lock is what holds off the second reset.
    stub.Lock(1);
    EXPECT_EQ(stub.ResetSegment(false, &reset), ERROR_SUCCESS);
    EXPECT_FALSE(reset);
    std::int32_t locks = 0;
    stub.UnLock(1, &locks);
    EXPECT_EQ(stub.ResetSegment(false, &reset), ERROR_SUCCESS);
    EXPECT_TRUE(reset);
    EXPECT_FALSE(stub.IsInitialized());
    EXPECT_EQ(stub.State(), TN_SPACE_SEGMENT_STATE_NORMAL);
    EXPECT_EQ(stub.AllocatePage(8), ERROR_SUCCESS) << "a reservation after the release still counts";
}

// Every kind of segment reads a page never written the same way, with no
// store: zeros within the buffer's bounds.
TEST(SegmentNullPageTest, ReadsAsZerosWithinTheBuffer) {
    CTarnixSpaceSegmentStub stub(1);
    // The invalid segment refuses its own operations, yet ReadNULLPage works for it exactly as it
    // does for the stub.
    CTarnixSpaceSegment* const segments[] = {&stub, &CTarnixSpaceSegmentInvalid::Instance()};
    for (CTarnixSpaceSegment* segment : segments) {
        std::vector<std::uint8_t> buffer(64, 0xAB);
        EXPECT_EQ(segment->ReadNULLPage(buffer.data(), 64, 16), ERROR_SUCCESS);
        std::vector<std::uint8_t> expected(64, 0xAB);
        std::fill(expected.begin(), expected.begin() + 16, std::uint8_t{0});
        EXPECT_EQ(buffer, expected) << "only `size` bytes";
        EXPECT_EQ(segment->ReadNULLPage(buffer.data(), 64, 0), ERROR_SUCCESS);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0)) << "size 0 is the whole buffer";
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xAB});
        // An 8-byte buffer for a 16-byte size fails with ERROR_INCORRECT_SIZE, not the
        // ERROR_INVALID_PARAMETER of a stub transfer, and writes nothing.
        EXPECT_EQ(segment->ReadNULLPage(buffer.data(), 8, 16), ERROR_INCORRECT_SIZE);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xAB)) << "a refused read writes nothing";
        EXPECT_EQ(segment->ReadNULLPage(nullptr, 64, 16), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(segment->Reserved2(), ERROR_SUCCESS);
    }
}

TEST(SegmentInvalidTest, IsOnePhantomThatRefusesEveryOperation) {
    CTarnixSpaceSegmentInvalid& invalid = CTarnixSpaceSegmentInvalid::Instance();
    EXPECT_EQ(&invalid, &CTarnixSpaceSegmentInvalid::Instance());
    EXPECT_EQ(invalid.Index(), TN_SPACE_SEGMENT_INVALID_INDEX);
    EXPECT_TRUE(invalid.IsPhantom());
    EXPECT_EQ(invalid.EvalStateSize(), 0u);
    std::vector<std::uint8_t> buffer(kPageSize);
    CompletionRecorder recorder;
    bool reset = true;
    // A braced list is evaluated left to right, so "operation i" in a failure names the i-th call
    // here, from Close at 0 to ResetSegment at 10.
    const DWORD results[] = {
        invalid.Close(),
        invalid.Initialize(0, StubParameters()),
        invalid.PrepareSegment(StubParameters()),
        invalid.WritePage(0, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder),
        invalid.WritePageForce(0, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder),
        invalid.ReadPage(0, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder),
        invalid.AllocatePage(0),
        invalid.ReleasePage(0),
        invalid.SaveState(nullptr),
        invalid.RestoreState(nullptr, StubParameters()),
        invalid.ResetSegment(false, &reset),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
        EXPECT_EQ(results[i], ERROR_INVALID_STATE) << "operation " << i;
    }
    // None of the three transfers ran the routine, ResetSegment cleared the flag that was set true
    // above, and the Initialize call left the singleton uninitialized.
    EXPECT_EQ(recorder.Calls.load(), 0);
    EXPECT_FALSE(reset);
    EXPECT_FALSE(invalid.IsInitialized());
}

}  // namespace
}  // namespace CTarnixCoreOld
