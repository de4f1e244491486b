// The [Image] section: disk image files (".img") that the target exports
// as block devices, and the worker cores of the calling thread's NUMA node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fabricgate/config/nvmf_cfg_image_directories.h"

class NvmfCfgPlatform;

// (image path, size in bytes as decimal text), in path order.
using NvmfImagePathList = std::vector<std::pair<std::wstring, std::wstring>>;

class NvmfCfgImageSectionMgr {
public:
    // Detects the worker cores (BaseException(0xC00000E5,
    // "NvmfCfgImageSectionMgr::DetectWorkerCores", 131 when the node is
    // unknown, 135 when its processors are)), then reads every line with
    // "File" and without "#": the path follows "File" and blanks and runs
    // to the line end. A path that AddImagePath would refuse, that
    // CheckFiles refuses, listed twice, or more than nvmf_cfg::kMaxImages of
    // them, raise HresultException(HRESULT of ERROR_INVALID_DATA,
    // "NvmfCfgImageSectionMgr::ParseImagePaths"): the file is read only
    // when it is exactly what the model would write.
    NvmfCfgImageSectionMgr(std::wstring sectionText, const NvmfCfgPlatform& platform,
                           const NvmfImageDirectories& directories = AnyImageDirectory());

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
    // Whether every listed path is still what the target may open: held by
    // `directories` and, when something exists there, a regular file
    // (HresultException(E_INVALIDARG, source, line) otherwise), and each
    // file listed once (BaseException(0x40000000, source, line)). Links
    // made after a path was added are judged where they now lead.
    void CheckFiles(const NvmfImageDirectories& directories, const char* source, std::int32_t line) const;
    // Appends (path, size) per path; a file that cannot be opened, or that
    // is not a regular file, has size "0" (it is never waited on); a size
    // query that fails raises HresultException(its HRESULT,
    // "NvmfCfgImageSectionMgr::GetImagePathList", 73), keeping what was
    // appended. Run CheckFiles first: the list opens what the paths lead to.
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
