/*
 * Holds the [Image] section as a set of image paths plus a worker-core count. The constructor
 * finds the calling thread's NUMA node through the platform and counts the processors in its mask.
 * It then reads every "File" line into the path set and refuses the text unless each path passes
 * the stored-path checks, none repeats and CheckFiles accepts them all against the image
 * directories. AddImagePath applies the same rules one path at a time, so the set holds no repeats
 * under any spelling or through a link. GetSectionText writes the set back in sorted order, and
 * GetImagePathList opens each path to report its size.
 */
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/last_error.h"
#include "compat/win32/native_path.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_blocks.h"
#include "fabricgate/config/nvmf_cfg_image_directories.h"
#include "fabricgate/config/nvmf_cfg_platform.h"
#include "fabricgate/config/nvmf_cfg_text.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

namespace {

constexpr std::wstring_view kFileKey = L"File";
constexpr const char* kParse = "NvmfCfgImageSectionMgr::ParseImagePaths";

// Size of the file at `path`, or nothing when it cannot be opened or is
// not a regular file (a FIFO, a folder): there is no size to read.
std::optional<std::wstring> ImageSizeText(const std::wstring& path) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer.
    const int fd = ::open(compat::NativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Any open failure, such as a missing file or denied access, ends here, and GetImagePathList
    // then reports the size as "0".
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    // fstat runs on the descriptor, so it judges the object that was actually opened. A folder,
    // FIFO or device gives nothing here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // errno is saved before close, which may overwrite it, so the HRESULT below comes from the
    // lseek failure.
    const int error = errno;
    ::close(fd);
    if (size < 0) {
        errno = error;
        compat::SetLastErrorFromErrno();
        const HRESULT hr = AtlHresultFromLastError();
        if (FAILED(hr)) {
            throw HresultException(static_cast<std::uint32_t>(hr),
                                   "NvmfCfgImageSectionMgr::GetImagePathList", 73);
        }
    }
    // An lseek failure whose error maps to a non-failing HRESULT falls through to here and is
    // reported as "0".
    return std::to_wstring(size < 0 ? 0 : static_cast<long long>(size));
}

// The file a path leads to (symbolic links followed), to find one file
// listed under two spellings or through a link.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;

    // Only device and inode are compared, so two identities of the same file match whatever their
    // regular flags.
    bool operator==(const FileIdentity& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

std::optional<FileIdentity> IdentityOf(const std::wstring& path) {
    struct stat info {};
    // stat follows symbolic links, so a link and its target give equal identities. A path that
    // does not exist gives nothing, and callers accept that as a file yet to be created.
    if (::stat(compat::NativePath(path).c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino, S_ISREG(info.st_mode)};
}

}  // namespace

NvmfCfgImageSectionMgr::NvmfCfgImageSectionMgr(std::wstring sectionText, const NvmfCfgPlatform& platform,
                                               const NvmfImageDirectories& directories)
    : m_sectionText(std::move(sectionText)) {
    constexpr const char* kDetect = "NvmfCfgImageSectionMgr::DetectWorkerCores";
    NvmfCfgPlatform::NumaNode node;
    // If either platform query fails, the constructor throws instead of guessing a worker-core
    // count.
    if (!platform.GetCurrentNumaNode(node)) {
        throw BaseException(kStatusInternalError, kDetect, 131);
    }
    std::uint64_t mask = 0;
    if (!platform.GetNumaNodeProcessorMask(node, mask)) {
        throw BaseException(kStatusInternalError, kDetect, 135);
    }
    m_workerCores = CountWorkerCores(mask);

    std::size_t lines = 0;
    // Lines without "File", or with a "#" anywhere on them, are skipped. Returning true keeps the
    // walk going.
    nvmf_cfg::ForEachLine(m_sectionText, 0, [&](std::wstring_view line, std::size_t) {
        const std::size_t key = line.find(kFileKey);
        if (key == std::wstring_view::npos || line.find(L'#') != std::wstring_view::npos) {
            return true;
        }
        std::wstring path(nvmf_cfg::SettingText(line.substr(key + kFileKey.size())));
        nvmf_cfg::CheckStored(kParse, __LINE__, nvmf_cfg::CheckImagePath, path);
        m_imagePaths.insert(std::move(path));
        // lines counts every accepted File line, while the set keeps each exact spelling once. A
        // text listing /a.img twice gives 2 lines and a set of 1, which the check below refuses.
        ++lines;
        return true;
    });
    // The limit is checked on the whole set after the walk, so an over-long list fails once
    // instead of at the first surplus line.
    if (m_imagePaths.size() > nvmf_cfg::kMaxImages) {
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), kParse, __LINE__,
                               "at most 256 images in the file");
    }
    // The count catches repeats under the same spelling. CheckFiles then catches repeats under
    // other spellings or through links, paths outside the image directories, and paths naming
    // non-regular files.
    nvmf_cfg::CheckStoredWith(kParse, __LINE__, [&] {
        if (m_imagePaths.size() != lines) {
            throw BaseException(kStatusObjectNameExists, kParse, __LINE__, "an image listed twice");
        }
        CheckFiles(directories, kParse, __LINE__);
    });
}

std::uint32_t NvmfCfgImageSectionMgr::CountWorkerCores(std::uint64_t mask) noexcept {
    constexpr std::uint32_t kMaxWorkerCores = 8;
    std::uint32_t count = 0;
    // Worked cases: mask 0xF counts bits 0 to 3 and stops at value 16, giving 4. Mask 0xFF reaches
    // the cap of 8 at bit 7. Mask 0x1 stops at bit 0 and gives 0.
    for (unsigned bit = 0; bit < 64 && count < kMaxWorkerCores; ++bit) {
        const std::uint64_t value = std::uint64_t{1} << bit;
        if (value >= mask) {
            break;
        }
        if ((mask & value) != 0) {
            ++count;
        }
    }
    return count;
}

std::wstring NvmfCfgImageSectionMgr::GetSectionText() const {
    if (m_imagePaths.empty()) {
        return {};
    }
    std::wstring text(nvmf_cfg::kImageComment);
    text += L"[Image]\r\n";
    // With 8 cores the line reads "  WorkerCores 2 4 6 8 ", and with 4 or fewer no line is
    // written. The constructor reads only File lines, so this line never feeds back into the
    // model.
    if (m_workerCores > 4) {
        text += L"  WorkerCores ";
        for (std::uint32_t core = 2; core <= m_workerCores; core += 2) {
            text += std::to_wstring(core) + L" ";
        }
        text += nvmf_cfg::kCrLf;
    }
    // std::set iterates in sorted order, so paths come out sorted whatever order they were read or
    // added in.
    for (const std::wstring& path : m_imagePaths) {
        text += L"  File " + path + L"\r\n";
    }
    text += nvmf_cfg::kCrLf;
    return text;
}

void NvmfCfgImageSectionMgr::AddImagePath(const std::wstring& path) {
    constexpr const char* kSource = "NvmfCfgImageSectionMgr::AddImagePath";
    // Every check runs before the insert, so a refused path leaves the set unchanged.
    nvmf_cfg::CheckImagePath(path, kSource, 48);
    const std::optional<FileIdentity> added = IdentityOf(path);
    // A path that does not exist yet has no identity and is accepted. Only something that exists
    // and is not a regular file is refused here.
    if (added && !added->regular) {
        throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), kSource, 48,
                               "an image must be a regular file");
    }
    const std::wstring spelling = nvmf_cfg::NormalizedImagePath(path);
    for (const std::wstring& listed : m_imagePaths) {
        // Listed paths are compared by normalized spelling and, when the new path exists, by the
        // file it leads to. A listed path that does not exist has no identity, so it never matches
        // on the second test.
        if (nvmf_cfg::NormalizedImagePath(listed) == spelling || (added && IdentityOf(listed) == added)) {
            throw BaseException(kStatusObjectNameExists, kSource, 51);
        }
    }
    // The count includes the new path, so once kMaxImages paths are listed the next add is
    // refused.
    nvmf_cfg::CheckImageCount(m_imagePaths.size() + 1, kSource, 48);
    m_imagePaths.insert(path);
}

void NvmfCfgImageSectionMgr::RemoveImagePath(const std::wstring& path) { m_imagePaths.erase(path); }

void NvmfCfgImageSectionMgr::CheckFiles(const NvmfImageDirectories& directories, const char* source,
                                        std::int32_t line) const {
    std::set<std::wstring> spellings;
    std::vector<FileIdentity> files;
    for (const std::wstring& path : m_imagePaths) {
        // For each path, the directory rule is judged before the regular-file and repeat rules.
        if (!directories.Holds(path)) {
            throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), source, line,
                                   "an image must lie in an image directory");
        }
        const std::optional<FileIdentity> file = IdentityOf(path);
        if (file && !file->regular) {
            throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), source, line,
                                   "an image must be a regular file");
        }
        // A repeat is a normalized spelling seen before or, for an existing file, a device and
        // inode seen before. files keeps identities only for paths that exist.
        const bool twice = !spellings.insert(nvmf_cfg::NormalizedImagePath(path)).second ||
                           (file && std::find(files.begin(), files.end(), *file) != files.end());
        if (twice) {
            throw BaseException(kStatusObjectNameExists, source, line, "an image listed twice");
        }
        if (file) {
            files.push_back(*file);
        }
    }
}

void NvmfCfgImageSectionMgr::GetImagePathList(NvmfImagePathList& list) const {
    for (const std::wstring& path : m_imagePaths) {
        // Entries go after whatever the list already holds. A path that cannot be measured gets
        // "0", while an lseek failure throws out of ImageSizeText and leaves the earlier entries
        // in place.
        list.emplace_back(path, ImageSizeText(path).value_or(L"0"));
    }
}
