/*
 * Carries the engine's service-state session on top of its host engine (m_pHost), which supplies
 * the geometry, the log reader and the virtual map. Enter records the create parameters and the
 * newest timestamp and turns on the service state. The Require gates admit an operation according
 * to that state and to whether the host is working and read-only. ReadCheckedHeader reads a page's
 * first block and accepts only a log page. WalkServiceLog uses it to follow Next links from a
 * start page, passing over short runs of bad pages. The virtual-map check visits every entry of
 * each chunk with content and confirms, through a one-page cache, that the slot it names holds
 * that VLBA.
 */
#include "engine/core/service/service_session.h"

#include <algorithm>
#include <cstring>

#include "engine/core/format/page_header.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
// Traced under the names these steps always had.
constexpr const char* kInternalCheck = "CTarnixCoreOld::CTarnixCore::InternalCheck";
// ReadCheckedHeader traces under this name, so its warnings carry it no matter which caller asked
// for the page.
constexpr const char* kReadCheckedHeader = "CTarnixCoreOld::CTarnixCore::CheckPage";

}  // namespace

void CTarnixServiceSession::Enter(const TN_CORE_CREATE_PARAMETERS& record, std::uint64_t timestamp) noexcept {
    m_ServiceNewestTimestamp = timestamp;
    m_ServiceRecord = record;
    // The host's strings are not ours to keep.
    m_ServiceRecord.Directory = nullptr;
    m_ServiceRecord.Prefix = nullptr;
    m_ServiceRecord.MetadataDirectory = nullptr;
    // Set last, once the record is in place. From here RequireServiceState admits every service
    // operation.
    m_ServiceMode = true;
}

void CTarnixServiceSession::NoteTimestamp(std::uint64_t timestamp) noexcept {
    // The value only grows: if the newest is 100, noting 90 leaves it at 100, and noting 120
    // raises it.
    m_ServiceNewestTimestamp = std::max(m_ServiceNewestTimestamp, timestamp);
}

// Passes only in the service state. Otherwise it traces which service word was needed and returns
// ERROR_INVALID_STATE.
DWORD CTarnixServiceSession::RequireServiceState(const char* name, const char* word) const {
    if (m_ServiceMode) {
        return ERROR_SUCCESS;
    }
    TN_TRACE_NAME(name);
    TN_ERROR("Available only in service %s\r\n", word);
    return ERROR_INVALID_STATE;
}

DWORD CTarnixServiceSession::RequireOpenedDevice(const char* name) const {
    // Inspection that only reads the device is admitted in the service state or on any device the
    // host has working.
    if (m_ServiceMode || m_pHost->IsWorking()) {
        return ERROR_SUCCESS;
    }
    TN_TRACE_NAME(name);
    TN_ERROR("Available only on an opened device\r\n");
    return ERROR_INVALID_STATE;
}

DWORD CTarnixServiceSession::RequireNoLogWriter(const char* name) const {
    // Moving the log position under the flushing thread would make it write
    // pages that continue a different log.
    if (m_ServiceMode || (m_pHost->IsWorking() && m_pHost->IsReadOnlyDevice())) {
        return ERROR_SUCCESS;
    }
    TN_TRACE_NAME(name);
    TN_ERROR("Available only in service state or on a read-only device\r\n");
    return ERROR_INVALID_STATE;
}

// The gate comes first, so outside the service state nothing is read. The header version is read
// but dropped.
DWORD CTarnixServiceSession::ReadServicePageHeader(const char* name, std::uint32_t page, CTarnixBuffer* block) {
    std::uint32_t version = 0;
    const DWORD error = RequireServiceState(name);
    return error != ERROR_SUCCESS ? error : ReadCheckedHeader(page, block, &version);
}

DWORD CTarnixServiceSession::ReadCheckedHeader(std::uint32_t page, CTarnixBuffer* block, std::uint32_t* version) {
    TN_TRACE_NAME(kReadCheckedHeader);
    const std::uint32_t blockSize = m_pHost->ServiceGeometry().BlockSize;
    // The buffer is reallocated only when its size differs from the block size, so a caller that
    // reuses one buffer across pages allocates once. An allocation error is returned as it is, and
    // WalkServiceLog stops on it.
    DWORD error = block->Size() == blockSize ? ERROR_SUCCESS : block->Allocate(blockSize, true);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    CTarnixLogReader reader(m_pHost, m_pHost->ServiceGeometry());
    // Pages 0 and 1 are refused before any read. Both a failed read and a non-log page give
    // ERROR_INVALID_DATA.
    if (page < 2 || reader.ReadFirstBlock(page, block) != ERROR_SUCCESS) {
        TN_WARNING("Error reading Page %u\r\n", page);
        return ERROR_INVALID_DATA;
    }
    if (!reader.IsLogPage(block->Bytes(), version)) {
        TN_WARNING("Page %u is inconsistent\r\n", page);
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

void CTarnixServiceSession::SetLogPosition(std::uint32_t page, const std::uint8_t* header) {
    // The host moves its log position first; then the timestamp in that page's header joins the
    // newest one seen.
    m_pHost->MoveLogPosition(page, header);
    NoteTimestamp(TN_CORE_PAGE_HEADER::Decode(header).Timestamp);
}

DWORD CTarnixServiceSession::WalkServiceLog(const char* name, std::uint32_t start, std::uint32_t stop,
                                            std::uint32_t tolerance,
                                            const std::function<void(std::uint32_t, const std::uint8_t*)>& visit,
                                            ServiceWalk* walk) {
    TN_TRACE_NAME(name);
    *walk = ServiceWalk{};
    CTarnixBuffer block;
    std::uint32_t page = start;
    std::uint32_t badRun = 0;
    std::uint32_t firstBad = 0;
    std::uint64_t lastTimestamp = 0;
    for (;;) {
        std::uint32_t version = 0;
        const DWORD error = ReadCheckedHeader(page, &block, &version);
        if (error == ERROR_NOT_ENOUGH_MEMORY) {
            return error;
        }
        bool good = error == ERROR_SUCCESS;
        if (good) {
            const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(block.Bytes());
            const bool first = walk->LastGood == 0;
            const bool consistentField = version >= 2 && version <= TN_PAGE_HEADER_MAX_VERSION;
            // The Prev link is checked only between two good pages read in a row; after a bad run
            // the good page's Prev names a page inside the run. Timestamps must still rise
            // strictly across any run.
            if (!first && badRun == 0 && header.Prev != walk->LastGood) {
                TN_ERROR("Next Page index [%u][%u] at page [%u] is inconsistent.\r\n", header.Next, header.Prev, page);
                good = false;
            } else if (!first && header.Timestamp <= lastTimestamp) {
                TN_ERROR("Timestamp at page [%u] is inconsistent. [%llu] < [%llu]\r\n", page,
                         static_cast<ull>(header.Timestamp), static_cast<ull>(lastTimestamp + 1));
                good = false;
            } else if (consistentField && TnLoadLe32(block.Bytes() + TnPageHeader::kLastConsistentPage) != 0) {
                TN_ERROR("pHeader->LastConsistentPageIndex != 0 at page [%u]\r\n", page);
                good = false;
            }
            if (good) {
                // A run of bad pages followed by a good page is traced and counted in BadPages. A
                // run that ends the walk is not counted.
                if (badRun != 0) {
                    TN_ERROR("Pages [%u]..[%u] are inconsistent\r\n", firstBad, page);
                    walk->BadPages += badRun;
                    badRun = 0;
                }
                lastTimestamp = header.Timestamp;
                walk->LastGood = page;
                visit(page, block.Bytes());
                if (page == stop) {
                    walk->ReachedStop = true;
                    return ERROR_SUCCESS;
                }
                // Good pages are followed by their Next link; during a bad run the walk instead
                // tries the page right after by index.
                page = header.Next;
                continue;
            }
        }
        if (badRun == 0) {
            firstBad = page;
        }
        // The run ends the walk once it is longer than the tolerance. For example, with tolerance
        // 1, one bad page leads to a try at the next index, and a second bad page in a row stops
        // the walk. The walk also stops at TnPageIndexCurrent. The result is ERROR_SUCCESS either
        // way: the caller learns the outcome from LastGood and ReachedStop.
        if (++badRun > tolerance || page == TnPageIndexCurrent) {
            if (walk->LastGood != 0) {
                TN_ERROR("Pages [%u]..[%u] are inconsistent\r\n", firstBad, page);
            }
            return ERROR_SUCCESS;
        }
        ++page;
    }
}

DWORD CTarnixServiceSession::ReadEntryPageTable(std::uint32_t page, EntryPageCache* cache) {
    TN_TRACE_NAME(kInternalCheck);
    CTarnixBuffer block;
    std::uint32_t version = 0;
    DWORD error = ReadCheckedHeader(page, &block, &version);
    TN_DATA_PAGE_TABLE table;
    if (error == ERROR_SUCCESS &&
        (TN_CORE_PAGE_HEADER::Decode(block.Bytes()).Type != TN_PAGE_TYPE_DATA || !TnDataPageTable(version, &table))) {
        TN_ERROR("Page [%u] is not a data page\r\n", page);
        error = ERROR_INVALID_DATA;
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    CTarnixLogReader reader(m_pHost, m_pHost->ServiceGeometry());
    return reader.ReadBlockTable(kInternalCheck, page, block.Bytes(), static_cast<std::uint32_t>(block.Size()), table,
                                 &cache->Table);
}

DWORD CTarnixServiceSession::CheckEntryPage(std::uint64_t vlba, const PAGE_ADDRESS& address, EntryPageCache* cache,
                                            PAGE_BLOCK_DESCRIPTOR* found) {
    TN_TRACE_NAME(kInternalCheck);
    // Only a change of page rereads the table, and the read's status is cached with it. Many VLBAs
    // naming one bad page each get reported, while the page is read once.
    if (cache->Page != address.PageIndex) {
        cache->Table.Area.Free();
        cache->Page = address.PageIndex;
        cache->Status = ReadEntryPageTable(address.PageIndex, cache);
    }
    if (cache->Status != ERROR_SUCCESS) {
        TN_ERROR("VLBA [%llu] names [%u:%u], whose page does not read as a data page (%u)\r\n", static_cast<ull>(vlba),
                 address.PageIndex, static_cast<unsigned>(address.Slot), cache->Status);
        return ERROR_INVALID_DATA;
    }
    const std::uint32_t slot = address.Slot;
    const TN_LOG_BLOCK_TABLE& table = cache->Table;
    // The lower bound is tested first, so the unsigned subtraction cannot wrap. For example,
    // FirstSlot 3 and Count 5 accept slots 3 to 7.
    if (slot < table.FirstSlot || slot - table.FirstSlot >= table.Count) {
        TN_ERROR("VLBA [%llu] names [%u:%u], a slot the page does not use\r\n", static_cast<ull>(vlba),
                 address.PageIndex, slot);
        return ERROR_INVALID_DATA;
    }
    const PAGE_BLOCK_DESCRIPTOR d = table.At(slot - table.FirstSlot);
    // A slot matches a VLBA if it is a data block for that VLBA, or a map chunk that is not a
    // virtual-map chunk and whose ChunkVlba is that VLBA.
    const bool holds = (d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock && d.Vlba == vlba) ||
                       (d.Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk && !d.IsVirtualMapChunk() && d.ChunkVlba == vlba);
    if (!holds) {
        TN_ERROR("VLBA [%llu] names [%u:%u], which holds something else\r\n", static_cast<ull>(vlba),
                 address.PageIndex, slot);
        return ERROR_INVALID_DATA;
    }
    if (found != nullptr) {
        *found = d;
    }
    return ERROR_SUCCESS;
}

namespace {

// A chunk never written maps nothing: the walks pass it over.
bool ChunkWithoutContent(Tarnix::CTarnixMapContainerVirtual& map, std::uint64_t chunk) {
    // An index past the map's chunks counts as having content, so entries there are still read
    // rather than skipped.
    if (chunk >= map.NumberOfChunks()) {
        return false;
    }
    const Tarnix::MAP_CHUNK_DESCRIPTOR& descriptor = map.Descriptor(static_cast<std::uint32_t>(chunk));
    return !descriptor.OnDisk && !descriptor.Dirty;
}

}  // namespace

CTarnixServiceSession::VisitedChunks CTarnixServiceSession::VirtualMapChunksVisited() {
    Tarnix::CTarnixMapContainerVirtual& map = *m_pHost->ServiceVirtualMap();
    const std::uint64_t entries = m_pHost->VirtualMapEntries();
    VisitedChunks visited;
    visited.EntriesPerChunk = m_pHost->ServiceGeometry().MapChunkSize / Tarnix::TN_VMAP_ENTRY_SIZE;
    // Counts the chunks that cover the entries, rounding up, and leaves out chunks never written.
    // For example, 1000 entries at 256 per chunk gives chunks 0 to 3.
    for (std::uint64_t chunk = 0; chunk * visited.EntriesPerChunk < entries; ++chunk) {
        visited.Chunks += ChunkWithoutContent(map, chunk) ? 0 : 1;
    }
    return visited;
}

void CTarnixServiceSession::VisitVirtualMapEntries(
    const std::function<void(std::uint64_t, DWORD, const PAGE_ADDRESS&)>& visit) {
    Tarnix::CTarnixMapContainerVirtual& map = *m_pHost->ServiceVirtualMap();
    const std::uint64_t entries = m_pHost->VirtualMapEntries();
    const std::uint64_t perChunk = m_pHost->ServiceGeometry().MapChunkSize / Tarnix::TN_VMAP_ENTRY_SIZE;
    for (std::uint64_t vlba = 0; vlba < entries; ++vlba) {
        // A chunk without content is skipped from its first entry: with 256 per chunk, vlba 256
        // becomes 511, and the loop's increment moves it to 512.
        if (vlba % perChunk == 0 && ChunkWithoutContent(map, vlba / perChunk)) {
            vlba += perChunk - 1;
            continue;
        }
        std::uint32_t bucket = 0;
        PAGE_ADDRESS address{};
        const DWORD error = map.Read(vlba, &bucket, &address);
        // A read error is handed to the visitor along with the VLBA instead of ending the walk.
        visit(vlba, error, address);
    }
}

bool CTarnixServiceSession::CheckVirtualMapEntries() {
    TN_TRACE_NAME(kInternalCheck);
    // One cache serves the whole walk, so neighbouring entries that name the same data page read
    // its table once.
    EntryPageCache cache;
    std::uint64_t faults = 0;
    VisitVirtualMapEntries([&](std::uint64_t vlba, DWORD error, const PAGE_ADDRESS& address) {
        if (error != ERROR_SUCCESS) {
            TN_ERROR("VLBA [%llu] does not read (%u)\r\n", static_cast<ull>(vlba), error);
            ++faults;
            return;
        }
        // Entries naming page 0 or TnPageIndexCurrent have no page to check against, and they are
        // passed over.
        if (address.PageIndex == 0 || address.PageIndex == TnPageIndexCurrent) {
            return;
        }
        if (CheckEntryPage(vlba, address, &cache) != ERROR_SUCCESS) {
            ++faults;
        }
    });
    if (faults != 0) {
        TN_ERROR("[%llu] virtual map entries do not match the pages they name\r\n", static_cast<ull>(faults));
    }
    // True only when every visited entry read and matched its page.
    return faults == 0;
}

}  // namespace CTarnixCoreOld
