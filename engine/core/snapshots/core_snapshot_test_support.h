// A small deduplicating or plain device for the snapshot tests, with an
// oracle of what each LBA of LU 0 holds: content (lba, generation), where
// generation 0 reads zeros.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/include/tarnix_core.h"

namespace CTarnixCoreOld::snapshot_test {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 1024;

inline std::vector<std::uint8_t> Content(std::uint64_t lba, std::uint32_t generation) {
    std::vector<std::uint8_t> data(kBlock, 0);
    if (generation == 0) {
        return data;
    }
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 24) ^ (std::uint64_t{generation} << 8) ^ i ^ 0x5A5A000000000000ull;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// Generations by LBA; LBAs never written hold 0.
using Image = std::map<std::uint64_t, std::uint32_t>;

inline void WriteRange(CTarnixCoreBase* core, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                       std::uint32_t generation, Image* image) {
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const auto data = Content(lba + i, generation);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(lun, lba + i, data.data(), 1)) << lba + i;
        (*image)[lba + i] = generation;
    }
}

// Every LBA of [0, blocks) of `lun` reads what `image` says.
inline void ExpectImage(CTarnixCoreBase* core, std::uint32_t lun, const Image& image, const char* when,
                        std::uint64_t blocks = kBlocks) {
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t lba = 0; lba < blocks; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(lun, lba, block.data(), 1)) << when << " LBA " << lba;
        const auto it = image.find(lba);
        const std::uint32_t generation = it == image.end() ? 0 : it->second;
        ASSERT_EQ(Content(lba, generation), block) << when << " LUN " << lun << " LBA " << lba << " generation "
                                                   << generation;
    }
}

inline void FlushLU(CTarnixCoreBase* core, std::uint32_t lun = 0) {
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(lun, &page, 0, 0, nullptr, &timestamp));
}

// The UIDs of `lun`'s snapshots, oldest first.
inline std::vector<std::uint32_t> SnapshotUids(CTarnixCoreBase* core, std::uint32_t lun) {
    std::vector<TN_CORE_SNAPSHOT_LIST_ENTRY> entries(64);
    std::uint32_t written = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              core->GetSnapshotList(lun, entries.data(), static_cast<std::uint32_t>(entries.size()), 1, &written));
    std::vector<std::uint32_t> uids;
    for (std::uint32_t i = 0; i < written; ++i) {
        uids.push_back(entries[i].Uid);
    }
    return uids;
}

// The snapshot `uid`, opened as a read-only LU, reads `image`.
inline void ExpectSnapshot(CTarnixCoreBase* core, std::uint32_t uid, const Image& image, const char* when) {
    std::uint32_t lun = 0xFFFFFFFF;
    ASSERT_EQ(ERROR_SUCCESS, core->OpenSnapshotLUByUID(uid, &lun)) << when;
    ExpectImage(core, lun, image, when);
    EXPECT_EQ(ERROR_SUCCESS, core->CloseSnapshotLU(lun)) << when;
}

inline std::uint32_t TakeSnapshot(CTarnixCoreBase* core, std::uint32_t lun = 0) {
    std::uint32_t uid = 0;
    EXPECT_EQ(ERROR_SUCCESS, core->CreateSnapshot(lun, nullptr, 0, nullptr, 0, &uid));
    return uid;
}

}  // namespace CTarnixCoreOld::snapshot_test
