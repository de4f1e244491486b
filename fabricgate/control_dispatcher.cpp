#include "fabricgate/control_dispatcher.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"

namespace {

using H = ControlHandlers;

constexpr ControlCommand kCommands[] = {
    {"NvmfCreateTarget", false, &H::Control_CreateTarget},
    {"NvmfChangeConfig", false, &H::Control_ChangeConfig},
    {"NvmfResetTarget", false, &H::Control_ResetTarget},
    {"NvmfRemoveTarget", false, &H::Control_RemoveTarget},
    {"NvmfInitSectionGetStatus", false, &H::Control_InitSectionGetStatus},
    {"NvmfInitSectionSetStatus", true, &H::Control_InitSectionSetStatus},
    {"NvmfMallocSectionSetNumberOfLuns", true, &H::Control_MallocSectionSetNumberOfLuns},
    {"NvmfMallocSectionSetLunSizeInMB", true, &H::Control_MallocSectionSetLunSizeInMB},
    {"NvmfMallocSectionGetNumberOfLuns", false, &H::Control_MallocSectionGetNumberOfLuns},
    {"NvmfMallocSectionGetLunSizeInMB", false, &H::Control_MallocSectionGetLunSizeInMB},
    {"NvmfImageSectionAddPath", true, &H::Control_ImageSectionAddImagePath},
    {"NvmfImageSectionRemovePath", true, &H::Control_ImageSectionRemoveImagePath},
    {"NvmfImageSectionGetPathList", false, &H::Control_ImageSectionGetImageList},
    {"NvmfSubsystemSectionAddListen", true, &H::Control_SubSystemSectionAddListen},
    {"NvmfSubsystemSectionRemoveListen", true, &H::Control_SubSystemSectionRemoveListen},
    {"NvmfSubsystemSectionSetNqn", true, &H::Control_SubSystemSectionSetNqn},
    {"NvmfSubsystemSectionGetNqn", false, &H::Control_SubSystemSectionGetNqn},
    {"NvmfSubsystemSectionSetNumberOfCores", true, &H::Control_SubSystemSectionSetNumberOfCores},
    {"NvmfSubsystemSectionSetSerialNumber", true, &H::Control_SubSystemSectionSetSn},
    {"NvmfSubsystemSectionGetNumberOfCores", false, &H::Control_SubSystemSectionGetNumberOfCores},
    {"NvmfSubsystemSectionGetMode", false, &H::Control_SubSystemSectionGetMode},
    {"NvmfSubsystemSectionGetListenConnectionList", false, &H::Control_SubSystemSectionGetListenConnectionList},
    {"NvmfSubsystemSectionGetSerialNumber", false, &H::Control_SubSystemSectionGetSn},
};
static_assert(std::size(kCommands) == 23);

constexpr const char* kSource = "FabricGateMgr::PerformControlRequest";

// Plain Win32 codes go to the status text lookup as their HRESULT: taken as
// NTSTATUS values they would all read "cannot find message text".
std::uint32_t StatusOfCode(std::uint32_t code) {
    return code <= 0xFFFF ? static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code)) : code;
}

}  // namespace

std::span<const ControlCommand> ControlCommands() { return kCommands; }

const ControlCommand* FindControlCommand(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const auto found = std::find_if(std::begin(kCommands), std::end(kCommands), [name](const ControlCommand& command) {
        return compat::EqualsNoCase(name, command.name);
    });
    return found == std::end(kCommands) ? nullptr : found;
}

bool ControlDispatcher::Run(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    const BaseException error = RunGuarded(kSource, 284, [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            const ControlCommand* command = FindControlCommand(items[i].name);
            if (command == nullptr) {
                continue;
            }
            if (command->takesValue && items[i].value == nullptr) {
                throw BaseException(ERROR_INVALID_PARAMETER, kSource, 284, command->name);
            }
            const std::wstring value = command->takesValue ? compat::AnsiToWide(items[i].value) : std::wstring();
            (m_Handlers.*command->handler)(value);
        }
    });
    if (error.Code() == 0) {
        return true;
    }
    std::string text;
    NtStatusToText(StatusOfCode(error.Code()), text);  // no text: the value ends after ": "
    m_Writer.Write(ResultWriter::kStatusKey, std::string(ResultWriter::kFailed) + ": " + compat::AsciiToLower(text), 0);
    return false;
}
