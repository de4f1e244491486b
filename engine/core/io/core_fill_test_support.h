// Test support: a device filled until the space refuses a write, with a
// record of every acknowledged write to check what reads back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/include/tarnix_core.h"

namespace CTarnixCoreOld {
namespace filltest {

constexpr std::uint32_t kBlock = 4096;

// The block written to `lba` by the write of generation `generation`.
inline std::vector<std::uint8_t> Content(std::uint64_t lba, std::uint64_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 32) ^ (generation << 4) ^ i;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// What each LBA of LU 0 holds: the block of the last acknowledged write
// (the LBA it was written to and its generation; generation 0: zeros).
class Acknowledged {
public:
    explicit Acknowledged(std::uint64_t blocks)
        : m_Generation(blocks, 0), m_From(blocks, 0), m_Refused(blocks, 0) {}
    void Wrote(std::uint64_t lba, std::uint64_t generation) {
        m_Generation[lba] = generation;
        m_From[lba] = lba;
        m_Refused[lba] = 0;
    }
    // A write of several blocks refused (112) may have stored some of them,
    // as a failed write on a disk may: `lba` then holds what it held or the
    // refused write's block of `generation`, until it is written again.
    void Refused(std::uint64_t lba, std::uint64_t generation) { m_Refused[lba] = generation; }
    void Unmapped(std::uint64_t lba) { Wrote(lba, 0); }
    void Copied(std::uint64_t source, std::uint64_t destination) {
        m_Generation[destination] = m_Generation[source];
        m_From[destination] = m_From[source];
        m_Refused[destination] = 0;
    }
    std::uint64_t Blocks() const { return m_Generation.size(); }
    void Check(CTarnixCoreBase* core, const char* when) const {
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint64_t lba = 0; lba < m_Generation.size(); ++lba) {
            ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, lba, block.data(), 1)) << when << " LBA " << lba;
            const std::uint64_t g = m_Generation[lba];
            const auto expected = g == 0 ? std::vector<std::uint8_t>(kBlock, 0) : Content(m_From[lba], g);
            const bool refusedWrite = m_Refused[lba] != 0 && Content(lba, m_Refused[lba]) == block;
            ASSERT_TRUE(expected == block || refusedWrite) << when << ": LBA " << lba << " lost generation " << g;
        }
    }

private:
    std::vector<std::uint64_t> m_Generation;
    std::vector<std::uint64_t> m_From;
    std::vector<std::uint64_t> m_Refused;
};

// The ways a fill test fills a device: snapshots pinning every pass (with
// defragmentation on; removing one frees room), or fragmentation from random
// overwrites (defragmentation off; unmapping frees room); dedup off and on.
struct FillCase {
    bool Snapshots;
    bool Dedup;
};
inline constexpr FillCase kFillCases[] = {{true, false}, {true, true}, {false, false}, {false, true}};

// Writes passes over LU 0 (a snapshot after each when asked) until the
// space refuses a write; returns the code of the refusal.
inline std::uint32_t FillUntilRefused(CTarnixCoreBase* core, Acknowledged* acked, bool snapshots,
                                      std::uint64_t* generation, std::vector<std::uint32_t>* uids) {
    std::mt19937_64 choices(acked->Blocks());
    for (std::uint32_t pass = 0; pass < 64; ++pass) {
        for (std::uint64_t i = 0; i < acked->Blocks(); ++i) {
            const std::uint64_t lba = snapshots ? i : choices() % acked->Blocks();
            const std::uint64_t g = ++*generation;
            const std::uint32_t error = core->MultiWrite(0, lba, Content(lba, g).data(), 1);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            acked->Wrote(lba, g);
        }
        if (snapshots) {
            std::uint32_t uid = 0;
            const std::uint32_t error = core->CreateSnapshot(0, &pass, sizeof(pass), nullptr, 0, &uid);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            uids->push_back(uid);
        }
    }
    return ERROR_SUCCESS;
}

// `step` tried again while it answers ERROR_DISK_FULL and the dereference,
// superblock and defragmentation threads give freed pages back (bounded):
// none of them tells when a step would fit again. Those threads run late on
// a loaded machine (5 s was seen to fall short with eight test binaries at
// once), so the bound is a minute: a quiet run fits in its first seconds.
template <class Step>
std::uint32_t OnceRoomReturns(Step step) {
    std::uint32_t error = ERROR_DISK_FULL;
    for (int attempt = 0; attempt < 3000 && error == ERROR_DISK_FULL; ++attempt) {
        if (attempt != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error = step();
    }
    return error;
}

// A write of a block no LBA held yet, tried while room comes back.
inline std::uint32_t WriteOnceRoomReturns(CTarnixCoreBase* core, Acknowledged* acked, std::uint64_t* generation) {
    return OnceRoomReturns([&] {
        const std::uint64_t g = ++*generation;
        const std::uint32_t error = core->MultiWrite(0, 0, Content(0, g).data(), 1);
        if (error == ERROR_SUCCESS) {
            acked->Wrote(0, g);
        }
        return error;
    });
}

// A full device opened again gives room back the way a host would: the
// oldest snapshot removed, or every block of LU 0 (`blocks` of them)
// unmapped; then a new write must get in, and every acknowledged write
// still reads back.
inline void GiveRoomBackAndWrite(CTarnixCoreBase* core, const std::vector<std::uint32_t>& uids, std::uint64_t blocks,
                                 Acknowledged* acked, std::uint64_t* generation) {
    if (!uids.empty()) {
        // A removal that does not fit beside the close's pages is refused
        // until the recovery's freed pages come back.
        EXPECT_EQ(ERROR_SUCCESS, OnceRoomReturns([&] { return core->RemoveSnapshot(uids.front()); }));
    } else {
        for (std::uint64_t lba = 0; lba < blocks; lba += 250) {
            EXPECT_EQ(ERROR_SUCCESS, core->MultiUnmap(0, lba, 250));
        }
        *acked = Acknowledged(blocks);
    }
    EXPECT_EQ(ERROR_SUCCESS, WriteOnceRoomReturns(core, acked, generation));
    acked->Check(core, "space given back");
}

}  // namespace filltest
}  // namespace CTarnixCoreOld
