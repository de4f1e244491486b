// The page-memory section of the page space's state dump: the reference
// counters of every page-memory segment. Little-endian, no padding:
//
//   offset size  field
//        0   16  "DDStateHeaderPG" and a NUL
//       16    1  version, 1 (written, not examined on reading)
//       17    4  u32 pages per page-memory segment
//       21    4  u32 N, the segment records that follow
//       25  ...  N records in segment order, each
//                u32 segment index, u32 pages P, u32 used pages,
//                u32 first page, then P u32 reference counters
//
// The helpers below encode and decode the fixed parts byte by byte and move
// counters between a stream and a segment's counter array.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory_stream.h"

namespace CTarnixCoreOld {

// A page's reference counter: 0 free, else the live references in the page.
using TN_PAGE_COUNTER = std::atomic<std::uint32_t>;
static_assert(sizeof(TN_PAGE_COUNTER) == 4 && TN_PAGE_COUNTER::is_always_lock_free);

// The signature, NUL included; the settings header of the space repeats it.
constexpr char TN_PAGE_MEMORY_STATE_SIGNATURE[] = "DDStateHeaderPG";
constexpr std::uint32_t TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE = 16;
static_assert(sizeof(TN_PAGE_MEMORY_STATE_SIGNATURE) == TN_PAGE_MEMORY_STATE_SIGNATURE_SIZE);
constexpr std::uint8_t TN_PAGE_MEMORY_STATE_VERSION = 1;

constexpr std::uint32_t TN_PAGE_MEMORY_STATE_VERSION_OFFSET = 16;
constexpr std::uint32_t TN_PAGE_MEMORY_STATE_SEGMENT_SIZE_OFFSET = 17;
constexpr std::uint32_t TN_PAGE_MEMORY_STATE_SEGMENT_COUNT_OFFSET = 21;
constexpr std::uint32_t TN_PAGE_MEMORY_STATE_HEADER_SIZE = 25;
static_assert(TN_PAGE_MEMORY_STATE_SEGMENT_COUNT_OFFSET + 4 == TN_PAGE_MEMORY_STATE_HEADER_SIZE);

constexpr std::uint32_t TN_PAGE_MEMORY_RECORD_INDEX_OFFSET = 0;
constexpr std::uint32_t TN_PAGE_MEMORY_RECORD_PAGES_OFFSET = 4;
constexpr std::uint32_t TN_PAGE_MEMORY_RECORD_USED_OFFSET = 8;
constexpr std::uint32_t TN_PAGE_MEMORY_RECORD_FIRST_PAGE_OFFSET = 12;
constexpr std::uint32_t TN_PAGE_MEMORY_RECORD_HEAD_SIZE = 16;
static_assert(TN_PAGE_MEMORY_RECORD_FIRST_PAGE_OFFSET + 4 == TN_PAGE_MEMORY_RECORD_HEAD_SIZE);

struct TN_PAGE_MEMORY_STATE_HEADER {
    std::uint8_t Version = TN_PAGE_MEMORY_STATE_VERSION;
    std::uint32_t SegmentSize = 0;   // pages per segment; 0 in a dump = keep the reader's
    std::uint32_t SegmentCount = 0;  // records that follow
};

struct TN_PAGE_MEMORY_RECORD_HEAD {
    std::uint32_t Index = 0;
    std::uint32_t Pages = 0;
    std::uint32_t UsedPages = 0;
    std::uint32_t FirstPage = 0;
};

void TnEncodePageMemoryStateHeader(const TN_PAGE_MEMORY_STATE_HEADER& header,
                                   std::uint8_t (&bytes)[TN_PAGE_MEMORY_STATE_HEADER_SIZE]) noexcept;
// ERROR_TAG_NOT_PRESENT when the bytes do not begin with the signature and its NUL.
DWORD TnDecodePageMemoryStateHeader(const std::uint8_t (&bytes)[TN_PAGE_MEMORY_STATE_HEADER_SIZE],
                                    TN_PAGE_MEMORY_STATE_HEADER* header) noexcept;

void TnEncodePageMemoryRecordHead(const TN_PAGE_MEMORY_RECORD_HEAD& head,
                                  std::uint8_t (&bytes)[TN_PAGE_MEMORY_RECORD_HEAD_SIZE]) noexcept;
TN_PAGE_MEMORY_RECORD_HEAD TnDecodePageMemoryRecordHead(
    const std::uint8_t (&bytes)[TN_PAGE_MEMORY_RECORD_HEAD_SIZE]) noexcept;

// Writes `head` and then `head.Pages` counters: from `counters`, or zeros
// when it is null (a segment that was never allocated). The stream's error.
DWORD TnWritePageMemoryRecord(CVantStream* stream, const TN_PAGE_MEMORY_RECORD_HEAD& head,
                              const TN_PAGE_COUNTER* counters);
// Reads `count` counters into `counters`. The stream's error; on failure
// the counters hold what was read so far.
DWORD TnReadPageMemoryCounters(CVantStream* stream, TN_PAGE_COUNTER* counters, std::uint32_t count);

}  // namespace CTarnixCoreOld
