// Write-same and copy through the engine's exported interface.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;

namespace {

// 4096-byte blocks on an LU of 1000 blocks, as FullNew creates it.
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 1000;

// Every byte equals `fill`, so Fills can report the block back as that one byte.
std::vector<std::uint8_t> Block(std::uint8_t fill) {
    return std::vector<std::uint8_t>(kBlock, fill);
}

// A device open for I/O, with or without deduplication.
class BlockOpsDevice {
public:
    // m_Device is declared before m_Engine, so it is already constructed when FullNew is called
    // here.
    explicit BlockOpsDevice(bool dedup) : m_Engine(m_Device.FullNew(dedup, kBlock, kBlocks)) {}
    CTarnixCoreBase* operator->() const { return m_Engine.operator->(); }
    std::uint32_t Status() const { return m_Engine.Status(); }
    const CoreTestDevice& Device() const { return m_Device; }
    void Close() { m_Engine.Close(); }

    // The fill byte each LBA of [lba, lba + count) reads (-1: not one byte).
    std::vector<int> Fills(std::uint64_t lba, std::uint32_t count) const {
        // Reads LU 0 one LBA at a time. The tests expect an unmapped LBA to come back as 0 here,
        // as a block of zeros would.
        std::vector<int> fills;
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(ERROR_SUCCESS, m_Engine->MultiRead(0, lba + i, block.data(), 1));
            const bool uniform = std::equal(block.begin() + 1, block.end(), block.begin());
            fills.push_back(uniform ? block[0] : -1);
        }
        return fills;
    }
    std::uint64_t Mapped() const {
        std::uint32_t blockSize = 0;
        std::uint64_t size = 0;
        std::uint64_t mapped = 0;
        // Only the mapped count for LU 0 is kept; the block size and LU size are discarded.
        EXPECT_EQ(ERROR_SUCCESS, m_Engine->Query(0, &blockSize, &size, &mapped, nullptr));
        return mapped;
    }

private:
    CoreTestDevice m_Device;
    CoreTestEngine m_Engine;
};

// One asynchronous request's completion.
struct Completion {
    std::mutex Lock;
    std::condition_variable Done;
    int Calls = 0;
    std::uint32_t Status = 0;
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;

    // The second argument is ignored. Each call keeps the last status and range under Lock and
    // wakes the waiters, and Calls counts every call so tests can check there was exactly one.
    static void Callback(void* context, std::uint32_t, std::uint64_t lba, std::uint32_t blocks, std::uint32_t status) {
        auto* self = static_cast<Completion*>(context);
        std::lock_guard guard(self->Lock);
        ++self->Calls;
        self->Status = status;
        self->Lba = lba;
        self->Blocks = blocks;
        self->Done.notify_all();
    }
    void Wait() {
        std::unique_lock lock(Lock);
        // The predicate also returns at once when the callback ran before Wait, and it absorbs
        // spurious wakes.
        Done.wait(lock, [this] { return Calls > 0; });
    }
};

TEST(CoreBlockOps, WriteSameStoresOneBlockForTheRange) {
    BlockOpsDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto block = Block(0x5A);
    // LBAs 19 and 23 are read as well, to show the range did not spill. Mapped is 3, one per LBA,
    // although the block is stored once.
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWriteSame(0, 20, block.data(), 3));
    EXPECT_EQ((std::vector<int>{0, 0x5A, 0x5A, 0x5A, 0}), core.Fills(19, 5));
    EXPECT_EQ(3u, core.Mapped());
    // Overwriting two of them leaves the third its content: the shared
    // block keeps a reference per LBA.
    const auto other = Block(0x11);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 20, other.data(), 1));
    // LBA 20 is overwritten and LBA 21 is unmapped; LBA 22 must still read 0x5A.
    ASSERT_EQ(ERROR_SUCCESS, core->MultiUnmap(0, 21, 1));
    EXPECT_EQ((std::vector<int>{0x11, 0, 0x5A}), core.Fills(20, 3));
    // A zero block unmaps.
    const auto zero = Block(0);
    // Write-same of zeros leaves all three LBAs reading 0, and none of them counted as mapped.
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWriteSame(0, 20, zero.data(), 3));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), core.Fills(20, 3));
    EXPECT_EQ(0u, core.Mapped());
}

TEST(CoreBlockOps, WriteSameAndCopyAreRefusedWithoutDeduplicationOrWithBadArguments) {
    BlockOpsDevice plain(false);
    ASSERT_EQ(ERROR_SUCCESS, plain.Status());
    const auto block = Block(1);
    // Without deduplication, every form is refused with 22 before anything is queued, so the null
    // callbacks are never called.
    EXPECT_EQ(22u, plain->MultiWriteSame(0, 0, block.data(), 1));
    EXPECT_EQ(22u, plain->MultiWriteSameAsync(0, 0, block.data(), 1, nullptr, nullptr));
    EXPECT_EQ(22u, plain->MultiXCopy(0, 0, 10, 1));
    EXPECT_EQ(22u, plain->MultiXCopyAsync(0, 0, 10, 1, nullptr, nullptr));

    BlockOpsDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    struct Case {
        const char* name;
        std::uint64_t lba;
        std::uint64_t destination;
        std::uint32_t blocks;
        std::uint32_t expected;
    };
    // "past the end" asks for LBAs 999 and 1000 of a 1000-block LU. "wrapping LBA" starts at the
    // largest LBA, so the range overflows.
    const Case cases[] = {
        {"no blocks", 0, 10, 0, ERROR_INVALID_PARAMETER},
        {"257 blocks", 0, 300, 257, ERROR_INVALID_PARAMETER},
        {"past the end", kBlocks - 1, 10, 2, ERROR_INVALID_PARAMETER},
        {"wrapping LBA", ~std::uint64_t{0}, 10, 2, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, core->MultiWriteSame(0, c.lba, block.data(), c.blocks)) << c.name;
        EXPECT_EQ(c.expected, core->MultiXCopy(0, c.lba, c.destination, c.blocks)) << c.name;
        // The same bad range is also given as the copy's destination, since both ranges are
        // checked.
        EXPECT_EQ(c.expected, core->MultiXCopy(0, c.destination, c.lba, c.blocks)) << c.name << " (destination)";
    }
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->MultiWriteSame(0, 0, nullptr, 1));
    // A read-only device refuses write-same and copy with the same 22.
    ASSERT_EQ(ERROR_SUCCESS, core->SetReadonlyState(true));
    EXPECT_EQ(22u, core->MultiWriteSame(0, 0, block.data(), 1));
    EXPECT_EQ(22u, core->MultiXCopy(0, 0, 10, 1));
}

// Copies in both directions over overlapping ranges give every destination
// block its own source block's content; an unmapped source unmaps.
TEST(CoreBlockOps, CopyTakesEachSourceBlockEvenWhenTheRangesOverlap) {
    struct Case {
        const char* name;
        std::uint64_t source;
        std::uint64_t destination;
        std::vector<int> expected;  // LBAs 10..15 afterwards
    };
    // LBAs 10..12 hold 1, 2, 3. Forward overlap: copying from the end gives 13←3, 12←2, 11←1, so
    // 10..15 reads 1, 1, 2, 3, 0, 0. Backward overlap: 10←2, 11←3, and 12 takes unmapped LBA 13,
    // so it reads 0.
    const Case cases[] = {
        {"forward overlap", 10, 11, {1, 1, 2, 3, 0, 0}},
        {"backward overlap", 11, 10, {2, 3, 0, 0, 0, 0}},
        {"apart", 10, 13, {1, 2, 3, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh device, so no case sees another's blocks.
        BlockOpsDevice core(true);
        ASSERT_EQ(ERROR_SUCCESS, core.Status());
        for (std::uint8_t i = 0; i < 3; ++i) {
            const auto block = Block(static_cast<std::uint8_t>(i + 1));
            ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 10 + i, block.data(), 1));
        }
        ASSERT_EQ(ERROR_SUCCESS, core->MultiXCopy(0, c.source, c.destination, 3));
        EXPECT_EQ(c.expected, core.Fills(10, 6));
    }
}

// A copy holds its own references: overwriting or unmapping the source
// leaves the destination its content, through a clean reopen too.
TEST(CoreBlockOps, ACopyKeepsItsContentWhenTheSourceChanges) {
    BlockOpsDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    for (std::uint8_t i = 0; i < 4; ++i) {
        const auto block = Block(static_cast<std::uint8_t>(0x40 + i));
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 100 + i, block.data(), 1));
    }
    ASSERT_EQ(ERROR_SUCCESS, core->MultiXCopy(0, 100, 200, 4));
    const auto other = Block(0x77);
    // The source is overwritten at 100 and unmapped at 101..103 after the copy; 200..203 must keep
    // 0x40..0x43.
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 100, other.data(), 1));
    ASSERT_EQ(ERROR_SUCCESS, core->MultiUnmap(0, 101, 3));
    const std::vector<int> copied{0x40, 0x41, 0x42, 0x43};
    EXPECT_EQ(copied, core.Fills(200, 4));
    core.Close();
    // Reopening from the same files checks that the copies' references were stored, not just held
    // in memory.
    CoreTestEngine reopened(core.Device().FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, reopened.Status());
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, reopened->MultiRead(0, 200 + i, block.data(), 1));
        EXPECT_EQ(Block(static_cast<std::uint8_t>(0x40 + i)), block) << i;
    }
}

TEST(CoreBlockOps, AsynchronousFormsCompleteOnceWithTheirRange) {
    BlockOpsDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto block = Block(0x33);
    Completion same;
    // Wait blocks until the callback has run, and the callback reports the request's own range, 50
    // and 5.
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWriteSameAsync(0, 50, block.data(), 5, &Completion::Callback, &same));
    same.Wait();
    EXPECT_EQ(0u, same.Status);
    EXPECT_EQ(50u, same.Lba);
    EXPECT_EQ(5u, same.Blocks);
    Completion copy;
    ASSERT_EQ(ERROR_SUCCESS, core->MultiXCopyAsync(0, 50, 60, 5, &Completion::Callback, &copy));
    copy.Wait();
    EXPECT_EQ(0u, copy.Status);
    // The copy's completion reports the destination range, since the asynchronous copy starts its
    // request at the target LBA.
    EXPECT_EQ(60u, copy.Lba);
    EXPECT_EQ(std::vector<int>(5, 0x33), core.Fills(60, 5));
    // Checked only after both requests finished: each callback ran exactly once.
    EXPECT_EQ(1, same.Calls);
    EXPECT_EQ(1, copy.Calls);
}

}  // namespace
