#include "fabricgate/config/nvmf_cfg_init_section_mgr.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_text.h"

NvmfCfgInitSectionMgr::NvmfCfgInitSectionMgr(std::wstring sectionText)
    : m_sectionText(std::move(sectionText)) {
    constexpr std::wstring_view kKey = L"Status";
    constexpr const char* kSource = "NvmfCfgInitSectionMgr::ParseStatus";
    const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey);
    if (!keyLine) {
        throw BaseException(kStatusNotFound, kSource, 58);
    }
    const std::wstring kept = nvmf_cfg::KeepChars(keyLine->AfterKey(kKey), nvmf_cfg::IsDigitOrX);
    if (kept.empty()) {
        throw BaseException(kStatusNotFound, kSource, 62);
    }
    m_status = nvmf_cfg::ParseLong32(kept);
}

std::wstring NvmfCfgInitSectionMgr::GetSectionText() const {
    return L"[Init]\r\n  Status " + std::to_wstring(m_status) + L"\r\n\r\n";
}
