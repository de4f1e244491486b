// The whole engine as a host sees it, through the shared library's four
// exports and the public header alone: a device is formatted, written,
// reopened, snapshotted and compared, and its statistics read back, across
// three opens of the device. Argument: the library's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "loaded_library.h"
#include "storage_host.h"
#include "tarnix_core.h"

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kWritten = 64;  // LBAs [0, 64) of LU 0 hold data
const std::vector<std::uint64_t> kRewritten = {5, 17, 40, 41, 42};

// Generations by LBA: a block's content follows from (LBA, generation).
using Image = std::map<std::uint64_t, std::uint32_t>;

std::vector<std::uint8_t> Content(std::uint64_t lba, std::uint32_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 32) ^ (std::uint64_t{generation} << 16) ^ i ^ 0xA5A5000000000000ull;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

void Write(CTarnixCoreBase* core, std::uint64_t lba, std::uint32_t generation, Image* image) {
    const auto data = Content(lba, generation);
    ASSERT_EQ(0u, core->MultiWrite(0, lba, data.data(), 1)) << lba;
    (*image)[lba] = generation;
}

// Every LBA of [0, kWritten + 8) of `lun` reads what `image` says (zeros
// where it says nothing).
void ExpectImage(CTarnixCoreBase* core, std::uint32_t lun, const Image& image, const char* when) {
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t lba = 0; lba < kWritten + 8; ++lba) {
        ASSERT_EQ(0u, core->MultiRead(lun, lba, block.data(), 1)) << when << " LBA " << lba;
        const auto it = image.find(lba);
        const auto expected = it == image.end() ? std::vector<std::uint8_t>(kBlock, 0) : Content(lba, it->second);
        ASSERT_EQ(expected, block) << when << " LUN " << lun << " LBA " << lba;
    }
}

// The LBAs in which snapshot `newer` differs from `older` (0: from nothing),
// in batches smaller than the answer.
std::vector<std::uint64_t> Differences(CTarnixCoreBase* core, std::uint32_t older, std::uint32_t newer) {
    void* context = nullptr;
    std::uint32_t chunks = 0;
    std::uint64_t estimate = 0;
    EXPECT_EQ(0u, core->CreateSnapshotCompareContext(older, newer, nullptr, &chunks, &estimate, &context));
    std::vector<std::uint64_t> all;
    if (context == nullptr) {
        return all;
    }
    for (;;) {
        std::uint64_t lbas[3] = {};
        std::uint32_t found = 0;
        std::uint32_t compared = 0;
        EXPECT_EQ(0u, core->GetNextDifference(context, lbas, 3, &found, &compared));
        if (found == 0) {
            break;
        }
        all.insert(all.end(), lbas, lbas + found);
    }
    EXPECT_EQ(0u, core->CloseSnapshotCompareContext(context));
    return all;
}

std::vector<std::uint32_t> SnapshotUids(CTarnixCoreBase* core) {
    std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries(8);
    std::uint32_t written = 0;
    EXPECT_EQ(0u, core->GetSnapshotList(0, entries.data(), static_cast<std::uint32_t>(entries.size()), 1, &written));
    std::vector<std::uint32_t> uids;
    for (std::uint32_t i = 0; i < written; ++i) {
        uids.push_back(entries[i].Uid);
    }
    return uids;
}

// The snapshot `uid`, opened as a read-only LU, reads `image`.
void ExpectSnapshot(CTarnixCoreBase* core, std::uint32_t uid, const Image& image, const char* when) {
    std::uint32_t lun = 0xFFFFFFFF;
    ASSERT_EQ(0u, core->OpenSnapshotLUByUID(uid, &lun)) << when;
    ExpectImage(core, lun, image, when);
    EXPECT_EQ(0u, core->CloseSnapshotLU(lun)) << when;
}

// The map chunk of LU 0 as each of the two snapshots keeps it: a map
// chunk holds a virtual block like a data block does.
constexpr std::uint64_t kSnapshotMapChunks = 2;

// The fragmentation the page space reports: how far the space in use,
// less two segments, exceeds the live data and metadata, in percent.
std::uint32_t ExpectedFragmentation(const StorageHost::Geometry& g, std::uint64_t virtualBlocks,
                                    std::uint64_t spaceKB, std::uint64_t metadataKB) {
    const std::uint64_t segmentKB = std::uint64_t{g.PagesPerSegment} * g.PageSize / 1024;
    const std::uint64_t live = virtualBlocks * g.BlockSize / 1024 + metadataKB;
    if (live == 0 || spaceKB <= 4 * segmentKB || spaceKB - 2 * segmentKB <= live) {
        return 0;
    }
    const double ratio = static_cast<double>(spaceKB - 2 * segmentKB) / static_cast<double>(live);
    return static_cast<std::uint32_t>((ratio - 1.0) * 100.0);
}

struct Statistics {
    std::uint64_t VirtualBlocks = 0;
    std::uint64_t LUBlocks = 0;
    std::uint64_t Pages = 0;
    std::uint64_t SpaceKB = 0;
    std::uint64_t MetadataKB = 0;
    bool operator==(const Statistics&) const = default;
};

Statistics Query(CTarnixCoreBase* core) {
    Statistics s;
    EXPECT_EQ(0u, core->QueryStatistics(&s.VirtualBlocks, &s.LUBlocks, &s.Pages, &s.SpaceKB, &s.MetadataKB));
    return s;
}

// What the statistics must say of the device: LU 0 maps the LBAs written;
// the virtual map also keeps the blocks the first snapshot still holds and
// the snapshots' map chunks.
void ExpectStatistics(CTarnixCoreBase* core, const StorageHost::Geometry& geometry, const char* when) {
    // The engine's threads may still write or release a page: the figures
    // are taken between two equal readings.
    Statistics s;
    std::uint32_t fragmentation = 0xFFFFFFFF;
    for (int attempt = 0; attempt < 50; ++attempt) {
        s = Query(core);
        ASSERT_EQ(0u, core->QueryStatisticsEx(&fragmentation)) << when;
        if (Query(core) == s) {
            break;
        }
    }
    EXPECT_EQ(kWritten, s.LUBlocks) << when;
    EXPECT_EQ(kWritten + kRewritten.size() + kSnapshotMapChunks, s.VirtualBlocks) << when;
    // The live blocks alone fill this many pages.
    EXPECT_LE((s.VirtualBlocks * geometry.BlockSize + geometry.PageSize - 1) / geometry.PageSize, s.Pages) << when;
    EXPECT_LT(0u, s.MetadataKB) << when;
    EXPECT_EQ(ExpectedFragmentation(geometry, s.VirtualBlocks, s.SpaceKB, s.MetadataKB), fragmentation) << when;
    std::uint64_t virtualMapBytes = 0;
    std::uint64_t luMapBytes = 0;
    std::uint64_t flushBufferBytes = 0;
    core->GetMemoryUsage(&virtualMapBytes, &luMapBytes, &flushBufferBytes);
    EXPECT_LT(0u, virtualMapBytes) << when;
    EXPECT_LT(0u, luMapBytes) << when;
    EXPECT_EQ(16ull * geometry.PageSize, flushBufferBytes) << when << ": one page per flush context";
}

TEST(PublicHeaderAcceptance, FormatWriteReopenSnapshotCompareCountAndCheck) {
    HostTest::LoadedLibrary library(HostTest::LibraryPath());
    ASSERT_NE(nullptr, library.Handle()) << dlerror();
    const HostTest::Exports exports(library);
    ASSERT_TRUE(exports.Complete());
    const tn_test::ScratchDir dir("tn-accept-");
    const StorageHost::HostDevice device(dir.Path(), "dev");
    const StorageHost::Geometry geometry = StorageHost::SmallGeometry(kBlock);
    Image image;

    {
        SCOPED_TRACE("format and write");
        HostTest::HostEngine engine(exports, device.NewDevice(geometry, false));
        ASSERT_EQ(0u, engine.Status());
        for (std::uint64_t lba = 0; lba < kWritten; ++lba) {
            Write(engine.operator->(), lba, 1, &image);
        }
        ExpectImage(engine.operator->(), 0, image, "written");
    }
    const Image first = image;
    std::uint32_t older = 0;
    std::uint32_t newer = 0;
    {
        SCOPED_TRACE("reopen, snapshot and compare");
        HostTest::HostEngine engine(exports, device.Existing(false));
        ASSERT_EQ(0u, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        ExpectImage(core, 0, image, "reopened");
        const std::uint8_t userId[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        ASSERT_EQ(0u, core->CreateSnapshot(0, userId, sizeof(userId), nullptr, 0, &older));
        for (const std::uint64_t lba : kRewritten) {
            Write(core, lba, 2, &image);
        }
        std::uint64_t bound = 0;
        ASSERT_EQ(0u, core->FastSnapshotCompareContextByUID(0, older, 0xFFFFFFFF, &bound));
        EXPECT_LE(kRewritten.size(), bound) << "the LU's changes since the snapshot";
        ASSERT_EQ(0u, core->CreateSnapshot(0, nullptr, 0, nullptr, 0, &newer));
        EXPECT_EQ(kRewritten, Differences(core, older, newer));
        std::vector<std::uint64_t> everything(kWritten);
        for (std::uint64_t lba = 0; lba < kWritten; ++lba) {
            everything[lba] = lba;
        }
        EXPECT_EQ(everything, Differences(core, 0, older)) << "against nothing: every mapped LBA";
        ExpectSnapshot(core, older, first, "the older snapshot");
        ExpectImage(core, 0, image, "rewritten");
        ExpectStatistics(core, geometry, "after the snapshots");
    }
    {
        SCOPED_TRACE("check");
        HostTest::HostEngine engine(exports);
        CTarnixCoreBase* core = engine.operator->();
        ASSERT_NE(nullptr, core);
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        ASSERT_EQ(0u, core->CreateCheck(&p, true));
        TN_CORE_SERVICE_PARAMETERS position{};
        ASSERT_EQ(0u, core->GetServiceParameters(&position));
        EXPECT_EQ(0u, core->ServiceCheckSpace()) << "the log";
        ASSERT_EQ(0u, core->OpenROAtPageIndex(position.LastPageIndex));
        EXPECT_TRUE(core->InternalCheck()) << "the maps";
        EXPECT_TRUE(core->InternalCheckFull()) << "the snapshot chains";
        ExpectImage(core, 0, image, "opened read-only at the last page");
    }
    {
        SCOPED_TRACE("reopen with snapshots");
        HostTest::HostEngine engine(exports, device.Existing(false));
        ASSERT_EQ(0u, engine.Status());
        CTarnixCoreBase* core = engine.operator->();
        EXPECT_EQ((std::vector<std::uint32_t>{older, newer}), SnapshotUids(core));
        ExpectImage(core, 0, image, "reopened after the snapshots");
        ExpectSnapshot(core, older, first, "the older snapshot, reopened");
        ExpectSnapshot(core, newer, image, "the newer snapshot, reopened");
        EXPECT_EQ(kRewritten, Differences(core, older, newer)) << "reopened";
        ExpectStatistics(core, geometry, "reopened");
    }
}

}  // namespace

int main(int argc, char** argv) {
    return HostTest::RunHostTests(argc, argv);
}
