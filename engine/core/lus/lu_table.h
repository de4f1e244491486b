// The core's LU table: one slot per LUN, each holding an LU (its map, size,
// identity, locks) and the LU's snapshots, oldest first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/format/device_files.h"
#include "engine/core/format/list_blocks.h"
#include "engine/maps/snapshot_diff_container.h"
#include "engine/platform/sync_objects.h"
#include "engine/platform/rw_lock.h"

namespace CTarnixCoreOld {

// The pages that hold one map dump, in dump order; a 0 ends the list.
struct TN_CORE_MAP_LOCATION {
    std::array<std::uint32_t, 8> Pages{};
};
static_assert(sizeof(TN_CORE_MAP_LOCATION) == 32);

constexpr std::uint32_t TN_SNAPSHOT_DESCRIPTION_BYTES = 2048;

struct TN_CORE_SNAPSHOT_DESCRIPTOR {
    std::uint32_t PageIndex = 0;  // first page of the snapshot's map dump ("PI")
    TN_CORE_MAP_LOCATION Location;
    std::uint64_t Timestamp = 0;
    std::uint64_t FullDumpTimestamp = 0;  // of its full map dump file; 0 none
    std::uint64_t MapSizeInBlocks = 0;    // the LU's size when it was taken; 0 unknown
    std::uint8_t IsUser = 0;
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> ReadOnlyMap;
    // Comparisons and snapshot LUs using ReadOnlyMap, and the snapshot LUs
    // among them: both under the LU table lock.
    std::int32_t ReferenceCount = 0;
    std::int32_t MountCount = 0;
    std::array<std::uint8_t, TN_SNAPSHOT_USER_ID_BYTES> UserId{};
    std::uint32_t Uid = 0;  // never 0 once restored
    std::uint32_t DescriptionLength = 0;
    std::array<std::uint8_t, TN_SNAPSHOT_DESCRIPTION_BYTES> Description{};
};

struct TN_CORE_LU_DESCRIPTOR {
    std::uint64_t LuId = 0;
    bool InUse = false;
    std::atomic<bool> MapChanged{false};  // set by writers of different chunks at once
    std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer> Map;  // the LU's own map
    Tarnix::CTarnixSnapshotDiffContainer* SnapshotMap = nullptr;  // a snapshot LU's map, owned by its snapshot
    bool ReadOnly = false;
    bool SnapshotLU = false;
    std::uint64_t LastMapTimestamp = 0;
    TN_CORE_MAP_LOCATION LastMapLocation;
    // The time stamp of the dump the map was built from at open: a recovery
    // replays only the map chunks written after it.
    std::uint64_t LoadedMapTimestamp = 0;
    std::atomic<std::uint64_t> SizeInBlocks{0};  // grows while requests check ranges
    // GrowLU stored SizeInBlocks but its flush has not succeeded yet; the
    // same GrowLU again flushes instead of answering "already has size".
    // Under the LU table lock.
    bool GrowthUnflushed = false;
    // Made when an LU is placed in the slot, released when it is cleared.
    std::unique_ptr<CTarnixReaderWriterLock> Lock;
    std::unique_ptr<CTarnixCritical> SnapshotListLock;
    std::vector<std::unique_ptr<TN_CORE_SNAPSHOT_DESCRIPTOR>> Snapshots;  // oldest first

    // Marks the slot in use and makes its locks; the first failure is
    // returned and the slot stays free.
    DWORD Place(std::uint64_t luId, std::uint64_t sizeInBlocks, std::uint32_t mapPage, std::uint64_t mapTimestamp);
    // Frees the maps, the snapshots and the locks; the slot is free.
    void Clear() noexcept;
    // The map reads go through: the LU's own, or a snapshot LU's.
    Tarnix::CTarnixSnapshotDiffContainer* ReadMap() const noexcept { return Map ? Map.get() : SnapshotMap; }
};

using TN_CORE_LU_TABLE = std::array<TN_CORE_LU_DESCRIPTOR, TN_CORE_MAX_LUNS>;

}  // namespace CTarnixCoreOld
