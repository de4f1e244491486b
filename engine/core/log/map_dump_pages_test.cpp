/*
 * Tests the map-dump page writer and reader against in-memory fakes. TnWriteMapDump splits a
 * request's bytes across up to eight log pages that it takes from a sink as flush contexts, and
 * TnGetMapDumpBuffer rebuilds those bytes by reading the pages back, starting from a named page.
 * FakeSink hands out contexts, records releases and page weights, and copies each released page
 * into a FakePages log. That log then serves as the reader for the same dump. WrittenDump ties the
 * two together and releases the final context itself, as a caller would. Later tests edit page
 * bytes, resealing the header CRC where the edit must get past that check, to show which
 * corruptions the reader refuses and that older layouts still read.
 */
#include "engine/core/log/map_dump_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

// Page size for every dump and read here. Room for data on a page is this size less the data
// offset in bytes, so it depends on the block size.
constexpr std::uint32_t kPageSize = 16384;
constexpr std::uint64_t kDevice = 0x1122334455667788ull;
constexpr std::uint32_t kWeight = 10;
constexpr DWORD kSinkFailure = WAIT_TIMEOUT;

// Version 5 dump page fields the tests look at.
constexpr std::uint32_t kTotal = 177;
// Byte offsets of 32-bit fields inside a page, four bytes apart. kLun is read as 16 bits, so
// kLUSize follows it two bytes later.
constexpr std::uint32_t kPiece = 181;
constexpr std::uint32_t kOffset = 185;
constexpr std::uint32_t kFirst = 189;
constexpr std::uint32_t kLun = 193;
constexpr std::uint32_t kLUSize = 195;

using Page = std::vector<std::uint8_t>;

// The written log: page index -> page image.
class FakePages : public CTarnixPageReader {
public:
    // The last parameter is ignored. A size of 0 reads the whole buffer.
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t) override {
        size = size == 0 ? bufferSize : size;
        // A reader caught in a loop runs out of reads instead of hanging the test.
        if (++m_Reads > kReadBudget) {
            return ERROR_GEN_FAILURE;
        }
        // A page never released into the log reports ERROR_READ_FAULT. ReaderPassesOnAMissingPage
        // expects the reader to return that code as it stands.
        const auto found = Pages.find(page);
        if (found == Pages.end()) {
            return ERROR_READ_FAULT;
        }
        // Widening to 64 bits keeps offset plus size from wrapping. For example, offset 16000 plus
        // size 0xFFFFF000 would wrap to a small 32-bit value and slip past the check.
        if (size > bufferSize || std::uint64_t{offsetInPage} + size > found->second.size()) {
            return ERROR_INVALID_PARAMETER;
        }
        std::memcpy(buffer, found->second.data() + offsetInPage, size);
        return ERROR_SUCCESS;
    }

    std::map<std::uint32_t, Page> Pages;

private:
    // Far more reads than any dump of eight pages needs, so only a reader that keeps going fails
    // on it.
    static constexpr std::uint32_t kReadBudget = 1000;
    std::uint32_t m_Reads = 0;
};

// Hands out contexts one ahead, as the core does, on pages 10, 13, 16...
// with timestamps 100, 101...; a release writes the page into `Log`.
class FakeSink : public CTarnixDumpPageSink {
public:
    // The failure test runs before any allocation, so a failing call hands out nothing new. The
    // sink keeps one context in reserve. The first call allocates two contexts and returns page
    // 10, whose Next is page 13. Each later call returns the reserved context and allocates
    // another one. Because of this, even the last page a dump uses has a Next whose page the tests
    // can compare with the header.
    DWORD NextContext(TN_CORE_FLUSH_CONTEXT** out) override {
        if (Handed() == FailContextAt) {
            return kSinkFailure;
        }
        if (m_Contexts.empty()) {
            Allocate();
        }
        TN_CORE_FLUSH_CONTEXT* context = m_Contexts.back().get();
        Allocate();
        context->Next = m_Contexts.back().get();
        *out = context;
        return ERROR_SUCCESS;
    }
    // Copies a full page from the context's buffer into the log, replacing any earlier image of
    // that page. The order of releases is kept so tests can check it.
    void Release(TN_CORE_FLUSH_CONTEXT* context) override {
        Released.push_back(context->Page);
        Log.Pages[context->Page].assign(context->Buffer, context->Buffer + kPageSize);
    }
    // The counter is 1-based and advances before the check, so FailReferenceAt = 2 fails the
    // second call. The failing call adds no weight.
    DWORD ReferenceDumpPage(std::uint32_t page, std::uint32_t weight) override {
        if (++m_References == FailReferenceAt) {
            return kSinkFailure;
        }
        Weights[page] += weight;
        return ERROR_SUCCESS;
    }
    // Weights are signed 64-bit, so a dereference without a matching reference shows up as a
    // negative value instead of wrapping.
    DWORD DereferenceDumpPage(std::uint32_t page, std::uint32_t weight) override {
        Weights[page] -= weight;
        return ERROR_SUCCESS;
    }

    // The reserved context is not counted. This gives 0 before any call and n after n successful
    // calls.
    std::uint32_t Handed() const { return m_Contexts.empty() ? 0 : static_cast<std::uint32_t>(m_Contexts.size() - 1); }
    TN_CORE_FLUSH_CONTEXT* Context(std::uint32_t i) const { return m_Contexts[i].get(); }

    // ~0u is never reached, so neither failure fires unless a test sets it.
    std::uint32_t FailContextAt = ~0u;    // the number of contexts handed out before NextContext fails
    std::uint32_t FailReferenceAt = ~0u;  // the 1-based ReferenceDumpPage call that fails
    FakePages Log;
    std::vector<std::uint32_t> Released;
    std::map<std::uint32_t, std::int64_t> Weights;

private:
    // Context index i gets page 10 + 3i and timestamp 100 + i. For example, index 2 gets page 16
    // and timestamp 102. Its buffer starts as all zeros.
    void Allocate() {
        const auto index = static_cast<std::uint32_t>(m_Contexts.size());
        auto context = std::make_unique<TN_CORE_FLUSH_CONTEXT>();
        context->Page = 10 + 3 * index;
        context->Timestamp = 100 + index;
        m_Buffers.emplace_back(kPageSize, 0);
        context->Buffer = m_Buffers.back().data();
        m_Contexts.push_back(std::move(context));
    }

    std::vector<std::unique_ptr<TN_CORE_FLUSH_CONTEXT>> m_Contexts;
    std::vector<Page> m_Buffers;  // moving a page vector keeps its bytes where they are
    std::uint32_t m_References = 0;
};

// Bytes depend on their index, so the comparisons catch a piece stored in the wrong place or
// order, not just the wrong length.
std::vector<std::uint8_t> Pattern(std::uint32_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + 7);
    }
    return data;
}

TN_CORE_MAP_DUMP_REQUEST Request(std::uint32_t blockSize, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    TN_CORE_MAP_DUMP_REQUEST request;
    request.Format = TN_CORE_DUMP_PAGE_FORMAT{kDevice, blockSize, kPageSize};
    request.Type = type;
    request.Weight = kWeight;
    request.Lun = 0x1234;
    request.LUSizeInBlocks = 0x0102030405060708ull;
    request.Data = data.data();
    request.TotalBytes = static_cast<std::uint32_t>(data.size());
    return request;
}

// A written dump, its last context released as the caller would.
struct WrittenDump {
    FakeSink Sink;
    TN_CORE_MAP_DUMP_WRITTEN Written;
    std::vector<std::uint8_t> Data;
    std::uint32_t BlockSize = 0;

    // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a void-returning
    // function and cannot be used in a constructor. The writer leaves the last context in the
    // caller's hands. Last is null when the write fails, and then nothing is released.
    WrittenDump(std::uint32_t blockSize, std::uint32_t size, std::uint8_t type = TN_PAGE_TYPE_LU_MAP)
        : Data(Pattern(size)), BlockSize(blockSize) {
        EXPECT_EQ(ERROR_SUCCESS, TnWriteMapDump(&Sink, Request(blockSize, type, Data), &Written));
        if (Written.Last != nullptr) {
            Sink.Release(Written.Last);
        }
    }
    // at() throws if the page was never released into the log.
    std::uint8_t* PageBytes(std::uint32_t i) { return Sink.Log.Pages.at(Written.Pages[i]).data(); }
    DWORD Read(CTarnixBuffer* buffer, TN_CORE_MAP_DUMP_READ* read, std::uint32_t start = 0) {
        // start indexes Written.Pages, so the read can begin at any page of the dump, not just the
        // first.
        return TnGetMapDumpBuffer(&Sink.Log, Written.Pages[start], BlockSize, kPageSize, buffer, read);
    }
};

// Recomputes the header CRC after a deliberate edit, so the reader gets past the CRC check and
// reaches the field the edit targets.
void Reseal(std::uint8_t* page) {
    TnStoreLe32(page + TnPageHeader::kCrc, TnPageHeaderCrc(page));
}

TEST(MapDumpPagesTest, RoundTripsDumpsAroundPageBoundaries) {
    for (const std::uint32_t blockSize : {4096u, 512u}) {
        // For example, 512-byte blocks with a data offset of 5 blocks give 16384 - 2560 = 13824
        // bytes of room.
        const std::uint32_t room = kPageSize - TnDumpDataOffsetBlocks(blockSize) * blockSize;
        ASSERT_EQ(room, TnDumpPageRoom(blockSize, kPageSize));
        // The sizes cover a page one byte short of full, an exactly full page, a one-byte spill
        // onto a second page, and the eight-page maximum.
        for (const std::uint32_t size : {room - 1, room, room + 1, 8 * room}) {
            for (const std::uint8_t type : {TN_PAGE_TYPE_LU_MAP, TN_PAGE_TYPE_VIRTUAL_MAP}) {
                SCOPED_TRACE(::testing::Message() << "block " << blockSize << " size " << size << " type "
                                                  << static_cast<int>(type));
                WrittenDump dump(blockSize, size, type);
                const TN_CORE_MAP_DUMP_WRITTEN& w = dump.Written;
                // Rounds up: room + 1 bytes needs 2 pages, and room bytes needs 1.
                const std::uint32_t pages = (size + room - 1) / room;
                ASSERT_EQ(pages, w.PageCount);
                ASSERT_EQ(pages, dump.Sink.Handed());
                EXPECT_EQ(dump.Sink.Context(pages - 1), w.Last);
                // The dump as a whole takes the first context's timestamp, 100.
                EXPECT_EQ(100u, w.Timestamp);
                for (std::uint32_t i = 0; i < pages; ++i) {
                    const TN_CORE_FLUSH_CONTEXT* context = dump.Sink.Context(i);
                    EXPECT_EQ(context->Page, w.Pages[i]);
                    EXPECT_EQ(context->Page, dump.Sink.Released[i]);  // in order, the last one by the caller
                    EXPECT_EQ(kWeight, dump.Sink.Weights[context->Page]);
                    const std::uint8_t* page = dump.PageBytes(i);
                    const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page);
                    EXPECT_EQ(TN_PAGE_COOKIE_MAP, header.Cookie);
                    EXPECT_EQ(5u, header.Version);
                    EXPECT_EQ(217u, header.HeaderLength);
                    EXPECT_EQ(kDevice, header.DeviceId);
                    EXPECT_EQ(TnPageHeaderCrc(page), header.Crc);
                    EXPECT_EQ(type, header.Type);
                    EXPECT_EQ(context->Timestamp, header.Timestamp);
                    // On the last page this names the sink's reserved context, whose page the dump
                    // never uses.
                    EXPECT_EQ(context->Next->Page, header.Next);
                    EXPECT_EQ(TnDumpDataOffsetBlocks(blockSize), TnLoadLe32(page + TnPageHeader::kDumpDataOffset));
                    EXPECT_EQ(size, TnLoadLe32(page + kTotal));
                    EXPECT_EQ(std::min(room, size - i * room), TnLoadLe32(page + kPiece));
                    EXPECT_EQ(i * room, TnLoadLe32(page + kOffset));
                    EXPECT_EQ(w.Pages[0], TnLoadLe32(page + kFirst));
                    const bool lu = type == TN_PAGE_TYPE_LU_MAP;
                    EXPECT_EQ(lu ? 0x1234u : 0u, TnLoadLe16(page + kLun));
                    EXPECT_EQ(lu ? 0x0102030405060708ull : 0u, TnLoadLe64(page + kLUSize));
                }
                // The page list has eight slots.
                for (std::uint32_t i = pages; i < 8; ++i) {
                    EXPECT_EQ(0u, w.Pages[i]);  // a 0 ends a short list
                }

                // From any of its pages the whole dump reads back.
                for (const std::uint32_t start : {0u, pages - 1}) {
                    CTarnixBuffer buffer;
                    TN_CORE_MAP_DUMP_READ read;
                    ASSERT_EQ(ERROR_SUCCESS, dump.Read(&buffer, &read, start));
                    ASSERT_EQ(size, buffer.Size());
                    EXPECT_EQ(0, std::memcmp(dump.Data.data(), buffer.Data(), size));
                    EXPECT_EQ(5u, read.Version);
                    EXPECT_EQ(pages, read.PageCount);
                    EXPECT_TRUE(std::equal(w.Pages, w.Pages + 8, read.Pages));
                }
            }
        }
    }
}

TEST(MapDumpPagesTest, TwoPageDumpSplitsAtRoom) {
    const std::uint32_t room = TnDumpPageRoom(4096, kPageSize);
    WrittenDump dump(4096, room + 1);
    ASSERT_EQ(2u, dump.Written.PageCount);
    EXPECT_EQ(0u, TnLoadLe32(dump.PageBytes(0) + kOffset));
    EXPECT_EQ(room, TnLoadLe32(dump.PageBytes(0) + kPiece));
    EXPECT_EQ(room, TnLoadLe32(dump.PageBytes(1) + kOffset));
    EXPECT_EQ(1u, TnLoadLe32(dump.PageBytes(1) + kPiece));
    // Page 1's data area begins at byte 4096 for 4096-byte blocks. Its first byte must be byte
    // `room` of the dump, so the split happens exactly at room.
    EXPECT_EQ(dump.Data[room], dump.PageBytes(1)[4096]);
    // Each page carries its own context's time, so the log's times rise.
    EXPECT_LT(TnLoadLe64(dump.PageBytes(0) + TnPageHeader::kTimestamp),
              TnLoadLe64(dump.PageBytes(1) + TnPageHeader::kTimestamp));
}

TEST(MapDumpPagesTest, SmallBlocksKeepTheLUMapAreaClear) {
    // (512 + 192) / 512 would put the data at byte 512, inside the LU-map area.
    WrittenDump dump(512, 100);
    // Five blocks of 512 put the data at byte 2560.
    EXPECT_EQ(5u, TnLoadLe32(dump.PageBytes(0) + TnPageHeader::kDumpDataOffset));
    EXPECT_EQ(0, std::memcmp(dump.Data.data(), dump.PageBytes(0) + 5 * 512, 100));
}

// Even an empty dump takes a page, so there is a first page to name and read from.
TEST(MapDumpPagesTest, EmptyDumpTakesOnePageAndReadsEmpty) {
    WrittenDump dump(4096, 0);
    ASSERT_EQ(1u, dump.Written.PageCount);
    ASSERT_NE(nullptr, dump.Written.Last);
    CTarnixBuffer buffer;
    TN_CORE_MAP_DUMP_READ read;
    ASSERT_EQ(ERROR_SUCCESS, dump.Read(&buffer, &read));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(5u, read.Version);
}

// 8 * room + 1 bytes needs nine pages. The writer must refuse it before taking any context or
// adding any weight, leaving nothing to undo.
TEST(MapDumpPagesTest, DumpBeyondEightPagesIsRefusedBeforeAnyContext) {
    const std::uint32_t room = TnDumpPageRoom(4096, kPageSize);
    const std::vector<std::uint8_t> data = Pattern(8 * room + 1);
    FakeSink sink;
    TN_CORE_MAP_DUMP_WRITTEN written;
    EXPECT_EQ(ERROR_NOT_SUPPORTED, TnWriteMapDump(&sink, Request(4096, TN_PAGE_TYPE_VIRTUAL_MAP, data), &written));
    EXPECT_EQ(0u, sink.Handed());
    EXPECT_TRUE(sink.Weights.empty());
    EXPECT_EQ(nullptr, written.Last);
}

TEST(MapDumpPagesTest, BadRequestsAreRefused) {
    const std::vector<std::uint8_t> data = Pattern(10);
    // Each edit is applied alone to an otherwise valid request. A page-map type is refused here
    // because page-map dump pages are built by TnBuildPageMapDumpPage instead.
    const std::function<void(TN_CORE_MAP_DUMP_REQUEST&)> edits[] = {
        [](TN_CORE_MAP_DUMP_REQUEST& r) { r.Type = TN_PAGE_TYPE_PAGE_MAP; },
        [](TN_CORE_MAP_DUMP_REQUEST& r) { r.Data = nullptr; },
        [](TN_CORE_MAP_DUMP_REQUEST& r) { r.Format.PageSize = 4096; },  // no room past the header block
        [](TN_CORE_MAP_DUMP_REQUEST& r) { r.Format.BlockSize = 0; },
    };
    for (const auto& edit : edits) {
        TN_CORE_MAP_DUMP_REQUEST request = Request(4096, TN_PAGE_TYPE_LU_MAP, data);
        edit(request);
        // A fresh sink for each edit, so Handed() counts only that attempt.
        FakeSink sink;
        TN_CORE_MAP_DUMP_WRITTEN written;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, TnWriteMapDump(&sink, request, &written));
        EXPECT_EQ(0u, sink.Handed());
    }
}

// A failure half-way: the context in hand goes back wiped (the core writes
// a stub there), the weights already added are taken back.
TEST(MapDumpPagesTest, FailureHalfWayReleasesAndUndoes) {
    const std::uint32_t room = TnDumpPageRoom(4096, kPageSize);
    const std::vector<std::uint8_t> data = Pattern(3 * room);
    struct Case {
        const char* Name;
        std::uint32_t FailContextAt;
        std::uint32_t FailReferenceAt;
        std::uint32_t Handed;
        bool LastWiped;
    };
    // In the first case, the third NextContext call fails with two contexts handed out, and the
    // last one released keeps nonzero bytes. In the second case, the second ReferenceDumpPage call
    // fails, also with two handed out, and the last one released is all zeros.
    const Case cases[] = {
        {"third context", 2, ~0u, 2, false},
        {"second reference", ~0u, 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeSink sink;
        sink.FailContextAt = c.FailContextAt;
        sink.FailReferenceAt = c.FailReferenceAt;
        TN_CORE_MAP_DUMP_WRITTEN written;
        EXPECT_EQ(kSinkFailure, TnWriteMapDump(&sink, Request(4096, TN_PAGE_TYPE_LU_MAP, data), &written));
        EXPECT_EQ(nullptr, written.Last);
        EXPECT_EQ(0u, written.PageCount);
        ASSERT_EQ(c.Handed, sink.Handed());
        // Every context handed out, including the one held when the failure hit, has gone back to
        // the sink.
        ASSERT_EQ(c.Handed, sink.Released.size());  // nothing is left held
        // References taken before the failure must be matched by dereferences, so each page nets
        // to zero.
        for (const auto& [page, weight] : sink.Weights) {
            EXPECT_EQ(0, weight) << "page " << page;
        }
        const Page& last = sink.Log.Pages.at(sink.Released.back());
        EXPECT_EQ(c.LastWiped, std::all_of(last.begin(), last.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(MapDumpPagesTest, ReaderRefusesPagesThatDoNotBelong) {
    const std::uint32_t room = TnDumpPageRoom(4096, kPageSize);
    struct Case {
        const char* Name;
        std::uint32_t Page;  // of the dump
        std::function<void(std::uint8_t*, const TN_CORE_MAP_DUMP_WRITTEN&)> Edit;
    };
    // Each case edits one page of a three-page dump with a last piece of room - 5 bytes, total 3 *
    // room - 5. For example, a piece of room - 4 on page 2 ends at 3 * room - 4, one byte past the
    // total. An offset of room + 1 on page 2 breaks the expected 2 * room. A total of room / 2 is
    // smaller than page 0's full piece of room.
    const Case cases[] = {
        {"bad cookie", 0, [](std::uint8_t* p, auto&) { p[3] ^= 1; Reseal(p); }},
        {"bad CRC", 1, [](std::uint8_t* p, auto&) { p[TnPageHeader::kDeviceId] ^= 1; }},
        {"page-map type", 1, [](std::uint8_t* p, auto&) { p[TnPageHeader::kType] = TN_PAGE_TYPE_PAGE_MAP; }},
        {"data type", 0, [](std::uint8_t* p, auto&) { p[TnPageHeader::kType] = TN_PAGE_TYPE_DATA; }},
        {"other dump type", 2, [](std::uint8_t* p, auto&) { p[TnPageHeader::kType] = TN_PAGE_TYPE_VIRTUAL_MAP; }},
        {"version 6", 1, [](std::uint8_t* p, auto&) { TnStoreLe32(p + TnPageHeader::kVersion, 6); Reseal(p); }},
        {"offset out of order", 2, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kOffset, room + 1); }},
        {"offset beyond the total", 1, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kOffset, 3 * room); }},
        {"piece past the page", 1, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kPiece, room + 1); }},
        {"piece past the total", 2, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kPiece, room - 4); }},
        {"empty piece", 1, [](std::uint8_t* p, auto&) { TnStoreLe32(p + kPiece, 0); }},
        {"empty piece naming itself Next", 1,
         [](std::uint8_t* p, const TN_CORE_MAP_DUMP_WRITTEN& w) {
             // A zero piece and a Next that names the page itself: the reader must refuse this
             // rather than read the same page again and again.
             TnStoreLe32(p + kPiece, 0);
             TnStoreLe32(p + TnPageHeader::kNext, w.Pages[1]);
         }},
        {"data offset 0", 1, [](std::uint8_t* p, auto&) { TnStoreLe32(p + TnPageHeader::kDumpDataOffset, 0); }},
        {"other total", 1, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kTotal, 3 * room + 1); }},
        {"other first page", 2, [](std::uint8_t* p, auto&) { TnStoreLe32(p + kFirst, 11); }},
        {"Next loops back", 1,
         [](std::uint8_t* p, const TN_CORE_MAP_DUMP_WRITTEN& w) { TnStoreLe32(p + TnPageHeader::kNext, w.Pages[0]); }},
        {"total beyond a page's piece", 0, [&](std::uint8_t* p, auto&) { TnStoreLe32(p + kTotal, room / 2); }},
        // Bytes 28..172 are covered by neither the header CRC nor the piece's.
        {"first block not matching its seal", 1,
         [](std::uint8_t* p, auto&) {
             // The seal is taken first and the bit is flipped afterwards, so the bytes no longer
             // match it. The unsealed cases show that this mismatch is not caught by the header
             // CRC.
             TnSealHeaderBlock(p, 4096);
             p[TnPageHeader::kTimestamp + 2] ^= 0x04;
         }},
        {"first page's log state not matching its seal", 0,
         [](std::uint8_t* p, auto&) {
             // Changes a byte of the first page's last-consistent timestamp after sealing, another
             // field only the seal covers.
             TnSealHeaderBlock(p, 4096);
             p[TnPageHeader::kLastConsistentTimestamp + 7] ^= 0x01;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The dump is rebuilt for each case so that edits do not build up.
        WrittenDump dump(4096, 3 * room - 5);
        c.Edit(dump.PageBytes(c.Page), dump.Written);
        CTarnixBuffer buffer;
        TN_CORE_MAP_DUMP_READ read;
        EXPECT_EQ(ERROR_INVALID_DATA, dump.Read(&buffer, &read));
        // A refused read leaves the buffer empty rather than partly filled.
        EXPECT_TRUE(buffer.IsEmpty());
    }
    // Sealed as the log writer seals them and left alone, the pages read.
    WrittenDump dump(4096, 3 * room - 5);
    for (std::uint32_t i = 0; i < 3; ++i) {
        TnSealHeaderBlock(dump.PageBytes(i), 4096);
    }
    CTarnixBuffer buffer;
    TN_CORE_MAP_DUMP_READ read;
    ASSERT_EQ(ERROR_SUCCESS, dump.Read(&buffer, &read));
    EXPECT_EQ(0, std::memcmp(buffer.Data(), dump.Data.data(), dump.Data.size()));
}

// A missing page is reported with the log's own read error, not as bad data.
TEST(MapDumpPagesTest, ReaderPassesOnAMissingPage) {
    WrittenDump dump(4096, 2 * TnDumpPageRoom(4096, kPageSize));
    dump.Sink.Log.Pages.erase(dump.Written.Pages[1]);
    CTarnixBuffer buffer;
    TN_CORE_MAP_DUMP_READ read;
    EXPECT_EQ(ERROR_READ_FAULT, dump.Read(&buffer, &read));
    EXPECT_TRUE(buffer.IsEmpty());
}

// Rewrites a version 5 dump page into the layout of an older version.
void Downgrade(std::uint8_t* page, std::uint32_t version) {
    // Reads the five consecutive 32-bit fields starting at the data-offset field, along with Next,
    // before the header tail is cleared.
    const std::uint32_t next = TnLoadLe32(page + TnPageHeader::kNext);
    std::uint32_t fields[5];
    for (std::uint32_t i = 0; i < 5; ++i) {
        fields[i] = TnLoadLe32(page + TnPageHeader::kDumpDataOffset + 4 * i);
    }
    // Clears everything from Next to the end of the header, so no version-5 value is left where
    // the older layout expects other fields or zeros.
    std::memset(page + TnPageHeader::kNext, 0, TN_PAGE_HEADER_LENGTH - TnPageHeader::kNext);
    // The target offsets depend on the layout version and are used as they stand.
    const std::uint32_t base = version == 0 ? 161 : 49;
    for (std::uint32_t i = 0; i < 5; ++i) {
        TnStoreLe32(page + base + 4 * i, fields[i]);
    }
    TnStoreLe32(page + (version == 0 ? 45 : 41), next);
    TnStoreLe32(page + TnPageHeader::kVersion, version);
    // Both the version and the layout changed, so the CRC must be recomputed for the page to pass
    // the header check.
    Reseal(page);
}

TEST(MapDumpPagesTest, ReaderUnderstandsOlderLayouts) {
    const std::uint32_t room = TnDumpPageRoom(512, kPageSize);
    // Versions 2 and 4 keep the version-5 layout and only change the version number. Versions 0
    // and 1 are rebuilt by Downgrade.
    for (const std::uint32_t version : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(version);
        // 2 * room + 3 bytes fills three pages. The read starts from the middle page (index 1).
        WrittenDump dump(512, 2 * room + 3);
        for (std::uint32_t i = 0; i < dump.Written.PageCount; ++i) {
            if (version < 2) {
                Downgrade(dump.PageBytes(i), version);
            } else {
                TnStoreLe32(dump.PageBytes(i) + TnPageHeader::kVersion, version);
                Reseal(dump.PageBytes(i));
            }
        }
        CTarnixBuffer buffer;
        TN_CORE_MAP_DUMP_READ read;
        ASSERT_EQ(ERROR_SUCCESS, dump.Read(&buffer, &read, 1));
        EXPECT_EQ(version, read.Version);
        EXPECT_EQ(3u, read.PageCount);
        ASSERT_EQ(dump.Data.size(), buffer.Size());
        EXPECT_EQ(0, std::memcmp(dump.Data.data(), buffer.Data(), buffer.Size()));
    }
}

// A dump is known by at most eight pages: a ninth is refused, never
// followed (its page could never be freed with the dump).
TEST(MapDumpPagesTest, ReaderRefusesANinthDumpPage) {
    // Ten pages, 20 through 29, are chained by Next to 21 through 30, each holding a 100-byte
    // piece. A data offset of 1 block at 4096-byte blocks places each piece at byte 4096. The
    // reader must stop at the ninth page rather than follow the chain.
    constexpr std::uint32_t kPages = 10;
    constexpr std::uint32_t kPieceBytes = 100;
    const std::vector<std::uint8_t> data = Pattern(kPages * kPieceBytes);
    FakePages log;
    for (std::uint32_t i = 0; i < kPages; ++i) {
        Page& page = log.Pages[20 + i];
        page.assign(kPageSize, 0);
        TnWritePageHeader(page.data(), TN_PAGE_COOKIE_MAP, TN_PAGE_HEADER_LENGTH, kDevice, TN_PAGE_TYPE_VIRTUAL_MAP,
                          100 + i);
        TnStoreLe32(page.data() + TnPageHeader::kNext, 21 + i);
        TnStoreLe32(page.data() + TnPageHeader::kDumpDataOffset, 1);
        TnStoreLe32(page.data() + kTotal, kPages * kPieceBytes);
        TnStoreLe32(page.data() + kPiece, kPieceBytes);
        TnStoreLe32(page.data() + kOffset, i * kPieceBytes);
        TnStoreLe32(page.data() + kFirst, 20);
        std::memcpy(page.data() + 4096, data.data() + i * kPieceBytes, kPieceBytes);
    }
    CTarnixBuffer buffer;
    TN_CORE_MAP_DUMP_READ read;
    EXPECT_EQ(ERROR_INVALID_DATA, TnGetMapDumpBuffer(&log, 20, 4096, kPageSize, &buffer, &read));
    EXPECT_EQ(0u, buffer.Size());
}

TEST(MapDumpPagesTest, PageMapPageHoldsOnePageOfDump) {
    for (const std::uint32_t blockSize : {4096u, 512u}) {
        SCOPED_TRACE(blockSize);
        const std::uint32_t room = TnDumpPageRoom(blockSize, kPageSize);
        const TN_CORE_DUMP_PAGE_FORMAT format{kDevice, blockSize, kPageSize};
        const std::vector<std::uint8_t> dump = Pattern(room + 1);
        Page page(kPageSize, 0);

        // A piece one byte over room is refused before any byte of the page is written.
        EXPECT_EQ(ERROR_NOT_SUPPORTED, TnBuildPageMapDumpPage(page.data(), format, 300, 77, dump.data(), room + 1));
        EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; }));

        // The header takes its timestamp (300) and Next (77) from the arguments, and the page-map
        // cookie tells this page apart from ordinary map dump pages.
        ASSERT_EQ(ERROR_SUCCESS, TnBuildPageMapDumpPage(page.data(), format, 300, 77, dump.data(), room));
        const TN_CORE_PAGE_HEADER header = TN_CORE_PAGE_HEADER::Decode(page.data());
        EXPECT_EQ(TN_PAGE_COOKIE_PAGE_MAP, header.Cookie);
        EXPECT_EQ(5u, header.Version);
        EXPECT_EQ(217u, header.HeaderLength);
        EXPECT_EQ(kDevice, header.DeviceId);
        EXPECT_EQ(TnPageHeaderCrc(page.data()), header.Crc);
        EXPECT_EQ(TN_PAGE_TYPE_PAGE_MAP, header.Type);
        EXPECT_EQ(300u, header.Timestamp);
        EXPECT_EQ(77u, header.Next);
        const std::uint32_t dataBlocks = TnDumpDataOffsetBlocks(blockSize);
        EXPECT_EQ(dataBlocks, TnLoadLe32(page.data() + TnPageHeader::kDumpDataOffset));
        // Expected values of the dump fields on a page-map page: total 1, piece and offset both
        // room, and first page 0.
        EXPECT_EQ(1u, TnLoadLe32(page.data() + kTotal));
        EXPECT_EQ(room, TnLoadLe32(page.data() + kPiece));
        EXPECT_EQ(room, TnLoadLe32(page.data() + kOffset));
        EXPECT_EQ(0u, TnLoadLe32(page.data() + kFirst));
        EXPECT_EQ(0, std::memcmp(dump.data(), page.data() + dataBlocks * blockSize, room));
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
