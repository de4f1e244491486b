#include "engine/core/log/list_staging.h"

#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixListStaging::StageLists(bool snapshotList, bool luList) {
    // Traced under the name the engine's list update always had.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::UpdateSSLUListBuffer");
    CTarnixCriticalLock core(m_pHost->StagingCoreLock());
    CTarnixBuffer lists[2];  // snapshot list, LU list
    const bool wanted[2] = {snapshotList, luList};
    std::int32_t blocks[2] = {0, 0};
    DWORD error = CreateLists(wanted, lists, blocks);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if ((snapshotList && IsStaged(true)) || (luList && IsStaged(false))) {
        // Staged earlier in this page: the page packs that copy, so close it
        // now and stage the current lists into the next page; a later packing
        // never loses a change made after the first staging.
        error = m_pHost->CloseOpenPage();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    // Room for every list at once: lists staged together land in one page.
    const std::int32_t total = blocks[0] + blocks[1];
    std::int32_t reserve = total;
    error = m_pHost->ReserveListBlocks(&reserve, total);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error [%u] reserving [%d] blocks\r\n", error, total);
        return error;
    }
    // Packing the open page (above, or for room in the reservation) may
    // have run a whole-map flush, which dumps maps anew and releases the old
    // dumps with this page: the lists staged here must name the new ones.
    // Their sizes do not change with where the dumps are.
    const std::int32_t reserved[2] = {blocks[0], blocks[1]};
    error = CreateLists(wanted, lists, blocks);
    if (error == ERROR_SUCCESS && (blocks[0] != reserved[0] || blocks[1] != reserved[1])) {
        TN_ERROR("The lists changed from [%d, %d] to [%d, %d] blocks while the open page was packed\r\n", reserved[0],
                 reserved[1], blocks[0], blocks[1]);
        error = ERROR_INVALID_STATE;
    }
    const std::uint32_t markers[2] = {TN_PAGE_MARKER_SNAPSHOT_LIST, TN_PAGE_MARKER_LU_LIST};
    for (int kind = 0; kind < 2 && error == ERROR_SUCCESS; ++kind) {
        if (!wanted[kind]) {
            continue;
        }
        PAGE_ADDRESS address{};
        error = m_pHost->AddListBlocks(lists[kind].Bytes(), markers[kind], static_cast<std::uint32_t>(blocks[kind]),
                                       &address);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("Error [%u] adding [%d] blocks to page buffer\r\n", error, blocks[kind]);
            break;
        }
        reserve -= blocks[kind];  // the list's slots came out of the reservation
        RecordStagedList(kind == 0, address, static_cast<std::uint32_t>(blocks[kind]));
    }
    if (reserve > 0) {
        m_pHost->ReturnListReserve(reserve);
    }
    return error;
}

DWORD CTarnixListStaging::CreateLists(const bool (&wanted)[2], CTarnixBuffer (&lists)[2],
                                      std::int32_t (&blocks)[2]) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::UpdateSSLUListBuffer");
    DWORD error = ERROR_SUCCESS;
    for (int kind = 0; kind < 2 && error == ERROR_SUCCESS; ++kind) {
        if (wanted[kind]) {
            lists[kind].Free();
            error = kind == 0 ? m_pHost->CreateSnapshotListBuffer(&lists[kind])
                              : m_pHost->CreateLUListBuffer(&lists[kind]);
            blocks[kind] = static_cast<std::int32_t>(lists[kind].Size() / m_pHost->ListBlockSize());
        }
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error [%u] creating list buffer\r\n", error);
    }
    return error;
}

void CTarnixListStaging::RecordStagedList(bool snapshotList, PAGE_ADDRESS address, std::uint32_t blocks) {
    CTarnixCriticalLock flushing(m_pHost->StagingFlushLock());
    const TN_CORE_PUBLISHED_LIST published = m_pHost->PublishedList(snapshotList);
    if (snapshotList) {
        ReplaceStagedList(published.Address, published.Blocks, &m_ReplacedSnapshotDumpPages);
        m_StagedSSListAddress = address;
        m_StagedSSListBlocks = blocks;
    } else {
        ReplaceStagedList(published.Address, published.Blocks, &m_ReplacedDumpPages);
        m_StagedLUListAddress = address;
        m_StagedLUListBlocks = blocks;
        m_StagedLUDumpFloor = m_pHost->OldestLUDumpTimestamp();
    }
}

void CTarnixListStaging::ReplaceStagedList(const PAGE_ADDRESS& published, std::uint32_t publishedBlocks,
                                           std::vector<TN_CORE_DEREFERENCE_ENTRY>* replacedDumps) {
    if (published.PageIndex != 0) {
        // The old list's blocks are freed once the page with the new one is recorded.
        m_pHost->DereferenceWithOpenPage(published.PageIndex, static_cast<std::int32_t>(publishedBlocks));
    }
    // So are the dumps the new list no longer names.
    for (const TN_CORE_DEREFERENCE_ENTRY& entry : *replacedDumps) {
        m_pHost->DereferenceWithOpenPage(entry.Page, entry.Count);
    }
    replacedDumps->clear();
}

void CTarnixListStaging::PublishStagedLists(std::uint32_t page, std::uint64_t timestamp, TN_CORE_LOG_STATE* state) {
    TN_CORE_LOG_STATE& s = *state;
    if (m_StagedSSListAddress.PageIndex == TnPageIndexCurrent) {
        s.LastSSListAddress = {page, m_StagedSSListAddress.Slot, 0};
        s.LastSSListBlocks = m_StagedSSListBlocks;
        s.LastSSListTimestamp = timestamp;
        m_StagedSSListAddress = {};
        m_StagedSSListBlocks = 0;
    }
    if (m_StagedLUListAddress.PageIndex != TnPageIndexCurrent) {
        return;
    }
    s.LastLUListAddress = {page, m_StagedLUListAddress.Slot, 0};
    s.LastLUListBlocks = m_StagedLUListBlocks;
    s.LastLUListTimestamp = timestamp;
    m_PublishedLUDumpFloor = m_StagedLUDumpFloor;
    m_StagedLUListAddress = {};
    m_StagedLUListBlocks = 0;
}

void CTarnixListStaging::QueueReplacedDump(bool snapshotList, std::uint32_t page, std::int32_t weight) {
    CTarnixCriticalLock flushing(m_pHost->StagingFlushLock());
    (snapshotList ? m_ReplacedSnapshotDumpPages : m_ReplacedDumpPages).push_back({page, weight});
}

PAGE_ADDRESS CTarnixListStaging::StagedListAddress(bool snapshotList) {
    CTarnixCriticalLock flushing(m_pHost->StagingFlushLock());
    return snapshotList ? m_StagedSSListAddress : m_StagedLUListAddress;
}

}  // namespace CTarnixCoreOld
