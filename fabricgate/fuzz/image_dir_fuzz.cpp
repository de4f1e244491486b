// libFuzzer entry: the first line is an "imagedir" descriptor, every further
// line a console path. A parsed entry keeps its fields terminated; a path it
// admits never climbs with "..", and under a directory other than "*" its
// real path begins with that directory, spelt as the file system compares
// it (with case, but for a drive letter), and does not climb after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compat/jotlib/jotlib.h"
#include "compat/win32/atl_compat.h"
#include "fabricgate/image_browser.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <std::size_t N>
bool Terminated(const char (&field)[N]) {
    return std::find(field, field + N, '\0') != field + N;
}

std::string Backslashed(std::string_view path) {
    std::string copy(path);
    std::replace(copy.begin(), copy.end(), '/', '\\');
    return copy;
}

bool HasClimb(std::string_view path) {
    const std::string text = "\\" + Backslashed(path) + "\\";
    return text.find("\\..\\") != std::string::npos;
}

void CheckPath(const BROWSER_DIR_INFO& entry, std::string_view path) {
    std::string real;
    std::string full;
    if (Browser_ParsePath(path, &entry, 1, real, 260, full, 32767) == nullptr) {
        return;
    }
    Check(real.size() < 260 && full.size() < 32767);
    Check(!HasClimb(path));
    // The host's directory may hold anything; what follows it must not climb.
    const std::string_view directory = entry.directory;
    const std::string prefix = directory == "*" ? std::string() : Backslashed(directory);
    const std::string_view realView = real;
    const std::size_t drive = prefix.size() >= 2 && prefix[1] == ':' ? 1 : 0;
    Check(realView.size() >= prefix.size() && compat::EqualsNoCase(realView.substr(0, drive), prefix.substr(0, drive)) &&
          realView.substr(drive, prefix.size() - drive) == std::string_view(prefix).substr(drive));
    Check(!HasClimb(realView.substr(prefix.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        qmJotlib_SetCaptureHook([](void*, std::int32_t, std::uint32_t, const char*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    BROWSER_DIR_INFO entry;
    if (!Browser_InitDirInfo(entry, "", input.substr(0, newline))) {
        return 0;
    }
    Check(Terminated(entry.directory) && Terminated(entry.alias) && Terminated(entry.extensions) &&
          Terminated(entry.summary) && Terminated(entry.comment) && entry.rights != 0);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        CheckPath(entry, input.substr(0, end));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    return 0;
}
