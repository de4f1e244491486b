#include "fabricgate/config/fabric_gate.h"

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"

FabricGate::FabricGate(const NvmfCfgPlatform& platform)
    : m_platform(platform), m_fileMgr(std::make_unique<NvmfCfgFileMgr>()) {}

FabricGate::~FabricGate() = default;

void FabricGate::ParseCfg() {
    // Everything is built aside first; the Subsystem manager points at the
    // new Malloc and Image managers, which move in with it.
    std::unique_ptr<NvmfCfgParser> parser = m_fileMgr->CreateParser(m_platform);
    auto initSection = parser->ParseInitSection();
    auto mallocSection = parser->ParseMallocSection();
    auto imageSection = parser->ParseImageSection();
    auto subSystemSection = parser->ParseSubSystemSection();

    m_subSystem.reset();  // it refers to the Malloc and Image managers replaced below
    m_parser = std::move(parser);
    m_init = std::move(initSection);
    m_malloc = std::move(mallocSection);
    m_image = std::move(imageSection);
    m_subSystem = std::move(subSystemSection);
}

std::wstring FabricGate::GetCfgText() const {
    if (!m_init || !m_malloc || !m_image || !m_subSystem) {
        throw BaseException(kStatusNotFound, "FabricGate::GetCfgText", 120);
    }
    using namespace nvmf_cfg;
    std::wstring text(kHeaderBlock);
    text += kCrLf;
    text += m_init->GetSectionText();
    text += kGlobalBlock;
    text += kCrLf;
    text += kRpcBlock;
    text += kCrLf;
    text += kNvmfTitle;
    text += kCrLf;
    text += kNvmfBlock;
    text += kCrLf;
    text += m_malloc->GetSectionText();
    text += m_image->GetSectionText();
    text += m_subSystem->GetSectionText();
    return text;
}

void FabricGate::SaveCfg() { m_fileMgr->Write(GetCfgText()); }

std::wstring FabricGate::GetNqn() const { return m_subSystem ? m_subSystem->GetNqn() : L""; }

std::wstring FabricGate::GetMode() const { return m_subSystem ? m_subSystem->GetMode() : L""; }

std::wstring FabricGate::GetSn() const { return m_subSystem ? m_subSystem->GetSn() : L""; }

std::set<std::wstring> FabricGate::GetListenSet() const {
    return m_subSystem ? m_subSystem->GetListenSet() : std::set<std::wstring>{};
}

void FabricGate::AddImagePath(const std::wstring& path) {
    if (m_image) {
        m_image->AddImagePath(path);
    }
}

void FabricGate::RemoveImagePath(const std::wstring& path) {
    if (m_image) {
        m_image->RemoveImagePath(path);
    }
}

void FabricGate::AddListen(const std::wstring& address) {
    if (m_subSystem) {
        m_subSystem->AddListen(address);
    }
}

void FabricGate::RemoveListen(const std::wstring& address) {
    if (m_subSystem) {
        m_subSystem->RemoveListen(address);
    }
}

void FabricGate::SetNqn(const std::wstring& nqn) {
    if (m_subSystem) {
        m_subSystem->SetNqn(nqn);
    }
}

void FabricGate::SetSn(const std::wstring& sn) {
    if (m_subSystem) {
        m_subSystem->SetSn(sn);
    }
}
