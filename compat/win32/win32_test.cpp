/*
 * Google Test cases for the Win32 compatibility helpers: the errno-to-Win32 code mapping, GUID and
 * 64-bit ID generation, and round trips and malformed-input replacement in the text conversions.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "compat/win32/errno_map.h"
#include "compat/win32/guid.h"
#include "compat/win32/text.h"
#include "compat/win32/win32_errors.h"

namespace {

TEST(ErrnoMap, TranslatesTheCodesTheSystemReports) {
    struct Case {
        int err;
        DWORD code;
    };
    // Several errno values share one Win32 code (EACCES and EPERM, ENOSPC and EDQUOT). An unknown
    // value such as 12345 falls back to ERROR_GEN_FAILURE, the same code as EIO.
    const Case cases[] = {
        {0, ERROR_SUCCESS},         {ENOENT, 2},  {EACCES, 5},      {EPERM, 5},
        {EBADF, 6},                 {ENOMEM, 8},  {EEXIST, 80},     {EINVAL, 87},
        {ENOSPC, 112},              {EDQUOT, 112}, {ENOSYS, 120},   {EIO, ERROR_GEN_FAILURE},
        {12345, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compat::Win32FromErrno(c.err), c.code) << "errno " << c.err;
    }
    errno = ENOSPC;
    EXPECT_EQ(compat::LastWin32Error(), ERROR_DISK_FULL);
}

TEST(Guid, NewGuidsDifferAndFoldToDistinctIds) {
    const GUID a = compat::NewGuid();
    const GUID b = compat::NewGuid();
    EXPECT_NE(0, std::memcmp(&a, &b, sizeof(GUID)));
    EXPECT_NE(compat::FoldGuid64(a), compat::FoldGuid64(b));
    EXPECT_NE(compat::NewId64(), compat::NewId64());
}

TEST(Text, RoundTripsThroughEveryForm) {
    // Holds 17 code points: 14 one-byte characters, a two-byte ä at index 11, a three-byte euro
    // sign at index 14 and a four-byte emoji at index 16.
    const std::string utf8 = "D:\\Images\\b\xC3\xA4r \xE2\x82\xAC \xF0\x9F\x98\x80";
    const std::wstring wide = compat::Utf8ToWide(utf8);
    ASSERT_EQ(wide.size(), 17u);
    EXPECT_EQ(wide[14], L'\u20AC');
    EXPECT_EQ(static_cast<char32_t>(wide[16]), U'\U0001F600');
    EXPECT_EQ(compat::WideToUtf8(wide), utf8);
    const std::u16string utf16 = compat::WideToUtf16(wide);
    EXPECT_EQ(utf16.size(), 18u);  // the emoji takes a surrogate pair
    EXPECT_EQ(compat::Utf16ToWide(utf16), wide);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    const std::wstring wide = compat::Utf8ToWide(std::string("a\xC3", 2));
    EXPECT_EQ(wide, std::wstring(L"a\uFFFD"));
    // C0 80 decodes to 0, below the two-byte minimum, so its lead is rejected alone, and the stray
    // 80 then yields a second replacement.
    EXPECT_EQ(compat::Utf8ToWide("\xC0\x80"), std::wstring(L"\uFFFD\uFFFD"));  // overlong NUL
    EXPECT_EQ(compat::Utf16ToWide(std::u16string(1, u'\xD800')), std::wstring(L"\uFFFD"));
}

}  // namespace
