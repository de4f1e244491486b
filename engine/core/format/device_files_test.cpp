/*
 * Checks device file names against literal expected paths, the refusal of empty inputs and
 * out-of-range LUNs, and the opening of full map dumps in a scratch directory. There, a missing
 * dump must come back as ERROR_FILE_EXISTS without any file appearing.
 */
#include "engine/core/format/device_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/file.h"

using namespace CTarnixCoreOld;

TEST(DeviceFiles, FullMapDumpNames) {
    CTarnixDeviceFiles files;
    ASSERT_EQ(ERROR_SUCCESS, files.SaveDirPrefix(L"/srv/dev", L"disk1"));
    EXPECT_EQ(std::wstring(L"/srv/dev/disk1"), files.DeviceBase());
    struct Case {
        std::uint32_t lun;
        std::uint64_t timestamp;
        const wchar_t* name;
    };
    // The time stamp is printed without padding, so 0 stays "0" while LUN 0 becomes "000"; the
    // virtual map's name ignores the time stamp entirely.
    const Case cases[] = {
        {7, 31, L"/srv/dev/disk1.007.1F.tnssmap"},
        {0, 0, L"/srv/dev/disk1.000.0.tnssmap"},
        {255, 0xABCDEF0123456789ull, L"/srv/dev/disk1.255.ABCDEF0123456789.tnssmap"},
        {TN_VIRTUAL_MAP_LUN, 99, L"/srv/dev/disk1.tnvmap"},
    };
    for (const Case& c : cases) {
        std::wstring name;
        ASSERT_EQ(ERROR_SUCCESS, files.FullMapDumpName(c.lun, c.timestamp, &name));
        EXPECT_EQ(std::wstring(c.name), name);
    }
}

TEST(DeviceFiles, EmptyDirectoryOrPrefixIsRefused) {
    CTarnixDeviceFiles files;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, files.SaveDirPrefix(L"/srv/dev", L""));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, files.SaveDirPrefix(nullptr, L"disk1"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, files.SaveDirPrefix(L"", L"disk1"));
    // All three refusals leave the base empty, because SaveDirPrefix clears it before validating.
    EXPECT_TRUE(files.DeviceBase().empty());
}

TEST(DeviceFiles, MetadataPrefixTakesTheDevicePrefix) {
    CTarnixDeviceFiles files;
    ASSERT_EQ(ERROR_SUCCESS, files.SaveDirPrefix(L"/srv/dev", L"dev1"));
    files.SaveMetadataDirectory(L"/fast/meta");
    EXPECT_EQ(std::wstring(L"/fast/meta/dev1"), files.MetadataPrefix());
    // An empty directory clears the metadata prefix saved just before rather than keeping it.
    files.SaveMetadataDirectory(L"");
    EXPECT_TRUE(files.MetadataPrefix().empty());
}

// LUN 300 is refused before any file is touched: not even a file of that
// name would be opened.
TEST(DeviceFiles, BadLunIsRefusedBeforeAnyFileIsTouched) {
    tn_test::ScratchDir dir;
    CTarnixDeviceFiles files;
    // Widens the scratch path one char at a time, which reproduces the narrow path only for
    // single-byte characters.
    const std::wstring wide(dir.Path().begin(), dir.Path().end());
    ASSERT_EQ(ERROR_SUCCESS, files.SaveDirPrefix(wide.c_str(), L"d"));
    dir.WriteFile("d.300.5.tnssmap", "x");
    CTarnixFile file;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, files.OpenMapFullDumpFile(&file, 300, 5));
    EXPECT_FALSE(file.IsOpen());
    std::wstring name;
    // 256 is the first LUN past the range, and it is refused by the name builder alone as well.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, files.FullMapDumpName(256, 5, &name));
}

TEST(DeviceFiles, OpensAnExistingDumpAndAnswers80ForAMissingOne) {
    tn_test::ScratchDir dir;
    CTarnixDeviceFiles files;
    const std::wstring wide(dir.Path().begin(), dir.Path().end());
    ASSERT_EQ(ERROR_SUCCESS, files.SaveDirPrefix(wide.c_str(), L"d"));
    CTarnixFile missing;
    // ERROR_FILE_EXISTS is the 80 in the test's name.
    EXPECT_EQ(ERROR_FILE_EXISTS, files.OpenMapFullDumpFile(&missing, 7, 31));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(dir.File("d.007.1F.tnssmap")));  // nothing created

    // This is the name FullMapDumpName gives for LUN 7 at time stamp 31, so the second open finds
    // this file.
    dir.WriteFile("d.007.1F.tnssmap", "map");
    CTarnixFile present;
    EXPECT_EQ(ERROR_SUCCESS, files.OpenMapFullDumpFile(&present, 7, 31));
    EXPECT_TRUE(present.IsOpen());
}
