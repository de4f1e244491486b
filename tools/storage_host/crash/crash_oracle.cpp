/*
 * Builds and recognises self-checking test blocks and snapshot user ids, and keeps the oracles
 * that judge what a device may hold after a crash. FillBlock writes a block whose header checksum
 * lets Classify name it from its bytes alone, and KeyOf reduces that name to a ContentKey.
 * CrashOracle keeps, per LBA, a durable key, the keys recorded since, and every key ever recorded.
 * Steps append keys; Durable and Settle fold the pending keys into the durable one; Check compares
 * a read against them. DeviceOracle keeps one CrashOracle per LU plus snapshot states by serial,
 * gates each call on LU and snapshot stage, and judges what a device lists after a crash.
 */
#include "crash_oracle.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace StorageHost::Crash {

namespace {

constexpr char kMagic[8] = {'t', 'n', 'c', 'r', 'a', 's', 'h', '1'};
constexpr char kSnapshotMagic[8] = {'t', 'n', 'c', 'r', 's', 'n', 'p', '1'};
// Offset into a snapshot user id, not into a block: both layouts start with 8 magic bytes, so the
// serial and the LBA share offset 8.
constexpr std::size_t kSerialAt = 8;
// Block header: magic at 0, LBA at 8, generation at 16, checksum at 24, ending at
// kBlockHeaderBytes (32).
constexpr std::size_t kLbaAt = 8;
constexpr std::size_t kGenerationAt = 16;
constexpr std::size_t kChecksumAt = 24;

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// Each byte is xored in, then the hash is multiplied (FNV-1a order). Passing a returned hash back
// as `hash` continues the same stream, which lets Checksum hash around a gap.
std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* at, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        hash = (hash ^ at[i]) * kFnvPrime;
    }
    return hash;
}

// Little-endian on every host, so blocks and user ids have one byte layout whatever machine writes
// or reads them.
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
    std::uint64_t hash = Fnv(kFnvOffset, block.data(), kChecksumAt);
    hash = Fnv(hash, kZeros, sizeof(kZeros));
    return Fnv(hash, block.data() + kChecksumAt + 8, block.size() - kChecksumAt - 8);
}

// The body's words: xorshift64* from a state drawn from the key, so that
// blocks of neighbouring LBAs or generations share no runs of words.
class BodyWords {
public:
    // Seed, LBA and generation are packed into 24 bytes and hashed, so a change in any of the
    // three gives another starting state.
    explicit BodyWords(const BlockKey& key) {
        std::uint8_t bytes[24];
        StoreLe64(bytes, key.Seed);
        StoreLe64(bytes + 8, key.Lba);
        StoreLe64(bytes + 16, key.Generation);
        m_State = Fnv(kFnvOffset, bytes, sizeof(bytes)) | 1;  // xorshift never leaves 0
    }
    // One xorshift64* step: three shift-xors advance the state, and the multiply scrambles only
    // the returned word, not the stored state.
    std::uint64_t Next() {
        m_State ^= m_State >> 12;
        m_State ^= m_State << 25;
        m_State ^= m_State >> 27;
        return m_State * 0x2545F4914F6CDD1Dull;
    }

private:
    std::uint64_t m_State = 0;
};

// A body is written in 8-byte words after the header, so a size that is not a multiple of 8 would
// leave a partial word. For example, 40 bytes passes and 36 does not.
bool IsWholeBlock(std::size_t bytes) { return bytes >= kBlockHeaderBytes && bytes % 8 == 0; }

bool AllZero(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

bool Contains(const std::vector<ContentKey>& keys, const ContentKey& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void FillBlock(std::span<std::uint8_t> block, const BlockKey& key) {
    assert(IsWholeBlock(block.size()));
    // Zeroing first makes generation 0 return an all-zero block, and leaves the checksum field
    // zero until the final step.
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    if (key.Generation == 0) {
        return;
    }
    std::memcpy(block.data(), kMagic, sizeof(kMagic));
    StoreLe64(block.data() + kLbaAt, key.Lba);
    StoreLe64(block.data() + kGenerationAt, key.Generation);
    BodyWords words(key);
    // The body starts right after the header and fills the block in whole words; IsWholeBlock
    // guarantees the last word ends exactly at the end.
    for (std::size_t at = kBlockHeaderBytes; at < block.size(); at += 8) {
        StoreLe64(block.data() + at, words.Next());
    }
    // Written last, once magic, LBA, generation and body are final, since Checksum covers all of
    // them.
    StoreLe64(block.data() + kChecksumAt, Checksum(block));
}

// Layout: 8 magic bytes, the serial at 8, then zero bytes to the end (4 of the 20), which
// SnapshotSerial requires.
void FillSnapshotUserId(std::span<std::uint8_t, kSnapshotUserIdBytes> userId, std::uint64_t serial) {
    std::fill(userId.begin(), userId.end(), std::uint8_t{0});
    std::memcpy(userId.data(), kSnapshotMagic, sizeof(kSnapshotMagic));
    StoreLe64(userId.data() + kSerialAt, serial);
}

std::uint64_t SnapshotSerial(std::span<const std::uint8_t, kSnapshotUserIdBytes> userId) {
    // Any other magic or a nonzero tail byte yields 0. A user id with the right magic and serial 0
    // also yields 0, so it reads as not the writer's.
    if (std::memcmp(userId.data(), kSnapshotMagic, sizeof(kSnapshotMagic)) != 0 ||
        !std::all_of(userId.begin() + kSerialAt + 8, userId.end(), [](std::uint8_t b) { return b == 0; })) {
        return 0;
    }
    return LoadLe64(userId.data() + kSerialAt);
}

Content Classify(std::span<const std::uint8_t> block) {
    Content content;
    // Tested before the size, so an all-zero buffer of any length is zeros rather than damage.
    if (AllZero(block)) {
        content.Kind = ContentKind::Zeros;
        return content;
    }
    // Short-circuit order matters: the size test must pass before the magic is compared and
    // Checksum runs. Any failure returns the default Kind, Damaged.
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
    // Falls through to the trailing return, which also covers any value outside the three kinds.
    case ContentKind::Damaged: break;
    }
    return "damaged";
}

ContentKey KeyOf(const Content& content) {
    // Damaged maps to the default key, which reads as zeros; Check and CheckSnapshot reject
    // Damaged before calling this.
    return content.Kind == ContentKind::Block ? ContentKey{content.Lba, content.Generation} : ContentKey{};
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Ok: return "ok";
    case Verdict::Lost: return "lost";
    case Verdict::Corrupt: break;
    }
    return "corrupt";
}

// Every LBA starts with zeros durable and nothing pending or in its history.
CrashOracle::CrashOracle(std::uint64_t blocks) : m_Lbas(blocks) {}

bool CrashOracle::Fits(std::uint64_t lba, std::uint64_t blocks) const {
    // Comparing against size minus lba avoids overflow in lba + blocks; lba < size keeps the
    // subtraction from underflowing. With 10 LBAs, lba 8 fits 2 blocks but not 3, and 0 blocks
    // never fits.
    return blocks != 0 && lba < m_Lbas.size() && blocks <= m_Lbas.size() - lba;
}

ContentKey CrashOracle::Current(std::uint64_t lba) const {
    const LbaState& state = m_Lbas[lba];
    // The newest pending key if there is one, since that is what the last step left.
    return state.Later.empty() ? state.Durable : state.Later.back();
}

void CrashOracle::Record(std::uint64_t lba, const ContentKey& key) {
    LbaState& state = m_Lbas[lba];
    // The LBA is listed in m_Touched only on its first pending key, so m_Touched never holds an
    // LBA twice.
    if (state.Later.empty()) {
        m_Touched.push_back(lba);
    }
    state.Later.push_back(key);
    // History only grows; flushes and refusals keep it, so Check can tell an old key coming back
    // (lost) from one never recorded (corrupt).
    state.History.push_back(key);
}

bool CrashOracle::Written(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation) {
    if (generation == 0 || !Fits(lba, blocks)) {
        return false;
    }
    for (std::uint64_t at = lba; at < lba + blocks; ++at) {
        // Each LBA gets a key naming itself: a write of 3 blocks at 5 with generation 9 records
        // (5,9), (6,9), (7,9).
        Record(at, {at, generation});
    }
    return true;
}

bool CrashOracle::WrittenSame(std::uint64_t lba, std::uint64_t blocks, const ContentKey& key) {
    if (!Fits(lba, blocks)) {
        return false;
    }
    for (std::uint64_t at = lba; at < lba + blocks; ++at) {
        Record(at, key);
    }
    return true;
}

bool CrashOracle::Copied(std::uint64_t source, std::uint64_t destination, std::uint64_t blocks) {
    if (!Fits(source, blocks) || !Fits(destination, blocks)) {
        return false;
    }
    // Every source key is taken before any destination changes: overlapping
    // ranges copy as a memmove.
    std::vector<ContentKey> keys;
    // For example, source 0, destination 1, 3 blocks: the keys of LBAs 0, 1 and 2 are read first,
    // then land on 1, 2 and 3. Reading while writing would spread LBA 0's key over all three.
    keys.reserve(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        keys.push_back(Current(source + i));
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
        Record(destination + i, keys[i]);
    }
    return true;
}

// The default ContentKey has generation 0, which every comparison treats as zeros.
bool CrashOracle::Unmapped(std::uint64_t lba, std::uint64_t blocks) { return WrittenSame(lba, blocks, ContentKey{}); }

bool CrashOracle::Refused(std::uint64_t lba, std::uint64_t blocks) {
    if (!Fits(lba, blocks)) {
        return false;
    }
    for (std::uint64_t at = lba; at < lba + blocks; ++at) {
        // Only the newest pending key goes, so the LBA's Current falls back to the step before.
        LbaState& state = m_Lbas[at];
        if (state.Later.empty()) {
            return false;  // no step recorded since the last durable point
        }
        // The key stays in the history: should it read back, it counts as
        // lost, like any key the LBA no longer holds.
        state.Later.pop_back();
        if (state.Later.empty()) {
            // Keeps m_Touched listing exactly the LBAs with pending keys, which Durable relies on
            // to call back().
            std::erase(m_Touched, at);
        }
    }
    return true;
}

void CrashOracle::Resize(std::uint64_t blocks) {
    if (blocks < m_Lbas.size()) {
        // LBAs past the new size leave m_Touched before m_Lbas shrinks, so Durable never indexes
        // past the end. A grow adds fresh LBAs holding zeros.
        std::erase_if(m_Touched, [blocks](std::uint64_t lba) { return lba >= blocks; });
    }
    m_Lbas.resize(blocks);
}

void CrashOracle::Restored(const std::vector<ContentKey>& keys) {
    for (std::uint64_t lba = 0; lba < m_Lbas.size(); ++lba) {
        // An empty `keys` turns every LBA to zeros, as a revert with no snapshot does.
        const ContentKey key = lba < keys.size() ? keys[lba] : ContentKey{};
        // Zeros compare equal whatever LBA they name, so only LBAs whose content changes gain a
        // pending key.
        if (!(key == Current(lba))) {
            Record(lba, key);
        }
    }
}

std::vector<ContentKey> CrashOracle::Keys() const {
    std::vector<ContentKey> keys;
    keys.reserve(m_Lbas.size());
    for (std::uint64_t lba = 0; lba < m_Lbas.size(); ++lba) {
        keys.push_back(Current(lba));
    }
    return keys;
}

void CrashOracle::Durable() {
    for (const std::uint64_t lba : m_Touched) {
        LbaState& state = m_Lbas[lba];
        // The newest pending key becomes durable; the older ones stay only in History, so reading
        // them later counts as lost.
        state.Durable = state.Later.back();
        state.Later.clear();
    }
    m_Touched.clear();
}

bool CrashOracle::Settle(const std::vector<ContentKey>& observed) {
    if (observed.size() != m_Lbas.size()) {
        return false;
    }
    for (std::size_t lba = 0; lba < observed.size(); ++lba) {
        // The observed keys replace the durable ones outright; History is kept, so keys seen
        // before still count as lost rather than corrupt.
        m_Lbas[lba].Durable = observed[lba];
        m_Lbas[lba].Later.clear();
    }
    m_Touched.clear();
    return true;
}

Verdict CrashOracle::Check(std::uint64_t lba, const Content& read) const {
    if (lba >= m_Lbas.size() || read.Kind == ContentKind::Damaged) {
        return Verdict::Corrupt;
    }
    const LbaState& state = m_Lbas[lba];
    const ContentKey key = KeyOf(read);
    // Any pending key passes, not just the newest, since a crash may leave any step after the
    // durable point. Zeros pass here when nothing is durable.
    if (key == state.Durable || Contains(state.Later, key)) {
        return Verdict::Ok;
    }
    // Zeros where something durable should be, or a key this LBA once held:
    // the durable one is gone, an old one came back.
    return key.IsZeros() || Contains(state.History, key) ? Verdict::Lost : Verdict::Corrupt;
}

std::string CrashOracle::Name(std::uint64_t lba, const ContentKey& key) const {
    if (key.IsZeros()) {
        return "zeros";
    }
    const std::string generation = "generation " + std::to_string(key.Generation);
    // A key copied from another LBA names its source: "LBA 4 generation 12".
    return key.Lba == lba ? generation : "LBA " + std::to_string(key.Lba) + " " + generation;
}

std::string CrashOracle::Expected(std::uint64_t lba) const {
    if (lba >= m_Lbas.size()) {
        return "nothing (beyond the LU)";
    }
    const LbaState& state = m_Lbas[lba];
    std::string text = Name(lba, state.Durable);
    for (std::size_t i = 0; i < state.Later.size(); ++i) {
        const ContentKey& key = state.Later[i];
        // Own-LBA keys after the first shrink to a bare number. With generation 12 durable and 15
        // and zeros pending: "generation 12", then " or 15", then ", zeros".
        text += (i == 0 ? " or " : ", ") +
                (key.Lba == lba && !key.IsZeros() ? std::to_string(key.Generation) : Name(lba, key));
    }
    return text;
}

DeviceOracle::DeviceOracle(std::uint64_t lu0Blocks) {
    // LU 0 is sure from the start with the given size, so JudgeLus reports it missing if a device
    // does not list it.
    LuState& lu = m_Lus[0];
    lu.Sure = true;
    lu.SureBlocks = lu0Blocks;
    lu.Blocks.Resize(lu0Blocks);
}

// Returns a mutable state, for the step and lifecycle methods; Find gives callers read-only
// blocks.
DeviceOracle::LuState* DeviceOracle::Known(std::uint32_t lun) {
    const auto found = m_Lus.find(lun);
    return found != m_Lus.end() ? &found->second : nullptr;
}

const CrashOracle* DeviceOracle::Find(std::uint32_t lun) const {
    const auto found = m_Lus.find(lun);
    return found != m_Lus.end() ? &found->second.Blocks : nullptr;
}

bool DeviceOracle::Written(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation) {
    LuState* lu = Known(lun);
    // Short-circuit: an unknown LU returns false before its blocks are touched.
    return lu != nullptr && lu->Blocks.Written(lba, blocks, generation);
}

bool DeviceOracle::WrittenSame(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks, const ContentKey& key) {
    LuState* lu = Known(lun);
    return lu != nullptr && lu->Blocks.WrittenSame(lba, blocks, key);
}

bool DeviceOracle::Copied(std::uint32_t lun, std::uint64_t source, std::uint64_t destination,
                          std::uint64_t blocks) {
    LuState* lu = Known(lun);
    return lu != nullptr && lu->Blocks.Copied(source, destination, blocks);
}

bool DeviceOracle::Unmapped(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks) {
    LuState* lu = Known(lun);
    return lu != nullptr && lu->Blocks.Unmapped(lba, blocks);
}

bool DeviceOracle::Refused(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks) {
    LuState* lu = Known(lun);
    return lu != nullptr && lu->Blocks.Refused(lba, blocks);
}

bool DeviceOracle::Flushed(std::uint32_t lun) {
    LuState* lu = Known(lun);
    if (lu == nullptr) {
        return false;
    }
    // Only this LU's pending steps become durable; other LUs keep theirs pending.
    lu->Blocks.Durable();
    return true;
}

void DeviceOracle::Durable() {
    for (auto& [lun, lu] : m_Lus) {
        lu.Blocks.Durable();
    }
}

bool DeviceOracle::CreateBegun(std::uint32_t lun, std::uint64_t blocks) {
    const LuState* known = Known(lun);
    // An LU already known but not sure, whose earlier creation had not returned, may be created
    // again.
    if ((known != nullptr && known->Sure) || blocks == 0) {
        return false;
    }
    LuState& lu = m_Lus[lun];
    lu.PendingBlocks = blocks;
    // The blocks take the coming size at once, so steps within it fit before the creation returns.
    lu.Blocks.Resize(blocks);
    return true;
}

bool DeviceOracle::Created(std::uint32_t lun, std::uint64_t blocks) {
    LuState* lu = Known(lun);
    // The size must match the pending creation; a mismatch changes nothing.
    if (lu == nullptr || lu->Sure || lu->PendingBlocks != blocks) {
        return false;
    }
    lu->Sure = true;
    lu->SureBlocks = blocks;
    lu->PendingBlocks = 0;
    return true;
}

bool DeviceOracle::GrowBegun(std::uint32_t lun, std::uint64_t blocks) {
    LuState* lu = Known(lun);
    // Only one grow may be pending, and it must enlarge the size that returned.
    if (lu == nullptr || !lu->Sure || lu->PendingBlocks != 0 || blocks <= lu->SureBlocks) {
        return false;
    }
    lu->PendingBlocks = blocks;
    // Blocks are never shrunk here, so they hold as many LBAs as the largest size, and JudgeLus
    // accepts either size.
    lu->Blocks.Resize(blocks);
    return true;
}

bool DeviceOracle::Grown(std::uint32_t lun, std::uint64_t blocks) {
    LuState* lu = Known(lun);
    if (lu == nullptr || !lu->Sure || lu->PendingBlocks != blocks) {
        return false;
    }
    lu->SureBlocks = blocks;
    lu->PendingBlocks = 0;
    return true;
}

DeviceOracle::SnapshotState* DeviceOracle::SnapshotOf(std::uint32_t lun, std::uint64_t serial,
                                                     std::initializer_list<Stage> stages) {
    const auto found = m_Snapshots.find(serial);
    // A serial known under another LU, or in a stage not listed, counts as absent.
    if (found == m_Snapshots.end() || found->second.Lun != lun ||
        std::find(stages.begin(), stages.end(), found->second.At) == stages.end()) {
        return nullptr;
    }
    return &found->second;
}

bool DeviceOracle::SnapshotBegun(std::uint32_t lun, std::uint64_t serial) {
    const LuState* lu = Known(lun);
    if (lu == nullptr || serial == 0 || m_Snapshots.count(serial) != 0) {
        return false;
    }
    // Keys are copied from the LU as the host would read it at the call; Uid stays 0 until the
    // creation returns.
    m_Snapshots[serial] = {lun, 0, Stage::Creating, lu->Blocks.Keys()};
    return true;
}

bool DeviceOracle::SnapshotCreated(std::uint32_t lun, std::uint64_t serial, std::uint32_t uid) {
    SnapshotState* snapshot = SnapshotOf(lun, serial, {Stage::Creating});
    LuState* lu = Known(lun);
    // Uid 0 is refused because 0 marks a UID not yet known.
    if (snapshot == nullptr || lu == nullptr || uid == 0) {
        return false;
    }
    snapshot->Uid = uid;
    snapshot->At = Stage::Live;
    lu->Blocks.Durable();
    return true;
}

bool DeviceOracle::RemovalBegun(std::uint32_t lun, std::uint64_t serial) {
    // A snapshot whose creation had not returned when the image was taken
    // may still be removed later in the journal, and one whose removal was
    // refused may be removed again.
    SnapshotState* snapshot = SnapshotOf(lun, serial, {Stage::Live, Stage::Creating, Stage::Removing});
    if (snapshot == nullptr) {
        return false;
    }
    snapshot->At = Stage::Removing;
    return true;
}

bool DeviceOracle::SnapshotRemoved(std::uint32_t lun, std::uint64_t serial) {
    SnapshotState* snapshot = SnapshotOf(lun, serial, {Stage::Removing});
    if (snapshot == nullptr) {
        return false;
    }
    snapshot->At = Stage::Removed;
    return true;
}

bool DeviceOracle::RevertBegun(std::uint32_t lun, std::uint64_t serial) {
    LuState* lu = Known(lun);
    // Serial 0 means a revert with no snapshot, which Restored turns into zeros across the LU.
    const SnapshotState* snapshot = serial == 0 ? nullptr : SnapshotOf(lun, serial, {Stage::Live, Stage::Creating});
    if (lu == nullptr || (serial != 0 && snapshot == nullptr)) {
        return false;
    }
    // The snapshot's keys enter as pending steps, so before Reverted a crash may leave either the
    // old or the reverted content.
    lu->Blocks.Restored(snapshot != nullptr ? snapshot->Keys : std::vector<ContentKey>{});
    return true;
}

bool DeviceOracle::Reverted(std::uint32_t lun, std::uint64_t serial) {
    LuState* lu = Known(lun);
    if (lu == nullptr || (serial != 0 && SnapshotOf(lun, serial, {Stage::Live, Stage::Creating}) == nullptr)) {
        return false;
    }
    // Only the LU is made durable; the snapshot's stage does not change.
    lu->Blocks.Durable();
    return true;
}

std::string DeviceOracle::SnapshotName(std::uint64_t serial, const SnapshotState& snapshot) {
    return "snapshot " + std::to_string(serial) +
           (snapshot.Uid != 0 ? " (UID " + std::to_string(snapshot.Uid) + ")" : std::string()) + " of LU " +
           std::to_string(snapshot.Lun);
}

std::string DeviceOracle::JudgeSnapshots(const std::vector<SnapshotSeen>& present) const {
    // Serials are nonzero once past the first check, so the default 0 lets each LU's first listed
    // snapshot pass.
    std::map<std::uint32_t, std::uint64_t> newest;  // by LU: the serial listed last
    for (std::size_t i = 0; i < present.size(); ++i) {
        const SnapshotSeen& seen = present[i];
        const std::string listed = "snapshot UID " + std::to_string(seen.Uid) + " of LU " + std::to_string(seen.Lun);
        const auto found = m_Snapshots.find(seen.Serial);
        if (seen.Serial == 0 || found == m_Snapshots.end()) {
            return listed + (seen.Serial == 0 ? " was never created" : " (serial " + std::to_string(seen.Serial) +
                                                                         ") was never created");
        }
        const SnapshotState& snapshot = found->second;
        if (snapshot.At == Stage::Removed) {
            return SnapshotName(seen.Serial, snapshot) + " is listed after its removal returned";
        }
        // A UID of 0 is not known yet, so only the LU must match for a snapshot whose creation had
        // not returned.
        if (snapshot.Lun != seen.Lun || (snapshot.Uid != 0 && snapshot.Uid != seen.Uid)) {
            return listed + " carries serial " + std::to_string(seen.Serial) + ", which is " +
                   SnapshotName(seen.Serial, snapshot);
        }
        // Serials grow with time: an LU lists its snapshots oldest first.
        std::uint64_t& last = newest[seen.Lun];
        // Ascending and unique per LU: LU 1 listing serials 4 then 3 fails with "is listed after
        // serial 4".
        if (seen.Serial <= last) {
            return listed + " (serial " + std::to_string(seen.Serial) + ") is listed after serial " +
                   std::to_string(last);
        }
        last = seen.Serial;
    }
    for (const auto& [serial, snapshot] : m_Snapshots) {
        const bool listed = std::any_of(present.begin(), present.end(),
                                        [serial = serial](const SnapshotSeen& seen) { return seen.Serial == serial; });
        // Only Live snapshots must be listed; Creating and Removing ones may be absent.
        if (snapshot.At == Stage::Live && !listed) {
            return SnapshotName(serial, snapshot) + " is missing";
        }
    }
    return {};
}

const std::vector<ContentKey>* DeviceOracle::SnapshotKeys(std::uint64_t serial) const {
    const auto found = m_Snapshots.find(serial);
    // Creating, Live and Removing snapshots all yield keys, since each may still be on the device.
    return found != m_Snapshots.end() && found->second.At != Stage::Removed ? &found->second.Keys : nullptr;
}

Verdict DeviceOracle::CheckSnapshot(std::uint64_t serial, std::uint64_t lba, const Content& read) const {
    const std::vector<ContentKey>* keys = SnapshotKeys(serial);
    if (keys == nullptr || lba >= keys->size() || read.Kind == ContentKind::Damaged) {
        return Verdict::Corrupt;
    }
    const ContentKey key = KeyOf(read);
    if (key == (*keys)[lba]) {
        return Verdict::Ok;
    }
    // No history here: a snapshot's content never changes, so any key other than its own is
    // corrupt.
    return key.IsZeros() ? Verdict::Lost : Verdict::Corrupt;
}

std::string DeviceOracle::SnapshotExpected(std::uint64_t serial, std::uint64_t lba) const {
    const std::vector<ContentKey>* keys = SnapshotKeys(serial);
    if (keys == nullptr || lba >= keys->size()) {
        return "nothing (beyond the snapshot)";
    }
    const ContentKey& key = (*keys)[lba];
    // Always spelled in full, for example "LBA 7 generation 12", because a snapshot key may name
    // any LBA.
    return key.IsZeros() ? "zeros" : Describe({ContentKind::Block, key.Lba, key.Generation});
}

std::string DeviceOracle::Sizes(const LuState& lu) {
    // A sure LU with a pending grow gives "100 or 200"; an LU whose creation had not returned
    // gives just its pending size.
    std::string text = lu.Sure ? std::to_string(lu.SureBlocks) : std::string();
    if (lu.PendingBlocks != 0) {
        text += (text.empty() ? "" : " or ") + std::to_string(lu.PendingBlocks);
    }
    return text;
}

std::string DeviceOracle::JudgeLus(const std::vector<LuSize>& present) const {
    for (const auto& [lun, lu] : m_Lus) {
        const auto found =
            std::find_if(present.begin(), present.end(), [lun = lun](const LuSize& p) { return p.Lun == lun; });
        const std::string name = "LU " + std::to_string(lun);
        if (found == present.end()) {
            // An LU whose creation had not returned may be absent.
            if (lu.Sure) {
                return name + " is missing";
            }
            continue;
        }
        // Either the size that returned or the size of the pending creation or grow passes.
        const bool sizeAllowed = (lu.Sure && found->Blocks == lu.SureBlocks) ||
                                 (lu.PendingBlocks != 0 && found->Blocks == lu.PendingBlocks);
        if (!sizeAllowed) {
            return name + " has " + std::to_string(found->Blocks) + " blocks, " + Sizes(lu) + " expected";
        }
    }
    for (const LuSize& p : present) {
        if (m_Lus.count(p.Lun) == 0) {
            return "LU " + std::to_string(p.Lun) + " of " + std::to_string(p.Blocks) + " blocks was never created";
        }
    }
    return {};
}

bool DeviceOracle::Settle(const std::map<std::uint32_t, std::vector<ContentKey>>& observed,
                          const std::vector<SnapshotSeen>& snapshots) {
    std::vector<LuSize> present;
    for (const auto& [lun, keys] : observed) {
        present.push_back({lun, keys.size()});
    }
    // Both judges run before any change, so a false return leaves every state as it was.
    if (!JudgeLus(present).empty() || !JudgeSnapshots(snapshots).empty()) {
        return false;
    }
    // The snapshots found are there to stay; the others that might have
    // been are gone for good.
    for (auto& [serial, snapshot] : m_Snapshots) {
        const auto seen = std::find_if(snapshots.begin(), snapshots.end(),
                                       [serial = serial](const SnapshotSeen& s) { return s.Serial == serial; });
        // A snapshot not seen is removed for good, including one still creating; a seen one takes
        // the UID the device gave it.
        snapshot.At = seen != snapshots.end() ? Stage::Live : Stage::Removed;
        snapshot.Uid = seen != snapshots.end() ? seen->Uid : snapshot.Uid;
    }
    // Once JudgeLus has passed, only LUs that were not sure can be missing; they are forgotten.
    std::erase_if(m_Lus, [&observed](const auto& lu) { return observed.count(lu.first) == 0; });
    for (const auto& [lun, keys] : observed) {
        LuState& lu = m_Lus[lun];
        lu.Sure = true;
        lu.SureBlocks = keys.size();
        lu.PendingBlocks = 0;
        // Resizing first makes the key count match, which CrashOracle::Settle requires; it also
        // shrinks blocks enlarged for a grow that did not land.
        lu.Blocks.Resize(keys.size());
        lu.Blocks.Settle(keys);
    }
    return true;
}

}  // namespace StorageHost::Crash
