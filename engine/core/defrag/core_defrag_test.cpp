// Defragmentation: which reported regions are moved, what stops a move, and
// that moving pages beside writers keeps every block, every snapshot and
// every page count right, in the running engine, after a clean close and in
// a crash image.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/defrag/core_defrag_regions.h"
#include "engine/core/defrag/defragmenter.h"
#include "engine/core/core_test_support.h"
#include "engine/include/tarnix_core.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

// The tests' look at the engine's defragmenter, through its own interface
// and the host interface it works with.
class CTarnixCoreDefragTestAccess {
public:
    static CTarnixDefragmenter& Of(CTarnixCoreBase* core) { return static_cast<CTarnixCore*>(core)->Defragmenter(); }
    // Scans run only when a test asks for them.
    static void HoldScans(CTarnixCoreBase* core) { Of(core).SetScanPeriod(1u << 30); }
    static void ScanEvery(CTarnixCoreBase* core, std::uint32_t ms) { Of(core).SetScanPeriod(ms); }
    static void Scan(CTarnixCoreBase* core, std::vector<TN_CORE_DEFRAG_REGION>* previous) {
        Of(core).DefragScan(previous);
    }
    static void SetFlushPeriod(CTarnixCoreBase* core, std::uint64_t pages) {
        static_cast<CTarnixCore*>(core)->SetWholeMapFlushPeriod(pages);
    }
    static std::uint32_t NextPage(CTarnixCoreBase* core) {
        std::uint32_t page = 0;
        EXPECT_TRUE(Of(core).Host().NextDataPage(&page));
        return page;
    }
    static std::size_t Reported(CTarnixCoreBase* core) { return Of(core).ReportedRegions(); }
    static std::uint64_t ItemsMoved(CTarnixCoreBase* core) { return Of(core).ItemsMoved(); }
    static std::uint64_t PagesDone(CTarnixCoreBase* core) { return Of(core).PagesDone(); }
    static std::uint32_t DataSlots(CTarnixCoreBase* core) {
        return static_cast<CTarnixCore*>(core)->m_Geometry.DataSlots;
    }
    // Waits (bounded) until every task pushed so far has run.
    static bool WaitForTasks(CTarnixCoreBase* core) { return Of(core).WaitForTasks(30000) == ERROR_SUCCESS; }
    // Called before each relocation; a non-zero answer is the relocation's failure.
    static void OnRelocate(CTarnixCoreBase* core, std::function<DWORD(std::uint64_t, PAGE_ADDRESS)> hook) {
        Of(core).SetRelocateFault(std::move(hook));
    }
    // Called after each copy into a defragmentation page not yet taken.
    static void OnCopy(CTarnixCoreBase* core, std::function<void(std::uint64_t, PAGE_ADDRESS)> hook) {
        Of(core).SetCopyHook(std::move(hook));
    }
    // The next VLBA handed out is `vlba` when it is free, as once the
    // allocation has come round the map.
    static void SearchVLBAsFrom(CTarnixCoreBase* core, std::uint64_t vlba) {
        static_cast<CTarnixCore*>(core)->m_VirtualMap.SetAllocationCursor(vlba - 1);
    }
    static PAGE_ADDRESS Address(CTarnixCoreBase* core, std::uint64_t vlba) {
        PAGE_ADDRESS address{};
        Of(core).Host().ReadVirtualMap(vlba, &address);
        return address;
    }
    // Points `vlba` from where it lives now at `address`, as a write handed
    // that VLBA would, with the page reference the new block holds there.
    static DWORD PointVLBA(CTarnixCoreBase* core, std::uint64_t vlba, PAGE_ADDRESS address) {
        CTarnixDefragHost& host = Of(core).Host();
        bool moved = false;
        const DWORD error = host.RelocateEntry(vlba, true, Address(core, vlba), address, &moved);
        if (error != ERROR_SUCCESS || !moved) {
            return error != ERROR_SUCCESS ? error : ERROR_INVALID_STATE;
        }
        return host.AddPageReferences(address.PageIndex, 1);
    }
    static CTarnixSpaceSegmented* Space(CTarnixCoreBase* core) {
        return dynamic_cast<CTarnixSpaceSegmented*>(&Of(core).Host().DefragSpace());
    }
};

namespace {

using Access = CTarnixCoreDefragTestAccess;
using Region = TN_CORE_DEFRAG_REGION;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kSegmentPages = 4;  // PagesPerSuperpage of the test devices
constexpr std::uint32_t kPages = 256;       // page counters looked at

// Block content that names its LU, LBA and generation.
std::vector<std::uint8_t> Pattern(std::uint32_t lun, std::uint64_t lba, std::uint32_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 24) ^ (std::uint64_t{generation} << 8) ^ (std::uint64_t{lun} << 56) ^ i;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// A full open with defragmentation on (a space of `pageLimit` pages, 0: no limit).
TN_CORE_CREATE_PARAMETERS DefragNew(const CoreTestDevice& device, std::uint64_t blocks, std::uint32_t pageLimit = 0) {
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(false, kBlock, blocks);
    p.Defrag = 1;
    p.SpacePageLimit = pageLimit;
    return p;
}
TN_CORE_CREATE_PARAMETERS DefragExisting(const CoreTestDevice& device, std::uint32_t pageLimit = 0) {
    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
    p.Defrag = 1;
    p.SpacePageLimit = pageLimit;
    return p;
}

// What each block of one LU must read (generation 0: never written).
class Oracle {
public:
    Oracle(std::uint32_t lun, std::uint64_t blocks) : m_Lun(lun), m_Generation(blocks, 0) {}
    void Wrote(std::uint64_t lba, std::uint32_t generation) {
        const std::lock_guard held(m_Lock);
        m_Generation[lba] = generation;
    }
    std::uint64_t Blocks() const { return m_Generation.size(); }
    // Reads every LBA of `lun` (the oracle's own LU when ~0).
    void Check(CTarnixCoreBase* core, const char* when, std::uint32_t lun = ~0u) const {
        const std::uint32_t readLun = lun == ~0u ? m_Lun : lun;
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint64_t lba = 0; lba < m_Generation.size(); ++lba) {
            ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(readLun, lba, block.data(), 1)) << when << " LBA " << lba;
            const std::uint32_t g = m_Generation[lba];
            const auto expected = g == 0 ? std::vector<std::uint8_t>(kBlock, 0) : Pattern(m_Lun, lba, g);
            ASSERT_EQ(expected, block) << when << " LU " << readLun << " LBA " << lba << " generation " << g;
        }
    }

private:
    std::uint32_t m_Lun;
    std::mutex m_Lock;
    std::vector<std::uint32_t> m_Generation;
};

void Write(CTarnixCoreBase* core, Oracle* oracle, std::uint32_t lun, std::uint64_t lba, std::uint32_t generation) {
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(lun, lba, Pattern(lun, lba, generation).data(), 1)) << lba;
    oracle->Wrote(lba, generation);
}

void FillAll(CTarnixCoreBase* core, Oracle* oracle, std::uint32_t lun, std::uint32_t generation) {
    for (std::uint64_t lba = 0; lba < oracle->Blocks(); ++lba) {
        Write(core, oracle, lun, lba, generation);
    }
}

void Flush(CTarnixCoreBase* core) {
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
}

std::uint32_t SegmentSum(const std::vector<std::uint16_t>& counters, std::uint32_t segment) {
    std::uint32_t sum = 0;
    for (std::uint32_t p = segment * kSegmentPages; p < (segment + 1) * kSegmentPages; ++p) {
        sum += counters[p];
    }
    return sum;
}

// The segment after segment 1 with the most pages holding references (at
// least two), neither the one holding `avoid` nor the one before it (where
// the last flush's dumps went, whose pages hold no data); 0 for none. In a
// capped space the dumps' pages come free between the data pages, so a
// segment is seldom full.
std::uint32_t BusySegment(const std::vector<std::uint16_t>& counters, std::uint32_t avoid) {
    std::uint32_t best = 0;
    std::uint32_t bestPages = 1;
    for (std::uint32_t s = 2; (s + 1) * kSegmentPages <= counters.size(); ++s) {
        if (avoid / kSegmentPages == s || avoid / kSegmentPages == s + 1) {
            continue;
        }
        const auto first = counters.begin() + s * kSegmentPages;
        const auto pages =
            static_cast<std::uint32_t>(std::count_if(first, first + kSegmentPages, [](std::uint16_t n) { return n != 0; }));
        if (pages > bestPages) {
            best = s;
            bestPages = pages;
        }
    }
    return best;
}

// Polls the counters (bounded) until `done` holds for them.
std::vector<std::uint16_t> CountersUntil(CoreTestEngine& engine,
                                         const std::function<bool(const std::vector<std::uint16_t>&)>& done) {
    std::vector<std::uint16_t> now;
    for (int i = 0; i < 500; ++i) {
        now = Counters(engine, kPages);
        if (done(now)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return now;
}

// ---- the two decisions made before pages move ----

TEST(DefragRegions, OnlyARegionTwoScansInARowReportUnchangedIsConfirmed) {
    const Region a{8, 11, 100};
    const Region b{12, 15, 50};
    struct Case {
        const char* name;
        std::vector<Region> previous;
        std::vector<Region> current;
        std::vector<Region> confirmed;
        std::vector<Region> left;  // the next scan's previous
    };
    const std::vector<Case> cases = {
        {"first report", {}, {a}, {}, {a}},
        {"reported again", {a}, {a}, {a}, {}},
        {"not reported again", {a}, {}, {}, {}},
        {"reference sum changed", {a}, {{8, 11, 99}}, {}, {{8, 11, 99}}},
        {"range changed", {a}, {{8, 12, 100}}, {}, {{8, 12, 100}}},
        {"one of two again", {a, b}, {b, a, {20, 23, 1}}, {a, b}, {{20, 23, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<Region> current = c.current;
        EXPECT_EQ(c.confirmed, TnConfirmDefragRegions(c.previous, &current)) << c.name;
        EXPECT_EQ(c.left, current) << c.name;
    }
    // Three reports in a row are one confirmation: the second scan takes the
    // region, the third starts a new pair.
    std::vector<Region> previous;
    std::size_t confirmations = 0;
    for (int scan = 0; scan < 3; ++scan) {
        std::vector<Region> current = {a};
        confirmations += TnConfirmDefragRegions(previous, &current).size();
        previous = current;
    }
    EXPECT_EQ(1u, confirmations);
}

TEST(DefragRegions, TheLockCoversEveryWholeSegmentTheRegionTouches) {
    struct Case {
        Region region;
        std::uint32_t firstPage;
        std::uint32_t segments;
    };
    const std::vector<Case> cases = {
        {{8, 11, 0}, 8, 1},  {{9, 10, 0}, 8, 1},  {{7, 8, 0}, 4, 2},
        {{8, 16, 0}, 8, 3},  {{11, 11, 0}, 8, 1}, {{0, 3, 0}, 0, 1},
    };
    for (const Case& c : cases) {
        const TN_CORE_DEFRAG_LOCK_SPAN span = TnDefragLockSpan(c.region, 4);
        EXPECT_EQ(c.firstPage, span.FirstPage) << c.region.First << ".." << c.region.Last;
        EXPECT_EQ(c.segments, span.Segments) << c.region.First << ".." << c.region.Last;
    }
}

// Pages of 16 data slots (and a block of header besides).
TN_CORE_GEOMETRY SixteenSlots() {
    TN_CORE_GEOMETRY g;
    g.BlocksPerPage = 17;
    g.DataSlots = 16;
    return g;
}

TEST(DefragRegions, MakingRoomMovesTheEmptiestPagesWhereTheyGiveBackMost) {
    // 16 blocks a page: a page 16 live gives nothing back.
    const Region a{0, 3, 0};
    const Region b{4, 7, 0};
    using Counts = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        const char* name;
        Counts counts;  // of a, then b
        std::size_t pages;
        std::size_t count;
        std::vector<Region> regions;
        std::uint32_t floor;
    };
    const std::vector<Case> cases = {
        // b's sum is lower, but a holds the emptiest pages: only they move.
        {"emptiest pages, not the lowest sum", {{14, 14, 1, 1}, {6, 6, 6, 6}}, 2, 4, {a}, 2},
        {"best first by what the pages under the floor give", {{1, 1, 14, 14}, {2, 2, 2, 2}}, 8, 4, {b, a}, 15},
        {"at most count regions", {{1, 1, 14, 14}, {2, 2, 2, 2}}, 8, 1, {b}, 15},
        {"full pages stay", {{16, 16, 16, 16}, {16, 16, 16, 16}}, 8, 4, {}, 0},
        {"the fullest pages in use are still candidates", {{10, 10, 12, 12}, {16, 16, 16, 16}}, 8, 4, {a}, 16},
        {"under a page given back is left", {{15, 13, 0, 0}, {0, 0, 0, 0}}, 4, 4, {}, 0},
        {"free pages are not candidates", {{0, 0, 0, 3}, {0, 9, 0, 9}}, 1, 4, {}, 0},
        // Neither gives back a page alone (12 and 4 slots); their moved
        // blocks share the new pages, so together they do.
        {"regions that give back a page together", {{10, 10, 16, 16}, {12, 16, 16, 16}}, 8, 4, {a, b}, 16},
        {"one of them alone is left", {{10, 10, 16, 16}, {12, 16, 16, 16}}, 8, 1, {}, 0},
        {"nothing in use", {{0, 0, 0, 0}, {0, 0, 0, 0}}, 4, 4, {}, 0},
    };
    for (const Case& c : cases) {
        const TN_CORE_DEFRAG_ROOM_CHOICE choice = TnChooseRoomMoves({a, b}, c.counts, SixteenSlots(), c.pages, c.count);
        EXPECT_EQ(c.regions, choice.Regions) << c.name;
        EXPECT_EQ(c.floor, choice.PageFloor) << c.name;
    }
}

// A data page holds fewer blocks than the page has room for (its header
// and descriptors take the first): one holding a block in every data slot
// gives nothing back and stays. Counted against the page's blocks, full
// pages looked a block short each, and a space at 90% live blocks moved
// them again and again, the more the fuller it was.
TEST(DefragRegions, MakingRoomLeavesPagesWhoseEveryDataSlotIsLive) {
    TN_CORE_GEOMETRY g;
    g.BlocksPerPage = 16;
    g.DataSlots = 15;
    const Region a{0, 3, 0};
    const Region b{4, 7, 0};
    const Region c{8, 11, 0};
    const Region d{12, 15, 0};
    const std::vector<std::vector<std::uint32_t>> counts = {
        {3, 15, 15, 15}, {2, 15, 15, 15}, {15, 15, 15, 15}, {15, 15, 15, 15}};
    const TN_CORE_DEFRAG_ROOM_CHOICE choice = TnChooseRoomMoves({a, b, c, d}, counts, g, 64, 4);
    EXPECT_EQ((std::vector<Region>{b, a}), choice.Regions);
    EXPECT_EQ(15u, choice.PageFloor);
    EXPECT_EQ(5u, choice.Blocks);
}

// A space near full whose emptiest pages by count are ones a move cannot
// take: region a holds a log page (1 reference), a dump page (2), a data
// page too recent to move (1) and a sparse old data page (2); region b holds
// old data pages with 12 live blocks each. Once a task has found a's first
// pages unmovable, making room puts b's pages first, as a then gives back
// its sparse page only; a comes first again once its pages change or the
// recent one settles.
TEST(DefragRegions, MakingRoomLeavesOutPagesAMoveFoundItCannotTake) {
    const Region a{0, 3, 0};
    const Region b{4, 7, 0};
    using Counts = std::vector<std::vector<std::uint32_t>>;
    const Counts seen = {{1, 2, 1, 2}, {12, 12, 12, 12}};
    constexpr std::uint64_t kRecent = 50;
    struct Case {
        const char* name;
        Counts counts;          // when room is made
        std::uint64_t settled;  // the settled timestamp then
        std::vector<Region> regions;
        std::uint32_t floor;
    };
    const std::vector<Case> cases = {
        {"unmovable pages unchanged", seen, kRecent - 1, {b, a}, 13},
        {"the recent page settled", seen, kRecent, {a, b}, 13},
        // The log and dump pages were freed and written again as data.
        {"counts changed", {{3, 3, 1, 2}, {12, 12, 12, 12}}, kRecent - 1, {a, b}, 13},
    };
    for (const Case& c : cases) {
        TnUnmovablePages unmovable;
        unmovable.Note(0, 1, TnUnmovablePages::kNeverSettles);
        unmovable.Note(1, 2, TnUnmovablePages::kNeverSettles);
        unmovable.Note(2, 1, kRecent);
        Counts counts = c.counts;
        unmovable.LeaveOut({a, b}, &counts, c.settled);
        const TN_CORE_DEFRAG_ROOM_CHOICE choice = TnChooseRoomMoves({a, b}, counts, SixteenSlots(), 4, 2);
        EXPECT_EQ(c.regions, choice.Regions) << c.name;
        EXPECT_EQ(c.floor, choice.PageFloor) << c.name;
    }
}

// ---- the engine ----

class CoreDefragTest : public ::testing::Test {
protected:
    // LU 0 of `blocks` blocks written once in order, flushed; pages older
    // than four pages count as settled.
    void OpenAndFill(std::uint64_t blocks, std::uint32_t pageLimit = 0) {
        m_Engine = std::make_unique<CoreTestEngine>(DefragNew(m_Device, blocks, pageLimit));
        ASSERT_EQ(ERROR_SUCCESS, m_Engine->Status());
        Access::HoldScans(Core());
        Access::SetFlushPeriod(Core(), 4);
        m_Oracle = std::make_unique<Oracle>(0, blocks);
        FillAll(Core(), m_Oracle.get(), 0, 1);
        Flush(Core());
    }
    CTarnixCoreBase* Core() { return m_Engine->operator->(); }
    // The settled segment holding the most data pages, away from the open
    // page (0: none); `counters`, when given, gets the page counts it read.
    std::uint32_t PickBusySegment(std::vector<std::uint16_t>* counters = nullptr) {
        auto counts = QuietCounters(*m_Engine, kPages);
        const std::uint32_t segment = BusySegment(counts, Access::NextPage(Core()));
        if (counters != nullptr) {
            *counters = std::move(counts);
        }
        return segment;
    }
    // Asks for pages [first, last] at `percent` and scans twice, so the
    // regions found are confirmed and handed to defragmentation.
    void QueueConfirmed(std::uint32_t first, std::uint32_t last, std::uint32_t percent) {
        std::vector<Region> previous;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(ERROR_SUCCESS, Core()->QueueDefrag(first, last, percent, false));
            Access::Scan(Core(), &previous);
        }
    }

    CoreTestDevice m_Device;
    std::unique_ptr<CoreTestEngine> m_Engine;
    std::unique_ptr<Oracle> m_Oracle;
};

// A region is moved only once two scans in a row reported it; its pages are
// then free for reuse, and every block still reads what was written.
TEST_F(CoreDefragTest, ARegionReportedOnceStaysAndOneReportedTwiceIsEmptied) {
    OpenAndFill(1500, 96);
    std::vector<std::uint16_t> before;
    const std::uint32_t segment = PickBusySegment(&before);
    ASSERT_NE(0u, segment);
    const std::uint32_t first = segment * kSegmentPages;
    const std::uint32_t last = first + kSegmentPages - 1;
    std::vector<Region> previous;
    // Reported once, then not again: nothing of it moves.
    ASSERT_EQ(ERROR_SUCCESS, Core()->QueueDefrag(first, last, 7, false));
    Access::Scan(Core(), &previous);
    Access::Scan(Core(), &previous);
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    EXPECT_EQ(0u, Access::ItemsMoved(Core()));
    const auto once = Counters(*m_Engine, kPages);
    for (std::uint32_t p = first; p <= last; ++p) {
        EXPECT_EQ(before[p] != 0, once[p] != 0) << p;
    }
    // Reported by two scans in a row: moved out, the pages come free.
    ASSERT_EQ(ERROR_SUCCESS, Core()->QueueDefrag(first, last, 7, false));
    Access::Scan(Core(), &previous);
    ASSERT_EQ(ERROR_SUCCESS, Core()->QueueDefrag(first, last, 7, false));
    Access::Scan(Core(), &previous);
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    EXPECT_LT(0u, Access::ItemsMoved(Core()));
    Flush(Core());
    const auto after = CountersUntil(*m_Engine, [&](const std::vector<std::uint16_t>& c) {
        return std::all_of(c.begin() + first, c.begin() + last + 1, [](std::uint16_t n) { return n == 0; });
    });
    for (std::uint32_t p = first; p <= last; ++p) {
        EXPECT_EQ(0u, after[p]) << "page " << p << " was not emptied";
    }
    m_Oracle->Check(Core(), "after the move");
    // The emptied pages are written again once the space needs them.
    std::uint32_t generation = 2;
    for (int round = 0; round < 6; ++round, ++generation) {
        FillAll(Core(), m_Oracle.get(), 0, generation);
        Flush(Core());
        const auto now = Counters(*m_Engine, kPages);
        if (std::any_of(now.begin() + first, now.begin() + last + 1, [](std::uint16_t n) { return n != 0; })) {
            break;
        }
    }
    const auto reused = Counters(*m_Engine, kPages);
    EXPECT_TRUE(std::any_of(reused.begin() + first, reused.begin() + last + 1, [](std::uint16_t n) { return n != 0; }))
        << "the emptied pages were never used again";
    m_Oracle->Check(Core(), "after the pages were reused");
}

// A region holding the page about to be written is refused; others are
// taken; an engine without defragmentation takes none.
TEST_F(CoreDefragTest, ARegionHoldingTheNextPageIsRefused) {
    OpenAndFill(300);
    const std::uint32_t next = Access::NextPage(Core());
    struct Case {
        std::uint32_t first;
        std::uint32_t last;
        std::size_t taken;
    };
    const std::vector<Case> cases = {
        {next, next, 0}, {next - 1, next + 1, 0}, {next + 1, next + 4, 1}, {next - 3, next - 1, 1},
    };
    for (const Case& c : cases) {
        const std::size_t before = Access::Reported(Core());
        EXPECT_EQ(ERROR_SUCCESS, Core()->QueueDefrag(c.first, c.last, 1, false)) << c.first << ".." << c.last;
        EXPECT_EQ(before + c.taken, Access::Reported(Core())) << c.first << ".." << c.last << " next " << next;
    }
    const CoreTestDevice plain;
    CoreTestEngine off(plain.FullNew(false, kBlock, 300));
    ASSERT_EQ(ERROR_SUCCESS, off.Status());
    EXPECT_EQ(ERROR_SUCCESS, off->QueueDefrag(next + 1, next + 4, 1, false));
    EXPECT_EQ(0u, Access::Reported(off.operator->()));
    CoreTestEngine fresh(plain.NewDevice());
    EXPECT_EQ(ERROR_INVALID_STATE, fresh->QueueDefrag(8, 11, 1, false));
    EXPECT_EQ(ERROR_INVALID_STATE, fresh->InitiateDefrag(50));
}

// Above 80 percent the host's request is taken as 80: a segment between 80
// and 95 percent referenced stays where it is; one below 80 holding a page
// under 80 percent of its slots is moved.
TEST_F(CoreDefragTest, InitiateDefragAbove80ActsAs80) {
    OpenAndFill(1500);
    // A third of every segment's blocks rewritten: about 67 percent referenced.
    for (std::uint64_t lba = 0; lba < m_Oracle->Blocks(); lba += 3) {
        Write(Core(), m_Oracle.get(), 0, lba, 2);
    }
    Flush(Core());
    const auto before = QuietCounters(*m_Engine, kPages);
    auto* space = Access::Space(Core());
    ASSERT_NE(nullptr, space);
    const std::uint32_t perSegment = space->BlocksPerSegment();
    const std::uint32_t at80 = perSegment / 100 * 80;
    const std::uint32_t at95 = perSegment / 100 * 95;
    const std::uint32_t nextSegment = Access::NextPage(Core()) / kSegmentPages;
    std::vector<std::uint32_t> between;
    std::vector<std::uint32_t> below;
    for (std::uint32_t s = 2; s + 1 < nextSegment; ++s) {
        const std::uint32_t sum = SegmentSum(before, s);
        if (sum >= at80 && sum < at95) {
            between.push_back(s);
        } else if (sum != 0 && sum < at80) {
            const auto first = before.begin() + s * kSegmentPages;
            if (std::any_of(first, first + kSegmentPages, [&](std::uint16_t n) {
                    return n != 0 && n * 100u < 80u * Access::DataSlots(Core());
                })) {
                below.push_back(s);
            }
        }
    }
    ASSERT_FALSE(below.empty()) << "no segment below " << at80 << " references with a page under 80 percent";
    ASSERT_FALSE(between.empty()) << "no segment between " << at80 << " and " << at95 << " references";
    std::mutex lock;
    std::vector<std::uint32_t> sources;
    Access::OnRelocate(Core(), [&](std::uint64_t, PAGE_ADDRESS source) -> DWORD {
        const std::lock_guard held(lock);
        sources.push_back(source.PageIndex / kSegmentPages);
        return ERROR_SUCCESS;
    });
    ASSERT_EQ(ERROR_SUCCESS, Core()->InitiateDefrag(95));
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    Access::OnRelocate(Core(), nullptr);
    for (const std::uint32_t s : between) {
        EXPECT_EQ(0, std::count(sources.begin(), sources.end(), s)) << "segment " << s << " was moved";
    }
    for (const std::uint32_t s : below) {
        EXPECT_LT(0, std::count(sources.begin(), sources.end(), s)) << "segment " << s << " was not moved";
    }
    m_Oracle->Check(Core(), "after InitiateDefrag(95)");
}

// In the segments a host request names, a page holding at least the share
// of its slots the host named stays: its move would write nearly a page to
// give back little. The emptier pages are moved, and every block reads back.
TEST_F(CoreDefragTest, AHostRequestLeavesThePagesAtLeastAsFullAsItsShare) {
    OpenAndFill(1500);
    // Runs of 40 blocks by turns: three blocks of four rewritten, or none.
    for (std::uint64_t lba = 0; lba < m_Oracle->Blocks(); ++lba) {
        if ((lba / 40) % 2 == 0 && lba % 4 != 0) {
            Write(Core(), m_Oracle.get(), 0, lba, 2);
        }
    }
    Flush(Core());
    const auto before = QuietCounters(*m_Engine, kPages);
    auto* space = Access::Space(Core());
    ASSERT_NE(nullptr, space);
    const std::uint32_t at80 = space->BlocksPerSegment() / 100 * 80;
    const std::uint32_t slots = Access::DataSlots(Core());
    const auto full = [&](std::uint32_t page) { return before[page] * 100 >= 80 * slots; };
    const std::uint32_t nextSegment = Access::NextPage(Core()) / kSegmentPages;
    std::vector<std::uint32_t> fullPagesAsked;  // in segments the request names
    for (std::uint32_t s = 2; s + 1 < nextSegment; ++s) {
        for (std::uint32_t p = s * kSegmentPages; SegmentSum(before, s) < at80 && p < (s + 1) * kSegmentPages; ++p) {
            if (full(p)) {
                fullPagesAsked.push_back(p);
            }
        }
    }
    ASSERT_FALSE(fullPagesAsked.empty()) << "no page of " << slots << " slots 80% full in a segment below 80%";
    std::set<std::uint32_t> copiedFrom;  // the copy hook runs on the defragmentation thread only
    Access::OnCopy(Core(), [&](std::uint64_t, PAGE_ADDRESS source) { copiedFrom.insert(source.PageIndex); });
    ASSERT_EQ(ERROR_SUCCESS, Core()->InitiateDefrag(80));
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    Access::OnCopy(Core(), nullptr);
    for (const std::uint32_t p : fullPagesAsked) {
        EXPECT_EQ(0u, copiedFrom.count(p)) << "page " << p << " holding " << before[p] << " of " << slots
                                           << " was moved";
    }
    EXPECT_TRUE(std::any_of(copiedFrom.begin(), copiedFrom.end(), [&](std::uint32_t p) { return !full(p); }))
        << "no emptier page was moved";
    m_Oracle->Check(Core(), "after the request");
}

// A task with a page floor moves what the pages holding fewer references
// than it hold and leaves the others alone; every block still reads back.
// The first run (no floor) finds the fullest data page's count, the second
// takes it as the floor.
TEST_F(CoreDefragTest, APageFloorLeavesThePagesAtOrAboveIt) {
    std::uint32_t floor = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        OpenAndFill(1500, 96);
        std::vector<std::uint16_t> before;
        const std::uint32_t segment = PickBusySegment(&before);
        ASSERT_NE(0u, segment);
        const std::uint32_t first = segment * kSegmentPages;
        const std::uint32_t last = first + kSegmentPages - 1;
        std::set<std::uint32_t> copiedFrom;  // the copy hook runs on the defragmentation thread only
        Access::OnCopy(Core(), [&](std::uint64_t, PAGE_ADDRESS source) { copiedFrom.insert(source.PageIndex); });
        ASSERT_EQ(ERROR_SUCCESS, Access::Of(Core()).PushDefragTask({{first, last, 0}}, false, floor));
        ASSERT_TRUE(Access::WaitForTasks(Core()));
        if (run == 0) {
            for (const std::uint32_t p : copiedFrom) {
                floor = std::max<std::uint32_t>(floor, before[p]);
            }
            ASSERT_NE(0u, floor) << "nothing was moved without a floor";
        } else {
            for (std::uint32_t p = first; p <= last; ++p) {
                EXPECT_TRUE(before[p] < floor || copiedFrom.count(p) == 0)
                    << "page " << p << " holding " << before[p] << " was moved under a floor of " << floor;
            }
        }
        m_Oracle->Check(Core(), "after the move");
        m_Engine.reset();
    }
}

// Pages written within the last whole-map flush period may still be named
// by the latest dumps: they stay where they are (the pages around them are
// still looked at).
TEST_F(CoreDefragTest, RecentPagesStayWhereTheyAre) {
    struct Case {
        std::uint64_t period;
        bool moves;
    };
    for (const Case c : {Case{1ull << 40, false}, Case{4, true}}) {
        SCOPED_TRACE(c.period);
        OpenAndFill(1500);
        Access::SetFlushPeriod(Core(), c.period);
        const std::uint32_t segment = PickBusySegment();
        ASSERT_NE(0u, segment);
        QueueConfirmed(segment * kSegmentPages, segment * kSegmentPages + kSegmentPages - 1, 3);
        ASSERT_TRUE(Access::WaitForTasks(Core()));
        EXPECT_EQ(c.moves, Access::ItemsMoved(Core()) != 0);
        EXPECT_NE(0u, Access::PagesDone(Core()));
        m_Oracle->Check(Core(), "after the run");
        m_Engine.reset();
    }
}

// Data pages of an upgraded device keep older header versions: those of
// versions 2 to 4 have the current layout and are moved like it; those of
// version 1 keep their table elsewhere and stay.
TEST_F(CoreDefragTest, DataPagesOfHeaderVersionsTwoToFourAreMovedToo) {
    for (const std::uint32_t version : {2u, 1u}) {  // the oldest moved, the newest left
        SCOPED_TRACE(version);
        OpenAndFill(1500);
        const std::uint32_t segment = PickBusySegment();
        ASSERT_NE(0u, segment);
        m_Engine.reset();
        std::uint32_t rewritten = 0;
        for (std::uint32_t p = segment * kSegmentPages; p < (segment + 1) * kSegmentPages; ++p) {
            m_Device.EditPage(p, [&](std::uint8_t* page) {
                if (page[TnPageHeader::kType] != TN_PAGE_TYPE_DATA) {
                    return;
                }
                TnStoreLe32(page + TnPageHeader::kVersion, version);
                TnStoreLe32(page + TnPageHeader::kCrc, TnPageHeaderCrc(page));
                TnSealHeaderBlock(page, kBlock);
                ++rewritten;
            });
        }
        ASSERT_NE(0u, rewritten);
        m_Engine = std::make_unique<CoreTestEngine>(DefragExisting(m_Device));
        ASSERT_EQ(ERROR_SUCCESS, m_Engine->Status());
        Access::HoldScans(Core());
        Access::SetFlushPeriod(Core(), 4);
        // The scans judge the segment by its page counts: those of the pages
        // the open's checkpoint supersedes fall only once the log is quiet.
        QuietCounters(*m_Engine, kPages);
        QueueConfirmed(segment * kSegmentPages, segment * kSegmentPages + kSegmentPages - 1, 3);
        ASSERT_TRUE(Access::WaitForTasks(Core()));
        EXPECT_EQ(version >= 2, Access::ItemsMoved(Core()) != 0);
        m_Oracle->Check(Core(), "after the run");
        m_Engine.reset();
    }
}

// The space locks whole segments only: a region inside one segment is moved
// with that whole segment locked, never unlocked.
TEST_F(CoreDefragTest, ARegionInsideASegmentIsMovedWithItsSegmentLocked) {
    OpenAndFill(1500);
    const std::uint32_t segment = PickBusySegment();
    ASSERT_NE(0u, segment);
    auto* space = Access::Space(Core());
    std::atomic<std::int32_t> fewestLocks{1 << 30};
    Access::OnRelocate(Core(), [&](std::uint64_t, PAGE_ADDRESS) -> DWORD {
        CTarnixSpaceSegment* held = space->GetSegment(segment);
        const std::int32_t locks = held != nullptr ? held->LockCount() : 0;
        std::int32_t seen = fewestLocks.load();
        while (locks < seen && !fewestLocks.compare_exchange_weak(seen, locks)) {
        }
        return ERROR_SUCCESS;
    });
    const std::uint32_t first = segment * kSegmentPages + 1;
    QueueConfirmed(first, first + 1, 5);
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    ASSERT_LT(0u, Access::ItemsMoved(Core()));
    EXPECT_LT(0, fewestLocks.load()) << "a page was moved while its segment was not locked";
    Access::OnRelocate(Core(), nullptr);
    m_Oracle->Check(Core(), "after the move");
}

// A relocation that fails part-way leaves every block readable, and the
// counts the engine keeps equal the recount an open makes from a crash image.
TEST_F(CoreDefragTest, AFailedRelocationKeepsBlocksAndCounts) {
    OpenAndFill(1500);
    for (std::uint64_t lba = 0; lba < m_Oracle->Blocks(); lba += 2) {
        Write(Core(), m_Oracle.get(), 0, lba, 2);
    }
    Flush(Core());
    std::atomic<int> calls{0};
    Access::OnRelocate(Core(), [&](std::uint64_t, PAGE_ADDRESS) -> DWORD {
        return ++calls == 20 ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
    });
    ASSERT_EQ(ERROR_SUCCESS, Core()->InitiateDefrag(80));
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    ASSERT_LE(20, calls.load()) << "the failure was never reached";
    EXPECT_LT(0u, Access::ItemsMoved(Core()));
    Access::OnRelocate(Core(), nullptr);
    m_Oracle->Check(Core(), "after the failed relocation");
    Flush(Core());
    const CoreTestDevice image;
    CopyCrashImage(m_Device.Dir().Path(), image.Dir().Path());
    CoreTestEngine reopened(DefragExisting(image));
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    Access::HoldScans(reopened.operator->());
    const auto recount = QuietCounters(reopened, kPages);
    const auto live = LiveCountersReaching(*m_Engine, recount);
    for (std::uint32_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(recount[p], live[p]) << "page " << p;
    }
    m_Oracle->Check(reopened.operator->(), "crash image after the failed relocation");
}

// A VLBA freed and handed out again while its old block's copy waits to be
// re-pointed names another block: it keeps naming that block, never the copy.
TEST_F(CoreDefragTest, AVLBAReissuedMeanwhileIsNotPointedAtTheCopy) {
    OpenAndFill(1000);
    for (std::uint64_t lba = 0; lba < m_Oracle->Blocks(); lba += 2) {
        Write(Core(), m_Oracle.get(), 0, lba, 2);
    }
    Flush(Core());
    std::uint64_t reissued = 0;
    PAGE_ADDRESS reissuedAt{};
    Access::OnRelocate(Core(), [&](std::uint64_t vlba, PAGE_ADDRESS) -> DWORD {
        if (reissued != 0) {
            return ERROR_SUCCESS;
        }
        // The block a write handed this VLBA to now lives where the newest
        // block of LU 0 lives: a written page other than the copy's source.
        const PAGE_ADDRESS copied = Access::Address(Core(), vlba);
        for (std::uint64_t other = vlba + 1; other < vlba + 4000; ++other) {
            const PAGE_ADDRESS at = Access::Address(Core(), other);
            if (at.PageIndex != 0 && at.PageIndex != TnPageIndexCurrent && at.PageIndex != copied.PageIndex) {
                reissuedAt = at;
                break;
            }
        }
        if (reissuedAt.PageIndex != 0 && Access::PointVLBA(Core(), vlba, reissuedAt) == ERROR_SUCCESS) {
            reissued = vlba;
        }
        return ERROR_SUCCESS;
    });
    ASSERT_EQ(ERROR_SUCCESS, Core()->InitiateDefrag(80));
    ASSERT_TRUE(Access::WaitForTasks(Core()));
    Access::OnRelocate(Core(), nullptr);
    ASSERT_NE(0u, reissued) << "no VLBA was handed out again";
    const PAGE_ADDRESS now = Access::Address(Core(), reissued);
    EXPECT_EQ(reissuedAt.PageIndex, now.PageIndex) << "VLBA " << reissued << " was pointed at the copy";
    EXPECT_EQ(reissuedAt.Slot, now.Slot);
    // Rewriting every LBA gives the VLBA up again; the rest was moved intact.
    FillAll(Core(), m_Oracle.get(), 0, 3);
    m_Oracle->Check(Core(), "after the rewrite");
}

// A VLBA freed and handed to a new block while a copy of its old block is
// on its way into a defragmentation page: a rebuild of the virtual map from
// the data pages alone (the newest page holding a VLBA wins) must find the
// new block, whether the new block's page went out before the copy's page
// was taken or after it.
TEST(CoreDefrag, AHardRebuildFindsTheNewBlockOfAVLBAReissuedDuringAMove) {
    constexpr std::uint64_t kBlocks = 1000;
    enum class When { kBeforeTheCopysPage, kBeforeTheRelocation };
    struct Case {
        const char* name;
        When when;
        bool dedup;
    };
    const std::vector<Case> cases = {
        {"reissued before the copy's page is taken", When::kBeforeTheCopysPage, false},
        {"reissued before the copy's page is taken, dedup", When::kBeforeTheCopysPage, true},
        {"reissued before the relocation", When::kBeforeTheRelocation, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreTestDevice device;
        Oracle oracle(0, kBlocks);
        std::uint64_t reissued = 0;
        bool tried = false;
        {
            TN_CORE_CREATE_PARAMETERS p = DefragNew(device, kBlocks);
            p.DDDisabled = c.dedup ? 0 : 1;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            CTarnixCoreBase* core = engine.operator->();
            Access::HoldScans(core);
            Access::SetFlushPeriod(core, 4);
            FillAll(core, &oracle, 0, 1);
            Flush(core);
            for (std::uint64_t lba = 0; lba < kBlocks; lba += 2) {
                Write(core, &oracle, 0, lba, 2);
            }
            Flush(core);
            // The first VLBA the move takes is freed by rewriting LBAs, with
            // the allocation come round to it, until a write is handed it;
            // that write's page is then written.
            auto reissue = [&](std::uint64_t vlba) {
                if (tried) {
                    return;
                }
                tried = true;
                for (std::uint64_t lba = 0; lba < kBlocks; ++lba) {
                    Access::SearchVLBAsFrom(core, vlba);
                    Write(core, &oracle, 0, lba, 3);
                    if (Access::Address(core, vlba).PageIndex == TnPageIndexCurrent) {
                        reissued = vlba;
                        break;
                    }
                }
                Flush(core);
            };
            if (c.when == When::kBeforeTheCopysPage) {
                Access::OnCopy(core, [&](std::uint64_t vlba, PAGE_ADDRESS) { reissue(vlba); });
            } else {
                Access::OnRelocate(core, [&](std::uint64_t vlba, PAGE_ADDRESS) -> DWORD {
                    reissue(vlba);
                    return ERROR_SUCCESS;
                });
            }
            ASSERT_EQ(ERROR_SUCCESS, core->InitiateDefrag(80));
            ASSERT_TRUE(Access::WaitForTasks(core));
            Access::OnCopy(core, nullptr);
            Access::OnRelocate(core, nullptr);
            ASSERT_NE(0u, reissued) << "no VLBA the move took was handed out again";
            EXPECT_LT(0u, Access::ItemsMoved(core));
            oracle.Check(core, "running");
        }
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.RebuildMaps = 1;
        CoreTestEngine rebuilt(p);
        ASSERT_EQ(ERROR_SUCCESS, rebuilt.Status());
        oracle.Check(rebuilt.operator->(), "after a hard rebuild");
    }
}

// Defragmentation beside writers that reserve pages and make the space
// initialise segments: every block of two LUs and a snapshot reads what was
// written, in the running engine, after a clean close, in a crash image and
// with the virtual map rebuilt from the data pages.
TEST(CoreDefrag, MovesBesideWritersKeepEveryBlock) {
    constexpr std::uint64_t kBlocks = 600;
    // Room for every write even when defragmentation frees nothing in time
    // (a slow build): a full space would refuse writes and switch the
    // device to read-only, which is not what this test is about.
    constexpr std::uint32_t kPageLimit = 256;
    const CoreTestDevice device;
    const CoreTestDevice image;
    Oracle lu0(0, kBlocks);
    Oracle frozen(0, kBlocks);  // LU 0 when the snapshot was taken
    std::uint32_t lun1 = 0;
    std::uint32_t uid = 0;
    std::unique_ptr<Oracle> lu1;
    std::uint64_t moved = 0;
    {
        CoreTestEngine engine(DefragNew(device, kBlocks, kPageLimit));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        Access::ScanEvery(core, 100);
        ASSERT_EQ(ERROR_SUCCESS, core->CreateNewLU(kBlocks, 77, &lun1));
        lu1 = std::make_unique<Oracle>(lun1, kBlocks);
        FillAll(core, &lu0, 0, 1);
        FillAll(core, &frozen, 0, 1);
        FillAll(core, lu1.get(), lun1, 1);
        ASSERT_EQ(ERROR_SUCCESS, core->CreateSnapshot(0, "snap", 4, "d", 1, &uid));
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        auto writer = [&](std::uint32_t lun, Oracle* oracle, std::uint64_t seed) {
            std::uint64_t state = seed;
            for (std::uint32_t generation = 2; !stop && generation < 2000; ++generation) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const std::uint64_t lba = (state >> 20) % kBlocks;
                if (core->MultiWrite(lun, lba, Pattern(lun, lba, generation).data(), 1) != ERROR_SUCCESS) {
                    ++failures;
                    return;
                }
                oracle->Wrote(lba, generation);
            }
        };
        std::thread a(writer, 0, &lu0, 1);
        std::thread b(writer, lun1, lu1.get(), 2);
        std::thread initiate([&] {
            while (!stop) {
                core->InitiateDefrag(80);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        a.join();
        b.join();
        stop = true;
        initiate.join();
        ASSERT_EQ(0, failures.load());
        ASSERT_TRUE(Access::WaitForTasks(core));
        Access::HoldScans(core);
        ASSERT_TRUE(Access::WaitForTasks(core));
        moved = Access::ItemsMoved(core);
        EXPECT_LT(0u, moved) << "nothing was moved";
        lu0.Check(core, "running");
        lu1->Check(core, "running");
        std::uint32_t snapshotLun = 0xFFFFFFFF;  // any free LUN
        ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uid, &snapshotLun));
        frozen.Check(core, "running snapshot", snapshotLun);
        ASSERT_EQ(ERROR_SUCCESS, core->CloseSnapshotLU(snapshotLun));
        Flush(core);
        CopyCrashImage(device.Dir().Path(), image.Dir().Path());
    }
    struct Reopen {
        const CoreTestDevice* device;
        bool rebuild;  // the virtual map rebuilt from the data pages alone
        const char* when;
    };
    for (const Reopen& r : {Reopen{&device, false, "after a clean close"}, Reopen{&image, false, "in the crash image"},
                            Reopen{&device, true, "with the virtual map rebuilt from the data pages"}}) {
        const char* when = r.when;
        TN_CORE_CREATE_PARAMETERS p = DefragExisting(*r.device, kPageLimit);
        p.RebuildMaps = r.rebuild ? 1 : 0;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status()) << when;
        CTarnixCoreBase* core = engine.operator->();
        Access::HoldScans(core);
        lu0.Check(core, when);
        lu1->Check(core, when);
        std::uint32_t snapshotLun = 0xFFFFFFFF;  // any free LUN
        ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uid, &snapshotLun)) << when;
        frozen.Check(core, when, snapshotLun);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
