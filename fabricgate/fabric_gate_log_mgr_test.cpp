/*
 * Runs the trimming on real files in a temporary folder. Each test makes logs with fixed
 * modification times, counts and trims them, and then compares the folder's names with the
 * expected set.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/fabric_gate_log_mgr.h"

namespace {

namespace fs = std::filesystem;

// A "logs" folder in a fresh temporary directory.
class LogFolderTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(m_Logs); }

    // A log file last written `second` seconds after an arbitrary origin.
    void MakeLog(const std::string& name, long second) {
        // The temporary stream closes at the end of this statement, so the write cannot change the
        // time that SetTime sets next.
        std::ofstream(m_Logs / name) << name;
        SetTime(name, second);
    }
    void SetTime(const std::string& name, long second) {
        // The access and modification times get the same value, so only `second` decides a file's
        // age.
        const timespec times[2] = {{1'600'000'000 + second, 0}, {1'600'000'000 + second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Logs / name).c_str(), times, 0), 0);
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_Logs)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    tn_test::ScratchDir m_Root{"fgsvc-logs-"};
    const fs::path m_Logs{m_Root.File("logs")};
};

TEST_F(LogFolderTest, KeepsTheFourNewestOnceThereAreMoreThanFive) {
    const struct {
        int files;
        std::uint32_t deleted;
    } cases[] = {{4, 0}, {5, 0}, {6, 2}, {20, 16}};
    for (const auto& c : cases) {
        fs::remove_all(m_Logs);
        fs::create_directory(m_Logs);
        // Names run against age, so name order would pick the wrong files.
        for (int i = 0; i < c.files; ++i) {
            // nvmf_100 gets second 1000 and nvmf_101 second 999, so the lowest numbers are the
            // newest and are the ones kept.
            MakeLog("nvmf_" + std::to_string(100 + i) + ".log", 1000 - i);
        }
        MakeLog("other.log", 0);
        // It holds the prefix but not at the start, so, like other.log, it is neither counted nor
        // deleted.
        MakeLog("x_nvmf.log", 0);
        FabricGateLogMgr logs(m_Logs);
        EXPECT_EQ(logs.CountLogFiles(), static_cast<std::uint32_t>(c.files));

        TrimTargetLogFiles(m_Logs);
        std::set<std::string> expected = {"other.log", "x_nvmf.log"};
        for (int i = 0; i < c.files - static_cast<int>(c.deleted); ++i) {
            expected.insert("nvmf_" + std::to_string(100 + i) + ".log");  // the newest
        }
        EXPECT_EQ(Names(), expected) << c.files << " files";
    }
}

TEST_F(LogFolderTest, FilesWithEqualTimesAllCountAndTheNameBreaksTheTie) {
    MakeLog("nvmf_b.log", 10);
    MakeLog("nvmf_a.log", 10);
    MakeLog("NVMF_c.log", 10);
    for (int i = 0; i < 3; ++i) {
        MakeLog("nvmf_new" + std::to_string(i) + ".log", 20 + i);
    }
    FabricGateLogMgr logs(m_Logs);
    ASSERT_EQ(logs.CountLogFiles(), 6u);
    logs.AlignNumberOfLogFilesTo();
    // Byte order puts NVMF_c.log before nvmf_a.log, so those two of the three files at second 10
    // go and nvmf_b.log stays.
    EXPECT_EQ(Names(), (std::set<std::string>{"nvmf_b.log", "nvmf_new0.log", "nvmf_new1.log", "nvmf_new2.log"}));
}

TEST_F(LogFolderTest, AMissingFolderCountsNothing) {
    FabricGateLogMgr logs(m_Root.File("absent"));
    EXPECT_EQ(logs.CountLogFiles(), 0u);
    // The listing failed, so the map is empty and there is nothing to delete.
    EXPECT_NO_THROW(logs.AlignNumberOfLogFilesTo());
    EXPECT_NO_THROW(TrimTargetLogFiles(m_Root.File("absent")));
}

TEST_F(LogFolderTest, AFolderNamedLikeALogIsNeitherCountedNorDeleted) {
    fs::create_directory(m_Logs / "nvmfX");
    SetTime("nvmfX", 0);  // older than every log
    // lstat sees the link itself, not the folder it points to, so it is not a regular file.
    fs::create_symlink(m_Root.Path(), m_Logs / "nvmf_link");
    for (int i = 0; i < 6; ++i) {
        MakeLog("nvmf" + std::to_string(i) + ".log", 10 + i);
    }
    FabricGateLogMgr logs(m_Logs);
    EXPECT_EQ(logs.CountLogFiles(), 6u);
    ASSERT_NO_THROW(TrimTargetLogFiles(m_Logs));
    // Of the six real logs, nvmf0 and nvmf1 are the oldest; the older folder was never listed.
    EXPECT_EQ(Names(), (std::set<std::string>{"nvmfX", "nvmf_link", "nvmf2.log", "nvmf3.log", "nvmf4.log",
                                              "nvmf5.log"}));
}

TEST_F(LogFolderTest, AFileThatCannotBeDeletedEndsTheTrimming) {
    for (int i = 0; i < 7; ++i) {
        MakeLog("nvmf" + std::to_string(i) + ".log", 10 + i);
    }
    FabricGateLogMgr logs(m_Logs);
    ASSERT_EQ(logs.CountLogFiles(), 7u);
    // Between counting and deleting, the oldest goes away by itself and the
    // third oldest becomes a folder.
    fs::remove(m_Logs / "nvmf0.log");
    fs::remove(m_Logs / "nvmf2.log");
    fs::create_directory(m_Logs / "nvmf2.log");
    // nvmf0.log counts as deleted, nvmf1.log is removed, and the folder now named nvmf2.log cannot
    // be unlinked, which throws.
    try {
        logs.AlignNumberOfLogFilesTo();
        ADD_FAILURE() << "no exception";
    } catch (const BaseException& error) {
        EXPECT_EQ(error.Code(), 5u);
        EXPECT_STREQ(error.Source(), "FabricGateLogMgr::AlignNumberOfLogFilesTo");
        EXPECT_EQ(error.Line(), 27);
    }
    // The two earlier deletions stay done, and the folder remains under its log name.
    EXPECT_EQ(Names(), (std::set<std::string>{"nvmf2.log", "nvmf3.log", "nvmf4.log", "nvmf5.log", "nvmf6.log"}));
}

}  // namespace
