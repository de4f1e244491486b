// New LUs, growing LUs and the virtual map, listing LUs: through the
// engine's interface, across clean reopens and crash images, with the maps'
// chunks in RAM (state files by the device) and in a metadata directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "compat/testing/scratch_dir.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/io/core_full_space_test_support.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 2000;

std::vector<std::uint8_t> Block(std::uint32_t lun, std::uint64_t lba, std::uint32_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (std::uint64_t{lun} << 56) ^ (lba << 20) ^ (std::uint64_t{generation} << 8) ^ i;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

void ExpectBlock(CoreTestEngine& engine, std::uint32_t lun, std::uint64_t lba, std::uint32_t generation,
                 const char* when) {
    std::vector<std::uint8_t> block(kBlock);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(lun, lba, block.data(), 1)) << when << " LU " << lun << " LBA " << lba;
    const auto expected = generation == 0 ? std::vector<std::uint8_t>(kBlock, 0) : Block(lun, lba, generation);
    EXPECT_EQ(expected, block) << when << " LU " << lun << " LBA " << lba;
}

void Write(CoreTestEngine& engine, std::uint32_t lun, std::uint64_t lba, std::uint32_t generation) {
    const auto data = Block(lun, lba, generation);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, lba, data.data(), 1)) << "LU " << lun << " LBA " << lba;
}

std::uint64_t LUSize(CoreTestEngine& engine, std::uint32_t lun) {
    std::uint64_t size = 0;
    EXPECT_EQ(ERROR_SUCCESS, engine->Query(lun, nullptr, &size, nullptr, nullptr));
    return size;
}

// A device whose map chunks live either in RAM (state files by the device)
// or in a metadata directory of their own.
class LUDevice {
public:
    explicit LUDevice(bool metadataDirectory) : m_UseMetadata(metadataDirectory) {
        m_MetadataPath.assign(m_Metadata.Path().begin(), m_Metadata.Path().end());
        m_ImageMetadataPath.assign(m_ImageMetadata.Path().begin(), m_ImageMetadata.Path().end());
    }
    TN_CORE_CREATE_PARAMETERS New() const {
        return WithMetadata(m_Device.FullNew(true, kBlock, kBlocks), m_MetadataPath);
    }
    TN_CORE_CREATE_PARAMETERS Existing() const { return WithMetadata(m_Device.FullExisting(), m_MetadataPath); }
    TN_CORE_CREATE_PARAMETERS ImageExisting() const {
        return WithMetadata(m_Image.FullExisting(), m_ImageMetadataPath);
    }
    // A power loss takes the metadata directory's files in the same moment.
    void TakeCrashImage() const {
        CopyCrashImage(m_Device.Dir().Path(), m_Image.Dir().Path());
        CopyCrashImage(m_Metadata.Path(), m_ImageMetadata.Path());
    }
    const CoreTestDevice& Device() const { return m_Device; }
    const tn_test::ScratchDir& Metadata() const { return m_Metadata; }

private:
    TN_CORE_CREATE_PARAMETERS WithMetadata(TN_CORE_CREATE_PARAMETERS p, const std::wstring& path) const {
        p.MetadataDirectory = m_UseMetadata ? path.c_str() : nullptr;
        return p;
    }

    bool m_UseMetadata;
    CoreTestDevice m_Device;
    CoreTestDevice m_Image;
    tn_test::ScratchDir m_Metadata;
    tn_test::ScratchDir m_ImageMetadata;
    std::wstring m_MetadataPath;
    std::wstring m_ImageMetadataPath;
};

class CoreLUManagement : public ::testing::TestWithParam<bool> {};

// A new LU and a grown LU 0 take writes at their ends; both survive a crash
// image taken right after the calls returned (they are on disk then) and a
// clean reopen, with every block where it was written.
TEST_P(CoreLUManagement, NewAndGrownLUsSurviveACrashAndAReopen) {
    LUDevice device(GetParam());
    constexpr std::uint64_t kNewSize = 3000;
    constexpr std::uint64_t kGrown = 5000;
    std::uint32_t lun = 0;
    {
        CoreTestEngine engine(device.New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        Write(engine, 0, kBlocks - 1, 1);
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kNewSize, 0x1234, &lun));
        EXPECT_EQ(1u, lun);
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowLU(0, kGrown));
        EXPECT_EQ(kGrown, LUSize(engine, 0));
        device.TakeCrashImage();  // nothing flushed by the host since
        Write(engine, 0, kGrown - 1, 2);
        Write(engine, lun, 0, 3);
        Write(engine, lun, kNewSize - 1, 4);
        ExpectBlock(engine, 0, kGrown - 1, 2, "before the reopen");
        ExpectBlock(engine, lun, kNewSize - 1, 4, "before the reopen");
        // Beyond the ends: refused.
        const auto data = Block(0, 0, 9);
        EXPECT_NE(ERROR_SUCCESS, engine->MultiWrite(0, kGrown, data.data(), 1));
        EXPECT_NE(ERROR_SUCCESS, engine->MultiWrite(lun, kNewSize, data.data(), 1));
    }
    {
        CoreTestEngine engine(device.ImageExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(kGrown, LUSize(engine, 0));
        EXPECT_EQ(kNewSize, LUSize(engine, 1));
        std::uint64_t id = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->Query(1, nullptr, nullptr, nullptr, &id));
        EXPECT_EQ(0x1234u, id);
        ExpectBlock(engine, 0, kBlocks - 1, 1, "crash image");
        ExpectBlock(engine, 0, kGrown - 1, 0, "crash image");
        // The grown LU takes writes at its new end after the crash too.
        Write(engine, 0, kGrown - 1, 5);
        ExpectBlock(engine, 0, kGrown - 1, 5, "crash image");
    }
    for (int round = 0; round < 2; ++round) {
        CoreTestEngine engine(device.Existing());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(kGrown, LUSize(engine, 0));
        ExpectBlock(engine, 0, kBlocks - 1, 1, "reopen");
        ExpectBlock(engine, 0, kGrown - 1, 2, "reopen");
        ExpectBlock(engine, 1, 0, 3, "reopen");
        ExpectBlock(engine, 1, kNewSize - 1, 4, "reopen");
        if (round == 0) {
            // Growing the reopened LU behaves as before the reopen.
            ASSERT_EQ(ERROR_SUCCESS, engine->GrowLU(1, kNewSize * 2));
            Write(engine, 1, kNewSize * 2 - 1, 6);
        } else {
            EXPECT_EQ(kNewSize * 2, LUSize(engine, 1));
            ExpectBlock(engine, 1, kNewSize * 2 - 1, 6, "second reopen");
        }
    }
}

// Without a metadata directory a new LU's map chunks stay by the device:
// its state file lands in the device's directory, none elsewhere.
TEST_P(CoreLUManagement, ANewLUsMapFilesLieWithTheDeviceOrInTheMetadataDirectory) {
    LUDevice device(GetParam());
    {
        CoreTestEngine engine(device.New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(100, 0, &lun));
        Write(engine, lun, 7, 1);
    }
    const auto count = [](const std::string& dir, const std::string& suffix) {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            n += name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return n;
    };
    if (GetParam()) {
        EXPECT_GE(count(device.Metadata().Path(), ".tnmap"), 2);  // the state files of LU 0 and LU 1
        EXPECT_EQ(0, count(device.Device().Dir().Path(), ".001.tnlumap"));
    } else {
        EXPECT_EQ(1, count(device.Device().Dir().Path(), ".001.tnlumap"));
    }
    CoreTestEngine engine(device.Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ExpectBlock(engine, 1, 7, 1, "reopen");
}

// A snapshot's map state is saved at close under its UID and found again
// at open; removing the snapshot removes that state too.
TEST_P(CoreLUManagement, ARemovedSnapshotLeavesNoStateFileBehind) {
    LUDevice device(GetParam());
    std::uint32_t uid = 0;
    {
        CoreTestEngine engine(device.New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        Write(engine, 0, 3, 1);
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateSnapshot(0, nullptr, 0, nullptr, 0, &uid));
        Write(engine, 0, 3, 2);
    }
    char suffix[64];
    if (GetParam()) {
        std::snprintf(suffix, sizeof(suffix), "_0_%u.tnmap", uid);
    } else {
        std::snprintf(suffix, sizeof(suffix), ".000.%X.tnssmap", uid);
    }
    const std::string& dir = GetParam() ? device.Metadata().Path() : device.Device().Dir().Path();
    const auto stateFiles = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            n += name.size() >= std::strlen(suffix) &&
                 name.compare(name.size() - std::strlen(suffix), std::strlen(suffix), suffix) == 0;
        }
        return n;
    };
    EXPECT_EQ(1, stateFiles()) << suffix;
    {
        CoreTestEngine engine(device.Existing());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ExpectBlock(engine, 0, 3, 2, "the LU after reopen");
        ASSERT_EQ(ERROR_SUCCESS, engine->RemoveSnapshot(uid));
    }
    EXPECT_EQ(0, stateFiles()) << suffix;
    CoreTestEngine engine(device.Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    ExpectBlock(engine, 0, 3, 2, "the LU after the removal and a reopen");
}

INSTANTIATE_TEST_SUITE_P(Storage, CoreLUManagement, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "MetadataDirectory" : "RamWithStateFiles";
                         });

// The LU table fills to 256 LUs; a 257th is refused and changes nothing.
// GetLUList stops with 4306 once `count` entries are written before the
// table's last slot, even when no further LU follows.
TEST(CoreLUTable, FillsTo256AndListsByTheCount) {
    const CoreTestDevice dir;
    CoreTestEngine engine(dir.FullNew(true, kBlock, kBlocks));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<TN_CORE_LU_LIST_ENTRY> entries(256);
    std::uint32_t written = 99;
    EXPECT_EQ(ERROR_EMPTY, engine->GetLUList(entries.data(), 0, &written));
    EXPECT_EQ(0u, written);
    for (std::uint32_t expected = 1; expected < 3; ++expected) {
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(10 + expected, 0, &lun));
        EXPECT_EQ(expected, lun);
    }
    EXPECT_EQ(ERROR_EMPTY, engine->GetLUList(entries.data(), 3, &written));  // exactly filled, slot 2 < 255
    EXPECT_EQ(3u, written);
    EXPECT_EQ(12u, entries[2].SizeInBlocks);
    EXPECT_EQ(2u, entries[2].Lun);
    EXPECT_EQ(ERROR_SUCCESS, engine->GetLUList(entries.data(), 4, &written));
    EXPECT_EQ(3u, written);
    for (std::uint32_t expected = 3; expected < 256; ++expected) {
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(10, 0, &lun));
        ASSERT_EQ(expected, lun);
    }
    std::uint32_t lun = 77;
    EXPECT_EQ(ERROR_EMPTY, engine->CreateNewLU(10, 0, &lun));
    EXPECT_EQ(77u, lun);
    EXPECT_EQ(ERROR_SUCCESS, engine->GetLUList(entries.data(), 256, &written));  // the last LU is in slot 255
    EXPECT_EQ(256u, written);
    EXPECT_EQ(ERROR_EMPTY, engine->GetLUList(entries.data(), 255, &written));
    EXPECT_EQ(255u, written);
    // Generated ids are distinct.
    std::vector<std::uint64_t> ids;
    for (std::uint32_t n = 1; n < 256; ++n) {
        std::uint64_t id = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->Query(n, nullptr, nullptr, nullptr, &id));
        EXPECT_NE(0u, id);
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
    engine.Close();
    CoreTestEngine reopened(dir.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    EXPECT_EQ(ERROR_SUCCESS, reopened->GetLUList(entries.data(), 256, &written));
    EXPECT_EQ(256u, written);
}

// The new LU's flush fails (the log's file may not grow): the host is told
// so and is given the LUN all the same, of an LU the engine lists.
TEST(CoreLUTable, ANewLUWhoseFlushFailsIsReturnedWithTheFailure) {
    const CoreTestDevice dir;
    CoreTestEngine engine(dir.FullNew(false, kBlock, kBlocks));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::uint32_t lun = 77;
    DWORD error = ERROR_SUCCESS;
    {
        // Every page of the log lies past the first 64 KiB of its segment file.
        const tn_test::FileSizeLimit full(64 * 1024);
        error = engine->CreateNewLU(100, 0, &lun);
    }
    EXPECT_NE(ERROR_SUCCESS, error);
    ASSERT_EQ(1u, lun);
    std::vector<TN_CORE_LU_LIST_ENTRY> entries(4);
    std::uint32_t written = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->GetLUList(entries.data(), 4, &written));
    ASSERT_EQ(2u, written);
    // Copies: a packed record's fields cannot be bound by reference.
    const std::uint32_t listed = entries[1].Lun;
    const std::uint64_t size = entries[1].SizeInBlocks;
    EXPECT_EQ(1u, listed);
    EXPECT_EQ(100u, size);
}

// A growth whose flush meets a full space stays: the LU takes writes up to
// its new size, and GrowLU with that size flushes it once there is room
// again (a size already flushed answers 87). The size survives a reopen.
TEST(CoreLUTable, AGrowthWhoseFlushFailsIsFlushedByTheSameGrowAgain) {
    const CoreTestDevice dir;
    TN_CORE_CREATE_PARAMETERS p = dir.FullNew(false, kBlock, kBlocks);
    p.SpacePageLimit = 256;
    constexpr std::uint64_t kGrown = kBlocks * 2;
    {
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        Write(engine, 0, 0, 1);
        const std::vector<std::uint32_t> taken = CTarnixCoreSpaceTestAccess::TakeFreePages(engine.operator->());
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(ERROR_DISK_FULL, engine->GrowLU(0, kGrown));
        EXPECT_EQ(kGrown, LUSize(engine, 0));
        CTarnixCoreSpaceTestAccess::GiveBack(engine.operator->(), taken);
        EXPECT_EQ(ERROR_SUCCESS, engine->GrowLU(0, kGrown));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->GrowLU(0, kGrown)) << "flushed already";
        Write(engine, 0, kGrown - 1, 1);
    }
    TN_CORE_CREATE_PARAMETERS existing = dir.FullExisting();
    existing.SpacePageLimit = 256;
    CoreTestEngine reopened(existing);
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    EXPECT_EQ(kGrown, LUSize(reopened, 0));
    ExpectBlock(reopened, 0, 0, 1, "reopened");
    ExpectBlock(reopened, 0, kGrown - 1, 1, "reopened");
}

TEST(CoreLUTable, CreateAndGrowRefuseWhatCannotBe) {
    const CoreTestDevice dir;
    CoreTestEngine engine(dir.FullNew(true, kBlock, kBlocks));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    TN_CORE_GEOMETRY geometry;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(kBlock, kCoreTestPage, kBlock, &geometry));
    const std::uint64_t max = TnMaxLUSize(geometry);
    std::uint32_t lun = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->CreateNewLU(0, 0, &lun));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->CreateNewLU(max + 1, 0, &lun));
    ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(max, 0, &lun));
    struct Case {
        std::uint32_t lun;
        std::uint64_t size;
        std::uint32_t expected;
    };
    for (const Case& c : {Case{256, kBlocks * 2, ERROR_INVALID_PARAMETER},  // no such LUN
                          Case{7, kBlocks * 2, ERROR_INVALID_PARAMETER},    // not in use
                          Case{0, kBlocks, ERROR_INVALID_PARAMETER},        // already this size
                          Case{0, kBlocks - 1, ERROR_INVALID_PARAMETER},    // smaller
                          Case{0, max + 1, ERROR_INVALID_PARAMETER},        // beyond the largest LU
                          Case{0, max, ERROR_SUCCESS}}) {
        EXPECT_EQ(c.expected, engine->GrowLU(c.lun, c.size)) << c.lun << " " << c.size;
    }
    EXPECT_EQ(max, LUSize(engine, 0));
    // A read-only device takes no new LU and grows none.
    ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(10, 0, &lun));
    ASSERT_EQ(ERROR_SUCCESS, engine->SetReadonlyState(true));
    std::uint32_t refused = 99;
    EXPECT_EQ(ERROR_INVALID_STATE, engine->CreateNewLU(10, 0, &refused));
    EXPECT_EQ(99u, refused);
    EXPECT_EQ(ERROR_INVALID_STATE, engine->GrowLU(lun, 20));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, engine->GrowLU(lun, 10));  // the LU's own checks come first
    ASSERT_EQ(ERROR_SUCCESS, engine->SetReadonlyState(false));
    EXPECT_EQ(ERROR_SUCCESS, engine->GrowLU(lun, 20));
    engine.Close();
    // A device opened for its header only is not working.
    CoreTestEngine headerOnly(dir.Existing());
    ASSERT_EQ(ERROR_SUCCESS, headerOnly.Status());
    EXPECT_EQ(ERROR_INVALID_STATE, headerOnly->CreateNewLU(10, 0, &lun));
    EXPECT_EQ(ERROR_INVALID_STATE, headerOnly->GrowLU(0, kBlocks * 4));
    std::uint64_t newSize = 0;
    EXPECT_EQ(ERROR_INVALID_STATE, headerOnly->GrowVMap(kBlocks * 8, &newSize));
}

// The virtual map grows in whole dump pages, is capped at the largest map
// (reported, no error), never shrinks, and keeps its size across a crash
// image and a reopen once a page was written after the grow.
TEST(CoreVirtualMapGrowth, GrowsInDumpPageStepsUpToTheLargestMap) {
    LUDevice device(false);
    TN_CORE_GEOMETRY geometry;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(kBlock, kCoreTestPage, kBlock, &geometry));
    std::uint64_t entries = 0;
    std::uint64_t max = 0;
    TnVirtualMapSizeFor(geometry, ~std::uint64_t{0}, &entries, &max);
    std::uint64_t grown = 0;
    {
        CoreTestEngine engine(device.New());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const std::uint64_t initial = engine->GetVMapSize();
        ASSERT_LT(initial, max);
        std::uint64_t newSize = 12345;
        EXPECT_EQ(ERROR_SUCCESS, engine->GrowVMap(initial, &newSize));
        EXPECT_EQ(12345u, newSize);  // not larger: untouched
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowVMap(initial + 1, &newSize));
        std::uint64_t step = 0;
        std::uint64_t largestSoFar = 0;
        ASSERT_EQ(ERROR_SUCCESS, TnVirtualMapSizeFor(geometry, initial + 2, &step, &largestSoFar));
        EXPECT_EQ(step, newSize);
        EXPECT_EQ(step, engine->GetVMapSize());
        grown = newSize;
        Write(engine, 0, 5, 1);
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        device.TakeCrashImage();
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowVMap(max * 2, &newSize));
        EXPECT_EQ(max, newSize);
        EXPECT_EQ(max, engine->GetVMapSize());
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowVMap(max + 1, &newSize));
        EXPECT_EQ(max, newSize);
    }
    {
        CoreTestEngine engine(device.ImageExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(grown, engine->GetVMapSize());
        ExpectBlock(engine, 0, 5, 1, "crash image");
    }
    CoreTestEngine engine(device.Existing());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    EXPECT_EQ(max, engine->GetVMapSize());
    ExpectBlock(engine, 0, 5, 1, "reopen");
    Write(engine, 0, 6, 2);
    ExpectBlock(engine, 0, 6, 2, "reopen");
}

// LU management changes and measures the maps while requests map blocks:
// new LUs, grown LUs (the written one too) and a grown virtual map beside
// two writers, every write kept.
TEST(CoreLUManagementBesideWriters, CreateAndGrowLeaveConcurrentWritesIntact) {
    LUDevice device(false);
    CoreTestEngine engine(device.New());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    constexpr std::uint32_t kWriters = 2;
    constexpr std::uint64_t kPerWriter = 400;
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&engine, w] {
            for (std::uint64_t i = 0; i < kPerWriter; ++i) {
                Write(engine, 0, w * kPerWriter + i, 1);
            }
        });
    }
    std::uint64_t vmapSize = engine->GetVMapSize();
    for (std::uint32_t round = 0; round < 4; ++round) {
        std::uint32_t lun = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateNewLU(kBlocks, 0x100 + round, &lun));
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowLU(lun, kBlocks * 2));
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowVMap(vmapSize + 1, &vmapSize));
        ASSERT_EQ(ERROR_SUCCESS, engine->GrowLU(0, kBlocks + (round + 1) * 100));  // the LU being written
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (std::uint64_t lba = 0; lba < kWriters * kPerWriter; ++lba) {
        ExpectBlock(engine, 0, lba, 1, "after the writers");
    }
}

}  // namespace
