// CTarnixSpacePageMemorySegment: the reference counters of one run of
// consecutive pages and the number of those pages whose counter is not 0.
//
// Counter changes take no lock. A counter leaves 0 and comes back to 0 only
// through compare-exchange, so every such transition moves the used count
// (the segment's and its container's total) exactly once and a page is
// never taken twice; a change that would carry a counter below 0 or past
// 0xFFFFFFFF is refused and leaves it as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/memory.h"
#include "engine/platform/memory_stream.h"
#include "engine/space/page_memory_state.h"

namespace CTarnixCoreOld {

class CTarnixSpacePageMemorySegment : public CTarnixObject {
public:
    CTarnixSpacePageMemorySegment() noexcept = default;
    ~CTarnixSpacePageMemorySegment() override = default;

    // Zeroed counters for `pageCount` pages of segment `index` (first page
    // index x pageCount). `usedTotal` (may be null) is moved with the used
    // count: the container's total over its segments. ERROR_INVALID_PARAMETER for 0 pages or pages
    // past the u32 page range, ERROR_NOT_ENOUGH_MEMORY when memory is short, ERROR_INVALID_STATE
    // when initialized already.
    DWORD Initialize(std::uint32_t index, std::uint32_t pageCount, std::atomic<std::uint32_t>* usedTotal = nullptr);

    // The first free page at or after *offset and below `end` (offsets past
    // the segment's pages are never looked at): 0 with *offset and *counter
    // set to it; with `reserve` the page is also taken (counter 0 -> 1, used
    // + 1). ERROR_DISK_FULL when the segment is full or *offset is not below the end,
    // ERROR_HANDLE_EOF when nothing is free from *offset to the end (*counter null then).
    DWORD SearchEmptyPage(std::uint32_t* offset, std::uint32_t end, TN_PAGE_COUNTER** counter, bool reserve);
    // Takes the page at `offset` when it is free (counter 0 -> 1, used + 1).
    bool TryReservePage(std::uint32_t offset) noexcept;

    // Adds or takes `count` (not 0) and stores the new value. A counter that
    // leaves 0 raises the used count, one that reaches 0 lowers it. ERROR_INVALID_PARAMETER for a
    // count of 0 or one that would carry the counter past its range,
    // ERROR_INVALID_INDEX for an offset outside the segment; the counter is unchanged then.
    DWORD IncrementPageReferenceCounter(std::uint32_t offset, std::uint32_t count, std::uint32_t* newValue);
    DWORD DecrementPageReferenceCounter(std::uint32_t offset, std::uint32_t count, std::uint32_t* newValue);

    // Writes the segment's record of the state dump. ERROR_INVALID_PARAMETER for a null stream.
    DWORD SaveState(CVantStream* stream);
    // Reads a record into this segment. The record must describe this very
    // segment (index, pages, first page) and hold no more used pages than
    // pages, else ERROR_INVALID_DATA and nothing changes; the used count is then recounted
    // from the counters read (the stored one is only checked). ERROR_INVALID_PARAMETER for a null
    // stream; the stream's error when it runs short.
    DWORD RestoreState(CVantStream* stream);

    // Counts the pages whose counter is not 0, stores and returns it (the
    // container's total is the caller's). Exact only while no counter changes.
    std::uint32_t RecountUsedPages() noexcept;
    // The highest page of the segment whose counter is not 0, if any.
    bool HighestUsedPage(std::uint32_t* page) const noexcept;

    // The lock count only counts; nothing waits on it. Returns the new value.
    std::uint32_t Lock() noexcept;
    std::uint32_t UnLock() noexcept;

    // Null for an offset outside the segment.
    TN_PAGE_COUNTER* Counter(std::uint32_t offset) const noexcept {
        return offset < m_PageCount ? &m_pCounters[offset] : nullptr;
    }
    std::uint32_t Index() const noexcept { return m_Index; }
    std::uint32_t PageCount() const noexcept { return m_PageCount; }
    std::uint32_t FirstPage() const noexcept { return m_FirstPage; }
    std::uint32_t UsedPages() const noexcept { return m_UsedPages.load(std::memory_order_relaxed); }
    std::uint32_t LockCount() const noexcept { return m_LockCount.load(std::memory_order_relaxed); }
    bool IsFull() const noexcept { return UsedPages() >= m_PageCount; }
    // The object and its counters.
    std::uint64_t MemoryUsage() const noexcept { return sizeof(*this) + std::uint64_t{m_PageCount} * 4; }

private:
    // A page left 0 (+1) or came back to it (-1).
    void CountUsed(bool left) noexcept;

    std::uint32_t m_Index = 0;
    std::uint32_t m_PageCount = 0;
    std::uint32_t m_FirstPage = 0;
    std::unique_ptr<TN_PAGE_COUNTER[]> m_pCounters;
    std::atomic<std::uint32_t> m_UsedPages{0};
    std::atomic<std::uint32_t> m_LockCount{0};
    std::atomic<std::uint32_t>* m_pUsedTotal = nullptr;
};

}  // namespace CTarnixCoreOld
