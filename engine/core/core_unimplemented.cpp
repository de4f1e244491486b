// The operations the interface keeps without a function: each answers 120
// (not implemented) whatever the engine's state and changes nothing, so a
// host can tell them from failures.
#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

std::uint32_t CTarnixCore::MultiGetLBAStatus() {
    // Traced like every block operation, so a host's call shows in the log.
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixCore::MultiGetLBAStatus");
    TN_RETURN(ERROR_CALL_NOT_IMPLEMENTED);
}
std::uint32_t CTarnixCore::SetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
std::uint32_t CTarnixCore::GetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace CTarnixCoreOld
