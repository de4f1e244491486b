// The [Init] section: whether the target service should run (1 start it,
// 0 leave it stopped, 2 a service operation failed).
#pragma once

#include <cstdint>
#include <string>

class NvmfCfgInitSectionMgr {
public:
    // Reads the "Status" key line: BaseException(0xC0000225,
    // "NvmfCfgInitSectionMgr::ParseStatus", 58) without one, line 62 when it
    // holds no digit or x; a value that is no 32-bit number raises the
    // standard invalid-argument or out-of-range exception.
    explicit NvmfCfgInitSectionMgr(std::wstring sectionText);

    // "[Init]", the Status line and an empty line, each ending CR LF.
    std::wstring GetSectionText() const;
    std::int32_t GetStatus() const noexcept { return m_status; }
    void SetStatus(std::int32_t status) noexcept { m_status = status; }

private:
    std::wstring m_sectionText;
    std::int32_t m_status = 0;
};
