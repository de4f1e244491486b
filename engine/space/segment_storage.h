// The page space's segment objects by segment number, made on first use,
// and the searches the space's workers need: the next free segment to
// prepare ahead, the most fragmented segment to defragment, whether a
// segment is in use, and the next segment whose file does not exist.
// CTarnixSpaceSegmentsStorage is the abstract base; the flat storage keeps
// the segments in a two-level deck (512 per slot) and owns them.
//
// The segment count is the number of segments of the space (given to
// Initialize and Grow), raised when a segment beyond it is made: searches
// stay below it, so no segment past the space's end is ever prepared.
//
// Threads: every operation may run on any thread. Making a segment and the
// searches take the storage lock; looking an existing segment up takes
// none. The segments' own counters are atomic (segment.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/deck.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/segment.h"
#include "engine/space/space_parameters.h"

template <>
struct TnDeckElementName<CTarnixCoreOld::CTarnixSpaceSegment*> {
    static constexpr char kName[] = "class CTarnixCoreOld::CTarnixSpaceSegment *";
};

namespace CTarnixCoreOld {

constexpr std::uint32_t TN_SEGMENTS_STORAGE_ITEMS_PER_SLOT = 512;
constexpr std::uint32_t TN_SEGMENTS_STORAGE_MIN_SLOTS = 700;

// Deck slots of a storage for `count` segments: max(700, 3 x (count / 512 + 1)).
constexpr std::uint32_t TnSegmentsStorageSlots(std::uint32_t count) noexcept {
    const std::uint64_t slots = 3 * (std::uint64_t{count} / TN_SEGMENTS_STORAGE_ITEMS_PER_SLOT + 1);
    return slots < TN_SEGMENTS_STORAGE_MIN_SLOTS ? TN_SEGMENTS_STORAGE_MIN_SLOTS : static_cast<std::uint32_t>(slots);
}

class CTarnixSpaceSegmentsStorage : public CTarnixObject {
public:
    CTarnixSpaceSegmentsStorage() noexcept;
    ~CTarnixSpaceSegmentsStorage() override = default;

    // The process-wide invalid segment (segment_stub.h).
    virtual CTarnixSpaceSegment* GetInvalidSegment();
    // Segment `index`, made when missing. ERROR_INVALID_INDEX beyond the deck's capacity,
    // ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_STATE before Initialize.
    virtual DWORD GetSegment(std::uint32_t index, CTarnixSpaceSegment** out) = 0;
    // Makes `count` segments addressable and the segment count at least `count`.
    virtual DWORD Grow(std::uint32_t count) = 0;
    // The first segment after `start` (-1: the last allocated one) with no
    // used pages and no references, made when missing; after the segment
    // count the search goes on from segment 1, once. Segment 0 is never the
    // answer. ERROR_INVALID_INDEX when no segment below the count is free.
    virtual DWORD SearchNextFreeSegment(CTarnixSpaceSegment** out, std::int32_t start) = 0;
    // Among the initialized segments from `start` to the count - 1 except
    // `excluded` with 0 < used pages < pages, the one with the fewest used pages (the lowest number
    // on a tie); ERROR_HANDLE_EOF when none, ERROR_INVALID_INDEX when start lies beyond the count.
    virtual DWORD SearchMostFragmentedSegment(std::uint32_t start, std::uint32_t excluded,
                                              CTarnixSpaceSegment** out) = 0;
    // True when segment `index` was never made, is not initialized, or
    // cannot be looked up.
    virtual bool TestSegmentIsNull(std::uint32_t index) = 0;
    // Adds the storage's and its segments' bytes to *total.
    virtual DWORD AddMemoryUsage(std::uint64_t* total) = 0;
    virtual DWORD SetLastAllocatedSegment(std::uint32_t index) = 0;
    // From `startSegment` on, the first segment whose file does not exist:
    // its first and last page. ERROR_INVALID_PARAMETER when a name cannot be made or checked, or
    // the segment would lie past the u32 page range.
    virtual DWORD SearchNextNotExistSegmentParams(std::uint32_t startSegment,
                                                  const TN_SPACE_STORAGE_PARAMETERS* storage,
                                                  std::uint32_t* firstPage, std::uint32_t* lastPage) = 0;
    // Releases every segment object, the highest number first.
    virtual DWORD Destroy() = 0;
    // Destroys a segment object; ERROR_INVALID_PARAMETER for null.
    virtual DWORD ReleaseSegment(CTarnixSpaceSegment* segment);

    std::uint32_t SegmentPages() const noexcept { return m_SegmentPages; }
    std::uint32_t SegmentCount() const noexcept { return m_SegmentCount.load(std::memory_order_acquire); }

protected:
    // Raises the segment count to at least `count`.
    void RaiseSegmentCount(std::uint32_t count) noexcept;

    std::uint32_t m_SegmentPages = 0;
    std::atomic<std::uint32_t> m_SegmentCount{0};
    CTarnixCritical m_Lock;  // the storage lock
    DWORD m_LockStatus;
};

class CTarnixSpaceSegmentsStorageFlat : public CTarnixSpaceSegmentsStorage {
public:
    CTarnixSpaceSegmentsStorageFlat() noexcept = default;
    ~CTarnixSpaceSegmentsStorageFlat() override;

    // Once: a deck of TnSegmentsStorageSlots(count) slots grown to `count`
    // segments of `segmentPages` pages. With memoryOnly every segment but 0 is a stub.
    // ERROR_INVALID_PARAMETER for 0 segments or 0 pages, ERROR_INVALID_STATE when initialized.
    DWORD Initialize(std::uint32_t count, std::uint32_t segmentPages, bool memoryOnly);

    DWORD GetSegment(std::uint32_t index, CTarnixSpaceSegment** out) override;
    DWORD Grow(std::uint32_t count) override;
    DWORD SearchNextFreeSegment(CTarnixSpaceSegment** out, std::int32_t start) override;
    DWORD SearchMostFragmentedSegment(std::uint32_t start, std::uint32_t excluded,
                                      CTarnixSpaceSegment** out) override;
    bool TestSegmentIsNull(std::uint32_t index) override;
    DWORD AddMemoryUsage(std::uint64_t* total) override;
    DWORD SetLastAllocatedSegment(std::uint32_t index) override;
    DWORD SearchNextNotExistSegmentParams(std::uint32_t startSegment, const TN_SPACE_STORAGE_PARAMETERS* storage,
                                          std::uint32_t* firstPage, std::uint32_t* lastPage) override;
    DWORD Destroy() override;

    // Segment `index` when it was made, else null; makes nothing. ERROR_INVALID_INDEX
    // beyond the deck's capacity.
    DWORD FindSegment(std::uint32_t index, CTarnixSpaceSegment** out);
    std::uint32_t LastAllocatedSegment() const noexcept {
        return m_LastAllocatedSegment.load(std::memory_order_acquire);
    }
    bool IsMemoryOnly() const noexcept { return m_MemoryOnly; }

private:
    // Under the storage lock: the existing segment or a new one.
    DWORD AllocateSegment(std::uint32_t index, CTarnixSpaceSegment** out);
    DWORD GrowLocked(std::uint32_t count);

    CTarnixDeck<CTarnixSpaceSegment*> m_Segments;
    std::atomic<std::uint32_t> m_LastAllocatedSegment{0};
    bool m_MemoryOnly = false;
    bool m_Initialized = false;
};

}  // namespace CTarnixCoreOld
