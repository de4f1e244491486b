// CTarnixRecovery: the open's recovery. After the log's end is found
// (open/log_end.h) it loads the LU table and the snapshot lists, decides
// which maps are outdated, opens the virtual map and the LU maps from their
// dumps and saved states or replays them from the log (open/map_replay.h),
// rebuilds the page references (holding the log chain a later recovery may
// walk) and restores or rebuilds the hash database (open/hashdb_rebuild.h).
// Contract: it exists only while a device opens (or service mode re-runs
// these steps at a page), on that one thread, before `Initialize` starts
// any of the engine's threads. It changes only what its scope hands it:
// the LU table, the virtual map and its dump location, the log state's
// dump fields it drops, the device's read-only flag, the chain holds and
// the hash database; the rest it asks of its host. It writes nothing to
// the device. What it decided (maps outdated, the chain broken, a lost
// page) the core reads back before it starts the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_files.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/format/log_state.h"
#include "engine/core/format/snapshot_page_fields.h"
#include "engine/core/log/chain_holds.h"
#include "engine/core/lus/lu_table.h"
#include "engine/core/open/hashdb_store.h"
#include "engine/core/open/map_replay.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/platform/buffer.h"
#include "engine/platform/cached_hash_reader.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// What the recovery asks of the engine object that owns the maps.
class CTarnixRecoveryHost {
public:
    // The virtual map made anew, empty, with `entries` entries on a chunk storage of its own.
    virtual DWORD CreateVirtualMap(std::uint64_t entries) = 0;
    // An empty LU map of `sizeInBlocks` for slot `lun` over `base` (a snapshot's map; may be null).
    virtual DWORD MakeLUMap(std::uint32_t lun, std::uint64_t sizeInBlocks,
                            std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out,
                            Tarnix::CTarnixSnapshotDiffContainer* base) = 0;
    // The snapshot fields of the map page the descriptor names (13 when it is no snapshot map page).
    virtual DWORD ReadSnapshotInfo(TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) = 0;
    // A UID no snapshot has, searched from `start`.
    virtual void GenerateSnapshotUID(std::uint32_t start, std::uint32_t* uid) = 0;
    // One more `count` references on `page` / `count` fewer on a log page.
    virtual DWORD IncrementPageReferences(std::uint32_t page, std::uint32_t count) = 0;
    virtual DWORD DereferenceLogPage(std::uint32_t page, std::uint32_t count) = 0;
    // The hash database opened from the log state's dump, or new of
    // `geometry` (null: the bucket rule's).
    virtual DWORD OpenHashDB(const TN_HASHDB_GEOMETRY* geometry) = 0;
    // Where a recovery replays the virtual map from, with that start's time stamp ((0, 0): none).
    virtual std::pair<std::uint32_t, std::uint64_t> VirtualMapReplayStart() const = 0;
    // The LU-dump floor the lists staged from now on publish.
    virtual void SetPublishedLUDumpFloor(std::uint64_t timestamp) = 0;
    // The open maps' own consistency walks: true when all pass.
    virtual bool CheckOpenMaps(bool entries) = 0;
    virtual std::int32_t ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) = 0;
    virtual bool IsCanceled() = 0;

protected:
    ~CTarnixRecoveryHost() = default;
};

// What a recovery works on, the open's for the recovery's life.
struct TN_RECOVERY_SCOPE {
    CTarnixSpace* Space = nullptr;
    std::uint64_t DeviceId = 0;
    TN_CORE_GEOMETRY Geometry;
    TN_CORE_LOG_STATE* State = nullptr;                  // the open's log state
    const TN_CORE_SUPERBLOCK* OpenSuperblock = nullptr;  // the copy chosen at open
    // The log's end as found: its last page, the page written next and
    // the time stamp that page takes.
    std::uint32_t LastPageWritten = 0;
    std::uint32_t NextPageIndex = 0;
    std::uint64_t NextTimestamp = 0;
    std::uint64_t SpacePageLimit = 0;  // 0: no cap
    bool DedupEnabled = false;
    bool CheckMode = false;  // a check: no state file is read, removed or saved
    bool* ReadOnly = nullptr;  // the device's read-only flag, set when the open cannot trust writes
    const CTarnixDeviceFiles* Files = nullptr;
    TN_CORE_LU_TABLE* LUs = nullptr;
    std::uint32_t* SnapshotCount = nullptr;  // every LU's snapshots, counted as the lists load
    Tarnix::CTarnixMapContainerVirtual* VirtualMap = nullptr;
    TN_CORE_MAP_LOCATION* VMapLocation = nullptr;    // the pages of the dump the virtual map was loaded from
    std::uint64_t* VMapFullDumpTimestamp = nullptr;  // of the saved state the virtual map was loaded from
    CTarnixChainHolds* ChainHolds = nullptr;
    CTarnixCachedHashReader* HashReader = nullptr;
    TnHashDBPointer* Database = nullptr;
};

// The oldest dump time stamp of the LUs in use (0: no LU in use); an LU
// without a dump, which a recovery replays from the log's first page,
// counts as kTnWholeLogChainFloor.
std::uint64_t TnOldestLUDumpTimestamp(const TN_CORE_LU_TABLE& lus);

class CTarnixRecovery {
public:
    CTarnixRecovery(CTarnixRecoveryHost* host, const TN_RECOVERY_SCOPE& scope) noexcept;
    CTarnixRecovery(const CTarnixRecovery&) = delete;
    CTarnixRecovery& operator=(const CTarnixRecovery&) = delete;

    // --- lists (open/recovery_lists.cpp) ---
    // The LU table and the snapshot lists the log state names.
    DWORD LoadLUList();
    DWORD LoadSSList();
    // Both lists, then a UID for each listed snapshot without one.
    DWORD LoadLists();
    // A version 9 superblock's LU table and snapshots.
    DWORD LoadV9Tables(const TN_CORE_SUPERBLOCK_V9& superblock);
    // Listed snapshots without a UID get one.
    void CheckRestoreSnapshotUIDS();

    // --- deciding and opening the maps (open/recovery.cpp, open/recovery_maps.cpp) ---
    // Which maps the log holds changes for that their dumps miss.
    void FindOutdatedMaps();
    bool VMapOutdated() const noexcept { return m_VMapOutdated; }
    bool LUMapsOutdated() const noexcept { return m_LUMapsOutdated; }
    void TraceOpenedHeader(const TN_CORE_CREATE_PARAMETERS& merged, bool defrag) const;
    // The maps opened and brought up to the log's end (`rebuild`: the
    // virtual map rebuilt from the data pages), checked, their counters
    // updated; a lost page that recorded map changes leaves the device
    // read-only.
    DWORD OpenMaps(bool rebuild);
    // The maps opened from `luStart`'s and `vmapStart`'s dumps and replayed up to `end`.
    DWORD RestoreReadOnlyMaps(std::uint32_t luStart, std::uint32_t vmapStart, std::uint32_t end, bool hard);
    // Whether the maps were rebuilt from the log (or must be dumped anew
    // for a broken chain): the open then checkpoints them.
    bool Rebuilt(bool rebuild) const noexcept {
        return m_VMapOutdated || m_LUMapsOutdated || rebuild || m_LogChainBroken;
    }

    // --- page references and the hash database (open/recovery_references.cpp) ---
    // The page map and the hash database of a read-write open.
    DWORD RestoreReferencesAndHashDB();

private:
    // One snapshot list entry (LUN and page already checked) onto its LU.
    DWORD AddSnapshot(const TN_CORE_SS_LIST_RECORD& entry, bool withUserId);
    // The code of a list page or a listed snapshot that does not read at
    // open: ERROR_INVALID_DATA (stored damage) but for lack of memory.
    static DWORD ListLoadFailure(DWORD error);

    DWORD OpenVirtualMap();
    DWORD OpenLUs();
    // A map of LU `lun` over `base`, loaded from the dump at `location`'s
    // first page (the location is completed) and its saved state `stateId`.
    DWORD OpenMapFromDump(std::uint32_t lun, std::uint64_t sizeInBlocks, Tarnix::CTarnixSnapshotDiffContainer* base,
                          std::uint32_t stateId, std::uint64_t timestamp, TN_CORE_MAP_LOCATION* location,
                          std::uint32_t stage, std::uint32_t stages,
                          std::unique_ptr<Tarnix::CTarnixSnapshotDiffContainer>* out);
    // The map's saved state (LU `lun`, state `stateId`: 0 for an LU's own
    // map, the UID for a snapshot's) when it matches `timestamp`, else every
    // chunk its dump names from the log; *loadedTimestamp is the state's or 0.
    DWORD LoadMapState(Tarnix::CTarnixMapContainerBase* map, std::uint32_t lun, std::uint32_t stateId,
                       std::uint64_t timestamp, std::uint32_t stage, std::uint32_t stages,
                       std::uint64_t* loadedTimestamp);
    // Loads the virtual map's chunks from an old "DDVMFull" file saved at
    // `timestamp` for this device and marks them restored: 0, or why not
    // (no such file, or ERROR_INVALID_DATA for one that does not match).
    DWORD LoadOldFullVirtualMap(std::uint64_t timestamp);
    DWORD ParseNewReadOnlyMapChunks(std::uint32_t page, std::uint32_t end, bool virtualMap);
    DWORD RestoreVirtualMapHard();
    // The pages of the virtual map's dump at `dumpPage` (the one a hard
    // restore drops) and of the chunks it names, into m_FoundVMapPages.
    void NameFoundVirtualMapPages(std::uint32_t dumpPage);
    // One held reference on each of those pages (see m_FoundVMapPages).
    DWORD HoldFoundVirtualMapPages();
    // After a hard restore: the virtual map keeps only the VLBAs the opened
    // maps name (see the definition).
    DWORD EmptyUnnamedVirtualEntries();
    TN_MAP_REPLAY_SCOPE ReplayScope() const;
    // 13 when a map still lacks a chunk whose page was gone or damaged at
    // its restore and that no newer copy in the log replaced.
    DWORD CheckNoLostMapChunks();
    // Runs the maps' own walks once the open loaded them and traces the verdict.
    void TraceOpenCheck();
    // Every LU and the device read-only from here on (an open that found
    // the device cannot be trusted with writes).
    void SwitchToReadOnly();

    DWORD RestorePageMap();
    // One reference on every page from the oldest page a recovery may
    // start from up to the log's end (see CTarnixChainHolds).
    DWORD HoldLogChain();
    DWORD RestoreHashDBByMaps();
    // The end of the page indices a scan of every page looks at.
    std::uint32_t PageScanEnd() const;

    CTarnixRecoveryHost& m_Host;
    const TN_RECOVERY_SCOPE m_Scope;
    TN_CORE_LOG_STATE& m_State;
    TN_CORE_LU_TABLE& m_LUs;
    Tarnix::CTarnixMapContainerVirtual& m_VirtualMap;
    bool m_VMapOutdated = false;
    bool m_LUMapsOutdated = false;
    std::uint32_t m_LUMapRestoreStart = 0;
    // The virtual map's replay start the open found (see
    // CTarnixRecoveryHost::VirtualMapReplayStart). A hard restore drops its
    // dump from the log state, yet a crash before the restore's checkpoint
    // recovers from that dump again: its log span stays held, no more.
    std::pair<std::uint32_t, std::uint64_t> m_FoundVMapReplayStart{0, 0};
    // Such a recovery reads that dump's chunks, which may lie in pages
    // older than that span, and the rebuilt map names none of them: they
    // stay held as the span does, until a superblock names newer dumps.
    std::vector<std::uint32_t> m_FoundVMapPages;
    bool m_LogChainBroken = false;  // the walk from the oldest dump found the chain broken
    bool m_LogPageLost = false;     // the replay bridged a lost page that may have recorded maps
};

}  // namespace CTarnixCoreOld
