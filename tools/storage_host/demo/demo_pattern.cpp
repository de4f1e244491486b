/*
 * Generates and checks the demo's block contents, and plans its requests. Fill writes a header
 * that names the key, then body words derived from one per-block seed mixed from the seed, the LBA
 * and the generation. FirstDifference rebuilds the same bytes and compares them, so a block is
 * checked without a stored copy. Split, Layout and Scatter draw extent sizes and ranges from a
 * state that is stepped and mixed, so one seed always yields one plan. Contains and RangeBuilder
 * expect ascending, disjoint ranges.
 */
#include "demo_pattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>

namespace StorageHost::DemoPattern {

namespace {

// Fill and FirstDifference copy this into header bytes 0..7, and Describe compares only these
// bytes to tell a demo block from other data.
constexpr char kMagic[8] = {'t', 'n', 'd', 'e', 'm', 'o', '0', '1'};
// This is the step added to every generator state and the multiplier of the word index in
// BodyWord.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The finaliser of splitmix64: every input bit moves every output bit.
std::uint64_t Mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The store is little-endian, so the header has the same bytes on any host; a 4-byte store keeps
// the low 32 bits, so a block size of 4096 goes in as 00 10 00 00.
void StoreLe(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t LoadLe(const std::uint8_t* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= std::uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// Nesting all three key fields through Mix changes the whole body when any one field changes, so a
// block with a copied header but the wrong key still fails in its body.
std::uint64_t BodySeed(const BlockKey& key) {
    return Mix(key.Seed ^ Mix(key.Lba ^ Mix(key.Generation + kGolden)));
}

std::uint64_t BodyWord(std::uint64_t bodySeed, std::size_t index) {
    return Mix(bodySeed + index * kGolden);
}

// The header holds the magic in bytes 0-7, the seed in 8-15, the LBA in 16-23, the generation in
// 24-27 and the block size in 28-31; Describe reads the same offsets.
std::array<std::uint8_t, kHeaderBytes> Header(const BlockKey& key, std::size_t blockBytes) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    std::memcpy(header.data(), kMagic, sizeof(kMagic));
    StoreLe(header.data() + 8, key.Seed, 8);
    StoreLe(header.data() + 16, key.Lba, 8);
    StoreLe(header.data() + 24, key.Generation, 4);
    StoreLe(header.data() + 28, blockBytes, 4);
    return header;
}

// For example, 512 passes, 36 fails because it is not a multiple of 8, and 24 fails because it is
// shorter than the header.
bool IsWholeBlock(std::size_t bytes) { return bytes >= kHeaderBytes && bytes % 8 == 0; }

std::size_t FirstNonZero(std::span<const std::uint8_t> block) {
    const auto at = std::find_if(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; });
    return at == block.end() ? kNoDifference : static_cast<std::size_t>(at - block.begin());
}

}  // namespace

void Fill(std::span<std::uint8_t> block, const BlockKey& key) {
    assert(IsWholeBlock(block.size()));
    // Generation 0 produces all zeros with no header, which matches what the engine returns for an
    // unwritten block.
    if (key.Generation == 0) {
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        return;
    }
    const auto header = Header(key, block.size());
    std::memcpy(block.data(), header.data(), header.size());
    const std::uint64_t seed = BodySeed(key);
    for (std::size_t at = kHeaderBytes; at < block.size(); at += 8) {
        StoreLe(block.data() + at, BodyWord(seed, at / 8), 8);
    }
}

std::size_t FirstDifference(std::span<const std::uint8_t> block, const BlockKey& key) {
    if (!IsWholeBlock(block.size())) {
        // A block of unusable size is reported as differing at offset 0 instead of tripping the
        // assert that Fill uses.
        return 0;
    }
    if (key.Generation == 0) {
        return FirstNonZero(block);
    }
    const auto header = Header(key, block.size());
    const auto differs = std::mismatch(header.begin(), header.end(), block.begin());
    if (differs.first != header.end()) {
        return static_cast<std::size_t>(differs.first - header.begin());
    }
    const std::uint64_t seed = BodySeed(key);
    for (std::size_t at = kHeaderBytes; at < block.size(); at += 8) {
        // The XOR sets bits only in the wrong bytes, and since the word is little-endian the
        // lowest set bit is in the lowest-addressed wrong byte: 0x0000100000000000 has 44 trailing
        // zeros, 44/8 = 5, so the result is at + 5.
        const std::uint64_t wrong = LoadLe(block.data() + at, 8) ^ BodyWord(seed, at / 8);
        if (wrong != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(wrong) / 8);
        }
    }
    return kNoDifference;
}

std::string Describe(std::span<const std::uint8_t> block) {
    // Zeros are tested before the magic, so an unwritten block reads as "zeros" and not as "no
    // demo pattern".
    if (FirstNonZero(block) == kNoDifference) {
        return "zeros";
    }
    if (block.size() < kHeaderBytes || std::memcmp(block.data(), kMagic, sizeof(kMagic)) != 0) {
        return "no demo pattern";
    }
    return "LBA " + std::to_string(LoadLe(block.data() + 16, 8)) + ", generation " +
           std::to_string(LoadLe(block.data() + 24, 4)) + ", seed " + std::to_string(LoadLe(block.data() + 8, 8));
}

std::vector<Extent> Split(std::uint64_t first, std::uint64_t count, std::uint64_t seed, std::uint32_t maxBlocks) {
    std::vector<Extent> extents;
    // A maxBlocks of 0 would mean dividing by zero in the draw below, so no extents are returned
    // even when count is non-zero.
    if (maxBlocks == 0) {
        return extents;
    }
    std::uint64_t state = Mix(seed ^ first);
    for (std::uint64_t at = first, end = first + count; at < end;) {
        state += kGolden;
        const std::uint64_t drawn = 1 + Mix(state) % maxBlocks;
        // The last extent is clipped to what remains: with count 257 and max 256, a first draw of
        // 200 leaves 57, and the next draw is cut to at most 57.
        const auto blocks = static_cast<std::uint32_t>(std::min(drawn, end - at));
        extents.push_back({at, blocks});
        at += blocks;
    }
    return extents;
}

std::uint32_t Layout::AfterSecond(std::uint64_t lba) const {
    // An odd stripe below Written holds generation 2: with Written 1000 and Stripe 256, LBA 999
    // lies in stripe 3, so the result is 2; a Stripe of 0 means no overwrite.
    return Stripe != 0 && lba < Written && (lba / Stripe) % 2 == 1 ? 2 : AfterFirst(lba);
}

std::vector<Extent> Layout::Overwrites(std::uint64_t seed, std::uint32_t maxBlocks) const {
    std::vector<Extent> extents;
    for (std::uint64_t first = Stripe; Stripe != 0 && first < Written; first += 2 * Stripe) {
        const auto part = Split(first, std::min(Stripe, Written - first), seed, maxBlocks);
        extents.insert(extents.end(), part.begin(), part.end());
    }
    return extents;
}

std::uint64_t Layout::OverwrittenBlocks() const {
    std::uint64_t blocks = 0;
    for (std::uint64_t first = Stripe; Stripe != 0 && first < Written; first += 2 * Stripe) {
        blocks += std::min(Stripe, Written - first);
    }
    return blocks;
}

std::vector<Range> Scatter(std::uint64_t limit, std::uint64_t seed, std::uint32_t count, std::uint64_t maxBlocks) {
    std::vector<Range> ranges;
    // Each range gets a slot of its own and ends at least one LBA before the
    // next slot, so no two ranges touch.
    const std::uint64_t slots = std::min<std::uint64_t>(count, limit / 2);
    if (slots == 0 || maxBlocks == 0) {
        return ranges;
    }
    // Since slots is at most limit/2, every slot is at least 2 wide, and the last slot takes the
    // remainder: limit 7 and count 6 give 3 slots of width 2, with the last one 4..6.
    const std::uint64_t slot = limit / slots;
    std::uint64_t state = Mix(seed ^ limit);
    for (std::uint64_t i = 0; i < slots; ++i) {
        const std::uint64_t first = i * slot;
        const std::uint64_t room = (i + 1 == slots ? limit : first + slot) - first;  // at least 2
        state += kGolden;
        // Capping the length at room-1 leaves the last LBA of each slot unwritten, which is the
        // gap to the next range.
        const std::uint64_t length = i == 0 ? 1 : 1 + Mix(state) % std::min(maxBlocks, room - 1);
        state += kGolden;
        const std::uint64_t start = first + Mix(state) % (room - length);
        ranges.push_back({start, start + length - 1});
    }
    return ranges;
}

std::vector<Extent> Split(const std::vector<Range>& ranges, std::uint64_t seed, std::uint32_t maxBlocks) {
    std::vector<Extent> extents;
    for (const Range& range : ranges) {
        const auto part = Split(range.First, range.Last - range.First + 1, seed, maxBlocks);
        extents.insert(extents.end(), part.begin(), part.end());
    }
    return extents;
}

bool Contains(const std::vector<Range>& ranges, std::uint64_t lba) {
    // The range just before the first one that starts after lba is the only one that can hold it.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), lba,
                                        [](std::uint64_t value, const Range& range) { return value < range.First; });
    return after != ranges.begin() && lba <= std::prev(after)->Last;
}

std::string Format(const std::vector<Range>& ranges) {
    if (ranges.empty()) {
        return "none";
    }
    std::string text;
    for (const Range& range : ranges) {
        // Appended piece by piece: g++ -O3 misreads "literal" + temporary
        // string as an overlapping copy (-Wrestrict).
        text += text.empty() ? "" : ", ";
        text += std::to_string(range.First);
        if (range.Last != range.First) {
            text += '-';
            text += std::to_string(range.Last);
        }
    }
    return text;
}

bool RangeBuilder::Add(std::uint64_t lba) {
    if (!m_Ranges.empty() && lba <= m_Ranges.back().Last) {
        return false;
    }
    // An LBA right after the last range extends that range, which joins a run that was cut across
    // batches.
    if (!m_Ranges.empty() && lba == m_Ranges.back().Last + 1) {
        m_Ranges.back().Last = lba;
    } else {
        m_Ranges.push_back({lba, lba});
    }
    ++m_Count;
    return true;
}

}  // namespace StorageHost::DemoPattern
