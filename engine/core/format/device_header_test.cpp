/*
 * Checks the device header and superblock codecs against byte images built from the documented
 * layout, then exercises the consistency check, copy selection, and the root-page, LU-list and
 * upgrade builders that place these records on page 1. Golden bytes come from hex strings through
 * FromHex, and round trips decode what was encoded and compare field by field. Each damage case
 * starts from a correct copy and changes one thing, so a failure points at one check. Buffers are
 * pre-filled with 0xEE wherever the encoders must be shown to overwrite or zero every byte they
 * own.
 */
#include "engine/core/format/device_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/format/device_geometry.h"
#include "engine/core/format/list_blocks.h"
#include "engine/core/format/root_page.h"
#include "engine/platform/byte_order.h"

using namespace CTarnixCoreOld;

namespace {

// Takes two hex digits per byte; the i + 1 < size bound drops a trailing odd digit, and std::stoul
// throws on a non-hex pair.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The superblock whose bytes (and CRCs 0x2A779C38, 0xE83B6C21) were
// computed outside the engine from the documented layout.
TN_CORE_SUPERBLOCK GoldenSuperblock() {
    // Every field gets a distinct small value, so two swapped offsets show up as a mismatch.
    TN_CORE_SUPERBLOCK sb;
    sb.DeviceId = 0x1122334455667788ull;
    sb.Timestamp = 9;
    sb.NextPageIndex = 3;
    sb.LastPageWritten = 2;
    TN_CORE_LOG_STATE& s = sb.State;
    s.FirstPageIndex = 2;
    s.LastDataPage = 2;
    s.LastDataPageTimestamp = 8;
    s.LastPageMapPage = 4;
    s.PageMapPages = 1;
    s.LastPageMapTimestamp = 5;
    s.LastVMapDumpPage = 6;
    s.LastVMapDumpTimestamp = 7;
    s.VMapDumpSize = 100;
    s.LastHashDBPage = 10;
    s.HashDBPages = 2;
    s.HashDBTimestamp = 11;
    // This value has bits set in both 32-bit halves, so a store of only 32 bits would not
    // round-trip.
    s.VMapEntries = 0x100000001ull;
    // Reserved is nonzero to show that the two bytes after the slot are carried through.
    s.LastSSListAddress = PAGE_ADDRESS{12, 3, 0x0102};
    s.LastSSListBlocks = 1;
    s.LastSSListTimestamp = 13;
    s.LastLUListAddress = PAGE_ADDRESS{1, 12, 0};
    s.LastLUListBlocks = 1;
    s.LastLUListTimestamp = 14;
    return sb;
}

// The 160 bytes of GoldenSuperblock, two hex digits per byte, including both CRC fields that the
// encoding case reads back.
const char kGoldenSuperblock[] =
    "4444436f6d6d534205000000a00000008877665544332211389c772a0900000000000000216c3be80200000003000000020000000200"
    "0000080000000000000004000000010000000500000000000000060000000700000000000000640000000a000000020000000b000000"
    "0000000001000000010000000c00000003000201010000000d00000000000000010000000c000000010000000e00000000000000";

// Returns a fresh vector on each call, so a case can damage its own copy.
std::vector<std::uint8_t> GoldenSuperblockBytes() {
    return FromHex(kGoldenSuperblock);
}

}  // namespace

TEST(DeviceHeader, EncodesTheDocumentedBytes) {
    TN_CORE_DEVICE_HEADER header;
    header.DeviceId = 0x1122334455667788ull;
    header.BlockSize = 4096;
    header.SuperblockOffset[0] = 16384;
    header.SuperblockOffset[1] = 32768;
    header.MapChunkSize = 4096;
    header.PageSize = 4194304;
    header.HostData[0] = 0xAB;
    header.HostData[511] = 0xCD;
    header.DDStatus = TN_DD_STATUS_DISABLED;
    // Pre-filled with 0xEE, so the zeros in `expected` show that Encode writes every one of the
    // 573 bytes.
    std::vector<std::uint8_t> bytes(TN_DEVICE_HEADER_BYTES, 0xEE);
    header.Encode(bytes.data());

    std::vector<std::uint8_t> expected(TN_DEVICE_HEADER_BYTES, 0);
    const std::vector<std::uint8_t> first60 = FromHex(
        "44446e543d02000088776655443322110a00000000100000000000000000000002000000004000000000000000800000000000000010"
        "000000004000");
    std::memcpy(expected.data(), first60.data(), first60.size());
    // The first and last host data bytes land at 60 and 571, and the DD status at 572.
    expected[60] = 0xAB;
    expected[571] = 0xCD;
    expected[572] = 2;
    EXPECT_EQ(expected, bytes);

    const TN_CORE_DEVICE_HEADER decoded = TN_CORE_DEVICE_HEADER::Decode(bytes.data());
    // Core version 10 sits in the low half and library version 0 in the high half, giving
    // 0x0000000A.
    EXPECT_EQ(0x000Au, decoded.HeaderVersion());
    EXPECT_EQ(header.DeviceId, decoded.DeviceId);
    EXPECT_EQ(32768u, decoded.SuperblockOffset[1]);
    EXPECT_EQ(0xCD, decoded.HostData[511]);
    EXPECT_EQ(TN_DD_STATUS_DISABLED, decoded.DDStatus);
}

TEST(Superblock, EncodesTheDocumentedBytesWithBothCrcs) {
    std::vector<std::uint8_t> bytes(TN_SUPERBLOCK_BYTES, 0xEE);
    // The 0xEE fill shows that Encode's memset and field writes cover all 160 bytes.
    GoldenSuperblock().Encode(bytes.data());
    EXPECT_EQ(GoldenSuperblockBytes(), bytes);
    EXPECT_EQ(0x2A779C38u, TnLoadLe32(bytes.data() + TnSuperblock::kHeaderCrc));
    EXPECT_EQ(0xE83B6C21u, TnLoadLe32(bytes.data() + TnSuperblock::kCrc));
}

TEST(Superblock, DecodesWhatItEncodes) {
    const std::vector<std::uint8_t> bytes = GoldenSuperblockBytes();
    const TN_CORE_SUPERBLOCK sb = TN_CORE_SUPERBLOCK::Decode(bytes.data());
    const TN_CORE_SUPERBLOCK golden = GoldenSuperblock();
    EXPECT_EQ(golden.DeviceId, sb.DeviceId);
    EXPECT_EQ(golden.Timestamp, sb.Timestamp);
    EXPECT_EQ(golden.NextPageIndex, sb.NextPageIndex);
    EXPECT_EQ(golden.LastPageWritten, sb.LastPageWritten);
    EXPECT_EQ(golden.State.VMapEntries, sb.State.VMapEntries);
    EXPECT_EQ(golden.State.VMapDumpSize, sb.State.VMapDumpSize);
    EXPECT_EQ(golden.State.HashDBTimestamp, sb.State.HashDBTimestamp);
    // The two bytes after an address's slot travel with it.
    EXPECT_EQ(0x0102, sb.State.LastSSListAddress.Reserved);
    EXPECT_EQ(12, sb.State.LastLUListAddress.Slot);
    EXPECT_EQ(14u, sb.State.LastLUListTimestamp);
}

// What makes a copy invalid, each case a copy that is otherwise right.
TEST(Superblock, ConsistencyCheckRefusesEachDamage) {
    struct Case {
        const char* name;
        void (*damage)(std::uint8_t*);
        bool valid;
    };
    // Byte 7 is the cookie's last byte. Byte 20 is inside the device id, under both CRCs. Byte 150
    // is inside the LU list block count, under the full CRC only. Flipping a CRC field makes its
    // stored value disagree with the recomputed one.
    const Case cases[] = {
        {"untouched", [](std::uint8_t*) {}, true},
        {"cookie", [](std::uint8_t* b) { b[7] = 'b'; }, false},
        {"byte under the header CRC", [](std::uint8_t* b) { b[20] ^= 1; }, false},
        {"byte under the full CRC only", [](std::uint8_t* b) { b[150] ^= 1; }, false},
        {"header CRC field", [](std::uint8_t* b) { b[24] ^= 1; }, false},
        {"full CRC field", [](std::uint8_t* b) { b[36] ^= 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = GoldenSuperblockBytes();
        c.damage(bytes.data());
        std::uint64_t timestamp = 0;
        EXPECT_EQ(c.valid, CheckSuperblockConsistency(bytes.data(), TN_CORE_VERSION_CURRENT, &timestamp));
        if (c.valid) {
            // 9 is GoldenSuperblock's Timestamp, read from offset 28.
            EXPECT_EQ(9u, timestamp);
        }
    }
}

// Record versions 0 to 5 are read; 6 is not, however good its CRCs.
TEST(Superblock, VersionSixIsInvalidDespiteGoodCrcs) {
    for (std::uint32_t version : {0u, 5u, 6u, 7u}) {
        TN_CORE_SUPERBLOCK sb = GoldenSuperblock();
        sb.Version = version;
        std::vector<std::uint8_t> bytes(TN_SUPERBLOCK_BYTES);
        // Encode stores the version as given and computes fresh CRCs, so only the version check
        // can reject 6 and 7.
        sb.Encode(bytes.data());
        std::uint64_t timestamp = 0;
        EXPECT_EQ(version <= 5, CheckSuperblockConsistency(bytes.data(), TN_CORE_VERSION_CURRENT, &timestamp))
            << version;
    }
}

TEST(Superblock, UnknownDeviceLayoutVersionIsInvalid) {
    const std::vector<std::uint8_t> bytes = GoldenSuperblockBytes();
    std::uint64_t timestamp = 0;
    // These bytes pass under core version 10 but are rejected for 11 and 8, because the layout
    // comes from the argument.
    EXPECT_FALSE(CheckSuperblockConsistency(bytes.data(), 11, &timestamp));
    EXPECT_FALSE(CheckSuperblockConsistency(bytes.data(), 8, &timestamp));
}

TEST(Superblock, CopyChoice) {
    struct Case {
        bool firstValid;
        std::uint64_t first;
        bool secondValid;
        std::uint64_t second;
        bool useOther;
        int chosen;
    };
    // The rows cover each branch of TnChooseSuperblock: newer copy, older copy under useOther,
    // ties, one valid copy and none valid.
    const Case cases[] = {
        {true, 7, true, 9, false, 1},   // the newer
        {true, 9, true, 7, false, 0},
        {true, 7, true, 9, true, 0},    // use-other: the older
        {true, 9, true, 7, true, 1},
        {true, 8, true, 8, false, 0},   // a tie: the first, whatever use-other says
        {true, 8, true, 8, true, 0},
        {false, 0, true, 3, false, 1},  // only one valid: that one
        {true, 3, false, 0, true, 0},
        {false, 0, false, 0, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.chosen, TnChooseSuperblock(c.firstValid, c.first, c.secondValid, c.second, c.useOther))
            << c.first << " vs " << c.second << " useOther " << c.useOther;
    }
}

TEST(RootLayout, CopyOffsetsForLargeAndSmallBlocks) {
    // Copies sit at 4 and 8 blocks and the LU list at 12 blocks: 16384, 32768 and 49152 for
    // 4096-byte blocks, and 2048, 4096 and 6144 for 512-byte blocks.
    const TN_CORE_ROOT_LAYOUT big = TnRootLayout(4096);
    EXPECT_EQ(16384u, big.SuperblockOffset[0]);
    EXPECT_EQ(32768u, big.SuperblockOffset[1]);
    EXPECT_EQ(49152u, big.LUListOffset);
    const TN_CORE_ROOT_LAYOUT small = TnRootLayout(512);
    EXPECT_EQ(2048u, small.SuperblockOffset[0]);
    EXPECT_EQ(4096u, small.SuperblockOffset[1]);
    EXPECT_EQ(6144u, small.LUListOffset);
    EXPECT_EQ(12u, small.LUListSlot);
    // A copy takes its own bytes in whole blocks, never the 4 blocks to the next item.
    EXPECT_EQ(512u, TnSuperblockCopyBytes(10, 512));
    EXPECT_EQ(4096u, TnSuperblockCopyBytes(10, 4096));
    EXPECT_EQ(8704u, TnSuperblockCopyBytes(9, 512));
}

// With 512-byte blocks the copies and the LU list lie one after another at
// 4-block steps; each must survive the others being written.
TEST(RootPage, NewRootKeepsCopiesAndListApartAtEveryBlockSize) {
    for (std::uint32_t blockSize : {512u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(blockSize);
        const std::uint32_t pageSize = 0x40000;
        TN_CORE_NEW_ROOT root;
        root.Header.DeviceId = 77;
        root.Header.BlockSize = blockSize;
        root.Header.MapChunkSize = blockSize;
        root.Header.PageSize = pageSize;
        root.Superblock.DeviceId = 77;
        root.Superblock.NextPageIndex = 5;
        root.Superblock.State.FirstPageIndex = 5;
        root.Superblock.State.VMapEntries = 1000;
        root.LU0Id = 0xABC;
        root.LU0SizeInBlocks = 400;
        std::vector<std::uint8_t> page(pageSize, 0xEE);
        ASSERT_EQ(ERROR_SUCCESS, TnBuildNewRootPage(&root, page.data(), pageSize));

        const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(page.data());
        EXPECT_EQ(4u * blockSize, header.SuperblockOffset[0]);
        EXPECT_EQ(8u * blockSize, header.SuperblockOffset[1]);
        for (int copy = 0; copy < 2; ++copy) {
            const std::uint8_t* at = page.data() + header.SuperblockOffset[copy];
            // Starts at 1, so a result of 0 can only come from the check, matching the new root's
            // timestamp.
            std::uint64_t timestamp = 1;
            ASSERT_TRUE(CheckSuperblockConsistency(at, TN_CORE_VERSION_CURRENT, &timestamp));
            EXPECT_EQ(0u, timestamp);
            const TN_CORE_SUPERBLOCK sb = TN_CORE_SUPERBLOCK::Decode(at);
            EXPECT_EQ(1u, sb.State.LastLUListAddress.PageIndex);
            EXPECT_EQ(12u, sb.State.LastLUListAddress.Slot);
            EXPECT_EQ(1u, sb.State.LastLUListBlocks);
            EXPECT_EQ(5u, sb.NextPageIndex);
            // Nothing but zeros between the copy's 160 bytes and the next item.
            for (std::uint32_t i = TN_SUPERBLOCK_BYTES; i < 4 * blockSize; ++i) {
                ASSERT_EQ(0, at[i]) << "copy " << copy << " byte " << i;
            }
        }
        std::vector<TN_CORE_LU_LIST_RECORD> lus;
        // The LU list is decoded from block 12 with a length of one block.
        ASSERT_EQ(ERROR_SUCCESS, TnDecodeLUList(page.data() + 12 * blockSize, blockSize, &lus));
        ASSERT_EQ(1u, lus.size());
        EXPECT_EQ(0u, lus[0].Lun);
        EXPECT_EQ(0xABCu, lus[0].LuId);
        EXPECT_EQ(400u, lus[0].SizeInBlocks);
        EXPECT_EQ(0u, lus[0].MapPage);
    }
}

// The LU list as it lies in list blocks: empty, one LU, and all 256 slots.
TEST(LUList, RoundTripsAtEveryCount) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{256}}) {
        for (const std::uint32_t blockSize : {512u, 4096u}) {
            std::vector<TN_CORE_LU_LIST_RECORD> entries;
            for (std::size_t i = 0; i < count; ++i) {
                entries.push_back({static_cast<std::uint32_t>(i), 0x1000 + i, 100 + i, static_cast<std::uint32_t>(7 + i),
                                   900 + i});
            }
            // The case requires only whole blocks large enough for an 8-byte head plus 32 bytes
            // per entry; for 256 entries that is 8200 bytes.
            const std::uint32_t bytes = TnLUListBytes(count, blockSize);
            ASSERT_EQ(0u, bytes % blockSize);
            ASSERT_GE(bytes, 8 + 32 * count);
            std::vector<std::uint8_t> blocks(bytes, 0xEE);
            ASSERT_EQ(ERROR_SUCCESS, TnEncodeLUList(entries, blocks.data(), bytes));
            std::vector<TN_CORE_LU_LIST_RECORD> back;
            ASSERT_EQ(ERROR_SUCCESS, TnDecodeLUList(blocks.data(), bytes, &back));
            ASSERT_EQ(count, back.size()) << blockSize;
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(entries[i].Lun, back[i].Lun);
                EXPECT_EQ(entries[i].LuId, back[i].LuId);
                EXPECT_EQ(entries[i].SizeInBlocks, back[i].SizeInBlocks);
                EXPECT_EQ(entries[i].MapPage, back[i].MapPage);
                EXPECT_EQ(entries[i].MapTimestamp, back[i].MapTimestamp);
            }
            // Bytes after the last entry are zero.
            for (std::size_t b = 8 + 32 * count; b < bytes; ++b) {
                ASSERT_EQ(0, blocks[b]) << "byte " << b;
            }
            // A count the blocks cannot hold is refused.
            if (count != 0) {
                // One byte short of the stated entries; for a count of 1 that is 39 bytes.
                EXPECT_EQ(ERROR_INVALID_DATA, TnDecodeLUList(blocks.data(), 8 + 32 * static_cast<std::uint32_t>(count) - 1,
                                                             &back));
            }
        }
    }
}

TEST(RootPage, RefusesAPageThatCannotHoldTheRoot) {
    TN_CORE_NEW_ROOT root;
    // Following the 4-block steps, the second copy would start at 8 × 32768 = 262144, which is the
    // end of a 0x40000-byte page.
    root.Header.BlockSize = 32768;
    std::vector<std::uint8_t> page(0x40000);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, TnBuildNewRootPage(&root, page.data(), 0x40000));
}

// A version 9 device cannot be made here: its superblock is crafted from the
// documented layout.
TEST(SuperblockV9, CraftedCopyDecodesAndChecks) {
    TN_CORE_SUPERBLOCK_V9 v9;
    v9.Log.Timestamp = 41;
    v9.Log.NextPageIndex = 30;
    v9.Log.LastPageWritten = 29;
    v9.Log.State.FirstPageIndex = 2;
    v9.Log.State.LastDataPage = 29;
    v9.Log.State.VMapEntries = 5000;
    v9.LUs[0] = {1000, 17, 40};
    v9.LUs[255] = {8, 0, 0};
    v9.SnapshotCount = 1;
    v9.Snapshots[0] = {0, 1, 18};
    std::vector<std::uint8_t> bytes(TN_SUPERBLOCK_V9_BYTES);
    // Encode lays out the fixture, cookie and CRC included, because nothing else here writes
    // version 9 bytes.
    v9.Encode(bytes.data());
    // Offsets that only the layout fixes.
    EXPECT_EQ(41u, TnLoadLe64(bytes.data() + 8));
    EXPECT_EQ(29u, TnLoadLe32(bytes.data() + 28));
    EXPECT_EQ(5000u, TnLoadLe64(bytes.data() + 92));
    EXPECT_EQ(1u, TnLoadLe32(bytes.data() + 8292));
    // The descriptor's map page sits 4 bytes into the descriptor at 8296.
    EXPECT_EQ(18u, TnLoadLe32(bytes.data() + 8296 + 4));

    std::uint64_t timestamp = 0;
    ASSERT_TRUE(CheckSuperblockConsistency(bytes.data(), TN_CORE_VERSION_PREVIOUS, &timestamp));
    EXPECT_EQ(41u, timestamp);
    TN_CORE_SUPERBLOCK_V9 decoded;
    ASSERT_EQ(ERROR_SUCCESS, TN_CORE_SUPERBLOCK_V9::Decode(bytes.data(), &decoded));
    EXPECT_EQ(30u, decoded.Log.NextPageIndex);
    EXPECT_EQ(1000u, decoded.LUs[0].SizeInBlocks);
    EXPECT_EQ(17u, decoded.LUs[0].MapPage);
    EXPECT_EQ(40u, decoded.LUs[0].MapTimestamp);
    EXPECT_EQ(8u, decoded.LUs[255].SizeInBlocks);
    ASSERT_EQ(1u, decoded.SnapshotCount);
    EXPECT_EQ(18u, decoded.Snapshots[0].MapPage);

    // Byte 5000 falls inside LU entry 153, which is covered only by the single CRC.
    bytes[5000] ^= 1;
    EXPECT_FALSE(CheckSuperblockConsistency(bytes.data(), TN_CORE_VERSION_PREVIOUS, &timestamp));
}

TEST(SuperblockV9, RefusesMoreSnapshotsThanItHolds) {
    TN_CORE_SUPERBLOCK_V9 v9;
    std::vector<std::uint8_t> bytes(TN_SUPERBLOCK_V9_BYTES);
    // The count is overwritten after the CRC was computed. Decode does not check the CRC, so the
    // count check alone rejects the copy.
    v9.Encode(bytes.data());
    TnStoreLe32(bytes.data() + TnSuperblockV9::kSnapshotCount, 2);
    TN_CORE_SUPERBLOCK_V9 decoded;
    EXPECT_EQ(ERROR_INVALID_DATA, TN_CORE_SUPERBLOCK_V9::Decode(bytes.data(), &decoded));
}

TEST(SuperblockV9, UpgradeWritesTheCurrentLayout) {
    TN_CORE_DEVICE_HEADER header;
    header.DeviceId = 99;
    header.CoreVersion = TN_CORE_VERSION_PREVIOUS;
    header.BlockSize = 4096;
    header.VirtualEntries = 5000;
    header.SuperblockOffset[0] = 8192;
    header.SuperblockOffset[1] = 20480;
    header.MapChunkSize = 4096;
    header.PageSize = 0x40000;
    header.HostData[3] = 7;
    TN_CORE_SUPERBLOCK sb;
    sb.Timestamp = 41;
    sb.LastPageWritten = 29;
    sb.NextPageIndex = 30;
    sb.State.FirstPageIndex = 2;
    sb.State.VMapEntries = 5000;
    std::vector<std::uint8_t> page(0x40000, 0xEE);
    ASSERT_EQ(ERROR_SUCCESS, TnBuildUpgradedRootPage(header, sb, page.data(), 0x40000));

    const TN_CORE_DEVICE_HEADER upgraded = TN_CORE_DEVICE_HEADER::Decode(page.data());
    EXPECT_EQ(TN_CORE_VERSION_CURRENT, upgraded.CoreVersion);
    // The header's virtual entry count is cleared. The count carries on in each superblock's
    // VMapEntries, checked below as 5000.
    EXPECT_EQ(0u, upgraded.VirtualEntries);
    // The upgraded copies are at 16 and 32 blocks of 4096, clear of the version 9 copies at 8192
    // and 20480.
    EXPECT_EQ(65536u, upgraded.SuperblockOffset[0]);
    EXPECT_EQ(131072u, upgraded.SuperblockOffset[1]);
    EXPECT_EQ(7, upgraded.HostData[3]);
    for (std::uint64_t offset : {65536ull, 131072ull}) {
        std::uint64_t timestamp = 0;
        ASSERT_TRUE(CheckSuperblockConsistency(page.data() + offset, TN_CORE_VERSION_CURRENT, &timestamp));
        EXPECT_EQ(41u, timestamp);
        const TN_CORE_SUPERBLOCK copy = TN_CORE_SUPERBLOCK::Decode(page.data() + offset);
        EXPECT_EQ(99u, copy.DeviceId);
        EXPECT_EQ(29u, copy.LastPageWritten);
        EXPECT_EQ(5000u, copy.State.VMapEntries);
    }
    // The old copies are gone.
    EXPECT_EQ(0u, TnLoadLe64(page.data() + 8192));
}
