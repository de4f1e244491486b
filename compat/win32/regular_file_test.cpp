#include "compat/win32/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/errno_map.h"
#include "compat/win32/win32_errors.h"

namespace {

// Only a regular file is read, and only up to the bound: a FIFO (whose open
// would wait for a writer), a device behind a link (whose read never ends)
// and a folder are refused at once, as is a file beyond the bound.
TEST(RegularFile, ReadsOnlyARegularFileWithinItsBound) {
    const tn_test::ScratchDir dir("regular_file-");
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.File("zero");
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string big = dir.WriteFile("big", std::string(65, 'x'));
    const struct {
        std::string path;
        int error;  // 0: read
    } cases[] = {
        {dir.WriteFile("small", std::string(64, 'x')), 0},
        {dir.WriteFile("empty", ""), 0},
        {big, compat::kNotARegularFileErrno},
        {fifo, compat::kNotARegularFileErrno},
        {zero, compat::kNotARegularFileErrno},
        {dir.Path(), compat::kNotARegularFileErrno},
        {dir.File("absent"), ENOENT},
    };
    for (const auto& c : cases) {
        std::string bytes = "kept";
        errno = 0;
        EXPECT_EQ(compat::ReadRegularFile(c.path, bytes, 64), c.error == 0) << c.path;
        if (c.error == 0) {
            EXPECT_EQ(bytes.size(), std::filesystem::file_size(c.path)) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
            EXPECT_EQ(bytes, "kept") << c.path;
        }
    }
    EXPECT_EQ(compat::Win32FromErrno(compat::kNotARegularFileErrno), ERROR_INVALID_DATA);
}

TEST(RegularFile, OpensARegularFileBlockingAndNothingElse) {
    const tn_test::ScratchDir dir("regular_file-");
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(compat::OpenRegularFile(fifo, O_RDONLY), -1);
    EXPECT_EQ(errno, compat::kNotARegularFileErrno);
    const int fd = compat::OpenRegularFile(dir.WriteFile("file", "x"), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDWR);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

}  // namespace
