#include "fabricgate/config/nvmf_cfg_value_rules.h"

#include <array>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "fabricgate/config/hresult_exception.h"

namespace nvmf_cfg {

namespace {

[[noreturn]] void Refuse(const char* source, std::int32_t line, const char* reason) {
    throw HresultException(static_cast<std::uint32_t>(E_INVALIDARG), source, line, reason);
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

bool IsIpv4(std::wstring_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find(L'.') : text.size();
        if (dot == std::wstring_view::npos) {
            return false;
        }
        unsigned value = 0;
        const std::wstring_view piece = text.substr(0, dot);
        if (piece.size() > 3 || !ParseDecimal(piece, 255, value)) {
            return false;
        }
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return true;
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

void CheckInitStatus(std::int32_t status, const char* source, std::int32_t line) {
    if (status < 0) {
        Refuse(source, line, "status must not be negative");
    }
}

void CheckListenAddress(std::wstring_view address, const char* source, std::int32_t line) {
    const std::size_t colon = address.find(L':');
    unsigned port = 0;
    const bool portOk = colon == std::wstring_view::npos ||
                        (ParseDecimal(address.substr(colon + 1), 65535, port) && port != 0);
    if (!portOk || !IsIpv4(address.substr(0, colon))) {
        Refuse(source, line, "listen address must be an IPv4 address with an optional :port");
    }
}

}  // namespace nvmf_cfg
