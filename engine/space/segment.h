// CTarnixSpaceSegment: one segment of the page space, `Pages` consecutive
// pages from `FirstPage`, with the counters that decide when it is empty and
// the page I/O into its store. Implementations: the file segment (one
// segment file), the stub (memory only, stores nothing) and the process-wide
// invalid segment handed out when a segment cannot be had.
//
// Accounting: UsedPages counts reserved pages (AllocatePage - ReleasePage),
// ReferenceSum the sum of their reference counters (AddRef - Release). Both
// are atomic; used pages stay within 0..Pages and neither goes below 0.
//
// Release exclusion. A segment is released (ResetSegment: file closed and
// deleted) only while it is empty: no used pages, no references, not locked.
// The emptiness check and the switch to the "releasing" state are one step
// under the segment's gate, and AllocatePage waits at the gate while the
// segment is releasing. So a page is never counted into a segment whose file
// is being deleted: a reservation that meets a release is counted after it,
// into the segment that is now uninitialized (its pages kept), and the
// space's next GetSegmentForPage initializes it again with a new file,
// keeping that count. ResetSegment tells through *wasReset whether it
// released the segment, so the space counts only real releases.
//
// Asynchronous page I/O: with a routine, a result of 0 means the routine has
// already run, ERROR_IO_PENDING that it runs later (once); any other result means it never
// runs. Without a routine the call completes before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/platform/memory.h"
#include "engine/platform/memory_stream.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

enum TN_SPACE_SEGMENT_STATE : std::uint32_t {
    TN_SPACE_SEGMENT_STATE_NONE = 0,
    TN_SPACE_SEGMENT_STATE_NORMAL = 1,
    TN_SPACE_SEGMENT_STATE_PHANTOM = 2,  // its file is missing and may not be created
};

constexpr std::uint32_t TN_SPACE_SEGMENT_INVALID_INDEX = 0xFFFFFFFFu;

// How a segment is set up (Initialize, PrepareSegment, RestoreState).
struct TN_SPACE_SEGMENT_PARAMETERS {
    std::uint32_t Pages = 0;          // pages in the segment
    std::uint32_t PageSize = 0;       // bytes per page of a new file; an existing file's header rules
    bool ReadOnly = false;            // nothing is written, no file is created
    bool RegenerateHeaders = false;   // a damaged or foreign header is replaced (never when read-only)
    bool PreventCreation = false;     // a missing file makes the segment phantom instead of created
    TN_SPACE_STORAGE_PARAMETERS* Storage = nullptr;  // directory and prefix; SpaceId and Overlapped written back
    GROUP_AFFINITY Affinity{};        // of the completion port the segment's file opens
};

// The record a segment writes into the space's state dump: six u32,
// little-endian: first page, pages, index, used pages, page size, reference sum.
constexpr std::uint32_t TN_SPACE_SEGMENT_RECORD_SIZE = 24;

class CTarnixSpaceSegment : public CTarnixObject {
public:
    explicit CTarnixSpaceSegment(std::uint32_t index) noexcept : m_Index(index) {}
    ~CTarnixSpaceSegment() override = default;

    // Kept from the segment interface's first version: nothing, 0.
    virtual DWORD Reserved2();
    virtual DWORD Close() = 0;
    // Sets the segment up (its store opened or created); 0 when it already is.
    virtual DWORD Initialize(std::uint32_t firstPage, const TN_SPACE_SEGMENT_PARAMETERS& parameters) = 0;
    // Opens or creates the store without initializing the segment.
    virtual DWORD PrepareSegment(const TN_SPACE_SEGMENT_PARAMETERS& parameters) = 0;
    // `page` is a page of the space in this segment; `size` 0 = bufferSize.
    // ERROR_INVALID_PARAMETER for a page outside the segment, a range past the page's end or a
    // buffer smaller than size.
    virtual DWORD WritePage(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer,
                            std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                            void* context) = 0;
    virtual DWORD WritePageForce(std::uint32_t page, std::uint32_t offsetInPage, const void* buffer,
                                 std::uint32_t bufferSize, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                 void* context) = 0;
    // Bytes the store never had (never written, past the end of a file that
    // grows with its writes) read as zeros; a store cut short gives ERROR_INVALID_DATA.
    virtual DWORD ReadPage(std::uint32_t page, std::uint32_t offsetInPage, void* buffer, std::uint32_t bufferSize,
                           std::uint32_t size, TN_SPACE_IO_CALLBACK routine, void* context) = 0;
    // Counts a reserved page (used pages + 1, reference sum + 1); waits while
    // the segment is releasing. ERROR_DISK_FULL when every page is counted already.
    virtual DWORD AllocatePage(std::uint32_t page) = 0;
    // Used pages - 1; ERROR_INVALID_STATE (nothing changes) when none is counted.
    virtual DWORD ReleasePage(std::uint32_t page);
    // Waits up to `limit` until fewer than Pages() pages are counted (a
    // ReleasePage wakes it): true when there is room on return.
    bool WaitForRoom(std::chrono::milliseconds limit);
    // ERROR_INVALID_DATA when the segment's store cannot hold the first `bytes` bytes of
    // page `page`, which must be there: the store ends before them. 0 here
    // (no store).
    virtual DWORD CheckHoldsPage(std::uint32_t page, std::uint32_t bytes);
    // Makes the store hold page `page` now, so that its writes cannot fail
    // later for want of room on the volume: a file that grows with its writes
    // is allocated over the page. ERROR_DISK_FULL when the volume cannot hold
    // it. 0 here (no store, or one allocated whole).
    virtual DWORD HoldPage(std::uint32_t page);
    // How many of the segment's pages, from its first, lie within what its
    // store holds now; the pages past them take room on the volume when
    // they are first held. Pages() here.
    virtual std::uint32_t PagesHeld();
    // The dump record (TN_SPACE_SEGMENT_RECORD_SIZE bytes, or none).
    virtual DWORD SaveState(CVantStream* stream) = 0;
    virtual std::uint64_t EvalStateSize() = 0;
    // Reads this segment's dump record; `parameters` as for Initialize
    // (Pages and PageSize must match the record's, else ERROR_INVALID_DATA).
    virtual DWORD RestoreState(CVantStream* stream, const TN_SPACE_SEGMENT_PARAMETERS& parameters) = 0;
    // Releases an empty, unlocked segment: its store is dropped (a file is
    // deleted unless lastSegment) and it becomes uninitialized. A segment in
    // use is left as it is (a warning, 0). *wasReset (may be null) tells
    // which happened.
    virtual DWORD ResetSegment(bool lastSegment, bool* wasReset) = 0;
    // Reference sum +/- n; the new sum. Release never goes below 0.
    virtual std::uint32_t AddRef(std::uint32_t n);
    virtual std::uint32_t Release(std::uint32_t n);
    // Adds the object's bytes to *total.
    virtual DWORD AddMemoryUsage(std::uint64_t* total);
    // Lock count +/- n; a locked segment is never released. UnLock of more
    // than is locked changes nothing and gives ERROR_INVALID_PARAMETER.
    virtual DWORD Lock(std::uint32_t n);
    virtual DWORD UnLock(std::uint32_t n, std::int32_t* lockCount);
    // What a page never written reads as: `size` zero bytes (0 = bufferSize)
    // into the buffer, with no store touched. ERROR_INVALID_PARAMETER for a null buffer,
    // ERROR_INCORRECT_SIZE when the buffer is smaller than size.
    virtual DWORD ReadNULLPage(void* buffer, std::uint32_t bufferSize, std::uint32_t size);

    std::uint32_t Index() const noexcept { return m_Index; }
    std::uint32_t FirstPage() const noexcept { return m_FirstPage.load(std::memory_order_acquire); }
    std::uint32_t Pages() const noexcept { return m_Pages.load(std::memory_order_acquire); }
    std::uint32_t PageSize() const noexcept { return m_PageSize.load(std::memory_order_acquire); }
    std::uint32_t UsedPages() const noexcept { return m_UsedPages.load(std::memory_order_acquire); }
    std::uint32_t ReferenceSum() const noexcept { return m_ReferenceSum.load(std::memory_order_acquire); }
    std::int32_t LockCount() const noexcept { return m_LockCount.load(std::memory_order_acquire); }
    std::uint32_t State() const noexcept { return m_State.load(std::memory_order_acquire); }
    bool IsInitialized() const noexcept { return m_Initialized.load(std::memory_order_acquire); }
    // No used pages and no references.
    bool IsEmpty() const noexcept { return UsedPages() == 0 && ReferenceSum() == 0; }
    // Not initialized because its file is missing and may not be created.
    bool IsPhantom() const noexcept { return !IsInitialized() && State() == TN_SPACE_SEGMENT_STATE_PHANTOM; }

protected:
    // AllocatePage's counting under the gate; traceName names the caller.
    DWORD CountAllocatedPage(const char* traceName, std::uint32_t page);
    // The gate (see the file comment): true when the segment was empty and
    // unlocked and is now releasing; false (a warning) otherwise.
    bool BeginRelease(const char* traceName);
    void EndRelease();
    // Takes a dumped count when the live one is still 0; false otherwise.
    static bool AdoptCount(std::atomic<std::uint32_t>& live, std::uint32_t stored) noexcept;

    const std::uint32_t m_Index;
    std::atomic<std::uint32_t> m_FirstPage{0};
    std::atomic<std::uint32_t> m_PageSize{0};
    std::atomic<std::uint32_t> m_Pages{0};
    std::atomic<std::uint32_t> m_UsedPages{0};
    std::atomic<std::uint32_t> m_ReferenceSum{0};
    std::atomic<bool> m_Initialized{false};
    std::atomic<std::int32_t> m_LockCount{0};
    std::atomic<std::uint32_t> m_State{TN_SPACE_SEGMENT_STATE_NONE};

private:
    std::mutex m_GateLock;
    std::condition_variable m_GateOpened;
    std::condition_variable m_PageReleased;  // ReleasePage lowered the used pages (under m_GateLock)
    bool m_Releasing = false;  // under m_GateLock
};

// The dump record's fields.
struct TN_SPACE_SEGMENT_RECORD {
    std::uint32_t FirstPage = 0;
    std::uint32_t Pages = 0;
    std::uint32_t Index = 0;
    std::uint32_t UsedPages = 0;
    std::uint32_t PageSize = 0;
    std::uint32_t ReferenceSum = 0;
};
void TnEncodeSegmentRecord(const TN_SPACE_SEGMENT_RECORD& record,
                           std::uint8_t (&bytes)[TN_SPACE_SEGMENT_RECORD_SIZE]) noexcept;
TN_SPACE_SEGMENT_RECORD TnDecodeSegmentRecord(const std::uint8_t (&bytes)[TN_SPACE_SEGMENT_RECORD_SIZE]) noexcept;

}  // namespace CTarnixCoreOld
