// Bringing the maps back at open: from their dumps and saved state files
// when those are current, else by replaying the map chunks that log pages
// carry past the dumps (a lost page bridged, the chain held for later
// recoveries), or, with no usable virtual-map dump, rebuilt from every data page.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "engine/core/core.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/log_page_reads.h"
#include "engine/core/log/log_reader.h"
#include "engine/maps/dedup_bucket.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The replay walk's trace name, also the chain holds' and the block tables'.
constexpr const char* kReplayWalk = "CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks";

// Pages past the log's end a hard restore still looks at: pages taken ahead
// of the log (flush contexts, the hash-database dump) may hold data.
constexpr std::uint64_t kHardRestoreScanMargin = 4096;

// A hard restore's step for one data page: every data block and LU-map
// chunk it holds is where its VLBA lives (until a newer page says otherwise).
void WriteThroughPageEntries(Tarnix::CTarnixMapContainerVirtual* map, std::uint32_t k, std::uint32_t page,
                             const TN_LOG_BLOCK_TABLE& blocks, std::uint64_t buckets, CTarnixBuffer* scratch) {
    for (std::uint32_t i = 0; i < blocks.Count; ++i) {
        const PAGE_BLOCK_DESCRIPTOR d = blocks.At(i);
        const std::uint64_t address =
            Tarnix::TnPageAddressToU64(PAGE_ADDRESS{page, static_cast<std::uint16_t>(blocks.FirstSlot + i), 0});
        if (d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock && d.Vlba != 0) {
            const std::uint32_t bucket = buckets != 0
                                             ? static_cast<std::uint32_t>(TnLoadLe32(d.Hash) % buckets)
                                             : Tarnix::TN_VMAP_NO_BUCKET;
            map->WriteThrough(d.Vlba, bucket, address, scratch);  // a failure leaves that entry alone
        } else if (d.Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk) {
            if (!d.IsVirtualMapChunk() && d.ChunkVlba != 0) {
                map->WriteThrough(d.ChunkVlba, Tarnix::TN_VMAP_NO_BUCKET, address, scratch);
            }
            i += k - 1;  // the chunk's other slots
        }
    }
}

// The replay reads the newest copies of the chunks a few pages at a time,
// bounded so the copies held stay small beside the maps.
constexpr std::size_t kReplayReadPages = 16;
constexpr std::uint64_t kReplayReadBytes = 32ull << 20;

}  // namespace

// The map chunks a replay walk found, page by page in log order.
struct TN_CORE_REPLAY_BATCH {
    struct Wanted {
        PAGE_BLOCK_DESCRIPTOR Descriptor;
        std::uint32_t Slot = 0;
        bool Newest = true;  // no later page of the walk holds the chunk
    };
    struct Page {
        std::uint32_t Index = 0;
        std::vector<Wanted> Chunks;  // in slot order
    };
    std::vector<Page> Pages;
};

namespace {

// Each chunk copy is a whole image of its chunk: only the newest one the
// walk found decides what the map holds.
void MarkNewestCopies(TN_CORE_REPLAY_BATCH* batch) {
    std::unordered_set<std::uint64_t> seen;
    for (auto page = batch->Pages.rbegin(); page != batch->Pages.rend(); ++page) {
        for (auto chunk = page->Chunks.rbegin(); chunk != page->Chunks.rend(); ++chunk) {
            const PAGE_BLOCK_DESCRIPTOR& d = chunk->Descriptor;
            const std::uint64_t key = (d.IsVirtualMapChunk() ? std::uint64_t{1} << 63 : 0) |
                                      (std::uint64_t{d.Lun} << 32) | d.ChunkNumber;
            chunk->Newest = seen.insert(key).second;
        }
    }
}

// One read of adjacent newest chunk copies of a page.
struct ChunkRun {
    std::uint32_t Page = 0;
    const TN_CORE_REPLAY_BATCH::Wanted* First = nullptr;
    std::uint32_t Count = 0;
    std::uint32_t Bytes = 0;
    std::unique_ptr<CTarnixPageRead> Read;
    DWORD Started = ERROR_SUCCESS;
};

// Where an LU-map dump page keeps its LUN, by header version.
std::uint32_t LUMapPageLunOffset(std::uint32_t version) noexcept {
    return version == 0 ? 181 : (version == 1 ? 69 : 193);
}

}  // namespace

DWORD CTarnixCore::ReadMapDump(std::uint32_t firstPage, CTarnixBuffer* dump, TN_CORE_MAP_LOCATION* location,
                               std::uint32_t* version) {
    TN_CORE_MAP_DUMP_READ read;
    const DWORD error =
        TnGetMapDumpBuffer(m_pSpace.get(), firstPage, m_Geometry.BlockSize, m_Geometry.PageSize, dump, &read);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::copy(std::begin(read.Pages), std::end(read.Pages), location->Pages.begin());
    *version = read.Version;
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::LoadMapState(Tarnix::CTarnixMapContainerBase* map, std::uint32_t lun, std::uint32_t stateId,
                                std::uint64_t timestamp, std::uint32_t stage, std::uint32_t stages,
                                std::uint64_t* loadedTimestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::LoadMapState", "%u, %u, %llu", lun, stateId,
                           static_cast<ull>(timestamp));
    *loadedTimestamp = 0;
    Tarnix::CTarnixMapChunkStorage* storage = map->Storage();
    std::uint64_t savedTimestamp = 0;
    std::uint64_t savedDevice = 0;
    DWORD error = storage->CheckState(lun, stateId, &savedTimestamp, &savedDevice);
    if (error == ERROR_SUCCESS && savedTimestamp == timestamp && savedDevice == m_DeviceId) {
        TN_INFO("Storage TS [%llu] is correct\r\n", static_cast<ull>(savedTimestamp));
        error = storage->LoadState(lun, stateId, timestamp, m_DeviceId, nullptr, nullptr);
        if (error == ERROR_SUCCESS) {
            map->UpdateRestoredChunks();
            *loadedTimestamp = timestamp;
            TN_RETURN(ERROR_SUCCESS);
        }
        TN_ERROR("Full dump restore from file failed. Status [%u]\r\n", error);
    } else if (error == ERROR_SUCCESS) {
        TN_WARNING("Storage state TS [%llu] != map TS [%llu]\r\n", static_cast<ull>(savedTimestamp),
                   static_cast<ull>(timestamp));
    } else {
        TN_WARNING("Storage state check failed [%u]\r\n", error);
        if (map == &m_VirtualMap && LoadOldFullVirtualMap(timestamp) == ERROR_SUCCESS) {
            // The chunks the old file lacks come from the log.
            error = map->RestoreChunkStorageSimple(stage, stages);
            *loadedTimestamp = error == ERROR_SUCCESS ? timestamp : 0;
            TN_RETURN(error);
        }
    }
    // A state file that does not match is never used again; every chunk the
    // dump names is read from the log now, so a later save holds them all.
    // A read-only open changes no file: the next open that writes removes it.
    if (!m_ReadOnlyDevice) {
        storage->RemoveSavedState(lun, stateId);
    }
    TN_RETURN(map->RestoreChunkStorageSimple(stage, stages));
}

DWORD CTarnixCore::RestoreReadOnlyMaps(std::uint32_t luStart, std::uint32_t vmapStart, std::uint32_t end, bool hard) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::RestoreReadOnlyMaps", "%u, %u, %u, %d", luStart, vmapStart,
                           end, hard ? 1 : 0);
    TN_WARNING("Opening last VMap at PI [%u]. Size [%llu]\r\n", m_Log.State.LastVMapDumpPage,
               static_cast<ull>(m_Log.State.VMapEntries));
    DWORD error;
    if (hard) {
        m_Log.State.LastVMapDumpPage = 0;
        m_Log.State.LastVMapDumpTimestamp = 0;
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            error = RestoreVirtualMapHard();
        }
    } else {
        error = OpenVirtualMap();
        if (error == ERROR_SUCCESS) {
            TN_WARNING("Start restoring Virtual map\r\n");
            error = ParseNewReadOnlyMapChunks(vmapStart, end, true);
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_WARNING("Virtual map restored. Opening LUs\r\n");
    error = OpenLUs();
    if (error == ERROR_SUCCESS) {
        TN_WARNING("Start restoring LU maps\r\n");
        error = ParseNewReadOnlyMapChunks(luStart, end, false);
    }
    if (error == ERROR_SUCCESS) {
        TN_WARNING("Maps restore finished\r\n");
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::ParseNewReadOnlyMapChunks(std::uint32_t page, std::uint32_t end, bool virtualMap) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks", "%u, %u, %d", page, end,
                           virtualMap ? 1 : 0);
    // Each page's head is read with room for its block table: a data page
    // then needs one more read, for its map chunks. Those reads of several
    // pages run together; their chunks are applied in log order.
    TN_CORE_REPLAY_BATCH batch;
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Geometry, PageScanEnd());
    const DWORD error = reader.Walk(
        kReplayWalk, page, end, TnLargestBlockTableBytes(m_Geometry),
        [&](const TN_LOG_PAGE& at) {
            return ReplayPage(at.Index, at.Bytes, at.Header, at.Version, virtualMap, &reader, &batch);
        },
        &m_LogPageLost);
    // What the pages before a failure recorded comes first, as when each
    // page was replayed on its own.
    const DWORD applied = ReplayBatch(&batch);
    TN_RETURN(applied != ERROR_SUCCESS ? applied : error);
}

std::uint64_t CTarnixCore::OldestLUDumpTimestamp() const {
    std::uint64_t oldest = 0;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && !lu.SnapshotLU && lu.LastMapLocation.Pages[0] != 0 &&
            (oldest == 0 || lu.LastMapTimestamp < oldest)) {
            oldest = lu.LastMapTimestamp;
        }
    }
    return oldest;
}

DWORD CTarnixCore::HoldLogChain(std::uint32_t end) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::HoldLogChain", "%u", end);
    const TN_CORE_LOG_STATE& s = m_Log.State;
    m_ListStaging.SetPublishedLUDumpFloor(OldestLUDumpTimestamp());
    // Every page a recovery may start from, with its time stamp; the walk
    // starts at the oldest.
    struct Start {
        std::uint32_t Page;
        std::uint64_t Timestamp;
    };
    std::vector<Start> starts{{m_OpenSuperblock.LastPageWritten, m_OpenSuperblock.Timestamp},
                              {s.LastVMapDumpPage, s.LastVMapDumpTimestamp},
                              {s.LastDataPage, s.LastDataPageTimestamp}};
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse && !lu.SnapshotLU) {
            starts.push_back({lu.LastMapLocation.Pages[0], lu.LastMapTimestamp});
        }
    }
    std::uint32_t first = 0;
    std::uint64_t oldest = 0;
    for (const Start& start : starts) {
        if (start.Page >= 2 && (first == 0 || start.Timestamp < oldest)) {
            first = start.Page;
            oldest = start.Timestamp;
        }
    }
    if (first == 0) {
        TN_RETURN(ERROR_SUCCESS);  // nothing written yet
    }
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Geometry, PageScanEnd());
    const DWORD error = reader.Walk(kReplayWalk, first, end, m_Geometry.BlockSize, [this](const TN_LOG_PAGE& page) {
        const DWORD error = IncrementPageReferences(page.Index, 1);
        if (error == ERROR_SUCCESS) {
            m_ChainHolds.Hold(page.Index, page.Header.Timestamp);
        }
        return error;
    });
    if (error != ERROR_INVALID_DATA) {
        TN_RETURN(error);
    }
    // A chain broken before this open (a device written before stub pages
    // were held): the maps opened whole from their dumps, so nothing is
    // lost yet, but a recovery could not walk from the old dumps. The open
    // dumps every map anew (as after a recovery), which moves every start
    // past the break.
    TN_ERROR("The log chain from page [%u] is broken: every map will be dumped again\r\n", first);
    m_LogChainBroken = true;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::ReplayPage(std::uint32_t page, const std::uint8_t* bytes, const TN_CORE_PAGE_HEADER& header,
                              std::uint32_t version, bool virtualMap, CTarnixLogReader* reader,
                              TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks");
    if (virtualMap && header.Timestamp < m_Log.State.LastVMapDumpTimestamp) {
        return ERROR_SUCCESS;  // the dump already holds what this page says
    }
    if (header.Type == TN_PAGE_TYPE_DATA && header.Cookie == TN_PAGE_COOKIE_DATA) {
        return QueueDataPage(page, bytes, version, virtualMap, reader, batch);
    }
    if (header.Type != TN_PAGE_TYPE_LU_MAP || virtualMap) {
        return ERROR_SUCCESS;
    }
    const std::uint32_t lun = TnLoadLe16(bytes + LUMapPageLunOffset(version));
    if (lun >= m_LUs.size()) {
        TN_ERROR("LU map page at PI [%u] has invalid LUN [%u]\r\n", page, lun);
        return ERROR_SUCCESS;
    }
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    if (lu.InUse && header.Timestamp > lu.LastMapTimestamp) {
        // A dump newer than the LU list names: it becomes the LU's last dump.
        CTarnixBuffer dump;
        std::uint32_t dumpVersion = 0;
        TN_CORE_MAP_LOCATION location;
        if (ReadMapDump(page, &dump, &location, &dumpVersion) == ERROR_SUCCESS && location.Pages[0] == page) {
            lu.LastMapLocation = location;
            lu.LastMapTimestamp = header.Timestamp;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::QueueDataPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t version,
                                 bool virtualMap, CTarnixLogReader* reader, TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME(kReplayWalk);
    // Only the descriptors and the span of the wanted map chunks are read,
    // not the data blocks.
    TN_LOG_BLOCK_TABLE blocks;
    TN_DATA_PAGE_TABLE table;
    if (!TnDataPageTable(version, &table)) {
        return ERROR_SUCCESS;  // a header version that keeps no table known here
    }
    const DWORD error =
        reader->ReadBlockTable(kReplayWalk, page, bytes, TnLargestBlockTableBytes(m_Geometry), table, &blocks);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_CORE_REPLAY_BATCH::Page queued;
    queued.Index = page;
    const std::uint32_t k = m_Geometry.BlocksPerMapChunk;
    for (std::uint32_t i = 0; i < blocks.Count; ++i) {
        const PAGE_BLOCK_DESCRIPTOR d = blocks.At(i);
        if (d.Kind != PAGE_BLOCK_DESCRIPTOR::kMapChunk) {
            continue;
        }
        const std::uint32_t slot = blocks.FirstSlot + i;
        i += k - 1;  // the chunk's other slots
        if (std::uint64_t{slot} + k > m_Geometry.BlocksPerPage) {
            TN_ERROR("Chunk at [%u:%u] does not fit the page\r\n", page, slot);
            continue;
        }
        if ((virtualMap ? d.IsVirtualMapChunk() : !d.IsVirtualMapChunk()) && ReplaysChunk(page, d)) {
            TN_CORE_REPLAY_BATCH::Wanted wanted;
            wanted.Descriptor = d;
            wanted.Slot = slot;
            queued.Chunks.push_back(wanted);
        }
    }
    if (!queued.Chunks.empty()) {
        batch->Pages.push_back(std::move(queued));
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::ReplayBatch(TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks");
    MarkNewestCopies(batch);
    const std::uint32_t k = m_Geometry.BlocksPerMapChunk;
    const std::uint32_t blockSize = m_Geometry.BlockSize;
    DWORD error = ERROR_SUCCESS;
    CTarnixBuffer reread;
    for (std::size_t first = 0; error == ERROR_SUCCESS && first < batch->Pages.size();) {
        // The reads of a few pages' newest copies go out together, one per
        // run of adjacent copies; they are applied in log order.
        std::vector<ChunkRun> runs;
        std::uint64_t bytes = 0;
        std::size_t end = first;
        for (; end < batch->Pages.size() && end - first < kReplayReadPages && bytes < kReplayReadBytes; ++end) {
            const TN_CORE_REPLAY_BATCH::Page& page = batch->Pages[end];
            for (const TN_CORE_REPLAY_BATCH::Wanted& chunk : page.Chunks) {
                if (!chunk.Newest) {
                    continue;
                }
                ChunkRun* last = runs.empty() ? nullptr : &runs.back();
                if (last != nullptr && last->Page == page.Index &&
                    last->First->Slot + last->Bytes / blockSize == chunk.Slot) {
                    ++last->Count;
                    last->Bytes += k * blockSize;
                } else {
                    ChunkRun run;
                    run.Page = page.Index;
                    run.First = &chunk;
                    run.Count = 1;
                    run.Bytes = k * blockSize;
                    runs.push_back(std::move(run));
                }
                bytes += k * blockSize;
            }
        }
        for (ChunkRun& run : runs) {
            run.Read = std::make_unique<CTarnixPageRead>();
            run.Started = run.Read->Start(m_pSpace.get(), run.Page, run.First->Slot * blockSize, run.Bytes);
        }
        for (std::size_t r = 0; error == ERROR_SUCCESS && r < runs.size(); ++r) {
            const ChunkRun& run = runs[r];
            const std::uint8_t* data = nullptr;
            if (run.Started == ERROR_SUCCESS && run.Read->Wait() == ERROR_SUCCESS) {
                data = run.Read->Bytes();
            } else {
                // A read the space refused or failed asynchronously is read as
                // without read-ahead, so its outcome is that read's.
                reread.Free();
                error = reread.Allocate(run.Bytes, false);
                if (error == ERROR_SUCCESS) {
                    error = m_pSpace->ReadPage(run.Page, reread.Data(), run.Bytes, run.First->Slot * blockSize,
                                               run.Bytes, 0);
                }
                data = reread.Bytes();
            }
            for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < run.Count; ++i) {
                const TN_CORE_REPLAY_BATCH::Wanted& chunk = run.First[i];
                error = ReplayChunk(run.Page, chunk.Descriptor, chunk.Slot,
                                    data + std::uint64_t{chunk.Slot - run.First->Slot} * blockSize);
            }
        }
        first = end;
    }
    batch->Pages.clear();
    return error;
}

bool CTarnixCore::ReplaysChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& d) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks");
    if (d.IsVirtualMapChunk()) {
        if (d.Timestamp != 0 && d.Timestamp < m_Log.State.LastVMapDumpTimestamp) {
            TN_ERROR("Logical error. Found chunk with earlier timestamp ([%llu] < [%llu]) at page [%u]\r\n",
                     static_cast<ull>(d.Timestamp), static_cast<ull>(m_Log.State.LastVMapDumpTimestamp), page);
            return false;
        }
        return true;
    }
    if (d.Lun >= m_LUs.size() || !m_LUs[d.Lun].InUse || !m_LUs[d.Lun].Map) {
        TN_INFO("Container for chunk was not found\r\n");
        return false;
    }
    const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[d.Lun];
    // A snapshot's dump holds its whole map, and the LU's dump its map as it
    // was when the dump was written: a chunk written before that dump is in
    // it or was dropped since (a revert, a merge) and must not come back.
    return GetChunkContainer(d.Lun, d.Timestamp) == lu.Map.get() &&
           (d.Timestamp == 0 || d.Timestamp > lu.LoadedMapTimestamp);
}

DWORD CTarnixCore::ReplayChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& d, std::uint32_t slot,
                               const std::uint8_t* data) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks");
    if (d.IsVirtualMapChunk()) {
        const PAGE_ADDRESS location{page, static_cast<std::uint16_t>(slot), 0};
        PAGE_ADDRESS old{};
        return m_VirtualMap.PatchChunk(d.ChunkNumber, &location, data, &old);
    }
    return m_LUs[d.Lun].Map->PatchChunk(d.ChunkNumber, d.ChunkVlba, data);
}

Tarnix::CTarnixSnapshotDiffContainer* CTarnixCore::GetChunkContainer(std::uint16_t lun, std::uint64_t timestamp) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::GetChunkContainer");
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    if (timestamp != 0) {
        for (const auto& snapshot : lu.Snapshots) {
            if (snapshot->Timestamp >= timestamp && snapshot->ReadOnlyMap) {
                TN_INFO("Chunk belongs to snapshot with UID[%u] TS[%llu] at PI[%u] \r\n", snapshot->Uid,
                        static_cast<ull>(snapshot->Timestamp), snapshot->PageIndex);
                return snapshot->ReadOnlyMap.get();
            }
        }
    }
    TN_INFO("Chunk belongs to the latest storage\r\n");
    return lu.Map.get();
}

std::uint32_t CTarnixCore::PageScanEnd() const {
    std::uint64_t end = m_Host.SpacePageLimit;
    if (end == 0) {
        const TN_CORE_LOG_STATE& s = m_Log.State;
        end = std::max({std::uint64_t{m_NextPageIndex}, std::uint64_t{m_LastPageWritten},
                        std::uint64_t{s.LastDataPage}}) +
              kHardRestoreScanMargin;
        // Once the volume filled, the log took freed pages again: older
        // pages may lie far past its end, up to the last segment file.
        std::uint64_t files = 0;
        auto* space = dynamic_cast<CTarnixSpaceSegmented*>(m_pSpace.get());
        if (space != nullptr && space->EndOfSegmentFiles(&files)) {
            end = std::max(end, files);
        }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, TnPageIndexCurrent));
}

DWORD CTarnixCore::CollectDataPagesByAge(std::vector<std::pair<std::uint64_t, std::uint32_t>>* pages) {
    // Pages are reused, so the index order is not the log's: every data
    // page the space may hold is found and ordered by its time stamp. Pages
    // newer than the log's end are not part of it.
    const std::uint32_t end = PageScanEnd();
    CTarnixBuffer block;
    DWORD error = block.Allocate(m_Geometry.BlockSize, false);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    for (std::uint64_t page = 2; page < end; ++page) {
        const auto index = static_cast<std::uint32_t>(page);
        if (m_pSpace->ReadPage(index, block.Data(), m_Geometry.BlockSize, 0, m_Geometry.BlockSize, 0) !=
            ERROR_SUCCESS) {
            continue;  // no such page (its segment file is gone)
        }
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(block.Bytes());
        if (header.Cookie == TN_PAGE_COOKIE_DATA && header.Type == TN_PAGE_TYPE_DATA &&
            header.Timestamp < m_Log.NextTimestamp && CheckPageConsistency(block.Bytes(), nullptr) == ERROR_SUCCESS) {
            pages->emplace_back(header.Timestamp, index);
        }
    }
    std::sort(pages->begin(), pages->end());
    return ERROR_SUCCESS;
}

DWORD CTarnixCore::RestoreVirtualMapHard() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard");
    TN_HASHDB_GEOMETRY buckets;
    if (m_DedupEnabled && TnHashDBGeometry(m_LUs[0].SizeInBlocks, &buckets) != ERROR_SUCCESS) {
        buckets.NumberOfBuckets = 0;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pages;
    DWORD error = CollectDataPagesByAge(&pages);
    CTarnixBuffer first;
    CTarnixBuffer scratch;
    if (error == ERROR_SUCCESS) {
        error = first.Allocate(m_Geometry.BlockSize, false);
    }
    if (error == ERROR_SUCCESS) {
        error = scratch.Allocate(m_Geometry.MapChunkSize, false);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    CTarnixSpaceLogSource source(m_pSpace.get(), m_DeviceId, m_Geometry.BlockSize);
    CTarnixLogReader reader(&source, m_Geometry);
    // Later pages override earlier ones: each entry ends at its newest copy.
    for (std::size_t n = 0; n < pages.size(); ++n) {
        const std::uint32_t page = pages[n].second;
        std::uint32_t version = 0;
        TN_LOG_BLOCK_TABLE blocks;
        TN_DATA_PAGE_TABLE table;
        error = m_pSpace->ReadPage(page, first.Data(), m_Geometry.BlockSize, 0, m_Geometry.BlockSize, 0);
        if (error == ERROR_SUCCESS) {
            error = CheckPageConsistency(first.Bytes(), &version);
        }
        if (error == ERROR_SUCCESS && TnDataPageTable(version, &table)) {
            error = reader.ReadBlockTable(kReplayWalk, page, first.Bytes(), m_Geometry.BlockSize, table, &blocks);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error reading page [%u]\r\n", page);
            continue;
        }
        WriteThroughPageEntries(&m_VirtualMap, m_Geometry.BlocksPerMapChunk, page, blocks, buckets.NumberOfBuckets,
                                &scratch);
        TN_NOTICE("Processed page [%u] of [%u]\r\n", static_cast<unsigned>(n + 1),
                  static_cast<unsigned>(pages.size()));
        ReportProgress(TN_CORE_PROGRESS_VMAP_HARD_RESTORE, n + 1, pages.size());
    }
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::QueueRebuiltVirtualMapChunks() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::QueueRebuiltVirtualMapChunks");
    const auto k = static_cast<std::int32_t>(m_Geometry.BlocksPerMapChunk);
    for (std::uint32_t chunk = 0; chunk < m_VirtualMap.NumberOfChunks(); ++chunk) {
        std::int32_t reserve = k;
        DWORD error;
        {
            CTarnixCriticalLock core(&m_CoreLock);
            error = TryReserveEx(&reserve, k);
            if (error == ERROR_SUCCESS) {
                m_InFlight.Enter();
            }
        }
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        bool queued = false;
        error = m_VirtualMap.QueueStorageOnlyChunk(chunk, &reserve, &queued);
        if (reserve > 0) {
            m_PagePacker.RemoveBlocksReserveEx(reserve);
        }
        m_InFlight.Leave();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
