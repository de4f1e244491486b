/*
 * Tests the image-directory functions through their public calls: descriptor parsing into
 * BROWSER_DIR_INFO, the extension rules, the drive-path form of "My Computer" paths, and the
 * choice of entry with its real path. Most path tests build their entries with Parsed, so a
 * descriptor that stops parsing also fails those tests. The logging test catches
 * Browser_InitDirInfo's messages through a capture hook, keeping only those of category 26, and
 * compares them in order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/jotlib/jotlib.h"
#include "fabricgate/image_browser.h"

namespace {

// Uses EXPECT rather than ASSERT, so a refused descriptor is reported with its text and the
// cleared entry is still returned. The empty default base keeps a relative directory as written.
BROWSER_DIR_INFO Parsed(const char* descriptor, const char* base = "") {
    BROWSER_DIR_INFO entry;
    EXPECT_TRUE(Browser_InitDirInfo(entry, base, descriptor)) << descriptor;
    return entry;
}

// Rights letters compare without case ("cD" gives 0x03; "VmP" gives 0x08|0x10|0x20 = 0x38). The
// summary names only the four letters c, d, v and f. Empty pieces are skipped, so
// "||D:\img||VmP|Images||*|" still fills every field. Pieces after the comment are dropped.
TEST(ImageDirDescriptor, FillsTheEntryFromItsPieces) {
    const struct {
        const char* descriptor;
        const char* directory;
        const char* alias;
        const char* extensions;
        std::uint32_t rights;
        const char* comment;
        const char* summary;
    } cases[] = {
        {"*|cdfv|My Computer|img,vhd|All drives", "*", "My Computer", "img,vhd", 0x0F, "All drives",
         "Create Images : 1,Delete Images : 1,View Subfolders : 1,Create Folders : 1"},
        {"D:\\img|cD|Images|img", "D:\\img", "Images", "img", 0x03, "",
         "Create Images : 1,Delete Images : 1,View Subfolders : 0,Create Folders : 0"},
        {"||D:\\img||VmP|Images||*|", "D:\\img", "Images", "*", 0x38, "",
         "Create Images : 0,Delete Images : 0,View Subfolders : 1,Create Folders : 0"},
        {"images|f|Img|iso|note|extra|more", "images", "Img", "iso", 0x04, "note",
         "Create Images : 0,Delete Images : 0,View Subfolders : 0,Create Folders : 1"},
        {"D:\\img|cxq|Images|img", "D:\\img", "Images", "img", 0x01, "",  // unknown letters ignored
         "Create Images : 1,Delete Images : 0,View Subfolders : 0,Create Folders : 0"},
    };
    for (const auto& c : cases) {
        const BROWSER_DIR_INFO entry = Parsed(c.descriptor);
        EXPECT_STREQ(entry.directory, c.directory) << c.descriptor;
        EXPECT_STREQ(entry.alias, c.alias) << c.descriptor;
        EXPECT_STREQ(entry.extensions, c.extensions) << c.descriptor;
        EXPECT_EQ(entry.rights, c.rights) << c.descriptor;
        EXPECT_STREQ(entry.comment, c.comment) << c.descriptor;
        EXPECT_STREQ(entry.summary, c.summary) << c.descriptor;
    }
}

TEST(ImageDirDescriptor, RefusesIncompleteOrUnsafeDescriptors) {
    const std::string longDirectory(520, 'd');
    const std::string refused[] = {
        "",
        "D:\\img|xyz|Images|img",            // no rights letter from the table
        "D:\\img|zzzzzzzzzc|Images|img",     // the c is the tenth letter
        "D:\\img|c|Images",                  // no extension list
        "D:\\img|c",                         // no alias
        "|||",
        "D:\\img|c|Ima:ges|img",
        "D:\\img|c|a/b|img", "D:\\img|c|a\\b|img", "D:\\img|c|a;b|img",
        "D:\\img|c|a<b|img", "D:\\img|c|a>b|img", "D:\\img|c|a*|img",
        longDirectory + "|c|Images|img",    // would not fit, and a cut directory is another one
    };
    for (const std::string& descriptor : refused) {
        BROWSER_DIR_INFO entry;
        entry.rights = 0xFF;
        EXPECT_FALSE(Browser_InitDirInfo(entry, "", descriptor)) << descriptor;
        EXPECT_EQ(entry.rights, 0u) << "a refused descriptor leaves the entry clear";
        EXPECT_STREQ(entry.directory, "");
    }
    EXPECT_STREQ(Parsed((std::string(519, 'd') + "|c|Images|img").c_str()).directory, std::string(519, 'd').c_str());
}

// A relative directory is joined to the base with '\'. A directory holding ':' and "*" are both
// kept as given.
TEST(ImageDirDescriptor, TakesARelativeDirectoryUnderTheBase) {
    EXPECT_STREQ(Parsed("images|c|Img|img", "C:\\base").directory, "C:\\base\\images");
    EXPECT_STREQ(Parsed("D:\\img|c|Img|img", "C:\\base").directory, "D:\\img");
    EXPECT_STREQ(Parsed("*|c|Img|img", "C:\\base").directory, "*");
}

TEST(ImageDirDescriptor, LogsWhyItRefused) {
    std::vector<std::string> lines;
    // The lambda captures nothing, so it converts to a plain function pointer. The vector reaches
    // it through the context argument.
    qmJotlib_SetCaptureHook(
        [](void* context, std::int32_t, std::uint32_t category, const char* text) {
            if (category == 26) {
                static_cast<std::vector<std::string>*>(context)->push_back(text);
            }
        },
        &lines);
    BROWSER_DIR_INFO entry;
    const bool accepted = Browser_InitDirInfo(entry, "", "D:\\img|q|Images");
    // Removes the hook before the test checks anything, so that no later log line is pushed into
    // `lines` after it goes out of scope.
    qmJotlib_SetCaptureHook(nullptr, nullptr);
    EXPECT_FALSE(accepted);
    // "D:\img|q|Images" has no extension piece and no known rights letter. Each problem is logged
    // on its own line before the final refusal.
    const std::vector<std::string> expected = {
        "Browser_InitDirInfo: Parse ImageDir: 'D:\\img|q|Images'",
        "*** Browser_InitDirInfo: Not all directory parameters provided:",
        "*** Browser_InitDirInfo: Unknown directory flag: 'q'!",
        "*** Browser_InitDirInfo: Access rights not provided",
        "*** Browser_InitDirInfo: Extension list not provided",
        "*** Browser_InitDirInfo: Invalid image dir 'D:\\img|q|Images'!",
    };
    EXPECT_EQ(lines, expected);
}

// "a." has an empty extension, which "img,vhd" refuses. In "v1.img\disk" the dot lies in a
// directory piece, so the file name has no extension. "/" separates pieces just as "\" does. A "*"
// anywhere in the list allows any extension.
TEST(ImageDirExtension, FollowsTheListRules) {
    const struct {
        const char* list;
        const char* path;
        bool allowed;
    } cases[] = {
        {"img,vhd", "a.img", true},     {"img,vhd", "x\\A.VHD", true},   {"img,vhd", "a.iso", false},
        {"img,vhd", "a", false},        {"img,vhd", "a.", false},        {"img,vhd", "v1.img\\disk", false},
        {"img,vhd", "v1.x/disk.img", true},
        {"img,", "a", true},            {",img", "a", true},             {"img,,vhd", "a.vhd", true},
        {"*", "a", true},               {"*", "a.zzz", true},            {"iso,*", "a.zzz", true},
    };
    for (const auto& c : cases) {
        // Value-initialised, so every field other than the list is zero.
        BROWSER_DIR_INFO entry{};
        std::snprintf(entry.extensions, sizeof(entry.extensions), "%s", c.list);
        EXPECT_EQ(Browser_DirCheckExtension(entry, c.path), c.allowed) << c.list << " " << c.path;
    }
}

// "/" becomes "\" and a doubled separator collapses. "My Computer\" has no drive piece and ends
// with a separator, so it gives the directory "*". "Cdrive" is not one letter, so that piece is
// returned as it stands.
TEST(ImageDirPath, TransformBrowseAllBuildsDrivePaths) {
    const struct {
        const char* path;
        bool skipFirst;
        const char* out;
    } cases[] = {
        {"My Computer\\C\\images\\disk.img", true, "C:\\images\\disk.img"},
        {"My Computer/C/images/", true, "C:\\images\\"},
        {"My Computer\\C", true, "C:"},
        {"My Computer\\C\\", true, "C:\\"},
        {"My Computer\\", true, "*"},
        {"My Computer\\Cdrive\\x", true, "Cdrive"},
        {"C\\x\\\\y", false, "C:\\x\\y"},
    };
    for (const auto& c : cases) {
        // Starts with other text to show that a successful call replaces the output rather than
        // appending to it.
        std::string out = "stale";
        ASSERT_TRUE(Browser_TransformBrowseAll("*", c.path, out, 260, c.skipFirst)) << c.path;
        EXPECT_EQ(out, c.out) << c.path;
    }
    std::string out = "kept";
    // "C:\images\disk.img" is 18 characters, so a size of 18 leaves no room for the terminator.
    // The failed call leaves `out` untouched.
    EXPECT_FALSE(Browser_TransformBrowseAll("*", "C\\images\\disk.img", out, 18, false));  // needs 19 with NUL
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(Browser_TransformBrowseAll("*", "C\\images\\disk.img", out, 19, false));
}

TEST(ImageDirPath, AnEntryWithoutAliasMatchesNothing) {
    BROWSER_DIR_INFO entry = Parsed("D:\\img|c|Images|img");
    // The directory still matches the path, but without an alias the check refuses it.
    entry.alias[0] = '\0';
    EXPECT_FALSE(Browser_DirCheckPath(entry, "D:\\img\\a.img"));
}

TEST(ImageDirPath, ParsePathGivesRealAndFullPaths) {
    const BROWSER_DIR_INFO dirs[] = {Parsed("D:\\img|c|Images|img"), Parsed("*|c|My Computer|vhd")};
    std::string real;
    std::string full;
    EXPECT_EQ(Browser_ParsePath("Images\\a\\b.img", dirs, 2, real, 260, full, 32767), &dirs[0]);
    EXPECT_EQ(real, "D:\\img\\a\\b.img");
    EXPECT_EQ(full, "D:\\img\\a\\b.img");
    EXPECT_EQ(Browser_ParsePath("My Computer\\E\\x.vhd", dirs, 2, real, 260, full, 32767), &dirs[1]);
    EXPECT_EQ(real, "E:\\x.vhd");
    // With a count of 1 only the D:\img entry is searched, and drive E is not under it.
    EXPECT_EQ(Browser_ParsePath("My Computer\\E\\x.vhd", dirs, 1, real, 260, full, 32767), nullptr);
    // With a count of 0 there is no entry 0, so even a bare name finds nothing.
    EXPECT_EQ(Browser_ParsePath("a", dirs, 0, real, 260, full, 32767), nullptr);
    // "D:\img\b.img" is 12 characters and needs 13 with the terminator.
    EXPECT_EQ(Browser_ParsePath("Images\\b.img", dirs, 2, real, 12, full, 32767), nullptr);  // 13 needed
    EXPECT_EQ(Browser_ParsePath("Images\\b.img", dirs, 2, real, 13, full, 32767), &dirs[0]);
}

// Directory names compare as Linux file names do, with case: "D:\\IMG" is
// another directory than "D:\\img", and a path with a drive outside the
// directory names no place in it.
TEST(ImageDirPath, ADirectoryMatchesWithCaseButADriveLetterInEither) {
    // Only the drive letter and the alias ignore case, and the real path keeps the letter as
    // written. "D:\imgs" is refused because the directory must end at a separator, not merely
    // begin the path.
    const BROWSER_DIR_INFO dirs[] = {Parsed("D:\\img|c|Images|img")};
    const struct {
        const char* path;
        const char* real;  // null: refused
    } cases[] = {
        {"D:\\img\\a.img", "D:\\img\\a.img"},
        {"d:\\img\\a.img", "d:\\img\\a.img"},
        {"D:/img/a.img", "D:\\img\\a.img"},
        {"images\\a.img", "D:\\img\\a.img"},  // the alias is the console's name, in any case
        {"D:\\IMG\\secret.img", nullptr},
        {"D:\\Img\\sub\\secret.img", nullptr},
        {"E:\\img\\a.img", nullptr},
        {"D:\\imgs\\a.img", nullptr},
    };
    for (const auto& c : cases) {
        std::string real;
        std::string full;
        const BROWSER_DIR_INFO* entry = Browser_ParsePath(c.path, dirs, 1, real, 260, full, 32767);
        if (c.real == nullptr) {
            // Prints the real path that was built, so a wrongly accepted path shows where it would
            // have led.
            EXPECT_EQ(entry, nullptr) << c.path << " -> " << real;
        } else {
            EXPECT_EQ(entry, &dirs[0]) << c.path;
            EXPECT_EQ(real, c.real) << c.path;
        }
    }
}

}  // namespace
