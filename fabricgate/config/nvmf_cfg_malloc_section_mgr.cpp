/*
 * Holds the [Malloc] section as two counts, the number of LUNs and the LUN size in MB. ParseNumber
 * reads them from their key lines, or the setters set them. Both paths keep the rule that a size
 * other than 0 needs LUNs, because GetSectionText writes nothing without LUNs. An empty section
 * text leaves both counts at 0.
 */
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

namespace {

// Where ParseNumber reports: without a key line, without a digit, and a
// value above its limit.
struct ParseLines {
    // The line numbers passed to the exceptions, so each key reports its own failure points.
    std::int32_t noKey;
    std::int32_t noValue;
    std::int32_t outOfRange;
};

std::uint32_t ParseNumber(std::wstring_view section, const nvmf_cfg::SettingLimit& limit, const char* source,
                          const ParseLines& lines) {
    // The key looked up is the limit's own name, widened from its narrow form.
    const std::wstring key = compat::AnsiToWide(limit.name);
    const auto keyLine = nvmf_cfg::FindKeyLine(section, key);
    if (!keyLine) {
        throw BaseException(kStatusNotFound, source, lines.noKey);
    }
    const std::wstring_view value = nvmf_cfg::SettingText(keyLine->AfterKey(key));
    if (value.empty()) {
        throw BaseException(kStatusNotFound, source, lines.noValue);
    }
    // ReadSetting reports any failure of the value against the limit with the outOfRange line.
    return nvmf_cfg::ReadSetting(value, limit, source, lines.outOfRange);
}

}  // namespace

NvmfCfgMallocSectionMgr::NvmfCfgMallocSectionMgr(std::wstring sectionText)
    : m_sectionText(std::move(sectionText)) {
    if (m_sectionText.empty()) {
        return;
    }
    m_numberOfLuns = ParseNumber(m_sectionText, nvmf_cfg::kNumberOfLunsLimit,
                                 "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", {101, 105, 107});
    m_lunSizeInMB = ParseNumber(m_sectionText, nvmf_cfg::kLunSizeInMBLimit,
                                "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", {116, 120, 122});
    // NumberOfLuns 0 with LunSizeInMB 0 is accepted, while NumberOfLuns 0 with LunSizeInMB 64 is
    // refused.
    if (m_numberOfLuns == 0 && m_lunSizeInMB != 0) {
        // A section without LUNs is not written back, nor its size.
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)),
                               "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 122,
                               "a size needs LUNs: without them the [Malloc] section is not written, in the file");
    }
}

void NvmfCfgMallocSectionMgr::SetNumberOfLuns(std::uint32_t value) {
    nvmf_cfg::CheckSetting(value, nvmf_cfg::kNumberOfLunsLimit, "NvmfCfgMallocSectionMgr::SetNumberOfLuns", __LINE__);
    m_numberOfLuns = value;
    // Clearing the size keeps the pair valid, since with 0 LUNs no size may remain.
    if (value == 0) {
        m_lunSizeInMB = 0;
    }
}

void NvmfCfgMallocSectionMgr::SetLunSizeInMB(std::uint32_t value) {
    nvmf_cfg::CheckSetting(value, nvmf_cfg::kLunSizeInMBLimit, "NvmfCfgMallocSectionMgr::SetLunSizeInMB", __LINE__);
    // This is checked against the current LUN count, so set the LUNs before the size. Starting
    // from 0 LUNs, SetNumberOfLuns(4) then SetLunSizeInMB(64) succeeds, while the reverse order
    // throws.
    if (m_numberOfLuns == 0 && value != 0) {
        throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), "NvmfCfgMallocSectionMgr::SetLunSizeInMB",
                               __LINE__, "a size needs LUNs: without them the [Malloc] section is not written");
    }
    m_lunSizeInMB = value;
}

std::wstring NvmfCfgMallocSectionMgr::GetSectionText() const {
    if (m_numberOfLuns == 0) {
        return {};
    }
    std::wstring text(nvmf_cfg::kMallocComment);
    // A CR LF separates the comment block from the section header.
    text += L"\r\n[Malloc]\r\n  NumberOfLuns  " + std::to_wstring(m_numberOfLuns) +
            L"\r\n  LunSizeInMB  " + std::to_wstring(m_lunSizeInMB) + L"\r\n\r\n";
    return text;
}
