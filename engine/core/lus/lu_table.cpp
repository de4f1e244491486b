/*
 * Fills and empties one LU table slot. Place makes and creates both locks before it stores
 * anything, so a failed allocation or Create leaves the slot as it was. Clear releases the own
 * map, the snapshots and the locks, and resets the slot's fields to their defaults.
 */
#include "engine/core/lus/lu_table.h"

#include <new>

namespace CTarnixCoreOld {

DWORD TN_CORE_LU_DESCRIPTOR::Place(std::uint64_t luId, std::uint64_t sizeInBlocks, std::uint32_t mapPage,
                                   std::uint64_t mapTimestamp) {
    std::unique_ptr<CTarnixReaderWriterLock> lock(new (std::nothrow) CTarnixReaderWriterLock());
    std::unique_ptr<CTarnixCritical> listLock(new CTarnixCritical());  // page-locked, null when short
    if (!lock || !listLock) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = lock->Create();
    if (error == ERROR_SUCCESS) {
        error = listLock->Create();
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    Lock = std::move(lock);
    SnapshotListLock = std::move(listLock);
    LuId = luId;
    SizeInBlocks = sizeInBlocks;
    LastMapTimestamp = mapTimestamp;
    // The location is reset first so Pages[1] onward hold 0, which ends the list right after
    // mapPage.
    LastMapLocation = TN_CORE_MAP_LOCATION{};
    LastMapLocation.Pages[0] = mapPage;
    Snapshots.clear();
    InUse = true;
    return ERROR_SUCCESS;
}

void TN_CORE_LU_DESCRIPTOR::Clear() noexcept {
    Map.reset();
    // Only the pointer is dropped; the snapshot map is freed with its snapshot, which
    // Snapshots.clear() releases next.
    SnapshotMap = nullptr;
    Snapshots.clear();
    Lock.reset();
    SnapshotListLock.reset();
    InUse = false;
    MapChanged = false;
    ReadOnly = false;
    SnapshotLU = false;
    SizeInBlocks = 0;
    GrowthUnflushed = false;
    LuId = 0;
    LastMapTimestamp = 0;
    LastMapLocation = TN_CORE_MAP_LOCATION{};
}

}  // namespace CTarnixCoreOld
