// The diagnostic printers against devices the engine wrote: list blocks,
// map chunks in data pages, the page reference counters and the segment
// map, and what they refuse when the parameters or the stored bytes do not
// fit the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/service/core_diagnostics.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/list_blocks.h"
#include "engine/core/format/page_header.h"
#include "engine/include/tarnix_core.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace_test_support.h"

using namespace CTarnixCoreOld;

namespace {

// Block size for most devices here; the map-chunk entry counts below are derived from it: 4096 / 6
// = 682 LU-map entries and 4096 / 12 = 341 virtual-map entries per one-block chunk.
constexpr std::uint32_t kBlock = 4096;
// Block slots in one test page; a slot equal to this value lies past the page, which the refusal
// cases use.
constexpr std::uint32_t kBlocksPerPage = kCoreTestPage / kBlock;
// LU 0's size, which the LU list printout must show as "SizeInblocks: [2000]".
constexpr std::uint64_t kLU0Blocks = 2000;
// LU 1's size, checked in the second entry of the LU list printout.
constexpr std::uint64_t kLU1Blocks = 300;
// LBAs 0..9 are written, so in LU map chunk 0 exactly entries 0..9 map to a nonzero VLBA and every
// later entry shows 0.
constexpr std::uint32_t kWrittenLbas = 10;

// Builds a block of 8-byte words that mixes the LBA with the word's offset, so the blocks of
// different LBAs differ. For example, lba 2 and offset 16 give (2 << 24) ^ 16 ^
// 0x3C3C000000000000.
std::vector<std::uint8_t> Content(std::uint64_t lba, std::uint32_t blockSize) {
    std::vector<std::uint8_t> data(blockSize);
    for (std::uint32_t i = 0; i < blockSize; i += 8) {
        // For LBAs below 2^24 the shifted LBA stays under bit 48, so the constant keeps the top
        // bytes nonzero and no word is zero.
        const std::uint64_t word = (lba << 24) ^ i ^ 0x3C3C000000000000ull;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// What the printers wrote: the capture without the start and end notices
// of engine threads, which come whenever a thread gets to run.
std::vector<std::string> PrinterTexts(TraceCapture& capture) {
    // Only the text lines are kept, in capture order.
    std::vector<std::string> texts;
    for (std::string& line : capture.Texts()) {
        // Thread start and end notices arrive whenever a thread gets to run. Keeping them would
        // make the line counts the tests assert vary from run to run.
        if (line.find("xxx TniThread") == std::string::npos) {
            texts.push_back(std::move(line));
        }
    }
    return texts;
}

// The printers' lines that contain `text`.
std::vector<std::string> LinesWith(TraceCapture& capture, const std::string& text) {
    // Built on PrinterTexts, so a thread notice never matches even when it contains `text`.
    std::vector<std::string> found;
    for (const std::string& line : PrinterTexts(capture)) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A line as the printers write it: "*** <name> (<line>) <text>".
bool IsPrinterLine(const std::string& line, const std::string& name, const std::string& text) {
    // The asterisks and parentheses are escaped so they match literally, and the line number may
    // be any run of digits. `name` is inserted unescaped, and the names passed here are plain
    // identifiers.
    const std::regex form("\\*\\*\\* CTarnixCoreOld::CTarnixCore::" + name + " \\([0-9]+\\) ");
    std::smatch match;
    // The prefix may sit anywhere in the line. `text` must then match byte for byte starting right
    // after it, over text.size() bytes only. Passing "LU [" therefore checks just the start of the
    // rest, while a full text ending in "\r\n" checks the whole remainder.
    return std::regex_search(line, match, form) && line.compare(match.position() + match.length(), text.size(),
                                                                text) == 0;
}

// Reads the page's header fields the tests look at.
struct PageView {
    // The whole raw page as read from the device, not through the engine.
    std::vector<std::uint8_t> Bytes;
    // The page type byte, at the offset TnPageHeader::kType.
    std::uint8_t Type() const { return Bytes[TnPageHeader::kType]; }
    // The header's time stamp, read little-endian.
    std::uint64_t Timestamp() const { return TnLoadLe64(Bytes.data() + TnPageHeader::kTimestamp); }
    // True when the 64-bit cookie at byte 0 is the data cookie or the map cookie.
    bool IsLogPage() const {
        const std::uint64_t cookie = TnLoadLe64(Bytes.data());
        return cookie == TN_PAGE_COOKIE_DATA || cookie == TN_PAGE_COOKIE_MAP;
    }
};

// A map chunk found in a data page: the page, its slot and descriptor.
struct FoundChunk {
    // The data page holding the chunk.
    std::uint32_t Page = 0;
    // The block slot the chunk occupies, counted from the page's first described slot.
    std::uint32_t Slot = 0;
    PAGE_BLOCK_DESCRIPTOR Descriptor{};
    // The time stamp of the page's header. NewestChunk compares it to pick the newest copy.
    std::uint64_t Timestamp = 0;
};

// The newest copy, in the device's data pages, of the chunk `accept` picks.
std::optional<FoundChunk> NewestChunk(const CoreTestDevice& device, std::uint32_t pages,
                                      const std::function<bool(const PAGE_BLOCK_DESCRIPTOR&)>& accept) {
    // Stays empty when no data page holds a chunk that `accept` picks.
    std::optional<FoundChunk> newest;
    device.WithSpace([&](CTarnixSpace* space) {
        std::vector<std::uint8_t> page(space->PageSize());
        // The scan starts at page 2 and ends before `pages`, so the caller bounds it by the pages
        // known to be written.
        for (std::uint32_t index = 2; index < pages; ++index) {
            // Pages that cannot be read, or that lack the data cookie or the data type, are
            // skipped without ending the scan.
            if (space->ReadPage(index, page.data(), space->PageSize(), 0, space->PageSize(), 0) != ERROR_SUCCESS ||
                TnLoadLe64(page.data()) != TN_PAGE_COOKIE_DATA || page[TnPageHeader::kType] != TN_PAGE_TYPE_DATA) {
                continue;
            }
            // The slot described by descriptor 0; descriptor i describes slot first + i.
            const std::uint32_t first = TnLoadLe16(page.data() + TnPageHeader::kDataFirstSlot);
            // The number of descriptors in use, which bounds the descriptor loop.
            const std::uint32_t used = TnLoadLe32(page.data() + TN_DATA_PAGE_SLOT_COUNT_OFFSET);
            const std::uint64_t timestamp = TnLoadLe64(page.data() + TnPageHeader::kTimestamp);
            for (std::uint32_t i = 0; i < used; ++i) {
                const auto d = PAGE_BLOCK_DESCRIPTOR::Decode(page.data() + TN_DATA_PAGE_DESCRIPTORS_OFFSET +
                                                             i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE);
                // The comparison is strict, so when two copies carry the same time stamp the one
                // on the lower page is kept.
                if (d.Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk && accept(d) &&
                    (!newest || timestamp > newest->Timestamp)) {
                    // For example, first = 3 and descriptor i = 2 record slot 5.
                    newest = FoundChunk{index, first + i, d, timestamp};
                }
            }
        }
    });
    return newest;
}

// A device the engine wrote: LBAs [0, 10) of LU 0 and, with `lists`, an LU
// 1 and a snapshot of LU 0 (user id bytes 1..20), all flushed and closed.
struct WrittenDevice {
    // Owns the device the constructor writes; the tests later read it raw or through a Reader()
    // open.
    CoreTestDevice Device;
    // Kept because Reader() must open the device with the same block size.
    std::uint32_t BlockSize;
    std::uint32_t Pages = 0;  // the pages past this one were never written
    // User id byte i is kUserIdFirst + i, so bytes 1..20 are printed in hex as 01..14.
    static constexpr std::uint8_t kUserIdFirst = 1;
    // The first LBA of the `extra` blocks, well past the LBAs 0..9 written first.
    static constexpr std::uint64_t kExtraLba = 100;

    // `extra` blocks go to LBAs 100, 101... of LU 0.
    explicit WrittenDevice(bool lists, std::uint32_t blockSize = kBlock, std::uint32_t mapChunkSize = kBlock,
                           const std::vector<std::vector<std::uint8_t>>& extra = {})
        : BlockSize(blockSize) {
        // A fresh device whose LU 0 holds kLU0Blocks blocks.
        TN_CORE_CREATE_PARAMETERS p = Device.FullNew(false, blockSize, kLU0Blocks);
        // With a chunk size of two blocks, each map chunk takes two slots of a data page.
        p.SparseMapChunkSize = mapChunkSize;
        CoreTestEngine engine(p);
        EXPECT_EQ(ERROR_SUCCESS, engine.Status());
        // Each of LBAs 0..9 is written once, with its own Content.
        for (std::uint64_t lba = 0; lba < kWrittenLbas; ++lba) {
            const auto data = Content(lba, blockSize);
            EXPECT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, data.data(), 1));
        }
        // The `extra` blocks are stored as ordinary host data. This lets a test plant list-format
        // bytes in a data page.
        for (std::size_t i = 0; i < extra.size(); ++i) {
            EXPECT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, kExtraLba + i, extra[i].data(), 1));
        }
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        // The synchronous flush puts LU 0's map chunks on the device before the counters are read.
        EXPECT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        if (lists) {
            std::uint32_t lun = 0;
            // The second LU created must get LUN 1, and the LU list printout expects exactly LUs 0
            // and 1.
            EXPECT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kLU1Blocks, 77, &lun));
            EXPECT_EQ(1u, lun);
            std::uint8_t userId[20];
            for (std::uint8_t i = 0; i < sizeof(userId); ++i) {
                userId[i] = static_cast<std::uint8_t>(kUserIdFirst + i);
            }
            std::uint32_t uid = 0;
            // A snapshot of LU 0 with the 20-byte user id. The SS list then holds one entry.
            EXPECT_EQ(ERROR_SUCCESS, engine->CreateSnapshot(0, userId, sizeof(userId), nullptr, 0, &uid));
        }
        std::uint32_t next = 0;
        std::vector<std::uint16_t> counters(4096);
        // Reads up to 4096 page reference counters, starting at page 0.
        EXPECT_EQ(ERROR_SUCCESS, engine->GetNextPageMapBuffer(counters.data(), 4096, 0, &next));
        Pages = 0;
        // Pages ends one past the last nonzero counter. For example, nonzero counters at pages
        // 0..40 and 45 give Pages = 46.
        for (std::uint32_t i = 0; i < counters.size(); ++i) {
            Pages = counters[i] != 0 ? i + 1 : Pages;
        }
        // The close writes further pages, which the counters read above cannot show.
        engine.Close();
        // Scans up to Pages then also reach the pages the close wrote. Pages that do not carry the
        // expected cookie are skipped by the scans.
        Pages += 8;  // and the few the close wrote (dumps, lists, the page map)
    }

    // A create-only open: the device is read, nothing runs.
    TN_CORE_CREATE_PARAMETERS Reader() const {
        // The device is opened as it stands. The engine reads it but runs nothing, so its pages
        // stay as written.
        TN_CORE_CREATE_PARAMETERS p = Device.Existing();
        p.BlockSize = BlockSize;
        return p;
    }
    // Reads the page straight from the device. It works after the engine is closed.
    PageView Page(std::uint32_t index) const { return PageView{Device.ReadPage(index)}; }

    // The block slot of a data page whose block begins with `prefix`.
    std::optional<PAGE_ADDRESS> FindBlock(const std::vector<std::uint8_t>& prefix) const {
        // Returns the first match, scanning pages upward and slots upward within each page.
        std::optional<PAGE_ADDRESS> found;
        // The scan starts at page 2, and only pages with the data cookie are examined.
        for (std::uint32_t index = 2; index < Pages && !found; ++index) {
            const PageView view = Page(index);
            if (TnLoadLe64(view.Bytes.data()) != TN_PAGE_COOKIE_DATA) {
                continue;
            }
            // The slots run from 1 up to the number of whole blocks the page holds.
            for (std::uint32_t slot = 1; slot < view.Bytes.size() / BlockSize && !found; ++slot) {
                // The size_t product keeps the byte offset of a slot from being computed in 32
                // bits.
                if (std::equal(prefix.begin(), prefix.end(), view.Bytes.begin() + std::size_t{slot} * BlockSize)) {
                    // The third address field is left 0.
                    found = PAGE_ADDRESS{index, static_cast<std::uint16_t>(slot), 0};
                }
            }
        }
        return found;
    }
};

// --- list blocks ---------------------------------------------------------

struct ListPrinter {
    // The printer's name as it appears in its lines.
    const char* Name;
    // Takes (page, first block, block count); both list printers share this signature, so one loop
    // drives both.
    void (CTarnixCoreBase::*Print)(std::uint32_t, std::uint32_t, std::uint32_t);
};
// The refusal cases and the damaged-count case run against each printer in turn.
const ListPrinter kListPrinters[] = {
    {"TraceLUList", &CTarnixCoreBase::TraceLUList},
    {"TraceSSList", &CTarnixCoreBase::TraceSSList},
};

TEST(CoreDiagnosticsTest, ListPrintersRefuseParametersOutsideThePage) {
    // Formatting first gives the existing open a device to read.
    CoreTestDevice device;
    { CoreTestEngine format(device.NewDevice()); ASSERT_EQ(ERROR_SUCCESS, format.Status()); }
    CoreTestEngine engine(device.Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    struct Case {
        std::uint32_t Page, First, Count;
    };
    // Each case must produce exactly one line, echoing the three values. For the wrap cases, 12 +
    // 0xFFFFFFFF is 11 and 0xFFFFFFFF + 2 is 1, modulo 2^32.
    const Case cases[] = {
        {1, 0, 1},                            // first block 0
        {0, 12, 1},                           // page 0
        {1, 12, 0},                           // no blocks
        {1, kBlocksPerPage, 1},               // first block past the page
        {1, kBlocksPerPage - 2, 3},           // blocks past the page
        {1, 12, 0xFFFFFFFFu},                 // a count whose end wraps below the page's end
        {1, 0xFFFFFFFFu, 2},                  // a first block whose end wraps
    };
    // Every case runs against both list printers.
    for (const ListPrinter& printer : kListPrinters) {
        for (const Case& c : cases) {
            // Names the printer and the three parameters of the failing case.
            SCOPED_TRACE(std::string(printer.Name) + " " + std::to_string(c.Page) + ", " + std::to_string(c.First) +
                         ", " + std::to_string(c.Count));
            TraceCapture capture;
            ((*engine.operator->()).*printer.Print)(c.Page, c.First, c.Count);
            const auto texts = PrinterTexts(capture);
            ASSERT_EQ(1u, texts.size());
            // The values are printed in decimal, for example "Invalid parameters: [1], [12],
            // [4294967295]\r\n".
            const std::string expected = "Invalid parameters: [" + std::to_string(c.Page) + "], [" +
                                         std::to_string(c.First) + "], [" + std::to_string(c.Count) + "]\r\n";
            // The whole line after the printer's prefix must be the refusal.
            EXPECT_TRUE(IsPrinterLine(texts[0], printer.Name, expected)) << texts[0];
        }
    }
}

// The entry lines of an LU list printout: (LUN, size, map page, time stamp).
struct LUListLine {
    // The LUN printed in "LU [...]".
    unsigned Lun;
    unsigned long long Size;
    // The page printed as the LU's last chunk map page.
    unsigned MapPage;
    // The time stamp printed for that map page; the test later checks it against the page's
    // header.
    unsigned long long Timestamp;
};
std::vector<LUListLine> LUListLines(TraceCapture& capture) {
    // One parsed record per line that contains "SizeInblocks".
    std::vector<LUListLine> lines;
    for (const std::string& text : LinesWith(capture, "SizeInblocks")) {
        LUListLine line{};
        // Parsing starts at "LU [", past the printer's prefix.
        const auto at = text.find("LU [");
        // All four fields must parse, or the line's format differs from what the test expects.
        EXPECT_EQ(4, std::sscanf(text.c_str() + at, "LU [%u]. SizeInblocks: [%llu]. Last chunk map at page [%u], "
                                                     "timestamp [%llu]",
                                 &line.Lun, &line.Size, &line.MapPage, &line.Timestamp))
            << text;
        // The entry line must also carry TraceLUList's prefix.
        EXPECT_TRUE(IsPrinterLine(text, "TraceLUList", "LU [")) << text;
        lines.push_back(line);
    }
    return lines;
}

// The page is the first page of an LU-map dump of `lun`.
void ExpectLUMapPage(const WrittenDevice& written, std::uint32_t page, std::uint32_t lun) {
    // Read raw from the device, after the engine is closed.
    const PageView view = written.Page(page);
    // A map page: the cookie at byte 0 must be the map cookie.
    EXPECT_EQ(TN_PAGE_COOKIE_MAP, TnLoadLe64(view.Bytes.data())) << page;
    // The type byte must name an LU map page.
    EXPECT_EQ(TN_PAGE_TYPE_LU_MAP, view.Type()) << page;
    // The LUN stored in the LU map header must be the one the list names.
    EXPECT_EQ(lun, TnLoadLe16(view.Bytes.data() + TnPageHeader::kLUMapLun)) << page;
    // The page is checked to be the first page of its dump.
    EXPECT_EQ(page, TnLoadLe32(view.Bytes.data() + 189)) << "the dump's first page";
}

TEST(CoreDiagnosticsTest, ListPrintersShowTheListsTheEngineWrote) {
    // Lists are enabled, so the device also holds LU 1 and the snapshot of LU 0.
    WrittenDevice written(true);
    // The newest superblock gives where each list starts and how many blocks it spans.
    const TN_CORE_SUPERBLOCK superblock = NewestSuperblock(written.Device);
    const PAGE_ADDRESS lus = superblock.State.LastLUListAddress;
    const PAGE_ADDRESS snapshots = superblock.State.LastSSListAddress;
    // Pages 0 and 1 are never list pages, so both list addresses must be at page 2 or later.
    ASSERT_GT(lus.PageIndex, 1u);
    ASSERT_GT(snapshots.PageIndex, 1u);
    // A create-only open, so no engine activity changes the lists being printed.
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<LUListLine> luLines;
    unsigned snapshotPage = 0;
    {
        TraceCapture capture;
        // Prints the LU list from the superblock's address and block count.
        engine->TraceLUList(lus.PageIndex, lus.Slot, superblock.State.LastLUListBlocks);
        const std::string head =
            "LU list dump at Address [" + std::to_string(lus.PageIndex) + ":" + std::to_string(lus.Slot) + "]:\r\n";
        // Exactly one header line, naming the list's page and slot.
        ASSERT_EQ(1u, LinesWith(capture, "LU list dump").size());
        EXPECT_TRUE(IsPrinterLine(LinesWith(capture, "LU list dump")[0], "TraceLUList", head));
        const auto lines = LUListLines(capture);
        ASSERT_EQ(2u, lines.size());
        // Three lines in all: the header and the two entries.
        EXPECT_EQ(3u, PrinterTexts(capture).size());
        EXPECT_EQ(0u, lines[0].Lun);
        EXPECT_EQ(kLU0Blocks, lines[0].Size);
        EXPECT_EQ(1u, lines[1].Lun);
        EXPECT_EQ(kLU1Blocks, lines[1].Size);
        // Kept so each LU's map page can be checked after the engine is closed.
        luLines = lines;
    }
    {
        TraceCapture capture;
        // The SS header also gives the entry count, "(1 entries)".
        engine->TraceSSList(snapshots.PageIndex, snapshots.Slot, superblock.State.LastSSListBlocks);
        const std::string head = "SS list dump at Address [" + std::to_string(snapshots.PageIndex) + ":" +
                                 std::to_string(snapshots.Slot) + "] (1 entries):\r\n";
        const auto texts = PrinterTexts(capture);
        ASSERT_EQ(2u, texts.size());
        EXPECT_TRUE(IsPrinterLine(texts[0], "TraceSSList", head)) << texts[0];
        const auto at = texts[1].find("PageIndex: [");
        ASSERT_NE(std::string::npos, at);
        // The snapshot's page index is parsed out, so the test can later check that it is an
        // LU-map dump of LU 0.
        ASSERT_EQ(1, std::sscanf(texts[1].c_str() + at, "PageIndex: [%u]", &snapshotPage));
        // The user id is printed as its first 8 and last 4 bytes in hex: bytes 1..8 give
        // 0102030405060708, and bytes 17..20 give 11121314.
        EXPECT_TRUE(IsPrinterLine(texts[1], "TraceSSList",
                                  "LU [0]. PageIndex: [" + std::to_string(snapshotPage) +
                                      "]. IsUser: 1. UserID[0102030405060708 ... 11121314]\r\n"))
            << texts[1];
    }
    {
        TraceCapture capture;
        // The SS printer is pointed at the LU list's block, so one invalid-cookie line is
        // expected. The printers tell the two kinds of list apart by their cookies.
        engine->TraceSSList(lus.PageIndex, lus.Slot, superblock.State.LastLUListBlocks);
        const auto texts = PrinterTexts(capture);
        ASSERT_EQ(1u, texts.size());
        EXPECT_TRUE(IsPrinterLine(texts[0], "TraceSSList",
                                  "Invalid cookie at address [" + std::to_string(lus.PageIndex) + ": " +
                                      std::to_string(lus.Slot) + "]\r\n"))
            << texts[0];
    }
    engine.Close();  // the device's pages are read on their own below
    // The printed map page must start an LU-map dump of that LUN, and the printed time stamp must
    // equal the stamp in that page's header.
    for (const LUListLine& line : luLines) {
        SCOPED_TRACE(line.Lun);
        ExpectLUMapPage(written, line.MapPage, line.Lun);
        EXPECT_EQ(written.Page(line.MapPage).Timestamp(), line.Timestamp);
    }
    // The snapshot's page is a dump of LU 0, the LU it was taken of.
    ExpectLUMapPage(written, snapshotPage, 0);
}

// A list block whose stored count is far beyond what the block holds (the
// host wrote it as data: the printers read whatever block they are pointed
// at): only the entries one block can hold are printed.
TEST(CoreDiagnosticsTest, ListPrintersShowNoMoreEntriesThanTheBlocksHold) {
    // Written over the entry count at byte 4 of each encoded list block.
    constexpr std::uint32_t kDamagedCount = 0xFFFFFFF0u;
    std::vector<std::uint8_t> luList(kBlock);
    std::vector<std::uint8_t> ssList(kBlock);
    // One LU entry, printed as LU 0, size 2000, map page 9 and time stamp 11.
    ASSERT_EQ(ERROR_SUCCESS, TnEncodeLUList({{0, 5, kLU0Blocks, 9, 11}}, luList.data(), kBlock));
    // One snapshot of LU 0, printed with PageIndex 9 and IsUser 1.
    TN_CORE_SS_LIST_RECORD snapshot{0, 1, 9, {}};
    // Makes the printed user id start with AB, followed by zero bytes.
    snapshot.UserId[0] = 0xAB;
    ASSERT_EQ(ERROR_SUCCESS, TnEncodeSSList({snapshot}, ssList.data(), kBlock));
    for (auto* list : {&luList, &ssList}) {
        TnStoreLe32(list->data() + 4, kDamagedCount);
    }
    // The damaged blocks land as data at LBAs 100 and 101, so each sits whole in a block slot of a
    // data page.
    WrittenDevice written(false, kBlock, kBlock, {luList, ssList});
    struct Case {
        const char* Name;
        const std::vector<std::uint8_t>& Block;
        void (CTarnixCoreBase::*Print)(std::uint32_t, std::uint32_t, std::uint32_t);
        std::uint32_t EntryBytes;
        const char* EntryText;
        std::string FirstEntry;
    };
    const Case cases[] = {
        {"TraceLUList", luList, &CTarnixCoreBase::TraceLUList, TN_LU_LIST_ENTRY_BYTES, "SizeInblocks",
         "LU [0]. SizeInblocks: [2000]. Last chunk map at page [9], timestamp [11]\r\n"},
        {"TraceSSList", ssList, &CTarnixCoreBase::TraceSSList, TN_SS_LIST_ENTRY_BYTES, "PageIndex",
         "LU [0]. PageIndex: [9]. IsUser: 1. UserID[AB00000000000000 ... 00000000]\r\n"},
    };
    std::vector<PAGE_ADDRESS> addresses;
    for (const Case& c : cases) {
        // The block is located by its first 8 bytes, which come before the damaged count.
        const auto address = written.FindBlock({c.Block.begin(), c.Block.begin() + 8});
        ASSERT_TRUE(address.has_value()) << c.Name;
        addresses.push_back(*address);
    }
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Name);
        TraceCapture capture;
        ((*engine.operator->()).*c.Print)(addresses[i].PageIndex, addresses[i].Slot, 1);
        // The number of entries one block holds after the list header. The printer must stop there
        // and then print one "exceeds" line.
        const std::uint32_t room = (kBlock - TN_LIST_HEADER_BYTES) / c.EntryBytes;
        const auto entries = LinesWith(capture, c.EntryText);
        EXPECT_EQ(room, entries.size());
        ASSERT_FALSE(entries.empty());
        // The first entry is checked against the values encoded above.
        EXPECT_TRUE(IsPrinterLine(entries[0], c.Name, c.FirstEntry)) << entries[0];
        const auto bound = LinesWith(capture, "exceeds");
        ASSERT_EQ(1u, bound.size());
        EXPECT_TRUE(IsPrinterLine(bound[0], c.Name,
                                  "Entry count [" + std::to_string(kDamagedCount) + "] exceeds the [" +
                                      std::to_string(room) + "] entries the list blocks hold\r\n"))
            << bound[0];
    }
}

// --- map chunks ----------------------------------------------------------

// The "\tLBA: ...\tVLBA: ... (n)" lines of an LU-map chunk printout.
std::vector<std::pair<unsigned long long, unsigned long long>> LUChunkEntries(TraceCapture& capture) {
    // One (LBA, VLBA) pair per "\tLBA: " line.
    std::vector<std::pair<unsigned long long, unsigned long long>> entries;
    for (const std::string& text : LinesWith(capture, "\tLBA: ")) {
        unsigned long long lba = 0;
        unsigned long long vlba = 0;
        // Starts at -1, so a line whose third field fails to parse is caught by the check on it.
        int inherited = -1;
        EXPECT_EQ(3, std::sscanf(text.c_str() + text.find("\tLBA: "), "\tLBA: %llu\tVLBA: %llu (%d)", &lba, &vlba,
                                 &inherited));
        // Every entry on these devices must print 0 in parentheses.
        EXPECT_EQ(0, inherited);
        entries.emplace_back(lba, vlba);
    }
    return entries;
}

TEST(CoreDiagnosticsTest, TraceMapChunkPrintsAnLUMapChunkOfADataPage) {
    // No lists are written, so LU 0's map chunk 0 comes only from the flush.
    WrittenDevice written(false);
    const auto chunk = NewestChunk(written.Device, written.Pages,
                                   [](const PAGE_BLOCK_DESCRIPTOR& d) { return d.Lun == 0 && d.ChunkNumber == 0; });
    ASSERT_TRUE(chunk.has_value());
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());

    // The capture is taken at TN_TRACE_INFO level.
    TraceCapture capture(TN_TRACE_INFO);
    // `true` asks for every entry of the chunk.
    engine->TraceMapChunk(chunk->Page, chunk->Slot, true);
    EXPECT_EQ(1u, LinesWith(capture, "LU map chunk #0").size());
    const auto entries = LUChunkEntries(capture);
    // A one-block chunk gives kBlock / 6 = 682 entries.
    ASSERT_EQ(kBlock / 6, entries.size());
    std::vector<unsigned long long> vlbas;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // Chunk 0 starts at LBA 0, so entry i describes LBA i.
        EXPECT_EQ(i, entries[i].first);
        // The written LBAs are mapped and the rest are not.
        if (i < kWrittenLbas) {
            EXPECT_NE(0u, entries[i].second);
            vlbas.push_back(entries[i].second);
        } else {
            EXPECT_EQ(0u, entries[i].second);
        }
    }
    // After sorting, any repeated VLBA sits next to its copy, where adjacent_find finds it.
    std::sort(vlbas.begin(), vlbas.end());
    EXPECT_EQ(vlbas.end(), std::adjacent_find(vlbas.begin(), vlbas.end())) << "distinct blocks share a VLBA";

    capture.Clear();
    // `false` prints only the first entry and no chunk header line.
    engine->TraceMapChunk(chunk->Page, chunk->Slot, false);
    const auto first = LUChunkEntries(capture);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(0u, first[0].first);
    EXPECT_TRUE(LinesWith(capture, "LU map chunk").empty());
}

TEST(CoreDiagnosticsTest, TraceMapChunkPrintsAVirtualMapChunkOfADataPage) {
    WrittenDevice written(false);
    const auto chunk = NewestChunk(written.Device, written.Pages,
                                   [](const PAGE_BLOCK_DESCRIPTOR& d) { return d.IsVirtualMapChunk(); });
    ASSERT_TRUE(chunk.has_value());
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());

    TraceCapture capture;
    engine->TraceMapChunk(chunk->Page, chunk->Slot, true);
    const std::string number = std::to_string(chunk->Descriptor.ChunkNumber);
    EXPECT_EQ(1u, LinesWith(capture, "Virtual map chunk #" + number + "\r\n").size());
    const auto lines = LinesWith(capture, "\tVLBA: ");
    // kBlock / 12 = 341 entries per chunk, so entry i of chunk n covers VLBA n * 341 + i. For
    // example, chunk 2, entry 5 covers VLBA 687.
    const std::uint32_t perChunk = kBlock / 12;
    ASSERT_EQ(perChunk, lines.size());
    std::vector<std::pair<unsigned, unsigned>> addresses;
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
        unsigned long long vlba = 0;
        unsigned page = 0;
        unsigned slot = 0;
        ASSERT_EQ(3, std::sscanf(lines[i].c_str() + lines[i].find("\tVLBA: "), "\tVLBA: %llu\tAddress: [%u:%u]",
                                 &vlba, &page, &slot))
            << lines[i];
        EXPECT_EQ(std::uint64_t{chunk->Descriptor.ChunkNumber} * perChunk + i, vlba);
        // Page 0 marks an unmapped VLBA; only mapped addresses are kept for the check below.
        if (page != 0) {
            addresses.emplace_back(page, slot);
        }
    }
    // At least one VLBA must be mapped after the writes.
    EXPECT_FALSE(addresses.empty());

    capture.Clear();
    engine->TraceMapChunk(chunk->Page, chunk->Slot, false);
    // With `false`, the printout is a single line, the first entry.
    EXPECT_EQ(1u, PrinterTexts(capture).size());
    EXPECT_EQ(1u, LinesWith(capture, "\tVLBA: ").size());
    engine.Close();
    // A mapped VLBA names a block slot of a data page.
    for (const auto& [page, slot] : addresses) {
        SCOPED_TRACE(page);
        // The page a mapped address names must be a data page.
        EXPECT_EQ(TN_PAGE_TYPE_DATA, written.Page(page).Type());
        // The slot must fall within the page's block slots, above 0 and below kBlocksPerPage.
        EXPECT_GT(slot, 0u);
        EXPECT_LT(slot, kBlocksPerPage);
    }
}

TEST(CoreDiagnosticsTest, TraceMapChunkNamesSlotsThatHoldNoChunk) {
    // Lists are enabled so the LU list gives a slot that holds no map chunk.
    WrittenDevice written(true);
    const TN_CORE_SUPERBLOCK superblock = NewestSuperblock(written.Device);
    const PAGE_ADDRESS lus = superblock.State.LastLUListAddress;
    // Any chunk will do; only its data page is needed, for slots that are out of range.
    const auto chunk = NewestChunk(written.Device, written.Pages, [](const PAGE_BLOCK_DESCRIPTOR&) { return true; });
    ASSERT_TRUE(chunk.has_value());
    struct Case {
        std::uint32_t Page, Slot;
        std::string Text;
    };
    const std::string list = std::to_string(lus.PageIndex) + ":" + std::to_string(lus.Slot);
    const std::string chunkPage = std::to_string(chunk->Page);
    // The first page, from page 2 upward, with a log cookie and the LU-map type.
    std::uint32_t metadata = 0;  // a page that is not a data page
    for (std::uint32_t page = 2; page < written.Pages && metadata == 0; ++page) {
        const PageView view = written.Page(page);
        metadata = view.IsLogPage() && view.Type() == TN_PAGE_TYPE_LU_MAP ? page : 0;
    }
    ASSERT_NE(0u, metadata);
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    // Each case yields one line: a non-chunk entry, a page that is not a data page, page 0, slot
    // 0, and a slot one past the page.
    const Case cases[] = {
        {lus.PageIndex, lus.Slot, "Entry at [" + list + "] is not map entry\r\n"},
        {metadata, 3, "Page [" + std::to_string(metadata) + "] has type [2] (not Data)\r\n"},
        {0, 3, "Invalid parameters: [0], [3]\r\n"},
        {chunk->Page, 0, "Invalid parameters: [" + chunkPage + "], [0]\r\n"},
        {chunk->Page, kBlocksPerPage, "Invalid parameters: [" + chunkPage + "], [" +
                                          std::to_string(kBlocksPerPage) + "]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        TraceCapture capture;
        engine->TraceMapChunk(c.Page, c.Slot, true);
        const auto texts = PrinterTexts(capture);
        ASSERT_EQ(1u, texts.size());
        EXPECT_TRUE(IsPrinterLine(texts[0], "TraceMapChunk", c.Text)) << texts[0];
    }
}

// The slot must lie among the page's block slots that its descriptors
// describe, and the whole chunk within the page: small blocks put the first
// block offset well above 1, and a chunk of two blocks in the last slot
// would end past the page.
TEST(CoreDiagnosticsTest, TraceMapChunkRefusesSlotsOutsideThePagesChunks) {
    // Small blocks make a page hold many slots, which pushes the first described slot above 2.
    constexpr std::uint32_t kSmallBlock = 512;
    constexpr std::uint32_t kSmallBlocksPerPage = kCoreTestPage / kSmallBlock;
    // Map chunks of two small blocks, so each chunk spans two slots.
    WrittenDevice written(false, kSmallBlock, 2 * kSmallBlock);
    const auto chunk = NewestChunk(written.Device, written.Pages,
                                   [](const PAGE_BLOCK_DESCRIPTOR& d) { return d.Lun == 0 && d.ChunkNumber == 0; });
    ASSERT_TRUE(chunk.has_value());
    const PageView view = written.Page(chunk->Page);
    const std::uint32_t first = TnLoadLe16(view.Bytes.data() + TnPageHeader::kDataFirstSlot);
    // Slot 1 and slot first - 1 then both come before the described slots and differ from each
    // other.
    ASSERT_GT(first, 2u);
    // The chunk's two slots end before the last slot, which the edit below takes over.
    ASSERT_LT(chunk->Slot + 2, kSmallBlocksPerPage) << "the last slot is free for the damaged descriptor";
    // The page now describes every slot, the last one as a chunk of LU 0.
    const std::uint32_t capacity = kSmallBlocksPerPage - first;
    written.Device.EditPage(chunk->Page, [&](std::uint8_t* page) {
        // The descriptor count is raised to cover every slot up to the page's end.
        TnStoreLe32(page + TN_DATA_PAGE_SLOT_COUNT_OFFSET, capacity);
        TnWriteMapChunkDescriptor(page + TN_DATA_PAGE_DESCRIPTORS_OFFSET + (capacity - 1) * TN_PAGE_BLOCK_DESCRIPTOR_SIZE,
                                  0, 1, 0, chunk->Timestamp);
        // The header block is sealed again after both edits, at the small block size.
        TnSealHeaderBlock(page, kSmallBlock);
    });
    CoreTestEngine engine(written.Reader());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    {
        TraceCapture capture(TN_TRACE_INFO);
        // The genuine chunk still prints in full: 2 * 512 / 6 = 170 entries.
        engine->TraceMapChunk(chunk->Page, chunk->Slot, true);
        EXPECT_EQ(1u, LinesWith(capture, "LU map chunk #0").size());
        EXPECT_EQ(2 * kSmallBlock / 6, LUChunkEntries(capture).size());
    }
    const std::string page = std::to_string(chunk->Page);
    // Slots 1 and first - 1 lie below the described slots. The last slot's descriptor claims a
    // two-block chunk that would end past the page.
    for (const std::uint32_t slot : {1u, first - 1, kSmallBlocksPerPage - 1}) {
        SCOPED_TRACE(slot);
        TraceCapture capture(TN_TRACE_INFO);
        engine->TraceMapChunk(chunk->Page, slot, true);
        // A refused slot prints no entries, only the one refusal line.
        EXPECT_TRUE(LUChunkEntries(capture).empty());
        const auto texts = LinesWith(capture, "TraceMapChunk");
        ASSERT_EQ(1u, texts.size());
        EXPECT_TRUE(IsPrinterLine(texts[0], "TraceMapChunk",
                                  "Invalid parameters: [" + page + "], [" + std::to_string(slot) + "]\r\n"))
            << texts[0];
    }
}

// --- page map and segment map -------------------------------------------

// The printout of a set of counters (page -> counter, others 0).
struct PageMapCase {
    const char* Name;
    // The counters of pages [0, Pages) are read.
    std::uint64_t Pages;
    // Only the pages listed here have nonzero counters.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Counters;
    std::vector<std::string> Lines;  // after "Tn: "; the printer's own lines after its name and line
    // The expected return: the sum of the counters, low 32 bits.
    std::uint32_t Result;
    // The page whose read fails; ~0u is never reached by these cases.
    std::uint32_t FailingPage = ~0u;
};

// Formats one row the way the printer does. For example, Row(32, {0, 70000}) gives "        32:
// _70000\r\n".
std::string Row(std::uint32_t first, const std::vector<std::uint32_t>& fields) {
    // 16 bytes hold a ten-digit "%10u:" field and its terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%10u:", first);
    std::string row = text;
    for (const std::uint32_t field : fields) {
        std::snprintf(text, sizeof(text), "%5u", field);
        row += field == 0 ? std::string("    _") : std::string(text);
    }
    return row + "\r\n";
}

// `count` fields, all 0 except the listed ones. Positions count from the row's first page, so {8,
// 70000} in the row at 32 is page 40.
std::vector<std::uint32_t> Fields(std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> set) {
    std::vector<std::uint32_t> fields(count, 0);
    for (const auto& [at, value] : set) {
        fields[at] = value;
    }
    return fields;
}

TEST(CoreDiagnosticsTest, PageMapPrintoutOfCounters) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> widest;
    for (std::uint32_t page = 0; page < 32; ++page) {
        widest.emplace_back(page, 0xFFFFFFFFu);
    }
    // In the second case, pages 64..127 form one empty run shown as a single "[...]" line. The
    // last row holds pages 128..139 (12 fields), and the total is 3 + 70000 + 1 = 70004. In the
    // failing case, the read of page 33 ends the printout after row 0; 1413 is
    // ERROR_INVALID_INDEX. In the widest case, 32 * 0xFFFFFFFF = 137438953440 is printed whole,
    // while the return keeps the low 32 bits, 0xFFFFFFE0.
    const PageMapCase cases[] = {
        {"no references", 100, {},
         {"Page map [7]:\r\n", "      [...]\r\n", "Current references: 5\r\n", "Total references: 0\r\n",
          "Total used pages: 0\r\n"},
         0},
        {"rows, an empty run and a short last row", 140, {{0, 3}, {40, 70000}, {130, 1}},
         {"Page map [7]:\r\n", Row(0, Fields(32, {{0, 3}})), Row(32, Fields(32, {{8, 70000}})), "      [...]\r\n",
          Row(128, Fields(12, {{2, 1}})), "Current references: 5\r\n", "Total references: 70004\r\n",
          "Total used pages: 3\r\n"},
         70004},
        {"a counter that cannot be read", 100, {{0, 2}},
         {"Page map [7]:\r\n", Row(0, Fields(32, {{0, 2}})), "GetPageReferenceCounter(33) failed. Error 1413\r\n"},
         0, 33},
        {"a row of the widest counters, totals past 32 bits", 32, widest,
         {"Page map [7]:\r\n", Row(0, std::vector<std::uint32_t>(32, 0xFFFFFFFFu)), "Current references: 5\r\n",
          "Total references: 137438953440\r\n", "Total used pages: 32\r\n"},
         0xFFFFFFE0u},
    };
    for (const PageMapCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TN_CORE_PAGE_MAP_PRINT print;
        print.CurrentReferences = 5;
        print.PageMapPage = 7;
        print.Pages = c.Pages;
        // Returns ERROR_INVALID_INDEX for the failing page without writing *counter. Any other
        // page gets its listed value, or 0.
        print.CounterOf = [&](std::uint32_t page, std::uint32_t* counter) -> DWORD {
            if (page == c.FailingPage) {
                return ERROR_INVALID_INDEX;
            }
            const auto it = std::find_if(c.Counters.begin(), c.Counters.end(),
                                         [&](const auto& entry) { return entry.first == page; });
            *counter = it == c.Counters.end() ? 0 : it->second;
            return ERROR_SUCCESS;
        };
        TraceCapture capture;
        EXPECT_EQ(c.Result, TnPrintPageMap(print));
        const auto texts = PrinterTexts(capture);
        ASSERT_EQ(c.Lines.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Rows and "[...]" begin with blanks; the other lines carry the printer's name.
            if (c.Lines[i][0] != ' ') {
                EXPECT_TRUE(IsPrinterLine(texts[i], "PrintPageMap", c.Lines[i])) << texts[i];
            } else {
                // Rows and the empty-run line carry only the "Tn: " prefix.
                EXPECT_EQ("Tn: " + c.Lines[i], texts[i]);
            }
        }
    }
}

TEST(CoreDiagnosticsTest, PrintPageMapShowsTheEngineCounters) {
    CoreTestDevice device;
    // Runs the engine on a fresh device, so the counters reflect only the writes below.
    CoreTestEngine engine(device.FullNew(false, kBlock, kLU0Blocks));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    for (std::uint64_t lba = 0; lba < kWrittenLbas; ++lba) {
        const auto data = Content(lba, kBlock);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, data.data(), 1));
    }
    std::uint32_t flushed = 0;
    std::uint64_t timestamp = 0;
    // The flush puts the written blocks and their map on the device, which raises the counters.
    ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &flushed, 0, 0, nullptr, &timestamp));
    // Only the first 64 counters are compared; the assertion below requires every used page to lie
    // below 64.
    constexpr std::uint32_t kPages = 64;
    std::vector<std::uint16_t> counters;
    std::vector<std::string> texts;
    std::uint32_t result = 0;
    // The dereference thread may still lower a counter: the printout is
    // taken between two equal readings.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The counters are read before the printout and again after it. An equal second reading
        // shows that the printout saw these same values. After 20 unequal attempts, the last
        // attempt's values are used.
        counters = QuietCounters(engine, kPages);
        TraceCapture capture;
        result = engine->PrintPageMap(0);
        texts = PrinterTexts(capture);
        if (Counters(engine, kPages) == counters) {
            break;
        }
    }
    // The expected totals are derived from the counters just read.
    std::uint32_t highest = 0;
    std::uint64_t total = 0;
    std::uint32_t used = 0;
    for (std::uint32_t page = 0; page < kPages; ++page) {
        highest = counters[page] != 0 ? page : highest;
        total += counters[page];
        used += counters[page] != 0 ? 1 : 0;
    }
    ASSERT_LT(highest + 1, kPages);
    EXPECT_EQ(total, result);
    std::vector<std::string> expected;
    // Rows of 32 pages, the last cut after the highest used page; an all-zero row becomes a
    // "[...]" line.
    for (std::uint32_t first = 0; first <= highest; first += 32) {
        std::vector<std::uint32_t> fields;
        for (std::uint32_t page = first; page < std::min(first + 32, highest + 1); ++page) {
            fields.push_back(counters[page]);
        }
        const bool empty = std::all_of(fields.begin(), fields.end(), [](std::uint32_t f) { return f == 0; });
        expected.push_back(empty ? std::string("      [...]\r\n") : Row(first, fields));
    }
    // The rows plus four lines: the header and the three totals.
    ASSERT_EQ(expected.size() + 4, texts.size());
    EXPECT_TRUE(IsPrinterLine(texts[0], "PrintPageMap", "Page map [")) << texts[0];
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ("Tn: " + expected[i], texts[1 + i]);
    }
    // The index of the first totals line, just past the header and the rows.
    const std::size_t totals = 1 + expected.size();
    EXPECT_TRUE(IsPrinterLine(texts[totals], "PrintPageMap", "Current references: ")) << texts[totals];
    // The engine's printout must match the totals derived from the counters.
    EXPECT_TRUE(IsPrinterLine(texts[totals + 1], "PrintPageMap", "Total references: " + std::to_string(total) + "\r\n"))
        << texts[totals + 1];
    EXPECT_TRUE(IsPrinterLine(texts[totals + 2], "PrintPageMap", "Total used pages: " + std::to_string(used) + "\r\n"))
        << texts[totals + 2];
}

// Before the engine runs there is no flush context to bound the segment
// map; an object that never opened a device has no page space either.
TEST(CoreDiagnosticsTest, PrintersBeforeTheEngineRuns) {
    CoreTestDevice device;
    { CoreTestEngine format(device.NewDevice()); ASSERT_EQ(ERROR_SUCCESS, format.Status()); }
    {
        // An object that never opened a device.
        UnopenedEngine unopened;
        TraceCapture capture;
        // With no flush context, the segment map is refused.
        EXPECT_EQ(ERROR_INVALID_STATE, unopened->PrintSegmentMap());
        // Without page space, the page map prints one failure line carrying ERROR_INVALID_STATE
        // (5023) and returns 0.
        EXPECT_EQ(0u, unopened->PrintPageMap(0));
        EXPECT_EQ(1u, LinesWith(capture, "GetNumberOfAllocatedPages failed. Error 5023").size());
        // Even without a device, the list printer writes exactly one line.
        unopened->TraceLUList(1, 12, 1);
        // Page 2, slot 3 is refused with the parameters echoed back.
        unopened->TraceMapChunk(2, 3, true);
        EXPECT_EQ(1u, LinesWith(capture, "TraceLUList").size());
        EXPECT_EQ(1u, LinesWith(capture, "Invalid parameters: [2], [3]").size());
    }
    {
        // The object a host checks a device's version with keeps its page
        // space open, and nothing more.
        UnopenedEngine checked;
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        std::uint8_t compatible = 0;
        // The version check leaves the page space open but starts nothing.
        ASSERT_EQ(ERROR_SUCCESS, checked->CheckCoreVersion(&p, &compatible));
        EXPECT_EQ(ERROR_INVALID_STATE, checked->PrintSegmentMap());
        TraceCapture capture;
        // Counters can now be read, so the sum is nonzero, and no references are held by an open
        // page.
        EXPECT_NE(0u, checked->PrintPageMap(0));
        EXPECT_EQ(1u, LinesWith(capture, "Current references: 0").size());
    }
    {
        // A create-only open reads the device without running, so the segment map is still
        // refused.
        CoreTestEngine createOnly(device.Existing());
        ASSERT_EQ(ERROR_SUCCESS, createOnly.Status());
        EXPECT_EQ(ERROR_INVALID_STATE, createOnly->PrintSegmentMap());
    }
    // Only a full open runs the engine, and only then is the segment map printed.
    CoreTestEngine running(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, running.Status());
    EXPECT_EQ(ERROR_SUCCESS, running->PrintSegmentMap());
}

}  // namespace
