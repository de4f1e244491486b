// CTarnixSpaceSegmented: the page space kept in segment files. Segment n
// holds pages n x SegmentPages .. (n + 1) x SegmentPages - 1 in the file
// "<Prefix>.tnsp" (n = 0) or "<Prefix>_<n>.tnspx"; segment 0 also carries
// the space settings header (space_settings_header.h). The page memory
// manager counts references per page; each segment counts its used pages
// and the sum of their counters, and a segment whose counts reach 0 on a
// ready space is released (its file deleted unless it is the last one).
//
// Life: CreateInstance (create or open, segment 0's pages reserved), page
// traffic, dumps, SetReady once, destroy (Close drains the asynchronous
// requests first). The space's three workers (spare segments, empty
// segments, free-space polling) do not run yet: the seams they join are
// OnNewSegmentAllocated, the free-space tracker and WakeAccessSegmentOptimizer.
// Synchronous page I/O goes straight to the segments; the block cache,
// when it comes, joins in TransferPageSync, and the asynchronous page calls
// refuse with 5023 until then (a space without cache).
//
// Locks, in order: the space lock (reservation), the segment lock (segment
// set-up, release, page locking), the storage's lock. Reference changes
// take none; a segment's own gate keeps a page from being counted into a
// segment while it is released (segment.h). Monitor callbacks run with no
// space lock held: a reservation that meets a full volume reports it after
// leaving the space lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/platform/buffer.h"
#include "engine/platform/os_objects.h"
#include "engine/space/segment.h"
#include "engine/space/segment_storage.h"
#include "engine/space/space.h"
#include "engine/space/space_free_space.h"
#include "engine/space/space_monitor.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

// The segment section of the space dump, after the page manager's section:
//   offset size field
//        0   16  "DDStateHeaderSG" and a NUL
//       16    1  version, 1 (written, not examined)
//       17    4  u32 segment pages (written, not examined)
//       21    4  u32 segment count N
//       25  ...  for each segment 0 .. N - 1 its 24-byte record (segment.h);
//                a memory-only stub has none
constexpr char TN_SPACE_SEGMENTS_STATE_SIGNATURE[] = "DDStateHeaderSG";
constexpr std::uint32_t TN_SPACE_SEGMENTS_STATE_SIGNATURE_SIZE = 16;
static_assert(sizeof(TN_SPACE_SEGMENTS_STATE_SIGNATURE) == TN_SPACE_SEGMENTS_STATE_SIGNATURE_SIZE);
constexpr std::uint32_t TN_SPACE_SEGMENTS_STATE_VERSION_OFFSET = 16;
constexpr std::uint32_t TN_SPACE_SEGMENTS_STATE_SEGMENT_PAGES_OFFSET = 17;
constexpr std::uint32_t TN_SPACE_SEGMENTS_STATE_COUNT_OFFSET = 21;
constexpr std::uint32_t TN_SPACE_SEGMENTS_STATE_HEADER_SIZE = 25;
static_assert(TN_SPACE_SEGMENTS_STATE_COUNT_OFFSET + 4 == TN_SPACE_SEGMENTS_STATE_HEADER_SIZE);

class CTarnixSpaceSegmented final : public CTarnixSpace {
public:
    // Makes, initializes (creates or opens, from params->OpenExisting) and
    // reserves every page of segment 0. On failure nothing is left and *out
    // is untouched. `freeSpace` null: the file system's answer.
    static DWORD CreateInstance(TN_SPACE_PARAMETERS* params, CTarnixSpace** out);
    static DWORD CreateInstance(TN_SPACE_PARAMETERS* params, std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                                CTarnixSpace** out);

    ~CTarnixSpaceSegmented() override;

    // Creating: TotalBlocks and BlockSize non-zero, PageSize 0 = 4 MiB and
    // refused with 87 below 0x21000 or when not a multiple of 4096 and of
    // BlockSize; PageCount 0 = TotalBlocks x BlockSize / PageSize (87 when
    // that is 0 or does not fit 32 bits). Opening: the geometry comes from
    // the settings header (2013 when it is missing or not a space's, 13
    // when its values cannot be). The values settled are written back.
    DWORD Initialize(TN_SPACE_PARAMETERS* params) override;

    CTarnixSpaceMonitor* GetMonitor() override { return &m_Monitor; }
    DWORD WritePageBuffer(std::uint32_t page, const CTarnixBuffer* data) override;
    DWORD WritePage(std::uint32_t page, const void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                    std::uint32_t size) override;
    DWORD WritePageForce(std::uint32_t page, const void* buffer, std::uint32_t bufferSize,
                         std::uint32_t offsetInPage, std::uint32_t size) override;
    DWORD ClearPage(std::uint32_t page) override;
    // Zeros without I/O for a page whose counter is 0 on a ready, writable
    // space, and for a page of a phantom segment before ready.
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t readAhead) override;
    // Only the block cache carries these: 5023 without one.
    DWORD ReadPageAsync(std::uint32_t page, void* buffer, std::uint32_t size, std::uint32_t readAhead,
                        TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t offsetInPage) override;
    DWORD WritePageAsync(std::uint32_t page, const void* buffer, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                         void* context, std::uint32_t offsetInPage) override;
    // A counter raised from 0 counts as a used page of its segment, on a
    // ready space too (or the increment is undone and the failure returned).
    DWORD IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override;
    // The last reference of a segment's last page releases the segment on a
    // ready space (never segment 0).
    DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override;
    // Under the space lock. 112 when no run of `count` free pages exists; 31
    // when a page cannot be counted in its segment (all pages given back).
    DWORD ReserveNewPage(std::uint32_t* firstPage, std::uint32_t count) override;
    DWORD SaveToDump(CTarnixBuffer* out, std::uint32_t alignment) override;
    // 38 for an empty or exhausted dump, 2013 for a wrong segment-section
    // signature, 13 for a count this space cannot hold; the page manager's
    // own refusals (page_memory_manager.h).
    DWORD LoadFromDump(CTarnixBuffer* in, std::uint32_t nextPageIndex, std::uint32_t mapSegmentSize) override;
    DWORD SetNextPageIndex(std::uint32_t page) override;
    DWORD TestValidPagesRange(std::uint32_t* firstPage, std::uint32_t* count) override;
    bool TestIsPagePhantome(std::uint32_t page) override;
    void CheckWaterMarks(std::uint32_t percent) override;
    DWORD QuerySpaceUsage(TN_SPACE_USAGE* out) override;
    // Whole segments only: count must be SegmentPages (87).
    DWORD LockPages(std::uint32_t firstPage, std::uint32_t count) override;
    // Releases the segment when it is unlocked and empty on a ready space.
    DWORD UnLockPages(std::uint32_t firstPage, std::uint32_t count) override;
    DWORD GetFragmentaionRation(std::uint64_t dataKilobytes, std::uint64_t moreKilobytes,
                                std::uint32_t* percent) override;
    void PrintSegmentMap(std::uint32_t firstPage, std::uint32_t lastPage) override;
    void DbgPrintMemoryUsage() override;
    // From segment startPage / SegmentPages + 1 on, the first whose file does
    // not exist; kept for GetLastNotExistSegmentParams.
    virtual DWORD SearchNextNotExistSegmentParams(std::uint32_t startPage, TN_SPACE_STORAGE_PARAMETERS* storage,
                                                  std::uint32_t* firstPage, std::uint32_t* lastPage);
    // The kept pair; 13 while either is 0.
    virtual DWORD GetLastNotExistSegmentParams(std::uint32_t* firstPage, std::uint32_t* lastPage);

    // Segments per page count and page-manager segment size: 128 to 512 MiB
    // of pages in steps of 128 MiB, at least and a multiple of
    // pageManagerSegmentSize. 87 for a page size of 0, 487 for null out.
    static DWORD EvalOptimalSegmentSize(std::uint32_t pageCount, std::uint32_t pageSize,
                                        std::uint32_t pageManagerSegmentSize, std::uint32_t* segmentPages);

    // The segment of `page`, set up on first use: an initialized segment, a
    // phantom one before ready, or the invalid segment when it cannot be had
    // (then, on a ready space and for 112, the monitor hears code 2 unless
    // `noFreeSpace` is given: it is set instead, for a caller under a lock).
    CTarnixSpaceSegment* GetSegmentForPage(std::uint32_t page, bool* noFreeSpace = nullptr);
    // Storage segment `index`, null on failure.
    CTarnixSpaceSegment* GetSegment(std::uint32_t index);
    // Page I/O into the segment. Without a routine it is synchronous. With
    // one, it takes a request slot (at most 64 in flight) and the routine
    // runs exactly once whatever the result: 997 (or 259) = later, 0 =
    // already, any failure = already, with that status.
    DWORD ReadWritePageInternal(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                                std::uint32_t offsetInPage, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                void* context);
    // Opens or creates a segment's file without initializing it (for the
    // spare-segment worker).
    DWORD PrepareSegment(CTarnixSpaceSegment* segment);
    // Stops the workers and waits for the asynchronous requests; the
    // destructor calls it. Later asynchronous requests are refused (5023).
    DWORD Close();

    std::uint32_t SegmentPages() const noexcept { return m_SegmentPages; }
    std::uint32_t BlocksPerSegment() const noexcept { return m_BlocksPerSegment; }
    std::uint32_t ReferenceWatermark() const noexcept { return m_ReferenceWatermark; }
    std::uint32_t SegmentsInUse() const noexcept { return m_SegmentsInUse.load(std::memory_order_acquire); }
    std::uint32_t LastInitializedSegment() const noexcept {
        return m_LastInitializedSegment.load(std::memory_order_acquire);
    }
    std::uint32_t LastReservedSegment() const noexcept { return m_LastReservedSegment.load(std::memory_order_acquire); }
    const TN_SPACE_STORAGE_PARAMETERS& Storage() const noexcept { return m_Storage; }
    CTarnixSpaceSegmentsStorageFlat* Segments() const noexcept { return m_pSegments.get(); }

private:
    explicit CTarnixSpaceSegmented(std::unique_ptr<CTarnixFreeSpaceSource> freeSpace) noexcept;

    // Initialize's parts.
    DWORD SettleNewGeometry(TN_SPACE_PARAMETERS* params);
    DWORD ReadGeometryOfExistingSpace(TN_SPACE_PARAMETERS* params);
    DWORD SettleSegments(TN_SPACE_PARAMETERS* params);
    void KeepParameters(const TN_SPACE_PARAMETERS& params);
    DWORD SaveSpaceSettings(CTarnixSpaceSegment* segment, const TN_SPACE_PARAMETERS& params);
    DWORD ReadSpaceSettings(CTarnixSpaceSegment* segment, TN_SPACE_PARAMETERS* params);

    // Segment set-up, under the segment lock.
    TN_SPACE_SEGMENT_PARAMETERS SegmentParameters(bool preventCreation);
    DWORD InitializeSegment(CTarnixSpaceSegment* segment);
    // 112 when a segment file must be made and the volume cannot take it.
    DWORD CheckRoomForSegment(std::uint32_t index);
    // Counts a page raised from 0 in its segment (used pages and one
    // reference) and makes sure the segment is set up, as a release may have
    // come in between. On failure nothing stays counted.
    DWORD CountPageInSegment(CTarnixSpaceSegment* segment, std::uint32_t page);
    // Gives reserved pages back (their counters and segment counts).
    void ReturnReservedPages(std::uint32_t firstPage, std::uint32_t count, std::uint32_t counted);

    // Segments' life seen by the workers: a segment came into use, one was
    // released (its file deleted unless it is the last initialized one).
    void OnNewSegmentAllocated();
    // Raises `value` to at least `atLeast`.
    static void RaiseTo(std::atomic<std::uint32_t>& value, std::uint32_t atLeast) noexcept;
    void OnSegmentReleased(CTarnixSpaceSegment* segment);
    // Releases the segment when, on a ready space, it is empty and unlocked.
    void ReleaseIfEmpty(CTarnixSpaceSegment* segment);

    // The synchronous page transfer (the block cache's path joins here).
    DWORD TransferPageSync(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                           std::uint32_t offsetInPage, std::uint32_t size);
    DWORD EnsureEmptyPage();
    bool IsFileSegment(std::uint32_t index) const noexcept { return !m_MemoryOnly || index == 0; }
    std::uint32_t SegmentOfPage(std::uint32_t page) const noexcept { return page / m_SegmentPages; }

    // Dumps.
    DWORD EvalStateSize(std::uint32_t segmentCount, std::uint64_t* out);
    DWORD SaveSegments(CVantStream* stream, std::uint32_t segmentCount);
    // `bytesLeft`: the dump's bytes from the segment section on.
    DWORD LoadSegments(CVantStream* stream, std::uint64_t bytesLeft);

    CTarnixSpaceMonitorDescriptor m_Monitor;
    TN_SPACE_STORAGE_PARAMETERS m_Storage{};
    TN_SPACE_DEFRAG_CALLBACK m_DefragCallback = nullptr;
    std::uint32_t m_DefragFlags = 0;
    void* m_DefragContext = nullptr;
    std::uint32_t m_ReferenceWatermark = 0;
    std::uint32_t m_CacheSizeMB = 0;
    std::uint32_t m_CacheMode = 3;
    std::uint8_t m_WarmUpAllowed = 1;
    std::uint8_t m_WarmUpArmed = 0;
    std::uint32_t m_SegmentPages = 0;
    std::uint32_t m_BlocksPerSegment = 0;
    std::uint32_t m_RegenerateHeaders = 0;
    std::uint8_t m_MemoryOnly = 0;
    std::unique_ptr<CTarnixSpaceSegmentsStorageFlat> m_pSegments;
    std::atomic<std::uint32_t> m_LastReservedSegment{0};
    std::atomic<std::uint32_t> m_LastInitializedSegment{0};
    CTarnixFreeVolumeSpaceTracker m_FreeSpace;
    CTarnixCritical m_SegmentLock;
    DWORD m_SegmentLockStatus = ERROR_INVALID_STATE;  // until Initialize creates it
    std::atomic<std::uint32_t> m_DefragmentedSegment{0};
    std::atomic<std::uint32_t> m_SpareSegments{0};
    std::atomic<std::uint32_t> m_SegmentsInUse{0};
    bool m_WorkersEnabled = false;  // the workers' seam: nothing runs yet
    CTarnixBuffer m_EmptyPage;
    std::atomic<bool> m_EmptyPageReady{false};
    std::uint32_t m_NotExistFirstPage = 0;
    std::uint32_t m_NotExistLastPage = 0;
    GROUP_AFFINITY m_Affinity{};
};

}  // namespace CTarnixCoreOld
