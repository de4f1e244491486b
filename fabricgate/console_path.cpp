#include "fabricgate/console_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "compat/win32/atl_compat.h"
#include "compat/win32/native_path.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_value_rules.h"

namespace {

constexpr std::size_t kRealPathChars = 260;
constexpr std::size_t kFullPathChars = 32767;
constexpr char kImageDirName[] = "imagedir";
constexpr wchar_t kConsoleRoot[] = L"My Computer\\";

// Where the native `path` leads: the pieces that exist resolved one by one
// (symbolic links followed), the rest appended as written. Nothing when a
// piece exists but cannot be resolved (a dangling or looping link, no
// permission), or when a piece that does not exist yet is "..".
std::optional<std::string> Destination(const std::string& path) {
    std::string current = "/";
    if (!path.starts_with('/')) {
        char directory[PATH_MAX];
        if (::getcwd(directory, sizeof(directory)) == nullptr) {
            return std::nullopt;
        }
        current = directory;
    }
    bool existing = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") {
            continue;
        }
        const std::string next = (current == "/" ? "" : current) + "/" + piece;
        if (existing) {
            struct stat info {};
            if (::lstat(next.c_str(), &info) == 0) {
                char resolved[PATH_MAX];
                if (::realpath(next.c_str(), resolved) == nullptr) {
                    return std::nullopt;
                }
                current = resolved;
                continue;
            }
            if (errno != ENOENT && errno != ENOTDIR) {
                return std::nullopt;
            }
            existing = false;
        }
        if (piece == "..") {
            return std::nullopt;
        }
        current = next;
    }
    return current;
}

// Whether the real path (Windows form) leads to a place under `directory`:
// judged where both lead on the file system, so a symbolic link out of the
// directory is out. Any path does under "*" (all drives).
bool LeadsUnder(const std::string& real, std::string_view directory) {
    if (directory == "*") {
        return true;
    }
    const std::optional<std::string> path = Destination(compat::NativePath(compat::AnsiToWide(real)));
    const std::optional<std::string> root =
        Destination(compat::NativePath(compat::AnsiToWide(std::string(directory))));
    if (!path || !root) {
        return false;
    }
    const std::string prefix = *root == "/" ? *root : *root + "/";
    return path->size() > prefix.size() && path->starts_with(prefix);
}

}  // namespace

namespace {

std::mutex g_TableLock;
ConsolePath* g_Table = nullptr;  // made by Instance, freed by ReleaseInstance

}  // namespace

ConsolePath& ConsolePath::Instance() {
    std::lock_guard guard(g_TableLock);
    if (g_Table == nullptr) {
        g_Table = new ConsolePath();
    }
    return *g_Table;
}

void ConsolePath::ReleaseInstance() noexcept {
    std::lock_guard guard(g_TableLock);
    delete std::exchange(g_Table, nullptr);
}

void ConsolePath::Init(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    if (const std::optional<BROWSER_DIR_INFO> entry = ParseItem(items, count)) {
        Add(*entry);
    }
}

std::optional<BROWSER_DIR_INFO> ConsolePath::ParseItem(const KEL_PORT_PARAMETER* items, std::uint32_t count) const {
    if (items == nullptr) {
        return std::nullopt;
    }
    const KEL_PORT_PARAMETER* const end = items + count;
    const KEL_PORT_PARAMETER* const found = std::find_if(items, end, [](const KEL_PORT_PARAMETER& item) {
        return item.name != nullptr && compat::EqualsNoCase(item.name, kImageDirName);
    });
    if (found == end) {
        return std::nullopt;
    }
    BROWSER_DIR_INFO entry;
    if (Count() == kMaxDirectories || found->value == nullptr || !Browser_InitDirInfo(entry, "", found->value)) {
        throw BaseException(ERROR_INVALID_PARAMETER, "ConsolePath::Init", 28);
    }
    return entry;
}

void ConsolePath::Add(const BROWSER_DIR_INFO& entry) {
    std::lock_guard guard(m_AddLock);
    const std::uint32_t next = m_Count.load(std::memory_order_relaxed);
    if (next == kMaxDirectories) {
        throw BaseException(ERROR_INVALID_PARAMETER, "ConsolePath::Init", 28);
    }
    m_Entries[next] = entry;
    m_Count.store(next + 1, std::memory_order_release);
}

namespace {

// The stored form of the real path `real` that `entry` gave; see
// ConvertToFabricGatePath.
std::wstring StoredPath(const BROWSER_DIR_INFO& entry, const std::string& real, ConsolePath::Check check) {
    if (check == ConsolePath::Check::Destination && !LeadsUnder(real, entry.directory)) {
        throw BaseException(ERROR_PATH_NOT_FOUND, "ConsolePath::ConvertToFabricGatePath", 57);
    }
    const std::wstring path = compat::AnsiToWide(real);
    if (path.find(L'\\') == std::wstring::npos) {
        throw BaseException(kStatusNotFound, "ConsolePath::ConvertToFabricGatePath", 62);
    }
    // One spelling per file: the list names it so, and a remove by the
    // listed name finds it.
    return nvmf_cfg::PlainImagePath(path);
}

}  // namespace

std::wstring ConsolePath::ConvertToFabricGatePath(std::wstring_view consolePath, Check check) const {
    std::string real;
    std::string full;
    const BROWSER_DIR_INFO* const entry = Browser_ParsePath(compat::WideToAnsi(consolePath), m_Entries.data(),
                                                            Count(), real, kRealPathChars, full, kFullPathChars);
    if (entry == nullptr) {
        throw BaseException(ERROR_PATH_NOT_FOUND, "ConsolePath::ConvertToFabricGatePath", 57);
    }
    return StoredPath(*entry, real, check);
}

bool ConsolePath::Holds(std::wstring_view path) const {
    const std::uint32_t count = Count();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (EntryHolds(m_Entries[i], path)) {
            return true;
        }
    }
    return false;
}

bool ConsolePath::EntryHolds(const BROWSER_DIR_INFO& entry, std::wstring_view path) {
    // The entry must give the stored path back as it stands.
    std::string real;
    std::string full;
    if (Browser_ParsePath(compat::WideToAnsi(path), &entry, 1, real, kRealPathChars, full, kFullPathChars) == nullptr) {
        return false;
    }
    try {
        return StoredPath(entry, real, Check::Destination) == path;
    } catch (const BaseException&) {
        return false;
    }
}

std::wstring ConsolePath::ConvertToConsolePath(std::wstring_view path) {
    std::wstring copy(path);
    if (copy.size() >= 2 && compat::IsAsciiAlpha(copy[0]) && copy[1] == L':') {
        copy.erase(1, 1);
    }
    if (copy.find(L'/') == std::wstring::npos) {
        throw BaseException(kStatusNotFound, "ConsolePath::ConvertToConsolePath", 77);
    }
    std::replace(copy.begin(), copy.end(), L'/', L'\\');
    return kConsoleRoot + copy;
}
