// The handlers of the 23 control commands. Each works on the manager and on
// the target that existed when the request began, and writes its output
// pairs, the first of them ("Status", "Succeeded"), with the request's
// writer. A failure is raised to the dispatcher, which reports it; a
// handler that needs the target raises 4317 when there is none or it holds
// no loaded model (the plug-in was never initialised successfully).
// Handlers that replace "nvmf.conf" record its old bytes in the request's
// journal first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/request_journal.h"
#include "fabricgate/result_writer.h"

class FabricGateMgr;

class ControlHandlers {
public:
    // Every handler takes the command's value; commands without one ignore it.
    using Handler = void (ControlHandlers::*)(const std::wstring& value);

    ControlHandlers(FabricGateMgr& manager, FabricGate* target, ResultWriter& writer, RequestJournal& journal)
        : m_Manager(manager), m_Target(target), m_Writer(writer), m_Journal(journal) {}

    void Control_CreateTarget(const std::wstring& value);
    // Queues a stop, trims the target's logs, writes "nvmf.conf" and queues
    // a start when the [Init] status is 1.
    void Control_ChangeConfig(const std::wstring& value);
    // Queues a stop, puts the default copy in place of "nvmf.conf" and
    // reloads the target from it.
    void Control_ResetTarget(const std::wstring& value);
    void Control_RemoveTarget(const std::wstring& value);
    void Control_InitSectionGetStatus(const std::wstring& value);
    void Control_InitSectionSetStatus(const std::wstring& value);
    void Control_MallocSectionSetNumberOfLuns(const std::wstring& value);
    void Control_MallocSectionSetLunSizeInMB(const std::wstring& value);
    void Control_MallocSectionGetNumberOfLuns(const std::wstring& value);
    void Control_MallocSectionGetLunSizeInMB(const std::wstring& value);
    void Control_ImageSectionAddImagePath(const std::wstring& value);
    void Control_ImageSectionRemoveImagePath(const std::wstring& value);
    void Control_ImageSectionGetImageList(const std::wstring& value);
    void Control_SubSystemSectionAddListen(const std::wstring& value);
    void Control_SubSystemSectionRemoveListen(const std::wstring& value);
    void Control_SubSystemSectionSetNqn(const std::wstring& value);
    void Control_SubSystemSectionGetNqn(const std::wstring& value);
    void Control_SubSystemSectionSetNumberOfCores(const std::wstring& value);
    void Control_SubSystemSectionSetSn(const std::wstring& value);
    void Control_SubSystemSectionGetNumberOfCores(const std::wstring& value);
    void Control_SubSystemSectionGetMode(const std::wstring& value);
    void Control_SubSystemSectionGetListenConnectionList(const std::wstring& value);
    void Control_SubSystemSectionGetSn(const std::wstring& value);

private:
    // Where a handler's boundary reports from.
    struct Place {
        const char* source;
        std::int32_t firstLine;
        std::int32_t secondLine;
        const char* command;
    };

    // Runs change(target) in the handler's boundary and reports success.
    void ChangeTarget(const Place& place, const std::function<void(FabricGate&)>& change);
    // Reports (key, read(target)), the pair left out when the text is empty.
    void ReportText(const Place& place, const char* key, const std::function<std::wstring(const FabricGate&)>& read);

    using MallocSetter = void (NvmfCfgMallocSectionMgr::*)(std::uint32_t);
    using MallocGetter = std::uint32_t (NvmfCfgMallocSectionMgr::*)() const noexcept;

    // The two [Malloc] setters and getters; without the section a setter
    // changes nothing and a getter reports 0.
    void SetMallocNumber(const Place& place, const std::wstring& value, MallocSetter set);
    void WriteMallocNumber(const char* source, const char* key, MallocGetter get);
    // The request's target with its model loaded, or BaseException(4317,
    // source, line).
    FabricGate& Target(const char* source, std::int32_t line) const;
    // ("Status", "Succeeded") and one data pair (left out when empty).
    void WriteOne(const char* key, const std::string& value);

    FabricGateMgr& m_Manager;
    FabricGate* const m_Target;
    ResultWriter& m_Writer;
    RequestJournal& m_Journal;
};

// A decimal number that must fit 32 bits, strictly (see
// nvmf_cfg::ParseRequestNumber): "12abc", "0x10", "-0" and " 7" are refused,
// where the standard conversion would read 12, 0, 0 and 7, and so is a
// number above 32 bits: HresultException(E_INVALIDARG) with the reason as
// info.
std::uint32_t ParseUnsigned32(const std::wstring& value);
