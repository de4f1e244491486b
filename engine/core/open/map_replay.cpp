#include "engine/core/open/map_replay.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/core/log/log_page_reads.h"
#include "engine/core/log/map_dump_pages.h"
#include "engine/maps/map_chunk_storage.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;

// The replay's trace name, as it always was.
constexpr const char* kReplayWalk = "CTarnixCoreOld::CTarnixCore::ParseNewReadOnlyMapChunks";
constexpr const char* kHardRestore = "CTarnixCoreOld::CTarnixCore::RestoreVirtualMapHard";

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


DWORD TnReadMapDump(CTarnixSpace* space, const TN_CORE_GEOMETRY& geometry, std::uint32_t firstPage,
                    CTarnixBuffer* dump, TN_CORE_MAP_LOCATION* location, std::uint32_t* version) {
    TN_CORE_MAP_DUMP_READ read;
    const DWORD error = TnGetMapDumpBuffer(space, firstPage, geometry.BlockSize, geometry.PageSize, dump, &read);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::copy(std::begin(read.Pages), std::end(read.Pages), location->Pages.begin());
    *version = read.Version;
    return ERROR_SUCCESS;
}

CTarnixMapReplay::CTarnixMapReplay(const TN_MAP_REPLAY_SCOPE& scope) noexcept
    : m_Space(scope.Space),
      m_Geometry(scope.Geometry),
      m_VMapDumpTimestamp(scope.VMapDumpTimestamp),
      m_LUs(*scope.LUs),
      m_VirtualMap(*scope.VirtualMap),
      m_Source(scope.Space, scope.DeviceId, scope.Geometry.BlockSize),
      m_ScanEnd(scope.ScanEnd),
      m_Reader(&m_Source, scope.Geometry, scope.ScanEnd) {}

DWORD CTarnixMapReplay::Replay(std::uint32_t page, std::uint32_t end, bool virtualMap) {
    // Each page's head is read with room for its block table: a data page
    // then needs one more read, for its map chunks. Those reads of several
    // pages run together; their chunks are applied in log order.
    TN_CORE_REPLAY_BATCH batch;
    const DWORD error = m_Reader.Walk(
        kReplayWalk, page, end, TnLargestBlockTableBytes(m_Geometry),
        [&](const TN_LOG_PAGE& at) {
            return ReplayPage(at.Index, at.Bytes, at.Header, at.Version, virtualMap, &batch);
        },
        &m_LostRecords);
    // What the pages before a failure recorded comes first, as when each
    // page was replayed on its own.
    const DWORD applied = ReplayBatch(&batch);
    return applied != ERROR_SUCCESS ? applied : error;
}

DWORD CTarnixMapReplay::ReplayPage(std::uint32_t page, const std::uint8_t* bytes, const TN_CORE_PAGE_HEADER& header,
                                   std::uint32_t version, bool virtualMap, TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME(kReplayWalk);
    if (virtualMap && header.Timestamp < m_VMapDumpTimestamp) {
        return ERROR_SUCCESS;  // the dump already holds what this page says
    }
    if (header.Type == TN_PAGE_TYPE_DATA && header.Cookie == TN_PAGE_COOKIE_DATA) {
        return QueueDataPage(page, bytes, version, virtualMap, batch);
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
        if (TnReadMapDump(m_Space, m_Geometry, page, &dump, &location, &dumpVersion) == ERROR_SUCCESS &&
            location.Pages[0] == page) {
            lu.LastMapLocation = location;
            lu.LastMapTimestamp = header.Timestamp;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixMapReplay::QueueDataPage(std::uint32_t page, const std::uint8_t* bytes, std::uint32_t version,
                                      bool virtualMap, TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME(kReplayWalk);
    // Only the descriptors and the span of the wanted map chunks are read,
    // not the data blocks.
    TN_LOG_BLOCK_TABLE blocks;
    TN_DATA_PAGE_TABLE table;
    if (!TnDataPageTable(version, &table)) {
        return ERROR_SUCCESS;  // a header version that keeps no table known here
    }
    const DWORD error =
        m_Reader.ReadBlockTable(kReplayWalk, page, bytes, TnLargestBlockTableBytes(m_Geometry), table, &blocks);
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

DWORD CTarnixMapReplay::ReplayBatch(TN_CORE_REPLAY_BATCH* batch) {
    TN_TRACE_NAME(kReplayWalk);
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
            run.Started = run.Read->Start(m_Space, run.Page, run.First->Slot * blockSize, run.Bytes);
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
                    error = m_Space->ReadPage(run.Page, reread.Data(), run.Bytes, run.First->Slot * blockSize,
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

bool CTarnixMapReplay::ReplaysChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& d) {
    TN_TRACE_NAME(kReplayWalk);
    if (d.IsVirtualMapChunk()) {
        if (d.Timestamp != 0 && d.Timestamp < m_VMapDumpTimestamp) {
            TN_ERROR("Logical error. Found chunk with earlier timestamp ([%llu] < [%llu]) at page [%u]\r\n",
                     static_cast<ull>(d.Timestamp), static_cast<ull>(m_VMapDumpTimestamp), page);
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

DWORD CTarnixMapReplay::ReplayChunk(std::uint32_t page, const PAGE_BLOCK_DESCRIPTOR& d, std::uint32_t slot,
                               const std::uint8_t* data) {
    TN_TRACE_NAME(kReplayWalk);
    if (d.IsVirtualMapChunk()) {
        const PAGE_ADDRESS location{page, static_cast<std::uint16_t>(slot), 0};
        PAGE_ADDRESS old{};
        return m_VirtualMap.PatchChunk(d.ChunkNumber, &location, data, &old);
    }
    return m_LUs[d.Lun].Map->PatchChunk(d.ChunkNumber, d.ChunkVlba, data);
}

Tarnix::CTarnixSnapshotDiffContainer* CTarnixMapReplay::GetChunkContainer(std::uint16_t lun, std::uint64_t timestamp) {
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

DWORD CTarnixMapReplay::CollectDataPagesByAge(std::uint64_t nextTimestamp,
                                              std::vector<std::pair<std::uint64_t, std::uint32_t>>* pages) {
    // Pages are reused, so the index order is not the log's: every data
    // page the space may hold is found and ordered by its time stamp. Pages
    // newer than the log's end are not part of it.
    const std::uint32_t end = m_ScanEnd;
    CTarnixBuffer block;
    DWORD error = block.Allocate(m_Geometry.BlockSize, false);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    for (std::uint64_t page = 2; page < end; ++page) {
        const auto index = static_cast<std::uint32_t>(page);
        if (m_Space->ReadPage(index, block.Data(), m_Geometry.BlockSize, 0, m_Geometry.BlockSize, 0) !=
            ERROR_SUCCESS) {
            continue;  // no such page (its segment file is gone)
        }
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(block.Bytes());
        if (header.Cookie == TN_PAGE_COOKIE_DATA && header.Type == TN_PAGE_TYPE_DATA &&
            header.Timestamp < nextTimestamp && m_Source.CheckPageConsistency(block.Bytes(), nullptr) == ERROR_SUCCESS) {
            pages->emplace_back(header.Timestamp, index);
        }
    }
    std::sort(pages->begin(), pages->end());
    return ERROR_SUCCESS;
}

DWORD CTarnixMapReplay::RebuildVirtualMap(std::uint64_t buckets, std::uint64_t nextTimestamp,
                                          const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    TN_TRACE_NAME(kHardRestore);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pages;
    DWORD error = CollectDataPagesByAge(nextTimestamp, &pages);
    CTarnixBuffer first;
    CTarnixBuffer scratch;
    if (error == ERROR_SUCCESS) {
        error = first.Allocate(m_Geometry.BlockSize, false);
    }
    if (error == ERROR_SUCCESS) {
        error = scratch.Allocate(m_Geometry.MapChunkSize, false);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Later pages override earlier ones: each entry ends at its newest copy.
    for (std::size_t n = 0; n < pages.size(); ++n) {
        const std::uint32_t page = pages[n].second;
        std::uint32_t version = 0;
        TN_LOG_BLOCK_TABLE blocks;
        TN_DATA_PAGE_TABLE table;
        error = m_Space->ReadPage(page, first.Data(), m_Geometry.BlockSize, 0, m_Geometry.BlockSize, 0);
        if (error == ERROR_SUCCESS) {
            error = m_Source.CheckPageConsistency(first.Bytes(), &version);
        }
        if (error == ERROR_SUCCESS && TnDataPageTable(version, &table)) {
            error = m_Reader.ReadBlockTable(kReplayWalk, page, first.Bytes(), m_Geometry.BlockSize, table, &blocks);
        }
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error reading page [%u]\r\n", page);
            continue;
        }
        WriteThroughPageEntries(&m_VirtualMap, m_Geometry.BlocksPerMapChunk, page, blocks, buckets, &scratch);
        TN_NOTICE("Processed page [%u] of [%u]\r\n", static_cast<unsigned>(n + 1),
                  static_cast<unsigned>(pages.size()));
        progress(n + 1, pages.size());
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
