// LU management: new LUs, growing an LU and the virtual map, and the LU
// table's release and full map saves at close.
//
// A new or grown LU is on disk when the call returns: its map dump and the
// LU list naming it go out with a superblock (FlushLUSync), so a crash never
// takes back an LU the host was told exists, and a recovery never meets
// blocks of an LU, or beyond its size, that its LU list does not know.
#include "engine/core/core.h"
#include "engine/platform/memory.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

}  // namespace

bool CTarnixCore::MetadataCanReachDisk() const {
    return !m_ReadOnlyDevice && !m_ReadOnlyState && m_LogWriter.FlushingThreadRunning();
}

std::uint32_t CTarnixCore::CreateNewLU(std::uint64_t size, std::uint64_t luId, std::uint32_t* lun) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CreateNewLU", "%llu, _", static_cast<ull>(size));
    if (lun == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!m_Working) {
        TN_ERROR("Device in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (!MetadataCanReachDisk()) {
        TN_ERROR("Device is read-only\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // An LU of size 0 would not come back: its list entry reads as a free slot.
    const std::uint64_t max = TnMaxLUSize(m_Geometry);
    if (size == 0 || size > max) {
        TN_ERROR("Max map size is [%llu] > [%llu]\r\n", static_cast<ull>(size), static_cast<ull>(max));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    DWORD error = ERROR_SUCCESS;
    if (luId == 0) {
        luId = TnGenerateUniqueId();
    }
    std::uint32_t slot = 0;
    {
        CTarnixCriticalLock table(&m_LUTableLock);
        while (slot < m_LUs.size() && m_LUs[slot].InUse) {
            ++slot;
        }
        if (slot == m_LUs.size()) {
            TN_ERROR("No free LUNs\r\n");
            TN_RETURN(ERROR_EMPTY);
        }
        std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> map;
        error = MakeLUMap(slot, size, &map);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Unable to create new map container\r\n");
            TN_RETURN(error);
        }
        CTarnixCriticalLock core(&m_CoreLock);
        TN_CORE_LU_DESCRIPTOR& lu = m_LUs[slot];
        error = lu.Place(luId, size, 0, 0);
        if (error != ERROR_SUCCESS) {
            lu.Clear();
            TN_RETURN(error);
        }
        lu.Map = std::move(map);
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        SetFlushPeriods();
    }
    // The LU is in the table from here on, whatever the flush answers: the
    // host is given its LUN with the flush's failure, so host and device
    // agree on it. Taking it out again would not help: a failed flush may
    // still have recorded the LU list that names it.
    *lun = slot;
    error = FlushLUSync(slot, nullptr, 0, 0, nullptr, nullptr);
    TN_RETURN(error);
}

DWORD CTarnixCore::CheckGrowLU(std::uint32_t lun, std::uint64_t size, bool* again) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GrowLU");
    *again = false;
    if (lun >= m_LUs.size()) {
        TN_ERROR("Invalid LUN [%d]\r\n", static_cast<int>(lun));
        return ERROR_INVALID_PARAMETER;
    }
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    const int n = static_cast<int>(lun);
    if (!lu.InUse) {
        TN_ERROR("LUN [%d] is not in use\r\n", n);
        return ERROR_INVALID_PARAMETER;
    }
    if (lu.ReadMap() == nullptr) {
        TN_ERROR("Logical error. Container at LUN [%d] is NULL\r\n", n);
        return ERROR_INVALID_STATE;
    }
    if (lu.SnapshotLU) {
        TN_ERROR("LUN [%d] is a snapshot\r\n", n);
        return ERROR_INVALID_PARAMETER;
    }
    if (lu.ReadOnly) {
        TN_ERROR("LUN [%d] is read-only\r\n", n);
        return ERROR_INVALID_PARAMETER;
    }
    if (lu.SizeInBlocks == 0) {
        TN_ERROR("Logical error. Container at LUN [%d] has zero size\r\n", n);
        return ERROR_INVALID_STATE;
    }
    if (size == lu.SizeInBlocks && lu.GrowthUnflushed) {
        *again = true;
        return ERROR_SUCCESS;
    }
    if (size <= lu.SizeInBlocks) {
        TN_ERROR("LUN [%d] already has size [%llu]\r\n", n, static_cast<ull>(lu.SizeInBlocks));
        return ERROR_INVALID_PARAMETER;
    }
    const std::uint64_t max = TnMaxLUSize(m_Geometry);
    if (size > max) {
        TN_ERROR("Max map size is [%llu] > [%llu]\r\n", static_cast<ull>(size), static_cast<ull>(max));
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixCore::GrowLU(std::uint32_t lun, std::uint64_t size) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GrowLU", "%d, %llu", static_cast<int>(lun),
                           static_cast<ull>(size));
    TN_WARNING("Growing LUN [%d] to size [%llu]\r\n", static_cast<int>(lun), static_cast<ull>(size));
    if (!m_Working) {
        TN_ERROR("Device is in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    {
        CTarnixCriticalLock table(&m_LUTableLock);
        bool again = false;
        DWORD error = CheckGrowLU(lun, size, &again);
        if (error == ERROR_SUCCESS && !MetadataCanReachDisk()) {
            TN_ERROR("Device is read-only\r\n");
            error = ERROR_INVALID_STATE;
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (!again) {
            // The map grows while no request maps a block (the core lock
            // keeps new ones out); writes beyond the old size are refused
            // until the size below is stored.
            CTarnixCriticalLock core(&m_CoreLock);
            WaitForNoInFlight();
            error = m_LUs[lun].Map->Grow(size);
            if (error != ERROR_SUCCESS) {
                TN_RETURN(error);
            }
            m_LUs[lun].SizeInBlocks = size;
            m_LUs[lun].MapChanged = true;
            m_LUs[lun].GrowthUnflushed = true;
            CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
            SetFlushPeriods();
        }
    }
    // A failed flush leaves the LU grown: writes up to the new size may
    // already have been taken, and the flush may have recorded the LU list
    // that names the size. The host hears the failure and asks for the same
    // size again, which flushes again.
    const DWORD error = FlushLUSync(lun, nullptr, 0, 0, nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        CTarnixCriticalLock table(&m_LUTableLock);
        if (m_LUs[lun].SizeInBlocks == size) {
            m_LUs[lun].GrowthUnflushed = false;
        }
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::GrowVMap(std::uint64_t size, std::uint64_t* newSize) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GrowVMap", "%llu", static_cast<ull>(size));
    TN_WARNING("Growing VMAP to size [%llu]\r\n", static_cast<ull>(size));
    if (newSize == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!m_Working) {
        TN_ERROR("Device is in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    CTarnixCriticalLock core(&m_CoreLock);
    std::uint64_t entries = 0;
    std::uint64_t max = 0;
    TnVirtualMapSizeFor(m_Geometry, ~std::uint64_t{0}, &entries, &max);
    if (size > max) {
        TN_ERROR("Max map size is [%llu] > [%llu]\r\n", static_cast<ull>(size), static_cast<ull>(max));
        *newSize = max;
        size = max;
    }
    if (size <= m_Log.State.VMapEntries) {
        TN_RETURN(ERROR_SUCCESS);
    }
    if (!MetadataCanReachDisk()) {
        TN_ERROR("Device is read-only\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // Whole dump pages: the first capacity above the request, else the request.
    if (size == ~std::uint64_t{0} || TnVirtualMapSizeFor(m_Geometry, size + 1, &entries, &max) != ERROR_SUCCESS) {
        entries = size;
    }
    WaitForNoInFlight();  // requests read the map's end without its lock
    const DWORD error = m_VirtualMap.Grow(entries);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    {
        // Every page packed from here on names the new size, so a recovery
        // sizes the map for the VLBAs those pages hand out.
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        m_Log.State.VMapEntries = entries;
        SetFlushPeriods();
    }
    *newSize = entries;
    TN_RETURN(ERROR_SUCCESS);
}

void CTarnixCore::ClearLUs() {
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse) {
            lu.Clear();
        }
    }
    m_CurrentTotalNumberOfSnapshots = 0;
}

void CTarnixCore::SaveLUFullMaps() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SaveLUFullMaps");
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        std::uint64_t savedTimestamp = 0;
        std::uint32_t savedPage = 0;
        for (const auto& snapshot : lu.Snapshots) {
            if (!snapshot->ReadOnlyMap) {
                TN_ERROR("Invalid snapshot entry at [0x%p]. pSSReadOnlyContainer is NULL\r\n",
                         static_cast<void*>(snapshot.get()));
                continue;
            }
            const DWORD error = snapshot->ReadOnlyMap->FlushStorage(snapshot->Uid, snapshot->Timestamp, m_DeviceId);
            if (error != ERROR_SUCCESS) {
                TN_ERROR("Snapshot storage flush failed [%u]\r\n", error);
                continue;
            }
            TN_ERROR("Successfully saved snapshot storage.\r\n");
            savedTimestamp = snapshot->Timestamp;
            savedPage = snapshot->Location.Pages[0];
        }
        TN_ERROR("LU descriptor last flush at TS[%llu], PI[%u]\r\n", static_cast<ull>(lu.LastMapTimestamp),
                 lu.LastMapLocation.Pages[0]);
        // An LU whose map equals its newest snapshot's opens from the snapshot.
        if (lu.Map && lu.LastMapTimestamp != savedTimestamp && lu.LastMapLocation.Pages[0] != savedPage &&
            lu.Map->FlushStorage(0, lu.LastMapTimestamp, m_DeviceId) == ERROR_SUCCESS) {
            TN_ERROR("Successfully saved LU map dump to file\r\n");
        }
    }
}

}  // namespace CTarnixCoreOld
