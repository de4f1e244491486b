/*
 * Implements the ATL-like helpers: throwing HRESULTs as CAtlException, turning the thread's last
 * error into an HRESULT, ANSI/wide conversions that go through the UTF-8 routines, ASCII-only
 * case-insensitive comparison and lowering, and printf-style formatting into a std::string.
 * Comparison and lowering share FoldAscii, so they agree on which characters fold.
 */
#include "compat/win32/atl_compat.h"

#include <cstdarg>
#include <cstdio>

#include "compat/win32/last_error.h"
#include "compat/win32/text.h"

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

void AtlThrowLastWin32() {
    const HRESULT hr = AtlHresultFromLastError();
    // A last error of 0 maps to S_OK, which is not a failure, so E_FAIL takes its place and the
    // thrown value is a failing HRESULT.
    AtlThrow(FAILED(hr) ? hr : E_FAIL);
}

HRESULT AtlHresultFromWin32(DWORD code) noexcept { return HRESULT_FROM_WIN32(code); }

HRESULT AtlHresultFromLastError() noexcept { return HRESULT_FROM_WIN32(compat::GetLastError()); }

namespace compat {

namespace {

template <typename Char>
Char FoldAscii(Char ch) noexcept {
    return ch >= Char('A') && ch <= Char('Z') ? static_cast<Char>(ch - Char('A') + Char('a')) : ch;
}

template <typename Char>
int CompareFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        using Unsigned = std::make_unsigned_t<Char>;
        // Comparing as unsigned sorts bytes above 0x7F after ASCII even where char is signed: 0xC3
        // compares as 195, not -61.
        const auto x = static_cast<Unsigned>(FoldAscii(a[i]));
        const auto y = static_cast<Unsigned>(FoldAscii(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // When one string is a prefix of the other, the shorter one sorts first: "abcd" against "ABC"
    // gives 1.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::wstring AnsiToWide(std::string_view text) { return Utf8ToWide(text); }

std::string WideToAnsi(std::wstring_view text) { return WideToUtf8(text); }

int CompareNoCase(std::string_view a, std::string_view b) noexcept { return CompareFolded(a, b); }

int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept { return CompareFolded(a, b); }

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return CompareNoCase(a, b) == 0;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) noexcept {
    return CompareNoCase(a, b) == 0;
}

std::string AsciiToLower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        ch = FoldAscii(ch);
    }
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass, with a null buffer and size 0, only returns the length. It consumes a
    // va_list, which is why it works on a copy.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A negative length (a format error) and empty output both leave the result empty.
    if (length > 0) {
        out.resize(static_cast<std::size_t>(length));
        // size()+1 lets vsnprintf write all length characters plus its terminating NUL into the
        // slot std::string keeps after its content.
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    va_end(args);
    return out;
}

}  // namespace compat
