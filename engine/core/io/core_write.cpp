// The block write: choose the block's VLBA (zero, known content, or new),
// reserve room in the open page for the block and every map chunk the
// write may dirty, update the packer and both maps, release the old VLBA.
#include <chrono>
#include <cstring>

#include "engine/core/core.h"
#include "engine/core/io/request_admission.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/thread.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

constexpr const char* kWriteEx = "CTarnixCoreOld::CTarnixCore::WriteEx";
using Tarnix::TN_VMAP_NO_BUCKET;
// A step of DeleteEx slower than this is reported: it holds up the write
// whose old block it releases.
constexpr std::chrono::milliseconds kSlowDeleteStep{5000};
// Where a new block's entry points until its page is packed.
const std::uint64_t kOpenPageAddress = Tarnix::TnPageAddressToU64(PAGE_ADDRESS{TnPageIndexCurrent, 0, 0});

// Raises the in-flight count under the core lock, so a page switch that is
// under way finishes first and none starts until the count drops again.
class CTarnixInFlight {
public:
    CTarnixInFlight(CTarnixCritical* coreLock, CTarnixInFlightCount* count) : m_pCount(count) {
        CTarnixCriticalLock core(coreLock);
        m_pCount->Enter();
    }
    ~CTarnixInFlight() { m_pCount->Leave(); }
    CTarnixInFlight(const CTarnixInFlight&) = delete;
    CTarnixInFlight& operator=(const CTarnixInFlight&) = delete;

private:
    CTarnixInFlightCount* m_pCount;
};

}  // namespace

DWORD CTarnixCore::CheckWritePossibility(std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks) {
    return TnCheckWritePossibility({m_Working.load(), m_ReadOnlyDevice || m_ReadOnlyState.load()}, m_LUs, lun, lba,
                                   blocks);
}

void CTarnixCore::Throttle() {
    WaitForSpaceRoom();
    // A deliberate delay, not a wait for a state: writers are slowed in
    // step with the pages queued for the device, so the log writer catches
    // up before the flush contexts run out.
    const std::uint32_t ms = TnWriteThrottleMs(m_LogWriter.PagesWaiting());
    if (ms != 0) {
        CTarnixThread::SleepCurrentThread(ms);
    }
}

DWORD CTarnixCore::ChooseVirtualLBA(TN_CORE_READ_WRITE* item) {
    bool lookUp = false;
    const DWORD error = ClassifyBlock(item, &lookUp);
    if (error != ERROR_SUCCESS || !lookUp) {
        return error;
    }
    // The lookup may compare with a block of the open page or of a page
    // being flushed: the in-flight count keeps that page where it is.
    const CTarnixInFlight mapping(&m_CoreLock, &m_InFlight);
    return LookUpHash(item);
}

DWORD CTarnixCore::ClassifyBlock(TN_CORE_READ_WRITE* item, bool* lookUp) {
    *lookUp = false;
    item->Bucket = TN_VMAP_NO_BUCKET;
    item->Vlba = 0;
    if (item->Buffer == nullptr) {
        item->NoNewDataBlock = true;  // an unmap
        return ERROR_SUCCESS;
    }
    if (!m_DedupEnabled) {
        item->NoNewDataBlock = std::memcmp(item->Buffer, m_ZeroBlock.Bytes(), m_Geometry.BlockSize) == 0;
        return item->NoNewDataBlock ? ERROR_SUCCESS : m_VirtualMap.GetNextVirtualLBA(&item->Vlba);
    }
    const DWORD error = m_Hash.Query(item->Buffer, m_Geometry.BlockSize, item->Hash);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    item->NoNewDataBlock = std::memcmp(item->Hash, m_ZeroBlockHash.data(), sizeof(item->Hash)) == 0;
    *lookUp = !item->NoNewDataBlock;
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::LookUpHash(TN_CORE_READ_WRITE* item) {
    std::uint32_t words[8];
    std::memcpy(words, item->Hash, sizeof(words));
    bool found = false;
    std::uint32_t tag = 0;
    const DWORD error = m_pDedupDB->AddHash(words, &item->Vlba, &found, &item->Bucket, &tag);
    item->NoNewDataBlock = found;
    return error;
}

void CTarnixCore::ForgetChosenVLBA(const TN_CORE_READ_WRITE& item) {
    // The database counted this write's reference (or knows a VLBA that was
    // never written): a stale entry would later deduplicate into nothing.
    if (m_DedupEnabled && m_pDedupDB && item.Vlba != 0 && item.Bucket != TN_VMAP_NO_BUCKET) {
        std::uint32_t left = 0;
        m_pDedupDB->RemoveHashFromBucket(item.Bucket, item.Vlba, &left);
    }
}

DWORD CTarnixCore::UpdateMapsForWrite(TN_CORE_READ_WRITE* item, std::int32_t* reserve, std::uint64_t* oldVlba,
                                      std::uint8_t* oldInherited) {
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[item->Lun];
    // Writes of one LBA keep their packer entries and map entries in the same
    // order; writes of other LBAs go on meanwhile.
    CTarnixCriticalLock updating(m_MapUpdateLock.For(item->Lun, item->Lba));
    PACKER_DESCRIPTOR* descriptor = nullptr;
    DWORD error = m_PagePacker.AddDataBlock(item->NoNewDataBlock, &descriptor, item->Lun, item->Lba, item->Vlba);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (item->NoNewDataBlock) {
        m_PagePacker.FillDataBlock(descriptor, nullptr, nullptr);
    } else {
        --*reserve;
        m_PagePacker.FillDataBlock(descriptor, item->Hash, item->Buffer);
        // The real slot is set when the page is packed.
        error = m_VirtualMap.Write(item->Vlba, item->Bucket, kOpenPageAddress, reserve);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    error = lu.Map->Write(item->Lba, item->Vlba, oldVlba, oldInherited, reserve);
    if (error == ERROR_SUCCESS) {
        lu.MapChanged = true;
    }
    return error;
}

DWORD CTarnixCore::WriteEx(TN_CORE_READ_WRITE* item) {
    TN_TRACE_FAILURES_ARGS(kWriteEx, "0x%p", static_cast<void*>(item));
    if (item == nullptr) {
        TN_ERROR("Context is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    bool lookUp = false;
    DWORD error = ClassifyBlock(item, &lookUp);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // One pass under the core lock: the room, then the in-flight count that
    // covers the database lookup and the mapping alike.
    std::int32_t reserve = 0;
    {
        CTarnixCriticalLock core(&m_CoreLock);
        error = ReserveForBlock(item, &reserve);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        m_InFlight.Enter();
    }
    // A page switch under the lock above left the page's bytes to copy: the
    // switching writer copies them, unless another thread already does.
    m_PagePacker.FinishPageBody(false);
    error = lookUp ? LookUpHash(item) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) {
        error = MapReservedBlock(item, reserve);
    } else {
        m_PagePacker.RemoveBlocksReserveEx(reserve);
    }
    m_InFlight.Leave();
    TN_RETURN(error);
}

DWORD CTarnixCore::ReserveForBlock(TN_CORE_READ_WRITE* item, std::int32_t* reserve) {
    // Worst case, every chunk clean (a dirty chunk takes k slots when packed):
    // the virtual-map chunks of the block's new VLBA and of the old one it
    // releases (2k); the LU-map chunk, which itself moves to a new VLBA, with
    // the virtual-map chunks of its new and old VLBAs (3k); the data block (1).
    // The rest goes back right after the write.
    const std::int32_t k = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    const std::int32_t worst = 5 * k + 1;
    *reserve = item->NoNewDataBlock ? worst - 1 : worst;
    // Near the page's end the worst case no longer fits where the write's
    // own need may: a write that fits goes in, and only one that does not
    // switches the page (which then reserves the worst case).
    if (m_PagePacker.IsInitialized() && m_PagePacker.AvailableBlocks().load() < *reserve) {
        *reserve = SlotsForBlock(*item);
    }
    const DWORD error = WriteWouldTakeReserve(*item, *reserve) ? ERROR_DISK_FULL : TryReserveEx(reserve, worst);
    if (error != ERROR_SUCCESS) {
        ForgetChosenVLBA(*item);
    }
    return error;
}

std::int32_t CTarnixCore::SlotsForBlock(const TN_CORE_READ_WRITE& item) {
    // Called under the core lock, and the write raises the in-flight count
    // (or keeps the lock) until it is mapped, so no page switch runs before:
    // a chunk queued for the open page now stays queued and takes no new
    // slot. A chunk seen clean may be queued by another writer meanwhile,
    // which only leaves this reservation larger than it needed.
    const std::int32_t k = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    // The old VLBA is known only under the LBA's map-update lock, and a
    // concurrent write of the LBA may change it: its chunk counts as clean.
    std::int32_t slots = k;
    if (!item.NoNewDataBlock) {
        // With deduplication the VLBA is chosen after the reservation.
        slots += 1 + (item.Vlba != 0 && m_VirtualMap.ChunkQueued(item.Vlba) ? 0 : k);
    }
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[item.Lun];
    if (!lu.Map || !lu.Map->ChunkQueued(item.Lba)) {
        slots += 3 * k;
    }
    return slots;
}

DWORD CTarnixCore::MapReservedBlock(TN_CORE_READ_WRITE* item, std::int32_t reserve) {
    TN_TRACE_NAME(kWriteEx);
    std::uint64_t oldVlba = 0;
    std::uint8_t oldInherited = 0;
    DWORD error = UpdateMapsForWrite(item, &reserve, &oldVlba, &oldInherited);
    if (error == ERROR_SUCCESS && reserve < 1) {
        TN_ERROR("Inconsistent reserve. ReserveBlocks < 1\r\n");
    }
    if (error != ERROR_SUCCESS) {
        ForgetChosenVLBA(*item);
    } else if (oldInherited == 0) {
        error = DeleteEx(item->Lun, item->Lba, oldVlba, &reserve);
    }
    if (reserve > 0) {
        m_PagePacker.RemoveBlocksReserveEx(reserve);
    } else if (reserve < 0) {
        TN_ERROR("Logical error. Reserved blocks is %d\r\n", reserve);
    }
    return error;
}

DWORD CTarnixCore::DeleteEx(std::uint16_t lun, std::uint64_t lba, std::uint64_t oldVlba, std::int32_t* reserve) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::DeleteEx", "%u, %llu, %llu, %d", lun,
                           static_cast<unsigned long long>(lba), static_cast<unsigned long long>(oldVlba), *reserve);
    if (oldVlba == 0) {
        TN_RETURN(ERROR_SUCCESS);
    }
    using Clock = std::chrono::steady_clock;
    const auto reportSlow = [&](const char* step, Clock::time_point started) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (ms > kSlowDeleteStep) {
            TN_ERROR("Execution of %s takes too much time %lld ms. LUN = %u, LBA = %llu, OldVirtualLBA = %llu \n\r\n",
                     step, static_cast<long long>(ms.count()), static_cast<unsigned>(lun),
                     static_cast<unsigned long long>(lba), static_cast<unsigned long long>(oldVlba));
        }
    };
    std::uint32_t bucket = 0;
    PAGE_ADDRESS address{};
    Clock::time_point started = Clock::now();
    DWORD error = m_VirtualMap.Read(oldVlba, &bucket, &address);
    reportSlow("VirtualMap.Read", started);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    if (address.PageIndex == 0) {
        TN_ERROR("Logical error. Empty VirtualLBA[%llu]\r\n", static_cast<unsigned long long>(oldVlba));
        TN_RETURN(ERROR_SUCCESS);
    }
    if (m_DedupEnabled && bucket != TN_VMAP_NO_BUCKET && m_pDedupDB) {
        // The entry's bucket is where the database counts the block: the
        // write path, copies and the rebuild at open all count it there.
        constexpr std::uint32_t kNotCounted = 0xFFFFFFFF;  // counts are 16-bit
        std::uint32_t stillReferenced = kNotCounted;
        started = Clock::now();
        error = m_pDedupDB->RemoveHashFromBucket(bucket, oldVlba, &stillReferenced);
        reportSlow("DDBase.RemoveHashFromBucke", started);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (stillReferenced == kNotCounted) {
            // Not "no reference": the database lets a block go uncounted only
            // while it has one reference (a full bucket never took it, or
            // gave its entry up at count 1; a copy counts it again first, and
            // the rebuild at open places every block of more than one). So
            // the reference this LBA just dropped was its last.
            TN_INFO("VirtualLBA [%llu] is not counted in bucket [%u]: its one reference goes\r\n",
                    static_cast<unsigned long long>(oldVlba), bucket);
        } else if (stillReferenced != 0) {
            TN_RETURN(ERROR_SUCCESS);
        }
    }
    started = Clock::now();
    error = UnmapVirtualLBA(oldVlba, reserve);
    if (error != ERROR_SUCCESS) {
        // The LBA's new mapping stands and the database no longer counts the
        // block, but its virtual-map entry still names it: nothing reads it
        // any more and its slot stays taken (its page never comes wholly
        // free) until the device is formatted anew. The write is done, so
        // the host is not told; only the space is lost.
        TN_ERROR("Unmap of VirtualLBA [%llu] is unsuccessful. Status [%u]\r\n",
                 static_cast<unsigned long long>(oldVlba), error);
    }
    reportSlow("UnmapVirtualLBA", started);
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::TryReserveEx(std::int32_t* reserve, std::int32_t worstCase) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::TryReserveEx", "%d, %d", *reserve, worstCase);
    if (!m_PagePacker.IsInitialized()) {
        m_PagePacker.Initialize();
    }
    if (m_PagePacker.AvailableBlocks().load() < *reserve) {
        const DWORD error = PrepareDataFlush();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (!m_PagePacker.IsInitialized()) {
            m_PagePacker.Initialize();
        }
        *reserve = worstCase;
    }
    TN_RETURN(m_PagePacker.ReserveBlocksEx(*reserve));
}

}  // namespace CTarnixCoreOld
