// The engine object through its host interface: the exports, the
// operations of this build, and the create-only open of a device.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/list_blocks.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/format/device_header.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace.h"
#include "engine/platform/trace_test_support.h"

using namespace CTarnixCoreOld;

namespace {

// Owns one engine object for a test.
class Core {
public:
    // m_Core starts null through its initializer, which the export requires: a non-null *out is
    // refused with ERROR_INVALID_ADDRESS. If creation fails, m_Core stays null and the
    // destructor's delete of null does nothing.
    Core() { EXPECT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&m_Core)); }
    // The export deletes the object. After Destroy() has run, m_Core is null, so this second call
    // does nothing.
    ~Core() { DestroyTarnixCoreObjectOld(m_Core); }
    // A copy would hold the same pointer, and both destructors would delete one object.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    CTarnixCoreBase* operator->() const { return m_Core; }
    CTarnixCoreBase* Get() const { return m_Core; }
    // Lets a test end one object's life early while others go on. Nulling m_Core keeps the
    // destructor from deleting it again.
    void Destroy() {
        DestroyTarnixCoreObjectOld(m_Core);
        m_Core = nullptr;
    }

private:
    CTarnixCoreBase* m_Core = nullptr;
};

// Counts the process's threads as the entries of /proc/self/task, one directory per thread. Names
// starting with '.' (the "." and ".." entries) are skipped. It returns -1 when the directory
// cannot be opened, which the callers' ASSERT_GT turns into a failure.
int ThreadCount() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

// Counts the entries directly in `directory`, files and subfolders alike, without descending.
// std::filesystem's directory_iterator never yields "." or "..", so an empty folder gives 0.
std::size_t FilesIn(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// Runs `body` with the working directory moved to an empty scratch folder.
void InEmptyWorkingDirectory(const std::function<void(const std::string&)>& body) {
    // Locals are destroyed in reverse order. Restore therefore moves the working directory back
    // before `dir` is destroyed, on any exit from this function. Restore records the old path when
    // it is constructed, which is before the change below.
    tn_test::ScratchDir dir;
    struct Restore {
        std::filesystem::path before = std::filesystem::current_path();
        ~Restore() { std::filesystem::current_path(before); }
    } restore;
    std::filesystem::current_path(dir.Path());
    body(dir.Path());
}

}  // namespace

// The export only compares *out with null, so the address 0x1234 is never dereferenced. The
// refusal must leave the caller's value untouched. Destroying null succeeds because deleting a
// null pointer is a no-op.
TEST(CoreExports, CreateRefusesNullAndFilledOutPointers) {
    EXPECT_EQ(ERROR_INVALID_ADDRESS, CreateTarnixCoreObjectOld(nullptr));
    CTarnixCoreBase* filled = reinterpret_cast<CTarnixCoreBase*>(0x1234);
    EXPECT_EQ(ERROR_INVALID_ADDRESS, CreateTarnixCoreObjectOld(&filled));
    EXPECT_EQ(reinterpret_cast<CTarnixCoreBase*>(0x1234), filled);
    EXPECT_EQ(ERROR_SUCCESS, DestroyTarnixCoreObjectOld(nullptr));
}

// The export reports library version 0, while the object's own record gives core version 10. A
// threshold of 7 is enough to turn verbose tracing on.
TEST(CoreExports, VersionAndTraceThreshold) {
    EXPECT_EQ(0u, GetTarnixCoreOldVersion());
    // g_TnTraceSet is one global for the whole process. It is put back afterwards so later tests
    // trace at their usual threshold.
    const std::uint32_t before = g_TnTraceSet.load();
    EXPECT_EQ(ERROR_SUCCESS, SetTarnixCoreOldTraceSet(7));
    EXPECT_EQ(7u, g_TnTraceSet.load());
    EXPECT_TRUE(TnTraceOn(TN_TRACE_VERBOSE));
    SetTarnixCoreOldTraceSet(before);
    Core core;
    const TN_CORE_VERSION version = core->GetCoreVersion();
    EXPECT_EQ(10u, version.CoreVersion);
    EXPECT_EQ(0u, version.LibraryVersion);
}

// The working directory is an empty scratch folder, so any file the object created under a
// relative path would show up in FilesIn.
TEST(CoreExports, CreateThenDestroyStartsNoThreadAndWritesNothing) {
    InEmptyWorkingDirectory([](const std::string& directory) {
        // Taken before the object exists. A failed count of -1 stops the test here instead of
        // comparing against garbage.
        const int threads = ThreadCount();
        ASSERT_GT(threads, 0);
        CTarnixCoreBase* core = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&core));
        ASSERT_NE(nullptr, core);
        EXPECT_EQ(threads, ThreadCount());
        EXPECT_EQ(ERROR_SUCCESS, DestroyTarnixCoreObjectOld(core));
        EXPECT_EQ(threads, ThreadCount());
        EXPECT_EQ(0u, FilesIn(directory));
    });
}

// Three operations answer 120 (not implemented) whatever the engine's
// state, and change nothing.
TEST(CoreInterface, TheWatermarksAndTheLBAStatusQueryAnswer120) {
    using Op = std::function<std::uint32_t(CTarnixCoreBase*)>;
    // Each operation is wrapped with its name, so one loop can check it on both a fresh object and
    // an opened one.
    struct Case {
        const char* name;
        Op op;
    };

    const std::vector<Case> cases = {
        {"MultiGetLBAStatus", [](CTarnixCoreBase* c) { return c->MultiGetLBAStatus(); }},
        {"SetDefragWatermark", [](CTarnixCoreBase* c) { return c->SetDefragWatermark(); }},
        {"GetDefragWatermark", [](CTarnixCoreBase* c) { return c->GetDefragWatermark(); }},
    };
    // Never opened: the three operations must refuse even before CreateEx.
    Core fresh;
    for (const Case& c : cases) {
        EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, c.op(fresh.Get())) << c.name << " on a fresh object";
    }
    CoreTestDevice device;
    Core opened;
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice();
    // The same operations on an object that owns a freshly formatted device.
    ASSERT_EQ(ERROR_SUCCESS, opened->CreateEx(&p));
    for (const Case& c : cases) {
        EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, c.op(opened.Get())) << c.name << " on an opened object";
    }
    // These two reserved entries answer 0 rather than 120 on an opened object.
    EXPECT_EQ(0u, opened->Reserved13());
    EXPECT_EQ(0u, opened->Reserved38());
}

// The LBA status query leaves its entry line and a failure leave line with
// its answer, as every traced operation does.
TEST(CoreInterface, TheLBAStatusQueryTracesItsEntryAndLeave) {
    Core fresh;
    // Captures every trace line at INFO level or above while it is alive.
    TraceCapture capture(TN_TRACE_INFO);
    EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, fresh->MultiGetLBAStatus());
    const std::vector<CapturedLine> lines = capture.Lines();
    // Exactly two lines: the refusal traces nothing between its entry and its leave.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].text.find("Tn: +++ CTarnixCoreOld::CTarnixCore::MultiGetLBAStatus"));
    EXPECT_EQ(0u, lines[1].text.find("Tn: --- CTarnixCoreOld::CTarnixCore::MultiGetLBAStatus"));
    // The leave line carries the answer, ERROR_CALL_NOT_IMPLEMENTED, as ") 120".
    EXPECT_NE(std::string::npos, lines[1].text.find(") 120"));
    EXPECT_EQ(-1, lines[1].level);  // a failure's leave line is an error line
}

TEST(CoreInterface, SyncCompletionCompletesTheEventItIsGiven) {
    Core core;
    // The callback is available without opening a device.
    const TN_CORE_IO_COMPLETION_CALLBACK complete = core->GetSyncCompletionCallback();
    ASSERT_NE(nullptr, complete);
    // The last argument, 0, would otherwise be recorded somewhere; with no context there is
    // nothing to complete.
    complete(nullptr, 0, 0, 1, 0);  // a null context is refused, nothing happens
    CTarnixCoreSyncEvent event;
    EXPECT_FALSE(event.IsDone());
    // Wait returns 22, the value passed last. The event counts as done as soon as the callback
    // returns.
    complete(&event, 3, 9, 1, 22);
    EXPECT_TRUE(event.IsDone());
    EXPECT_EQ(22u, event.Wait());
}

namespace {

// Records every progress code in the order the engine reports it. `answer` is what the callback
// hands back each time.
struct ProgressLog {
    std::vector<std::uint8_t> codes;
    std::int32_t answer = 0;
};

// Matches the progress callback's shape. The context is the log given as ProgressContext; the two
// 64-bit values are not used.
std::int32_t RecordProgress(void* context, std::uint8_t code, std::uint64_t, std::uint64_t) {
    auto* log = static_cast<ProgressLog*>(context);
    log->codes.push_back(code);
    return log->answer;
}

}  // namespace

// A nonzero answer marks the object as canceled. Once set, the flag survives later reports that
// answer 0.
TEST(CoreInterface, ProgressAnswerLatchesCancellation) {
    for (std::int32_t answer : {0, 1}) {
        // Each answer gets its own device and object, so a cancel from the first round cannot leak
        // into the second.
        CoreTestDevice device;
        Core core;
        ProgressLog log;
        log.answer = answer;
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice();
        p.ProgressCallback = &RecordProgress;
        p.ProgressContext = &log;
        ASSERT_EQ(ERROR_SUCCESS, core->CreateEx(&p));
        // Formatting a new device reports one code only, OPEN_FINISHED, so the callback's answer
        // is taken once.
        EXPECT_EQ(std::vector<std::uint8_t>{TN_CORE_PROGRESS_OPEN_FINISHED}, log.codes);
        EXPECT_EQ(answer != 0, core->IsCanceled());
        log.answer = 0;
        // The callback now answers 0. The report returns 0, but IsCanceled keeps the earlier
        // answer.
        EXPECT_EQ(0, core->ReportProgress(5, 1, 1));
        EXPECT_EQ(answer != 0, core->IsCanceled()) << "never cleared";
    }
}

// Cancellation, device identity and lifetime belong to each object. Destroying one object leaves
// the other object's device usable.
TEST(CoreInterface, TwoObjectsShareNothing) {
    CoreTestDevice first;
    CoreTestDevice second;
    Core a;
    Core b;
    ProgressLog canceling;
    canceling.answer = 1;
    TN_CORE_CREATE_PARAMETERS pa = first.NewDevice();
    pa.ProgressCallback = &RecordProgress;
    pa.ProgressContext = &canceling;
    // NewDevice(512, 8000) asks for 512-byte blocks and 8000 blocks. The default asks for
    // 4096-byte blocks, as the checks below show.
    TN_CORE_CREATE_PARAMETERS pb = second.NewDevice(512, 8000);
    ASSERT_EQ(ERROR_SUCCESS, a->CreateEx(&pa));
    ASSERT_EQ(ERROR_SUCCESS, b->CreateEx(&pb));
    EXPECT_TRUE(a->IsCanceled());
    EXPECT_FALSE(b->IsCanceled());
    // CreateEx writes the new device's id back into the record it was given.
    EXPECT_NE(pa.DeviceId, pb.DeviceId);
    EXPECT_EQ(4096u, pa.BlockSize);
    EXPECT_EQ(512u, pb.BlockSize);
    a.Destroy();
    // The other object and its device go on.
    EXPECT_EQ(pb.VMapSize, b->GetVMapSize());
    EXPECT_TRUE(b->IsPageExisting(1));
}

// Format, destroy, reopen create-only: what the header, the superblock and
// the LU list say comes back in the record.
TEST(CoreCreate, FormatThenReopenReadsHeaderSuperblockAndLUList) {
    // blocks is three beyond 16 whole pages. For 4096-byte blocks that is 16·kCoreTestPage/4096 +
    // 3, so LU 0's size is never a page multiple.
    for (std::uint32_t blockSize : {512u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(blockSize);
        CoreTestDevice device;
        const std::uint64_t blocks = 16 * kCoreTestPage / blockSize + 3;
        TN_CORE_CREATE_PARAMETERS created = device.NewDevice(blockSize, blocks);
        // The first and last host bytes must survive the round trip through the header.
        created.HostData[0] = 0x42;
        created.HostData[511] = 0x43;
        // Stored as DD status 2, which the reopen reports as 1 whatever the host asks.
        created.DDDisabled = 1;
        {
            Core core;
            ASSERT_EQ(ERROR_SUCCESS, core->CreateEx(&created));
        }
        // CreateEx fills in the record: the device now exists, has an id, has a virtual map of at
        // least twice LU 0's blocks, and has header version 10.
        EXPECT_EQ(1, created.Existing);
        EXPECT_NE(0u, created.DeviceId);
        EXPECT_GE(created.VMapSize, 2 * blocks);
        EXPECT_EQ(10u, created.HeaderVersion);

        TN_CORE_CREATE_PARAMETERS reopened = device.Existing();
        reopened.BlockSize = 4096;  // the header's values win
        reopened.DDDisabled = 0;
        Core core;
        ASSERT_EQ(ERROR_SUCCESS, core->CreateEx(&reopened));
        EXPECT_EQ(created.DeviceId, reopened.DeviceId);
        EXPECT_EQ(blockSize, reopened.BlockSize);
        // The sparse-map chunk equals the stored block size, not the 4096 the host asked for.
        EXPECT_EQ(blockSize, reopened.SparseMapChunkSize);
        EXPECT_EQ(kCoreTestPage, reopened.PageSize);
        EXPECT_EQ(blocks, reopened.SizeInBlocks);  // LU 0 from the LU list
        EXPECT_EQ(created.VMapSize, reopened.VMapSize);  // from the superblock
        EXPECT_EQ(1, reopened.DDDisabled);               // DD status 2 wins over the host
        EXPECT_EQ(0x42, reopened.HostData[0]);
        EXPECT_EQ(0x43, reopened.HostData[511]);
        EXPECT_EQ(10u, reopened.HeaderVersion);
        EXPECT_EQ(2u, reopened.HashType);
        EXPECT_EQ(1u, reopened.OpenedFlag);
        EXPECT_EQ(created.VMapSize, core->GetVMapSize());
    }
}

// Parameter checks run before the device's folder gets any file, so a refused call leaves it
// empty.
TEST(CoreCreate, RefusalsBeforeAnythingIsCreated) {
    struct Case {
        const char* name;
        void (*edit)(TN_CORE_CREATE_PARAMETERS*);
        std::uint32_t expected;
    };
    // Each edit spoils exactly one field of an otherwise good new-device record.
    const Case cases[] = {
        {"size 0", [](TN_CORE_CREATE_PARAMETERS* p) { p->SizeInBlocks = 0; }, ERROR_INVALID_PARAMETER},
        {"read-only new device", [](TN_CORE_CREATE_PARAMETERS* p) { p->ReadOnly = 1; }, ERROR_INVALID_PARAMETER},
        {"empty prefix", [](TN_CORE_CREATE_PARAMETERS* p) { p->Prefix = L""; }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        CoreTestDevice device;
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice();
        c.edit(&p);
        Core core;
        EXPECT_EQ(c.expected, core->CreateEx(&p)) << c.name;
        EXPECT_EQ(0u, FilesIn(device.Dir().Path())) << c.name;
    }
}

TEST(CoreCreate, FormatRefusals) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::uint64_t blocks;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"root does not fit 8 blocks of 32 KiB", 32768, 100, ERROR_INVALID_PARAMETER},
        // 700 blocks of 512 bytes make a space of one page: page 1 would
        // become the log's first page and be cleared.
        {"a page space too small for root and log", 512, 700, ERROR_INVALID_PARAMETER},
    };
    // These records pass the parameter checks but fail when the layout is worked out.
    for (const Case& c : cases) {
        CoreTestDevice device;
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(c.blockSize, c.blocks);
        Core core;
        EXPECT_EQ(c.expected, core->CreateEx(&p)) << c.name;
    }
}

// A new device's virtual map holds at least twice LU 0's blocks and dumps
// into eight pages of R bytes; that bounds LU 0 before its own map does.
TEST(CoreCreate, FormatRefusesAnLUZeroBeyondItsMaps) {
    // Asking for the largest possible virtual map fails, but it still reports vmapMax, the most
    // entries the map can hold.
    TN_CORE_GEOMETRY g;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(4096, kCoreTestPage, 4096, &g));
    std::uint64_t entries = 0;
    std::uint64_t vmapMax = 0;
    ASSERT_NE(ERROR_SUCCESS, TnVirtualMapSizeFor(g, ~std::uint64_t{0}, &entries, &vmapMax));
    // The map must hold twice LU 0's blocks. For example, if vmapMax were 1000, then 500 blocks
    // need 1000 entries and fit, while 501 blocks would need 1002 and do not.
    const std::uint64_t largest = vmapMax / 2;
    // LU 0's own limit is higher, so the virtual map is the bound that this test reaches first.
    ASSERT_LT(largest, TnMaxLUSize(g));
    for (std::uint64_t blocks : {largest, largest + 1}) {
        CoreTestDevice device;
        TN_CORE_CREATE_PARAMETERS p = device.NewDevice(4096, blocks);
        p.PagesPerSuperpage = 2048;
        p.VMapSize = 0;
        Core core;
        EXPECT_EQ(blocks == largest ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED, core->CreateEx(&p)) << blocks;
    }
}

// An object opens one device for its whole life. A second CreateEx and a version check are both
// refused with ERROR_INVALID_STATE.
TEST(CoreCreate, AnObjectIsOpenedOnce) {
    CoreTestDevice device;
    Core core;
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice();
    ASSERT_EQ(ERROR_SUCCESS, core->CreateEx(&p));
    TN_CORE_CREATE_PARAMETERS again = device.Existing();
    EXPECT_EQ(ERROR_INVALID_STATE, core->CreateEx(&again));
    // Starts at 9 so the check below can show that a refusal still writes 0.
    std::uint8_t compatible = 9;
    EXPECT_EQ(ERROR_INVALID_STATE, core->CheckCoreVersion(&again, &compatible));
    EXPECT_EQ(0, compatible);
}

namespace {

// Formats a device in `device` and returns its record.
TN_CORE_CREATE_PARAMETERS Format(const CoreTestDevice& device) {
    // The object dies on return, so the device is closed. The caller gets the record with its
    // filled-in outputs.
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice();
    Core core;
    EXPECT_EQ(ERROR_SUCCESS, core->CreateEx(&p));
    return p;
}

// Opens the existing device with a temporary object that is destroyed on return. The outputs stay
// in *p for the caller to check.
std::uint32_t OpenCreateOnly(const CoreTestDevice& device, TN_CORE_CREATE_PARAMETERS* p) {
    *p = device.Existing();
    Core core;
    return core->CreateEx(p);
}

// Rewrites superblock copy `copy` (0 or 1) of a 4 KiB-block device.
void RewriteCopy(const CoreTestDevice& device, int copy, std::uint64_t timestamp, std::uint64_t entries) {
    // Finds copy `copy` through the header's offsets, changes its timestamp and entry count, and
    // encodes it back in place. The OpenChoosesTheSuperblockCopy test shows the open still accepts
    // a copy rewritten this way.
    device.EditRootPage([&](std::uint8_t* page) {
        const std::uint64_t offset = TN_CORE_DEVICE_HEADER::Decode(page).SuperblockOffset[copy];
        TN_CORE_SUPERBLOCK sb = TN_CORE_SUPERBLOCK::Decode(page + offset);
        sb.Timestamp = timestamp;
        sb.State.VMapEntries = entries;
        sb.Encode(page + offset);
    });
}

}  // namespace

// Which copy an open uses shows in the virtual entries it reports.
TEST(CoreCreate, OpenChoosesTheSuperblockCopy) {
    // Copy 0 gets timestamp 7 and 7000 entries, copy 1 gets timestamp 9 and 9000. A plain open
    // reports 9000, the copy with the larger timestamp. UseOtherSuperblock picks the other copy,
    // 7000.
    CoreTestDevice device;
    Format(device);
    RewriteCopy(device, 0, 7, 7000);
    RewriteCopy(device, 1, 9, 9000);
    TN_CORE_CREATE_PARAMETERS p;
    ASSERT_EQ(ERROR_SUCCESS, OpenCreateOnly(device, &p));
    EXPECT_EQ(9000u, p.VMapSize);
    {
        TN_CORE_CREATE_PARAMETERS other = device.Existing();
        other.UseOtherSuperblock = 1;
        Core core;
        ASSERT_EQ(ERROR_SUCCESS, core->CreateEx(&other));
        EXPECT_EQ(7000u, other.VMapSize);
    }
    // Flips a bit 50 bytes into copy 1, which makes that copy invalid.
    device.EditRootPage([](std::uint8_t* page) { page[TN_CORE_DEVICE_HEADER::Decode(page).SuperblockOffset[1] + 50] ^= 1; });
    ASSERT_EQ(ERROR_SUCCESS, OpenCreateOnly(device, &p));
    EXPECT_EQ(7000u, p.VMapSize);  // only the first is valid
    // With copy 0 damaged too, no valid copy is left and the open is refused.
    device.EditRootPage([](std::uint8_t* page) { page[TN_CORE_DEVICE_HEADER::Decode(page).SuperblockOffset[0]] ^= 1; });
    EXPECT_EQ(ERROR_INVALID_DATA, OpenCreateOnly(device, &p));
}

// Each case edits one field of the encoded header or of the LU list on the root page, at that
// field's byte offset. Only versions 9 and 10 are opened, so 8 and 11 are both refused.
TEST(CoreCreate, DamagedHeadersAreRefusedWith13) {
    struct Case {
        const char* name;
        void (*damage)(std::uint8_t*);
    };
    const Case cases[] = {
        {"tag", [](std::uint8_t* page) { page[0] ^= 1; }},
        {"core version 8", [](std::uint8_t* page) { TnStoreLe16(page + 16, 8); }},
        {"core version 11", [](std::uint8_t* page) { TnStoreLe16(page + 16, 11); }},
        {"zero block size", [](std::uint8_t* page) { TnStoreLe32(page + 20, 0); }},
        {"page size other than the space's", [](std::uint8_t* page) { TnStoreLe32(page + 56, 0x80000); }},
        {"superblock copy outside page 1", [](std::uint8_t* page) { TnStoreLe64(page + 44, kCoreTestPage); }},
        {"LU list with a LUN beyond the table",
         [](std::uint8_t* page) { TnStoreLe32(page + 12 * 4096 + 8, 256); }},
    };
    for (const Case& c : cases) {
        CoreTestDevice device;
        Format(device);
        device.EditRootPage(c.damage);
        TN_CORE_CREATE_PARAMETERS p;
        EXPECT_EQ(ERROR_INVALID_DATA, OpenCreateOnly(device, &p)) << c.name;
    }
}

// A stored LUN of 256 or more names no slot of the table: the LU list is
// refused (13) for the LUN itself, before any slot is looked at. An entry of
// size 0 shows it: with a LUN that fits, such an entry is simply skipped.
TEST(CoreCreate, AnLUListEntryBeyondTheTableIsRefusedWhateverItsSize) {
    // The record added here differs from the one in the size-zero test below only in its LUN, 256
    // instead of 5. That test opens and this one is refused, so the refusal comes from the LUN
    // alone.
    CoreTestDevice device;
    Format(device);
    device.EditRootPage([](std::uint8_t* page) {
        constexpr std::uint32_t kRootListOffset = 12 * 4096;
        std::vector<TN_CORE_LU_LIST_RECORD> entries;
        ASSERT_EQ(ERROR_SUCCESS, TnDecodeLUList(page + kRootListOffset, 4096, &entries));
        entries.push_back({256, 77, 0, 0, 0});
        // The list grew by one entry, so its encoded length is worked out again for the new count.
        ASSERT_EQ(ERROR_SUCCESS, TnEncodeLUList(entries, page + kRootListOffset, TnLUListBytes(entries.size(), 4096)));
    });
    TN_CORE_CREATE_PARAMETERS p;
    EXPECT_EQ(ERROR_INVALID_DATA, OpenCreateOnly(device, &p));
}

// An LU-list entry of size 0 names no LU: its slot stays free.
TEST(CoreCreate, ASizeZeroLUListEntryLeavesItsSlotFree) {
    // The size-zero entry must neither be listed nor create LU 5.
    CoreTestDevice device;
    Format(device);
    constexpr std::uint32_t kRootListOffset = 12 * 4096;
    device.EditRootPage([](std::uint8_t* page) {
        std::vector<TN_CORE_LU_LIST_RECORD> entries;
        ASSERT_EQ(ERROR_SUCCESS, TnDecodeLUList(page + kRootListOffset, 4096, &entries));
        ASSERT_EQ(1u, entries.size());
        entries.push_back({5, 77, 0, 0, 0});
        ASSERT_EQ(ERROR_SUCCESS,
                  TnEncodeLUList(entries, page + kRootListOffset, TnLUListBytes(entries.size(), 4096)));
    });
    CoreTestEngine engine(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    // There is room for four entries, so a listed LU 5 would have been written as a second entry.
    TN_CORE_LU_LIST_ENTRY listed[4] = {};
    std::uint32_t written = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->GetLUList(listed, 4, &written));
    ASSERT_EQ(1u, written);
    EXPECT_EQ(0u, listed[0].Lun);
    std::uint32_t blockSize = 0;
    std::uint64_t size = 0;
    EXPECT_EQ(ERROR_EMPTY, engine->Query(5, &blockSize, &size, nullptr, nullptr));
}

// Only the stored library version decides compatibility: a version 9 layout with library 0 is
// compatible, and library 1 is not.
TEST(CoreVersion, CompatibilityIsDecidedByTheLibraryVersion) {
    struct Case {
        const char* name;
        std::uint16_t coreVersion;
        std::uint16_t libraryVersion;
        std::uint8_t compatible;
    };
    const Case cases[] = {
        {"current", 10, 0, 1},
        {"version 9 layout, upgraded at open", 9, 0, 1},
        {"another library", 10, 1, 0},
    };
    for (const Case& c : cases) {
        CoreTestDevice device;
        Format(device);
        device.EditRootPage([&](std::uint8_t* page) {
            TnStoreLe16(page + 16, c.coreVersion);
            TnStoreLe16(page + 18, c.libraryVersion);
        });
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        // Starts at 7 so each case shows the check wrote 0 or 1.
        std::uint8_t compatible = 7;
        Core core;
        EXPECT_EQ(ERROR_SUCCESS, core->CheckCoreVersion(&p, &compatible)) << c.name;
        EXPECT_EQ(c.compatible, compatible) << c.name;
    }
    CoreTestDevice device;
    Format(device);
    // Damaging the header's second byte turns the check into a refusal with 13, and `compatible`
    // is still written as 0.
    device.EditRootPage([](std::uint8_t* page) { page[1] ^= 1; });
    TN_CORE_CREATE_PARAMETERS p = device.Existing();
    std::uint8_t compatible = 7;
    Core core;
    EXPECT_EQ(ERROR_INVALID_DATA, core->CheckCoreVersion(&p, &compatible));
    EXPECT_EQ(0, compatible);
}

// No version 9 device can be made here: page 1 of a formatted device is
// rewritten in the version 9 layout.
TEST(CoreCreate, OpensAVersionNineDeviceCreateOnly) {
    // The version 9 layout is built by hand. The header names the previous core version, carries
    // 6000 virtual entries, and puts both superblock copies at 8192 and 24576. The log's positions
    // are copied from the formatted device so the open can find its log.
    CoreTestDevice device;
    const TN_CORE_CREATE_PARAMETERS created = Format(device);
    device.EditRootPage([&](std::uint8_t* page) {
        TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(page);
        const TN_CORE_SUPERBLOCK current = TN_CORE_SUPERBLOCK::Decode(page + header.SuperblockOffset[0]);
        // Clears the whole root page so nothing of the version 10 layout is left for the open to
        // read.
        std::memset(page, 0, kCoreTestPage);
        header.CoreVersion = TN_CORE_VERSION_PREVIOUS;
        header.VirtualEntries = 6000;
        header.SuperblockOffset[0] = 8192;
        header.SuperblockOffset[1] = 24576;
        header.Encode(page);
        TN_CORE_SUPERBLOCK_V9 v9;
        v9.Log.Timestamp = 0;
        v9.Log.NextPageIndex = current.NextPageIndex;
        v9.Log.State.FirstPageIndex = current.State.FirstPageIndex;
        v9.LUs[0] = {1234, 0, 0};
        // LU 9 also gets a size. The record reports only LU 0's, 1234.
        v9.LUs[9] = {55, 0, 0};
        v9.Encode(page + 8192);
        v9.Encode(page + 24576);
    });
    TN_CORE_CREATE_PARAMETERS p;
    ASSERT_EQ(ERROR_SUCCESS, OpenCreateOnly(device, &p));
    EXPECT_EQ(created.DeviceId, p.DeviceId);
    EXPECT_EQ(1234u, p.SizeInBlocks);  // LU 0 from the superblock's LU table
    EXPECT_EQ(6000u, p.VMapSize);      // virtual entries from the header
    EXPECT_EQ(9u, p.HeaderVersion);
}
