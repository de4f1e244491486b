/*
 * Checks that the environment variable chooses the configuration file: its first line, with
 * trailing spaces dropped, becomes the directory, and a named file that is missing gives
 * ERROR_FILE_NOT_FOUND and an empty directory.
 */
#include "engine/core/open/hashdb_config.h"

#include <gtest/gtest.h>

#include <string>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/environment_test_support.h"
#include "engine/platform/path_helpers.h"

using namespace CTarnixCoreOld;

TEST(HashDBConfig, TheEnvironmentNamesTheFileToRead) {
    tn_test::ScratchDir dir;
    const std::string path = dir.WriteFile("mine.cfg", "/srv/hashdb  \nsecond line\n");
    tn_test::ScopedEnvironment environment(Helpers::TN_HASHDB_CONFIG_ENVIRONMENT, path);
    // Prefilled with "x" so that an empty result proves the call overwrote the buffer.
    wchar_t out[Helpers::TN_HELPERS_PATH_CHARS] = L"x";
    ASSERT_EQ(ERROR_SUCCESS, TnLoadHashDBDirectory(out));
    EXPECT_EQ(std::wstring(L"/srv/hashdb"), out);
}

TEST(HashDBConfig, AMissingNamedFileGivesNoDirectory) {
    tn_test::ScratchDir dir;
    tn_test::ScopedEnvironment environment(Helpers::TN_HASHDB_CONFIG_ENVIRONMENT, dir.File("absent.cfg"));
    wchar_t out[Helpers::TN_HELPERS_PATH_CHARS] = L"x";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, TnLoadHashDBDirectory(out));
    EXPECT_EQ(std::wstring(), out);
}
