#include "fabricgate/config/nvmf_cfg_value_rules.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_text.h"

namespace nvmf_cfg {

namespace {

[[noreturn]] void Refuse(const char* source, std::int32_t line, const char* reason) {
    throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), source, line, reason);
}

std::string LimitText(const SettingLimit& limit) {
    return std::string(limit.name) + " must be 0 to " + std::to_string(limit.max);
}

bool BreaksLineOrSection(wchar_t ch) {
    return ch < 0x20 || ch == 0x7F || ch == L'#' || ch == L'[' || ch == L']' ||
           (ch >= 0x80 && ch < 0xA0) || ch == 0x2028 || ch == 0x2029;
}

bool HasLineBreaker(std::wstring_view value) {
    for (wchar_t ch : value) {
        if (BreaksLineOrSection(ch)) {
            return true;
        }
    }
    return false;
}

// Up to five digits and nothing else, at most `max`.
bool ParseDecimal(std::wstring_view text, unsigned max, unsigned& value) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    value = 0;
    for (wchar_t ch : text) {
        if (!compat::IsAsciiDigit(ch)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(ch - L'0');
    }
    return value <= max;
}

// The four parts of a dotted-decimal IPv4 address, in decimal without
// leading zeros; nothing when `text` is not one.
std::optional<std::wstring> CanonicalIpv4(std::wstring_view text) {
    std::wstring canonical;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find(L'.') : text.size();
        if (dot == std::wstring_view::npos) {
            return std::nullopt;
        }
        unsigned value = 0;
        const std::wstring_view piece = text.substr(0, dot);
        if (piece.size() > 3 || !ParseDecimal(piece, 255, value)) {
            return std::nullopt;
        }
        canonical += (part > 0 ? L"." : L"") + std::to_wstring(value);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return canonical;
}

}  // namespace

void CheckImagePath(std::wstring_view path, const char* source, std::int32_t line) {
    if (path.empty() || !compat::IsAsciiAlpha(path.front())) {
        Refuse(source, line, "image path must begin with a drive letter");
    }
    if (HasLineBreaker(path)) {
        Refuse(source, line, "image path holds a control character, '#', '[' or ']'");
    }
}

void CheckNqn(std::wstring_view nqn, const char* source, std::int32_t line) {
    if (nqn.empty() || kNqnPrefix.size() + nqn.size() > kMaxNqnLength) {
        Refuse(source, line, "NQN is empty or longer than 223 characters with its prefix");
    }
    for (wchar_t ch : nqn) {
        if (!compat::IsAsciiAlpha(ch) && !compat::IsAsciiDigit(ch) && ch != L'.' && ch != L'-' &&
            ch != L':' && ch != L'_') {
            Refuse(source, line, "NQN may hold only letters, digits, '.', '-', ':' and '_'");
        }
    }
    static constexpr std::array<std::wstring_view, 5> kReserved = {kNqnPrefix, L"Core", L"Mode",
                                                                   L"Listen", L"SN"};
    for (std::wstring_view word : kReserved) {
        if (nqn.find(word) != std::wstring_view::npos) {
            Refuse(source, line,
                   "NQN holds the NQN prefix or one of the key words Core, Mode, Listen, SN");
        }
    }
}

void CheckSetting(std::uint32_t value, const SettingLimit& limit, const char* source, std::int32_t line) {
    if (value > limit.max) {
        Refuse(source, line, LimitText(limit).c_str());
    }
}

std::uint32_t ReadSetting(std::wstring_view kept, const SettingLimit& limit, const char* source, std::int32_t line) {
    std::int64_t value = -1;
    try {
        value = ParseLong32(kept);
    } catch (const std::out_of_range&) {
        // refused below, with the limit
    }
    if (value < 0 || value > std::int64_t{limit.max}) {
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), source, line,
                               LimitText(limit) + " in the file");
    }
    return static_cast<std::uint32_t>(value);
}

void CheckInitStatus(std::int32_t status, const char* source, std::int32_t line) {
    if (status < 0) {
        Refuse(source, line, "status must not be negative");
    }
}

std::optional<std::wstring> CanonicalListenAddress(std::wstring_view address) {
    const std::size_t colon = address.find(L':');
    std::optional<std::wstring> canonical = CanonicalIpv4(address.substr(0, colon));
    if (!canonical || colon == std::wstring_view::npos) {
        return canonical;
    }
    unsigned port = 0;
    if (!ParseDecimal(address.substr(colon + 1), 65535, port) || port == 0) {
        return std::nullopt;
    }
    return *canonical + L":" + std::to_wstring(port);
}

std::wstring RequireListenAddress(std::wstring_view address, const char* source, std::int32_t line) {
    std::optional<std::wstring> canonical = CanonicalListenAddress(address);
    if (!canonical) {
        Refuse(source, line, "listen address must be an IPv4 address with an optional :port");
    }
    return std::move(*canonical);
}

}  // namespace nvmf_cfg
