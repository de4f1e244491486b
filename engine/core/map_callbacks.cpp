/*
 * Carries out what the map containers and the deduplication database ask of the core, reaching the
 * page space, packer, virtual map, chunk pool and hash reader through m_Services; the calls that
 * test a pointer answer ERROR_INVALID_STATE while it is still null. Reserving an LU-map chunk ties
 * three of them together: the chunk gets a fresh VLBA whose virtual-map entry names the open page,
 * the packer queues it, and the pool takes a reference. Map reads of log pages pass through a
 * verdict kept by the space, so a page that fails the header checks reads as zeros instead of
 * failing. The VLBA lookup also serves the hash lookups that confirm a deduplication match.
 */
#include "engine/core/map_callbacks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/core/log/log_page_reads.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_packer.h"
#include "engine/platform/cached_hash_reader.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/trace.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
using Tarnix::TN_VMAP_NO_BUCKET;

constexpr std::uint64_t kCurrentPageAddress = std::uint64_t{TnPageIndexCurrent};  // {current page, slot 0}
constexpr std::uint32_t kHashBytes = 32;

// Links a log page can carry: Next names another page of the log (never
// pages 0 and 1, which are not log pages), Prev another page or 0 (the
// log's first page).
bool LinksPossible(std::uint32_t pageIndex, const TN_CORE_PAGE_HEADER& header) noexcept {
    // Next must name a log page other than this one; Prev may be 0 but not page 1 or this page.
    // For page 7: Next 0, 1 or 7 fails, while Prev 0 with Next 8 passes.
    const bool nextOk = header.Next > 1 && header.Next != pageIndex;
    const bool prevOk = header.Prev != 1 && header.Prev != pageIndex;
    return nextOk && prevOk;
}

}  // namespace

DWORD CTarnixCoreMapCallbacks::ReserveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber, Tarnix::MAP_CHUNK* chunk,
                                               std::uint64_t* chunkVlba, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ReserveMapChunk", "%u, %u, 0x%p, _", lun, chunkNumber,
                           static_cast<void*>(chunk));
    const TN_CORE_MAP_SERVICES& s = m_Services;
    if (s.VirtualMap == nullptr || s.Packer == nullptr || s.ChunkPool == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    std::uint64_t vlba = 0;
    DWORD error = s.VirtualMap->GetNextVirtualLBA(&vlba);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The entry is written before the packer sees the chunk, so a failed Write leaves nothing
    // queued and no VLBA to free.
    error = s.VirtualMap->Write(vlba, TN_VMAP_NO_BUCKET, kCurrentPageAddress, reserve);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = s.Packer->AddMapBlock(chunk, lun, chunkNumber, vlba);
    if (error != ERROR_SUCCESS) {
        // Nothing will report where the chunk landed: free the VLBA again
        // rather than leave it naming the open page for good.
        s.VirtualMap->Write(vlba, TN_VMAP_NO_BUCKET, 0, reserve);
        TN_RETURN(error);
    }
    *reserve -= static_cast<std::int32_t>(s.BlocksPerMapChunk);
    // The pool reference is taken after every step that can fail, so a failed call leaves the
    // chunk's count unchanged.
    s.ChunkPool->ReferenceMapChunk(chunk);
    *chunkVlba = vlba;
    OnLUMapChanged(lun);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// With no packer there is no queue to remove from, and the call still succeeds.
DWORD CTarnixCoreMapCallbacks::RemoveMapChunk(std::uint16_t lun, std::uint32_t chunkNumber) {
    if (m_Services.Packer != nullptr) {
        m_Services.Packer->RemoveMapBlock(lun, chunkNumber);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCoreMapCallbacks::ReserveVMapChunk(Tarnix::MAP_CHUNK* chunk, std::uint32_t chunkNumber,
                                                PAGE_ADDRESS* newLocation, std::uint32_t previousPageIndex) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ReserveVMapChunk", "0x%p, %u, _, %u",
                           static_cast<void*>(chunk), chunkNumber, previousPageIndex);
    const TN_CORE_MAP_SERVICES& s = m_Services;
    if (s.Packer == nullptr || s.ChunkPool == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    DWORD error = s.Packer->AddVMapBlock(chunk, chunkNumber, newLocation, previousPageIndex);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A previousPageIndex of 0 means the chunk had no copy on a page yet, so no reference is
    // queued for release.
    if (previousPageIndex != 0) {
        // The chunk's old copy is no longer referenced once the new page is written.
        error = AddToDereferenceList(previousPageIndex, 1);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    s.ChunkPool->ReferenceMapChunk(chunk);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixCoreMapCallbacks::RemoveVMapChunk(std::uint32_t chunkNumber) {
    if (m_Services.Packer != nullptr) {
        m_Services.Packer->RemoveVMapBlock(chunkNumber);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCoreMapCallbacks::ReferencePage(std::uint32_t pageIndex) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReferencePage");
    if (pageIndex == TnPageIndexCurrent) {
        TN_ERROR("Page index is TnPageIndexCurrent\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Page 0 is reported but not refused; the call continues to the space's checks.
    if (pageIndex == 0) {
        TN_ERROR("PageIndex is 0\r\n");
    }
    if (m_Services.Space == nullptr || m_Services.DereferenceLock == nullptr) {
        return ERROR_INVALID_STATE;
    }
    if (!m_Services.Space->CanHoldPage(pageIndex)) {
        // A map names only pages the space can hold: any other is stored damage.
        TN_ERROR("A map names page [%u], which the space cannot hold\r\n", pageIndex);
        return ERROR_INVALID_DATA;
    }
    const CTarnixCriticalLock hold(m_Services.DereferenceLock);
    return m_Services.Space->IncrementPageReferenceCounter(pageIndex, 1);
}

DWORD CTarnixCoreMapCallbacks::DereferencePage(std::uint32_t pageIndex) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DereferencePage");
    if (pageIndex == 0) {
        TN_ERROR("PageIndex is 0\r\n");
    }
    if (m_Services.Space == nullptr || m_Services.DereferenceLock == nullptr) {
        return ERROR_INVALID_STATE;
    }
    DWORD error;
    {
        const CTarnixCriticalLock hold(m_Services.DereferenceLock);
        error = m_Services.Space->DecrementPageReferenceCounter(pageIndex, 1);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Failed dereferencing\r\n");
    }
    return error;
}

DWORD CTarnixCoreMapCallbacks::UnmapVirtualLBA(std::uint64_t vlba, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::UnmapVirtualLBA", "%llu, %d", static_cast<ull>(vlba),
                           reserve != nullptr ? *reserve : 0);
    if (m_Services.VirtualMap == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // Address 0 frees the entry; LookupDataHash then answers a zero hash for this VLBA.
    TN_RETURN(m_Services.VirtualMap->Write(vlba, TN_VMAP_NO_BUCKET, 0, reserve));
}

DWORD CTarnixCoreMapCallbacks::AddToDereferenceList(std::uint32_t pageIndex, std::int32_t count) {
    if (m_Services.Packer == nullptr) {
        return ERROR_INVALID_STATE;
    }
    return m_Services.Packer->AddToDereferenceList(pageIndex, count);
}

DWORD CTarnixCoreMapCallbacks::GetVirtualLBAAddress(std::uint64_t vlba, PAGE_ADDRESS* address) {
    if (m_Services.VirtualMap == nullptr) {
        return ERROR_INVALID_STATE;
    }
    std::uint32_t bucket = 0;
    // The bucket is read only because Read demands it, and is dropped.
    return m_Services.VirtualMap->Read(vlba, &bucket, address);
}

DWORD CTarnixCoreMapCallbacks::JudgePage(std::uint32_t pageIndex, bool* valid) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::PageReadBlockCheck");
    const std::uint32_t blockSize = m_Services.BlockSize;
    CTarnixBuffer block;
    DWORD error = block.Allocate(blockSize, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Only the first block is read, which holds the page header that JudgeHeader decodes.
    error = m_Services.Space->ReadPage(pageIndex, block.Data(), blockSize, 0, blockSize, 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *valid = JudgeHeader(pageIndex, block.Bytes());
    return ERROR_SUCCESS;
}

bool CTarnixCoreMapCallbacks::JudgeHeader(std::uint32_t pageIndex, const std::uint8_t* bytes) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::PageReadBlockCheck");
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(bytes);
    TN_WARNING("Parsing header of page [%u]. Next = [%u], Prev = [%u]\r\n", pageIndex, header.Next, header.Prev);
    // Every check must hold; any version up to TN_PAGE_HEADER_MAX_VERSION passes, and the CRC is
    // computed over the same header bytes that were decoded.
    const bool valid = TnIsLogPageCookie(header.Cookie) && header.Version <= TN_PAGE_HEADER_MAX_VERSION &&
                       TnPageHeaderCrc(bytes) == header.Crc && header.DeviceId == m_Services.DeviceId &&
                       LinksPossible(pageIndex, header);
    if (!valid) {
        TN_INFO("Page is inconsistent. Returning zeros\r\n");
    }
    return valid;
}

void CTarnixCoreMapCallbacks::JudgePagesTogether(const TN_MAP_BLOCK_READ* reads, std::uint32_t count) {
    CTarnixSpace* space = m_Services.Space;
    std::vector<std::unique_ptr<CTarnixPageRead>> heads;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t page = reads[i].PageIndex;
        // Each page gets one head however many reads name it: reads of pages 5, 5 and 9, with 9
        // already judged, start one read of page 5.
        const bool started = std::any_of(heads.begin(), heads.end(), [&](const auto& head) { return head->Page() == page; });
        if (started || space->IsPageChecked(page)) {
            continue;
        }
        auto head = std::make_unique<CTarnixPageRead>();
        // A head that fails to start is dropped, leaving its page to the single-page judgment
        // later.
        if (head->Start(space, page, 0, m_Services.BlockSize) == ERROR_SUCCESS) {
            heads.push_back(std::move(head));
        }
    }
    for (const auto& head : heads) {
        // A head that did not read is judged by PageReadBlockCheck's own read.
        if (head->Wait() == ERROR_SUCCESS && !space->IsPageChecked(head->Page())) {
            space->SetPageValidity(head->Page(), JudgeHeader(head->Page(), head->Bytes()));
        }
    }
}

DWORD CTarnixCoreMapCallbacks::PageReadBlocksCheck(TN_MAP_BLOCK_READ* reads, std::uint32_t count) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PageReadBlockCheck", "%u", count);
    CTarnixSpace* space = m_Services.Space;
    if (space == nullptr || m_Services.BlockSize == 0) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    JudgePagesTogether(reads, count);
    // Indexed like reads; a null entry sends that read to the single-page path in the second loop.
    std::vector<std::unique_ptr<CTarnixPageRead>> ranges(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const TN_MAP_BLOCK_READ& read = reads[i];
        const std::uint64_t offset = std::uint64_t{read.FirstBlockSlot} * m_Services.BlockSize;
        // Pages judged invalid and offsets past 32 bits skip the batched read: with BlockSize
        // 4096, slot 1048576 gives offset 4294967296, so PageReadBlockCheck answers
        // ERROR_INVALID_PARAMETER for it.
        if (!space->IsPageChecked(read.PageIndex) || !space->IsPageValid(read.PageIndex) || offset > 0xFFFFFFFFu) {
            continue;
        }
        ranges[i] = std::make_unique<CTarnixPageRead>();
        if (ranges[i]->Start(space, read.PageIndex, static_cast<std::uint32_t>(offset), read.Bytes) != ERROR_SUCCESS) {
            ranges[i].reset();
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        TN_MAP_BLOCK_READ& read = reads[i];
        if (ranges[i] != nullptr && ranges[i]->Wait() == ERROR_SUCCESS) {
            // The range was started with read.Bytes bytes, so its buffer holds exactly what is
            // copied.
            std::memcpy(read.Buffer, ranges[i]->Bytes(), read.Bytes);
            read.ZeroFilled = false;
            continue;
        }
        // The fallback asks for no read-ahead and also zero-fills reads of invalid pages.
        const DWORD error =
            PageReadBlockCheck(read.PageIndex, read.FirstBlockSlot, read.Buffer, read.Bytes, &read.ZeroFilled, 0);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);  // the reads still in flight are waited for as they go
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCoreMapCallbacks::PageReadBlockCheck(std::uint32_t pageIndex, std::uint32_t firstBlockSlot, void* buffer,
                                                  std::uint32_t bytes, bool* zeroFilled,
                                                  std::uint32_t readAheadBlocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PageReadBlockCheck", "%u, %u, 0x%p, %u, _, %u", pageIndex,
                           firstBlockSlot, buffer, bytes, readAheadBlocks);
    CTarnixSpace* space = m_Services.Space;
    if (space == nullptr || m_Services.BlockSize == 0) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    bool valid = false;
    // A verdict kept by the space is reused; otherwise the header is read once and the verdict
    // stored for every later read of the page.
    if (space->IsPageChecked(pageIndex)) {
        valid = space->IsPageValid(pageIndex);
    } else {
        const DWORD error = JudgePage(pageIndex, &valid);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        space->SetPageValidity(pageIndex, valid);
    }
    *zeroFilled = !valid;
    // An invalid page counts as success: the caller gets zeros and zeroFilled set, not an error.
    if (!valid) {
        std::memset(buffer, 0, bytes);
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    const std::uint64_t offset = std::uint64_t{firstBlockSlot} * m_Services.BlockSize;
    // Validity is checked first, so an invalid page with an oversized offset still answers zeros
    // and success.
    if (offset > 0xFFFFFFFFu) {
        TN_RETURN(ERROR_INVALID_PARAMETER);  // the space refuses offsets beyond its page
    }
    // Read-ahead is converted to bytes: 2 blocks of 4096 bytes ask for 8192 more.
    TN_RETURN(space->ReadPage(pageIndex, buffer, bytes, static_cast<std::uint32_t>(offset), bytes,
                              readAheadBlocks * m_Services.BlockSize));
}

std::int32_t CTarnixCoreMapCallbacks::ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) {
    // Without a callback progress is never reported and nothing cancels.
    if (m_ProgressCallback == nullptr) {
        return 0;
    }
    // The answer is also passed back unchanged to the caller.
    const std::int32_t answer = m_ProgressCallback(m_ProgressContext, code, done, total);
    if (answer != 0) {
        m_bCanceled.store(true, std::memory_order_release);
    }
    return answer;
}

bool CTarnixCoreMapCallbacks::IsCanceled() {
    // The acquire load pairs with the release store in ReportProgress.
    return m_bCanceled.load(std::memory_order_acquire);
}

bool CTarnixCoreMapCallbacks::IsPageExisting(std::uint32_t pageIndex) {
    // Without a space every page counts as missing.
    return m_Services.Space != nullptr && !m_Services.Space->TestIsPagePhantome(pageIndex);
}

bool CTarnixCoreMapCallbacks::CopyHashFromFlushingPage(PAGE_ADDRESS /*address*/, std::uint8_t* /*hash*/) {
    // This default never finds a flushing page, so LookupDataHash always goes to the hash reader
    // unless a derived class overrides it.
    return false;
}

DWORD CTarnixCoreMapCallbacks::LookupDataHash(std::uint64_t vlba, std::uint8_t hash[32], std::uint64_t* page) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetDataHash", "%llu, 0x%p, 0x%p", static_cast<ull>(vlba),
                           static_cast<void*>(hash), static_cast<void*>(page));
    const TN_CORE_MAP_SERVICES& s = m_Services;
    if (s.VirtualMap == nullptr || s.Packer == nullptr || s.HashReader == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    PAGE_ADDRESS address{};
    std::uint32_t bucket = 0;
    DWORD error = s.VirtualMap->Read(vlba, &bucket, &address);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The three cases follow the VLBA's address: 0 is a free VLBA, TnPageIndexCurrent a block
    // still in the packer's open page, anything else a written page.
    if (address.PageIndex == 0) {
        std::memset(hash, 0, kHashBytes);
    } else if (address.PageIndex == TnPageIndexCurrent) {
        error = s.Packer->GetDataHash(hash, vlba);
    } else if (!CopyHashFromFlushingPage(address, hash)) {
        error = s.HashReader->ReadHash(address, hash);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (page != nullptr) {
        *page = address.PageIndex;
    }
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

DWORD CTarnixCoreMapCallbacks::GetNewVirtualLBA(void* context, std::uint64_t* address) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetNewVirtualLBA", "0x%p, 0x%p", context,
                           static_cast<void*>(address));
    // The static adapter gets its object back from context, since the database holds only a plain
    // function and a pointer.
    auto* self = static_cast<CTarnixCoreMapCallbacks*>(context);
    if (self == nullptr || address == nullptr) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    if (self->m_Services.VirtualMap == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    TN_RETURN(self->m_Services.VirtualMap->GetNextVirtualLBA(address));
}

DWORD CTarnixCoreMapCallbacks::CheckFullHash(void* context, const std::uint32_t* hash, std::uint64_t address,
                                             bool* match) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CheckFullHash", "0x%p, 0x%p, %llu, 0x%p", context,
                           static_cast<const void*>(hash), static_cast<ull>(address), static_cast<void*>(match));
    auto* self = static_cast<CTarnixCoreMapCallbacks*>(context);
    if (self == nullptr || match == nullptr) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    *match = false;
    // A missing hash is answered as no match, not as an error.
    if (hash == nullptr) {
        TN_RETURN_QUIET(ERROR_SUCCESS);
    }
    std::uint8_t stored[kHashBytes];
    const DWORD error = self->LookupDataHash(address, stored, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    *match = std::memcmp(stored, hash, kHashBytes) == 0;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
