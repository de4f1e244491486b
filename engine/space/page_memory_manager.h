// The page memory manager: one u32 reference counter per page of the page
// space, kept in RAM in page-memory segments, with the free-page search, the
// counters' section of the state dump, used-page statistics and, until the
// space is ready, a checked/valid flag byte per page for the consistency
// check (16 MiB, allocated when the first flag is set: until then every
// flag reads 0).
//
// Threads: counter changes and reads take no lock; reservation, iterator
// moves and recounting take the iterator lock; Initialize, SaveState,
// EvalStateSize and LoadState take the state lock and expect no counter
// traffic meanwhile (the space runs them on the core's thread before its
// workers start or after they stopped). CompleteInitialization, too, runs
// while no counter changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/memory_stream.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/page_memory_segments.h"
#include "engine/space/segmented_pages_iterator.h"

namespace CTarnixCoreOld {

// Pages that have a checked/valid flag byte before the space is ready.
constexpr std::uint32_t TN_PAGE_FLAGS_PAGES = 16777216;
constexpr std::uint8_t TN_PAGE_FLAG_CHECKED = 1;
constexpr std::uint8_t TN_PAGE_FLAG_VALID = 2;

// The operations the page space calls, in this order.
class CTarnixSpacePageMemoryManager : public CTarnixObject {
public:
    ~CTarnixSpacePageMemoryManager() override = default;

    // The ready step: recounts the used pages, lets a counter raised from 0
    // move the next page index, and drops the page flags (every page reads
    // as checked and valid afterwards). Always 0.
    virtual DWORD CompleteInitialization() = 0;
    // The counter of `page`, its segment made when missing. Writes through
    // it bypass the used counts until the next recount (the ready step).
    virtual DWORD GetPageReferenceCounterPointer(std::uint32_t page, TN_PAGE_COUNTER** out) = 0;
    // Takes `count` free pages with consecutive indices; they count as used
    // and their counters are 1. ERROR_DISK_FULL when no such run exists.
    virtual DWORD ReserveNewPages(std::uint32_t* firstPage, std::uint32_t count) = 0;
    // Pages whose counter is not 0.
    virtual DWORD GetNumberOfUsedPages(std::uint32_t* out) = 0;
    // The highest page ever raised from 0 (reported as allocated pages).
    virtual DWORD GetNumberOfAllocatedPages(std::uint32_t* out) = 0;
    // The last page handed out, or set by SeekIteratorToPage.
    virtual DWORD GetNextPageIndex(std::uint32_t* out) = 0;
    // Adds or takes `count` (not 0) and returns the new value. A counter
    // raised from 0 (new value == count) counts as a newly used page; one
    // that reaches 0 as a freed one. ERROR_INVALID_PARAMETER when the change would carry the
    // counter below 0 or past 0xFFFFFFFF (nothing changes then).
    virtual DWORD IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count, std::uint32_t* newValue) = 0;
    virtual DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count, std::uint32_t* newValue) = 0;
    // *out = the counter (0 for a page of a segment never made); ERROR_INVALID_INDEX for a
    // page past the capacity.
    virtual DWORD GetPageReferenceCounter(std::uint32_t page, std::uint32_t* out) = 0;
    // The counters' dump section (see page_memory_state.h).
    virtual DWORD SaveState(CVantStream* stream) = 0;
    virtual DWORD EvalStateSize(std::uint64_t* size) = 0;
    virtual DWORD LoadState(CVantStream* stream, std::uint32_t nextPage) = 0;
    // The next search starts at `page`; the next page index becomes `page`.
    virtual DWORD SeekIteratorToPage(std::uint32_t page) = 0;
    virtual bool IsPageReferenced(std::uint32_t page) = 0;
    // Adds the manager's memory to *bytes.
    virtual DWORD GetUsedRAM(std::uint64_t* bytes) = 0;
    // Raise or lower the lock count of every segment the pages touch.
    virtual DWORD LockPages(std::uint32_t firstPage, std::uint32_t count) = 0;
    virtual DWORD UnLockPages(std::uint32_t firstPage, std::uint32_t count) = 0;
    virtual bool IsPageChecked(std::uint32_t page) = 0;
    virtual bool IsPageValid(std::uint32_t page) = 0;
    // Flags the page checked, and valid when `valid`.
    virtual void SetPageValidity(std::uint32_t page, bool valid) = 0;
};

class CTarnixSpacePageMemoryManagerSegmented final : public CTarnixSpacePageMemoryManager {
public:
    CTarnixSpacePageMemoryManagerSegmented() noexcept;
    ~CTarnixSpacePageMemoryManagerSegmented() override;

    // Once: counters for `pageCount` pages in segments of `segmentSize`
    // pages (1 to TN_PAGE_MEMORY_MAX_SEGMENT_SIZE, else ERROR_INVALID_PARAMETER) and the iterator
    // at page 0. With a `pageLimit` (0: none) reservations hand out only
    // pages below it and the search wraps there, reusing freed pages; the
    // counters of pages past it still work. ERROR_INVALID_STATE when initialized already,
    // ERROR_NOT_ENOUGH_MEMORY when memory is short.
    DWORD Initialize(std::uint32_t pageCount, std::uint32_t segmentSize, std::uint32_t pageLimit = 0);

    // Pages per segment for a space of `pageCount` pages of `pageSize` bytes:
    // 128 to 512 MiB of pages, in steps of 128 MiB. ERROR_INVALID_PARAMETER for a page size of 0
    // or one too large for a segment of at least one page, ERROR_INVALID_ADDRESS for null out.
    static DWORD EvalOptimalSegmentSize(std::uint64_t pageCount, std::uint32_t pageSize, std::uint32_t* out);

    DWORD CompleteInitialization() override;
    DWORD GetPageReferenceCounterPointer(std::uint32_t page, TN_PAGE_COUNTER** out) override;
    DWORD ReserveNewPages(std::uint32_t* firstPage, std::uint32_t count) override;
    DWORD GetNumberOfUsedPages(std::uint32_t* out) override;
    DWORD GetNumberOfAllocatedPages(std::uint32_t* out) override;
    DWORD GetNextPageIndex(std::uint32_t* out) override;
    DWORD IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count, std::uint32_t* newValue) override;
    DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count, std::uint32_t* newValue) override;
    DWORD GetPageReferenceCounter(std::uint32_t page, std::uint32_t* out) override;
    DWORD SaveState(CVantStream* stream) override;
    DWORD EvalStateSize(std::uint64_t* size) override;
    // Loads into fresh segments and takes them only when the whole section
    // was read and fits (the manager is unchanged otherwise): ERROR_TAG_NOT_PRESENT for a
    // wrong signature, ERROR_INVALID_DATA for a segment size out of range, more records than
    // this manager's page count allows, or a record of another segment; the
    // stream's error when it runs short. A non-zero segment size in the dump
    // replaces the manager's. Used pages and the highest page are recounted
    // from the counters read; then the iterator seeks to `nextPage`.
    DWORD LoadState(CVantStream* stream, std::uint32_t nextPage) override;
    DWORD SeekIteratorToPage(std::uint32_t page) override;
    bool IsPageReferenced(std::uint32_t page) override;
    DWORD GetUsedRAM(std::uint64_t* bytes) override;
    DWORD LockPages(std::uint32_t firstPage, std::uint32_t count) override;
    DWORD UnLockPages(std::uint32_t firstPage, std::uint32_t count) override;
    bool IsPageChecked(std::uint32_t page) override;
    bool IsPageValid(std::uint32_t page) override;
    void SetPageValidity(std::uint32_t page, bool valid) override;

    std::uint32_t SegmentSize() const noexcept { return m_SegmentSize; }
    std::uint32_t PageCount() const noexcept { return m_PageCount; }
    std::uint32_t PageLimit() const noexcept { return m_PageLimit; }
    bool FollowsAllocations() const noexcept { return m_FollowAllocations.load(std::memory_order_relaxed); }
    // The segments, for inspection (tests, diagnostics).
    CTarnixSpacePageMemorySegments* Segments() const noexcept { return m_pContainer.get(); }

private:
    // A container for `pageCount` pages in `segmentSize` pages and an
    // iterator that hands out pages below `pageLimit` (0: no limit).
    struct Geometry {
        std::unique_ptr<CTarnixSpacePageMemorySegmentsFlat> Container;
        std::unique_ptr<CEmptySegmentedPagesIterator> Iterator;
    };
    static DWORD MakeGeometry(std::uint32_t pageCount, std::uint32_t segmentSize, std::uint32_t pageLimit,
                              Geometry* out);
    // Reads `segmentCount` records into the fresh `geometry`.
    static DWORD ReadSegments(CVantStream* stream, std::uint32_t segmentCount, const Geometry& geometry);

    // The segment of `page`; with `make` it is made when missing, else a
    // missing one is null.
    DWORD SegmentOf(std::uint32_t page, bool make, CTarnixSpacePageMemorySegment** out) const;
    // Recounts used pages (and, with `highest`, the highest used page) over
    // every segment made. Takes the iterator lock.
    std::uint32_t UpdateNumberOfUsedPages(bool highest);
    void RaiseHighestPage(std::uint32_t page) noexcept;
    // Raises (lock) or lowers the lock count of the segments of the pages.
    DWORD ChangeLocks(const char* name, std::uint32_t firstPage, std::uint32_t count, bool lock);
    // The flag byte of `page`; true when the flags were dropped (every page
    // is checked and valid then).
    bool ReadFlags(std::uint32_t page, std::uint8_t* flags);

    std::atomic<std::uint32_t> m_HighestPage{0};
    std::atomic<bool> m_FollowAllocations{false};
    std::uint32_t m_SegmentSize = 0;
    std::uint32_t m_PageCount = 0;
    std::uint32_t m_PageLimit = 0;  // 0: none
    std::unique_ptr<CTarnixSpacePageMemorySegmentsFlat> m_pContainer;
    std::unique_ptr<CEmptySegmentedPagesIterator> m_pIterator;  // declared after the container it walks
    CTarnixCritical m_IteratorLock;
    CTarnixCritical m_StateLock;
    CTarnixCritical m_FlagsLock;  // the flag buffer is made and dropped while others may read it
    DWORD m_LockStatus = ERROR_SUCCESS;
    bool m_Initialized = false;
    std::atomic<std::uint32_t> m_NextPageIndex{0};
    // TN_PAGE_FLAGS_PAGES bytes of zero-filled mapped memory once a flag was
    // set: only the pages of it that flags land in take RAM.
    struct FlagsRelease {
        void operator()(std::uint8_t* flags) const noexcept { TnMemoryFree(flags); }
    };
    std::unique_ptr<std::uint8_t, FlagsRelease> m_pPageFlags;
    bool m_FlagsDropped = false;
};

}  // namespace CTarnixCoreOld
