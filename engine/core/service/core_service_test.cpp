// Service mode: its operations only in the service state, the log position
// it reports, the search across damaged pages, the superblocks pointed at a
// page, and the device opened read-write as of an older page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/service/core_service_test_support.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace_test_support.h"

using namespace CTarnixCoreOld;

namespace {

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

using Mode = ServiceTestEngine::Mode;

// The bool parameter goes to Write, which passes it to FullNew as the deduplication switch, so
// each test runs once per setting; WrittenDevice supplies the device and the flushed pages of its
// three generations.
class ServiceTest : public ::testing::TestWithParam<bool>, protected WrittenDevice {};

// Where each service operation runs outside the service state: inspection
// that only reads the device runs on any opened device; moving the log
// position only where nothing writes the log; the rest only in the service
// state. Every refusal answers 5023.
enum class Outside { Running, ReadOnly, NeverOpened };

// Calls every service operation once, in table order, on one engine in one state. A call expected
// to run must return ERROR_SUCCESS and every other one ERROR_INVALID_STATE. The outputs the calls
// fill (parameters, info, last) are shared locals that the lambdas capture by reference.
void ExpectOnlySafeOperationsOutsideTheServiceState(CTarnixCoreBase* core, std::uint32_t page,
                                                    std::uint32_t vmapPage, Outside state, const char* when) {
    SCOPED_TRACE(when);
    TN_CORE_SERVICE_PARAMETERS parameters{};
    TN_CORE_PAGE_INFO info{};
    std::uint32_t last = 0;
    // Only an object that never opened a device counts as unopened; a running engine and a
    // read-only one both let the virtual-map dump run.
    const bool opened = state != Outside::NeverOpened;
    struct Operation {
        const char* name;
        std::function<std::uint32_t()> call;
        bool runs;
    };
    // ServiceSearchLastPage runs only on a read-only device, where nothing writes the log. It
    // searches from the probe page to itself with tolerance 1, and it comes after the refused
    // UpdateToPage, so any move it makes happens last.
    const Operation operations[] = {
        {"GetServiceParameters", [&] { return core->GetServiceParameters(&parameters); }, false},
        {"GetPageInfo", [&] { return core->GetPageInfo(page, &info); }, false},
        {"DumpPageInfo", [&] { return core->DumpPageInfo(page, false); }, false},
        {"UpdateToPage", [&] { return core->UpdateToPage(page); }, false},
        {"ServiceCheckRestore", [&] { return core->ServiceCheckRestore(false, &last); }, false},
        {"ServiceCheckSpace", [&] { return core->ServiceCheckSpace(); }, false},
        {"ServiceDumpVMap", [&] { return core->ServiceDumpVMap(vmapPage, true); }, opened},
        {"ServiceSearchLastPage", [&] { return core->ServiceSearchLastPage(page, page, 1, true); },
         state == Outside::ReadOnly},
        {"SetSuperBlockToPage", [&] { return core->SetSuperBlockToPage(page); }, false},
        {"OpenROAtPageIndex", [&] { return core->OpenROAtPageIndex(page); }, false},
        {"OpenRWAtPageIndex", [&] { return core->OpenRWAtPageIndex(page); }, false},
    };
    // EXPECT rather than ASSERT, so one wrong answer still lets the remaining operations be
    // checked and named.
    for (const Operation& op : operations) {
        EXPECT_EQ(op.runs ? ERROR_SUCCESS : ERROR_INVALID_STATE, op.call()) << op.name;
    }
}

TEST_P(ServiceTest, OperationsOutsideTheServiceStateRunOnlyWhereSafe) {
    Write(GetParam());
    // The dump page comes from the newest superblock, and it must be nonzero so that the opened
    // states have a real dump for ServiceDumpVMap to read.
    const TN_CORE_SUPERBLOCK superblock = NewestSuperblock(device);
    const std::uint32_t vmap = superblock.State.LastVMapDumpPage;
    ASSERT_NE(0u, vmap);
    {
        // A normal read-write open: not in the service state, and its log writer is active.
        CoreTestEngine running(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, running.Status());
        ExpectOnlySafeOperationsOutsideTheServiceState(running.operator->(), pages[1], vmap, Outside::Running,
                                                       "a running engine");
    }
    {
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        // A working read-only device is the one case where the no-log-writer gate lets the search
        // through outside the service state.
        p.ReadOnly = 1;
        CoreTestEngine readOnly(p);
        ASSERT_EQ(ERROR_SUCCESS, readOnly.Status());
        ExpectOnlySafeOperationsOutsideTheServiceState(readOnly.operator->(), pages[1], vmap, Outside::ReadOnly,
                                                       "an engine opened read-only");
    }
    {
        // A service open that opened the device as of a page has left the service state.
        ServiceTestEngine opened(device.FullExisting(), Mode::Service);
        ASSERT_EQ(ERROR_SUCCESS, opened.Status());
        // Opening at the last page leaves the service state, so the engine is expected to answer
        // as a read-only device from here on.
        ASSERT_EQ(ERROR_SUCCESS, opened->OpenROAtPageIndex(Field(opened.Parameters().LastPageIndex)));
        ExpectOnlySafeOperationsOutsideTheServiceState(opened.operator->(), pages[1], vmap, Outside::ReadOnly,
                                                       "after OpenROAtPageIndex");
    }
    {
        CTarnixCoreBase* fresh = nullptr;
        // A bare object with no device; the helper only records failures and does not return
        // early, so DestroyTarnixCoreObjectOld still frees it.
        ASSERT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&fresh));
        ExpectOnlySafeOperationsOutsideTheServiceState(fresh, pages[1], vmap, Outside::NeverOpened,
                                                       "an object never opened");
        DestroyTarnixCoreObjectOld(fresh);
    }
}

TEST_P(ServiceTest, ReportsTheLogPositionOfTheDevice) {
    Write(GetParam());
    const TN_CORE_SUPERBLOCK superblock = NewestSuperblock(device);
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
    // GetServiceParameters fills in the record's own version, 2, and its size, so a host can tell
    // which layout it received.
    EXPECT_EQ(2u, Field(position.Version));
    EXPECT_EQ(sizeof(TN_CORE_SERVICE_PARAMETERS), Field(position.Size));
    // Each field of the reported position must match the newest superblock the device holds.
    EXPECT_EQ(superblock.LastPageWritten, Field(position.LastPageIndex));
    EXPECT_EQ(superblock.Timestamp, Field(position.LastTimestamp));
    EXPECT_EQ(superblock.State.LastDataPage, Field(position.LastDataPage));
    EXPECT_EQ(superblock.State.LastVMapDumpPage, Field(position.VMapPage));
    EXPECT_EQ(superblock.State.LastLUListAddress.PageIndex, Field(position.LUListPage));
    EXPECT_NE(0u, Field(position.OldestLUMapPage));
    // The hash-database page and timestamp must be nonzero exactly when deduplication is on.
    EXPECT_EQ(GetParam(), Field(position.HashDBPage) != 0);  // none without deduplication
    EXPECT_EQ(GetParam(), Field(position.HashDBTimestamp) != 0);

    TN_CORE_PAGE_INFO info{};
    // The header of the reported last page must agree with the reported position.
    ASSERT_EQ(ERROR_SUCCESS, engine->GetPageInfo(Field(position.LastPageIndex), &info));
    EXPECT_EQ(sizeof(TN_CORE_PAGE_INFO), Field(info.Size));
    EXPECT_EQ(Field(position.LastTimestamp), Field(info.Timestamp));
    EXPECT_EQ(Field(position.LastDataPage), Field(info.LastDataPage));
    EXPECT_EQ(Field(position.VMapPage), Field(info.VMapPage));
    TN_CORE_PAGE_INFO previous{};
    // Following Prev back one page and its Next forward again must return to the last page, with
    // an older timestamp on the earlier page, so the log is linked both ways.
    ASSERT_EQ(ERROR_SUCCESS, engine->GetPageInfo(Field(info.Prev), &previous));
    EXPECT_EQ(Field(position.LastPageIndex), Field(previous.Next));
    EXPECT_LT(Field(previous.Timestamp), Field(info.Timestamp));
    // Not a log page: the device's root, and a page past the log.
    EXPECT_EQ(ERROR_INVALID_DATA, engine->GetPageInfo(1, &info));
    EXPECT_EQ(ERROR_INVALID_DATA, engine->GetPageInfo(Field(position.LastPageIndex) + 5, &info));
}

// The restore search starts at the oldest map the log state names and, on
// a sound device, ends where the log ends, tracing the LU list it loaded
// and every good page it passed; the virtual map's dump reads back, and a
// page that is no dump is refused.
TEST_P(ServiceTest, RestoreSearchReachesTheEndAndTheVirtualMapDumpReads) {
    Write(GetParam());
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
    // The position is moved back to the first generation's page, so the restore search has two
    // pages to walk before it reaches the end.
    ASSERT_EQ(ERROR_SUCCESS, engine->UpdateToPage(pages[0]));
    std::uint32_t last = 0;
    {
        TraceCapture capture;
        ASSERT_EQ(ERROR_SUCCESS, engine->ServiceCheckRestore(false, &last));
        const auto lines = capture.Texts();
        EXPECT_TRUE(AnyLineHas(lines, "LU list dump at Address ["));
        // The walk traced the page it reported as the last one.
        EXPECT_TRUE(AnyLineHas(lines, "Page [" + std::to_string(last) + "]:\r\n"));
    }
    // The search ended at the page the device reported before the move, and the reported timestamp
    // is the original one again.
    EXPECT_EQ(Field(position.LastPageIndex), last);
    EXPECT_EQ(Field(position.LastTimestamp), Field(engine.Parameters().LastTimestamp));
    EXPECT_EQ(ERROR_SUCCESS, engine->ServiceDumpVMap(position.VMapPage, true));
    // The last data page is not a dump, so reading it as one must fail with ERROR_INVALID_DATA.
    EXPECT_EQ(ERROR_INVALID_DATA, engine->ServiceDumpVMap(position.LastDataPage, false));
}

TEST_P(ServiceTest, SearchRefusesStartPagesBelowTwo) {
    Write(GetParam());
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const TN_CORE_SERVICE_PARAMETERS before = engine.Parameters();
    // Starting pages 0 and 1 come before the log; both are refused as parameters, and the position
    // does not move.
    for (const std::uint32_t start : {0u, 1u}) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->ServiceSearchLastPage(start, 0, 1, false)) << start;
    }
    EXPECT_EQ(Field(before.LastPageIndex), Field(engine.Parameters().LastPageIndex));
}

// The search from the first generation's page on, with damaged pages after
// it; the pages of the log follow each other on a fresh device.
TEST_P(ServiceTest, SearchWalksAcrossAsManyDamagedPagesAsTolerated) {
    struct Case {
        std::uint32_t Damaged;  // pages in a row right after the start
        std::uint32_t Tolerance;
        bool ReachesTheEnd;
    };
    // Each case damages pages start+1 .. start+Damaged. Two damaged pages stop a search with
    // tolerance 1 but not one with tolerance 2. The test expects a single damaged page to be
    // passed with tolerance 0 as well as with 1.
    const Case cases[] = {
        {0, 1, true}, {1, 1, true}, {1, 0, true}, {2, 1, false}, {2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Damaged << " damaged, tolerance " << c.Tolerance);
        // A fresh device for every case, so the damage done in one case cannot reach the next.
        WrittenDevice written;
        written.Write(GetParam());
        const std::uint32_t start = written.pages[0];
        std::uint32_t last = 0;
        {
            // Checks that the log pages follow one another by index: breaking start+i then hits
            // the log's own next pages. It also checks that good pages remain after start+3, so a
            // search past the damage has an end to reach.
            ServiceTestEngine probe(written.device.FullExisting(), Mode::Service);
            ASSERT_EQ(ERROR_SUCCESS, probe.Status());
            last = probe.Parameters().LastPageIndex;
            TN_CORE_PAGE_INFO info{};
            ASSERT_EQ(ERROR_SUCCESS, probe->GetPageInfo(start, &info));
            ASSERT_EQ(start + 1, Field(info.Next));
            ASSERT_EQ(ERROR_SUCCESS, probe->GetPageInfo(start + 1, &info));
            ASSERT_EQ(start + 2, Field(info.Next));
            ASSERT_LT(start + 3, last);
        }
        for (std::uint32_t i = 1; i <= c.Damaged; ++i) {
            // BreakHeaderCrc flips one device-id byte, so the header CRC no longer matches the
            // bytes it covers.
            written.device.EditPage(start + i, BreakHeaderCrc);
        }
        ServiceTestEngine engine(written.device.FullExisting(), Mode::Service);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        // Moving the position back to start gives a known value: a search that cannot get past the
        // damage must leave it there.
        ASSERT_EQ(ERROR_SUCCESS, engine->UpdateToPage(start));
        EXPECT_EQ(start, Field(engine.Parameters().LastPageIndex));
        ASSERT_EQ(ERROR_SUCCESS, engine->ServiceSearchLastPage(start, 0, c.Tolerance, false));
        const TN_CORE_SERVICE_PARAMETERS found = engine.Parameters();
        // Reaching the end means arriving at the last page found before the damage; otherwise the
        // position stays at start.
        EXPECT_EQ(c.ReachesTheEnd ? last : start, Field(found.LastPageIndex));
        TN_CORE_PAGE_INFO info{};
        ASSERT_EQ(ERROR_SUCCESS, engine->GetPageInfo(Field(found.LastPageIndex), &info));
        // Whatever page the search settled on, the timestamp and last data page it reports come
        // from that page's header.
        EXPECT_EQ(Field(info.Timestamp), Field(found.LastTimestamp));
        EXPECT_EQ(Field(info.LastDataPage), Field(found.LastDataPage));
    }
}

TEST_P(ServiceTest, SearchStartingInMoreDamagedPagesThanToleratedFindsNothing) {
    Write(GetParam());
    // The starting page and the page after it are both damaged. The starting page itself opens the
    // bad run, so tolerance 1 is exceeded before any good page is found.
    device.EditPage(pages[0], BreakHeaderCrc);
    device.EditPage(pages[0] + 1, BreakHeaderCrc);
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const TN_CORE_SERVICE_PARAMETERS before = engine.Parameters();
    // UpdateToPage refuses a page whose header does not check out.
    EXPECT_EQ(ERROR_INVALID_DATA, engine->UpdateToPage(pages[0]));
    EXPECT_EQ(ERROR_INVALID_DATA, engine->ServiceSearchLastPage(pages[0], pages[0], 1, false));
    EXPECT_EQ(Field(before.LastPageIndex), Field(engine.Parameters().LastPageIndex));
}

// The superblocks pointed at the first generation's page, the page after it
// damaged: a normal open starts there, finds the damage next and serves
// the device as of that page.
TEST_P(ServiceTest, ANormalOpenStartsAtThePageTheSuperblocksName) {
    Write(GetParam());
    const std::uint32_t chosen = pages[0];
    {
        ServiceTestEngine engine(device.FullExisting(), Mode::Service);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        // SetSuperBlockToPage rewrites the superblocks; the engine is closed when this block ends,
        // before the device is edited.
        ASSERT_EQ(ERROR_SUCCESS, engine->SetSuperBlockToPage(chosen));
    }
    // Damaging the page after the chosen one means a normal open that started from the newest page
    // would be wrong; the open must start at the chosen page and stop there.
    device.EditPage(chosen + 1, BreakHeaderCrc);
    const std::vector<std::uint8_t> root = device.ReadPage(1);
    const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(root.data());
    std::uint64_t timestamps[2] = {0, 0};
    // Both copies in the root page must pass the consistency check, name the chosen page, and
    // match each other byte for byte.
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* copy = root.data() + header.SuperblockOffset[i];
        ASSERT_TRUE(CheckSuperblockConsistency(copy, TN_CORE_VERSION_CURRENT, &timestamps[i])) << i;
        EXPECT_EQ(chosen, TN_CORE_SUPERBLOCK::Decode(copy).LastPageWritten) << i;
    }
    EXPECT_EQ(0, std::memcmp(root.data() + header.SuperblockOffset[0], root.data() + header.SuperblockOffset[1],
                             TN_SUPERBLOCK_BYTES));

    CoreTestEngine engine(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    // As of the first generation's page, LBA 0 and LBA 10 hold generation 1, and LBA 30, a
    // generation-3 block, reads back as zeros.
    EXPECT_EQ(1, GenerationAt(engine, 0, 3));
    EXPECT_EQ(1, GenerationAt(engine, 10, 3));
    EXPECT_EQ(0, GenerationAt(engine, 30, 3));
}

// Generations 1 to 3, each flushed; the device opened read-write as of the
// second generation's page serves that generation, takes writes, and opens
// again as it was left.
TEST_P(ServiceTest, OpenReadWriteAtAnOlderPageRollsTheDeviceBack) {
    Write(GetParam());
    {
        ServiceTestEngine engine(device.FullExisting(), Mode::Service);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        // The open goes back to the second generation's page, so whatever generation 3 wrote is
        // gone.
        ASSERT_EQ(ERROR_SUCCESS, engine->OpenRWAtPageIndex(pages[1]));
        std::vector<std::uint8_t> block(kServiceBlock);
        // LBA 0 was rewritten by each generation, so as of page two it holds generation 2. LBA 10
        // was written only by generation 1, and 20 and 22 by generation 2. LBAs 30 and 32 read as
        // zeros because generation 3 is dropped.
        const std::pair<std::uint64_t, int> expected[] = {{0, 2}, {10, 1}, {20, 2}, {22, 2}, {30, 0}, {32, 0}};
        for (const auto& [lba, generation] : expected) {
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1));
            EXPECT_EQ(GenerationBlock(lba, static_cast<std::uint32_t>(generation)), block) << "LBA " << lba;
        }
        // Writes are taken: generation 4 on top of generation 2.
        for (const std::uint64_t lba : {0u, 40u, 41u, 42u}) {
            const auto data = GenerationBlock(lba, 4);
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, data.data(), 1));
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        // Flushing records generation 4 in a page that continues the rolled-back log.
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    }
    // After the rollback and the new writes: LBA 0 and 40..42 hold generation 4, 10 and 20 are
    // unchanged, and generation 3's blocks stay zero.
    const std::pair<std::uint64_t, int> expected[] = {{0, 4}, {10, 1}, {20, 2}, {30, 0}, {32, 0}, {40, 4}, {42, 4}};
    // Two reopens, so that a normal open followed by a clean close is shown to leave the device as
    // it was.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first reopen" : "second reopen");
        CoreTestEngine engine(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        for (const auto& [lba, generation] : expected) {
            EXPECT_EQ(generation, GenerationAt(engine, lba, 4)) << "LBA " << lba;
        }
    }
    // A full check (open at the last page, space check, maps, internal check) must find the
    // rolled-back device sound.
    const CheckOutcome check = RunCheck(device);
    EXPECT_TRUE(check.Sound()) << Describe(check);
}

TEST_P(ServiceTest, OpenAtAPageOfANewerHeaderVersionStaysInTheServiceState) {
    Write(GetParam());
    const std::uint32_t page = pages[2];
    device.EditPage(page, [](std::uint8_t* bytes) {
        // Only the version is made too new: the CRC is recomputed over the edited header, so a CRC
        // failure cannot be the reason for the refusal.
        TnStoreLe32(bytes + TnPageHeader::kVersion, TN_PAGE_HEADER_MAX_VERSION + 1);
        TnStoreLe32(bytes + TnPageHeader::kCrc, TnPageHeaderCrc(bytes));
        TnSealHeaderBlock(bytes, kServiceBlock);
    });
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    // Neither open accepts the page, and both refuse it as data.
    EXPECT_EQ(ERROR_INVALID_DATA, engine->OpenROAtPageIndex(page));
    EXPECT_EQ(ERROR_INVALID_DATA, engine->OpenRWAtPageIndex(page));
    TN_CORE_PAGE_INFO info{};
    EXPECT_EQ(ERROR_SUCCESS, engine->GetPageInfo(pages[1], &info));  // still in the service state
    // The same engine can still open at a sound page after the two refusals.
    EXPECT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(pages[1]));
}

// Both superblock copies, newer first, with their offsets in page 1.
struct SuperblockCopies {
    TN_CORE_SUPERBLOCK Newer, Older;
    std::uint64_t OlderOffset = 0;
};

// Decodes both copies from page 1. The newer copy is the one with the larger timestamp, and on a
// tie the first copy counts as newer. OlderOffset lets a test corrupt the older copy in place.
SuperblockCopies ReadCopies(const CoreTestDevice& device) {
    const std::vector<std::uint8_t> root = device.ReadPage(1);
    const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(root.data());
    const TN_CORE_SUPERBLOCK first = TN_CORE_SUPERBLOCK::Decode(root.data() + header.SuperblockOffset[0]);
    const TN_CORE_SUPERBLOCK second = TN_CORE_SUPERBLOCK::Decode(root.data() + header.SuperblockOffset[1]);
    const bool firstNewer = first.Timestamp >= second.Timestamp;
    return {firstNewer ? first : second, firstNewer ? second : first,
            header.SuperblockOffset[firstNewer ? 1 : 0]};
}

// The newer superblock names a damaged page: the service-state open starts
// from the page the older copy names and walks the log up to the damage;
// only when that copy cannot serve either is the device refused.
TEST_P(ServiceTest, AServiceOpenFallsBackToTheOtherSuperblockWhenItsPageIsDamaged) {
    enum class Older { Sound, NamesDamage, Invalid };
    struct Case {
        const char* name;
        Older older;
        DWORD status;
        const char* line;
    };
    const Case cases[] = {
        {"the older copy serves", Older::Sound, ERROR_SUCCESS, "starting from the other superblock's page"},
        {"both name damaged pages", Older::NamesDamage, ERROR_INVALID_DATA,
         "Both superblocks points to inconsistent data (PI "},
        {"the older copy is invalid", Older::Invalid, ERROR_INVALID_DATA,
         "One Superblock is inconsistent, and other points to inconsistent data (PI "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenDevice written;
        written.Write(GetParam());
        const SuperblockCopies copies = ReadCopies(written.device);
        const std::uint32_t newerPage = copies.Newer.LastPageWritten;
        const std::uint32_t olderPage = copies.Older.LastPageWritten;
        ASSERT_NE(0u, olderPage);
        // The older copy must name an earlier page, so a fallback has somewhere to start before
        // the damaged page.
        ASSERT_LT(olderPage, newerPage);
        // In every case the newer copy's page is damaged, so the open cannot be served from it.
        written.device.EditPage(newerPage, BreakHeaderCrc);
        if (c.older == Older::NamesDamage) {
            written.device.EditPage(olderPage, BreakHeaderCrc);
        } else if (c.older == Older::Invalid) {
            // Flipping byte 40 of a copy is the edit that the report test below traces as a broken
            // CRC.
            written.device.EditRootPage([&](std::uint8_t* root) { root[copies.OlderOffset + 40] ^= 0xFF; });
        }
        // The captured trace is limited to warnings and above, where these reasons are expected to
        // appear.
        TraceCapture capture(TN_TRACE_WARNING);
        ServiceTestEngine engine(written.device.FullExisting(), Mode::Service);
        ASSERT_EQ(c.status, engine.Status());
        EXPECT_TRUE(AnyLineHas(capture.Texts(), c.line)) << c.line;
        if (c.status != ERROR_SUCCESS) {
            continue;
        }
        const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
        // The fallback walked forward from the older copy's page and stopped before the damaged
        // page the newer copy names.
        EXPECT_GE(Field(position.LastPageIndex), olderPage);
        EXPECT_LT(Field(position.LastPageIndex), newerPage);
        TN_CORE_PAGE_INFO info{};
        ASSERT_EQ(ERROR_SUCCESS, engine->GetPageInfo(Field(position.LastPageIndex), &info));
        EXPECT_EQ(Field(info.Timestamp), Field(position.LastTimestamp));
        // The page it settled on can serve an open.
        EXPECT_EQ(ERROR_SUCCESS, engine->OpenROAtPageIndex(Field(position.LastPageIndex)));
    }
}

// A service-state open reports both superblock copies: each valid one
// whole, an invalid one by what failed in it.
TEST_P(ServiceTest, AServiceOpenReportsEachSuperblockCopy) {
    // All bits set marks a case with nothing to flip.
    constexpr std::uint32_t kNone = ~0u;
    struct Case {
        const char* name;
        std::uint32_t flipped;  // a byte of the second copy; kNone: none
        const char* line;
    };
    const Case cases[] = {
        {"both valid", kNone, "CreateServiceMode ("},
        {"a broken CRC", 40, " *  CTarnixCoreOld::CTarnixCore::CreateServiceMode Second superblock CRC is invalid"},
        {"a broken cookie", 0, " *  CTarnixCoreOld::CTarnixCore::CreateServiceMode Second superblock cookie is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenDevice written;
        written.Write(GetParam());
        if (c.flipped != kNone) {
            written.device.EditRootPage([&](std::uint8_t* root) {
                root[TN_CORE_DEVICE_HEADER::Decode(root).SuperblockOffset[1] + c.flipped] ^= 0xFF;
            });
        }
        TraceCapture capture(TN_TRACE_WARNING);
        ServiceTestEngine engine(written.device.FullExisting(), Mode::Service);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto lines = capture.Texts();
        EXPECT_TRUE(AnyLineHas(lines, c.line));
        // The first copy is always printed whole; the second is printed whole only when it is left
        // intact.
        EXPECT_TRUE(AnyLineHas(lines, ") First superblock:\r\n\r\n"));
        EXPECT_EQ(c.flipped == kNone, AnyLineHas(lines, ") Second superblock:\r\n\r\n"));
        // The device check also runs during the open.
        EXPECT_TRUE(AnyLineHas(lines, "Checking Vantle device:\n\tDirectory: "));
    }
}

// A page's trace prints the LU list its header names, and the first page of
// a virtual-map dump has the whole dump read and checked.
TEST_P(ServiceTest, APageTracePrintsItsLUListAndChecksAVirtualMapDump) {
    Write(GetParam());
    ServiceTestEngine engine(device.FullExisting(), Mode::Service);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const TN_CORE_SERVICE_PARAMETERS position = engine.Parameters();
    ASSERT_NE(0u, Field(position.LUListPage));
    ASSERT_NE(0u, Field(position.VMapPage));
    {
        TraceCapture capture;
        // The trace of the last page must name the LU list at the page that GetServiceParameters
        // reports, and print at least its first LU.
        ASSERT_EQ(ERROR_SUCCESS, engine->DumpPageInfo(Field(position.LastPageIndex), false));
        const auto lines = capture.Texts();
        EXPECT_TRUE(AnyLineHas(lines, "TraceLUList (")) << "no LU list";
        EXPECT_TRUE(AnyLineHas(lines, "LU list dump at Address [" + std::to_string(position.LUListPage) + ":"));
        EXPECT_TRUE(AnyLineHas(lines, "LU [0]. SizeInblocks: ["));
    }
    {
        TraceCapture capture;
        // Dumping the virtual-map page with the last argument true identifies it as a dump and
        // checks the whole dump.
        ASSERT_EQ(ERROR_SUCCESS, engine->DumpPageInfo(Field(position.VMapPage), true));
        const auto lines = capture.Texts();
        const std::string page = std::to_string(position.VMapPage);
        EXPECT_TRUE(AnyLineHas(lines, "Page [" + page + "] is Vmap dump type."));
        EXPECT_TRUE(AnyLineHas(lines, "Checking VMap dump at page [" + page + "]. Dump size ["));
    }
}

// Two instances, suffixed On and Off, one for each deduplication setting.
INSTANTIATE_TEST_SUITE_P(Dedup, ServiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
