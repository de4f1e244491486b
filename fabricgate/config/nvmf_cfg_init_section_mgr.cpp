/*
 * Reads the Status key of the [Init] section into a signed number and writes back only that number
 * as a three-line section.
 */
#include "fabricgate/config/nvmf_cfg_init_section_mgr.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

NvmfCfgInitSectionMgr::NvmfCfgInitSectionMgr(std::wstring sectionText)
    : m_sectionText(std::move(sectionText)) {
    constexpr std::wstring_view kKey = L"Status";
    constexpr const char* kSource = "NvmfCfgInitSectionMgr::ParseStatus";
    const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey);
    if (!keyLine) {
        throw BaseException(kStatusNotFound, kSource, 58);
    }
    const std::wstring_view value = nvmf_cfg::SettingText(keyLine->AfterKey(kKey));
    if (value.empty()) {
        throw BaseException(kStatusNotFound, kSource, 62);
    }
    m_status = static_cast<std::int32_t>(nvmf_cfg::ReadSetting(value, nvmf_cfg::kStatusLimit, kSource, 62));
}

std::wstring NvmfCfgInitSectionMgr::GetSectionText() const {
    return L"[Init]\r\n  Status " + std::to_wstring(m_status) + L"\r\n\r\n";
}
