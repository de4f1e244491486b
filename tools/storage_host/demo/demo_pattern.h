// Block contents of `StorageHost demo`: a pure function of (seed, LBA,
// generation), so a read is verified without a stored copy, and a block that
// landed at the wrong LBA or kept an older generation is told apart from one
// that is merely damaged.
//
// A block starts with a 32-byte header (magic, seed, LBA, generation, block
// size; little-endian), then 64-bit words drawn from all three. Generation 0
// stands for a block never written: all zeros, as the engine reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace StorageHost::DemoPattern {

constexpr std::uint32_t kHeaderBytes = 32;
constexpr std::size_t kNoDifference = static_cast<std::size_t>(-1);

struct BlockKey {
    std::uint64_t Seed = 0;
    std::uint64_t Lba = 0;
    std::uint32_t Generation = 0;
};

// `block` is one whole block: a multiple of 8 bytes, at least kHeaderBytes.
void Fill(std::span<std::uint8_t> block, const BlockKey& key);

// Offset of the first byte that differs from what Fill writes, or kNoDifference.
std::size_t FirstDifference(std::span<const std::uint8_t> block, const BlockKey& key);

// What a block holds, told from its header, for error messages:
// "LBA 12, generation 1, seed 7", "zeros" or "no demo pattern".
std::string Describe(std::span<const std::uint8_t> block);

// A contiguous run of blocks, one request.
struct Extent {
    std::uint64_t Lba = 0;
    std::uint32_t Blocks = 0;
};

// [first, first + count) cut into consecutive extents of 1..maxBlocks blocks,
// the sizes drawn from `seed`.
std::vector<Extent> Split(std::uint64_t first, std::uint64_t count, std::uint64_t seed, std::uint32_t maxBlocks);

// What the demo writes: generation 1 over [0, Written), then generation 2
// over every other stripe of it (stripes 1, 3, 5, ...). Beyond Written the
// LU stays unwritten.
struct Layout {
    std::uint64_t Written = 0;
    std::uint64_t Stripe = 1;

    // What `lba` holds once generation 1 only, or both, were written.
    std::uint32_t AfterFirst(std::uint64_t lba) const { return lba < Written ? 1 : 0; }
    std::uint32_t AfterSecond(std::uint64_t lba) const;

    // The requests of the second generation: the odd stripes, each cut into
    // extents of 1..maxBlocks blocks.
    std::vector<Extent> Overwrites(std::uint64_t seed, std::uint32_t maxBlocks) const;
    // Blocks the second generation writes.
    std::uint64_t OverwrittenBlocks() const;
};

// An inclusive run of LBAs, as a snapshot comparison reports them.
struct Range {
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
    bool operator==(const Range&) const = default;
};

// Up to `count` ranges in [0, limit) drawn from `seed` (fewer when the limit
// leaves no room): ascending, disjoint and never adjacent, so that a
// comparison reports them back exactly as they are. The first is a single
// LBA, the others 1..maxBlocks LBAs long.
std::vector<Range> Scatter(std::uint64_t limit, std::uint64_t seed, std::uint32_t count, std::uint64_t maxBlocks);

// Each range cut into extents of 1..maxBlocks blocks.
std::vector<Extent> Split(const std::vector<Range>& ranges, std::uint64_t seed, std::uint32_t maxBlocks);

// Whether `lba` lies in one of `ranges` (ascending and disjoint).
bool Contains(const std::vector<Range>& ranges, std::uint64_t lba);

// "100-163, 512, 600-615"; "none" without a range.
std::string Format(const std::vector<Range>& ranges);

// Ascending LBAs merged into ranges as they come, over any number of
// batches: a run cut between two batches stays one range.
class RangeBuilder {
public:
    // False, leaving it out, for an LBA not above the last one taken.
    bool Add(std::uint64_t lba);
    std::uint64_t Count() const { return m_Count; }
    const std::vector<Range>& Ranges() const { return m_Ranges; }

private:
    std::vector<Range> m_Ranges;
    std::uint64_t m_Count = 0;
};

}  // namespace StorageHost::DemoPattern
