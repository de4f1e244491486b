// The space dump: the page manager's section, then the segment section
// (space_segmented.h).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/platform/byte_order.h"
#include "engine/platform/memory_stream.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {
// Written into the header's version byte by SaveSegments.
constexpr std::uint8_t kSegmentsStateVersion = 1;
}  // namespace

// Sums the page manager's state size, the segment header and one entry per index. An index with a
// segment adds that segment's own state size; a file segment never made adds one fixed record; any
// other index adds nothing. This mirrors what SaveSegments writes for the same segmentCount, and
// SaveToDump allocates exactly this total (rounded up), so the two must stay in step.
DWORD CTarnixSpaceSegmented::EvalStateSize(std::uint32_t segmentCount, std::uint64_t* out) {
    std::uint64_t size = 0;
    const DWORD error = PageManager()->EvalStateSize(&size);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    size += TN_SPACE_SEGMENTS_STATE_HEADER_SIZE;
    for (std::uint32_t index = 0; index < segmentCount; ++index) {
        CTarnixSpaceSegment* segment = nullptr;
        // The status is not checked here: a failed lookup leaves segment null and falls to the
        // file-segment test.
        m_pSegments->FindSegment(index, &segment);
        if (segment != nullptr) {
            size += segment->EvalStateSize();
        } else if (IsFileSegment(index)) {
            size += TN_SPACE_SEGMENT_RECORD_SIZE;
        }
    }
    *out = size;
    return ERROR_SUCCESS;
}

// Writes the header (signature, version, segment pages and count, all little-endian where
// numeric), then the entries in index order. LoadSegments reads them back in the same order, so
// the order must not change.
DWORD CTarnixSpaceSegmented::SaveSegments(CVantStream* stream, std::uint32_t segmentCount) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::SaveToDump");
    // Zero-filled so that the bytes no field covers are written as zeros.
    std::uint8_t header[TN_SPACE_SEGMENTS_STATE_HEADER_SIZE] = {};
    std::memcpy(header, TN_SPACE_SEGMENTS_STATE_SIGNATURE, TN_SPACE_SEGMENTS_STATE_SIGNATURE_SIZE);
    header[TN_SPACE_SEGMENTS_STATE_VERSION_OFFSET] = kSegmentsStateVersion;
    TnStoreLe32(header + TN_SPACE_SEGMENTS_STATE_SEGMENT_PAGES_OFFSET, m_SegmentPages);
    TnStoreLe32(header + TN_SPACE_SEGMENTS_STATE_COUNT_OFFSET, segmentCount);
    DWORD error = stream->Write(header, sizeof(header));
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to save the space segments header! Status (%u).\r\n", error);
        return error;
    }
    for (std::uint32_t index = 0; index < segmentCount; ++index) {
        CTarnixSpaceSegment* segment = nullptr;
        error = m_pSegments->FindSegment(index, &segment);
        // Unlike EvalStateSize, a failed FindSegment is kept in error here and stops the save
        // below.
        if (error == ERROR_SUCCESS && segment != nullptr) {
            error = segment->SaveState(stream);
        } else if (error == ERROR_SUCCESS && IsFileSegment(index)) {
            // A segment never made is written as the unused segment it is.
            TN_SPACE_SEGMENT_RECORD unused;
            unused.Index = index;
            std::uint8_t bytes[TN_SPACE_SEGMENT_RECORD_SIZE];
            TnEncodeSegmentRecord(unused, bytes);
            error = stream->Write(bytes, sizeof(bytes));
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to save state of segment  #'%u! Status (%u).\r\n", index, error);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Sizes the dump, frees and reallocates out, then writes the page manager's state followed by the
// segment section through a memory stream over out. On any failure out is freed, so the caller
// never keeps a partial dump.
DWORD CTarnixSpaceSegmented::SaveToDump(CTarnixBuffer* out, std::uint32_t alignment) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::SaveToDump", "0x" TN_PTR ", %u", TnPtr(out),
                         alignment);
    if (out == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // Read once and passed to both steps, so the size evaluated and the entries written cover the
    // same indices.
    const std::uint32_t segmentCount = m_pSegments->SegmentCount();
    std::uint64_t size = 0;
    DWORD error = EvalStateSize(segmentCount, &size);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed evaluating buffer size for the state dump! Status (%u).\r\n", error);
        TN_RETURN(error);
    }
    if (alignment > 1) {
        // Rounds up to a multiple of alignment, e.g. size 1000 with alignment 512 gives (1000 +
        // 511) / 512 * 512 = 1024; an alignment of 0 or 1 leaves the size as it is.
        size = (size + alignment - 1) / alignment * alignment;
    }
    out->Free();
    // Allocate takes a 32-bit size, so a larger total is reported as ERROR_NOT_ENOUGH_MEMORY
    // instead of being truncated.
    error = size > UINT32_MAX ? ERROR_NOT_ENOUGH_MEMORY : out->Allocate(static_cast<std::uint32_t>(size), true);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed allocating buffer for the state dump! Status (%u).\r\n", error);
        TN_RETURN(error);
    }
    CVantMemoryStream stream(out);
    error = stream.Open();
    if (error == ERROR_SUCCESS) {
        error = PageManager()->SaveState(&stream);
    }
    if (error == ERROR_SUCCESS) {
        error = SaveSegments(&stream, segmentCount);
    }
    if (error != ERROR_SUCCESS) {
        out->Free();
        TN_RETURN(error);
    }
    // The dump is already complete in out, so a failed close is only warned about and the call
    // still succeeds.
    if (stream.Close() != ERROR_SUCCESS) {
        TN_WARNING("Failed to close the state dump stream!\r\n");
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Reads and checks the header, bounds its count, grows the segment storage to that count, then
// restores each segment in index order under m_SegmentLock. It also updates the last initialized
// and last reserved indices as it goes.
DWORD CTarnixSpaceSegmented::LoadSegments(CVantStream* stream, std::uint64_t bytesLeft) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::LoadFromDump");
    std::uint8_t header[TN_SPACE_SEGMENTS_STATE_HEADER_SIZE];
    DWORD error = stream->Read(header, sizeof(header));  // `bytesLeft` >= its size then
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to read the space segments header! Status (%u).\r\n", error);
        return error;
    }
    if (std::memcmp(header, TN_SPACE_SEGMENTS_STATE_SIGNATURE, TN_SPACE_SEGMENTS_STATE_SIGNATURE_SIZE) != 0) {
        TN_ERROR("The space segments header is invalid! Status (%u).\r\n", ERROR_TAG_NOT_PRESENT);
        return ERROR_TAG_NOT_PRESENT;
    }
    // Only the count is read back; the segment-pages field written by SaveSegments is not
    // consulted here.
    const std::uint32_t count = TnLoadLe32(header + TN_SPACE_SEGMENTS_STATE_COUNT_OFFSET);
    // The count sizes the storage and the records read: it must fit both
    // the pages the page manager can hand out and the bytes that follow.
    const CTarnixSpacePageMemorySegments* pages = PageManager()->Segments();
    // Capacity is the pages the page manager can hand out, divided into segments of m_SegmentPages
    // and rounded up, but never below the current count. For example, 4 x 256 = 1024 pages with
    // m_SegmentPages 300 gives (1024 + 299) / 300 = 4.
    const std::uint64_t reach = std::uint64_t{pages->SegmentCapacity()} * pages->PagesPerSegment();
    const std::uint64_t capacity = std::max<std::uint64_t>((reach + m_SegmentPages - 1) / m_SegmentPages,
                                                           m_pSegments->SegmentCount());
    // A memory-only space needs at most one record's bytes for the check below: a count of 5 needs
    // 1 record, and any positive count needs the same.
    const std::uint64_t records = m_MemoryOnly ? std::min(count, 1u) : count;
    // A zero count, a count above capacity, or records that need more bytes than follow the header
    // are all refused as ERROR_INVALID_DATA.
    if (count == 0 || count > capacity || records * TN_SPACE_SEGMENT_RECORD_SIZE > bytesLeft - sizeof(header)) {
        TN_ERROR("The space segments header names %u segments; this space has at most %llu and the dump holds %llu bytes more! Status (%u).\r\n",
                 count, static_cast<unsigned long long>(capacity),
                 static_cast<unsigned long long>(bytesLeft - sizeof(header)), ERROR_INVALID_DATA);
        return ERROR_INVALID_DATA;
    }
    // Grown before the loop so that GetSegment finds a segment for every index up to count - 1.
    error = m_pSegments->Grow(count);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Held for the whole loop; the guard also releases the lock on every early return below.
    CTarnixCriticalLock guard(&m_SegmentLock);
    for (std::uint32_t index = 0; index < count; ++index) {
        CTarnixSpaceSegment* segment = GetSegment(index);
        if (segment == nullptr) {
            return ERROR_INVALID_STATE;
        }
        // Taken before the restore so that OnNewSegmentAllocated runs only for segments the
        // restore brought up, not for ones already initialized.
        const bool wasInitialized = segment->IsInitialized();
        error = segment->RestoreState(stream, SegmentParameters(false));
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to restore state of segment #'%u'! Status (%u).\r\n", index, error);
            return error;
        }
        if (segment->IsInitialized()) {
            RaiseTo(m_LastInitializedSegment, index);
            if (!wasInitialized) {
                OnNewSegmentAllocated();
            }
        }
    }
    // Stored outright rather than raised; count is at least 1 here, so count - 1 cannot wrap.
    m_LastReservedSegment.store(count - 1, std::memory_order_release);
    return ERROR_SUCCESS;
}

// Rejects a null or empty buffer, restores the page manager from the front of the stream with
// nextPageIndex, then requires bytes to remain for the segment section.
DWORD CTarnixSpaceSegmented::LoadFromDump(CTarnixBuffer* in, std::uint32_t nextPageIndex,
                                          std::uint32_t mapSegmentSize) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::LoadFromDump", "0x" TN_PTR ", %u, %u", TnPtr(in),
                         nextPageIndex, mapSegmentSize);
    if (in == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (in->IsEmpty()) {
        TN_ERROR("Page manager cannot be restored as stream is empty!\r\n");
        TN_RETURN(ERROR_HANDLE_EOF);
    }
    CVantMemoryStream stream(in);
    DWORD error = stream.Open();
    if (error == ERROR_SUCCESS) {
        error = PageManager()->LoadState(&stream, nextPageIndex);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (stream.IsEndOfStream()) {
        TN_ERROR("Segments storage cannot be restored as stream is EOF!\r\n");
        TN_RETURN(ERROR_HANDLE_EOF);
    }
    // The bytes left are the buffer's size minus the stream position after the page manager's
    // state.
    TN_RETURN(LoadSegments(&stream, in->Size() - stream.Position()));
}

}  // namespace CTarnixCoreOld
