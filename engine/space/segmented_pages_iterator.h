// Free-page search over the page-memory segments. The iterator remembers
// where the last reservation ended and goes on from there, segment after
// segment; at the end of the container's capacity (ERROR_INVALID_INDEX) or when a segment
// cannot be made (ERROR_NOT_ENOUGH_MEMORY) it starts over at segment 1, once per call (a second
// end gives ERROR_DISK_FULL). An iterator with a page limit ends a pass at the limit
// too and starts over at segment 0: it must reach every page below the
// limit, and when page-memory segments are larger than the space's own
// segments, segment 0 holds pages besides the space's reserved ones.
// Pages are taken by compare-exchange from 0, so a page raised by a
// reference meanwhile is never handed out.
// Not thread-safe: the page memory manager's iterator lock guards it.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/space/page_memory_segments.h"

namespace CTarnixCoreOld {

class CSegmentedPagesIterator : public CTarnixObject {
public:
    // Passes over the container that one search may make.
    static constexpr std::uint8_t kPasses = 2;

    explicit CSegmentedPagesIterator(CTarnixSpacePageMemorySegments* container) noexcept : m_pContainer(container) {}
    ~CSegmentedPagesIterator() override = default;

    // Takes `count` free pages with consecutive indices; *firstPage is the
    // first. Their counters are 1 afterwards.
    virtual DWORD Reserve(std::uint32_t* firstPage, std::uint32_t count) = 0;
    // Forgets the position: the next search starts at segment 0.
    virtual void Reset() noexcept;
    // Moves to `offset` in segment `segmentIndex` (made when missing), also
    // within the current segment: the next search starts right there.
    virtual DWORD SeekTo(std::uint32_t segmentIndex, std::uint32_t offset);

    CTarnixSpacePageMemorySegment* CurrentSegment() const noexcept { return m_pCurrent; }
    std::uint32_t Offset() const noexcept { return m_Offset; }

protected:
    struct Position {
        std::uint32_t Segment;
        std::uint32_t Offset;
    };
    // Where the next search starts.
    Position Start() const noexcept;
    // The offsets of segment `segmentIndex` that lie below the page limit
    // (0 when the whole segment lies past it).
    std::uint32_t SearchEnd(std::uint32_t segmentIndex) const noexcept;
    // The segment a pass starts over at: 1, or 0 with a page limit.
    std::uint32_t RestartSegment() const noexcept;

    CTarnixSpacePageMemorySegment* m_pCurrent = nullptr;  // null after Reset
    CTarnixSpacePageMemorySegments* m_pContainer;         // not owned
    std::uint32_t m_Offset = 0;
    std::uint64_t m_PageLimit = ~std::uint64_t{0};  // pages at or past it are never handed out
    std::uint8_t m_Passes = kPasses;
};

class CEmptySegmentedPagesIterator final : public CSegmentedPagesIterator {
public:
    // An iterator at offset 0 of segment 0 (which is made) that hands out
    // only pages below `pageLimit` (0: no limit but the capacity). ERROR_INVALID_PARAMETER for
    // null arguments, ERROR_NOT_ENOUGH_MEMORY when memory is short, else the container's error.
    static DWORD Create(CTarnixSpacePageMemorySegments* container, std::uint32_t pageLimit,
                        std::unique_ptr<CEmptySegmentedPagesIterator>* out);

    // ERROR_INVALID_PARAMETER for a count of 0, ERROR_INVALID_ADDRESS for a null firstPage;
    // ERROR_DISK_FULL when no run of `count` free pages exists within two passes.
    DWORD Reserve(std::uint32_t* firstPage, std::uint32_t count) override;

private:
    using CSegmentedPagesIterator::CSegmentedPagesIterator;

    DWORD ReserveEmptyPage(std::uint32_t* firstPage);
    DWORD ReserveEmptyRange(std::uint32_t* firstPage, std::uint32_t count);
    // Scans from *at for `count` free pages in a row without taking them;
    // *at ends in the segment where the run ends. ERROR_DISK_FULL when the passes run out.
    DWORD FindFreeRun(Position* at, std::uint32_t count, std::uint8_t* passes, std::uint32_t* runStart);
    // Takes every page of the run. When one of them was taken meanwhile
    // (raised from 0 by a reference), gives back what it took, sets
    // *conflictPage and *conflict, and returns 0.
    DWORD TakeRun(std::uint32_t runStart, std::uint32_t count, bool* conflict, std::uint32_t* conflictPage);
    // Gives back the first `count` pages from `firstPage` (counter 1 -> 0).
    void GiveBack(std::uint32_t firstPage, std::uint32_t count);
};

}  // namespace CTarnixCoreOld
