/*
 * Holds a page space split into fixed-size segments, each backed by a segment file or by a stub in
 * a memory-only space, and maps page indexes to them. CreateInstance builds the object and
 * Initialize settles the geometry: from the parameters when creating, or from the settings header
 * in segment 0 when opening. Initialize then sets up the base, the segment table, the page limit,
 * the free-space source, the cache, the header and the workers, in that order. Segments are made
 * lazily by GetSegmentForPage and released by OnSegmentReleased, both under m_SegmentLock, and
 * CheckRoomForSegment refuses a new file the volume cannot take. CountRoomAhead estimates how many
 * pages reservations can still take, and the remaining methods report usage, fragmentation,
 * watermark-driven defragmentation and debug maps.
 */
#include "engine/space/space_segmented.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/file_io.h"
#include "engine/platform/trace.h"
#include "engine/space/segment_file.h"
#include "engine/space/segment_stub.h"
#include "engine/space/space_settings_header.h"

namespace CTarnixCoreOld {

namespace {

constexpr std::uint64_t kMiB = 1048576;
// EvalOptimalSegmentSize clamps a segment's size between the two bounds below and rounds it down
// to a multiple of this step.
constexpr std::uint64_t kSegmentStepMiB = 128;
constexpr std::uint64_t kMinSegmentMiB = 128;
constexpr std::uint64_t kMaxSegmentMiB = 512;
// Pages of segment 0's file that the settings header is read from when the
// space is opened; the file's own header tells the real page size.
constexpr std::uint32_t kProbePageSize = TN_SPACE_DEFAULT_PAGE_SIZE;
// Segments ahead of the next page index that CountRoomAhead looks into.
constexpr std::uint64_t kRoomSegmentsLooked = 4;

}  // namespace

// Creates the segment lock inside the initializer list and keeps its status, which Initialize
// returns before doing anything else. A lock that failed to create therefore surfaces as
// Initialize's error, not as a throw.
CTarnixSpaceSegmented::CTarnixSpaceSegmented(std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                                             std::unique_ptr<CTarnixSpaceClock> clock) noexcept
    : m_FreeSpace(std::move(freeSpace)),
      m_SegmentLockStatus(m_SegmentLock.Create()),
      m_pClock(std::move(clock)) {}

// Setting the state to destroying first makes a watermark pass that is still running
// (CheckWaterMarks) stop at its next segment. Close then stops the workers, flushes the cache and
// waits for the outstanding requests, before the empty page and the monitor go.
CTarnixSpaceSegmented::~CTarnixSpaceSegmented() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::~CTarnixSpaceSegmented");
    m_State.store(TN_SPACE_STATE_DESTROYING, std::memory_order_release);
    Close();
    m_EmptyPage.Free();
    m_Monitor.Detach(nullptr);
    // The segments go before the page manager (the base) and after every
    // asynchronous request has completed (Close).
    m_pSegments.reset();
}

// Uses the volume's free-space source and the steady clock.
DWORD CTarnixSpaceSegmented::CreateInstance(TN_SPACE_PARAMETERS* params, CTarnixSpace** out) {
    return CreateInstance(params, nullptr, out);
}

DWORD CTarnixSpaceSegmented::CreateInstance(TN_SPACE_PARAMETERS* params,
                                            std::unique_ptr<CTarnixFreeSpaceSource> freeSpace, CTarnixSpace** out) {
    return CreateInstance(params, std::move(freeSpace), nullptr, out);
}

// Any source or clock left null is replaced by the default one. An allocation that fails, of the
// space or of its clock, is reported as out of memory. On any failure after this, the unique_ptr
// destroys the half-built space, and its destructor runs Close.
DWORD CTarnixSpaceSegmented::CreateInstance(TN_SPACE_PARAMETERS* params,
                                            std::unique_ptr<CTarnixFreeSpaceSource> freeSpace,
                                            std::unique_ptr<CTarnixSpaceClock> clock, CTarnixSpace** out) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::CreateInstance", "0x" TN_PTR, TnPtr(out));
    if (params == nullptr || out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    if (freeSpace == nullptr) {
        freeSpace.reset(new (std::nothrow) CTarnixVolumeFreeSpaceSource);
    }
    if (clock == nullptr) {
        clock.reset(new (std::nothrow) CTarnixSpaceSteadyClock);
    }
    std::unique_ptr<CTarnixSpaceSegmented> space(
        new (std::nothrow) CTarnixSpaceSegmented(std::move(freeSpace), std::move(clock)));
    if (space == nullptr || space->m_pClock == nullptr) {
        TN_RETURN_FAIL(ERROR_NOT_ENOUGH_MEMORY);
    }
    DWORD error = space->Initialize(params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Every page of segment 0 is reserved before the core asks for pages
    // (a space smaller than a segment has fewer).
    const std::uint32_t pages = std::min(space->m_SegmentPages, space->PageManager()->PageCount());
    std::uint32_t first = 0;
    error = space->ReserveNewPage(&first, pages);
    if (error == ERROR_SUCCESS && first != 0) {
        error = ERROR_INVALID_STATE;
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Set only after segment 0's pages are reserved, so the page holder starts holding from the
    // end of that reservation. The page the log takes first then lies just past segment 0's own
    // pages.
    space->m_HoldReservedPages.store(true, std::memory_order_release);
    space->m_PageHolder.Wake();  // the window ahead of where the log goes on
    *out = space.release();
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// The order matters. The geometry fills params before the base reads them, SettleSegments gives
// m_SegmentPages before CheckPageLimit and KeepParameters use it, and the settings header is
// written only after the cache and segments exist.
DWORD CTarnixSpaceSegmented::Initialize(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize", "0x" TN_PTR, TnPtr(params));
    if (params == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (m_SegmentLockStatus != ERROR_SUCCESS) {
        TN_RETURN(m_SegmentLockStatus);
    }
    const bool creating = params->OpenExisting == 0;
    DWORD error = creating ? SettleNewGeometry(params) : ReadGeometryOfExistingSpace(params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Affinity = params->Affinity;
    // A failure here is only warned about: submitters then hand on the freed request slots
    // themselves.
    if (m_RequestsTracker.UseWorker(&m_Affinity) != ERROR_SUCCESS) {
        TN_WARNING("No port worker hands on the request slots freed inside a submit; the submitters do\r\n");
    }
    error = CTarnixSpace::Initialize(params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Storage = params->Storage;
    m_MemoryOnly = params->MemoryOnly;
    error = SettleSegments(params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = CheckPageLimit(*params);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (creating) {
        error = m_EmptyPage.Allocate(m_PageSize, true);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Failed to allocate an 'Empty' page [ size : %u]! Status (%u)\r\n", m_PageSize, error);
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
        m_EmptyPageReady.store(true, std::memory_order_release);
    }
    // A free-space source that fails to initialize is only logged. Initialize goes on, and its
    // initial free bytes and volume path are still taken below.
    error = m_FreeSpace.Initialize(m_Storage.BlockSize, m_Storage.Directory);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Vantle Volume failed during initialization! Status (%u)\r\n", error);
    }
    m_PreviousFreeBytes = m_FreeSpace.InitialFreeBytes();
    m_Monitor.SetVolumePath(m_FreeSpace.VolumePath());
    KeepParameters(*params);
    CreateCache();
    // The header is written only by a writable create. An opened space keeps the header it was
    // read from.
    if (creating && !IsReadOnly()) {
        error = SaveSpaceSettings(GetSegmentForPage(0), *params);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    // A read-only space runs no worker. The argument tells the workers whether the space was
    // opened rather than created.
    if (!IsReadOnly()) {
        error = StartWorkers(!creating);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

// Fills the page size and page count that a new space leaves at 0. For example, 1,048,576 blocks
// of 4096 bytes with the default 4 MiB page give 4,294,967,296 / 4,194,304 = 1024 pages.
DWORD CTarnixSpaceSegmented::SettleNewGeometry(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    const std::uint32_t blockSize = params->Storage.BlockSize;
    if (params->TotalBlocks == 0 || blockSize == 0) {
        TN_ERROR("A new space needs its size and block size (total blocks %llu, block size %u)!\r\n",
                 static_cast<unsigned long long>(params->TotalBlocks), blockSize);
        return ERROR_INVALID_PARAMETER;
    }
    if (params->PageSize == 0) {
        params->PageSize = TN_SPACE_DEFAULT_PAGE_SIZE;
    }
    if (TnCheckSpacePageSize(params->PageSize, blockSize) != ERROR_SUCCESS) {
        TN_ERROR("Page size %u is refused: it must be at least %u bytes and a multiple of 4096 and of the block size %u!\r\n",
                 params->PageSize, TN_SPACE_MIN_PAGE_SIZE, blockSize);
        return ERROR_INVALID_PARAMETER;
    }
    if (params->PageCount == 0) {
        // Checked before the multiplication, so that TotalBlocks x blockSize cannot wrap round 64
        // bits.
        if (params->TotalBlocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::uint64_t pages = params->TotalBlocks * blockSize / params->PageSize;
        // Zero when the space's bytes fall short of one page. Above 2^32 - 1 the count no longer
        // fits the 32-bit PageCount.
        if (pages == 0 || pages > std::numeric_limits<std::uint32_t>::max()) {
            TN_ERROR("A space of %llu blocks of %u bytes cannot have %llu pages!\r\n",
                     static_cast<unsigned long long>(params->TotalBlocks), blockSize,
                     static_cast<unsigned long long>(pages));
            return ERROR_INVALID_PARAMETER;
        }
        params->PageCount = static_cast<std::uint32_t>(pages);
    }
    if (params->PageManagerPageCount == 0) {
        params->PageManagerPageCount = params->PageCount;
    }
    return ERROR_SUCCESS;
}

// Opens segment 0 through a throwaway one-segment table, reads the settings it was created with
// into params, and drops the probe on return. The real segment table is built afterwards by
// SettleSegments from the values read here.
DWORD CTarnixSpaceSegmented::ReadGeometryOfExistingSpace(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    CTarnixSpaceSegmentsStorageFlat probe;
    DWORD error = probe.Initialize(1, 1, params->MemoryOnly != 0);
    CTarnixSpaceSegment* segment = nullptr;
    if (error == ERROR_SUCCESS) {
        error = probe.GetSegment(0, &segment);
    }
    if (error == ERROR_SUCCESS) {
        // Only read, and never created: a missing file leaves the segment
        // phantom, which reads as zeros, so the header is missing (2013).
        TN_SPACE_SEGMENT_PARAMETERS probeParameters;
        // A one-page segment at the probe page size, read-only and not allowed to create its file.
        // Opening a space therefore never makes a file while its header is still unread.
        probeParameters.Pages = 1;
        probeParameters.PageSize = kProbePageSize;
        probeParameters.ReadOnly = true;
        probeParameters.PreventCreation = true;
        probeParameters.Storage = &params->Storage;
        probeParameters.Affinity = params->Affinity;
        error = segment->Initialize(0, probeParameters);
    }
    if (error == ERROR_SUCCESS) {
        error = ReadSpaceSettings(segment, params);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (params->PageManagerPageCount == 0) {
        params->PageManagerPageCount = params->PageCount;
    }
    return ERROR_SUCCESS;
}

// Settles the segment size and the block count per segment, then builds the flat segment table.
// Its segment count is the page count divided by the segment size, rounded up: 4 pages in 32-page
// segments make 1 segment, 100 pages make 4.
DWORD CTarnixSpaceSegmented::SettleSegments(TN_SPACE_PARAMETERS* params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    if (params->SegmentPages == 0) {
        // The result of the evaluation is not looked at. A failed evaluation leaves SegmentPages
        // at 0, which the next check refuses.
        EvalOptimalSegmentSize(params->PageCount, params->PageSize, params->PageManagerSegmentSize,
                               &params->SegmentPages);
    }
    if (params->SegmentPages == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // For example, 4 MiB pages of 4096-byte blocks in 128-page segments hold 1024 x 128 = 131,072
    // blocks. The 64-bit product is checked before it is narrowed to 32 bits.
    if (params->Storage.BlockSize != 0) {
        const std::uint64_t blocks =
            std::uint64_t{params->PageSize / params->Storage.BlockSize} * params->SegmentPages;
        if (blocks > std::numeric_limits<std::uint32_t>::max()) {
            TN_ERROR("A segment of %u pages holds too many blocks (%llu)!\r\n", params->SegmentPages,
                     static_cast<unsigned long long>(blocks));
            return ERROR_INVALID_PARAMETER;
        }
        params->BlocksPerSegment = static_cast<std::uint32_t>(blocks);
    }
    m_SegmentPages = params->SegmentPages;
    m_BlocksPerSegment = params->BlocksPerSegment;
    const std::uint32_t count =
        static_cast<std::uint32_t>((std::uint64_t{params->PageCount} + m_SegmentPages - 1) / m_SegmentPages);
    // On failure the table is dropped, so m_pSegments stays null and later callers see
    // ERROR_INVALID_STATE or skip their work.
    m_pSegments.reset(new (std::nothrow) CTarnixSpaceSegmentsStorageFlat);
    DWORD error = m_pSegments == nullptr ? ERROR_NOT_ENOUGH_MEMORY
                                         : m_pSegments->Initialize(count, m_SegmentPages, m_MemoryOnly != 0);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to initialize the space segments storage! Status (%u)\r\n", error);
        m_pSegments.reset();
    }
    return error;
}

// Segment 0's pages are all reserved at creation, so a limit below them leaves no page to hand
// out. With a 4-page space in 32-page segments, a limit of 3 is refused and a limit of 7 is taken.
DWORD CTarnixSpaceSegmented::CheckPageLimit(const TN_SPACE_PARAMETERS& params) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    const std::uint32_t segmentZero = std::min(m_SegmentPages, PageManager()->PageCount());
    if (params.PageLimit != 0 && params.PageLimit < segmentZero) {
        TN_ERROR("A page limit of %u leaves no room for the %u pages of segment 0!\r\n", params.PageLimit,
                 segmentZero);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Runs after SettleSegments because the default watermark needs m_BlocksPerSegment.
void CTarnixSpaceSegmented::KeepParameters(const TN_SPACE_PARAMETERS& params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    m_DefragCallback = params.DefragCallback;
    m_DefragFlags = params.DefragFlags;
    m_DefragContext = params.DefragContext;
    m_ReferenceWatermark = params.ReferenceWatermark;
    m_RegenerateHeaders = params.RegenerateHeaders;
    m_CacheSizeMB = params.CacheSizeMB;
    if (m_CacheSizeMB == 0) {
        m_CacheSizeMB = 16;
        TN_INFO("Space cache size is patched. New size is %u MB\r\n", m_CacheSizeMB);
    }
    m_CacheMode = params.CacheMode != 0 ? params.CacheMode : 3;
    m_WarmUpAllowed = params.WarmUpCache != 0 ? 1 : 0;
    // Warm-up is armed only for a cache larger than the default 16 MB.
    m_WarmUpArmed = m_CacheSizeMB > 16 ? 1 : 0;
    if ((m_DefragFlags & TN_SPACE_DEFRAG_ENABLED) != 0 && m_ReferenceWatermark == 0 && m_Storage.BlockSize != 0) {
        // 40% of the blocks per segment: 131,072 blocks give 52,428. With a block size of 0 there
        // are no blocks to count, and the watermark stays 0.
        m_ReferenceWatermark = static_cast<std::uint32_t>(std::uint64_t{m_BlocksPerSegment} * 2 / 5);
    }
}

// Sizes a segment at 1/256 of the space, in megabytes. For example, 65,536 pages of 4 MiB give 256
// x 4 MiB = 1024 MiB, which is clamped to 512 MiB, or 128 pages. A page-manager size of 128 leaves
// that as it is.
DWORD CTarnixSpaceSegmented::EvalOptimalSegmentSize(std::uint32_t pageCount, std::uint32_t pageSize,
                                                    std::uint32_t pageManagerSegmentSize,
                                                    std::uint32_t* segmentPages) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::EvalOptimalSegmentSize");
    if (segmentPages == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (pageSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // The page count is divided by 256 before the product is taken, so a space of fewer than 256
    // pages comes to 0 MiB here and is raised to the minimum.
    std::uint64_t megabytes = std::uint64_t{pageCount / 256} * pageSize / kMiB;
    megabytes = std::clamp(megabytes, kMinSegmentMiB, kMaxSegmentMiB) / kSegmentStepMiB * kSegmentStepMiB;
    std::uint64_t pages = megabytes * kMiB / pageSize;
    if (pageManagerSegmentSize != 0) {
        // Rounds down to a multiple of the page-manager segment size, or raises to it. For
        // example, 1000 pages of 4 MiB give 128 MiB, which is 32 pages, and a page-manager size of
        // 128 raises that to 128.
        pages = pages < pageManagerSegmentSize ? pageManagerSegmentSize : pages - pages % pageManagerSegmentSize;
    }
    if (pages == 0) {
        return ERROR_INVALID_PARAMETER;  // a page larger than any segment, with no page-manager size to use
    }
    *segmentPages = static_cast<std::uint32_t>(pages);
    TN_INFO("Segment size evaluated - '%u' pages.\r\n", *segmentPages);
    return ERROR_SUCCESS;
}

// Encodes the settled geometry and the space's identity, and writes them into page 0 of the given
// segment at the settings offset. ReadSpaceSettings reads the same area back when the space is
// opened.
DWORD CTarnixSpaceSegmented::SaveSpaceSettings(CTarnixSpaceSegment* segment, const TN_SPACE_PARAMETERS& params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::SaveSpaceSettings");
    TN_SPACE_SETTINGS settings;
    settings.PageCount = params.PageCount;
    settings.PageSize = params.PageSize;
    settings.SegmentPages = params.SegmentPages;
    settings.BlockSize = params.Storage.BlockSize;
    settings.PageManagerSegmentSize = params.PageManagerSegmentSize;
    settings.PageManagerPageCount = params.PageManagerPageCount;
    settings.SpaceId = m_SpaceIdentity;
    alignas(4096) std::uint8_t area[TN_SPACE_SETTINGS_SIZE];
    TnEncodeSpaceSettings(settings, area);
    const DWORD error =
        segment->WritePage(0, TN_SPACE_SETTINGS_OFFSET, area, sizeof(area), sizeof(area), nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to save the space settings! Status (%u).\r\n", error);
    }
    return error;
}

DWORD CTarnixSpaceSegmented::ReadSpaceSettings(CTarnixSpaceSegment* segment, TN_SPACE_PARAMETERS* params) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReadSpaceSettings");
    alignas(4096) std::uint8_t area[TN_SPACE_SETTINGS_SIZE];
    // Reads the same area SaveSpaceSettings writes. A read failure is returned as it stands,
    // without the truncation check below.
    DWORD error = segment->ReadPage(0, TN_SPACE_SETTINGS_OFFSET, area, sizeof(area), sizeof(area), nullptr, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to read the space settings! Status (%u).\r\n", error);
        return error;
    }
    TN_SPACE_SETTINGS settings;
    error = TnDecodeSpaceSettings(area, &settings);
    if (error == ERROR_SUCCESS && settings.PageSize != segment->PageSize()) {
        error = ERROR_INVALID_DATA;  // the pages of segment 0 would lie elsewhere
    }
    // Only for a segment with a file. If that file ends before the header's last byte, the error
    // becomes ERROR_INVALID_DATA. A phantom segment, whose missing file reads as zeros, keeps the
    // decoder's own error.
    if (error != ERROR_SUCCESS && segment->IsInitialized() &&
        segment->CheckHoldsPage(0, TN_SPACE_SETTINGS_OFFSET + TN_SPACE_SETTINGS_SIZE) == ERROR_INVALID_DATA) {
        // Not missing from a file that never had it: the file was cut.
        error = ERROR_INVALID_DATA;
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("The space settings header is missing or invalid! Status (%u).\r\n", error);
        return error;
    }
    // The stored identity replaces whatever SpaceId the caller gave, in the space and in params
    // alike.
    m_SpaceIdentity = settings.SpaceId;
    params->Storage.SpaceId = settings.SpaceId;
    params->Storage.BlockSize = settings.BlockSize;
    params->PageSize = settings.PageSize;
    params->PageCount = settings.PageCount;
    params->SegmentPages = settings.SegmentPages;
    // Without valid page-manager fields in the header, the caller's values stay in params, and
    // ReadGeometryOfExistingSpace then defaults the page-manager page count.
    if (settings.HasPageManager) {
        params->PageManagerSegmentSize = settings.PageManagerSegmentSize;
        params->PageManagerPageCount = settings.PageManagerPageCount;
    } else {
        TN_WARNING("Space header contains the wrong data for the Page Manager! This data will be ignored and the Page Manager will continue initialized with the default settings\r\n");
    }
    return ERROR_SUCCESS;
}

// Storage points at the space's own copy, so every segment reads from and writes back into
// m_Storage, never into the caller's parameters.
TN_SPACE_SEGMENT_PARAMETERS CTarnixSpaceSegmented::SegmentParameters(bool preventCreation) {
    TN_SPACE_SEGMENT_PARAMETERS parameters;
    parameters.Pages = m_SegmentPages;
    parameters.PageSize = m_PageSize;
    parameters.ReadOnly = IsReadOnly();
    parameters.RegenerateHeaders = m_RegenerateHeaders != 0;
    parameters.PreventCreation = preventCreation;
    parameters.Storage = &m_Storage;
    parameters.Affinity = m_Affinity;
    return parameters;
}

// Looks the segment up in the table without initializing it. It returns null, with a trace, when
// the table is missing or the index is out of range.
CTarnixSpaceSegment* CTarnixSpaceSegmented::GetSegment(std::uint32_t index) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::GetSegment");
    CTarnixSpaceSegment* segment = nullptr;
    const DWORD error = m_pSegments == nullptr ? ERROR_INVALID_STATE : m_pSegments->GetSegment(index, &segment);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to get segment '%u'! Status (%u)\r\n", index, error);
        return nullptr;
    }
    return segment;
}

// Returns a segment that is ready to use, or a phantom one while the space is still opening. Any
// other segment is initialized on first use. A failure never yields null: it yields the
// invalid-segment singleton, so callers can go on calling through the result.
CTarnixSpaceSegment* CTarnixSpaceSegmented::GetSegmentForPage(std::uint32_t page, bool* noFreeSpace) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::GetSegmentForPage");
    CTarnixSpaceSegment* segment = nullptr;
    DWORD error = m_pSegments == nullptr ? ERROR_INVALID_STATE
                                         : m_pSegments->GetSegment(SegmentOfPage(page), &segment);
    if (error == ERROR_SUCCESS) {
        if (segment->IsInitialized() || (!IsReady() && segment->IsPhantom())) {
            return segment;
        }
        error = InitializeSegment(segment);
        if (error == ERROR_SUCCESS) {
            return segment;
        }
    }
    TN_ERROR("Failed to get segment for page index '%u'! Status (%u)\r\n", page, error);
    // A full disk while ready is either handed back through noFreeSpace for the caller to report,
    // or sent to the monitor right away.
    if (error == ERROR_DISK_FULL && IsReady()) {
        if (noFreeSpace != nullptr) {
            *noFreeSpace = true;
        } else {
            m_Monitor.NotifyNoFreeSpace();
        }
    }
    return &CTarnixSpaceSegmentInvalid::Instance();
}

// Returns ERROR_DISK_FULL only when a segment file still has to be made and the volume reports
// fewer free bytes than that file needs. Any failure to build the name, to check the file or to
// query the volume lets the creation go ahead.
DWORD CTarnixSpaceSegmented::CheckRoomForSegment(std::uint32_t index) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::CheckRoomForSegment");
    // Segment 0 grows with its writes; a stub has no file; a read-only space
    // and one still opening never create files.
    if (index == 0 || !IsFileSegment(index) || IsReadOnly() || (!IsReady() && IsOpenExisting())) {
        return ERROR_SUCCESS;
    }
    std::string path;
    bool exists = true;
    if (TnBuildSegmentFileName(m_Storage, index, &path) != ERROR_SUCCESS ||
        TnSegmentFileExists(path, &exists) != ERROR_SUCCESS || exists) {
        return ERROR_SUCCESS;  // nothing to create, or the segment reports it itself
    }
    std::uint64_t freeBytes = 0;
    // The segment's pages plus one page: 32 pages of 4 MiB need 33 x 4 MiB = 138,412,032 bytes.
    const std::uint64_t needed = (std::uint64_t{m_SegmentPages} + 1) * m_PageSize;
    if (m_FreeSpace.QueryFreeBytes(&freeBytes) && freeBytes < needed) {
        TN_WARNING("The volume has %llu bytes free; the file of segment '%u' needs %llu!\r\n",
                   static_cast<unsigned long long>(freeBytes), index, static_cast<unsigned long long>(needed));
        return ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

// Gives the page just past the highest-numbered segment file on disk. For example, files numbered
// 1 and 12 in 32-page segments give (12 + 1) x 32 = 416. With no numbered file, the end is segment
// 0's end. It returns false, with the end left at segment 0's end, for a memory-only space or when
// the directory cannot be built or listed.
bool CTarnixSpaceSegmented::EndOfSegmentFiles(std::uint64_t* end) {
    *end = m_SegmentPages;
    std::string path;
    if (m_MemoryOnly || TnBuildSegmentFileName(m_Storage, 1, &path) != ERROR_SUCCESS) {
        return false;
    }
    // "<directory>/<prefix>_1.tnspx": every other segment's name differs in
    // the number only.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    constexpr std::string_view kSuffix = ".tnspx";
    // Drops the suffix and the single digit of segment 1's name: "d/p_1.tnspx" leaves the stem
    // "p_", which every segment file's name begins with.
    const std::string stem = path.substr(slash + 1, path.size() - (slash + 1) - kSuffix.size() - 1);
    std::vector<std::string> names;
    if (TnListDirectory(directory.c_str(), &names) != ERROR_SUCCESS) {
        return false;
    }
    std::uint64_t highest = 0;
    for (const std::string& name : names) {
        if (name.size() <= stem.size() + kSuffix.size() || name.compare(0, stem.size(), stem) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        const std::string_view digits(name.data() + stem.size(), name.size() - stem.size() - kSuffix.size());
        std::uint64_t index = 0;
        // At most ten digits, so the value fits 64 bits before the segment-page multiply.
        const bool number = digits.size() <= 10 && std::all_of(digits.begin(), digits.end(), [&](char c) {
                                return c >= '0' && c <= '9';
                            });
        if (!number) {
            continue;
        }
        for (const char c : digits) {
            index = index * 10 + static_cast<std::uint64_t>(c - '0');
        }
        highest = std::max(highest, index);
    }
    *end = (highest + 1) * m_SegmentPages;
    return true;
}

// Estimates, stopping at `enough`, the pages reservations can still take. These are the free pages
// in the files just ahead of the next page index, plus segment 0's pages past what its file holds
// and the pages of files the volume still has room for. A memory-only space reports `enough` at
// once. It returns false when the next index or the volume's free bytes cannot be read.
bool CTarnixSpaceSegmented::CountRoomAhead(std::uint64_t enough, std::uint64_t* pages) {
    *pages = 0;
    if (m_MemoryOnly) {
        *pages = enough;  // its segments past 0 take no room on the volume
        return true;
    }
    std::uint32_t next = 0;
    if (m_pSegments == nullptr || PageManager()->GetNextPageIndex(&next) != ERROR_SUCCESS) {
        return false;
    }
    // The files first, the volume after: a spare file made in between is
    // then counted in neither, never in both.
    // A log that wrapped round may find full segments ahead: a few are
    // looked at, no more (what lies past them goes uncounted).
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{next} + 1 + kRoomSegmentsLooked * m_SegmentPages,
                                                      std::numeric_limits<std::uint32_t>::max());
    // Segment 0's file grows as its pages are reserved: its free pages past
    // what it holds take the volume's room, as new files do.
    const std::uint64_t heldEnd = SegmentZeroHeldEnd();
    std::uint64_t free = 0;
    std::uint64_t unheld = 0;
    // The scan stops at the cap, at `enough`, at a counter that cannot be read, or at the start of
    // a segment with no file. For example, with next 4, segment 0's file holding 5 pages and pages
    // 5..31 free, pages 5..31 all count as unheld (27), and the scan stops at page 32 if segment 1
    // has no file.
    std::uint64_t page = std::uint64_t{next} + 1;
    for (; free + unheld < enough && page < end; ++page) {
        const std::uint32_t index = SegmentOfPage(static_cast<std::uint32_t>(page));
        CTarnixSpaceSegment* segment = nullptr;
        const bool made = m_pSegments->FindSegment(index, &segment) == ERROR_SUCCESS && segment != nullptr;
        if (page % m_SegmentPages == 0 && !(made && segment->IsInitialized()) && !SegmentFileExists(index)) {
            break;  // from here on every file is still to be made
        }
        std::uint32_t counter = 0;
        if (PageManager()->GetPageReferenceCounter(static_cast<std::uint32_t>(page), &counter) != ERROR_SUCCESS) {
            break;
        }
        if (counter == 0) {
            ++(index == 0 && page >= heldEnd ? unheld : free);
        }
    }
    // Once the volume holds no further file, reservations take the free
    // pages of the files there are (ReserveNewPage): those behind count too,
    // and are looked for only while the volume's own room falls short.
    std::uint64_t freeBytes = 0;
    if (!m_FreeSpace.QueryFreeBytes(&freeBytes)) {
        return false;
    }
    // The scan's own range, from next + 1 up to where it stopped, is passed on so those pages are
    // not counted twice. Free bytes are read again because the search may take time while files
    // come and go.
    if (free + VolumePages(unheld, freeBytes) < enough) {
        free += CountFreePagesInFiles(enough - free, next, page);
        if (!m_FreeSpace.QueryFreeBytes(&freeBytes)) {
            return false;
        }
    }
    *pages = free + VolumePages(unheld, freeBytes);
    return true;
}

// The page just past what segment 0's file holds, or 0 while segment 0 is not set up. In that case
// CountRoomAhead treats every free page of segment 0 as unheld.
std::uint64_t CTarnixSpaceSegmented::SegmentZeroHeldEnd() {
    CTarnixSpaceSegment* segment = nullptr;
    if (m_pSegments->FindSegment(0, &segment) != ERROR_SUCCESS || segment == nullptr ||
        !segment->IsInitialized()) {
        return 0;
    }
    return segment->PagesHeld();
}

// For example, with 27 unheld pages and free bytes of 10 pages, one page's bytes are kept back and
// 9 pages are held. The remaining one page of bytes is no more than PagesOfNewFiles keeps back, so
// the result is 9.
std::uint64_t CTarnixSpaceSegmented::VolumePages(std::uint64_t unheld, std::uint64_t freeBytes) const noexcept {
    // Segment 0's unheld pages are held first, a page's bytes each; new
    // files take what is left.
    const std::uint64_t kept = m_PageSize;
    const std::uint64_t held = std::min(unheld, freeBytes > kept ? (freeBytes - kept) / m_PageSize : 0);
    return held + PagesOfNewFiles(freeBytes - held * m_PageSize);
}

// Whole segment files only. With 32-page segments (33 pages per file) and free bytes of 100 pages,
// running workers keep back 34 pages, which leaves 66, room for 2 files, 64 pages. Without workers
// only 1 page is kept back, which leaves 99, room for 3 files, 96 pages.
std::uint64_t CTarnixSpaceSegmented::PagesOfNewFiles(std::uint64_t freeBytes) const noexcept {
    const std::uint64_t fileBytes = (std::uint64_t{m_SegmentPages} + 1) * m_PageSize;
    // While the workers run, the spare-segment worker may make a file at any
    // time, ahead of the writes or, once the segment table wrapped round,
    // behind them where no reservation reaches it: its bytes stay out.
    const std::uint64_t kept = m_PageSize + (WorkersRunning() ? fileBytes : 0);
    const std::uint64_t usable = freeBytes > kept ? freeBytes - kept : 0;
    return usable / fileBytes * m_SegmentPages;
}

// Counts free pages among the pages each segment's file holds, from segment 0 up to the last one
// initialized, leaving out full segments and the range CountRoomAhead already scanned. `enough` is
// checked only between segments, so the count can pass it by up to one segment's pages.
std::uint64_t CTarnixSpaceSegmented::CountFreePagesInFiles(std::uint64_t enough, std::uint64_t skipAfter,
                                                           std::uint64_t skipEnd) {
    std::uint64_t free = 0;
    const std::uint32_t last = LastInitializedSegment();
    for (std::uint32_t index = 0; index <= last && free < enough; ++index) {
        CTarnixSpaceSegment* segment = nullptr;
        if (m_pSegments->FindSegment(index, &segment) != ERROR_SUCCESS || segment == nullptr ||
            !segment->IsInitialized() || segment->UsedPages() >= m_SegmentPages) {
            continue;
        }
        const std::uint64_t first = std::uint64_t{index} * m_SegmentPages;
        for (std::uint64_t page = first; page < first + segment->PagesHeld(); ++page) {
            std::uint32_t counter = 0;
            if ((page <= skipAfter || page >= skipEnd) &&
                PageManager()->GetPageReferenceCounter(static_cast<std::uint32_t>(page), &counter) == ERROR_SUCCESS &&
                counter == 0) {
                ++free;
            }
        }
    }
    return free;
}

// Under the segment lock, so two threads reaching the same segment make its file once. The second
// thread finds it initialized and returns. While an existing space is still opening, files are not
// created, and a segment with no file comes up phantom.
DWORD CTarnixSpaceSegmented::InitializeSegment(CTarnixSpaceSegment* segment) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::InitializeSegment");
    CTarnixCriticalLock guard(&m_SegmentLock);
    if (segment->IsInitialized()) {
        return ERROR_SUCCESS;
    }
    const std::uint32_t index = segment->Index();
    DWORD error = CheckRoomForSegment(index);
    if (error == ERROR_SUCCESS) {
        error = segment->Initialize(index * m_SegmentPages, SegmentParameters(!IsReady() && IsOpenExisting()));
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to initialize segment #'%u'! Status (%u)\r\n", index, error);
        return error;
    }
    // Raised with RaiseTo, so a segment made out of order never lowers the last-initialized index.
    if (segment->IsInitialized()) {
        RaiseTo(m_LastInitializedSegment, index);
        OnNewSegmentAllocated();
        return ERROR_SUCCESS;
    }
    if (!IsReady()) {
        TN_WARNING("Segment #'%u' has been initialized as 'Phantome'!\r\n", index);
        return ERROR_SUCCESS;
    }
    TN_ERROR("Failed to initialize the segment #'%u'! Segment cannot be created as 'Phantome' as device is in 'Ready' state! Segment state will be reseted!\r\n",
             index);
    // A segment left phantom after the space is ready is reset, and success is still returned, so
    // the caller gets an uninitialized segment back.
    segment->ResetSegment(true, nullptr);
    return ERROR_SUCCESS;
}

// Like InitializeSegment, under the lock and after the same room check, but creation is always
// allowed.
DWORD CTarnixSpaceSegmented::PrepareSegment(CTarnixSpaceSegment* segment) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::PrepareSegment");
    if (segment == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    CTarnixCriticalLock guard(&m_SegmentLock);
    DWORD error = CheckRoomForSegment(segment->Index());
    if (error == ERROR_SUCCESS) {
        error = segment->PrepareSegment(SegmentParameters(false));
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to prepare segment '%u'! Status (%u)\r\n", segment->Index(), error);
    }
    return error;
}

// Raises `value` to at least `atLeast`, never lowers it. A failed exchange reloads `current`, so
// the loop ends once another thread stored something as high. For example, 3 raised to 5 becomes
// 5, and 7 stays 7.
void CTarnixSpaceSegmented::RaiseTo(std::atomic<std::uint32_t>& value, std::uint32_t atLeast) noexcept {
    std::uint32_t current = value.load(std::memory_order_relaxed);
    while (current < atLeast &&
           !value.compare_exchange_weak(current, atLeast, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

// Releasing is only attempted once the space is ready, so nothing opened or created is released
// before then.
void CTarnixSpaceSegmented::ReleaseIfEmpty(CTarnixSpaceSegment* segment) {
    if (IsReady() && segment->IsInitialized() && segment->IsEmpty()) {
        OnSegmentReleased(segment);
    }
}

// Checks again under the lock, since a segment can be released by one thread, locked, or reused
// between a caller's check and this one.
void CTarnixSpaceSegmented::OnSegmentReleased(CTarnixSpaceSegment* segment) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixSpaceSegmented::OnSegmentReleased", "%u",
                         segment != nullptr ? segment->Index() : TN_SPACE_SEGMENT_INVALID_INDEX);
    if (segment == nullptr) {
        TN_ERROR("No segment to release!\r\n");
        return;
    }
    CTarnixCriticalLock guard(&m_SegmentLock);
    const std::uint32_t index = segment->Index();
    // Released already by a thread that got here first; segment 0 holds the
    // settings header and is never released.
    if (!segment->IsInitialized() || index == 0) {
        return;
    }
    if (segment->LockCount() != 0) {
        TN_WARNING("Postpone releasing segment #%u as the current segment is LOCKED! \r\n", index);
        return;
    }
    if (!segment->IsEmpty()) {
        TN_WARNING("Segment '%u' was repeatedly allocated before release!\r\n", index);
        return;
    }
    if ((TweakSettings() & TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING) != 0) {
        TN_WARNING("Segment '%u' was not released as the 'Prevent destroing mode' is active!\r\n", index);
        return;
    }
    std::uint32_t defragmented = index;
    // Clears the defragmented-segment mark only when it names this segment, leaving a mark on any
    // other segment as it is.
    m_DefragmentedSegment.compare_exchange_strong(defragmented, 0, std::memory_order_acq_rel);
    bool wasReset = false;
    const DWORD error = segment->ResetSegment(index == LastInitializedSegment(), &wasReset);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to reset the segment '%u'! Status (%u)\r\n", index, error);
    }
    // Only a segment that was actually reset is taken off the in-use count. Waking the free-space
    // tracker is left to the reset of a segment other than the last one initialized, once the
    // space is ready.
    if (wasReset) {
        if (IsReady() && index != LastInitializedSegment()) {
            m_FreeSpaceTracker.Wake();  // a deleted file gave the volume room back
        }
        m_SegmentsInUse.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// The workers stop before the cache is flushed, so none of them writes after the flush. Requests
// stop being accepted, and those in flight are waited for, before the cache is destroyed.
DWORD CTarnixSpaceSegmented::Close() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixSpaceSegmented::Close");
    StopWorkers();
    FlushCache();
    TN_INFO("Wait while all asynchronous I/O requests will be completed ...\r\n");
    m_RequestsTracker.StopAccepting();
    DestroyCache();
    TN_RETURN(ERROR_SUCCESS);
}

// Goes through GetSegmentForPage, so asking may itself initialize the page's segment.
bool CTarnixSpaceSegmented::TestIsPagePhantome(std::uint32_t page) { return GetSegmentForPage(page)->IsPhantom(); }

// Only asks whether the segment table has an entry for the page's segment: nothing is made or
// opened.
bool CTarnixSpaceSegmented::CanHoldPage(std::uint32_t page) {
    CTarnixSpaceSegment* segment = nullptr;
    return m_pSegments != nullptr && m_pSegments->FindSegment(SegmentOfPage(page), &segment) == ERROR_SUCCESS;
}

// True when the page's segment is initialized and its file holds the whole page. The table check
// comes first so GetSegmentForPage is only reached for a segment the table has.
bool CTarnixSpaceSegmented::IsPagePresent(std::uint32_t page) {
    if (!CanHoldPage(page)) {
        return false;
    }
    CTarnixSpaceSegment* segment = GetSegmentForPage(page);
    return segment->IsInitialized() && segment->CheckHoldsPage(page, m_PageSize) == ERROR_SUCCESS;
}

// False for a segment that is a stub, and whenever the name cannot be built or the check fails.
bool CTarnixSpaceSegmented::SegmentFileExists(std::uint32_t index) {
    std::string path;
    bool exists = false;
    return IsFileSegment(index) && TnBuildSegmentFileName(m_Storage, index, &path) == ERROR_SUCCESS &&
           TnSegmentFileExists(path, &exists) == ERROR_SUCCESS && exists;
}

// Segments up to the larger of the highest allocated page and the table's end are covered. For
// example, 3 segments of 32 pages and 150 allocated pages give max(151, 96) = 151 pages, which is
// 5 segments, so segments 1 to 4 are checked.
DWORD CTarnixSpaceSegmented::CheckUsedPagesPresent() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixSpaceSegmented::CheckUsedPagesPresent");
    if (m_pSegments == nullptr || PageManager() == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    DWORD found = ERROR_SUCCESS;
    // Every segment up to the highest page raised from 0, made or not (a
    // segment past the last file found has no file either).
    std::uint64_t allocated = 0;
    GetNumberOfAllocatedPages(&allocated);
    const std::uint64_t pages =
        std::max<std::uint64_t>(allocated + 1, std::uint64_t{m_pSegments->SegmentCount()} * m_SegmentPages);
    const std::uint64_t count = (pages + m_SegmentPages - 1) / m_SegmentPages;
    // Segment 0's pages are all reserved from the start and its file grows
    // with its writes: its counters say nothing about its file's length.
    for (std::uint32_t index = 1; index < count; ++index) {
        // The segment's highest page in use, if any.
        const std::uint64_t first = std::uint64_t{index} * m_SegmentPages;
        std::uint64_t highest = 0;
        for (std::uint64_t page = first; page < first + m_SegmentPages && page <= UINT32_MAX; ++page) {
            std::uint32_t counter = 0;
            if (PageManager()->GetPageReferenceCounter(static_cast<std::uint32_t>(page), &counter) == ERROR_SUCCESS &&
                counter != 0) {
                highest = page + 1;
            }
        }
        if (highest == 0) {
            continue;
        }
        CTarnixSpaceSegment* segment = GetSegment(index);
        DWORD error = ERROR_SUCCESS;
        if (segment == nullptr) {
            error = ERROR_INVALID_STATE;
        } else if (!segment->IsInitialized()) {
            TN_ERROR("Page %llu is in use, but segment %u has no file!\r\n", static_cast<unsigned long long>(highest - 1),
                     index);
            error = ERROR_INVALID_DATA;
        } else {
            // The file must reach the end of the highest page in use. A segment with pages in use
            // but no file is damaged data.
            error = segment->CheckHoldsPage(static_cast<std::uint32_t>(highest - 1), m_PageSize);
        }
        // Every segment is looked at, so the trace names all that are damaged.
        found = found == ERROR_SUCCESS ? error : found;
    }
    TN_RETURN(found);
}

// Narrows the range to the run of segments in use that starts at its first page. With 32-page
// segments, first page 40 and count 100, where segments 1 and 2 are in use and 3 is not, the range
// becomes 40 with a count of 24 + 32 = 56. If segment 1 is not in use, the count comes back as 0.
DWORD CTarnixSpaceSegmented::TestValidPagesRange(std::uint32_t* firstPage, std::uint32_t* count) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::TestValidPagesRange");
    if (firstPage == nullptr || count == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (*count == 0) {
        return ERROR_SUCCESS;
    }
    const std::uint64_t end = std::uint64_t{*firstPage} + *count;
    bool inRun = false;
    std::uint64_t runFirst = *firstPage;
    std::uint64_t runLength = 0;
    for (std::uint64_t index = SegmentOfPage(*firstPage); index * m_SegmentPages < end; ++index) {
        CTarnixSpaceSegment* segment = GetSegment(static_cast<std::uint32_t>(index));
        if (segment == nullptr) {
            TN_ERROR("Failed to get the space segment %llu!\r\n", static_cast<unsigned long long>(index));
            break;
        }
        const std::uint64_t segmentFirst = index * m_SegmentPages;
        const std::uint64_t entered = std::max<std::uint64_t>(segmentFirst, *firstPage);
        if (segment->IsInitialized() && !segment->IsEmpty()) {
            if (!inRun) {
                inRun = true;
                runFirst = entered;
            }
            runLength += std::min(segmentFirst + m_SegmentPages, end) - entered;
        } else if (runFirst != 0) {
            break;  // a segment not in use ends the run, unless the run begins at page 0
        }
    }
    *firstPage = static_cast<std::uint32_t>(runFirst);
    *count = inRun ? static_cast<std::uint32_t>(runLength) : 0;
    return ERROR_SUCCESS;
}

// A failed seek is only traced: success is returned anyway, and the last allocated segment is
// moved to the page's segment either way.
DWORD CTarnixSpaceSegmented::SetNextPageIndex(std::uint32_t page) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::SetNextPageIndex");
    const DWORD error = PageManager()->SeekIteratorToPage(page);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to move the free-page search to page %u! Status (%u)\r\n", page, error);
    }
    m_pSegments->SetLastAllocatedSegment(SegmentOfPage(page));
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::SearchNextNotExistSegmentParams(std::uint32_t startPage,
                                                             TN_SPACE_STORAGE_PARAMETERS* storage,
                                                             std::uint32_t* firstPage, std::uint32_t* lastPage) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::SearchNextNotExistSegmentParams");
    // Cleared first, so after a failed search GetLastNotExistSegmentParams reports
    // ERROR_INVALID_DATA rather than an older range.
    m_NotExistFirstPage = 0;
    m_NotExistLastPage = 0;
    if (storage == nullptr || firstPage == nullptr || lastPage == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The search begins at the segment after startPage's own.
    const DWORD error =
        m_pSegments->SearchNextNotExistSegmentParams(SegmentOfPage(startPage) + 1, storage, firstPage, lastPage);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to find next not exists segment! Status (%u). startPage = %u, storageParams = 0x" TN_PTR "\r\n",
                 error, startPage, TnPtr(storage));
        return error;
    }
    m_NotExistFirstPage = *firstPage;
    m_NotExistLastPage = *lastPage;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::GetLastNotExistSegmentParams(std::uint32_t* firstPage, std::uint32_t* lastPage) {
    if (firstPage == nullptr || lastPage == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Zero in either field means no search has succeeded since the last reset.
    if (m_NotExistFirstPage == 0 || m_NotExistLastPage == 0) {
        return ERROR_INVALID_DATA;
    }
    *firstPage = m_NotExistFirstPage;
    *lastPage = m_NotExistLastPage;
    return ERROR_SUCCESS;
}

// Spare segments count toward the bytes used only while the access optimizer is on. For example, 3
// segments in use plus 1 spare, of 32 pages of 4 MiB, give 4 x 4,194,304 x 32 / 1024 = 524,288 KB.
// Segments always reports only the segments in use.
DWORD CTarnixSpaceSegmented::QuerySpaceUsage(TN_SPACE_USAGE* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    const std::uint64_t segments =
        std::uint64_t{SegmentsInUse()} + (m_AccessOptimizer.IsEnabled() ? m_SpareSegments.load(std::memory_order_acquire) : 0);
    out->UsedKilobytes = segments * m_PageSize * m_SegmentPages / 1024;
    out->Segments = SegmentsInUse();
    return ERROR_SUCCESS;
}

// Two segments' worth of used space are set aside, and the rest is compared with the live data.
// With 128 MiB segments (131,072 KB), 10 used segments (1,310,720 KB) and 655,360 KB of live data:
// 1,048,576 / 655,360 = 1.6, so the result is 60.
DWORD CTarnixSpaceSegmented::GetFragmentaionRation(std::uint64_t dataKilobytes, std::uint64_t moreKilobytes,
                                                   std::uint32_t* percent) {
    if (percent == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    *percent = 0;
    TN_SPACE_USAGE usage{};
    const DWORD error = QuerySpaceUsage(&usage);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const std::uint64_t segmentKilobytes = std::uint64_t{m_SegmentPages} * m_PageSize / 1024;
    const std::uint64_t live = dataKilobytes + moreKilobytes;
    const std::uint64_t used = usage.UsedKilobytes;
    // Without live data there is nothing to compare the space with: 0.
    if (live != 0 && used > 4 * segmentKilobytes && used - 2 * segmentKilobytes > live) {
        const double ratio = static_cast<double>(used - 2 * segmentKilobytes) / static_cast<double>(live);
        *percent = static_cast<std::uint32_t>((ratio - 1.0) * 100.0);
    }
    return ERROR_SUCCESS;
}

// Segments whose reference sum falls below the threshold are handed to the defragmentation
// callback, one call each, as watermark checks. The threshold is the reference watermark when
// percent is 0, else that percentage of the blocks per segment, taken after dividing by 100: 1024
// blocks at 30 give 10 x 30 = 300. A failing callback is only traced, and the loop goes on.
void CTarnixSpaceSegmented::CheckWaterMarks(std::uint32_t percent) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::CheckWaterMarks");
    if ((m_DefragFlags & TN_SPACE_DEFRAG_ENABLED) == 0 || m_DefragCallback == nullptr) {
        return;
    }
    const std::uint32_t threshold = percent == 0 ? m_ReferenceWatermark : (m_BlocksPerSegment / 100) * percent;
    for (const SegmentInUse& segment : SegmentsToWeigh()) {
        // The segments are a snapshot taken before any callback runs. The state is checked again
        // before each one, so destruction or any other state ends the pass.
        if (State() != TN_SPACE_STATE_WORKING) {
            TN_WARNING("The check watermarks routine has been canceled because space not in the working mode! Current mode is '%u'\r\n",
                       State());
            return;
        }
        if (segment.ReferenceSum >= threshold) {
            continue;
        }
        TN_SPACE_DEFRAG_RANGE range{segment.Pages, 0};
        const std::uint32_t status =
            m_DefragCallback(0, m_DefragContext, segment.FirstPage, segment.ReferenceSum, &range);
        if (status != ERROR_SUCCESS) {
            TN_ERROR("The reference watermark tracking has been failed for segment '%u'! Status (%u)\r\n",
                     SegmentOfPage(segment.FirstPage), status);
        }
    }
}

// Segment 0 and the last segment initialized are skipped. FindSegment only looks up the entry, so
// a segment not yet made is neither opened nor created here.
std::vector<CTarnixSpaceSegmented::SegmentInUse> CTarnixSpaceSegmented::SegmentsToWeigh() const {
    std::vector<SegmentInUse> segments;
    if (m_pSegments == nullptr) {
        return segments;
    }
    const std::uint32_t last = LastInitializedSegment();
    for (std::uint32_t index = 1; index < last; ++index) {
        // Found, never set up: a segment not made yet stays so.
        CTarnixSpaceSegment* segment = nullptr;
        if (m_pSegments->FindSegment(index, &segment) == ERROR_SUCCESS && segment != nullptr &&
            segment->IsInitialized() && !segment->IsEmpty()) {
            segments.push_back({segment->FirstPage(), segment->Pages(), segment->ReferenceSum()});
        }
    }
    return segments;
}

void CTarnixSpaceSegmented::DbgPrintMemoryUsage() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::DbgPrintMemoryUsage");
    // The total starts with the object's own size and is handed to the page manager and the
    // segment table to add to.
    std::uint64_t bytes = sizeof(*this);
    if (PageManager() != nullptr) {
        PageManager()->GetUsedRAM(&bytes);
    }
    if (m_pSegments != nullptr) {
        m_pSegments->AddMemoryUsage(&bytes);
    }
    TN_ERROR("Memory usage of the Space:  '%llu' kb, '%llu' mb  \n\r\n", static_cast<unsigned long long>(bytes / 1024),
             static_cast<unsigned long long>(bytes / kMiB));
}

// Prints each segment's usage and its reference counters, 32 to a row, for the segments holding
// the two pages. 9999 is printed in place of a counter that could not be read.
void CTarnixSpaceSegmented::PrintSegmentMap(std::uint32_t firstPage, std::uint32_t lastPage) {
    DbgPrintMemoryUsage();
    if (m_pSegments == nullptr) {
        return;
    }
    constexpr std::uint32_t kRow = 32;
    for (std::uint32_t index = SegmentOfPage(firstPage); index <= SegmentOfPage(lastPage); ++index) {
        std::printf("\n--------------\n");
        std::printf("Segment [%u]\n", index);
        CTarnixSpaceSegment* segment = GetSegment(index);
        if (segment == nullptr) {
            std::printf("Segment failed!!!\n");
            continue;
        }
        const std::uint32_t first = index * m_SegmentPages;
        std::printf(" - allocated pages in space segment  [%u], refcount [%u]\n", segment->UsedPages(),
                    segment->ReferenceSum());
        std::printf(" - pages from [%u] to [%u]\n", first, first + m_SegmentPages - 1);
        for (std::uint32_t row = 0; row < m_SegmentPages; row += kRow) {
            std::printf("%5u - ", first + row);
            for (std::uint32_t page = first + row; page < first + std::min(row + kRow, m_SegmentPages); ++page) {
                std::uint32_t counter = 0;
                if (PageManager()->GetPageReferenceCounter(page, &counter) != ERROR_SUCCESS) {
                    counter = 9999;
                }
                std::printf("%5u", counter);
            }
            std::printf("\n");
        }
        // Without this stop, the index would wrap round to 0 after the last segment index and the
        // loop would never end.
        if (index == std::numeric_limits<std::uint32_t>::max()) {
            break;
        }
    }
}

}  // namespace CTarnixCoreOld
