/*
 * Checks that the environment variable selects the configuration file and that a missing named
 * file yields an empty directory with 2. ScopedEnvironment restores the variable's earlier value,
 * or removes it when there was none, so no test leaks it into the next.
 */
#include "engine/core/hashdb_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "compat/testing/scratch_dir.h"
#include "engine/platform/path_helpers.h"

using namespace CTarnixCoreOld;

namespace {

// Sets the variable for one scope.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::string& value) {
        const char* before = getenv(TN_HASHDB_CONFIG_ENVIRONMENT);
        // m_Had tells an unset variable from one set to an empty string.
        m_Had = before != nullptr;
        m_Before = m_Had ? before : "";
        setenv(TN_HASHDB_CONFIG_ENVIRONMENT, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (m_Had) {
            setenv(TN_HASHDB_CONFIG_ENVIRONMENT, m_Before.c_str(), 1);
        } else {
            unsetenv(TN_HASHDB_CONFIG_ENVIRONMENT);
        }
    }

private:
    bool m_Had = false;
    std::string m_Before;
};

}  // namespace

TEST(HashDBConfig, TheEnvironmentNamesTheFileToRead) {
    tn_test::ScratchDir dir;
    const std::string path = dir.WriteFile("mine.cfg", "/srv/hashdb  \nsecond line\n");
    ScopedEnvironment environment(path);
    wchar_t out[Helpers::TN_HELPERS_PATH_CHARS] = L"x";
    ASSERT_EQ(ERROR_SUCCESS, TnLoadHashDBDirectory(out));
    // Only the first line is taken, with its trailing spaces dropped.
    EXPECT_EQ(std::wstring(L"/srv/hashdb"), out);
}

TEST(HashDBConfig, AMissingNamedFileGivesNoDirectory) {
    tn_test::ScratchDir dir;
    ScopedEnvironment environment(dir.File("absent.cfg"));
    // The buffer starts as "x" so an empty result shows it was cleared.
    wchar_t out[Helpers::TN_HELPERS_PATH_CHARS] = L"x";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, TnLoadHashDBDirectory(out));
    EXPECT_EQ(std::wstring(), out);
}
