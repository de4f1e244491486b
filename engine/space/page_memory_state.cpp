/*
 * Encodes and decodes the page-memory state dump: a file header (signature, version byte, segment
 * size and count) and, per segment, a record head of four little-endian u32 fields followed by the
 * segment's counters. Counters go through the stream in chunks of 1024 using a 4 KiB stack buffer,
 * whatever the segment's size. The decoders take fixed-size byte arrays, so callers read exactly
 * the header or head size first.
 */
#include "engine/space/page_memory_state.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

namespace {

// Counters move through the stream in chunks of this many.
constexpr std::uint32_t kCountersPerChunk = 1024;

}  // namespace

void TnEncodePageMemoryStateHeader(const TN_PAGE_MEMORY_STATE_HEADER& header,
                                   std::uint8_t (&bytes)[TN_PAGE_MEMORY_STATE_HEADER_SIZE]) noexcept {
    std::memcpy(bytes, TN_PAGE_MEMORY_STATE_SIGNATURE, TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE);
    bytes[TN_PAGE_MEMORY_STATE_VERSION_OFFSET] = header.Version;
    // Fields are stored little-endian, so the dump reads the same on any host byte order.
    TnStoreLe32(bytes + TN_PAGE_MEMORY_STATE_SEGMENT_SIZE_OFFSET, header.SegmentSize);
    TnStoreLe32(bytes + TN_PAGE_MEMORY_STATE_SEGMENT_COUNT_OFFSET, header.SegmentCount);
}

DWORD TnDecodePageMemoryStateHeader(const std::uint8_t (&bytes)[TN_PAGE_MEMORY_STATE_HEADER_SIZE],
                                    TN_PAGE_MEMORY_STATE_HEADER* header) noexcept {
    // A wrong signature is rejected before any field is decoded, leaving *header as it was.
    if (std::memcmp(bytes, TN_PAGE_MEMORY_STATE_SIGNATURE, TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE) != 0) {
        return ERROR_TAG_NOT_PRESENT;
    }
    header->Version = bytes[TN_PAGE_MEMORY_STATE_VERSION_OFFSET];
    header->SegmentSize = TnLoadLe32(bytes + TN_PAGE_MEMORY_STATE_SEGMENT_SIZE_OFFSET);
    header->SegmentCount = TnLoadLe32(bytes + TN_PAGE_MEMORY_STATE_SEGMENT_COUNT_OFFSET);
    return ERROR_SUCCESS;
}

void TnEncodePageMemoryRecordHead(const TN_PAGE_MEMORY_RECORD_HEAD& head,
                                  std::uint8_t (&bytes)[TN_PAGE_MEMORY_RECORD_HEAD_SIZE]) noexcept {
    TnStoreLe32(bytes + TN_PAGE_MEMORY_RECORD_INDEX_OFFSET, head.Index);
    TnStoreLe32(bytes + TN_PAGE_MEMORY_RECORD_PAGES_OFFSET, head.Pages);
    TnStoreLe32(bytes + TN_PAGE_MEMORY_RECORD_USED_OFFSET, head.UsedPages);
    TnStoreLe32(bytes + TN_PAGE_MEMORY_RECORD_FIRST_PAGE_OFFSET, head.FirstPage);
}

TN_PAGE_MEMORY_RECORD_HEAD TnDecodePageMemoryRecordHead(
    const std::uint8_t (&bytes)[TN_PAGE_MEMORY_RECORD_HEAD_SIZE]) noexcept {
    TN_PAGE_MEMORY_RECORD_HEAD head;
    head.Index = TnLoadLe32(bytes + TN_PAGE_MEMORY_RECORD_INDEX_OFFSET);
    head.Pages = TnLoadLe32(bytes + TN_PAGE_MEMORY_RECORD_PAGES_OFFSET);
    head.UsedPages = TnLoadLe32(bytes + TN_PAGE_MEMORY_RECORD_USED_OFFSET);
    head.FirstPage = TnLoadLe32(bytes + TN_PAGE_MEMORY_RECORD_FIRST_PAGE_OFFSET);
    return head;
}

DWORD TnWritePageMemoryRecord(CVantStream* stream, const TN_PAGE_MEMORY_RECORD_HEAD& head,
                              const TN_PAGE_COUNTER* counters) {
    std::uint8_t headBytes[TN_PAGE_MEMORY_RECORD_HEAD_SIZE];
    TnEncodePageMemoryRecordHead(head, headBytes);
    DWORD error = stream->Write(headBytes, sizeof(headBytes));
    std::uint8_t chunk[kCountersPerChunk * 4] = {};
    // A failed head write skips the counters, and the loop stops at the first failed chunk write,
    // returning that error.
    for (std::uint32_t done = 0; error == ERROR_SUCCESS && done < head.Pages;) {
        // For example, 2500 pages go out as chunks of 1024, 1024 and 452 counters.
        const std::uint32_t count = std::min(kCountersPerChunk, head.Pages - done);
        // With a null counter array, the zero-initialized chunk is never filled, so every counter
        // is written as 0.
        for (std::uint32_t i = 0; i < count && counters != nullptr; ++i) {
            TnStoreLe32(chunk + 4 * i, counters[done + i].load(std::memory_order_relaxed));
        }
        error = stream->Write(chunk, count * 4);
        done += count;
    }
    return error;
}

DWORD TnReadPageMemoryCounters(CVantStream* stream, TN_PAGE_COUNTER* counters, std::uint32_t count) {
    std::uint8_t chunk[kCountersPerChunk * 4];
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t step = std::min(kCountersPerChunk, count - done);
        const DWORD error = stream->Read(chunk, step * 4);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        for (std::uint32_t i = 0; i < step; ++i) {
            // Counters are stored as each chunk arrives, so when a read fails partway the counters
            // already read stay replaced.
            counters[done + i].store(TnLoadLe32(chunk + 4 * i), std::memory_order_relaxed);
        }
        done += step;
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
