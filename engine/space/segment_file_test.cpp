/*
 * Exercises CTarnixSpaceSegmentFile on each test file system. Covered are file naming, creation
 * and sizing, open flags, directory sync, and the has-data rule that makes a never-written segment
 * read as zeros. Further tests cover asynchronous completion under injected faults, segment 0's
 * growth, phantom segments, header checks on open, transfer checks, reset, a reserve/release race,
 * and the saved state record. FaultySegment supplies FaultyFile through NewFileObject, so a test
 * can make header or page writes fail. The fixture gives each case a scratch directory and storage
 * carrying kSpaceId.
 */
#include "engine/space/segment_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/file_io.h"
#include "engine/platform/memory_stream.h"
#include "engine/space/segment_test_support.h"

namespace CTarnixCoreOld {
namespace {

// Four 16 KiB pages per segment keep files small. Segment n starts at page 4n, and a fully sized
// file is (4 + 1) * 16384 = 81920 bytes.
constexpr std::uint32_t kPages = 4;
constexpr std::uint32_t kPageSize = 16384;
constexpr std::uint64_t kSpaceId = 0x0123456789ABCDEFull;

// Faults a segment's file object injects into its writes: offset 0 is the
// header, any other offset a page.
enum class Fault { kNone, kRefuse, kFailLater };
// FaultyFile holds these by pointer and reads them on each write, so a test can change a fault
// between calls. They are atomic so the test thread's changes are seen by whichever thread issues
// the write.
struct Faults {
    std::atomic<Fault> Header{Fault::kNone};
    std::atomic<Fault> Data{Fault::kNone};
};

class FaultyFile : public CTarnixFileAsync {
public:
    FaultyFile(const GROUP_AFFINITY& affinity, Faults* faults) : CTarnixFileAsync(affinity), m_pFaults(faults) {}

    DWORD SeekWrite(std::uint64_t offset, const void* buffer, std::uint32_t length, TN_FILE_CALLBACK callback,
                    void* context) override {
        // The fault is chosen by offset alone: 0 is the header write and any other offset is a
        // page write.
        const Fault fault = (offset == 0 ? m_pFaults->Header : m_pFaults->Data).load();
        // kFailLater needs a completion routine. A synchronous write (no callback) has nothing to
        // fail later, so it is refused at once, just like kRefuse.
        if (fault == Fault::kRefuse || (fault == Fault::kFailLater && callback == nullptr)) {
            return ERROR_WRITE_FAULT;
        }
        if (fault == Fault::kFailLater) {
            // The routine runs inline, before ERROR_IO_PENDING is returned, so the segment sees a
            // completion for its request before the issuing call returns.
            callback(0, context, ERROR_WRITE_FAULT);  // accepted, then failed
            return ERROR_IO_PENDING;
        }
        // With no fault set, the request goes to the real asynchronous file.
        return CTarnixFileAsync::SeekWrite(offset, buffer, length, callback, context);
    }

private:
    Faults* m_pFaults;
};

class FaultySegment : public CTarnixSpaceSegmentFile {
public:
    FaultySegment(std::uint32_t index, Faults* faults) : CTarnixSpaceSegmentFile(index), m_pFaults(faults) {}

protected:
    // The segment's file object comes from this hook, so writes made through it pass FaultyFile's
    // checks.
    CTarnixFileAsync* NewFileObject(const GROUP_AFFINITY& affinity) override {
        return new FaultyFile(affinity, m_pFaults);
    }

private:
    Faults* m_pFaults;
};

class SegmentFileTest : public ::testing::TestWithParam<TestFileSystem> {
protected:
    // m_Dir is declared before m_Storage and so is built first, which the storage needs because it
    // is made from the directory's path.
    SegmentFileTest() : m_Dir("tn_files_", GetParam().Base), m_Storage(StorageIn(m_Dir.Path(), kSpaceId)) {}

    // Storage points at the fixture's m_Storage, so a segment's changes to it, such as segment 0
    // setting the space identity, are visible to the test.
    TN_SPACE_SEGMENT_PARAMETERS Params(bool readOnly = false, bool regenerate = false, bool prevent = false) {
        TN_SPACE_SEGMENT_PARAMETERS parameters;
        parameters.Pages = kPages;
        parameters.PageSize = kPageSize;
        parameters.ReadOnly = readOnly;
        parameters.RegenerateHeaders = regenerate;
        parameters.PreventCreation = prevent;
        parameters.Storage = &m_Storage;
        return parameters;
    }
    std::string PathOf(std::uint32_t index) const { return SegmentPathIn(m_Dir.Path(), index); }

    // A segment's first page is index * kPages; for example, segment 2 starts at page 8. Extra
    // forwards FaultySegment's Faults pointer. Initialize's result is checked with EXPECT, so a
    // test can expect a refusal and still get the object back.
    template <class Segment = CTarnixSpaceSegmentFile, class... Extra>
    std::unique_ptr<Segment> Open(std::uint32_t index, const TN_SPACE_SEGMENT_PARAMETERS& parameters,
                                  DWORD expected = ERROR_SUCCESS, Extra... extra) {
        auto segment = std::make_unique<Segment>(index, extra...);
        EXPECT_EQ(segment->Initialize(index * kPages, parameters), expected);
        return segment;
    }

    // A new segment `index` with one counted page, so that it takes writes.
    std::unique_ptr<CTarnixSpaceSegmentFile> OpenCounted(std::uint32_t index) {
        // A segment other than 0 refuses writes until a page is counted (see
        // TransfersAreCheckedBeforeAnyIo), so its first page is counted here.
        auto segment = Open(index, Params());
        EXPECT_EQ(segment->AllocatePage(index * kPages), ERROR_SUCCESS);
        return segment;
    }

    TN_SUPERPAGE DiskHeader(std::uint32_t index) {
        const std::vector<std::uint8_t> bytes = ReadFileBytes(PathOf(index));
        // A file shorter than the header area is padded with zeros rather than copied past the end
        // of the vector.
        std::uint8_t area[TN_SUPERPAGE_AREA_SIZE] = {};
        std::memcpy(area, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof(area)));
        TN_SUPERPAGE header;
        EXPECT_EQ(TnDecodeSuperPage(area, &header), ERROR_SUCCESS);
        return header;
    }
    std::vector<std::uint8_t> DiskBytes(std::uint32_t index, std::uint64_t offset, std::size_t length) {
        const std::vector<std::uint8_t> bytes = ReadFileBytes(PathOf(index));
        // A range past the end of the file yields an empty vector, so a comparison with expected
        // data fails cleanly instead of throwing.
        if (offset + length > bytes.size()) {
            return {};
        }
        return {bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length)};
    }
    void PokeDisk(std::uint32_t index, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        // Opening for both input and output keeps the file from being truncated, so bytes are
        // overwritten in place without the segment knowing.
        std::fstream file(PathOf(index), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Replaces the header area of a segment's file.
    void PokeHeader(std::uint32_t index, const std::uint8_t (&area)[TN_SUPERPAGE_AREA_SIZE]) {
        PokeDisk(index, 0, std::vector<std::uint8_t>(area, area + TN_SUPERPAGE_AREA_SIZE));
    }
    static std::uint64_t PageOffset(std::uint32_t pageInSegment) {
        // The first page-sized slot holds the header, so page 0 of a segment lies at 16384 and
        // page 2 at 49152.
        return (std::uint64_t{pageInSegment} + 1) * kPageSize;
    }

    tn_test::ScratchDir m_Dir;
    TN_SPACE_STORAGE_PARAMETERS m_Storage;
};

TEST(SegmentFileNameTest, NamesFollowTheSegmentNumber) {
    const TN_SPACE_STORAGE_PARAMETERS storage = StorageIn("/data/space", kSpaceId);
    const struct {
        std::uint32_t index;
        const char* name;
    } cases[] = {{0, "/data/space/P.tnsp"}, {3, "/data/space/P_3.tnspx"},
                 {4294967295u, "/data/space/P_4294967295.tnspx"}};
    // Segment 0 is P.tnsp. Every other segment is P_<index>.tnspx, up to the largest 32-bit index.
    for (const auto& item : cases) {
        std::string path;
        ASSERT_EQ(TnBuildSegmentFileName(storage, item.index, &path), ERROR_SUCCESS);
        EXPECT_EQ(path, item.name);
    }
}

TEST(SegmentFileNameTest, NamesThatDoNotFitAreRefused) {
    // A 500-character prefix still fits segment 0's name.
    TN_SPACE_STORAGE_PARAMETERS storage = StorageIn(std::string(500, 'd'), kSpaceId);
    std::string path;
    EXPECT_EQ(TnBuildSegmentFileName(storage, 0, &path), ERROR_SUCCESS);  // 509 characters fit
    // Index 12345 lengthens the name by seven characters ("_12345" and the x of .tnspx), and that
    // no longer fits.
    EXPECT_EQ(TnBuildSegmentFileName(storage, 12345, &path), ERROR_GEN_FAILURE);
    storage = StorageIn("/d", kSpaceId);
    // With every Prefix character filled, the field has no terminator, and building a name from it
    // is expected to fail rather than run past the field.
    std::wmemset(storage.Prefix, L'x', TN_SPACE_PATH_CHARS);  // no NUL in the field
    EXPECT_EQ(TnBuildSegmentFileName(storage, 1, &path), ERROR_GEN_FAILURE);
}

TEST_P(SegmentFileTest, NewFilesAreSizedAndCarryAFreshHeader) {
    auto zero = Open(0, Params());
    auto two = Open(2, Params());
    EXPECT_EQ(ReadFileBytes(PathOf(0)).size(), TN_SUPERPAGE_AREA_SIZE);  // segment 0 grows with its writes
    // Segment 2's file is allocated whole: the header slot plus four pages, 5 * 16384 = 81920
    // bytes.
    EXPECT_EQ(ReadFileBytes(PathOf(2)).size(), (kPages + 1) * kPageSize);
    const TN_SUPERPAGE header = DiskHeader(2);
    EXPECT_EQ(header.Pages, kPages);
    EXPECT_EQ(header.Index, 2u);
    EXPECT_EQ(header.PageSize, kPageSize);
    EXPECT_EQ(header.SpaceId, kSpaceId);
    // A newly made file's header records that no page was ever written.
    EXPECT_EQ(header.HasData, 0u);
    EXPECT_TRUE(two->IsInitialized());
    EXPECT_EQ(two->State(), TN_SPACE_SEGMENT_STATE_NORMAL);
    EXPECT_EQ(two->FirstPage(), 2 * kPages);
    EXPECT_FALSE(two->HasData());
    EXPECT_TRUE(zero->HasData()) << "segment 0 always has data";
    EXPECT_EQ(m_Storage.Overlapped, 1);
}

// The open flags of the descriptor that holds `path`, from /proc.
std::optional<long> OpenFlagsOf(const std::string& path) {
    // Finds the descriptor whose /proc/self/fd link equals the path. A link that cannot be read
    // gives an empty path and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                // fdinfo prints the flags in octal, hence base 8.
                return std::stol(octal, nullptr, 8);
            }
        }
    }
    // No descriptor of this process has the path open.
    return std::nullopt;
}

TEST_P(SegmentFileTest, FilesAreUnbufferedAndWriteThrough) {
    for (std::uint32_t index : {0u, 1u}) {
        auto segment = Open(index, Params());
        const std::optional<long> flags = OpenFlagsOf(PathOf(index));
        ASSERT_TRUE(flags.has_value());
        EXPECT_NE(*flags & O_DSYNC, 0) << "a completed write is durable";
        if (!IsTmpfs(m_Dir.Path())) {  // tmpfs refuses O_DIRECT; the file layer falls back
            EXPECT_NE(*flags & O_DIRECT, 0);
        }
    }
}

// A new file's name is made durable with it: the log's pages go into it
// with their data synced, and a power loss must not take the file away.
TEST_P(SegmentFileTest, ANewFileIsSyncedIntoItsDirectory) {
    struct Watch {
        std::vector<std::string> Synced;
        // Records each directory the file layer reports syncing.
        static void Seen(void* context, const char* directory) {
            static_cast<Watch*>(context)->Synced.emplace_back(directory);
        }
    };
    // Covers segment 0's file, which grows with its writes, and segment 3's file, which is
    // allocated whole.
    for (std::uint32_t index : {0u, 3u}) {
        SCOPED_TRACE(index);
        Watch made;
        // The observer is cleared right after each open, so it never points at a Watch that has
        // gone out of scope at the end of the iteration.
        TnFileSetDirectorySyncObserver(&Watch::Seen, &made);
        Open(index, Params());
        TnFileSetDirectorySyncObserver(nullptr, nullptr);
        // Making the file syncs the scratch directory exactly once.
        EXPECT_EQ(std::vector<std::string>{m_Dir.Path()}, made.Synced);
        // Opening the file again makes nothing: nothing to sync.
        Watch opened;
        TnFileSetDirectorySyncObserver(&Watch::Seen, &opened);
        Open(index, Params());
        TnFileSetDirectorySyncObserver(nullptr, nullptr);
        EXPECT_TRUE(opened.Synced.empty());
    }
}

TEST_P(SegmentFileTest, SegmentZeroTeachesTheStorageAnUnknownIdentity) {
    // With the identity unknown, segment 0 is expected to create one, write it into its header and
    // store it in m_Storage. Reopening with the identity unknown again must learn the same value
    // back from the header.
    m_Storage.SpaceId = TN_SPACE_ID_UNKNOWN;
    Open(0, Params());
    const std::uint64_t created = m_Storage.SpaceId;
    EXPECT_NE(created, TN_SPACE_ID_UNKNOWN);
    EXPECT_EQ(DiskHeader(0).SpaceId, created);
    m_Storage.SpaceId = TN_SPACE_ID_UNKNOWN;
    auto reopened = Open(0, Params());
    EXPECT_EQ(m_Storage.SpaceId, created);
    EXPECT_EQ(reopened->SpaceId(), created);
}

TEST_P(SegmentFileTest, SegmentWithoutDataReadsZerosUntilItsFirstWrite) {
    // Two patterns tell stale disk bytes apart from the page written later.
    const std::vector<std::uint8_t> stale = Pattern(kPageSize, 1);
    const std::vector<std::uint8_t> data = Pattern(kPageSize, 2);
    {
        auto segment = OpenCounted(2);
        // Stale bytes go straight into page slot 0. Because the header still says no data, the
        // read must return zeros instead of them.
        PokeDisk(2, PageOffset(0), stale);  // what a reused disk block might hold
        // The 0xAB prefill shows the read actually wrote zeros into the buffer.
        std::vector<std::uint8_t> read(kPageSize, 0xAB);
        // Page 8 is page 0 of segment 2.
        ASSERT_EQ(segment->ReadPage(8, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(read, std::vector<std::uint8_t>(kPageSize, 0));

        // Page 9 is page 1 of segment 2 (9 - 8). This first write must set has data both in memory
        // and in the header on disk.
        ASSERT_EQ(segment->WritePage(9, 0, data.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(segment->HasData());
        EXPECT_EQ(DiskHeader(2).HasData, 1u);
        EXPECT_EQ(DiskBytes(2, PageOffset(1), kPageSize), data);
    }
    // After reopening, has data comes from the header, so page 9's bytes are now read from the
    // file.
    auto reopened = Open(2, Params());
    EXPECT_TRUE(reopened->HasData());
    std::vector<std::uint8_t> read(kPageSize);
    ASSERT_EQ(reopened->ReadPage(9, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(read, data);
}

TEST_P(SegmentFileTest, ClearedHasDataSurvivesReopen) {
    { auto segment = OpenCounted(1); }
    // Page 6 is page 2 of segment 1 (6 - 4). The bytes poked there must stay hidden after
    // reopening.
    PokeDisk(1, PageOffset(2), Pattern(kPageSize, 5));
    auto reopened = Open(1, Params());
    EXPECT_FALSE(reopened->HasData());
    std::vector<std::uint8_t> read(kPageSize, 0xAB);
    ASSERT_EQ(reopened->ReadPage(6, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(kPageSize, 0));
}

TEST_P(SegmentFileTest, FailedHasDataHeaderWriteFailsThePageWrite) {
    Faults faults;
    auto segment = Open<FaultySegment>(1, Params(), ERROR_SUCCESS, &faults);
    ASSERT_EQ(segment->AllocatePage(kPages), ERROR_SUCCESS);
    // Only the header write is refused. The page write must fail along with it, the page slot must
    // stay zero, and has data must stay 0 in memory and on disk.
    faults.Header = Fault::kRefuse;
    const std::vector<std::uint8_t> data = Pattern(kPageSize, 3);
    EXPECT_EQ(segment->WritePage(kPages, 0, data.data(), kPageSize, 0, nullptr, nullptr), ERROR_WRITE_FAULT);
    EXPECT_FALSE(segment->HasData());
    EXPECT_EQ(DiskHeader(1).HasData, 0u);
    EXPECT_EQ(DiskBytes(1, PageOffset(0), kPageSize), std::vector<std::uint8_t>(kPageSize, 0))
        << "the page is not written while the header says the segment has no data";

    // With the fault cleared the same write succeeds, so a failed header write does not block a
    // retry.
    faults.Header = Fault::kNone;
    EXPECT_EQ(segment->WritePage(kPages, 0, data.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(DiskHeader(1).HasData, 1u);
    EXPECT_EQ(DiskBytes(1, PageOffset(0), kPageSize), data);
}

// One asynchronous request and what must come of it.
struct AsyncCase {
    const char* name;
    bool write;
    bool dataFirst;  // the segment has data before the request
    Fault header;
    Fault data;
    DWORD result;          // of the call
    int calls;             // routine calls
    DWORD status;          // the routine's status when it runs
    bool hasDataAfter;
};

class SegmentAsyncTest : public ::testing::TestWithParam<std::tuple<TestFileSystem, AsyncCase>> {};

TEST_P(SegmentAsyncTest, RoutineRunsExactlyOnceForEveryAcceptedRequest) {
    const TestFileSystem& fileSystem = std::get<0>(GetParam());
    const AsyncCase& item = std::get<1>(GetParam());
    // The parameter here is a tuple, so each case builds its own directory, storage and segment
    // instead of using the fixture.
    tn_test::ScratchDir dir("tn_files_", fileSystem.Base);
    TN_SPACE_STORAGE_PARAMETERS storage = StorageIn(dir.Path(), kSpaceId);
    TN_SPACE_SEGMENT_PARAMETERS parameters;
    parameters.Pages = kPages;
    parameters.PageSize = kPageSize;
    parameters.Storage = &storage;
    Faults faults;
    CompletionRecorder recorder;
    std::vector<std::uint8_t> buffer = Pattern(kPageSize, 4);
    const std::vector<std::uint8_t> data = buffer;
    {
        FaultySegment segment(1, &faults);
        ASSERT_EQ(segment.Initialize(kPages, parameters), ERROR_SUCCESS);
        ASSERT_EQ(segment.AllocatePage(kPages), ERROR_SUCCESS);
        // A synchronous first write sets has data before any fault is armed, so the case's own
        // request is not a first write.
        if (item.dataFirst) {
            ASSERT_EQ(segment.WritePage(kPages + 1, 0, data.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
        }
        if (!item.write) {
            // A read target is prefilled with 0xAB so the final check can tell zeros delivered by
            // the read from untouched memory.
            std::memset(buffer.data(), 0xAB, buffer.size());
        }
        // Faults are armed only now, after the setup writes have gone through.
        faults.Header = item.header;
        faults.Data = item.data;
        const DWORD result =
            item.write ? segment.WritePage(kPages + 1, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine,
                                           &recorder)
                       : segment.ReadPage(kPages + 1, 0, buffer.data(), kPageSize, 0, &CompletionRecorder::Routine,
                                          &recorder);
        EXPECT_EQ(result, item.result);
        // Only cases that expect the routine wait for it. For a request refused at the call, the
        // count taken after closing confirms the routine never ran.
        if (item.calls > 0) {
            ASSERT_TRUE(recorder.Arrivals.WaitFor(1));
        }
        EXPECT_EQ(segment.HasData(), item.hasDataAfter);
        // Faults are cleared before the segment is destroyed, so nothing issued after the checks
        // is faulted.
        faults.Header = Fault::kNone;
        faults.Data = Fault::kNone;
    }  // closing the last file of the port waits for every request it accepted
    EXPECT_EQ(recorder.Calls.load(), item.calls);
    if (item.calls > 0) {
        EXPECT_EQ(recorder.Status.load(), item.status);
        // A failed request reports 0 bytes and a successful one the full 16384.
        EXPECT_EQ(recorder.Bytes.load(), item.status == ERROR_SUCCESS ? kPageSize : 0u);
    }
    if (!item.write && item.calls > 0) {
        // A read of a segment with data gets the page written during setup; a read of one without
        // data gets zeros.
        EXPECT_EQ(buffer, item.dataFirst ? data : std::vector<std::uint8_t>(kPageSize, 0));
    }
}

// ReadWithoutData finishes synchronously yet still calls the routine once. FirstWriteHeaderRefused
// returns the fault and never calls the routine. FirstWriteHeaderFails is accepted, reports the
// fault through the routine, and leaves has data false. FirstWriteDataRefused leaves has data
// true, since the header write went through before the page write was refused, and still reports
// the fault through the routine.
const AsyncCase kAsyncCases[] = {
    {"Read", false, true, Fault::kNone, Fault::kNone, ERROR_IO_PENDING, 1, ERROR_SUCCESS, true},
    {"ReadWithoutData", false, false, Fault::kNone, Fault::kNone, ERROR_SUCCESS, 1, ERROR_SUCCESS, false},
    {"FirstWrite", true, false, Fault::kNone, Fault::kNone, ERROR_IO_PENDING, 1, ERROR_SUCCESS, true},
    {"FirstWriteHeaderRefused", true, false, Fault::kRefuse, Fault::kNone, ERROR_WRITE_FAULT, 0, 0, false},
    {"FirstWriteHeaderFails", true, false, Fault::kFailLater, Fault::kNone, ERROR_IO_PENDING, 1, ERROR_WRITE_FAULT,
     false},
    {"FirstWriteDataRefused", true, false, Fault::kNone, Fault::kRefuse, ERROR_IO_PENDING, 1, ERROR_WRITE_FAULT, true},
    {"WriteFails", true, true, Fault::kNone, Fault::kFailLater, ERROR_IO_PENDING, 1, ERROR_WRITE_FAULT, true},
    {"WriteRefused", true, true, Fault::kNone, Fault::kRefuse, ERROR_WRITE_FAULT, 0, 0, true},
    {"Write", true, true, Fault::kNone, Fault::kNone, ERROR_IO_PENDING, 1, ERROR_SUCCESS, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SegmentAsyncTest,
                         ::testing::Combine(::testing::ValuesIn(TestFileSystems()), ::testing::ValuesIn(kAsyncCases)),
                         [](const ::testing::TestParamInfo<std::tuple<TestFileSystem, AsyncCase>>& info) {
                             return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).name;
                         });

TEST_P(SegmentFileTest, AsyncFirstWriteLandsAfterItsHeader) {
    CompletionRecorder recorder;
    auto segment = OpenCounted(3);
    const std::vector<std::uint8_t> data = Pattern(kPageSize, 6);
    // Page 12 is page 0 of segment 3. Once the routine has run, the header must already say has
    // data and the page bytes must be in place.
    ASSERT_EQ(segment->WritePage(12, 0, data.data(), kPageSize, 0, &CompletionRecorder::Routine, &recorder),
              ERROR_IO_PENDING);
    ASSERT_TRUE(recorder.Arrivals.WaitFor(1));
    EXPECT_EQ(DiskHeader(3).HasData, 1u);
    EXPECT_EQ(DiskBytes(3, PageOffset(0), kPageSize), data);
}

TEST_P(SegmentFileTest, BytesPastTheEndOfSegmentZeroReadAsZeros) {
    auto segment = Open(0, Params());
    const std::vector<std::uint8_t> head = Pattern(4096, 7);
    // Segment 0's file grows to fit. A 4096-byte write at page 0 makes it 16384 + 4096 = 20480
    // bytes: the header slot plus the written part.
    ASSERT_EQ(segment->WritePage(0, 0, head.data(), 4096, 0, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(ReadFileBytes(PathOf(0)).size(), kPageSize + 4096u);

    std::vector<std::uint8_t> read(kPageSize, 0xAB);
    // The full page runs 12288 bytes past the end of the file, and those bytes come back as zeros.
    ASSERT_EQ(segment->ReadPage(0, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    std::vector<std::uint8_t> expected(kPageSize, 0);
    std::memcpy(expected.data(), head.data(), head.size());
    EXPECT_EQ(read, expected) << "a short read fills its tail with zeros";

    std::memset(read.data(), 0xAB, read.size());
    // Page 1's slot starts at 32768, beyond the 20480-byte file.
    ASSERT_EQ(segment->ReadPage(1, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(kPageSize, 0)) << "a read wholly past the end";

    CompletionRecorder recorder;
    std::memset(read.data(), 0xAB, read.size());
    // Page 2 from offset 4096 for 8192 bytes lies wholly past the end. Asynchronously, the routine
    // must still report success and all 8192 bytes.
    ASSERT_EQ(segment->ReadPage(2, 4096, read.data(), 8192, 0, &CompletionRecorder::Routine, &recorder),
              ERROR_IO_PENDING);
    ASSERT_TRUE(recorder.Arrivals.WaitFor(1));
    EXPECT_EQ(recorder.Status.load(), ERROR_SUCCESS);
    EXPECT_EQ(recorder.Bytes.load(), 8192u);
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.begin() + 8192), std::vector<std::uint8_t>(8192, 0));
    EXPECT_EQ(read[8192], 0xAB) << "nothing beyond the request is touched";
}

// Segment 0's file grows with its writes: a page is held (allocated) when
// it is reserved, so that its write cannot fail later for want of room, and
// a volume without room refuses the page instead (112). Holding never
// shrinks the file or touches what it holds. Other files are allocated
// whole when made.
TEST_P(SegmentFileTest, SegmentZeroHoldsEachPageItIsGivenAndRefusesOneTheVolumeCannotHold) {
    auto segment = Open(0, Params());
    const std::vector<std::uint8_t> head = Pattern(4096, 9);
    ASSERT_EQ(segment->WritePage(0, 0, head.data(), 4096, 0, nullptr, nullptr), ERROR_SUCCESS);
    // Page 0 is written only in part (4096 of 16384 bytes), so it is not counted as held.
    EXPECT_EQ(segment->PagesHeld(), 0u) << "page 0 is written only in part";
    ASSERT_EQ(segment->HoldPage(2), ERROR_SUCCESS);
    // Holding page 2 extends the file over pages 0..2, so three pages are held and the file is
    // PageOffset(3) = 65536 bytes.
    EXPECT_EQ(segment->PagesHeld(), 3u);
    EXPECT_EQ(ReadFileBytes(PathOf(0)).size(), PageOffset(3));
    // Growing the file left page 0's written bytes as they were.
    EXPECT_EQ(DiskBytes(0, PageOffset(0), head.size()), head);
    ASSERT_EQ(segment->HoldPage(1), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileBytes(PathOf(0)).size(), PageOffset(3)) << "a page held already grows nothing";
    {
        // With the limit set at the file's current size, holding page 3 is expected to fail with
        // ERROR_DISK_FULL. Afterwards the held count and the file size are unchanged.
        tn_test::FileSizeLimit limit(PageOffset(3));
        EXPECT_EQ(segment->HoldPage(3), ERROR_DISK_FULL);
    }
    EXPECT_EQ(segment->PagesHeld(), 3u);
    EXPECT_EQ(ReadFileBytes(PathOf(0)).size(), PageOffset(3));
    // Without the limit the same hold succeeds, so a refused hold does not block a retry.
    ASSERT_EQ(segment->HoldPage(3), ERROR_SUCCESS);
    EXPECT_EQ(segment->PagesHeld(), kPages);

    auto other = OpenCounted(1);
    // Segment 1's file was allocated whole, so all four pages count as held. Holding its last page
    // (7) needs no growth even under a one-byte limit.
    EXPECT_EQ(other->PagesHeld(), kPages);
    {
        tn_test::FileSizeLimit limit(1);
        EXPECT_EQ(other->HoldPage(kPages + 3), ERROR_SUCCESS);
    }
}

struct PhantomCase {
    const char* name;
    bool readOnly;
    bool prevent;
    DWORD writeResult;
};

class SegmentPhantomTest : public ::testing::TestWithParam<std::tuple<TestFileSystem, PhantomCase>> {};

TEST_P(SegmentPhantomTest, MissingFileThatMayNotBeCreatedMakesAPhantom) {
    const PhantomCase& item = std::get<1>(GetParam());
    tn_test::ScratchDir dir("tn_files_", std::get<0>(GetParam()).Base);
    TN_SPACE_STORAGE_PARAMETERS storage = StorageIn(dir.Path(), kSpaceId);
    TN_SPACE_SEGMENT_PARAMETERS parameters;
    parameters.Pages = kPages;
    parameters.PageSize = kPageSize;
    parameters.ReadOnly = item.readOnly;
    parameters.PreventCreation = item.prevent;
    parameters.Storage = &storage;
    // Segments 0 and 2 both become phantoms when the file is missing and may not be created.
    for (std::uint32_t index : {0u, 2u}) {
        CTarnixSpaceSegmentFile segment(index);
        ASSERT_EQ(segment.Initialize(index * kPages, parameters), ERROR_SUCCESS);
        EXPECT_TRUE(segment.IsPhantom());
        EXPECT_FALSE(FileExists(SegmentPathIn(dir.Path(), index)));
        // A phantom reads zeros and creates no file.
        std::vector<std::uint8_t> read(kPageSize, 0xAB);
        EXPECT_EQ(segment.ReadPage(index * kPages + 1, 0, read.data(), kPageSize, 0, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(read, std::vector<std::uint8_t>(kPageSize, 0));
        EXPECT_EQ(segment.AllocatePage(index * kPages), ERROR_SUCCESS);
        // Counting succeeds, but the write fails with ERROR_ACCESS_DENIED when read-only
        // (including when both flags are set) and with ERROR_INVALID_STATE when only creation is
        // prevented.
        EXPECT_EQ(segment.WritePage(index * kPages, 0, read.data(), kPageSize, 0, nullptr, nullptr),
                  item.writeResult);
        EXPECT_FALSE(FileExists(SegmentPathIn(dir.Path(), index)));

        // Once creation is allowed, preparing makes the file and ends the phantom.
        TN_SPACE_SEGMENT_PARAMETERS writable = parameters;
        writable.ReadOnly = false;
        writable.PreventCreation = false;
        ASSERT_EQ(segment.PrepareSegment(writable), ERROR_SUCCESS);
        EXPECT_FALSE(segment.IsPhantom());
        EXPECT_TRUE(FileExists(SegmentPathIn(dir.Path(), index)));
        // After PrepareSegment, the test calls Initialize with the writable parameters before
        // expecting the normal state.
        ASSERT_EQ(segment.Initialize(index * kPages, writable), ERROR_SUCCESS);
        EXPECT_EQ(segment.State(), TN_SPACE_SEGMENT_STATE_NORMAL);
        EXPECT_EQ(segment.WritePage(index * kPages, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS)
            << "the page counted while phantom still counts";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentPhantomTest,
    ::testing::Combine(::testing::ValuesIn(TestFileSystems()),
                       ::testing::Values(PhantomCase{"ReadOnly", true, false, ERROR_ACCESS_DENIED},
                                         PhantomCase{"PreventCreation", false, true, ERROR_INVALID_STATE},
                                         PhantomCase{"Both", true, true, ERROR_ACCESS_DENIED})),
    [](const ::testing::TestParamInfo<std::tuple<TestFileSystem, PhantomCase>>& info) {
        return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).name;
    });

TEST_P(SegmentFileTest, ReadOnlySegmentOpensExistingFilesAndNeverWrites) {
    const std::vector<std::uint8_t> data = Pattern(kPageSize, 8);
    {
        auto segment = OpenCounted(1);
        ASSERT_EQ(segment->WritePage(kPages, 0, data.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    }
    auto readOnly = Open(1, Params(true));
    std::vector<std::uint8_t> read(kPageSize);
    ASSERT_EQ(readOnly->ReadPage(kPages, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(read, data);
    // A read-only segment still counts the page; only the write is refused.
    ASSERT_EQ(readOnly->AllocatePage(kPages), ERROR_SUCCESS);
    EXPECT_EQ(readOnly->WritePage(kPages, 0, read.data(), kPageSize, 0, nullptr, nullptr), ERROR_ACCESS_DENIED);

    // A damaged header is not regenerated by a read-only segment.
    readOnly.reset();
    std::vector<std::uint8_t> before = ReadFileBytes(PathOf(1));
    // Byte 40 lies inside the space identity (37..44) and under the CRC, so the header no longer
    // decodes.
    PokeDisk(1, 40, {0x5A});
    before[40] = 0x5A;
    // Even with RegenerateHeaders set, a read-only open refuses the damaged header, and the file
    // stays exactly as it was.
    Open(1, Params(true, true), ERROR_INVALID_DATA);
    EXPECT_EQ(ReadFileBytes(PathOf(1)), before);
}

// A change to an existing segment file's header and how opening meets it.
struct HeaderCase {
    const char* name;
    bool legacy;       // rewrite as the older 45-byte header
    bool badCrc;       // flip a byte under the CRC
    bool foreign;      // another space's identity
    bool blank;        // the header area never written (zeros)
    bool regenerate;
    DWORD result;
    bool hasData;      // after a successful open
    bool rewritten;    // a new header (has data 0, our identity) is on disk
};

class SegmentHeaderTest : public ::testing::TestWithParam<std::tuple<TestFileSystem, HeaderCase>> {};

TEST_P(SegmentHeaderTest, OpeningValidatesTheHeader) {
    const HeaderCase& item = std::get<1>(GetParam());
    tn_test::ScratchDir dir("tn_files_", std::get<0>(GetParam()).Base);
    TN_SPACE_STORAGE_PARAMETERS storage = StorageIn(dir.Path(), kSpaceId);
    TN_SPACE_SEGMENT_PARAMETERS parameters;
    parameters.Pages = kPages;
    parameters.PageSize = kPageSize;
    parameters.RegenerateHeaders = item.regenerate;
    parameters.Storage = &storage;
    const std::string path = SegmentPathIn(dir.Path(), 2);
    {
        // A first open makes segment 2's file with a fresh header. The case then alters the header
        // in memory and writes it back.
        CTarnixSpaceSegmentFile segment(2);
        ASSERT_EQ(segment.Initialize(2 * kPages, parameters), ERROR_SUCCESS);
    }
    std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE];
    std::memcpy(area, bytes.data(), sizeof(area));
    TN_SUPERPAGE header;
    ASSERT_EQ(TnDecodeSuperPage(area, &header), ERROR_SUCCESS);
    if (item.foreign) {
        // Re-encoding with another identity keeps the CRC valid, so only the identity comparison
        // can refuse it.
        header.SpaceId = 0x5555;
        TnEncodeSuperPage(header, area);
    }
    if (item.legacy) {
        // Builds the older form: has data cleared, CRC field zeroed, then a CRC over 45 bytes.
        std::memset(area + 45, 0, 4);
        std::memset(area + 33, 0, 4);
        TnStoreLe32(area + 33, TnCrc32(area, 45));
    }
    if (item.badCrc) {
        // Byte 22 lies inside the pages field (21..24), so the stored CRC no longer matches either
        // span.
        area[22] ^= 0x01;
    }
    if (item.blank) {
        // An all-zero area stands for a file that was made but never given its header.
        std::memset(area, 0, sizeof(area));
    }
    std::memcpy(bytes.data(), area, sizeof(area));
    WriteFileBytes(path, bytes);

    CTarnixSpaceSegmentFile segment(2);
    EXPECT_EQ(segment.Initialize(2 * kPages, parameters), item.result);
    if (item.result != ERROR_SUCCESS) {
        EXPECT_FALSE(segment.IsInitialized());
        EXPECT_EQ(ReadFileBytes(path), bytes) << "a refused file is left as it is";
        return;
    }
    EXPECT_EQ(segment.HasData(), item.hasData);
    // In every accepted case the header on disk must decode afterwards.
    std::memcpy(area, ReadFileBytes(path).data(), sizeof(area));
    TN_SUPERPAGE onDisk;
    ASSERT_EQ(TnDecodeSuperPage(area, &onDisk), ERROR_SUCCESS);
    // A rewritten header carries has data 0, kSpaceId and index 2, even where the identity had
    // been foreign.
    if (item.rewritten) {
        EXPECT_EQ(onDisk.HasData, 0u);
        EXPECT_EQ(onDisk.SpaceId, kSpaceId);
        EXPECT_EQ(onDisk.Index, 2u);
    }
}

// The older form opens as having data, with no rewrite. A bad CRC is refused with
// ERROR_INVALID_DATA and a foreign identity with ERROR_TAG_NOT_PRESENT, unless RegenerateHeaders
// is set, in which case the header is rewritten. A blank header area is rewritten even without
// regeneration.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentHeaderTest,
    ::testing::Combine(
        ::testing::ValuesIn(TestFileSystems()),
        ::testing::Values(HeaderCase{"Legacy", true, false, false, false, false, ERROR_SUCCESS, true, false},
                          HeaderCase{"BadCrc", false, true, false, false, false, ERROR_INVALID_DATA, false, false},
                          HeaderCase{"BadCrcRegenerated", false, true, false, false, true, ERROR_SUCCESS, false, true},
                          HeaderCase{"Foreign", false, false, true, false, false, ERROR_TAG_NOT_PRESENT, false, false},
                          HeaderCase{"ForeignRegenerated", false, false, true, false, true, ERROR_SUCCESS, false, true},
                          // Made before a crash that came before its header.
                          HeaderCase{"NeverWritten", false, false, false, true, false, ERROR_SUCCESS, false, true})),
    [](const ::testing::TestParamInfo<std::tuple<TestFileSystem, HeaderCase>>& info) {
        return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).name;
    });

TEST_P(SegmentFileTest, TransfersAreCheckedBeforeAnyIo) {
    auto zero = Open(0, Params());
    auto one = Open(1, Params());
    std::vector<std::uint8_t> buffer(kPageSize);
    // Page 4 belongs to segment 1, not to segment 0's pages 0..3. Size 0 from offset 8192 is
    // refused as running past the page end, while an explicit 8192 from the same offset ends
    // exactly at 16384 and passes. A 4096-byte buffer cannot take 8192 bytes.
    const struct {
        CTarnixSpaceSegmentFile* segment;
        bool write;
        std::uint32_t page, offset, bufferSize, size;
        DWORD result;
    } cases[] = {
        {one.get(), true, kPages, 0, kPageSize, 0, ERROR_INVALID_STATE},  // no counted page
        {zero.get(), true, 0, 0, kPageSize, 0, ERROR_SUCCESS},            // segment 0 always takes writes
        {zero.get(), false, kPages, 0, kPageSize, 0, ERROR_INVALID_PARAMETER},      // page of another segment
        {zero.get(), false, 3, 8192, kPageSize, 0, ERROR_INVALID_PARAMETER},        // past the page's end
        {zero.get(), false, 3, 0, 4096, 8192, ERROR_INVALID_PARAMETER},             // buffer too small
        {zero.get(), false, 3, 8192, kPageSize, 8192, ERROR_SUCCESS},
    };
    for (const auto& item : cases) {
        const DWORD result = item.write ? item.segment->WritePage(item.page, item.offset, buffer.data(),
                                                                  item.bufferSize, item.size, nullptr, nullptr)
                                        : item.segment->ReadPage(item.page, item.offset, buffer.data(),
                                                                 item.bufferSize, item.size, nullptr, nullptr);
        EXPECT_EQ(result, item.result) << "page " << item.page << " offset " << item.offset;
    }
}

TEST_P(SegmentFileTest, ResetReleasesOnlyAnEmptyUnlockedSegment) {
    // InUse (a counted page) and Locked keep the segment and its file. Empty releases the segment
    // and deletes the file. EmptyLast releases the segment but keeps the file.
    const struct {
        const char* name;
        bool counted;
        bool locked;
        bool last;
        bool reset;
        bool fileKept;
    } cases[] = {
        {"InUse", true, false, false, false, true},
        {"Locked", false, true, false, false, true},
        {"Empty", false, false, false, true, false},
        {"EmptyLast", false, false, true, true, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto segment = Open(1, Params());
        if (item.counted) {
            ASSERT_EQ(segment->AllocatePage(kPages), ERROR_SUCCESS);
        }
        if (item.locked) {
            ASSERT_EQ(segment->Lock(kPages), ERROR_SUCCESS);
        }
        // reset starts as the opposite of the expected value, so the check shows ResetSegment
        // actually wrote it.
        bool reset = !item.reset;
        EXPECT_EQ(segment->ResetSegment(item.last, &reset), ERROR_SUCCESS);
        EXPECT_EQ(reset, item.reset);
        EXPECT_EQ(segment->IsInitialized(), !item.reset);
        EXPECT_EQ(FileExists(PathOf(1)), item.fileKept);
        EXPECT_EQ(segment->Pages(), kPages) << "the geometry stays for a later count";
        segment.reset();
        // The file is removed between cases so each case starts from a newly made file.
        std::remove(PathOf(1).c_str());
    }
}

TEST_P(SegmentFileTest, ReleaseNeverDeletesTheFileUnderAReservation) {
    // The space's two sides: a reserver counts a page, sets the segment up
    // again when a release got there first, writes the page and reads it
    // back while it still holds it; a releaser resets the segment whenever
    // it looks empty. Both take "the segment lock" only where the space does.
    auto segment = Open(1, Params());
    std::mutex segmentLock;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> releases{0};
    int writes = 0;
    std::thread releaser([&] {
        while (!stop.load()) {
            std::lock_guard guard(segmentLock);
            bool reset = false;
            // The releaser resets only a segment that is set up and empty, and only while holding
            // the lock.
            if (segment->IsInitialized() && segment->IsEmpty() &&
                segment->ResetSegment(false, &reset) == ERROR_SUCCESS && reset) {
                releases.fetch_add(1);
            }
        }
    });
    const std::vector<std::uint8_t> data = Pattern(kPageSize, 9);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < deadline && failures.load() == 0) {
        // The page is counted before anything else in the round, as a reserver does before setting
        // the segment up again.
        if (segment->AllocatePage(kPages) != ERROR_SUCCESS) {
            failures.fetch_add(1);
            break;
        }
        if (!segment->IsInitialized()) {  // as GetSegmentForPage: the lock only to set it up
            std::lock_guard guard(segmentLock);
            if (!segment->IsInitialized() && segment->Initialize(kPages, Params()) != ERROR_SUCCESS) {
                failures.fetch_add(1);
            }
        }
        std::vector<std::uint8_t> read(kPageSize);
        if (segment->WritePage(kPages, 0, data.data(), kPageSize, 0, nullptr, nullptr) != ERROR_SUCCESS ||
            segment->ReadPage(kPages, 0, read.data(), kPageSize, 0, nullptr, nullptr) != ERROR_SUCCESS ||
            read != data) {
            failures.fetch_add(1);  // the write failed or went into a deleted file
        }
        // Each round undoes its hold. The final checks confirm it: no used pages and a reference
        // sum of 0.
        segment->Release(1);
        segment->ReleasePage(kPages);
        ++writes;
        std::this_thread::yield();
    }
    stop.store(true);
    releaser.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(writes, 0);
    // At least one release must have happened, or the race was never exercised.
    EXPECT_GT(releases.load(), 0);
    EXPECT_EQ(segment->UsedPages(), 0u);
    EXPECT_EQ(segment->ReferenceSum(), 0u);
}

TEST_P(SegmentFileTest, StateRecordRoundTripsIntoAFreshSegment) {
    auto saved = Open(2, Params());
    ASSERT_EQ(saved->AllocatePage(8), ERROR_SUCCESS);
    ASSERT_EQ(saved->AllocatePage(9), ERROR_SUCCESS);
    // AddRef(5) on top of two counted pages gives the reference sum of 7 that the record and the
    // restored segment show.
    saved->AddRef(5);
    CTarnixBuffer buffer;
    ASSERT_EQ(buffer.Allocate(TN_SPACE_SEGMENT_RECORD_SIZE, true), ERROR_SUCCESS);
    CVantMemoryStream out(&buffer);
    ASSERT_EQ(out.Open(), ERROR_SUCCESS);
    ASSERT_EQ(saved->SaveState(&out), ERROR_SUCCESS);
    std::uint8_t bytes[TN_SPACE_SEGMENT_RECORD_SIZE];
    std::memcpy(bytes, buffer.Data(), sizeof(bytes));
    // The record is six little-endian u32 fields: first page 8, pages 4, index 2, used pages 2,
    // page size 16384 and reference sum 7.
    const std::uint32_t expected[6] = {8, kPages, 2, 2, kPageSize, 7};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(TnLoadLe32(bytes + 4 * i), expected[i]) << "field " << i;
    }
    saved.reset();

    CTarnixSpaceSegmentFile restored(2);
    CVantMemoryStream in(&buffer);
    ASSERT_EQ(in.Open(), ERROR_SUCCESS);
    // Restoring into a fresh object must bring back the saved first page, used count and reference
    // sum.
    ASSERT_EQ(restored.RestoreState(&in, Params()), ERROR_SUCCESS);
    EXPECT_TRUE(restored.IsInitialized());
    EXPECT_EQ(restored.FirstPage(), 8u);
    EXPECT_EQ(restored.UsedPages(), 2u);
    EXPECT_EQ(restored.ReferenceSum(), 7u);
}

TEST_P(SegmentFileTest, StateRecordThatDoesNotFitIsRefused) {
    const struct {
        const char* name;
        TN_SPACE_SEGMENT_RECORD record;
        DWORD result;
    } cases[] = {
        {"Unused", {8, kPages, 2, 0, kPageSize, 0}, ERROR_SUCCESS},
        {"OtherIndex", {8, kPages, 3, 1, kPageSize, 1}, ERROR_INVALID_DATA},
        {"OtherFirstPage", {12, kPages, 2, 1, kPageSize, 1}, ERROR_INVALID_DATA},
        {"OtherPages", {16, 8, 2, 1, kPageSize, 1}, ERROR_INVALID_DATA},
        {"OtherPageSize", {8, kPages, 2, 1, 8192, 1}, ERROR_INVALID_DATA},
        {"MoreUsedThanPages", {8, kPages, 2, kPages + 1, kPageSize, 9}, ERROR_INVALID_DATA},
    };
    // A record must match the segment's index 2, first page 8, pages 4 and page size 16384, and
    // its used pages may not exceed its pages. Unused is accepted, yet like every refused case it
    // leaves the segment not set up and its file not made.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        CTarnixBuffer buffer;
        ASSERT_EQ(buffer.Allocate(TN_SPACE_SEGMENT_RECORD_SIZE, true), ERROR_SUCCESS);
        std::uint8_t bytes[TN_SPACE_SEGMENT_RECORD_SIZE];
        TnEncodeSegmentRecord(item.record, bytes);
        std::memcpy(buffer.Data(), bytes, sizeof(bytes));
        CVantMemoryStream in(&buffer);
        ASSERT_EQ(in.Open(), ERROR_SUCCESS);
        CTarnixSpaceSegmentFile segment(2);
        EXPECT_EQ(segment.RestoreState(&in, Params()), item.result);
        EXPECT_FALSE(segment.IsInitialized());
        EXPECT_EQ(segment.UsedPages(), 0u);
        // No case, the accepted one included, creates the file.
        EXPECT_FALSE(FileExists(PathOf(2)));
    }
}

// Every fixture test runs once per test file system, named after that file system.
INSTANTIATE_TEST_SUITE_P(FileSystems, SegmentFileTest, ::testing::ValuesIn(TestFileSystems()), FileSystemName);

}  // namespace
}  // namespace CTarnixCoreOld
