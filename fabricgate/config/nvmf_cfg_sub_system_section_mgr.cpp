/*
 * Loads the [Subsystem] section into a model of NQN, core, mode, listen addresses and serial, and
 * writes the section back from that model. Construction parses NQN, core, mode and serial in turn;
 * Mode is required and the others are optional. The listen addresses are handled by the contained
 * listen manager. The Malloc and Image section managers are held by pointer, may be null, and
 * decide how many Namespace lines are written. The copying constructor takes the other model's
 * values but binds to the pointers it is given.
 */
#include "fabricgate/config/nvmf_cfg_sub_system_section_mgr.h"

#include "compat/win32/atl_compat.h"
#include "compat/win32/last_error.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_platform.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

namespace {

// Scrambles the volume serial so the SN does not show it directly.
constexpr std::uint32_t kSnScramble = 0x5A17C0DEu;

bool IsLetter(wchar_t ch) { return compat::IsAsciiAlpha(ch); }

bool IsLetterOrDigit(wchar_t ch) { return compat::IsAsciiAlpha(ch) || compat::IsAsciiDigit(ch); }

// The search resumes at the erase position, because the text after it has shifted left. For
// example, "xAAy" with "A" removed becomes "xy".
std::wstring RemoveAll(std::wstring text, std::wstring_view part) {
    for (std::size_t pos = text.find(part); pos != std::wstring::npos; pos = text.find(part, pos)) {
        text.erase(pos, part.size());
    }
    return text;
}

}  // namespace

NvmfCfgSubSystemSectionMgr::NvmfCfgSubSystemSectionMgr(std::wstring sectionText,
                                                       const NvmfCfgMallocSectionMgr* mallocSection,
                                                       const NvmfCfgImageSectionMgr* imageSection,
                                                       const NvmfCfgPlatform& platform)
    : m_sectionText(std::move(sectionText)),
      m_listen(m_sectionText),
      m_malloc(mallocSection),
      m_image(imageSection),
      m_platform(platform) {
    ParseNqn();
    ParseCore();
    ParseMode();
    ParseSn();
}

NvmfCfgSubSystemSectionMgr::NvmfCfgSubSystemSectionMgr(const NvmfCfgSubSystemSectionMgr& other,
                                                       const NvmfCfgMallocSectionMgr* mallocSection,
                                                       const NvmfCfgImageSectionMgr* imageSection)
    : m_sectionText(other.m_sectionText),
      m_core(other.m_core),
      m_nqn(other.m_nqn),
      m_sn(other.m_sn),
      m_mode(other.m_mode),
      m_listen(other.m_listen),
      m_malloc(mallocSection),
      m_image(imageSection),
      m_platform(other.m_platform) {}

// The value begins at the first letter after the key. The NQN prefix is stripped wherever it
// appears, so the model keeps only the rest, and GetSectionText puts the prefix back. An absent or
// empty NQN stays empty and is not checked.
void NvmfCfgSubSystemSectionMgr::ParseNqn() {
    constexpr std::wstring_view kKey = L"NQN";
    if (const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey)) {
        if (auto value =
                nvmf_cfg::LineValueFrom(keyLine->line, keyLine->ValuePos(kKey), IsLetter)) {
            m_nqn = RemoveAll(std::move(*value), nvmf_cfg::kNqnPrefix);
        }
    }
    if (!m_nqn.empty()) {
        nvmf_cfg::CheckStored("NvmfCfgSubSystemSectionMgr::ParseNqn", __LINE__, nvmf_cfg::CheckNqn, m_nqn);
    }
}

void NvmfCfgSubSystemSectionMgr::ParseCore() {
    constexpr std::wstring_view kKey = L"Core";
    if (const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey)) {
        // A Core key with no setting leaves m_core unchanged; otherwise ReadSetting applies the
        // same limit that SetCore uses.
        const std::wstring_view value = nvmf_cfg::SettingText(keyLine->AfterKey(kKey));
        if (!value.empty()) {
            m_core = nvmf_cfg::ReadSetting(value, nvmf_cfg::kCoreLimit, "NvmfCfgSubSystemSectionMgr::ParseCore", 425);
        }
    }
}

void NvmfCfgSubSystemSectionMgr::ParseMode() {
    constexpr std::wstring_view kKey = L"Mode";
    constexpr const char* kSource = "NvmfCfgSubSystemSectionMgr::ParseMode";
    // Mode is the one required key. A missing key and a key with no value starting at a letter are
    // reported under separate tags.
    const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey);
    if (!keyLine) {
        throw BaseException(kStatusNotFound, kSource, 436);
    }
    auto value = nvmf_cfg::LineValueFrom(keyLine->line, keyLine->ValuePos(kKey), IsLetter);
    if (!value) {
        throw BaseException(kStatusNotFound, kSource, 440);
    }
    nvmf_cfg::CheckStored(kSource, __LINE__, nvmf_cfg::CheckMode, *value);
    m_mode = std::move(*value);
}

void NvmfCfgSubSystemSectionMgr::ParseSn() {
    constexpr std::wstring_view kKey = L"SN";
    // The serial is read from its first letter or digit onward and is not passed through CheckSn
    // here.
    if (const auto keyLine = nvmf_cfg::FindKeyLine(m_sectionText, kKey)) {
        if (auto value =
                nvmf_cfg::LineValueFrom(keyLine->line, keyLine->ValuePos(kKey), IsLetterOrDigit)) {
            m_sn = std::move(*value);
        }
    }
}

void NvmfCfgSubSystemSectionMgr::SetNqn(const std::wstring& nqn) {
    nvmf_cfg::CheckNqn(nqn, "NvmfCfgSubSystemSectionMgr::SetNqn", 470);
    m_nqn = nqn;
}

void NvmfCfgSubSystemSectionMgr::SetSn(const std::wstring& sn) {
    nvmf_cfg::CheckSn(sn, "NvmfCfgSubSystemSectionMgr::SetSn", __LINE__);
    m_sn = sn;
}

void NvmfCfgSubSystemSectionMgr::SetCore(std::uint32_t core) {
    nvmf_cfg::CheckSetting(core, nvmf_cfg::kCoreLimit, "NvmfCfgSubSystemSectionMgr::SetCore", __LINE__);
    m_core = core;
}

// Throws with the platform's last error when the volume serial cannot be read. The two shift steps
// fold the halves of the scrambled value into each other: a scrambled value of 0x00010000 becomes
// 0x00010001, then 0x00000001, since the left shift drops the upper half.
std::uint32_t NvmfCfgSubSystemSectionMgr::GenerateSn() const {
    std::uint32_t serial = 0;
    if (!m_platform.GetSystemVolumeSerial(serial)) {
        throw BaseException(compat::GetLastError(), "NvmfCfgSubSystemSectionMgr::GenerateSn", 540);
    }
    std::uint32_t x = serial ^ kSnScramble;
    x ^= x >> 16;
    x ^= x << 16;
    return x;
}

std::wstring NvmfCfgSubSystemSectionMgr::GetSectionText() const {
    std::wstring text(nvmf_cfg::kSubsystemComment);
    text += L"\r\n[Subsystem]\r\n";
    text += L"  NQN " + std::wstring(nvmf_cfg::kNqnPrefix) + m_nqn + L"\r\n";
    text += L"  Core " + std::to_wstring(m_core) + L"\r\n";
    text += L"  Mode " + m_mode + L"\r\n";
    // Listen lines come out in the set's sorted order.
    for (const std::wstring& address : m_listen.GetListenSet()) {
        text += L"  Listen RDMA " + address + L"\r\n";
    }
    // The SN line always carries GenerateSn's value, computed afresh on each call, not the stored
    // m_sn.
    text += L"  SN " + std::to_wstring(GenerateSn()) + L"\r\n";
    // Namespaces are numbered per kind. N Malloc LUNs give Malloc0 to Malloc(N-1), then each image
    // path gives Image0 upward, and a null section adds none.
    const std::uint32_t luns = m_malloc != nullptr ? m_malloc->GetNumberOfLuns() : 0;
    for (std::uint32_t lun = 0; lun < luns; ++lun) {
        text += L"  Namespace Malloc" + std::to_wstring(lun) + L"\r\n";
    }
    if (m_image != nullptr) {
        for (std::size_t i = 0; i < m_image->GetImagePaths().size(); ++i) {
            text += L"  Namespace Image" + std::to_wstring(i) + L"\r\n";
        }
    }
    return text;
}
