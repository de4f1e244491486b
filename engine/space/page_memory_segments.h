// The page-memory segments of a page memory manager, by segment index.
// CTarnixSpacePageMemorySegments is the abstract container; the flat one
// keeps segment pointers in a two-level deck and makes each segment on
// first use. Lookups take no lock; making a segment takes the container's.
//
// The capacity is fixed by Initialize: the deck's reach, and never a
// segment whose pages would pass the u32 page range. Indices at or past it
// answer ERROR_INVALID_INDEX, which the free-page search takes as "wrap to the start".
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/platform/deck.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/page_memory_segment.h"

template <>
struct TnDeckElementName<CTarnixCoreOld::CTarnixSpacePageMemorySegment*> {
    static constexpr char kName[] = "class CTarnixCoreOld::CTarnixSpacePageMemorySegment *";
};

namespace CTarnixCoreOld {

// Pages per page-memory segment may not exceed this (64 MiB of counters).
constexpr std::uint32_t TN_PAGE_MEMORY_MAX_SEGMENT_SIZE = 1u << 24;

class CTarnixSpacePageMemorySegments : public CTarnixObject {
public:
    ~CTarnixSpacePageMemorySegments() override = default;

    // Once: `segmentCount` addressable segments of `pagesPerSegment` pages.
    // ERROR_INVALID_STATE when initialized already, ERROR_INVALID_PARAMETER for 0 or more than
    // TN_PAGE_MEMORY_MAX_SEGMENT_SIZE pages per segment.
    virtual DWORD Initialize(std::uint32_t segmentCount, std::uint32_t pagesPerSegment) = 0;
    // Segment `index`, made (zeroed) when missing. ERROR_INVALID_INDEX at or past the capacity,
    // ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_STATE before Initialize.
    virtual DWORD GetSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) = 0;
    // Destroys every segment, the highest index first.
    virtual DWORD ReleaseSegments() = 0;
    // Makes `segmentCount` segments addressable.
    virtual DWORD Grow(std::uint32_t segmentCount) = 0;
    // Adds the bytes of the deck and of every segment to *bytes.
    virtual DWORD GetUsedRAM(std::uint64_t* bytes) = 0;
    // A new segment `index` of the container's pages per segment.
    virtual DWORD AllocateSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out);
    // Destroys *segment and nulls it; ERROR_INVALID_PARAMETER for null.
    virtual DWORD ReleaseSegment(CTarnixSpacePageMemorySegment** segment);
    // Segment `index` without making it: null when it was never made (all
    // of its pages are free then). ERROR_INVALID_INDEX at or past the capacity.
    virtual DWORD FindSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) = 0;

    std::uint32_t PagesPerSegment() const noexcept { return m_PagesPerSegment; }
    // Segment indices below this can be had.
    std::uint32_t SegmentCapacity() const noexcept { return m_SegmentCapacity; }
    // Highest segment index made so far + 1 (0 when none).
    std::uint32_t SegmentsInUse() const noexcept { return m_SegmentsInUse.load(std::memory_order_acquire); }
    // Pages with a counter other than 0, over every segment: moved by the
    // segments as their counters leave and reach 0.
    std::uint32_t UsedPages() const noexcept { return m_UsedPages.load(std::memory_order_relaxed); }
    // After a recount made while no counter changes.
    void SetUsedPages(std::uint32_t used) noexcept { m_UsedPages.store(used, std::memory_order_relaxed); }

protected:
    std::uint32_t m_PagesPerSegment = 0;
    std::uint32_t m_SegmentCapacity = 0;
    std::atomic<std::uint32_t> m_SegmentsInUse{0};
    std::atomic<std::uint32_t> m_UsedPages{0};
};

class CTarnixSpacePageMemorySegmentsFlat final : public CTarnixSpacePageMemorySegments {
public:
    // Deck geometry: 512 segment pointers per block, 700 blocks below
    // 0x1D200 segments, else (segments >> 9) x 3 + 3 blocks.
    static constexpr std::uint32_t kItemsPerSlot = 512;
    static constexpr std::uint32_t kDefaultSlots = 700;
    static constexpr std::uint32_t kDefaultSlotsLimit = 0x1D200;

    CTarnixSpacePageMemorySegmentsFlat() noexcept;
    ~CTarnixSpacePageMemorySegmentsFlat() override;

    DWORD Initialize(std::uint32_t segmentCount, std::uint32_t pagesPerSegment) override;
    DWORD GetSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) override;
    DWORD ReleaseSegments() override;
    DWORD Grow(std::uint32_t segmentCount) override;
    DWORD GetUsedRAM(std::uint64_t* bytes) override;
    DWORD FindSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out) override;

    // The capacity Initialize (segmentCount, pagesPerSegment) would set.
    static std::uint32_t CapacityFor(std::uint32_t segmentCount, std::uint32_t pagesPerSegment) noexcept;

private:
    // Deck blocks for `segmentCount` segments, never more than `segmentLimit` need.
    static std::uint32_t SlotsFor(std::uint32_t segmentCount, std::uint32_t segmentLimit) noexcept;
    // Makes segment `index` under the lock unless another thread did.
    DWORD MakeSegment(std::uint32_t index, CTarnixSpacePageMemorySegment** out);

    CTarnixCritical m_Lock;  // serialises making segments, growth and release
    DWORD m_LockStatus;
    std::atomic<bool> m_Initialized{false};  // publishes the geometry
    CTarnixDeck<CTarnixSpacePageMemorySegment*> m_Segments;
};

}  // namespace CTarnixCoreOld
