// The core's side of the list staging: its entries, and what the staging
// takes from the core (locks, the open page, the lists the log state
// publishes).
#include "engine/core/core.h"

namespace CTarnixCoreOld {

DWORD CTarnixCore::StageLists(bool snapshotList, bool luList) {
    return m_ListStaging.StageLists(snapshotList, luList);
}

CTarnixCritical* CTarnixCore::StagingCoreLock() {
    return &m_CoreLock;
}

CTarnixCritical* CTarnixCore::StagingFlushLock() {
    return &m_LogWriter.DataFlushLock();
}

std::uint32_t CTarnixCore::ListBlockSize() const {
    return m_Geometry.BlockSize;
}

DWORD CTarnixCore::CloseOpenPage() {
    return PrepareDataFlush();
}

DWORD CTarnixCore::ReserveListBlocks(std::int32_t* reserve, std::int32_t total) {
    return TryReserveEx(reserve, total);
}

DWORD CTarnixCore::AddListBlocks(const void* images, std::uint32_t marker, std::uint32_t blocks,
                                 PAGE_ADDRESS* address) {
    return m_PagePacker.AddSSLUListBlocks(images, marker, blocks, address);
}

void CTarnixCore::ReturnListReserve(std::int32_t blocks) {
    m_PagePacker.RemoveBlocksReserveEx(blocks);
}

void CTarnixCore::DereferenceWithOpenPage(std::uint32_t page, std::int32_t count) {
    m_PagePacker.AddToDereferenceList(page, count);
}

TN_CORE_PUBLISHED_LIST CTarnixCore::PublishedList(bool snapshotList) const {
    const TN_CORE_LOG_STATE& s = m_Log.State;
    return snapshotList ? TN_CORE_PUBLISHED_LIST{s.LastSSListAddress, s.LastSSListBlocks}
                        : TN_CORE_PUBLISHED_LIST{s.LastLUListAddress, s.LastLUListBlocks};
}

}  // namespace CTarnixCoreOld
