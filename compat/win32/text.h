// Text conversion between narrow UTF-8, wide (wchar_t, 4 bytes here) and
// UTF-16 (char16_t, for wide fields stored inline at their Windows size).
// Invalid input sequences become U+FFFD; conversion never fails.
#pragma once

#include <string>
#include <string_view>

namespace compat {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// Whether `text` is well-formed UTF-8 (no byte that the conversion above
// would replace).
bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace compat
