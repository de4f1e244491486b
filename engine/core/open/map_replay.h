// CTarnixMapReplay: a part of recovery. It brings the maps the open loaded
// from their dumps up to the log's end by replaying the map chunks the log
// pages past the dumps carry, read through the log reader (a lost page
// bridged); an LU-map dump page newer than the LU list names becomes its
// LU's last dump.
// Contract: it exists only while a device opens (or service mode opens at
// a page), on that one thread, before the engine starts any; it changes
// only the maps and LU descriptors it is handed, and writes nothing. The
// chunks of several pages are read together and applied in log order; only
// the newest copy of a chunk the walk found is applied, and an LU-map chunk
// only when its LU's own map (not a snapshot's) owned it after the dump
// the map was loaded from.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/log/log_reader.h"
#include "engine/core/lus/lu_table.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/buffer.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

// A map dump's bytes from its first page, with the pages it lies on and
// its pages' header version.
DWORD TnReadMapDump(CTarnixSpace* space, const TN_CORE_GEOMETRY& geometry, std::uint32_t firstPage,
                    CTarnixBuffer* dump, TN_CORE_MAP_LOCATION* location, std::uint32_t* version);

// What a replay works on, the open's for the replay's life.
struct TN_MAP_REPLAY_SCOPE {
    CTarnixSpace* Space = nullptr;
    std::uint64_t DeviceId = 0;
    TN_CORE_GEOMETRY Geometry;
    std::uint32_t ScanEnd = 0;             // where a search for a lost page's successor ends
    std::uint64_t VMapDumpTimestamp = 0;   // of the virtual-map dump the map was loaded from
    TN_CORE_LU_TABLE* LUs = nullptr;
    Tarnix::CTarnixMapContainerVirtual* VirtualMap = nullptr;
};

struct TN_CORE_REPLAY_BATCH;  // the map chunks a replay walk found

class CTarnixMapReplay {
public:
    explicit CTarnixMapReplay(const TN_MAP_REPLAY_SCOPE& scope) noexcept;
    CTarnixMapReplay(const CTarnixMapReplay&) = delete;
    CTarnixMapReplay& operator=(const CTarnixMapReplay&) = delete;

    // Replays the log from `page` up to `end` into the virtual map
    // (`virtualMap`) or the LU maps. What the pages before a failure
    // recorded is applied first; ERROR_INVALID_DATA when the log is broken.
    DWORD Replay(std::uint32_t page, std::uint32_t end, bool virtualMap);
    // A hard restore: the virtual map rebuilt from every data page the space
    // holds that was written before `nextTimestamp`, oldest first, so each
    // entry ends at its newest copy; a data block's entry takes its bucket
    // among `buckets` (0: none). `progress(done, total)` after each page.
    DWORD RebuildVirtualMap(std::uint64_t buckets, std::uint64_t nextTimestamp,
                            const std::function<void(std::uint64_t, std::uint64_t)>& progress);
    // A replay bridged a lost page that may have recorded map changes.
    bool LostRecords() const noexcept { return m_LostRecords; }

private:
    DWORD ReplayPage(std::uint32_t page, const std::uint8_t* bytes, const TN_CORE_PAGE_HEADER& header,
                     std::uint32_t version, bool virtualMap, TN_CORE_REPLAY_BATCH* batch);
    // Queues the map chunks of a data page that the replay takes.
    DWORD QueueDataPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t version, bool virtualMap,
                        TN_CORE_REPLAY_BATCH* batch);
    // Reads the newest copy of each queued chunk and applies them in log order; empties the batch.
    DWORD ReplayBatch(TN_CORE_REPLAY_BATCH* batch);
    // Whether the replay takes the chunk copy: one the maps' dumps hold already is left.
    bool ReplaysChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& descriptor);
    // One map chunk image found at [page : slot].
    DWORD ReplayChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& descriptor, std::uint32_t slot,
                      const std::uint8_t* data);
    // Every valid data page of the space written before `nextTimestamp`, as
    // (time stamp, page), oldest first.
    DWORD CollectDataPagesByAge(std::uint64_t nextTimestamp,
                                std::vector<std::pair<std::uint64_t, std::uint32_t>>* pages);
    // The map container that owned an LU-map chunk written at `timestamp`:
    // the oldest snapshot taken at or after it, else the LU's current map.
    Tarnix::CTarnixSnapshotDiffContainer* GetChunkContainer(std::uint16_t lun, std::uint64_t timestamp);

    CTarnixSpace* m_Space;
    const TN_CORE_GEOMETRY m_Geometry;
    const std::uint64_t m_VMapDumpTimestamp;
    TN_CORE_LU_TABLE& m_LUs;
    Tarnix::CTarnixMapContainerVirtual& m_VirtualMap;
    CTarnixSpaceLogSource m_Source;
    std::uint32_t m_ScanEnd;
    CTarnixLogReader m_Reader;
    bool m_LostRecords = false;
};

}  // namespace CTarnixCoreOld
