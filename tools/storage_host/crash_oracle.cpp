/*
 * Builds and recognises self-checking test blocks and keeps, per LBA, which generations a crash
 * may leave there. FillBlock writes a fixed header, a body of words seeded from the key, and the
 * checksum last; Classify recomputes that checksum to tell a whole block from zeros or damage.
 * CrashOracle takes writes and durable points in journal order, or a Settle, and Check compares a
 * classified block with what the LBA's state allows.
 */
#include "crash_oracle.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace StorageHost::Crash {

namespace {

constexpr char kMagic[8] = {'t', 'n', 'c', 'r', 'a', 's', 'h', '1'};
// Header offsets: the magic at 0, then LBA, generation and checksum as 8-byte little-endian fields
// ending at kBlockHeaderBytes.
constexpr std::size_t kLbaAt = 8;
constexpr std::size_t kGenerationAt = 16;
constexpr std::size_t kChecksumAt = 24;

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// An FNV-1a step over `bytes`, chained by passing the previous hash back in.
std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* at, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        hash = (hash ^ at[i]) * kFnvPrime;
    }
    return hash;
}

void StoreLe64(std::uint8_t* at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t LoadLe64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= std::uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// The whole block with the checksum field read as zeros.
std::uint64_t Checksum(std::span<const std::uint8_t> block) {
    static constexpr std::uint8_t kZeros[8] = {};
    // Hashing eight zeros in place of the field gives the same value before and after the checksum
    // is stored, so FillBlock and Classify agree. The block needs at least kBlockHeaderBytes.
    std::uint64_t hash = Fnv(kFnvOffset, block.data(), kChecksumAt);
    hash = Fnv(hash, kZeros, sizeof(kZeros));
    return Fnv(hash, block.data() + kChecksumAt + 8, block.size() - kChecksumAt - 8);
}

// The body's words: xorshift64* from a state drawn from the key, so that
// blocks of neighbouring LBAs or generations share no runs of words.
class BodyWords {
public:
    explicit BodyWords(const BlockKey& key) {
        std::uint8_t bytes[24];
        StoreLe64(bytes, key.Seed);
        StoreLe64(bytes + 8, key.Lba);
        StoreLe64(bytes + 16, key.Generation);
        m_State = Fnv(kFnvOffset, bytes, sizeof(bytes)) | 1;  // xorshift never leaves 0
    }
    std::uint64_t Next() {
        m_State ^= m_State >> 12;
        m_State ^= m_State << 25;
        m_State ^= m_State >> 27;
        return m_State * 0x2545F4914F6CDD1Dull;
    }

private:
    std::uint64_t m_State = 0;
};

// The body is written in 8-byte words after the header, hence both limits.
bool IsWholeBlock(std::size_t bytes) { return bytes >= kBlockHeaderBytes && bytes % 8 == 0; }

bool AllZero(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

bool Contains(const std::vector<std::uint64_t>& generations, std::uint64_t generation) {
    return std::find(generations.begin(), generations.end(), generation) != generations.end();
}

}  // namespace

void FillBlock(std::span<std::uint8_t> block, const BlockKey& key) {
    assert(IsWholeBlock(block.size()));
    // Zeroing first makes generation 0 an all-zero block, which Classify reports as Zeros.
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    if (key.Generation == 0) {
        return;
    }
    std::memcpy(block.data(), kMagic, sizeof(kMagic));
    StoreLe64(block.data() + kLbaAt, key.Lba);
    StoreLe64(block.data() + kGenerationAt, key.Generation);
    BodyWords words(key);
    for (std::size_t at = kBlockHeaderBytes; at < block.size(); at += 8) {
        StoreLe64(block.data() + at, words.Next());
    }
    StoreLe64(block.data() + kChecksumAt, Checksum(block));
}

Content Classify(std::span<const std::uint8_t> block) {
    Content content;
    // Zeros are tested before size, so an all-zero buffer of any length is Zeros. Otherwise
    // content stays Damaged unless every check below passes.
    if (AllZero(block)) {
        content.Kind = ContentKind::Zeros;
        return content;
    }
    // IsWholeBlock comes first so Checksum never runs on a buffer shorter than the header.
    if (!IsWholeBlock(block.size()) || std::memcmp(block.data(), kMagic, sizeof(kMagic)) != 0 ||
        LoadLe64(block.data() + kChecksumAt) != Checksum(block)) {
        return content;
    }
    content.Lba = LoadLe64(block.data() + kLbaAt);
    content.Generation = LoadLe64(block.data() + kGenerationAt);
    // A block of generation 0 is never written: such a header is damage.
    content.Kind = content.Generation != 0 ? ContentKind::Block : ContentKind::Damaged;
    return content;
}

std::string Describe(const Content& content) {
    switch (content.Kind) {
    case ContentKind::Zeros: return "zeros";
    case ContentKind::Block:
        return "LBA " + std::to_string(content.Lba) + " generation " + std::to_string(content.Generation);
    case ContentKind::Damaged: break;
    }
    return "damaged";
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Ok: return "ok";
    case Verdict::Lost: return "lost";
    case Verdict::Corrupt: break;
    }
    return "corrupt";
}

CrashOracle::CrashOracle(std::uint64_t blocks) : m_Lbas(blocks) {}

bool CrashOracle::Written(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation) {
    // Comparing blocks with the room left after lba avoids overflowing lba + blocks. On 16 blocks,
    // (15, 2) fails because 2 > 1, and lba ~0 fails the bound check first.
    if (generation == 0 || blocks == 0 || lba >= m_Lbas.size() || blocks > m_Lbas.size() - lba) {
        return false;
    }
    for (std::uint64_t at = lba; at < lba + blocks; ++at) {
        LbaState& state = m_Lbas[at];
        // An LBA joins m_Touched only when its Later goes from empty to non-empty, so it is listed
        // once until the next Durable or Settle.
        if (state.Later.empty()) {
            m_Touched.push_back(at);
        }
        state.Later.push_back(generation);
        state.History.push_back(generation);
    }
    return true;
}

void CrashOracle::Durable() {
    for (const std::uint64_t lba : m_Touched) {
        LbaState& state = m_Lbas[lba];
        // Every touched LBA has a non-empty Later, and its last entry, the newest write, becomes
        // durable.
        state.Durable = state.Later.back();
        state.Later.clear();
    }
    m_Touched.clear();
}

bool CrashOracle::Settle(const std::vector<std::uint64_t>& observed) {
    if (observed.size() != m_Lbas.size()) {
        return false;
    }
    for (std::size_t lba = 0; lba < observed.size(); ++lba) {
        // History is kept, so a generation that was written but not observed now counts as Lost
        // later. After W1 D W2 W3 and observed 2, reading 3 or 1 is Lost.
        m_Lbas[lba].Durable = observed[lba];
        m_Lbas[lba].Later.clear();
    }
    m_Touched.clear();
    return true;
}

Verdict CrashOracle::Check(std::uint64_t lba, const Content& read) const {
    if (lba >= m_Lbas.size()) {
        return Verdict::Corrupt;
    }
    const LbaState& state = m_Lbas[lba];
    switch (read.Kind) {
    // Zeros pass only where nothing is durable; pending Later writes may not have landed.
    case ContentKind::Zeros: return state.Durable == 0 ? Verdict::Ok : Verdict::Lost;
    case ContentKind::Damaged: return Verdict::Corrupt;
    case ContentKind::Block: break;
    }
    if (read.Lba != lba) {
        return Verdict::Corrupt;
    }
    if ((state.Durable != 0 && read.Generation == state.Durable) || Contains(state.Later, read.Generation)) {
        return Verdict::Ok;
    }
    // A generation this LBA once held: the durable one is gone, an old one
    // came back.
    return Contains(state.History, read.Generation) ? Verdict::Lost : Verdict::Corrupt;
}

std::string CrashOracle::Expected(std::uint64_t lba) const {
    if (lba >= m_Lbas.size()) {
        return "nothing (beyond the LU)";
    }
    const LbaState& state = m_Lbas[lba];
    // For example, Durable 2 with Later {3, 4} gives "generation 2 or 3, 4", and nothing durable
    // with Later {4} gives "zeros or 4".
    std::string text = state.Durable == 0 ? "zeros" : "generation " + std::to_string(state.Durable);
    for (std::size_t i = 0; i < state.Later.size(); ++i) {
        text += (i == 0 ? " or " : ", ") + std::to_string(state.Later[i]);
    }
    return text;
}

}  // namespace StorageHost::Crash
