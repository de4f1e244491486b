/*
 * Reads the RDMA listen addresses of a section into a sorted set, and lets callers add and remove
 * addresses afterwards. The constructor first gathers every line without "#" that mentions
 * "Listen". From each gathered line that holds "RDMA" it takes the value starting at the first
 * digit after it, checks the address, refuses repeats, and at the end checks the total count.
 * AddListen applies the same address check and a count check before inserting. The kept section
 * text is not consulted after construction.
 */
#include "fabricgate/config/nvmf_cfg_sub_system_section_listen_mgr.h"

#include <vector>

#include "compat/win32/atl_compat.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

NvmfCfgSubSystemSectionListenMgr::NvmfCfgSubSystemSectionListenMgr(std::wstring sectionText)
    : m_sectionText(std::move(sectionText)) {
    constexpr std::wstring_view kTransport = L"RDMA";
    std::vector<std::wstring_view> lines;
    nvmf_cfg::ForEachLine(m_sectionText, 0, [&](std::wstring_view line, std::size_t) {
        if (line.find(L'#') == std::wstring_view::npos &&
            line.find(L"Listen") != std::wstring_view::npos) {
            lines.push_back(line);
        }
        return true;
    });
    for (std::wstring_view line : lines) {
        const std::size_t transport = line.find(kTransport);
        if (transport == std::wstring_view::npos) {
            continue;
        }
        const auto address =
            nvmf_cfg::LineValueFrom(line, transport + kTransport.size(), compat::IsAsciiDigit);
        if (!address) {
            // A line with "RDMA" but no digit after it stops the scan, so later lines are not
            // read.
            break;
        }
        nvmf_cfg::CheckStored("NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 155,
                              nvmf_cfg::CheckListenAddress, *address);
        if (!m_listenSet.insert(*address).second) {
            throw BaseException(kStatusObjectNameExists,
                                "NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 157);
        }
    }
    nvmf_cfg::CheckStoredWith("NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 155,
                              [this] { nvmf_cfg::CheckListenCount(m_listenSet.size(), "", 0); });
}

void NvmfCfgSubSystemSectionListenMgr::AddListen(const std::wstring& address) {
    constexpr const char* kSource = "NvmfCfgSubSystemSectionListenMgr::AddListen";
    nvmf_cfg::CheckListenAddress(address, kSource, 17);
    // The count is checked only for a new address, so repeating a listed one at the limit reports
    // the name clash rather than the count error.
    if (m_listenSet.count(address) == 0) {
        nvmf_cfg::CheckListenCount(m_listenSet.size() + 1, kSource, 17);
    }
    if (!m_listenSet.insert(address).second) {
        throw BaseException(kStatusObjectNameExists, kSource, 20);
    }
}

void NvmfCfgSubSystemSectionListenMgr::RemoveListen(const std::wstring& address) {
    m_listenSet.erase(address);
}
