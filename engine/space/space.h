// CTarnixSpace: the page space as the core and the readers above it see
// it: fixed-size pages by u32 index, read and written synchronously or
// (through the block cache) asynchronously, reference-counted, reserved in
// runs of consecutive free pages, saved to and restored from a state dump.
// The base holds what every space shares: the page memory manager (the
// per-page counters and flags), the geometry, the ready switch and the
// tweak settings. Every operation that returns a DWORD returns a Win32
// code, 0 for success.
//
// Life: construct, Initialize (through the implementation's CreateInstance),
// page operations and dumps in any order, SetReady once the core's counters
// are restored, destroy. Before SetReady the page flags count and pages of
// phantom segments read as zeros; after it every page is checked and valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/buffer.h"
#include "engine/platform/memory.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/page_reader.h"
#include "engine/platform/requests_tracker.h"
#include "engine/space/page_memory_manager.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

enum TN_SPACE_STATE : std::uint32_t {
    TN_SPACE_STATE_CONSTRUCTED = 0,
    TN_SPACE_STATE_INITIALIZING = 1,
    TN_SPACE_STATE_WORKING = 2,
    TN_SPACE_STATE_DESTROYING = 3,
};

class CTarnixSpace : public CTarnixObject, public CTarnixPageReader {
public:
    CTarnixSpace() noexcept;
    ~CTarnixSpace() override;

    // State 1, the page manager (InitializePageManager), then the geometry
    // from `params`; state 2. The first failure is returned.
    virtual DWORD Initialize(TN_SPACE_PARAMETERS* params);
    // Makes the page manager for PageManagerPageCount pages (0: PageCount)
    // in segments of PageManagerSegmentSize pages (0: evaluated, 128 when
    // that fails), reserving only below PageLimit (0: no limit), and writes the two sizes back.
    // ERROR_INVALID_STATE when it exists already, ERROR_INVALID_ADDRESS for null params,
    // ERROR_NOT_ENOUGH_MEMORY when memory is short.
    virtual DWORD InitializePageManager(TN_SPACE_PARAMETERS* params);
    // Null: the space has no monitor.
    virtual CTarnixSpaceMonitor* GetMonitor() = 0;
    // WritePage of the whole buffer at offset 0.
    virtual DWORD WritePageBuffer(std::uint32_t page, const CTarnixBuffer* data) = 0;
    // Writes `size` bytes (0: bufferSize) at `offsetInPage` of the page.
    virtual DWORD WritePage(std::uint32_t page, const void* buffer, std::uint32_t bufferSize,
                            std::uint32_t offsetInPage, std::uint32_t size) = 0;
    // WritePage straight to the segment, past the cache and request bound.
    virtual DWORD WritePageForce(std::uint32_t page, const void* buffer, std::uint32_t bufferSize,
                                 std::uint32_t offsetInPage, std::uint32_t size) = 0;
    // Writes a zero page.
    virtual DWORD ClearPage(std::uint32_t page) = 0;
    // CTarnixPageReader: `size` bytes (0: bufferSize) from `offsetInPage`.
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t readAhead) override = 0;
    // Asynchronous page I/O: 0 = accepted, `routine` runs exactly once
    // later; any other result = refused, no routine call.
    virtual DWORD ReadPageAsync(std::uint32_t page, void* buffer, std::uint32_t size, std::uint32_t readAhead,
                                TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t offsetInPage) = 0;
    virtual DWORD WritePageAsync(std::uint32_t page, const void* buffer, std::uint32_t size,
                                 TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t offsetInPage) = 0;
    // Reference counting with the per-segment accounting.
    virtual DWORD IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) = 0;
    virtual DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) = 0;
    // Reserves `count` consecutive free pages; *firstPage is the first.
    virtual DWORD ReserveNewPage(std::uint32_t* firstPage, std::uint32_t count) = 0;
    // The state dump: a new buffer of a multiple of `alignment` bytes.
    virtual DWORD SaveToDump(CTarnixBuffer* out, std::uint32_t alignment) = 0;
    virtual DWORD LoadFromDump(CTarnixBuffer* in, std::uint32_t nextPageIndex, std::uint32_t mapSegmentSize) = 0;
    // The free-page search goes on from `page`.
    virtual DWORD SetNextPageIndex(std::uint32_t page) = 0;
    // Narrows [*firstPage, + *count) to the run of segments in use.
    virtual DWORD TestValidPagesRange(std::uint32_t* firstPage, std::uint32_t* count) = 0;
    // True when the page lies in a phantom segment (its file is missing).
    virtual bool TestIsPagePhantome(std::uint32_t page) = 0;
    // Stores the settings (TN_SPACE_TWEAK_*) and traces them.
    virtual void ApplyTweakSettings(std::uint32_t settings);
    virtual void CheckWaterMarks(std::uint32_t percent) = 0;
    virtual DWORD QuerySpaceUsage(TN_SPACE_USAGE* out) = 0;
    virtual DWORD LockPages(std::uint32_t firstPage, std::uint32_t count) = 0;
    virtual DWORD UnLockPages(std::uint32_t firstPage, std::uint32_t count) = 0;
    // True once ready; before, a phantom page is checked (not valid) and any
    // other page answers from the page manager's flags.
    virtual bool IsPageChecked(std::uint32_t page);
    virtual bool IsPageValid(std::uint32_t page);
    // Before ready, for a page that is not phantom: flags it checked (and
    // valid); otherwise nothing.
    virtual void SetPageValidity(std::uint32_t page, bool valid);
    virtual DWORD GetFragmentaionRation(std::uint64_t dataKilobytes, std::uint64_t moreKilobytes,
                                        std::uint32_t* percent) = 0;
    // Hooks that do nothing here.
    virtual void WakeAccessSegmentOptimizer() {}
    virtual void OnBeforeReady() {}
    virtual void OnReady() {}
    virtual void OnBeforeRelease() {}
    virtual void PrintSegmentMap(std::uint32_t /*firstPage*/, std::uint32_t /*lastPage*/) {}
    virtual void DbgPrintMemoryUsage() {}
    // Before SetReady, once the counters are restored: ERROR_INVALID_DATA when a page they
    // say is in use cannot be read from the store (a segment file that is
    // missing or too short), which would otherwise read as zeros; segment 0,
    // reserved whole, is not judged. 0 here.
    virtual DWORD CheckUsedPagesPresent() { return ERROR_SUCCESS; }
    // Whether `page` lies within what the space can ever hold; a map entry
    // naming any other page is damage. True here.
    virtual bool CanHoldPage(std::uint32_t /*page*/) { return true; }
    // Whether the store holds page `page` whole: its segment's file exists
    // and reaches past it. True here.
    virtual bool IsPagePresent(std::uint32_t /*page*/) { return true; }

    // The page manager's used pages and highest page raised from 0;
    // ERROR_INVALID_STATE without a page manager, ERROR_INVALID_ADDRESS for null out.
    DWORD GetNumberOfUsedPages(std::uint64_t* out);
    DWORD GetNumberOfAllocatedPages(std::uint64_t* out);
    // The reference counter of `page`.
    DWORD GetPageReferenceCounter(std::uint32_t page, std::uint32_t* out);

    // Once (later calls only trace): under the space lock OnBeforeReady, the
    // page manager's ready step (CompleteInitialization), the ready flag,
    // then WakeAccessSegmentOptimizer and OnReady.
    void SetReady();
    bool IsReady() const noexcept { return m_Ready.load(std::memory_order_acquire) != 0; }

    CTarnixSpacePageMemoryManagerSegmented* PageManager() const noexcept { return m_pPageManager.get(); }
    std::uint32_t PageCount() const noexcept { return m_PageCount; }
    std::uint32_t PageSize() const noexcept { return m_PageSize; }
    std::uint64_t SpaceIdentity() const noexcept { return m_SpaceIdentity; }
    std::uint32_t State() const noexcept { return m_State.load(std::memory_order_acquire); }
    bool IsReadOnly() const noexcept { return m_ReadOnly != 0; }
    bool IsOpenExisting() const noexcept { return m_OpenExisting != 0; }
    std::uint32_t TweakSettings() const noexcept { return m_TweakSettings.load(std::memory_order_relaxed); }

protected:
    std::unique_ptr<CTarnixSpacePageMemoryManagerSegmented> m_pPageManager;
    std::uint32_t m_PageCount = 0;
    std::uint32_t m_PageSize = 0;
    std::uint64_t m_SpaceIdentity = ~std::uint64_t{0};  // from the settings header
    std::atomic<std::uint32_t> m_State{TN_SPACE_STATE_CONSTRUCTED};
    CTarnixRequestsTracker m_RequestsTracker;  // outstanding asynchronous segment-file requests
    CTarnixCritical m_Lock;                    // the space lock
    DWORD m_LockStatus;
    std::uint8_t m_OpenExisting = 0;
    std::uint8_t m_ReadOnly = 0;
    std::atomic<std::uint8_t> m_Ready{0};
    std::atomic<std::uint32_t> m_TweakSettings{0};
};

}  // namespace CTarnixCoreOld
