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
    // when its extension is ".img" in any case.
    NvmfCfgImageSectionMgr(std::wstring sectionText, const NvmfCfgPlatform& platform);

    // Empty without paths; else the comment line, "[Image]", the worker-cores
    // line (only above 4 cores: the even numbers 2 to the core count), one
    // "File" line per path and an empty line, each ending CR LF.
    std::wstring GetSectionText() const;

    // Raises BaseException(0x40000000, "NvmfCfgImageSectionMgr::AddImagePath",
    // 51) for a path already listed, HresultException(E_INVALIDARG, same
    // source, 48) for a path the file could not hold. The extension is not
    // checked here.
    void AddImagePath(const std::wstring& path);
    // An absent path is not an error.
    void RemoveImagePath(const std::wstring& path);
    // Appends (path, size) per path; a file that cannot be opened has size
    // "0"; a size query that fails raises HresultException(its HRESULT,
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
