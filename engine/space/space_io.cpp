// Page reads and writes, reservation, reference counting and page locking
// of the segmented space.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "engine/platform/trace.h"
#include "engine/space/segment_stub.h"
#include "engine/space/space_cache.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

TN_SPACE_SEGMENT_REQUEST* SegmentRequest(TnTrackedRequest* request) {
    return static_cast<TN_SPACE_SEGMENT_REQUEST*>(request);
}

void SegmentReadWritePageCallback(void* context, std::uint32_t bytes, std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::SegmentReadWritePageCallback");
    auto* request = static_cast<TN_SPACE_SEGMENT_REQUEST*>(context);
    TN_INFO("Executing pTarnixSpaceSegmentedCallbackContainer->TarnixSpaceCallback(Callback = 0x" TN_PTR
            ", pContext = 0x" TN_PTR ")...\r\n",
            TnPtr(reinterpret_cast<const void*>(request->Routine)), TnPtr(request->Context));
    request->Routine(request->Context, bytes, status);
    // Last: once the slot is back, Close may return and the space go.
    request->Tracker->Completed(request);
}

DWORD IssueSegmentRequest(TnTrackedRequest* tracked) {
    TN_SPACE_SEGMENT_REQUEST* request = SegmentRequest(tracked);
    CTarnixSpaceSegment* segment = request->Segment;
    return request->Write ? segment->WritePage(request->Page, request->OffsetInPage, request->Buffer,
                                               request->BufferSize, request->Size, &SegmentReadWritePageCallback,
                                               request)
                          : segment->ReadPage(request->Page, request->OffsetInPage, request->Buffer,
                                              request->BufferSize, request->Size, &SegmentReadWritePageCallback,
                                              request);
}

void FailSegmentRequest(TnTrackedRequest* tracked, DWORD status) {
    const TN_SPACE_SEGMENT_REQUEST* request = SegmentRequest(tracked);
    request->Routine(request->Context, 0, status);
}

void RetireSegmentRequest(TnTrackedRequest* tracked) {
    TN_SPACE_SEGMENT_REQUEST* request = SegmentRequest(tracked);
    request->Pool->Give(request);  // before the slot goes back: the space outlives it
}

constexpr std::chrono::milliseconds kReleaseInFlightWait{100};

bool IsInvalid(const CTarnixSpaceSegment* segment) noexcept {
    return segment == &CTarnixSpaceSegmentInvalid::Instance();
}

}  // namespace

DWORD CTarnixSpaceSegmented::ReadWritePageInternal(std::uint32_t page, void* buffer, std::uint32_t bufferSize,
                                                   bool write, std::uint32_t offsetInPage, std::uint32_t size,
                                                   TN_SPACE_IO_CALLBACK routine, void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::ReadWritePageInternal",
                           "Page index - %u, Buffer address - 0x" TN_PTR
                           ", Buffer size - %u, Offset inside page - %u, Read/Write size - %u (bytes), operation - %c, "
                           "Callback = 0x" TN_PTR ", CallbackContext = 0x" TN_PTR ".",
                           page, TnPtr(buffer), bufferSize, offsetInPage, size, write ? 'W' : 'R',
                           TnPtr(reinterpret_cast<const void*>(routine)), TnPtr(context));
    CTarnixSpaceSegment* segment = GetSegmentForPage(page);
    if (!write && !segment->IsInitialized() && (!IsInvalid(segment) || SegmentFileExists(SegmentOfPage(page)))) {
        // Its file is gone (a phantom, or a segment a ready read-only space
        // could not set up) or does not open as a segment's: what the page
        // held cannot be read, which is damage, not a bad request.
        TN_ERROR("Page %u lies in segment %u, whose file is missing or damaged!\r\n", page, SegmentOfPage(page));
        if (routine != nullptr) {
            routine(context, 0, ERROR_INVALID_DATA);
        }
        TN_RETURN_FAIL(ERROR_INVALID_DATA);
    }
    if (routine == nullptr) {
        const DWORD error = write ? segment->WritePage(page, offsetInPage, buffer, bufferSize, size, nullptr, nullptr)
                                  : segment->ReadPage(page, offsetInPage, buffer, bufferSize, size, nullptr, nullptr);
        if (error != ERROR_SUCCESS) {
            TN_RETURN_FAIL(error);
        }
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    // What the segment would refuse at once is refused before the request
    // may wait for a slot, so that the caller hears of it from the result.
    const std::uint32_t length = size == 0 ? bufferSize : size;
    if (IsInvalid(segment) || buffer == nullptr || length > bufferSize || offsetInPage > m_PageSize ||
        length > m_PageSize - offsetInPage) {
        const DWORD refusal = IsInvalid(segment) ? ERROR_INVALID_STATE : ERROR_INVALID_PARAMETER;
        routine(context, 0, refusal);
        TN_RETURN_FAIL(refusal);
    }
    TN_SPACE_SEGMENT_REQUEST* request = m_SegmentRequests.Take();
    if (request == nullptr) {
        routine(context, 0, ERROR_NOT_ENOUGH_MEMORY);
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    request->Issue = &IssueSegmentRequest;
    request->Fail = &FailSegmentRequest;
    request->Retire = &RetireSegmentRequest;
    request->Routine = routine;
    request->Context = context;
    request->Tracker = &m_RequestsTracker;
    request->Pool = &m_SegmentRequests;
    request->Segment = segment;
    request->Page = page;
    request->Buffer = buffer;
    request->BufferSize = bufferSize;
    request->OffsetInPage = offsetInPage;
    request->Size = size;
    request->Write = write;
    // Issued now, or queued for a slot; a refusal has run the routine with
    // its failure already.
    const DWORD error = m_RequestsTracker.Start(request);
    if (TnAsyncAccepted(error)) {
        TN_RETURN_QUIET(error);  // the routine ran already or runs later
    }
    TN_RETURN_FAIL(error);
}

DWORD CTarnixSpaceSegmented::TransferPageSync(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                                              std::uint32_t offsetInPage, std::uint32_t size) {
    if (m_hCache != nullptr) {
        return ReadWritePageCached(page, buffer, bufferSize, write, offsetInPage, size);
    }
    return ReadWritePageInternal(page, buffer, bufferSize, write, offsetInPage, size, nullptr, nullptr);
}

DWORD CTarnixSpaceSegmented::WritePage(std::uint32_t page, const void* buffer, std::uint32_t bufferSize,
                                       std::uint32_t offsetInPage, std::uint32_t size) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::WritePage",
                           "Page index - %u, Buffer address - 0x" TN_PTR
                           ", Buffer size - %u, Offset inside page - %u, Write size - %u (bytes).",
                           page, TnPtr(buffer), bufferSize, offsetInPage, size);
    // A write only reads the buffer; the transfer path is shared with reads.
    const DWORD error = TransferPageSync(page, const_cast<void*>(buffer), bufferSize, true, offsetInPage, size);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::WritePageBuffer(std::uint32_t page, const CTarnixBuffer* data) {
    if (data == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    return WritePage(page, data->Data(), data->Size(), 0, 0);
}

DWORD CTarnixSpaceSegmented::WritePageForce(std::uint32_t page, const void* buffer, std::uint32_t bufferSize,
                                            std::uint32_t offsetInPage, std::uint32_t size) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::WritePageForce",
                           "Page index - %u, Buffer address - 0x" TN_PTR
                           ", Buffer size - %u, Offset inside page - %u, Write size - %u (bytes).",
                           page, TnPtr(buffer), bufferSize, offsetInPage, size);
    const DWORD error =
        GetSegmentForPage(page)->WritePageForce(page, offsetInPage, buffer, bufferSize, size, nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize,
                                      std::uint32_t offsetInPage, std::uint32_t size, std::uint32_t readAhead) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::ReadPage",
                           "Page index - %u, Buffer address - 0x" TN_PTR
                           ", Buffer size - %u, Offset inside page - %u, Read size - %u (bytes), Read ahead - %u "
                           "(bytes).",
                           page, TnPtr(buffer), bufferSize, offsetInPage, size, readAhead);
    TN_INFO("ReadPage [%u, %u] size [%u]\r\n", page, offsetInPage, size);
    const std::uint32_t length = size == 0 ? bufferSize : size;
    if (buffer == nullptr || length > bufferSize) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    if (IsReady() && !IsReadOnly()) {
        std::uint32_t counter = 0;
        if (PageManager()->GetPageReferenceCounter(page, &counter) == ERROR_SUCCESS && counter == 0) {
            TN_ERROR("Attempt to read data from unallocated page #%u! The empty buffer will be returned.\r\n", page);
            std::memset(buffer, 0, length);
            TN_RETURN_QUIET(ERROR_SUCCESS);
        }
    }
    if (!IsReady()) {
        const CTarnixSpaceSegment* segment = GetSegmentForPage(page);
        if (segment->IsPhantom() && !IsInvalid(segment)) {
            TN_WARNING("Attempt to read page #%u from the 'Phantome' segment #'%u'!\r\n", page, segment->Index());
            std::memset(buffer, 0, length);
            TN_RETURN_QUIET(ERROR_SUCCESS);
        }
    }
    const DWORD error = TransferPageSync(page, buffer, bufferSize, false, offsetInPage, size);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_INFO("ReadPage [%u, %u] size [%u] completed\r\n", page, offsetInPage, size);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::EnsureEmptyPage() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ClearPage");
    if (m_EmptyPageReady.load(std::memory_order_acquire)) {
        return ERROR_SUCCESS;
    }
    TN_WARNING("The empty buffer was not pre-allocated!\r\n");
    CTarnixCriticalLock guard(&m_SegmentLock);
    if (!m_EmptyPageReady.load(std::memory_order_acquire)) {
        const DWORD error = m_EmptyPage.Allocate(m_PageSize, true);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to allocate an 'Empty' page [ size : %u]! Status (%u)\r\n", m_PageSize, error);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        m_EmptyPageReady.store(true, std::memory_order_release);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::ClearPage(std::uint32_t page) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::ClearPage", "Page index ( %u )", page);
    DWORD error = EnsureEmptyPage();
    if (error == ERROR_SUCCESS) {
        error = WritePageBuffer(page, &m_EmptyPage);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to clear page [ size : %u]! Status (%u)\r\n", m_PageSize, error);
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::CountPageInSegment(CTarnixSpaceSegment* segment, std::uint32_t page) {
    DWORD error = segment->AllocatePage(page);
    if (error == ERROR_DISK_FULL) {
        // The page manager has just handed this page out, so its segment has
        // room: it only looks full while the release of one of its pages is
        // between the page manager and the segment (DecrementPageReferenceCounter
        // frees the counter first). That takes moments; wait for it, briefly.
        segment->WaitForRoom(kReleaseInFlightWait);
        error = segment->AllocatePage(page);
    }
    if (error != ERROR_SUCCESS || segment->IsInitialized() || (!IsReady() && segment->IsPhantom())) {
        return error;
    }
    // The segment was released between its set-up and the count (the count
    // waited for the release): set it up again around the page now counted.
    error = InitializeSegment(segment);
    if (error == ERROR_SUCCESS && !segment->IsInitialized()) {
        error = ERROR_INVALID_STATE;
    }
    if (error != ERROR_SUCCESS) {
        segment->Release(1);
        segment->ReleasePage(page);
    }
    return error;
}

DWORD CTarnixSpaceSegmented::IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::IncrementPageReferenceCounter", "%u, %u", page,
                           count);
    CTarnixSpaceSegment* segment = GetSegmentForPage(page);
    if (IsInvalid(segment)) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    std::uint32_t value = 0;
    DWORD error = PageManager()->IncrementPageReferenceCounter(page, count, &value);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (value != count) {
        segment->AddRef(count);
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    // Raised from 0: the page was not reserved. Rebuilding counters before
    // ready does this on purpose; afterwards it is the caller's slip, but the
    // page is live now, so its segment must count it all the same.
    if (IsReady()) {
        TN_WARNING("Page '%u' of segment '%u' was not reserved; it is counted in its segment now.\r\n", page,
                   segment->Index());
    }
    error = CountPageInSegment(segment, page);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to allocate page '%u' inside segment '%u'! Status (%u)\r\n", page, segment->Index(), error);
        PageManager()->DecrementPageReferenceCounter(page, count, &value);
        TN_RETURN_FAIL(error);
    }
    if (count > 1) {
        segment->AddRef(count - 1);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::DecrementPageReferenceCounter", "%u, %u", page,
                           count);
    CTarnixSpaceSegment* segment = GetSegmentForPage(page);
    if (IsInvalid(segment)) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    std::uint32_t value = 0;
    const DWORD error = PageManager()->DecrementPageReferenceCounter(page, count, &value);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to decrement the page reference counter for page '%u'! Status (%u)\r\n", page, error);
        TN_RETURN_FAIL(error);
    }
    segment->Release(count);
    if (value == 0) {
        segment->ReleasePage(page);
    }
    ReleaseIfEmpty(segment);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

void CTarnixSpaceSegmented::ReturnReservedPages(std::uint32_t firstPage, std::uint32_t count, std::uint32_t counted) {
    for (std::uint32_t at = 0; at < count; ++at) {
        std::uint32_t value = 0;
        if (at < counted) {
            DecrementPageReferenceCounter(firstPage + at, 1);
        } else {
            PageManager()->DecrementPageReferenceCounter(firstPage + at, 1, &value);
        }
    }
}

DWORD CTarnixSpaceSegmented::ReserveCountedPages(std::uint32_t* firstPage, std::uint32_t count, bool* noFreeSpace) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReserveNewPage");
    std::uint32_t first = 0;
    DWORD error = PageManager()->ReserveNewPages(&first, count);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *firstPage = first;
    std::uint32_t counted = 0;
    for (; counted < count; ++counted) {
        const std::uint32_t page = first + counted;
        CTarnixSpaceSegment* segment = GetSegmentForPage(page, noFreeSpace);
        // A volume without room for the segment's file is a full space (112).
        if (segment->IsPhantom()) {
            TN_ERROR("Failed to update the segment reference counter for page '%u' ( segment is phantome)!\r\n",
                     page);
            error = *noFreeSpace ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
            break;
        }
        DWORD counting = CountPageInSegment(segment, page);
        if (counting == ERROR_SUCCESS && m_HoldReservedPages.load(std::memory_order_acquire)) {
            // A page the volume cannot hold is refused now, before anything
            // is written to it, as a segment file that cannot be made is.
            counting = segment->HoldPage(page);
            counted += counting != ERROR_SUCCESS ? 1 : 0;  // counted in its segment: returned as such
        }
        if (counting != ERROR_SUCCESS) {
            TN_ERROR("Failed to update the segment reference counter for page '%u'! Status (%u)\r\n", page,
                     counting);
            *noFreeSpace = *noFreeSpace || counting == ERROR_DISK_FULL;
            error = counting == ERROR_DISK_FULL ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
            break;
        }
    }
    if (error != ERROR_SUCCESS) {
        ReturnReservedPages(first, count, counted);
    }
    return error;
}

bool CTarnixSpaceSegmented::FindFreeRunInFiles(std::uint32_t after, std::uint32_t count, std::uint32_t* runStart) {
    const std::uint32_t segments = LastInitializedSegment() + 1;
    if (count == 0) {
        return false;
    }
    // The search starts in the segment after the one that failed and wraps
    // round once, as a log that wraps does; a run never spans the wrap or a
    // segment without a file. Segment 0's own pages are all reserved; its
    // file grows past them, and only the pages it holds already are looked at.
    const std::uint32_t failed = SegmentOfPage(after);
    const std::uint32_t from = failed + 1 >= segments ? 0 : failed + 1;
    std::uint32_t length = 0;
    std::uint32_t start = 0;
    for (std::uint32_t step = 0; step < segments; ++step) {
        const std::uint32_t index = (from + step) % segments;
        if (index == 0) {
            length = 0;
        }
        CTarnixSpaceSegment* segment = nullptr;
        if (m_pSegments->FindSegment(index, &segment) != ERROR_SUCCESS || segment == nullptr ||
            !segment->IsInitialized() || segment->UsedPages() >= m_SegmentPages) {
            length = 0;
            continue;
        }
        const std::uint32_t segmentFirst = index * m_SegmentPages;
        const std::uint32_t held = segment->PagesHeld();
        for (std::uint32_t page = segmentFirst; page < segmentFirst + held; ++page) {
            std::uint32_t counter = 0;
            if (PageManager()->GetPageReferenceCounter(page, &counter) != ERROR_SUCCESS || counter != 0) {
                length = 0;
                continue;
            }
            start = length == 0 ? page : start;
            if (++length == count) {
                *runStart = start;
                return true;
            }
        }
        if (held < m_SegmentPages) {
            length = 0;  // pages the file does not hold end the run
        }
    }
    return false;
}

DWORD CTarnixSpaceSegmented::ReserveNewPage(std::uint32_t* firstPage, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::ReserveNewPage", "Number of pages ( %u )", count);
    if (firstPage == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    bool noFreeSpace = false;
    DWORD error = ERROR_SUCCESS;
    {
        CTarnixCriticalLock guard(&m_Lock);
        std::uint32_t first = 0;
        error = ReserveCountedPages(&first, count, &noFreeSpace);
        // The volume cannot hold another segment file: the pages freed in
        // the files there are are taken instead, the search going on from
        // the first free run after the page that failed. Each attempt starts
        // further on, and a run that meets a segment without a file again
        // ends the next search past it.
        for (std::uint32_t attempts = LastInitializedSegment() + 1;
             error == ERROR_DISK_FULL && noFreeSpace && attempts > 0; --attempts) {
            std::uint32_t runStart = 0;
            if (!FindFreeRunInFiles(first, count, &runStart) ||
                PageManager()->SeekIteratorToPage(runStart) != ERROR_SUCCESS) {
                break;
            }
            noFreeSpace = false;
            first = runStart;
            error = ReserveCountedPages(&first, count, &noFreeSpace);
        }
        if (error == ERROR_SUCCESS) {
            RaiseTo(m_LastReservedSegment, SegmentOfPage(first + count - 1));
            *firstPage = first;
            WakePageHolderIfShort(first + count - 1);
        }
    }
    if (noFreeSpace) {
        m_Monitor.NotifyNoFreeSpace();
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::LockPages(std::uint32_t firstPage, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::LockPages", "%u, %u", firstPage, count);
    if (count != m_SegmentPages) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    CTarnixCriticalLock guard(&m_SegmentLock);
    CTarnixSpaceSegment* segment = GetSegment(SegmentOfPage(firstPage));
    if (segment == nullptr) {
        TN_ERROR("Failed to get the space segment %u! Status (%u)\r\n", SegmentOfPage(firstPage), ERROR_INVALID_STATE);
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (segment->IsInitialized()) {
        segment->Lock(count);
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixSpaceSegmented::UnLockPages(std::uint32_t firstPage, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::UnLockPages", "%u, %u", firstPage, count);
    if (count != m_SegmentPages) {
        TN_RETURN_FAIL(ERROR_INVALID_PARAMETER);
    }
    CTarnixSpaceSegment* segment = GetSegment(SegmentOfPage(firstPage));
    if (segment == nullptr) {
        TN_ERROR("Failed to get the space segment %u! Status (%u)\r\n", SegmentOfPage(firstPage), ERROR_INVALID_STATE);
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    if (!segment->IsInitialized()) {
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    std::int32_t locks = 0;
    const DWORD error = segment->UnLock(count, &locks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    if (locks == 0) {
        ReleaseIfEmpty(segment);  // a release postponed while the segment was locked
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
