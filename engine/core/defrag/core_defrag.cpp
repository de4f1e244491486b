// Defragmentation, its front half: the page space's callback, the regions
// it reports, the scans that confirm them, the tasks and the thread that
// runs them, and the segment locks around a region's move. Moving a
// region's content is core_defrag_move.cpp's.
#include <memory>
#include <utility>

#include "engine/core/core.h"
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

struct CTarnixCore::DefragTask {
    TN_CORE_DEFRAG_QUEUE_ENTRY Entry;
    DefragRegions Regions;
    bool Manual = false;

    static std::unique_ptr<DefragTask> FromLinks(TN_LIST_ENTRY* links) {
        auto* entry = reinterpret_cast<TN_CORE_DEFRAG_QUEUE_ENTRY*>(links);
        return std::unique_ptr<DefragTask>(static_cast<DefragTask*>(entry->Task));
    }
};

std::uint32_t CTarnixCore::SpaceCallbackFunc(std::uint32_t code, void* context, std::uint32_t firstPage,
                                             std::uint32_t referencedBlocks, TN_SPACE_DEFRAG_RANGE* range) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SpaceCallbackFunc");
    if (context == nullptr) {
        TN_ERROR("Context is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    auto* core = static_cast<CTarnixCore*>(static_cast<CTarnixCoreBase*>(context));
    if (range == nullptr) {
        return ERROR_SUCCESS;
    }
    if (code == 0 && range->Pages != 0) {
        const auto last = static_cast<std::uint32_t>(firstPage + range->Pages - 1);
        const bool urgent = range->LowFreeSpace != 0;
        core->QueueDefrag(firstPage, last, urgent ? 0 : referencedBlocks, urgent);
    } else if (code == 1 && range->Pages != 0 && core->m_Geometry.BlockSize != 0) {
        std::uint64_t grown = 0;
        core->GrowVMap(range->Pages / core->m_Geometry.BlockSize, &grown);
    }
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixCore::QueueDefrag(std::uint32_t firstPage, std::uint32_t lastPage, std::uint32_t referenced,
                                       bool manual) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::QueueDefrag", "%u, %u, %u, %d", firstPage, lastPage,
                           referenced, manual ? 1 : 0);
    if (!m_Working) {
        TN_INFO("Core object is not in working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (!m_DefragEnabled) {
        TN_INFO("Auto-defragmentation is not used\r\n");
        TN_RETURN(ERROR_SUCCESS);
    }
    if (lastPage < firstPage) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    std::uint32_t next = 0;
    {
        CTarnixCriticalLock flushing(&m_DataFlushLock);
        if (m_pNextDataFlushContext == nullptr) {
            TN_ERROR("Logical error. Both cur and next flush contexts are NULL\r\n");
            TN_RETURN(ERROR_SUCCESS);
        }
        next = m_pNextDataFlushContext->Page;
    }
    if (next >= firstPage && next <= lastPage) {
        TN_WARNING("Invalid defrag interval [%u, %u]. Page [%u] is in use\r\n", firstPage, lastPage, next);
        TN_RETURN(ERROR_SUCCESS);
    }
    const std::lock_guard reported(m_DefragReportedLock);
    (manual ? m_DefragUrgent : m_DefragReported).push_back({firstPage, lastPage, referenced});
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::InitiateDefrag(std::uint32_t percentage) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::InitiateDefrag", "%u", percentage);
    if (!m_Working) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (percentage > kDefragMaxPercent) {
        percentage = kDefragMaxPercent;
        TN_INFO("Normalizing percentage parameter to [%u]\r\n", percentage);
    }
    if (!m_DefragEnabled || !m_DefragThread.IsStarted()) {
        TN_RETURN(ERROR_SUCCESS);
    }
    DefragRegions regions;
    DefragRegions urgent;
    TakeReportedRegions(percentage, &regions, &urgent);
    regions.insert(regions.end(), urgent.begin(), urgent.end());
    if (regions.empty()) {
        TN_RETURN(ERROR_SUCCESS);
    }
    TN_RETURN(PushDefragTask(std::move(regions), true));
}

void CTarnixCore::GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) {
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

void CTarnixCore::TakeReportedRegions(std::uint32_t percent, DefragRegions* reported, DefragRegions* urgent) {
    const std::lock_guard scan(m_DefragScanLock);
    // The space reports through SpaceCallbackFunc and holds none of its own
    // locks meanwhile.
    m_pSpace->CheckWaterMarks(percent);
    const std::lock_guard taken(m_DefragReportedLock);
    *reported = std::exchange(m_DefragReported, {});
    *urgent = std::exchange(m_DefragUrgent, {});
}

void CTarnixCore::DefragScan(DefragRegions* previous) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThread");
    DefragRegions current;
    DefragRegions urgent;
    TakeReportedRegions(0, &current, &urgent);
    TN_INFO("Found %u defrag regions\r\n", static_cast<unsigned>(current.size()));
    // A region is moved only when two scans in a row report it unchanged:
    // one report may catch a segment that writes are still emptying.
    DefragRegions confirmed = TnConfirmDefragRegions(*previous, &current);
    *previous = std::move(current);
    confirmed.insert(confirmed.end(), urgent.begin(), urgent.end());
    if (!confirmed.empty() && PushDefragTask(std::move(confirmed), false) != ERROR_SUCCESS) {
        TN_ERROR("Error [%u] allocating defrag task\r\n", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

DWORD CTarnixCore::PushDefragTask(DefragRegions regions, bool manual) {
    std::unique_ptr<DefragTask> task(new (std::nothrow) DefragTask);
    if (!task) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    task->Entry.Task = task.get();
    task->Regions = std::move(regions);
    task->Manual = manual;
    ++m_DefragTasksPushed;
    m_DefragQueue.Push(&task.release()->Entry.Links);
    return ERROR_SUCCESS;
}

void CTarnixCore::StartDefragThread() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::Initialize");
    DWORD error = m_DefragQueue.Create();
    if (error == ERROR_SUCCESS) {
        error = m_DefragThread.Start(&CTarnixCore::DefragThreadRoutine, this, &m_Host.Affinity);
    }
    if (error != ERROR_SUCCESS) {
        TN_WARNING("TnThreadObjectCreate(%p, %p, %p) failed %u\r\n", nullptr, nullptr, static_cast<void*>(this),
                   error);
    }
}

void CTarnixCore::StopDefragThread() {
    if (!m_DefragThread.IsStarted()) {
        return;
    }
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::~CTarnixCore");
    TN_NOTICE("Signalling defrag thread to stop\r\n");
    m_DefragThread.Stop();
    while (TN_LIST_ENTRY* left = m_DefragQueue.Pop()) {
        DefragTask::FromLinks(left);  // freed
    }
}

DWORD CTarnixCore::DefragThreadRoutine(void* self) {
    auto* core = static_cast<CTarnixCore*>(self);
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThreadWrapper");
    TN_NOTICE("Starting defrag thread at core [0x%p]\r\n", self);
    DefragRegions previous;
    std::uint32_t waited = 0;
    DWORD result = ERROR_SUCCESS;
    while (core->m_DefragThread.IsRunning()) {
        TN_LIST_ENTRY* entry = nullptr;
        const DWORD error = core->m_DefragQueue.TimeWaitPop(kDefragSliceMs, &entry);
        if (error == WAIT_TIMEOUT) {
            waited += kDefragSliceMs;
            if (waited >= core->m_DefragScanMs.load()) {
                waited = 0;
                core->DefragScan(&previous);
            }
            continue;
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Semaphore wait returned error [%u]\r\n", error);
            result = error;
            break;
        }
        if (entry != nullptr) {
            const std::unique_ptr<DefragTask> task = DefragTask::FromLinks(entry);
            core->RunDefragTask(task.get());
        }
    }
    TN_NOTICE("Closing defrag thread at core [0x%p]\r\n", self);
    return result;
}

void CTarnixCore::RunDefragTask(DefragTask* task) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragThread");
    DefragRegions valid;
    for (const TN_CORE_DEFRAG_REGION& region : task->Regions) {
        std::uint32_t first = region.First;
        std::uint32_t count = region.Pages();
        m_pSpace->TestValidPagesRange(&first, &count);
        if (count == 0) {
            TN_INFO("DefragIteration(%u, %u) skipped as range is empty!\r\n", region.First, region.Last);
            continue;
        }
        valid.push_back({first, first + count - 1, region.Referenced});
    }
    m_DefragManual = task->Manual;
    const std::uint64_t pagesBefore = m_DefragPagesDone.load();
    const std::uint64_t movedBefore = m_DefragItemsMoved.load();
    const auto regions = static_cast<unsigned>(valid.size());
    const DWORD error = DefragIterationEx(std::move(valid));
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
    ++m_DefragTasksRun;
}

bool CTarnixCore::LockDefragRegion(const TN_CORE_DEFRAG_REGION& region) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragIterationEx");
    // The space locks whole segments only: lock every segment the region
    // touches, or none and leave the region alone.
    auto* segmented = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
    const std::uint32_t segmentPages = segmented != nullptr ? segmented->SegmentPages() : region.Pages();
    const TN_CORE_DEFRAG_LOCK_SPAN span = TnDefragLockSpan(region, segmentPages);
    CTarnixCriticalLock held(&m_DereferenceLock);
    for (std::uint32_t s = 0; s < span.Segments; ++s) {
        const std::uint32_t first = span.FirstPage + s * segmentPages;
        DWORD error = m_pSpace->LockPages(first, segmentPages);
        // The space answers 0 for a segment not in use without locking it
        // (only this thread locks segments); such a segment could be taken
        // into use meanwhile, so the region is left alone.
        if (error == ERROR_SUCCESS && segmented != nullptr) {
            const CTarnixSpaceSegment* segment = segmented->GetSegment(first / segmentPages);
            if (segment == nullptr || !segment->IsInitialized() || segment->LockCount() <= 0) {
                error = ERROR_INVALID_STATE;
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to lock the pages range! Start page %u, End page %u. Status (%u)\r\n", region.First,
                     region.Last, error);
            for (std::uint32_t u = 0; u < s; ++u) {
                m_pSpace->UnLockPages(span.FirstPage + u * segmentPages, segmentPages);
            }
            return false;
        }
    }
    return true;
}

void CTarnixCore::UnlockDefragRegions(const DefragRegions& regions) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ClearDefragUnlockList");
    auto* segmented = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
    for (const TN_CORE_DEFRAG_REGION& region : regions) {
        const std::uint32_t segmentPages = segmented != nullptr ? segmented->SegmentPages() : region.Pages();
        const TN_CORE_DEFRAG_LOCK_SPAN span = TnDefragLockSpan(region, segmentPages);
        CTarnixCriticalLock held(&m_DereferenceLock);
        for (std::uint32_t s = 0; s < span.Segments; ++s) {
            const DWORD error = m_pSpace->UnLockPages(span.FirstPage + s * segmentPages, segmentPages);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("Failed to unlock the pages range! Start page %u, End page %u. Status (%u)\r\n",
                         region.First, region.Last, error);
            }
        }
    }
}

}  // namespace CTarnixCoreOld
