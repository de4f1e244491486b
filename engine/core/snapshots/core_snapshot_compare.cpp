// Snapshot comparison: a quick upper bound of the blocks two maps of an LU
// differ in, and a resumable enumeration of the LBAs they differ in. A
// compare context holds a reference on each snapshot it compares, so
// neither can be removed while it is open.
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// As a newer UID, this value selects the LU's live map instead of a snapshot's read-only map.
constexpr std::uint32_t kCurrentMap = 0xFFFFFFFF;

}  // namespace

// The context the host holds as an opaque handle.
struct CTarnixCore::SnapshotCompareContext {
    // Nothing in this file reads Reserved; only Cookie is checked, by each operation on the
    // handle.
    std::uint64_t Reserved[3] = {};
    std::uint64_t Cookie = 0;  // every operation requires 0
    // Older points either at a snapshot's map or at TemporaryOlder; only the temporary one is
    // owned here, and close releases Older only when it is not temporary.
    Tarnix::CTarnixSnapshotDiffContainer* Older = nullptr;
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> TemporaryOlder;  // an empty map owned here
    Tarnix::CTarnixSnapshotDiffContainer* Newer = nullptr;
    // Position is Compare2Iteration's resume point between calls; once it equals kCompareDone,
    // later calls compare nothing.
    std::uint64_t Position = 0;
    // ChunksToCompare is filled once by PreCompare; ChunksCompared sums what each
    // GetNextDifference call reports.
    std::uint32_t ChunksToCompare = 0;
    std::uint32_t ChunksCompared = 0;
};

// The UID must name a snapshot owned by `lun` and holding a map; each failure answers
// ERROR_INVALID_PARAMETER and leaves *map untouched. FastSnapshotCompareContextByUID calls it
// while holding m_LUTableLock.
DWORD CTarnixCore::SnapshotOfLU(const char* operation, std::uint32_t lun, std::uint32_t uid,
                                Tarnix::CTarnixSnapshotDiffContainer** map) {
    TN_TRACE_NAME(operation);
    std::uint32_t owner = 0;
    const TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot = GetSSDescriptor(uid, nullptr, &owner);
    if (snapshot == nullptr) {
        TN_ERROR("No valid snapshot at PI [%u]\r\n", uid);
        return ERROR_INVALID_PARAMETER;
    }
    if (owner != lun) {
        TN_ERROR("Snapshot with UID [%u] belongs to LUN [%u] not [%u]\r\n", uid, owner, lun);
        return ERROR_INVALID_PARAMETER;
    }
    if (!snapshot->ReadOnlyMap) {
        TN_ERROR("Logical error. No container at valid descriptor [0x%p]\r\n", static_cast<const void*>(snapshot));
        return ERROR_INVALID_PARAMETER;
    }
    *map = snapshot->ReadOnlyMap.get();
    return ERROR_SUCCESS;
}

// The bound compares two maps of one LU without creating a context or taking references. Newer
// defaults to the LU's live map, and an older UID of 0 passes a null older map to FastCompare.
std::uint32_t CTarnixCore::FastSnapshotCompareContextByUID(std::uint32_t lun, std::uint32_t olderUid,
                                                           std::uint32_t newerUid, std::uint64_t* bound) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::FastSnapshotCompareContextByUID", "%u, %u, %u", lun, olderUid,
                           newerUid);
    constexpr const char* kName = "CTarnixCoreOld::CTarnixCore::FastSnapshotCompareContextByUID";
    if (bound == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // The lock stays held until return, so the lookups and FastCompare run under it.
    CTarnixCriticalLock table(&m_LUTableLock);
    if (lun >= m_LUs.size()) {
        TN_ERROR("Invalid LUN [%u]\r\n", lun);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    // Only an LU that is in use, has a map and is not itself a snapshot LU can be compared.
    if (!lu.InUse || !lu.Map || lu.SnapshotLU) {
        TN_ERROR("LUN [%u] is not applicable\r\n", lun);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    Tarnix::CTarnixSnapshotDiffContainer* newer = lu.Map.get();
    // Each later step runs only while error is still ERROR_SUCCESS, so the first failure is what
    // gets returned.
    DWORD error = newerUid == kCurrentMap ? ERROR_SUCCESS : SnapshotOfLU(kName, lun, newerUid, &newer);
    Tarnix::CTarnixSnapshotDiffContainer* older = nullptr;
    if (error == ERROR_SUCCESS && olderUid != 0) {
        error = SnapshotOfLU(kName, lun, olderUid, &older);
    }
    if (error == ERROR_SUCCESS) {
        error = Tarnix::CTarnixSnapshotDiffContainer::FastCompare(older, newer, bound);
    }
    TN_RETURN(error);
}

std::uint32_t CTarnixCore::CreateSnapshotCompareContext(std::uint32_t olderUid, std::uint32_t newerUid,
                                                        void* /*reserved*/, std::uint32_t* chunksToCompare,
                                                        std::uint64_t* estimate, void** context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CreateSnapshotCompareContext", "%u, %u", olderUid, newerUid);
    TN_WARNING("    Creating snapshot comparison for snapshots with UID [%u] and [%u] \r\n", olderUid, newerUid);
    // The lock is taken only after the pointers are checked, and it stays held through the
    // internal call that changes reference counts.
    if (context == nullptr || chunksToCompare == nullptr || estimate == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    CTarnixCriticalLock table(&m_LUTableLock);
    std::uint32_t newerLun = 0;
    TN_CORE_SNAPSHOT_DESCRIPTOR* newer = GetSSDescriptor(newerUid, nullptr, &newerLun);
    // A UID of 0 is refused as the newer snapshot even when a descriptor is found for it.
    if (newer == nullptr || newerUid == 0) {
        TN_ERROR("No valid snapshot at PI [%u]\r\n", newerUid);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    TN_CORE_SNAPSHOT_DESCRIPTOR* older = nullptr;
    if (olderUid != 0) {
        std::uint32_t olderLun = 0;
        older = GetSSDescriptor(olderUid, nullptr, &olderLun);
        if (older == nullptr) {
            TN_ERROR("No valid snapshot at PI [%u]\r\n", olderUid);
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
        // Two snapshots can be compared only when both belong to the same LUN.
        if (olderLun != newerLun) {
            TN_ERROR("Snapshots applies to different LUNs [%d] and [%d]\r\n", static_cast<int>(olderLun),
                     static_cast<int>(newerLun));
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
    }
    TN_RETURN(CreateSnapshotCompareContextInternal(older, newer, chunksToCompare, estimate, context));
}

DWORD CTarnixCore::CreateSnapshotCompareContextInternal(TN_CORE_SNAPSHOT_DESCRIPTOR* older,
                                                        TN_CORE_SNAPSHOT_DESCRIPTOR* newer,
                                                        std::uint32_t* chunksToCompare, std::uint64_t* estimate,
                                                        void** context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CreateSnapshotCompareContextInternal", "0x%p, 0x%p, _, _, _",
                           static_cast<void*>(older), static_cast<void*>(newer));
    if (newer == nullptr) {
        TN_ERROR("pNewSSDescriptor is NULL\r\n");
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // Both descriptors, where given, must hold a read-only map before anything is allocated.
    for (const TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot : {older, newer}) {
        if (snapshot != nullptr && !snapshot->ReadOnlyMap) {
            TN_ERROR("Logical error. No container at valid descriptor [0x%p]\r\n", static_cast<const void*>(snapshot));
            TN_RETURN(ERROR_INVALID_PARAMETER);
        }
    }
    // The unique_ptr frees the context, and any TemporaryOlder in it, on every early return below.
    std::unique_ptr<SnapshotCompareContext> compare(new (std::nothrow) SnapshotCompareContext());
    if (!compare) {
        TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
    }
    compare->Newer = newer->ReadOnlyMap.get();
    std::uint64_t olderTimestamp = 0;
    if (older == nullptr) {
        // Against nothing: an empty read-only map like the newer one.
        compare->TemporaryOlder.reset(new (std::nothrow) Tarnix::CTarnixSnapshotDiffContainer());
        if (!compare->TemporaryOlder) {
            TN_ERROR("Error creating new Tarnix::CTarnixSnapshotDiffContainer\r\n");
            TN_RETURN(ERROR_NOT_ENOUGH_MEMORY);
        }
        const DWORD error = compare->TemporaryOlder->CreateZeroCopy(compare->Newer);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        compare->Older = compare->TemporaryOlder.get();
    } else {
        // With no older snapshot, olderTimestamp stays 0, so the check below needs only a newer
        // timestamp above 0.
        olderTimestamp = older->Timestamp;
        compare->Older = older->ReadOnlyMap.get();
    }
    // Equal timestamps are refused too: the older map must be strictly older.
    if (olderTimestamp >= newer->Timestamp) {
        TN_ERROR("Older SS have higher timestamp [%llu] >= [%llu]\r\n", static_cast<ull>(olderTimestamp),
                 static_cast<ull>(newer->Timestamp));
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // PreCompare fills the chunk count reported to the caller; it runs before any reference is
    // taken.
    const DWORD error =
        Tarnix::CTarnixSnapshotDiffContainer::PreCompare(compare->Older, compare->Newer, &compare->ChunksToCompare);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The references are taken last: a failure above leaves none behind.
    for (TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot : {older, newer}) {
        if (snapshot != nullptr) {
            ++snapshot->ReferenceCount;
        }
    }
    *estimate = std::uint64_t{m_Geometry.PageSize} * (newer->Timestamp - olderTimestamp) * 90 /
                (std::uint64_t{m_Geometry.BlockSize} * 100);
    *chunksToCompare = compare->ChunksToCompare;
    *context = compare.release();
    // The estimate scales the timestamp gap by page size over block size and keeps 90%: page size
    // 4096, block size 512 and timestamps 100 and 110 give 4096*10*90/(512*100) = 72. The caller
    // now holds the context until CloseSnapshotCompareContext.
    TN_RETURN(ERROR_SUCCESS);
}

// A count of 0 is allowed with null lbas; it advances nothing and reports found 0 and the running
// ChunksCompared, which makes it a progress query.
std::uint32_t CTarnixCore::GetNextDifference(void* context, std::uint64_t* lbas, std::uint32_t count,
                                             std::uint32_t* found, std::uint32_t* chunksCompared) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::GetNextDifference", "0x%p, 0x%p, %u", context,
                           static_cast<void*>(lbas), count);
    auto* compare = static_cast<SnapshotCompareContext*>(context);
    if (compare == nullptr || found == nullptr || (lbas == nullptr && count != 0)) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!TnCheckCookie(compare->Cookie, 0)) {
        TN_ERROR("Invalid cookie in context at 0x%p\r\n", context);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    *found = 0;
    std::int32_t compared = 0;
    // Once Position reaches kCompareDone, calls return found 0 without comparing.
    if (count != 0 && compare->Position != Tarnix::CTarnixSnapshotDiffContainer::kCompareDone) {
        const DWORD error = Tarnix::CTarnixSnapshotDiffContainer::Compare2Iteration(
            compare->Older, compare->Newer, &compare->Position, lbas, count, found, &compared);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    // `compared` stays 0 when no iteration ran, so the running total only grows from real work.
    compare->ChunksCompared += static_cast<std::uint32_t>(compared);
    if (chunksCompared != nullptr) {
        *chunksCompared = compare->ChunksCompared;
    }
    TN_RETURN(ERROR_SUCCESS);
}

// On a bad cookie the context is neither freed nor released. Otherwise it is deleted on return,
// and a temporary older map is destroyed with it rather than released.
std::uint32_t CTarnixCore::CloseSnapshotCompareContext(void* context) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::CloseSnapshotCompareContext", "0x%p", context);
    auto* compare = static_cast<SnapshotCompareContext*>(context);
    if (compare == nullptr) {
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (!TnCheckCookie(compare->Cookie, 0)) {
        TN_ERROR("Invalid cookie in context at 0x%p\r\n", context);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    const std::unique_ptr<SnapshotCompareContext> owned(compare);
    ReleaseReadonlyMap(owned->Newer, false);
    if (!owned->TemporaryOlder) {
        ReleaseReadonlyMap(owned->Older, false);
    }
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
