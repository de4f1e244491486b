// The virtual map's old full-map file: devices of an earlier release saved
// the whole virtual map in a "DDVMFull" file under the state file's name.
// When the state file does not check out, such a file is tried before the
// map is rebuilt from the log.
#include "engine/core/open/recovery.h"
#include "engine/maps/map_chunk_storage_ram_state.h"
#include "engine/platform/file.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixRecovery::LoadOldFullVirtualMap(std::uint64_t timestamp) {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::OpenVirtualMap", "%llu",
                           static_cast<unsigned long long>(timestamp));
    // Only the RAM storage with state files had such a file; a check opens
    // no state file at all.
    if (m_Scope.CheckMode || !m_Scope.Files->MetadataPrefix().empty()) {
        return ERROR_NOT_SUPPORTED;
    }
    CTarnixFile file;
    DWORD error = Tarnix::CTarnixMapChunkStorageRAMEx::OpenMapFullDumpFile(&file, m_Scope.Files->DeviceBase().c_str(),
                                                                          Tarnix::TN_MAP_VIRTUAL_LUN, false, 0);
    if (error != ERROR_SUCCESS) {
        return error;  // no file: nothing to fall back to
    }
    error = m_VirtualMap.CheckFullMapOld(timestamp, m_Scope.DeviceId, 0, &file);
    if (error == ERROR_SUCCESS) {
        error = m_VirtualMap.LoadFullMapOld(timestamp, m_Scope.DeviceId, &file);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Full dump restore from file failed. Status [%u]\r\n", error);
        TN_RETURN(error);
    }
    TN_WARNING("VMap Restored from dump.\r\n");
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
