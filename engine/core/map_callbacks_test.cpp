// The core's map callbacks against the real page packer and virtual map,
// over a page space that keeps its pages in memory.
#include "engine/core/map_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/maps/map_chunk_pool.h"
#include "engine/maps/map_chunk_storage_ram.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/page_packer.h"
#include "engine/maps/vmap_entry.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/cached_hash_reader.h"
#include "engine/platform/sync_objects.h"
#include "engine/space/space_stub_test_support.h"

using namespace CTarnixCoreOld;
using Tarnix::CTarnixMapChunkPool;
using Tarnix::CTarnixMapChunkStorageRAM;
using Tarnix::CTarnixMapContainerVirtual;
using Tarnix::MAP_CHUNK;
using Tarnix::TN_VMAP_NO_BUCKET;
using Tarnix::TnPageAddressToU64;

namespace {

// A page of 0x40000 bytes holds 0x40000 / 4096 = 64 blocks; block 0 carries the page header and
// the data slots follow it.
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = 0x40000;
constexpr std::uint64_t kDevice = 0x5151;
// Capacity of the virtual map under test; VLBAs below it can be written, read and unmapped.
constexpr std::uint64_t kVlbas = 4000;

// Pages in memory, reference counts and page verdicts as the space keeps them.
class MemorySpace final : public CTarnixSpaceStub {
public:
    // A size of 0 means the whole buffer. The buffer is zeroed first, so a page the test never
    // stored reads as all zeros. Callers must keep offsetInPage plus the byte count within the
    // stored page. Each call is counted in `reads`, which the block-check test uses to prove a
    // header is read once.
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t) override {
        ++reads[page];
        const std::uint32_t bytes = size == 0 ? bufferSize : size;
        std::memset(buffer, 0, bytes);
        const auto found = pages.find(page);
        if (found != pages.end()) {
            std::memcpy(buffer, found->second.data() + offsetInPage, bytes);
        }
        return ERROR_SUCCESS;
    }
    // Counters are signed, so more decrements than increments show up as a negative count rather
    // than wrapping.
    DWORD IncrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override {
        counters[page] += static_cast<int>(count);
        return ERROR_SUCCESS;
    }
    DWORD DecrementPageReferenceCounter(std::uint32_t page, std::uint32_t count) override {
        counters[page] -= static_cast<int>(count);
        return ERROR_SUCCESS;
    }
    // A page counts as checked once any verdict, valid or not, is stored. IsPageValid reads
    // through operator[], so asking about an unchecked page stores false and marks it checked from
    // then on.
    bool IsPageChecked(std::uint32_t page) override { return verdicts.count(page) != 0; }
    bool IsPageValid(std::uint32_t page) override { return verdicts[page]; }
    void SetPageValidity(std::uint32_t page, bool valid) override { verdicts[page] = valid; }
    // Pages in `phantoms` belong to phantom segments; IsPageExisting is expected to report them as
    // missing.
    bool TestIsPagePhantome(std::uint32_t page) override { return phantoms.count(page) != 0; }

    std::map<std::uint32_t, std::vector<std::uint8_t>> pages;
    std::map<std::uint32_t, int> reads;
    std::map<std::uint32_t, int> counters;
    std::map<std::uint32_t, bool> verdicts;
    std::set<std::uint32_t> phantoms;
};

// Records each LU number OnLUMapChanged reports, in call order, so tests can assert which LU maps
// a call touched and that a refused call touched none.
class TestCallbacks final : public CTarnixCoreMapCallbacks {
public:
    std::vector<std::uint16_t> changedLUs;

protected:
    void OnLUMapChanged(std::uint16_t lun) override { changedLUs.push_back(lun); }
};

// A log page header of this device, page `index`, with the given links.
std::vector<std::uint8_t> LogPage(std::uint32_t next, std::uint32_t prev, std::uint64_t device = kDevice,
                                  std::uint64_t cookie = TN_PAGE_COOKIE_DATA) {
    // Block 0 gets the header and its Next/Prev links as little-endian words. Every later byte i
    // gets i / 4096, so block 3 (bytes 12288 to 16383) is filled with 3s. That lets a reader tell
    // which slot it was given; the 64 slot numbers fit in a byte.
    std::vector<std::uint8_t> page(kPage, 0);
    TnWritePageHeader(page.data(), cookie, TN_PAGE_HEADER_LENGTH, device, TN_PAGE_TYPE_DATA, 5);
    TnStoreLe32(page.data() + TnPageHeader::kNext, next);
    TnStoreLe32(page.data() + TnPageHeader::kPrev, prev);
    for (std::uint32_t i = kBlock; i < kPage; ++i) {
        page[i] = static_cast<std::uint8_t>(i / kBlock);  // each block holds its slot number
    }
    return page;
}

class MapCallbacksTest : public ::testing::Test {
protected:
    // The order matters: each object is created over the ones before it (virtual map over storage
    // and pool, packer over the virtual map, hash reader over the space). Filling MapServices then
    // points the core's callbacks at these same objects. The storage gets 4000 / (4096 / 12) + 1 =
    // 4000 / 341 + 1 = 12 chunks.
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, pool.Create(kBlock, 0));
        ASSERT_EQ(ERROR_SUCCESS, lock.Create());
        auto* storage = new CTarnixMapChunkStorageRAM(kBlock, kVlbas / (kBlock / 12) + 1);
        ASSERT_EQ(ERROR_SUCCESS, storage->Initialize());
        ASSERT_EQ(ERROR_SUCCESS, vmap.Create(&core, storage, &pool, kBlock, 1, kVlbas));
        ASSERT_EQ(ERROR_SUCCESS, packer.Create(&vmap, kBlock, kPage, kBlock, 1));
        packer.Initialize();
        ASSERT_EQ(ERROR_SUCCESS, hashReader.Create(&space, kPage, kBlock));
        TN_CORE_MAP_SERVICES& s = core.MapServices();
        s.Space = &space;
        s.Packer = &packer;
        s.VirtualMap = &vmap;
        s.ChunkPool = &pool;
        s.DereferenceLock = &lock;
        s.HashReader = &hashReader;
        s.BlockSize = kBlock;
        s.BlocksPerMapChunk = 1;
        s.DeviceId = kDevice;
        packer.ReserveBlocksEx(16);
    }

    // The address is seeded with 0xDEAD and 0xBEEF so that a lookup leaving it untouched cannot
    // pass for a real page 0 or a current-page entry.
    PAGE_ADDRESS Read(std::uint64_t vlba) {
        PAGE_ADDRESS address{0xDEAD, 0xBEEF, 0};
        EXPECT_EQ(ERROR_SUCCESS, core.GetVirtualLBAAddress(vlba, &address));
        return address;
    }
    // Every chunk is recorded for TearDown. The tests' expectations imply that a fresh chunk has
    // reference count 1, so 2 means one further holder.
    MAP_CHUNK* NewChunk(std::uint32_t number) {
        MAP_CHUNK* chunk = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, pool.AllocateMapChunk(&chunk, true));
        chunk->ChunkNumber = number;
        chunks.push_back(chunk);
        return chunk;
    }
    // Packs the open page as page `index` and puts it into the space.
    void Pack(std::uint32_t index) {
        // PackPage only lays out the queued items. The test adds the header and the first-slot
        // offset itself, then stores the page so that later reads and hash lookups find it under
        // `index`.
        std::vector<std::uint8_t> page(kPage, 0);
        std::uint32_t items = 0;
        ASSERT_EQ(ERROR_SUCCESS, packer.PackPage(page.data(), index, 9, &items));
        // What the flush path adds to a packed page: the header and the first slot.
        TnWritePageHeader(page.data(), TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, kDevice, TN_PAGE_TYPE_DATA, 9);
        TnStoreLe16(page.data() + TnPageHeader::kTypeSpecific, packer.FirstBlockOffset());
        space.pages[index] = page;
    }
    // Each chunk is released once, for the reference NewChunk took; references taken for the
    // packer are not given back here.
    void TearDown() override {
        for (MAP_CHUNK* chunk : chunks) {
            pool.ReleaseMapChunk(chunk);
        }
    }

    MemorySpace space;
    CTarnixMapChunkPool pool;
    CTarnixCritical lock;
    TestCallbacks core;
    CTarnixMapContainerVirtual vmap;
    CTarnixPagePacker packer;
    CTarnixCachedHashReader hashReader;
    std::vector<MAP_CHUNK*> chunks;
};

}  // namespace

TEST_F(MapCallbacksTest, ReserveMapChunkGivesTheChunkAVlbaInTheOpenPage) {
    MAP_CHUNK* chunk = NewChunk(3);
    std::uint64_t vlba = 0;
    std::int32_t reserve = 5;
    // `reserve` starts at 5 and must drop by exactly the two slots the reservation consumes.
    ASSERT_EQ(ERROR_SUCCESS, core.ReserveMapChunk(2, 3, chunk, &vlba, &reserve));
    EXPECT_NE(0u, vlba);
    EXPECT_EQ(3, reserve);  // one slot for the LU-map chunk, one for the virtual-map chunk of its VLBA
    EXPECT_EQ(2, chunk->ReferenceCount.load());  // the packer's reference
    EXPECT_EQ(std::vector<std::uint16_t>{2}, core.changedLUs);
    EXPECT_EQ(TnPageIndexCurrent, Read(vlba).PageIndex);
    // Before packing, the VLBA names the open page and the virtual map holds no bucket for it yet.
    EXPECT_EQ(TN_VMAP_NO_BUCKET, [&] {
        std::uint32_t bucket = 0;
        PAGE_ADDRESS ignored{};
        vmap.Read(vlba, &bucket, &ignored);
        return bucket;
    }());
    // Packing places the chunk and tells the virtual map where.
    Pack(7);
    const PAGE_ADDRESS placed = Read(vlba);
    EXPECT_EQ(7u, placed.PageIndex);
    EXPECT_GE(placed.Slot, packer.FirstBlockOffset());
}

// When the packer refuses the chunk, nothing will ever report where it
// landed: the VLBA must not stay naming the open page.
TEST_F(MapCallbacksTest, ReserveMapChunkRefusedByThePackerLeavesNoVlbaBehind) {
    // A reserve of 100 keeps the reserve from being the limit, so only the packer's room can
    // refuse.
    std::int32_t reserve = 100;
    std::uint64_t first = 0;
    ASSERT_EQ(ERROR_SUCCESS, core.ReserveMapChunk(2, 1, NewChunk(1), &first, &reserve));
    // Fill the rest of the open page with chunks.
    DWORD full = ERROR_SUCCESS;
    // Each chunk the packer accepts gets an extra pool reference to match the one the packer will
    // give back. The loop ends at the first refusal, and that error code is expected from
    // ReserveMapChunk below.
    for (std::uint32_t n = 100; full == ERROR_SUCCESS; ++n) {
        MAP_CHUNK* chunk = NewChunk(n);
        full = packer.AddMapBlock(chunk, 3, n, 1000 + n);
        if (full == ERROR_SUCCESS) {
            pool.ReferenceMapChunk(chunk);
        }
    }
    ASSERT_NE(ERROR_SUCCESS, full);
    MAP_CHUNK* chunk = NewChunk(3);
    std::uint64_t vlba = 0;
    // A refused reservation must pass the packer's error through, leave `vlba` at 0, keep the
    // chunk's count at 1 and report no further LU change.
    EXPECT_EQ(full, core.ReserveMapChunk(2, 3, chunk, &vlba, &reserve));
    EXPECT_EQ(0u, vlba);
    EXPECT_EQ(1, chunk->ReferenceCount.load());
    EXPECT_EQ(std::vector<std::uint16_t>{2}, core.changedLUs);
    // This checks VLBAs 1 through first+7: only the first reservation's VLBA names the open page;
    // every other one stays free (page 0).
    for (std::uint64_t v = 1; v < first + 8; ++v) {
        EXPECT_EQ(v == first ? TnPageIndexCurrent : 0u, Read(v).PageIndex) << v;
    }
}

TEST_F(MapCallbacksTest, ReserveVMapChunkDereferencesOnlyARealPreviousPage) {
    MAP_CHUNK* first = NewChunk(0);
    PAGE_ADDRESS location{1, 1, 0};
    // Previous page 0 means the chunk had no earlier place, so nothing is queued for dereference.
    // The seeded location {1,1,0} must be overwritten with the open page.
    ASSERT_EQ(ERROR_SUCCESS, core.ReserveVMapChunk(first, 0, &location, 0));
    EXPECT_EQ(TnPageIndexCurrent, location.PageIndex);
    EXPECT_EQ(0, packer.DereferenceCount());
    EXPECT_EQ(2, first->ReferenceCount.load());

    MAP_CHUNK* second = NewChunk(1);
    // Previous page 12 is queued once, with count 1.
    ASSERT_EQ(ERROR_SUCCESS, core.ReserveVMapChunk(second, 1, &location, 12));
    ASSERT_EQ(1, packer.DereferenceCount());
    EXPECT_EQ(12u, packer.DereferenceEntries()[0].PageIndex);
    EXPECT_EQ(1, packer.DereferenceEntries()[0].Count);

    // Removing a queued chunk gives the packer's reference back.
    EXPECT_EQ(ERROR_SUCCESS, core.RemoveVMapChunk(1));
    EXPECT_EQ(1, second->ReferenceCount.load());
}

TEST_F(MapCallbacksTest, RemoveMapChunkDropsTheQueuedChunk) {
    MAP_CHUNK* chunk = NewChunk(4);
    std::uint64_t vlba = 0;
    std::int32_t reserve = 5;
    ASSERT_EQ(ERROR_SUCCESS, core.ReserveMapChunk(1, 4, chunk, &vlba, &reserve));
    EXPECT_EQ(ERROR_SUCCESS, core.RemoveMapChunk(1, 4));
    EXPECT_EQ(1, chunk->ReferenceCount.load());
}

TEST_F(MapCallbacksTest, PageReferencesChangeOnlyForRealPages) {
    // TnPageIndexCurrent is no real page, so the call is refused before the space sees it. The
    // counter map staying empty proves that.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, core.ReferencePage(TnPageIndexCurrent));
    EXPECT_TRUE(space.counters.empty());
    EXPECT_EQ(ERROR_SUCCESS, core.ReferencePage(9));
    EXPECT_EQ(ERROR_SUCCESS, core.ReferencePage(9));
    EXPECT_EQ(ERROR_SUCCESS, core.DereferencePage(9));
    // Two references and one dereference of page 9: 1 + 1 - 1 = 1.
    EXPECT_EQ(1, space.counters[9]);
}

TEST_F(MapCallbacksTest, UnmapFreesTheEntryAndDefersTheOldPage) {
    std::int32_t reserve = 5;
    // This maps VLBA 100 straight to page 33, slot 12, bypassing the packer.
    ASSERT_EQ(ERROR_SUCCESS, vmap.Write(100, 3, TnPageAddressToU64(PAGE_ADDRESS{33, 12, 0}), &reserve));
    EXPECT_EQ(33u, Read(100).PageIndex);
    ASSERT_EQ(ERROR_SUCCESS, core.UnmapVirtualLBA(100, &reserve));
    EXPECT_EQ(0u, Read(100).PageIndex);
    ASSERT_EQ(1, packer.DereferenceCount());
    EXPECT_EQ(33u, packer.DereferenceEntries()[0].PageIndex);
    // A second entry for page 33 merges into the queued one: 1 from the unmap plus 2 gives 3,
    // still in entry 0.
    EXPECT_EQ(ERROR_SUCCESS, core.AddToDereferenceList(33, 2));
    EXPECT_EQ(3, packer.DereferenceEntries()[0].Count);
}

// Pages are judged by their header and links, not by their place: after the
// free-page search wraps, Next may lie below a page and Prev above it.
TEST_F(MapCallbacksTest, PageReadBlockCheckJudgesPagesByHeaderAndLinks) {
    struct Case {
        const char* name;
        std::uint32_t page;
        std::vector<std::uint8_t> content;
        bool valid;
    };
    std::vector<Case> cases;
    cases.push_back({"in order", 20, LogPage(21, 19), true});
    cases.push_back({"at the wrap: Next below the page", 40, LogPage(2, 39), true});
    cases.push_back({"reused: Prev above the page", 5, LogPage(6, 40), true});
    cases.push_back({"first page of the log", 2, LogPage(3, 0), true});
    cases.push_back({"another device", 21, LogPage(22, 20, kDevice + 1), false});
    cases.push_back({"not a log page", 22, LogPage(23, 21, kDevice, 0x1234), false});
    cases.push_back({"links to itself", 23, LogPage(23, 22), false});
    // Page 1 holds the device header, so a log page linking to it is refused.
    cases.push_back({"Next to the root", 24, LogPage(1, 23), false});
    std::vector<std::uint8_t> damaged = LogPage(26, 24);
    // Flipping one header bit makes the stored header CRC disagree with the header.
    damaged[10] ^= 1;
    cases.push_back({"header CRC", 25, damaged, false});
    cases.push_back({"zeros", 26, std::vector<std::uint8_t>(kPage, 0), false});
    for (const Case& c : cases) {
        // All pages are stored before any is judged, so every link points at a page the space can
        // return.
        space.pages[c.page] = c.content;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Round 0 judges the page and stores a verdict; round 1 must reuse that verdict. `out`
        // starts as 0xEE and `zeroFilled` as the opposite of the expected answer, so the call has
        // to write both. Slot 3 fills the first block with 3s and slot 4 the second with 4s, taken
        // from LogPage's slot numbering.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::uint8_t> out(2 * kBlock, 0xEE);
            bool zeroFilled = !c.valid;
            ASSERT_EQ(ERROR_SUCCESS, core.PageReadBlockCheck(c.page, 3, out.data(), 2 * kBlock, &zeroFilled, 0));
            EXPECT_EQ(!c.valid, zeroFilled);
            EXPECT_EQ(c.valid ? 3 : 0, out[0]);
            EXPECT_EQ(c.valid ? 4 : 0, out[kBlock]);
        }
        // Judged once (one header read), then read only when valid.
        EXPECT_EQ(c.valid ? 3 : 1, space.reads[c.page]);
    }
}

TEST_F(MapCallbacksTest, ProgressCancelLatchesForGood) {
    EXPECT_EQ(0, core.ReportProgress(5, 1, 2));  // no callback
    // The lambda cannot capture, so its answer lives in a static the test changes between calls.
    static int answer = 0;
    core.SetProgressCallback([](void*, std::uint8_t, std::uint64_t, std::uint64_t) { return answer; }, nullptr);
    EXPECT_EQ(0, core.ReportProgress(5, 1, 2));
    EXPECT_FALSE(core.IsCanceled());
    answer = 3;
    // Any nonzero answer is returned and latches the cancel; a later zero answer does not clear
    // it.
    EXPECT_EQ(3, core.ReportProgress(5, 2, 2));
    EXPECT_TRUE(core.IsCanceled());
    answer = 0;
    EXPECT_EQ(0, core.ReportProgress(5, 2, 2));
    EXPECT_TRUE(core.IsCanceled());
}

TEST_F(MapCallbacksTest, PagesOfPhantomSegmentsDoNotExist) {
    space.phantoms.insert(77);
    EXPECT_FALSE(core.IsPageExisting(77));
    EXPECT_TRUE(core.IsPageExisting(78));
}

TEST_F(MapCallbacksTest, DeduplicationCallbacks) {
    // The static callbacks take the core as an opaque context; a null context is refused.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CTarnixCoreMapCallbacks::GetNewVirtualLBA(nullptr, nullptr));
    std::uint64_t vlba = 0;
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreMapCallbacks::GetNewVirtualLBA(&core, &vlba));
    EXPECT_NE(0u, vlba);

    bool match = true;
    std::uint32_t hash[8];
    std::memset(hash, 0x5A, sizeof(hash));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CTarnixCoreMapCallbacks::CheckFullHash(nullptr, hash, vlba, &match));
    // A null hash is accepted but never matches.
    EXPECT_EQ(ERROR_SUCCESS, CTarnixCoreMapCallbacks::CheckFullHash(&core, nullptr, vlba, &match));
    EXPECT_FALSE(match);

    // A block waiting in the open page: its hash comes from the packer.
    PACKER_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, packer.AddDataBlock(false, &descriptor, 0, 11, vlba));
    std::vector<std::uint8_t> block(kBlock, 0x77);
    packer.FillDataBlock(descriptor, hash, block.data());
    std::int32_t reserve = 5;
    // The VLBA is pointed at the open page, so CheckFullHash must ask the packer for the waiting
    // block's hash.
    ASSERT_EQ(ERROR_SUCCESS, vmap.Write(vlba, 1, TnPageAddressToU64(PAGE_ADDRESS{TnPageIndexCurrent, 0, 0}), &reserve));
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreMapCallbacks::CheckFullHash(&core, hash, vlba, &match));
    EXPECT_TRUE(match);
    std::uint32_t other[8];
    std::memset(other, 0x5B, sizeof(other));
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreMapCallbacks::CheckFullHash(&core, other, vlba, &match));
    EXPECT_FALSE(match);

    // Once the page is written the hash is read from its descriptor.
    Pack(8);
    ASSERT_EQ(8u, Read(vlba).PageIndex);
    std::uint8_t stored[32];
    std::uint64_t page = 0;
    ASSERT_EQ(ERROR_SUCCESS, core.LookupDataHash(vlba, stored, &page));
    EXPECT_EQ(8u, page);
    EXPECT_EQ(0, std::memcmp(stored, hash, 32));
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreMapCallbacks::CheckFullHash(&core, hash, vlba, &match));
    EXPECT_TRUE(match);

    // A free VLBA hashes as zeros.
    ASSERT_EQ(ERROR_SUCCESS, core.LookupDataHash(vlba + 1, stored, &page));
    EXPECT_EQ(0u, page);
    EXPECT_EQ(std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(stored, stored + 32));
}
