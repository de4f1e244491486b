// Metadata in the log: map dumps (virtual map, LU maps), the LU list staged
// into data pages, and the dumps written at close (page map, hash database).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/format/dump_weights.h"
#include "engine/core/format/list_blocks.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixCore::PrepareWholeMapFlush(bool force) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PrepareWholeMapFlush", "%d", force ? 1 : 0);
    CTarnixCriticalLock core(&m_CoreLock);
    bool luDumped = false;
    DWORD error;
    {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        error = PrepareDataFlush();
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        const std::uint64_t next = m_LogWriter.Position().NextTimestamp();
        const std::uint64_t period = WholeMapFlushPeriod();
        const auto due = [&](std::uint64_t dumped) { return force || dumped + period < next; };
        // An unchanged map's dump a period old is renewed too: a recovery
        // walks the log from the oldest dump, and every page from there on
        // stays held (CTarnixChainHolds). A full space that takes no change
        // would keep every close's pages until none were left for the next.
        const auto pinsLog = [&](std::uint64_t dumped) { return dumped + period < next; };
        TN_CORE_FLUSH_CONTEXT* last = nullptr;
        bool vmapDumped = false;
        if ((m_VMapDirty || pinsLog(m_Log.State.LastVMapDumpTimestamp)) && due(m_Log.State.LastVMapDumpTimestamp)) {
            error = PrepareVirtualMapFlush(&last);
            vmapDumped = error == ERROR_SUCCESS;
        }
        // The LU maps' dumps land a page or two after the virtual map's, so
        // by the period alone they would come due only every other flush and
        // the pages of two periods would stay held: in a capped space (or on
        // a tight volume) they are renewed with the virtual map's.
        const bool withVMap = vmapDumped && KeepsLogHoldsShort();
        for (std::uint32_t lun = 0; error == ERROR_SUCCESS && lun < m_LUs.size(); ++lun) {
            TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
            if (!lu.InUse || !lu.Map || lu.SnapshotLU || !(withVMap || due(lu.LastMapTimestamp))) {
                continue;
            }
            if (!lu.MapChanged && force && !pinsLog(lu.LastMapTimestamp)) {
                continue;
            }
            if (last != nullptr) {
                m_LogWriter.Release(last);
                last = nullptr;
            }
            std::uint32_t pages[8] = {};
            error = PrepareMapFlush(static_cast<std::uint16_t>(lun), nullptr, pages, &last);
            luDumped = luDumped || error == ERROR_SUCCESS;
        }
        if (last != nullptr) {
            last->WriteSuperblock = true;
            m_LogWriter.Cadence().Remember(last->Timestamp);
            m_LogWriter.Release(last);
        }
    }
    if (error == ERROR_SUCCESS && luDumped) {
        error = UpdateSSLUListBuffer(false);
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::WriteMapDump(std::uint8_t type, std::uint16_t lun, std::uint32_t weight,
                                const CTarnixBuffer& dump, TN_CORE_MAP_DUMP_WRITTEN* written,
                                const TN_CORE_DUMP_STAMP* stamp, std::uint64_t sizeInBlocks) {
    TN_CORE_MAP_DUMP_REQUEST request;
    request.Format = {m_DeviceId, m_Geometry.BlockSize, m_Geometry.PageSize};
    request.Type = type;
    request.Weight = weight;
    request.Lun = lun;
    request.LUSizeInBlocks = type != TN_PAGE_TYPE_LU_MAP ? 0 : sizeInBlocks != 0 ? sizeInBlocks : m_LUs[lun].SizeInBlocks.load();
    request.Data = dump.Bytes();
    request.TotalBytes = static_cast<std::uint32_t>(dump.Size());
    if (stamp != nullptr) {
        request.StampFirstPage = *stamp;
    }
    return TnWriteMapDump(&m_LogWriter, request, written);
}

namespace {

// The last context of a new virtual-map dump carries the record that
// releases the previous dump's pages once the new one is recorded (the log
// state in every later page header names the new dump). LU-map dumps are
// released with the LU list instead (UpdateSSLUListBuffer).
void AttachVirtualMapDumpRecord(TN_CORE_FLUSH_CONTEXT* last, const TN_CORE_MAP_LOCATION& previous) {
    if (previous.Pages[0] == 0) {
        return;
    }
    last->InlineRecord.Header = {TN_CORE_DEREFERENCE_COOKIE, TN_CORE_DEREFERENCE_VIRTUAL_MAP_DUMP};
    std::copy(previous.Pages.begin(), previous.Pages.end(), last->InlineRecord.Pages);
    last->DereferenceRecord = &last->InlineRecord.Header;
}

}  // namespace

DWORD CTarnixCore::PrepareVirtualMapFlush(TN_CORE_FLUSH_CONTEXT** last) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::PrepareVirtualMapFlush");
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    *last = nullptr;
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    DWORD error = m_VirtualMap.DumpChunkMap(&dump, m_Geometry.BlockSize, &version);
    TN_CORE_MAP_DUMP_WRITTEN written;
    if (error == ERROR_SUCCESS) {
        const std::uint32_t weight = TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_VIRTUAL_MAP);
        error = WriteMapDump(TN_PAGE_TYPE_VIRTUAL_MAP, 0xFFFF, weight, dump, &written);
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    AttachVirtualMapDumpRecord(written.Last, m_VMapLocation);
    m_VMapDirty = false;
    std::copy(std::begin(written.Pages), std::end(written.Pages), m_VMapLocation.Pages.begin());
    m_Log.State.LastVMapDumpPage = written.Pages[0];
    m_Log.State.LastVMapDumpTimestamp = written.Timestamp;
    m_Log.State.VMapDumpSize = static_cast<std::uint32_t>(dump.Size());
    *last = written.Last;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::PrepareMapContainerFlush(std::uint16_t lun, Tarnix::CTarnixSnapshotDiffContainer* map,
                                            std::uint32_t weight, const TN_CORE_DUMP_STAMP* stamp,
                                            TN_CORE_MAP_DUMP_WRITTEN* written, std::uint64_t sizeInBlocks) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PrepareMapContainerFlush", "%u, 0x%p, %u", lun,
                           static_cast<void*>(map), weight);
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    DWORD error = map->SaveToDump(&dump, &version, m_Geometry.BlockSize);
    if (error == ERROR_SUCCESS) {
        error = WriteMapDump(TN_PAGE_TYPE_LU_MAP, lun, weight, dump, written, stamp, sizeInBlocks);
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::PrepareMapFlush(std::uint16_t lun, const TN_CORE_DUMP_STAMP* snapshot, std::uint32_t pages[8],
                                   TN_CORE_FLUSH_CONTEXT** last) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::PrepareMapFlush", "%u, %d, _", lun, snapshot ? 1 : 0);
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    *last = nullptr;
    std::fill(pages, pages + TN_CORE_MAP_LOCATION_PAGES, 0u);
    TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
    const std::uint32_t luWeight = TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_LU_MAP);
    // A snapshot's dump is the LU's dump as well: it carries both weights.
    const std::uint32_t snapshotWeight = TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_SNAPSHOT_MAP);
    const std::uint32_t weight = luWeight + (snapshot != nullptr ? snapshotWeight : 0);
    TN_CORE_MAP_DUMP_WRITTEN written;
    const DWORD error = PrepareMapContainerFlush(lun, lu.Map.get(), weight, snapshot, &written);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The previous dump loses only what it held as this LU's dump.
    for (const std::uint32_t page : lu.LastMapLocation.Pages) {
        if (page != 0) {
            m_ListStaging.QueueReplacedDump(false, page, static_cast<std::int32_t>(luWeight));
        }
    }
    lu.MapChanged = false;
    lu.LastMapTimestamp = written.Timestamp;
    std::copy(std::begin(written.Pages), std::end(written.Pages), lu.LastMapLocation.Pages.begin());
    std::copy(std::begin(written.Pages), std::end(written.Pages), pages);
    *last = written.Last;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixCore::PreparePageMapFlush() {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::PreparePageMapFlush");
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    TN_CORE_LOG_STATE& s = m_Log.State;
    for (std::uint32_t i = 0; s.LastPageMapPage != 0 && i < s.PageMapPages; ++i) {
        const DWORD error =
            DereferenceLogPage(s.LastPageMapPage + i, TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_PAGE_MAP));
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error %u while dereferencing old page map dump page [%u, %u]\r\n", error, s.LastPageMapPage,
                     i);
        }
    }
    CTarnixBuffer dump;
    DWORD error = m_pSpace->SaveToDump(&dump, m_Geometry.BlockSize);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    error = GetNewFlushContext(&context);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    error = TnBuildPageMapDumpPage(context->Buffer, {m_DeviceId, m_Geometry.BlockSize, m_Geometry.PageSize},
                                   context->Timestamp, context->Next->Page, dump.Bytes(),
                                   static_cast<std::uint32_t>(dump.Size()));
    if (error == ERROR_SUCCESS) {
        s.LastPageMapPage = context->Page;
        s.PageMapPages = 1;
        s.LastPageMapTimestamp = context->Timestamp;
        context->WriteSuperblock = true;
        m_LogWriter.Cadence().Remember(context->Timestamp);
    } else {
        TN_ERROR("PageManager dump is too large [%u]. Dumps larger than [%u] is not supported\r\n",
                 static_cast<unsigned>(dump.Size()), TnDumpPageRoom(m_Geometry.BlockSize, m_Geometry.PageSize));
    }
    // Written either way (a failed one as a stub), so the log stays continuous.
    m_LogWriter.Release(context);
    m_LogWriter.WriteCompletedPagesNow();
    if (m_LogWriter.WriteFailure() != ERROR_SUCCESS) {
        TN_ERROR("Last flush with page map failed\r\n");
    }
    TN_RETURN(error);
}

DWORD CTarnixCore::CreateLUListBuffer(CTarnixBuffer* out) {
    // The core lock (held by the caller) keeps the slots still: the LU
    // table's writers change them under it too.
    std::vector<TN_CORE_LU_LIST_RECORD> entries;
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (lu.InUse && !lu.SnapshotLU) {
            entries.push_back({lun, lu.LuId, lu.SizeInBlocks, lu.LastMapLocation.Pages[0], lu.LastMapTimestamp});
        }
    }
    const std::uint32_t bytes = TnLUListBytes(entries.size(), m_Geometry.BlockSize);
    DWORD error = out->Allocate(bytes, true);
    if (error == ERROR_SUCCESS) {
        error = TnEncodeLUList(entries, out->Bytes(), bytes);
    }
    return error;
}

DWORD CTarnixCore::CreateSnapshotListBuffer(CTarnixBuffer* out) {
    // Under the core lock (the caller's), like the LU list.
    std::vector<TN_CORE_SS_LIST_RECORD> entries;
    for (std::uint32_t lun = 0; lun < m_LUs.size(); ++lun) {
        const TN_CORE_LU_DESCRIPTOR& lu = m_LUs[lun];
        if (!lu.InUse || lu.SnapshotLU) {
            continue;
        }
        CTarnixCriticalLock listLock(lu.SnapshotListLock.get());
        for (const auto& snapshot : lu.Snapshots) {
            TN_CORE_SS_LIST_RECORD entry{static_cast<std::uint16_t>(lun), snapshot->IsUser, snapshot->PageIndex, {}};
            std::memcpy(entry.UserId, snapshot->UserId.data(), TN_SNAPSHOT_USER_ID_BYTES);
            entries.push_back(entry);
        }
    }
    const std::uint32_t bytes = TnSSListBytes(entries.size(), m_Geometry.BlockSize);
    DWORD error = out->Allocate(bytes, true);
    if (error == ERROR_SUCCESS) {
        error = TnEncodeSSList(entries, out->Bytes(), bytes);
    }
    return error;
}

DWORD CTarnixCore::UpdateSSLUListBuffer(bool snapshotList) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::UpdateSSLUListBuffer", "%u", snapshotList ? 1u : 0u);
    TN_RETURN(StageLists(snapshotList, !snapshotList));
}

namespace {

constexpr const char* kHashDBAtClose = "CTarnixCoreOld::CTarnixCore::~CTarnixCore";

// Hands the dump's pieces to the writer and tells the host of every page
// written: a dump of a large device's database takes minutes.
struct TN_HASHDB_DUMP_PROGRESS {
    CTarnixHashDBDumpWriter* Writer = nullptr;
    CTarnixCore* Core = nullptr;
    std::uint32_t Pages = 0;
    std::uint32_t Reported = 0;

    void Report() {
        Reported = Writer->PagesWritten();
        // The close goes on whatever the host answers: stopping here would
        // only leave the next open to rebuild the database from the maps.
        Core->ReportProgress(TN_CORE_PROGRESS_HASH_DB_DUMP, Reported, Pages);
    }

    static DWORD Write(void* context, std::uint64_t offset, const void* data, std::uint32_t size) {
        auto* self = static_cast<TN_HASHDB_DUMP_PROGRESS*>(context);
        const DWORD error = self->Writer->WriteAt(offset, data, size);
        if (error == ERROR_SUCCESS && self->Writer->PagesWritten() != self->Reported) {
            self->Report();
        }
        return error;
    }
};

}  // namespace

// The log is linked to the dump and the dump's pages made ready under the
// data-flush lock; the dump itself is written without it, since the host
// hears of its progress, and the superblock naming it is written under the
// lock again. The flushing thread has stopped by now: the log writer writes
// the stub and the superblock from the closing thread, and the lock only
// keeps the log's state whole.
void CTarnixCore::WriteHashDBAtClose() {
    TN_TRACE_NAME(kHashDBAtClose);
    CTarnixHashDBDumpWriter writer;
    TN_HASHDB_PAGE_HEADER values;
    TN_CORE_LOG_DETOUR detour;
    DWORD error;
    {
        CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
        if (!LinkHashDBDump(&values, &detour)) {
            return;
        }
        error = StartHashDBDump(values, &writer);
    }
    std::uint32_t writeStatus = 0;
    if (error == ERROR_SUCCESS) {
        TN_HASHDB_DUMP_PROGRESS progress{&writer, this, values.PageCount, 0};
        progress.Report();
        error = m_pDedupDB->MakeDump(&TN_HASHDB_DUMP_PROGRESS::Write, &progress, writer.BytesPerPage(), &writeStatus);
        if (error == ERROR_SUCCESS) {
            error = writer.Finish();
        }
        if (error == ERROR_SUCCESS) {
            progress.Report();
        }
    }
    CTarnixCriticalLock flushing(&m_LogWriter.DataFlushLock());
    TN_CORE_LOG_STATE& s = m_Log.State;
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Metadata dump Creation returned %u [WriteError: %u]\r\n", error, writeStatus);
        s.LastHashDBPage = 0;
        s.HashDBPages = 0;
        s.HashDBTimestamp = 0;
        return;
    }
    error = m_LogWriter.WriteDetourSuperblock(s, detour);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Superblock at [%llu] write failed %u\r\n",
                 static_cast<unsigned long long>(m_SuperblockWriter.CurrentOffset()), error);
    }
}

bool CTarnixCore::LinkHashDBDump(TN_HASHDB_PAGE_HEADER* values, TN_CORE_LOG_DETOUR* detour) {
    TN_TRACE_NAME(kHashDBAtClose);
    TN_CORE_FLUSH_CONTEXT* open = m_LogWriter.NextDataFlushContext();
    if (open == nullptr) {
        TN_ERROR("m_pNextDataFlushContext == NULL\r\n");
        return false;
    }
    const std::uint64_t pages64 =
        TnHashDBDumpPageCount(m_pDedupDB->GetDumpSize(), m_Geometry.PageSize - m_Geometry.BlockSize);
    if (pages64 == 0 || pages64 > 0xFFFFu) {
        TN_ERROR("Cannot allocate space for metadata dump %u\r\n", static_cast<unsigned>(ERROR_INVALID_PARAMETER));
        return false;
    }
    if (!RoomForHashDBDump(pages64)) {
        TN_WARNING("No room for the hash database's %llu dump pages: the next open builds it from the maps\r\n",
                   static_cast<unsigned long long>(pages64));
        return false;
    }
    const auto count = static_cast<std::uint32_t>(pages64);
    // The dump's pages and the page after them, reserved before the log is
    // pointed at them.
    std::uint32_t first = 0;
    std::uint32_t successor = 0;
    DWORD error;
    {
        CTarnixCriticalLock held(&m_DereferenceLock);
        error = m_pSpace->ReserveNewPage(&first, count);
        if (error == ERROR_SUCCESS) {
            error = m_pSpace->ReserveNewPage(&successor, 1);
            if (error != ERROR_SUCCESS) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    m_pSpace->DecrementPageReferenceCounter(first + i, 1);
                }
            }
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Cannot allocate space for metadata dump %u\r\n", error);
        return false;
    }
    // The open data page becomes a stub that leads to the dump.
    detour->First = first;
    detour->Successor = successor;
    error = m_LogWriter.DetourOpenPage(m_Log, detour);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Stub page [%u] write failed %u\r\n", open->Page, error);
        return false;
    }
    // The stub links the log to the dump: a recovery that starts at an older
    // dump walks through it, so it keeps its reservation as every other page
    // of the log does, until no recovery can start before it.
    m_ChainHolds.Hold(detour->Stub, detour->StubTimestamp);
    TN_CORE_LOG_STATE& s = m_Log.State;
    s.LastHashDBPage = first;
    s.HashDBPages = count;
    s.HashDBTimestamp = detour->DumpTimestamp;
    *values = {m_DeviceId, detour->DumpTimestamp, detour->Stub, successor, count};
    return true;
}

DWORD CTarnixCore::StartHashDBDump(const TN_HASHDB_PAGE_HEADER& values, CTarnixHashDBDumpWriter* writer) {
    const std::uint32_t first = m_Log.State.LastHashDBPage;
    CTarnixBuffer header;
    DWORD error = header.Allocate(m_Geometry.BlockSize, true);
    if (error == ERROR_SUCCESS) {
        error = TnBuildHashDBPageHeader(values, m_Log, header.Bytes(), m_Geometry.BlockSize);
    }
    // The page map's weight here, on top of the reservation LinkHashDBDump
    // made, which a dump page keeps (it is never recorded as a data page):
    // together the hash database's weight, which an open's recount gives
    // them and the session after it takes off (OpenDataPage).
    for (std::uint32_t i = 0; error == ERROR_SUCCESS && i < values.PageCount; ++i) {
        error = IncrementPageReferences(first + i, TnDumpWeight(m_Geometry.BlocksPerPage, TN_DUMP_WEIGHT_PAGE_MAP));
    }
    if (error == ERROR_SUCCESS) {
        error = writer->Create(m_pSpace.get(), {first, values.PageCount, m_Geometry.PageSize, m_Geometry.BlockSize},
                               header.Bytes());
    }
    return error;
}

}  // namespace CTarnixCoreOld
