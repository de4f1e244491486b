/*
 * Tests the platform file layer once for each file system that TestFileSystems() lists. It covers
 * CTarnixFile's open, read, write, resize, reset and delete paths, and the C-style TN_FILE_OBJECT
 * functions with their argument and header checks. It also reaches the lower TnFileOpen and
 * TnFileConfigure steps, how share modes act between opens and threads, and the path-level sync,
 * rename, exists and observer functions. Each FileTest instance works in its own scratch
 * directory, so no two tests share files. Most tests are tables of rows run in a loop, with
 * SCOPED_TRACE naming the row, and TraceCapture either collects trace text or keeps expected
 * failure lines quiet.
 */
#include "engine/platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "compat/win32/text.h"
#include "engine/platform/file_object.h"
#include "engine/platform/file_test_support.h"
#include "engine/platform/thread_state_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace {

using CTarnixCoreOld::CTarnixFile;

// Both access bits together, used wherever the test needs both reads and writes through the same
// open to succeed.
constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;

// Each TEST_P runs once per entry of TestFileSystems(), and m_Dir is a fresh "tn_files_" scratch
// directory under that entry's Base.
class FileTest : public ::testing::TestWithParam<TestFileSystem> {
protected:
    tn_test::ScratchDir m_Dir{"tn_files_", GetParam().Base};
};

// Names each generated instance after its file system, so a failure shows which one it ran on.
std::string FileSystemName(const ::testing::TestParamInfo<TestFileSystem>& info) { return info.param.Name; }

INSTANTIATE_TEST_SUITE_P(FileSystems, FileTest, ::testing::ValuesIn(TestFileSystems()), FileSystemName);

// Collects the byte counts handed to a TN_FILE_CALLBACK-style completion. Any call with a nonzero
// error fails the test, so the vector only holds successful completions. context must point to a
// live Recorder.
struct Recorder {
    std::vector<std::uint32_t> bytes;
    static void Callback(std::uint32_t bytes, void* context, std::uint32_t error) {
        auto* self = static_cast<Recorder*>(context);
        EXPECT_EQ(error, ERROR_SUCCESS);
        self->bytes.push_back(bytes);
    }
};

// Covers all four pairs of file presence and openExisting. A mismatch in either direction gives
// ERROR_FILE_EXISTS and an info trace line. After that failure the same CTarnixFile opens the file
// in the opposite mode, which shows that a failed Create leaves the object closed and reusable.
TEST_P(FileTest, OpenCreateTableAndReuseAfter80) {
    struct Row {
        bool exists;
        bool openExisting;
        DWORD result;
        const char* info;  // the information line of an 80
    };
    const Row rows[] = {
        {false, true, ERROR_FILE_EXISTS, "does not exist"},
        {false, false, ERROR_SUCCESS, nullptr},
        {true, true, ERROR_SUCCESS, nullptr},
        {true, false, ERROR_FILE_EXISTS, "already exists"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("exists " + std::to_string(row.exists) + " openExisting " + std::to_string(row.openExisting));
        // Each row gets its own name (f0 to f3), so a file left by one row cannot change the
        // outcome of the next.
        const std::string path = m_Dir.File("f" + std::to_string(index++));
        if (row.exists) {
            WriteFileBytes(path, {1, 2, 3});
        }
        TraceCapture capture(TN_TRACE_INFO);
        CTarnixFile file;
        EXPECT_EQ(file.Create(path.c_str(), row.openExisting, kReadWrite, 0, 0), row.result);
        EXPECT_EQ(file.IsOpen(), row.result == ERROR_SUCCESS);
        if (row.info != nullptr) {
            // The line is matched exactly: prefix, method name, the path in brackets, the row's
            // words and a CRLF ending. Any one captured text equal to it is enough.
            const std::string expected =
                "Tn:     CTarnixCoreOld::CTarnixFile::Create File [" + path + "] " + row.info + "\r\n";
            bool found = false;
            for (const std::string& text : capture.Texts()) {
                found = found || text == expected;
            }
            EXPECT_TRUE(found) << expected;
            // The object stays closed and usable: the other mode succeeds.
            EXPECT_EQ(file.Create(path.c_str(), !row.openExisting, kReadWrite, 0, 0), ERROR_SUCCESS);
            EXPECT_TRUE(file.IsOpen());
        }
        // Every row ends with the object open, either directly or after the retry, so the path
        // must exist on disk.
        EXPECT_TRUE(FileExists(path) || !file.IsOpen());
    }
}

// Access and share each take values up to 3. The value 4 is refused with ERROR_INVALID_PARAMETER
// before the disk is touched, as the FileExists check on those rows shows. Only the {3, 3} row
// creates the file.
TEST_P(FileTest, ObjectCreateRefusesBadArgumentsBeforeOpening) {
    const std::string path = m_Dir.File("never");
    struct Row {
        std::uint32_t access;
        std::uint32_t share;
        DWORD result;
    };
    const Row rows[] = {{4, 0, ERROR_INVALID_PARAMETER}, {0, 4, ERROR_INVALID_PARAMETER}, {3, 3, ERROR_SUCCESS}};
    for (const Row& row : rows) {
        TN_FILE_OBJECT* object = nullptr;
        EXPECT_EQ(TnFileObjectCreate(&object, path.c_str(), false, row.access, row.share, 0), row.result);
        EXPECT_EQ(object != nullptr, row.result == ERROR_SUCCESS);
        EXPECT_EQ(FileExists(path), row.result == ERROR_SUCCESS);
        if (object != nullptr) {
            // An object already set is refused and kept.
            TN_FILE_OBJECT* kept = object;
            // A non-null *out is refused with ERROR_INVALID_ADDRESS, even though the file exists
            // and openExisting would otherwise succeed.
            EXPECT_EQ(TnFileObjectCreate(&object, path.c_str(), true, 3, 3, 0), ERROR_INVALID_ADDRESS);
            EXPECT_EQ(object, kept);
            EXPECT_EQ(TnFileObjectDestroy(object), ERROR_SUCCESS);
        }
    }
    TN_FILE_OBJECT* object = nullptr;
    // A null out pointer and a null path both fail as address errors, and neither creates
    // anything.
    EXPECT_EQ(TnFileObjectCreate(nullptr, path.c_str(), true, 3, 3, 0), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnFileObjectCreate(&object, static_cast<const char*>(nullptr), true, 3, 3, 0), ERROR_INVALID_ADDRESS);
    // A new file in a missing directory is not "already exists".
    EXPECT_EQ(TnFileObjectCreate(&object, m_Dir.File("no/such").c_str(), false, 3, 3, 0), ERROR_PATH_NOT_FOUND);
}

TEST_P(FileTest, ObjectChecksTagAndSizeBeforeTouchingTheFile) {
    const std::string path = m_Dir.File("checked");
    TN_FILE_OBJECT* object = nullptr;
    ASSERT_EQ(TnFileObjectCreate(&object, path.c_str(), false, 3, 0, 0), ERROR_SUCCESS);
    std::uint8_t byte = 0;
    std::uint64_t size = 0;
    // Calls all seven object functions on target and returns their results in order. Destroy comes
    // last, and a bad header makes it fail too, so the object is never released between rounds.
    const auto all = [&](TN_FILE_OBJECT* target) {
        return std::vector<DWORD>{TnFileObjectQuery(target, &size), TnFileObjectSeek(target, 0),
                                  TnFileObjectRead(target, &byte, 1, nullptr),
                                  TnFileObjectSeekWrite(target, 0, &byte, 1), TnFileObjectSetSize(target, 1, false),
                                  TnFileObjectSync(target), TnFileObjectDestroy(target)};
    };
    TraceCapture quiet;  // the failure lines are expected
    // A copy of the valid header, put back before each later round.
    const TN_OBJECT_HEADER good = object->Header;
    // Only the tag differs here, yet every function stops with ERROR_TAG_NOT_PRESENT.
    object->Header.Tag = TnObjectTag("TnE*");
    for (DWORD result : all(object)) {
        EXPECT_EQ(result, ERROR_TAG_NOT_PRESENT);
    }
    object->Header = good;
    // The tag is correct again but the size is off by one, so every function reports
    // ERROR_INCORRECT_SIZE instead.
    object->Header.Size += 1;
    for (DWORD result : all(object)) {
        EXPECT_EQ(result, ERROR_INCORRECT_SIZE);
    }
    for (DWORD result : all(nullptr)) {
        EXPECT_EQ(result, ERROR_INVALID_ADDRESS);
    }
    object->Header = good;
    // With the header restored, the size is still 0: the SeekWrite and SetSize(1) calls made in
    // the bad rounds had no effect on the file.
    EXPECT_EQ(TnFileObjectQuery(object, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);  // nothing was written through the bad object
    EXPECT_EQ(TnFileObjectDestroy(object), ERROR_SUCCESS);
}

TEST_P(FileTest, ShortReadsWithAndWithoutByteCounter) {
    const std::string path = m_Dir.File("short");
    const std::vector<std::uint8_t> content = Pattern(10, 1);
    WriteFileBytes(path, content);
    CTarnixFile file;
    ASSERT_EQ(file.Create(path.c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, 0), ERROR_SUCCESS);
    struct Row {
        std::uint64_t offset;
        std::uint32_t length;
        bool counter;
        DWORD result;
        std::uint32_t done;
    };
    // The file holds 10 bytes. Reading 16 bytes at offset 4 yields 6 bytes: with a counter that
    // succeeds with done 6, without one it fails. Offset 10 is exactly the end, so the read yields
    // 0 bytes and succeeds with a counter. Offset 50, read without a counter, fails.
    const Row rows[] = {
        {0, 10, true, ERROR_SUCCESS, 10}, {0, 10, false, ERROR_SUCCESS, 10},
        {4, 16, true, ERROR_SUCCESS, 6},  {4, 16, false, ERROR_IO_INCOMPLETE, 0},
        {10, 4, true, ERROR_SUCCESS, 0},  {50, 4, false, ERROR_IO_INCOMPLETE, 0},
    };
    TraceCapture quiet;
    for (const Row& row : rows) {
        SCOPED_TRACE("offset " + std::to_string(row.offset) + " length " + std::to_string(row.length) +
                     " counter " + std::to_string(row.counter));
        // The 0xEE fill and the 12345 seed make any bytes or counts left unwritten visible.
        std::vector<std::uint8_t> buffer(row.length, 0xEE);
        std::uint32_t done = 12345;
        Recorder recorder;
        EXPECT_EQ(file.SeekRead(row.offset, buffer.data(), row.length, row.counter ? &done : nullptr,
                                &Recorder::Callback, &recorder),
                  row.result);
        if (row.result != ERROR_SUCCESS) {
            EXPECT_TRUE(recorder.bytes.empty());  // failures skip the callback
            continue;
        }
        ASSERT_EQ(recorder.bytes.size(), 1u);
        // The callback receives the same count that done does.
        EXPECT_EQ(recorder.bytes[0], row.done);
        if (row.counter) {
            EXPECT_EQ(done, row.done);
        }
        // Only the first done bytes are compared. For the row at offset 4, buffer[0..6) must equal
        // content[4..10).
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + row.done, content.begin() + row.offset));
    }
}

TEST_P(FileTest, WritesGrowTheFileAndQueryReportsIt) {
    const std::string path = m_Dir.File("grow");
    CTarnixFile file;
    ASSERT_EQ(file.Create(path.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    const std::vector<std::uint8_t> data = Pattern(5000, 2);
    Recorder recorder;
    // Writing 5000 bytes at offset 100 grows an empty file to 100 + 5000 = 5100 bytes, and the
    // 100-byte gap reads back as zeros.
    ASSERT_EQ(file.SeekWrite(100, data.data(), 5000, &Recorder::Callback, &recorder), ERROR_SUCCESS);
    EXPECT_EQ(recorder.bytes, std::vector<std::uint32_t>{5000});
    std::uint64_t size = 0;
    ASSERT_EQ(file.Query(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5100u);
    const std::vector<std::uint8_t> stored = ReadFileBytes(path);
    ASSERT_EQ(stored.size(), 5100u);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.begin() + 100, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 100));
}

TEST_P(FileTest, SetFileSizeWithValidDataReadsZerosAndFailsWhenFull) {
    const std::string path = m_Dir.File("sized");
    CTarnixFile file;
    ASSERT_EQ(file.Create(path.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(file.SeekWrite(0, "abcd", 4, nullptr, nullptr), ERROR_SUCCESS);
    // Growing to 1 << 20 (1048576) with validData set. The last 4096 bytes, from offset 1044480,
    // must then read as zeros.
    ASSERT_EQ(file.SetFileSize(1 << 20, true), ERROR_SUCCESS);
    std::uint64_t size = 0;
    ASSERT_EQ(file.Query(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1u << 20);
    std::vector<std::uint8_t> tail(4096, 0xEE);
    ASSERT_EQ(file.SeekRead((1 << 20) - 4096, tail.data(), 4096, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));
    {
        // Inside this block the limit is set to 2 << 20 bytes. Both growing the file to 8 << 20
        // and writing one byte at 3 << 20 fail with ERROR_DISK_FULL.
        tn_test::FileSizeLimit limit(2 << 20);
        TraceCapture quiet;
        EXPECT_EQ(file.SetFileSize(8 << 20, true), ERROR_DISK_FULL);
        EXPECT_EQ(file.SeekWrite(3 << 20, "x", 1, nullptr, nullptr), ERROR_DISK_FULL);
    }
    ASSERT_EQ(file.Query(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1u << 20);  // a failed resize leaves the end where it was
    // Shrinking to 2 bytes without validData keeps the leading "ab" of the first write.
    ASSERT_EQ(file.SetFileSize(2, false), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileBytes(path), (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST_P(FileTest, ResetAndDeleteOnClose) {
    const std::string kept = m_Dir.File("kept");
    const std::string removed = m_Dir.File("removed");
    const std::string onClose = m_Dir.File("on_close");
    {
        CTarnixFile file;
        ASSERT_EQ(file.Create(kept.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        // Reset(true) closes the file but keeps it on disk. Reset(false) closes it and deletes it,
        // using the path the object kept from Create.
        EXPECT_EQ(file.Reset(true), ERROR_SUCCESS);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_TRUE(FileExists(kept));
        ASSERT_EQ(file.Create(removed.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        EXPECT_EQ(file.Reset(false), ERROR_SUCCESS);
        EXPECT_FALSE(FileExists(removed));
    }
    {
        CTarnixFile file;
        TraceCapture quiet;
        // An object that was never opened has no kept path, so Reset(false) has nothing to delete.
        // Close on it still reports success.
        EXPECT_EQ(file.Reset(false), ERROR_INVALID_PARAMETER);  // no path kept
        EXPECT_EQ(file.Close(), ERROR_SUCCESS);                 // closing a closed file
    }
    {
        CTarnixFile file;
        ASSERT_EQ(file.Create(onClose.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        // Delete-on-close is carried out when the object is destroyed at the end of this block,
        // which the later FileExists check confirms.
        file.SetDeleteOnClose(true);
    }
    EXPECT_FALSE(FileExists(onClose));
    EXPECT_TRUE(FileExists(kept));
}

TEST_P(FileTest, WidePathsAreUtf8Names) {
    // The same name as UTF-8 bytes and as a wide string. CreateWide must store it as the narrow
    // UTF-8 path.
    const std::wstring wide = compat::Utf8ToWide(m_Dir.File("wide_\xC3\xA9t\xC3\xA9"));
    const std::string narrow = m_Dir.File("wide_\xC3\xA9t\xC3\xA9");
    {
        CTarnixFile file;
        ASSERT_EQ(file.CreateWide(wide.c_str(), false), ERROR_SUCCESS);
        EXPECT_STREQ(file.Path(), narrow.c_str());
        EXPECT_EQ(file.SeekWrite(0, "w", 1, nullptr, nullptr), ERROR_SUCCESS);  // read and write access
        CTarnixFile second;
        TraceCapture quiet;
        // CreateWide opens for read and write and shares read only, so a second wide open of the
        // held file is refused.
        EXPECT_EQ(second.CreateWide(wide.c_str(), true), ERROR_SHARING_VIOLATION);  // share read only
    }
    EXPECT_TRUE(FileExists(narrow));
    EXPECT_EQ(TnFileDeleteW(wide.c_str()), ERROR_SUCCESS);
    EXPECT_FALSE(FileExists(narrow));
    // The first delete removed the file, so the second wide variant finds nothing and returns
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(TnFileDeleteWide(wide.c_str()), ERROR_FILE_NOT_FOUND);
}

TEST_P(FileTest, PathThatDoesNotFitIsRefusedNotCut) {
    // The cut path names an existing file that must survive; the system
    // itself would take the longer one.
    const std::string cut = DeepPath(m_Dir, TN_FILE_PATH_SIZE - 1);
    // One character longer than the cut path, so it cannot fit in TN_FILE_PATH_SIZE.
    const std::string longer = cut + "d";
    WriteFileBytes(cut, {1});
    CTarnixFile file;
    TraceCapture quiet;
    EXPECT_EQ(file.Create(longer.c_str(), false, kReadWrite, 0, 0), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(file.IsOpen());
    // The refused path is not kept, so neither delete-on-close nor Reset(false) can reach cut.
    // Reset reports ERROR_INVALID_PARAMETER as it does for an object with no path.
    file.SetDeleteOnClose(true);
    EXPECT_EQ(file.Reset(false), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FileExists(cut));
    EXPECT_FALSE(FileExists(longer));
}

TEST_P(FileTest, ShareModesBecomeFileLocks) {
    const std::string path = m_Dir.File("shared");
    WriteFileBytes(path, {1});
    struct Row {
        std::uint32_t firstShare;
        std::uint32_t secondShare;
        DWORD second;
    };
    // Both opens ask for read and write access. Only the fourth row, where the first open shares
    // write and the second shares read and write, lets both hold the file together.
    const Row rows[] = {
        {TN_FILE_SHARE_READ, TN_FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {0, TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        {TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, TN_FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {TN_FILE_SHARE_WRITE, TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, ERROR_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("shares " + std::to_string(row.firstShare) + " then " + std::to_string(row.secondShare));
        CTarnixFile first;
        CTarnixFile second;
        TraceCapture quiet;
        ASSERT_EQ(first.Create(path.c_str(), true, kReadWrite, row.firstShare, 0), ERROR_SUCCESS);
        EXPECT_EQ(second.Create(path.c_str(), true, kReadWrite, row.secondShare, 0), row.second);
        // Once the holder closes, the file is free again.
        ASSERT_EQ(first.Close(), ERROR_SUCCESS);
        EXPECT_EQ(second.Close(), ERROR_SUCCESS);
        EXPECT_EQ(second.Create(path.c_str(), true, kReadWrite, row.secondShare, 0), ERROR_SUCCESS);
    }
}

// A holder that lets go shortly after an open began (as the kernel does for
// a process that died with I/O in flight) does not make the open fail.
TEST_P(FileTest, AnOpenWaitsBrieflyForAHolderThatLetsGo) {
    const std::string path = m_Dir.File("released");
    WriteFileBytes(path, {1});
    auto first = std::make_unique<CTarnixFile>();
    ASSERT_EQ(first->Create(path.c_str(), true, kReadWrite, 0, 0), ERROR_SUCCESS);
    CTarnixFile second;
    // A starting value that neither expected outcome uses, so a thread that never assigned result
    // fails the check.
    DWORD result = ERROR_INVALID_STATE;
    bool waits = false;
    // StartBlocking runs the open on a thread and sets waits when it sees that thread blocked. The
    // holder is only closed after that, and the open then completes with success.
    std::thread opener = StartBlocking([&] { result = second.Create(path.c_str(), true, kReadWrite, 0, 0); }, &waits);
    EXPECT_TRUE(waits) << "the open is waiting for the holder";
    first->Close();
    opener.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
}

// Asked not to wait, the same open is refused at once: the holder is still there.
TEST_P(FileTest, AnOpenThatMustNotWaitIsRefusedWhileTheHolderStays) {
    const std::string path = m_Dir.File("held");
    WriteFileBytes(path, {1});
    auto first = std::make_unique<CTarnixFile>();
    ASSERT_EQ(first->Create(path.c_str(), true, kReadWrite, 0, 0), ERROR_SUCCESS);
    CTarnixFile second;
    TraceCapture quiet;
    // An open that waited would be seen asleep, and would then get in.
    DWORD result = ERROR_INVALID_STATE;
    bool waited = false;
    // With TN_FILE_FLAG_NO_SHARE_WAIT the open must not be seen blocked. It returns
    // ERROR_SHARING_VIOLATION even though the holder closes afterwards. Once the holder is gone,
    // the same flags succeed.
    std::thread opener = StartBlocking(
        [&] { result = second.Create(path.c_str(), true, kReadWrite, 0, TN_FILE_FLAG_NO_SHARE_WAIT); }, &waited);
    EXPECT_FALSE(waited);
    first->Close();
    opener.join();
    EXPECT_EQ(result, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(second.Create(path.c_str(), true, kReadWrite, 0, TN_FILE_FLAG_NO_SHARE_WAIT), ERROR_SUCCESS);
}

TEST_P(FileTest, UnbufferedFileBouncesUnalignedBuffers) {
    const std::string path = m_Dir.File("direct");
    CTarnixFile file;
    // Unbuffered and write-through. The data is written from a buffer one byte past an aligned
    // allocation and read into one three bytes past, so both transfers go through the object's
    // bounce path.
    ASSERT_EQ(file.Create(path.c_str(), false, kReadWrite, 0, TN_FILE_FLAG_NO_BUFFERING | TN_FILE_FLAG_WRITE_THROUGH),
              ERROR_SUCCESS);
    const std::vector<std::uint8_t> data = Pattern(8192, 3);
    std::vector<std::uint8_t> unaligned(8192 + 1);
    std::memcpy(unaligned.data() + 1, data.data(), data.size());
    ASSERT_EQ(file.SeekWrite(4096, unaligned.data() + 1, 8192, nullptr, nullptr), ERROR_SUCCESS);
    std::vector<std::uint8_t> back(8192 + 3, 0);
    std::uint32_t done = 0;
    ASSERT_EQ(file.SeekRead(4096, back.data() + 3, 8192, &done, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(done, 8192u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3));
    // A read past the end of an unbuffered file reports the shorter count.
    ASSERT_EQ(file.SeekRead(8192, back.data() + 3, 8192, &done, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(done, 4096u);
}

TEST_P(FileTest, ConcurrentReadsAndWritesNeverInterleave) {
    // Every block starts with its own index and is filled with its writer's
    // byte. A seek of one thread landing between another's seek and transfer
    // would put data at, or read it from, the wrong block.
    constexpr std::uint32_t kBlock = 512;
    constexpr std::uint32_t kBlocks = 64;
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    const std::string path = m_Dir.File("concurrent");
    CTarnixFile file;
    ASSERT_EQ(file.Create(path.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    // A block starts with its index as four bytes and is filled with fill after that. Block 3, for
    // example, starts at offset 1536.
    const auto makeBlock = [](std::uint32_t index, std::uint8_t fill) {
        std::vector<std::uint8_t> block(kBlock, fill);
        std::memcpy(block.data(), &index, sizeof(index));
        return block;
    };
    // Every block starts out valid with fill 0xFF, so every read from the start sees a real index.
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(file.SeekWrite(std::uint64_t{i} * kBlock, makeBlock(i, 0xFF).data(), kBlock, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A different seed for each thread gives a different sequence from the linear
            // congruential step below. Odd states write a block filled with the thread number,
            // even states read a block.
            std::uint32_t state = 7919u * static_cast<std::uint32_t>(t + 1);
            std::vector<std::uint8_t> buffer(kBlock);
            for (int round = 0; round < kRounds; ++round) {
                state = state * 1103515245u + 12345u;
                const std::uint32_t index = (state >> 8) % kBlocks;
                const std::uint64_t offset = std::uint64_t{index} * kBlock;
                if ((state & 1) != 0) {
                    const auto block = makeBlock(index, static_cast<std::uint8_t>(t));
                    failures += file.SeekWrite(offset, block.data(), kBlock, nullptr, nullptr) != ERROR_SUCCESS;
                    continue;
                }
                failures += file.SeekRead(offset, buffer.data(), kBlock, nullptr, nullptr, nullptr) != ERROR_SUCCESS;
                std::uint32_t stored = 0;
                std::memcpy(&stored, buffer.data(), sizeof(stored));
                // A valid block has its own index and bytes 4 to 511 all equal. A mix of two
                // writers' fills, or another block's index, counts as a failure.
                const bool uniform = std::all_of(buffer.begin() + 4, buffer.end(),
                                                 [&](std::uint8_t b) { return b == buffer[4]; });
                failures += stored != index || !uniform;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// The callback starts a second thread that reads the same file and waits up to two seconds for it.
// If the file were still held while the callback runs, that read would wait past the timeout and
// otherFinished would stay false. Both SeekRead and SeekWrite are checked this way.
TEST_P(FileTest, CallbackRunsWithoutHoldingTheFile) {
    const std::string path = m_Dir.File("f");
    WriteFileBytes(path, std::vector<std::uint8_t>(64, 7));
    CTarnixFile file;
    ASSERT_EQ(file.Create(path.c_str(), true, kReadWrite, 0, 0), ERROR_SUCCESS);
    // The callback waits for another thread's read of the same file, as a
    // caller handing work to a helper would.
    struct Context {
        CTarnixFile* file;
        std::thread other;
        bool otherFinished = false;
    } context{&file, {}, false};
    const TN_FILE_CALLBACK callback = [](std::uint32_t, void* raw, std::uint32_t) {
        auto* self = static_cast<Context*>(raw);
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        // The promise is shared, so it outlives the callback even when the wait times out.
        self->other = std::thread([file = self->file, done] {
            std::uint8_t byte = 0;
            std::uint32_t count = 0;
            EXPECT_EQ(file->SeekRead(1, &byte, 1, &count, nullptr, nullptr), ERROR_SUCCESS);
            done->set_value();
        });
        self->otherFinished = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    std::uint8_t buffer[8] = {};
    std::uint32_t done = 0;
    EXPECT_EQ(file.SeekRead(0, buffer, sizeof(buffer), &done, callback, &context), ERROR_SUCCESS);
    context.other.join();  // at the latest once the caller has left the file
    EXPECT_TRUE(context.otherFinished);
    // Cleared, so the write's callback has to prove on its own that the read finished.
    context.otherFinished = false;
    EXPECT_EQ(file.SeekWrite(0, buffer, sizeof(buffer), callback, &context), ERROR_SUCCESS);
    context.other.join();
    EXPECT_TRUE(context.otherFinished);
}

TEST(FileObject, RawDeviceReportsItsCapacity) {
    // Any readable block device with a medium will do; none may be reachable.
    std::string device;
    std::uint64_t sectors = 0;
    // Takes the first /sys/block entry with a nonzero size and a readable /dev node. If none
    // exists or none opens, the test is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        const std::string candidate = "/dev/" + entry.path().filename().string();
        std::ifstream sizeFile(entry.path() / "size");
        std::uint64_t count = 0;
        if (sizeFile >> count && count > 0 && ::access(candidate.c_str(), R_OK) == 0) {
            device = candidate;
            sectors = count;
            break;
        }
    }
    TN_FILE_OBJECT* object = nullptr;
    if (device.empty() ||
        TnFileObjectCreate(&object, device.c_str(), true, TN_FILE_ACCESS_READ,
                           TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, 0) != ERROR_SUCCESS) {
        GTEST_SKIP() << "no block device can be opened";
    }
    EXPECT_EQ(object->RawDevice, 1);
    std::uint64_t size = 0;
    EXPECT_EQ(TnFileObjectQuery(object, &size), ERROR_SUCCESS);
    // For example, a device with 2048 sectors must report 1048576 bytes.
    EXPECT_EQ(size, sectors * 512);  // sysfs counts 512-byte sectors
    EXPECT_EQ(TnFileObjectDestroy(object), ERROR_SUCCESS);
}

TEST_P(FileTest, ListingADirectoryNamesItsEntries) {
    WriteFileBytes(m_Dir.File("a.tnspx"), {});
    WriteFileBytes(m_Dir.File("b"), {});
    // The listing is appended, so the existing "kept" entry stays. The expected list has no "." or
    // ".." entries, and it is sorted because the listing order is not fixed.
    std::vector<std::string> names{"kept"};
    ASSERT_EQ(TnListDirectory(m_Dir.Path().c_str(), &names), ERROR_SUCCESS);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.tnspx", "b", "kept"}));
    std::vector<std::string> none;
    // A missing directory gives ERROR_FILE_NOT_FOUND and adds no names.
    EXPECT_EQ(TnListDirectory(m_Dir.File("absent").c_str(), &none), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(TnListDirectory(nullptr, &none), ERROR_INVALID_ADDRESS);
}

}  // namespace

namespace {

TEST_P(FileTest, NoBufferingIsDirectWhereTheFileSystemAllowsIt) {
    // Whether this file system takes O_DIRECT (tmpfs before Linux 6.6 does not).
    const std::string probe = m_Dir.File("probe_raw");
    // Asks the system directly whether this file system accepts O_DIRECT. TnFileOpen must set
    // Direct exactly when this probe open succeeded.
    const int raw = ::open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0600);
    const bool directWorks = raw >= 0;
    if (raw >= 0) {
        ::close(raw);
    }
    TnOpenedFile file;
    ASSERT_EQ(TnFileOpen(m_Dir.File("probe").c_str(), false, 3, 0, TN_FILE_FLAG_NO_BUFFERING, &file), ERROR_SUCCESS);
    EXPECT_EQ(file.Direct, directWorks);
    EXPECT_FALSE(file.RawDevice);
    // The descriptor is opened close-on-exec. With no object owning it, the test closes it itself.
    EXPECT_EQ(::fcntl(file.Fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(TnFileCloseDescriptor(file.Fd), ERROR_SUCCESS);
}

// Write-through is what makes a completed write durable: the descriptor
// carries O_DSYNC exactly when it was asked for.
TEST_P(FileTest, WriteThroughOpensWithDataSync) {
    const struct {
        const char* Name;
        std::uint32_t Flags;
        bool DataSync;
    } rows[] = {
        {"write-through", TN_FILE_FLAG_WRITE_THROUGH, true},
        {"write-through, unbuffered", TN_FILE_FLAG_WRITE_THROUGH | TN_FILE_FLAG_NO_BUFFERING, true},
        {"plain", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The first pass creates the file and the second opens it, so O_DSYNC is checked on both
        // paths. The unlink after the passes lets the next row create the file again.
        for (const bool existing : {false, true}) {
            TnOpenedFile file;
            ASSERT_EQ(TnFileOpen(m_Dir.File("synced").c_str(), existing, kReadWrite, 0, row.Flags, &file),
                      ERROR_SUCCESS);
            const int flags = ::fcntl(file.Fd, F_GETFL);
            EXPECT_EQ(row.DataSync, flags >= 0 && (flags & O_DSYNC) == O_DSYNC) << (existing ? "opened" : "created");
            EXPECT_EQ(TnFileCloseDescriptor(file.Fd), ERROR_SUCCESS);
        }
        ASSERT_EQ(TnFileUnlink(m_Dir.File("synced").c_str()), ERROR_SUCCESS);
    }
}

// The exit code of a fresh process that opens a character device unbuffered
// twice: the number of warnings traced.
[[noreturn]] void OpenNullUnbufferedTwiceAndExitWithWarnings() {
    TraceCapture capture(TN_TRACE_WARNING);
    int warnings = 0;
    for (int i = 0; i < 2; ++i) {
        TnOpenedFile file;
        const bool buffered = TnFileOpen("/dev/null", true, TN_FILE_ACCESS_READ,
                                         TN_FILE_SHARE_READ | TN_FILE_SHARE_WRITE, TN_FILE_FLAG_NO_BUFFERING,
                                         &file) == ERROR_SUCCESS &&
                              !file.Direct;
        if (!buffered || TnFileCloseDescriptor(file.Fd) != ERROR_SUCCESS) {
            std::_Exit(100);
        }
    }
    for (const std::string& text : capture.Texts()) {
        warnings += text.find("Unbuffered I/O is refused") != std::string::npos;
    }
    std::_Exit(warnings);
}

TEST(FileOpen, RefusedDirectIoFallsBackToBufferedAndIsTracedOnce) {
    // A character device never takes O_DIRECT, on any kernel. The warning
    // is traced once per process, so the opens run in a process of their
    // own, where no earlier test can have traced it: exactly one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenNullUnbufferedTwiceAndExitWithWarnings(), ::testing::ExitedWithCode(1), "");
}

// The real steps after the open, then a failure: as if the share lock or
// the device check had failed on the file just opened.
DWORD ConfigureThenFail(int fd, const char* path, std::uint32_t share, std::uint32_t flags,
                        TnOpenedFile* file) noexcept {
    const DWORD error = TnFileConfigure(fd, path, share, flags, file);
    return error != ERROR_SUCCESS ? error : ERROR_LOCK_VIOLATION;
}

TEST_P(FileTest, FailedOpenRemovesOnlyTheFileItCreated) {
    struct Row {
        const char* name;
        bool exists;
        bool openExisting;
    };
    const Row rows[] = {{"created", false, false}, {"kept", true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = m_Dir.File(row.name);
        if (row.exists) {
            WriteFileBytes(path, {4, 5, 6});
        }
        TnOpenedFile file;
        // A failed open removes the file only if it created it. A file that already existed keeps
        // its three bytes, and Fd is set back to -1.
        EXPECT_EQ(TnFileOpenWith(&ConfigureThenFail, path.c_str(), row.openExisting, kReadWrite, 0, 0, &file),
                  ERROR_LOCK_VIOLATION);
        EXPECT_EQ(file.Fd, -1);
        EXPECT_EQ(FileExists(path), row.exists);
        if (row.exists) {
            EXPECT_EQ(ReadFileBytes(path), (std::vector<std::uint8_t>{4, 5, 6}));
        }
        // The failed open holds no lock: an exclusive open succeeds.
        CTarnixFile again;
        // Share 0 asks for exclusive use, so success proves the failed open left no lock behind.
        EXPECT_EQ(again.Create(path.c_str(), row.exists, kReadWrite, 0, 0), ERROR_SUCCESS);
    }
}

TEST_P(FileTest, FileSyncsItsDataWhileOpen) {
    CTarnixFile file;
    TraceCapture quiet;
    // Sync needs an open file: it gives ERROR_INVALID_ADDRESS both before Create and after Close.
    EXPECT_EQ(file.Sync(), ERROR_INVALID_ADDRESS);  // never opened
    ASSERT_EQ(file.Create(m_Dir.File("synced").c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(file.SeekWrite(0, "abc", 3, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(file.Sync(), ERROR_SUCCESS);
    ASSERT_EQ(file.Close(), ERROR_SUCCESS);
    EXPECT_EQ(file.Sync(), ERROR_INVALID_ADDRESS);  // closed
}

TEST_P(FileTest, RenameReplacesTheTarget) {
    const std::string from = m_Dir.File("state.new");
    const std::string to = m_Dir.File("state");
    WriteFileBytes(from, {2, 2});
    WriteFileBytes(to, {1, 1, 1});
    // The rename replaces the existing three-byte target and removes the source name.
    ASSERT_EQ(TnFileRename(from.c_str(), to.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileBytes(to), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_FALSE(FileExists(from));
    // Renaming to a name nothing holds yet works the same.
    ASSERT_EQ(TnFileRename(to.c_str(), from.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileBytes(from), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_FALSE(FileExists(to));

    // to no longer exists, so the rename fails with ERROR_FILE_NOT_FOUND and from keeps its two
    // bytes.
    EXPECT_EQ(TnFileRename(to.c_str(), from.c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFileBytes(from), (std::vector<std::uint8_t>{2, 2}));  // a failed rename leaves the target
    // A target in a missing directory is also ERROR_FILE_NOT_FOUND, and null names on either side
    // are address errors.
    EXPECT_EQ(TnFileRename(from.c_str(), m_Dir.File("no/such").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(TnFileRename(nullptr, to.c_str()), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnFileRename(from.c_str(), nullptr), ERROR_INVALID_ADDRESS);
}

TEST_P(FileTest, PathSyncsReportMissingFilesAndDirectories) {
    const std::string file = m_Dir.File("data");
    WriteFileBytes(file, {9});
    ASSERT_EQ(::mkdir(m_Dir.File("sub").c_str(), 0755), 0);
    struct Row {
        const char* what;
        DWORD (*sync)(const char*) noexcept;
        std::string path;
        DWORD result;
    };
    // TnFileSyncData needs the file itself. TnFileSyncDirectory needs only the directory that
    // holds the path, so its last name may be missing. A bare name uses the current directory, and
    // a name directly under / uses the root. A missing parent gives ERROR_FILE_NOT_FOUND, and a
    // parent that is a file gives ERROR_PATH_NOT_FOUND.
    const Row rows[] = {
        {"data of a file", &TnFileSyncData, file, ERROR_SUCCESS},
        {"data of a missing file", &TnFileSyncData, m_Dir.File("missing"), ERROR_FILE_NOT_FOUND},
        {"data under a file", &TnFileSyncData, file + "/x", ERROR_PATH_NOT_FOUND},
        {"data of nothing", &TnFileSyncData, std::string(), ERROR_FILE_NOT_FOUND},
        {"directory of a file", &TnFileSyncDirectory, file, ERROR_SUCCESS},
        {"directory of a new name", &TnFileSyncDirectory, m_Dir.File("sub/not_yet"), ERROR_SUCCESS},
        {"directory named with a slash", &TnFileSyncDirectory, m_Dir.File("sub/"), ERROR_SUCCESS},
        {"directory in the root", &TnFileSyncDirectory, "/tn_no_such_name", ERROR_SUCCESS},
        {"current directory", &TnFileSyncDirectory, "tn_no_such_name", ERROR_SUCCESS},
        {"missing directory", &TnFileSyncDirectory, m_Dir.File("gone/data"), ERROR_FILE_NOT_FOUND},
        {"directory that is a file", &TnFileSyncDirectory, file + "/x", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.sync(row.path.c_str()), row.result) << row.what;
    }
    EXPECT_EQ(TnFileSyncData(nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnFileSyncDirectory(nullptr), ERROR_INVALID_ADDRESS);
}

// The seam tells of the directories synced, and of nothing else.
TEST_P(FileTest, TheDirectorySyncObserverHearsOfEachDirectorySynced) {
    std::vector<std::string> synced;
    // The observer is set for the rest of the process until it is cleared, and it is cleared below
    // before the vector goes away. Of the four calls, only the first successful directory sync, of
    // m_Dir, is heard.
    TnFileSetDirectorySyncObserver(
        [](void* context, const char* directory) { static_cast<std::vector<std::string>*>(context)->push_back(directory); },
        &synced);
    const std::string file = m_Dir.File("data");
    WriteFileBytes(file, {9});
    EXPECT_EQ(TnFileSyncDirectory(file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(TnFileSyncData(file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(TnFileSyncDirectory(m_Dir.File("gone/data").c_str()), ERROR_FILE_NOT_FOUND);
    TnFileSetDirectorySyncObserver(nullptr, nullptr);
    EXPECT_EQ(TnFileSyncDirectory(file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(synced, std::vector<std::string>{m_Dir.Path()});
}

// The change seam tells of each creation, synchronous write, rename and
// removal, a creation once made and the others before they are, so that a
// recorder can copy the files as they stand just before each change.
TEST_P(FileTest, TheChangeObserverHearsEachChangeOfTheFiles) {
    struct Heard {
        TnFileChangeKind Kind;
        std::string Path;
        std::string To;
        std::uint64_t Offset;
        std::uint32_t Size;
        std::uintmax_t SizeThen;  // the file's size as the observer heard, or -1 when absent

        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    // The observer records the file's size at the moment it hears each change, or -1 when the file
    // is absent. It is cleared before heard goes out of scope.
    TnFileSetChangeObserver(
        [](void* context, const TnFileChange& change) {
            std::error_code absent;
            const std::uintmax_t size = std::filesystem::file_size(change.Path, absent);
            static_cast<std::vector<Heard>*>(context)->push_back(
                {change.Kind, change.Path, change.To == nullptr ? "" : change.To, change.Offset, change.Size,
                 absent ? static_cast<std::uintmax_t>(-1) : size});
        },
        &heard);
    const std::string a = m_Dir.File("a");
    const std::string b = m_Dir.File("b");
    {
        CTarnixFile file;
        ASSERT_EQ(file.Create(a.c_str(), false, kReadWrite, 0, 0), ERROR_SUCCESS);
        const char bytes[4] = {1, 2, 3, 4};
        ASSERT_EQ(file.SeekWrite(8, bytes, sizeof(bytes), nullptr, nullptr), ERROR_SUCCESS);
        CTarnixFile again;
        // The failed create of an existing file and the later open of an existing file add nothing
        // to the list.
        EXPECT_EQ(again.Create(a.c_str(), false, kReadWrite, 3, 0), ERROR_FILE_EXISTS);  // nothing made
    }
    {
        CTarnixFile existing;
        ASSERT_EQ(existing.Create(a.c_str(), true, kReadWrite, 0, 0), ERROR_SUCCESS);  // nothing made
    }
    ASSERT_EQ(TnFileRename(a.c_str(), b.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(TnFileUnlink(b.c_str()), ERROR_SUCCESS);
    TnFileSetChangeObserver(nullptr, nullptr);
    WriteFileBytes(a, {1});
    ASSERT_EQ(TnFileUnlink(a.c_str()), ERROR_SUCCESS);
    // Create is heard with the file already made, at size 0. The write at 8 of 4 bytes is heard
    // before it lands, still at size 0. The rename and the unlink are heard before they happen, at
    // 8 + 4 = 12. The writes made after the observer was cleared are not heard.
    const std::vector<Heard> expected = {
        {TnFileChangeKind::Create, a, "", 0, 0, 0},
        {TnFileChangeKind::Write, a, "", 8, 4, 0},
        {TnFileChangeKind::Rename, a, b, 0, 0, 12},
        {TnFileChangeKind::Unlink, b, "", 0, 0, 12},
    };
    EXPECT_EQ(heard, expected);
}

TEST_P(FileTest, ExistsTellsPresenceAndReportsOtherFailures) {
    const std::string file = m_Dir.File("present");
    WriteFileBytes(file, {});
    struct Row {
        std::string path;
        DWORD result;
        bool exists;
    };
    const Row rows[] = {
        {file, ERROR_SUCCESS, true},
        {m_Dir.Path(), ERROR_SUCCESS, true},
        {m_Dir.File("absent"), ERROR_SUCCESS, false},
        {m_Dir.File("absent/deeper"), ERROR_SUCCESS, false},
        {file + "/under_a_file", ERROR_SUCCESS, false},
        // One name longer than the system takes: not an answer, a failure.
        {m_Dir.File(std::string(300, 'n')), ERROR_FILENAME_EXCED_RANGE, false},
    };
    for (const Row& row : rows) {
        // exists is preset to the opposite of the expected answer, so each row proves the function
        // wrote it.
        bool exists = !row.exists;
        EXPECT_EQ(TnFileExists(row.path.c_str(), &exists), row.result) << row.path;
        EXPECT_EQ(exists, row.exists) << row.path;
    }
    bool exists = false;
    // A null path or a null result pointer is refused with ERROR_INVALID_ADDRESS.
    EXPECT_EQ(TnFileExists(nullptr, &exists), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnFileExists(file.c_str(), nullptr), ERROR_INVALID_ADDRESS);
}

}  // namespace
