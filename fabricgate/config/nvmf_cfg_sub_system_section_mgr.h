// The [Subsystem] section: the one NVMe-oF subsystem the target exports.
// Its namespace lines follow the [Malloc] and [Image] managers it reads
// (without owning them); its SN line is always generated from the system
// volume, whatever SN was parsed or set.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "fabricgate/config/nvmf_cfg_sub_system_section_listen_mgr.h"

class NvmfCfgMallocSectionMgr;
class NvmfCfgImageSectionMgr;
class NvmfCfgPlatform;

class NvmfCfgSubSystemSectionMgr {
public:
    // Reads NQN (prefix removed), Core (0 without a value; else a plain
    // decimal within nvmf_cfg::kCoreLimit, or "...::ParseCore", 425 from
    // nvmf_cfg::ReadSetting), Mode and SN, and the
    // listen addresses. An NQN, mode or listen address that the setters
    // would refuse raises HresultException(HRESULT of ERROR_INVALID_DATA):
    // it would not be written back as it was read. Only Mode is required: BaseException(0xC0000225,
    // "NvmfCfgSubSystemSectionMgr::ParseMode", 436 without its key line, 440
    // when that line lacks CR or LF). `mallocSection` and `imageSection` may be null.
    NvmfCfgSubSystemSectionMgr(std::wstring sectionText,
                               const NvmfCfgMallocSectionMgr* mallocSection,
                               const NvmfCfgImageSectionMgr* imageSection,
                               const NvmfCfgPlatform& platform);
    // A copy of `other` that reads these Malloc and Image managers instead of
    // the ones `other` reads (a copy of the whole model brings its own).
    NvmfCfgSubSystemSectionMgr(const NvmfCfgSubSystemSectionMgr& other, const NvmfCfgMallocSectionMgr* mallocSection,
                               const NvmfCfgImageSectionMgr* imageSection);
    NvmfCfgSubSystemSectionMgr(const NvmfCfgSubSystemSectionMgr&) = delete;
    NvmfCfgSubSystemSectionMgr& operator=(const NvmfCfgSubSystemSectionMgr&) = delete;

    // The comment block, "[Subsystem]", NQN, Core, Mode, the Listen lines,
    // the generated SN and a Namespace line per Malloc LUN and per image;
    // no empty line after it.
    std::wstring GetSectionText() const;

    // Raises HresultException(E_INVALIDARG, "...::SetNqn", 470) for an NQN
    // the file could not hold (see nvmf_cfg::CheckNqn); takes it without the
    // prefix.
    void SetNqn(const std::wstring& nqn);
    // Raises HresultException(E_INVALIDARG) above nvmf_cfg::kCoreLimit.
    void SetCore(std::uint32_t core);
    // Kept for reading back only; the file gets GenerateSn(). Raises
    // HresultException(E_INVALIDARG) for a value nvmf_cfg::CheckSn refuses.
    void SetSn(const std::wstring& sn);
    void AddListen(const std::wstring& address) { m_listen.AddListen(address); }
    void RemoveListen(const std::wstring& address) { m_listen.RemoveListen(address); }

    const std::wstring& GetNqn() const noexcept { return m_nqn; }
    std::uint32_t GetCore() const noexcept { return m_core; }
    const std::wstring& GetMode() const noexcept { return m_mode; }
    const std::wstring& GetSn() const noexcept { return m_sn; }
    const std::set<std::wstring>& GetListenSet() const noexcept { return m_listen.GetListenSet(); }

    // The system volume's serial number, scrambled; the same on every call
    // on one machine. Raises BaseException(last error,
    // "NvmfCfgSubSystemSectionMgr::GenerateSn", 540) when it cannot be read.
    std::uint32_t GenerateSn() const;

private:
    void ParseNqn();
    void ParseCore();
    void ParseMode();
    void ParseSn();

    std::wstring m_sectionText;
    std::uint32_t m_core = 0;
    std::wstring m_nqn;
    std::wstring m_sn;
    std::wstring m_mode;
    NvmfCfgSubSystemSectionListenMgr m_listen;
    const NvmfCfgMallocSectionMgr* m_malloc;
    const NvmfCfgImageSectionMgr* m_image;
    const NvmfCfgPlatform& m_platform;
};
