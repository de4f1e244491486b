// The block read: each block of a request is resolved through the LU's map
// and the virtual map to nowhere (zeros), the open page (copied from the
// packer), a page still held by a flush context (copied from its buffer) or
// a page on disk (read asynchronously, consecutive blocks in one read).
#include <cstring>
#include <array>
#include <span>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// Consecutive blocks of one request that lie in one page.
struct TN_CORE_READ_RUN {
    std::uint32_t Page = 0;
    std::uint16_t Slot = 0;
    std::uint32_t First = 0;  // index of the run's first block in the request
    std::uint32_t Count = 0;
    std::int32_t ReadAhead = -1;  // -1: not planned yet
};

// Blocks of later runs close behind a run in the same page are fetched
// with it into the cache, so their own reads hit it.
void PlanReadAhead(std::span<TN_CORE_READ_RUN> runs) {
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        TN_CORE_READ_RUN& run = runs[k];
        if (run.ReadAhead == 0 || run.Page == 0) {
            continue;
        }
        run.ReadAhead = 0;
        for (std::size_t m = k + 1; m < runs.size(); ++m) {
            TN_CORE_READ_RUN& later = runs[m];
            if (later.Page != run.Page || later.ReadAhead == 0 || later.Slot < run.Slot) {
                continue;
            }
            const std::int64_t gap = std::int64_t{later.Slot} - run.Slot - run.Count - run.ReadAhead;
            if (gap >= 0 && gap < 8) {
                run.ReadAhead += static_cast<std::int32_t>(gap + later.Count);
                later.ReadAhead = 0;
            }
        }
    }
    for (TN_CORE_READ_RUN& run : runs) {
        if (run.ReadAhead < 0) {
            run.ReadAhead = 0;
        }
    }
}

}  // namespace

// A request has at most one run per block, so the runs fit a fixed array.
struct TN_CORE_READ_RUNS {
    std::array<TN_CORE_READ_RUN, TN_CORE_MAX_REQUEST_BLOCKS> Runs;
    std::uint32_t Count = 0;

    std::span<TN_CORE_READ_RUN> Used() { return {Runs.data(), Count}; }
    void Append(std::uint32_t j, const PAGE_ADDRESS& address) {
        if (Count != 0) {
            TN_CORE_READ_RUN& last = Runs[Count - 1];
            if (last.First + last.Count == j && last.Page == address.PageIndex &&
                (address.PageIndex == 0 || last.Slot + last.Count == address.Slot)) {
                ++last.Count;
                return;
            }
        }
        Runs[Count++] = {address.PageIndex, address.Slot, j, 1, -1};
    }
};

std::uint32_t CTarnixCore::ReadEx(TN_CORE_READ_WRITE* item) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ReadEx", "0x%p", static_cast<void*>(item));
    if (item == nullptr) {
        TN_ERROR("Context is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    TN_CORE_READ_WRITE_REQUEST* request = item->Request;
    if (request == nullptr || request->Buffer == nullptr) {
        TN_ERROR("Logical error. pReadWriteRequest is NULL\r\n");
        TN_RETURN(ERROR_GEN_FAILURE);
    }
    TN_RETURN(ReadBlocks(request, Tarnix::TnMapWait::Wait));
}

DWORD CTarnixCore::ReadBlocks(TN_CORE_READ_WRITE_REQUEST* request, Tarnix::TnMapWait wait) {
    if (request->Blocks > TN_CORE_MAX_REQUEST_BLOCKS) {
        return ERROR_INVALID_PARAMETER;
    }
    TN_CORE_READ_RUNS runs;
    const DWORD error = ResolveReadRuns(request, wait, &runs);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    IssueReadRuns(request, &runs);
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::ResolveReadRuns(TN_CORE_READ_WRITE_REQUEST* request, Tarnix::TnMapWait wait,
                                   TN_CORE_READ_RUNS* runs) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReadEx");
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[request->Lun];
    Tarnix::CTarnixSnapshotDiffContainer* map = lu.ReadMap();
    auto* out = static_cast<std::uint8_t*>(request->Buffer);
    // No page switch while blocks are resolved: a block the maps place in
    // the open page must still be there when it is copied. A page switch
    // holds the core lock while it waits for the resolving requests.
    if (wait == Tarnix::TnMapWait::Wait) {
        m_CoreLock.Enter();
    } else if (!m_CoreLock.TryEnter()) {
        return ERROR_BUSY;
    }
    m_InFlight.Enter();
    m_CoreLock.Leave();
    DWORD error = ERROR_SUCCESS;
    for (std::uint32_t j = 0; j < request->Blocks && error == ERROR_SUCCESS; ++j) {
        std::uint64_t vlba = 0;
        error = map->Read(request->Lba + j, &vlba, wait);
        PAGE_ADDRESS address{};
        if (error == ERROR_SUCCESS && vlba != 0) {
            std::uint32_t bucket = 0;
            error = m_VirtualMap.Read(vlba, &bucket, &address, wait);
        }
        if (error != ERROR_SUCCESS) {
            break;
        }
        if (address.PageIndex != TnPageIndexCurrent) {
            runs->Append(j, address);
            continue;
        }
        if (m_ReadOnlyDevice || m_ReadOnlyState) {
            TN_WARNING("Read-only device reading VLBA [%llu] value current ''\r\n", static_cast<ull>(vlba));
        }
        error = m_PagePacker.GetDataBlock(out + std::uint64_t{j} * m_Geometry.BlockSize, vlba);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Logical error. Error getting data block [%llu] from PagePacker\r\n", static_cast<ull>(vlba));
        }
    }
    m_InFlight.Leave();
    return error;
}

void CTarnixCore::IssueReadRuns(TN_CORE_READ_WRITE_REQUEST* request, TN_CORE_READ_RUNS* runs) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ReadEx");
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    auto* out = static_cast<std::uint8_t*>(request->Buffer);
    const std::span<TN_CORE_READ_RUN> used = runs->Used();
    PlanReadAhead(used);
    for (const TN_CORE_READ_RUN& run : used) {
        std::uint8_t* target = out + std::uint64_t{run.First} * blockSize;
        if (run.Page == 0) {
            std::memset(target, 0, std::uint64_t{run.Count} * blockSize);
            continue;
        }
        CTarnixRequestContexts::Reference(request);
        const DWORD error = PageReadBlocksAsync(run.Page, run.Slot, run.Count, target,
                                                static_cast<std::uint32_t>(run.ReadAhead), request);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error reading [%u] blocks from [%u:%u] LBA:[%u:%llu]\r\n", run.Count, run.Page, run.Slot,
                     request->Lun, static_cast<ull>(request->Lba + run.First));
            request->Fail(error);
            m_Requests.Dereference(request);
            break;
        }
    }
}

DWORD CTarnixCore::PageReadBlocksAsync(std::uint32_t page, std::uint32_t slot, std::uint32_t blocks, void* buffer,
                                       std::uint32_t readAhead, TN_CORE_READ_WRITE_REQUEST* request) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PageReadBlocksAsync", "%u, %u, %u, 0x%p, %u", page, slot,
                           blocks, buffer, readAhead);
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    // A map entry past the page, or naming a page the space does not count,
    // is damage, never a read elsewhere.
    if (std::uint64_t{slot} + blocks > m_Geometry.BlocksPerPage || !m_pSpace->CanHoldPage(page)) {
        TN_ERROR("A map names [%u] blocks at [%u:%u], which the space does not hold\r\n", blocks, page, slot);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    readAhead = std::min<std::uint32_t>(readAhead, m_Geometry.BlocksPerPage - slot - blocks);
    TN_CORE_FLUSH_CONTEXT* context = m_LogWriter.FindPage(page);
    if (context != nullptr) {
        TnTraceFlushContextHeld("CTarnixCoreOld::CTarnixCore::PageReadBlocksAsync", *context);
        std::memcpy(buffer, context->Buffer + std::uint64_t{slot} * blockSize, std::uint64_t{blocks} * blockSize);
        m_LogWriter.DropHolder(context);
        m_Requests.Dereference(request);
        TN_RETURN(ERROR_SUCCESS);
    }
    TN_RETURN(m_pSpace->ReadPageAsync(page, buffer, blocks * blockSize, readAhead * blockSize,
                                      &CTarnixCore::QMCacheReadWriteCallback, request, slot * blockSize));
}

void CTarnixCore::QMCacheReadWriteCallback(void* context, std::uint32_t /*bytes*/, std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::QMCacheReadWriteCallback");
    auto* request = static_cast<TN_CORE_READ_WRITE_REQUEST*>(context);
    if (request == nullptr) {
        TN_ERROR("pRequest is NULL\r\n");
        return;
    }
    if (status != ERROR_SUCCESS) {
        request->Fail(status);
    }
    // The last drop runs the host's callback right here, with no lock held:
    // host routines only record the result and wake their waiter (they
    // must not wait for a request), and passing the drop to a worker would
    // cost a thread wake-up per read.
    static_cast<CTarnixCore*>(request->Owner)->m_Requests.Dereference(request);
}

bool CTarnixCore::CopyHashFromFlushingPage(PAGE_ADDRESS address, std::uint8_t hash[32]) {
    TN_CORE_FLUSH_CONTEXT* context = m_LogWriter.FindPage(address.PageIndex);
    if (context == nullptr) {
        return false;
    }
    TnTraceFlushContextHeld("CTarnixCoreOld::CTarnixCore::GetDataHash", *context);
    bool copied = false;
    if (address.Slot >= context->FirstBlockSlot) {
        const auto index = static_cast<std::uint16_t>(address.Slot - context->FirstBlockSlot);
        const std::uint64_t offset = TnPageHeader::kDescriptorTable +
                                     std::uint64_t{index} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE + TN_PAGE_BLOCK_HASH_OFFSET;
        if (offset + TN_PAGE_BLOCK_HASH_SIZE <= m_Geometry.PageSize) {
            std::memcpy(hash, context->Buffer + offset, TN_PAGE_BLOCK_HASH_SIZE);
            copied = true;
        }
    }
    m_LogWriter.DropHolder(context);
    return copied;
}

std::uint32_t CTarnixCore::PhysicalRead(const TN_CORE_PAGE_ADDRESS* address, void* buffer, std::uint32_t length) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PhysicalRead", "0x%p, 0x%p, %u",
                           static_cast<const void*>(address), buffer, length);
    if (address == nullptr || buffer == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    TN_WARNING("Reading block from address [%u:%u]\r\n", address->PageIndex, address->Slot);
    bool zeroFilled = false;
    const DWORD error = PageReadBlockCheck(address->PageIndex, address->Slot, buffer, length, &zeroFilled, 0);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (zeroFilled) {
        TN_INFO("Entry at PageIndex [%u] is empty\r\n", address->PageIndex);
        std::memset(buffer, 0, length);
        TN_RETURN(ERROR_EMPTY);
    }
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
