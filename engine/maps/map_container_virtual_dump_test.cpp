/*
 * Tests how CTarnixMapContainerVirtual saves and restores its chunk-location table. GetDumpSize
 * picks a sparse or plain layout, DumpChunkMap writes it, LoadChunkMap reads it back or refuses it
 * with the table unchanged, and TraceCheckChunkMap and TraceChunk print it. Further cases cover
 * moving entries and chunks (Relocate, RelocateOwnChunk), installing a packed chunk (PatchChunk),
 * and checking and loading the old full-map file. Each test builds a fresh VmapFixture, maps
 * entries with Write, packs queued chunks into a page with Flush, then inspects the map and the
 * fake core and storage that record its calls. FullMapFile assembles the old file's bytes in
 * memory, and FullMapFixture writes them to a scratch file before handing that file to the map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/maps/map_container_virtual.h"
#include "engine/maps/vmap_test_support.h"
#include "engine/platform/crc32.h"
#include "engine/platform/file.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld::Tarnix {
namespace {

// Entries are 12 bytes, so Create(kSmallChunk, 16) makes 4 chunks and Create(kSmallChunk, 200)
// makes 50; 4096-byte chunks likewise hold the 341 entries used by the larger tests.
constexpr std::uint32_t kSmallChunk = 48;  // 4 entries per chunk
// Address read back for an entry or chunk that has never been placed.
constexpr PAGE_ADDRESS kFree{0, 0, 0};
// Chunk-table location of a chunk queued for the next Flush; Flush replaces it with the page the
// chunk lands in.
constexpr PAGE_ADDRESS kCurrent{TnPageIndexCurrent, 0, 0};

bool Same(const PAGE_ADDRESS& a, const PAGE_ADDRESS& b) { return TnSamePageAddress(a, b); }

// Matches by substring over every captured line, so a case may name only a fragment, such as a
// size in brackets.
bool HasLine(TraceCapture& capture, const std::string& text) {
    const auto texts = capture.Texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

// Writes one entry into each listed chunk and packs them into `page`.
void PlaceChunks(VmapFixture& f, const std::vector<std::uint32_t>& chunks, std::uint32_t page) {
    for (std::uint32_t chunk : chunks) {
        // Maps each chunk's second entry, VLBA chunk × EntriesPerChunk + 1, which makes the chunk
        // count as changed; e.g. chunk 97 with 341 entries per chunk writes VLBA 33078.
        ASSERT_EQ(0u, f.Write(std::uint64_t{chunk} * f.map.EntriesPerChunk() + 1, {page - 1, 1, 0}));
    }
    // The tests expect the first packed chunk at offset 10 and each later one at the next offset,
    // e.g. chunk 97, placed second, lands at [500:11].
    f.Flush(page);
}

// Returns count multiples of step starting at 0; Range(10, 97) gives 0, 97, ..., 873.
std::vector<std::uint32_t> Range(std::uint32_t count, std::uint32_t step) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(i * step);
    }
    return out;
}

// 341 entries per chunk make 1000 chunks, so a plain dump is 24 header bytes plus 8 per chunk,
// 8024. Ten changed chunks fit a far smaller sparse dump; 700 do not, since 700 × 12 record bytes
// alone exceed 8024.
TEST(VirtualMapDump, SparseIsChosenOnlyWhileSmallerThanPlain) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(4096, 341u * 1000));
    PlaceChunks(f, Range(10, 97), 500);
    std::uint32_t type = 0;
    EXPECT_EQ(152u, f.map.GetDumpSize(&type));
    EXPECT_EQ(CTarnixMapContainerVirtual::kDumpTypeSparse, type);

    CTarnixBuffer dump;
    std::uint32_t version = 0;
    // The buffer is sized to the 4096 bytes asked for, not to the 152 that GetDumpSize reported.
    ASSERT_EQ(0u, f.map.DumpChunkMap(&dump, 4096, &version));
    EXPECT_EQ(5u, version);
    EXPECT_EQ(4096u, dump.Size());
    // Sparse layout: type at 0 (2 = sparse), changed-chunk count at 24, then 12-byte records from
    // 28, each holding a chunk number, a 32-bit page and a 16-bit offset.
    EXPECT_EQ(2u, TnLoadLe32(dump.Bytes()));
    EXPECT_EQ(10u, TnLoadLe32(dump.Bytes() + 24));
    EXPECT_EQ(97u, TnLoadLe32(dump.Bytes() + 28 + 12));  // second record: chunk 97 ...
    EXPECT_EQ(500u, TnLoadLe32(dump.Bytes() + 28 + 12 + 4));  // ... at [500:11]
    EXPECT_EQ(11u, TnLoadLe16(dump.Bytes() + 28 + 12 + 8));

    VmapFixture g;
    ASSERT_EQ(0u, g.Create(4096, 341u * 1000));
    PlaceChunks(g, Range(700, 1), 500);
    EXPECT_EQ(8024u, g.map.GetDumpSize(&type));
    EXPECT_EQ(CTarnixMapContainerVirtual::kDumpTypePlain, type);
    char small[100];
    TraceCapture capture;
    // The raw-buffer overload refuses a buffer below GetDumpSize's result and names the needed
    // size in the trace.
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, g.map.DumpChunkMap(small, sizeof(small)));
    EXPECT_TRUE(HasLine(capture, "Insufficient buffer size [100] [8024] is needed"));
}

TEST(VirtualMapDump, RoundTripKeepsLocationsCountsAndCursor) {
    // Three chunks dump sparse and forty plain: with 50 chunks the plain dump is 24 + 50 × 8 = 424
    // bytes, while 40 sparse records take 480 on their own.
    for (std::uint32_t placed : {3u, 40u}) {  // sparse, then plain
        SCOPED_TRACE(placed);
        VmapFixture a;
        ASSERT_EQ(0u, a.Create(kSmallChunk, 4 * 50));
        // Step 50 / placed spreads the chunks: 0, 16, 32 for three, and 0 to 39 for forty.
        PlaceChunks(a, Range(placed, 50 / placed), 300);
        std::uint64_t vlba = 0;
        // Five allocations move the cursor before dumping, so the round trip has to carry it.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(0u, a.map.GetNextVirtualLBA(&vlba));
        }
        std::uint32_t type = 0;
        a.map.GetDumpSize(&type);
        // Type 2 is sparse and 1 is plain.
        EXPECT_EQ(placed == 3 ? 2u : 1u, type);
        CTarnixBuffer dump;
        std::uint32_t version = 0;
        ASSERT_EQ(0u, a.map.DumpChunkMap(&dump, 512, &version));

        VmapFixture b;
        ASSERT_EQ(0u, b.Create(kSmallChunk, 4 * 50));
        // A freshly created map of the same geometry takes the dump, with the version passed on as
        // DumpChunkMap reported it.
        ASSERT_EQ(0u, b.map.LoadChunkMap(dump.Data(), dump.Size(), version));
        EXPECT_EQ(a.map.NumberOfOccupiedEntries(), b.map.NumberOfOccupiedEntries());
        EXPECT_EQ(a.map.AllocationCursor(), b.map.AllocationCursor());
        EXPECT_EQ(placed, b.map.NumberOfChangedChunks());
        for (std::uint32_t c = 0; c < 50; ++c) {
            EXPECT_TRUE(Same(a.map.ChunkTableLocation(c), b.map.ChunkTableLocation(c))) << c;
            EXPECT_TRUE(Same(a.map.Descriptor(c).Location, b.map.Descriptor(c).Location)) << c;
            EXPECT_EQ(a.map.Descriptor(c).OnDisk, b.map.Descriptor(c).OnDisk) << c;
        }
    }
}

// PatchChunk places chunk 1 without raising NumberOfChangedChunks. The table then holds a placed
// chunk that the count does not cover, and DumpChunkMap refuses with ERROR_INVALID_STATE.
TEST(VirtualMapDump, SparseDumpWithWrongChunkCountIsRefused) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    std::vector<std::uint8_t> chunk(kSmallChunk, 0);
    PAGE_ADDRESS old{};
    const PAGE_ADDRESS location{60, 5, 0};
    ASSERT_EQ(0u, f.map.PatchChunk(1, &location, chunk.data(), &old));  // placed, not counted
    CTarnixBuffer dump;
    std::uint32_t version = 0;
    TraceCapture capture;
    EXPECT_EQ(ERROR_INVALID_STATE, f.map.DumpChunkMap(&dump, 1, &version));
    EXPECT_TRUE(HasLine(capture, "Logical error. Number of valid entries [0] >= m_NumberOfChangedChunks [0]"));
}

// A plain dump needs 24 header bytes and 8 per chunk, so 23 or 24 bytes hold no chunk and give 0.
// 4096 bytes hold (4096 − 24) / 8 = 509 chunks of 341 entries.
TEST(VirtualMapDump, GetMaxMapSize) {
    EXPECT_EQ(0u, CTarnixMapContainerVirtual::GetMaxMapSize(4096, 23));
    EXPECT_EQ(0u, CTarnixMapContainerVirtual::GetMaxMapSize(4096, 24));
    EXPECT_EQ(509u * 341, CTarnixMapContainerVirtual::GetMaxMapSize(4096, 4096));
    // A map of that size dumps plain into exactly that many bytes.
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(4096, 509u * 341));
    // 400 sparse records (400 × 12 bytes) outgrow the plain layout, so the dump is plain and
    // exactly 24 + 509 × 8 = 4096 bytes.
    PlaceChunks(f, Range(400, 1), 70);
    std::uint32_t type = 0;
    EXPECT_EQ(4096u, f.map.GetDumpSize(&type));
}

// Older dump headers: occupied count, cursor (version 1: the occupied count
// again) and N plain records after them.
TEST(VirtualMapDump, LoadsVersionOneToThreeHeaders) {
    // recordsAt is where the 8-byte plain records start; cursor is the allocation cursor the load
    // must report.
    struct Case {
        std::uint32_t version;
        std::uint32_t recordsAt;
        std::uint64_t cursor;
    };
    // Version 1 has no cursor field, so the cursor comes back as the occupied count 21. Versions 2
    // and 3 hold the cursor at 8. Version 4 adds a leading dump type, 1 for plain, and moves both
    // counts 8 bytes on.
    for (const Case& c : {Case{1, 8, 21}, Case{2, 16, 9}, Case{3, 16, 9}, Case{4, 24, 9}}) {
        SCOPED_TRACE(c.version);
        VmapFixture f;
        ASSERT_EQ(0u, f.Create(kSmallChunk, 12));  // 3 chunks
        // Plain records are indexed by chunk number, one per chunk of the 3-chunk map; all-zero
        // records leave chunks 0 and 2 unplaced.
        std::vector<std::uint8_t> dump(c.recordsAt + 3 * 8, 0);
        if (c.version == 4) {
            TnStoreLe32(dump.data(), 1);
        }
        const std::uint32_t occupiedAt = c.version == 4 ? 8 : 0;
        TnStoreLe64(dump.data() + occupiedAt, 21);
        if (c.version != 1) {
            TnStoreLe64(dump.data() + occupiedAt + 8, 9);
        }
        // Each plain record holds a 32-bit page and then a 16-bit offset.
        TnStoreLe32(dump.data() + c.recordsAt + 8, 44);  // chunk 1 at [44:3]
        TnStoreLe16(dump.data() + c.recordsAt + 12, 3);
        ASSERT_EQ(0u, f.map.LoadChunkMap(dump.data(), static_cast<std::uint32_t>(dump.size()), c.version));
        EXPECT_EQ(21u, f.map.NumberOfOccupiedEntries());
        EXPECT_EQ(c.cursor, f.map.AllocationCursor());
        EXPECT_EQ(1u, f.map.NumberOfChangedChunks());
        EXPECT_TRUE(Same({44, 3, 0}, f.map.ChunkTableLocation(1)));
        EXPECT_TRUE(f.map.Descriptor(1).OnDisk);
        EXPECT_FALSE(f.map.Descriptor(0).OnDisk);
        // Dropping the last byte cuts into chunk 2's record, and every version refuses the short
        // buffer.
        EXPECT_EQ(ERROR_INVALID_PARAMETER,
                  f.map.LoadChunkMap(dump.data(), static_cast<std::uint32_t>(dump.size() - 1), c.version));
    }
}

// Chunk 2 sits at [80:10] and one chunk counts as changed. Each case must fail with its error and
// trace line while leaving all of that as it was, so nothing is applied before the whole dump
// passes.
TEST(VirtualMapDump, MalformedDumpsAreRefusedBeforeAnythingChanges) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));  // 4 chunks
    PlaceChunks(f, {2}, 80);
    // Builds a sparse dump that claims count chunks and places each listed chunk at [90:1]; count
    // need not match the list.
    const auto sparse = [](std::vector<std::uint32_t> chunks, std::uint32_t count) {
        std::vector<std::uint8_t> dump(28 + 12 * chunks.size(), 0);
        TnStoreLe32(dump.data(), 2);
        TnStoreLe32(dump.data() + 24, count);
        for (std::size_t j = 0; j < chunks.size(); ++j) {
            TnStoreLe32(dump.data() + 28 + 12 * j, chunks[j]);
            TnStoreLe32(dump.data() + 28 + 12 * j + 4, 90);
            TnStoreLe16(dump.data() + 28 + 12 * j + 8, 1);
        }
        return dump;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> dump;
        std::uint32_t trim;
        std::uint32_t version;
        DWORD expected;
        const char* line;
    };
    // A header with type 3, followed by room for four 8-byte records.
    std::vector<std::uint8_t> unknownType(24 + 4 * 8, 0);
    TnStoreLe32(unknownType.data(), 3);
    // 'one byte short' needs 28 + 3 × 12 = 64 bytes. 'count beyond 32 bits' needs 28 + 0x20000000
    // × 12 = 6442450972, a size that only comes out right in 64-bit arithmetic. Chunk numbers must
    // rise strictly and stay below 4. 'no header' trims the 28-byte empty dump to 23, under the
    // 24-byte minimum.
    const Case cases[] = {
        {"version 6", sparse({1}, 1), 0, 6, ERROR_INVALID_DATA, "Unsupported DumpVersion [6]"},
        {"version 0", sparse({1}, 1), 0, 0, ERROR_INVALID_DATA, "Unsupported DumpVersion [0]"},
        {"one byte short", sparse({0, 1, 3}, 3), 1, 5, ERROR_INVALID_PARAMETER, "Buffer is too small [63] < [64]"},
        {"count beyond 32 bits of bytes", sparse({1}, 0x20000000), 0, 5, ERROR_INVALID_PARAMETER,
         "< [6442450972]"},
        {"chunk beyond the map", sparse({1, 4}, 2), 0, 5, ERROR_INVALID_DATA, "chunk [4] is out of order or beyond [4]"},
        {"chunks out of order", sparse({3, 1}, 2), 0, 5, ERROR_INVALID_DATA, "chunk [1] is out of order"},
        {"repeated chunk", sparse({1, 1}, 2), 0, 4, ERROR_INVALID_DATA, "chunk [1] is out of order"},
        {"unknown type", unknownType, 0, 5, ERROR_INVALID_PARAMETER, "Invalid dump type [3]."},
        {"no header", sparse({}, 0), 5, 5, ERROR_INVALID_PARAMETER, "Buffer is too small [23] < [24]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture capture;
        EXPECT_EQ(c.expected, f.map.LoadChunkMap(c.dump.data(), static_cast<std::uint32_t>(c.dump.size()) - c.trim,
                                                 c.version));
        EXPECT_TRUE(HasLine(capture, c.line));
        EXPECT_TRUE(Same({80, 10, 0}, f.map.ChunkTableLocation(2)));
        EXPECT_TRUE(Same(kFree, f.map.ChunkTableLocation(1)));
        EXPECT_EQ(1u, f.map.NumberOfChangedChunks());
    }
}

// Relocate moves an entry only while it still holds the expected address. A free entry or one
// rewritten since is reported through free and left alone.
TEST(VirtualMapDump, RelocateMovesOnlyTheExpectedCopy) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    ASSERT_EQ(0u, f.Write(5, {30, 12, 0}, 0x44));
    ASSERT_EQ(0u, f.Write(6, {30, 13, 0}));
    f.Flush(31);
    // Flush's own dereferences are cleared so the checks see only Relocate's.
    f.core.dereferenced.clear();
    const PAGE_ADDRESS target{40, 20, 0};
    std::int32_t reserve = 3;
    bool free = false;

    // A free entry: nothing to move.
    const PAGE_ADDRESS expected7{30, 14, 0};
    ASSERT_EQ(0u, f.map.Relocate(7, &expected7, &target, &free, &reserve));
    EXPECT_TRUE(free);
    EXPECT_TRUE(Same(kFree, f.Read(7)));

    // The entry changed since defragmentation copied it.
    ASSERT_EQ(0u, f.Write(6, {35, 1, 0}));
    f.core.dereferenced.clear();
    const PAGE_ADDRESS expected6{30, 13, 0};
    free = false;
    ASSERT_EQ(0u, f.map.Relocate(6, &expected6, &target, &free, &reserve));
    EXPECT_TRUE(free);
    EXPECT_TRUE(Same({35, 1, 0}, f.Read(6)));
    EXPECT_TRUE(f.core.dereferenced.empty());

    // Still where it was copied from: re-pointed, the old page dereferenced.
    const PAGE_ADDRESS expected5{30, 12, 0};
    ASSERT_EQ(0u, f.map.Relocate(5, &expected5, &target, &free, &reserve));
    EXPECT_FALSE(free);
    std::uint32_t bucket = 0;
    EXPECT_TRUE(Same(target, f.Read(5, &bucket)));
    EXPECT_EQ(0x44u, bucket);
    // Re-pointing keeps the bucket 0x44 and drops one reference from old page 30.
    EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::int32_t>>{{30, 1}}), f.core.dereferenced);
    // Only entries 5 and 6 are occupied, and moving one leaves the count as it was.
    EXPECT_EQ(2u, f.map.NumberOfOccupiedEntries());

    // VLBA 16 is past the 16-entry map.
    EXPECT_EQ(ERROR_DISK_FULL, f.map.Relocate(16, &expected5, &target, &free, &reserve));
}

TEST(VirtualMapDump, RelocateOwnChunkQueuesOnlyTheCurrentCopy) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    // Entry 9 lies in chunk 2 (9 / 4), which Flush(31) packs at [31:10].
    ASSERT_EQ(0u, f.Write(9, {30, 12, 0}));
    f.Flush(31);  // chunk 2 at [31:10]
    f.core.reserved.clear();
    std::int32_t reserve = 4;
    bool queued = true;

    const PAGE_ADDRESS stale{29, 10, 0};
    // An expected location the chunk no longer has queues nothing and reserves nothing.
    ASSERT_EQ(0u, f.map.RelocateOwnChunk(2, &stale, &queued, &reserve));
    EXPECT_FALSE(queued);
    EXPECT_TRUE(f.core.reserved.empty());

    const PAGE_ADDRESS current{31, 10, 0};
    // Matching the current location queues the chunk: reserve drops from 4 to 3, the core records
    // chunk 2 with page 31, and the table shows kCurrent until the next Flush.
    ASSERT_EQ(0u, f.map.RelocateOwnChunk(2, &current, &queued, &reserve));
    EXPECT_TRUE(queued);
    EXPECT_EQ(3, reserve);
    EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 31}}), f.core.reserved);
    EXPECT_TRUE(Same(kCurrent, f.map.ChunkTableLocation(2)));
    f.Flush(32);
    EXPECT_TRUE(Same({32, 10, 0}, f.map.ChunkTableLocation(2)));
    EXPECT_TRUE(Same({30, 12, 0}, f.Read(9)));  // content travelled with it

    // Already queued by a write: reported queued, nothing reserved again.
    ASSERT_EQ(0u, f.Write(10, {30, 13, 0}));
    f.core.reserved.clear();
    // Entry 10 is also in chunk 2, so its table location is now TnPageIndexCurrent, which this
    // expected address matches.
    const PAGE_ADDRESS queuedNow{TnPageIndexCurrent, 0, 0};
    ASSERT_EQ(0u, f.map.RelocateOwnChunk(2, &queuedNow, &queued, &reserve));
    EXPECT_TRUE(queued);
    EXPECT_TRUE(f.core.reserved.empty());
}

// Chunk 1 is placed only by the dump, at [60:3], so its contents exist only in the fake core's
// page. RelocateOwnChunk must read them in before queueing, and a read failure returns that error
// with nothing queued or reserved.
TEST(VirtualMapDump, RelocateOwnChunkRestoresBeforeQueueing) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    std::vector<std::uint8_t> packed(kSmallChunk, 0);
    // Slot 2 of chunk 1, i.e. VLBA 1 × 4 + 2 = 6, maps to [61:7] with bucket 5.
    TnStoreVmapEntry(packed.data(), 2, {61, 7, 0}, 5);
    f.core.pages[{60, 3}] = packed;
    // Sparse dump with a single record: chunk 1 at [60:3].
    std::uint8_t dump[28 + 12] = {};
    TnStoreLe32(dump, 2);
    TnStoreLe32(dump + 24, 1);
    TnStoreLe32(dump + 28, 1);
    TnStoreLe32(dump + 32, 60);
    TnStoreLe16(dump + 36, 3);
    ASSERT_EQ(0u, f.map.LoadChunkMap(dump, sizeof(dump), 5));
    const PAGE_ADDRESS expected{60, 3, 0};
    std::int32_t reserve = 1;
    bool queued = false;

    f.core.pageReadError = ERROR_READ_FAULT;
    EXPECT_EQ(ERROR_READ_FAULT, f.map.RelocateOwnChunk(1, &expected, &queued, &reserve));
    EXPECT_FALSE(queued);
    EXPECT_TRUE(f.core.reserved.empty());

    f.core.pageReadError = ERROR_SUCCESS;
    ASSERT_EQ(0u, f.map.RelocateOwnChunk(1, &expected, &queued, &reserve));
    EXPECT_TRUE(queued);
    f.Flush(62);
    // The contents read from [60:3] were carried to the new page.
    EXPECT_TRUE(Same({61, 7, 0}, f.Read(6)));
}

// PatchChunk installs a packed chunk image at a location and returns the chunk's previous location
// through old.
TEST(VirtualMapDump, PatchChunkInstallsAPackedCopy) {
    VmapFixture f;
    ASSERT_EQ(0u, f.Create(kSmallChunk, 16));
    std::vector<std::uint8_t> chunk(kSmallChunk, 0);
    TnStoreVmapEntry(chunk.data(), 1, {70, 2, 0}, 3);
    const PAGE_ADDRESS first{71, 4, 0};
    const PAGE_ADDRESS second{72, 5, 0};
    // A non-free start value shows that the first patch writes kFree into old.
    PAGE_ADDRESS old{9, 9, 0};
    ASSERT_EQ(0u, f.map.PatchChunk(3, &first, chunk.data(), &old));
    EXPECT_TRUE(Same(kFree, old));
    ASSERT_EQ(0u, f.map.PatchChunk(3, &second, chunk.data(), &old));
    EXPECT_TRUE(Same(first, old));
    EXPECT_TRUE(Same(second, f.map.Descriptor(3).Location));
    // Slot 1 of chunk 3 is VLBA 13.
    EXPECT_TRUE(Same({70, 2, 0}, f.Read(13)));
    // Chunk 4 is past the 4-chunk map.
    EXPECT_EQ(ERROR_DISK_FULL, f.map.PatchChunk(4, &first, chunk.data(), &old));

    // A failing storage write becomes the call's result.
    f.storage->writeError = ERROR_WRITE_FAULT;
    EXPECT_EQ(ERROR_WRITE_FAULT, f.map.PatchChunk(2, &first, chunk.data(), &old));
    EXPECT_FALSE(f.map.Descriptor(2).Restored);  // read from its page when used
}

// TraceCheckChunkMap walks a dump without a map and judges each record: page 0, TnPageIndexCurrent
// and offset 0 are invalid, and page 90 is one the fake core reports missing.
TEST(VirtualMapDump, TraceCheckChunkMapReportsBadAndMissingChunks) {
    VmapFakeCore core;
    core.missingPages = {90};
    std::vector<std::uint8_t> dump(28 + 12 * 5, 0);
    TnStoreLe32(dump.data(), 2);
    TnStoreLe32(dump.data() + 24, 5);
    // Records are {chunk, page, offset}; only chunks 0 and 4 are well formed, giving 2 processed
    // chunks, one of them missing.
    const std::uint32_t records[5][3] = {{0, 80, 1}, {1, 0, 1}, {2, TnPageIndexCurrent, 0}, {3, 81, 0}, {4, 90, 2}};
    for (int j = 0; j < 5; ++j) {
        TnStoreLe32(dump.data() + 28 + 12 * j, records[j][0]);
        TnStoreLe32(dump.data() + 32 + 12 * j, records[j][1]);
        TnStoreLe16(dump.data() + 36 + 12 * j, static_cast<std::uint16_t>(records[j][2]));
    }
    TraceCapture capture;
    CTarnixMapContainerVirtual::TraceCheckChunkMap(dump.data(), static_cast<std::uint32_t>(dump.size()), 5, &core, true);
    for (const char* line : {"Dump type sparse", "Number of changed chunks: [5]", "Chunk #[0] has address [80:1]. OK",
                             "Invalid dump entry #[1] Chunk[1] has 0 pageindex",
                             "Invalid dump entry #[2] Chunk[2] has TnPageIndexCurrent pageindex",
                             "Invalid dump entry #[3] Chunk[3] has 0 Offset",
                             "Chunk #[4] has address [90:2]. This page is not existing",
                             "ProcessedChunks [2] != ChangedChunks[5]", "[1] of [2] chunks does not exist",
                             "End of dump"}) {
        EXPECT_TRUE(HasLine(capture, line)) << line;
    }
    // A count beyond the buffer is reported, not read.
    capture.Clear();
    // 40 bytes cannot hold 28 + 5 × 12 = 88.
    CTarnixMapContainerVirtual::TraceCheckChunkMap(dump.data(), 40, 5, &core, false);
    EXPECT_TRUE(HasLine(capture, "Buffer is too small [40] < [88]"));
    capture.Clear();
    CTarnixMapContainerVirtual::TraceCheckChunkMap(dump.data(), 40, 7, &core, false);
    EXPECT_TRUE(HasLine(capture, "Unsupported DumpVersion [7]"));

    // Plain, version 2: a 'current' record is skipped.
    std::vector<std::uint8_t> plain(16 + 8 * 3, 0);
    TnStoreLe32(plain.data() + 16, 80);
    TnStoreLe16(plain.data() + 20, 1);
    TnStoreLe32(plain.data() + 24, TnPageIndexCurrent);
    capture.Clear();
    CTarnixMapContainerVirtual::TraceCheckChunkMap(plain.data(), static_cast<std::uint32_t>(plain.size()), 2, &core,
                                                   false);
    EXPECT_TRUE(HasLine(capture, "Number of changed chunks: [2]"));
    EXPECT_TRUE(HasLine(capture, "Chunk #[1] has 'current' address. Ignoring it"));
    EXPECT_TRUE(HasLine(capture, "ProcessedChunks [1] != ChangedChunks[2]"));
}

TEST(VirtualMapDump, TraceChunkWritesOneOrAllEntries) {
    std::vector<std::uint8_t> chunk(kSmallChunk, 0);
    // Slot 2 of chunk 3 is VLBA 3 × 4 + 2 = 14.
    TnStoreVmapEntry(chunk.data(), 2, {123, 45, 0}, 0xAB);
    TraceCapture capture;
    // With 2 as the last argument only entry 2 is traced; with 4, a heading and four entry lines
    // follow.
    CTarnixMapContainerVirtual::TraceChunk(chunk.data(), kSmallChunk, 3, 0, 2);
    auto texts = capture.Texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("\tVLBA:       14\tAddress: [    123:  45]\tBucket: 0x000000AB"));
    capture.Clear();
    CTarnixMapContainerVirtual::TraceChunk(chunk.data(), kSmallChunk, 3, 0, 4);
    texts = capture.Texts();
    ASSERT_EQ(5u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Virtual map chunk #3"));
}

// --- Old full-map file ---

struct FullMapFile {
    // Bytes lays these out as: cookie at 0, version at 8, header length at 12, UID at 16, short
    // CRC at 24, time stamp at 32, chunk size at 40, chunk count at 44, chunk position at 48, full
    // CRC at 52, and one 32-bit chunk number per chunk from 56.
    std::string cookie = "DDVMFull";
    std::uint32_t version = 1;
    std::uint32_t length = 0;  // 0: 56 + 4 x K
    std::uint64_t uid = 0x1122334455667788ull;
    std::uint64_t timeStamp = 777;
    std::uint32_t chunkSize = kSmallChunk;
    std::uint32_t count = 3;
    // Chunk images start at position × chunk size, byte 96 by default.
    std::uint32_t position = 2;
    // Chunk numbers in file order; the file's image j belongs to numbers[j].
    std::vector<std::uint32_t> numbers{3, 0, 2};
    bool badShortCrc = false;
    bool badFullCrc = false;
    std::uint32_t droppedTail = 0;  // bytes cut off the end of the file
    std::uint32_t fileSize = 0;     // non-zero: the whole file is this many zero bytes

    // Packs slot j % 4 at [200 + j : j + 1] with bucket j, so every image differs from the others.
    static std::vector<std::uint8_t> Chunk(std::uint32_t j) {
        std::vector<std::uint8_t> chunk(kSmallChunk, 0);
        TnStoreVmapEntry(chunk.data(), j % 4, {200 + j, static_cast<std::uint16_t>(j + 1), 0}, j);
        return chunk;
    }

    std::vector<std::uint8_t> Bytes() const {
        if (fileSize != 0) {
            return std::vector<std::uint8_t>(fileSize, 0);
        }
        const std::uint32_t headerLength = length != 0 ? length : 56 + 4 * static_cast<std::uint32_t>(numbers.size());
        // The chunks start at P x chunk size; a P far past the file keeps
        // them right after the header.
        const std::size_t chunksAt = position < 1000 ? std::size_t{position} * kSmallChunk : headerLength;
        // The header area is padded up to where the chunks start: 96 bytes by default, giving a
        // file of 96 + 3 × 48 = 240.
        std::vector<std::uint8_t> file(std::max<std::size_t>(headerLength, chunksAt), 0);
        std::memcpy(file.data(), cookie.data(), 8);
        TnStoreLe32(file.data() + 8, version);
        TnStoreLe32(file.data() + 12, headerLength);
        TnStoreLe64(file.data() + 16, uid);
        TnStoreLe64(file.data() + 32, timeStamp);
        TnStoreLe32(file.data() + 40, chunkSize);
        TnStoreLe32(file.data() + 44, count);
        TnStoreLe32(file.data() + 48, position);
        // A header shorter than its numbers simply holds fewer of them; length 64 keeps two.
        for (std::size_t j = 0; j < numbers.size() && 56 + 4 * j + 4 <= headerLength; ++j) {
            TnStoreLe32(file.data() + 56 + 4 * j, numbers[j]);
        }
        // The short CRC covers the first 28 bytes with its own field at 24 zeroed; XOR with 1
        // corrupts it on request.
        std::vector<std::uint8_t> copy(file.begin(), file.begin() + 28);
        TnStoreLe32(copy.data() + 24, 0);
        TnStoreLe32(file.data() + 24, TnCrc32(copy.data(), 28) ^ (badShortCrc ? 1u : 0u));
        // The full CRC covers the whole header, short CRC included, with its own field at 52
        // zeroed.
        std::vector<std::uint8_t> full(file.begin(), file.begin() + headerLength);
        TnStoreLe32(full.data() + 52, 0);
        TnStoreLe32(file.data() + 52, TnCrc32(full.data(), headerLength) ^ (badFullCrc ? 1u : 0u));
        // Chunk images follow the padding in numbers order.
        for (std::uint32_t j = 0; j < numbers.size(); ++j) {
            const auto chunk = Chunk(j);
            file.insert(file.end(), chunk.begin(), chunk.end());
        }
        // For droppedTail 1 the default file shrinks from 240 to 239 bytes.
        file.resize(file.size() - droppedTail);
        return file;
    }
};

// A 4-chunk map whose Check writes spec to a scratch file, reopens it for reading, and runs
// CheckFullMapOld (or LoadFullMapOld when load is set) expecting time stamp 777 and the default
// UID. An open failure is returned as it is.
struct FullMapFixture : VmapFixture {
    FullMapFixture() { Create(kSmallChunk, 16); }  // 4 chunks
    DWORD Check(const FullMapFile& spec, bool load) {
        const std::vector<std::uint8_t> bytes = spec.Bytes();
        const std::string path = dir.File("vmap.tnvmap");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        CTarnixFile file;
        const DWORD error = file.Create(path.c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, 0);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        return load ? map.LoadFullMapOld(777, 0x1122334455667788ull, &file)
                    : map.CheckFullMapOld(777, 0x1122334455667788ull, 0, &file);
    }
    tn_test::ScratchDir dir;
};

// The file holds chunks 3, 0 and 2; the chunk-location dump places 3 and 0
// only: chunk 2 holds no entries, and the file's copy of it is not taken.
TEST(VirtualMapFullFile, LoadsTheChunksTheDumpPlacesIntoTheStorage) {
    FullMapFixture f;
    std::uint8_t dump[28 + 2 * 12] = {};
    TnStoreLe32(dump, 2);  // sparse
    TnStoreLe64(dump + 8, 2);
    TnStoreLe64(dump + 16, 2);
    TnStoreLe32(dump + 24, 2);
    for (const auto& [i, chunk] : {std::pair{0u, 0u}, std::pair{1u, 3u}}) {
        TnStoreLe32(dump + 28 + 12 * i, chunk);
        TnStoreLe32(dump + 28 + 12 * i + 4, 20);
        TnStoreLe16(dump + 28 + 12 * i + 8, static_cast<std::uint16_t>(10 + i));
    }
    ASSERT_EQ(0u, f.map.LoadChunkMap(dump, sizeof(dump), 5));
    ASSERT_EQ(0u, f.Check(FullMapFile{}, false));
    ASSERT_EQ(0u, f.Check(FullMapFile{}, true));
    const std::uint32_t numbers[3] = {3, 0, 2};
    for (std::uint32_t j = 0; j < 3; ++j) {
        std::vector<std::uint8_t> stored(kSmallChunk);
        const DWORD read = f.storage->ReadChunk(numbers[j], 0, kSmallChunk, stored.data());
        if (numbers[j] == 2) {
            EXPECT_TRUE(read != ERROR_SUCCESS || stored != FullMapFile::Chunk(j)) << "chunk 2 was taken";
            continue;
        }
        ASSERT_EQ(0u, read);
        EXPECT_EQ(FullMapFile::Chunk(j), stored) << j;
    }
    // Loading reports progress with code 4, from 0 up to done equal to the total of 12.
    ASSERT_FALSE(f.core.progress.empty());
    EXPECT_EQ(4, f.core.progress.front().code);
    EXPECT_EQ(0u, f.core.progress.front().done);
    EXPECT_EQ(12u, f.core.progress.back().done);
    EXPECT_EQ(12u, f.core.progress.back().total);
}

// Every malformed file makes both CheckFullMapOld and LoadFullMapOld return ERROR_INVALID_DATA and
// trace its own reason, and the storage is left holding no chunk.
TEST(VirtualMapFullFile, EveryHeaderFaultIsRefusedWith13) {
    struct Case {
        const char* what;
        FullMapFile file;
        const char* line;
    };
    const auto with = [](auto change) {
        FullMapFile file;
        change(file);
        return file;
    };
    // 'header shorter' gives 64 bytes where 56 + 4 × 3 = 68 are needed. 'chunk count' needs 56 + 4
    // × 0x40000000, past 32 bits. 'chunks far beyond' needs 0x10000000 × 48 + 3 × 48 = 12884902032
    // bytes; Bytes keeps the images right after the header for such a position.
    const Case cases[] = {
        {"short file", with([](FullMapFile& f) { f.fileSize = 30; }), "Header was not read"},
        {"short CRC", with([](FullMapFile& f) { f.badShortCrc = true; }), "Dump header CRC is invalid ["},
        {"cookie", with([](FullMapFile& f) { f.cookie = "DDVMHalf"; }), "Dump header cookie is invalid"},
        {"version", with([](FullMapFile& f) { f.version = 2; }), "Dump header version is [2]. Last supported is [1]"},
        {"device", with([](FullMapFile& f) { f.uid = 5; }), "Dump header UID is [5]. Expected [1234605616436508552]"},
        {"full CRC", with([](FullMapFile& f) { f.badFullCrc = true; }), "Full dump header CRC is invalid ["},
        {"chunk size", with([](FullMapFile& f) { f.chunkSize = 64; }), "Dump header chunk size is [64]. Expected [48]"},
        {"time stamp", with([](FullMapFile& f) { f.timeStamp = 778; }), "Dump header TS is [778]. Expected [777]"},
        {"file too small", with([](FullMapFile& f) { f.droppedTail = 1; }), "File size [239] is too small for that dump [240]"},
        {"header shorter than its chunk numbers", with([](FullMapFile& f) { f.length = 64; }),
         "Dump header length [64] is too small for [3] chunks"},
        {"chunk count past 32 bits of header", with([](FullMapFile& f) { f.count = 0x40000000; }),
         "Dump header length [68] is too small for [1073741824] chunks"},
        {"chunk number beyond the map", with([](FullMapFile& f) { f.numbers = {3, 4, 2}; }),
         "Dump entry #[1] names chunk [4] beyond [4] chunks"},
        {"chunks far beyond the file", with([](FullMapFile& f) { f.position = 0x10000000; f.fileSize = 0; }),
         "is too small for that dump [12884902032]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FullMapFixture f;
        TraceCapture capture;
        EXPECT_EQ(ERROR_INVALID_DATA, f.Check(c.file, false));
        EXPECT_TRUE(HasLine(capture, c.line));
        EXPECT_EQ(ERROR_INVALID_DATA, f.Check(c.file, true));
        EXPECT_EQ(0u, f.storage->ChunksHeld());  // nothing loaded
    }
}

}  // namespace
}  // namespace CTarnixCoreOld::Tarnix
