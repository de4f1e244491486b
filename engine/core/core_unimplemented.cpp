// Operations whose turn has not come: each answers 120 (not implemented)
// and changes nothing, so a host can tell them from failures. Operations
// without a result leave their outputs zero. MultiGetLBAStatus,
// SetDefragWatermark and GetDefragWatermark answer 120 for good.
#include "engine/core/core.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

template <class... Outputs>
void ZeroOutputs(Outputs*... outputs) {
    ((outputs != nullptr ? static_cast<void>(*outputs = Outputs{}) : static_cast<void>(0)), ...);
}

}  // namespace

std::uint32_t CTarnixCore::NotImplemented(const char* name) {
    TN_TRACE(TN_TRACE_WARNING, " *  %s is not implemented\r\n", name);
    return ERROR_CALL_NOT_IMPLEMENTED;
}

std::uint32_t CTarnixCore::MultiGetLBAStatus() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
std::uint32_t CTarnixCore::InitiateDefrag(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::InitiateDefrag");
}
void CTarnixCore::GetCurrentDefragInfo(std::uint32_t* processed, std::uint32_t* total, bool* manual) {
    ZeroOutputs(processed, total, manual);
    NotImplemented("CTarnixCoreOld::CTarnixCore::GetCurrentDefragInfo");
}
std::uint32_t CTarnixCore::QueueDefrag(std::uint32_t, std::uint32_t, std::uint32_t, bool) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::QueueDefrag");
}
std::uint32_t CTarnixCore::SetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
std::uint32_t CTarnixCore::GetDefragWatermark() {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
void CTarnixCore::TraceLUList(std::uint32_t, std::uint32_t, std::uint32_t) {
    NotImplemented("CTarnixCoreOld::CTarnixCore::TraceLUList");
}
void CTarnixCore::TraceSSList(std::uint32_t, std::uint32_t, std::uint32_t) {
    NotImplemented("CTarnixCoreOld::CTarnixCore::TraceSSList");
}
void CTarnixCore::TraceMapChunk(std::uint32_t, std::uint32_t, bool) {
    NotImplemented("CTarnixCoreOld::CTarnixCore::TraceMapChunk");
}
std::uint32_t CTarnixCore::PrintPageMap(std::uint32_t) {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::PrintPageMap");
}
std::uint32_t CTarnixCore::PrintSegmentMap() {
    return NotImplemented("CTarnixCoreOld::CTarnixCore::PrintSegmentMap");
}

std::uint32_t CTarnixCore::SpaceCallbackFunc(std::uint32_t, void*, std::uint32_t, std::uint32_t,
                                             TN_SPACE_DEFRAG_RANGE*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace CTarnixCoreOld
