// Block contents of the crash tests and the oracle that judges a device read
// back after a crash.
//
// A test block is a pure function of (seed, LBA, generation): a 32-byte
// header (magic, LBA, generation, checksum; little-endian) and a body drawn
// from all three. The checksum covers the whole block except its own field,
// so a block read after a crash is classified without knowing what should be
// there: zeros, a whole block of some (LBA, generation), or damaged (torn,
// half-written, garbage). Generation 0 is the never-written block: zeros.
//
// The oracle holds, per LBA, what a crash may leave there. A write recorded
// before a completed flush (or clean close) is durable: the block must read
// exactly that generation, or one written after it. A generation written
// after the last durable point may or may not have reached the device. A
// block never durably written may also read zeros.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace StorageHost::Crash {

constexpr std::uint32_t kBlockHeaderBytes = 32;

struct BlockKey {
    std::uint64_t Seed = 0;
    std::uint64_t Lba = 0;
    std::uint64_t Generation = 0;
};

// `block` is one whole block: a multiple of 8 bytes, at least
// kBlockHeaderBytes. Generation 0 fills zeros.
void FillBlock(std::span<std::uint8_t> block, const BlockKey& key);

enum class ContentKind { Zeros, Block, Damaged };

struct Content {
    ContentKind Kind = ContentKind::Damaged;
    std::uint64_t Lba = 0;         // of a whole block
    std::uint64_t Generation = 0;  // of a whole block
};

Content Classify(std::span<const std::uint8_t> block);

// "zeros", "LBA 7 generation 12", "damaged".
std::string Describe(const Content& content);

enum class Verdict {
    Ok,
    Lost,     // zeros or an older generation where a durable write should be
    Corrupt,  // damaged, another LBA's block, or a generation never written here
};

const char* VerdictName(Verdict verdict);

class CrashOracle {
public:
    explicit CrashOracle(std::uint64_t blocks = 0);

    std::uint64_t Blocks() const { return m_Lbas.size(); }

    // A write of `blocks` blocks at `lba`, recorded before it was submitted.
    // False (and nothing recorded) when it does not fit the LU or its
    // generation is 0.
    bool Written(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation);
    // A flush or clean close returned: every write recorded so far had
    // completed before it began, so each is on the device now.
    void Durable();
    // A checked open read `observed` (one generation per LBA, 0 for zeros)
    // and the device was closed cleanly after it: that is the durable
    // content now. False (and nothing changed) when the sizes differ.
    bool Settle(const std::vector<std::uint64_t>& observed);

    Verdict Check(std::uint64_t lba, const Content& read) const;
    // What `lba` may hold, for messages: "generation 12 or 15, 18".
    std::string Expected(std::uint64_t lba) const;

private:
    struct LbaState {
        std::uint64_t Durable = 0;           // 0: nothing durable, zeros
        std::vector<std::uint64_t> Later;    // written after it, in order
        std::vector<std::uint64_t> History;  // every generation ever written here
    };

    std::vector<LbaState> m_Lbas;
    std::vector<std::uint64_t> m_Touched;  // LBAs with Later not empty
};

}  // namespace StorageHost::Crash
