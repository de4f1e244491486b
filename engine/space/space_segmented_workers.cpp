// The page space's workers: their start and stop, the hooks that wake them
// and their passes.
#include "engine/space/space_segmented.h"

#include <algorithm>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// ---------------------------------------------------------------------------
// Start, stop and the wake-ups.

DWORD CTarnixSpaceSegmented::StartWorkers(bool opened) {
    // Starts each worker in table order with this space as its context and the space's affinity.
    // On a new space (opened false) only the page holder starts. The first failing start returns
    // its error at once, so workers later in the table are never started.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    struct Worker {
        CTarnixSpaceWorker* Object;
        TN_THREAD_ROUTINE Routine;
        bool OpenedOnly;
    };
    // A new device takes writes without a reopen: its page switches want
    // pages held ahead as an opened one's do.
    const Worker workers[] = {
        {&m_AccessOptimizer, &AccessSegmentOptimizerWorker, true},
        {&m_EmptyOptimizer, &EmptySegmentsOptimizerWorker, true},
        {&m_FreeSpaceTracker, &FreeSpaceTrackerWorker, true},
        {&m_PageHolder, &PageHolderWorker, false},
    };
    for (const Worker& worker : workers) {
        if (worker.OpenedOnly && !opened) {
            continue;
        }
        const DWORD error = worker.Object->Start(worker.Routine, this, m_Affinity);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to start a space worker! Status (%u)\r\n", error);
            return error;  // Close stops the ones started
        }
    }
    return ERROR_SUCCESS;
}

// Every stop is requested before any join, so all four workers wind down together rather than each
// join waiting before the next worker even hears the request.
void CTarnixSpaceSegmented::StopWorkers() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Close");
    m_AccessOptimizer.RequestStop();
    m_EmptyOptimizer.RequestStop();
    m_FreeSpaceTracker.RequestStop();
    m_PageHolder.RequestStop();
    TN_INFO("Waiting for the access segment optimizer stop...\r\n");
    m_AccessOptimizer.Join();
    TN_INFO("Waiting for the empty segment optimizer stop...\r\n");
    m_EmptyOptimizer.Join();
    TN_INFO("Waiting for the free space tracker stop...\r\n");
    m_FreeSpaceTracker.Join();
    TN_INFO("Waiting for the page holder stop...\r\n");
    m_PageHolder.Join();
}

void CTarnixSpaceSegmented::WakeAccessSegmentOptimizer() { m_AccessOptimizer.Wake(); }

// The page holder's loop skips its pass until IsReady holds, so this wake gives it its first real
// pass once the space is ready.
void CTarnixSpaceSegmented::OnReady() { m_PageHolder.Wake(); }

// The cancel flag is stored before the base settings apply; a running empty-segments pass checks
// it at each segment and breaks. Clearing the tweak on a ready space wakes the optimizer so
// segments left empty meanwhile get released.
void CTarnixSpaceSegmented::ApplyTweakSettings(std::uint32_t settings) {
    const bool prevent = (settings & TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING) != 0;
    m_EmptyOptimizerCancel.store(prevent, std::memory_order_release);
    CTarnixSpace::ApplyTweakSettings(settings);
    if (!prevent && IsReady()) {
        m_EmptyOptimizer.Wake();
    }
}

// Decrements the spare count unless it is zero. On a lost race compare_exchange_weak reloads
// spare, so the loop retries with the fresh value. Example: 2 becomes 1 and returns true; 0
// returns false with no write.
bool CTarnixSpaceSegmented::TakeSpareSegment() noexcept {
    std::uint32_t spare = m_SpareSegments.load(std::memory_order_acquire);
    while (spare != 0 &&
           !m_SpareSegments.compare_exchange_weak(spare, spare - 1, std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
    }
    return spare != 0;
}

// With the access optimizer running on a ready space, each new segment uses up one spare prepared
// ahead, and the wake has the optimizer prepare the next one. The in-use count rises in every
// case.
void CTarnixSpaceSegmented::OnNewSegmentAllocated() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::OnNewSegmentAllocated");
    if (m_AccessOptimizer.IsEnabled() && IsReady()) {
        if (!TakeSpareSegment()) {
            TN_WARNING("No preallocated segments found!\r\n");
        }
        m_AccessOptimizer.Wake();
    }
    m_SegmentsInUse.fetch_add(1, std::memory_order_acq_rel);
}

// Two segments' worth of bytes. With the test geometry (4 pages of 256 KiB) that is 2 × 4 × 262144
// = 2097152 bytes, 2 MiB.
std::uint64_t CTarnixSpaceSegmented::LowFreeSpaceBytes() const noexcept {
    return 2 * std::uint64_t{m_SegmentPages} * m_PageSize;
}

// ---------------------------------------------------------------------------
// Access segment optimizer.

DWORD CTarnixSpaceSegmented::AccessSegmentOptimizerWorker(void* context) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::AccessSegmentOptimizerWorker");
    auto* space = static_cast<CTarnixSpaceSegmented*>(context);
    // One pass per wake, until WaitForWake returns false.
    while (space->m_AccessOptimizer.WaitForWake()) {
        space->RunAccessSegmentOptimizerPass();
    }
    return ERROR_SUCCESS;
}

// Prepares a spare segment first. Only when the volume has no free space or is below
// LowFreeSpaceBytes does it notify the monitor, wake the free-space tracker to watch for recovery
// and offer a fragmented segment for defragmentation. With enough space the pass ends after the
// spare.
void CTarnixSpaceSegmented::RunAccessSegmentOptimizerPass() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::AccessSegmentOptimizerWorker");
    const bool noFreeSpace = PrepareSpareSegment();
    if (m_AccessOptimizer.IsStopping()) {
        return;
    }
    if (noFreeSpace) {
        TN_WARNING("There is no free space!\r\n");
        m_Monitor.NotifyNoFreeSpace();
    } else {
        std::uint64_t freeBytes = 0;
        if (!m_FreeSpace.QueryFreeBytes(&freeBytes)) {
            TN_ERROR("Failed to check the volume '%ls' free space!\r\n", m_FreeSpace.VolumePath());
            return;
        }
        // Example in the test geometry: 3 MiB free is at least 2 MiB, so the pass ends with no
        // notification and no defragmentation offer.
        if (freeBytes >= LowFreeSpaceBytes()) {
            return;
        }
        TN_WARNING("Low free space!\r\n");
        m_Monitor.NotifyLowFreeSpace();
    }
    m_FreeSpaceTracker.Wake();
    OfferFragmentedSegment();
}

// Each call prepares at most one spare. Once the count is nonzero, the check at the top of the
// next try returns. A return of true tells the caller the volume has no free space.
bool CTarnixSpaceSegmented::PrepareSpareSegment() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::AccessSegmentOptimizerWorker");
    // Every segment is looked at once at most: a search that keeps meeting
    // segments in use (kept empty by the prevent-destroying tweak) ends.
    const std::uint32_t attempts = m_pSegments->SegmentCount();
    std::int32_t start = -1;
    // The tries run from 0 through attempts, so there are SegmentCount + 1 of them.
    for (std::uint32_t attempt = 0; attempt <= attempts; ++attempt) {
        if (m_AccessOptimizer.IsStopping() || m_SpareSegments.load(std::memory_order_acquire) != 0) {
            return false;
        }
        CTarnixSpaceSegment* segment = nullptr;
        // A search that fails with anything but ERROR_DISK_FULL is retried once from segment 0.
        DWORD error = m_pSegments->SearchNextFreeSegment(&segment, start);
        if (error != ERROR_SUCCESS && error != ERROR_DISK_FULL) {
            error = m_pSegments->SearchNextFreeSegment(&segment, 0);
        }
        if (error != ERROR_SUCCESS) {
            TN_WARNING("AccessSegmentOptimiser: Failed to search empty segment! Status (%u)\r\n", error);
            return error != ERROR_DISK_FULL;
        }
        if (segment == nullptr) {
            TN_WARNING("AccessSegmentOptimiser: Found empty segment is invalid ('null')!\r\n");
            return false;
        }
        if (IsPastPageLimit(segment->Index())) {
            // start moves to each skipped segment's index, so the next search begins from there
            // and does not keep landing on the same segment.
            start = static_cast<std::int32_t>(segment->Index());  // never takes a page: no file for it
            continue;
        }
        error = PrepareSegment(segment);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to prepare space segment '%u'! Status (%u)\r\n", segment->Index(), error);
            // A prepare that fails because the disk is full reports no free space; any other
            // failure does not.
            return error == ERROR_DISK_FULL;
        }
        if (segment->IsInitialized()) {
            TN_WARNING("AccessSegmentOptimiser: Found segment is already in use! Searching another one...\r\n");
            start = static_cast<std::int32_t>(segment->Index());
            continue;
        }
        // Counts the newly prepared segment as a spare, capped at TN_SPACE_MAX_SPARE_SEGMENTS.
        std::uint32_t spare = m_SpareSegments.load(std::memory_order_acquire);
        while (spare < TN_SPACE_MAX_SPARE_SEGMENTS &&
               !m_SpareSegments.compare_exchange_weak(spare, spare + 1, std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
        }
    }
    return false;
}

// The segment is chosen under m_SegmentLock, and its first page, reference sum and page count are
// copied out while the lock is held. The segment is claimed in m_DefragmentedSegment before the
// lock drops, so a later pass will not offer it twice while the core is working on it.
void CTarnixSpaceSegmented::OfferFragmentedSegment() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::AccessSegmentOptimizerWorker");
    std::uint32_t index = 0;
    std::uint32_t firstPage = 0;
    std::uint32_t references = 0;
    TN_SPACE_DEFRAG_RANGE range{0, 1};
    {
        CTarnixCriticalLock guard(&m_SegmentLock);
        const std::uint32_t last = LastInitializedSegment();
        CTarnixSpaceSegment* segment = nullptr;
        const DWORD error = m_pSegments->SearchMostFragmentedSegment(1, last, &segment);
        if (error == ERROR_HANDLE_EOF || (error == ERROR_SUCCESS && segment == nullptr)) {
            return;  // none is fragmented
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to detect the fragmented segment! Status (%u)\r\n", error);
            return;
        }
        index = segment->Index();
        if (index == m_DefragmentedSegment.load(std::memory_order_acquire)) {
            TN_INFO("Defragmentation routine already started for segment '%u'!\r\n", index);
            return;
        }
        // The last initialized segment takes the writes now and the one
        // before it has just been filled: neither is worth moving.
        if (std::uint64_t{index} + 1 >= last) {
            return;
        }
        // A segment is offered only if at most half its pages are used. Example with 4 pages: 3
        // used gives 6 > 4, so it is skipped; 2 used gives 4, so it is offered.
        if (std::uint64_t{segment->UsedPages()} * 2 > segment->Pages()) {
            TN_WARNING("The found segment '%u' will be skipped from defragmentation as it is fragmented less than 50%% !\r\n",
                       index);
            return;
        }
        TN_WARNING("Fragmented segment '%u' has been found!\r\n", index);
        if (m_AccessOptimizer.IsStopping() || m_DefragCallback == nullptr) {
            return;
        }
        firstPage = segment->FirstPage();
        references = segment->ReferenceSum();
        range.Pages = segment->Pages();
        // Claimed before the call: a release while the core works on it
        // clears the claim (OnSegmentReleased).
        m_DefragmentedSegment.store(index, std::memory_order_release);
    }
    // The core's callback may come back into the space: no lock is held.
    const std::uint32_t status = m_DefragCallback(0, m_DefragContext, firstPage, references, &range);
    // The end is read after the call because range goes to the callback by pointer.
    const std::uint64_t end = firstPage + range.Pages;
    if (status != ERROR_SUCCESS) {
        std::uint32_t claimed = index;
        // The claim is cleared only if it still holds this index, so a claim that
        // OnSegmentReleased cleared or that a later pass replaced is left alone.
        m_DefragmentedSegment.compare_exchange_strong(claimed, 0, std::memory_order_acq_rel);
        TN_WARNING("Failed to start defragmentation routine for pages [ %u - %u]! Status (%u).\r\n", firstPage,
                   static_cast<std::uint32_t>(end), status);
        return;
    }
    TN_WARNING("Defragmentation routine has been started for pages [%u - %u]!\r\n", firstPage,
               static_cast<std::uint32_t>(end));
}

// ---------------------------------------------------------------------------
// Empty segments optimizer.

DWORD CTarnixSpaceSegmented::EmptySegmentsOptimizerWorker(void* context) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::EmptySegmentsOptimizerWorker");
    auto* space = static_cast<CTarnixSpaceSegmented*>(context);
    while (space->m_EmptyOptimizer.WaitForWake()) {
        space->RunEmptySegmentsOptimizerPass();
    }
    return ERROR_SUCCESS;
}

// Walks segments 1 through LastReservedSegment() − 1 and releases each empty one; null slots and
// segments GetSegment cannot return are passed over. The cancel flag is cleared when the walk
// ends, whether it finished, was stopped or was cancelled.
void CTarnixSpaceSegmented::RunEmptySegmentsOptimizerPass() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::EmptySegmentsOptimizerWorker");
    const std::uint32_t last = LastReservedSegment();
    for (std::uint32_t index = 1; index < last && !m_EmptyOptimizer.IsStopping(); ++index) {
        if (m_EmptyOptimizerCancel.load(std::memory_order_acquire)) {
            TN_WARNING("The empty segments optimizer has been cancelled on the segment #'%u'!\r\n", index);
            break;
        }
        if (m_pSegments->TestSegmentIsNull(index)) {
            continue;
        }
        CTarnixSpaceSegment* segment = GetSegment(index);
        if (segment == nullptr) {
            TN_WARNING("Segment #'%u' has been skipped!\r\n", index);
            continue;
        }
        if (segment->IsEmpty()) {
            OnSegmentReleased(segment);
        }
    }
    m_EmptyOptimizerCancel.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Free-space tracker.

DWORD CTarnixSpaceSegmented::FreeSpaceTrackerWorker(void* context) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::FreeSpaceTrackerWorker");
    auto* space = static_cast<CTarnixSpaceSegmented*>(context);
    CTarnixSpaceWorker& worker = space->m_FreeSpaceTracker;
    // After each wake the tracker pauses, then polls, and repeats until a poll reports recovery or
    // Pause returns false. A pause always comes before the first poll.
    while (worker.WaitForWake()) {
        while (space->m_pClock->Pause(worker, TN_SPACE_FREE_SPACE_POLL_MS) && !space->PollFreeSpace()) {
        }
    }
    return ERROR_SUCCESS;
}

// Returns true only when free bytes grew since the previous successful query and reached
// LowFreeSpaceBytes. A failed query leaves m_PreviousFreeBytes as it was. Example in the test
// geometry: 1 MiB then 3 MiB notifies recovery and returns true; 3 MiB then 3 MiB returns false
// and polling goes on.
bool CTarnixSpaceSegmented::PollFreeSpace() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::FreeSpaceTrackerWorker");
    std::uint64_t freeBytes = 0;
    if (!m_FreeSpace.QueryFreeBytes(&freeBytes)) {
        return false;
    }
    const std::uint64_t previous = m_PreviousFreeBytes;
    m_PreviousFreeBytes = freeBytes;
    if (freeBytes <= previous) {
        return false;
    }
    if (freeBytes >= LowFreeSpaceBytes()) {
        m_Monitor.NotifyFreeSpaceRecovered();
        return true;
    }
    TN_WARNING("There is no free space on the volume '%ls'!\r\n", m_FreeSpace.VolumePath());
    return false;
}

// ---------------------------------------------------------------------------
// Page holder.

DWORD CTarnixSpaceSegmented::PageHolderWorker(void* context) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::PageHolderWorker");
    auto* space = static_cast<CTarnixSpaceSegmented*>(context);
    // Before ready the open is still settling where the log goes on.
    while (space->m_PageHolder.WaitForWake()) {
        if (space->IsReady()) {
            space->RunPageHolderPass();
        }
    }
    return ERROR_SUCCESS;
}

// The window ends at most TN_SPACE_PAGES_HELD_AHEAD pages past lastReserved, never past segment
// 0's m_SegmentPages, and never past a nonzero page limit. 0 means no page beyond lastReserved
// fits. Example: with 4 segment pages and lastReserved 3, end is 4, which is not more than 4, so
// the result is 0.
std::uint64_t CTarnixSpaceSegmented::HeldAheadEnd(std::uint32_t lastReserved) const noexcept {
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{lastReserved} + 1 + TN_SPACE_PAGES_HELD_AHEAD,
                                                m_SegmentPages);
    const std::uint32_t limit = m_pPageManager->PageLimit();
    if (limit != 0) {
        end = std::min<std::uint64_t>(end, limit);  // pages past it are never handed out
    }
    return end > std::uint64_t{lastReserved} + 1 ? end : 0;
}

// Wakes the holder only if held pages fall short of the window and no more than
// TN_SPACE_HELD_AHEAD_REFILL pages lie past lastReserved. When HeldAheadEnd is 0, held < 0 cannot
// hold, so there is no wake.
void CTarnixSpaceSegmented::WakePageHolderIfShort(std::uint32_t lastReserved) {
    if (!m_PageHolder.IsEnabled() || !m_HoldReservedPages.load(std::memory_order_acquire)) {
        return;
    }
    const std::uint64_t held = SegmentZeroHeldEnd();
    if (held < HeldAheadEnd(lastReserved) && held <= std::uint64_t{lastReserved} + TN_SPACE_HELD_AHEAD_REFILL) {
        m_PageHolder.Wake();
    }
}

// Holds segment 0's pages one at a time, up to the window measured from the page manager's next
// page index. It stops when the worker is stopping, when free space would fall below
// LowFreeSpaceBytes plus one page, or when HoldPage fails or makes no progress.
void CTarnixSpaceSegmented::RunPageHolderPass() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::PageHolderWorker");
    // Segment 0's own pages are reserved before the log takes any; until
    // then its file is laid out by the space itself.
    CTarnixSpaceSegment* segment = nullptr;
    if (IsReadOnly() || !m_HoldReservedPages.load(std::memory_order_acquire) || m_pSegments == nullptr ||
        m_pSegments->FindSegment(0, &segment) != ERROR_SUCCESS || segment == nullptr || !segment->IsInitialized()) {
        return;
    }
    std::uint32_t held = segment->PagesHeld();
    while (!m_PageHolder.IsStopping()) {
        std::uint32_t last = 0;
        if (PageManager()->GetNextPageIndex(&last) != ERROR_SUCCESS || held >= HeldAheadEnd(last)) {
            return;
        }
        std::uint64_t freeBytes = 0;
        // In the test geometry at least 2 MiB + 256 KiB must be free before each page is held.
        if (!m_FreeSpace.QueryFreeBytes(&freeBytes) || freeBytes < LowFreeSpaceBytes() + m_PageSize) {
            return;
        }
        // One page at a time: a reservation that needs a page the window
        // has not reached waits for one allocation at most.
        const DWORD error = segment->HoldPage(held);
        const std::uint32_t now = segment->PagesHeld();
        if (error != ERROR_SUCCESS || now <= held) {
            return;  // each reservation holds its own page, and meets the refusal itself
        }
        // Takes the count from the segment rather than adding one, since PagesHeld may have moved
        // by more than one.
        held = now;
    }
}

}  // namespace CTarnixCoreOld
