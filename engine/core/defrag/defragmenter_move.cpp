// The defragmenter's back half: a region's pages read one by one, their
// live data blocks and LU-map chunks copied into a defragmentation page,
// their virtual-map chunks and current lists queued into the open page
// again, and the virtual map re-pointed at the copies once the
// defragmentation page is on its way to the disk.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/core/defrag/defragmenter.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

bool SameAddress(const PAGE_ADDRESS& a, const PAGE_ADDRESS& b) noexcept {
    return a.PageIndex == b.PageIndex && a.Slot == b.Slot;
}

}  // namespace

// The content moved so far, laid out as the defragmentation page's
// descriptors and blocks; each slot remembers where it was copied from.
struct CTarnixDefragmenter::DefragBuffer {
    std::vector<std::uint8_t> Descriptors;
    std::vector<std::uint8_t> Blocks;
    std::vector<PAGE_ADDRESS> Sources;
    std::uint32_t Count = 0;
    std::uint32_t Capacity = 0;
    DefragRegions Unlock;             // done, waiting for the page that took their content
    std::vector<std::uint8_t> Page;   // the source page being read
};

// The regions whose content a defragmentation page took: unlocked once the
// page is recorded and every entry is re-pointed at it, whichever comes
// last (the page may be recorded while the relocations still run).
struct CTarnixDefragmenter::DefragUnlock {
    CTarnixDefragmenter* Defragmenter = nullptr;
    DefragRegions Regions;
    std::atomic<int> Holders{2};  // the page's callback and the relocations

    static void Drop(DefragUnlock* unlock) {
        if (unlock != nullptr && unlock->Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            unlock->Defragmenter->UnlockDefragRegions(unlock->Regions);
            delete unlock;
        }
    }
};

DWORD CTarnixDefragmenter::DefragIterationEx(DefragRegions regions, std::uint32_t pageFloor, TaskMode mode) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixCore::DefragIterationEx");
    std::uint32_t total = 0;
    for (const TN_CORE_DEFRAG_REGION& region : regions) {
        total += region.Pages();
    }
    TN_INFO("Total pages to process: [%u]\r\n", total);
    m_DefragTotal = total;
    m_DefragProcessed = 0;
    DefragBuffer buffer;
    buffer.Capacity = m_Setup.Geometry.DataSlots;
    buffer.Descriptors.resize(std::size_t{buffer.Capacity} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    buffer.Blocks.resize(std::size_t{buffer.Capacity} * m_Setup.Geometry.BlockSize);
    buffer.Sources.resize(buffer.Capacity);
    buffer.Page.resize(m_Setup.Geometry.PageSize);
    const std::uint64_t movedBefore = m_DefragItemsMoved.load();
    DWORD error = ERROR_SUCCESS;
    for (const TN_CORE_DEFRAG_REGION& region : regions) {
        if (!m_DefragThread.IsRunning()) {
            TN_INFO("Defragmentation was turned off\r\n");
            break;
        }
        if (!LockDefragRegion(region)) {
            m_DefragProcessed += region.Pages();
            continue;  // never moved unlocked
        }
        error = DefragIterationOneSegment(region, pageFloor, &buffer);
        buffer.Unlock.push_back(region);
        if (error != ERROR_SUCCESS) {
            break;
        }
        TN_INFO("Processed [%u] of [%u] pages\r\n", m_DefragProcessed.load(), total);
    }
    if (error == ERROR_SUCCESS) {
        TN_INFO("Processed all [%u] pages\r\n", total);
        // Making room, a last page that gives back no more than itself is
        // left unwritten: nothing was re-pointed at its copies yet.
        if (buffer.Count != 0 && (!mode.MakesRoom || GivesBackMoreThanItTakes(buffer))) {
            error = FlushDefragBuffer(&buffer);
        }
    }
    if (m_DefragItemsMoved.load() != movedBefore) {
        // The moved pages lose their counts only once the open page, which
        // carries the re-pointed map chunks, is recorded: close it now
        // rather than when writes happen to fill it, unless writes go on
        // beside the task and fill it soon.
        const DWORD flushed = mode.LeavesOpenPage ? ERROR_SUCCESS : m_pHost->SubmitOpenPage();
        if (mode.LeavesOpenPage) {
            m_pHost->MovesInOpenPage();
        } else if (flushed != ERROR_SUCCESS) {
            TN_ERROR("Data flush after the move failed [%u]\r\n", flushed);
        }
    }
    // What no page took (nothing moved, or the move failed before a page
    // was filled) is unlocked now.
    UnlockDefragRegions(buffer.Unlock);
    TN_RETURN(error);
}

bool CTarnixDefragmenter::GivesBackMoreThanItTakes(const DefragBuffer& buffer) {
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < buffer.Count; ++i) {
        const std::uint32_t page = buffer.Sources[i].PageIndex;
        if (page == 0) {
            continue;  // a chunk's further slots
        }
        if (first != 0 && page != first) {
            return true;
        }
        first = page;
    }
    return false;
}

DWORD CTarnixDefragmenter::DefragIterationOneSegment(const TN_CORE_DEFRAG_REGION& region, std::uint32_t pageFloor,
                                                     DefragBuffer* buffer) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::DefragIterationOneSegment", "%u, %u, %u, %u, 0x%p",
                           region.First, region.Last, buffer->Count, m_DefragProcessed.load(),
                           static_cast<void*>(buffer));
    const std::uint64_t threshold = m_pHost->SettledTimestamp();
    for (std::uint32_t page = region.First; page <= region.Last && m_DefragThread.IsRunning(); ++page) {
        // A page full enough gives back too little for what its move writes;
        // one found unmovable before is not read again.
        if (AtOrAboveFloor(page, pageFloor) || KnownUnmovable(page, threshold)) {
            ++m_DefragProcessed;
            if (page == region.Last) {
                break;
            }
            continue;
        }
        // A page too recent to move says nothing of the pages after it: a
        // capped space reuses the pages of a segment in no order, and an old
        // sparse page behind a new one was never moved.
        std::uint64_t unmovable = 0;
        const DWORD error = DefragOnePage(page, threshold, buffer, &unmovable);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        if (unmovable != 0) {
            NoteUnmovable(page, unmovable);
        }
        ++m_DefragProcessed;
        ++m_DefragPagesDone;
        TN_INFO("Processed [%u] pages\r\n", m_DefragProcessed.load());
        if (page == region.Last) {
            break;  // the last page may be the highest index there is
        }
    }
    TN_RETURN(ERROR_SUCCESS);
}

bool CTarnixDefragmenter::AtOrAboveFloor(std::uint32_t page, std::uint32_t pageFloor) {
    if (pageFloor == 0) {
        return false;
    }
    CTarnixCriticalLock held(&m_pHost->ReferenceLock());
    std::uint32_t count = 0;
    return m_pHost->DefragSpace().GetPageReferenceCounter(page, &count) == ERROR_SUCCESS && count >= pageFloor;
}

std::uint32_t CTarnixDefragmenter::PageCount(std::uint32_t page) {
    CTarnixCriticalLock held(&m_pHost->ReferenceLock());
    std::uint32_t count = 0;
    return m_pHost->DefragSpace().GetPageReferenceCounter(page, &count) == ERROR_SUCCESS ? count : 0;
}

bool CTarnixDefragmenter::KnownUnmovable(std::uint32_t page, std::uint64_t threshold) {
    const std::uint32_t count = PageCount(page);
    CTarnixCriticalLock held(&m_DefragReportedLock);
    return m_DefragUnmovable.Holds(page, count, threshold);
}

void CTarnixDefragmenter::NoteUnmovable(std::uint32_t page, std::uint64_t settlesAt) {
    const std::uint32_t count = PageCount(page);
    CTarnixCriticalLock held(&m_DefragReportedLock);
    m_DefragUnmovable.Note(page, count, settlesAt);
}

bool CTarnixDefragmenter::PinDefragPage(std::uint32_t page) {
    return m_pHost->PinWrittenPage(page);
}

void CTarnixDefragmenter::UnpinDefragPage(std::uint32_t page) {
    CTarnixCriticalLock held(&m_pHost->ReferenceLock());
    m_pHost->DefragSpace().DecrementPageReferenceCounter(page, 1);
}

DWORD CTarnixDefragmenter::DefragOnePage(std::uint32_t page, std::uint64_t threshold, DefragBuffer* buffer,
                                         std::uint64_t* unmovable) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragIterationOneSegment");
    if (!PinDefragPage(page)) {
        TN_INFO("Page [%u] has the only reference count at map page - Ignoring\r\n", page);
        return ERROR_SUCCESS;
    }
    struct Unpin {
        CTarnixDefragmenter* Defragmenter;
        std::uint32_t Page;
        ~Unpin() { Defragmenter->UnpinDefragPage(Page); }
    } unpin{this, page};
    std::uint8_t* bytes = buffer->Page.data();
    const std::uint32_t pageSize = m_Setup.Geometry.PageSize;
    // The header and the descriptors first: a page whose blocks were all
    // superseded (often one a move has just emptied, its count not yet
    // dropped) costs their blocks only.
    const std::uint32_t head = HeadBytes();
    DWORD error = m_pHost->DefragSpace().ReadPage(page, bytes, head, 0, head, 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::uint32_t version = 0;
    if (bytes[TnPageHeader::kType] != TN_PAGE_TYPE_DATA || m_pHost->CheckPageHeader(bytes, &version) != ERROR_SUCCESS ||
        version > TN_PAGE_HEADER_MAX_VERSION) {
        TN_WARNING("Page [%u] has type [%u] - Ignoring\r\n", page, static_cast<unsigned>(bytes[TnPageHeader::kType]));
        *unmovable = TnUnmovablePages::kNeverSettles;
        return ERROR_SUCCESS;
    }
    // Versions 2 to 4 have the current layout and are moved like it. Pages
    // of versions 0 and 1 keep their slot table elsewhere and their chunk
    // descriptors without time stamps: they stay where they are.
    if (version < TN_PAGE_HEADER_FIRST_CURRENT_LAYOUT) {
        TN_WARNING("Page [%u] has header version [%u] - Ignoring\r\n", page, version);
        *unmovable = TnUnmovablePages::kNeverSettles;
        return ERROR_SUCCESS;
    }
    const std::uint64_t timestamp = TnLoadLe64(bytes + TnPageHeader::kTimestamp);
    if (timestamp > threshold) {
        // The latest dumps may still name what such a page holds.
        TN_WARNING("Page [%u] has timestamp [%llu] (threshold is [%llu])\r\n", page,
                   static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(threshold));
        *unmovable = timestamp;
        return ERROR_SUCCESS;
    }
    if (m_pHost->HeldForRecovery(page)) {
        // Its copies and re-queued chunks would take pages while it stays
        // taken: a full space whose host's refused steps had defragmentation
        // move the virtual map's chunks out of the newest log pages lost a
        // page to each move, the chunks hopping from page to page.
        return ERROR_SUCCESS;
    }
    const std::uint32_t count = TnLoadLe32(bytes + TN_DATA_PAGE_SLOT_COUNT_OFFSET);
    const std::uint32_t firstSlot = TnLoadLe16(bytes + TnPageHeader::kDataFirstSlot);
    if (count > m_Setup.Geometry.DataSlots || std::uint64_t{firstSlot} + count > m_Setup.Geometry.BlocksPerPage) {
        TN_ERROR("Page [%u] claims [%u] blocks from slot [%u] - Ignoring\r\n", page, count, firstSlot);
        return ERROR_SUCCESS;
    }
    const bool live = HoldsLiveCopies(bytes, page, count, firstSlot);
    if (live && !m_pHost->RoomForDefragPage()) {
        // Its live copies have no page to go to, so it stays taken: its
        // chunks re-queued would only take the open page's successor.
        return ERROR_SUCCESS;
    }
    bool queued = false;
    if (head < pageSize && live) {
        error = m_pHost->DefragSpace().ReadPage(page, bytes + head, pageSize - head, head, pageSize - head, 0);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    const std::uint32_t k = m_Setup.Geometry.BlocksPerMapChunk;
    for (std::uint32_t i = 0; i < count && error == ERROR_SUCCESS; ++i) {
        const PAGE_BLOCK_DESCRIPTOR d =
            PAGE_BLOCK_DESCRIPTOR::Decode(bytes + TN_DATA_PAGE_DESCRIPTORS_OFFSET + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
        const PAGE_ADDRESS source{page, static_cast<std::uint16_t>(firstSlot + i), 0};
        switch (d.Kind) {
        case PAGE_BLOCK_DESCRIPTOR::kDataBlock:
            error = MoveDefragItem(bytes, i, 1, source, buffer);
            break;
        case PAGE_BLOCK_DESCRIPTOR::kMapChunk:
            if (i + k > count) {
                TN_ERROR("Chunk at [%u:%u] does not fit the page\r\n", page, source.Slot);
                i = count;
                break;
            }
            if (d.IsVirtualMapChunk() && d.ChunkVlba == 0) {
                bool chunkQueued = false;
                error = m_pHost->RequeueVMapChunk(d.ChunkNumber, source, &chunkQueued);
                queued = queued || chunkQueued;
            } else if (d.ChunkVlba != 0) {
                if (d.IsVirtualMapChunk()) {
                    TN_ERROR("Inconsistent LogEntry [%u] at PageIndex [%u]. LUN is Invalid, but VLBA is nonzero "
                             "[%llu]\r\n",
                             i, page, static_cast<unsigned long long>(d.ChunkVlba));
                }
                error = MoveDefragItem(bytes, i, k, source, buffer);
            }
            i += k - 1;
            break;
        case PAGE_BLOCK_DESCRIPTOR::kMarker:
            if (d.Marker == TN_PAGE_MARKER_LU_LIST || d.Marker == TN_PAGE_MARKER_SNAPSHOT_LIST) {
                bool staged = false;
                error = m_pHost->RestageListAt(d.Marker, source, &staged);
                queued = queued || staged;
            } else if (d.Marker != TN_PAGE_MARKER_CHUNK_CONTINUATION) {
                TN_ERROR("Logical error. Invalid type [%u]\r\n", d.Marker);
            }
            break;
        }
    }
    if (error == ERROR_SUCCESS && !live && !queued) {
        // Nothing here is live: what keeps its count is a recovery span's
        // hold or a dump's, and the page comes free when they let go.
        *unmovable = TnUnmovablePages::kNeverSettles;
    }
    return error;
}

std::uint32_t CTarnixDefragmenter::HeadBytes() const noexcept {
    const TN_CORE_GEOMETRY& g = m_Setup.Geometry;
    const std::uint64_t table = TN_DATA_PAGE_DESCRIPTORS_OFFSET + std::uint64_t{g.DataSlots} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    const std::uint64_t blocks = g.BlockSize != 0 ? (table + g.BlockSize - 1) / g.BlockSize * g.BlockSize : g.PageSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, g.PageSize));
}

bool CTarnixDefragmenter::HoldsLiveCopies(const std::uint8_t* head, std::uint32_t page, std::uint32_t count,
                                          std::uint32_t firstSlot) {
    const std::uint32_t k = m_Setup.Geometry.BlocksPerMapChunk;
    for (std::uint32_t i = 0; i < count; ++i) {
        const PAGE_BLOCK_DESCRIPTOR d =
            PAGE_BLOCK_DESCRIPTOR::Decode(head + TN_DATA_PAGE_DESCRIPTORS_OFFSET + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
        const bool block = d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock;
        const bool luChunk = d.Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk && d.ChunkVlba != 0;
        PAGE_ADDRESS current{};
        // Nothing but a move points a VLBA at an older page: what is not
        // live here now never will be again.
        if ((block || luChunk) && m_pHost->ReadVirtualMap(block ? d.Vlba : d.ChunkVlba, &current) == ERROR_SUCCESS &&
            SameAddress(current, PAGE_ADDRESS{page, static_cast<std::uint16_t>(firstSlot + i), 0})) {
            return true;
        }
        i += d.Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk && k != 0 ? k - 1 : 0;
    }
    return false;
}

DWORD CTarnixDefragmenter::MoveDefragItem(const std::uint8_t* pageBytes, std::uint32_t index, std::uint32_t slots,
                                          PAGE_ADDRESS source, DefragBuffer* buffer) {
    const std::uint8_t* descriptor = pageBytes + TN_DATA_PAGE_DESCRIPTORS_OFFSET + index * TN_PAGE_BLOCK_DESCRIPTOR_SIZE;
    const PAGE_BLOCK_DESCRIPTOR d = PAGE_BLOCK_DESCRIPTOR::Decode(descriptor);
    const std::uint64_t vlba = d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock ? d.Vlba : d.ChunkVlba;
    PAGE_ADDRESS current{};
    // Only what the virtual map still places here is live; the relocation
    // checks again when it re-points the entry.
    if (m_pHost->ReadVirtualMap(vlba, &current) != ERROR_SUCCESS || !SameAddress(current, source)) {
        return ERROR_SUCCESS;
    }
    if (buffer->Count + slots > buffer->Capacity) {
        const DWORD error = FlushDefragBuffer(buffer);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    const std::uint32_t at = buffer->Count;
    std::memcpy(buffer->Descriptors.data() + std::size_t{at} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE, descriptor,
                std::size_t{slots} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    const std::uint32_t blockSize = m_Setup.Geometry.BlockSize;
    std::memcpy(buffer->Blocks.data() + std::size_t{at} * blockSize, pageBytes + std::size_t{source.Slot} * blockSize,
                std::size_t{slots} * blockSize);
    for (std::uint32_t s = 0; s < slots; ++s) {
        buffer->Sources[at + s] = s == 0 ? source : PAGE_ADDRESS{};
    }
    buffer->Count += slots;
    if (m_DefragCopyHook) {
        m_DefragCopyHook(vlba, source);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixDefragmenter::FlushDefragBuffer(DefragBuffer* buffer) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::FlushDefragBuffer", "0x%p, %u", static_cast<void*>(buffer),
                           buffer->Count);
    std::uint32_t page = 0;
    std::uint16_t firstSlot = 0;
    DefragUnlock* unlock = nullptr;
    DWORD error = FillDefragPage(buffer, &page, &firstSlot, &unlock);
    if (error != ERROR_SUCCESS || page == 0) {
        TN_RETURN(error);  // page 0: every copy was dropped, the buffer is empty
    }
    std::uint32_t relocated = 0;
    error = RelocateDefragEntries(*buffer, page, firstSlot, &relocated);
    DefragUnlock::Drop(unlock);
    // Entries re-pointed before a failure live in the new page all the same:
    // their count goes on before the page's extra reference comes off.
    const DWORD counted = relocated != 0 ? m_pHost->AddPageReferences(page, relocated) : ERROR_SUCCESS;
    {
        CTarnixCriticalLock held(&m_pHost->ReferenceLock());
        if (m_pHost->DefragSpace().DecrementPageReferenceCounter(page, 1) != ERROR_SUCCESS) {
            TN_ERROR("DereferencePage(%u) returned error\r\n", page);
        }
    }
    m_DefragItemsMoved += relocated;
    std::memset(buffer->Descriptors.data(), 0, std::size_t{buffer->Count} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    buffer->Count = 0;
    TN_RETURN(error != ERROR_SUCCESS ? error : counted);
}

DWORD CTarnixDefragmenter::FillDefragPage(DefragBuffer* buffer, std::uint32_t* pageIndex, std::uint16_t* firstSlot,
                                          DefragUnlock** record) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushDefragBuffer");
    *record = nullptr;
    std::unique_ptr<DefragUnlock> unlock(new (std::nothrow) DefragUnlock);
    if (!unlock) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    CTarnixCriticalLock flushing(&m_pHost->DataFlushLock());  // contexts complete in order under it
    // A copy whose VLBA was freed since, perhaps handed to a new block in a
    // page already written, must not go out in this newer page: a rebuild
    // of the virtual map from the data pages takes the newest page's block.
    // No other page can be taken while this lock is held, so a VLBA freed
    // after the check can only reach a page newer than this one.
    DropSupersededCopies(buffer);
    if (buffer->Count == 0) {
        *pageIndex = 0;
        return ERROR_SUCCESS;  // nothing is left to write: no page is taken
    }
    TN_CORE_FLUSH_CONTEXT* context = nullptr;
    DWORD error = ERROR_SUCCESS;
    const DWORD taken = m_pHost->NewDefragContext(&context, &error);
    if (taken != ERROR_SUCCESS) {
        return taken;  // nothing was re-pointed yet: the move just ends
    }
    const std::uint32_t count = error == ERROR_SUCCESS ? buffer->Count : 0;
    std::uint8_t* page = context->Buffer;
    TnWritePageHeader(page, TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, m_Setup.DeviceId, TN_PAGE_TYPE_DATA,
                      context->Timestamp);
    TnStoreLe16(page + TnPageHeader::kDataFirstSlot, context->FirstBlockSlot);
    TnStoreLe32(page + TnPageHeader::kNext, context->Next->Page);
    TnStoreLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET, count);
    std::memcpy(page + TN_DATA_PAGE_DESCRIPTORS_OFFSET, buffer->Descriptors.data(),
                std::size_t{count} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    std::memcpy(page + std::size_t{context->FirstBlockSlot} * m_Setup.Geometry.BlockSize, buffer->Blocks.data(),
                std::size_t{count} * m_Setup.Geometry.BlockSize);
    context->NoData = count == 0;
    if (error == ERROR_SUCCESS) {
        unlock->Defragmenter = this;
        unlock->Regions = std::exchange(buffer->Unlock, {});
        context->Callback = &CTarnixDefragmenter::DefragFlushCallback;
        *record = unlock.release();
        context->CallbackContext = *record;
    }
    // The context may be recycled once released.
    *pageIndex = context->Page;
    *firstSlot = context->FirstBlockSlot;
    m_pHost->ReleaseDefragContext(context);  // an empty page when the reference failed
    return error;
}

void CTarnixDefragmenter::DropSupersededCopies(DefragBuffer* buffer) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushDefragBuffer");
    const std::size_t blockSize = m_Setup.Geometry.BlockSize;
    std::uint8_t* descriptors = buffer->Descriptors.data();
    std::uint8_t* blocks = buffer->Blocks.data();
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < buffer->Count;) {
        const PAGE_BLOCK_DESCRIPTOR d =
            PAGE_BLOCK_DESCRIPTOR::Decode(descriptors + std::size_t{i} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
        const bool dataBlock = d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock;
        const std::uint32_t slots = dataBlock ? 1 : m_Setup.Geometry.BlocksPerMapChunk;
        PAGE_ADDRESS current{};
        const bool live = m_pHost->ReadVirtualMap(dataBlock ? d.Vlba : d.ChunkVlba, &current) == ERROR_SUCCESS &&
                          SameAddress(current, buffer->Sources[i]);
        if (live && kept != i) {
            std::memmove(descriptors + std::size_t{kept} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE,
                         descriptors + std::size_t{i} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE,
                         std::size_t{slots} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
            std::memmove(blocks + kept * blockSize, blocks + i * blockSize, slots * blockSize);
            std::copy_n(buffer->Sources.begin() + i, slots, buffer->Sources.begin() + kept);
        }
        if (live) {
            kept += slots;
        } else {
            TN_INFO("VLBA [%llu] copied from [%u:%u] was freed meanwhile: its copy is dropped\r\n",
                    static_cast<unsigned long long>(dataBlock ? d.Vlba : d.ChunkVlba), buffer->Sources[i].PageIndex,
                    static_cast<unsigned>(buffer->Sources[i].Slot));
        }
        i += slots;
    }
    std::memset(descriptors + std::size_t{kept} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE, 0,
                std::size_t{buffer->Count - kept} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    buffer->Count = kept;
}

DWORD CTarnixDefragmenter::RelocateDefragEntries(const DefragBuffer& buffer, std::uint32_t page,
                                                 std::uint16_t firstSlot, std::uint32_t* relocated) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::FlushDefragBuffer");
    for (std::uint32_t i = 0; i < buffer.Count; ++i) {
        const PAGE_BLOCK_DESCRIPTOR d =
            PAGE_BLOCK_DESCRIPTOR::Decode(buffer.Descriptors.data() + std::size_t{i} * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
        if (d.Kind == PAGE_BLOCK_DESCRIPTOR::kMarker) {
            if (d.Marker < TN_PAGE_MARKER_SNAPSHOT_LIST || d.Marker > TN_PAGE_MARKER_CHUNK_CONTINUATION) {
                TN_ERROR("Inconsistent LogEntry [%u] at PageIndex [%u]\r\n", i, page);
            }
            continue;
        }
        const bool dataBlock = d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock;
        const std::uint64_t vlba = dataBlock ? d.Vlba : d.ChunkVlba;
        const PAGE_ADDRESS target{page, static_cast<std::uint16_t>(firstSlot + i), 0};
        bool moved = false;
        const DWORD error = RelocateOne(vlba, dataBlock, buffer.Sources[i], target, &moved);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        *relocated += moved ? 1 : 0;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixDefragmenter::RelocateOne(std::uint64_t vlba, bool dataBlock, PAGE_ADDRESS source,
                                       PAGE_ADDRESS target, bool* moved) {
    *moved = false;
    if (m_DefragRelocateFault) {
        const DWORD fault = m_DefragRelocateFault(vlba, source);
        if (fault != ERROR_SUCCESS) {
            return fault;
        }
    }
    return m_pHost->RelocateEntry(vlba, dataBlock, source, target, moved);
}

void CTarnixDefragmenter::DefragFlushCallback(void* record, std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint64_t, std::uint32_t, std::uint32_t) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::DefragFlushCallback");
    if (record == nullptr) {
        TN_ERROR("Context is NULL\r\n");
        return;
    }
    // Recorded, or never to be recorded after a failed write: either way
    // the regions' segments are let go.
    DefragUnlock::Drop(static_cast<DefragUnlock*>(record));
}

}  // namespace CTarnixCoreOld
