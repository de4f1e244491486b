// CTarnixSpaceSegmented: the page space kept in segment files. Segment n
// holds pages n x SegmentPages .. (n + 1) x SegmentPages - 1 in the file
// "<Prefix>.tnsp" (n = 0) or "<Prefix>_<n>.tnspx"; segment 0 also carries
// the space settings header (space_settings_header.h). The page memory
// manager counts references per page; each segment counts its used pages
// and the sum of their counters, and a segment whose counts reach 0 on a
// ready space is released (its file deleted unless it is the last one).
//
// Life: CreateInstance (create or open, segment 0's pages reserved), page
// traffic, dumps, SetReady once (cache warm-up, then the access segment
// optimizer is woken), destroy (Close stops the workers, flushes the cache
// and drains the asynchronous requests first).
//
// Block cache (space_cache.cpp): when it could be created, synchronous page
// I/O goes through it and the asynchronous page calls are carried by it;
// the cache reaches the segments through the device callbacks, which split
// sector ranges at page boundaries. Workers (space_segmented_workers.cpp):
// an opened, writable space runs four: the access segment optimizer (a
// spare segment ahead of the writes; on low free space the monitor hears it
// and the most fragmented segment goes to the core's defragmentation), the
// empty segments optimizer (releases what the prevent-destroying tweak held
// back), the free-space tracker (polls until free space grows back) and the
// page holder (allocates segment 0's file a few pages ahead of the log once
// the space is ready, so that a reservation, which the core makes at each
// page switch with every writer waiting, seldom has to grow the file
// itself). A new writable space runs the page holder alone.
//
// Locks, in order: the space lock (reservation), the segment lock (segment
// set-up, release, page locking), the storage's lock. Reference changes
// take none; a segment's own gate keeps a page from being counted into a
// segment while it is released (segment.h). Monitor and defragmentation
// callbacks run with no space lock held: a reservation that meets a full
// volume reports it after leaving the space lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "compat/qmcache/qmcache.h"
#include "compat/win32/win32_errors.h"
#include "compat/win32/win32_types.h"
#include "engine/platform/buffer.h"
#include "engine/platform/record_pool.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/segment.h"
#include "engine/space/segment_storage.h"
#include "engine/space/space.h"
#include "engine/space/space_free_space.h"
#include "engine/space/space_monitor.h"
#include "engine/space/space_parameters.h"
#include "engine/space/space_workers.h"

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

// One asynchronous segment request: the transfer, the caller's routine and
// the tracker that issues it on a slot. Kept by the space for reuse.
struct TN_SPACE_SEGMENT_REQUEST : TnTrackedRequest {
    TN_SPACE_IO_CALLBACK Routine = nullptr;
    void* Context = nullptr;
    CTarnixRequestsTracker* Tracker = nullptr;
    TnRecordPool<TN_SPACE_SEGMENT_REQUEST>* Pool = nullptr;  // takes it back
    CTarnixSpaceSegment* Segment = nullptr;
    std::uint32_t Page = 0;
    void* Buffer = nullptr;
    std::uint32_t BufferSize = 0;
    std::uint32_t OffsetInPage = 0;
    std::uint32_t Size = 0;
    bool Write = false;
};

// One cache device request split into page pieces: its own reference and
// one per piece; the drop that reaches 0 runs the routine. Kept by the
// space for reuse.
struct TN_SPACE_SPLIT_REQUEST {
    TN_SPACE_IO_CALLBACK Routine = nullptr;
    void* Context = nullptr;
    std::atomic<std::uint32_t> Outstanding{1};
    std::atomic<std::uint32_t> Bytes{0};
    std::atomic<std::uint32_t> Status{ERROR_SUCCESS};
    TnRecordPool<TN_SPACE_SPLIT_REQUEST>* Pool = nullptr;  // takes it back
};

class CTarnixSpaceSegmented final : public CTarnixSpace {
    static constexpr std::uint32_t kKeptRequests = 1024;

public:
    // Makes, initializes (creates or opens, from params->OpenExisting) and
    // reserves every page of segment 0. On failure nothing is left and *out
    // is untouched. `freeSpace` null: the file system's answer; `clock`
    // null: the free-space tracker pauses in real time.
    static DWORD CreateInstance(TN_SPACE_PARAMETERS* params, CTarnixSpace** out);
    static DWORD CreateInstance(TN_SPACE_PARAMETERS* params, std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                                CTarnixSpace** out);
    static DWORD CreateInstance(TN_SPACE_PARAMETERS* params, std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                                std::unique_ptr<CTarnixSpaceClock> clock, CTarnixSpace** out);

    ~CTarnixSpaceSegmented() override;

    // Creating: TotalBlocks and BlockSize non-zero, PageSize 0 = 4 MiB and
    // refused with ERROR_INVALID_PARAMETER below 0x21000 or when not a multiple of 4096 and of
    // BlockSize; PageCount 0 = TotalBlocks x BlockSize / PageSize (ERROR_INVALID_PARAMETER when
    // that is 0 or does not fit 32 bits). Opening: the geometry comes from the settings header
    // (ERROR_TAG_NOT_PRESENT when it is missing or not a space's, ERROR_INVALID_DATA when its
    // values cannot be). Either way a PageLimit below the pages of segment 0 is ERROR_INVALID_PARAMETER. The values
    // settled are written back.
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
    // Only the block cache carries these: ERROR_INVALID_STATE without one; ERROR_INVALID_PARAMETER
    // for a block size that is not a multiple of 512, a null buffer or routine, a range that is not
    // block-aligned or that crosses the page's end. `readAhead` (at least 512) bytes past the range
    // are hinted to the cache first.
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
    // Under the space lock. Pages go forward from the last one taken; when the
    // volume has no room for the next segment's file, free pages in the files
    // there are are taken instead. ERROR_DISK_FULL when neither holds a run of
    // `count` free pages; ERROR_GEN_FAILURE when a page cannot be counted in
    // its segment otherwise (all pages given back).
    DWORD ReserveNewPage(std::uint32_t* firstPage, std::uint32_t count) override;
    DWORD SaveToDump(CTarnixBuffer* out, std::uint32_t alignment) override;
    // ERROR_HANDLE_EOF for an empty or exhausted dump, ERROR_TAG_NOT_PRESENT for a wrong
    // segment-section signature, ERROR_INVALID_DATA for a count this space cannot hold; the page
    // manager's own refusals (page_memory_manager.h).
    DWORD LoadFromDump(CTarnixBuffer* in, std::uint32_t nextPageIndex, std::uint32_t mapSegmentSize) override;
    DWORD SetNextPageIndex(std::uint32_t page) override;
    DWORD TestValidPagesRange(std::uint32_t* firstPage, std::uint32_t* count) override;
    bool TestIsPagePhantome(std::uint32_t page) override;
    DWORD CheckUsedPagesPresent() override;
    // False beyond the segment table's capacity.
    bool CanHoldPage(std::uint32_t page) override;
    bool IsPagePresent(std::uint32_t page) override;
    // Whether segment `index` has a file on the volume (a stub has none).
    bool SegmentFileExists(std::uint32_t index);
    // For a space without a page limit: the pages reservations can still
    // have, counted up to `enough`. These are the free pages in segments
    // whose files exist (ahead of the next page index, a spare file
    // included, and behind it, which reservations take once no further file
    // fits), then the pages of as many new segment files (a header page
    // each) as the volume's free bytes hold now, less a page's bytes for the
    // file system and, while the workers run, a file's for a spare segment.
    // False when the volume cannot tell.
    bool CountRoomAhead(std::uint64_t enough, std::uint64_t* pages);
    // The page after the last one of the highest-numbered segment file in
    // the space's directory: pages at or past it hold nothing. A log that
    // took freed pages again may lie far below it. False when the directory
    // cannot be read (or the space keeps no files past segment 0).
    bool EndOfSegmentFiles(std::uint64_t* end);
    // Segments 1 to the last initialized one - 1 whose reference sum is
    // below the watermark (percent 0) or percent % of the blocks per segment
    // go to the defragmentation callback; nothing while bit 0 of DefragFlags
    // is clear or the space is not working.
    void CheckWaterMarks(std::uint32_t percent) override;
    // The segments CheckWaterMarks weighs: 1 to the last initialized one - 1
    // (pages are taken from that one now), set up and holding pages.
    struct SegmentInUse {
        std::uint32_t FirstPage;
        std::uint32_t Pages;
        std::uint32_t ReferenceSum;
    };
    std::vector<SegmentInUse> SegmentsToWeigh() const;
    // Segments in use, and spare segments while the workers run.
    DWORD QuerySpaceUsage(TN_SPACE_USAGE* out) override;
    // Whole segments only: count must be SegmentPages (ERROR_INVALID_PARAMETER).
    DWORD LockPages(std::uint32_t firstPage, std::uint32_t count) override;
    // Releases the segment when it is unlocked and empty on a ready space.
    DWORD UnLockPages(std::uint32_t firstPage, std::uint32_t count) override;
    DWORD GetFragmentaionRation(std::uint64_t dataKilobytes, std::uint64_t moreKilobytes,
                                std::uint32_t* percent) override;
    // Switching TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING on cancels a walk of
    // the empty segments optimizer; switching it off wakes that worker on a
    // ready space, which releases the segments that were kept.
    void ApplyTweakSettings(std::uint32_t settings) override;
    void WakeAccessSegmentOptimizer() override;
    // Warms the cache (when armed: a cache above 16 MiB, and allowed).
    void OnBeforeReady() override;
    // Wakes the page holder, which waits for a ready space.
    void OnReady() override;
    void PrintSegmentMap(std::uint32_t firstPage, std::uint32_t lastPage) override;
    void DbgPrintMemoryUsage() override;
    // From segment startPage / SegmentPages + 1 on, the first whose file does
    // not exist; kept for GetLastNotExistSegmentParams.
    virtual DWORD SearchNextNotExistSegmentParams(std::uint32_t startPage, TN_SPACE_STORAGE_PARAMETERS* storage,
                                                  std::uint32_t* firstPage, std::uint32_t* lastPage);
    // The kept pair; ERROR_INVALID_DATA while either is 0.
    virtual DWORD GetLastNotExistSegmentParams(std::uint32_t* firstPage, std::uint32_t* lastPage);

    // Segments per page count and page-manager segment size: 128 to 512 MiB
    // of pages in steps of 128 MiB, at least and a multiple of pageManagerSegmentSize.
    // ERROR_INVALID_PARAMETER for a page size of 0, ERROR_INVALID_ADDRESS for null out.
    static DWORD EvalOptimalSegmentSize(std::uint32_t pageCount, std::uint32_t pageSize,
                                        std::uint32_t pageManagerSegmentSize, std::uint32_t* segmentPages);

    // The segment of `page`, set up on first use: an initialized segment, a
    // phantom one before ready, or the invalid segment when it cannot be had
    // (then, on a ready space and for ERROR_DISK_FULL, the monitor hears code 2 unless
    // `noFreeSpace` is given: it is set instead, for a caller under a lock).
    CTarnixSpaceSegment* GetSegmentForPage(std::uint32_t page, bool* noFreeSpace = nullptr);
    // Storage segment `index`, null on failure.
    CTarnixSpaceSegment* GetSegment(std::uint32_t index);
    // Page I/O into the segment. Without a routine it is synchronous. With
    // one, it takes a request slot (at most 64 in flight; past that it
    // waits in the tracker's queue, not in the caller's thread) and the routine
    // runs exactly once whatever the result: ERROR_IO_PENDING (or ERROR_QM_PENDING) = later, 0 =
    // already, any failure = already, with that status. Bad arguments and
    // a segment that could not be set up are refused at once; a request
    // that waits for a slot reports any later refusal through the routine. A read from a
    // segment whose file is missing (phantom) or does not open as a
    // segment's is ERROR_INVALID_DATA.
    DWORD ReadWritePageInternal(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                                std::uint32_t offsetInPage, std::uint32_t size, TN_SPACE_IO_CALLBACK routine,
                                void* context);
    // Opens or creates a segment's file without initializing it (for the
    // spare-segment worker).
    DWORD PrepareSegment(CTarnixSpaceSegment* segment);
    // Stops the workers, flushes the cache, waits for the asynchronous
    // requests and destroys the cache; the destructor calls it. Later
    // asynchronous requests are refused (ERROR_INVALID_STATE).
    DWORD Close();

    // The cache's device: `sectors` 512-byte sectors from `lba` (sector s
    // lies in page s / (page size / 512)), split at page boundaries into
    // ReadWritePageInternal calls. Without a routine it is synchronous. With
    // one, the routine runs exactly once, after the last piece, with the
    // total bytes and the last failure; the result is then 0 (done), 259
    // (pieces pending) or, only when the first piece failed and nothing is
    // in flight, that failure without any routine call. ERROR_INVALID_PARAMETER for a null
    // buffer, no sectors or a range past the page index range.
    DWORD ReadWriteInternal(std::uint64_t lba, std::uint64_t sectors, void* buffer, bool write,
                            TN_SPACE_IO_CALLBACK routine, void* context);
    static std::uint32_t SpaceCacheReadCallback(void* space, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                                                std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine,
                                                void* context);
    static std::uint32_t SpaceCacheWriteCallback(void* space, std::uint64_t lba, std::uint64_t sectors, void* buffer,
                                                 std::uint32_t bytes, QMCACHE_COMPLETION_ROUTINE routine,
                                                 void* context);
    // The synchronous page transfer through the cache: `size` bytes (0:
    // bufferSize) at `offsetInPage`. ERROR_INVALID_PARAMETER for a block size that is not a
    // multiple of 512, a null buffer, a size above bufferSize or a range
    // crossing the page's end; 0xC000000D for a write not aligned to the
    // block size (nothing written). Unaligned reads read the aligned range
    // into a temporary block.
    DWORD ReadWritePageCached(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                              std::uint32_t offsetInPage, std::uint32_t size);
    bool HasCache() const noexcept { return m_hCache != nullptr; }
    // True while the workers run (an opened, writable space, until Close).
    bool WorkersRunning() const noexcept { return m_AccessOptimizer.IsEnabled(); }

    // One pass of each worker. The worker threads run them; they are public
    // so that a pass can be driven on a space whose workers do not run.
    // Spare segment ahead of the writes, then on low or no free space: the
    // monitor, the free-space tracker and the most fragmented segment.
    void RunAccessSegmentOptimizerPass();
    // Releases the empty segments 1 .. last reserved - 1 unless cancelled.
    void RunEmptySegmentsOptimizerPass();
    // One poll of the volume: true (and code 0 to the monitor) when free
    // space grew since the previous poll and two segments fit again.
    bool PollFreeSpace();
    // The page holder's pass (the worker runs it on a ready space only).
    // Holds (allocates) segment 0's pages after the last one reserved, up
    // to TN_SPACE_PAGES_HELD_AHEAD of them, never past segment 0 or the page
    // limit, and only while the volume keeps LowFreeSpaceBytes() besides:
    // near a full volume each reservation holds its own page, so the room
    // counted against the reserve is what it was without the window. Such a
    // page is free space in a file, as a freed one is: counted by
    // CountRoomAhead as held, taken by a reservation without growing the
    // file, and read as zeros (no log page names it) after a crash.
    void RunPageHolderPass();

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
    CTarnixSpaceSegmented(std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                          std::unique_ptr<CTarnixSpaceClock> clock) noexcept;

    // Initialize's parts.
    DWORD SettleNewGeometry(TN_SPACE_PARAMETERS* params);
    DWORD ReadGeometryOfExistingSpace(TN_SPACE_PARAMETERS* params);
    DWORD SettleSegments(TN_SPACE_PARAMETERS* params);
    // ERROR_INVALID_PARAMETER for a page limit below the pages of segment 0, which every space
    // reserves for itself.
    DWORD CheckPageLimit(const TN_SPACE_PARAMETERS& params) const;
    void KeepParameters(const TN_SPACE_PARAMETERS& params);
    DWORD SaveSpaceSettings(CTarnixSpaceSegment* segment, const TN_SPACE_PARAMETERS& params);
    DWORD ReadSpaceSettings(CTarnixSpaceSegment* segment, TN_SPACE_PARAMETERS* params);

    // Segment set-up, under the segment lock.
    TN_SPACE_SEGMENT_PARAMETERS SegmentParameters(bool preventCreation);
    DWORD InitializeSegment(CTarnixSpaceSegment* segment);
    // ERROR_DISK_FULL when a segment file must be made and the volume cannot take it.
    DWORD CheckRoomForSegment(std::uint32_t index);
    // Counts a page raised from 0 in its segment (used pages and one
    // reference) and makes sure the segment is set up, as a release may have
    // come in between. On failure nothing stays counted.
    DWORD CountPageInSegment(CTarnixSpaceSegment* segment, std::uint32_t page);
    // Takes `count` pages from the page manager and counts them in their
    // segments; on failure gives them back, leaves the first page tried in
    // *firstPage and sets *noFreeSpace when a segment's file did not fit.
    DWORD ReserveCountedPages(std::uint32_t* firstPage, std::uint32_t count, bool* noFreeSpace);
    // The first run of `count` free pages in segments whose files exist,
    // searched from the segment after `after`'s round to it again.
    bool FindFreeRunInFiles(std::uint32_t after, std::uint32_t count, std::uint32_t* runStart);
    // The pages of the whole new segment files `freeBytes` hold, less a
    // page's bytes for the file system and, while the workers run, a file's
    // for a spare segment.
    std::uint64_t PagesOfNewFiles(std::uint64_t freeBytes) const noexcept;
    // The pages of segment 0 its file holds already (from page 0 on).
    std::uint64_t SegmentZeroHeldEnd();
    // Pages the volume's free bytes give: `unheld` free pages of segment 0
    // first, a page's bytes each, then new segment files.
    std::uint64_t VolumePages(std::uint64_t unheld, std::uint64_t freeBytes) const noexcept;
    // Free pages of the initialized segments, leaving out the pages in
    // (skipAfter, skipEnd), counted up to about `enough`.
    std::uint64_t CountFreePagesInFiles(std::uint64_t enough, std::uint64_t skipAfter, std::uint64_t skipEnd);
    // Gives reserved pages back (their counters and segment counts).
    void ReturnReservedPages(std::uint32_t firstPage, std::uint32_t count, std::uint32_t counted);

    // Segments' life seen by the workers: a segment came into use (a spare
    // one is taken and the access segment optimizer woken on a ready
    // space), one was released (its file deleted unless it is the last
    // initialized one; the free-space tracker is woken).
    void OnNewSegmentAllocated();
    // Raises `value` to at least `atLeast`.
    static void RaiseTo(std::atomic<std::uint32_t>& value, std::uint32_t atLeast) noexcept;
    void OnSegmentReleased(CTarnixSpaceSegment* segment);
    // Releases the segment when, on a ready space, it is empty and unlocked.
    void ReleaseIfEmpty(CTarnixSpaceSegment* segment);

    // The synchronous page transfer: through the cache when there is one.
    DWORD TransferPageSync(std::uint32_t page, void* buffer, std::uint32_t bufferSize, bool write,
                           std::uint32_t offsetInPage, std::uint32_t size);
    DWORD EnsureEmptyPage();
    bool IsFileSegment(std::uint32_t index) const noexcept { return !m_MemoryOnly || index == 0; }
    // True when every page of segment `index` lies at or past the page limit.
    bool IsPastPageLimit(std::uint32_t index) const noexcept {
        const std::uint32_t limit = m_pPageManager->PageLimit();
        return limit != 0 && std::uint64_t{index} * m_SegmentPages >= limit;
    }
    std::uint32_t SegmentOfPage(std::uint32_t page) const noexcept { return page / m_SegmentPages; }

    // Block cache (space_cache.cpp). Creating it only fails into a space
    // without cache (and without warm-up).
    void CreateCache();
    // Close's steps: dirty data written back; the handle released once no
    // request can reach the segments any more.
    void FlushCache();
    void DestroyCache();
    // The checks of the asynchronous calls and the range in sectors.
    DWORD CheckCachedRange(const char* traceName, std::uint32_t page, const void* buffer, std::uint32_t size,
                           std::uint32_t offsetInPage, TN_SPACE_IO_CALLBACK routine, std::uint64_t* lba,
                           std::uint32_t* sectors);

    // Workers (space_segmented_workers.cpp): the page holder on every
    // writable space, the others once it was opened (not created).
    DWORD StartWorkers(bool opened);
    void StopWorkers();
    static DWORD AccessSegmentOptimizerWorker(void* context);
    static DWORD EmptySegmentsOptimizerWorker(void* context);
    static DWORD FreeSpaceTrackerWorker(void* context);
    // Prepares a spare segment unless one exists (never one past the page
    // limit): true for the no-space verdict.
    bool PrepareSpareSegment();
    // Takes one spare segment; false when there is none.
    bool TakeSpareSegment() noexcept;
    // Hands the most fragmented segment (at least half free, not one of the
    // last two initialized) to the defragmentation callback.
    void OfferFragmentedSegment();
    // Free bytes below which the volume counts as short: two segment files.
    std::uint64_t LowFreeSpaceBytes() const noexcept;
    static DWORD PageHolderWorker(void* context);
    // The end of the pages held ahead of `lastReserved`: 0 when it lies
    // past segment 0.
    std::uint64_t HeldAheadEnd(std::uint32_t lastReserved) const noexcept;
    // Wakes the page holder when few pages are held ahead of `lastReserved`.
    void WakePageHolderIfShort(std::uint32_t lastReserved);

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
    // Set once segment 0's own pages are reserved: every page reserved after
    // them is held by its segment's store when reserved (HoldPage).
    std::atomic<bool> m_HoldReservedPages{false};
    CTarnixFreeVolumeSpaceTracker m_FreeSpace;
    CTarnixCritical m_SegmentLock;
    DWORD m_SegmentLockStatus = ERROR_INVALID_STATE;  // until Initialize creates it
    std::atomic<std::uint32_t> m_DefragmentedSegment{0};
    std::atomic<std::uint32_t> m_SpareSegments{0};
    std::atomic<std::uint32_t> m_SegmentsInUse{0};
    QMCACHE_HANDLE m_hCache = nullptr;
    std::unique_ptr<CTarnixSpaceClock> m_pClock;
    CTarnixSpaceWorker m_AccessOptimizer;
    CTarnixSpaceWorker m_EmptyOptimizer;
    CTarnixSpaceWorker m_FreeSpaceTracker;
    CTarnixSpaceWorker m_PageHolder;
    std::atomic<bool> m_EmptyOptimizerCancel{false};
    std::uint64_t m_PreviousFreeBytes = 0;  // the free-space tracker's last reading
    CTarnixBuffer m_EmptyPage;
    std::atomic<bool> m_EmptyPageReady{false};
    std::uint32_t m_NotExistFirstPage = 0;
    std::uint32_t m_NotExistLastPage = 0;
    GROUP_AFFINITY m_Affinity{};
    // As many as are usually in flight or queued for a slot: a host's
    // large reads of scattered blocks queue many page reads at once.
    TnRecordPool<TN_SPACE_SEGMENT_REQUEST> m_SegmentRequests{kKeptRequests};
    TnRecordPool<TN_SPACE_SPLIT_REQUEST> m_SplitRequests{kKeptRequests};
};

}  // namespace CTarnixCoreOld
