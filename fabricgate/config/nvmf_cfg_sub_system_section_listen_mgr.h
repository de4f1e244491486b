// The RDMA listen addresses of the [Subsystem] section.
#pragma once

#include <set>
#include <string>

class NvmfCfgSubSystemSectionListenMgr {
public:
    // Collects the lines without "#" that hold "Listen"; of those with
    // "RDMA", the address runs from the first digit after "RDMA" to the line
    // end. A line without its CR or LF ends the collection. A repeated
    // address raises BaseException(0x40000000,
    // "NvmfCfgSubSystemSectionListenMgr::GetListenPathSet", 157), one that
    // AddListen would refuse, and more than nvmf_cfg::kMaxListens of them,
    // HresultException(HRESULT of ERROR_INVALID_DATA, same source, 155).
    explicit NvmfCfgSubSystemSectionListenMgr(std::wstring sectionText);

    // Adds the address as given. Raises BaseException(0x40000000, "NvmfCfgSubSystemSectionListenMgr::
    // AddListen", 20) for a listed address and HresultException(E_INVALIDARG,
    // same source, 17) for one that nvmf_cfg::IsListenAddress refuses or
    // beyond nvmf_cfg::kMaxListens.
    void AddListen(const std::wstring& address);
    // Removes the address; an absent address is not an error.
    void RemoveListen(const std::wstring& address);
    const std::set<std::wstring>& GetListenSet() const noexcept { return m_listenSet; }

private:
    std::wstring m_sectionText;
    std::set<std::wstring> m_listenSet;
};
