// The [Image] section: disk image files (".img") that the target exports
// as block devices, and the worker cores of the calling thread's NUMA node.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class NvmfCfgPlatform;

// (image path, size in bytes as decimal text), in path order.
using NvmfImagePathList = std::vector<std::pair<std::wstring, std::wstring>>;

class NvmfCfgImageSectionMgr {
public:
    // Detects the worker cores (BaseException(0xC00000E5,
    // "NvmfCfgImageSectionMgr::DetectWorkerCores", 131 when the node is
    // unknown, 135 when its processors are)), then reads every line with
    // "File": the path starts at the first letter after "File" and is kept
    // when its extension is ".img" in any case. A kept path that
    // AddImagePath would refuse, or more than nvmf_cfg::kMaxImages of them,
    // raise HresultException(HRESULT of ERROR_INVALID_DATA,
    // "NvmfCfgImageSectionMgr::ParseImagePaths").
    NvmfCfgImageSectionMgr(std::wstring sectionText, const NvmfCfgPlatform& platform);

    // Empty without paths; else the comment line, "[Image]", the worker-cores
    // line (only above 4 cores: the even numbers 2 to the core count), one
    // "File" line per path and an empty line, each ending CR LF.
    std::wstring GetSectionText() const;

    // Raises BaseException(0x40000000, "NvmfCfgImageSectionMgr::AddImagePath",
    // 51) for a file already listed (under any spelling or through a link),
    // HresultException(E_INVALIDARG, same source, 48) for a path the file
    // could not hold or would not read back (see nvmf_cfg::CheckImagePath),
    // beyond nvmf_cfg::kMaxImages, or for something that exists and is not a
    // regular file. A path that does not exist yet is taken.
    void AddImagePath(const std::wstring& path);
    // An absent path is not an error.
    void RemoveImagePath(const std::wstring& path);
    // Appends (path, size) per path; a file that cannot be opened, or that
    // is neither a regular file nor a block device, has size "0"; a size query that fails raises HresultException(its HRESULT,
    // "NvmfCfgImageSectionMgr::GetImagePathList", 73), keeping what was
    // appended.
    void GetImagePathList(NvmfImagePathList& list) const;

    const std::set<std::wstring>& GetImagePaths() const noexcept { return m_imagePaths; }
    std::uint32_t GetWorkerCores() const noexcept { return m_workerCores; }

    // Processors of `mask` counted up to 8, from bit 0 while the bit's value
    // is below the mask: a single-processor mask counts 0.
    static std::uint32_t CountWorkerCores(std::uint64_t mask) noexcept;

private:
    std::wstring m_sectionText;
    std::uint32_t m_workerCores = 0;
    std::set<std::wstring> m_imagePaths;
};
