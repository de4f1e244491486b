// Operations whose turn has not come: each answers 120 (not implemented)
// and changes nothing, so a host can tell them from failures. MultiGetLBAStatus,
// SetDefragWatermark and GetDefragWatermark answer 120 for good.
#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

std::uint32_t CTarnixCore::NotImplemented(const char* name) {
    TN_TRACE(TN_TRACE_WARNING, " *  %s is not implemented\r\n", name);
    return ERROR_CALL_NOT_IMPLEMENTED;
}

std::uint32_t CTarnixCore::CreateServiceMode(TN_CORE_CREATE_PARAMETERS*) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::CreateServiceMode");
}
std::uint32_t CTarnixCore::CreateCheck(TN_CORE_CREATE_PARAMETERS*, bool) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::CreateCheck");
}
std::uint32_t CTarnixCore::GetServiceParameters(TN_CORE_SERVICE_PARAMETERS*) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::GetServiceParameters");
}
std::uint32_t CTarnixCore::GetPageInfo(std::uint32_t, TN_CORE_PAGE_INFO*) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::GetPageInfo");
}
std::uint32_t CTarnixCore::DumpPageInfo(std::uint32_t, bool) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::DumpPageInfo");
}
std::uint32_t CTarnixCore::UpdateToPage(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::UpdateToPage");
}
std::uint32_t CTarnixCore::ServiceCheckRestore(bool, std::uint32_t*) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::ServiceCheckRestore");
}
std::uint32_t CTarnixCore::ServiceCheckSpace() {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::ServiceCheckSpace");
}
std::uint32_t CTarnixCore::ServiceDumpVMap(std::uint32_t, bool) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::ServiceDumpVMap");
}
std::uint32_t CTarnixCore::ServiceSearchLastPage(std::uint32_t, std::uint32_t, std::uint32_t, bool) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::ServiceSearchLastPage");
}
std::uint32_t CTarnixCore::SetSuperBlockToPage(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::SetSuperBlockToPage");
}
std::uint32_t CTarnixCore::OpenROAtPageIndex(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::OpenROAtPageIndex");
}
std::uint32_t CTarnixCore::OpenRWAtPageIndex(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::OpenRWAtPageIndex");
}
bool CTarnixCore::InternalCheck() {
    NotImplemented("CTarnixCoreOld::CTarnixCore::InternalCheck");
    return false;
}
bool CTarnixCore::InternalCheckFull() {
    NotImplemented("CTarnixCoreOld::CTarnixCore::InternalCheckFull");
    return false;
}
std::uint32_t CTarnixCore::MultiGetLBAStatus() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
std::uint32_t CTarnixCore::SetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
std::uint32_t CTarnixCore::GetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace CTarnixCoreOld
