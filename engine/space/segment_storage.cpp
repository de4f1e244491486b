/*
 * Maps segment numbers to segment objects held in a two-level deck, making each object on first
 * request and deleting them all on destruction. GetSegment reads the deck without the lock and
 * calls AllocateSegment only when the slot is empty; AllocateSegment checks the slot again under
 * the lock before it creates anything. The searches, TestSegmentIsNull and Destroy hold the lock
 * and use FindSegment, which never creates. Initialize must succeed before GetSegment or
 * SearchNextFreeSegment do anything. Grow, AllocateSegment and RaiseSegmentCount only ever raise
 * the shared segment count.
 */
#include "engine/space/segment_storage.h"

#include <limits>
#include <new>
#include <string>

#include "engine/platform/trace.h"
#include "engine/space/segment_file.h"
#include "engine/space/segment_stub.h"

namespace CTarnixCoreOld {

// m_Lock is declared before m_LockStatus, so it is constructed before Create runs on it.
// Initialize and Grow return a failed status, and Destroy then does nothing.
CTarnixSpaceSegmentsStorage::CTarnixSpaceSegmentsStorage() noexcept : m_LockStatus(m_Lock.Create()) {}

CTarnixSpaceSegment* CTarnixSpaceSegmentsStorage::GetInvalidSegment() {
    // This singleton is never stored in the deck, so Destroy never deletes it.
    return &CTarnixSpaceSegmentInvalid::Instance();
}

DWORD CTarnixSpaceSegmentsStorage::ReleaseSegment(CTarnixSpaceSegment* segment) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorage::ReleaseSegment");
    if (segment == nullptr) {
        TN_ERROR("Failed to delete space segment! Parameter #1 is invalid.\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Segments are made with new(std::nothrow) in AllocateSegment, which this plain delete
    // matches.
    delete segment;
    return ERROR_SUCCESS;
}

void CTarnixSpaceSegmentsStorage::RaiseSegmentCount(std::uint32_t count) noexcept {
    // On failure, compare_exchange_weak reloads current, so the loop ends once count is stored or
    // another thread has already stored a value of at least count. For example, with current 10
    // and count 8, nothing is written.
    std::uint32_t current = m_SegmentCount.load(std::memory_order_relaxed);
    while (current < count &&
           !m_SegmentCount.compare_exchange_weak(current, count, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

CTarnixSpaceSegmentsStorageFlat::~CTarnixSpaceSegmentsStorageFlat() { Destroy(); }

DWORD CTarnixSpaceSegmentsStorageFlat::Initialize(std::uint32_t count, std::uint32_t segmentPages, bool memoryOnly) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::Initialize", "%u, %u, %d", count,
                         segmentPages, static_cast<int>(memoryOnly));
    if (m_LockStatus != ERROR_SUCCESS) {
        TN_RETURN(m_LockStatus);
    }
    // Both values are checked before the lock is taken. A zero page size would also make
    // SearchNextNotExistSegmentParams refuse to run.
    if (count == 0 || segmentPages == 0) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    CTarnixCriticalLock guard(&m_Lock);
    if (m_Initialized) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // The deck's capacity is fixed here. Count 1000 gives 3 x (1 + 1) = 6 slots, which is raised
    // to 700 slots, or 358400 segments. Count 200000 gives 3 x 391 = 1173 slots.
    DWORD error = m_Segments.Resize(TN_SEGMENTS_STORAGE_ITEMS_PER_SLOT, TnSegmentsStorageSlots(count));
    if (error == ERROR_SUCCESS) {
        // The guard is already held, so the locked variant is called and Grow is not.
        error = GrowLocked(count);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // These are set only after both steps succeed, so after a failed call GetSegment still reports
    // ERROR_INVALID_STATE.
    m_SegmentPages = segmentPages;
    m_MemoryOnly = memoryOnly;
    m_Initialized = true;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmentsStorageFlat::Grow(std::uint32_t count) {
    if (m_LockStatus != ERROR_SUCCESS) {
        return m_LockStatus;
    }
    CTarnixCriticalLock guard(&m_Lock);
    return GrowLocked(count);
}

DWORD CTarnixSpaceSegmentsStorageFlat::GrowLocked(std::uint32_t count) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::Grow");
    if (count == 0) {
        return ERROR_SUCCESS;
    }
    // The deck takes the highest index to make addressable. Count 0 returned early because count -
    // 1 would wrap to 0xFFFFFFFF.
    const DWORD error = m_Segments.Grow(count - 1);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to grow space segments storage to '%u' segments! Status (%u)\r\n", count, error);
        return error;
    }
    // The count is raised only after the deck has grown, so on this path it never names an index
    // the deck was not grown for.
    RaiseSegmentCount(count);
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentsStorageFlat::FindSegment(std::uint32_t index, CTarnixSpaceSegment** out) {
    *out = nullptr;
    if (index >= m_Segments.Size()) {
        // Never grown that far: nothing was made there, unless it lies
        // beyond what the deck can ever hold.
        const std::uint64_t capacity = std::uint64_t{m_Segments.SlotCount()} * m_Segments.ItemsPerSlot();
        // For example, with 700 slots of 512, index 1000 past Size() gives success with null,
        // while index 400000 gives ERROR_INVALID_INDEX.
        return index < capacity ? ERROR_SUCCESS : ERROR_INVALID_INDEX;
    }
    return m_Segments.Get(index, out);
}

DWORD CTarnixSpaceSegmentsStorageFlat::GetSegment(std::uint32_t index, CTarnixSpaceSegment** out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::GetSegment");
    if (out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (!m_Initialized) {
        return ERROR_INVALID_STATE;
    }
    CTarnixSpaceSegment* segment = nullptr;
    // This is a lock-free fast path. A null slot only means no segment was seen yet, so
    // AllocateSegment decides under the lock and two racing threads still end up with one object.
    DWORD error = m_Segments.Get(index, &segment);
    if (error == ERROR_SUCCESS && segment == nullptr) {
        error = AllocateSegment(index, &segment);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to get segment #'%u'! Status (%u).\r\n", index, error);
        return error;
    }
    *out = segment;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentsStorageFlat::AllocateSegment(std::uint32_t index, CTarnixSpaceSegment** out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::AllocateSegment");
    CTarnixCriticalLock guard(&m_Lock);
    DWORD error = m_Segments.Get(index, out);  // a second look under the lock
    // An error, or a segment another thread made meanwhile, is returned as it is.
    if (error != ERROR_SUCCESS || *out != nullptr) {
        return error;
    }
    CTarnixSpaceSegment* segment = nullptr;
    // Segment 0 is always file-backed, even when the storage is memory-only.
    if (m_MemoryOnly && index != 0) {
        segment = new (std::nothrow) CTarnixSpaceSegmentStub(index);
    } else {
        segment = new (std::nothrow) CTarnixSpaceSegmentFile(index);
    }
    if (segment == nullptr) {
        TN_ERROR("Failed to create new Page segment! Out of memory!\r\n");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The slot is filled before the highest-used mark is raised, so Destroy's downward scan covers
    // it. For example, index 5 with a mark of 3 sets the mark to 6.
    m_Segments.Set(index, segment);
    if (index >= m_Segments.HighestUsed()) {
        m_Segments.SetHighestUsed(index + 1);
    }
    // Making a segment past the count extends the count. For example, index 900 with a count of
    // 800 raises it to 901.
    RaiseSegmentCount(index + 1);
    // SearchNextFreeSegment starts after this index when it is given -1.
    m_LastAllocatedSegment.store(index, std::memory_order_release);
    *out = segment;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentsStorageFlat::SearchNextFreeSegment(CTarnixSpaceSegment** out, std::int32_t start) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::SearchNextFreeSegment");
    if (out == nullptr) {
        TN_ERROR("Parameter #1('pSegment') is NULL.\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (start < -1) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_Initialized) {
        return ERROR_INVALID_STATE;
    }
    CTarnixCriticalLock guard(&m_Lock);
    // A start at or beyond the count wraps at once to segment 1.
    const std::uint32_t from = start == -1 ? LastAllocatedSegment() : static_cast<std::uint32_t>(start);
    const std::uint64_t count = SegmentCount();
    bool wrapped = false;
    // Example with count 10 and start 8: segment 9 is tried, then the search wraps and tries 1
    // through 9, then returns ERROR_INVALID_INDEX. Segment 0 is never tried. A count of 1 or less
    // fails at the first wrap.
    for (std::uint64_t number = std::uint64_t{from} + 1;; ++number) {
        if (number >= count) {
            if (wrapped || count <= 1) {
                return ERROR_INVALID_INDEX;
            }
            wrapped = true;
            number = 1;
        }
        CTarnixSpaceSegment* segment = nullptr;
        // GetSegment creates missing segments, so a search can make segment objects up to the
        // count.
        const DWORD error = GetSegment(static_cast<std::uint32_t>(number), &segment);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (segment->IsEmpty()) {
            *out = segment;
            return ERROR_SUCCESS;
        }
    }
}

DWORD CTarnixSpaceSegmentsStorageFlat::SearchMostFragmentedSegment(std::uint32_t start, std::uint32_t excluded,
                                                                   CTarnixSpaceSegment** out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::SearchMostFragmentedSegment");
    if (out == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    CTarnixCriticalLock guard(&m_Lock);
    const std::uint32_t count = SegmentCount();
    // A start equal to the count is accepted; the loop then runs zero times and ERROR_HANDLE_EOF
    // follows.
    if (start > count) {
        TN_ERROR("Failed to search fragmented segment as the start segment value '%u' is out of range! The last allocated segment is '%u'.\r\n",
                 start, LastAllocatedSegment());
        return ERROR_INVALID_INDEX;
    }
    CTarnixSpaceSegment* best = nullptr;
    for (std::uint32_t number = start; number < count; ++number) {
        CTarnixSpaceSegment* segment = nullptr;
        if (number == excluded) {
            continue;
        }
        if (FindSegment(number, &segment) != ERROR_SUCCESS) {
            // FindSegment fails only past the deck's capacity, and every higher number would fail
            // too, so the scan stops.
            break;
        }
        // A segment that was never made or not yet initialized holds no pages to defragment.
        if (segment == nullptr || !segment->IsInitialized()) {
            continue;
        }
        const std::uint32_t used = segment->UsedPages();
        // Empty and full segments are skipped. The strict less-than keeps the lowest number on a
        // tie.
        if (used != 0 && used < segment->Pages() && (best == nullptr || used < best->UsedPages())) {
            best = segment;
        }
    }
    if (best == nullptr) {
        return ERROR_HANDLE_EOF;
    }
    *out = best;
    return ERROR_SUCCESS;
}

bool CTarnixSpaceSegmentsStorageFlat::TestSegmentIsNull(std::uint32_t index) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::TestSegmentIsNull");
    CTarnixCriticalLock guard(&m_Lock);
    CTarnixSpaceSegment* segment = nullptr;
    const DWORD error = FindSegment(index, &segment);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to get segment #'%u'! Status (%u).\r\n", index, error);
        // A lookup failure is reported as a null segment.
        return true;
    }
    return segment == nullptr || !segment->IsInitialized();
}

DWORD CTarnixSpaceSegmentsStorageFlat::AddMemoryUsage(std::uint64_t* total) {
    if (total == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *total += sizeof(*this) + m_Segments.GetUsedRAM([](CTarnixSpaceSegment* segment) {
        std::uint64_t bytes = 0;
        segment->AddMemoryUsage(&bytes);
        return bytes;
    });
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentsStorageFlat::SetLastAllocatedSegment(std::uint32_t index) {
    // The lock is not taken and the index is not checked against the count.
    m_LastAllocatedSegment.store(index, std::memory_order_release);
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmentsStorageFlat::SearchNextNotExistSegmentParams(std::uint32_t startSegment,
                                                                       const TN_SPACE_STORAGE_PARAMETERS* storage,
                                                                       std::uint32_t* firstPage,
                                                                       std::uint32_t* lastPage) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::SearchNextNotExistSegmentParams");
    // m_SegmentPages is 0 until Initialize succeeds.
    if (storage == nullptr || firstPage == nullptr || lastPage == nullptr || m_SegmentPages == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    constexpr std::uint64_t kPageLimit = std::numeric_limits<std::uint32_t>::max();
    for (std::uint64_t number = startSegment;; ++number) {
        // The arithmetic is done in 64 bits so the range check can see overflow. With 65536 pages
        // per segment, segment 65535 ends exactly at 0xFFFFFFFF and is allowed, while segment
        // 65536 exceeds the limit and the loop ends with ERROR_INVALID_PARAMETER.
        const std::uint64_t first = number * m_SegmentPages;
        const std::uint64_t last = first + m_SegmentPages - 1;
        std::string path;
        bool exists = false;
        DWORD error = last > kPageLimit ? ERROR_INVALID_INDEX
                                        : TnBuildSegmentFileName(*storage, static_cast<std::uint32_t>(number), &path);
        if (error == ERROR_SUCCESS) {
            error = TnSegmentFileExists(path, &exists);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to check '%llu' segment file! Status (%u)\r\n", static_cast<unsigned long long>(number),
                     error);
            return ERROR_INVALID_PARAMETER;
        }
        if (!exists) {
            *firstPage = static_cast<std::uint32_t>(first);
            *lastPage = static_cast<std::uint32_t>(last);
            return ERROR_SUCCESS;
        }
    }
}

DWORD CTarnixSpaceSegmentsStorageFlat::Destroy() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmentsStorageFlat::Destroy");
    if (m_LockStatus != ERROR_SUCCESS) {
        return ERROR_SUCCESS;  // nothing was ever made
    }
    CTarnixCriticalLock guard(&m_Lock);
    // The condition number-- > 0 visits HighestUsed - 1 down to 0 without wrapping the unsigned
    // counter.
    for (std::uint32_t number = m_Segments.HighestUsed(); number-- > 0;) {
        CTarnixSpaceSegment* segment = nullptr;
        if (FindSegment(number, &segment) != ERROR_SUCCESS || segment == nullptr) {
            continue;
        }
        // The slot is cleared before the delete, so the deck never holds a pointer to freed
        // memory.
        m_Segments.Set(number, nullptr);
        const DWORD error = ReleaseSegment(segment);
        if (error != ERROR_SUCCESS) {
            TN_WARNING("Failed to release the space segment #'%u'! Status (%u).\r\n", number, error);
        }
    }
    // Only the highest-used mark is reset. The segment count and m_Initialized keep their values.
    m_Segments.SetHighestUsed(0);
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
