// The defragmenter's front half: the regions the space reports, the scans
// that confirm them, the tasks and the thread that runs them, and the
// segment locks around a region's move. Moving a region's content is
// defragmenter_move.cpp's.
#include "engine/core/defrag/defragmenter.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

// The thread wakes this often to see whether it is stopped or a scan is due.
constexpr DWORD kDefragSliceMs = 50;
constexpr std::uint32_t kDefragMaxPercent = 80;

}  // namespace

// A task's queue links, in a record of its own so that the links are its
// first member and the record can be told from them.
struct TN_CORE_DEFRAG_QUEUE_ENTRY {
    TN_LIST_ENTRY Links{};
    void* Task = nullptr;
};

struct CTarnixDefragmenter::DefragTask {
    TN_CORE_DEFRAG_QUEUE_ENTRY Entry;
    DefragRegions Regions;
    std::vector<std::uint32_t> Segments;  // held while the task is queued or runs
    bool Manual = false;
    TaskMode Mode;
    std::uint32_t PageFloor = 0;

    static std::unique_ptr<DefragTask> FromLinks(TN_LIST_ENTRY* links) {
        auto* entry = reinterpret_cast<TN_CORE_DEFRAG_QUEUE_ENTRY*>(links);
        return std::unique_ptr<DefragTask>(static_cast<DefragTask*>(entry->Task));
    }
};

// Adds one region to the lists the thread drains. An inverted range is refused, and the region
// holding the next data page the host will write is dropped. Host requests (manual) go to the
// urgent list, which skips the two-scan confirmation in DefragScan. Every other outcome returns
// success, so a dropped region leaves no trace beyond the log.
std::uint32_t CTarnixDefragmenter::QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage,
                                               std::uint32_t referenced, bool manual) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::QueueDefrag", "%u, %u, %u, %d", firstPage, lastPage,
                           referenced, manual ? 1 : 0);
    if (lastPage < firstPage) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    std::uint32_t next = 0;
    // With no next page to compare against, the region is dropped rather than queued, and the
    // caller still sees success.
    if (!m_pHost->NextDataPage(&next)) {
        TN_ERROR("Logical error. Both cur and next flush contexts are NULL\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    // For example, the interval [100, 163] with the next page at 120 is dropped, since moving it
    // would race the page being filled.
    if (next >= firstPage && next <= lastPage) {
        TN_WARNING("Invalid defrag interval [%u, %u]. Page [%u] is in use\r\n", firstPage, lastPage, next);
        TN_RETURN(ERROR_SUCCESS);
    }
    // StartDefragThread creates this lock. Testing it first lets the space report before start, or
    // after a failed start, without touching an uncreated lock.
    if (!m_DefragReportedLock.IsCreated()) {
        TN_RETURN(ERROR_SUCCESS);  // never started: nothing would take the region
    }
    CTarnixCriticalLock reported(&m_DefragReportedLock);
    (manual ? m_DefragUrgent : m_DefragReported).push_back({firstPage, lastPage, referenced});
    TN_RETURN(ERROR_SUCCESS);
}

// Serves a host request. The percentage is clamped, and the water marks are checked at it. Both
// reported lists are taken and merged, then sorted, and queued as one manual task. That task takes
// only regions whose segments no queued or running task holds, and carries a page floor derived
// from the same percentage.
std::uint32_t CTarnixDefragmenter::InitiateDefrag(std::uint32_t percentage) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::InitiateDefrag", "%u", percentage);
    // For example, 95 becomes 80 before it reaches CheckWaterMarks and HostPageFloor.
    if (percentage > kDefragMaxPercent) {
        percentage = kDefragMaxPercent;
        TN_INFO("Normalizing percentage parameter to [%u]\r\n", percentage);
    }
    if (!IsStarted()) {
        TN_RETURN(ERROR_SUCCESS);
    }
    DefragRegions regions;
    DefragRegions urgent;
    TakeReportedRegions(percentage, &regions, &urgent);
    // Urgent regions join before the sort, so they are ordered by Referenced together with the
    // rest. The stable sort keeps arrival order among regions with equal Referenced.
    regions.insert(regions.end(), urgent.begin(), urgent.end());
    if (regions.empty()) {
        TN_RETURN(ERROR_SUCCESS);
    }
    // The emptiest first: the pages they give back come soonest.
    std::stable_sort(regions.begin(), regions.end(),
                     [](const TN_CORE_DEFRAG_REGION& a, const TN_CORE_DEFRAG_REGION& b) {
                         // Ascending order: a region with Referenced 3 is queued ahead of one with
                         // 40.
                         return a.Referenced < b.Referenced;
                     });
    // A host asking again before its last request ran would otherwise queue
    // the same segments once more, and near full faster than they drain.
    TN_RETURN(PushDefragTask(std::move(regions), true, HostPageFloor(percentage), true));
}

// Rounds the host's share of a page's data slots up to a slot count. With 256 slots and 80
// percent: (80 * 256 + 99) / 100 = 205. A percentage of 0 is read as 100 and gives all 256. The
// result stays within [1, slots], or is 0 when the geometry has no slots; the lower bound never
// exceeds the upper, as clamp requires.
std::uint32_t CTarnixDefragmenter::HostPageFloor(std::uint32_t percentage) const noexcept {
    // A page at least as full as the share the host named gives back too
    // little for what its move writes; a full page gives back nothing.
    const std::uint64_t slots = m_Setup.Geometry.DataSlots;
    const std::uint64_t share = percentage == 0 ? 100 : std::min<std::uint32_t>(percentage, 100);
    const std::uint64_t floor = (share * slots + 99) / 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(floor, slots != 0 ? 1 : 0, slots));
}

// Hands the regions and their per-region counts to m_DefragUnmovable together with the host's
// settled timestamp. This is done under the reported lock, which QueueDefrag also takes. Before
// start it does nothing.
void CTarnixDefragmenter::LeaveOutUnmovable(const DefragRegions& regions,
                                            std::vector<std::vector<std::uint32_t>>* counts) {
    if (!m_DefragReportedLock.IsCreated()) {
        return;
    }
    const std::uint64_t settled = m_pHost->SettledTimestamp();
    CTarnixCriticalLock held(&m_DefragReportedLock);
    m_DefragUnmovable.LeaveOut(regions, counts, settled);
}

// Each of the three values is loaded on its own, so a call made while a task ends may mix values
// from before and after RunDefragTask resets them. Null out-pointers are skipped.
void CTarnixDefragmenter::GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GetCurrentDefragInfo");
    const std::uint32_t done = m_DefragProcessed.load();
    const std::uint32_t all = m_DefragTotal.load();
    const bool byHost = m_DefragManual.load();
    if (processed != nullptr) {
        *processed = done;
    }
    if (total != nullptr) {
        *total = all;
    }
    if (manual != nullptr) {
        *manual = byHost;
    }
    TN_INFO("Returning [%u], [%u], [%d]\r\n", done, all, byHost ? 1 : 0);
}

// The scan lock keeps the thread's scan (percent 0) and InitiateDefrag from checking water marks
// at the same time. The reported lock is taken only after CheckWaterMarks returns, because the
// reports it triggers take that lock themselves in QueueDefrag. Both lists are emptied in one step
// under it.
void CTarnixDefragmenter::TakeReportedRegions(std::uint32_t percent, DefragRegions* reported, DefragRegions* urgent) {
    CTarnixCriticalLock scan(&m_DefragScanLock);
    // The space reports through the engine's space callback (QueueDefrag)
    // and holds none of its own locks meanwhile.
    m_pHost->DefragSpace().CheckWaterMarks(percent);
    CTarnixCriticalLock taken(&m_DefragReportedLock);
    *reported = std::exchange(m_DefragReported, {});
    *urgent = std::exchange(m_DefragUrgent, {});
}

// Lists one region per segment that SegmentsToWeigh returns, each spanning the whole segment. With
// 64-page segments, one starting at page 128 gives [128, 191] with its ReferenceSum. Any space
// other than a segmented one yields no regions.
CTarnixDefragmenter::DefragRegions CTarnixDefragmenter::InUseSegments() {
    DefragRegions regions;
    auto* space = dynamic_cast<CTarnixSpaceSegmented*>(&m_pHost->DefragSpace());
    if (space == nullptr) {
        return regions;
    }
    const std::uint32_t segmentPages = space->SegmentPages();
    for (const CTarnixSpaceSegmented::SegmentInUse& segment : space->SegmentsToWeigh()) {
        regions.push_back({segment.FirstPage, segment.FirstPage + segmentPages - 1, segment.ReferenceSum});
    }
    return regions;
}

// Counts reports not yet taken by a scan or host request. This is 0 before start.
std::size_t CTarnixDefragmenter::ReportedRegions() {
    if (!m_DefragReportedLock.IsCreated()) {
        return 0;
    }
    CTarnixCriticalLock held(&m_DefragReportedLock);
    return m_DefragReported.size() + m_DefragUrgent.size();
}

// One periodic scan, run on the defrag thread. Reports are taken at percent 0, confirmed against
// the previous scan's list, and queued as a non-manual task together with any urgent ones.
void CTarnixDefragmenter::DefragScan(DefragRegions* previous) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThread");
    DefragRegions current;
    DefragRegions urgent;
    TakeReportedRegions(0, &current, &urgent);
    TN_INFO("Found %u defrag regions\r\n", static_cast<unsigned>(current.size()));
    // A region is moved only when two scans in a row report it unchanged:
    // one report may catch a segment that writes are still emptying.
    DefragRegions confirmed = TnConfirmDefragRegions(*previous, &current);
    *previous = std::move(current);
    // Urgent regions came from the host and are queued without waiting for a second report.
    confirmed.insert(confirmed.end(), urgent.begin(), urgent.end());
    // Allocation failure is the only error QueueTask returns, which is why that code is logged.
    if (!confirmed.empty() && PushDefragTask(std::move(confirmed), false) != ERROR_SUCCESS) {
        TN_ERROR("Error [%u] allocating defrag task\r\n", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

DWORD CTarnixDefragmenter::PushDefragTask(DefragRegions regions, bool manual, std::uint32_t pageFloor,
                                          bool onlyNew) {
    return QueueTask(std::move(regions), manual, pageFloor, onlyNew, TaskMode{});
}

// Room tasks are never manual and never filter out held segments. They differ from defrag tasks
// only by a TaskMode built from true and besideWrites.
DWORD CTarnixDefragmenter::PushRoomTask(DefragRegions regions, std::uint32_t pageFloor, bool besideWrites) {
    return QueueTask(std::move(regions), false, pageFloor, false, TaskMode{true, besideWrites});
}

// Builds a task and queues it. The segment lists are computed before the tasks lock is taken.
// Under the lock, each kept region adds one hold per segment to m_DefragHeldSegments. The counts
// let tasks overlap when onlyNew is false, and ReleaseSegments drops one hold each. With onlyNew,
// a region is skipped if any of its segments is already held.
DWORD CTarnixDefragmenter::QueueTask(DefragRegions regions, bool manual, std::uint32_t pageFloor, bool onlyNew,
                                     TaskMode mode) {
    std::unique_ptr<DefragTask> task(new (std::nothrow) DefragTask);
    if (!task) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Back pointer that FromLinks follows to recover the task from its queue links.
    task->Entry.Task = task.get();
    task->Manual = manual;
    task->Mode = mode;
    task->PageFloor = pageFloor;
    std::vector<std::vector<std::uint32_t>> segments;
    segments.reserve(regions.size());
    for (const TN_CORE_DEFRAG_REGION& region : regions) {
        segments.push_back(SegmentsOf(region));
    }
    {
        // Left out and taken in one step: two requests at once cannot both
        // find a segment free.
        CTarnixCriticalLock held(&m_DefragTasksLock);
        for (std::size_t i = 0; i < regions.size(); ++i) {
            if (onlyNew && HoldsAny(segments[i])) {
                continue;
            }
            for (const std::uint32_t segment : segments[i]) {
                ++m_DefragHeldSegments[segment];
                task->Segments.push_back(segment);
            }
            task->Regions.push_back(regions[i]);
        }
        // Returning here lets the unique_ptr free the empty task, and the pushed count is not
        // raised.
        if (task->Regions.empty()) {
            return ERROR_SUCCESS;  // every region is in a task already
        }
        // Counted under the lock and before the push, so WaitForTasks already sees the task as
        // pending when the thread can pop it.
        ++m_DefragTasksPushed;
    }
    // Ownership passes to the queue. DefragThreadRoutine or StopDefragThread takes it back through
    // FromLinks.
    m_DefragQueue.Push(&task.release()->Entry.Links);
    return ERROR_SUCCESS;
}

// Lists the first page of each lock unit the region touches. For example, a span starting at 128
// with 2 segments of 64 pages gives {128, 192}.
std::vector<std::uint32_t> CTarnixDefragmenter::SegmentsOf(const TN_CORE_DEFRAG_REGION& region) {
    std::uint32_t unitPages = 0;
    const TN_CORE_DEFRAG_LOCK_SPAN span = LockSpanOf(region, &unitPages);
    std::vector<std::uint32_t> firstPages;
    for (std::uint32_t s = 0; s < span.Segments; ++s) {
        firstPages.push_back(span.FirstPage + s * unitPages);
    }
    return firstPages;
}

// On a segmented space the unit is the segment size. On any other space it is the region's own
// page count, so the region is handled as one unit. TnDefragLockSpan derives the first page and
// the unit count from that.
TN_CORE_DEFRAG_LOCK_SPAN CTarnixDefragmenter::LockSpanOf(const TN_CORE_DEFRAG_REGION& region,
                                                         std::uint32_t* unitPages) {
    const auto* segmented = dynamic_cast<const CTarnixSpaceSegmented*>(&m_pHost->DefragSpace());
    *unitPages = segmented != nullptr ? segmented->SegmentPages() : region.Pages();
    return TnDefragLockSpan(region, *unitPages);
}

// Reads the hold map without locking; the caller must hold m_DefragTasksLock, as QueueTask does.
bool CTarnixDefragmenter::HoldsAny(const std::vector<std::uint32_t>& segments) const {
    return std::any_of(segments.begin(), segments.end(),
                       [&](std::uint32_t segment) { return m_DefragHeldSegments.count(segment) != 0; });
}

// Drops one hold per listed segment and erases a segment's entry when its count reaches zero.
// Segments not in the map are ignored. Only a task that ran (ran true) raises the run count and
// wakes WaitForTasks. Tasks dropped by StopDefragThread pass false.
void CTarnixDefragmenter::ReleaseSegments(const std::vector<std::uint32_t>& segments, bool ran) {
    CTarnixCriticalLock held(&m_DefragTasksLock);
    for (const std::uint32_t segment : segments) {
        const auto at = m_DefragHeldSegments.find(segment);
        if (at != m_DefragHeldSegments.end() && --at->second == 0) {
            m_DefragHeldSegments.erase(at);
        }
    }
    if (ran) {
        ++m_DefragTasksRun;
        m_TasksDone.notify_all();
    }
}

// Waits until every queued task has run, that is, until the run count equals the pushed count. The
// deadline is fixed before the wait. The remaining time is recomputed on each wake, since
// SleepCondition can return early. It returns WAIT_TIMEOUT once nothing is left; TN_WAIT_INFINITE
// waits with no deadline.
DWORD CTarnixDefragmenter::WaitForTasks(std::int32_t ms) {
    if (!m_DefragTasksLock.IsCreated()) {
        return ERROR_SUCCESS;  // never started: no task was queued
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    CTarnixCriticalLock held(&m_DefragTasksLock);
    while (m_DefragTasksRun.load() != m_DefragTasksPushed.load()) {
        std::int32_t wait = TN_WAIT_INFINITE;
        if (ms != TN_WAIT_INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return WAIT_TIMEOUT;
            }
            wait = static_cast<std::int32_t>(left.count());
        }
        m_DefragTasksLock.Section().SleepCondition(m_TasksDone, wait);
    }
    return ERROR_SUCCESS;
}

// Creates the three locks, skipping any already created, then the queue, then the thread; the
// first failure stops the rest. The locks must exist before the thread starts, since QueueDefrag
// and others test IsCreated. A failure is only logged, and the defragmenter stays unstarted.
void CTarnixDefragmenter::StartDefragThread(const TN_CORE_DEFRAG_SETUP& setup) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::Initialize");
    m_Setup = setup;
    DWORD error = ERROR_SUCCESS;
    for (CTarnixCritical* lock : {&m_DefragScanLock, &m_DefragReportedLock, &m_DefragTasksLock}) {
        if (error == ERROR_SUCCESS && !lock->IsCreated()) {
            error = lock->Create();
        }
    }
    if (error == ERROR_SUCCESS) {
        error = m_DefragQueue.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_DefragThread.Start(&CTarnixDefragmenter::DefragThreadRoutine, this, &m_Setup.Affinity);
    }
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnThreadObjectCreate(%p, %p, %p) failed %u\r\n", nullptr, nullptr, static_cast<void*>(this),
                   error);
    }
}

// Stops the thread, then frees every task still queued and releases its holds. These tasks are not
// counted as run.
void CTarnixDefragmenter::StopDefragThread() {
    if (!m_DefragThread.IsStarted()) {
        return;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::~CTarnixCore");
    TN_NOTICE("Signalling defrag thread to stop\r\n");
    m_DefragThread.Stop();
    while (TN_LIST_ENTRY* left = m_DefragQueue.Pop()) {
        const std::unique_ptr<DefragTask> dropped = DefragTask::FromLinks(left);
        ReleaseSegments(dropped->Segments, false);
    }
}

// Waits on the queue in 50 ms slices. Only slices that time out add to `waited`, so a scan runs
// once they sum to m_DefragScanMs. With 1000 ms that is every 20 idle slices, and a steady flow of
// tasks postpones scans. Tasks run one at a time on this thread, and a failed wait ends it.
DWORD CTarnixDefragmenter::DefragThreadRoutine(void* self) {
    auto* defragmenter = static_cast<CTarnixDefragmenter*>(self);
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThreadWrapper");
    TN_NOTICE("Starting defrag thread at core [0x%p]\r\n", self);
    DefragRegions previous;
    std::uint32_t waited = 0;
    DWORD result = ERROR_SUCCESS;
    while (defragmenter->m_DefragThread.IsRunning()) {
        TN_LIST_ENTRY* entry = nullptr;
        const DWORD error = defragmenter->m_DefragQueue.TimeWaitPop(kDefragSliceMs, &entry);
        if (error == WAIT_TIMEOUT) {
            waited += kDefragSliceMs;
            if (waited >= defragmenter->m_DefragScanMs.load()) {
                waited = 0;
                defragmenter->DefragScan(&previous);
            }
            continue;
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Semaphore wait returned error [%u]\r\n", error);
            result = error;
            break;
        }
        if (entry != nullptr) {
            // The unique_ptr frees the task after it runs, whatever RunDefragTask returns.
            const std::unique_ptr<DefragTask> task = DefragTask::FromLinks(entry);
            defragmenter->RunDefragTask(task.get());
        }
    }
    TN_NOTICE("Closing defrag thread at core [0x%p]\r\n", self);
    return result;
}

// Narrows each region to the pages TestValidPagesRange leaves and drops regions left with none.
// Narrowed to first 110 and count 20, a region becomes [110, 129]. The remaining regions are moved
// by DefragIterationEx with the task's floor and mode. The holds are released and the run counted
// even when the move fails, so WaitForTasks is never left waiting on a failed task.
void CTarnixDefragmenter::RunDefragTask(DefragTask* task) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThread");
    DefragRegions valid;
    for (const TN_CORE_DEFRAG_REGION& region : task->Regions) {
        std::uint32_t first = region.First;
        std::uint32_t count = region.Pages();
        m_pHost->DefragSpace().TestValidPagesRange(&first, &count);
        if (count == 0) {
            TN_INFO("DefragIteration(%u, %u) skipped as range is empty!\r\n", region.First, region.Last);
            continue;
        }
        valid.push_back({first, first + count - 1, region.Referenced});
    }
    // Published for GetCurrentDefragInfo while the task runs, and cleared with the progress
    // counters afterwards.
    m_DefragManual = task->Manual;
    const std::uint64_t pagesBefore = m_DefragPagesDone.load();
    const std::uint64_t movedBefore = m_DefragItemsMoved.load();
    const auto regions = static_cast<unsigned>(valid.size());
    const DWORD error = DefragIterationEx(std::move(valid), task->PageFloor, task->Mode);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Defragmentation stopped with error [%u]\r\n", error);
    }
    if (regions != 0) {
        TN_NOTICE("%u regions: %llu pages examined, %llu blocks and map chunks moved\r\n", regions,
                  static_cast<unsigned long long>(m_DefragPagesDone.load() - pagesBefore),
                  static_cast<unsigned long long>(m_DefragItemsMoved.load() - movedBefore));
    }
    m_DefragManual = false;
    m_DefragProcessed = 0;
    m_DefragTotal = 0;
    ReleaseSegments(task->Segments, true);
}

// Locks every lock unit of the region under the host's ReferenceLock. On the first failure it
// unlocks units 0 to s - 1 and returns false, so a region is either wholly locked or not locked at
// all.
bool CTarnixDefragmenter::LockDefragRegion(const TN_CORE_DEFRAG_REGION& region) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragIterationEx");
    // The space locks whole segments only: lock every segment the region
    // touches, or none and leave the region alone.
    CTarnixSpace& space = m_pHost->DefragSpace();
    auto* segmented = dynamic_cast<CTarnixSpaceSegmented*>(&space);
    std::uint32_t segmentPages = 0;
    const TN_CORE_DEFRAG_LOCK_SPAN span = LockSpanOf(region, &segmentPages);
    CTarnixCriticalLock held(&m_pHost->ReferenceLock());
    for (std::uint32_t s = 0; s < span.Segments; ++s) {
        const std::uint32_t first = span.FirstPage + s * segmentPages;
        DWORD error = space.LockPages(first, segmentPages);
        // The space answers 0 for a segment not in use without locking it
        // (only this thread locks segments); such a segment could be taken
        // into use meanwhile, so the region is left alone.
        if (error == ERROR_SUCCESS && segmented != nullptr) {
            // The segment index is the unit's first page divided by the segment size; for example,
            // page 192 with 64-page segments is segment 3.
            const CTarnixSpaceSegment* segment = segmented->GetSegment(first / segmentPages);
            if (segment == nullptr || !segment->IsInitialized() || segment->LockCount() <= 0) {
                error = ERROR_INVALID_STATE;
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to lock the pages range! Start page %u, End page %u. Status (%u)\r\n", region.First,
                     region.Last, error);
            for (std::uint32_t u = 0; u < s; ++u) {
                space.UnLockPages(span.FirstPage + u * segmentPages, segmentPages);
            }
            return false;
        }
    }
    return true;
}

// Unlocks with the same spans LockSpanOf gave LockDefragRegion, so the regions passed must be the
// ones locked. ReferenceLock is taken per region. A failed unlock is logged, and the remaining
// units are still unlocked.
void CTarnixDefragmenter::UnlockDefragRegions(const DefragRegions& regions) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ClearDefragUnlockList");
    CTarnixSpace& space = m_pHost->DefragSpace();
    for (const TN_CORE_DEFRAG_REGION& region : regions) {
        std::uint32_t segmentPages = 0;
        const TN_CORE_DEFRAG_LOCK_SPAN span = LockSpanOf(region, &segmentPages);
        CTarnixCriticalLock held(&m_pHost->ReferenceLock());
        for (std::uint32_t s = 0; s < span.Segments; ++s) {
            const DWORD error = space.UnLockPages(span.FirstPage + s * segmentPages, segmentPages);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("Failed to unlock the pages range! Start page %u, End page %u. Status (%u)\r\n",
                         region.First, region.Last, error);
            }
        }
    }
}

}  // namespace CTarnixCoreOld
