// Cuts the text of "nvmf.conf" into the sections the plug-in manages and
// builds their managers. The caller owns every manager it gets; the parser
// remembers the last Malloc and Image managers (without owning them) for
// the Subsystem manager, which reads them to list its namespaces.
#pragma once

#include <memory>
#include <string>

class NvmfCfgPlatform;
class NvmfImageDirectories;
class NvmfCfgInitSectionMgr;
class NvmfCfgMallocSectionMgr;
class NvmfCfgImageSectionMgr;
class NvmfCfgSubSystemSectionMgr;

class NvmfCfgParser {
public:
    // `platform` must outlive the parser and the managers it builds;
    // `directories` judge the image paths while they are read.
    NvmfCfgParser(std::wstring text, const NvmfCfgPlatform& platform, const NvmfImageDirectories& directories);
    ~NvmfCfgParser();

    // Raises BaseException(0xC0000225, "NvmfCfgParser::ParseInitSection", 18)
    // without an [Init] section.
    std::unique_ptr<NvmfCfgInitSectionMgr> ParseInitSection();
    // Both accept a missing section (the manager is then empty).
    std::unique_ptr<NvmfCfgMallocSectionMgr> ParseMallocSection();
    std::unique_ptr<NvmfCfgImageSectionMgr> ParseImageSection();
    // Raises BaseException(0xC0000225, "NvmfCfgParser::ParseSubSystemSection",
    // 46) without a [Subsystem] section. Parse Malloc and Image first, and
    // keep their managers alive as long as this one.
    std::unique_ptr<NvmfCfgSubSystemSectionMgr> ParseSubSystemSection();

    const std::wstring& GetText() const noexcept { return m_text; }

private:
    std::wstring m_text;
    const NvmfCfgPlatform& m_platform;
    const NvmfImageDirectories& m_directories;
    const NvmfCfgMallocSectionMgr* m_malloc = nullptr;
    const NvmfCfgImageSectionMgr* m_image = nullptr;
};
