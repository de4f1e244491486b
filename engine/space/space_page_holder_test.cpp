// The pages of segment 0's file held ahead of the log: a space of fewer
// pages than a segment, so that its log grows segment 0's file. A page held
// ahead is taken by a reservation without growing the file; the window is
// refilled by the page holder's pass (or the running worker); an empty
// window leaves the reservation to grow the file itself, and a volume
// without room refuses it with 112. The window stops at segment 0's end, at
// the page limit and where the volume runs low, leaves the room counted
// against the reserve as it was, and a crash image taken with pages held
// ahead opens with them as free pages that read as zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "compat/testing/thread_state.h"
#include "engine/platform/file_test_support.h"
#include "engine/space/space_segmented_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kSegmentPages = 32;
constexpr std::uint32_t kOwnPages = 4;  // the space's page count: segment 0 reserves them all
constexpr std::uint64_t kLowFreeBytes = 2ull * kSegmentPages * kTestPageSize;

std::uint64_t FileEndOfPage(std::uint32_t page) { return (std::uint64_t{page} + 2) * kTestPageSize; }

class PageHolder : public ::testing::Test {
protected:
    // Created and not ready: its page holder waits, and passes are driven by hand.
    void Make(std::uint32_t segmentPages = kSegmentPages) {
        TN_SPACE_PARAMETERS params = NewSpaceParameters(m_Dir.Path(), 1, segmentPages);
        params.TotalBlocks = std::uint64_t{kOwnPages} * kTestPageSize / params.Storage.BlockSize;
        params.PageLimit = m_PageLimit;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
    }
    // Opened writable, its workers running, not yet ready; `pages` reserved
    // before counted again.
    void Open(const std::string& directory, std::uint32_t first, std::uint32_t pages) {
        m_Space.reset();
        TN_SPACE_PARAMETERS params = OpenSpaceParameters(directory);
        params.PageLimit = m_PageLimit;
        ASSERT_EQ(MakeSpace(&params, &m_Space, std::make_unique<TestFreeSpace>(m_FreeBytes)), ERROR_SUCCESS);
        for (std::uint32_t page = first; page < first + pages; ++page) {
            ASSERT_EQ(m_Space->IncrementPageReferenceCounter(page, 1), ERROR_SUCCESS);
        }
        ASSERT_EQ(m_Space->SetNextPageIndex(first + pages), ERROR_SUCCESS);
        ASSERT_TRUE(m_Space->WorkersRunning());
    }
    std::uint32_t Reserve() { return ReservePages(m_Space.get(), 1); }
    std::uint32_t Held() { return m_Space->GetSegment(0)->PagesHeld(); }
    std::uint64_t FileSize(const std::string& directory) const {
        return std::filesystem::file_size(SegmentPathIn(directory, 0));
    }
    std::uint64_t Room() {
        std::uint64_t pages = 0;
        EXPECT_TRUE(m_Space->CountRoomAhead(1000, &pages));
        return pages;
    }

    tn_test::ScratchDir m_Dir;
    std::shared_ptr<std::atomic<std::uint64_t>> m_FreeBytes =
        std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
    std::uint32_t m_PageLimit = 0;
    SpacePtr m_Space;
};

// Taken, refilled, and the fallback when the window is empty: a file that
// may not grow past its size shows which reservations grew it.
TEST_F(PageHolder, ReservationsTakeHeldPagesWithoutGrowingTheFileAndFallBackWhenNoneIsLeft) {
    Make();
    ASSERT_EQ(Reserve(), kOwnPages) << "the log starts in segment 0, past its own pages";
    EXPECT_EQ(Held(), kOwnPages + 1) << "no window before a pass: the reservation held its page itself";
    m_Space->RunPageHolderPass();
    const std::uint32_t held = kOwnPages + 1 + TN_SPACE_PAGES_HELD_AHEAD;
    ASSERT_EQ(Held(), held);
    ASSERT_EQ(FileSize(m_Dir.Path()), FileEndOfPage(held - 1));
    {
        tn_test::FileSizeLimit limit(FileSize(m_Dir.Path()));
        for (std::uint32_t page = kOwnPages + 1; page < held; ++page) {
            EXPECT_EQ(Reserve(), page) << "taken from the window";
        }
        std::uint32_t refused = 0;
        EXPECT_EQ(m_Space->ReserveNewPage(&refused, 1), ERROR_DISK_FULL) << "the empty window: the file must grow";
    }
    EXPECT_EQ(FileSize(m_Dir.Path()), FileEndOfPage(held - 1));
    EXPECT_EQ(Reserve(), held) << "the reservation grows the file itself";
    EXPECT_EQ(Held(), held + 1);
    m_Space->RunPageHolderPass();
    EXPECT_EQ(Held(), held + 1 + TN_SPACE_PAGES_HELD_AHEAD) << "refilled";
    const std::vector<std::uint8_t> data = Pattern(kTestPageSize, 7);
    ASSERT_EQ(m_Space->WritePage(held, data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(ReadWholePage(m_Space.get(), held), data);
}

// Where the window ends, and that a pass never shrinks what is held.
TEST_F(PageHolder, TheWindowStopsAtSegmentZerosEndThePageLimitAndALowVolume) {
    struct Case {
        const char* name;
        std::uint32_t segmentPages;
        std::uint32_t pageLimit;
        std::uint64_t freeBytes;
        std::uint32_t held;  // after one reservation and a pass
    };
    const std::uint32_t full = kOwnPages + 1 + TN_SPACE_PAGES_HELD_AHEAD;
    const Case cases[] = {
        {"a roomy volume", kSegmentPages, 0, kLowFreeBytes + 64 * kTestPageSize, full},
        {"segment 0 ends first", kOwnPages + 4, 0, std::uint64_t{1} << 40, kOwnPages + 4},
        {"the page limit comes first", kSegmentPages, kOwnPages + 3, std::uint64_t{1} << 40, kOwnPages + 3},
        {"the volume would run low", kSegmentPages, 0, kLowFreeBytes + kTestPageSize - 1, kOwnPages + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Space.reset();
        std::filesystem::remove_all(m_Dir.Path());
        std::filesystem::create_directories(m_Dir.Path());
        m_PageLimit = c.pageLimit;
        m_FreeBytes->store(c.freeBytes);
        Make(c.segmentPages);
        ASSERT_EQ(Reserve(), kOwnPages);
        m_Space->RunPageHolderPass();
        EXPECT_EQ(Held(), c.held);
        EXPECT_EQ(FileSize(m_Dir.Path()), FileEndOfPage(c.held - 1));
    }
}

// A page held ahead moves from the volume's room to the file's: the room
// counted against the reserve stays what it was.
TEST_F(PageHolder, PagesHeldAheadLeaveTheRoomAheadAsItWas) {
    m_FreeBytes->store(kLowFreeBytes + 20 * kTestPageSize);
    Make();
    Reserve();
    const std::uint64_t before = Room();
    m_Space->RunPageHolderPass();
    ASSERT_EQ(Held(), kOwnPages + 1 + TN_SPACE_PAGES_HELD_AHEAD);
    m_FreeBytes->store(m_FreeBytes->load() - TN_SPACE_PAGES_HELD_AHEAD * std::uint64_t{kTestPageSize});
    EXPECT_EQ(Room(), before);
}

// The running worker fills the window after the open and after the
// reservations that leave it short. The files copied while the space is
// open are what a crash leaves: they open with the pages held ahead free,
// reading zeros, taken without growing the file, and the written pages
// read right.
TEST_F(PageHolder, TheWorkerRefillsAndACrashImageWithPagesHeldAheadOpensRight) {
    const auto filled = [&](std::uint32_t last) {
        return WaitUntil([&] { return Held() >= last + 1 + TN_SPACE_PAGES_HELD_AHEAD; });
    };
    Make();
    std::uint32_t first = Reserve();
    m_Space->SetReady();
    EXPECT_TRUE(filled(first)) << "a new space's worker, once it is ready";
    Open(m_Dir.Path(), first, 1);
    first = Reserve();
    m_Space->SetReady();
    EXPECT_TRUE(filled(first)) << "an opened space's worker, once it is ready";
    // Until no more than the refill mark's pages are left ahead.
    const std::uint32_t window = Held();
    std::vector<std::uint32_t> written;
    while (written.empty() || written.back() + TN_SPACE_HELD_AHEAD_REFILL < window) {
        written.push_back(Reserve());
        const std::vector<std::uint8_t> data = Pattern(kTestPageSize, static_cast<std::uint8_t>(written.back()));
        ASSERT_EQ(m_Space->WritePage(written.back(), data.data(), kTestPageSize, 0, 0), ERROR_SUCCESS);
    }
    ASSERT_TRUE(filled(written.back())) << "refilled once the window ran short";

    tn_test::ScratchDir image;
    std::filesystem::copy(m_Dir.Path(), image.Path(), std::filesystem::copy_options::recursive |
                                                           std::filesystem::copy_options::overwrite_existing);
    m_Space.reset();
    const std::vector<std::uint8_t> disk = ReadFileBytes(SegmentPathIn(image.Path(), 0));
    const std::uint64_t aheadStart = FileEndOfPage(written.back());
    ASSERT_GE(disk.size(), FileEndOfPage(written.back() + TN_SPACE_PAGES_HELD_AHEAD));
    EXPECT_TRUE(std::all_of(disk.begin() + static_cast<std::ptrdiff_t>(aheadStart), disk.end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "pages no log page names read as zeros";
    Open(image.Path(), written.front(), static_cast<std::uint32_t>(written.size()));
    EXPECT_GE(Held(), disk.size() / kTestPageSize - 1) << "the file's size tells what it holds";
    m_Space->SetReady();
    for (const std::uint32_t page : written) {
        EXPECT_EQ(ReadWholePage(m_Space.get(), page), Pattern(kTestPageSize, static_cast<std::uint8_t>(page)));
    }
    tn_test::FileSizeLimit limit(FileSize(image.Path()));
    const std::uint64_t size = FileSize(image.Path());
    EXPECT_EQ(Reserve(), written.back() + 1) << "a page held ahead, taken without growing the file";
    EXPECT_EQ(FileSize(image.Path()), size);
    EXPECT_EQ(ReadWholePage(m_Space.get(), written.back() + 1), std::vector<std::uint8_t>(kTestPageSize, 0));
}

}  // namespace
}  // namespace CTarnixCoreOld
