/*
 * Keeps one segment's page reference counters plus a count of pages whose counter is not 0,
 * mirrored into an optional container total. Initialize must run first: it allocates the zeroed
 * counters and fixes the first page, and every other method reads that array. Search, reserve,
 * increment and decrement change counters by compare-exchange and call CountUsed only when a
 * counter moves off or back to 0, so the used count follows the counters without a lock. SaveState
 * and RestoreState move a record head and the counters through a stream with the page-memory-state
 * codec, and RestoreState recounts used pages from what it read.
 */
#include "engine/space/page_memory_segment.h"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/platform/page_address.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Ceiling for a reference counter: Increment refuses any count that would carry a counter past it,
// so a counter never wraps back to 0.
constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();

}  // namespace

DWORD CTarnixSpacePageMemorySegment::Initialize(std::uint32_t index, std::uint32_t pageCount,
                                               std::atomic<std::uint32_t>* usedTotal) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegment::Initialize", "%u, %u", index, pageCount);
    // A second call would replace the counter array, into which SearchEmptyPage hands out
    // pointers, so it is refused.
    if (m_pCounters != nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Every page needs a u32 index below the one that marks the open page.
    if (pageCount == 0 || std::uint64_t{index} * pageCount + pageCount > TnPageIndexCurrent) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    // The () value-initializes every counter to 0, so every page starts free. With nothrow, a
    // failed allocation reaches the null check below instead of throwing.
    m_pCounters.reset(new (std::nothrow) TN_PAGE_COUNTER[pageCount]());
    if (m_pCounters == nullptr) {
        TN_ERROR("Failed to allocate memory (size: %u). Status (%u).\r\n", pageCount * 4, ERROR_NOT_ENOUGH_MEMORY);
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Members are set only after the allocation succeeded, so a failed call leaves m_PageCount at
    // 0 and the counter array null.
    m_Index = index;
    m_PageCount = pageCount;
    // This cannot overflow because the check above bounded (index + 1) x pageCount. For example,
    // index 3 with 1024 pages gives first page 3072.
    m_FirstPage = index * pageCount;
    m_pUsedTotal = usedTotal;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

void CTarnixSpacePageMemorySegment::CountUsed(bool left) noexcept {
    // Adding ~0u modulo 2^32 subtracts 1, so one fetch_add serves both directions, on the segment
    // and on the container total.
    const std::uint32_t delta = left ? 1 : ~0u;  // +1 or -1 modulo 2^32
    m_UsedPages.fetch_add(delta, std::memory_order_relaxed);
    if (m_pUsedTotal != nullptr) {
        m_pUsedTotal->fetch_add(delta, std::memory_order_relaxed);
    }
}

bool CTarnixSpacePageMemorySegment::TryReservePage(std::uint32_t offset) noexcept {
    TN_PAGE_COUNTER* counter = Counter(offset);
    std::uint32_t expected = 0;
    // Only a 0 -> 1 exchange succeeds, so of two threads racing for one free page only one wins
    // and moves the used count. An offset outside the segment also answers false.
    if (counter == nullptr || !counter->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        return false;
    }
    CountUsed(true);
    return true;
}

DWORD CTarnixSpacePageMemorySegment::SearchEmptyPage(std::uint32_t* offset, std::uint32_t end, TN_PAGE_COUNTER** counter,
                                                     bool reserve) {
    const std::uint32_t start = *offset;
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegment::SearchEmptyPage", "Start search from page (%u)",
                           start);
    *counter = nullptr;
    // An uninitialized segment has 0 pages and a null counter array, and this check keeps the scan
    // from reading it.
    if (m_PageCount == 0) {
        TN_ERROR("Invalid segment sate! Size is '0'.\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Clamping lets a caller pass any end. For example, end 5000 in a 4096-page segment scans
    // offsets below 4096.
    end = std::min(end, m_PageCount);
    if (IsFull() || start >= end) {
        TN_RETURN_FAIL(ERROR_DISK_FULL);
    }
    for (std::uint32_t at = start; at < end; ++at) {
        // This relaxed read only filters; with reserve, the compare-exchange in TryReservePage
        // decides.
        if (m_pCounters[at].load(std::memory_order_relaxed) != 0) {
            continue;
        }
        // Without reserve, the page is only reported free and may be taken by another thread
        // before the caller acts on it.
        if (!reserve) {
            TN_INFO("New page #'%u' has been found! Segment - '%u', offset - '%u'!\r\n", m_FirstPage + at, m_Index, at);
        } else if (TryReservePage(at)) {
            TN_INFO("New page #'%u' has been successfully allocated! Segment - '%u', offset - '%u'.\r\n", m_FirstPage + at,
                    m_Index, at);
        } else {
            // Another thread took this page between the read and the exchange, so the scan goes on
            // at the next offset.
            TN_WARNING("Page #'%u' allocation conflict ( page is already allocated )! Segment - '%u', offset - '%u'\r\n",
                       m_FirstPage + at, m_Index, at);
            continue;
        }
        *offset = at;
        *counter = &m_pCounters[at];
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    TN_WARNING("Segment '%u' has no free pages starts page '%u'!\r\n", m_Index, start);
    // Nothing free from start to end is reported as ERROR_HANDLE_EOF, which a caller can tell
    // apart from ERROR_DISK_FULL (full segment or start not below end).
    TN_RETURN_QUIET(ERROR_HANDLE_EOF);
}

DWORD CTarnixSpacePageMemorySegment::IncrementPageReferenceCounter(std::uint32_t offset, std::uint32_t count,
                                                                   std::uint32_t* newValue) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegment::IncrementPageReferenceCounter", "%u, %u", offset,
                           count);
    TN_PAGE_COUNTER* counter = Counter(offset);
    if (counter == nullptr) {
        TN_ERROR("The Page offset '%u' is out of range in segment #'%u'!\r\n", offset, m_Index);
        TN_RETURN_FAIL(ERROR_INVALID_INDEX);
    }
    std::uint32_t value = counter->load(std::memory_order_relaxed);
    // On each retry, compare_exchange_weak reloads value, and the range check runs again on it, so
    // a concurrent change cannot push the counter past kMaxCounter. For example, value 0xFFFFFFFE
    // with count 2 is refused.
    do {
        if (count == 0 || count > kMaxCounter - value) {
            TN_ERROR("The counter of page '%u' holds %u and cannot take %u more!\r\n", m_FirstPage + offset, value, count);
            TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
        }
    } while (!counter->compare_exchange_weak(value, value + count, std::memory_order_acq_rel, std::memory_order_relaxed));
    // value is the counter just before the winning exchange, so only the caller that moved it off
    // 0 raises the used count. For example, 0 + 3 gives newValue 3 and raises the count by 1,
    // while 2 + 3 leaves it alone.
    if (value == 0) {
        CountUsed(true);
    }
    *newValue = value + count;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpacePageMemorySegment::DecrementPageReferenceCounter(std::uint32_t offset, std::uint32_t count,
                                                                   std::uint32_t* newValue) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegment::DecrementPageReferenceCounter", "%u, %u",
                           offset, count);
    TN_PAGE_COUNTER* counter = Counter(offset);
    if (counter == nullptr) {
        TN_ERROR("The Page offset '%u' is out of range in segment #'%u'!\r\n", offset, m_Index);
        TN_ERROR("Failed to release page '%u'! Status (%u)\r\n", m_FirstPage + offset, ERROR_INVALID_INDEX);
        TN_RETURN_FAIL(ERROR_INVALID_INDEX);
    }
    std::uint32_t value = counter->load(std::memory_order_relaxed);
    do {
        // Taking more than the counter holds is refused on the current value. For example, value 2
        // with count 3 fails and leaves 2.
        if (count == 0 || count > value) {
            TN_ERROR("The counter of page '%u' holds %u, fewer than the %u to take!\r\n", m_FirstPage + offset, value,
                     count);
            TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
        }
    } while (!counter->compare_exchange_weak(value, value - count, std::memory_order_acq_rel, std::memory_order_relaxed));
    // value == count means this exchange brought the counter to exactly 0, as in 3 - 3, so the
    // page is free again and used drops by one.
    if (value == count) {
        CountUsed(false);
    }
    *newValue = value - count;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpacePageMemorySegment::SaveState(CVantStream* stream) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixSpacePageMemorySegment::SaveState");
    if (stream == nullptr) {
        TN_ERROR("Invalid #1 parameter value passed! Pointer to stream is NULL.\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    TN_PAGE_MEMORY_RECORD_HEAD head;
    head.Index = m_Index;
    head.Pages = m_PageCount;
    // The used count is read while counters may still change, so it can differ from the counters
    // written next; RestoreState recounts and only warns on a mismatch.
    head.UsedPages = UsedPages();
    head.FirstPage = m_FirstPage;
    TN_RETURN(TnWritePageMemoryRecord(stream, head, m_pCounters.get()));
}

DWORD CTarnixSpacePageMemorySegment::RestoreState(CVantStream* stream) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpacePageMemorySegment::RestoreState", "segment '%u'", m_Index);
    if (stream == nullptr) {
        TN_ERROR("Invalid #1 parameter value passed! Pointer to stream is NULL.\r\n");
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    std::uint8_t headBytes[TN_PAGE_MEMORY_RECORD_HEAD_SIZE];
    // The head is read and checked before any counter is touched, so a record for another segment
    // leaves this one as it was.
    DWORD error = stream->Read(headBytes, sizeof(headBytes));
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    const TN_PAGE_MEMORY_RECORD_HEAD head = TnDecodePageMemoryRecordHead(headBytes);
    // Counters are read into this segment's array: only a record of this
    // very segment fits it.
    if (head.Index != m_Index || head.Pages != m_PageCount || head.FirstPage != m_FirstPage ||
        head.UsedPages > head.Pages) {
        TN_ERROR("The stored record (segment '%u', %u pages, first page %u, %u used) does not fit segment '%u' of %u pages!\r\n",
                 head.Index, head.Pages, head.FirstPage, head.UsedPages, m_Index, m_PageCount);
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    error = TnReadPageMemoryCounters(stream, m_pCounters.get(), m_PageCount);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // The recount replaces m_UsedPages; the container total is not adjusted here.
    const std::uint32_t used = RecountUsedPages();
    if (used != head.UsedPages) {
        TN_WARNING("Segment '%u' stored %u used pages but its counters hold %u; the counters are kept.\r\n", m_Index,
                   head.UsedPages, used);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// Overwrites m_UsedPages with a fresh count. For example, counters {0, 5, 1, 0} give 2.
std::uint32_t CTarnixSpacePageMemorySegment::RecountUsedPages() noexcept {
    std::uint32_t used = 0;
    for (std::uint32_t at = 0; at < m_PageCount; ++at) {
        used += m_pCounters[at].load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    m_UsedPages.store(used, std::memory_order_relaxed);
    return used;
}

bool CTarnixSpacePageMemorySegment::HighestUsedPage(std::uint32_t* page) const noexcept {
    // The scan goes from the top down, so the first non-zero counter is the highest; indexing at -
    // 1 keeps the unsigned loop from wrapping. For example, counters {3, 0, 2, 0} at first page
    // 4096 give 4098.
    for (std::uint32_t at = m_PageCount; at > 0; --at) {
        if (m_pCounters[at - 1].load(std::memory_order_relaxed) != 0) {
            *page = m_FirstPage + at - 1;
            return true;
        }
    }
    return false;
}

std::uint32_t CTarnixSpacePageMemorySegment::Lock() noexcept {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemorySegment::Lock");
    // fetch_add returns the old value, so adding 1 gives the new count.
    const std::uint32_t value = m_LockCount.fetch_add(1, std::memory_order_relaxed) + 1;
    TN_INFO("Segment %u has been locked! Current lock value is  %u\r\n", m_Index, value);
    return value;
}

std::uint32_t CTarnixSpacePageMemorySegment::UnLock() noexcept {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpacePageMemorySegment::UnLock");
    std::uint32_t value = m_LockCount.load(std::memory_order_relaxed);
    // The CAS loop checks the current value, so UnLock on a count of 0 logs and returns 0 instead
    // of wrapping to 0xFFFFFFFF.
    do {
        if (value == 0) {
            TN_ERROR("Segment %u is not locked!\r\n", m_Index);
            return 0;
        }
    } while (!m_LockCount.compare_exchange_weak(value, value - 1, std::memory_order_relaxed));
    TN_INFO("Segment %u has been unLocked! Current lock value is  %u\r\n", m_Index, value - 1);
    return value - 1;
}

}  // namespace CTarnixCoreOld
