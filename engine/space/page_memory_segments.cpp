/*
 * Implements the flat segment container: segment pointers live in a two-level deck of 512-pointer
 * blocks, and a segment is made on first request. Initialize must run once before lookups; it
 * sizes the deck and fixes the capacity. GetSegment tries the lock-free FindSegment first and only
 * on a miss takes the critical lock in MakeSegment, which looks again before allocating. Each
 * segment gets &m_UsedPages as its total, so counter transitions in any segment move the
 * container's count. ReleaseSegments destroys segments from the highest index down and also runs
 * from the destructor.
 */
#include "engine/space/page_memory_segments.h"

#include <algorithm>
#include <new>

#include "engine/platform/page_address.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixSpacePageMemorySegments::AllocateSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegments::AllocateSegment", "%u", index);
    *out = nullptr;
    auto* segment = new (std::nothrow) CTarnixSpacePageMemorySegment();
    if (segment == nullptr) {
        TN_ERROR("Failed to create new Page segment! Out of memory!\r\n");
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    const DWORD error = segment->Initialize(index, m_PagesPerSegment, &m_UsedPages);
    if (error != ERROR_SUCCESS) {
        // The segment failed to initialize, so it is deleted here; the caller gets null and the
        // error.
        delete segment;
        TN_RETURN_FAIL(error);
    }
    *out = segment;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpacePageMemorySegments::ReleaseSegment(CTarnixSpacePageMemorySegment** segment) {
    if (segment == nullptr || *segment == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    delete *segment;
    *segment = nullptr;
    return ERROR_SUCCESS;
}

// The lock's creation status is kept: when it failed, Initialize returns that status and
// ReleaseSegments does nothing.
CTarnixSpacePageMemorySegmentsFlat::CTarnixSpacePageMemorySegmentsFlat() noexcept : m_LockStatus(m_Lock.Create()) {}

CTarnixSpacePageMemorySegmentsFlat::~CTarnixSpacePageMemorySegmentsFlat() {
    ReleaseSegments();
}

std::uint32_t CTarnixSpacePageMemorySegmentsFlat::SlotsFor(std::uint32_t segmentCount, std::uint32_t segmentLimit) noexcept {
    // For example, 100000 segments is below 0x1D200 (119296), so it gets 700 blocks, while 200000
    // segments gives (200000 >> 9) x 3 + 3 = 1173.
    const std::uint64_t wanted =
        segmentCount < kDefaultSlotsLimit ? kDefaultSlots : std::uint64_t{segmentCount >> 9} * 3 + 3;
    // needed is the number of blocks for segmentLimit pointers, rounded up; 1000 segments need 2.
    // The smaller of wanted and needed is taken, but never less than 1.
    const std::uint64_t needed = (std::uint64_t{segmentLimit} + kItemsPerSlot - 1) / kItemsPerSlot;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(wanted, needed)));
}

std::uint32_t CTarnixSpacePageMemorySegmentsFlat::CapacityFor(std::uint32_t segmentCount,
                                                              std::uint32_t pagesPerSegment) noexcept {
    if (pagesPerSegment == 0) {
        return 0;
    }
    // The last page of the last segment must stay below the open-page mark.
    const std::uint32_t pageLimit = TnPageIndexCurrent / pagesPerSegment;
    // Capacity is the smaller of the deck's reach and the page range's limit. For example, 700
    // blocks reach 358400 segments.
    const std::uint64_t deckReach = std::uint64_t{SlotsFor(segmentCount, pageLimit)} * kItemsPerSlot;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(deckReach, pageLimit));
}

DWORD CTarnixSpacePageMemorySegmentsFlat::Initialize(std::uint32_t segmentCount, std::uint32_t pagesPerSegment) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegmentsFlat::Initialize", "%u, %u", segmentCount,
                           pagesPerSegment);
    if (m_LockStatus != ERROR_SUCCESS) {
        TN_RETURN_FAIL(m_LockStatus);
    }
    // The lock makes the initialized check and the setup one step against a concurrent Initialize.
    CTarnixCriticalLock guard(&m_Lock);
    if (m_Initialized.load(std::memory_order_relaxed)) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (pagesPerSegment == 0 || pagesPerSegment > TN_PAGE_MEMORY_MAX_SEGMENT_SIZE) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t capacity = CapacityFor(segmentCount, pagesPerSegment);
    // The deck gets the same block count that CapacityFor used, so every index below the capacity
    // fits in it.
    DWORD error = m_Segments.Resize(kItemsPerSlot, SlotsFor(segmentCount, TnPageIndexCurrent / pagesPerSegment));
    // Grow takes the highest index to hold, so n addressable segments means Grow(n - 1), and 0
    // skips growth.
    const std::uint32_t addressable = std::min(segmentCount, capacity);
    if (error == ERROR_SUCCESS && addressable > 0) {
        error = m_Segments.Grow(addressable - 1);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    m_PagesPerSegment = pagesPerSegment;
    m_SegmentCapacity = capacity;
    // The release store publishes the geometry to the lock-free readers that acquire m_Initialized
    // in FindSegment and Grow.
    m_Initialized.store(true, std::memory_order_release);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpacePageMemorySegmentsFlat::FindSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) {
    *out = nullptr;
    if (!m_Initialized.load(std::memory_order_acquire)) {
        return ERROR_INVALID_STATE;
    }
    if (index >= m_SegmentCapacity) {
        return ERROR_INVALID_INDEX;
    }
    // Past the deck's current size nothing was ever stored: no growth here.
    return index < m_Segments.Size() ? m_Segments.Get(index, out) : ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemorySegmentsFlat::GetSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegmentsFlat::GetSegment", "%u, 0x%p", index,
                           static_cast<void*>(out));
    const DWORD error = FindSegment(index, out);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // A found segment is returned without taking the lock; only a miss goes on to MakeSegment.
    if (*out != nullptr) {
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    TN_RETURN(MakeSegment(index, out));
}

DWORD CTarnixSpacePageMemorySegmentsFlat::MakeSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) {
    CTarnixCriticalLock guard(&m_Lock);
    DWORD error = m_Segments.Get(index, out);  // grows the deck when needed
    if (error != ERROR_SUCCESS || *out != nullptr) {
        return error;  // another thread made it meanwhile, or the deck failed
    }
    CTarnixSpacePageMemorySegment* segment = nullptr;
    error = AllocateSegment(index, &segment);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    m_Segments.Set(index, segment);
    // SegmentsInUse only rises here, to the highest made index + 1, so the downward loop in
    // ReleaseSegments reaches every made segment. Slots below it may still be null.
    if (index + 1 > m_SegmentsInUse.load(std::memory_order_relaxed)) {
        m_SegmentsInUse.store(index + 1, std::memory_order_release);
        m_Segments.SetHighestUsed(index + 1);
    }
    *out = segment;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemorySegmentsFlat::Grow(std::uint32_t segmentCount) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegmentsFlat::Grow", "%u", segmentCount);
    if (!m_Initialized.load(std::memory_order_acquire)) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (segmentCount > m_SegmentCapacity) {
        TN_ERROR("Failed to resize(grow) the segments storage! current size of storage '%llu' segments, Status (%u).\r\n",
                 static_cast<unsigned long long>(m_Segments.Size()), ERROR_INVALID_INDEX);
        TN_RETURN_FAIL(ERROR_INVALID_INDEX);
    }
    CTarnixCriticalLock guard(&m_Lock);
    // Grow(0) needs no growth; otherwise the deck must hold index segmentCount - 1.
    const DWORD error = segmentCount == 0 ? ERROR_SUCCESS : m_Segments.Grow(segmentCount - 1);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to resize(grow) the segments storage! current size of storage '%llu' segments, Status (%u).\r\n",
                 static_cast<unsigned long long>(m_Segments.Size()), error);
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpacePageMemorySegmentsFlat::ReleaseSegments() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemorySegmentsFlat::ReleaseSegments");
    if (m_LockStatus != ERROR_SUCCESS) {
        return ERROR_SUCCESS;  // nothing was ever made
    }
    CTarnixCriticalLock guard(&m_Lock);
    // A failed Get is logged and skipped, so the remaining segments are still freed.
    for (std::uint32_t index = m_SegmentsInUse.load(std::memory_order_relaxed); index > 0; --index) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        const DWORD error = m_Segments.Get(index - 1, &segment);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Geting the page memory segment '%u' failed! Status ('%u')\r\n", index - 1, error);
            continue;
        }
        if (segment != nullptr) {
            // The slot is cleared before the delete, so the deck never keeps a pointer to a freed
            // segment.
            m_Segments.Set(index - 1, nullptr);
            ReleaseSegment(&segment);
        }
    }
    m_SegmentsInUse.store(0, std::memory_order_release);
    m_Segments.SetHighestUsed(0);
    return ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemorySegmentsFlat::GetUsedRAM(std::uint64_t* bytes) {
    if (bytes == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *bytes += m_Segments.GetUsedRAM(
        [](const CTarnixSpacePageMemorySegment* segment) { return segment->MemoryUsage(); });
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
