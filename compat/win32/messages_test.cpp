/*
 * Google Test cases for the Win32 compatibility layer: the system message table, FormatMessageText
 * with a fake module, the NTSTATUS mapping, the per-thread last error and its errno translation,
 * the ATL helpers, and how NativePath maps drive and long-path forms to Linux paths. FakeModule
 * stands in for a message module and knows only code 7.
 */
#include "compat/win32/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "compat/win32/last_error.h"
#include "compat/win32/native_path.h"
#include "compat/win32/win32_errors.h"

namespace {

TEST(Messages, SystemTableKnowsWin32CodesAndTheirHresults) {
    EXPECT_EQ(compat::SystemMessage(2), "The system cannot find the file specified.\r\n");
    // The facility-7 form and the bare Win32 code must yield the same text.
    EXPECT_EQ(compat::SystemMessage(0x80070002u), compat::SystemMessage(2));
    EXPECT_EQ(compat::SystemMessage(0x80004005u), "Unspecified error\r\n");
    // 0x40000000 is in the NTSTATUS map but has no text, which shows that SystemMessage does not
    // look in that map.
    EXPECT_FALSE(compat::SystemMessage(0x40000000u));
    EXPECT_FALSE(compat::SystemMessage(0xC0000225u));  // NTSTATUS texts are not in this table
}

std::optional<std::string> FakeModule(DWORD code) {
    if (code == 7) {
        return std::string("from the module\r\n");
    }
    return std::nullopt;
}

TEST(Messages, FormatLooksInTheModuleFirstAndFailsWithLastError) {
    EXPECT_EQ(compat::FormatMessageText(7, FakeModule, 512), "from the module\r\n");
    // A code the module does not know falls through to the system table.
    EXPECT_EQ(compat::FormatMessageText(2, FakeModule, 512), compat::SystemMessage(2));

    // Cleared first, so the expected code can only come from the failing call.
    compat::SetLastError(0);
    EXPECT_FALSE(compat::FormatMessageText(0x12345u, nullptr, 512));
    EXPECT_EQ(compat::GetLastError(), ERROR_MR_MID_NOT_FOUND);

    // "Element not found.\r\n" is 20 characters and needs 21 with its NUL.
    EXPECT_TRUE(compat::FormatMessageText(1168, nullptr, 21));
    EXPECT_FALSE(compat::FormatMessageText(1168, nullptr, 20));
    EXPECT_EQ(compat::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(Messages, NtStatusMapsAsWindowsDoes) {
    struct Case {
        DWORD status;
        DWORD win32;
    };
    const Case cases[] = {
        {0, 0},
        {0xC0000225u, ERROR_NOT_FOUND},
        {0xD0000225u, ERROR_NOT_FOUND},  // 0xD... is read as 0xC...
        {0xC00000E5u, ERROR_INTERNAL_ERROR},
        {0x40000000u, ERROR_ALREADY_EXISTS},
        {0x80070005u, 5},
        {0xC0010057u, 87},
        {0xE0000001u, 0xE0000001u},  // customer code
        {0xC0000001u, ERROR_MR_MID_NOT_FOUND},
        {3, ERROR_MR_MID_NOT_FOUND},  // a plain Win32 code is no NTSTATUS
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compat::NtStatusToWin32(c.status), c.win32) << std::hex << c.status;
    }
}

TEST(LastError, IsPerThread) {
    compat::SetLastError(5);
    DWORD seen = 1;
    // The new thread sees its own thread_local, still 0, and not the 5 set on this thread.
    std::thread([&] { seen = compat::GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(compat::GetLastError(), 5u);
    errno = ENOENT;
    compat::SetLastErrorFromErrno();
    EXPECT_EQ(compat::GetLastError(), ERROR_FILE_NOT_FOUND);
    // ERROR_FILE_NOT_FOUND is code 2 here, whose facility-7 HRESULT is 0x80070002.
    EXPECT_EQ(AtlHresultFromLastError(), static_cast<HRESULT>(0x80070002u));
}

TEST(AtlCompat, ThrowsHresultsAndFoldsAsciiOnly) {
    // With a last error of 0, the helper must throw E_FAIL instead of the success value.
    compat::SetLastError(0);
    try {
        AtlThrowLastWin32();
        FAIL();
    } catch (const CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
    EXPECT_EQ(compat::CompareNoCase("NvmfCreateTarget", "nvmfcreatetarget"), 0);
    EXPECT_LT(compat::CompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(compat::CompareNoCase("abcd", "ABC"), 0);
    // U+00C4 and U+00E4 differ only in case but lie outside ASCII, so they do not fold and stay
    // unequal.
    EXPECT_FALSE(compat::EqualsNoCase(L"\u00C4", L"\u00E4"));  // ASCII folding only
    EXPECT_TRUE(compat::EqualsNoCase(L".IMG", L".img"));
    EXPECT_EQ(compat::AsciiToLower("Element NOT Found."), "element not found.");
    EXPECT_EQ(compat::Format("%s-%08x-%llu", "a", 0x2au, 5ull), "a-0000002a-5");
    // The round trip through the UTF-8 conversions keeps a two-byte character intact.
    EXPECT_EQ(compat::WideToAnsi(compat::AnsiToWide("b\xC3\xA4r")), "b\xC3\xA4r");
}

TEST(NativePath, MapsDriveAndLongPathFormsToLinuxPaths) {
    EXPECT_EQ(compat::NativePath(L"C:/images/disk.img"), "/images/disk.img");
    EXPECT_EQ(compat::NativePath(L"\\\\?\\D:\\srv\\nvmf.conf"), "/srv/nvmf.conf");
    // A drive letter on its own maps to the root.
    EXPECT_EQ(compat::NativePath(L"E:"), "/");
    EXPECT_EQ(compat::NativePath(L"nvmf.conf"), "nvmf.conf");
    EXPECT_EQ(compat::NativePath(L"/tmp/x.img"), "/tmp/x.img");
}

}  // namespace
