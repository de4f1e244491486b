// Room in a page space: one with a page limit, or one without on a volume
// that fills, whose room is what its segment files and the volume still hold.
// Either keeps a reserve that host writes are refused before they take.
// In a capped space random overwrites leave pages with a few live blocks
// each; writes fill the space far faster than the scans that confirm
// fragmented regions come round. So when free pages run short, a host write
// first has defragmentation move the live blocks out of such pages, and
// waits while that gives pages back.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/core.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

constexpr auto kRoomPoll = std::chrono::milliseconds(2);
// A wait ends when the free pages have not grown while this many
// defragmentation tasks ran, or while it had nothing to do for this long
// (the dereference thread gives a task's pages back a little after it).
constexpr std::uint64_t kFruitlessTasks = 3;
constexpr auto kRoomStall = std::chrono::milliseconds(250);
// And whatever defragmentation seems busy with, once the free pages have not
// grown for this long: a space too small for its moves (their own pages are
// refused) kept a task pending for ever, and the writer waited with it.
constexpr auto kRoomGiveUp = std::chrono::seconds(2);
// After a wait that gained nothing, writes wait again only once this many
// more pages were taken, or once pages came back.
constexpr std::uint64_t kRetryAfterPages = 4;
// Besides the dumps: the pages of the close (the open page's successor, the
// LU list's page, the page map), a checkpoint's after a recovery, a snapshot
// removal's list pages and an unmap's map chunks. A volume that fills is
// counted in whole segment files and a reopen takes a spare one: 12 pages
// there. A capped space at full was seen to spend 3 pages on a close, 4 with
// its dumps on a rebuild's checkpoint and 1 to 2 on a removal or an unmap
// after it, from a fill that snapshots and flushes had already taken up to 4
// pages past the refusal: 6 besides the dumps.
constexpr std::uint64_t kReserveSlackPages = 12;
constexpr std::uint64_t kCappedReserveSlackPages = 6;
// The reserve's dumps: the close writes every map's dump once, a recovery's
// checkpoint may write them again before the close's come free, and a host's
// flush writes them once more (with the open page and the list page after
// them): a flush whose dumps stayed held until the next whole-map dump took
// the close's pages, which then dropped what the open page held.
constexpr std::uint64_t kReserveDumpSets = 3;
constexpr std::uint64_t kFlushPagesBesideDumps = 2;
// What the close writes after the hash database's dump (the page map and
// the page after it), and what the next open may write before its first
// page frees that dump (a checkpoint's dumps come on top).
constexpr std::uint64_t kPagesBesideHashDBDump = 4;
// An urgent task takes the emptiest pages only, in the regions where they
// give back the most: the most pages for the blocks moved, and the writers
// waiting get them sooner. Each task also sends out the open page early
// (the re-pointed map chunks ride in it): more regions spread that cost
// over more pages given back (under random overwrite a 256-page space
// refused writes at 74% live blocks with 4, held 77.5% with 8, and, once
// full pages were no longer moved, 78-79.5% with 8 and 80.7% with 16).
constexpr std::size_t kUrgentRegions = 16;
constexpr std::size_t kUrgentPages = 64;
// While defragmentation finds pages that give back at least a quarter of
// their slots, writers go on beside their moves and wait only once the free
// pages beyond the reserve would not hold the next move that makes room
// (its blocks' pages, the open page and the mover's spare page; at least
// kLeastWaitPages, at most the low-space mark). A 1024-page space under
// random overwrite at 90% live blocks never reached its low-space mark, and
// its writers waited there all the time while pages holding all but a few
// live blocks were moved again and again. A space whose pages each lost a
// few blocks needs that many pages for a move to gain one: a 256-page space
// under random one-block overwrites was refused at 74% live blocks with
// writers going on down to 6 free pages, and held 80% with 32.
constexpr std::uint64_t kLeastWaitPages = 6;
constexpr std::uint64_t kMovePagesBesideBlocks = 2;
constexpr std::uint32_t kThriftyLiveQuarters = 3;
// Counted past the reserve in a space without a page limit: room for the
// snapshot and defragmentation checks' own pages.
constexpr std::uint64_t kVolumeRoomSlackPages = 4;
// A new device's maps: the virtual map's dump and LU 0's take a page each
// at least.
constexpr std::uint64_t kNewDeviceDumpPages = 2;

}  // namespace

std::uint64_t CTarnixCore::FreeSpacePages() {
    const std::uint64_t limit = m_Host.SpacePageLimit;
    if (limit == 0) {
        return VolumeRoomPages();
    }
    std::uint64_t used = 0;
    if (m_pSpace->GetNumberOfUsedPages(&used) != ERROR_SUCCESS) {
        return 0;
    }
    // The hash database's dump pages of the last close come free with this
    // session's first page: count them free already, or a session opened
    // near the reserve would refuse the write that frees them.
    const std::uint64_t freedByFirstPage = m_LogWriter.PageWrittenSinceOpen() ? 0 : m_OpenHashDBPages.load();
    used = used > freedByFirstPage ? used - freedByFirstPage : 0;
    return used < limit ? limit - used : 0;
}

std::uint64_t CTarnixCore::VolumeRoomPages() {
    // Enough to tell every check against the reserve (a snapshot's dump is
    // within the reserve's dumps) and whether a whole-map flush period's
    // pages still fit; counting stops there.
    const std::uint64_t reserve = ReservePages();
    const std::uint64_t tight = reserve + m_WholeMapFlushPeriod;
    const std::uint64_t enough = std::max(2 * reserve + kVolumeRoomSlackPages, tight);
    auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
    std::uint64_t pages = 0;
    if (space == nullptr || !space->CountRoomAhead(enough, &pages)) {
        m_VolumeTight = false;
        return ~std::uint64_t{0};  // the volume cannot tell: nothing is refused on a guess
    }
    m_VolumeTight = pages < tight;
    return pages;
}

std::uint64_t CTarnixCore::WholeMapFlushPeriod() const {
    return m_Host.SpacePageLimit == 0 && m_VolumeTight.load() ? m_ShortWholeMapFlushPeriod : m_WholeMapFlushPeriod;
}

bool CTarnixCore::KeepsLogHoldsShort() const {
    return m_Host.SpacePageLimit != 0 || m_VolumeTight.load();
}

std::uint64_t CTarnixCore::ReservePages() { return ReservePagesFor(m_ReserveDumpPages) + RebuildReservePages(); }

// A rebuild of the maps writes every chunk of the virtual map anew at its
// checkpoint, while the copies the last dump names stay held until that
// checkpoint's superblock (a crash before it recovers from them): the
// space then holds the map twice. A capped space that filled to its reserve
// keeps room for the second copy, or the rebuilding open had none for its
// checkpoint and went read-only. A volume keeps a larger slack instead: a
// whole virtual map held back there would be most of a large device's map.
std::uint64_t CTarnixCore::RebuildReservePages() const {
    if (m_Host.SpacePageLimit == 0) {
        return 0;
    }
    const std::uint64_t room = m_Geometry.PageSize - m_Geometry.BlockSize;
    const std::uint64_t bytes = std::uint64_t{m_VirtualMap.NumberOfChangedChunks()} * m_Geometry.MapChunkSize;
    return (bytes + room - 1) / room;
}

std::uint64_t CTarnixCore::ReservePagesFor(std::uint64_t reserveDumpPages) const {
    // The hash database's dump is not kept room for: it is a cache of the
    // maps, and a close without room for it leaves the next open to build
    // the database from them (RoomForHashDBDump).
    const std::uint64_t slack = m_Host.SpacePageLimit != 0 ? kCappedReserveSlackPages : kReserveSlackPages;
    return reserveDumpPages / 2 * kReserveDumpSets + slack + kFlushPagesBesideDumps;
}

std::uint64_t CTarnixCore::NewDeviceReservePages() const { return ReservePagesFor(2 * kNewDeviceDumpPages); }

bool CTarnixCore::VolumeHoldsNewDeviceReserve(std::uint64_t reserve) {
    if (m_Host.SpacePageLimit != 0) {
        return true;  // a cap is the host's choice, and every size it allows opens
    }
    // A device whose volume cannot hold its reserve refuses every write and
    // every unmap from the start: it is not made.
    const std::uint64_t needed = reserve + 1;
    auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
    std::uint64_t pages = 0;
    if (space == nullptr || !space->CountRoomAhead(needed, &pages) || pages >= needed) {
        return true;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CreateEx");
    TN_ERROR("The volume holds %llu more pages of %u bytes; a device keeps %llu in reserve for its close, its "
             "next open and the unmaps that free it, and takes writes only past them: smaller pages or segments, "
             "or a larger volume\r\n",
             static_cast<unsigned long long>(pages), space->PageSize(),
             static_cast<unsigned long long>(reserve));
    return false;
}

std::uint64_t CTarnixCore::CloseReservePages() {
    return ReservePages() - m_ReserveDumpPages / 2 - kFlushPagesBesideDumps;
}

bool CTarnixCore::RoomBesideCloseReserve(std::uint64_t pages, const char* operation) {
    const std::uint64_t needed = CloseReservePages() + pages;
    // A volume that cannot tell refuses nothing on a guess.
    bool room = true;
    std::uint64_t free = 0;
    if (m_Host.SpacePageLimit != 0) {
        free = FreeSpacePages();
        room = free >= needed;
    } else if (auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
               space != nullptr && space->CountRoomAhead(needed, &free)) {
        room = free >= needed;
    }
    if (!room) {
        TN_TRACE_NAME(operation);
        TN_WARNING("%llu pages free, %llu needed besides what the close keeps: refused\r\n",
                   static_cast<unsigned long long>(free), static_cast<unsigned long long>(needed));
    }
    return room;
}

bool CTarnixCore::RoomForMapDumps(const char* operation) {
    return RoomBesideCloseReserve(m_ReserveDumpPages / 2 + kFlushPagesBesideDumps, operation);
}

bool CTarnixCore::RoomForHashDBDump(std::uint64_t dumpPages) {
    // Its pages, the page after them, and one set of the maps' dumps.
    const std::uint64_t needed = dumpPages + 1 + kPagesBesideHashDBDump + m_ReserveDumpPages / 2;
    if (m_Host.SpacePageLimit != 0) {
        return FreeSpacePages() >= needed;
    }
    auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
    std::uint64_t pages = 0;
    return space == nullptr || !space->CountRoomAhead(needed, &pages) || pages >= needed;
}

bool CTarnixCore::WriteWouldTakeReserve(const TN_CORE_READ_WRITE& item, std::int32_t blocks) {
    const bool mapsOnly = item.Buffer == nullptr;
    std::uint64_t free = 0;
    std::uint64_t reserve = 0;
    if (m_PagePacker.IsInitialized() && m_PagePacker.AvailableBlocks().load() >= blocks) {
        // The open page has room: no page is taken now. A change of maps
        // alone is superseded by the close's dumps, but a block of data
        // keeps its page past the close, and the next open takes another:
        // in a capped space each session that wrote would keep one page of
        // the close's more, until a close found too few to write its maps.
        // So data goes into the open page only while the close's pages and
        // that one stay free, as a copy's page switch leaves them.
        if (mapsOnly || m_Host.SpacePageLimit == 0) {
            return false;
        }
        free = FreeSpacePages();
        reserve = CloseReservePages();
    } else {
        // A change of maps alone (an unmap, a copy) may take the flush's
        // share once host writes are refused, as it gives room back once
        // recorded; never the close's: a change that took those was
        // acknowledged in the open page and lost with it, as the close found
        // no page to switch to.
        free = FreeSpacePages();
        reserve = mapsOnly ? CloseReservePages() : ReservePages();
    }
    if (free > reserve) {
        return false;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::WriteEx");
    TN_WARNING("%llu pages free, %llu kept in reserve: the write is refused\r\n", static_cast<unsigned long long>(free),
               static_cast<unsigned long long>(reserve));
    return true;
}

bool CTarnixCore::RoomForSnapshot(const TN_CORE_LU_DESCRIPTOR& lu) {
    if (!lu.Map) {
        return true;
    }
    const std::uint64_t dump = LUMapDumpPages(lu);
    const std::uint64_t free = FreeSpacePages();
    const std::uint64_t reserve = ReservePages();
    if (free > reserve + dump + 1) {
        return true;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::CreateSnapshotAsync");
    TN_WARNING("%llu pages free, %llu kept in reserve: no room for a snapshot\r\n",
               static_cast<unsigned long long>(free), static_cast<unsigned long long>(reserve));
    return false;
}

TN_CORE_DEFRAG_ROOM_CHOICE CTarnixCore::ChooseUrgentMoves(const CTarnixDefragmenter::DefragRegions& regions,
                                                          bool thrifty) {
    std::vector<std::vector<std::uint32_t>> counts(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        CTarnixCriticalLock held(&m_DereferenceLock);
        for (std::uint64_t page = regions[i].First; page <= regions[i].Last; ++page) {
            std::uint32_t count = 0;
            const DWORD read = m_pSpace->GetPageReferenceCounter(static_cast<std::uint32_t>(page), &count);
            counts[i].push_back(read == ERROR_SUCCESS ? count : 0);
        }
    }
    // Pages a move found it cannot take (log and dump pages, recent ones)
    // would look emptiest and be chosen every time.
    m_Defragmenter.LeaveOutUnmovable(regions, &counts);
    const std::uint32_t slots = m_Geometry.DataSlots;
    TN_CORE_DEFRAG_ROOM_CHOICE full = TnChooseRoomMoves(regions, counts, m_Geometry, kUrgentPages, kUrgentRegions);
    if (!full.Regions.empty() && slots != 0) {
        m_UrgentMovePages = (full.Blocks + slots - 1) / slots + kMovePagesBesideBlocks;
    }
    if (!thrifty) {
        return full;
    }
    return TnChooseRoomMoves(regions, counts, m_Geometry, kUrgentPages, kUrgentRegions,
                             slots * kThriftyLiveQuarters / 4 + 1);
}

bool CTarnixCore::PushUrgentDefrag(bool thrifty) {
    if (!m_DefragEnabled || !m_Defragmenter.IsStarted() ||
        m_Defragmenter.TasksRun() != m_Defragmenter.TasksPushed()) {
        return false;
    }
    // Every segment in use, not only those the space reports (under 78% of
    // their blocks live): a fill overwritten at random leaves every page a
    // few blocks short and most segments above that, and the emptiest pages
    // then lie anywhere.
    TN_CORE_DEFRAG_ROOM_CHOICE choice = ChooseUrgentMoves(m_Defragmenter.InUseSegments(), thrifty);
    return !choice.Regions.empty() &&
           m_Defragmenter.PushRoomTask(std::move(choice.Regions), choice.PageFloor, thrifty) == ERROR_SUCCESS;
}

bool CTarnixCore::PagesComing() {
    // Recorded pages free what they superseded only once the dereference
    // thread has them.
    return m_LogWriter.UnwrittenPages() > 1 || m_DereferenceQueue.Count() > 0;
}

void CTarnixCore::WaitForPagesOnTheirWay() {
    // Without defragmentation only the log gives pages back. A write the
    // reserve would refuse waits for the pages still on their way (a loaded
    // machine's dereference thread lags): refused at once, such writes met
    // ERROR_DISK_FULL with two pages more coming back.
    const auto deadline = std::chrono::steady_clock::now() + kRoomGiveUp;
    while (m_Working.load() && FreeSpacePages() <= ReservePages() + 1 && PagesComing() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kRoomPoll);
    }
}

std::uint64_t CTarnixCore::WaitMarkPages() const {
    const std::uint64_t move = m_UrgentMovePages.load();
    return std::min(m_LowSpacePages, std::max(move != 0 ? move : m_LowSpacePages, kLeastWaitPages));
}

bool CTarnixCore::MakeRoomBesideWrites(std::uint64_t free) {
    // Looked for again only once the free pages changed: a space whose pages
    // all hold many live blocks would be searched on every write. The writer
    // that claims a new free count makes the look; the others keep the last
    // answer meanwhile.
    std::uint64_t last = m_ThriftyLook.load();
    if ((last >> 1) == free) {
        return (last & 1) != 0;
    }
    const std::uint64_t claimed = (free << 1) | (last & 1);
    if (!m_ThriftyLook.compare_exchange_strong(last, claimed)) {
        return (last & 1) != 0;
    }
    if (m_Defragmenter.TasksRun() != m_Defragmenter.TasksPushed()) {
        return (claimed & 1) != 0;
    }
    const bool found = PushUrgentDefrag(true);
    std::uint64_t expected = claimed;
    m_ThriftyLook.compare_exchange_strong(expected, (free << 1) | (found ? 1 : 0));
    return found;
}

void CTarnixCore::WaitForSpaceRoom() {
    if (m_LowSpacePages == 0) {
        return;
    }
    const std::uint64_t reserve = ReservePages();
    const std::uint64_t low = reserve + m_LowSpacePages;
    std::uint64_t free = FreeSpacePages();
    if (free >= low) {
        return;
    }
    if (!m_DefragEnabled) {
        WaitForPagesOnTheirWay();
        return;
    }
    if (free >= reserve + WaitMarkPages() && MakeRoomBesideWrites(free)) {
        return;
    }
    // After a fruitless wait the next writes go ahead without one while the
    // space still takes them; a write that would be refused waits again.
    const std::uint64_t stalled = m_RoomStallFree.load();
    if (free > ReservePages() + 1 && free <= stalled && free + kRetryAfterPages > stalled) {
        return;
    }
    SubmitMovesLeftInOpenPage();
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::WaitForSpaceRoom");
    // Defragmentation is slow on a busy volume: the wait ends on what it
    // achieved, not on time, once tasks ran and gave nothing back.
    std::uint64_t tasksAtBest = m_Defragmenter.TasksRun();
    auto idleSince = std::chrono::steady_clock::now();
    auto gainedAt = idleSince;
    while (m_Working.load() && m_Defragmenter.IsRunning()) {
        // Recorded pages free what they superseded only once the dereference
        // thread has them: a wait does not end on a stall before that.
        const bool busy =
            PushUrgentDefrag() || m_Defragmenter.TasksRun() != m_Defragmenter.TasksPushed() || PagesComing();
        std::this_thread::sleep_for(kRoomPoll);
        const std::uint64_t now = FreeSpacePages();
        if (now >= low) {
            return;
        }
        const auto at = std::chrono::steady_clock::now();
        if (busy) {
            idleSince = at;
        }
        if (now > free) {
            free = now;
            tasksAtBest = m_Defragmenter.TasksRun();
            gainedAt = at;
        } else if (m_Defragmenter.TasksRun() >= tasksAtBest + kFruitlessTasks || at - idleSince > kRoomStall ||
                   at - gainedAt > kRoomGiveUp) {
            TN_INFO("%llu pages free: defragmentation gives back no more\r\n", static_cast<unsigned long long>(now));
            m_RoomStallFree = now;
            return;
        }
    }
}

}  // namespace CTarnixCoreOld
