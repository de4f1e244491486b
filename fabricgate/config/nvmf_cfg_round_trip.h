// The promise of the configuration model, checked by its tests and its
// fuzzer: a text that parses is written back as a text that parses into the
// same model, and that text is written back unchanged. The one exception is
// the serial number, which is always generated when written.
#pragma once

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "compat/win32/text.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/fabric_gate.h"

namespace nvmf_cfg_round_trip {

// What a parse gives: the model's values, or the failure that refused the text.
struct Parsed {
    bool parsed = false;
    std::string failure;
    std::wstring text;  // GetCfgText() of the model
    std::wstring sn;
    std::wstring generatedSn;
    std::string values;  // every other value, printed
};

inline Parsed Parse(const std::wstring& text, const NvmfCfgPlatform& platform) {
    Parsed out;
    FabricGate gate(platform);
    gate.GetFileMgr().SetText(text);
    try {
        gate.ParseCfg();
    } catch (const BaseException& e) {
        out.failure = e.what();
        return out;
    } catch (const std::invalid_argument& e) {
        out.failure = e.what();
        return out;
    } catch (const std::out_of_range& e) {
        out.failure = e.what();
        return out;
    }
    out.parsed = true;
    out.text = gate.GetCfgText();
    const NvmfCfgSubSystemSectionMgr& subsystem = *gate.GetSubSystemSection();
    out.sn = subsystem.GetSn();
    out.generatedSn = std::to_wstring(subsystem.GenerateSn());
    std::ostringstream values;
    values << "Status " << gate.GetInitSection()->GetStatus() << "\nNumberOfLuns "
           << gate.GetMallocSection()->GetNumberOfLuns() << "\nLunSizeInMB " << gate.GetMallocSection()->GetLunSizeInMB()
           << "\nWorkerCores " << gate.GetImageSection()->GetWorkerCores() << "\n";
    for (const std::wstring& path : gate.GetImageSection()->GetImagePaths()) {
        values << "File [" << compat::WideToUtf8(path) << "]\n";
    }
    values << "NQN [" << compat::WideToUtf8(subsystem.GetNqn()) << "]\nCore " << subsystem.GetCore() << "\nMode ["
           << compat::WideToUtf8(subsystem.GetMode()) << "]\n";
    for (const std::wstring& address : subsystem.GetListenSet()) {
        values << "Listen [" << compat::WideToUtf8(address) << "]\n";
    }
    out.values = values.str();
    return out;
}

// Empty when `text` is refused, or parses into a model whose text parses
// into the same model and is rebuilt unchanged; else what went wrong.
inline std::string Fault(const std::wstring& text, const NvmfCfgPlatform& platform) {
    const Parsed first = Parse(text, platform);
    if (!first.parsed) {
        return {};
    }
    const Parsed second = Parse(first.text, platform);
    if (!second.parsed) {
        return "the rebuilt text does not parse: " + second.failure;
    }
    if (second.values != first.values) {
        return "the rebuilt text parses into another model:\n" + first.values + "-- became --\n" + second.values;
    }
    if (second.sn != second.generatedSn) {
        return "the rebuilt text reads back another SN than the one written: " + compat::WideToUtf8(second.sn);
    }
    if (second.text != first.text) {
        return "the rebuilt text changes when it is rebuilt again";
    }
    return {};
}

}  // namespace nvmf_cfg_round_trip
