/*
 * Tests CVantleVolume against a scratch directory. They cover which page sizes Create accepts,
 * that paths are kept whole or refused, that the free-space reading matches the test's own statvfs
 * call, and that UpdateVolumeFreeSpace returns the reading it replaced. They also check that a
 * second Create changes nothing and that ParseVolumePath both checks a path and copies it.
 */
#include "engine/platform/volume.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"

namespace CTarnixCoreOld {
namespace {

class VolumeTest : public ::testing::Test {
protected:
    // Create and ParseVolumePath take wide paths, so each call converts the scratch directory's
    // path.
    std::wstring WidePath() const { return compat::Utf8ToWide(dir.Path()); }

    tn_test::ScratchDir dir;
};

TEST_F(VolumeTest, PageSizes) {
    struct Case {
        std::uint32_t pageSize;
        DWORD result;
    };
    // Accepted sizes are the powers of two from 4096 to 65536. Refused are 0 and 2048 below the
    // range, 131072 above it, and 12288 (3 × 4096), which is not a power of two.
    const Case cases[] = {{4096, ERROR_SUCCESS},      {8192, ERROR_SUCCESS},      {16384, ERROR_SUCCESS},
                          {32768, ERROR_SUCCESS},     {65536, ERROR_SUCCESS},     {0, ERROR_NOT_SUPPORTED},
                          {2048, ERROR_NOT_SUPPORTED}, {12288, ERROR_NOT_SUPPORTED}, {131072, ERROR_NOT_SUPPORTED}};
    for (const Case& c : cases) {
        // Each case uses a fresh volume, because an already created volume would accept any later
        // Create.
        CVantleVolume volume;
        EXPECT_EQ(volume.Create(c.pageSize, WidePath().c_str()), c.result) << c.pageSize;
        EXPECT_EQ(volume.IsCreated(), c.result == ERROR_SUCCESS) << c.pageSize;
    }
}

TEST_F(VolumeTest, PathsAreKeptWholeOrRefused) {
    CVantleVolume volume;
    EXPECT_EQ(volume.Create(4096, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(volume.Create(4096, L""), ERROR_INVALID_PARAMETER);
    // Exactly TN_VOLUME_PATH_CHARS characters: with its NUL, this path needs one character more
    // than the field holds.
    const std::wstring tooLong(TN_VOLUME_PATH_CHARS, L'a');
    EXPECT_EQ(volume.Create(4096, tooLong.c_str()), ERROR_INVALID_PARAMETER);
    // Refused calls leave the volume uncreated, so the same object can still be created below.
    EXPECT_FALSE(volume.IsCreated());

    // Far longer than a 15-character volume name: an ordinary mount point.
    const std::wstring deep = WidePath() + L"/a-directory-with-a-long-name";
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("a-directory-with-a-long-name")));
    ASSERT_EQ(volume.Create(4096, deep.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(volume.Path()), deep);
    EXPECT_EQ(volume.PageSize(), 4096u);
}

TEST_F(VolumeTest, FreeSpaceIsThatOfTheDirectory) {
    CVantleVolume volume;
    ASSERT_EQ(volume.Create(4096, WidePath().c_str()), ERROR_SUCCESS);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &info), 0);
    const auto available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const auto total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    ASSERT_GT(volume.FreeBytes(), 0u);
    EXPECT_LE(volume.FreeBytes(), total);
    // Other processes write meanwhile; the reading must still be close.
    const std::uint64_t slack = 64ull << 20;
    EXPECT_LT(volume.FreeBytes(), available + slack);
    EXPECT_GT(volume.FreeBytes() + slack, available);
}

TEST_F(VolumeTest, UpdateReturnsThePreviousReading) {
    CVantleVolume notCreated;
    EXPECT_EQ(notCreated.UpdateVolumeFreeSpace(), 0u);

    CVantleVolume volume;
    ASSERT_EQ(volume.Create(4096, WidePath().c_str()), ERROR_SUCCESS);
    const std::uint64_t first = volume.FreeBytes();
    // Returns the reading it replaces; the fresh reading is then read back through FreeBytes.
    EXPECT_EQ(volume.UpdateVolumeFreeSpace(), first);
    const std::uint64_t second = volume.FreeBytes();
    EXPECT_EQ(volume.UpdateVolumeFreeSpace(), second);
}

TEST_F(VolumeTest, SecondCreateChangesNothing) {
    const std::wstring sub = WidePath() + L"/sub";
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("sub")));
    CVantleVolume volume;
    ASSERT_EQ(volume.Create(8192, sub.c_str()), ERROR_SUCCESS);
    const std::uint64_t reading = volume.FreeBytes();
    // Succeeds without looking at its arguments, because the volume is already created.
    EXPECT_EQ(volume.Create(4096, L"/no/such/directory"), ERROR_SUCCESS);
    EXPECT_EQ(volume.PageSize(), 8192u);
    EXPECT_EQ(std::wstring(volume.Path()), sub);

    // A query that fails keeps the last reading and answers 0.
    std::filesystem::remove(dir.File("sub"));
    // With the directory removed, statvfs fails on the stored path.
    EXPECT_EQ(volume.UpdateVolumeFreeSpace(), 0u);
    EXPECT_EQ(volume.FreeBytes(), reading);
}

TEST_F(VolumeTest, ParseVolumePath) {
    CVantleVolumePath holder;
    ASSERT_TRUE(CVantleVolume::ParseVolumePath(WidePath().c_str(), &holder));
    EXPECT_EQ(std::wstring(holder.Path()), WidePath());

    CVantleVolumePath untouched;
    EXPECT_FALSE(CVantleVolume::ParseVolumePath(L"/no/such/directory", &untouched));
    EXPECT_FALSE(CVantleVolume::ParseVolumePath(L"", &untouched));
    EXPECT_FALSE(CVantleVolume::ParseVolumePath(nullptr, &untouched));

    // An existing directory named by a path too long for the holder is
    // refused rather than cut.
    std::wstring longPath = WidePath();
    // Each "/." names the same directory again, so the path stays valid while it grows past the
    // holder's capacity.
    while (longPath.size() < TN_VOLUME_PATH_CHARS + 10) {
        longPath += L"/.";
    }
    EXPECT_FALSE(CVantleVolume::ParseVolumePath(longPath.c_str(), &untouched));
    // The refused copy wrote nothing, so the holder still has the empty path its constructor set.
    EXPECT_STREQ(untouched.Path(), L"");
    // Without a holder nothing is copied, so only the query decides the result, and it succeeds.
    EXPECT_TRUE(CVantleVolume::ParseVolumePath(longPath.c_str(), nullptr));
}

}  // namespace
}  // namespace CTarnixCoreOld
