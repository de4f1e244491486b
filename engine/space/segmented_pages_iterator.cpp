/*
 * Implements the free-page search declared in the header. Reserve sends a single page to
 * ReserveEmptyPage, which asks each segment in turn for a free page. A longer run goes to
 * ReserveEmptyRange, which alternates FindFreeRun, a read-only scan of the counters, with TakeRun,
 * which takes each page by TryReservePage and hands them all back through GiveBack on a conflict.
 * Start, SearchEnd and RestartSegment shape every pass: where it begins, where each segment ends
 * under the page limit, and where it starts over. m_pCurrent and m_Offset carry the end of the
 * last successful reservation into the next call.
 */
#include "engine/space/segmented_pages_iterator.h"

#include <algorithm>
#include <new>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

void CSegmentedPagesIterator::Reset() noexcept {
    m_pCurrent = nullptr;
    m_Offset = 0;
}

CSegmentedPagesIterator::Position CSegmentedPagesIterator::Start() const noexcept {
    // A null current segment, after Reset, means segment 0, offset 0; otherwise the search resumes
    // at the remembered offset.
    return m_pCurrent == nullptr ? Position{0, 0} : Position{m_pCurrent->Index(), m_Offset};
}

std::uint32_t CSegmentedPagesIterator::SearchEnd(std::uint32_t segmentIndex) const noexcept {
    const std::uint64_t pages = m_pContainer->PagesPerSegment();
    // The product is taken in 64 bits, so it cannot wrap. Example: with 128 pages per segment and
    // limit 300, segment 2 starts at 256 and gets min(128, 44) = 44 offsets. Segment 3 starts at
    // 384, past the limit, and gets 0, which callers treat as the end of a pass.
    const std::uint64_t first = std::uint64_t{segmentIndex} * pages;
    return first >= m_PageLimit ? 0 : static_cast<std::uint32_t>(std::min(pages, m_PageLimit - first));
}

std::uint32_t CSegmentedPagesIterator::RestartSegment() const noexcept {
    // The all-ones limit is the no-limit value that Create keeps for a pageLimit of 0; only then
    // does a pass start over at segment 1.
    return m_PageLimit == ~std::uint64_t{0} ? 1 : 0;
}

DWORD CSegmentedPagesIterator::SeekTo(std::uint32_t segmentIndex, std::uint32_t offset) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CSegmentedPagesIterator::SeekTo", "%u, %u", segmentIndex, offset);
    CTarnixSpacePageMemorySegment* segment = m_pCurrent;
    // The container is asked only when the target differs from the current segment; on failure the
    // position is left as it was.
    if (segment == nullptr || segment->Index() != segmentIndex) {
        const DWORD error = m_pContainer->GetSegment(segmentIndex, &segment);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
    }
    // The offset moves within the current segment too: after a reopen the
    // log names the page to write next, and the search must start there.
    m_pCurrent = segment;
    m_Offset = offset;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CEmptySegmentedPagesIterator::Create(CTarnixSpacePageMemorySegments* container, std::uint32_t pageLimit,
                                           std::unique_ptr<CEmptySegmentedPagesIterator>* out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CEmptySegmentedPagesIterator::Create", "0x%p, 0x%p, %u",
                           static_cast<void*>(out), static_cast<void*>(container), 0u);
    if (container == nullptr || out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    CTarnixSpacePageMemorySegment* first = nullptr;
    const DWORD error = container->GetSegment(0, &first);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Segment 0 is fetched before the allocation, so a container failure leaves *out untouched; a
    // failed allocation leaves it null.
    out->reset(new (std::nothrow) CEmptySegmentedPagesIterator(container));
    if (*out == nullptr) {
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    (*out)->m_pCurrent = first;
    // A pageLimit of 0 keeps the all-ones default, so SearchEnd never cuts a segment short and
    // RestartSegment returns 1.
    if (pageLimit != 0) {
        (*out)->m_PageLimit = pageLimit;
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CEmptySegmentedPagesIterator::Reserve(std::uint32_t* firstPage, std::uint32_t count) {
    if (firstPage == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (count == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return count == 1 ? ReserveEmptyPage(firstPage) : ReserveEmptyRange(firstPage, count);
}

DWORD CEmptySegmentedPagesIterator::ReserveEmptyPage(std::uint32_t* firstPage) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CEmptySegmentedPagesIterator::ReserveEmptyPage");
    *firstPage = 0;
    Position at = Start();
    // Only the error branch spends a pass. Segments that are full or yield no page just move on,
    // so the loop ends once the search has run into an end or an unusable segment twice.
    for (std::uint8_t passes = m_Passes; passes > 0;) {
        // The page limit ends a pass the way the end of the capacity does.
        const std::uint32_t end = SearchEnd(at.Segment);
        CTarnixSpacePageMemorySegment* segment = nullptr;
        // A segment past the limit is reported as ERROR_INVALID_INDEX without asking the
        // container, so the limit and the capacity end a pass the same way.
        DWORD error = end == 0 ? ERROR_INVALID_INDEX : m_pContainer->GetSegment(at.Segment, &segment);
        if (error != ERROR_SUCCESS) {
            if (error == ERROR_NOT_ENOUGH_MEMORY) {
                TN_ERROR("There is no free memory! The segment #'%u' cannot be used. Start searching the existing empty segment from the beginning.\r\n",
                         at.Segment);
            } else if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_INDEX) {
                TN_ERROR("The last possible segment reached! Start searching the empty segment from the beginning.\r\n");
            } else {
                TN_ERROR("Unexpected error ('%u')! The segment #'%u' cannot be used. Start searching the existing empty segment from the beginning.\r\n",
                         error, at.Segment);
            }
            // Every error, not only the end of the capacity, forgets the position and restarts at
            // RestartSegment.
            Reset();
            --passes;
            at = {RestartSegment(), 0};
            continue;
        }
        // An offset at or past `end` skips the segment without a search.
        if (!segment->IsFull() && at.Offset < end) {
            TN_PAGE_COUNTER* counter = nullptr;
            std::uint32_t offset = at.Offset;
            error = segment->SearchEmptyPage(&offset, end, &counter, true);
            if (error == ERROR_SUCCESS) {
                // Remembering this segment and offset makes the next call resume here rather than
                // at segment 0.
                m_pCurrent = segment;
                m_Offset = offset;
                *firstPage = segment->FirstPage() + offset;
                TN_RETURN_QUIET(ERROR_SUCCESS);
            }
            TN_WARNING("Failed to reserve the new empty page in segment '%u. Status (%u)'.\r\n", at.Segment, error);
        }
        at = {at.Segment + 1, 0};
    }
    TN_RETURN_FAIL(ERROR_DISK_FULL);
}

DWORD CEmptySegmentedPagesIterator::ReserveEmptyRange(std::uint32_t* firstPage, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CEmptySegmentedPagesIterator::ReserveEmptyRange", "Number of pages (%u)",
                           count);
    const std::uint32_t pagesPerSegment = m_pContainer->PagesPerSegment();
    Position at = Start();
    // One pass budget serves the whole call, so conflicts that send the scan on do not renew it.
    std::uint8_t passes = m_Passes;
    for (;;) {
        std::uint32_t runStart = 0;
        DWORD error = FindFreeRun(&at, count, &passes, &runStart);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        bool conflict = false;
        std::uint32_t conflictPage = 0;
        error = TakeRun(runStart, count, &conflict, &conflictPage);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        if (!conflict) {
            *firstPage = runStart;
            TN_RETURN_QUIET(ERROR_SUCCESS);
        }
        // A reference raised a counter of the run from 0 while it was being
        // taken: the pages are no longer consecutive free pages; look on.
        TN_WARNING("Page #'%u' was taken while reserving the range [%u - %u]; searching on.\r\n", conflictPage, runStart,
                   runStart + count - 1);
        // The scan resumes one page past the conflict. Example: with 128 pages per segment,
        // conflict page 300 gives segment 2, offset 45. An offset of 128 makes that segment add
        // nothing, and the scan moves to the next one.
        at = {conflictPage / pagesPerSegment, conflictPage % pagesPerSegment + 1};
    }
}

DWORD CEmptySegmentedPagesIterator::FindFreeRun(Position* at, std::uint32_t count, std::uint8_t* passes,
                                                std::uint32_t* runStart) {
    TN_TRACE_NAME("CTarnixCoreOld::CEmptySegmentedPagesIterator::ReserveEmptyRange");
    const std::uint32_t pagesPerSegment = m_pContainer->PagesPerSegment();
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    // Adds the free page `page` to the run, or starts a new run at it.
    const auto addFree = [&](std::uint32_t page, std::uint32_t pages) {
        // A page that does not directly follow the run starts a new one, so busy pages between
        // free ones break a run without an explicit reset. Each addition is capped at `count`:
        // with count 5, a never-made segment scanned from offset 120 of 128 adds min(8, 5) = 5.
        if (length == 0 || page != start + length) {
            start = page;
            length = 0;
        }
        length += std::min(pages, count - length);
    };
    for (;;) {
        const std::uint32_t end = SearchEnd(at->Segment);
        CTarnixSpacePageMemorySegment* segment = nullptr;
        // FindSegment, not GetSegment, so scanning makes no segments; a segment never made comes
        // back null.
        const DWORD error = end == 0 ? ERROR_INVALID_INDEX : m_pContainer->FindSegment(at->Segment, &segment);
        if (error == ERROR_INVALID_INDEX || error == ERROR_NOT_ENOUGH_MEMORY) {
            if (error == ERROR_INVALID_INDEX) {
                TN_WARNING("Invalid segment index provided! Start searching the empty segment from the beginning.\r\n");
            } else {
                TN_WARNING("There is no free memory! The new segment #'%u' cannot be allocated. Start searching the empty segment from the beginning.\r\n",
                           at->Segment);
            }
            Reset();
            // A run never spans a restart, since the pages before it are not next to those after
            // it.
            length = 0;
            if (--*passes == 0) {
                return ERROR_DISK_FULL;
            }
            *at = {RestartSegment(), 0};
            continue;
        }
        // Any other container error ends the call without spending a pass.
        if (error != ERROR_SUCCESS) {
            return error;
        }
        const std::uint32_t segmentFirst = at->Segment * pagesPerSegment;
        if (segment == nullptr) {
            // Never made: every page of it is free.
            if (at->Offset < end) {
                addFree(segmentFirst + at->Offset, end - at->Offset);
            }
        } else if (segment->IsFull()) {
            // A full segment breaks any run carried in from the previous segment.
            length = 0;
        } else {
            // A carried run continues only if it ended on the previous segment's last page and
            // offset 0 here is free. Relaxed loads suffice because the run is only a candidate;
            // TakeRun checks each page again.
            for (std::uint32_t offset = at->Offset; offset < end && length < count; ++offset) {
                if (segment->Counter(offset)->load(std::memory_order_relaxed) == 0) {
                    addFree(segmentFirst + offset, 1);
                }
            }
        }
        if (length == count) {
            *runStart = start;
            return ERROR_SUCCESS;
        }
        *at = {at->Segment + 1, 0};
    }
}

DWORD CEmptySegmentedPagesIterator::TakeRun(std::uint32_t runStart, std::uint32_t count, bool* conflict,
                                            std::uint32_t* conflictPage) {
    const std::uint32_t pagesPerSegment = m_pContainer->PagesPerSegment();
    CTarnixSpacePageMemorySegment* segment = nullptr;
    for (std::uint32_t taken = 0; taken < count; ++taken) {
        const std::uint32_t page = runStart + taken;
        DWORD error = ERROR_SUCCESS;
        // The segment is fetched for the first page and again at each segment boundary; GetSegment
        // makes one that was never made.
        if (segment == nullptr || page % pagesPerSegment == 0) {
            error = m_pContainer->GetSegment(page / pagesPerSegment, &segment);
        }
        // A failed TryReservePage means a reference raised the counter after the scan; only the
        // `taken` pages already reserved are given back.
        if (error != ERROR_SUCCESS || !segment->TryReservePage(page % pagesPerSegment)) {
            // *conflict is true only for a lost page. A container error is passed up with
            // *conflict false, and ReserveEmptyRange then fails.
            GiveBack(runStart, taken);
            *conflict = error == ERROR_SUCCESS;
            *conflictPage = page;
            return error;
        }
    }
    m_pCurrent = segment;
    // The position ends on the run's last page. Example: run 250..259 with 128 pages per segment
    // ends in segment 2 at offset 3, and m_pCurrent is that segment, the last one fetched.
    m_Offset = (runStart + count - 1) % pagesPerSegment;
    return ERROR_SUCCESS;
}

void CEmptySegmentedPagesIterator::GiveBack(std::uint32_t firstPage, std::uint32_t count) {
    const std::uint32_t pagesPerSegment = m_pContainer->PagesPerSegment();
    for (std::uint32_t page = firstPage; page < firstPage + count; ++page) {
        CTarnixSpacePageMemorySegment* segment = nullptr;
        std::uint32_t value = 0;
        // FindSegment makes no segments; a page whose segment is missing has nothing to give back
        // and is skipped.
        if (m_pContainer->FindSegment(page / pagesPerSegment, &segment) == ERROR_SUCCESS && segment != nullptr) {
            segment->DecrementPageReferenceCounter(page % pagesPerSegment, 1, &value);
        }
    }
}

}  // namespace CTarnixCoreOld
