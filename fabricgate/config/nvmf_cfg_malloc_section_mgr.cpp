#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"
#include "fabricgate/config/nvmf_cfg_text.h"

namespace {

bool IsHexDigit(wchar_t ch) {
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
}

std::uint32_t ParseNumber(std::wstring_view section, std::wstring_view key, const char* source,
                          std::int32_t noKeyLine, std::int32_t noValueLine) {
    const auto keyLine = nvmf_cfg::FindKeyLine(section, key);
    if (!keyLine) {
        throw BaseException(kStatusNotFound, source, noKeyLine);
    }
    const std::wstring kept = nvmf_cfg::KeepChars(keyLine->AfterKey(key), IsHexDigit);
    if (kept.empty()) {
        throw BaseException(kStatusNotFound, source, noValueLine);
    }
    return static_cast<std::uint32_t>(nvmf_cfg::ParseLong32(kept));
}

}  // namespace

NvmfCfgMallocSectionMgr::NvmfCfgMallocSectionMgr(std::wstring sectionText)
    : m_sectionText(std::move(sectionText)) {
    if (m_sectionText.empty()) {
        return;
    }
    m_numberOfLuns = ParseNumber(m_sectionText, L"NumberOfLuns",
                                 "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 101, 105);
    m_lunSizeInMB = ParseNumber(m_sectionText, L"LunSizeInMB",
                                "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 116, 120);
}

std::wstring NvmfCfgMallocSectionMgr::GetSectionText() const {
    if (m_numberOfLuns == 0) {
        return {};
    }
    std::wstring text(nvmf_cfg::kMallocComment);
    text += L"\r\n[Malloc]\r\n  NumberOfLuns  " + std::to_wstring(m_numberOfLuns) +
            L"\r\n  LunSizeInMB  " + std::to_wstring(m_lunSizeInMB) + L"\r\n\r\n";
    return text;
}
