// Snapshot removal and revert, and snapshots presented as read-only LUs.
//
// A removal merges the snapshot's map into the next newer map (the newer
// snapshot's, or the LU's current one) and releases the blocks no map needs
// any more. Every map whose content changed is dumped again, and the old
// dumps are released with the page that carries the lists naming the new
// ones: until that page is recorded a crash finds the old state whole. The
// call returns once that page is recorded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/format/dump_weights.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

}  // namespace

CTarnixCore::SnapshotOperation::SnapshotOperation(std::atomic<bool>* running) noexcept
    : m_pRunning(running), m_Taken(!running->exchange(true, std::memory_order_acq_rel)) {}

CTarnixCore::SnapshotOperation::~SnapshotOperation() {
    if (m_Taken) {
        m_pRunning->store(false, std::memory_order_release);
    }
}

// The maps give up VLBAs while the old maps are still what the log names:
// the releases wait until the lists naming the new maps are recorded. A
// crash before that leaves those blocks held (never freed under a map that
// a recovery brings back).
DWORD CTarnixCore::SnapshotDeletingCallbackEx(void* releases, std::uint32_t lun, std::uint64_t lba,
                                              std::uint64_t vlba) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SnapshotDeletingCallbackEx");
    if (releases == nullptr) {
        TN_ERROR("pCore is NULL\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (vlba == 0) {
        return ERROR_SUCCESS;
    }
    try {
        static_cast<std::vector<DeferredRelease>*>(releases)->push_back({lun, lba, vlba});
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

void CTarnixCore::ApplyReleases(const std::vector<DeferredRelease>& releases) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SnapshotDeletingCallbackEx");
    for (const DeferredRelease& release : releases) {
        const DWORD error = SnapshotDeletingCallbackInternalEx(release.Lun, release.Lba, release.Vlba);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("VirtualLBA [%llu] of LU [%u] is not released [%u]\r\n", static_cast<ull>(release.Vlba),
                     release.Lun, error);
        }
    }
}

DWORD CTarnixCore::SnapshotDeletingCallbackInternalEx(std::uint32_t lun, std::uint64_t lba, std::uint64_t vlba) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::SnapshotDeletingCallbackInternalEx", "%u, %llu, %llu", lun,
                           static_cast<ull>(lba), static_cast<ull>(vlba));
    if (vlba == 0) {
        TN_RETURN(ERROR_SUCCESS);
    }
    const auto budget = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    std::int32_t reserve = budget;
    {
        CTarnixCriticalLock core(&m_CoreLock);
        const DWORD error = TryReserveEx(&reserve, budget);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        m_InFlight.Enter();
    }
    const DWORD error = DeleteEx(static_cast<std::uint16_t>(lun), lba, vlba, &reserve);
    if (reserve > 0) {
        m_PagePacker.RemoveBlocksReserveEx(reserve);
    } else if (reserve < 0) {
        TN_ERROR("Logical error. Reserved blocks is %d\r\n", reserve);
    }
    m_InFlight.Leave();
    TN_RETURN(error);
}

DWORD CTarnixCore::PublishListsAndWait(const char* operation) {
    TN_TRACE_NAME(operation);
    DWORD error = StageLists(true, true);
    if (error == ERROR_SUCCESS) {
        error = FlushOpenPageAndWait();
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("The lists are not written [%u]\r\n", error);
    }
    return error;
}

std::uint32_t CTarnixCore::RemoveSnapshot(std::uint32_t uid) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::RemoveSnapshot", "%u", uid);
    if (!m_Working) {
        TN_ERROR("Device in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    const SnapshotOperation operation(&m_SnapshotOperationRunning);
    if (!operation.Taken()) {
        TN_WARNING("Another snapshot deletion procedure is proceeded now\r\n");
        TN_RETURN(WAIT_TIMEOUT);
    }
    if (!MetadataCanReachDisk()) {
        TN_ERROR("Device is read-only\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    SnapshotRemoval removal;
    DWORD error = UnlinkSnapshot(uid, &removal);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    const TN_CORE_SNAPSHOT_DESCRIPTOR& removed = *removal.Removed;
    TN_NOTICE("    Removing snapshot at PI [%u] UID [%u] TS[%llu] UserID[%llu]\r\n", removed.PageIndex, removed.Uid,
              static_cast<ull>(removed.Timestamp), static_cast<ull>(TnLoadLe64(removed.UserId.data())));
    if (!RoomForRemoval(removal)) {
        RelinkSnapshot(&removal);
        TN_RETURN(ERROR_DISK_FULL);
    }
    bool merged = false;
    error = MergeRemovedSnapshot(&removal, &merged);
    if (!merged) {
        // The merge did not complete: the chain is as it was.
        RelinkSnapshot(&removal);
        TN_RETURN(error);
    }
    // Merged, the snapshot is gone from the chain whatever follows; the
    // lists say so even when a dump after the merge failed.
    const DWORD published = PublishListsAndWait("CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
    error = error != ERROR_SUCCESS ? error : published;
    if (published == ERROR_SUCCESS && !removal.Releases.empty()) {
        ApplyReleases(removal.Releases);
        RecordReleases();
    }
    if (error != ERROR_SUCCESS) {
        KeepTheLoggedState("CTarnixCoreOld::CTarnixCore::RemoveSnapshot", error);
    }
    m_pSpace->ApplyTweakSettings(0);
    // The map and its saved state go; its dump went with the new list. The
    // state is the file the map's own storage saved at close under the
    // snapshot's UID, the name a reopen looks for, so the storage removes it
    // by that name. Nothing saves a snapshot's map under a time-stamp name
    // (OpenMapFullDumpFile's), so there is no such file to remove.
    Tarnix::CTarnixSnapshotDiffContainer* map = removal.Removed->ReadOnlyMap.get();
    if (map != nullptr) {
        map->Storage()->RemoveSavedState(removal.Lun, removal.Removed->Uid);
    } else {
        TN_ERROR("Logical error. Read only container at descriptor [0x%p] is NULL\r\n",
                 static_cast<void*>(removal.Removed.get()));
    }
    removal.Removed.reset();
    if (m_CurrentTotalNumberOfSnapshots == 0) {
        TN_ERROR("Logical error. m_CurrentTotalNumberOfSnapshots is already 0\r\n");
    } else {
        --m_CurrentTotalNumberOfSnapshots;
    }
    if (error == ERROR_SUCCESS) {
        TN_NOTICE("    Snapshot at PI [%u] UID [%u] successfully removed\r\n", removal.PageIndex, uid);
    }
    TN_RETURN(error);
}

// The released blocks' pages lose their counts only once a page carrying
// the virtual map's changes is recorded. On a full space no host write may
// fill the open page (they are refused until room comes back), so the
// removal records it now, with the page its room check counted for it:
// else the room it made stayed in the open page while every write was
// refused. Refused for room, the changes stay in the open page for the next
// page to record; the removal itself is done.
void CTarnixCore::RecordReleases() {
    const DWORD error = FlushOpenPageAndWait();
    if (error != ERROR_SUCCESS) {
        TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
        TN_WARNING("The released blocks wait in the open page [%u]\r\n", error);
    }
}

DWORD CTarnixCore::UnlinkSnapshot(std::uint32_t uid, SnapshotRemoval* removal) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
    CTarnixCriticalLock table(&m_LUTableLock);
    std::uint32_t lun = 0;
    const TN_CORE_SNAPSHOT_DESCRIPTOR* found = GetSSDescriptor(uid, nullptr, &lun);
    if (found == nullptr) {
        TN_ERROR("No active snapshots found at UID [%u]\r\n", uid);
        return ERROR_EMPTY;
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    CTarnixCriticalLock list(lu.SnapshotListLock.get());
    if (found->ReferenceCount > 0) {
        TN_ERROR("Snapshot at PI [%u] UID [%u] is in use\r\n", found->PageIndex, found->Uid);
        return ERROR_BUSY;
    }
    std::size_t at = 0;
    while (lu.Snapshots[at].get() != found) {
        ++at;
    }
    removal->Lun = static_cast<std::uint16_t>(lun);
    removal->Position = at;
    removal->PageIndex = found->PageIndex;
    removal->Older = at > 0 ? lu.Snapshots[at - 1].get() : nullptr;
    removal->Newer = at + 1 < lu.Snapshots.size() ? lu.Snapshots[at + 1].get() : nullptr;
    removal->Removed = std::move(lu.Snapshots[at]);
    lu.Snapshots.erase(lu.Snapshots.begin() + static_cast<std::ptrdiff_t>(at));
    return ERROR_SUCCESS;
}

void CTarnixCore::RelinkSnapshot(SnapshotRemoval* removal) {
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[removal->Lun];
    CTarnixCriticalLock table(&m_LUTableLock);
    CTarnixCriticalLock list(lu.SnapshotListLock.get());
    lu.Snapshots.insert(lu.Snapshots.begin() + static_cast<std::ptrdiff_t>(removal->Position),
                        std::move(removal->Removed));
    m_pSpace->ApplyTweakSettings(0);
}

bool CTarnixCore::RoomForRemoval(const SnapshotRemoval& removal) {
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[removal.Lun];
    const Tarnix::CTarnixSnapshotDiffContainer* removed = removal.Removed->ReadOnlyMap.get();
    if (!lu.Map || removed == nullptr) {
        return true;
    }
    // Every chunk of the removed map may dirty one of the newer map, each
    // packed in BlocksPerMapChunk slots; then the LU's dump, as large again
    // for a newer snapshot's, the page after the one with the lists, and the
    // page after the one that records the released blocks (RecordReleases).
    const std::uint64_t slots = std::max<std::uint32_t>(m_Geometry.DataSlots, 1);
    const std::uint64_t chunks = removed->NumberOfChunks();
    const std::uint64_t merged = (chunks * m_Geometry.BlocksPerMapChunk + slots - 1) / slots;
    const std::uint64_t dumps = LUMapDumpPages(lu) * (removal.Newer != nullptr ? 2 : 1);
    // It may borrow the share a recovery's checkpoint keeps (a set of dumps
    // and the pages around them): what it writes before its lists are
    // recorded is free again after a crash, and once they are, the dumps it
    // replaced come free. Those that nothing else holds count as given back:
    // after a recovery on a full space the checkpoint has spent that share
    // already, and a removal that did not count them was refused for as long
    // as the device stayed open, though it was the one way to free it.
    const std::uint32_t weight = TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP);
    std::uint64_t freed = DumpPagesFreedWith(removal.Removed->Location, weight);
    if (removal.Newer != nullptr) {
        freed += DumpPagesFreedWith(removal.Newer->Location, weight);
    }
    const std::uint64_t given = m_ReserveDumpPages / 2 + 2 + freed;
    const std::uint64_t pages = merged + dumps + 2;
    return RoomBesideCloseReserve(pages > given ? pages - given : 0, "CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
}

std::uint64_t CTarnixCore::DumpPagesFreedWith(const TN_CORE_MAP_LOCATION& location, std::uint32_t weight) {
    std::uint64_t freed = 0;
    CTarnixCriticalLock held(&m_DereferenceLock);
    for (const std::uint32_t page : location.Pages) {
        if (page == 0) {
            break;
        }
        std::uint32_t count = 0;
        if (m_pSpace->GetPageReferenceCounter(page, &count) == ERROR_SUCCESS && count == weight) {
            ++freed;
        }
    }
    return freed;
}

DWORD CTarnixCore::MergeRemovedSnapshot(SnapshotRemoval* removal, bool* merged) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[removal->Lun];
    const TN_CORE_SNAPSHOT_DESCRIPTOR& removed = *removal->Removed;
    if (removal->Older != nullptr && removal->Newer != nullptr) {
        TN_WARNING("    Snapshot at PI [%u] UID [%u] has an earlier snapshot and older snapshot\r\n", removed.PageIndex,
                   removed.Uid);
    } else if (removal->Older != nullptr) {
        TN_WARNING("    Snapshot at PI [%u] UID [%u]has an older snapshot, but no newer (the most recent)\r\n",
                   removed.PageIndex, removed.Uid);
    } else if (removal->Newer != nullptr) {
        TN_WARNING("    Snapshot at PI [%u] UID [%u]has a newer snapshot, but no older snapshots (it is the oldest)\r\n",
                   removed.PageIndex, removed.Uid);
    } else {
        TN_WARNING("    Snapshot at PI [%u] UID [%u] is an only snapshot\r\n", removed.PageIndex, removed.Uid);
    }
    Tarnix::CTarnixSnapshotDiffContainer* newer =
        removal->Newer != nullptr ? removal->Newer->ReadOnlyMap.get() : lu.Map.get();
    {
        // Chunks queued for the open page get their place first: a merge
        // needs every chunk of both maps placed.
        CTarnixCriticalLock core(&m_CoreLock);
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        const DWORD error = PrepareDataFlush();
        if (error != ERROR_SUCCESS) {
            return error;
        }
        m_pSpace->ApplyTweakSettings(TN_SPACE_TWEAK_PREVENT_PAGES_DESTROYING);
    }
    DWORD error = removed.ReadOnlyMap->CompareRemove(newer, &CTarnixCore::SnapshotDeletingCallbackEx,
                                                     &removal->Releases);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *merged = true;
    CTarnixCriticalLock core(&m_CoreLock);
    {
        // The merged chunks get their places before the dumps name them.
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        error = PrepareDataFlush();
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // The removed snapshot's dump goes with the list that no longer names it.
    QueueDumpRelease(removed.Location, TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP));
    if (removal->Newer != nullptr) {
        error = RewriteSnapshotMap(removal->Lun, removal->Newer);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    // The LU's map is dumped after the merge too: a recovery then replays
    // none of the merge's chunks into it (they belong to the newer map).
    return DumpChangedLUMap(removal->Lun);
}

DWORD CTarnixCore::DumpChangedLUMap(std::uint16_t lun) {
    m_LUs[lun].MapChanged = true;
    std::uint32_t pages[TN_CORE_MAP_LOCATION_PAGES] = {};
    TN_CORE_FLUSH_CONTEXT* last = nullptr;
    const DWORD error = PrepareMapFlush(lun, nullptr, pages, &last);
    if (last != nullptr) {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        m_LogWriter.Release(last);
    }
    return error;
}

DWORD CTarnixCore::RewriteSnapshotMap(std::uint16_t lun, TN_CORE_SNAPSHOT_DESCRIPTOR* newer) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::RemoveSnapshot");
    const std::uint32_t snapshotWeight = TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP);
    TN_WARNING("Next snapshot (PI [%u] TS[%llu]) should be rewritten\r\n", newer->PageIndex,
               static_cast<ull>(newer->Timestamp));
    TN_CORE_SNAPSHOT_PAGE_FIELDS fields;
    std::memcpy(fields.UserId.data(), newer->UserId.data(), fields.UserId.size());
    std::memcpy(fields.Description.data(), newer->Description.data(), fields.Description.size());
    fields.DescriptionLength = newer->DescriptionLength;
    fields.Uid = newer->Uid;
    fields.Timestamp = newer->Timestamp;
    const TN_CORE_DUMP_STAMP stamp = [&fields](std::uint32_t, std::uint64_t, std::uint8_t* bytes) {
        TnWriteSnapshotPageFields(bytes, fields);
    };
    // The dump keeps the snapshot's own size: the LU may have grown since.
    TN_CORE_MAP_DUMP_WRITTEN written;
    const DWORD error = PrepareMapContainerFlush(lun, newer->ReadOnlyMap.get(), snapshotWeight, &stamp, &written,
                                                 newer->MapSizeInBlocks);
    if (written.Last != nullptr) {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        m_LogWriter.Release(written.Last);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_CORE_MAP_LOCATION location;
    std::copy(std::begin(written.Pages), std::end(written.Pages), location.Pages.begin());
    // The old pages go with the lists that name the new ones.
    QueueDumpRelease(newer->Location, snapshotWeight);
    TN_WARNING("Snapshot with SnapshotUID [%u] UserID [%llu] moving from PI [%u] to PI [%u] new TS [%llu]\r\n",
               newer->Uid, static_cast<ull>(TnLoadLe64(newer->UserId.data())), newer->PageIndex, location.Pages[0],
               static_cast<ull>(written.Timestamp));
    newer->Location = location;
    newer->PageIndex = location.Pages[0];
    // A state saved for the map before the merge no longer describes it.
    newer->ReadOnlyMap->Storage()->RemoveSavedState(lun, newer->Uid);
    return ERROR_SUCCESS;
}

// The maps changed in memory but the log does not say so (a full space, a
// failed write): any later page would mix the two states. The device keeps
// the state the log holds, which the next open finds whole.
void CTarnixCore::KeepTheLoggedState(const char* operation, DWORD error) {
    TN_TRACE_NAME(operation);
    TN_ERROR("The changed maps cannot be recorded [%u]. The device is switched to read-only\r\n", error);
    m_ReadOnlyState = true;
}

void CTarnixCore::QueueDumpRelease(const TN_CORE_MAP_LOCATION& location, std::uint32_t weight) {
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    for (const std::uint32_t page : location.Pages) {
        if (page == 0) {
            break;
        }
        m_ListStaging.QueueReplacedDump(true, page, static_cast<std::int32_t>(weight));
    }
}

std::uint32_t CTarnixCore::RevertToLastSnapshot(std::uint32_t lun) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::RevertToLastSnapshot", "%u", lun);
    if (lun >= m_LUs.size() || !m_LUs[lun].InUse || !m_LUs[lun].ReadMap()) {
        TN_ERROR("LUN [%u] does not exist\r\n", lun);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    if (lu.SnapshotLU || lu.ReadOnly || !MetadataCanReachDisk()) {
        // A snapshot LU's map is a snapshot's, which other maps build on.
        TN_ERROR("LUN [%u] is read-only\r\n", lun);
        TN_RETURN(ERROR_BAD_COMMAND);
    }
    const SnapshotOperation operation(&m_SnapshotOperationRunning);
    if (!operation.Taken()) {
        TN_WARNING("Another snapshot deletion procedure is proceeded now\r\n");
        TN_RETURN(WAIT_TIMEOUT);
    }
    DWORD error;
    std::vector<DeferredRelease> releases;
    bool reverted = false;
    {
        CTarnixCriticalLock core(&m_CoreLock);
        {
            CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
            error = PrepareDataFlush();
        }
        if (error == ERROR_SUCCESS) {
            error = lu.Map->Revert(&CTarnixCore::SnapshotDeletingCallbackEx, &releases);
            reverted = error == ERROR_SUCCESS;
        }
        if (error == ERROR_SUCCESS) {
            error = DumpChangedLUMap(static_cast<std::uint16_t>(lun));
        }
    }
    if (error == ERROR_SUCCESS) {
        error = PublishListsAndWait("CTarnixCoreOld::CTarnixCore::RevertToLastSnapshot");
    }
    if (error == ERROR_SUCCESS) {
        ApplyReleases(releases);
    } else if (reverted) {
        KeepTheLoggedState("CTarnixCoreOld::CTarnixCore::RevertToLastSnapshot", error);
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::OpenSnapshotLUByUID(std::uint32_t uid, std::uint32_t* lun) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::OpenSnapshotLUByUID", "%u, _", uid);
    if (!m_Working) {
        TN_ERROR("Device is in non-working state\r\n");
        TN_RETURN(ERROR_INVALID_STATE);
    }
    if (lun == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    TN_WARNING("    Opening LU for snapshot with UID [%u] \r\n", uid);
    CTarnixCriticalLock table(&m_LUTableLock);
    std::uint32_t slot = *lun;
    if (slot == 0xFFFFFFFF) {
        slot = static_cast<std::uint32_t>(m_LUs.size());
        while (slot > 0 && m_LUs[slot - 1].InUse) {
            --slot;
        }
        if (slot == 0) {
            TN_ERROR("No free LUNs\r\n");
            TN_RETURN(ERROR_EMPTY);
        }
        --slot;
    } else if (slot >= m_LUs.size()) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    } else if (m_LUs[slot].InUse) {
        TN_ERROR("The LUN [%u] is at use\r\n", slot);
        TN_RETURN(ERROR_EMPTY);
    }
    Tarnix::CTarnixSnapshotDiffContainer* luMap = nullptr;
    Tarnix::CTarnixSnapshotDiffContainer* map = nullptr;
    DWORD error = GetReadonlyMapBySnapshotUID(&luMap, &map, uid);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    std::uint32_t owner = 0;
    const TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot = GetSSDescriptor(uid, nullptr, &owner);
    const std::uint64_t size = snapshot->MapSizeInBlocks != 0 ? snapshot->MapSizeInBlocks : m_LUs[owner].SizeInBlocks.load();
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[slot];
    // The LU reads the snapshot's map over the LU's size when it was taken;
    // it has the slot's locks like any LU a request may name.
    {
        CTarnixCriticalLock core(&m_CoreLock);
        error = lu.Place(0, size, 0, 0);
        if (error == ERROR_SUCCESS) {
            lu.SnapshotMap = map;
            lu.ReadOnly = true;
            lu.SnapshotLU = true;
        }
    }
    if (error != ERROR_SUCCESS) {
        ReleaseReadonlyMap(map, true);
        TN_RETURN(error);
    }
    *lun = slot;
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t CTarnixCore::CloseSnapshotLU(std::uint32_t lun) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CloseSnapshotLU", "%u", lun);
    if (lun >= m_LUs.size()) {
        TN_ERROR("Invalid LUN [%u]\r\n", lun);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    if (!lu.InUse || lu.ReadMap() == nullptr) {
        TN_ERROR("LUN [%u] is absent\r\n", lun);
        TN_RETURN(ERROR_EMPTY);
    }
    if (!lu.ReadOnly || !lu.SnapshotLU) {
        TN_ERROR("LUN [%u] is active\r\n", lun);
        TN_RETURN(ERROR_BAD_COMMAND);
    }
    if (!lu.Snapshots.empty()) {
        TN_ERROR("LUN descriptor for LUN [%u] is corrupted (SnapshotListLength == %u)\r\n", lun,
                 static_cast<unsigned>(lu.Snapshots.size()));
        TN_RETURN(ERROR_GEN_FAILURE);
    }
    const DWORD error = ReleaseReadonlyMap(lu.SnapshotMap, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    CTarnixCriticalLock core(&m_CoreLock);
    lu.Clear();
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::GetReadonlyMapBySnapshotUID(Tarnix::CTarnixSnapshotDiffContainer** luMap,
                                               Tarnix::CTarnixSnapshotDiffContainer** map, std::uint32_t uid) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetReadonlyMapBySnapshotUID", "_, _, %u", uid);
    CTarnixCriticalLock snapshots(&m_SnapshotMapLock);
    *luMap = nullptr;
    TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot = GetSSDescriptor(uid, luMap, nullptr);
    if (snapshot == nullptr || !snapshot->ReadOnlyMap) {
        TN_ERROR("No active snapshots found with UID %llu\r\n", static_cast<ull>(uid));
        *luMap = nullptr;
        TN_RETURN(ERROR_EMPTY);
    }
    ++snapshot->ReferenceCount;
    ++snapshot->MountCount;
    *map = snapshot->ReadOnlyMap.get();
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::ReleaseReadonlyMap(Tarnix::CTarnixSnapshotDiffContainer* map, bool unmount) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ReleaseReadonlyMap", "0x%p, %d", static_cast<void*>(map),
                           unmount ? 1 : 0);
    if (map == nullptr) {
        TN_ERROR("pMap parameter is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    for (TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (!lu.InUse || lu.SnapshotLU || lu.Snapshots.empty()) {
            continue;
        }
        CTarnixCriticalLock list(lu.SnapshotListLock.get());
        for (const auto& snapshot : lu.Snapshots) {
            if (snapshot->ReadOnlyMap.get() != map) {
                continue;
            }
            --snapshot->ReferenceCount;
            if (unmount && --snapshot->MountCount < 0) {
                TN_ERROR("Trying to unmount non-mounted snapshot\r\n");
                snapshot->MountCount = 0;
            }
            TN_RETURN(ERROR_SUCCESS);
        }
    }
    TN_ERROR("The container was not found among active snapshots list\r\n");
    TN_RETURN(ERROR_GEN_FAILURE);
}

}  // namespace CTarnixCoreOld
