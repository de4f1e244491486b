#include "fabricgate/config/nvmf_cfg_text.h"

#include <limits>
#include <stdexcept>

#include "compat/win32/atl_compat.h"

namespace nvmf_cfg {

namespace {

bool Holds(std::wstring_view line, wchar_t ch) { return line.find(ch) != std::wstring_view::npos; }

bool Holds(std::wstring_view line, std::wstring_view part) {
    return line.find(part) != std::wstring_view::npos;
}

}  // namespace

std::wstring LocateSection(std::wstring_view text, std::wstring_view name) {
    std::size_t start = std::wstring_view::npos;
    ForEachLine(text, 0, [&](std::wstring_view line, std::size_t offset) {
        if (!Holds(line, L'#') && Holds(line, L'[') && Holds(line, name) && Holds(line, L']')) {
            start = offset + line.find(L'[');
            return false;
        }
        return true;
    });
    if (start == std::wstring_view::npos) {
        return {};
    }
    std::size_t end = std::wstring_view::npos;
    std::size_t comment = std::wstring_view::npos;
    const std::size_t headerEnd = text.find(L'\n', start);
    ForEachLine(text, headerEnd + 1, [&](std::wstring_view line, std::size_t offset) {
        if (const std::size_t hash = line.find(L'#'); hash != std::wstring_view::npos) {
            if (comment == std::wstring_view::npos) {
                comment = offset + hash;
            }
            return true;
        }
        if (const std::size_t bracket = line.find(L'['); bracket != std::wstring_view::npos) {
            end = offset + bracket;
            return false;
        }
        return true;
    });
    if (end == std::wstring_view::npos) {
        end = comment != std::wstring_view::npos ? comment : text.size();
    }
    return std::wstring(text.substr(start, end - start));
}

std::optional<KeyLine> FindKeyLine(std::wstring_view section, std::wstring_view key) {
    std::optional<KeyLine> found;
    ForEachLine(section, 0, [&](std::wstring_view line, std::size_t) {
        if (Holds(line, L'#')) {
            return true;
        }
        if (const std::size_t pos = line.find(key); pos != std::wstring_view::npos) {
            found = KeyLine{line, pos};
            return false;
        }
        return true;
    });
    return found;
}

std::wstring RemoveCrLf(std::wstring_view text) {
    return KeepChars(text, [](wchar_t ch) { return ch != L'\r' && ch != L'\n'; });
}

std::int32_t ParseLong32(std::wstring_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == L' ' || (text[pos] >= L'\t' && text[pos] <= L'\r'))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) {
        negative = text[pos] == L'-';
        ++pos;
    }
    if (pos == text.size() || !compat::IsAsciiDigit(text[pos])) {
        throw std::invalid_argument("invalid stol argument");
    }
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    bool overflow = false;
    for (; pos < text.size() && compat::IsAsciiDigit(text[pos]); ++pos) {
        value = value * 10 + (text[pos] - L'0');
        if (value > kLimit) {
            overflow = true;
            value = kLimit;  // keep reading the digits; the result is out of range anyway
        }
    }
    if (negative) {
        value = -value;
    }
    if (overflow || value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        throw std::out_of_range("stol argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace nvmf_cfg
