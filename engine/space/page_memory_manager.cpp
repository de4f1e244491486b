/*
 * Implements the segmented page memory manager: one atomic reference counter per page, kept in
 * segments that a flat container makes on demand, plus a free-page iterator that walks that
 * container. Initialize builds the container and iterator once through MakeGeometry. Counter calls
 * find a page's segment by dividing the page by m_SegmentSize, then change the counter there; a
 * counter raised from 0 raises the highest page and, after CompleteInitialization, moves the next
 * page index. SaveState writes a header and one record per segment in use; LoadState reads into a
 * fresh geometry, swaps it in only when every record was read, then recounts and seeks the
 * iterator. A per-page flag byte buffer serves the consistency check until CompleteInitialization
 * drops it.
 */
#include "engine/space/page_memory_manager.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Segment sizes are rounded down to whole multiples of this many MiB.
constexpr std::uint64_t kSegmentStepMiB = 128;

// Rounds up, so a partial last segment still gets one: 40 pages at 8 give (40 + 7) / 8 = 5. The
// sum is taken in 64 bits so a page count near 0xFFFFFFFF cannot wrap. The segment size must not
// be 0; Initialize and LoadState make sure of that.
std::uint32_t SegmentsFor(std::uint32_t pageCount, std::uint32_t segmentSize) noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{pageCount} + segmentSize - 1) / segmentSize);
}

}  // namespace

// Creates the three locks and keeps the status of the first one that failed. Initialize refuses
// with that status, so a manager whose locks failed never becomes initialized.
CTarnixSpacePageMemoryManagerSegmented::CTarnixSpacePageMemoryManagerSegmented() noexcept {
    for (CTarnixCritical* lock : {&m_IteratorLock, &m_StateLock, &m_FlagsLock}) {
        const DWORD error = lock->Create();
        m_LockStatus = m_LockStatus == ERROR_SUCCESS ? error : m_LockStatus;
    }
}

CTarnixSpacePageMemoryManagerSegmented::~CTarnixSpacePageMemoryManagerSegmented() = default;

// Sizes the space from the byte count of 1/256 of its pages, clamps that to 128..512 MiB, and
// rounds it down to a 128 MiB step. With 4096-byte pages and 2^26 pages: 262144 * 4096 is 1 GiB,
// so 512 MiB is taken, giving 131072 pages. With 300 MiB: 300 rounds down to 256, giving 65536
// pages.
DWORD CTarnixSpacePageMemoryManagerSegmented::EvalOptimalSegmentSize(std::uint64_t pageCount, std::uint32_t pageSize,
                                                                     std::uint32_t* out) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::EvalOptimalSegmentSize",
                         "Space size %llu, Page size %u_", static_cast<unsigned long long>(pageCount), pageSize);
    if (out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (pageSize == 0) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t bytes = std::uint64_t{pageSize} * (pageCount >> 8);
    std::uint64_t megabytes = 512;
    if (bytes < 0x8000000) {
        megabytes = 128;
    } else if (bytes < 0x20100000) {
        megabytes = bytes >> 20;
    }
    // The division by kSegmentStepMiB comes first so it truncates to the step. The result is 0
    // only when one page is larger than the chosen segment bytes, for example a page above 128 MiB
    // in a small space.
    const std::uint64_t pages = megabytes / kSegmentStepMiB * kSegmentStepMiB * kMiB / pageSize;
    if (pages == 0) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);  // a page larger than the segment
    }
    *out = static_cast<std::uint32_t>(pages);
    TN_INFO("Size of page manager segment evaluated - '%u' pages.\r\n", *out);
    TN_RETURN(ERROR_SUCCESS);
}

// Used by both Initialize and LoadState, so a load always builds its container for this manager's
// page count and limit, whatever segment size the dump brings. On failure the caller discards the
// half-filled Geometry, since both members are owning pointers.
DWORD CTarnixSpacePageMemoryManagerSegmented::MakeGeometry(std::uint32_t pageCount, std::uint32_t segmentSize,
                                                           std::uint32_t pageLimit, Geometry* out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::Initialize");
    // The nothrow form turns an allocation failure into null instead of an exception.
    out->Container.reset(new (std::nothrow) CTarnixSpacePageMemorySegmentsFlat());
    if (out->Container == nullptr) {
        TN_ERROR("Failed to allocate memory (size: %u). Status (%u).\r\n",
                 static_cast<unsigned>(sizeof(CTarnixSpacePageMemorySegmentsFlat)), ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The iterator is made only over an initialized container, and it gets the page limit in
    // pages.
    const DWORD error = out->Container->Initialize(SegmentsFor(pageCount, segmentSize), segmentSize);
    return error != ERROR_SUCCESS
               ? error
               : CEmptySegmentedPagesIterator::Create(out->Container.get(), pageLimit, &out->Iterator);
}

// Everything is validated and built into a local Geometry first; the members change only on
// success, so a failed call leaves the manager uninitialized and callable again.
DWORD CTarnixSpacePageMemoryManagerSegmented::Initialize(std::uint32_t pageCount, std::uint32_t segmentSize,
                                                         std::uint32_t pageLimit) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::Initialize", "%u, %u", pageCount,
                         segmentSize);
    // Carries the lock-creation failure recorded by the constructor.
    if (m_LockStatus != ERROR_SUCCESS) {
        TN_RETURN_FAIL(m_LockStatus);
    }
    CTarnixCriticalLock guard(&m_StateLock);
    if (m_Initialized) {
        TN_ERROR("Page memory manager is initialized already!\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (segmentSize == 0 || segmentSize > TN_PAGE_MEMORY_MAX_SEGMENT_SIZE) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    Geometry geometry;
    const DWORD error = MakeGeometry(pageCount, segmentSize, pageLimit, &geometry);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // From here on, the counter calls and the iterator work against this container.
    m_pContainer = std::move(geometry.Container);
    m_pIterator = std::move(geometry.Iterator);
    m_SegmentSize = segmentSize;
    m_PageCount = pageCount;
    m_PageLimit = pageLimit;
    if (pageLimit != 0) {
        TN_INFO("Reservations are limited to the pages below %u.\r\n", pageLimit);
    }
    m_Initialized = true;
    TN_RETURN(ERROR_SUCCESS);
}

// The segment index is the page divided by the segment size: page 30 at size 8 is segment 3. *out
// is nulled first so callers see null on any failure; a missing container gives
// ERROR_INVALID_STATE.
DWORD CTarnixSpacePageMemoryManagerSegmented::SegmentOf(std::uint32_t page, bool make,
                                                        CTarnixSpacePageMemorySegment** out) const {
    *out = nullptr;
    if (m_pContainer == nullptr) {
        return ERROR_INVALID_STATE;
    }
    const std::uint32_t index = page / m_SegmentSize;
    return make ? m_pContainer->GetSegment(index, out) : m_pContainer->FindSegment(index, out);
}

// Sums RecountUsedPages over every segment index in use and stores the sum as the container's used
// count. This sum replaces any used count a dump stored. The highest page is written back only
// when `highest` is set: LoadState passes true, and CompleteInitialization passes false and keeps
// the value built up by counter raises.
std::uint32_t CTarnixSpacePageMemoryManagerSegmented::UpdateNumberOfUsedPages(bool highest) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::UpdateNumberOfUsedPages");
    CTarnixCriticalLock guard(&m_IteratorLock);
    // Every segment made counts: live pages may lie past the next page index
    // once the log has wrapped round.
    std::uint32_t used = 0;
    std::uint32_t highestPage = 0;
    for (std::uint32_t index = 0; m_pContainer != nullptr && index < m_pContainer->SegmentsInUse(); ++index) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        if (m_pContainer->FindSegment(index, &segment) == ERROR_SUCCESS && segment != nullptr) {
            used += segment->RecountUsedPages();
            segment->HighestUsedPage(&highestPage);
        }
    }
    if (m_pContainer != nullptr) {
        m_pContainer->SetUsedPages(used);
    }
    if (highest) {
        m_HighestPage.store(highestPage, std::memory_order_relaxed);
    }
    TN_INFO("Number of used pages - %u.\r\n", used);
    return used;
}

// Recounts first, because pointer writes from GetPageReferenceCounterPointer bypassed the counts.
// Then counter raises start moving the next page index. Last, it frees the flag buffer under the
// flags lock; once m_FlagsDropped is set, ReadFlags answers true and SetPageValidity returns
// early.
DWORD CTarnixSpacePageMemoryManagerSegmented::CompleteInitialization() {
    UpdateNumberOfUsedPages(false);
    m_FollowAllocations.store(true, std::memory_order_relaxed);
    CTarnixCriticalLock guard(&m_FlagsLock);
    m_pPageFlags.reset();
    m_FlagsDropped = true;
    return ERROR_SUCCESS;
}

// Makes the segment when missing and returns the counter at the page's offset in it; *out is null
// when the segment cannot be had.
DWORD CTarnixSpacePageMemoryManagerSegmented::GetPageReferenceCounterPointer(std::uint32_t page, TN_PAGE_COUNTER** out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    CTarnixSpacePageMemorySegment* segment = nullptr;
    const DWORD error = SegmentOf(page, true, &segment);
    *out = error == ERROR_SUCCESS ? segment->Counter(page - segment->FirstPage()) : nullptr;
    return error;
}

// The highest page only ever rises. On a failed exchange, compare_exchange_weak reloads `highest`;
// the loop ends when this store succeeds or another thread already stored a page at least as high.
void CTarnixSpacePageMemoryManagerSegmented::RaiseHighestPage(std::uint32_t page) noexcept {
    std::uint32_t highest = m_HighestPage.load(std::memory_order_relaxed);
    while (highest < page && !m_HighestPage.compare_exchange_weak(highest, page, std::memory_order_relaxed)) {
    }
}

// The iterator picks the run under the iterator lock, which also guards recounts and swaps of the
// iterator. The next page index becomes the last page handed out: first 31 with count 1 gives 31.
DWORD CTarnixSpacePageMemoryManagerSegmented::ReserveNewPages(std::uint32_t* firstPage, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::ReserveNewPages",
                           "number of pages (%u)", count);
    if (m_pIterator == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    CTarnixCriticalLock guard(&m_IteratorLock);
    const DWORD error = m_pIterator->Reserve(firstPage, count);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    const std::uint32_t last = *firstPage + count - 1;
    m_NextPageIndex.store(last, std::memory_order_relaxed);
    RaiseHighestPage(last);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Reads the container's used count, which is kept by segment changes and replaced at each recount.
DWORD CTarnixSpacePageMemoryManagerSegmented::GetNumberOfUsedPages(std::uint32_t* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = m_pContainer == nullptr ? 0 : m_pContainer->UsedPages();
    return ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemoryManagerSegmented::GetNumberOfAllocatedPages(std::uint32_t* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = m_HighestPage.load(std::memory_order_relaxed);
    return ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemoryManagerSegmented::GetNextPageIndex(std::uint32_t* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *out = m_NextPageIndex.load(std::memory_order_relaxed);
    return ERROR_SUCCESS;
}

// Makes the segment of the page when missing. A new value equal to `count` means the counter was 0
// before: raising page 9 by 5 returns 5. Only such a page raises the highest page and, once
// allocations are followed, becomes the next page index.
DWORD CTarnixSpacePageMemoryManagerSegmented::IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count,
                                                                            std::uint32_t* newValue) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::IncrementPageReferenceCounter",
                           "%u, %u", page, count);
    if (newValue == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    CTarnixSpacePageMemorySegment* segment = nullptr;
    DWORD error = SegmentOf(page, true, &segment);
    if (error == ERROR_SUCCESS) {
        error = segment->IncrementPageReferenceCounter(page - segment->FirstPage(), count, newValue);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (*newValue == count) {  // raised from 0: a newly used page (counted by its segment)
        RaiseHighestPage(page);
        if (m_FollowAllocations.load(std::memory_order_relaxed)) {
            m_NextPageIndex.store(page, std::memory_order_relaxed);
        }
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// *newValue keeps 0xFFFFFFFF on every failure. The segment is looked up without being made, so a
// decrement never adds a segment to the dump.
DWORD CTarnixSpacePageMemoryManagerSegmented::DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count,
                                                                            std::uint32_t* newValue) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::DecrementPageReferenceCounter",
                           "%u, %u", page, count);
    if (newValue == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    *newValue = 0xFFFFFFFF;
    CTarnixSpacePageMemorySegment* segment = nullptr;
    DWORD error = SegmentOf(page, false, &segment);
    if (error == ERROR_SUCCESS && segment == nullptr) {
        TN_ERROR("Page '%u' has no references to take!\r\n", page);
        error = ERROR_INVALID_PARAMETER;  // never made: its counter is 0
    }
    if (error == ERROR_SUCCESS) {
        error = segment->DecrementPageReferenceCounter(page - segment->FirstPage(), count, newValue);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Reads without making the segment, so a read neither allocates nor grows the next dump; a page of
// a segment never made reads 0.
DWORD CTarnixSpacePageMemoryManagerSegmented::GetPageReferenceCounter(std::uint32_t page, std::uint32_t* out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::GetPageReferenceCounter", "%u", page);
    if (out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    *out = 0xFFFFFFFF;
    CTarnixSpacePageMemorySegment* segment = nullptr;
    const DWORD error = SegmentOf(page, false, &segment);
    if (error == ERROR_SUCCESS) {
        *out = segment == nullptr ? 0 : segment->Counter(page - segment->FirstPage())->load(std::memory_order_relaxed);
    }
    TN_RETURN_OK(error);
}

// Any failure, such as a page past the capacity, counts as not referenced.
bool CTarnixSpacePageMemoryManagerSegmented::IsPageReferenced(std::uint32_t page) {
    std::uint32_t value = 0;
    return GetPageReferenceCounter(page, &value) == ERROR_SUCCESS && value != 0;
}

// The next page index moves before the segment check, so it changes even when the seek fails. The
// page's segment is made when missing, and the iterator is placed by segment index and offset
// within it.
DWORD CTarnixSpacePageMemoryManagerSegmented::SeekIteratorToPage(std::uint32_t page) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::SeekIteratorToPage", "%u", page);
    CTarnixSpacePageMemorySegment* segment = nullptr;
    DWORD error = SegmentOf(page, true, &segment);
    m_NextPageIndex.store(page, std::memory_order_relaxed);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("The page %u has no segment (status %u): only the next page index moves.\r\n", page, error);
        TN_RETURN_QUIET(error);
    }
    CTarnixCriticalLock guard(&m_IteratorLock);
    error = m_pIterator->SeekTo(segment->Index(), page - segment->FirstPage());
    TN_RETURN(error);
}

// Adds to *bytes rather than setting it, so a caller can total several objects.
DWORD CTarnixSpacePageMemoryManagerSegmented::GetUsedRAM(std::uint64_t* bytes) {
    if (bytes == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *bytes += sizeof(*this);
    if (m_pContainer != nullptr) {
        m_pContainer->GetUsedRAM(bytes);
        *bytes += sizeof(*m_pIterator);
    }
    return ERROR_SUCCESS;
}

// Visits each touched segment once: `page` jumps to the next segment start. With size 8, first 6
// and count 12 it visits 6, 8 and 16. The 64-bit last page keeps firstPage + count from wrapping.
// Missing segments are made, and an error stops the walk with earlier segments already changed.
DWORD CTarnixSpacePageMemoryManagerSegmented::ChangeLocks(const char* name, std::uint32_t firstPage,
                                                          std::uint32_t count, bool lock) {
    TN_TRACE_NAME(name);
    if (count == 0) {
        return ERROR_SUCCESS;
    }
    const std::uint64_t lastPage = std::uint64_t{firstPage} + count - 1;
    for (std::uint64_t page = firstPage; page <= lastPage; page += m_SegmentSize - page % m_SegmentSize) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        const DWORD error = SegmentOf(static_cast<std::uint32_t>(page), true, &segment);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to get the page memory segment for page %u! Status (%u)\r\n", static_cast<unsigned>(page),
                     error);
            return error;
        }
        lock ? segment->Lock() : segment->UnLock();
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpacePageMemoryManagerSegmented::LockPages(std::uint32_t firstPage, std::uint32_t count) {
    return ChangeLocks("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::LockPages", firstPage, count, true);
}

DWORD CTarnixSpacePageMemoryManagerSegmented::UnLockPages(std::uint32_t firstPage, std::uint32_t count) {
    return ChangeLocks("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::UnLockPages", firstPage, count, false);
}

// Reads under the flags lock because the buffer may be made or freed meanwhile. Before the first
// flag is set, and for pages at or past TN_PAGE_FLAGS_PAGES, the byte reads 0.
bool CTarnixSpacePageMemoryManagerSegmented::ReadFlags(std::uint32_t page, std::uint8_t* flags) {
    CTarnixCriticalLock guard(&m_FlagsLock);
    *flags = m_pPageFlags != nullptr && page < TN_PAGE_FLAGS_PAGES ? m_pPageFlags.get()[page] : 0;
    return m_FlagsDropped;
}

bool CTarnixSpacePageMemoryManagerSegmented::IsPageChecked(std::uint32_t page) {
    std::uint8_t flags = 0;
    // After the flags were dropped, every page counts as checked whatever the byte holds.
    return ReadFlags(page, &flags) || (flags & TN_PAGE_FLAG_CHECKED) != 0;
}

bool CTarnixSpacePageMemoryManagerSegmented::IsPageValid(std::uint32_t page) {
    std::uint8_t flags = 0;
    return ReadFlags(page, &flags) || (flags & TN_PAGE_FLAG_VALID) != 0;
}

// Allocates the flag buffer on the first call. A valid page gets both bits; otherwise only the
// checked bit, which clears an earlier valid bit. Calls after the drop, or past the range, change
// nothing.
void CTarnixSpacePageMemoryManagerSegmented::SetPageValidity(std::uint32_t page, bool valid) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::SetPageValidity");
    CTarnixCriticalLock guard(&m_FlagsLock);
    if (m_FlagsDropped) {
        return;
    }
    if (page >= TN_PAGE_FLAGS_PAGES) {
        TN_ERROR("Failed to set page descriptor. Out of range!\r\n");
        return;
    }
    if (m_pPageFlags == nullptr) {
        void* flags = nullptr;
        const DWORD error = TnMemoryAllocate(&flags, TN_PAGE_FLAGS_PAGES, 0);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to allocate the page descriptors! Status (%u).\r\n", error);
            return;
        }
        m_pPageFlags.reset(static_cast<std::uint8_t*>(flags));
    }
    m_pPageFlags.get()[page] = valid ? TN_PAGE_FLAG_CHECKED | TN_PAGE_FLAG_VALID : TN_PAGE_FLAG_CHECKED;
}

// Header plus one record per segment in use, each a record head and 4 bytes per page: with 4
// segments of 8 pages, 25 + 4 * (16 + 32) = 217. It counts the same segments SaveState writes, so
// the two sizes agree.
DWORD CTarnixSpacePageMemoryManagerSegmented::EvalStateSize(std::uint64_t* size) {
    if (size == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    CTarnixCriticalLock guard(&m_StateLock);
    const std::uint32_t segments = m_pContainer == nullptr ? 0 : m_pContainer->SegmentsInUse();
    *size = TN_PAGE_MEMORY_STATE_HEADER_SIZE +
            std::uint64_t{segments} * (TN_PAGE_MEMORY_RECORD_HEAD_SIZE + std::uint64_t{m_SegmentSize} * 4);
    return ERROR_SUCCESS;
}

// Writes the header, then records for segment indices 0 up to the count in use, in order, since
// LoadState reads them back by position. Any write failure stops the save with its status.
DWORD CTarnixSpacePageMemoryManagerSegmented::SaveState(CVantStream* stream) {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::SaveState");
    if (stream == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    CTarnixCriticalLock guard(&m_StateLock);
    if (m_pContainer == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    TN_PAGE_MEMORY_STATE_HEADER header;
    header.SegmentSize = m_SegmentSize;
    header.SegmentCount = m_pContainer->SegmentsInUse();
    std::uint8_t headerBytes[TN_PAGE_MEMORY_STATE_HEADER_SIZE];
    TnEncodePageMemoryStateHeader(header, headerBytes);
    DWORD error = stream->Write(headerBytes, sizeof(headerBytes));
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to write the Page manager state header! Status (%u).\r\n", error);
        TN_RETURN_FAIL(error);
    }
    for (std::uint32_t index = 0; index < header.SegmentCount; ++index) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        error = m_pContainer->FindSegment(index, &segment);
        if (error == ERROR_SUCCESS) {
            // A segment never made is written as the empty segment it is.
            const TN_PAGE_MEMORY_RECORD_HEAD empty{index, m_SegmentSize, 0, index * m_SegmentSize};
            error = segment != nullptr ? segment->SaveState(stream) : TnWritePageMemoryRecord(stream, empty, nullptr);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to save state of segment '%u'! Status (%u).\r\n", index, error);
            TN_RETURN_FAIL(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Each record goes into a segment made in the fresh container, never the live one. The first
// failing record stops the read and its status is returned.
DWORD CTarnixSpacePageMemoryManagerSegmented::ReadSegments(CVantStream* stream, std::uint32_t segmentCount,
                                                           const Geometry& geometry) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::LoadState");
    for (std::uint32_t index = 0; index < segmentCount; ++index) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        DWORD error = geometry.Container->GetSegment(index, &segment);
        if (error == ERROR_SUCCESS) {
            error = segment->RestoreState(stream);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to restore state of segment '%u'! Status (%u).\r\n", index, error);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Works in this order: read and check the header, build a fresh geometry, read every record, and
// only then swap it in. Any failure before the swap leaves the counters, the segment size and the
// iterator as they were.
DWORD CTarnixSpacePageMemoryManagerSegmented::LoadState(CVantStream* stream, std::uint32_t nextPage) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpacePageMemoryManagerSegmented::LoadState", "0x%p, %u",
                         static_cast<void*>(stream), nextPage);
    if (stream == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    CTarnixCriticalLock guard(&m_StateLock);
    if (!m_Initialized) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    std::uint8_t headerBytes[TN_PAGE_MEMORY_STATE_HEADER_SIZE];
    DWORD error = stream->Read(headerBytes, sizeof(headerBytes));
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to read the Page manager state header! Status (%u).\r\n", error);
        TN_RETURN_FAIL(error);
    }
    TN_PAGE_MEMORY_STATE_HEADER header;
    error = TnDecodePageMemoryStateHeader(headerBytes, &header);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("The page manager state header is invalid! Status (%u)\r\n", error);
        TN_RETURN_FAIL(error);
    }
    // A dump with segment size 0 keeps the manager's own size.
    const std::uint32_t segmentSize = header.SegmentSize != 0 ? header.SegmentSize : m_SegmentSize;
    // Sizes from the dump index arrays: refuse what this manager could not
    // have written.
    if (segmentSize > TN_PAGE_MEMORY_MAX_SEGMENT_SIZE ||
        header.SegmentCount >
            CTarnixSpacePageMemorySegmentsFlat::CapacityFor(SegmentsFor(m_PageCount, segmentSize), segmentSize)) {
        TN_ERROR("The page manager state does not fit: %u segments of %u pages for %u pages!\r\n", header.SegmentCount,
                 segmentSize, m_PageCount);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    Geometry geometry;
    error = MakeGeometry(m_PageCount, segmentSize, m_PageLimit, &geometry);
    if (error == ERROR_SUCCESS) {
        error = ReadSegments(stream, header.SegmentCount, geometry);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    {
        // The container, the iterator and the segment size change together under the iterator
        // lock, so a reservation or recount never sees a mix of old and new; SegmentOf divides by
        // the new size from here on.
        CTarnixCriticalLock iteratorGuard(&m_IteratorLock);
        std::swap(m_pContainer, geometry.Container);
        std::swap(m_pIterator, geometry.Iterator);
        m_SegmentSize = segmentSize;
    }
    geometry.Iterator.reset();  // walks the old container: goes first
    geometry.Container.reset();
    // Restored counters never passed through IncrementPageReferenceCounter, so the used counts and
    // the highest page come only from this recount.
    UpdateNumberOfUsedPages(true);
    // The loaded counters stay even when the seek fails; its status becomes the result.
    TN_RETURN(SeekIteratorToPage(nextPage));
}

}  // namespace CTarnixCoreOld
