// Reopening a device that holds data: after a clean close (maps from their
// dumps and state files) and from a crash image (a copy of the device's
// files taken while the engine runs: what a power loss leaves), with and
// without deduplication.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "compat/testing/thread_state.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/environment_test_support.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 2000;

std::vector<std::uint8_t> Pattern(std::uint64_t lba, std::uint32_t blocks, std::uint32_t generation) {
    std::vector<std::uint8_t> data(std::size_t{blocks} * kBlock);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t i = 0; i < kBlock; i += 8) {
            const std::uint64_t word = ((lba + b) << 24) ^ (std::uint64_t{generation} << 8) ^ i;
            std::memcpy(&data[std::size_t{b} * kBlock + i], &word, 8);
        }
    }
    return data;
}


// What each LBA must read: the generation written last, 0 for never.
class Oracle {
public:
    void Wrote(std::uint64_t lba, std::uint32_t blocks, std::uint32_t generation) {
        for (std::uint32_t b = 0; b < blocks; ++b) {
            m_Generation[lba + b] = generation;
        }
    }
    // `others` hold content the oracle does not describe: not checked.
    void Check(CoreTestEngine& engine, const char* when, std::initializer_list<std::uint64_t> others = {}) const {
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint64_t lba = 0; lba < kBlocks; ++lba) {
            if (std::find(others.begin(), others.end(), lba) != others.end()) {
                continue;
            }
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1)) << when << " LBA " << lba;
            const std::uint32_t generation = m_Generation[lba];
            const auto expected =
                generation == 0 ? std::vector<std::uint8_t>(kBlock, 0) : Pattern(lba, 1, generation);
            ASSERT_EQ(expected, block) << when << " LBA " << lba << " generation " << generation;
        }
    }

private:
    std::vector<std::uint32_t> m_Generation = std::vector<std::uint32_t>(kBlocks, 0);
};

// Writes `count` runs of up to 64 blocks at pseudo-random places.
void WriteRuns(CoreTestEngine& engine, Oracle* oracle, std::uint32_t generation, std::uint32_t count, std::uint64_t seed) {
    std::uint64_t state = seed;
    for (std::uint32_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint32_t blocks = 1 + static_cast<std::uint32_t>((state >> 33) % 64);
        const std::uint64_t lba = (state >> 13) % (kBlocks - blocks);
        const auto data = Pattern(lba, blocks, generation);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, data.data(), blocks));
        oracle->Wrote(lba, blocks, generation);
    }
    // A run of zeros: the LBAs read zeros again.
    const std::vector<std::uint8_t> zeros(std::size_t{8} * kBlock, 0);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 100 + generation, zeros.data(), 8));
    for (std::uint64_t lba = 100 + generation; lba < 108 + generation; ++lba) {
        oracle->Wrote(lba, 1, 0);
    }
}

// Makes everything written so far durable.
void FlushLU0(CoreTestEngine& engine) {
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
}

// Writes a generation, makes it durable and takes a crash image of `from`.
void WriteFlushAndImage(CoreTestEngine& engine, Oracle* oracle, std::uint32_t generation, std::uint32_t runs,
                        std::uint64_t seed, const CoreTestDevice& from, const CoreTestDevice& image) {
    WriteRuns(engine, oracle, generation, runs, seed);
    FlushLU0(engine);
    CopyCrashImage(from.Dir().Path(), image.Dir().Path());
}

// Formats the device and writes generation 1 in `runs` runs; closes cleanly.
void FormatAndWrite(const CoreTestDevice& dir, bool dedup, Oracle* oracle, std::uint32_t runs, std::uint64_t seed) {
    CoreTestEngine engine(dir.FullNew(dedup));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    WriteRuns(engine, oracle, 1, runs, seed);
}

class CoreReopenTest : public ::testing::TestWithParam<bool> {};

TEST_P(CoreReopenTest, ACleanCloseKeepsEveryBlock) {
    const CoreTestDevice dir;
    Oracle oracle;
    FormatAndWrite(dir, GetParam(), &oracle, 60, 7);
    for (std::uint32_t round = 2; round < 5; ++round) {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status()) << round;
        oracle.Check(engine, "after a clean close");
        WriteRuns(engine, &oracle, round, 40, round);
    }
    CoreTestEngine engine(dir.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    oracle.Check(engine, "after the last clean close");
}

// The log from the virtual-map dump on, as the files hold it: each page
// with its header, following Next while headers are intact and time stamps
// rise, up to the page the superblock names as the next one.
std::vector<std::pair<std::uint32_t, TN_CORE_PAGE_HEADER>> LogFromTheDump(const CoreTestDevice& device) {
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
    std::vector<std::pair<std::uint32_t, TN_CORE_PAGE_HEADER>> log;
    std::uint64_t newest = 0;
    for (std::uint32_t page = sb.State.LastVMapDumpPage; page > 1 && page != sb.NextPageIndex && log.size() < 512;) {
        const std::vector<std::uint8_t> bytes = device.ReadPage(page);
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(bytes.data());
        if (TnPageHeaderCrc(bytes.data()) != header.Crc || header.Timestamp <= newest) {
            break;
        }
        newest = header.Timestamp;
        log.emplace_back(page, header);
        page = header.Next;
    }
    return log;
}

// Every page a recovery may walk keeps a count until a newer superblock
// leads past it: freed, it could be reused (or its segment file dropped)
// and the walk would go astray. The page the superblock names is the
// walk's start and must still be a page of the log after every close.
TEST_P(CoreReopenTest, ThePagesARecoveryWalksStayInTheLog) {
    const CoreTestDevice dir;
    Oracle oracle;
    for (std::uint32_t round = 1; round <= 4; ++round) {
        {
            CoreTestEngine engine(round == 1 ? dir.FullNew(GetParam()) : dir.FullExisting());
            ASSERT_EQ(ERROR_SUCCESS, engine.Status()) << round;
            oracle.Check(engine, "after a clean close");
            WriteRuns(engine, &oracle, round, 40, 60 + round);
            FlushLU0(engine);
        }
        const TN_CORE_SUPERBLOCK sb = NewestSuperblock(dir);
        const std::vector<std::uint8_t> last = dir.ReadPage(sb.LastPageWritten);
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(last.data());
        EXPECT_EQ(TN_PAGE_COOKIE_PAGE_MAP, header.Cookie) << "round " << round;
        EXPECT_EQ(sb.Timestamp, header.Timestamp) << "round " << round;
        std::vector<std::uint32_t> walked;
        for (const auto& [page, header] : LogFromTheDump(dir)) {
            walked.push_back(page);
        }
        ASSERT_FALSE(walked.empty());
        EXPECT_NE(walked.end(), std::find(walked.begin(), walked.end(), sb.LastPageWritten));
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        for (const std::uint32_t page : walked) {
            std::uint16_t counter = 0;
            std::uint32_t after = 0;
            ASSERT_EQ(ERROR_SUCCESS, engine->GetNextPageMapBuffer(&counter, 1, page, &after));
            EXPECT_LT(0u, counter) << "round " << round << ", page " << page;
        }
    }
}

// A copy of the files while the engine runs holds every completed write:
// data made durable by FlushLUSync must be in it.
TEST_P(CoreReopenTest, ACrashImageKeepsWhatTheFlushMadeDurable) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    Oracle durable;
    {
        CoreTestEngine engine(dir.FullNew(GetParam()));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteFlushAndImage(engine, &durable, 1, 60, 11, dir, crash);
    }
    {
        CoreTestEngine engine(crash.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        durable.Check(engine, "after a crash");
        // The recovered device takes writes and survives a clean close.
        WriteRuns(engine, &durable, 2, 30, 12);
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    durable.Check(engine, "after a crash and a clean close");
}

// One page whose blocks fall in several virtual-map chunks (512-byte blocks:
// 42 entries a chunk), their VLBAs interleaved in the page's slot order (the
// LBAs are written shuffled and take their VLBAs in write order), every
// fifth LBA written again within the page. The map learns the page's places
// chunk by chunk: after the switch every LBA reads what was written to it
// last, and so does a crash image taken once the flush made it durable.
TEST_P(CoreReopenTest, APageOfInterleavedMapChunksReadsEachLBAsLastWrite) {
    constexpr std::uint32_t kSmallBlock = 512;
    constexpr std::uint64_t kWritten = 240;
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    std::vector<std::uint32_t> generation(kWritten, 0);
    auto image = [](std::uint64_t lba, std::uint32_t written) {
        std::vector<std::uint8_t> data(kSmallBlock);
        for (std::uint32_t i = 0; i < kSmallBlock; i += 8) {
            const std::uint64_t word = (lba << 24) ^ (std::uint64_t{written} << 8) ^ i;
            std::memcpy(&data[i], &word, 8);
        }
        return data;
    };
    auto check = [&](CoreTestEngine& engine, const char* when) {
        std::vector<std::uint8_t> block(kSmallBlock);
        for (std::uint64_t lba = 0; lba < kWritten; ++lba) {
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1)) << when << " LBA " << lba;
            ASSERT_EQ(image(lba, generation[lba]), block) << when << " LBA " << lba << " written " << generation[lba];
        }
    };
    {
        CoreTestEngine engine(dir.FullNew(GetParam(), kSmallBlock, 4096));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        std::vector<std::uint64_t> lbas(kWritten);
        std::iota(lbas.begin(), lbas.end(), 0);
        std::shuffle(lbas.begin(), lbas.end(), std::mt19937(17));
        auto write = [&](std::uint64_t lba, std::uint32_t written) {
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, image(lba, written).data(), 1)) << "LBA " << lba;
            generation[lba] = written;
        };
        for (const std::uint64_t lba : lbas) {
            write(lba, 1);
        }
        for (std::size_t i = 0; i < lbas.size(); i += 5) {
            write(lbas[i], 2);
        }
        FlushLU0(engine);
        check(engine, "after the switch");
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    check(engine, "after a crash");
}

// Pages at the end of a segment file that hold no byte.
std::uint64_t ZeroPagesAtEnd(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t pages = 0;
    for (std::size_t end = bytes.size(); end >= kCoreTestPage; end -= kCoreTestPage, ++pages) {
        if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(end - kCoreTestPage),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end), [](char b) { return b != 0; })) {
            break;
        }
    }
    return pages;
}

// Segments larger than the space: the log grows segment 0's file, which the
// space allocates a few pages ahead of it. A crash image taken with pages
// held ahead opens with them as free space: what was made durable reads
// right, the log goes on through them, and a clean close keeps it all.
TEST_P(CoreReopenTest, ACrashImageWithPagesHeldAheadOfTheLogOpensRight) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    const std::string segmentZero = dir.Dir().Path() + "/dev.tnsp";
    Oracle durable;
    {
        TN_CORE_CREATE_PARAMETERS p = dir.FullNew(GetParam());
        p.PagesPerSuperpage = TnDefaultCreateParameters().PagesPerSuperpage;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &durable, 1, 60, 21);
        FlushLU0(engine);
        // The open page, and past it more pages than the log holds reserved
        // (the open page and the next, at most, without pages held ahead).
        ASSERT_TRUE(WaitUntil([&] { return ZeroPagesAtEnd(segmentZero) >= 1 + TN_SPACE_HELD_AHEAD_REFILL; }))
            << ZeroPagesAtEnd(segmentZero) << " pages at the end of segment 0 hold nothing";
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    {
        CoreTestEngine engine(crash.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        durable.Check(engine, "after a crash");
        WriteRuns(engine, &durable, 2, 60, 22);
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_FALSE(engine->GetReadonlyState());
    durable.Check(engine, "after a crash and a clean close");
}

// Two LUs change the same map chunk after their last dumps: a crash reopen
// replays both LUs' copies, each into its own map.
TEST_P(CoreReopenTest, TheReplayKeepsEachLUsOwnCopyOfAChunk) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    constexpr std::uint64_t kLba = 40;
    constexpr std::uint32_t kRun = 16;
    {
        CoreTestEngine engine(dir.FullNew(GetParam()));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        std::uint32_t second = 0;
        std::uint32_t flushed = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kBlocks, 7, &second));
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kBlocks, 8, &flushed));
        for (std::uint32_t lun : {0u, second}) {
            const auto data = Pattern(kLba, kRun, 10 + lun);
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, kLba, data.data(), kRun));
        }
        // Another LU's flush makes the writes durable and dumps neither map.
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(flushed, &page, 0, 0, nullptr, &timestamp));
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    for (std::uint32_t lun : {0u, 1u}) {
        std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(lun, kLba, data.data(), kRun));
        EXPECT_EQ(Pattern(kLba, kRun, 10 + lun), data) << "LU " << lun;
    }
}

// LU 0 is made with the device and no dump of its own: a recovery replays
// it from the log's first page. Other LUs' flushes move every other start
// on, and the pages they leave behind come free (here a whole segment
// file, which the space deletes); the log's first pages must stay until
// LU 0 has a dump.
TEST_P(CoreReopenTest, ARecoveryFindsTheLogAnLUWithoutADumpReplaysFrom) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    constexpr std::uint64_t kLba = 8;
    constexpr std::uint32_t kRun = 48;
    std::uint32_t lun = 0;
    {
        CoreTestEngine engine(dir.FullNew(GetParam()));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kBlocks, 7, &lun));
        for (std::uint32_t generation = 1; generation <= 12; ++generation) {
            const auto data = Pattern(kLba, kRun, generation);
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, kLba, data.data(), kRun));
            std::uint32_t page = 0;
            std::uint64_t timestamp = 0;
            ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(lun, &page, 0, 0, nullptr, &timestamp));
        }
        ASSERT_TRUE(static_cast<CTarnixCore*>(engine.operator->())->WaitForQuietLog(10000));
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<std::uint8_t> data(std::size_t{kRun} * kBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(lun, kLba, data.data(), kRun));
    EXPECT_EQ(Pattern(kLba, kRun, 12), data);
}

// The reference counts the engine keeps while it runs (superseded blocks
// lowered only once the page superseding them is recorded, dumps released
// with the LU list that replaces them, pages a rebuild read held until its
// checkpoint) equal the recount an open makes from the maps of a crash image
// taken at that moment.
TEST_P(CoreReopenTest, LiveReferenceCountsEqualTheRecountAfterACrash) {
    const CoreTestDevice dir;
    const CoreTestDevice first;
    const CoreTestDevice second;
    constexpr std::uint32_t kPages = 200;
    {
        CoreTestEngine engine(dir.FullNew(GetParam()));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        Oracle oracle;
        // Two flushes: the second dumps release the first ones' pages.
        for (std::uint32_t generation = 1; generation <= 2; ++generation) {
            WriteRuns(engine, &oracle, generation, 50, 20 + generation);
            FlushLU0(engine);
        }
        CopyCrashImage(dir.Dir().Path(), first.Dir().Path());
    }
    // A rebuild from the log, its checkpoint, and writes after it.
    CoreTestEngine engine(first.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    Oracle oracle;
    WriteFlushAndImage(engine, &oracle, 3, 30, 23, first, second);
    CoreTestEngine reopened(second.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    const auto recount = QuietCounters(reopened, kPages);
    // The running engine lowers counts on its dereference thread, a little
    // after the flush returned: it must come to the recount.
    const std::vector<std::uint16_t> live = LiveCountersReaching(engine, recount);
    for (std::uint32_t p = 0; p < kPages; ++p) {
        EXPECT_EQ(live[p], recount[p]) << "page " << p;
    }
}

std::size_t RemoveStateFiles(const std::string& directory) {
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tnvmap") || name.ends_with(".tnssmap")) {
            std::filesystem::remove(entry.path());
            ++removed;
        }
    }
    return removed;
}

// Without state files the maps come from their dumps and the log alone.
TEST_P(CoreReopenTest, WithoutStateFilesTheMapsComeFromTheLog) {
    const CoreTestDevice dir;
    Oracle oracle;
    FormatAndWrite(dir, GetParam(), &oracle, 60, 31);
    ASSERT_LT(0u, RemoveStateFiles(dir.Dir().Path()));
    CoreTestEngine engine(dir.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    oracle.Check(engine, "without state files");
}

// Asked to rebuild its maps, an open finds every block's newest copy in the
// data pages and reads what it read before, with or without state files.
// The rebuilt map then reaches the log: a crash image taken after writes
// that followed reopens with them, and so does a clean close.
TEST_P(CoreReopenTest, RebuiltMapsReadTheSameAndSurviveACrash) {
    for (const bool stateFiles : {true, false}) {
        SCOPED_TRACE(stateFiles ? "with state files" : "without state files");
        const CoreTestDevice dir;
        const CoreTestDevice crash;
        Oracle oracle;
        FormatAndWrite(dir, GetParam(), &oracle, 60, 91);
        {
            CoreTestEngine engine(dir.FullExisting());
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            WriteRuns(engine, &oracle, 2, 40, 92);  // overwrites: older copies stay in the log
        }
        if (!stateFiles) {
            ASSERT_LT(0u, RemoveStateFiles(dir.Dir().Path()));
        }
        {
            TN_CORE_CREATE_PARAMETERS p = dir.FullExisting();
            p.RebuildMaps = 1;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            oracle.Check(engine, "after the rebuild");
            WriteFlushAndImage(engine, &oracle, 3, 30, 93, dir, crash);
        }
        {
            CoreTestEngine engine(crash.FullExisting());
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            oracle.Check(engine, "crash image after the rebuild");
        }
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        oracle.Check(engine, "after a clean close");
    }
}

// A rebuild finds every copy the data pages still hold, also the ones
// replaced before (overwritten blocks, map chunks that moved on to a new
// VLBA). No map names those: kept, nothing would ever free them and each
// held its page for good, so a full space got no room back from a removal
// or an unmap. The rebuilt device holds what a plain open of it holds.
TEST_P(CoreReopenTest, RebuiltMapsHoldNoReplacedCopies) {
    const CoreTestDevice dir;
    Oracle oracle;
    FormatAndWrite(dir, GetParam(), &oracle, 60, 91);
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &oracle, 2, 40, 92);  // overwrites: older copies stay in the log
    }
    const auto held = [](CoreTestEngine& engine, std::uint64_t* vlbas, std::uint64_t* pages) {
        std::uint64_t lbas = 0;
        std::uint64_t kilobytes = 0;
        std::uint64_t metadata = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->QueryStatistics(vlbas, &lbas, pages, &kilobytes, &metadata));
    };
    std::uint64_t vlbas = 0;
    std::uint64_t pages = 0;
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        held(engine, &vlbas, &pages);
    }
    TN_CORE_CREATE_PARAMETERS p = dir.FullExisting();
    p.RebuildMaps = 1;
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    oracle.Check(engine, "after the rebuild");
    std::uint64_t rebuiltVlbas = 0;
    std::uint64_t rebuiltPages = 0;
    held(engine, &rebuiltVlbas, &rebuiltPages);
    EXPECT_EQ(vlbas, rebuiltVlbas);
}

// A hard rebuild of the maps empties the VLBAs no map names: a block
// deleted (unmapped or overwritten) in an earlier session is found again in
// its page and dropped. The hash database the open keeps must not name such
// a VLBA: the same content written again would be deduplicated onto an
// emptied entry and read back as zeros or as other data. After a clean
// close the dump is kept (taken after the delete had taken the block's hash
// out); after a crash that followed a durable delete there is no dump and
// the database is built from the maps.
struct DeletedContentCase {
    const char* name;
    bool overwrite;  // else unmapped
    bool flush;      // FlushLUSync after the delete
    bool crash;      // crash image, else a clean close
};

class CoreRebuiltMapsDedupTest : public ::testing::TestWithParam<DeletedContentCase> {};

TEST_P(CoreRebuiltMapsDedupTest, ContentDeletedBeforeARebuildIsWrittenAgainRight) {
    const DeletedContentCase& c = GetParam();
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    constexpr std::uint64_t kA = 10;
    constexpr std::uint64_t kC = 30;
    const auto x = Pattern(5000, 1, 77);  // no LBA's own pattern
    Oracle oracle;
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &oracle, 1, 20, 5);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, kA, x.data(), 1));
    }  // clean close: the hash database is dumped naming X's VLBA
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        if (c.overwrite) {
            const auto y = Pattern(kA, 1, 9);
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, kA, y.data(), 1));
            oracle.Wrote(kA, 1, 9);
        } else {
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiUnmap(0, kA, 1));
            oracle.Wrote(kA, 1, 0);
        }
        if (c.flush) {
            FlushLU0(engine);
        }
        if (c.crash) {
            CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
        }
    }
    const CoreTestDevice& device = c.crash ? crash : dir;
    const auto checkAll = [&](CoreTestEngine& engine, const char* when) {
        std::vector<std::uint8_t> block(kBlock);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, kC, block.data(), 1)) << when;
        ASSERT_EQ(x, block) << when << ": LBA " << kC;
        // An unmap no flush made durable may be lost with the crash.
        const bool unsure = c.crash && !c.flush;
        oracle.Check(engine, when, unsure ? std::initializer_list<std::uint64_t>{kA, kC} : std::initializer_list<std::uint64_t>{kC});
    };
    {
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.RebuildMaps = 1;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, kC, x.data(), 1));
        checkAll(engine, "after the rebuild");
        FlushLU0(engine);
        checkAll(engine, "after a flush");
    }
    CoreTestEngine engine(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    checkAll(engine, "after a clean close");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CoreRebuiltMapsDedupTest,
    ::testing::Values(DeletedContentCase{"UnmapFlushCrash", false, true, true},
                      DeletedContentCase{"OverwriteFlushCrash", true, true, true},
                      DeletedContentCase{"UnmapCrash", false, false, true},
                      DeletedContentCase{"UnmapClose", false, false, false},
                      DeletedContentCase{"OverwriteClose", true, false, false},
                      DeletedContentCase{"UnmapFlushClose", false, true, false}),
    [](const ::testing::TestParamInfo<DeletedContentCase>& info) { return std::string(info.param.name); });

// State files saved at a clean close go stale once newer dumps are in the
// log. A crash image from then on must not load them: chunks it would take
// from them are old, and chunks it would skip read as empty after the next
// close.
TEST_P(CoreReopenTest, AStaleStateFileIsNotUsed) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    Oracle durable;
    {
        CoreTestEngine engine(dir.FullNew(GetParam()));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &durable, 1, 60, 41);
    }
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &durable, 2, 40, 42);
        FlushLU0(engine);
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    {
        // Only a few chunks are touched in this session: the others must
        // still be there after the close saves the maps.
        CoreTestEngine engine(crash.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteRuns(engine, &durable, 3, 3, 43);
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    durable.Check(engine, "after the crash and a clean close");
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreReopenTest, ::testing::Values(false, true));

// A hash database that cannot be created leaves the device read-only, and
// the host's record says so.
// After a crash the hash database is rebuilt from the maps before the engine
// makes its flush contexts; a block two LBAs share is checked against its
// stored hash then, and no flushing page may be looked at yet.
TEST(CoreReopen, ACrashImageWithSharedBlocksOpens) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    const auto data = Pattern(3, 1, 1);
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 3, data.data(), 1));
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 9, data.data(), 1));
        FlushLU0(engine);
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<std::uint8_t> block(kBlock);
    for (const std::uint64_t lba : {3u, 9u}) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1));
        EXPECT_EQ(data, block) << lba;
    }
}

// Counts the hash database rebuilds an open reports.
std::int32_t CountRebuilds(void* context, std::uint8_t code, std::uint64_t, std::uint64_t) {
    if (code == TN_CORE_PROGRESS_HASH_DB_REBUILD) {
        ++*static_cast<int*>(context);
    }
    return 0;
}

// An open that writes nothing leaves the hash database's dump in place: the
// superblock on disk still names it, so the next open reads it back instead
// of rebuilding the database from every map.
TEST(CoreReopen, AnOpenWithoutWritesKeepsTheHashDatabaseDump) {
    const CoreTestDevice dir;
    Oracle oracle;
    FormatAndWrite(dir, true, &oracle, 20, 3);
    for (int open = 0; open < 3; ++open) {
        int rebuilds = 0;
        TN_CORE_CREATE_PARAMETERS p = dir.FullExisting();
        p.ProgressCallback = &CountRebuilds;
        p.ProgressContext = &rebuilds;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(0, rebuilds) << "open " << open;
        oracle.Check(engine, "after a clean close");
    }
}

// A hash database dump that does not read back is dropped and the database
// built from the maps. A session that then records pages but no new dump
// (here: a crash after an LU creation) leaves no dump behind, and the next
// open must build the database again: an empty one would free the block two
// LBAs share at the first overwrite of either.
TEST(CoreReopen, WithoutAReadableDumpEveryOpenRebuildsTheHashDatabase) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    const auto shared = Pattern(3, 1, 1);
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 3, shared.data(), 1));
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 9, shared.data(), 1));
    }
    const TN_CORE_SUPERBLOCK closed = NewestSuperblock(dir);
    ASSERT_NE(0u, closed.State.HashDBPages);
    dir.EditPage(closed.State.LastHashDBPage, [](std::uint8_t* page) { page[0] ^= 0xFF; });
    const auto open = [](const CoreTestDevice& device, int* rebuilds) {
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.ProgressCallback = &CountRebuilds;
        p.ProgressContext = rebuilds;
        return p;
    };
    {
        int rebuilds = 0;
        CoreTestEngine engine(open(dir, &rebuilds));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_LT(0, rebuilds) << "the damaged dump";
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(64, 5, &lun));
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    int rebuilds = 0;
    CoreTestEngine engine(open(crash, &rebuilds));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_LT(0, rebuilds) << "no dump after the crash";
    const auto other = Pattern(9, 1, 2);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 9, other.data(), 1));
    std::vector<std::uint8_t> block(kBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, 3, block.data(), 1));
    EXPECT_EQ(shared, block) << "the other sharer's block";
}

TEST(CoreReopen, AHashDatabaseFailureOpensTheDeviceReadOnly) {
    const CoreTestDevice device;
    const tn_test::ScratchDir config;
    // The configured directory is a file: no database can be made under it.
    const std::string notADirectory = config.WriteFile("plain", "x");
    const std::string file = config.WriteFile("hashdb.cfg", notADirectory + "/sub\n");
    const tn_test::ScopedEnvironment environment("TARNIX_HASHDB_CFG", file);
    CoreTestEngine core(device.FullNew(true));
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    EXPECT_EQ(1u, core.ReadOnly());
    std::vector<std::uint8_t> block(kBlock, 3);
    EXPECT_EQ(22u, core->MultiWrite(0, 0, block.data(), 1));
    EXPECT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, block.data(), 1));
}

// The file hash database ("<prefix>.hashdb" in the configured directory,
// trailing blanks trimmed) follows the device through a clean close and a reopen;
// a file left by another state of the device (here: a crash image of it,
// opened after the original was closed) is not trusted but rebuilt.
TEST(CoreReopen, AFileHashDatabaseFollowsTheDeviceThroughReopens) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    const tn_test::ScratchDir config;
    const std::string base = config.File("db");
    ASSERT_TRUE(std::filesystem::create_directory(base));
    const std::string file = config.WriteFile("hashdb.cfg", base + "  \n");
    const tn_test::ScopedEnvironment environment("TARNIX_HASHDB_CFG", file);
    Oracle oracle;
    Oracle durable;
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(0u, engine.ReadOnly());
        WriteFlushAndImage(engine, &oracle, 1, 40, 101, dir, crash);
        durable = oracle;
        WriteRuns(engine, &oracle, 2, 20, 102);
    }
    EXPECT_TRUE(std::filesystem::exists(base + "/dev.hashdb"));
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(0u, engine.ReadOnly());
        oracle.Check(engine, "after a clean close");
        WriteRuns(engine, &oracle, 3, 20, 103);
    }
    for (const CoreTestDevice* device : {&crash, &dir}) {
        const Oracle& expected = device == &crash ? durable : oracle;
        CoreTestEngine engine(device->FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(0u, engine.ReadOnly());
        expected.Check(engine, device == &crash ? "the crash image" : "the original after the image");
    }
}

// What lies at the page the log names next is not taken into the log unless
// it continues it: garbage, an older page (smaller time stamp) that even
// names the last page as its Prev, or a newer page whose Prev names another
// page (the chain breaks there), each with an intact header block. The
// device opens with every block and writes that page next.
TEST(CoreReopen, ThePageAfterTheLogIsTakenOnlyWhenItContinuesIt) {
    enum class Fill { Garbage, OlderPage, NewerPageOfAnotherChain };
    for (const Fill fill : {Fill::Garbage, Fill::OlderPage, Fill::NewerPageOfAnotherChain}) {
        SCOPED_TRACE(fill == Fill::Garbage ? "garbage" : fill == Fill::OlderPage ? "an older page" : "another chain");
        CoreTestDevice device;
        Oracle oracle;
        {
            CoreTestEngine engine(device.FullNew(false));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            WriteRuns(engine, &oracle, 1, 40, 51);
        }
        const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
        const std::uint32_t next = sb.NextPageIndex;
        ASSERT_NE(0u, next);
        std::vector<std::uint8_t> older;
        device.EditPage(sb.State.FirstPageIndex, [&](std::uint8_t* page) { older.assign(page, page + kCoreTestPage); });
        device.EditPage(next, [&](std::uint8_t* page) {
            if (fill == Fill::Garbage) {
                for (std::uint32_t i = 0; i < kCoreTestPage; ++i) {
                    page[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
                }
            } else {
                std::memcpy(page, older.data(), older.size());
                const bool newer = fill == Fill::NewerPageOfAnotherChain;
                TnStoreLe32(page + TnPageHeader::kPrev, newer ? sb.LastPageWritten + 7 : sb.LastPageWritten);
                if (newer) {
                    TnStoreLe64(page + TnPageHeader::kTimestamp, sb.Timestamp + 100);
                }
                TnSealHeaderBlock(page, kBlock);
            }
        });
        CoreTestEngine engine(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        oracle.Check(engine, "after the open");
        // The page reserved for the next data page is the one the log names.
        std::uint16_t counter = 0;
        std::uint32_t after = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->GetNextPageMapBuffer(&counter, 1, next, &after));
        EXPECT_EQ(1u, counter);
    }
}

// A close stopped after the superblock that names the hash-database dump,
// before the last page (the page map's) landed: the other superblock copy
// leads to a log that ends there. The device opens with every block, takes
// writes, and the page written next continues that log.
TEST_P(CoreReopenTest, ACloseStoppedBeforeItsLastPageOpensFromTheOtherSuperblock) {
    const CoreTestDevice dir;
    Oracle oracle;
    FormatAndWrite(dir, GetParam(), &oracle, 40, 81);
    const TN_CORE_SUPERBLOCK last = NewestSuperblock(dir);
    dir.EditPage(last.LastPageWritten, [](std::uint8_t* page) { std::memset(page, 0, kCoreTestPage); });
    {
        TN_CORE_CREATE_PARAMETERS p = dir.FullExisting();
        p.UseOtherSuperblock = 1;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        oracle.Check(engine, "after the stopped close");
        WriteRuns(engine, &oracle, 2, 40, 82);
        FlushLU0(engine);
    }
    CoreTestEngine engine(dir.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    oracle.Check(engine, "after the next close");
}

// The data pages a replay from the virtual-map dump reads, in log order.
std::vector<std::uint32_t> DataPagesAfterTheDump(const CoreTestDevice& device) {
    std::vector<std::uint32_t> pages;
    for (const auto& [page, header] : LogFromTheDump(device)) {
        if (header.Type == TN_PAGE_TYPE_DATA) {
            pages.push_back(page);
        }
    }
    return pages;
}

// A replayed data page whose sealed header claims more block descriptors
// than the page holds is damage, not a count to trust: the open refuses it.
TEST(CoreReopen, AReplayedPageClaimingMoreDescriptorsThanFitIsRefused) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    {
        CoreTestEngine engine(dir.FullNew(false));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        Oracle oracle;
        WriteRuns(engine, &oracle, 1, 30, 71);
        FlushLU0(engine);
        WriteRuns(engine, &oracle, 2, 60, 72);
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    const std::vector<std::uint32_t> replayed = DataPagesAfterTheDump(crash);
    ASSERT_FALSE(replayed.empty());
    TN_DATA_PAGE_TABLE table{};
    ASSERT_TRUE(TnDataPageTable(TN_PAGE_HEADER_VERSION, &table));
    const std::uint32_t fitting = (kCoreTestPage - table.Descriptors) / (kBlock + TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
    crash.EditPage(replayed.back(), [&](std::uint8_t* page) {
        TnStoreLe32(page + table.Count, fitting + 1);
        TnSealHeaderBlock(page, kBlock);
    });
    CoreTestEngine engine(crash.FullExisting());
    EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
}

// A damaged page inside the stretch a replay reads (after the last dump,
// before the page the superblock names) is skipped and the replay goes on
// with the pages after it: the device opens, what the flush made durable
// reads back, and a run written after the superblock's page reads its new
// content (its map chunks lie only in pages after the damaged one).
// Zeros the first block of `page` in its segment file, as a lost write or a
// reused page leaves it (a segment file holds a header page, then its pages).
void WipeFirstBlockInItsFile(const CoreTestDevice& device, std::uint32_t page) {
    constexpr std::uint32_t kPagesPerSegment = 4;  // CoreTestDevice's
    ASSERT_LE(kPagesPerSegment, page);
    const std::string file = device.Dir().Path() + "/dev_" + std::to_string(page / kPagesPerSegment) + ".tnspx";
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(stream.is_open()) << file;
    stream.seekp(std::streamoff{page % kPagesPerSegment + 1} * kCoreTestPage);
    const std::vector<char> zeros(kBlock, 0);
    stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(stream.good()) << file;
}

// The hash-database dump a close writes is reached through a stub page (the
// open data page, rewritten to lead to the dump). An open after a crash
// walks from the oldest LU-map dump through it, so the close must leave it
// counted: a page without a count is free, and its segment file may go.
TEST(CoreReopen, AClosedLogKeepsTheStubPageBeforeTheHashDatabaseDump) {
    const CoreTestDevice dir;
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, Pattern(0, 64, 1).data(), 64));
    }
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(dir);
    ASSERT_NE(0u, sb.State.LastHashDBPage);
    const std::uint32_t stub = TN_CORE_PAGE_HEADER::Decode(dir.ReadPage(sb.State.LastHashDBPage).data()).Prev;
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(dir.ReadPage(stub).data());
    ASSERT_EQ(TN_PAGE_TYPE_NONE, header.Type);
    ASSERT_EQ(sb.State.LastHashDBPage, header.Next);
    EXPECT_LT(0u, StoredCounters(dir, sb.NextPageIndex + 1)[stub]) << "stub page " << stub;
}

// A device written before stub pages were held may have lost one: the
// walk from LU 1's older dump then finds the page written right after the
// lost one by its Prev and goes on, instead of losing what LU 1 recorded
// past the gap.
TEST(CoreReopen, TheReplayBridgesALostStubPage) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    std::uint32_t lun = 0;
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(64, 7, &lun));
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, 0, Pattern(0, 16, 1).data(), 16));
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, Pattern(0, 64, 1).data(), 64));
    }
    const std::uint32_t hashDB = NewestSuperblock(dir).State.LastHashDBPage;
    const std::uint32_t hashDBPages = NewestSuperblock(dir).State.HashDBPages;
    ASSERT_NE(0u, hashDB);
    const std::uint32_t stub = TN_CORE_PAGE_HEADER::Decode(dir.ReadPage(hashDB).data()).Prev;
    {
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, 4, Pattern(4, 4, 2).data(), 4));
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(lun, &page, 0, 0, nullptr, &timestamp));
        CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
    }
    ASSERT_EQ(TN_PAGE_TYPE_NONE, TN_CORE_PAGE_HEADER::Decode(crash.ReadPage(stub).data()).Type);
    const auto wipe = [](std::uint8_t* page) { std::memset(page, 0, kBlock); };
    crash.EditPage(stub, wipe);
    {
        // With the pages after the stub gone too (every page of the dump
        // names the stub as its Prev), nothing leads on: the device is
        // refused rather than served without what LU 1 recorded.
        const CoreTestDevice broken;
        CopyCrashImage(crash.Dir().Path(), broken.Dir().Path());
        std::vector<std::uint32_t> dump;
        broken.WithSpace([&](CTarnixSpace* space) {
            std::vector<std::uint8_t> block(kBlock);
            for (std::uint32_t page = hashDB; page < hashDB + hashDBPages; ++page) {
                if (space->ReadPage(page, block.data(), kBlock, 0, kBlock, 0) == ERROR_SUCCESS &&
                    TN_CORE_PAGE_HEADER::Decode(block.data()).Prev == stub) {
                    dump.push_back(page);
                }
            }
        });
        ASSERT_FALSE(dump.empty());
        for (const std::uint32_t page : dump) {
            WipeFirstBlockInItsFile(broken, page);
        }
        CoreTestEngine refused(broken.FullExisting());
        EXPECT_EQ(ERROR_INVALID_DATA, refused.Status());
    }
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<std::uint8_t> blocks(std::size_t{16} * kBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(lun, 0, blocks.data(), 16));
    for (std::uint32_t lba = 0; lba < 16; ++lba) {
        const std::vector<std::uint8_t> block(blocks.begin() + std::size_t{lba} * kBlock,
                                              blocks.begin() + std::size_t{lba + 1} * kBlock);
        EXPECT_EQ(Pattern(lba, 1, lba >= 4 && lba < 8 ? 2 : 1), block) << "LU " << lun << " LBA " << lba;
    }
}

constexpr std::uint64_t kDurable = 1000;  // LBAs below: written before the flush only
constexpr std::uint64_t kLastRun = 1500;
constexpr std::uint32_t kLastRunBlocks = 16;

// Generation 1 below kDurable, flushed; then more pages than the
// superblock's period (a periodic superblock names a page well after the
// flush) of generation 2 up to kLastRun, the last run (generation 3) and
// enough after it (generation 4) that its page is written; then a crash
// image of `dir` in `crash`.
void WriteALastRunAfterTheFlushAndImage(const CoreTestDevice& dir, const CoreTestDevice& crash) {
    CoreTestEngine engine(dir.FullNew(false));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    for (std::uint64_t lba = 0; lba < kDurable; lba += 50) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Pattern(lba, 50, 1).data(), 50));
    }
    FlushLU0(engine);
    for (std::uint32_t i = 0; i < 90; ++i) {
        const std::uint64_t lba = kDurable + (i * 50) % (kLastRun - kDurable);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Pattern(lba, 50, 2).data(), 50));
    }
    ASSERT_EQ(ERROR_SUCCESS,
              engine->MultiWrite(0, kLastRun, Pattern(kLastRun, kLastRunBlocks, 3).data(), kLastRunBlocks));
    for (std::uint64_t lba = kLastRun + kLastRunBlocks; lba + 50 <= kBlocks; lba += 50) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, Pattern(lba, 50, 4).data(), 50));
    }
    CopyCrashImage(dir.Dir().Path(), crash.Dir().Path());
}

// What the crash image of WriteALastRunAfterTheFlushAndImage must read:
// generation 1 below kDurable and the last run.
void ExpectTheFlushedAndTheLastRun(CoreTestEngine& engine) {
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t lba = 0; lba < kDurable; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1));
        ASSERT_EQ(Pattern(lba, 1, 1), block) << "LBA " << lba;
    }
    for (std::uint64_t lba = kLastRun; lba < kLastRun + kLastRunBlocks; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, block.data(), 1));
        ASSERT_EQ(Pattern(lba, 1, 3), block) << "LBA " << lba;
    }
}

// A page whose preparation failed is written as a stub: a header of no type
// that keeps the page's place in the log. Recovery walks on past it, both
// the walk from the newest superblock to the log's end and the replay from
// the maps' dumps; what the pages after it hold is recovered. The stub takes
// the place of a data page written before or after the page the newest
// superblock names.
TEST(CoreReopen, RecoveryWalksPastAStubPage) {
    for (const bool afterSuperblock : {false, true}) {
        SCOPED_TRACE(afterSuperblock ? "after the superblock's page" : "before the superblock's page");
        const CoreTestDevice dir;
        const CoreTestDevice crash;
        WriteALastRunAfterTheFlushAndImage(dir, crash);
        // Data pages from the dump up to the superblock's page, or the ones
        // written after it (the log goes on past the page it names).
        std::vector<std::uint32_t> candidates;
        const TN_CORE_SUPERBLOCK sb = NewestSuperblock(crash);
        if (!afterSuperblock) {
            candidates = DataPagesAfterTheDump(crash);
        } else {
            std::uint64_t newest = sb.Timestamp;
            for (std::uint32_t page = TN_CORE_PAGE_HEADER::Decode(crash.ReadPage(sb.LastPageWritten).data()).Next;
                 page > 1 && candidates.size() < 64;) {
                const std::vector<std::uint8_t> bytes = crash.ReadPage(page);
                const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(bytes.data());
                if (TnPageHeaderCrc(bytes.data()) != header.Crc || header.Timestamp <= newest ||
                    header.Type != TN_PAGE_TYPE_DATA) {
                    break;
                }
                newest = header.Timestamp;
                candidates.push_back(page);
                page = header.Next;
            }
        }
        // Not the first data page (it carries the LU list the open needs),
        // and at least two pages after the stub.
        ASSERT_LE(afterSuperblock ? 3u : 2u, candidates.size());
        const std::uint32_t stub = afterSuperblock ? candidates[0] : candidates[1];
        crash.EditPage(stub, [](std::uint8_t* page) {
            const TN_CORE_PAGE_HEADER original = TN_CORE_PAGE_HEADER::Decode(page);
            CTarnixCoreLogState log;
            log.ParsePageHeader(1, page);
            std::memset(page, 0, kCoreTestPage);
            TnWritePageHeader(page, TN_PAGE_COOKIE_HASH_DB, TN_PAGE_HEADER_LENGTH_SHORT, original.DeviceId,
                              TN_PAGE_TYPE_NONE, original.Timestamp);
            TnStoreLe32(page + TnPageHeader::kNext, original.Next);
            TnStoreLe32(page + TnPageHeader::kPrev, original.Prev);
            log.FillPageHeader(page);
        });
        CoreTestEngine engine(crash.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ExpectTheFlushedAndTheLastRun(engine);
    }
}

// A damaged data page in the stretch a replay walks: the walk goes on at
// the page written after it, but what the damaged page recorded is gone, so
// the device is served read-only.
TEST(CoreReopen, TheReplayGoesOnPastADamagedPageAndTheDeviceIsReadOnly) {
    const CoreTestDevice dir;
    const CoreTestDevice crash;
    WriteALastRunAfterTheFlushAndImage(dir, crash);
    const std::vector<std::uint32_t> replayed = DataPagesAfterTheDump(crash);
    ASSERT_LE(3u, replayed.size());
    // Not the first: that one carries the LU list the open needs.
    const std::uint32_t damaged = replayed[1];
    ASSERT_LT(TN_CORE_PAGE_HEADER::Decode(crash.ReadPage(damaged).data()).Timestamp, NewestSuperblock(crash).Timestamp);
    crash.EditPage(damaged, [](std::uint8_t* page) { page[TnPageHeader::kCrc] ^= 0xFF; });
    CoreTestEngine engine(crash.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_EQ(1, engine.ReadOnly());
    EXPECT_NE(ERROR_SUCCESS, engine->MultiWrite(0, 0, Pattern(0, 1, 5).data(), 1));
    ExpectTheFlushedAndTheLastRun(engine);
}

}  // namespace
