// The records and callbacks of the page space's interface: the parameters
// a space is created or opened with (the space writes back the values it
// settled), its usage figures, the host's free-space monitor and the core's
// defragmentation entry. These are in-memory records; only the monitor's
// notification reaches the host and keeps its 24-byte layout.
#pragma once

#include <cstdint>
#include <type_traits>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"

namespace CTarnixCoreOld {

// Characters of the storage directory and prefix, NUL included.
constexpr std::uint32_t TN_SPACE_PATH_CHARS = 512;
constexpr std::uint32_t TN_SPACE_DEFAULT_PAGE_SIZE = 4194304;
constexpr std::uint32_t TN_SPACE_DEFAULT_PAGE_MANAGER_SEGMENT_SIZE = 128;
constexpr std::uint64_t TN_SPACE_ID_UNKNOWN = ~std::uint64_t{0};

// Bit 0 of the tweak settings: empty segments are kept, not released.
constexpr std::uint32_t TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING = 1;
// Bit 0 of DefragFlags: segments may be handed to the defragmentation callback.
constexpr std::uint32_t TN_SPACE_DEFRAG_ENABLED = 1;

// Completion of an asynchronous page request: called once for a request
// that was accepted (returned 0), never for a refused one.
using TN_SPACE_IO_CALLBACK = void (*)(void* context, std::uint32_t bytes, std::uint32_t status);

struct TN_SPACE_DEFRAG_RANGE {
    std::uint64_t Pages;      // pages in the segment
    std::uint8_t LowFreeSpace;  // 1: from the low-free-space path (defragment it all); 0: a watermark check
};

// The core's defragmentation entry. code is 0; context is DefragContext;
// referencedBlocks is the segment's reference sum. Non-zero: not started.
using TN_SPACE_DEFRAG_CALLBACK = std::uint32_t (*)(std::uint32_t code, void* context, std::uint32_t firstPage,
                                                   std::uint32_t referencedBlocks, TN_SPACE_DEFRAG_RANGE* range);

// Monitor codes.
constexpr std::uint32_t TN_SPACE_MONITOR_FREE_SPACE_RECOVERED = 0;
constexpr std::uint32_t TN_SPACE_MONITOR_LOW_FREE_SPACE = 1;
constexpr std::uint32_t TN_SPACE_MONITOR_NO_FREE_SPACE = 2;
constexpr std::uint32_t TN_SPACE_MONITOR_DETACHED = 3;

// Handed to the host's monitor: 24 bytes, the volume name in UTF-16.
struct TN_SPACE_MONITOR_NOTIFICATION {
    std::uint64_t Reserved;  // 0
    char16_t Volume[8];      // first seven characters of the volume path, NUL-terminated; zero for code 3
};
static_assert(sizeof(TN_SPACE_MONITOR_NOTIFICATION) == 24);

// The host's monitor. A non-zero result is only traced.
using TN_SPACE_MONITOR_CALLBACK = std::uint32_t (*)(void* context, std::uint32_t code,
                                                    const TN_SPACE_MONITOR_NOTIFICATION* info);

// The one monitor a space may have attached.
class CTarnixSpaceMonitor {
public:
    virtual ~CTarnixSpaceMonitor() = default;
    // Attaches `callback` with `context`, detaching an attached one first.
    virtual DWORD Attach(TN_SPACE_MONITOR_CALLBACK callback, void* context) = 0;
    // Detaches the attached monitor (the caller names the one it attached),
    // which receives code 3 once more.
    virtual DWORD Detach(TN_SPACE_MONITOR_CALLBACK callback) = 0;
};

struct TN_SPACE_USAGE {
    std::uint64_t UsedKilobytes;
    std::uint32_t Segments;
};

// Where the segment files live. The space keeps its own copy; segment
// files read it and write into it (SpaceId, Overlapped).
struct TN_SPACE_STORAGE_PARAMETERS {
    wchar_t Directory[TN_SPACE_PATH_CHARS];
    wchar_t Prefix[TN_SPACE_PATH_CHARS];
    std::uint32_t BlockSize;    // engine block size; non-zero to create
    std::uint64_t SpaceId;      // TN_SPACE_ID_UNKNOWN: taken from segment 0
    std::uint8_t Overlapped;    // 1: segment files are overlapped files
};

struct TN_SPACE_PARAMETERS {
    std::uint32_t PageManagerPageCount;    // 0 = PageCount; out: used
    std::uint32_t PageManagerSegmentSize;  // 0 = evaluated (128 when that fails); out: used
    // 0: none, the space hands out pages until the volume is full. Else only
    // pages below it are reserved: the free-page search wraps there and
    // reuses freed pages (tests and crash runs keep a space small this way).
    // At least the pages of segment 0 (ERROR_INVALID_PARAMETER). Not stored: give it at every
    // create and open.
    std::uint32_t PageLimit;
    TN_SPACE_STORAGE_PARAMETERS Storage;
    TN_SPACE_DEFRAG_CALLBACK DefragCallback;
    std::uint32_t DefragFlags;             // TN_SPACE_DEFRAG_ENABLED
    void* DefragContext;
    std::uint32_t ReferenceWatermark;      // 0 with defragmentation on: 40% of BlocksPerSegment
    std::uint32_t SegmentPages;            // 0 = evaluated; out: used
    std::uint32_t BlocksPerSegment;        // out: SegmentPages x (PageSize / BlockSize)
    std::uint8_t RegenerateHeaders;        // 1: a foreign or damaged segment header is replaced
    std::uint32_t CacheSizeMB;             // 0 = 16
    std::uint32_t CacheMode;               // 0 = 3
    std::uint32_t CacheSetting;            // kept, no effect
    std::uint8_t WarmUpCache;              // non-zero: warm the cache when the space becomes ready
    std::uint32_t PageCount;               // 0 = TotalBlocks x BlockSize / PageSize; out: used
    std::uint32_t PageSize;                // 0 = TN_SPACE_DEFAULT_PAGE_SIZE
    std::uint64_t TotalBlocks;             // size of a new space in blocks; non-zero to create
    std::uint8_t OpenExisting;             // 0 create (writes the settings header), 1 open (reads it)
    std::uint8_t ReadOnly;                 // 1: nothing is written, no worker runs
    std::uint8_t MemoryOnly;               // 1: segments other than 0 are stubs without files
    std::uint16_t NumaSelector;            // kept by each segment file's file object
    GROUP_AFFINITY Affinity;               // of the space's workers and the completion port
    std::uint64_t CompletionValue;         // stored in each segment file's completion key
    const std::uint64_t* CompletionValueSource;  // its value, read when a segment is made, too
};
static_assert(std::is_trivially_copyable_v<TN_SPACE_PARAMETERS>, "the core fills it field by field and copies it");

}  // namespace CTarnixCoreOld
