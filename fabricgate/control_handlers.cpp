/*
 * Implements the control commands against the request's manager and target. Most handlers run
 * their work inside Guarded, which raises any failure again with the handler's second place and
 * command name. Only after that work returns do they write result pairs through m_Writer, so a
 * failing command writes nothing itself. Setters go through ChangeTarget or SetMallocNumber, and
 * getters through ReportText, WriteOne or WriteMallocNumber. Each handler that touches the model
 * first calls Target, which refuses a missing or unloaded target. Handlers that replace
 * "nvmf.conf" record it in m_Journal before writing and queue service stops and starts on the
 * manager, while log trimming waits for the journal's commit.
 */
#include "fabricgate/control_handlers.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include "compat/jotlib/jotlib.h"
#include "compat/win32/atl_compat.h"
#include "compat/win32/errno_map.h"
#include "compat/win32/hresult.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/error_boundary.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"
#include "fabricgate/config/whole_file.h"
#include "fabricgate/fabric_gate_log_mgr.h"
#include "fabricgate/fabric_gate_mgr.h"
#include "fabricgate/service_decision.h"

namespace {

// A handler's boundary: a failure is raised again with the handler's second
// line and the command's name as info.
template <typename Work>
void Guarded(const char* source, std::int32_t firstLine, std::int32_t secondLine, const char* command,
             Work&& work) {
    // RunGuarded reports the failure as a returned value whose code is 0 when the work finished,
    // so only a nonzero code is raised again.
    const BaseException error = RunGuarded(source, firstLine, std::forward<Work>(work));
    if (error.Code() != 0) {
        // The rethrow keeps the code but replaces the place with the second line and the command
        // name, so the dispatcher sees which command failed.
        throw BaseException(error.Code(), source, secondLine, command);
    }
}

// Output pairs are narrow strings, so every wide value from the model passes through here before
// it is written.
std::string Narrow(const std::wstring& text) { return compat::WideToAnsi(text); }

// Puts the default copy in place of "nvmf.conf" by a replacement, so a crash
// leaves one file or the other, never half. The default copy is only read:
// it may be write-protected. A copy that does not parse is refused before
// it replaces anything (its parse failure propagates).
void RestoreDefaultConfiguration(const FabricGateMgr& manager) {
    constexpr const char* kSource = "FabricGateMgr::Control_ResetTarget";
    // Both paths come from the manager. The read source is the default copy, and the write target
    // is ConfigurationPath().
    const std::filesystem::path& from = manager.DefaultConfigurationPath();
    std::string bytes;
    // A missing default copy fails here with the last Win32 error, before anything is parsed or
    // replaced. The tests expect "the system cannot find the file specified".
    if (!ReadWholeFile(from.string(), bytes)) {
        throw HresultException(compat::LastWin32Error(), kSource, 480, from.string());
    }
    // Parsing comes before the replacement, so a default copy missing [Subsystem] or a Mode line
    // throws here and "nvmf.conf" keeps its old bytes.
    manager.CheckConfigurationBytes(bytes);
    const WholeFileReplace replaced = ReplaceWholeFile(manager.ConfigurationPath().string(), bytes);
    if (!replaced) {
        // ReplaceWholeFile reports an errno, which is mapped to Win32 so that both failure paths
        // raise the same kind of code.
        throw HresultException(compat::Win32FromErrno(replaced.error), kSource, 480, from.string());
    }
}

// The trimming follows a change that has succeeded already, so a log that
// cannot be deleted fails nothing; it is logged and tried again at the next
// change.
void TrimLogsAfterTheChange(const std::filesystem::path& logs) noexcept {
    // The function is noexcept, so every exception must stop here; one that escaped would end the
    // process.
    try {
        TrimTargetLogFiles(logs);
    } catch (const BaseException& error) {
        qmJotlib_LogMsg(1, 26, "*** %s: cannot trim the target's logs (0x%08x)", "FabricGateMgr::Control_ChangeConfig",
                        error.Code());
    } catch (...) {
        qmJotlib_LogMsg(1, 26, "*** %s: cannot trim the target's logs", "FabricGateMgr::Control_ChangeConfig");
    }
}

}  // namespace

namespace {

// A number a command carries; text that is no such number is a bad
// parameter, with that message.
std::uint32_t RequestNumber(const std::wstring& value, std::uint32_t max) {
    try {
        // The maximum is inclusive. With max 2147483647, "2147483647" parses, while "2147483648"
        // throws out_of_range and becomes E_INVALIDARG below.
        return nvmf_cfg::ParseRequestNumber(value, max);
    } catch (const std::logic_error& refused) {  // invalid_argument, out_of_range
        throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), "nvmf_cfg::ParseRequestNumber", __LINE__,
                               refused.what());
    }
}

}  // namespace

// The whole unsigned 32-bit range is allowed; the malloc and core setters use this limit.
std::uint32_t ParseUnsigned32(const std::wstring& value) { return RequestNumber(value, 0xFFFFFFFFu); }

FabricGate& ControlHandlers::Target(const char* source, std::int32_t line) const {
    // A target object whose model never loaded is treated like no target at all, so both cases
    // raise the same ERROR_INVALID_OPERATION.
    if (m_Target == nullptr || !m_Target->IsLoaded()) {
        throw BaseException(ERROR_INVALID_OPERATION, source, line);
    }
    return *m_Target;
}

void ControlHandlers::WriteOne(const char* key, const std::string& value) {
    const ResultPair pair{key, value};
    // The count of 1 covers the single data pair. The header states that the pair is left out when
    // the value is empty.
    m_Writer.WriteSucceeded(1, {&pair, 1});
}

void ControlHandlers::ChangeTarget(const Place& place, const std::function<void(FabricGate&)>& change) {
    // Target is called inside the boundary, so a missing target is reported with the command's
    // name like any other failure.
    Guarded(place.source, place.firstLine, place.secondLine, place.command,
            [&] { change(Target(place.source, place.firstLine)); });
    // This is reached only when change returned, so a refused change never writes "Succeeded".
    m_Writer.WriteSucceeded();
}

void ControlHandlers::ReportText(const Place& place, const char* key,
                                 const std::function<std::wstring(const FabricGate&)>& read) {
    std::string text;
    // The text is built inside the boundary and written after it, so a failed read writes no pair.
    Guarded(place.source, place.firstLine, place.secondLine, place.command,
            [&] { text = Narrow(read(Target(place.source, place.firstLine))); });
    WriteOne(key, text);
}

void ControlHandlers::Control_CreateTarget(const std::wstring&) {
    Guarded("FabricGateMgr::Control_CreateTarget", 407, 411, "NvmfCreateTarget", [&] { m_Manager.CreateTarget(); });
    m_Writer.WriteSucceeded();
}

void ControlHandlers::Control_ChangeConfig(const std::wstring&) {
    // The static name is reused as the boundary's source and as the place Target reports from.
    static const char* const kSource = "FabricGateMgr::Control_ChangeConfig";
    Guarded(kSource, 449, 453, "NvmfChangeConfig", [&] {
        // Target is checked before anything is queued, so a missing target queues no stop.
        FabricGate& target = Target(kSource, 449);
        // The stop is queued before the file is written; the tests expect operations {0, 1} when
        // [Init] status is 1 and {0} when it is 0.
        m_Manager.StopService(&m_Writer);
        // Deleted logs cannot come back: the trimming waits until the whole
        // request has succeeded.
        m_Journal.AfterCommit([logs = m_Manager.LogsFolder()] { TrimLogsAfterTheChange(logs); });
        m_Manager.WithConfigurationFile(target, [&](NvmfCfgFileMgr& file) {
            // With a zero save flag the file is left untouched, yet the stop and any start are
            // still queued.
            if (target.GetSaveFlag() != 0) {
                // The target opens what is written: only images it may open.
                target.CheckImageFiles();
                const std::wstring text = target.GetCfgText();
                // The old bytes are recorded before the write, so a request that later fails can
                // restore them.
                m_Journal.RecordFile(m_Manager.ConfigurationPath());
                file.Write(text);
            }
        });
        const NvmfCfgInitSectionMgr* init = target.GetInitSection();
        // Only status 1 queues a start. A missing [Init] section or any other status leaves the
        // service stopped.
        if (init != nullptr && init->GetStatus() == 1) {
            m_Manager.StartServiceW(&m_Writer);
        }
    });
    m_Writer.WriteSucceeded();
}

void ControlHandlers::Control_ResetTarget(const std::wstring&) {
    Guarded("FabricGateMgr::Control_ResetTarget", 485, 489, "NvmfResetTarget", [&] {
        // RequireService comes first, so a reset without the service fails before any stop is
        // queued or the file is recorded.
        m_Manager.RequireService("FabricGateMgr::Control_ResetTarget", 485);
        m_Manager.StopService(&m_Writer);
        m_Journal.RecordFile(m_Manager.ConfigurationPath());
        // The reload in CreateTarget comes only after the file has been replaced. In the tests it
        // queues a second stop when the default [Init] status is 0.
        RestoreDefaultConfiguration(m_Manager);
        m_Manager.CreateTarget();
    });
    m_Writer.WriteSucceeded();
}

void ControlHandlers::Control_RemoveTarget(const std::wstring& value) {
    // The reset runs inside its own boundary and then inside this one, so a failure is raised
    // again with this command's place and name.
    Guarded("FabricGateMgr::Control_RemoveTarget", 514, 518, "NvmfRemoveTarget",
            [&] { Control_ResetTarget(value); });
    m_Writer.WriteSucceeded();
}

void ControlHandlers::Control_InitSectionGetStatus(const std::wstring&) {
    static const char* const kSource = "FabricGateMgr::Control_InitSectionGetStatus";
    std::int32_t result = 0;
    Guarded(kSource, 654, 658, "NvmfInitSectionGetStatus", [&] {
        // The target is fetched only to refuse a missing or unloaded one; the state itself comes
        // from the manager's service check.
        Target(kSource, 654);
        result = m_Manager.CheckServiceStatusAndPerformAction(kServiceActionReport);
    });
    const char* text = ServiceResultText(result);
    // A result with no text becomes "", which leaves only the status pair.
    WriteOne("State", text != nullptr ? text : "");
}

void ControlHandlers::Control_InitSectionSetStatus(const std::wstring& value) {
    static const char* const kSource = "FabricGateMgr::Control_InitSectionSetStatus";
    std::int32_t status = 0;
    Guarded(kSource, 688, 692, "NvmfInitSectionSetStatus", [&] {
        FabricGate& target = Target(kSource, 688);
        status = static_cast<std::int32_t>(
            RequestNumber(value, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
        if (NvmfCfgInitSectionMgr* init = target.GetInitSection()) {
            init->SetStatus(status);
        }
    });
    // The pair reports the text of the number that was set, not the service state. In the tests 2
    // gives "Failed", 1 gives "Running", and 7 gives no pair.
    const char* text = ServiceResultText(status);
    WriteOne("State", text != nullptr ? text : "");
}

void ControlHandlers::SetMallocNumber(const Place& place, const std::wstring& value, MallocSetter set) {
    ChangeTarget(place, [&](FabricGate& target) {
        // Parsing happens inside the change, so bad text fails within the boundary before the
        // section is touched.
        const std::uint32_t number = ParseUnsigned32(value);
        if (NvmfCfgMallocSectionMgr* malloc = target.GetMallocSection()) {
            (malloc->*set)(number);
        }
    });
}

void ControlHandlers::WriteMallocNumber(const char* source, const char* key, MallocGetter get) {
    const NvmfCfgMallocSectionMgr* malloc = Target(source, 0).GetMallocSection();
    // A missing [Malloc] section reports 0 rather than failing. For example, a stored 2147483647
    // is written as "2147483647".
    const long long number = malloc != nullptr ? (malloc->*get)() : 0;
    WriteOne(key, compat::Format("%lld", number));
}

void ControlHandlers::Control_MallocSectionSetNumberOfLuns(const std::wstring& value) {
    SetMallocNumber({"FabricGateMgr::Control_MallocSectionSetNumberOfLuns", 720, 724, "NvmfMallocSectionSetNumberOfLuns"},
                    value, &NvmfCfgMallocSectionMgr::SetNumberOfLuns);
}

void ControlHandlers::Control_MallocSectionSetLunSizeInMB(const std::wstring& value) {
    SetMallocNumber({"FabricGateMgr::Control_MallocSectionSetLunSizeInMB", 748, 752, "NvmfMallocSectionSetLunSizeInMB"},
                    value, &NvmfCfgMallocSectionMgr::SetLunSizeInMB);
}

void ControlHandlers::Control_MallocSectionGetNumberOfLuns(const std::wstring&) {
    WriteMallocNumber("FabricGateMgr::Control_MallocSectionGetNumberOfLuns", "NumberOfLuns",
                      &NvmfCfgMallocSectionMgr::GetNumberOfLuns);
}

void ControlHandlers::Control_MallocSectionGetLunSizeInMB(const std::wstring&) {
    WriteMallocNumber("FabricGateMgr::Control_MallocSectionGetLunSizeInMB", "LunSizeInMB",
                      &NvmfCfgMallocSectionMgr::GetLunSizeInMB);
}

void ControlHandlers::Control_ImageSectionAddImagePath(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_ImageSectionAddImagePath", 808, 812, "NvmfImageSectionAddPath"},
                 [&](FabricGate& target) { target.AddImagePath(m_Manager.ConsolePaths().ConvertToFabricGatePath(value)); });
}

void ControlHandlers::Control_ImageSectionRemoveImagePath(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_ImageSectionRemoveImagePath", 881, 885, "NvmfImageSectionRemovePath"},
                 [&](FabricGate& target) {
                     // Removing opens nothing: a listed path that became a link out can go.
                     target.RemoveImagePath(
                         m_Manager.ConsolePaths().ConvertToFabricGatePath(value, ConsolePath::Check::TextOnly));
                 });
}

void ControlHandlers::Control_ImageSectionGetImageList(const std::wstring&) {
    static const char* const kSource = "FabricGateMgr::Control_ImageSectionGetImageList";
    NvmfImagePathList images;
    std::vector<ResultPair> pairs;
    Guarded(kSource, 845, 849, "NvmfImageSectionGetPathList", [&] {
        const FabricGate& target = Target(kSource, 845);
        // A listed path may have become a link out, or to another listed
        // image, since it was added: the list opens nothing it may not.
        target.CheckImageFiles();
        const NvmfCfgImageSectionMgr* section = target.GetImageSection();
        if (section != nullptr) {
            // Without an image section the list stays empty, and only the status pair is written.
            section->GetImagePathList(images);
        }
        // Each image adds an "Image" pair in console form and a "Size" pair, so two images give
        // four data pairs.
        for (const auto& [path, size] : images) {
            pairs.push_back({"Image", Narrow(ConsolePath::ConvertToConsolePath(path))});
            pairs.push_back({"Size", Narrow(size)});
        }
    });
    // The pairs gathered inside the boundary are written only after it succeeds.
    m_Writer.WriteSucceeded(static_cast<std::uint32_t>(pairs.size()), pairs);
}

void ControlHandlers::Control_SubSystemSectionAddListen(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_SubSystemSectionAddListen", 908, 912, "NvmfSubsystemSectionAddListen"},
                 [&](FabricGate& target) { target.AddListen(value); });
}

void ControlHandlers::Control_SubSystemSectionRemoveListen(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_SubSystemSectionRemoveListen", 1144, 1148, "NvmfSubsystemSectionRemoveListen"},
                 [&](FabricGate& target) { target.RemoveListen(value); });
}

void ControlHandlers::Control_SubSystemSectionSetNqn(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_SubSystemSectionSetNqn", 1073, 1077, "NvmfSubsystemSectionSetNqn"},
                 [&](FabricGate& target) { target.SetNqn(value); });
}

void ControlHandlers::Control_SubSystemSectionGetNqn(const std::wstring&) {
    ReportText({"FabricGateMgr::Control_SubSystemSectionGetNqn", 936, 940, "NvmfSubsystemSectionGetNqn"}, "NQN",
               [](const FabricGate& target) { return target.GetNqn(); });
}

void ControlHandlers::Control_SubSystemSectionSetNumberOfCores(const std::wstring& value) {
    // The number is parsed before the target is looked up, so bad text fails with E_INVALIDARG
    // even when there is no target. Neither failure passes through a boundary.
    const std::uint32_t cores = ParseUnsigned32(value);
    FabricGate& target = Target("FabricGateMgr::Control_SubSystemSectionSetNumberOfCores", 0);
    if (NvmfCfgSubSystemSectionMgr* section = target.GetSubSystemSection()) {
        section->SetCore(cores);
    }
    m_Writer.WriteSucceeded();
}

void ControlHandlers::Control_SubSystemSectionSetSn(const std::wstring& value) {
    ChangeTarget({"FabricGateMgr::Control_SubSystemSectionSetSn", 1117, 1121, "NvmfSubsystemSectionSetSerialNumber"},
                 [&](FabricGate& target) { target.SetSn(value); });
}

void ControlHandlers::Control_SubSystemSectionGetNumberOfCores(const std::wstring&) {
    const NvmfCfgSubSystemSectionMgr* section =
        Target("FabricGateMgr::Control_SubSystemSectionGetNumberOfCores", 0).GetSubSystemSection();
    // A missing [Subsystem] section reports "0".
    WriteOne("Core", std::to_string(section != nullptr ? section->GetCore() : 0u));
}

void ControlHandlers::Control_SubSystemSectionGetMode(const std::wstring&) {
    ReportText({"FabricGateMgr::Control_SubSystemSectionGetMode", 981, 985, "NvmfSubsystemSectionGetMode"}, "Mode",
               [](const FabricGate& target) { return target.GetMode(); });
}

void ControlHandlers::Control_SubSystemSectionGetListenConnectionList(const std::wstring&) {
    static const char* const kSource = "FabricGateMgr::Control_SubSystemSectionGetListenConnectionList";
    std::vector<ResultPair> pairs;
    Guarded(kSource, 1010, 1014, "NvmfSubsystemSectionGetListenConnectionList", [&] {
        // Each address in the listen set becomes its own "Listen" pair, in the set's order.
        for (const std::wstring& address : Target(kSource, 1010).GetListenSet()) {
            pairs.push_back({"Listen", Narrow(address)});
        }
    });
    m_Writer.WriteSucceeded(static_cast<std::uint32_t>(pairs.size()), pairs);
}

void ControlHandlers::Control_SubSystemSectionGetSn(const std::wstring&) {
    ReportText({"FabricGateMgr::Control_SubSystemSectionGetSn", 1045, 1049, "NvmfSubsystemSectionGetSerialNumber"}, "SN",
               [](const FabricGate& target) { return target.GetSn(); });
}
