/*
 * Exercises CTarnixCachedHashReader against a fake page space that serves built header areas and
 * records each read's page and arguments. The fixture binds a reader to 64 KiB pages of 4096-byte
 * blocks, with pages 7, 9 and 11 in the version-2 layout describing slots 1 to 15. The tests cover
 * the geometry and read size, argument checks, the strict turn of the two buffers, every header
 * version, refused versions and slots, failed reads, Forget, and a miss that must not hold up
 * hits. Comparing the reads list with the expected pages is how hits are told from misses.
 */
#include "engine/platform/cached_hash_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

using Hash = std::array<std::uint8_t, TN_HASH_SIZE>;

// 64 KiB pages of 4096-byte blocks: one header block, 15 described slots.
constexpr std::uint32_t kPageSize = 65536;
constexpr std::uint32_t kBlockSize = 4096;

// Mirrors the reader's layout table, with the version to store at byte 8.
struct Layout {
    std::uint32_t version;
    std::uint32_t firstSlotOffset;
    std::uint32_t firstHashOffset;
};
constexpr Layout kLayouts[] = {{0, 161, 173}, {1, 49, 65}, {2, 173, 185},
                               {3, 173, 185}, {4, 173, 185}, {5, 173, 185}};

Hash HashOf(std::uint32_t page, std::uint32_t slot) {
    Hash hash{};
    for (std::uint32_t i = 0; i < TN_HASH_SIZE; ++i) {
        // Depends on both page and slot, so a hash copied from the wrong page or slot shows; for
        // page 7, slot 5 the first byte is 7 * 31 + 5 * 7 + 0 + 1 = 253.
        hash[i] = static_cast<std::uint8_t>(page * 31 + slot * 7 + i + 1);
    }
    return hash;
}

// The header area of a data page whose described slots [first, first + count)
// carry HashOf(page, slot).
std::vector<std::uint8_t> MakeHeader(std::uint32_t page, const Layout& layout, std::uint16_t first,
                                     std::uint32_t count, std::uint32_t bytes = kBlockSize) {
    std::vector<std::uint8_t> header(bytes, 0);
    // Version at byte 8 and slot hashes 38 bytes apart, as the reader expects; all other bytes
    // stay zero.
    TnStoreLe32(header.data() + 8, layout.version);
    TnStoreLe16(header.data() + layout.firstSlotOffset, first);
    for (std::uint32_t k = 0; k < count; ++k) {
        const Hash hash = HashOf(page, first + k);
        std::memcpy(header.data() + layout.firstHashOffset + 38 * k, hash.data(), hash.size());
    }
    return header;
}

// Serves header areas by page and records every read. A page in `failing`
// scribbles over half the buffer and then fails, like a torn read.
class FakePageSpace : public CTarnixPageReader {
public:
    DWORD ReadPage(std::uint32_t page, void* buffer, std::uint32_t bufferSize, std::uint32_t offsetInPage,
                   std::uint32_t size, std::uint32_t readAhead) override {
        // Called before the fake's own lock, so a read blocked here does not stall other threads'
        // reads.
        if (beforeRead) {
            beforeRead(page);
        }
        std::lock_guard guard(m_Lock);
        reads.push_back(page);
        lastBufferSize = bufferSize;
        lastOffset = offsetInPage;
        lastSize = size;
        lastReadAhead = readAhead;
        if (failing.count(page) != 0) {
            // Only half is written before the failure, so a reader that kept this buffer would
            // serve mixed bytes.
            std::memset(buffer, 0xEE, size / 2);
            return ERROR_READ_FAULT;
        }
        // Zeroing first pads a read larger than the stored 4096 bytes, as with several header
        // blocks, and makes an unknown page read as all zeros.
        std::memset(buffer, 0, size);
        const auto found = pages.find(page);
        if (found != pages.end()) {
            std::memcpy(buffer, found->second.data(), std::min<std::size_t>(size, found->second.size()));
        }
        return ERROR_SUCCESS;
    }

    void AddPage(std::uint32_t page, const Layout& layout = kLayouts[2], std::uint16_t first = 1,
                 std::uint32_t count = 15) {
        pages[page] = MakeHeader(page, layout, first, count);
    }

    std::map<std::uint32_t, std::vector<std::uint8_t>> pages;
    std::set<std::uint32_t> failing;
    std::function<void(std::uint32_t)> beforeRead;  // set before readers start
    std::vector<std::uint32_t> reads;
    std::uint32_t lastBufferSize = 0;
    // Start at 1 so the checks for 0 show that a read really set them.
    std::uint32_t lastOffset = 1;
    std::uint32_t lastSize = 0;
    std::uint32_t lastReadAhead = 1;

private:
    std::mutex m_Lock;
};

class CachedHashReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint32_t page : {7u, 9u, 11u}) {
            // Default AddPage: version 2 with slots 1 to 15, the ones a 64 KiB page of 4096-byte
            // blocks describes.
            space.AddPage(page);
        }
        ASSERT_EQ(reader.Create(&space, kPageSize, kBlockSize), ERROR_SUCCESS);
    }

    // Reads the hash of [page:slot] and checks it.
    void ExpectHash(std::uint32_t page, std::uint16_t slot) {
        Hash out{};
        // ASSERT here only ends this helper, so the calling test goes on after a failure.
        ASSERT_EQ(reader.ReadHash(PAGE_ADDRESS{page, slot, 0}, out.data()), ERROR_SUCCESS) << page << ":" << slot;
        EXPECT_EQ(out, HashOf(page, slot)) << page << ":" << slot;
    }

    FakePageSpace space;
    CTarnixCachedHashReader reader;
};

TEST(CachedHashReaderGeometryTest, HeaderBlocksAndReadSize) {
    struct Case {
        std::uint32_t pageSize;
        std::uint32_t blockSize;
        std::uint32_t headerBlocks;
    };
    // Each expected count follows pageSize / blockSize - (pageSize - 179) / (blockSize + 38); the
    // stored page is 4096 bytes, and the fake pads larger reads with zeros.
    const Case cases[] = {
        {4194304, 4096, 10},  // 1024 - 4194125 / 4134
        {65536, 4096, 1},     // 16 - 65357 / 4134
        {1048576, 4096, 3},   // 256 - 1048397 / 4134
        {4194304, 512, 567},  // 8192 - 4194125 / 550
    };
    for (const Case& c : cases) {
        FakePageSpace space;
        CTarnixCachedHashReader reader;
        ASSERT_EQ(reader.Create(&space, c.pageSize, c.blockSize), ERROR_SUCCESS);
        EXPECT_EQ(reader.HeaderBlocks(), c.headerBlocks) << c.pageSize << "/" << c.blockSize;
        space.AddPage(3);
        Hash out{};
        ASSERT_EQ(reader.ReadHash(PAGE_ADDRESS{3, 1, 0}, out.data()), ERROR_SUCCESS);
        // The whole header area from the start of the page, no read-ahead.
        EXPECT_EQ(space.lastSize, c.headerBlocks * c.blockSize);
        EXPECT_EQ(space.lastBufferSize, c.headerBlocks * c.blockSize);
        EXPECT_EQ(space.lastOffset, 0u);
        EXPECT_EQ(space.lastReadAhead, 0u);
    }
}

TEST(CachedHashReaderGeometryTest, CreateRefusesBadArguments) {
    FakePageSpace space;
    CTarnixCachedHashReader reader;
    Hash out{};
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{1, 1, 0}, out.data()), ERROR_INVALID_STATE);
    EXPECT_EQ(reader.Create(nullptr, kPageSize, kBlockSize), ERROR_INVALID_ADDRESS);
    // Block size 0 and a 100-byte page both give zero header blocks.
    EXPECT_EQ(reader.Create(&space, kPageSize, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reader.Create(&space, 100, 16), ERROR_INVALID_PARAMETER);
    // The failed Creates left the reader unbound, so it still refuses and no page has been read.
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{1, 1, 0}, out.data()), ERROR_INVALID_STATE);
    EXPECT_TRUE(space.reads.empty());

    FakePageSpace other;
    ASSERT_EQ(reader.Create(&space, kPageSize, kBlockSize), ERROR_SUCCESS);
    // Refused, and the first binding stays: one header block, and reads still go to space, not
    // other.
    EXPECT_EQ(reader.Create(&other, 4194304, 4096), ERROR_INVALID_DATA);
    EXPECT_EQ(reader.HeaderBlocks(), 1u);
    space.AddPage(1);
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{1, 1, 0}, out.data()), ERROR_SUCCESS);
    EXPECT_EQ(space.reads.size(), 1u);
}

TEST_F(CachedHashReaderTest, MissesAlternateBetweenTheTwoBuffers) {
    // 7 -> buffer one, 9 -> buffer two, 7 hits, 11 replaces 7, 9 hits,
    // 11 hits, 7 replaces 9.
    const std::uint32_t sequence[] = {7, 9, 7, 11, 9, 11, 7};
    // Least recently used replacement would keep 7 after its hit and replace 9 with 11; the strict
    // turn replaces 7, so 7 is read twice.
    for (std::uint32_t page : sequence) {
        ExpectHash(page, 5);
    }
    EXPECT_EQ(space.reads, (std::vector<std::uint32_t>{7, 9, 11, 7}));
}

TEST_F(CachedHashReaderTest, EveryHeaderVersionLocatesTheHash) {
    for (const Layout& layout : kLayouts) {
        // Pages 100 to 105, one per version, describing slots 10 to 24; slots 10, 11 and 24 are
        // the first, second and last.
        const std::uint32_t page = 100 + layout.version;
        space.AddPage(page, layout, 10, 15);
        for (std::uint16_t slot : {10, 11, 24}) {
            ExpectHash(page, slot);
        }
    }
}

TEST_F(CachedHashReaderTest, UnknownVersionIs13AndZeroesTheOutput) {
    for (std::uint32_t version : {6u, 0xFFFFFFFFu}) {
        // Pages 206 and 455 keep the two cases apart in the cache.
        const std::uint32_t page = 200 + (version & 0xFF);
        space.AddPage(page, Layout{version, 173, 185}, 1, 15);
        Hash out;
        // Filled with 0xAA so the check shows the reader zeroed it.
        out.fill(0xAA);
        EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{page, 1, 0}, out.data()), ERROR_INVALID_DATA) << version;
        EXPECT_EQ(out, Hash{}) << version;
    }
}

TEST_F(CachedHashReaderTest, SlotOutsideTheHeaderAreaIs13) {
    // Version 2 in a 4096-byte area: hashes of slots first .. first + 102 fit.
    space.AddPage(50, kLayouts[2], 10, 103);
    ExpectHash(50, 10 + 102);
    // Slot 9 lies below the first described slot, 113 would start at 185 + 38 * 103 = 4099, past
    // 4096 - 32, and 0xFFFF is far outside; all three hit the page kept by the line before.
    for (std::uint16_t slot : {9, 10 + 103, 0xFFFF}) {
        Hash out;
        out.fill(0xAA);
        EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{50, slot, 0}, out.data()), ERROR_INVALID_DATA) << slot;
        EXPECT_EQ(out, Hash{}) << slot;
    }
    // The page stays cached and good slots still read.
    ExpectHash(50, 10);
}

// A failed read goes to a buffer of its own: both kept pages stay and hit.
TEST_F(CachedHashReaderTest, AFailedReadKeepsNothingOfIt) {
    ExpectHash(7, 3);  // buffer one
    ExpectHash(9, 3);  // buffer two
    space.failing.insert(11);
    Hash out{};
    // The torn read lands in the miss's own buffer and is dropped, so 7 and 9 still hit and 11
    // appears once in the reads.
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{11, 3, 0}, out.data()), ERROR_READ_FAULT);
    ExpectHash(7, 3);
    ExpectHash(9, 3);
    EXPECT_EQ(space.reads, (std::vector<std::uint32_t>{7, 9, 11}));
    space.failing.clear();
    // With the fault cleared, 11 is read and kept like any other miss.
    ExpectHash(11, 3);
}

// A page written anew is read again, not served from what was kept of it.
TEST_F(CachedHashReaderTest, AForgottenPageIsReadAgain) {
    ExpectHash(7, 3);
    ExpectHash(9, 3);
    // Unfills the buffer holding 7; the next read of 7 is a miss while 9 still hits.
    reader.Forget(7);
    ExpectHash(7, 3);
    ExpectHash(9, 3);
    EXPECT_EQ(space.reads, (std::vector<std::uint32_t>{7, 9, 7}));
}

// A miss reads its page without the reader's lock: a hit of another thread
// is answered while that read is still under way. A read under way when its
// page is forgotten is answered but not kept.
TEST_F(CachedHashReaderTest, AMissDoesNotHoldUpHitsAndAForgetDuringItIsHonoured) {
    ExpectHash(7, 3);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the read of page 9 until released, after telling the test that the read has begun.
    space.beforeRead = [&](std::uint32_t page) {
        if (page == 9) {
            entered.set_value();
            released.wait();
        }
    };
    auto miss = std::async(std::launch::async, [&] {
        Hash out{};
        const DWORD error = reader.ReadHash(PAGE_ADDRESS{9, 4, 0}, out.data());
        return error == ERROR_SUCCESS && out == HashOf(9, 4);
    });
    // From here the miss is inside its page read with the reader's lock released.
    entered.get_future().wait();
    auto hit = std::async(std::launch::async, [&] { ExpectHash(7, 3); });
    // Bounded wait, so a hit stuck behind the read fails the test instead of hanging it.
    const bool answered = hit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Bumps the counter that the miss noted before reading, so its area is answered but not kept.
    reader.Forget(9);
    // Released before any check, so a failing expectation never leaves the miss thread blocked.
    release.set_value();
    EXPECT_TRUE(answered) << "a hit waited for another thread's page read";
    EXPECT_TRUE(miss.get());
    hit.get();
    // Cleared only after both threads are done, since the fake reads it without a lock.
    space.beforeRead = nullptr;
    // Page 9 was not kept, so this is its second read and the third entry.
    ExpectHash(9, 4);
    EXPECT_EQ(space.reads, (std::vector<std::uint32_t>{7, 9, 9}));
}

TEST_F(CachedHashReaderTest, NullOutputOnlyChecks) {
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{7, 3, 0}, nullptr), ERROR_SUCCESS);
    // Slot 0 lies below the first described slot 1, so the check fails and nothing is written.
    EXPECT_EQ(reader.ReadHash(PAGE_ADDRESS{7, 0, 0}, nullptr), ERROR_INVALID_DATA);
}

TEST_F(CachedHashReaderTest, ConcurrentReadersAlwaysGetTheirPagesHash) {
    const std::uint32_t pages[] = {7, 9, 11, 13, 15};
    // Pages 7, 9 and 11 are built again the same way; 13 and 15 are added.
    for (std::uint32_t page : pages) {
        space.AddPage(page);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 2000; ++i) {
                // Five pages over two buffers keep misses and swaps frequent; for thread 1 at i =
                // 2 the index is (2 * 2 + 1) % 5 = 0, page 7, and the slot is 1 + 3 % 15 = 4.
                const std::uint32_t page = pages[(i * (t + 1) + t) % 5];
                const auto slot = static_cast<std::uint16_t>(1 + (i + t) % 15);
                Hash out{};
                if (reader.ReadHash(PAGE_ADDRESS{page, slot, 0}, out.data()) != ERROR_SUCCESS ||
                    out != HashOf(page, slot)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace CTarnixCoreOld
