/*
 * Google Test cases for ScratchDir: removal of nested trees without following symbolic links,
 * fresh 0700 directories under a chosen base, the TMPDIR fallback, constructor failure, and how
 * File and WriteFile behave. TmpdirOverride saves and restores TMPDIR around a case, so the
 * environment is left as it was found. ReadAll reads a file back as raw bytes for comparisons.
 */
#include "compat/testing/scratch_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tn_test::ScratchDir;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator passes every byte through unchanged, NUL included; a file that cannot be
    // opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets (or, with nullopt, unsets) TMPDIR for its scope.
class TmpdirOverride {
public:
    explicit TmpdirOverride(const std::optional<std::string>& value) {
        // The old value is read before Apply changes the environment. When TMPDIR was unset,
        // m_Saved stays empty, so the destructor unsets it again instead of setting it to an empty
        // string.
        if (const char* old = std::getenv("TMPDIR")) {
            m_Saved = old;
        }
        Apply(value);
    }
    ~TmpdirOverride() { Apply(m_Saved); }
    TmpdirOverride(const TmpdirOverride&) = delete;
    TmpdirOverride& operator=(const TmpdirOverride&) = delete;

private:
    static void Apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("TMPDIR", value->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    std::optional<std::string> m_Saved;
};

TEST(ScratchDir, GoesWithNestedContentButLeavesWhatItsLinksPointAt) {
    const ScratchDir outside("tn-outside-");
    const std::string kept = outside.WriteFile("kept", "still here");
    std::string path;
    {
        const ScratchDir dir;
        path = dir.Path();
        ASSERT_TRUE(fs::is_directory(path));
        fs::create_directories(dir.File("a/b/c"));
        dir.WriteFile("a/b/c/deep", "deep");
        dir.WriteFile("top", "top");
        // A link to a directory that holds a file checks that remove_all takes the link and not
        // the directory it points at.
        fs::create_symlink(outside.Path(), dir.File("a/to-directory"));
        fs::create_symlink(kept, dir.File("to-file"));
    }
    // symlink_status is used so that a dangling link left behind would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(ReadAll(kept), "still here");
    // outside must still hold exactly its one file, kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
}

TEST(ScratchDir, IsAFreshPrivateDirectoryNamedByItsPrefixUnderItsBase) {
    const ScratchDir base;
    const ScratchDir first("case-", base.Path());
    const ScratchDir second("case-", base.Path());
    // Both directories share a prefix and a base, so differing paths show that mkdtemp's random
    // suffix differs.
    EXPECT_NE(first.Path(), second.Path());
    for (const ScratchDir* dir : {&first, &second}) {
        const fs::path path(dir->Path());
        EXPECT_EQ(path.parent_path(), fs::path(base.Path()));
        EXPECT_EQ(path.filename().string().rfind("case-", 0), 0u) << path;
        EXPECT_TRUE(fs::is_empty(path)) << path;
        struct stat info {};
        ASSERT_EQ(::stat(dir->Path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Masking with 07777 drops the file-type bits of st_mode and leaves only the permissions,
        // which mkdtemp sets to 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
    }
}

TEST(ScratchDir, DefaultsToTmpdirElseTmp) {
    // A real directory serves as the TMPDIR value, so the "set" case can also make a directory
    // under it.
    const ScratchDir chosen;
    const struct {
        const char* name;
        std::optional<std::string> tmpdir;
        std::string base;
    } cases[] = {
        {"set", chosen.Path(), chosen.Path()},
        {"empty", std::string(), "/tmp"},
        {"unset", std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed at the end of each iteration, so every case starts from the environment the
        // test began with.
        const TmpdirOverride tmpdir(c.tmpdir);
        EXPECT_EQ(ScratchDir::DefaultBase(), c.base);
        const ScratchDir dir("tn-default-");
        EXPECT_EQ(fs::path(dir.Path()).parent_path(), fs::path(c.base));
    }
}

// A directory that could not be made must not leave a path that names
// nothing: File("x") would then be "/x".
TEST(ScratchDir, ThrowsWhenItCannotBeMade) {
    const ScratchDir base;
    // A base that does not exist and a base that is a regular file both make mkdtemp fail.
    EXPECT_THROW(ScratchDir("tn-", base.File("missing")), std::runtime_error);
    base.WriteFile("plain", "");
    EXPECT_THROW(ScratchDir("tn-", base.File("plain")), std::runtime_error);
}

TEST(ScratchDir, FileNamesAPathInsideAndMakesNothing) {
    const ScratchDir dir;
    EXPECT_EQ(dir.File("name"), dir.Path() + "/name");
    EXPECT_EQ(dir.File("a/b"), dir.Path() + "/a/b");
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(ScratchDir, WriteFileReplacesTheWholeContent) {
    const ScratchDir dir;
    // The embedded NUL needs the constructor that takes a length; a plain literal would stop at
    // it.
    const std::string bytes("a\0b\n", 4);  // binary, not text
    // Writing a longer content first shows that trunc drops the old tail instead of overwriting in
    // place.
    EXPECT_EQ(dir.WriteFile("f", "a much longer first content"), dir.File("f"));
    EXPECT_EQ(dir.WriteFile("f", bytes), dir.File("f"));
    EXPECT_EQ(ReadAll(dir.File("f")), bytes);
    EXPECT_EQ(dir.WriteFile("empty", ""), dir.File("empty"));
    EXPECT_EQ(fs::file_size(dir.File("empty")), 0u);
}

TEST(ScratchDir, WriteFileThrowsWhenItCannotWrite) {
    const ScratchDir dir;
    // A missing parent directory makes the open fail, and so does a name already taken by a
    // directory.
    EXPECT_THROW(dir.WriteFile("missing/f", "x"), std::runtime_error);
    fs::create_directory(dir.File("taken"));
    EXPECT_THROW(dir.WriteFile("taken", "x"), std::runtime_error);
}

}  // namespace
