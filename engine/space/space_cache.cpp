// The block cache front: the cache's device callbacks, the cached page
// paths of the segmented space, its creation and teardown, the synchronous
// reader and the warm-up.
#include "engine/space/space_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "engine/platform/buffer.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

// Bytes in one MiB, used to turn the warm-up size given in MiB into a byte count before it is
// compared with the page size.
constexpr std::uint64_t kMiB = 1048576;

// Adds a piece's outcome and drops its reference; true when this was the
// last one (the routine has run and the request is gone).
bool DropSplitReference(TN_SPACE_SPLIT_REQUEST* request, std::uint32_t bytes, std::uint32_t status) {
    // ReadWritePageCallback calls this once for each issued page piece, and ReadWriteInternal
    // calls it once more after its loop, so a request split into n pieces sees n+1 drops; three
    // pieces give four drops and three "not final" lines.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReadWritePageCallback");
    // The initiating call drops its own reference with 0 bytes, so only the pieces add to the
    // total; a three-piece read of two 256 KiB pages adds 131072 + 262144 + 131072 = 524288.
    if (bytes != 0) {
        request->Bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // An accepted status leaves the stored ERROR_SUCCESS alone, and any other status overwrites
    // it, so when several pieces fail, the one stored last is the one the routine hears.
    if (!TnAsyncAccepted(status)) {
        request->Status.store(status, std::memory_order_relaxed);
    }
    // fetch_sub returns the count before the decrement, so only the drop that takes it from 1 to 0
    // goes on; acq_rel makes the other droppers' relaxed Bytes and Status stores visible to the
    // loads below.
    if (request->Outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        TN_INFO("It is not final sub request. QuillmarCacheCallback will not executed.\r\n");
        return false;
    }
    // Everything the routine needs is copied out before Give, because once the record is back in
    // the pool another request may take it and overwrite these fields.
    const std::uint32_t total = request->Bytes.load(std::memory_order_relaxed);
    const std::uint32_t result = request->Status.load(std::memory_order_relaxed);
    const TN_SPACE_IO_CALLBACK routine = request->Routine;
    void* const context = request->Context;
    request->Pool->Give(request);  // the space outlives its pieces' routines
    TN_INFO("Executing pQuillmarCacheCallbackContainer->QuillmarCacheCallback(Callback = 0x%p, pContext = 0x%p, Total transferred bytes = %u, Status = %u )...\r\n",
            reinterpret_cast<const void*>(routine), context, total, result);
    // The routine runs on whichever thread made the last drop: a piece's completion, or the
    // calling thread inside ReadWriteInternal when every piece finished before the call's own
    // drop.
    routine(context, total, result);
    return true;
}

// Completion handed to ReadWritePageInternal for each page piece; its context is the split record,
// whose reference the piece took before it was issued.
void ReadWritePageCallback(void* context, std::uint32_t bytes, std::uint32_t status) {
    DropSplitReference(static_cast<TN_SPACE_SPLIT_REQUEST*>(context), bytes, status);
}

// Zero is tested before the modulo, so a block size of 0 counts as unaligned; 4096 passes, while
// 1000 fails because 1000 % 512 = 488.
bool IsSectorAligned(std::uint32_t blockSize) noexcept {
    return blockSize != 0 && blockSize % TN_SPACE_CACHE_SECTOR_SIZE == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Latch and unit.

void CTarnixSpaceCacheLatch::Routine(void* context, std::uint32_t /*bytes*/, std::uint32_t status) {
    // The context is the latch the caller passed to the cache along with this routine; the byte
    // count is not needed because the callers know the length they asked for.
    auto* latch = static_cast<CTarnixSpaceCacheLatch*>(context);
    // Notified under the lock: the waiter may free the latch as soon as it
    // gets the lock back.
    std::lock_guard guard(latch->m_Lock);
    latch->m_Status = status;
    latch->m_Completed = true;
    latch->m_Done.notify_all();
}

DWORD CTarnixSpaceCacheLatch::Wait() {
    std::unique_lock lock(m_Lock);
    m_Done.wait(lock, [this] { return m_Completed; });
    const DWORD status = m_Status;
    // The status is read before both fields are reset, so the next request on the same latch
    // starts from "not completed" and success.
    m_Completed = false;
    m_Status = ERROR_SUCCESS;
    return status;
}

DWORD CTarnixSpaceCacheUnit::Initialize(QMCACHE_HANDLE cache) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceCacheUnit::Initialize");
    if (m_Cache != nullptr) {
        return ERROR_INVALID_STATE;
    }
    if (cache == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    m_Cache = cache;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceCacheUnit::Read(std::uint64_t lba, std::uint32_t sectors, void* buffer, std::uint32_t bytes) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceCacheUnit::Read");
    if (m_Cache == nullptr) {
        return ERROR_INVALID_STATE;
    }
    // The unit's one latch serves every Read, and each Read waits before it returns, so a unit
    // carries one request at a time.
    const DWORD result = QMCache_Read(m_Cache, lba, sectors, buffer, bytes, 0, &CTarnixSpaceCacheLatch::Routine,
                                      &m_Latch);
    // A status TnAsyncAccepted does not accept is returned without waiting on the latch, because
    // the request was not taken by the cache.
    if (!TnAsyncAccepted(result)) {
        TN_ERROR("Failed to read sector 0x%llu! Status (%u)\n\r\n", static_cast<unsigned long long>(lba), result);
        return result;
    }
    const DWORD status = m_Latch.Wait();
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Failed to read sector 0x%llu! Status (%u)\n\r\n", static_cast<unsigned long long>(lba), status);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Warm-up.

DWORD CTarnixSpaceCacheWarmMaxRefModel::SelectPages(CTarnixSpacePageMemoryManager* manager, std::uint32_t highestPage,
                                                    std::uint32_t blocksPerPage, std::uint32_t count,
                                                    std::vector<std::uint32_t>* out) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache");
    struct Candidate {
        std::uint32_t Counter;
        std::uint32_t Page;
    };
    // Higher counter first, then the lower page. As the heap's order it
    // keeps the least wanted of the kept pages on top.
    const auto better = [](const Candidate& a, const Candidate& b) {
        return a.Counter != b.Counter ? a.Counter > b.Counter : a.Page < b.Page;
    };
    // The output is cleared first, so every return path, including count 0 and a memory failure,
    // leaves no pages from an earlier call.
    out->clear();
    if (count == 0) {
        return ERROR_SUCCESS;
    }
    std::vector<Candidate> kept;
    try {
        // At most highestPage pages (1 .. highestPage) are examined, so the heap can never need
        // more room than the smaller of the two.
        kept.reserve(std::min(count, highestPage));
        // Pages are walked from highestPage down to 1, so page 0 is never a candidate; when page
        // reaches 0 the condition fails, and with highestPage 0 the loop does not run.
        for (std::uint32_t page = highestPage; page >= 1; --page) {
            std::uint32_t counter = 0;
            const DWORD error = manager->GetPageReferenceCounter(page, &counter);
            // A page whose counter cannot be read is only traced and skipped, so one bad page does
            // not end the selection.
            if (error != ERROR_SUCCESS) {
                TN_WARNING("Failed to get referense count value for page %u! Status (%u)\r\n", page, error);
                continue;
            }
            if (counter == 0 || counter >= blocksPerPage) {
                continue;  // empty, or every block of it is live
            }
            const Candidate candidate{counter, page};
            // Until count pages are kept, each candidate is added; after that, a candidate
            // replaces the heap's top (the least wanted kept page) only if it is better. With
            // count 2 and kept {500@10, 500@20}, the top is page 20, and 1023@3 replaces it.
            if (kept.size() < count) {
                kept.push_back(candidate);
                std::push_heap(kept.begin(), kept.end(), better);
            } else if (better(candidate, kept.front())) {
                std::pop_heap(kept.begin(), kept.end(), better);
                kept.back() = candidate;
                std::push_heap(kept.begin(), kept.end(), better);
            }
        }
        // sort_heap orders ascending under better, which puts the best page first: the highest
        // counter, then the lower page among equal counters.
        std::sort_heap(kept.begin(), kept.end(), better);
        out->reserve(kept.size());
        for (const Candidate& candidate : kept) {
            out->push_back(candidate.Page);
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache(CTarnixSpaceCacheUnit* unit,
                                                         CTarnixSpacePageMemoryManager* manager,
                                                         const TN_SPACE_WARM_UP_PARAMETERS& parameters) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache");
    if (manager == nullptr || unit == nullptr) {
        TN_ERROR("Invalid page manager value passed - 'NULL'\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Both sizes are divisors further down (page count and blocks per page), so a zero is refused
    // before any division.
    if (parameters.BlockSize == 0 || parameters.PageSize == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (parameters.SizeMB == 0) {
        TN_INFO("Warming-up routine is skipped as the warming-up size is '0'\r\n");
        return ERROR_SUCCESS;
    }
    // In bytes: pages below 1 MiB have no whole size in MiB.
    const std::uint64_t bytes = std::uint64_t{parameters.SizeMB} * kMiB;
    // With 4 MiB pages, a size of 4 MiB gives 4194304 <= 4194304 and is skipped; 8 MiB gives a
    // count of 2.
    if (bytes <= parameters.PageSize) {
        TN_INFO("Warming-up routine is skipped as the warming-up size is less or equal to the size of page\r\n");
        return ERROR_SUCCESS;
    }
    // The count is the number of whole pages the size holds, clamped to 32 bits; 64 MiB of 4 MiB
    // pages gives 16.
    const std::uint32_t count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytes / parameters.PageSize, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t highest = 0;
    // The value read here becomes SelectPages' highestPage; a failure to read it ends the warm-up
    // with that status before any page is read.
    DWORD error = manager->GetNumberOfAllocatedPages(&highest);
    std::vector<std::uint32_t> pages;
    if (error == ERROR_SUCCESS) {
        // Blocks per page is PageSize / BlockSize, for example 4194304 / 4096 = 1024, so a counter
        // of 1024 or more marks a page whose blocks are all live.
        error = SelectPages(manager, highest, parameters.PageSize / parameters.BlockSize, count, &pages);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // One page-sized buffer serves every read: the data only has to pass through the cache, so
    // each read may overwrite the previous one.
    CTarnixBuffer buffer;
    error = buffer.Allocate(parameters.PageSize, false);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed to allocate io buffer (size: %u)! Status (%u)\r\n", parameters.PageSize, error);
        return error;
    }
    // Page p starts at sector p * sectors, the same sector-to-page mapping the device callbacks
    // use; 4 MiB pages are 8192 sectors, so page 3 starts at sector 24576.
    const std::uint32_t sectors = parameters.PageSize / TN_SPACE_CACHE_SECTOR_SIZE;
    for (const std::uint32_t page : pages) {
        // A page that cannot be read only costs its place in the cache.
        unit->Read(std::uint64_t{page} * sectors, sectors, buffer.Data(), parameters.PageSize);
    }
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The space's side.

void CTarnixSpaceSegmented::CreateCache() {
    // The space itself is the device pointer handed back to SpaceCacheReadCallback and
    // SpaceCacheWriteCallback, so the space must stay alive while the cache can still call them.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Initialize");
    const std::int32_t status = QMCache_Create(&m_hCache, m_CacheMode, 64, m_CacheSizeMB, TN_SPACE_CACHE_SECTOR_SIZE,
                                               5000, 0, 0, this, &SpaceCacheReadCallback, &SpaceCacheWriteCallback, 0);
    // On failure, the handle is cleared and warm-up is disallowed, so the space runs with no
    // cache: OnBeforeReady and CheckCachedRange both test m_hCache.
    if (status != 0) {
        TN_ERROR("Failed to initialize the space cache! Status (%u). Cache has been diabled for current space.\r\n",
                 static_cast<std::uint32_t>(status));
        m_hCache = nullptr;
        m_WarmUpAllowed = 0;
    }
}

void CTarnixSpaceSegmented::FlushCache() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::Close");
    if (m_hCache == nullptr) {
        return;
    }
    TN_INFO("Start flushing all internal data buffers ...\r\n");
    // A flush failure is only traced; callers go on with their teardown whatever the flush
    // returned.
    const std::uint32_t error = QMCache_FlushAllData(m_hCache, 1);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error flushing cache (%u)!\n\r\n", error);
    }
}

void CTarnixSpaceSegmented::DestroyCache() {
    // The member is cleared before QMCache_Destroy, so later calls that test m_hCache, such as
    // ReadPageAsync after Close, are refused with ERROR_INVALID_STATE.
    QMCACHE_HANDLE cache = m_hCache;
    m_hCache = nullptr;
    QMCache_Destroy(cache);
}

// The cache's device read: the opaque device pointer is the space given at QMCache_Create, and the
// byte count goes unused because ReadWriteInternal derives every length from the sector count.
std::uint32_t CTarnixSpaceSegmented::SpaceCacheReadCallback(void* space, std::uint64_t lba, std::uint64_t sectors,
                                                            void* buffer, std::uint32_t /*bytes*/,
                                                            QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    return static_cast<CTarnixSpaceSegmented*>(space)->ReadWriteInternal(lba, sectors, buffer, false, routine,
                                                                          context);
}

// The device write, identical to the read apart from the direction flag passed on.
std::uint32_t CTarnixSpaceSegmented::SpaceCacheWriteCallback(void* space, std::uint64_t lba, std::uint64_t sectors,
                                                             void* buffer, std::uint32_t /*bytes*/,
                                                             QMCACHE_COMPLETION_ROUTINE routine, void* context) {
    return static_cast<CTarnixSpaceSegmented*>(space)->ReadWriteInternal(lba, sectors, buffer, true, routine,
                                                                          context);
}

DWORD CTarnixSpaceSegmented::ReadWriteInternal(std::uint64_t lba, std::uint64_t sectors, void* buffer, bool write,
                                               TN_SPACE_IO_CALLBACK routine, void* context) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReadWriteInternal");
    // Sectors per page; 256 KiB pages give 512, and a page size below one sector gives 0, which
    // the check below refuses.
    const std::uint64_t perPage = m_PageSize / TN_SPACE_CACHE_SECTOR_SIZE;
    // The check refuses a range whose end would wrap 64 bits, or whose last page index does not
    // fit the 32-bit page numbers passed to ReadWritePageInternal.
    if (buffer == nullptr || sectors == 0 || perPage == 0 || lba > std::numeric_limits<std::uint64_t>::max() - sectors ||
        (lba + sectors - 1) / perPage > std::numeric_limits<std::uint32_t>::max()) {
        return ERROR_INVALID_PARAMETER;
    }
    TN_SPACE_SPLIT_REQUEST* request = nullptr;
    // With a routine, a pooled split record gathers the pieces' outcomes. Outstanding starts at 1
    // as the call's own reference, so pieces that complete while the loop is still issuing cannot
    // bring it to 0 and run the routine early.
    if (routine != nullptr) {
        request = m_SplitRequests.Take();
        if (request == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        request->Routine = routine;
        request->Context = context;
        request->Outstanding.store(1, std::memory_order_relaxed);
        request->Bytes.store(0, std::memory_order_relaxed);
        request->Status.store(ERROR_SUCCESS, std::memory_order_relaxed);
        request->Pool = &m_SplitRequests;
    }
    std::uint8_t* at = static_cast<std::uint8_t*>(buffer);
    std::uint64_t sector = lba;
    std::uint64_t left = sectors;
    std::uint32_t issued = 0;
    DWORD failure = ERROR_SUCCESS;
    // Each pass covers the rest of the current page. With 512 sectors per page, lba 1280 and 1024
    // sectors: page 2 from byte offset 131072 for 256 sectors, then page 3 whole for 512 sectors,
    // then page 4 from offset 0 for 256 sectors.
    while (left != 0) {
        const std::uint32_t page = static_cast<std::uint32_t>(sector / perPage);
        const std::uint64_t inPage = sector % perPage;
        const std::uint64_t count = std::min(left, perPage - inPage);
        const std::uint32_t offset = static_cast<std::uint32_t>(inPage * TN_SPACE_CACHE_SECTOR_SIZE);
        const std::uint32_t length = static_cast<std::uint32_t>(count * TN_SPACE_CACHE_SECTOR_SIZE);
        if (request != nullptr) {
            // The reference is added before the piece is issued, because the piece may complete
            // and drop its reference before ReadWritePageInternal even returns.
            request->Outstanding.fetch_add(1, std::memory_order_relaxed);
        }
        // A piece with a routine is always completed through it, its failure too.
        const DWORD error = ReadWritePageInternal(page, at, length, write, offset, length,
                                                  request != nullptr ? &ReadWritePageCallback : nullptr, request);
        // A refused piece stops the loop; pieces already issued keep running and still drop their
        // own references.
        if (!TnAsyncAccepted(error)) {
            TN_ERROR("ReadWritePageInternal returned error! (PageIndex: %d, buffer address: 0x%p, operation size: %u, write: %d, operation offset: %u).\n\r\n",
                     static_cast<int>(page), static_cast<void*>(at), length, write ? 1 : 0, offset);
            failure = error;
            break;
        }
        ++issued;
        at += length;
        sector += count;
        left -= count;
    }
    // Without a routine each piece ran synchronously, so the result is the first failure, or
    // ERROR_SUCCESS when every piece succeeded.
    if (request == nullptr) {
        return failure;
    }
    if (failure != ERROR_SUCCESS && issued == 0) {
        // Nothing is in flight: the caller hears of the failure from the
        // result alone and the routine never runs (a device callback must
        // not report one failure both ways).
        m_SplitRequests.Give(request);
        return failure;
    }
    // Pieces are out: whatever happened is reported through the routine,
    // exactly once, by the last reference dropped.
    return DropSplitReference(request, 0, failure) ? ERROR_SUCCESS : ERROR_QM_PENDING;
}

DWORD CTarnixSpaceSegmented::ReadWritePageCached(std::uint32_t page, void* buffer, std::uint32_t bufferSize,
                                                 bool write, std::uint32_t offsetInPage, std::uint32_t size) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReadWritePageCached");
    const std::uint32_t blockSize = m_Storage.BlockSize;
    if (!IsSectorAligned(blockSize)) {
        TN_ERROR("Vantle block size is not aligned by physical sector size! (%d and %d)\n\r\n",
                 static_cast<int>(blockSize), static_cast<int>(TN_SPACE_CACHE_SECTOR_SIZE));
        return ERROR_INVALID_PARAMETER;
    }
    // A size of 0 means the whole buffer.
    const std::uint32_t length = size == 0 ? bufferSize : size;
    // The checks use subtraction so the sum cannot overflow: offsetInPage <= m_PageSize is checked
    // before m_PageSize - offsetInPage is computed.
    if (buffer == nullptr || length == 0 || length > bufferSize || offsetInPage > m_PageSize ||
        length > m_PageSize - offsetInPage) {
        TN_ERROR("Invalid transfer of %u bytes at offset %u of page %u (buffer of %u bytes)!\r\n", length,
                 offsetInPage, page, bufferSize);
        return ERROR_INVALID_PARAMETER;
    }
    // The range stays inside the page, whose size is a multiple of the
    // block size, so the aligned range does too.
    const std::uint64_t address = std::uint64_t{page} * m_PageSize + offsetInPage;
    // For 4096-byte blocks, page 5 of 262144 bytes, offset 4090 and 100 bytes: address 1314810,
    // alignedStart 1310720, alignedEnd 1318912. That is 8192 bytes, or 16 sectors from lba 2560,
    // so it is unaligned and 100 bytes are copied from bounce offset 4090.
    const std::uint64_t alignedStart = address / blockSize * blockSize;
    const std::uint64_t alignedEnd = (address + length + blockSize - 1) / blockSize * blockSize;
    const std::uint32_t alignedLength = static_cast<std::uint32_t>(alignedEnd - alignedStart);
    const std::uint64_t lba = alignedStart / TN_SPACE_CACHE_SECTOR_SIZE;
    const std::uint32_t sectors = alignedLength / TN_SPACE_CACHE_SECTOR_SIZE;
    const bool aligned = alignedStart == address && alignedLength == length;
    // Only reads may be unaligned, since they go through a bounce buffer; an unaligned write is
    // refused before the cache is touched, so nothing is written.
    if (write && !aligned) {
        TN_ERROR("Unaligned write request! ( Address %lld, address aligned %lld, buffer size %d, buffer size aligned %d)\r\n",
                 static_cast<long long>(address), static_cast<long long>(alignedStart), static_cast<int>(length),
                 static_cast<int>(alignedLength));
        return TN_STATUS_INVALID_PARAMETER;
    }
    CTarnixBuffer bounce;
    void* target = buffer;
    // An aligned transfer hands the caller's buffer to the cache directly, with no copy.
    if (!aligned) {
        if (bounce.Allocate(alignedLength, false) != ERROR_SUCCESS) {
            return TN_STATUS_NO_MEMORY;
        }
        target = bounce.Data();
    }
    // A latch on the stack for each call lets synchronous transfers on different threads wait
    // independently; it must not be destroyed before Wait returns, which is why Routine notifies
    // under the lock.
    CTarnixSpaceCacheLatch latch;
    const DWORD result =
        write ? QMCache_Write(m_hCache, lba, sectors, target, alignedLength, 0, &CTarnixSpaceCacheLatch::Routine, &latch)
              : QMCache_Read(m_hCache, lba, sectors, target, alignedLength, 0, &CTarnixSpaceCacheLatch::Routine, &latch);
    // A refusal becomes the status directly, with no wait.
    const DWORD status = TnAsyncAccepted(result) ? latch.Wait() : result;
    if (status != ERROR_SUCCESS) {
        TN_ERROR("Failed to %s page: %u offset:%u! Status (%u)\n\r\n", write ? "WRITE" : "READ", page, offsetInPage,
                 status);
        return status;
    }
    if (!aligned) {
        // Only the requested bytes are copied out of the bounce buffer, so the caller's buffer is
        // never written past length.
        std::memcpy(buffer, bounce.Bytes() + (address - alignedStart), length);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::CheckCachedRange(const char* traceName, std::uint32_t page, const void* buffer,
                                              std::uint32_t size, std::uint32_t offsetInPage,
                                              TN_SPACE_IO_CALLBACK routine, std::uint64_t* lba,
                                              std::uint32_t* sectors) {
    // Traces under the name of the caller that passed traceName, so its refusals read as that
    // call's.
    const TnTraceName tnScope(traceName);
    // This is the path taken after DestroyCache, or when CreateCache failed.
    if (m_hCache == nullptr) {
        TN_ERROR("m_hCache is 0\r\n");
        return ERROR_INVALID_STATE;
    }
    const std::uint32_t blockSize = m_Storage.BlockSize;
    if (!IsSectorAligned(blockSize)) {
        TN_ERROR("Vantle block size is not aligned by physical sector size! (%d and %d)\n\r\n",
                 static_cast<int>(blockSize), static_cast<int>(TN_SPACE_CACHE_SECTOR_SIZE));
        return ERROR_INVALID_PARAMETER;
    }
    // The cache moves whole blocks: a range that is not one would reach
    // past the caller's buffer.
    if (buffer == nullptr || routine == nullptr || size == 0 || size % blockSize != 0 ||
        offsetInPage % blockSize != 0 || offsetInPage > m_PageSize || size > m_PageSize - offsetInPage) {
        TN_ERROR("Invalid request of %u bytes at offset %u of page %u (block size %u)!\r\n", size, offsetInPage, page,
                 blockSize);
        return ERROR_INVALID_PARAMETER;
    }
    *lba = (std::uint64_t{page} * m_PageSize + offsetInPage) / TN_SPACE_CACHE_SECTOR_SIZE;
    *sectors = size / TN_SPACE_CACHE_SECTOR_SIZE;
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::ReadPageAsync(std::uint32_t page, void* buffer, std::uint32_t size,
                                           std::uint32_t readAhead, TN_SPACE_IO_CALLBACK routine, void* context,
                                           std::uint32_t offsetInPage) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::ReadPageAsync");
    std::uint64_t lba = 0;
    std::uint32_t sectors = 0;
    const DWORD error = CheckCachedRange(tnScope.Name(), page, buffer, size, offsetInPage, routine, &lba, &sectors);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Read-ahead under one sector is skipped. Otherwise the prefetch spans the request plus the
    // read-ahead in whole sectors, clamped to 32 bits: 16 sectors with 65536 bytes gives 144
    // sectors from lba. The prefetch's result does not affect the read.
    if (readAhead >= TN_SPACE_CACHE_SECTOR_SIZE) {
        const std::uint64_t hinted = std::uint64_t{sectors} + readAhead / TN_SPACE_CACHE_SECTOR_SIZE;
        QMCache_Prefetch_Read(m_hCache, lba,
                              static_cast<std::uint32_t>(
                                  std::min<std::uint64_t>(hinted, std::numeric_limits<std::uint32_t>::max())));
    }
    // The caller's routine and context go to the cache as they are, so the cache reports the
    // completion; this function returns only the cache's acceptance or refusal.
    const DWORD result = QMCache_Read(m_hCache, lba, sectors, buffer, size, 0, routine, context);
    if (!TnAsyncAccepted(result)) {
        TN_ERROR("Failed to read page: %u offset:%u! Status (%u)\n\r\n", page, offsetInPage, result);
        return result;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixSpaceSegmented::WritePageAsync(std::uint32_t page, const void* buffer, std::uint32_t size,
                                            TN_SPACE_IO_CALLBACK routine, void* context, std::uint32_t offsetInPage) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::WritePageAsync");
    std::uint64_t lba = 0;
    std::uint32_t sectors = 0;
    const DWORD error = CheckCachedRange(tnScope.Name(), page, buffer, size, offsetInPage, routine, &lba, &sectors);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The cache only reads the buffer of a write.
    const DWORD result =
        QMCache_Write(m_hCache, lba, sectors, const_cast<void*>(buffer), size, 0, routine, context);
    if (!TnAsyncAccepted(result)) {
        TN_ERROR("Failed to write page: %u offset:%u! Status (%u)\n\r\n", page, offsetInPage, result);
        return result;
    }
    return ERROR_SUCCESS;
}

void CTarnixSpaceSegmented::OnBeforeReady() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpaceSegmented::OnBeforeReady");
    // CreateCache clears m_WarmUpAllowed when the cache cannot be made, so a failed cache is never
    // warmed.
    if (m_WarmUpArmed == 0 || m_WarmUpAllowed == 0 || m_hCache == nullptr) {
        return;
    }
    // The unit only borrows the space's handle, so destroying it at the end of this function
    // leaves the cache in place.
    CTarnixSpaceCacheUnit unit;
    DWORD error = unit.Initialize(m_hCache);
    if (error == ERROR_SUCCESS) {
        // The whole cache size is the warm-up size, so the warm-up tries to fill the cache with
        // pages.
        error = CTarnixSpaceCacheWarmMaxRefModel::DoWarmingUpCache(
            &unit, PageManager(), TN_SPACE_WARM_UP_PARAMETERS{m_CacheSizeMB, m_Storage.BlockSize, m_PageSize});
    }
    // A warm-up failure is only traced; the space becomes ready either way.
    if (error != ERROR_SUCCESS) {
        TN_WARNING("Failed to warming-up cache! Status (%u)\r\n", error);
        return;
    }
    TN_INFO("The cache warming-up has been completed!\r\n");
}

}  // namespace CTarnixCoreOld
