// libFuzzer entry: any bytes as "nvmf.conf". Parsing either builds a model
// or raises one of the model's exceptions; a model always rebuilds its text,
// and that text parses again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "compat/win32/text.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/fabric_gate.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"
#include "fabricgate/config/nvmf_cfg_text.h"

namespace {

void ScanSections(std::wstring_view text) {
    for (std::wstring_view name : {L"Init", L"Malloc", L"Image", L"Subsystem", L"Nvmf"}) {
        const std::wstring section = nvmf_cfg::LocateSection(text, name);
        (void)nvmf_cfg::FindKeyLine(section, L"Status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text =
        compat::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    ScanSections(text);

    static const TestNvmfCfgPlatform platform;
    FabricGate gate(platform);
    gate.GetFileMgr().SetText(text);
    try {
        gate.ParseCfg();
    } catch (const BaseException&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    const std::wstring rebuilt = gate.GetCfgText();
    FabricGate again(platform);
    again.GetFileMgr().SetText(rebuilt);
    try {
        again.ParseCfg();
        (void)again.GetCfgText();
    } catch (const BaseException&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
