// libFuzzer entry: any bytes as "nvmf.conf". Reading either refuses the
// bytes with one of the model's exceptions or builds a model that the file
// states exactly as it would be written (numbers, image paths, each image
// once) and whose text parses into the same model and is rebuilt unchanged
// (see nvmf_cfg_round_trip.h); anything else aborts with the difference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compat/win32/text.h"
#include "fabricgate/config/nvmf_cfg_round_trip.h"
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
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ScanSections(compat::Utf8ToWide(bytes));

    static const TestNvmfCfgPlatform platform;
    const std::string fault = nvmf_cfg_round_trip::Fault(bytes, platform);
    if (!fault.empty()) {
        std::fprintf(stderr, "round trip broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
