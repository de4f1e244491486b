// The promise of the configuration model, checked by its tests and its
// fuzzer: a file that parses holds its values exactly as the model writes
// them (every number as its decimal, every image path as listed, each
// image once), its text is written back as a text that parses into the
// same model, and that text is written back unchanged. The one exception
// is the serial number, which is always generated when written.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>
#include <string>

#include "compat/win32/text.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

namespace nvmf_cfg_round_trip {

// What a parse gives: the model's values, or the failure that refused the text.
struct Parsed {
    bool parsed = false;
    std::string failure;
    std::wstring text;  // GetCfgText() of the model
    std::wstring sn;
    std::wstring generatedSn;
    std::string values;  // every other value, printed
    std::map<std::wstring, std::wstring> numbers;  // "Status", "NumberOfLuns", "LunSizeInMB", "Core" as read
    std::vector<std::wstring> paths;               // the image paths
};

// `bytes` as "nvmf.conf" holds them.
inline Parsed Parse(const std::string& bytes, const NvmfCfgPlatform& platform) {
    Parsed out;
    FabricGate gate(platform);
    try {
        gate.GetFileMgr().SetBytes(bytes);
        gate.ParseCfg();
    } catch (const BaseException& e) {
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
    out.numbers = {{L"Status", std::to_wstring(gate.GetInitSection()->GetStatus())},
                   {L"NumberOfLuns", std::to_wstring(gate.GetMallocSection()->GetNumberOfLuns())},
                   {L"LunSizeInMB", std::to_wstring(gate.GetMallocSection()->GetLunSizeInMB())},
                   {L"Core", std::to_wstring(subsystem.GetCore())}};
    const std::set<std::wstring>& paths = gate.GetImageSection()->GetImagePaths();
    out.paths.assign(paths.begin(), paths.end());
    return out;
}

inline Parsed Parse(const std::wstring& text, const NvmfCfgPlatform& platform) {
    return Parse(compat::WideToUtf8(text), platform);
}

// Where a parsed file states a value otherwise than the model writes it:
// a number key line whose value is not the decimal of what was read, or
// [Image] "File" lines (those without "#") that are not the listed paths,
// one each. Empty when there is none.
inline std::string StatedOtherwise(const std::wstring& text, const Parsed& parsed) {
    const struct {
        const wchar_t* section;
        const wchar_t* key;
    } numbers[] = {{L"Init", L"Status"}, {L"Malloc", L"NumberOfLuns"}, {L"Malloc", L"LunSizeInMB"},
                   {L"Subsystem", L"Core"}};
    for (const auto& n : numbers) {
        const std::wstring section = nvmf_cfg::LocateSection(text, n.section);
        const auto line = nvmf_cfg::FindKeyLine(section, n.key);
        if (!line) {
            continue;
        }
        const std::wstring stated(nvmf_cfg::SettingText(line->AfterKey(n.key)));
        const std::wstring read = parsed.numbers.at(n.key);
        if (!stated.empty() && stated != read) {
            return compat::WideToUtf8(std::wstring(n.key) + L" stated as [" + stated + L"] but read as " + read);
        }
    }
    std::multiset<std::wstring> stated;
    nvmf_cfg::ForEachLine(nvmf_cfg::LocateSection(text, L"Image"), 0, [&](std::wstring_view line, std::size_t) {
        const std::size_t key = line.find(L"File");
        if (key != std::wstring_view::npos && line.find(L'#') == std::wstring_view::npos) {
            stated.emplace(nvmf_cfg::SettingText(line.substr(key + 4)));
        }
        return true;
    });
    const std::multiset<std::wstring> listed(parsed.paths.begin(), parsed.paths.end());
    if (stated != listed) {
        std::string text = "the image lines";
        for (const std::wstring& path : stated) {
            text += " [" + compat::WideToUtf8(path) + "]";
        }
        text += " are listed as";
        for (const std::wstring& path : listed) {
            text += " [" + compat::WideToUtf8(path) + "]";
        }
        return text;
    }
    return {};
}

// Empty when `bytes` are refused, or parse into a model that states every
// value as written, whose text parses into the same model and is rebuilt
// unchanged; else what went wrong.
inline std::string Fault(const std::string& bytes, const NvmfCfgPlatform& platform) {
    const Parsed first = Parse(bytes, platform);
    if (!first.parsed) {
        return {};
    }
    if (std::string stated = StatedOtherwise(compat::Utf8ToWide(bytes), first); !stated.empty()) {
        return "the file states a value otherwise than it is written: " + stated;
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

inline std::string Fault(const std::wstring& text, const NvmfCfgPlatform& platform) {
    return Fault(compat::WideToUtf8(text), platform);
}

}  // namespace nvmf_cfg_round_trip
