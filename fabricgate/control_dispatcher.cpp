#include "fabricgate/control_dispatcher.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/messages.h"
#include "compat/win32/text.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"
#include "fabricgate/config/hresult_exception.h"

namespace {

using H = ControlHandlers;

constexpr ControlCommand kCommands[] = {
    {"NvmfCreateTarget", false, true, &H::Control_CreateTarget},
    {"NvmfChangeConfig", false, true, &H::Control_ChangeConfig},
    {"NvmfResetTarget", false, true, &H::Control_ResetTarget},
    {"NvmfRemoveTarget", false, true, &H::Control_RemoveTarget},
    {"NvmfInitSectionGetStatus", false, false, &H::Control_InitSectionGetStatus},
    {"NvmfInitSectionSetStatus", true, true, &H::Control_InitSectionSetStatus},
    {"NvmfMallocSectionSetNumberOfLuns", true, true, &H::Control_MallocSectionSetNumberOfLuns},
    {"NvmfMallocSectionSetLunSizeInMB", true, true, &H::Control_MallocSectionSetLunSizeInMB},
    {"NvmfMallocSectionGetNumberOfLuns", false, false, &H::Control_MallocSectionGetNumberOfLuns},
    {"NvmfMallocSectionGetLunSizeInMB", false, false, &H::Control_MallocSectionGetLunSizeInMB},
    {"NvmfImageSectionAddPath", true, true, &H::Control_ImageSectionAddImagePath},
    {"NvmfImageSectionRemovePath", true, true, &H::Control_ImageSectionRemoveImagePath},
    {"NvmfImageSectionGetPathList", false, false, &H::Control_ImageSectionGetImageList},
    {"NvmfSubsystemSectionAddListen", true, true, &H::Control_SubSystemSectionAddListen},
    {"NvmfSubsystemSectionRemoveListen", true, true, &H::Control_SubSystemSectionRemoveListen},
    {"NvmfSubsystemSectionSetNqn", true, true, &H::Control_SubSystemSectionSetNqn},
    {"NvmfSubsystemSectionGetNqn", false, false, &H::Control_SubSystemSectionGetNqn},
    {"NvmfSubsystemSectionSetNumberOfCores", true, true, &H::Control_SubSystemSectionSetNumberOfCores},
    {"NvmfSubsystemSectionSetSerialNumber", true, true, &H::Control_SubSystemSectionSetSn},
    {"NvmfSubsystemSectionGetNumberOfCores", false, false, &H::Control_SubSystemSectionGetNumberOfCores},
    {"NvmfSubsystemSectionGetMode", false, false, &H::Control_SubSystemSectionGetMode},
    {"NvmfSubsystemSectionGetListenConnectionList", false, false, &H::Control_SubSystemSectionGetListenConnectionList},
    {"NvmfSubsystemSectionGetSerialNumber", false, false, &H::Control_SubSystemSectionGetSn},
};
static_assert(std::size(kCommands) == 23);

constexpr const char* kSource = "FabricGateMgr::PerformControlRequest";

// Plain Win32 codes go to the status text lookup as their HRESULT: taken as
// NTSTATUS values they would all read "cannot find message text".
std::uint32_t StatusOfCode(std::uint32_t code) {
    return code <= 0xFFFF ? static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code)) : code;
}

// The system text of a failure code. A code that no status maps (the COM
// results such as 0x80004005) is described as the result it is, so every
// failure says what went wrong ("Unknown error 0x..." at worst) rather than
// that no text was found.
std::string FailureText(std::uint32_t code) {
    const std::uint32_t status = StatusOfCode(code);
    std::string text;
    if (compat::NtStatusToWin32(status) == ERROR_MR_MID_NOT_FOUND || NtStatusToText(status, text) != 0) {
        text = HresultException(code, kSource, 284).GetText();
    }
    return text;
}

// A command's value in UTF-16. Text that is not valid UTF-8 is refused
// (1113): a replacement character would name another file or value than the
// host sent.
std::wstring CommandValue(const ControlCommand& command, const char* value) {
    if (!compat::IsValidUtf8(value)) {
        throw BaseException(ERROR_NO_UNICODE_TRANSLATION, kSource, 284, command.name);
    }
    return compat::AnsiToWide(value);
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

void ControlDispatcher::RecordCheckpoint() {
    auto model = std::make_shared<FabricGate::Model>(m_Target != nullptr ? m_Target->CopyModel() : FabricGate::Model{});
    m_Journal.Record([this, model] {
        if (m_Target != nullptr) {
            m_Target->ReplaceModel(std::move(*model));
        }
    });
}

bool ControlDispatcher::Run(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    // A request applies whole or not at all. Every way out but a success
    // takes its changes back and its answers with them, *outSize included;
    // a failure then answers with its report alone.
    const std::uint32_t sizeBefore = m_Writer.Size();
    struct TakeBack {
        GatheredServiceOperations& operations;
        RequestJournal& journal;
        ResultWriter& writer;
        std::uint32_t size;
        bool committed = false;
        void operator()() noexcept {
            operations.DiscardServiceOperations();
            journal.UndoAll();
            writer.Rewind(size);
        }
        ~TakeBack() {
            if (!committed) {
                (*this)();
            }
        }
    } takeBack{m_Operations, m_Journal, m_Writer, sizeBefore};
    bool checkpoint = false;
    const BaseException error = RunGuarded(kSource, 284, [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            const ControlCommand* command = FindControlCommand(items[i].name);
            if (command == nullptr) {
                continue;
            }
            if (command->takesValue && items[i].value == nullptr) {
                throw BaseException(ERROR_INVALID_PARAMETER, kSource, 284, command->name);
            }
            const std::wstring value = command->takesValue ? CommandValue(*command, items[i].value) : std::wstring();
            if (command->changes && !checkpoint) {
                RecordCheckpoint();
                checkpoint = true;
            }
            (m_Handlers.*command->handler)(value);
        }
    });
    if (error.Code() != 0) {
        takeBack();
        m_Writer.Write(ResultWriter::kStatusKey,
                       std::string(ResultWriter::kFailed) + ": " + compat::AsciiToLower(FailureText(error.Code())), 0);
        takeBack.committed = true;
        return false;
    }
    // The whole request applied and its answer fits: only now the work that
    // cannot be taken back, and only now the service task sees what the
    // request queued for it.
    takeBack.committed = true;
    m_Operations.CommitServiceOperations();
    m_Journal.Commit();
    return true;
}
