// Block operations that change only maps: write-same (one block's content
// for a range of LBAs, stored once) and copy within an LU (the destination
// LBAs take the source LBAs' VLBAs). Both need deduplication: the shared
// VLBA's reference count lives in the deduplication database, so a block
// the database cannot count is never shared: write-same then stores it per
// LBA, a copy is refused. Each holds the core lock while it shares, so no
// page switch happens in between except the ones its own reservations cause.
#include <cstring>

#include "engine/core/core.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
using Tarnix::TN_VMAP_NO_BUCKET;

// True when the destination starts inside the source range, above its start.
bool RangesOverlapUpwards(std::uint64_t source, std::uint64_t destination, std::uint32_t blocks) noexcept {
    return destination > source && destination - source < blocks;
}

}  // namespace

DWORD CTarnixCore::MapBlockLocked(TN_CORE_READ_WRITE* item) {
    std::int32_t reserve = 0;
    const DWORD error = ReserveForBlock(item, &reserve);
    return error != ERROR_SUCCESS ? error : MapReservedBlock(item, reserve);
}

DWORD CTarnixCore::MapSharedBlockLocked(TN_CORE_READ_WRITE* item) {
    // The reference this LBA holds on the shared VLBA; a failed mapping gives it back.
    if (item->Vlba != 0) {
        DWORD error = m_pDedupDB->IncrementHashInBucket(item->Bucket, item->Vlba);
        if (error == ERROR_NOT_FOUND) {
            error = CountUncountedBlock(item->Vlba, item->Bucket);
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return MapBlockLocked(item);
}

// A block is missing from the database only when its bucket was full: its
// entry was given up at one reference, or never placed. Shared uncounted,
// the first overwrite of either LBA would free it under the other.
// It is counted in the bucket its entry names (`bucket`), where every later
// increment and removal looks for it.
DWORD CTarnixCore::CountUncountedBlock(std::uint64_t vlba, std::uint32_t bucket) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CountUncountedBlock", "%llu, %u", static_cast<ull>(vlba),
                           bucket);
    std::uint8_t hash[32];
    DWORD error = LookupDataHash(vlba, hash, nullptr);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t words[8];
    std::memcpy(words, hash, sizeof(words));
    bool placed = false;
    error = m_pDedupDB->AddAddress(bucket, DedupHashWord(words, 1), vlba, 2, &placed);
    if (error == ERROR_SUCCESS && !placed) {
        TN_WARNING("VirtualLBA [%llu] has no room in its bucket and is not shared\r\n", static_cast<ull>(vlba));
        error = ERROR_CANNOT_COPY;
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::WriteOneBlock(std::uint16_t lun, std::uint64_t lba, const void* block) {
    TN_CORE_READ_WRITE item;
    item.Core = this;
    item.Lun = lun;
    item.Lba = lba;
    item.Buffer = block;
    const DWORD error = ChooseVirtualLBA(&item);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    CTarnixCriticalLock core(&m_CoreLock);
    return MapBlockLocked(&item);
}

DWORD CTarnixCore::WriteSame(std::uint16_t lun, std::uint64_t lba, std::uint32_t blocks, const void* block) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::WriteSame", "%u, %llu, %u, 0x%p", lun, static_cast<ull>(lba),
                           blocks, block);
    if (!m_DedupEnabled || !m_pDedupDB) {
        TN_ERROR("WriteSame is not supported for device with no deduplication\r\n");
        TN_RETURN(ERROR_BAD_COMMAND);
    }
    TN_CORE_READ_WRITE first;
    first.Core = this;
    first.Lun = lun;
    first.Lba = lba;
    first.Buffer = block;
    // The lookup takes the database's reference for the first LBA.
    DWORD error = ChooseVirtualLBA(&first);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t mapped = 0;
    {
        // The first block stays mapped while the others share it.
        CTarnixCriticalLock core(&m_CoreLock);
        error = MapBlockLocked(&first);
        for (mapped = 1; error == ERROR_SUCCESS && mapped < blocks; ++mapped) {
            TN_CORE_READ_WRITE next;
            next.Core = this;
            next.Lun = lun;
            next.Lba = lba + mapped;
            next.NoNewDataBlock = true;
            next.Vlba = first.Vlba;
            next.Bucket = first.Bucket;
            error = MapSharedBlockLocked(&next);
        }
    }
    if (error == ERROR_CANNOT_COPY) {
        // The block cannot be shared counted: each LBA left gets a copy.
        error = ERROR_SUCCESS;
        for (--mapped; error == ERROR_SUCCESS && mapped < blocks; ++mapped) {
            error = WriteOneBlock(lun, lba + mapped, block);
        }
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::XCopy(std::uint16_t lun, std::uint64_t source, std::uint64_t destination, std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::XCopy", "%u, %llu, %llu, %u", lun, static_cast<ull>(source),
                           static_cast<ull>(destination), blocks);
    DWORD error = CheckXCopy(lun, source, destination, blocks);
    if (error == ERROR_SUCCESS && !m_pDedupDB) {
        TN_ERROR("Logical error. XCopy is disabled for no DD\r\n");
        error = ERROR_BAD_COMMAND;
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // A destination above an overlapping source is copied from the end, so
    // every block is read before it is overwritten.
    const bool backwards = RangesOverlapUpwards(source, destination, blocks);
    CTarnixCriticalLock core(&m_CoreLock);
    for (std::uint32_t n = 0; n < blocks; ++n) {
        const std::uint32_t i = backwards ? blocks - 1 - n : n;
        TN_CORE_READ_WRITE item;
        item.Core = this;
        item.Lun = lun;
        item.Lba = destination + i;
        item.NoNewDataBlock = true;
        item.Bucket = TN_VMAP_NO_BUCKET;
        error = m_LUs[lun].Map->Read(source + i, &item.Vlba);
        if (error == ERROR_SUCCESS && item.Vlba != 0) {
            PAGE_ADDRESS address{};
            error = m_VirtualMap.Read(item.Vlba, &item.Bucket, &address);
            if (error == ERROR_SUCCESS && (address.PageIndex == 0 || item.Bucket == TN_VMAP_NO_BUCKET)) {
                TN_ERROR("Logical error. The copied VirtualLBA [%llu] is empty\r\n", static_cast<ull>(item.Vlba));
                error = ERROR_EMPTY;
            }
        }
        if (error == ERROR_SUCCESS) {
            error = MapSharedBlockLocked(&item);
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::CheckWriteSame(std::uint32_t lun, std::uint64_t lba, const void* block, std::uint32_t blocks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::MultiWriteSame");
    const DWORD error = CheckWritePossibility(lun, lba, blocks);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!m_DedupEnabled) {
        TN_ERROR("WriteSame is disabled with no deduplication enabled\r\n");
        return ERROR_BAD_COMMAND;
    }
    if (block == nullptr) {
        TN_ERROR("pWriteBuffer is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::CheckXCopy(std::uint32_t lun, std::uint64_t source, std::uint64_t destination,
                              std::uint32_t blocks) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::MultiXCopy");
    DWORD error = CheckWritePossibility(lun, source, blocks);
    if (error == ERROR_SUCCESS) {
        error = CheckWritePossibility(lun, destination, blocks);
    }
    if (error == ERROR_SUCCESS && !m_DedupEnabled) {
        TN_ERROR("XCopy is not supported for non-dd devices\r\n");
        error = ERROR_BAD_COMMAND;
    }
    return error;
}

std::uint32_t CTarnixCore::MultiWriteSame(std::uint32_t lun, std::uint64_t lba, const void* block,
                                          std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiWriteSame", "%llu, 0x%p, %u", static_cast<ull>(lba),
                           block, blocks);
    const DWORD error = CheckWriteSame(lun, lba, block, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    Throttle();
    CTarnixSharedLock shared(m_LUs[lun].Lock.get());
    TN_RETURN(WriteSame(static_cast<std::uint16_t>(lun), lba, blocks, block));
}

std::uint32_t CTarnixCore::MultiWriteSameAsync(std::uint32_t lun, std::uint64_t lba, const void* block,
                                               std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                               void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiWriteSameAsync", "%u, %llu, 0x%p, %u, 0x%p, 0x%p", lun,
                           static_cast<ull>(lba), block, blocks, reinterpret_cast<void*>(callback), context);
    const DWORD error = CheckWriteSame(lun, lba, block, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    Throttle();
    BlockOperation item;
    item.Lun = static_cast<std::uint16_t>(lun);
    item.Lba = lba;
    item.Block = block;
    item.Blocks = blocks;
    TN_RETURN(QueueBlockOperation({true, lun, lba, blocks, m_Geometry.BlockSize, nullptr, callback, context},
                                  item));
}

std::uint32_t CTarnixCore::MultiXCopy(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                                      std::uint32_t blocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiXCopy", "%u, %llu, %llu, %u", lun,
                           static_cast<ull>(sourceLba), static_cast<ull>(targetLba), blocks);
    const DWORD error = CheckXCopy(lun, sourceLba, targetLba, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    Throttle();
    CTarnixSharedLock shared(m_LUs[lun].Lock.get());
    TN_RETURN(XCopy(static_cast<std::uint16_t>(lun), sourceLba, targetLba, blocks));
}

std::uint32_t CTarnixCore::MultiXCopyAsync(std::uint32_t lun, std::uint64_t sourceLba, std::uint64_t targetLba,
                                           std::uint32_t blocks, TN_CORE_IO_COMPLETION_CALLBACK callback,
                                           void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::MultiXCopyAsync", "%u, %llu, %llu, %u, 0x%p, 0x%p", lun,
                           static_cast<ull>(sourceLba), static_cast<ull>(targetLba), blocks,
                           reinterpret_cast<void*>(callback), context);
    const DWORD error = CheckXCopy(lun, sourceLba, targetLba, blocks);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    Throttle();
    BlockOperation item;
    item.Lun = static_cast<std::uint16_t>(lun);
    item.Lba = sourceLba;
    item.Destination = targetLba;
    item.Blocks = blocks;
    item.Copy = true;
    TN_RETURN(QueueBlockOperation({true, lun, targetLba, blocks, m_Geometry.BlockSize, nullptr, callback, context},
                                  item));
}

DWORD CTarnixCore::QueueBlockOperation(const TN_CORE_REQUEST_START& start, BlockOperation item) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::QueueBlockOperation");
    TN_CORE_READ_WRITE_REQUEST* request = nullptr;
    DWORD error = TakeRequest(start, &request);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    item.Core = this;
    item.Request = request;
    CTarnixRequestContexts::Reference(request);
    error = m_Manager.TryQueue(&CTarnixCore::BlockOperationCall, &item, sizeof(item));
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u m_Manager.TryQueue( 0x%p, 0x%p, %u, %u, %d ) %u\r\n", error, nullptr, static_cast<void*>(&item),
                 static_cast<unsigned>(sizeof(item)), 0u, 0, error);
        // The callback reports the failure as well.
        request->Fail(error);
        m_Requests.Dereference(request);
    }
    m_Requests.Dereference(request);
    return error;
}

DWORD CTarnixCore::BlockOperationCall(void* payload) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::BlockOperationCall");
    auto* item = static_cast<BlockOperation*>(payload);
    if (item == nullptr || item->Core == nullptr) {
        TN_ERROR("pContext is NULL\r\n");
        return ERROR_INVALID_ADDRESS;
    }
    CTarnixCore* core = item->Core;
    const DWORD error = item->Copy ? core->XCopy(item->Lun, item->Lba, item->Destination, item->Blocks)
                                   : core->WriteSame(item->Lun, item->Lba, item->Blocks, item->Block);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u %s( %u, %llu ) %u\r\n", error, item->Copy ? "XCopy" : "WriteSameInternal", item->Lun,
                 static_cast<ull>(item->Lba), error);
        item->Request->Fail(error);
    }
    core->m_Requests.Dereference(item->Request);
    return error;
}

}  // namespace CTarnixCoreOld
