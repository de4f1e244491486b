// A small stand-in for the ATL pieces the plug-in uses: the HRESULT
// exception (no standard base, as in ATL), the last-error helpers, the
// ANSI/wide string conversions (the ANSI code page here is UTF-8) and the
// string helpers of CString (ASCII case folding, printf-style Format).
#pragma once

#include <string>
#include <string_view>

#include "compat/win32/hresult.h"
#include "compat/win32/win32_types.h"

class CAtlException {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] void AtlThrow(HRESULT hr);
// Throws the HRESULT of the thread's last error, E_FAIL when it is 0.
[[noreturn]] void AtlThrowLastWin32();
HRESULT AtlHresultFromWin32(DWORD code) noexcept;
HRESULT AtlHresultFromLastError() noexcept;

namespace compat {

// CA2W / CW2A with the thread's ANSI code page.
std::wstring AnsiToWide(std::string_view text);
std::string WideToAnsi(std::wstring_view text);

// CompareNoCase: ASCII letters fold, everything else compares by value.
// Negative, 0 or positive as for strcmp.
int CompareNoCase(std::string_view a, std::string_view b) noexcept;
int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept;
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) noexcept;

// MakeLower for ASCII letters.
std::string AsciiToLower(std::string_view text);

constexpr bool IsAsciiAlpha(wchar_t ch) noexcept {
    return (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z');
}
constexpr bool IsAsciiDigit(wchar_t ch) noexcept { return ch >= L'0' && ch <= L'9'; }

// CStringA::Format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace compat
