// The [Malloc] section: RAM-backed test LUNs of the target. A section with
// no LUNs is left out of the file.
#pragma once

#include <cstdint>
#include <string>

class NvmfCfgMallocSectionMgr {
public:
    // An empty text gives 0 LUNs of 0 MB. Otherwise the "NumberOfLuns" and
    // "LunSizeInMB" key lines are required (BaseException(0xC0000225,
    // "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 101 / 105) and
    // ("...::ParseLunSizeInMB", 116 / 120)); each value must be a plain
    // decimal within its limit (nvmf_cfg::ReadSetting, lines 107 and 122).
    // With 0 LUNs the size must be 0 (line 122): the file keeps no size
    // without LUNs.
    explicit NvmfCfgMallocSectionMgr(std::wstring sectionText);

    // Empty without LUNs; else the comment block, "[Malloc]" and both keys.
    std::wstring GetSectionText() const;
    std::uint32_t GetNumberOfLuns() const noexcept { return m_numberOfLuns; }
    std::uint32_t GetLunSizeInMB() const noexcept { return m_lunSizeInMB; }
    // Raise HresultException(E_INVALIDARG) above nvmf_cfg::kNumberOfLunsLimit
    // and kLunSizeInMBLimit, changing nothing. Only what the file keeps is
    // taken: 0 LUNs set the size to 0 as well, and a size other than 0
    // without LUNs is refused (E_INVALIDARG).
    void SetNumberOfLuns(std::uint32_t value);
    void SetLunSizeInMB(std::uint32_t value);

private:
    std::wstring m_sectionText;
    std::uint32_t m_numberOfLuns = 0;
    std::uint32_t m_lunSizeInMB = 0;
};
