/*
 * Each Parse method locates one named section in the stored text, builds its manager and hands
 * ownership to the caller. The Malloc and Image parsers also keep raw pointers to the managers
 * they return. The Subsystem parser passes those pointers on, so its manager sees the managers
 * parsed last, or null for either one not yet parsed.
 */
#include "fabricgate/config/nvmf_cfg_parser.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_init_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_sub_system_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_text.h"

NvmfCfgParser::NvmfCfgParser(std::wstring text, const NvmfCfgPlatform& platform,
                             const NvmfImageDirectories& directories)
    : m_text(std::move(text)), m_platform(platform), m_directories(directories) {}

NvmfCfgParser::~NvmfCfgParser() = default;

std::unique_ptr<NvmfCfgInitSectionMgr> NvmfCfgParser::ParseInitSection() {
    std::wstring section = nvmf_cfg::LocateSection(m_text, L"Init");
    // Init and Subsystem treat an empty located section as absent and throw, while Malloc and
    // Image pass the empty text to their managers.
    if (section.empty()) {
        throw BaseException(kStatusNotFound, "NvmfCfgParser::ParseInitSection", 18);
    }
    return std::make_unique<NvmfCfgInitSectionMgr>(std::move(section));
}

std::unique_ptr<NvmfCfgMallocSectionMgr> NvmfCfgParser::ParseMallocSection() {
    auto manager =
        std::make_unique<NvmfCfgMallocSectionMgr>(nvmf_cfg::LocateSection(m_text, L"Malloc"));
    // If the constructor throws, this line is never reached and the previously recorded pointer
    // stays.
    m_malloc = manager.get();
    return manager;
}

std::unique_ptr<NvmfCfgImageSectionMgr> NvmfCfgParser::ParseImageSection() {
    auto manager = std::make_unique<NvmfCfgImageSectionMgr>(
        nvmf_cfg::LocateSection(m_text, L"Image"), m_platform, m_directories);
    m_image = manager.get();
    return manager;
}

std::unique_ptr<NvmfCfgSubSystemSectionMgr> NvmfCfgParser::ParseSubSystemSection() {
    std::wstring section = nvmf_cfg::LocateSection(m_text, L"Subsystem");
    if (section.empty()) {
        throw BaseException(kStatusNotFound, "NvmfCfgParser::ParseSubSystemSection", 46);
    }
    return std::make_unique<NvmfCfgSubSystemSectionMgr>(std::move(section), m_malloc, m_image,
                                                        m_platform);
}
