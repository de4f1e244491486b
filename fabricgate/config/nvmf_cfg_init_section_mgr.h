// The [Init] section: whether the target service should run (1 start it,
// 0 leave it stopped, 2 a service operation failed).
#pragma once

#include <cstdint>
#include <string>

class NvmfCfgInitSectionMgr {
public:
    // Reads the "Status" key line: BaseException(0xC0000225,
    // "NvmfCfgInitSectionMgr::ParseStatus", 58) without one, line 62 when it
    // holds no value; a value other than a plain decimal from 0 to 2^31 - 1
    // raises HresultException(HRESULT of ERROR_INVALID_DATA, same source,
    // 62) (see nvmf_cfg::ReadSetting).
    explicit NvmfCfgInitSectionMgr(std::wstring sectionText);

    // "[Init]", the Status line and an empty line, each ending CR LF.
    std::wstring GetSectionText() const;
    std::int32_t GetStatus() const noexcept { return m_status; }
    void SetStatus(std::int32_t status) noexcept { m_status = status; }

private:
    std::wstring m_sectionText;
    std::int32_t m_status = 0;
};
