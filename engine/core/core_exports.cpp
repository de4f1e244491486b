// The library's four exports. They take no locks; everything else happens
// in the engine object.
#include "engine/core/core.h"
#include "engine/platform/trace.h"

using CTarnixCoreOld::CTarnixCore;

std::uint32_t CreateTarnixCoreObjectOld(CTarnixCoreBase** out) {
    TN_TRACE_METHOD_ARGS("CreateTarnixCoreObjectOld", "0x%p", static_cast<void*>(out));
    if (out == nullptr) {
        TN_ERROR("%u The pointer parameter 0x%p is NULL\r\n", ERROR_INVALID_ADDRESS, static_cast<void*>(out));
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    if (*out != nullptr) {
        TN_ERROR("%u *pCore 0x%p\r\n", ERROR_INVALID_ADDRESS, static_cast<void*>(*out));
        TN_RETURN(ERROR_INVALID_ADDRESS);
    }
    // Null when the page-locked memory cannot be had: the host tells failure
    // by the null object.
    *out = new CTarnixCore();
    TN_RETURN(ERROR_SUCCESS);
}

std::uint32_t DestroyTarnixCoreObjectOld(CTarnixCoreBase* core) {
    delete core;
    return ERROR_SUCCESS;
}

std::uint16_t GetTarnixCoreOldVersion() {
    return CTarnixCoreOld::TN_CORE_LIBRARY_VERSION;
}

std::uint32_t SetTarnixCoreOldTraceSet(std::uint32_t level) {
    g_TnTraceSet.store(level, std::memory_order_relaxed);
    return ERROR_SUCCESS;
}
