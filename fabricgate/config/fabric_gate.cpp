/*
 * Implements the configuration target. ParseCfg builds a fresh model through the file manager's
 * parser and swaps it in. CopyModel and ReplaceModel let callers edit a copy and put it back.
 * GetCfgText and SaveCfg turn the model into file text, and the remaining methods forward to the
 * section managers when they are present.
 */
#include "fabricgate/config/fabric_gate.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"

FabricGate::FabricGate(const NvmfCfgPlatform& platform, const NvmfImageDirectories& directories)
    : m_platform(platform), m_directories(directories), m_fileMgr(std::make_unique<NvmfCfgFileMgr>()) {}

FabricGate::~FabricGate() = default;

void FabricGate::ParseCfg() {
    // Everything is built aside first and put in place only when all of it
    // parsed.
    std::unique_ptr<NvmfCfgParser> parser = m_fileMgr->CreateParser(m_platform, m_directories);
    // If any section parse throws, the local model and parser are destroyed, and m_model and
    // m_parser keep their previous values.
    Model model;
    model.init = parser->ParseInitSection();
    model.malloc = parser->ParseMallocSection();
    model.image = parser->ParseImageSection();
    model.subSystem = parser->ParseSubSystemSection();
    // The parser is kept only after all four sections parsed; the old model that ReplaceModel
    // returns is destroyed at the end of the next statement.
    m_parser = std::move(parser);
    ReplaceModel(std::move(model));
}

FabricGate::Model FabricGate::CopyModel() const {
    Model copy;
    if (!IsLoaded()) {
        return copy;
    }
    copy.init = std::make_unique<NvmfCfgInitSectionMgr>(*m_model.init);
    copy.malloc = std::make_unique<NvmfCfgMallocSectionMgr>(*m_model.malloc);
    copy.image = std::make_unique<NvmfCfgImageSectionMgr>(*m_model.image);
    // The Subsystem copy is given the new Malloc and Image copies rather than the original's
    // managers.
    copy.subSystem =
        std::make_unique<NvmfCfgSubSystemSectionMgr>(*m_model.subSystem, copy.malloc.get(), copy.image.get());
    return copy;
}

FabricGate::Model FabricGate::ReplaceModel(Model model) noexcept {
    // A swap cannot throw, so the new model goes in whole or not at all.
    std::swap(m_model, model);
    return model;
}

std::wstring FabricGate::GetCfgText() const {
    if (!IsLoaded()) {
        throw BaseException(kStatusNotFound, "FabricGate::GetCfgText", 120);
    }
    using namespace nvmf_cfg;
    // Section texts are interleaved with the fixed blocks in file order; the CrLf after each fixed
    // block separates it from what follows.
    std::wstring text(kHeaderBlock);
    text += kCrLf;
    text += m_model.init->GetSectionText();
    text += kGlobalBlock;
    text += kCrLf;
    text += kRpcBlock;
    text += kCrLf;
    text += kNvmfTitle;
    text += kCrLf;
    text += kNvmfBlock;
    text += kCrLf;
    text += m_model.malloc->GetSectionText();
    text += m_model.image->GetSectionText();
    text += m_model.subSystem->GetSectionText();
    return text;
}

void FabricGate::CheckImageFiles() const {
    if (m_model.image) {
        m_model.image->CheckFiles(m_directories, "FabricGate::CheckImageFiles", __LINE__);
    }
}

void FabricGate::SaveCfg() {
    // The check runs first, so a failing image check raises before anything is written.
    CheckImageFiles();
    m_fileMgr->Write(GetCfgText());
}

// These getters answer with empty values before a load instead of throwing.
std::wstring FabricGate::GetNqn() const { return m_model.subSystem ? m_model.subSystem->GetNqn() : L""; }

std::wstring FabricGate::GetMode() const { return m_model.subSystem ? m_model.subSystem->GetMode() : L""; }

std::wstring FabricGate::GetSn() const { return m_model.subSystem ? m_model.subSystem->GetSn() : L""; }

std::set<std::wstring> FabricGate::GetListenSet() const {
    return m_model.subSystem ? m_model.subSystem->GetListenSet() : std::set<std::wstring>{};
}

void FabricGate::AddImagePath(const std::wstring& path) {
    if (m_model.image) {
        m_model.image->AddImagePath(path);
    }
}

void FabricGate::RemoveImagePath(const std::wstring& path) {
    if (m_model.image) {
        m_model.image->RemoveImagePath(path);
    }
}

void FabricGate::AddListen(const std::wstring& address) {
    if (m_model.subSystem) {
        m_model.subSystem->AddListen(address);
    }
}

void FabricGate::RemoveListen(const std::wstring& address) {
    if (m_model.subSystem) {
        m_model.subSystem->RemoveListen(address);
    }
}

void FabricGate::SetNqn(const std::wstring& nqn) {
    if (m_model.subSystem) {
        m_model.subSystem->SetNqn(nqn);
    }
}

void FabricGate::SetSn(const std::wstring& sn) {
    if (m_model.subSystem) {
        m_model.subSystem->SetSn(sn);
    }
}
