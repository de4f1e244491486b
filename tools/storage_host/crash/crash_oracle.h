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
// What an LBA holds is a content key: the (LBA, generation) of the whole
// test block there, or zeros. A plain write gives each LBA its own key;
// write-same gives a range one block's key, a copy the keys its source held
// when it ran, an unmap zeros.
//
// The oracle holds, per LU and LBA, what a crash may leave there. A key
// recorded before a completed flush of its LU (or a clean close) is durable:
// the block must read exactly that key, or one recorded after it. A key
// recorded after the LU's last durable point may or may not have reached
// the device. A block never durably written may also read zeros.
//
// A snapshot holds the keys its LU held when its creation was called (the
// writer lets every step in flight complete first), and must read exactly
// them. Its creation returning makes the snapshot and its LU's steps before
// it durable; a revert gives the LU its newest snapshot's keys (zeros
// without one), durable once it returns. A snapshot whose creation had not
// returned, or whose removal had begun, may be there or not; one whose
// removal returned, or that was never begun, must not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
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

// What an LBA holds: the (LBA, generation) of a whole test block, which may
// have been written at another LBA or LU; generation 0 is zeros.
struct ContentKey {
    std::uint64_t Lba = 0;
    std::uint64_t Generation = 0;

    bool IsZeros() const { return Generation == 0; }
    // All zeros are alike, whatever LBA they name.
    friend bool operator==(const ContentKey& a, const ContentKey& b) {
        return a.Generation == b.Generation && (a.Generation == 0 || a.Lba == b.Lba);
    }
};

// The key of a whole block or of zeros; damage has none, and counts as zeros.
ContentKey KeyOf(const Content& content);

enum class Verdict {
    Ok,
    Lost,     // zeros or an older key where a durable one should be
    Corrupt,  // damaged, or a key this LBA never held
};

const char* VerdictName(Verdict verdict);

// A snapshot the writer made carries its serial (a number never used twice
// in a run) in its user id: the checks know it by that whatever UID the
// engine gave it.
constexpr std::size_t kSnapshotUserIdBytes = 20;
void FillSnapshotUserId(std::span<std::uint8_t, kSnapshotUserIdBytes> userId, std::uint64_t serial);
// The serial a user id carries; 0 for one the writer did not make.
std::uint64_t SnapshotSerial(std::span<const std::uint8_t, kSnapshotUserIdBytes> userId);

// The blocks of one LU.
class CrashOracle {
public:
    explicit CrashOracle(std::uint64_t blocks = 0);

    std::uint64_t Blocks() const { return m_Lbas.size(); }

    // Each step is recorded before it was submitted, and returns false (with
    // nothing recorded) when its range does not fit the LU.
    //
    // A write of `blocks` blocks at `lba`: each LBA its own (LBA,
    // generation). Generation 0 is refused.
    bool Written(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation);
    // One block's content, `key`, for every LBA of the range.
    bool WrittenSame(std::uint64_t lba, std::uint64_t blocks, const ContentKey& key);
    // The destination takes the keys the source holds now, as a memmove
    // would when the ranges overlap.
    bool Copied(std::uint64_t source, std::uint64_t destination, std::uint64_t blocks);
    // The range reads zeros.
    bool Unmapped(std::uint64_t lba, std::uint64_t blocks);
    // The step recorded last on the range answered that it was refused
    // (the writer then runs one step at a time): it never happened, and a
    // later flush does not make it durable.
    bool Refused(std::uint64_t lba, std::uint64_t blocks);
    // A grown LU's new LBAs were never written; a smaller size forgets the
    // LBAs past it.
    void Resize(std::uint64_t blocks);
    // Every LBA takes its key in `keys` (zeros past its end), as a revert
    // to a snapshot of those keys leaves it.
    void Restored(const std::vector<ContentKey>& keys);
    // The key of every LBA as the host would read it now.
    std::vector<ContentKey> Keys() const;
    // A flush of the LU or a clean close returned: every step recorded so
    // far had completed before it began, so each is on the device now.
    void Durable();
    // A checked open read `observed` (one key per LBA) and the device was
    // closed cleanly after it: that is the durable content now. False (and
    // nothing changed) when the sizes differ.
    bool Settle(const std::vector<ContentKey>& observed);

    Verdict Check(std::uint64_t lba, const Content& read) const;
    // What `lba` may hold, for messages: "generation 12 or 15, zeros".
    std::string Expected(std::uint64_t lba) const;

private:
    struct LbaState {
        ContentKey Durable;               // zeros: nothing durable
        std::vector<ContentKey> Later;    // recorded after it, in order
        std::vector<ContentKey> History;  // every key recorded here
    };

    bool Fits(std::uint64_t lba, std::uint64_t blocks) const;
    // The key the host would read now.
    ContentKey Current(std::uint64_t lba) const;
    void Record(std::uint64_t lba, const ContentKey& key);
    // How `key` reads at `lba`: "generation 12" for its own, else in full.
    std::string Name(std::uint64_t lba, const ContentKey& key) const;

    std::vector<LbaState> m_Lbas;
    std::vector<std::uint64_t> m_Touched;  // LBAs with Later not empty
};

struct LuSize {
    std::uint32_t Lun = 0;
    std::uint64_t Blocks = 0;
};

// A snapshot as a device lists it: its LU, UID and the serial of its user
// id (0: not one the writer made).
struct SnapshotSeen {
    std::uint32_t Lun = 0;
    std::uint32_t Uid = 0;
    std::uint64_t Serial = 0;
};

// The LUs of a device and their blocks. LU 0 exists from the start. An LU
// whose creation returned must exist; one whose creation had not returned
// may or may not. An LU has the size of its creation or of its last grow
// that returned, or that of a grow that had not returned.
class DeviceOracle {
public:
    explicit DeviceOracle(std::uint64_t lu0Blocks = 0);

    // LU 0.
    CrashOracle& Lu0() { return m_Lus.at(0).Blocks; }
    // The blocks of `lun`, or null for an LU the oracle does not know.
    const CrashOracle* Find(std::uint32_t lun) const;

    // The steps of one LU; false when the oracle does not know the LU or
    // the LU refused the step. An LU whose creation or grow has not
    // returned takes steps up to its size to come.
    bool Written(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation);
    bool WrittenSame(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks, const ContentKey& key);
    bool Copied(std::uint32_t lun, std::uint64_t source, std::uint64_t destination, std::uint64_t blocks);
    bool Unmapped(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks);
    bool Refused(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks);
    // FlushLUSync of `lun` returned: only that LU's steps are durable.
    bool Flushed(std::uint32_t lun);
    // A clean close: every LU's steps are durable.
    void Durable();

    // CreateNewLU was called for `lun` (false: the LU exists already), and
    // returned with it.
    bool CreateBegun(std::uint32_t lun, std::uint64_t blocks);
    bool Created(std::uint32_t lun, std::uint64_t blocks);
    // GrowLU was called (false: the LU is unknown, or not smaller), and
    // returned.
    bool GrowBegun(std::uint32_t lun, std::uint64_t blocks);
    bool Grown(std::uint32_t lun, std::uint64_t blocks);

    // CreateSnapshot of `lun` was called for the snapshot `serial` (false:
    // an unknown LU, a serial 0 or used before), and returned with `uid`:
    // the LU's steps so far are durable.
    bool SnapshotBegun(std::uint32_t lun, std::uint64_t serial);
    bool SnapshotCreated(std::uint32_t lun, std::uint64_t serial, std::uint32_t uid);
    // RemoveSnapshot of the snapshot `serial` of `lun` was called (false:
    // not a snapshot of that LU that exists; one whose removal had not
    // returned, or was refused, may be removed again), and returned.
    bool RemovalBegun(std::uint32_t lun, std::uint64_t serial);
    bool SnapshotRemoved(std::uint32_t lun, std::uint64_t serial);
    // RevertToLastSnapshot of `lun` was called while `serial` was its newest
    // snapshot (0: none), and returned: the LU holds that snapshot's keys,
    // durably once it returned. False for an unknown LU or snapshot.
    bool RevertBegun(std::uint32_t lun, std::uint64_t serial);
    bool Reverted(std::uint32_t lun, std::uint64_t serial);

    // Empty when the LUs a device lists after a crash are what the oracle
    // allows, else what is wrong.
    std::string JudgeLus(const std::vector<LuSize>& present) const;
    // Empty when the snapshots a device lists after a crash (each LU's
    // oldest first) are what the oracle allows, else what is wrong.
    std::string JudgeSnapshots(const std::vector<SnapshotSeen>& present) const;
    // The keys of the snapshot `serial`, or null for one the oracle does
    // not allow to exist.
    const std::vector<ContentKey>* SnapshotKeys(std::uint64_t serial) const;
    // A snapshot reads exactly its keys: zeros for a key are lost, any
    // other key or damage corrupt.
    Verdict CheckSnapshot(std::uint64_t serial, std::uint64_t lba, const Content& read) const;
    std::string SnapshotExpected(std::uint64_t serial, std::uint64_t lba) const;
    // A checked open found these LUs (which JudgeLus allowed), each reading
    // its keys (one per block, by LUN), and these snapshots (which
    // JudgeSnapshots allowed), and the device was closed cleanly after it:
    // that is the durable state now. False (and nothing changed) when that
    // is not a state the judges allow.
    bool Settle(const std::map<std::uint32_t, std::vector<ContentKey>>& observed,
                const std::vector<SnapshotSeen>& snapshots = {});

private:
    struct LuState {
        bool Sure = false;             // its creation returned: it must exist
        std::uint64_t SureBlocks = 0;  // its size then, or after its last grow that returned
        std::uint64_t PendingBlocks = 0;  // of a creation or grow that has not returned; 0: none
        CrashOracle Blocks;            // as many as its largest size
    };

    enum class Stage {
        Creating,  // its creation has not returned: it may be there
        Live,      // it must be there
        Removing,  // its removal has not returned: it may be there
        Removed,   // it must not be there
    };

    struct SnapshotState {
        std::uint32_t Lun = 0;
        std::uint32_t Uid = 0;  // 0: not known (its creation has not returned)
        Stage At = Stage::Creating;
        std::vector<ContentKey> Keys;  // its LU's when its creation was called
    };

    LuState* Known(std::uint32_t lun);
    static std::string Sizes(const LuState& lu);
    // The snapshot `serial` of `lun` in one of `stages`, or null.
    SnapshotState* SnapshotOf(std::uint32_t lun, std::uint64_t serial, std::initializer_list<Stage> stages);
    static std::string SnapshotName(std::uint64_t serial, const SnapshotState& snapshot);

    std::map<std::uint32_t, LuState> m_Lus;
    std::map<std::uint64_t, SnapshotState> m_Snapshots;  // by serial, removed ones too
};

}  // namespace StorageHost::Crash
