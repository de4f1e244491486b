// Check mode: CreateCheck's refusals and its choice of superblock, what a
// check may not do (write blocks, change any file of the device), and the
// damage a check finds on a device the engine wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/service/core_service_test_support.h"
#include "engine/core/format/device_header.h"
#include "engine/core/log/core_log_test_support.h"
#include "engine/core/log/map_dump_pages.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/lumap_format.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace_test_support.h"

using namespace CTarnixCoreOld;

namespace {

using Mode = ServiceTestEngine::Mode;

// True when any captured trace line contains `part` anywhere in it; an empty list of lines gives
// false.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}


// The parameter turns deduplication on or off. WrittenDevice supplies `device` and `pages` (the
// pages of the written generations), and each test must call WriteDevice first, because before
// that the device holds nothing to check.
class CheckTest : public ::testing::TestWithParam<bool>, protected WrittenDevice {
protected:
    void WriteDevice(bool dedup) { Write(dedup); }
    std::string Directory() const { return device.Dir().Path(); }
};

// Each case either leaves the directory without a device or formats one and then edits its root
// page. The check must fail with the case's code, and the directory's contents must match before
// and after, so a refused check creates or changes no file.
TEST(CheckRefusal, ARecordForANewDeviceOrAnOlderLayoutOpensNothing) {
    struct Case {
        const char* Name;
        bool Format;                                    // a device is there
        std::function<void(const CoreTestDevice&)> Edit;  // before the check
        std::function<void(TN_CORE_CREATE_PARAMETERS*)> Record;
        std::uint32_t Expected;
    };
    const Case cases[] = {
        {"new-device record", false, nullptr, [](TN_CORE_CREATE_PARAMETERS* p) { p->Existing = 0; },
         ERROR_INVALID_PARAMETER},
        {"core version 9", true,
         [](const CoreTestDevice& d) {
             // Stores a core version other than TN_CORE_VERSION_CURRENT. OpenServiceState lets the
             // tagged header read succeed and then refuses with ERROR_INVALID_DATA, because an
             // older layout is upgraded only by a normal open.
             d.EditRootPage([](std::uint8_t* root) { TnStoreLe16(root + TnDeviceHeader::kCoreVersion, 9); });
         },
         nullptr, ERROR_INVALID_DATA},
        {"not a device root", true,
         [](const CoreTestDevice& d) {
             // Overwrites the root page's tag, so the tagged header read no longer takes the page
             // for a device root.
             d.EditRootPage([](std::uint8_t* root) { TnStoreLe32(root + TnDeviceHeader::kTag, 0x12345678); });
         },
         nullptr, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CoreTestDevice device;
        // Without a format the directory holds no device. The new-device case still fails cleanly,
        // because OpenServiceState refuses Existing == 0 before it opens any space.
        if (c.Format) {
            CoreTestEngine format(device.NewDevice());
            ASSERT_EQ(ERROR_SUCCESS, format.Status());
        }
        if (c.Edit) {
            c.Edit(device);
        }
        // Taken after the edits, so the comparison below sees only what the check itself did.
        const auto before = DirectoryContents(device.Dir().Path());
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        if (c.Record) {
            c.Record(&p);
        }
        ServiceTestEngine engine(p, Mode::Check);
        EXPECT_EQ(c.Expected, engine.Status());
        // Closed before the comparison, so anything the engine would touch at close is included.
        engine.Close();
        EXPECT_EQ(before, DirectoryContents(device.Dir().Path()));
    }
}

// An engine object is opened once: a second open of any kind is refused
// and leaves the first as it was.
TEST(CheckRefusal, AnObjectOpenedBeforeIsNotOpenedAgain) {
    CoreTestDevice device;
    CoreTestEngine engine(device.NewDevice());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
    // OpenServiceState finds m_Opened set and returns ERROR_INVALID_STATE at once, leaving the
    // open engine as it was.
    EXPECT_EQ(ERROR_INVALID_STATE, engine->CreateCheck(&p, true));
    EXPECT_EQ(ERROR_INVALID_STATE, engine->CreateServiceMode(&p));
    TN_CORE_SERVICE_PARAMETERS position{};
    EXPECT_EQ(ERROR_INVALID_STATE, engine->GetServiceParameters(&position));
    engine.Close();
    // Once the first object is closed, a new object opened in check mode answers its service
    // parameters but refuses every further open.
    ServiceTestEngine checked(device.FullExisting(), Mode::Check);
    ASSERT_EQ(ERROR_SUCCESS, checked.Status());
    EXPECT_EQ(ERROR_INVALID_STATE, checked->CreateServiceMode(&p));
    EXPECT_EQ(ERROR_INVALID_STATE, checked->CreateEx(&p));
    EXPECT_EQ(ERROR_SUCCESS, checked->GetServiceParameters(&position));
}

// Both copies rewritten with time stamps and markers of their own; the
// chosen copy shows in the log position CreateCheck reports.
TEST(CheckSuperblockChoice, NewerByDefaultOlderWhenForcedAndTheSecondOnATie) {
    // Valid says which copies keep a matching CRC, and Expected is the index of the copy whose
    // marker must appear.
    struct Case {
        bool Valid[2];
        std::uint64_t Timestamp[2];
        bool UseOther;
        int Expected;  // -1: no valid copy
    };
    // Reading the table: by default the newer copy wins, and UseOther picks the older one. On a
    // tie, copy 1 wins either way, and a single valid copy wins whatever UseOther says. For
    // example, with both copies valid and stamps 90/50, UseOther false gives copy 0 and true gives
    // copy 1.
    const Case cases[] = {
        {{true, false}, {50, 90}, false, 0},  {{true, false}, {50, 90}, true, 0},
        {{false, true}, {90, 50}, false, 1},  {{false, true}, {90, 50}, true, 1},
        {{true, true}, {90, 50}, false, 0},   {{true, true}, {90, 50}, true, 1},
        {{true, true}, {50, 90}, false, 1},   {{true, true}, {50, 90}, true, 0},
        {{true, true}, {70, 70}, false, 1},   {{true, true}, {70, 70}, true, 1},
        {{false, false}, {50, 90}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "valid " << c.Valid[0] << c.Valid[1] << " time stamps " << c.Timestamp[0]
                                        << "/" << c.Timestamp[1] << " use other " << c.UseOther);
        CoreTestDevice device;
        {
            CoreTestEngine format(device.NewDevice());
            ASSERT_EQ(ERROR_SUCCESS, format.Status());
        }
        // The device header gives the byte offsets of both superblock copies inside the root page;
        // each copy is decoded, changed and encoded back in place.
        device.EditRootPage([&](std::uint8_t* root) {
            const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(root);
            for (int i = 0; i < 2; ++i) {
                std::uint8_t* at = root + header.SuperblockOffset[i];
                TN_CORE_SUPERBLOCK copy = TN_CORE_SUPERBLOCK::Decode(at);
                copy.Timestamp = c.Timestamp[i];
                // The copy's marker: LastPageWritten 100 or 101 comes back as LastPageIndex,
                // telling which copy OpenServiceState took.
                copy.LastPageWritten = 100 + static_cast<std::uint32_t>(i);  // the copy's marker
                copy.Encode(at);
                if (!c.Valid[i]) {
                    // Flipping every bit of this CRC byte after the copy is encoded makes the copy
                    // count as invalid.
                    at[TnSuperblock::kCrc] ^= 0xFF;
                }
            }
        });
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.UseOtherSuperblock = c.UseOther ? 1 : 0;
        ServiceTestEngine engine(p, Mode::Check);
        if (c.Expected < 0) {
            // With neither copy valid the open fails, and there is no position to compare.
            EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
            continue;
        }
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
        // TakeSuperblock and m_Service.Enter take the chosen copy's LastPageWritten and Timestamp,
        // so both fields must come from the same copy.
        EXPECT_EQ(100u + static_cast<std::uint32_t>(c.Expected), Field(position.LastPageIndex));
        EXPECT_EQ(c.Timestamp[c.Expected], Field(position.LastTimestamp));
    }
}

// In check mode, block writes and every call that would move or write the log answer
// ERROR_BAD_COMMAND. The directory must be unchanged after the engine closes.
TEST_P(CheckTest, RefusesBlockWritesAndEveryOtherWrite) {
    WriteDevice(GetParam());
    const auto before = DirectoryContents(Directory());
    {
        ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto block = GenerationBlock(5, 9);
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->MultiWrite(0, 5, block.data(), 1));
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->SetSuperBlockToPage(pages[1]));
        EXPECT_EQ(ERROR_BAD_COMMAND, engine->OpenRWAtPageIndex(pages[1]));
        // Opened read-only as of a page, the maps take no write either.
        ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(pages[2]));
        // Only failure is required here, not a particular code, because the refusal now comes from
        // the read-only maps.
        EXPECT_NE(ERROR_SUCCESS, engine->MultiWrite(0, 5, block.data(), 1));
    }
    EXPECT_EQ(before, DirectoryContents(Directory()));
}

// Whatever a check does, at the last page or an older one, with or without
// a metadata directory in the record, no file changes and none appears.
TEST_P(CheckTest, LeavesEveryFileAsItWas) {
    WriteDevice(GetParam());
    const std::string narrow = Directory();
    // The record takes a wide string; each char of the path becomes one wide character.
    const std::wstring directory(narrow.begin(), narrow.end());
    struct Case {
        const char* Name;
        bool MetadataDirectory;
        std::function<void(ServiceTestEngine&, const std::vector<std::uint32_t>&)> Check;
    };
    const Case cases[] = {
        {"everything at the last page", false,
         [](ServiceTestEngine& engine, const std::vector<std::uint32_t>& gens) {
             // Runs the service steps in order: space check, page dump, then a restore check that
             // fills `last` with the page at which the maps are then opened read-only for both
             // internal checks.
             EXPECT_EQ(ERROR_SUCCESS, engine->ServiceCheckSpace());
             EXPECT_EQ(ERROR_SUCCESS, engine->DumpPageInfo(gens[0], true));
             std::uint32_t last = 0;
             EXPECT_EQ(ERROR_SUCCESS, engine->ServiceCheckRestore(false, &last));
             ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(last));
             EXPECT_TRUE(engine->InternalCheck());
             EXPECT_TRUE(engine->InternalCheckFull());
         }},
        {"the maps as of an older page", false,
         [](ServiceTestEngine& engine, const std::vector<std::uint32_t>& gens) {
             ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(gens[1]));
             EXPECT_TRUE(engine->InternalCheck());
         }},
        {"a metadata directory in the record", true,
         [](ServiceTestEngine& engine, const std::vector<std::uint32_t>&) {
             ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(Field(engine.Parameters().LastPageIndex)));
             EXPECT_TRUE(engine->InternalCheck());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto before = DirectoryContents(Directory());
        ASSERT_FALSE(before.empty());
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
            if (c.MetadataDirectory) {
                // `directory` lives for the whole test, so the pointer stays valid while the
                // engine holds the record.
                p.MetadataDirectory = directory.c_str();
            }
            ServiceTestEngine engine(p, Mode::CheckAtLastPage);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            // `pages` holds the generation pages that WrittenDevice wrote; gens[1] gives an older
            // log position than the last page.
            c.Check(engine, pages);
        }
        // Every case is compared against its own snapshot, taken at its start.
        EXPECT_EQ(before, DirectoryContents(Directory()));
    }
}

TEST_P(CheckTest, ASoundDevicePassesAndItsDataReads) {
    WriteDevice(GetParam());
    // RunCheck goes through the whole check first; only then are the maps opened to read data.
    const CheckOutcome outcome = RunCheck(device);
    EXPECT_TRUE(outcome.Sound()) << Describe(outcome);
    ServiceTestEngine engine(device.FullExisting(), Mode::CheckAtLastPage);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(Field(engine.Parameters().LastPageIndex)));
    std::vector<std::uint8_t> block(kServiceBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, 0, block.data(), 1));
    // The expected generations are the ones WrittenDevice's Write leaves at LBAs 0 and 20.
    EXPECT_EQ(GenerationBlock(0, 3), block);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, 20, block.data(), 1));
    EXPECT_EQ(GenerationBlock(20, 2), block);
}

// Runs the suite once with deduplication off and once with it on, naming the two runs Off and On.
INSTANTIATE_TEST_SUITE_P(Dedup, CheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace

namespace {

// Where the newest copy of virtual-map chunk 0 lies: its page and the byte
// offset of its data in that page.
struct ChunkCopy {
    // Page 0 means no copy was found, since the scan starts at page 2.
    std::uint32_t Page = 0;
    std::uint32_t Offset = 0;
    std::uint64_t Timestamp = 0;
};

// Walks pages 2 up to lastPage, skipping any that do not read or whose header is not a data page
// with a matching CRC. Among the descriptors of virtual-map chunk 0 it keeps the newest. Because
// pages are scanned in ascending order and the test is >=, a later page with an equal time stamp
// replaces an earlier one.
ChunkCopy NewestVirtualMapChunk0(const CoreTestDevice& device, std::uint32_t lastPage) {
    ChunkCopy newest;
    device.WithSpace([&](CTarnixSpace* space) {
        std::vector<std::uint8_t> page(space->PageSize());
        // Pages below 2 are skipped; page 1 holds the device's root page.
        for (std::uint32_t index = 2; index <= lastPage; ++index) {
            if (space->ReadPage(index, page.data(), space->PageSize(), 0, space->PageSize(), 0) != ERROR_SUCCESS) {
                continue;
            }
            const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page.data());
            if (header.Cookie != TN_PAGE_COOKIE_DATA || header.Type != TN_PAGE_TYPE_DATA ||
                TnPageHeaderCrc(page.data()) != header.Crc) {
                continue;
            }
            // The first slot is stored as 16 bits and the descriptor count as 32 bits. A
            // descriptor i stands for the block in slot first + i. With first 3, i 2 and a block
            // size of 4096, for example, the chunk's bytes start at byte 20480.
            const std::uint32_t first = TnLoadLe16(page.data() + TnPageHeader::kDataFirstSlot);
            const std::uint32_t count = TnLoadLe32(page.data() + TN_DATA_PAGE_SLOT_COUNT_OFFSET);
            for (std::uint32_t i = 0; i < count; ++i) {
                const PAGE_BLOCK_DESCRIPTOR d = PAGE_BLOCK_DESCRIPTOR::Decode(
                    page.data() + TN_DATA_PAGE_DESCRIPTORS_OFFSET + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
                if (d.IsVirtualMapChunk() && d.ChunkNumber == 0 && d.Timestamp >= newest.Timestamp) {
                    newest = {index, (first + i) * kServiceBlock, d.Timestamp};
                }
            }
        }
    });
    return newest;
}

// A suite of its own, so the damage tests are instantiated apart from the plain check tests.
class CheckDamage : public CheckTest {};

// What the damages below aim at, as service mode reports it.
struct DevicePages {
    std::uint32_t Last = 0;           // the last page written
    std::uint32_t BeforeLast = 0;     // the log page before it
    std::uint32_t FirstDataPage = 0;  // the data page of the first generation
    std::uint32_t LUMap = 0;          // the first page of LU 0's map dump
};

// Opens the device in service mode. LastPageIndex and OldestLUMapPage come from its parameters,
// the page before the last comes from the last page's Prev, and the first generation's data page
// from the LastDataPage of that generation's page info. EXPECT is used because ASSERT can only
// return from a function returning void.
DevicePages FindPages(const WrittenDevice& written) {
    DevicePages pages;
    ServiceTestEngine service(written.device.FullExisting(), Mode::Service);
    EXPECT_EQ(ERROR_SUCCESS, service.Status());
    const TN_CORE_SERVICE_PARAMETERS position = service.Parameters();
    pages.Last = position.LastPageIndex;
    pages.LUMap = position.OldestLUMapPage;
    TN_CORE_PAGE_INFO info{};
    EXPECT_EQ(ERROR_SUCCESS, service->GetPageInfo(pages.Last, &info));
    pages.BeforeLast = info.Prev;
    EXPECT_EQ(ERROR_SUCCESS, service->GetPageInfo(written.pages[0], &info));
    pages.FirstDataPage = info.LastDataPage;
    return pages;
}

// Each damage, made to a sound device the engine wrote, and the step of the
// check that must report it.
TEST_P(CheckDamage, EachDamageIsReported) {
    struct Case {
        const char* Name;
        std::function<void(const CoreTestDevice&, const DevicePages&)> Damage;
        std::function<bool(const CheckOutcome&)> Reported;
    };
    // mapsInconsistent needs only that the maps loaded and the consistency step failed.
    // onlyMapsInconsistent also needs the open and the space check to pass, so that exactly the
    // consistency step is the one reporting.
    const auto mapsInconsistent = [](const CheckOutcome& o) { return o.Maps == ERROR_SUCCESS && !o.Consistent; };
    const auto onlyMapsInconsistent = [](const CheckOutcome& o) {
        return o.Open == ERROR_SUCCESS && o.Space == ERROR_SUCCESS && o.Maps == ERROR_SUCCESS && !o.Consistent;
    };
    const Case cases[] = {
        {"header CRC of the last page written",
         [](const CoreTestDevice& d, const DevicePages& p) { d.EditPage(p.Last, BreakHeaderCrc); },
         [](const CheckOutcome& o) { return o.Open == ERROR_INVALID_DATA; }},
        {"header CRC of a page of the log a recovery walks",
         [](const CoreTestDevice& d, const DevicePages& p) { d.EditPage(p.BeforeLast, BreakHeaderCrc); },
         [](const CheckOutcome& o) { return o.Open == ERROR_SUCCESS && o.Space == ERROR_INVALID_DATA; }},
        {"header CRC of a data page the map names",
         [](const CoreTestDevice& d, const DevicePages& p) { d.EditPage(p.FirstDataPage, BreakHeaderCrc); },
         mapsInconsistent},
        {"a map entry naming a freed page",
         [](const CoreTestDevice& d, const DevicePages& p) {
             // Aims at the newest copy of chunk 0, the one the maps load, so the edit reaches the
             // loaded map.
             const ChunkCopy chunk = NewestVirtualMapChunk0(d, p.Last);
             ASSERT_NE(0u, chunk.Page);
             d.EditPage(chunk.Page, [&](std::uint8_t* page) {
                 for (std::uint32_t i = 0; i < kServiceBlock / Tarnix::TN_VMAP_ENTRY_SIZE; ++i) {
                     std::uint8_t* entry = page + chunk.Offset + i * Tarnix::TN_VMAP_ENTRY_SIZE;
                     // The first 32 bits of an entry are read as a page index; the first entry
                     // naming a page in [2, Last] is redirected.
                     const std::uint32_t at = TnLoadLe32(entry);
                     if (at >= 2 && at <= p.Last) {
                         TnStoreLe32(entry, p.Last + 8);  // past the log: nothing lives there
                         return;
                     }
                 }
                 // FAIL returns only from this lambda; the case then goes on to check whatever the
                 // device shows.
                 FAIL() << "chunk 0 maps nothing";
             });
         },
         onlyMapsInconsistent},
        {"an LU map's stored count of entries one too high",
         [](const CoreTestDevice& d, const DevicePages& p) {
             // A zero page means service mode reported no LU map dump, and there would be nothing
             // to edit.
             ASSERT_NE(0u, p.LUMap);
             d.EditPage(p.LUMap, [](std::uint8_t* page) {
                 // The dump's data offset is stored in blocks; times kServiceBlock it becomes a
                 // byte offset. The 64-bit entry count sits 4 bytes past it.
                 const std::uint32_t offset = TnLoadLe32(page + TnPageHeader::kDumpDataOffset) * kServiceBlock;
                 std::uint8_t* count = page + offset + 4;
                 TnStoreLe64(count, TnLoadLe64(count) + 1);
                 TnSealDumpPiece(page, kServiceBlock, kCoreTestPage);  // only the count is wrong
                 // Both seals are made again, so the piece and the header check out and the load
                 // does not stop on a checksum; only the consistency step can find the wrong
                 // count.
                 TnSealHeaderBlock(page, kServiceBlock);
             });
         },
         onlyMapsInconsistent},
        {"a byte of an LU map dump's piece changed",
         [](const CoreTestDevice& d, const DevicePages& p) {
             d.EditPage(p.LUMap, [](std::uint8_t* page) {
                 const std::uint32_t offset = TnLoadLe32(page + TnPageHeader::kDumpDataOffset) * kServiceBlock;
                 // No seal is made again here, so the piece no longer matches its seal and loading
                 // the maps answers ERROR_INVALID_DATA.
                 page[offset + 4] ^= 1;  // the count of entries: the map would still load
             });
         },
         [](const CheckOutcome& o) { return o.Open == ERROR_SUCCESS && o.Maps == ERROR_INVALID_DATA; }},
        {"an LU map dump naming more chunk records than it holds",
         [](const CoreTestDevice& d, const DevicePages& p) {
             d.EditPage(p.LUMap, [](std::uint8_t* page) {
                 const std::uint32_t offset = TnLoadLe32(page + TnPageHeader::kDumpDataOffset) * kServiceBlock;
                 // The chunk record count is the 32-bit value at the start of the dump piece's
                 // data.
                 TnStoreLe32(page + offset, 0x00FFFFFF);
                 TnSealDumpPiece(page, kServiceBlock, kCoreTestPage);  // only the record count is wrong
                 TnSealHeaderBlock(page, kServiceBlock);
             });
         },
         [](const CheckOutcome& o) { return o.Open == ERROR_SUCCESS && o.Maps == ERROR_INVALID_DATA; }},
        {"a data page the map names claiming more descriptors than fit",
         [](const CoreTestDevice& d, const DevicePages& p) {
             d.EditPage(p.FirstDataPage, [](std::uint8_t* page) {
                 // Makes sure FirstDataPage really is a data page before its slot count is
                 // changed.
                 ASSERT_EQ(TN_PAGE_TYPE_DATA, page[TnPageHeader::kType]);
                 // 38 x count wraps around 32 bits to a table that ends early.
                 TnStoreLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET, 0x80000001);
                 // Taking the comment's factor of 38, the count 0x80000001 gives 19 × 2^32 + 38,
                 // which wraps to a table of 38 bytes.
                 TnSealHeaderBlock(page, kServiceBlock);  // whole, so only the count is wrong
             });
         },
         mapsInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A device of its own for each case, so one damage never hides or adds to another.
        WrittenDevice fresh;  // a device of its own for each damage
        fresh.Write(GetParam());
        const CheckOutcome sound = RunCheck(fresh.device);
        // Shows that the fresh device checks out before the damage, so a failure afterwards comes
        // from the damage.
        ASSERT_TRUE(sound.Sound()) << Describe(sound);
        const DevicePages pages = FindPages(fresh);
        // Two cases break different pages through Last and BeforeLast, so the two must differ.
        ASSERT_NE(pages.Last, pages.BeforeLast);
        c.Damage(fresh.device, pages);
        const CheckOutcome found = RunCheck(fresh.device);
        EXPECT_FALSE(found.Sound()) << Describe(found);
        EXPECT_TRUE(c.Reported(found)) << Describe(found);
    }
}


// A normal open walks the maps it loaded and traces the verdict, read-write
// and read-only alike.
TEST_P(CheckTest, TheOpenTracesTheVerdictOfItsMapCheck) {
    WriteDevice(GetParam());
    // The map check runs on a normal open both read-write and read-only; the same lines must
    // appear in both.
    for (const std::uint8_t readOnly : {0, 1}) {
        SCOPED_TRACE(readOnly != 0 ? "read-only" : "read-write");
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.ReadOnly = readOnly;
        TraceCapture capture(TN_TRACE_INFO);
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto lines = capture.Texts();
        // The verdict lines are traced with the method's name in front, so they are matched as
        // parts of lines.
        EXPECT_TRUE(AnyLineHas(lines, "CreateEx Internal check of the opened maps passed"));
        EXPECT_FALSE(AnyLineHas(lines, "Internal check of the opened maps found faults"));
        // This line is traced by CheckOpenMaps after the virtual-map step, showing that the open
        // ran that step.
        EXPECT_TRUE(AnyLineHas(lines, "InternalCheck VMAP checked"));
    }
}

// The progress a data block check reports: (done, total) of each report.
std::int32_t RecordDataBlockProgress(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
    // Only data block reports are kept; the context is the vector set as ProgressContext in the
    // test below.
    if (code == TN_CORE_PROGRESS_DATA_BLOCKS) {
        static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(context)->emplace_back(done, total);
    }
    return 0;
}

// The data blocks' contents: with deduplication every descriptor keeps its
// block's content hash, so a block overwritten behind the engine's back is
// found although the maps are sound, and named by where it lies; without,
// the check cannot know (50). The check reports its way through the
// virtual blocks.
TEST_P(CheckDamage, DataBlocksAreComparedWithTheirContentHashes) {
    WrittenDevice written;
    written.Write(GetParam());
    const DevicePages pages = FindPages(written);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Each call opens a new check engine, opens the maps read-only at the last page and runs
    // InternalCheck. It then clears `progress`, so only VerifyDataBlocks' reports remain, and
    // keeps up to 1000 faults.
    const auto verify = [&](TN_CORE_DATA_BLOCK_CHECK* result) {
        TN_CORE_CREATE_PARAMETERS p = written.device.FullExisting();
        p.ProgressCallback = &RecordDataBlockProgress;
        p.ProgressContext = &progress;
        ServiceTestEngine engine(p, Mode::CheckAtLastPage);
        EXPECT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(engine.Parameters().LastPageIndex));
        EXPECT_TRUE(engine->InternalCheck());
        progress.clear();
        return static_cast<CTarnixCore*>(engine.operator->())->VerifyDataBlocks(result, 1000);
    };
    TN_CORE_DATA_BLOCK_CHECK sound;
    if (!GetParam()) {
        // VerifyDataBlocks zeroes *result before refusing for want of deduplication, so Verified
        // reads 0.
        EXPECT_EQ(ERROR_NOT_SUPPORTED, verify(&sound));
        EXPECT_EQ(0u, sound.Verified);
        return;
    }
    ASSERT_EQ(ERROR_SUCCESS, verify(&sound));
    EXPECT_GT(sound.Verified, 0u);
    EXPECT_EQ(0u, sound.Damaged);
    EXPECT_TRUE(sound.Faults.empty());
    ASSERT_GE(progress.size(), 2u);
    const std::uint64_t chunks = progress.front().second;
    EXPECT_GT(chunks, 0u);
    // The reports run 0, 1, …, chunks: the first entry of each new chunk reports the chunk before
    // it, and the last report comes after the walk. With entries in 3 chunks, for example: (0,3),
    // (1,3), (2,3), (3,3).
    EXPECT_EQ(std::make_pair(std::uint64_t{0}, chunks), progress.front());
    EXPECT_EQ(std::make_pair(chunks, chunks), progress.back());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i - 1].first + 1, progress[i].first) << "report " << i;
        EXPECT_EQ(chunks, progress[i].second) << "report " << i;
    }
    // One byte of every data block of the first generation's page.
    std::set<std::uint32_t> changed;
    // Flips bit 0x40 of byte 17 in every data block of the first generation's page, noting each
    // slot changed. The maps stay sound, so only the content hashes can tell.
    written.device.EditPage(pages.FirstDataPage, [&](std::uint8_t* page) {
        const std::uint32_t first = TnLoadLe16(page + TnPageHeader::kDataFirstSlot);
        const std::uint32_t count = TnLoadLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET);
        for (std::uint32_t i = 0; i < count; ++i) {
            const PAGE_BLOCK_DESCRIPTOR d = PAGE_BLOCK_DESCRIPTOR::Decode(
                page + TN_DATA_PAGE_DESCRIPTORS_OFFSET + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
            if (d.Kind == PAGE_BLOCK_DESCRIPTOR::kDataBlock) {
                page[(first + i) * kServiceBlock + 17] ^= 0x40;
                changed.insert(first + i);
            }
        }
    });
    ASSERT_FALSE(changed.empty());
    TN_CORE_DATA_BLOCK_CHECK damaged;
    ASSERT_EQ(ERROR_SUCCESS, verify(&damaged));
    // The maps are untouched, so the same entries are visited. A changed block that no entry
    // visited still names is not counted, hence the upper bound.
    EXPECT_EQ(sound.Verified, damaged.Verified);
    EXPECT_GT(damaged.Damaged, 0u);
    EXPECT_LE(damaged.Damaged, changed.size());
    ASSERT_EQ(damaged.Damaged, damaged.Faults.size());
    for (const TN_CORE_DATA_BLOCK_FAULT& fault : damaged.Faults) {
        EXPECT_EQ(pages.FirstDataPage, fault.Page) << "VLBA " << fault.Vlba;
        EXPECT_EQ(1u, changed.count(fault.Slot)) << "VLBA " << fault.Vlba << " slot " << fault.Slot;
        // Error 0 is ERROR_SUCCESS: the block read and hashed, but the hash differs from the
        // descriptor's.
        EXPECT_EQ(0u, fault.Error) << "VLBA " << fault.Vlba;
    }
    // Only as many as asked for are kept; all are counted.
    TN_CORE_DATA_BLOCK_CHECK few;
    {
        ServiceTestEngine engine(written.device.FullExisting(), Mode::CheckAtLastPage);
        ASSERT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(engine.Parameters().LastPageIndex));
        // With keepFaults 1, Damaged counts every mismatch but only the first fault is kept. The
        // walk runs in the same order, so it names the same VLBA as the full run.
        ASSERT_EQ(ERROR_SUCCESS, static_cast<CTarnixCore*>(engine.operator->())->VerifyDataBlocks(&few, 1));
    }
    EXPECT_EQ(damaged.Damaged, few.Damaged);
    ASSERT_EQ(1u, few.Faults.size());
    EXPECT_EQ(damaged.Faults.front().Vlba, few.Faults.front().Vlba);
}

// A page packed but not yet written is where reads of its blocks are served
// from, so the check must look there too: its disk copy is stale.
TEST_P(CheckTest, APageStillInTheFlushQueueIsCheckedAsTheEngineReadsIt) {
    CoreTestDevice device;
    CoreTestEngine engine(device.FullNew(GetParam()));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    WriteGeneration(engine, 1);
    for (std::uint64_t lba = 100; lba < 104; ++lba) {
        const auto block = GenerationBlock(lba, 2);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, block.data(), 1));
    }
    // With page writes held, the packed page stays in the flush queue, and its disk copy is older
    // than what reads return.
    CTarnixCoreLogTestAccess::HoldPageWrites(engine);
    const std::uint32_t page = CTarnixCoreLogTestAccess::PackOpenPage(engine);
    ASSERT_TRUE(CTarnixCoreLogTestAccess::Queued(engine, page));
    // Both checks run while the page is still queued.
    EXPECT_TRUE(engine->InternalCheck());
    TN_CORE_DATA_BLOCK_CHECK result;
    const DWORD verify = CTarnixCoreLogTestAccess::Core(engine)->VerifyDataBlocks(&result);
    if (GetParam()) {
        EXPECT_EQ(ERROR_SUCCESS, verify);
        EXPECT_GE(result.Verified, 8u);
        EXPECT_EQ(0u, result.Damaged);
    }
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreLogTestAccess::ResumePageWrites(engine));
    // After writes resume, the checks run again once the log is quiet, this time against the
    // written copy.
    EXPECT_TRUE(CTarnixCoreLogTestAccess::Core(engine)->WaitForQuietLog(10000));
    EXPECT_TRUE(engine->InternalCheck());
    // LBA 101 was written with generation 2 above, so reading it back must give generation 2 after
    // the flush.
    EXPECT_EQ(2, GenerationAt(engine, 101, 2));
}

// The damage suite also runs with deduplication off and on.
INSTANTIATE_TEST_SUITE_P(Dedup, CheckDamage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
