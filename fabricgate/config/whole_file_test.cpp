/*
 * Tests ReadWholeFile and ReplaceWholeFile in a fresh scratch directory for each test. The tests
 * cover byte-exact reads and errno on failure, removal of only the leftover temporary files that
 * match, threads replacing one file at once, permission handling, and the step and errno reported
 * on failure. Names lists the directory so each test can check that no temporary file was left
 * behind.
 */
#include "fabricgate/config/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"

namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    // Binary mode writes NUL and CR bytes exactly as given.
    static void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

    static std::string Bytes(const fs::path& path) {
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(path.string(), bytes)) << path;
        return bytes;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_scratch.Path())) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted so that whole listings can be compared with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    tn_test::ScratchDir m_scratch{"fgcfg_whole-"};
    // Declared after m_scratch, so the scratch directory exists before this path is formed from
    // it.
    const fs::path m_file = m_scratch.File("nvmf.conf");
};

TEST_F(WholeFile, ReadsEveryByteOrFailsWithErrno) {
    // Holds a NUL and a CR LF, 5 + 20000 bytes in all, to show the read is binary and does not
    // stop at a NUL.
    const std::string bytes = std::string("a\0b\r\n", 5) + std::string(20000, 'x');
    Put(m_file, bytes);
    EXPECT_EQ(Bytes(m_file), bytes);
    std::string kept = "kept";
    errno = 0;
    // A missing file fails with ENOENT and leaves the output string as it was.
    EXPECT_FALSE(ReadWholeFile(m_scratch.File("missing"), kept));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kept, "kept");
}

// Only regular files of the replacement's own naming, for this file name,
// are taken for leftovers of a crash.
TEST_F(WholeFile, RemovesOnlyItsOwnLeftoversOfThisFile) {
    Put(m_file, "old");
    // Both match exactly: the file name, ".tmp." and six letters or digits.
    const std::vector<std::string> leftovers = {"nvmf.conf.tmp.AbC123", "nvmf.conf.tmp.000000"};
    // Kept: another suffix, five or seven characters, a '!', "tmq", another file's name, and a
    // directory and a symbolic link whose names match but which are not regular files.
    const std::vector<std::string> kept = {"nvmf.conf.backup",       "nvmf.conf.tmp.AbC12",  "nvmf.conf.tmp.AbC1234",
                                           "nvmf.conf.tmp.AbC12!",   "nvmf.conf.tmq.AbC123", "other.conf.tmp.AbC123",
                                           "nvmf.conf.tmp.Dir123",   "nvmf.conf.tmp.Lnk123"};
    for (const std::string& name : leftovers) {
        Put(m_scratch.File(name), "cut");
    }
    for (const std::string& name : kept) {
        if (name == "nvmf.conf.tmp.Dir123") {
            fs::create_directory(m_scratch.File(name));
        } else if (name == "nvmf.conf.tmp.Lnk123") {
            fs::create_symlink(m_file, m_scratch.File(name));
        } else {
            Put(m_scratch.File(name), "someone's");
        }
    }
    // The replacement's own temporary file is renamed away, so the listing holds only the kept
    // names and nvmf.conf.
    ASSERT_TRUE(ReplaceWholeFile(m_file.string(), "new"));
    EXPECT_EQ(Bytes(m_file), "new");
    std::vector<std::string> expected = kept;
    expected.push_back("nvmf.conf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
}

// Writers in one directory take turns, so one never takes another's file in
// flight for a leftover.
TEST_F(WholeFile, ConcurrentReplacementsAllSucceed) {
    Put(m_file, "old");
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    // Each thread counts in its own slot, so no counter is shared between threads.
    std::vector<int> failures(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                if (!ReplaceWholeFile(m_file.string(), "writer " + std::to_string(w))) {
                    ++failures[w];
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    // The 4 × 25 = 100 replacements leave no temporary file behind.
    EXPECT_EQ(Names(), std::vector<std::string>{"nvmf.conf"});
    // Whichever writer went last, the file holds one whole "writer N" value.
    EXPECT_EQ(Bytes(m_file).rfind("writer ", 0), 0u);
}

// A replaced file keeps its permissions; a new one gets those any new file
// gets here, not the private ones of a temporary file.
TEST_F(WholeFile, KeepsOrGivesTheUsualPermissions) {
    // umask can only be read by setting it, so the old mask is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(ReplaceWholeFile(m_file.string(), "new"));
    struct stat info {};
    ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
    // With mask 022, for example, the new file gets 0644.
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);
    ASSERT_TRUE(ReplaceWholeFile(m_file.string(), "newer"));
    ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
    // The existing 0640 is kept rather than reset to the umask default.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(Bytes(m_file), "newer");
}

TEST_F(WholeFile, ReportsTheStepThatFailedAndLeavesTheFile) {
    Put(m_file, "old");
    // Opening the missing directory fails first, so no temporary file is ever created.
    const WholeFileReplace noDirectory = ReplaceWholeFile(m_scratch.File("no/nvmf.conf"), "x");
    EXPECT_EQ(noDirectory.failed, WholeFileReplace::Step::TemporaryFile);
    EXPECT_EQ(noDirectory.error, ENOENT);
    // A directory in the file's place cannot be renamed over.
    fs::create_directory(m_scratch.File("taken"));
    const WholeFileReplace taken = ReplaceWholeFile(m_scratch.File("taken"), "x");
    EXPECT_EQ(taken.failed, WholeFileReplace::Step::Rename);
    EXPECT_EQ(taken.error, EISDIR);
    // After the failed rename, the temporary file's destructor has unlinked it.
    EXPECT_EQ(Names(), (std::vector<std::string>{"nvmf.conf", "taken"})) << "the temporary file is removed";
    EXPECT_EQ(Bytes(m_file), "old");
}

}  // namespace
