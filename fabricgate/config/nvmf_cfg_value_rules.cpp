/*
 * Implements the value rules. A setter's check calls Refuse, which throws E_INVALIDARG with the
 * reason. A reader either calls ReadSetting, which throws the HRESULT of ERROR_INVALID_DATA
 * itself, or runs the setter's check through CheckStored or CheckStoredWith, which rethrow with
 * that code and " in the file" appended. ParseDecimal underlies settings, request numbers and
 * addresses, and BreaksLineOrSection underlies the text checks. CheckImagePath demands the one
 * strict spelling of an image path, while PlainImagePath and NormalizedImagePath rewrite looser
 * spellings so that they can be compared.
 */
#include "fabricgate/config/nvmf_cfg_value_rules.h"

#include <algorithm>
#include <array>
#include <cwctype>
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

// For kCoreLimit this gives "Core must be 0 to 2147483647"; ReadSetting appends " in the file".
std::string LimitText(const SettingLimit& limit) {
    return std::string(limit.name) + " must be 0 to " + std::to_string(limit.max);
}

// C0 controls (CR and LF among them), DEL, the C1 range 0x80 to 0x9F and the Unicode line and
// paragraph separators, plus the three characters that hide a line or end a section.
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

// Decimal digits without a leading zero (but "0"), at most `max`.
bool ParseDecimal(std::wstring_view text, std::uint64_t max, std::uint64_t& value) {
    // At most ten digits keeps the loop within 64 bits: 9999999999 cannot overflow. "0" passes,
    // while "03" is refused.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == L'0')) {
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

// The first three parts end at a '.', and the fourth runs to the end of the text. "1.2.3.4.5"
// fails because its fourth part "4.5" holds a non-digit, and "1.2.3" fails because its third part
// finds no dot.
bool IsIpv4(std::wstring_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find(L'.') : text.size();
        std::uint64_t value = 0;
        if (dot == std::wstring_view::npos || !ParseDecimal(text.substr(0, dot), 255, value)) {
            return false;
        }
        // For the fourth part, dot equals the size, so removing it empties the view.
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return true;
}

}  // namespace

std::wstring_view PathExtension(std::wstring_view path) {
    const std::size_t dot = path.rfind(L'.');
    const std::size_t separator = path.find_last_of(L"\\/");
    // A dot before the last separator belongs to a directory: "C:/a.b/c" has no extension.
    if (dot == std::wstring_view::npos || (separator != std::wstring_view::npos && separator > dot)) {
        return {};
    }
    const std::wstring_view extension = path.substr(dot);
    return extension.find(L' ') == std::wstring_view::npos ? extension : std::wstring_view{};
}

void CheckImagePath(std::wstring_view path, const char* source, std::int32_t line) {
    if (path.size() < 3 || !compat::IsAsciiAlpha(path[0]) || path[1] != L':' || path[2] != L'/') {
        Refuse(source, line, "image path must begin with a drive letter, ':' and '/'");
    }
    if (path.find(L'\\') != std::wstring_view::npos) {
        Refuse(source, line, "image path must separate its pieces with '/'");
    }
    // Looping while start is at most the size lets a trailing '/' yield one last empty piece. For
    // "C:/a/" (size 5) the pieces are "a", then the empty piece at 5, which is refused; "C:/"
    // alone is refused the same way.
    for (std::size_t start = 3; start <= path.size();) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        const std::wstring_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == L"." || piece == L"..") {
            Refuse(source, line, "image path holds an empty, '.' or '..' piece");
        }
        start = end + 1;
    }
    if (HasLineBreaker(path)) {
        Refuse(source, line, "image path holds a control character, '#', '[' or ']'");
    }
    // The comparison ignores case, so ".IMG" passes as well.
    if (!compat::EqualsNoCase(PathExtension(path), L".img")) {
        Refuse(source, line, "image path must end in .img");
    }
}

void CheckImageCount(std::size_t count, const char* source, std::int32_t line) {
    if (count > kMaxImages) {
        Refuse(source, line, "at most 256 images");
    }
}

// For example "c:\x\.\a.img" becomes "c:/x/a.img" here and then "C:/x/a.img".
std::wstring NormalizedImagePath(std::wstring_view path) {
    std::wstring normalized = PlainImagePath(path);
    if (normalized.size() >= 2 && compat::IsAsciiAlpha(normalized[0]) && normalized[1] == L':') {
        normalized[0] = static_cast<wchar_t>(std::towupper(normalized[0]));
    }
    return normalized;
}

void CheckListenCount(std::size_t count, const char* source, std::int32_t line) {
    if (count > kMaxListens) {
        Refuse(source, line, "at most 255 listen addresses");
    }
}

std::wstring PlainImagePath(std::wstring_view path) {
    std::wstring normalized;
    std::size_t start = 0;
    // A path without a drive letter starts at 0, so "a//b" becomes "a/b". A leading separator is
    // kept as a single '/'.
    if (path.size() >= 2 && compat::IsAsciiAlpha(path[0]) && path[1] == L':') {
        normalized = path.substr(0, 2);
        start = 2;
    }
    if (start < path.size() && (path[start] == L'/' || path[start] == L'\\')) {
        normalized += L'/';
    }
    bool first = true;
    // Empty and "." pieces are dropped, but ".." pieces are kept as they are.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of(L"/\\", start), path.size());
        const std::wstring_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == L".") {
            continue;
        }
        normalized += (first ? L"" : L"/");
        normalized += piece;
        first = false;
    }
    return normalized;
}

void CheckMode(std::wstring_view mode, const char* source, std::int32_t line) {
    if (HasLineBreaker(mode)) {
        Refuse(source, line, "mode holds a control character, '#', '[' or ']'");
    }
    // The search is by substring and case-sensitive, so "Listener" and "SNAP" are refused too,
    // while "listen" passes.
    if (mode.find(L"Listen") != std::wstring_view::npos || mode.find(L"SN") != std::wstring_view::npos) {
        Refuse(source, line, "mode holds one of the key words Listen, SN");
    }
}

void CheckSn(std::wstring_view sn, const char* source, std::int32_t line) {
    if (sn.size() > kMaxSnLength) {
        Refuse(source, line, "SN is longer than 20 characters");
    }
    for (wchar_t ch : sn) {
        // Only 0x20 to 0x7E passes the first test; BreaksLineOrSection then removes '#', '[' and
        // ']'. An empty SN passes.
        if (ch < 0x20 || ch > 0x7E || BreaksLineOrSection(ch)) {
            Refuse(source, line, "SN may hold only printable ASCII characters but '#', '[' and ']'");
        }
    }
}

void CheckNqn(std::wstring_view nqn, const char* source, std::int32_t line) {
    // With the 33-character prefix, an NQN of 1 to 190 characters fits within 223.
    if (nqn.empty() || kNqnPrefix.size() + nqn.size() > kMaxNqnLength) {
        Refuse(source, line, "NQN is empty or longer than 223 characters with its prefix");
    }
    for (wchar_t ch : nqn) {
        if (!compat::IsAsciiAlpha(ch) && !compat::IsAsciiDigit(ch) && ch != L'.' && ch != L'-' &&
            ch != L':' && ch != L'_') {
            Refuse(source, line, "NQN may hold only letters, digits, '.', '-', ':' and '_'");
        }
    }
    // The NQN line is written before the Core, Mode, Listen and SN lines, and FindKeyLine takes
    // the first line holding a key. So "xCorey" would hide the real Core line; the match is
    // case-sensitive, so "core" passes.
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

std::wstring_view SettingText(std::wstring_view afterKey) {
    // Only the ends are trimmed: " 1 2\r\n" becomes "1 2", which ReadSetting then refuses.
    const auto blank = [](wchar_t ch) { return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n'; };
    while (!afterKey.empty() && blank(afterKey.front())) {
        afterKey.remove_prefix(1);
    }
    while (!afterKey.empty() && blank(afterKey.back())) {
        afterKey.remove_suffix(1);
    }
    return afterKey;
}

std::uint32_t ReadSetting(std::wstring_view text, const SettingLimit& limit, const char* source, std::int32_t line) {
    std::uint64_t value = 0;
    // A ParseDecimal failure has two causes, which the message tells apart. "2147483648" is plain
    // but too large and gets the limit text. "010", "-1" and an empty value are not plain and get
    // the "plain decimal number" text.
    if (ParseDecimal(text, limit.max, value)) {
        return static_cast<std::uint32_t>(value);
    }
    // A plain number that is only too large is told its limit.
    const bool plain = !text.empty() && (text.size() == 1 || text.front() != L'0') &&
                       std::all_of(text.begin(), text.end(), [](wchar_t ch) { return compat::IsAsciiDigit(ch); });
    throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), source, line,
                           plain ? LimitText(limit) + " in the file"
                                 : std::string(limit.name) + " must be a plain decimal number in the file");
}

std::uint32_t ParseRequestNumber(std::wstring_view text, std::uint32_t max) {
    // Any non-digit, such as a sign or blank, is refused before the empty and leading-zero test.
    // After that, only more than ten digits or a value above max can fail, which gives
    // out_of_range: "12345678901" is one example.
    for (wchar_t ch : text) {
        if (!compat::IsAsciiDigit(ch)) {
            throw std::invalid_argument("a number holds decimal digits only");
        }
    }
    if (text.empty() || (text.size() > 1 && text.front() == L'0')) {
        throw std::invalid_argument("a number has a digit and no leading zero");
    }
    std::uint64_t value = 0;
    if (!ParseDecimal(text, max, value)) {
        throw std::out_of_range("number out of range");
    }
    return static_cast<std::uint32_t>(value);
}

bool IsListenAddress(std::wstring_view address) {
    const std::size_t colon = address.find(L':');
    if (!IsIpv4(address.substr(0, colon))) {
        return false;
    }
    std::uint64_t port = 0;
    return colon == std::wstring_view::npos || (ParseDecimal(address.substr(colon + 1), 65535, port) && port != 0);
}

void CheckListenAddress(std::wstring_view address, const char* source, std::int32_t line) {
    if (!IsListenAddress(address)) {
        Refuse(source, line, "listen address must be an IPv4 address with an optional :port, without leading zeros");
    }
}

void CheckStored(const char* source, std::int32_t line, void (*check)(std::wstring_view, const char*, std::int32_t),
                 std::wstring_view value) {
    // The checker's own source and line are replaced by the caller's, since CheckStoredWith
    // rethrows with them.
    CheckStoredWith(source, line, [&] { check(value, source, line); });
}

void CheckStoredWith(const char* source, std::int32_t line, const std::function<void()>& check) {
    try {
        // Only BaseException refusals are translated; any other exception passes through
        // unchanged.
        check();
    } catch (const BaseException& refused) {
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), source, line,
                               refused.Info() + " in the file");
    }
}

}  // namespace nvmf_cfg
