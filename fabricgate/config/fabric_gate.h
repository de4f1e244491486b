// The configuration target: one "nvmf.conf", its file manager, and the
// section managers parsed from it, which together rebuild the whole file.
// A reload replaces the sections only when the whole file parsed, so a
// failed reload leaves the previous model intact and usable.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "fabricgate/config/nvmf_cfg_file_mgr.h"
#include "fabricgate/config/nvmf_cfg_image_directories.h"
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_init_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_parser.h"
#include "fabricgate/config/nvmf_cfg_platform.h"
#include "fabricgate/config/nvmf_cfg_sub_system_section_mgr.h"

class FabricGate {
public:
    // The parsed sections as one unit: built aside by a load, copied to take
    // changes back, and put in place whole. The Subsystem manager refers to
    // the Malloc and Image managers of the same model.
    struct Model {
        std::unique_ptr<NvmfCfgInitSectionMgr> init;
        std::unique_ptr<NvmfCfgMallocSectionMgr> malloc;
        std::unique_ptr<NvmfCfgImageSectionMgr> image;
        // Last: refers to the two above, so it goes first.
        std::unique_ptr<NvmfCfgSubSystemSectionMgr> subSystem;

        bool Complete() const noexcept { return init && malloc && image && subSystem; }
    };

    // `platform` and `directories` (where images may lie) must outlive the
    // target.
    explicit FabricGate(const NvmfCfgPlatform& platform = SystemNvmfCfgPlatform(),
                        const NvmfImageDirectories& directories = AnyImageDirectory());
    FabricGate(const FabricGate&) = delete;
    FabricGate& operator=(const FabricGate&) = delete;
    ~FabricGate();

    // Builds the model from the file manager's text: [Init] and [Subsystem]
    // are required, [Malloc] and [Image] optional. Failures of the parser and
    // the section managers propagate unchanged and leave the model as it was.
    void ParseCfg();
    // True once a ParseCfg succeeded (or a complete model was put in place).
    bool IsLoaded() const noexcept { return m_model.Complete(); }
    // A copy of the sections, empty before the model is loaded.
    Model CopyModel() const;
    // Puts `model` in place of the sections and returns the ones it replaced.
    Model ReplaceModel(Model model) noexcept;
    // The whole file: fixed blocks and the four sections. Raises
    // BaseException(0xC0000225, "FabricGate::GetCfgText", 120) before a
    // successful ParseCfg.
    std::wstring GetCfgText() const;
    // Raises what NvmfCfgImageSectionMgr::CheckFiles raises ("FabricGate::
    // CheckImageFiles") when a listed image is no longer one the target
    // may open; nothing before the model is loaded. Run before the images
    // are listed or written back.
    void CheckImageFiles() const;
    // CheckImageFiles(), then writes GetCfgText() to the file the file
    // manager has open. Does not look at the save flag.
    void SaveCfg();

    // Forwarders to the Subsystem section: empty before a successful ParseCfg.
    std::wstring GetNqn() const;
    std::wstring GetMode() const;
    std::wstring GetSn() const;
    std::set<std::wstring> GetListenSet() const;

    // Forwarders that do nothing while their section manager is absent.
    void AddImagePath(const std::wstring& path);
    void RemoveImagePath(const std::wstring& path);
    void AddListen(const std::wstring& address);
    void RemoveListen(const std::wstring& address);
    void SetNqn(const std::wstring& nqn);
    void SetSn(const std::wstring& sn);

    NvmfCfgFileMgr& GetFileMgr() noexcept { return *m_fileMgr; }
    // Null until the first successful ParseCfg.
    NvmfCfgInitSectionMgr* GetInitSection() noexcept { return m_model.init.get(); }
    NvmfCfgMallocSectionMgr* GetMallocSection() noexcept { return m_model.malloc.get(); }
    NvmfCfgImageSectionMgr* GetImageSection() noexcept { return m_model.image.get(); }
    NvmfCfgSubSystemSectionMgr* GetSubSystemSection() noexcept { return m_model.subSystem.get(); }
    const NvmfCfgInitSectionMgr* GetInitSection() const noexcept { return m_model.init.get(); }
    const NvmfCfgMallocSectionMgr* GetMallocSection() const noexcept { return m_model.malloc.get(); }
    const NvmfCfgImageSectionMgr* GetImageSection() const noexcept { return m_model.image.get(); }
    const NvmfCfgSubSystemSectionMgr* GetSubSystemSection() const noexcept { return m_model.subSystem.get(); }

    // 1: the model may be written back (the owner sets it after each load).
    std::int32_t GetSaveFlag() const noexcept { return m_saveFlag; }
    void SetSaveFlag(std::int32_t flag) noexcept { m_saveFlag = flag; }

private:
    const NvmfCfgPlatform& m_platform;
    const NvmfImageDirectories& m_directories;
    std::int32_t m_saveFlag = 1;
    std::unique_ptr<NvmfCfgFileMgr> m_fileMgr;
    std::unique_ptr<NvmfCfgParser> m_parser;
    Model m_model;
};
