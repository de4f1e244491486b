/*
 * Implements CTarnixCore's lifetime and the smaller host-interface operations. The constructor
 * publishes the packer, virtual map, chunk pool, dereference lock and hash reader through
 * MapServices, and the destructor goes through Shutdown. Several entries forward to
 * CTarnixCoreMapCallbacks or read fields of the log state. GetOutdatedState turns the log state's
 * time stamps into how far each saved structure trails the last data page.
 */
#include "engine/core/core.h"

#include <algorithm>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

// Gives the space its OnBeforeRelease notice before deleting it. As m_pSpace's deleter, it makes
// every release of the space follow this order.
void TnSpaceRelease::operator()(CTarnixSpace* space) const noexcept {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixSpace::SignalStop");
    TN_INFO("Space has been switched to the 'Stopping' mode!\r\n");
    space->OnBeforeRelease();
    delete space;
}

CTarnixCore::CTarnixCore() noexcept {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::CTarnixCore", "%s", "");
    // The services hold addresses of this object's members, so they are valid only while this
    // object lives.
    TN_CORE_MAP_SERVICES& services = MapServices();
    services.Packer = &m_PagePacker;
    services.VirtualMap = &m_VirtualMap;
    services.ChunkPool = &m_ChunkPool;
    services.DereferenceLock = &m_DereferenceLock;
    services.HashReader = &m_HashReader;
}

CTarnixCore::~CTarnixCore() {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCore::~CTarnixCore", "[0x%p]", static_cast<void*>(this));
    Shutdown();
}

TN_CORE_VERSION CTarnixCore::GetCoreVersion() {
    return TN_CORE_VERSION{TN_CORE_VERSION_CURRENT, TN_CORE_LIBRARY_VERSION};
}

std::uint32_t CTarnixCore::Reserved13() {
    return ERROR_SUCCESS;
}

std::uint32_t CTarnixCore::Reserved38() {
    return ERROR_SUCCESS;
}

void CTarnixCore::Reserved70() {}

void CTarnixCore::Reserved71() {}

void CTarnixCore::SyncCompletion(void* context, std::uint32_t /*lun*/, std::uint64_t /*lba*/,
                                 std::uint32_t /*blocks*/, std::uint32_t status) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SyncCompletion");
    // The context is the CTarnixCoreSyncEvent the waiter passed with the request. A null context
    // is traced with ERROR_INVALID_ADDRESS and the completion is dropped.
    if (context == nullptr) {
        TN_ERROR("%u Context is NULL\r\n", ERROR_INVALID_ADDRESS);
        return;
    }
    static_cast<CTarnixCoreSyncEvent*>(context)->Complete(status);
}

TN_CORE_IO_COMPLETION_CALLBACK CTarnixCore::GetSyncCompletionCallback() {
    return &CTarnixCore::SyncCompletion;
}

std::int32_t CTarnixCore::ReportProgress(std::uint8_t code, std::uint64_t done, std::uint64_t total) {
    return CTarnixCoreMapCallbacks::ReportProgress(code, done, total);
}

bool CTarnixCore::IsCanceled() {
    return CTarnixCoreMapCallbacks::IsCanceled();
}

bool CTarnixCore::IsPageExisting(std::uint32_t pageIndex) {
    return CTarnixCoreMapCallbacks::IsPageExisting(pageIndex);
}

std::uint32_t CTarnixCore::GetDataHash(std::uint64_t vlba, std::uint8_t hash[32], std::uint64_t* page) {
    if (hash == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    return LookupDataHash(vlba, hash, page);
}

void CTarnixCore::OnLUMapChanged(std::uint16_t lun) {
    if (lun < m_LUs.size()) {
        m_LUs[lun].MapChanged = true;
    }
}

std::uint64_t CTarnixCore::GetVMapSize() {
    return m_Log.State.VMapEntries;
}

bool CTarnixCore::GetReadonlyState() {
    return m_ReadOnlyState;
}

void CTarnixCore::GetOutdatedState(std::uint64_t* virtualMap, std::uint64_t* luMaps, std::uint64_t* pageMap,
                                   std::uint64_t* hashDB, std::uint64_t* ssList, std::uint64_t* luList) {
    // Every non-null output starts at 0, so a structure that is up to date, or one not computed,
    // reads 0.
    std::uint64_t* outputs[] = {virtualMap, luMaps, pageMap, hashDB, ssList, luList};
    for (std::uint64_t* out : outputs) {
        if (out != nullptr) {
            *out = 0;
        }
    }
    const TN_CORE_LOG_STATE& s = m_Log.State;
    const std::uint64_t last = s.LastDataPageTimestamp;
    // A lag is reported only for stamps behind the last data page: with last at 100 and a
    // virtual-map dump at 90, the output gets 10, while a stamp at or past 100 leaves 0.
    const auto lag = [last](std::uint64_t* out, std::uint64_t timestamp) {
        if (out != nullptr && timestamp < last) {
            *out = last - timestamp;
        }
    };
    // Starting from the last data page's stamp makes the LU-map lag 0 when no LU is in use;
    // otherwise the oldest in-use map sets it.
    std::uint64_t oldestLUMap = last;
    for (const TN_CORE_LU_DESCRIPTOR& lu : m_LUs) {
        if (lu.InUse) {
            oldestLUMap = std::min(oldestLUMap, lu.LastMapTimestamp);
        }
    }
    lag(virtualMap, s.LastVMapDumpTimestamp);
    lag(luMaps, oldestLUMap);
    lag(pageMap, s.LastPageMapTimestamp);
    // Without deduplication the hash-database output stays 0.
    if (m_DedupEnabled) {
        lag(hashDB, s.HashDBTimestamp);
    }
    lag(ssList, s.LastSSListTimestamp);
    lag(luList, s.LastLUListTimestamp);
}

}  // namespace CTarnixCoreOld
