// The core's log state in page headers: the bytes FillPageHeader writes,
// what ParsePageHeader takes from every header version, the stub page and
// the header trace.
#include "engine/core/format/log_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"
#include "engine/maps/page_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {
namespace {


// Every field distinct, so a field written to the wrong place shows.
TN_CORE_LOG_STATE SampleState() {
    // Each field's bytes count up from a base that differs per field, so in the little-endian
    // golden bytes every field reads as an ascending run and a shifted or swapped field breaks the
    // run.
    TN_CORE_LOG_STATE s;
    s.FirstPageIndex = 0x04030201;
    // In the header an address takes eight bytes: the 32-bit page index, the 16-bit slot, then two
    // bytes that are 00 00 here because the third member is 0.
    s.LastSSListAddress = {0x14131211, 0x1615, 0};
    s.LastSSListTimestamp = 0x2827262524232221;
    s.LastSSListBlocks = 0x34333231;
    s.LastLUListAddress = {0x44434241, 0x4645, 0};
    s.LastLUListTimestamp = 0x5857565554535251;
    s.LastLUListBlocks = 0x64636261;
    s.LastDataPage = 0x74737271;
    s.LastDataPageTimestamp = 0x8887868584838281;
    s.LastPageMapPage = 0x94939291;
    s.PageMapPages = 0xA4A3A2A1;
    s.LastPageMapTimestamp = 0xB8B7B6B5B4B3B2B1;
    s.LastVMapDumpTimestamp = 0xC8C7C6C5C4C3C2C1;
    s.VMapEntries = 0xD8D7D6D5D4D3D2D1;
    s.LastVMapDumpPage = 0xE4E3E2E1;
    s.VMapDumpSize = 0xF4F3F2F1;
    // From here on the values count down, so their golden bytes read backwards (0D 0C 0B 0A),
    // which is still little-endian.
    s.LastHashDBPage = 0x0A0B0C0D;
    s.HashDBPages = 0x1A1B1C1D;
    s.HashDBTimestamp = 0x2A2B2C2D2E2F3031;
    s.LastConsistentPage = 0x3A3B3C3D;
    s.LastConsistentTimestamp = 0x4A4B4C4D4E4F5051;
    return s;
}

// Bytes 49..172 of SampleState, written out by hand.
const char* kSampleBytes =
    "01 02 03 04  11 12 13 14 15 16 00 00  21 22 23 24 25 26 27 28  31 32 33 34 "
    "41 42 43 44 45 46 00 00  51 52 53 54 55 56 57 58  61 62 63 64 "
    "71 72 73 74  81 82 83 84 85 86 87 88 "
    "91 92 93 94  A1 A2 A3 A4  B1 B2 B3 B4 B5 B6 B7 B8 "
    "C1 C2 C3 C4 C5 C6 C7 C8  D1 D2 D3 D4 D5 D6 D7 D8  E1 E2 E3 E4  F1 F2 F3 F4 "
    "0D 0C 0B 0A  1D 1C 1B 1A  31 30 2F 2E 2D 2C 2B 2A "
    "3D 3C 3B 3A  51 50 4F 4E 4D 4C 4B 4A";

// States compare by their header bytes, whose layout the golden test fixes.
std::vector<std::uint8_t> Encoded(const TN_CORE_LOG_STATE& state) {
    CTarnixCoreLogState log;
    log.State = state;
    // 173 bytes end exactly where the log state ends; only the copy of bytes 49..172 is returned,
    // so the zero bytes in front play no part in a comparison.
    std::vector<std::uint8_t> header(173, 0);
    log.FillPageHeader(header.data());
    return std::vector<std::uint8_t>(header.begin() + 49, header.end());
}

// A version-5 page of `type` carrying `state`, then set to `version`.
std::vector<std::uint8_t> HeaderPage(const TN_CORE_LOG_STATE& state, std::uint32_t version, std::uint8_t type,
                                     std::uint64_t timestamp) {
    // The header fields are written first and the log state then overwrites bytes 49..172, so both
    // come from the same version-5 writers whatever version the test asks for.
    std::vector<std::uint8_t> page(4096, 0);
    TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, 77, type, timestamp);
    CTarnixCoreLogState writer;
    writer.State = state;
    writer.FillPageHeader(page.data());
    // The version is patched last and the CRC is not redone; ParsePageHeader leaves the CRC check
    // to its caller, so each older version gets to read the same version-5 bytes under its own
    // layout.
    TnStoreLe32(page.data() + TnPageHeader::kVersion, version);
    return page;
}

TEST(CTarnixCoreLogState, FillPageHeaderWritesBytes49To172Only) {
    CTarnixCoreLogState log;
    log.State = SampleState();
    // 0xEE fills the buffer so that any byte outside 49..172 that FillPageHeader touched would
    // show up.
    std::vector<std::uint8_t> header(256, 0xEE);
    log.FillPageHeader(header.data());
    const std::vector<std::uint8_t> expected = TnHexBytes(kSampleBytes);
    // 124 bytes is 173 - 49, the size of the log state block.
    ASSERT_EQ(124u, expected.size());
    EXPECT_EQ(expected, std::vector<std::uint8_t>(header.begin() + 49, header.begin() + 173));
    for (std::uint32_t i = 0; i < header.size(); ++i) {
        if (i < 49 || i >= 173) {
            ASSERT_EQ(0xEE, header[i]) << "byte " << i;
        }
    }
}

TEST(CTarnixCoreLogState, FillPageHeaderReportsAnUnpublishedLUListAndCopiesIt) {
    TraceCapture capture;
    CTarnixCoreLogState log;
    // TnPageIndexCurrent as the LU list's page index is an unpublished list; FillPageHeader still
    // copies it to kLUListAddress and reports it in exactly one trace.
    log.State.LastLUListAddress = {TnPageIndexCurrent, 3, 0};
    std::vector<std::uint8_t> header(256, 0);
    log.FillPageHeader(header.data());
    EXPECT_EQ(TnPageIndexCurrent, TnLoadLe32(header.data() + TnPageHeader::kLUListAddress));
    const auto texts = capture.Texts();
    ASSERT_EQ(1u, texts.size());
    // The trace names CTarnixCore::FillPageHeader, not CTarnixCoreLogState.
    EXPECT_NE(std::string::npos, texts[0].find("*** CTarnixCoreOld::CTarnixCore::FillPageHeader ("));
    EXPECT_NE(std::string::npos, texts[0].find(") Current m_LastLUListAddress is TnPageIndexCurrent"));
}

TEST(CTarnixCoreLogState, ParseRoundTripsEveryLayoutOfVersionsTwoToFive) {
    // Versions 2 to 5 lay out the log state the same way, so one loop expects the same result for
    // all four.
    for (std::uint32_t version = 2; version <= 5; ++version) {
        const TN_CORE_LOG_STATE written = SampleState();
        const auto page = HeaderPage(written, version, TN_PAGE_TYPE_DATA, 1000);
        CTarnixCoreLogState log;
        log.ParsePageHeader(31, page.data());
        TN_CORE_LOG_STATE expected = written;
        expected.LastConsistentPage = 0;  // recovery's, not taken from pages
        expected.LastConsistentTimestamp = 0;
        EXPECT_EQ(Encoded(expected), Encoded(log.State)) << version;
        EXPECT_EQ(31u, log.LastParsedPage);
        // NextTimestamp becomes the page's timestamp plus one (1000 gives 1001), and LastTimestamp
        // the page's own timestamp.
        EXPECT_EQ(1001u, log.NextTimestamp);
        EXPECT_EQ(1000u, log.LastTimestamp);
    }
}

TEST(CTarnixCoreLogState, ListsNotYetWrittenKeepTheOlderAddresses) {
    struct Case {
        const char* name;
        bool noLUList, noSSList;
    };
    // Each case marks one list, the other or both as unpublished, so that keeping one list cannot
    // leak into the other.
    for (const Case& c : {Case{"no LU list", true, false}, Case{"no SS list", false, true}, Case{"neither", true, true}}) {
        TN_CORE_LOG_STATE written = SampleState();
        if (c.noLUList) {
            written.LastLUListAddress.PageIndex = TnPageIndexCurrent;
        }
        if (c.noSSList) {
            written.LastSSListAddress.PageIndex = TnPageIndexCurrent;
        }
        CTarnixCoreLogState log;
        // Old values 5 to 12 differ from every sample value, so a field that was kept can be told
        // from one read from the page.
        log.State.LastLUListAddress = {5, 6, 0};
        log.State.LastLUListBlocks = 7;
        log.State.LastLUListTimestamp = 8;
        log.State.LastSSListAddress = {9, 10, 0};
        log.State.LastSSListBlocks = 11;
        log.State.LastSSListTimestamp = 12;
        const TN_CORE_LOG_STATE before = log.State;
        log.ParsePageHeader(3, HeaderPage(written, 5, TN_PAGE_TYPE_DATA, 50).data());
        const TN_CORE_LOG_STATE& s = log.State;
        // Where a list was marked TnPageIndexCurrent its address, block count and timestamp all
        // stay as before; otherwise all three come from the page.
        const TN_CORE_LOG_STATE& luFrom = c.noLUList ? before : written;
        const TN_CORE_LOG_STATE& ssFrom = c.noSSList ? before : written;
        EXPECT_EQ(luFrom.LastLUListAddress.PageIndex, s.LastLUListAddress.PageIndex) << c.name;
        EXPECT_EQ(luFrom.LastLUListAddress.Slot, s.LastLUListAddress.Slot) << c.name;
        EXPECT_EQ(luFrom.LastLUListBlocks, s.LastLUListBlocks) << c.name;
        EXPECT_EQ(luFrom.LastLUListTimestamp, s.LastLUListTimestamp) << c.name;
        EXPECT_EQ(ssFrom.LastSSListAddress.PageIndex, s.LastSSListAddress.PageIndex) << c.name;
        EXPECT_EQ(ssFrom.LastSSListAddress.Slot, s.LastSSListAddress.Slot) << c.name;
        EXPECT_EQ(ssFrom.LastSSListBlocks, s.LastSSListBlocks) << c.name;
        EXPECT_EQ(ssFrom.LastSSListTimestamp, s.LastSSListTimestamp) << c.name;
        // The rest of the state is read from the page either way.
        EXPECT_EQ(written.LastDataPage, s.LastDataPage) << c.name;
    }
}

// Version 0: the first page index at 41, the lists taken as they are.
TEST(CTarnixCoreLogState, ParsesVersionZeroHeaders) {
    TraceCapture quiet;  // the writer reports the unpublished LU list
    TN_CORE_LOG_STATE written = SampleState();
    // Version 0 takes the lists as they are, so this TnPageIndexCurrent address must replace the
    // old {5, 6, 0} below rather than be skipped.
    written.LastLUListAddress.PageIndex = TnPageIndexCurrent;
    auto page = HeaderPage(written, 0, TN_PAGE_TYPE_DATA, 70);
    TnStoreLe32(page.data() + 41, 0x0BADF00D);  // first page index in version 0
    std::memset(page.data() + 161, 0x99, 12);   // the data page table in version 0, not log state
    CTarnixCoreLogState log;
    // A different old LU address, so a version-0 page that kept it instead of copying the page's
    // one would fail the comparison.
    log.State.LastLUListAddress = {5, 6, 0};
    log.ParsePageHeader(4, page.data());
    TN_CORE_LOG_STATE expected = written;
    // In version 0 FirstPageIndex comes from byte 41, not from byte 49 as in later versions.
    expected.FirstPageIndex = 0x0BADF00D;
    // The 0x99 bytes at 161..172 must not reach the state: LastConsistentPage and its timestamp
    // stay 0.
    expected.LastConsistentPage = 0;
    expected.LastConsistentTimestamp = 0;
    EXPECT_EQ(Encoded(expected), Encoded(log.State));
    // 70 + 1.
    EXPECT_EQ(71u, log.NextTimestamp);
}

// Version 1 carries no log state: the page's own type tells what it is.
TEST(CTarnixCoreLogState, ParsesVersionOneHeadersByType) {
    // A version-1 page changes only the fields that belong to its own type; the case's apply
    // function makes those changes to the expected state.
    struct Case {
        std::uint8_t type;
        bool invalid;
        void (*apply)(TN_CORE_LOG_STATE& s);
    };
    constexpr std::uint32_t kPage = 600;
    constexpr std::uint64_t kTs = 900;
    // Data pages record the page and timestamp; page-map and hash DB pages also take a count, from
    // byte 53 and byte 69; LU-map and virtual-map pages, and the invalid type 7, change nothing.
    const Case cases[] = {
        {TN_PAGE_TYPE_DATA, false, [](TN_CORE_LOG_STATE& s) { s.LastDataPage = kPage, s.LastDataPageTimestamp = kTs; }},
        {TN_PAGE_TYPE_LU_MAP, false, [](TN_CORE_LOG_STATE&) {}},
        {TN_PAGE_TYPE_PAGE_MAP, false,
         [](TN_CORE_LOG_STATE& s) { s.LastPageMapPage = kPage, s.LastPageMapTimestamp = kTs, s.PageMapPages = 0x53; }},
        {TN_PAGE_TYPE_VIRTUAL_MAP, false, [](TN_CORE_LOG_STATE&) {}},
        {TN_PAGE_TYPE_HASH_DB, false,
         [](TN_CORE_LOG_STATE& s) { s.LastHashDBPage = kPage, s.HashDBTimestamp = kTs, s.HashDBPages = 0x69; }},
        {7, true, [](TN_CORE_LOG_STATE&) {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> page(256, 0);
        TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, 59, 1, c.type, kTs);
        TnStoreLe32(page.data() + TnPageHeader::kVersion, 1);
        // Each count is stored as its own offset (0x53 at 53, 0x69 at 69), so a count read from
        // the other place shows.
        TnStoreLe32(page.data() + 53, 0x53);
        TnStoreLe32(page.data() + 69, 0x69);
        CTarnixCoreLogState log;
        // Starting from the sample state shows which fields a version-1 page leaves alone.
        log.State = SampleState();
        TN_CORE_LOG_STATE expected = log.State;
        c.apply(expected);
        TraceCapture capture;
        log.ParsePageHeader(kPage, page.data());
        EXPECT_EQ(Encoded(expected), Encoded(log.State)) << static_cast<int>(c.type);
        // The timestamps are taken even from the type-7 page that is reported as invalid.
        EXPECT_EQ(kTs + 1, log.NextTimestamp);
        EXPECT_EQ(kTs, log.LastTimestamp);
        const auto texts = capture.Texts();
        EXPECT_EQ(c.invalid ? 1u : 0u, texts.size());
        if (c.invalid && !texts.empty()) {
            EXPECT_NE(std::string::npos, texts[0].find(") Invalid page type [7] at page [600]"));
        }
    }
}

// Version 6 is unknown: the state stays default, the timestamps keep their earlier 10 and 9, and
// only LastParsedPage moves, with one trace.
TEST(CTarnixCoreLogState, AnUnknownVersionChangesOnlyTheLastParsedPage) {
    auto page = HeaderPage(SampleState(), 6, TN_PAGE_TYPE_DATA, 500);
    CTarnixCoreLogState log;
    log.NextTimestamp = 10;
    log.LastTimestamp = 9;
    TraceCapture capture;
    log.ParsePageHeader(44, page.data());
    EXPECT_EQ(Encoded(TN_CORE_LOG_STATE{}), Encoded(log.State));
    EXPECT_EQ(44u, log.LastParsedPage);
    EXPECT_EQ(10u, log.NextTimestamp);
    EXPECT_EQ(9u, log.LastTimestamp);
    const auto texts = capture.Texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos,
              texts[0].find("*** CTarnixCoreOld::CTarnixCore::ParsePageHeader ("));
    EXPECT_NE(std::string::npos, texts[0].find(") Invalid version [6] at page [44]"));
}

// A stub is a header-only page: version 5, length 173, type none, and the log state in bytes
// 49..172.
TEST(CTarnixCoreLogState, AStubPageIsAHeaderOnlyPage) {
    std::vector<std::uint8_t> stub(8192, 0);
    CTarnixCoreLogState log;
    log.State = SampleState();
    // The arguments come in the order prev then next, so 39 becomes Prev and 41 Next.
    log.FillStubPage(stub.data(), 0xABCDEF0123456789ull, 0x1234, 39, 41);
    const std::uint8_t* page = stub.data();
    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page);
    EXPECT_EQ(0, std::memcmp(page, "TnHashDB", 8));
    EXPECT_EQ(5u, header.Version);
    EXPECT_EQ(173u, header.HeaderLength);
    EXPECT_EQ(0xABCDEF0123456789ull, header.DeviceId);
    // The stored header CRC must still match once the whole stub is filled.
    EXPECT_EQ(TnPageHeaderCrc(page), header.Crc);
    EXPECT_EQ(TN_PAGE_TYPE_NONE, header.Type);
    EXPECT_EQ(0x1234u, header.Timestamp);
    EXPECT_EQ(41u, header.Next);
    EXPECT_EQ(39u, header.Prev);
    EXPECT_EQ(TnHexBytes(kSampleBytes), std::vector<std::uint8_t>(page + 49, page + 173));
    // Every byte after the header stays zero.
    for (std::uint32_t i = 173; i < stub.size(); ++i) {
        ASSERT_EQ(0, page[i]) << "byte " << i;
    }
    // A reader replays the stub like any other page.
    CTarnixCoreLogState reader;
    reader.ParsePageHeader(40, page);
    // 0x1234 + 1, as for any other page.
    EXPECT_EQ(0x1235u, reader.NextTimestamp);
    EXPECT_EQ(SampleState().LastDataPage, reader.State.LastDataPage);
}

// Records each hook call as a string, so a test can compare both the order of calls and their
// arguments.
struct RecordingHooks final : CTarnixPageTraceHooks {
    std::vector<std::string> calls;
    void TraceLUList(std::uint32_t page, std::uint32_t firstBlock, std::uint32_t blockCount) override {
        calls.push_back("LU " + std::to_string(page) + ":" + std::to_string(firstBlock) + " " +
                        std::to_string(blockCount));
    }
    void TraceVirtualMapDump(std::uint32_t page, bool dumpData) override {
        calls.push_back("VMap " + std::to_string(page) + (dumpData ? " data" : ""));
    }
};

// A trace may come out as several texts, so a line is looked for in each of them.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(CTarnixCoreLogState, TracesADataPageWithEveryDescriptorForm) {
    constexpr std::uint32_t kBlock = 512;
    TN_CORE_LOG_STATE state = SampleState();
    state.LastLUListAddress = {21, 3, 0};
    state.LastLUListBlocks = 2;
    auto page = HeaderPage(state, 5, TN_PAGE_TYPE_DATA, 66);
    page.resize(16 * kBlock, 0);
    std::uint8_t* p = page.data();
    // Version 5 data page slot table: the first block's slot as 16 bits at 173, the descriptor
    // count at 175, and the descriptors from 179 at a stride of 38 bytes.
    TnStoreLe16(p + 173, 4);  // first block slot
    TnStoreLe32(p + 175, 4);
    const std::uint8_t hash[32] = {};
    // Descriptor i describes block slot 4 + i, which is why the trace names blocks 22:4 to 22:7;
    // VLBA 0x1234 prints as 4660.
    TnWriteDataBlockDescriptor(p + 179, 0x1234, hash);
    TnWriteMarkerDescriptor(p + 179 + 38, TN_PAGE_MARKER_LU_LIST);
    TnWriteMapChunkDescriptor(p + 179 + 76, TN_PAGE_VMAP_CHUNK_LUN, 9, 0, 66);
    // LU 2, chunk 8, VLBA 0x77, which prints as 119.
    TnWriteMapChunkDescriptor(p + 179 + 114, 2, 8, 0x77, 66);
    // The data block's first eight bytes; with dumpData they are printed followed by "...".
    for (int i = 0; i < 8; ++i) {
        p[4 * kBlock + i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (bool dumpData : {false, true}) {
        TraceCapture capture;
        RecordingHooks hooks;
        CTarnixCoreLogState log;
        log.TracePageHeader(p, static_cast<std::uint32_t>(page.size()), kBlock, 22, dumpData, &hooks);
        const auto texts = capture.Texts();
        EXPECT_TRUE(Contains(texts, "*** CTarnixCoreOld::CTarnixCore::TracePageHeader ("));
        EXPECT_TRUE(Contains(texts, "Page [22]:\r\n\tHeader version [5] \r\n\tType [1] (Data)\r\n\tTimestamp [66]"));
        // The timestamp is the sample's LastLUListTimestamp printed in decimal.
        EXPECT_TRUE(Contains(texts, "\tLast LU list [21:3] blocks [2] TS [6365651522798441041]\r\n"));
        EXPECT_TRUE(Contains(texts, ") Page [22] is data type. Has [4] block descriptors"));
        EXPECT_EQ(dumpData,
                  Contains(texts, "\tData block at [22:4]. VLBA [4660]. Data [A0 A1 A2 A3 A4 A5 A6 A7 ...]\r\n"));
        EXPECT_TRUE(Contains(texts, "\tLU list block at [22:5]\r\n"));
        EXPECT_TRUE(Contains(texts, "\tVMap chunk block at [22:6] chunk [9] TS [66]\r\n"));
        EXPECT_TRUE(Contains(texts, "\tLUMap chunk block at [22:7] LU [2] chunk [8] VLBA [119] TS [66]\r\n"));
        // With a data page only TraceLUList is called, once, with the state's LU list address 21:3
        // and its 2 blocks, whether dumpData is set or not.
        EXPECT_EQ(std::vector<std::string>{"LU 21:3 2"}, hooks.calls);
    }
}

TEST(CTarnixCoreLogState, TraceCutsADescriptorCountThatOverrunsThePage) {
    auto page = HeaderPage(SampleState(), 5, TN_PAGE_TYPE_DATA, 1);
    page.resize(512, 0);
    // A count that no 512-byte page could hold.
    TnStoreLe32(page.data() + 175, 0xFFFFFFFF);
    TraceCapture capture;
    CTarnixCoreLogState log;
    log.TracePageHeader(page.data(), 512, 512, 1, false, nullptr);
    // The 8 matches (512 - 179) / 38: room for descriptors alone, unlike TnDataPageCapacity, which
    // also counts a block per descriptor and gives 0 for this page.
    EXPECT_TRUE(Contains(capture.Texts(), "Page [1] has room for [8] block descriptors only"));
}

TEST(CTarnixCoreLogState, TracesDumpPagesAndOlderVersions) {
    RecordingHooks hooks;
    CTarnixCoreLogState log;
    auto vmap = HeaderPage(SampleState(), 5, TN_PAGE_TYPE_VIRTUAL_MAP, 1);
    // The dump fields: total bytes at 177, this piece's bytes at 181, its offset at 185.
    TnStoreLe32(vmap.data() + 177, 9000);
    TnStoreLe32(vmap.data() + 181, 4000);
    TnStoreLe32(vmap.data() + 185, 0);
    {
        TraceCapture capture;
        log.TracePageHeader(vmap.data(), 4096, 4096, 12, true, &hooks);
        EXPECT_TRUE(Contains(capture.Texts(), ") Page [12] is Vmap dump type. It has [4000] of [9000] bytes. Offset [0]"));
        EXPECT_TRUE(Contains(capture.Texts(), "(Virtual map)"));
    }
    // The sample's LU list address is a real page here, so TraceLUList runs for the dump page too
    // (0x44434241:0x4645 with 0x64636261 blocks, in decimal), before TraceVirtualMapDump gets the
    // traced page and dumpData.
    EXPECT_EQ((std::vector<std::string>{"LU 1145258561:17989 1684234849", "VMap 12 data"}), hooks.calls);

    auto v1 = HeaderPage(SampleState(), 1, TN_PAGE_TYPE_LU_MAP, 3);
    TraceCapture capture;
    // With null hooks no LU list or dump is printed; the version-1 page's type appears as its
    // number alone.
    log.TracePageHeader(v1.data(), 4096, 4096, 13, false, nullptr);
    log.TracePageHeader(HeaderPage(SampleState(), 6, TN_PAGE_TYPE_DATA, 3).data(), 4096, 4096, 14, false, nullptr);
    const auto texts = capture.Texts();
    // One text per call: the version-6 page yields only its invalid-version line.
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Page [13]:\r\n\tHeader version [1] \r\n\tType [2]\r\n\tTimestamp [3]"));
    EXPECT_NE(std::string::npos, texts[1].find(") Invalid version [6] at page [14]"));
}

}  // namespace
}  // namespace CTarnixCoreOld
