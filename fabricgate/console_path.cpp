#include "fabricgate/console_path.h"

#include <algorithm>

#include "compat/win32/atl_compat.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"

namespace {

constexpr std::size_t kRealPathChars = 260;
constexpr std::size_t kFullPathChars = 32767;
constexpr char kImageDirName[] = "imagedir";
constexpr wchar_t kConsoleRoot[] = L"My Computer\\";

}  // namespace

ConsolePath& ConsolePath::Instance() {
    static ConsolePath* const table = new ConsolePath();  // used until the process ends
    return *table;
}

void ConsolePath::Init(const KEL_PORT_PARAMETER* items, std::uint32_t count) {
    if (items == nullptr) {
        return;
    }
    const KEL_PORT_PARAMETER* const end = items + count;
    const KEL_PORT_PARAMETER* const found = std::find_if(items, end, [](const KEL_PORT_PARAMETER& item) {
        return item.name != nullptr && compat::EqualsNoCase(item.name, kImageDirName);
    });
    if (found == end) {
        return;
    }
    std::lock_guard guard(m_AddLock);
    const std::uint32_t next = m_Count.load(std::memory_order_relaxed);
    if (next == kMaxDirectories || found->value == nullptr ||
        !Browser_InitDirInfo(m_Entries[next], "", found->value)) {
        throw BaseException(ERROR_INVALID_PARAMETER, "ConsolePath::Init", 28);
    }
    m_Count.store(next + 1, std::memory_order_release);
}

std::wstring ConsolePath::ConvertToFabricGatePath(std::wstring_view consolePath) const {
    std::string real;
    std::string full;
    if (Browser_ParsePath(compat::WideToAnsi(consolePath), m_Entries.data(), Count(), real, kRealPathChars, full,
                          kFullPathChars) == nullptr) {
        throw BaseException(ERROR_PATH_NOT_FOUND, "ConsolePath::ConvertToFabricGatePath", 57);
    }
    std::wstring path = compat::AnsiToWide(real);
    if (path.find(L'\\') == std::wstring::npos) {
        throw BaseException(kStatusNotFound, "ConsolePath::ConvertToFabricGatePath", 62);
    }
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

std::wstring ConsolePath::ConvertToConsolePath(std::wstring_view path) {
    std::wstring copy(path);
    std::erase(copy, L':');
    if (copy.find(L'/') == std::wstring::npos) {
        throw BaseException(kStatusNotFound, "ConsolePath::ConvertToConsolePath", 77);
    }
    std::replace(copy.begin(), copy.end(), L'/', L'\\');
    return kConsoleRoot + copy;
}
