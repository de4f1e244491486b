// The page packer: the byte layout of a packed page, the ordering and
// uniqueness of data entries against a model, slot accounting, chunk
// references, list staging, failure rollback and the wait for fills.
#include "engine/maps/page_packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/byte_order.h"
#include "engine/maps/page_packer_index.h"
#include "engine/maps/page_packer_records.h"
#include "engine/maps/page_test_support.h"
#include "engine/platform/thread_state_test_support.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {
namespace {

using Tarnix::CTarnixMapChunkPool;
using Tarnix::MAP_CHUNK;


std::string Repeat(const char* byte, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += byte;
        text += ' ';
    }
    return text;
}

// Records the virtual map's updates in order. It can fail at one VLBA,
// taking the updates before it only, or, as the virtual map fails a chunk
// and every chunk after it, take only the VLBAs below a bound, wherever in
// the page they are.
struct RecordingCallback final : CTarnixPagePackerCallback {
    struct Call {
        bool chunkAddress;
        std::uint64_t key;  // VLBA, or the chunk number for UpdateChunkAddress
        std::uint32_t page;
        std::uint16_t slot;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::uint64_t failVlba = 0;
    std::uint64_t takeBelow = UINT64_MAX;

    DWORD WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t*, std::uint32_t count,
                       std::uint32_t page) override {
        DWORD result = ERROR_SUCCESS;
        for (std::uint32_t i = 0; i < count; ++i) {
            TN_PACKED_ENTRY_UPDATE& update = updates[i];
            update.Taken = false;
            if (update.Vlba == failVlba) {
                return ERROR_GEN_FAILURE;
            }
            if (update.Vlba >= takeBelow) {
                result = ERROR_GEN_FAILURE;
                continue;
            }
            calls.push_back({false, update.Vlba, page, update.Slot});
            update.Taken = true;
        }
        return result;
    }
    DWORD UpdateChunkAddress(std::uint32_t chunk, std::uint32_t page, std::uint16_t slot) override {
        calls.push_back({true, chunk, page, slot});
        return ERROR_SUCCESS;
    }
    std::vector<std::uint64_t> WrittenVlbas() const {
        std::vector<std::uint64_t> vlbas;
        for (const Call& call : calls) {
            if (!call.chunkAddress) {
                vlbas.push_back(call.key);
            }
        }
        return vlbas;
    }
};

struct Geometry {
    std::uint32_t pageSize, blockSize, chunkSize, blocksPerChunk;
};

// A created, opened packer over a page buffer, with a chunk pool.
class PackerFixture {
public:
    explicit PackerFixture(Geometry g) : geometry(g), page(g.pageSize, 0xEE) {
        EXPECT_EQ(ERROR_SUCCESS, packer.Create(&callback, g.blockSize, g.pageSize, g.chunkSize, g.blocksPerChunk));
        EXPECT_EQ(ERROR_SUCCESS, pool.Create(g.chunkSize, 0));
        packer.Initialize();
    }

    // A reserved, added and filled data block; the descriptor or null.
    DWORD Write(bool existing, std::uint16_t lun, std::uint64_t lba, std::uint64_t vlba, std::uint8_t fill) {
        std::vector<std::uint8_t> data(geometry.blockSize, fill);
        std::uint8_t hash[32];
        std::memset(hash, fill ^ 0xFF, sizeof(hash));
        const std::int32_t reservedBefore = packer.ReservedBlocks().load();
        packer.ReserveBlocksEx(1);
        PACKER_DESCRIPTOR* descriptor = nullptr;
        const DWORD error = packer.AddDataBlock(existing, &descriptor, lun, lba, vlba);
        if (packer.ReservedBlocks().load() != reservedBefore) {
            packer.RemoveBlocksReserveEx(1);  // no slot taken
        }
        // A block that exists already is not copied again.
        packer.FillDataBlock(descriptor, existing ? nullptr : hash, existing ? nullptr : data.data());
        return error;
    }

    // A chunk as its map container holds it: one reference, filled with `fill`.
    MAP_CHUNK* NewChunk(std::uint8_t fill) {
        MAP_CHUNK* chunk = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, pool.AllocateMapChunk(&chunk, false));
        std::memset(chunk->Data(), fill, geometry.chunkSize);
        chunks.push_back(chunk);
        return chunk;
    }
    // Queues a chunk the way the core's map callbacks do.
    DWORD AddMapChunk(MAP_CHUNK* chunk, std::uint16_t lun, std::uint32_t number, std::uint64_t vlba) {
        const DWORD error = packer.AddMapBlock(chunk, lun, number, vlba);
        if (error == ERROR_SUCCESS) {
            pool.ReferenceMapChunk(chunk);
        }
        return error;
    }
    DWORD AddVMapChunk(MAP_CHUNK* chunk, std::uint32_t number, PAGE_ADDRESS* address = nullptr) {
        PAGE_ADDRESS ignored{};
        const DWORD error = packer.AddVMapBlock(chunk, number, address != nullptr ? address : &ignored, 0);
        if (error == ERROR_SUCCESS) {
            pool.ReferenceMapChunk(chunk);
        }
        return error;
    }

    DWORD Pack(std::uint32_t pageIndex = 0x42, std::uint64_t timestamp = 0x0102030405060708ull) {
        return packer.PackPage(page.data(), pageIndex, timestamp, &packedItems);
    }
    PAGE_BLOCK_DESCRIPTOR Descriptor(std::uint32_t index) const {
        return PAGE_BLOCK_DESCRIPTOR::Decode(page.data() + 179 + index * 38);
    }
    std::uint32_t SlotCount() const { return TnLoadLe32(page.data() + 175); }
    const std::uint8_t* Slot(std::uint32_t slot) const { return page.data() + std::size_t{slot} * geometry.blockSize; }
    std::int32_t FreeSlots() { return packer.AvailableBlocks().load() + packer.ReservedBlocks().load(); }

    ~PackerFixture() {
        for (MAP_CHUNK* chunk : chunks) {
            pool.ReleaseMapChunk(chunk);
        }
    }

    Geometry geometry;
    RecordingCallback callback;
    CTarnixMapChunkPool pool;
    CTarnixPagePacker packer;
    std::vector<std::uint8_t> page;
    std::vector<MAP_CHUNK*> chunks;
    std::uint32_t packedItems = 0xFFFFFFFF;
};

constexpr Geometry kSmall{32768, 4096, 6000, 2};  // C = 7, first slot 1, chunks of 2 slots

bool HasErrorLines(TraceCapture& capture) {
    for (const CapturedLine& line : capture.Lines()) {
        if (line.text.find("*** ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(DataPageGeometry, CapacityAndFirstSlot) {
    struct Case {
        std::uint32_t page, block;
        DWORD result;
        std::uint32_t capacity;
        std::uint16_t first;
    };
    for (const Case& c : {Case{4194304, 4096, 0, 1014, 10}, Case{32768, 4096, 0, 7, 1},
                          Case{32u << 20, 512, 0, 61007, 4529},  // last slot 0xFFFF
                          Case{(32u << 20) + 512, 512, ERROR_INVALID_PARAMETER, 0, 0},  // slot 0x10000
                          Case{4096, 4096, ERROR_INVALID_PARAMETER, 0, 0},              // no block fits
                          Case{100, 4096, ERROR_INVALID_PARAMETER, 0, 0}, Case{4096, 0, ERROR_INVALID_PARAMETER, 0, 0}}) {
        TN_DATA_PAGE_GEOMETRY geometry{};
        ASSERT_EQ(c.result, TnDataPageGeometry(c.page, c.block, &geometry)) << c.page << "/" << c.block;
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(c.capacity, geometry.Capacity);
            EXPECT_EQ(c.first, geometry.FirstBlockOffset);
        }
    }
}

TEST(CTarnixPagePacker, CreateRefusesBadArguments) {
    RecordingCallback callback;
    struct Case {
        const char* name;
        CTarnixPagePackerCallback* callback;
        std::uint32_t block, page, chunk, perChunk;
        DWORD result;
    };
    for (const Case& c : {Case{"null callback", nullptr, 4096, 32768, 4096, 1, ERROR_INVALID_PARAMETER},
                          Case{"block 0", &callback, 0, 32768, 4096, 1, ERROR_INVALID_PARAMETER},
                          Case{"page 0", &callback, 4096, 0, 4096, 1, ERROR_INVALID_PARAMETER},
                          Case{"chunk 0", &callback, 4096, 32768, 0, 1, ERROR_INVALID_PARAMETER},
                          Case{"chunk beyond its slots", &callback, 4096, 32768, 4097, 1, ERROR_INVALID_PARAMETER},
                          Case{"slot numbers beyond 16 bits", &callback, 512, 64u << 20, 512, 1, ERROR_INVALID_PARAMETER},
                          Case{"no block fits", &callback, 4096, 4096, 4096, 1, ERROR_INVALID_PARAMETER},
                          Case{"blocks per chunk 0 taken as 1", &callback, 4096, 32768, 4096, 0, ERROR_SUCCESS}}) {
        TraceCapture capture;
        CTarnixPagePacker packer;
        EXPECT_EQ(c.result, packer.Create(c.callback, c.block, c.page, c.chunk, c.perChunk)) << c.name;
        EXPECT_TRUE(HasErrorLines(capture)) << c.name;
    }
}

// Every descriptor form in one page: P = 32 KiB, B = 4096 (C = 7, first slot
// 1), map chunks of 6000 bytes in 2 slots.
TEST(CTarnixPagePacker, PacksAByteExactPage) {
    PackerFixture f(kSmall);
    std::vector<std::uint8_t> listImage(4096, 0x4C);
    PAGE_ADDRESS listAddress{};
    ASSERT_EQ(ERROR_SUCCESS, f.packer.AddSSLUListBlocks(listImage.data(), 2, 1, &listAddress));
    EXPECT_EQ(TnPageIndexCurrent, listAddress.PageIndex);
    EXPECT_EQ(1, listAddress.Slot);
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 1, 20, 0xA1B2C3D4E5F6ull, 0xD1));
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 99, 0x102, 0xD2));
    MAP_CHUNK* luChunk = f.NewChunk(0x5A);
    MAP_CHUNK* vChunk = f.NewChunk(0x6B);
    ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(luChunk, 3, 0x11223344, 0x777));
    PAGE_ADDRESS vAddress{1, 1, 0};
    ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(vChunk, 5, &vAddress));
    EXPECT_EQ(TnPageIndexCurrent, vAddress.PageIndex);
    EXPECT_EQ(0, vAddress.Slot);
    EXPECT_EQ(0, f.FreeSlots());

    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ(5u, f.packedItems);  // list block, two data blocks, two chunks with content

    std::vector<std::uint8_t> expected(32768, 0xEE);  // the packer writes from byte 175 only
    const std::string zeros20 = Repeat("00", 20), zeros10 = Repeat("00", 10);
    const std::string table = "07 00 00 00 "
        // slot 1: LU list block
        "00 00 00 00 00 00 FF FF FF FF FF FF FF FF 02 00 00 00 " + zeros20 +
        // slot 2: data block (0, 99), VLBA 0x102, hash of 0x2D
        "02 01 00 00 00 00 " + Repeat("2D", 32) +
        // slot 3: data block (1, 20), VLBA 0xA1B2C3D4E5F6, hash of 0x2E
        "F6 E5 D4 C3 B2 A1 " + Repeat("2E", 32) +
        // slot 4: LU-map chunk: VLBA 0x777, LUN 3, chunk 0x11223344, timestamp
        "00 00 00 00 00 00 77 07 00 00 00 00 00 00 03 00 44 33 22 11 08 07 06 05 04 03 02 01 " + zeros10 +
        // slot 5: its second slot
        "00 00 00 00 00 00 FF FF FF FF FF FF FF FF 03 00 00 00 " + zeros20 +
        // slot 6: virtual-map chunk 5
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 05 00 00 00 08 07 06 05 04 03 02 01 " + zeros10 +
        // slot 7: its second slot
        "00 00 00 00 00 00 FF FF FF FF FF FF FF FF 03 00 00 00 " + zeros20;
    const std::vector<std::uint8_t> tableBytes = TnHexBytes(table);
    ASSERT_EQ(4u + 7 * 38, tableBytes.size());
    std::memcpy(expected.data() + 175, tableBytes.data(), tableBytes.size());
    auto fillSlots = [&](std::uint32_t slot, std::uint8_t value, std::size_t bytes) {
        std::memset(expected.data() + slot * 4096, value, bytes);
    };
    fillSlots(1, 0x4C, 4096);
    fillSlots(2, 0xD2, 4096);
    fillSlots(3, 0xD1, 4096);
    fillSlots(4, 0x00, 8192);  // the chunk's 6000 bytes, then zeros to its second slot's end
    fillSlots(4, 0x5A, 6000);
    fillSlots(6, 0x00, 8192);
    fillSlots(6, 0x6B, 6000);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(expected[i], f.page[i]) << "byte " << i;
    }

    using Call = RecordingCallback::Call;
    const std::vector<Call> calls = {
        {false, 0x102, 0x42, 2}, {false, 0xA1B2C3D4E5F6ull, 0x42, 3}, {false, 0x777, 0x42, 4}, {true, 5, 0x42, 6}};
    EXPECT_EQ(calls, f.callback.calls);
    // The packer gave its chunk references back; the containers keep theirs.
    EXPECT_EQ(1, luChunk->ReferenceCount.load());
    EXPECT_EQ(1, vChunk->ReferenceCount.load());
    EXPECT_FALSE(f.packer.HasPendingItems());
    EXPECT_FALSE(f.packer.IsInitialized());
}

TEST(CTarnixPagePacker, AnEmptyPageHasNoSlots) {
    PackerFixture f(kSmall);
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ(0u, f.SlotCount());
    EXPECT_EQ(0u, f.packedItems);
    EXPECT_TRUE(f.callback.calls.empty());
}

TEST(CTarnixPagePacker, RewritesAndSharedBlocksTakeOneSlotEach) {
    PackerFixture f(kSmall);
    TraceCapture capture;
    // (0, 5) written twice: only the second block is packed.
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 5, 10, 0xA0));
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 5, 11, 0xA1));
    // (0, 6) and (0, 7) share the pending block of VLBA 20.
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 6, 20, 0xB0));
    ASSERT_EQ(ERROR_SUCCESS, f.Write(true, 0, 7, 20, 0xB0));
    // (0, 8) pending, then overwritten by a block that is not in this page.
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 8, 30, 0xC0));
    ASSERT_EQ(ERROR_SUCCESS, f.Write(true, 0, 8, 99, 0xC1));
    std::uint8_t block[4096];
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataBlock(block, 0, 8));
    ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block, 0, 7));
    EXPECT_EQ(0xB0, block[0]);

    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ((std::vector<std::uint64_t>{11, 20}), f.callback.WrittenVlbas());
    EXPECT_EQ(2u, f.SlotCount());
    EXPECT_EQ(2u, f.packedItems);
    EXPECT_EQ(11u, f.Descriptor(0).Vlba);
    EXPECT_EQ(0xA1, f.Slot(1)[0]);
    EXPECT_EQ(20u, f.Descriptor(1).Vlba);
    EXPECT_EQ(0xB0, f.Slot(2)[4095]);
    EXPECT_FALSE(HasErrorLines(capture)) << "every descriptor count must end at 0";
}

// Data entries against a std::map model: whatever the key order, the page
// holds each pending VLBA once, in ascending (LUN, LBA) order of the keys
// that reference it, with the block last written for it.
TEST(CTarnixPagePacker, DataEntriesFollowTheKeyOrderOfAModel) {
    constexpr Geometry kGeometry{1u << 20, 512, 512, 1};  // C = 1906
    enum Pattern { kRandom, kAscending, kDescending, kInterleavedLuns };
    for (Pattern pattern : {kRandom, kAscending, kDescending, kInterleavedLuns}) {
        PackerFixture f(kGeometry);
        std::mt19937_64 random(1234 + pattern);
        std::uint64_t nextVlba = 1;
        for (int round = 0; round < 3; ++round) {
            TraceCapture capture;
            std::map<std::pair<std::uint16_t, std::uint64_t>, std::uint64_t> model;
            std::vector<std::uint64_t> pending;
            std::uint64_t step = 0;
            while (f.FreeSlots() > 0) {
                ++step;
                std::uint16_t lun = 0;
                std::uint64_t lba = 0;
                switch (pattern) {
                    case kRandom:
                        lun = static_cast<std::uint16_t>(random() % 4);
                        lba = random() % 3000;
                        break;
                    case kAscending:
                        lba = step % 7 == 0 ? step - 3 : step;  // with rewrites just behind
                        break;
                    case kDescending:
                        lba = 100000 - step;
                        break;
                    case kInterleavedLuns:
                        lun = static_cast<std::uint16_t>(step % 8);
                        lba = step / 8 + (step % 5 == 0 ? 0 : 1000);
                        break;
                }
                const auto key = std::make_pair(lun, lba);
                const unsigned choice = static_cast<unsigned>(random() % 10);
                if (choice == 0 && !pending.empty()) {
                    const std::uint64_t shared = pending[random() % pending.size()];  // deduplicated
                    ASSERT_EQ(ERROR_SUCCESS, f.Write(true, lun, lba, shared, 0));
                    model[key] = shared;
                } else if (choice == 1) {
                    ASSERT_EQ(ERROR_SUCCESS, f.Write(true, lun, lba, 1ull << 40, 0));  // an older block
                    model.erase(key);
                } else {
                    const std::uint64_t vlba = nextVlba++;
                    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, lun, lba, vlba, static_cast<std::uint8_t>(vlba)));
                    model[key] = vlba;
                    pending.push_back(vlba);
                }
            }
            std::vector<std::uint64_t> expected;
            std::set<std::uint64_t> seen;
            for (const auto& [key, vlba] : model) {
                if (seen.insert(vlba).second) {
                    expected.push_back(vlba);
                }
            }
            f.callback.calls.clear();
            std::fill(f.page.begin(), f.page.end(), 0);
            ASSERT_EQ(ERROR_SUCCESS, f.Pack(100 + round));
            ASSERT_EQ(expected, f.callback.WrittenVlbas()) << "pattern " << pattern << " round " << round;
            ASSERT_EQ(expected.size(), f.SlotCount());
            for (std::uint32_t i = 0; i < expected.size(); ++i) {
                const PAGE_BLOCK_DESCRIPTOR d = f.Descriptor(i);
                ASSERT_EQ(expected[i], d.Vlba);
                ASSERT_EQ(static_cast<std::uint8_t>(expected[i]), f.Slot(f.packer.FirstBlockOffset() + i)[0]);
                ASSERT_EQ(static_cast<std::uint8_t>(expected[i]) ^ 0xFF, d.Hash[0]);
            }
            ASSERT_FALSE(HasErrorLines(capture));
            f.packer.Initialize();
        }
    }
}

// The index against a sorted-set model through inserts and erases in random
// order: every key is found (or placed after its model predecessor), no
// record is lost or doubled, and the tree stays ordered and balanced.
TEST(CTarnixPackerIndex, FindsAndPlacesLikeASortedSet) {
    constexpr std::uint32_t kRecords = 1500;
    std::vector<PACKER_DESCRIPTOR> records(kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        records[i].Lun = static_cast<std::uint16_t>(i % 3);
        records[i].Lba = 2 * std::uint64_t{i} + 1;  // odd: a probe at lba - 1 falls between keys
    }
    CTarnixPackerIndex index(packer_records::DataKeyOf);
    std::map<PACKER_INDEX_KEY, PACKER_DESCRIPTOR*> model;
    auto check = [&](const char* phase) {
        SCOPED_TRACE(phase);
        std::uint32_t count = 0;
        ASSERT_TRUE(index.Verify(&count));
        ASSERT_EQ(model.size(), count);
        for (PACKER_DESCRIPTOR& record : records) {
            for (std::uint64_t lba : {record.Lba - 1, record.Lba}) {
                const PACKER_INDEX_KEY key = packer_records::DataKey(record.Lun, lba);
                const auto at = model.lower_bound(key);
                PACKER_DESCRIPTOR* before = reinterpret_cast<PACKER_DESCRIPTOR*>(&index);
                PACKER_DESCRIPTOR* found = index.Find(key, &before);
                if (at != model.end() && at->first == key) {
                    ASSERT_EQ(at->second, found) << record.Lun << "/" << lba;
                } else {
                    ASSERT_EQ(nullptr, found) << record.Lun << "/" << lba;
                    ASSERT_EQ(at == model.begin() ? nullptr : std::prev(at)->second, before) << record.Lun << "/" << lba;
                }
            }
        }
    };
    std::vector<std::uint32_t> order(kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        order[i] = i;
    }
    std::mt19937 random(11);
    std::shuffle(order.begin(), order.end(), random);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        index.Insert(&records[order[i]]);
        model[packer_records::DataKeyOf(&records[order[i]])] = &records[order[i]];
        if (i % 300 == 0) {
            check("inserting");
        }
    }
    check("all inserted");
    PACKER_DESCRIPTOR stranger{};  // the key of an indexed record, but another record
    stranger.Lun = records[5].Lun;
    stranger.Lba = records[5].Lba;
    EXPECT_FALSE(index.Erase(&stranger));
    std::shuffle(order.begin(), order.end(), random);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        PACKER_DESCRIPTOR* record = &records[order[i]];
        ASSERT_TRUE(index.Erase(record));
        ASSERT_FALSE(index.Erase(record)) << "erased twice";
        model.erase(packer_records::DataKeyOf(record));
        if (i % 2 == 1 && i < kRecords / 2) {  // half of those erased so far come back
            PACKER_DESCRIPTOR* back = &records[order[i - 1]];
            index.Insert(back);
            model[packer_records::DataKeyOf(back)] = back;
        }
        if (i % 300 == 0) {
            check("erasing");
        }
    }
    check("erased");
}

// Rebuilt from a sorted list the index is fully balanced, finds every
// record, and stays correct through later inserts and erases.
TEST(CTarnixPackerIndex, RebuildsFromASortedList) {
    for (std::uint32_t count : {0u, 1u, 2u, 3u, 7u, 8u, 100u, 1023u}) {
        SCOPED_TRACE(count);
        std::vector<PACKER_DESCRIPTOR> records(count + 1);
        TN_LIST_ENTRY list;
        TnListHeadInitialize(&list);
        for (std::uint32_t i = 0; i < count; ++i) {
            records[i].Vlba = 10000 - 3 * std::uint64_t{i};  // the virtual list runs downwards
            TnListHeadInsertTail(&list, &records[i].Link);
        }
        CTarnixPackerIndex index(packer_records::VirtualKeyOf);
        index.Insert(&records[count]);  // replaced by the rebuild
        index.Rebuild(&list);
        std::uint32_t indexed = 0;
        ASSERT_TRUE(index.Verify(&indexed));
        ASSERT_EQ(count, indexed);
        EXPECT_EQ(static_cast<std::int32_t>(std::ceil(std::log2(count + 1.0))), index.Height());
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(&records[i], index.Find(packer_records::VirtualKey(records[i].Vlba)));
            PACKER_DESCRIPTOR* before = nullptr;
            ASSERT_EQ(nullptr, index.Find(packer_records::VirtualKey(records[i].Vlba - 1), &before));
            EXPECT_EQ(&records[i], before) << "a smaller VLBA goes after it";
        }
        for (std::uint32_t i = 0; i < count; i += 2) {
            ASSERT_TRUE(index.Erase(&records[i]));
        }
        records[count].Vlba = 10001;
        index.Insert(&records[count]);
        ASSERT_TRUE(index.Verify(&indexed));
        EXPECT_EQ(count / 2 + 1, indexed);
        for (std::uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(i % 2 == 1 ? &records[i] : nullptr, index.Find(packer_records::VirtualKey(records[i].Vlba)));
        }
        PACKER_DESCRIPTOR* before = &records[0];
        EXPECT_EQ(nullptr, index.Find(packer_records::VirtualKey(20000), &before));
        EXPECT_EQ(nullptr, before) << "the largest VLBA goes first";
    }
}

// The items of one page queued in many orders: whatever the order, the
// packed page and the virtual map's calls are those of the sorted order,
// and every pending block is found by address and by VLBA before packing.
TEST(CTarnixPagePacker, AnyQueueingOrderPacksTheSamePage) {
    constexpr Geometry kGeometry{1u << 18, 512, 512, 1};  // C = 476
    enum Kind { kData, kMap, kVMap };
    struct Item {
        Kind kind;
        std::uint16_t lun;
        std::uint64_t key;  // LBA or chunk number
        std::uint64_t vlba;
    };
    std::vector<Item> sorted;
    for (std::uint16_t lun : {0, 1, 7}) {
        for (std::uint64_t j = 0; j < 60; ++j) {
            const auto index = static_cast<std::uint64_t>(sorted.size());
            sorted.push_back({kData, lun, j * 37 + lun * 5u, 0x1000 + index * 89 % 180});  // VLBAs out of key order
        }
    }
    for (std::uint16_t lun : {0, 3}) {
        for (std::uint64_t j = 0; j < 20; ++j) {
            sorted.push_back({kMap, lun, j * 11 + lun, 0x9000 + sorted.size()});
        }
    }
    for (std::uint64_t j = 0; j < 25; ++j) {
        sorted.push_back({kVMap, TN_PAGE_VMAP_CHUNK_LUN, j * 13, 0});
    }
    enum class Order { kSorted, kReversed, kShuffled, kMiddleOut, kOddsThenEvens };
    struct Case {
        const char* name;
        Order order;
        unsigned seed;
    };
    std::vector<std::uint8_t> expectedPage;
    std::vector<RecordingCallback::Call> expectedCalls;
    for (const Case& c : {Case{"sorted", Order::kSorted, 0}, Case{"reversed", Order::kReversed, 0},
                          Case{"shuffled 1", Order::kShuffled, 1}, Case{"shuffled 2", Order::kShuffled, 2},
                          Case{"shuffled 3", Order::kShuffled, 3}, Case{"middle out", Order::kMiddleOut, 0},
                          Case{"odds then evens", Order::kOddsThenEvens, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<Item> items;
        switch (c.order) {
            case Order::kSorted:
                items = sorted;
                break;
            case Order::kReversed:
                items.assign(sorted.rbegin(), sorted.rend());
                break;
            case Order::kShuffled: {
                items = sorted;
                std::mt19937 random(c.seed);
                std::shuffle(items.begin(), items.end(), random);
                break;
            }
            case Order::kMiddleOut:
                for (std::size_t step = 0; step < sorted.size(); ++step) {
                    const std::size_t middle = sorted.size() / 2;
                    items.push_back(sorted[step % 2 == 0 ? middle + step / 2 : middle - 1 - step / 2]);
                }
                break;
            case Order::kOddsThenEvens:
                for (std::size_t first : {1u, 0u}) {
                    for (std::size_t i = first; i < sorted.size(); i += 2) {
                        items.push_back(sorted[i]);
                    }
                }
                break;
        }
        ASSERT_EQ(sorted.size(), items.size());
        PackerFixture f(kGeometry);
        TraceCapture capture;
        for (const Item& item : items) {
            const auto fill = static_cast<std::uint8_t>(item.vlba + item.key);
            switch (item.kind) {
                case kData:
                    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, item.lun, item.key, item.vlba, fill));
                    break;
                case kMap:
                    ASSERT_EQ(ERROR_SUCCESS,
                              f.AddMapChunk(f.NewChunk(fill), item.lun, static_cast<std::uint32_t>(item.key), item.vlba));
                    break;
                case kVMap:
                    ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(f.NewChunk(fill), static_cast<std::uint32_t>(item.key)));
                    break;
            }
        }
        std::vector<std::uint8_t> block(512);
        for (const Item& item : sorted) {
            if (item.kind != kData) {
                continue;
            }
            const auto fill = static_cast<std::uint8_t>(item.vlba + item.key);
            ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block.data(), item.lun, item.key));
            ASSERT_EQ(fill, block[511]) << item.lun << "/" << item.key;
            block[511] = static_cast<std::uint8_t>(~fill);
            ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block.data(), item.vlba));
            ASSERT_EQ(fill, block[511]) << item.vlba;
        }
        ASSERT_FALSE(HasErrorLines(capture));
        ASSERT_EQ(ERROR_SUCCESS, f.Pack());
        ASSERT_EQ(sorted.size(), f.SlotCount());
        if (c.order == Order::kSorted) {
            expectedPage = f.page;
            expectedCalls = f.callback.calls;
            continue;
        }
        EXPECT_EQ(expectedCalls, f.callback.calls);
        EXPECT_TRUE(expectedPage == f.page) << "the page differs from the sorted order's";
    }
}

// Rewrites, removals and shared blocks land anywhere in a full page: after
// every few steps each key is found by address exactly when the model holds
// it, and each block of the page by its VLBA.
TEST(CTarnixPagePacker, LookupsFollowRewritesAndRemovalsInTheMiddle) {
    constexpr Geometry kGeometry{1u << 20, 512, 512, 1};  // C = 1906
    PackerFixture f(kGeometry);
    TraceCapture capture;
    std::mt19937_64 random(77);
    std::map<std::pair<std::uint16_t, std::uint64_t>, std::uint64_t> model;
    std::vector<std::uint64_t> pending;
    std::uint64_t nextVlba = 1;
    std::vector<std::uint8_t> block(512);
    auto check = [&] {
        for (std::uint16_t lun = 0; lun < 2; ++lun) {
            for (std::uint64_t lba = 0; lba < 400; ++lba) {
                const auto at = model.find({lun, lba});
                block[0] = 0;
                const DWORD error = f.packer.GetDataBlock(block.data(), lun, lba);
                if (at == model.end()) {
                    ASSERT_EQ(ERROR_EMPTY, error) << lun << "/" << lba;
                } else {
                    ASSERT_EQ(ERROR_SUCCESS, error) << lun << "/" << lba;
                    ASSERT_EQ(static_cast<std::uint8_t>(at->second), block[0]) << lun << "/" << lba;
                }
            }
        }
        for (std::uint64_t vlba : pending) {
            block[0] = static_cast<std::uint8_t>(~vlba);
            ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block.data(), vlba));
            ASSERT_EQ(static_cast<std::uint8_t>(vlba), block[0]);
        }
    };
    // Start from a full run of keys so that later changes fall between entries.
    for (std::uint64_t lba = 0; lba < 400; lba += 2) {
        const std::uint64_t vlba = nextVlba++;
        ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, lba, vlba, static_cast<std::uint8_t>(vlba)));
        model[{0, lba}] = vlba;
        pending.push_back(vlba);
    }
    for (int step = 1; f.FreeSlots() > 0; ++step) {
        const auto lun = static_cast<std::uint16_t>(random() % 2);
        const std::uint64_t lba = random() % 400;
        const unsigned choice = static_cast<unsigned>(random() % 4);
        if (choice == 0) {
            const std::uint64_t shared = pending[random() % pending.size()];
            ASSERT_EQ(ERROR_SUCCESS, f.Write(true, lun, lba, shared, 0));
            model[{lun, lba}] = shared;
        } else if (choice == 1) {
            ASSERT_EQ(ERROR_SUCCESS, f.Write(true, lun, lba, 1ull << 40, 0));  // a block not in this page
            model.erase({lun, lba});
        } else {
            const std::uint64_t vlba = nextVlba++;
            ASSERT_EQ(ERROR_SUCCESS, f.Write(false, lun, lba, vlba, static_cast<std::uint8_t>(vlba)));
            model[{lun, lba}] = vlba;
            pending.push_back(vlba);
        }
        if (step % 97 == 0) {
            ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
        }
    }
    ASSERT_NO_FATAL_FAILURE(check());
    EXPECT_FALSE(HasErrorLines(capture));
}

// A failed pack puts the unpacked entries back. The next page must find
// each of them by its key (lookups, rewrites, requeued and removed chunks)
// and none of those the failed page took off, or keys end up queued twice.
TEST(CTarnixPagePacker, AFailedPackLeavesEveryUnpackedEntryFindable) {
    constexpr Geometry kGeometry{1u << 18, 512, 512, 1};  // C = 476
    PackerFixture f(kGeometry);
    std::vector<std::pair<std::uint16_t, std::uint64_t>> keys;
    for (std::uint64_t i = 0; i < 60; ++i) {
        keys.push_back({static_cast<std::uint16_t>(i % 2), i * 7});
    }
    std::sort(keys.begin(), keys.end());
    auto vlbaOf = [&](std::size_t i, std::uint64_t base) { return base + (i * 13) % keys.size(); };
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (std::size_t i : order) {
        const std::uint64_t vlba = vlbaOf(i, 100);
        ASSERT_EQ(ERROR_SUCCESS, f.Write(false, keys[i].first, keys[i].second, vlba, static_cast<std::uint8_t>(vlba)));
    }
    std::vector<MAP_CHUNK*> mapChunks, vmapChunks;
    for (std::uint32_t i = 0; i < 10; ++i) {
        const std::uint32_t number = (i * 7) % 10 * 3;  // out of order
        mapChunks.push_back(f.NewChunk(0x30));
        ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(mapChunks.back(), 2, number, 500 + number));
        vmapChunks.push_back(f.NewChunk(0x40));
        ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(vmapChunks.back(), number));
    }
    constexpr std::size_t kFailAt = 25;  // in key order: the 25 keys before it are packed
    f.callback.failVlba = vlbaOf(kFailAt, 100);
    ASSERT_EQ(ERROR_GEN_FAILURE, f.Pack());
    f.callback.failVlba = 0;
    f.callback.calls.clear();
    f.packer.Initialize();

    TraceCapture capture;
    std::vector<std::uint8_t> block(512);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t vlba = vlbaOf(i, 100);
        const DWORD error = f.packer.GetDataBlock(block.data(), keys[i].first, keys[i].second);
        if (i < kFailAt) {
            EXPECT_EQ(ERROR_EMPTY, error) << "packed key " << i;
        } else {
            ASSERT_EQ(ERROR_SUCCESS, error) << "unpacked key " << i;
            EXPECT_EQ(static_cast<std::uint8_t>(vlba), block[0]) << "unpacked key " << i;
        }
        // Every descriptor stays queued after a failure, packed or not.
        ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block.data(), vlba)) << "VLBA " << vlba;
        EXPECT_EQ(static_cast<std::uint8_t>(vlba), block[0]);
    }
    // Requeued chunks replace their entries and take no slot; removed ones
    // let their chunk go.
    const std::int32_t freeSlots = f.FreeSlots();
    ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(f.NewChunk(0x31), 2, 6, 506));
    ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(f.NewChunk(0x41), 6));
    EXPECT_EQ(freeSlots, f.FreeSlots());
    f.packer.RemoveMapBlock(2, 9);
    f.packer.RemoveVMapBlock(9);
    EXPECT_FALSE(HasErrorLines(capture)) << "virtual-map chunk 9 is still queued";
    EXPECT_EQ(1, mapChunks[9]->ReferenceCount.load());  // chunk number 9
    EXPECT_EQ(1, vmapChunks[9]->ReferenceCount.load());

    // Every key rewritten: each must be queued once, with its new block.
    for (std::size_t i : order) {
        const std::uint64_t vlba = vlbaOf(i, 1000);
        ASSERT_EQ(ERROR_SUCCESS, f.Write(false, keys[i].first, keys[i].second, vlba, static_cast<std::uint8_t>(vlba)));
    }
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        expected.push_back(vlbaOf(i, 1000));
    }
    for (std::uint32_t number = 0; number < 30; number += 3) {
        if (number != 9) {
            expected.push_back(500 + number);  // the removed chunk has no address to report
        }
    }
    EXPECT_EQ(expected, f.callback.WrittenVlbas());
    EXPECT_FALSE(f.packer.HasPendingItems());
}

TEST(CTarnixPagePacker, RemovedChunksKeepTheirSlotsAsZeros) {
    PackerFixture f(kSmall);
    MAP_CHUNK* luChunk = f.NewChunk(0x11);
    MAP_CHUNK* vChunk = f.NewChunk(0x22);
    ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(luChunk, 1, 2, 50));
    ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(vChunk, 3));
    f.packer.RemoveMapBlock(1, 2);
    f.packer.RemoveVMapBlock(3);
    EXPECT_EQ(1, luChunk->ReferenceCount.load());
    EXPECT_EQ(1, vChunk->ReferenceCount.load());
    {
        TraceCapture capture;
        f.packer.RemoveVMapBlock(4);
        EXPECT_TRUE(HasErrorLines(capture)) << "an absent virtual-map chunk is reported";
    }
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_TRUE(f.callback.calls.empty());
    EXPECT_EQ(0u, f.packedItems);
    ASSERT_EQ(4u, f.SlotCount());
    const PAGE_BLOCK_DESCRIPTOR lu = f.Descriptor(0);
    EXPECT_EQ(PAGE_BLOCK_DESCRIPTOR::kMapChunk, lu.Kind);
    EXPECT_EQ(0u, lu.ChunkVlba);
    EXPECT_EQ(1, lu.Lun);
    EXPECT_EQ(2u, lu.ChunkNumber);
    EXPECT_TRUE(f.Descriptor(2).IsVirtualMapChunk());
    for (std::size_t i = 1 * 4096; i < 5 * 4096; ++i) {
        ASSERT_EQ(0, f.page[i]) << "byte " << i;
    }
}

TEST(CTarnixPagePacker, ChunksTakeBlocksPerMapChunkSlots) {
    for (std::uint32_t perChunk : {1u, 4u}) {
        PackerFixture f({65536, 4096, 4096 * perChunk, perChunk});  // C = 15
        ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(f.NewChunk(1), 0, 0, 7));
        ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(f.NewChunk(2), 0));
        ASSERT_EQ(ERROR_SUCCESS, f.Pack());
        ASSERT_EQ(2 * perChunk, f.SlotCount());
        for (std::uint32_t i = 0; i < 2 * perChunk; ++i) {
            const PAGE_BLOCK_DESCRIPTOR d = f.Descriptor(i);
            if (i % perChunk == 0) {
                EXPECT_EQ(PAGE_BLOCK_DESCRIPTOR::kMapChunk, d.Kind) << i;
                EXPECT_EQ(i != 0, d.IsVirtualMapChunk()) << i;
            } else {
                EXPECT_EQ(PAGE_BLOCK_DESCRIPTOR::kMarker, d.Kind) << i;
                EXPECT_EQ(TN_PAGE_MARKER_CHUNK_CONTINUATION, d.Marker) << i;
            }
        }
        EXPECT_EQ(2, f.Slot(1 + perChunk)[4096 * perChunk - 1]);
    }
}

TEST(CTarnixPagePacker, ARequeuedChunkReplacesTheQueuedOne) {
    PackerFixture f(kSmall);
    MAP_CHUNK* first = f.NewChunk(0x31);
    MAP_CHUNK* second = f.NewChunk(0x32);
    ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(first, 1, 9, 70));
    const std::int32_t freeAfterFirst = f.FreeSlots();
    ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(second, 1, 9, 71));
    EXPECT_EQ(freeAfterFirst, f.FreeSlots()) << "the entry keeps its slots";
    EXPECT_EQ(1, first->ReferenceCount.load()) << "the packer let go of the chunk it queued before";
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ((std::vector<std::uint64_t>{71}), f.callback.WrittenVlbas());
    EXPECT_EQ(0x32, f.Slot(1)[0]);
    EXPECT_EQ(1, second->ReferenceCount.load());
}

TEST(CTarnixPagePacker, ListBlocksAreStagedForTheFirstSlots) {
    PackerFixture f({131072, 4096, 4096, 1});  // C = 31, first slot 1
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 1, 5, 0x55));
    std::vector<std::uint8_t> images(16 * 4096);
    for (std::uint32_t i = 0; i < 16; ++i) {
        images[i * 4096] = static_cast<std::uint8_t>(0x80 + i);
    }
    PAGE_ADDRESS address{};
    ASSERT_EQ(ERROR_SUCCESS, f.packer.AddSSLUListBlocks(images.data(), 1, 10, &address));
    EXPECT_EQ(1, address.Slot);
    {
        TraceCapture capture;
        EXPECT_EQ(ERROR_INVALID_STATE, f.packer.AddSSLUListBlocks(images.data(), 2, 7, &address));
        EXPECT_TRUE(HasErrorLines(capture));
    }
    ASSERT_EQ(ERROR_SUCCESS, f.packer.AddSSLUListBlocks(images.data() + 10 * 4096, 2, 6, &address));
    EXPECT_EQ(11, address.Slot);
    EXPECT_EQ(ERROR_INVALID_ADDRESS, f.packer.AddSSLUListBlocks(nullptr, 2, 0, &address));
    {
        TraceCapture capture;
        EXPECT_EQ(ERROR_INVALID_STATE, f.packer.AddSSLUListBlocks(images.data(), 2, 1, &address))
            << "the 17th list block";
        EXPECT_TRUE(HasErrorLines(capture));
    }
    EXPECT_TRUE(f.packer.HasPendingItems());
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ(17u, f.SlotCount());
    EXPECT_EQ(17u, f.packedItems);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(0x80 + i, f.Slot(1 + i)[0]);
        EXPECT_EQ(i < 10 ? 1u : 2u, f.Descriptor(i).Marker);
    }
    EXPECT_EQ(5u, f.Descriptor(16).Vlba);
    EXPECT_EQ((std::vector<RecordingCallback::Call>{{false, 5, 0x42, 17}}), f.callback.calls);
}

TEST(CTarnixPagePacker, AddsNeedAnOpenPageAndRoom) {
    PackerFixture f(kSmall);
    TraceCapture capture;
    for (std::uint64_t lba = 0; lba < 7; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, lba, 100 + lba, 1));
    }
    PACKER_DESCRIPTOR* descriptor = nullptr;
    EXPECT_EQ(ERROR_EMPTY, f.packer.AddDataBlock(false, &descriptor, 0, 50, 200)) << "page full";
    EXPECT_EQ(ERROR_EMPTY, f.packer.AddMapBlock(f.NewChunk(0), 0, 0, 1));
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ(ERROR_INVALID_STATE, f.packer.AddDataBlock(false, &descriptor, 0, 50, 200)) << "page closed";
    EXPECT_EQ(ERROR_INVALID_STATE, f.packer.AddMapBlock(f.NewChunk(0), 0, 0, 1));
    PAGE_ADDRESS address{};
    EXPECT_EQ(ERROR_INVALID_STATE, f.packer.AddVMapBlock(f.NewChunk(0), 0, &address, 0));
    EXPECT_EQ(nullptr, descriptor);
}

// A failed AddDataBlock must leave nothing behind: with the pool empty the
// page still packs at once and every count ends at 0.
TEST(CTarnixPagePacker, AFailedAddDataBlockChangesNothing) {
    PackerFixture f(kSmall);  // a pool of 2 x 7 records
    TraceCapture capture;
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 0, 5, 0x50));  // entry and descriptor: 2 records
    for (std::uint64_t lba = 1; lba <= 11; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, lba, 5, 0x50));  // the pending block again: 1 record each
    }
    const std::int32_t freeSlots = f.FreeSlots();
    // One record left: the entry takes it, the new descriptor finds none.
    PACKER_DESCRIPTOR* descriptor = reinterpret_cast<PACKER_DESCRIPTOR*>(&f);
    EXPECT_EQ(ERROR_EMPTY, f.packer.AddDataBlock(false, &descriptor, 0, 50, 6));
    EXPECT_EQ(nullptr, descriptor);
    EXPECT_EQ(freeSlots, f.FreeSlots());
    // The record came back: one more reference to the pending block fits, then none.
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 51, 5, 0x50));
    EXPECT_EQ(ERROR_EMPTY, f.packer.AddDataBlock(false, &descriptor, 0, 52, 5));
    EXPECT_EQ(nullptr, descriptor);
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataBlock(nullptr, 0, 52));
    capture.Clear();

    ASSERT_EQ(ERROR_SUCCESS, f.Pack());  // would wait for ever on a leaked in-flight count
    EXPECT_EQ((std::vector<std::uint64_t>{5}), f.callback.WrittenVlbas());
    EXPECT_FALSE(HasErrorLines(capture)) << "descriptor counts must end at 0";
}

TEST(CTarnixPagePacker, PackPageWaitsForASlowFill) {
    PackerFixture f(kSmall);
    PACKER_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, f.packer.ReserveBlocksEx(1));
    ASSERT_EQ(ERROR_SUCCESS, f.packer.AddDataBlock(false, &descriptor, 2, 3, 44));
    ASSERT_NE(nullptr, descriptor);
    std::atomic<bool> filled{false};
    DWORD packed = ERROR_INVALID_STATE;
    bool filledBeforeReturn = false;
    bool packerWaits = false;
    std::thread packing = StartBlocking(
        [&] {
            packed = f.Pack();
            filledBeforeReturn = filled.load();
        },
        &packerWaits);
    EXPECT_TRUE(packerWaits) << "PackPage waits for the fill";
    std::vector<std::uint8_t> data(4096, 0x77);
    filled = true;
    f.packer.FillDataBlock(descriptor, nullptr, data.data());
    packing.join();
    ASSERT_EQ(ERROR_SUCCESS, packed);
    EXPECT_TRUE(filledBeforeReturn);
    EXPECT_EQ(0x77, f.Slot(1)[0]);
    EXPECT_EQ(0x77, f.Slot(1)[4095]);
}

// PackPage sleeps until the in-flight count drops to 0 and is woken by the
// fill that brings it there, however the last fill and the wait interleave.
TEST(CTarnixPagePacker, PackPageWakesWhenTheLastFillEnds) {
    PackerFixture f(kSmall);
    for (int round = 0; round < 20; ++round) {
        std::vector<PACKER_DESCRIPTOR*> descriptors;
        for (std::uint64_t lba = 0; lba < 3; ++lba) {
            PACKER_DESCRIPTOR* descriptor = nullptr;
            f.packer.ReserveBlocksEx(1);
            ASSERT_EQ(ERROR_SUCCESS, f.packer.AddDataBlock(false, &descriptor, 0, lba, 10 + lba));
            descriptors.push_back(descriptor);
        }
        std::atomic<int> fillsStarted{0};
        std::atomic<pid_t> packing{0};
        auto packed = std::async(std::launch::async, [&] {
            packing = CurrentThreadId();
            const DWORD error = f.Pack(0x50 + round);
            return std::make_pair(error, fillsStarted.load());
        });
        while (packing.load() == 0) {
            std::this_thread::yield();
        }
        std::vector<std::uint8_t> data(4096);
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            if (i + 1 == descriptors.size() && round % 2 == 1) {
                WaitUntilSleeping(packing.load());  // PackPage goes to sleep first
            }
            std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(0x70 + i));
            ++fillsStarted;
            f.packer.FillDataBlock(descriptors[i], nullptr, data.data());
        }
        if (packed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "PackPage still waits after the last fill (round " << round << ")";
            std::abort();  // the packing thread never returns
        }
        const auto [error, fillsBeforeReturn] = packed.get();
        ASSERT_EQ(ERROR_SUCCESS, error);
        EXPECT_EQ(3, fillsBeforeReturn) << "PackPage returned before the last fill";
        ASSERT_EQ(3u, f.SlotCount());
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(0x70 + i, f.Slot(1 + i)[0]) << "round " << round;
            EXPECT_EQ(0x70 + i, f.Slot(1 + i)[4095]) << "round " << round;
        }
        f.packer.Initialize();
    }
}

TEST(CTarnixPagePacker, ACallbackFailureEndsPackingAndKeepsTheRestQueued) {
    PackerFixture f(kSmall);
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 1, 10, 1));
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 2, 11, 2));
    f.callback.failVlba = 11;
    TraceCapture capture;
    EXPECT_EQ(ERROR_GEN_FAILURE, f.Pack());
    const auto lines = capture.Texts();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("--- CTarnixCoreOld::CTarnixPagePacker::PackPage(0x"));
    EXPECT_EQ((std::vector<std::uint64_t>{10}), f.callback.WrittenVlbas());
    EXPECT_TRUE(f.packer.HasPendingItems());
}

// A pack that fails part-way leaves the page as far as it got: every item
// packed before the failure holds its bytes, and the chunks packed so far
// are given back, while the failed item and those after it stay untouched
// and keep their references.
TEST(CTarnixPagePacker, AFailedPackKeepsTheBytesAndReferencesOfWhatItPacked) {
    struct Block {
        std::uint64_t lba, vlba;
        std::uint8_t fill;
    };
    struct Chunk {
        std::uint32_t number;
        std::uint64_t vlba;
        std::uint8_t fill;
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<Chunk> chunks;  // LU-map chunks of LU 0
        std::uint64_t failVlba;
        std::vector<std::uint8_t> slotFills;  // slots from 1: a block's or chunk's fill, 0 zeros, 0xEE untouched
        std::vector<std::int32_t> references;  // each chunk's count after the pack
        std::uint64_t takeBelow = UINT64_MAX;  // the map takes only lower VLBAs, wherever they are
    };
    const std::vector<Case> cases = {
        {"a block fails after two", {{1, 10, 0xA1}, {2, 11, 0xA2}, {3, 12, 0xA3}}, {}, 12, {0xA1, 0xA2, 0xEE, 0xEE},
         {}},
        {"the second chunk fails", {{1, 10, 0xA1}}, {{4, 0x20, 0x5A}, {5, 0x21, 0x6B}}, 0x21,
         {0xA1, 0x5A, 0, 0xEE, 0xEE}, {1, 2}},
        {"the first chunk fails", {{1, 10, 0xA1}, {2, 11, 0xA2}}, {{4, 0x20, 0x5A}}, 0x20, {0xA1, 0xA2, 0xEE, 0xEE},
         {2}},
        {"the map leaves a block between two it took", {{1, 10, 0xA1}, {2, 13, 0xA2}, {3, 11, 0xA3}}, {}, 0,
         {0xA1, 0xEE, 0xA3, 0xEE}, {}, 12},
        {"the map leaves the first chunk and takes the second", {{1, 10, 0xA1}}, {{4, 0x30, 0x5A}, {5, 0x05, 0x6B}},
         0, {0xA1, 0xEE, 0xEE, 0x6B, 0}, {2, 1}, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackerFixture f(kSmall);
        for (const Block& b : c.blocks) {
            ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, b.lba, b.vlba, b.fill));
        }
        std::vector<MAP_CHUNK*> chunks;
        for (const Chunk& ch : c.chunks) {
            chunks.push_back(f.NewChunk(ch.fill));
            ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(chunks.back(), 0, ch.number, ch.vlba));
        }
        f.callback.failVlba = c.failVlba;
        f.callback.takeBelow = c.takeBelow;
        TraceCapture quiet;
        ASSERT_EQ(ERROR_GEN_FAILURE, f.Pack());
        for (std::size_t i = 0; i < c.slotFills.size(); ++i) {
            const std::uint8_t* slot = f.Slot(static_cast<std::uint32_t>(i + 1));
            // A chunk's content ends inside its first slot; zeros follow.
            const bool chunkEnd = i > 0 && c.slotFills[i] == 0;
            const std::size_t bytes = chunkEnd ? 4096 - (6000 - 4096) : 4096;
            const std::uint8_t* from = chunkEnd ? slot + (6000 - 4096) : slot;
            for (std::size_t j = 0; j < bytes; ++j) {
                ASSERT_EQ(c.slotFills[i], from[j]) << "slot " << i + 1 << " byte " << j;
            }
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(c.references[i], chunks[i]->ReferenceCount.load()) << "chunk " << i;
        }
    }
}

// A deferred pack leaves the data blocks' and the chunks' bytes out of the
// page. A chunk its map still holds may change once writers run, so
// CopyHeldChunks puts it in at once; one the map dropped waits with the
// blocks. Whatever finishes the body -- FinishPageBody, the next pack, or a
// pool that ran dry -- makes it the page a whole pack makes. A page's blocks
// hold pool records until copied, so a pool emptied by them must give them
// back rather than fail a write.
TEST(CTarnixPagePacker, ADeferredPackBecomesTheWholePageWhateverFinishesIt) {
    enum class Finisher { kFinishPageBody, kNextPack, kEmptyPool };
    struct Case {
        const char* name;
        Finisher finisher;
        std::uint32_t blocks;  // in the first page, LBAs 1.., fills 0xA1..
        bool chunk;            // an LU-map chunk as well (two slots)
        bool mapKeepsChunk;    // its map still holds it after the pack
    };
    const std::vector<Case> cases = {
        {"FinishPageBody, the map keeps the chunk", Finisher::kFinishPageBody, 3, true, true},
        {"FinishPageBody, the map dropped the chunk", Finisher::kFinishPageBody, 3, true, false},
        {"the next pack", Finisher::kNextPack, 3, true, false},
        // 7 blocks take 14 records, all of the pool; the 7 data entries come
        // back at the pack, so the fourth block of the next page finds none.
        {"a dry pool", Finisher::kEmptyPool, 7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackerFixture whole(kSmall);
        PackerFixture deferred(kSmall);
        for (PackerFixture* f : {&whole, &deferred}) {
            for (std::uint32_t i = 0; i < c.blocks; ++i) {
                ASSERT_EQ(ERROR_SUCCESS, f->Write(false, 0, 1 + i, 10 + i, static_cast<std::uint8_t>(0xA1 + i)));
            }
            if (c.chunk) {
                ASSERT_EQ(ERROR_SUCCESS, f->AddMapChunk(f->NewChunk(0x5A), 0, 4, 0x20));
            }
        }
        ASSERT_EQ(ERROR_SUCCESS, whole.Pack());
        ASSERT_EQ(ERROR_SUCCESS, deferred.packer.PackPage(deferred.page.data(), 0x42, 0x0102030405060708ull,
                                                          &deferred.packedItems, true));
        EXPECT_TRUE(deferred.packer.PageBodyPending());
        EXPECT_EQ(whole.packedItems, deferred.packedItems);
        if (c.chunk && !c.mapKeepsChunk) {
            // The map's flush drops its reference; the packer's keeps the chunk.
            deferred.pool.ReleaseMapChunk(deferred.chunks.back());
            deferred.chunks.pop_back();
        }
        deferred.packer.CopyHeldChunks();
        for (std::uint32_t i = 0; i < c.blocks; ++i) {
            EXPECT_EQ(0xEE, deferred.Slot(1 + i)[0]) << "block " << i << " is copied only later";
        }
        if (c.chunk) {
            EXPECT_EQ(c.mapKeepsChunk,
                      0 == std::memcmp(whole.Slot(1 + c.blocks), deferred.Slot(1 + c.blocks), 2 * 4096))
                << "a held chunk goes in at once, a dropped one later";
        }
        std::vector<std::uint8_t> next(kSmall.pageSize, 0);
        switch (c.finisher) {
            case Finisher::kFinishPageBody:
                deferred.packer.FinishPageBody(false);
                break;
            case Finisher::kNextPack:
                deferred.packer.Initialize();
                ASSERT_EQ(ERROR_SUCCESS, deferred.Write(false, 0, 100, 100, 0xC1));
                ASSERT_EQ(ERROR_SUCCESS, deferred.packer.PackPage(next.data(), 0x43, 1, nullptr, true));
                EXPECT_EQ(0, next[4096]) << "the next page's own block waits for its own finish";
                deferred.packer.FinishPageBody(true);
                EXPECT_EQ(0xC1, next[4096]);
                break;
            case Finisher::kEmptyPool:
                deferred.packer.Initialize();
                for (std::uint32_t i = 0; i < 4; ++i) {
                    ASSERT_EQ(ERROR_SUCCESS, deferred.Write(false, 0, 100 + i, 100 + i, 0xC1)) << "write " << i;
                }
                break;
        }
        EXPECT_FALSE(deferred.packer.PageBodyPending());
        EXPECT_EQ(whole.page, deferred.page);
    }
}

// A failed PackPage leaves the unpacked items queued for the next page. The
// next Initialize must count their slots: a page opened as if empty takes a
// full page more, and PackPage lays both out past the end of the buffer.
TEST(CTarnixPagePacker, ANewPageCountsTheItemsAFailedPackLeftQueued) {
    struct Case {
        const char* name;
        std::uint32_t listBlocks;              // staged first
        std::vector<std::uint64_t> dataVlbas;  // LBAs 1, 2, ...
        std::vector<std::uint64_t> mapVlbas;   // LU-map chunks 0, 1, ...; VLBA 0: queued, then removed
        std::uint32_t vmapChunks;
        std::uint64_t failVlba;
        std::int32_t leftoverSlots;
        std::vector<std::uint64_t> leftoverVlbas;  // reported from the next page
        std::uint64_t takeBelow = UINT64_MAX;      // the map takes only lower VLBAs, wherever they are
    };
    // kSmall: C = 7 from slot 1, chunks of 2 slots.
    for (const Case& c : {
             Case{"three chunks, none packed", 0, {}, {100, 101, 102}, 0, 100, 6, {100, 101, 102}},
             Case{"blocks and a chunk behind a failed block", 0, {10, 11, 12}, {}, 1, 11, 4, {11, 12}},
             Case{"staged list blocks", 2, {10, 11}, {}, 0, 10, 4, {10, 11}},
             Case{"a removed chunk keeps its slots", 0, {10}, {0}, 0, 10, 3, {10}},
             Case{"a block and a chunk the map left among those it took", 0, {10, 13, 11}, {12, 5}, 0, 0, 3, {13, 12},
                  12},
             Case{"a removed chunk behind a block the map left", 0, {13, 10}, {0}, 0, 0, 3, {13}, 12},
         }) {
        SCOPED_TRACE(c.name);
        PackerFixture f(kSmall);
        std::vector<std::uint8_t> listImages(c.listBlocks * 4096u, 0x4C);
        PAGE_ADDRESS listAddress{};
        if (c.listBlocks != 0) {
            ASSERT_EQ(ERROR_SUCCESS, f.packer.AddSSLUListBlocks(listImages.data(), 2, c.listBlocks, &listAddress));
        }
        for (std::size_t i = 0; i < c.dataVlbas.size(); ++i) {
            ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 0, 1 + i, c.dataVlbas[i], static_cast<std::uint8_t>(c.dataVlbas[i])));
        }
        for (std::uint32_t i = 0; i < c.mapVlbas.size(); ++i) {
            ASSERT_EQ(ERROR_SUCCESS, f.AddMapChunk(f.NewChunk(0x30), 1, i, c.mapVlbas[i] != 0 ? c.mapVlbas[i] : 99));
            if (c.mapVlbas[i] == 0) {
                f.packer.RemoveMapBlock(1, i);
            }
        }
        for (std::uint32_t i = 0; i < c.vmapChunks; ++i) {
            ASSERT_EQ(ERROR_SUCCESS, f.AddVMapChunk(f.NewChunk(0x40), i));
        }
        f.callback.failVlba = c.failVlba;
        f.callback.takeBelow = c.takeBelow;
        ASSERT_EQ(ERROR_GEN_FAILURE, f.Pack());
        f.callback.failVlba = 0;
        f.callback.takeBelow = UINT64_MAX;
        f.callback.calls.clear();

        f.packer.Initialize();
        EXPECT_EQ(7 - c.leftoverSlots, f.FreeSlots());
        // Fill the new page: chunks while they fit, then blocks.
        std::uint32_t chunkNumber = 20;
        while (f.AddMapChunk(f.NewChunk(0x50), 1, chunkNumber, 300 + chunkNumber) == ERROR_SUCCESS) {
            ++chunkNumber;
        }
        std::uint64_t lba = 50;
        while (f.Write(false, 0, lba, 400 + lba, 0x60) == ERROR_SUCCESS) {
            ++lba;
        }
        EXPECT_EQ(0, f.FreeSlots());
        EXPECT_EQ(c.leftoverSlots + 2 * (chunkNumber - 20) + (lba - 50), 7u) << "what the new page took";

        // Pack into a buffer with a guard area behind the page.
        constexpr std::size_t kGuard = 8 * 4096;
        std::vector<std::uint8_t> buffer(kSmall.pageSize + kGuard, 0);
        std::memset(buffer.data() + kSmall.pageSize, 0xA5, kGuard);
        std::uint32_t items = 0;
        ASSERT_EQ(ERROR_SUCCESS, f.packer.PackPage(buffer.data(), 0x43, 1, &items));
        const auto guard = buffer.begin() + kSmall.pageSize;
        const auto written = std::find_if(guard, buffer.end(), [](std::uint8_t byte) { return byte != 0xA5; });
        EXPECT_EQ(kGuard, static_cast<std::size_t>(written - guard)) << "PackPage wrote past the page";
        EXPECT_EQ(7u, TnLoadLe32(buffer.data() + 175));
        const std::vector<std::uint64_t> reported = f.callback.WrittenVlbas();
        for (std::uint64_t vlba : c.leftoverVlbas) {
            EXPECT_NE(reported.end(), std::find(reported.begin(), reported.end(), vlba)) << "VLBA " << vlba;
        }
        // Staged list blocks keep the slots their address names.
        for (std::uint32_t i = 0; i < c.listBlocks; ++i) {
            EXPECT_EQ(0x4C, buffer[(listAddress.Slot + i) * 4096u]) << "list block " << i;
            EXPECT_EQ(2u, PAGE_BLOCK_DESCRIPTOR::Decode(buffer.data() + 179 + i * 38).Marker) << "list block " << i;
        }
        EXPECT_FALSE(f.packer.HasPendingItems());
    }
}

// The virtual map's callbacks take its chunk locks, and other threads take
// those before they call into the packer: no callback may run under the
// packer's lock.
TEST(CTarnixPagePacker, CallbacksRunWithoutThePackerLock) {
    struct ProbingCallback final : CTarnixPagePackerCallback {
        CTarnixPagePacker* packer = nullptr;
        std::thread other;  // joined once PackPage has returned
        std::promise<void> done;
        bool otherGotIn = false;
        DWORD WriteUpdates(TN_PACKED_ENTRY_UPDATE* updates, std::uint64_t*, std::uint32_t count,
                           std::uint32_t) override {
            std::future<void> gotIn = done.get_future();
            other = std::thread([this] {
                packer->HasPendingItems();  // takes the packer lock
                done.set_value();
            });
            otherGotIn = gotIn.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
            for (std::uint32_t i = 0; i < count; ++i) {
                updates[i].Taken = true;
            }
            return ERROR_SUCCESS;
        }
        DWORD UpdateChunkAddress(std::uint32_t, std::uint32_t, std::uint16_t) override { return ERROR_SUCCESS; }
    };
    ProbingCallback callback;
    CTarnixPagePacker packer;
    callback.packer = &packer;
    ASSERT_EQ(ERROR_SUCCESS, packer.Create(&callback, 4096, 32768, 4096, 1));
    packer.Initialize();
    PACKER_DESCRIPTOR* descriptor = nullptr;
    packer.ReserveBlocksEx(1);
    ASSERT_EQ(ERROR_SUCCESS, packer.AddDataBlock(false, &descriptor, 0, 1, 1));
    packer.FillDataBlock(descriptor, nullptr, nullptr);
    std::vector<std::uint8_t> page(32768);
    std::uint32_t items = 0;
    EXPECT_EQ(ERROR_SUCCESS, packer.PackPage(page.data(), 3, 4, &items));
    callback.other.join();
    EXPECT_TRUE(callback.otherGotIn);
}

// Blocks and chunks go in under different locks but share the page's slots:
// writers of both racing for the last slots must fill the page exactly,
// never past it, and every accepted item must be packed, blocks in key order.
TEST(CTarnixPagePacker, BlockAndChunkWritersRacingFillThePageExactly) {
    constexpr std::uint32_t kWriters = 4;  // of each kind
    constexpr std::uint32_t kKeys = 80;    // per writer, more than fit
    for (int run = 0; run < 20; ++run) {
        PackerFixture f({262144, 4096, 4096, 1});
        const std::int32_t capacity = f.packer.Capacity();
        std::vector<std::vector<MAP_CHUNK*>> chunks(kWriters);
        for (auto& own : chunks) {
            for (std::uint32_t i = 0; i < kKeys; ++i) {
                own.push_back(f.NewChunk(0x5A));
            }
        }
        std::atomic<std::int32_t> blocks{0};
        std::atomic<std::int32_t> queuedChunks{0};
        std::vector<std::uint8_t> data(4096, 0x3C);
        std::uint8_t hash[32] = {};
        TraceCapture quiet;  // the adds that find the page full say so
        std::vector<std::thread> writers;
        for (std::uint32_t w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (std::uint32_t i = 0; i < kKeys; ++i) {
                    const std::uint64_t lba = std::uint64_t{i} * kWriters + w;  // interleaved keys
                    PACKER_DESCRIPTOR* descriptor = nullptr;
                    if (f.packer.AddDataBlock(false, &descriptor, 0, lba, lba + 1) != ERROR_SUCCESS) {
                        return;
                    }
                    f.packer.FillDataBlock(descriptor, hash, data.data());
                    blocks.fetch_add(1);
                }
            });
            writers.emplace_back([&, w] {
                for (std::uint32_t i = 0; i < kKeys; ++i) {
                    if (f.packer.AddMapBlock(chunks[w][i], 0, i * kWriters + w, 0) != ERROR_SUCCESS) {
                        return;
                    }
                    f.pool.ReferenceMapChunk(chunks[w][i]);
                    queuedChunks.fetch_add(1);
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        ASSERT_EQ(capacity, blocks.load() + queuedChunks.load()) << "run " << run;
        ASSERT_EQ(ERROR_SUCCESS, f.Pack());
        ASSERT_EQ(static_cast<std::uint32_t>(capacity), f.SlotCount());
        ASSERT_EQ(static_cast<std::uint32_t>(capacity), f.packedItems);
        const std::vector<std::uint64_t> vlbas = f.callback.WrittenVlbas();
        ASSERT_EQ(static_cast<std::size_t>(blocks.load()), vlbas.size());
        EXPECT_TRUE(std::is_sorted(vlbas.begin(), vlbas.end()));
        std::int32_t chunkSlots = 0;
        for (std::int32_t i = 0; i < capacity; ++i) {
            chunkSlots += f.Descriptor(static_cast<std::uint32_t>(i)).Kind == PAGE_BLOCK_DESCRIPTOR::kMapChunk ? 1 : 0;
        }
        EXPECT_EQ(queuedChunks.load(), chunkSlots);
    }
}

// Writers on many threads, each rewriting LBAs of its own spread over every
// shard and sharing its own pending blocks: each lookup sees the writer's
// newest block, and the page holds every LBA's last block once, in key order.
TEST(CTarnixPagePacker, ConcurrentWritersOfEveryShardKeepEachLbasNewestBlock) {
    constexpr std::uint32_t kWriters = 8;
    constexpr std::uint32_t kLbas = 24;  // per writer
    constexpr std::uint32_t kRounds = 4;
    PackerFixture f({1u << 22, 4096, 4096, 1});
    const auto lbaOf = [](std::uint32_t w, std::uint32_t k) {
        return std::uint64_t{k} * 1000 + w * 70 + (k % 3);  // every shard, both LUN-local orders
    };
    const auto vlbaOf = [](std::uint32_t w, std::uint32_t round, std::uint32_t k) {
        return 1 + std::uint64_t{w} * 10000 + round * 100 + k;
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::vector<std::uint8_t> block(4096);
            for (std::uint32_t round = 0; round < kRounds; ++round) {
                for (std::uint32_t k = 0; k < kLbas; ++k) {
                    const std::uint16_t lun = static_cast<std::uint16_t>(w % 2);
                    // Every other key of the last round shares the previous key's pending block.
                    const bool shared = round == kRounds - 1 && k % 2 == 1;
                    const std::uint64_t vlba = shared ? vlbaOf(w, round, k - 1) : vlbaOf(w, round, k);
                    if (f.Write(shared, lun, lbaOf(w, k), vlba, static_cast<std::uint8_t>(vlba)) != ERROR_SUCCESS ||
                        f.packer.GetDataBlock(block.data(), lun, lbaOf(w, k)) != ERROR_SUCCESS ||
                        block[0] != static_cast<std::uint8_t>(vlba)) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(0, failures.load());
    std::map<std::pair<std::uint16_t, std::uint64_t>, std::uint64_t> newest;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        for (std::uint32_t k = 0; k < kLbas; ++k) {
            const std::uint32_t last = kRounds - 1;
            newest[{static_cast<std::uint16_t>(w % 2), lbaOf(w, k)}] = vlbaOf(w, last, k % 2 == 1 ? k - 1 : k);
        }
    }
    std::vector<std::uint64_t> expected;
    std::set<std::uint64_t> seen;
    for (const auto& [key, vlba] : newest) {
        if (seen.insert(vlba).second) {
            expected.push_back(vlba);
        }
    }
    ASSERT_EQ(ERROR_SUCCESS, f.Pack());
    EXPECT_EQ(expected, f.callback.WrittenVlbas());
}

TEST(CTarnixPagePacker, LookupsServePendingBlocks) {
    PackerFixture f(kSmall);
    ASSERT_EQ(ERROR_SUCCESS, f.Write(false, 4, 8, 12, 0x3C));
    std::uint8_t block[4096] = {};
    std::uint8_t hash[32] = {};
    ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block, 12));
    EXPECT_EQ(0x3C, block[4095]);
    ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataHash(hash, 12));
    EXPECT_EQ(0x3C ^ 0xFF, hash[31]);
    ASSERT_EQ(ERROR_SUCCESS, f.packer.GetDataBlock(block, 4, 8));
    TraceCapture capture;
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataBlock(block, 13));
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataHash(hash, 13));
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataBlock(block, 4, 9));
    EXPECT_EQ(ERROR_EMPTY, f.packer.GetDataBlock(block, 3, 8));
}

TEST(CTarnixPagePacker, DereferenceListGrowsAndAccumulates) {
    PackerFixture f(kSmall);
    for (std::uint32_t page = 1; page <= 1500; ++page) {
        ASSERT_EQ(ERROR_SUCCESS, f.packer.AddToDereferenceList(page, 1));
    }
    for (std::uint32_t page = 1; page <= 1500; page += 3) {
        ASSERT_EQ(ERROR_SUCCESS, f.packer.AddToDereferenceList(page, 2));
    }
    {
        TraceCapture capture(TN_TRACE_WARNING);
        ASSERT_EQ(ERROR_SUCCESS, f.packer.AddToDereferenceList(0, 5));
        EXPECT_EQ(1u, capture.Lines().size());
    }
    ASSERT_EQ(1500, f.packer.DereferenceCount());
    std::map<std::uint32_t, std::int32_t> counts;
    for (std::int32_t i = 0; i < f.packer.DereferenceCount(); ++i) {
        counts[f.packer.DereferenceEntries()[i].PageIndex] += f.packer.DereferenceEntries()[i].Count;
    }
    ASSERT_EQ(1500u, counts.size());
    for (const auto& [page, count] : counts) {
        ASSERT_EQ((page - 1) % 3 == 0 ? 3 : 1, count) << page;
    }
    f.packer.Initialize();
    EXPECT_EQ(0, f.packer.DereferenceCount());
}

}  // namespace
}  // namespace CTarnixCoreOld
