// Blocks shared by several LBAs (copy, write-same) when the deduplication
// database cannot count every block: a bucket holds a limited number of
// entries, and a full one drops (or never takes) blocks of one reference.
// An LU 0 of 300 blocks gives a database of one bucket of 341 entries, so a
// test decides exactly which entries are there.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kLU0Blocks = 300;
constexpr std::uint32_t kBucketEntries = 341;

// Content number `n` (never all zeros, never equal for different n).
std::vector<std::uint8_t> Content(std::uint64_t n) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (n + 1) * 0x9E3779B97F4A7C15ull ^ i;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// A deduplicating device whose LU 0 makes a one-bucket database, with an
// LU 1 of `lu1Blocks` for the LBAs the bucket needs beyond LU 0.
class OneBucketDevice {
public:
    explicit OneBucketDevice(std::uint64_t lu1Blocks) {
        TN_CORE_CREATE_PARAMETERS p = m_Device.FullNew(true, kBlock, kLU0Blocks);
        p.VMapSize = 4 * (kLU0Blocks + lu1Blocks);
        m_Engine.emplace(p);
        EXPECT_EQ(ERROR_SUCCESS, (*m_Engine).Status());
        std::uint32_t lun = 0;
        EXPECT_EQ(ERROR_SUCCESS, (*m_Engine)->CreateNewLU(lu1Blocks, 7, &lun));
        EXPECT_EQ(1u, lun);
    }
    CTarnixCoreBase* operator->() const { return (*m_Engine).operator->(); }
    CoreTestEngine& Engine() { return *m_Engine; }
    const CoreTestDevice& Device() const { return m_Device; }

    void Write(std::uint32_t lun, std::uint64_t lba, std::uint64_t content) {
        const auto data = Content(content);
        ASSERT_EQ(ERROR_SUCCESS, (*m_Engine)->MultiWrite(lun, lba, data.data(), 1)) << lun << ":" << lba;
    }

private:
    CoreTestDevice m_Device;
    std::optional<CoreTestEngine> m_Engine;
};

// What `lun`:`lba` reads, as a content number (-1 zeros, -2 anything else).
long long ReadContent(CoreTestEngine& engine, std::uint32_t lun, std::uint64_t lba, std::uint64_t expected) {
    std::vector<std::uint8_t> block(kBlock);
    EXPECT_EQ(ERROR_SUCCESS, engine->MultiRead(lun, lba, block.data(), 1));
    if (block == Content(expected)) {
        return static_cast<long long>(expected);
    }
    return block == std::vector<std::uint8_t>(kBlock, 0) ? -1 : -2;
}

// Unique contents at LU 0 from `lu0First` to its end, then LU 1 from 0,
// `count` blocks in all: the bucket fills from its last entry to its first.
void FillUnique(OneBucketDevice& device, std::uint64_t lu0First, std::uint32_t count, std::uint64_t firstContent) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = lu0First + i;
        if (at < kLU0Blocks) {
            device.Write(0, at, firstContent + i);
        } else {
            device.Write(1, at - kLU0Blocks, firstContent + i);
        }
    }
}

void FlushBoth(CoreTestEngine& engine) {
    for (std::uint32_t lun : {0u, 1u}) {
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(lun, &page, 0, 0, nullptr, &timestamp));
    }
}

// The entry of a block with one reference is the first one a full bucket
// gives up; a copy of that block afterwards must still count both LBAs.
TEST(CoreSharedBlocks, ACopyOfABlockTheDatabaseDroppedKeepsItsContent) {
    OneBucketDevice device(100);
    FillUnique(device, 0, kBucketEntries - 1, 1000);  // LU 0 0..299, LU 1 0..39
    device.Write(1, 40, 1);                           // the bucket's first entry
    device.Write(1, 41, 2);                           // full: takes content 1's entry
    ASSERT_EQ(ERROR_SUCCESS, device->MultiXCopy(1, 40, 50, 1));
    device.Write(1, 40, 3);
    EXPECT_EQ(1, ReadContent(device.Engine(), 1, 50, 1));
    device.Write(1, 50, 4);  // the last reference goes; the block is freed
    EXPECT_EQ(4, ReadContent(device.Engine(), 1, 50, 4));
}

// A bucket full of shared blocks takes no entry at all: write-same then
// stores the content once per LBA, and a copy of such a block is refused
// rather than shared uncounted.
TEST(CoreSharedBlocks, ABucketFullOfSharedBlocksRefusesToShareAnUncountedBlock) {
    OneBucketDevice device(400);
    for (std::uint32_t pair = 0; pair < kBucketEntries; ++pair) {
        const std::uint64_t at = 2 * pair;
        const auto data = Content(2000 + pair);
        const std::uint32_t lun = at < kLU0Blocks ? 0 : 1;
        const std::uint64_t lba = at < kLU0Blocks ? at : at - kLU0Blocks;
        ASSERT_EQ(ERROR_SUCCESS, device->MultiWriteSame(lun, lba, data.data(), 2)) << pair;
    }
    const auto same = Content(5);
    ASSERT_EQ(ERROR_SUCCESS, device->MultiWriteSame(1, 390, same.data(), 3));
    EXPECT_EQ(ERROR_CANNOT_COPY, device->MultiXCopy(1, 391, 395, 1));
    EXPECT_EQ(-1, ReadContent(device.Engine(), 1, 395, 5));
    device.Write(1, 390, 6);
    device.Write(1, 391, 7);
    EXPECT_EQ(5, ReadContent(device.Engine(), 1, 392, 5));
    // The shared blocks themselves stay counted.
    ASSERT_EQ(ERROR_SUCCESS, device->MultiXCopy(0, 0, 299, 1));
    device.Write(0, 0, 8);
    device.Write(0, 1, 9);
    EXPECT_EQ(2000, ReadContent(device.Engine(), 0, 299, 2000));
}

// After a crash the database is rebuilt from the maps. Two blocks of equal
// content (one of them the database had dropped meanwhile, so a later write
// of that content got a block of its own) are counted apart, each with its
// own LBAs: merging the counts into the block met first freed the other one
// under its second LBA. Block A is copied to a second LBA; it is written
// before or after block B, so it has the lower or the higher VLBA.
TEST(CoreSharedBlocks, ARebuiltDatabaseCountsEachBlockByItsOwnReferences) {
    for (const bool sharedBlockFirst : {true, false}) {
        SCOPED_TRACE(sharedBlockFirst ? "A has the lower VLBA" : "A has the higher VLBA");
        const CoreTestDevice image;
        {
            OneBucketDevice device(100);
            FillUnique(device, 1, kBucketEntries - 1, 3000);  // LU 0 1..299, LU 1 0..40
            if (sharedBlockFirst) {
                device.Write(1, 50, 1);  // block A, the first entry
                device.Write(1, 51, 2);  // A's entry goes
                device.Write(0, 0, 1);   // block B: A's content, counted
            } else {
                device.Write(0, 0, 1);   // block B, the first entry
                device.Write(1, 51, 2);  // B's entry goes
                device.Write(1, 50, 1);  // block A: B's content, counted
            }
            ASSERT_EQ(ERROR_SUCCESS, device->MultiXCopy(1, 50, 60, 1));
            FlushBoth(device.Engine());
            CopyCrashImage(device.Device().Dir().Path(), image.Dir().Path());
        }
        CoreTestEngine engine(image.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto other = Content(9);
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(1, 50, other.data(), 1));
        EXPECT_EQ(1, ReadContent(engine, 1, 60, 1));
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, other.data(), 1));
        EXPECT_EQ(1, ReadContent(engine, 1, 60, 1));
    }
}

// Where block `n` of a run over LU 0 and then LU 1 lies.
std::pair<std::uint32_t, std::uint64_t> Place(std::uint64_t n) {
    return n < kLU0Blocks ? std::make_pair(0u, n) : std::make_pair(1u, n - kLU0Blocks);
}

// Opens a crash image as a host would, keeping the record CreateEx filled.
struct OpenedImage {
    explicit OpenedImage(const CoreTestDevice& image) : Record(image.FullExisting()) {
        Status = Engine->CreateEx(&Record);
    }
    TN_CORE_CREATE_PARAMETERS Record;
    UnopenedEngine Engine;
    std::uint32_t Status = ERROR_INVALID_STATE;
};

// A crash after LU 0 grew makes the next open rebuild the database with
// more buckets than the pairs below were counted in; the pairs keep their
// shared block when one LBA of each is overwritten, and the host's record
// tells the rebuilt database's geometry.
TEST(CoreSharedBlocks, PairsSharedBeforeLU0GrewKeepTheirBlockAfterACrash) {
    constexpr std::uint32_t kPairs = 16;
    constexpr std::uint64_t kGrownBlocks = 30000;
    const CoreTestDevice image;
    {
        OneBucketDevice device(16);
        for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
            const auto data = Content(100 + pair);
            ASSERT_EQ(ERROR_SUCCESS, device->MultiWriteSame(0, 2 * pair, data.data(), 2)) << pair;
        }
        ASSERT_EQ(ERROR_SUCCESS, device->GrowLU(0, kGrownBlocks));
        FlushBoth(device.Engine());
        CopyCrashImage(device.Device().Dir().Path(), image.Dir().Path());
    }
    OpenedImage opened(image);
    ASSERT_EQ(ERROR_SUCCESS, opened.Status);
    EXPECT_EQ(4096u, opened.Record.BucketSize);
    EXPECT_EQ(kGrownBlocks / kBucketEntries + 1, opened.Record.NumberOfBuckets);
    for (std::uint32_t pair = 0; pair < kPairs; ++pair) {
        const auto other = Content(900 + pair);
        ASSERT_EQ(ERROR_SUCCESS, opened.Engine->MultiWrite(0, 2 * pair, other.data(), 1));
        EXPECT_EQ(100 + pair, ReadContent(opened.Engine, 0, 2 * pair + 1, 100 + pair)) << pair;
    }
}

// A block whose content the full bucket once refused (so a later write of
// that content got a block of its own) is counted once more after a crash.
// The rebuilt bucket must still find room for every shared block, here the
// one of that content that the database counted before the crash.
TEST(CoreSharedBlocks, ARebuiltBucketHoldsEverySharedBlock) {
    const CoreTestDevice image;
    constexpr std::uint64_t kShared = kBucketEntries;  // contents on two LBAs each: LBAs 0 .. 681
    constexpr std::uint64_t kRefused = 2 * kShared;    // the content first written while the bucket is full
    {
        OneBucketDevice device(500);
        static_assert(kLU0Blocks % 2 == 0, "no pair straddles the two LUs");
        for (std::uint64_t n = 0; n < kShared; ++n) {
            const auto data = Content(4000 + n);
            const auto [lun, lba] = Place(2 * n);
            ASSERT_EQ(ERROR_SUCCESS, device->MultiWriteSame(lun, lba, data.data(), 2)) << n;
        }
        const auto [lun, lba] = Place(kRefused);
        device.Write(lun, lba, 7);                             // not counted: the bucket is full
        ASSERT_EQ(ERROR_SUCCESS, device->MultiUnmap(0, 2, 2));  // one entry comes free
        device.Write(lun, lba + 1, 7);                         // counted, with a later VLBA
        device.Write(lun, lba + 2, 7);                         // shared
        FlushBoth(device.Engine());
        CopyCrashImage(device.Device().Dir().Path(), image.Dir().Path());
    }
    CoreTestEngine engine(image.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const auto [lun, lba] = Place(kRefused);
    const auto other = Content(8);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, lba + 1, other.data(), 1));
    EXPECT_EQ(7, ReadContent(engine, lun, lba + 2, 7));
    EXPECT_EQ(7, ReadContent(engine, lun, lba, 7));
    FlushBoth(engine);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(lun, lba, other.data(), 1));
    EXPECT_EQ(7, ReadContent(engine, lun, lba + 2, 7));
}

}  // namespace
