// The crash tests' judge: a block read after a crash is told apart as zeros,
// a whole block of one (LBA, generation), or damage; the oracle accepts
// exactly what the promise allows (the durable generation or one written
// after it, zeros only where nothing was durable); the journal round-trips
// and only a flush that had returned makes writes durable.
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "crash_journal.h"
#include "crash_oracle.h"

namespace {

using namespace StorageHost::Crash;

constexpr std::uint64_t kSeed = 0x5EED;

// Builds one test block of `size` bytes for (lba, generation) by handing the shared seed to
// FillBlock; the first test shows that generation 0 comes back from Classify as zeros, not as a
// block.
std::vector<std::uint8_t> Block(std::uint32_t size, std::uint64_t lba, std::uint64_t generation) {
    std::vector<std::uint8_t> block(size);
    FillBlock(block, {kSeed, lba, generation});
    return block;
}

// Whole names the content an intact block of (lba, generation) classifies to; kZeros and kDamaged
// leave LBA and generation at 0, so comparisons against them turn on the kind.
Content Whole(std::uint64_t lba, std::uint64_t generation) { return {ContentKind::Block, lba, generation}; }
const Content kZeros{ContentKind::Zeros, 0, 0};
const Content kDamaged{ContentKind::Damaged, 0, 0};

TEST(CrashBlock, AWholeBlockNamesItsLbaAndGeneration) {
    // Both sector sizes are covered, and generation 1 << 40 checks that the generation survives
    // beyond 32 bits in the header and in Classify.
    for (std::uint32_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        const Content content = Classify(Block(size, 77, 1ull << 40));
        EXPECT_EQ(ContentKind::Block, content.Kind);
        EXPECT_EQ(77u, content.Lba);
        EXPECT_EQ(1ull << 40, content.Generation);
        // Generation 0 is how FillBlock marks an unwritten block, so Classify reports zeros for it
        // rather than a block of generation 0.
        EXPECT_EQ(ContentKind::Zeros, Classify(Block(size, 77, 0)).Kind);
    }
}

// A single changed byte anywhere (header, checksum or body) makes the block
// damaged, never another valid block.
TEST(CrashBlock, EveryChangedByteIsDamage) {
    std::vector<std::uint8_t> block = Block(512, 9, 3);
    // Flips the low bit of one byte at a time and restores it before moving on, so each pass
    // differs from the valid block in exactly that byte; ASSERT stops at the first byte that does
    // not read as damaged.
    for (std::size_t at = 0; at < block.size(); ++at) {
        block[at] ^= 0x01;
        ASSERT_EQ(ContentKind::Damaged, Classify(block).Kind) << "byte " << at;
        block[at] ^= 0x01;
    }
    // Confirms the restores left the block intact, so every damaged verdict above came from a
    // single changed byte and not from leftover changes.
    EXPECT_EQ(ContentKind::Block, Classify(block).Kind);
}

// What a torn or misdirected write leaves: parts of two blocks, a block with
// zeros behind it, the body of one block under the header of another.
TEST(CrashBlock, TornBlocksAreDamage) {
    const std::uint32_t size = 4096;
    const auto older = Block(size, 5, 3);
    const auto newer = Block(size, 5, 4);
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
    };
    // splice returns head's first `at` bytes followed by tail's bytes from `at` on; for example,
    // splice(newer, older, 512) is sector 0 of generation 4 followed by the last 3584 bytes of
    // generation 3.
    auto splice = [&](const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& tail, std::size_t at) {
        std::vector<std::uint8_t> block(tail);
        std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(at), block.begin());
        return block;
    };
    // The header-only case splices at kBlockHeaderBytes, so the header names generation 4 while
    // the body belongs to generation 3; the foreign-body case does the same with LBA 5's header
    // over LBA 6's body.
    const Case cases[] = {
        {"new first sector, old rest", splice(newer, older, 512)},
        {"old first half, new rest", splice(older, newer, size / 2)},
        {"new header only", splice(newer, older, kBlockHeaderBytes)},
        {"new first sector, zeros after", splice(newer, std::vector<std::uint8_t>(size), 512)},
        {"another LBA's body", splice(Block(size, 5, 3), Block(size, 6, 3), kBlockHeaderBytes)},
        {"no test block", std::vector<std::uint8_t>(size, 0xA5)},
    };
    // Every case needs the damaged verdict; a torn mix that Classify took for either whole block
    // would hide a torn write from the oracle.
    for (const Case& c : cases) {
        EXPECT_EQ(ContentKind::Damaged, Classify(c.Bytes).Kind) << c.Name;
    }
}

// One operation on LBA 5 of the oracle: a write of one generation, or a
// durable point (a flush returned).
struct Op {
    // Written refuses generation 0 (see RefusesWritesOutsideTheLu), so 0 is free to mark a durable
    // point in these op lists.
    std::uint64_t Generation;  // 0: Durable()
};
constexpr Op D{0};
Op W(std::uint64_t generation) { return {generation}; }

// Replays the ops on LBA 5 of a fresh 16-block oracle, one block per write; a refused write is
// reported through EXPECT_TRUE, but the oracle is still returned so the case can be judged.
CrashOracle After(std::initializer_list<Op> ops) {
    CrashOracle oracle(16);
    for (const Op& op : ops) {
        if (op.Generation == 0) {
            oracle.Durable();
        } else {
            EXPECT_TRUE(oracle.Written(5, 1, op.Generation));
        }
    }
    return oracle;
}

// Ok means the read is allowed, Lost means content that had been made durable is gone (zeros, or
// an older generation, after a durable point), and Corrupt means the read was never written at
// this LBA. Example: after {W(1), D, W(2), D, W(3)} generation 2 is durable, so 3 is Ok, 2 is Ok
// and 1 is Lost.
TEST(CrashOracle, VerdictTable) {
    struct Case {
        const char* Name;
        std::initializer_list<Op> Ops;
        Content Read;
        Verdict Expected;
    };
    const Case cases[] = {
        {"never written: zeros", {}, kZeros, Verdict::Ok},
        {"never written: some block of it", {}, Whole(5, 1), Verdict::Corrupt},
        {"written, not durable: zeros", {W(1)}, kZeros, Verdict::Ok},
        {"written, not durable: the write", {W(1)}, Whole(5, 1), Verdict::Ok},
        {"durable: zeros", {W(1), D}, kZeros, Verdict::Lost},
        {"durable: the write", {W(1), D}, Whole(5, 1), Verdict::Ok},
        {"durable, then written: the durable one", {W(1), D, W(2)}, Whole(5, 1), Verdict::Ok},
        {"durable, then written: the new one", {W(1), D, W(2)}, Whole(5, 2), Verdict::Ok},
        {"durable, then written: zeros", {W(1), D, W(2)}, kZeros, Verdict::Lost},
        {"durable, written twice: the one between", {W(1), D, W(2), W(3)}, Whole(5, 2), Verdict::Ok},
        {"two durable: the older back", {W(1), D, W(2), D}, Whole(5, 1), Verdict::Lost},
        {"two durable, then written: the older back", {W(1), D, W(2), D, W(3)}, Whole(5, 1), Verdict::Lost},
        {"two durable, then written: the newest", {W(1), D, W(2), D, W(3)}, Whole(5, 3), Verdict::Ok},
        {"a generation never written here", {W(1), D}, Whole(5, 9), Verdict::Corrupt},
        {"another LBA's block", {W(1), D}, Whole(6, 1), Verdict::Corrupt},
        {"damaged, nothing durable", {W(1)}, kDamaged, Verdict::Corrupt},
        {"damaged", {W(1), D}, kDamaged, Verdict::Corrupt},
    };
    // Each case builds its own oracle, so no state carries over between rows; Expected(5) is
    // printed only to explain a failing row.
    for (const Case& c : cases) {
        const CrashOracle oracle = After(c.Ops);
        EXPECT_EQ(c.Expected, oracle.Check(5, c.Read))
            << c.Name << ": read " << Describe(c.Read) << ", expected " << oracle.Expected(5);
    }
}

// A step the engine refused (112) never happened: a later flush does not
// make it durable, and should it read back it is a key the LBA lost.
TEST(CrashOracle, ARefusedStepIsTakenBack) {
    // A DeviceOracle starts with LU 0 of 16 blocks; Written takes (LU, LBA, blocks, generation),
    // so generation 5 at LBA 4 is made durable before the later steps.
    DeviceOracle oracle(16);
    ASSERT_TRUE(oracle.Written(0, 4, 1, 5));
    ASSERT_TRUE(oracle.Flushed(0));
    ASSERT_TRUE(oracle.Written(0, 4, 1, 6));
    ASSERT_TRUE(oracle.Written(0, 5, 1, 7));
    // The refusal takes back the most recent step at LBA 5 of LU 0, which is the generation 7
    // write.
    ASSERT_TRUE(oracle.Refused(0, 5, 1));
    ASSERT_TRUE(oracle.Unmapped(0, 4, 1));
    // At LBA 4 the most recent step is the unmap, so only it is taken back; the generation 6 write
    // before it stays recorded.
    ASSERT_TRUE(oracle.Refused(0, 4, 1));
    EXPECT_EQ(Verdict::Ok, oracle.Lu0().Check(4, Whole(4, 6))) << "recorded before the refusal";
    ASSERT_TRUE(oracle.Flushed(0));
    EXPECT_EQ(Verdict::Ok, oracle.Lu0().Check(4, Whole(4, 6)));
    // Once the flush returns, generation 6 is durable at LBA 4, so zeros there would mean the
    // refused unmap took effect and are counted as Lost.
    EXPECT_EQ(Verdict::Lost, oracle.Lu0().Check(4, kZeros)) << "the refused unmap";
    EXPECT_EQ(Verdict::Ok, oracle.Lu0().Check(5, kZeros));
    // LBA 5 still has nothing durable, so zeros are Ok there, while the refused generation 7
    // reading back is Lost.
    EXPECT_EQ(Verdict::Lost, oracle.Lu0().Check(5, Whole(5, 7))) << "the refused write";
    // After the flush nothing at LBA 5 can be taken back, so Refused reports failure instead of
    // undoing durable state.
    EXPECT_FALSE(oracle.Refused(0, 5, 1)) << "nothing recorded since the flush";
    EXPECT_FALSE(oracle.Refused(1, 5, 1)) << "an unknown LU";
}

TEST(CrashOracle, AWriteCoversItsBlocksOnly) {
    CrashOracle oracle(16);
    // Written(4, 3, 7) covers LBAs 4, 5 and 6 only; the loop probes one LBA on each side to catch
    // an off-by-one in either direction.
    ASSERT_TRUE(oracle.Written(4, 3, 7));
    oracle.Durable();
    for (std::uint64_t lba = 3; lba <= 7; ++lba) {
        const bool covered = lba >= 4 && lba <= 6;
        EXPECT_EQ(covered ? Verdict::Ok : Verdict::Corrupt, oracle.Check(lba, Whole(lba, 7))) << lba;
        // Inside the range zeros are Lost because generation 7 is durable there; outside it zeros
        // are the only allowed content.
        EXPECT_EQ(covered ? Verdict::Lost : Verdict::Ok, oracle.Check(lba, kZeros)) << lba;
    }
    // LBA 16 is one past the end of a 16-block LU, so even zeros are Corrupt there.
    EXPECT_EQ(Verdict::Corrupt, oracle.Check(16, kZeros));
}

// The steps that share content or change only the map, on an LU of 16
// blocks: what each leaves at an LBA is a content key, which may name
// another LBA.
struct KeyStep {
    enum Kind { Write, Same, Copy, Unmap, Flush } What;
    // For Write, Same and Unmap, Lba is the first block changed; for Copy it is the first block
    // read.
    std::uint64_t Lba;     // Copy: the source
    std::uint64_t Blocks;
    // To stays 0 for Write and Unmap; for Same, To and Generation together form the ContentKey
    // written to every block.
    std::uint64_t To;      // Copy: the destination; Same: the content's LBA
    std::uint64_t Generation;
};
KeyStep Wr(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation) {
    return {KeyStep::Write, lba, blocks, 0, generation};
}
KeyStep Same(std::uint64_t lba, std::uint64_t blocks, std::uint64_t contentLba, std::uint64_t generation) {
    return {KeyStep::Same, lba, blocks, contentLba, generation};
}
// Cp takes the source first and the destination second, and stores them in Lba and To so that
// AfterSteps can pass them to Copied in the same order.
KeyStep Cp(std::uint64_t source, std::uint64_t destination, std::uint64_t blocks) {
    return {KeyStep::Copy, source, blocks, destination, 0};
}
KeyStep Un(std::uint64_t lba, std::uint64_t blocks) { return {KeyStep::Unmap, lba, blocks, 0, 0}; }
constexpr KeyStep Fl{KeyStep::Flush, 0, 0, 0, 0};

// Mirrors After, but for any LBA and for shared steps; each step that changes content has to be
// accepted, or the table row is testing the wrong state.
CrashOracle AfterSteps(std::initializer_list<KeyStep> steps) {
    CrashOracle oracle(16);
    for (const KeyStep& s : steps) {
        switch (s.What) {
        case KeyStep::Write: EXPECT_TRUE(oracle.Written(s.Lba, s.Blocks, s.Generation)); break;
        case KeyStep::Same: EXPECT_TRUE(oracle.WrittenSame(s.Lba, s.Blocks, {s.To, s.Generation})); break;
        case KeyStep::Copy: EXPECT_TRUE(oracle.Copied(s.Lba, s.To, s.Blocks)); break;
        case KeyStep::Unmap: EXPECT_TRUE(oracle.Unmapped(s.Lba, s.Blocks)); break;
        case KeyStep::Flush: oracle.Durable(); break;
        }
    }
    return oracle;
}

TEST(CrashOracle, KeyTable) {
    struct Case {
        const char* Name;
        std::initializer_list<KeyStep> Steps;
        std::uint64_t Lba;
        Content Read;
        Verdict Expected;
    };
    // Same(4, 3, 4, 7) stores key (4, 7) in LBAs 4..6, so LBA 5 has to read LBA 4's block, and its
    // own key (5, 7) is Corrupt. Same(4, 2, 0, 0) stores key {0, 0}, which these rows show is
    // judged as zeros.
    const Case cases[] = {
        {"write-same, durable: its block", {Same(4, 3, 4, 7), Fl}, 5, Whole(4, 7), Verdict::Ok},
        {"write-same, durable: zeros", {Same(4, 3, 4, 7), Fl}, 6, kZeros, Verdict::Lost},
        {"write-same, durable: the LBA's own key", {Same(4, 3, 4, 7), Fl}, 5, Whole(5, 7), Verdict::Corrupt},
        {"write-same: past its range", {Same(4, 3, 4, 7), Fl}, 7, Whole(4, 7), Verdict::Corrupt},
        {"write-same, not durable: zeros", {Same(4, 3, 4, 7)}, 6, kZeros, Verdict::Ok},
        {"write-same of another LBA's content", {Wr(9, 1, 3), Fl, Same(4, 2, 9, 3), Fl}, 5, Whole(9, 3), Verdict::Ok},
        {"write-same of zeros", {Wr(4, 2, 3), Fl, Same(4, 2, 0, 0), Fl}, 5, kZeros, Verdict::Ok},
        {"write-same of zeros: the write back", {Wr(4, 2, 3), Fl, Same(4, 2, 0, 0), Fl}, 5, Whole(5, 3), Verdict::Lost},
        {"copy, durable: the source's key", {Wr(2, 1, 5), Fl, Cp(2, 10, 1), Fl}, 10, Whole(2, 5), Verdict::Ok},
        {"copy, durable: zeros", {Wr(2, 1, 5), Fl, Cp(2, 10, 1), Fl}, 10, kZeros, Verdict::Lost},
        {"copy keeps the source", {Wr(2, 1, 5), Fl, Cp(2, 10, 1), Fl}, 2, Whole(2, 5), Verdict::Ok},
        {"copy, not durable: the old content", {Wr(2, 1, 5), Fl, Cp(2, 10, 1)}, 10, kZeros, Verdict::Ok},
        {"copy, not durable: the new content", {Wr(2, 1, 5), Fl, Cp(2, 10, 1)}, 10, Whole(2, 5), Verdict::Ok},
        // The source's key when the copy ran, not what the source holds later.
        {"copy, then the source rewritten", {Wr(2, 1, 5), Cp(2, 10, 1), Wr(2, 1, 6), Fl}, 10, Whole(2, 6),
         Verdict::Corrupt},
        {"copy, then the source rewritten: the copy", {Wr(2, 1, 5), Cp(2, 10, 1), Wr(2, 1, 6), Fl}, 10, Whole(2, 5),
         Verdict::Ok},
        {"copy of a copy", {Wr(2, 1, 5), Cp(2, 10, 1), Cp(10, 12, 1), Fl}, 12, Whole(2, 5), Verdict::Ok},
        {"copy of zeros, durable", {Wr(10, 1, 4), Fl, Cp(3, 10, 1), Fl}, 10, kZeros, Verdict::Ok},
        {"copy of zeros, durable: the old block", {Wr(10, 1, 4), Fl, Cp(3, 10, 1), Fl}, 10, Whole(10, 4),
         Verdict::Lost},
        // Overlapping copies move the range as a whole: LBAs 2..4 to 3..5 and to 1..3.
        {"overlap upwards: first", {Wr(2, 3, 5), Fl, Cp(2, 3, 3), Fl}, 3, Whole(2, 5), Verdict::Ok},
        {"overlap upwards: middle", {Wr(2, 3, 5), Fl, Cp(2, 3, 3), Fl}, 4, Whole(3, 5), Verdict::Ok},
        {"overlap upwards: not smeared", {Wr(2, 3, 5), Fl, Cp(2, 3, 3), Fl}, 4, Whole(2, 5), Verdict::Corrupt},
        {"overlap upwards: last", {Wr(2, 3, 5), Fl, Cp(2, 3, 3), Fl}, 5, Whole(4, 5), Verdict::Ok},
        {"overlap downwards: first", {Wr(2, 3, 5), Fl, Cp(2, 1, 3), Fl}, 1, Whole(2, 5), Verdict::Ok},
        {"overlap downwards: middle", {Wr(2, 3, 5), Fl, Cp(2, 1, 3), Fl}, 2, Whole(3, 5), Verdict::Ok},
        {"overlap downwards: last", {Wr(2, 3, 5), Fl, Cp(2, 1, 3), Fl}, 3, Whole(4, 5), Verdict::Ok},
        {"overlap downwards: past it", {Wr(2, 3, 5), Fl, Cp(2, 1, 3), Fl}, 4, Whole(4, 5), Verdict::Ok},
        {"unmap, durable: zeros", {Wr(6, 1, 2), Fl, Un(6, 1), Fl}, 6, kZeros, Verdict::Ok},
        {"unmap, durable: the write back", {Wr(6, 1, 2), Fl, Un(6, 1), Fl}, 6, Whole(6, 2), Verdict::Lost},
        {"unmap, not durable: the write", {Wr(6, 1, 2), Fl, Un(6, 1)}, 6, Whole(6, 2), Verdict::Ok},
        {"unmap, not durable: zeros", {Wr(6, 1, 2), Fl, Un(6, 1)}, 6, kZeros, Verdict::Ok},
        {"unmap, then written: zeros", {Wr(6, 1, 2), Fl, Un(6, 1), Wr(6, 1, 3)}, 6, kZeros, Verdict::Ok},
        {"unmap, then written: zeros after a flush", {Wr(6, 1, 2), Fl, Un(6, 1), Wr(6, 1, 3), Fl}, 6, kZeros,
         Verdict::Lost},
    };
    // Each row builds its own oracle; reads are judged at the row's LBA, which for copies is
    // usually the destination rather than the written block.
    for (const Case& c : cases) {
        const CrashOracle oracle = AfterSteps(c.Steps);
        EXPECT_EQ(c.Expected, oracle.Check(c.Lba, c.Read))
            << c.Name << ": LBA " << c.Lba << " read " << Describe(c.Read) << ", expected " << oracle.Expected(c.Lba);
    }
}

TEST(CrashOracle, ExpectedNamesForeignKeysInFull) {
    // LBA 5 ends with generation 1 durable and then three later keys: LBA 9 generation 2 by the
    // copy, zeros by the unmap, and generation 3 by the write.
    const CrashOracle oracle = AfterSteps({Wr(5, 1, 1), Fl, Wr(9, 1, 2), Cp(9, 5, 1), Un(5, 1), Wr(5, 1, 3)});
    // Expected is compared literally: the durable key comes first, " or " separates it from the
    // later keys, and only a key taken from another LBA repeats that LBA.
    EXPECT_EQ("generation 1 or LBA 9 generation 2, zeros, 3", oracle.Expected(5));
}

TEST(CrashOracle, RefusesSharedStepsOutsideTheLu) {
    CrashOracle oracle(16);
    // Each refused call either runs past block 15 (15 + 2 blocks, a 3-block copy from 14 or to 14)
    // or covers zero blocks; LBA 16 is already past the end.
    EXPECT_FALSE(oracle.WrittenSame(15, 2, {1, 1}));
    EXPECT_FALSE(oracle.WrittenSame(3, 0, {1, 1}));
    EXPECT_FALSE(oracle.Copied(14, 0, 3));
    EXPECT_FALSE(oracle.Copied(0, 14, 3));
    EXPECT_FALSE(oracle.Copied(0, 4, 0));
    EXPECT_FALSE(oracle.Unmapped(16, 1));
    // After Resize(20) a copy to LBAs 17..19 fits; its source, LBAs 0..2, was never written, so
    // LBA 19 has to read zeros even after Durable.
    oracle.Resize(20);
    EXPECT_TRUE(oracle.Copied(0, 17, 3));
    oracle.Durable();
    EXPECT_EQ(Verdict::Ok, oracle.Check(19, kZeros));
}

// A device of LU 0 (16 blocks) after journal events, of which the returns
// among the first `Returned` count (as for an image taken while the later
// calls had not returned).
DeviceOracle Replayed(const std::vector<JournalEvent>& events, std::size_t returned = ~std::size_t{0}) {
    DeviceOracle oracle(16);
    EXPECT_TRUE(Replay(events, returned, &oracle));
    return oracle;
}

// These helpers build LU events with (LU, blocks); FlushOf builds a flush of a single LU.
JournalEvent Begun(std::uint32_t lun, std::uint64_t blocks) { return JournalEvent::OfLu(EventKind::CreateBegun, lun, blocks); }
JournalEvent Made(std::uint32_t lun, std::uint64_t blocks) { return JournalEvent::OfLu(EventKind::Created, lun, blocks); }
JournalEvent GrowTo(std::uint32_t lun, std::uint64_t blocks) { return JournalEvent::OfLu(EventKind::GrowBegun, lun, blocks); }
JournalEvent GrewTo(std::uint32_t lun, std::uint64_t blocks) { return JournalEvent::OfLu(EventKind::Grown, lun, blocks); }
JournalEvent FlushOf(std::uint32_t lun) { return JournalEvent::Of(EventKind::Flushed, lun); }

// A flush makes only its own LU's steps durable; a clean close makes every LU's.
TEST(CrashOracle, DurabilityIsPerLu) {
    // OfWrite's optional fourth argument is the LU, so `made` writes generation 1 at LBA 5 of LU 0
    // and generation 2 at LBA 5 of LU 1 after LU 1 is created with 8 blocks.
    const std::vector<JournalEvent> made = {Begun(1, 8), Made(1, 8), JournalEvent::OfWrite(5, 1, 1),
                                            JournalEvent::OfWrite(5, 1, 2, 1)};
    // `with` copies `made` and appends the extra events, so every case starts from the same
    // history.
    auto with = [&made](std::initializer_list<JournalEvent> more) {
        std::vector<JournalEvent> events = made;
        events.insert(events.end(), more);
        return events;
    };
    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        std::uint32_t Lun;
        Content Read;
        Verdict Expected;
    };
    // The last row uses OfWriteSame(LU 1, LBA 5, 1 block, key (5, 1)), showing that a key written
    // by LU 0 is valid content in LU 1 once that step is recorded there.
    const Case cases[] = {
        {"no flush: LU 0 zeros", made, 0, kZeros, Verdict::Ok},
        {"no flush: LU 1 zeros", made, 1, kZeros, Verdict::Ok},
        {"LU 1 flushed: its zeros", with({FlushOf(1)}), 1, kZeros, Verdict::Lost},
        {"LU 1 flushed: LU 0 zeros", with({FlushOf(1)}), 0, kZeros, Verdict::Ok},
        {"LU 0 flushed: its zeros", with({FlushOf(0)}), 0, kZeros, Verdict::Lost},
        {"LU 0 flushed: LU 1 zeros", with({FlushOf(0)}), 1, kZeros, Verdict::Ok},
        {"LU 1 flushed: LU 0's block in LU 1", with({FlushOf(1)}), 1, Whole(5, 1), Verdict::Corrupt},
        {"closed: LU 0 zeros", with({JournalEvent::Of(EventKind::Closed)}), 0, kZeros, Verdict::Lost},
        {"closed: LU 1 zeros", with({JournalEvent::Of(EventKind::Closed)}), 1, kZeros, Verdict::Lost},
        {"closed: LU 1's block", with({JournalEvent::Of(EventKind::Closed)}), 1, Whole(5, 2), Verdict::Ok},
        {"same content in both LUs", with({JournalEvent::OfWriteSame(1, 5, 1, {5, 1}), FlushOf(1)}), 1, Whole(5, 1),
         Verdict::Ok},
    };
    for (const Case& c : cases) {
        const DeviceOracle oracle = Replayed(c.Events);
        // Find returns null for an LU the oracle does not know; ASSERT stops before that null is
        // dereferenced.
        ASSERT_NE(nullptr, oracle.Find(c.Lun)) << c.Name;
        EXPECT_EQ(c.Expected, oracle.Find(c.Lun)->Check(5, c.Read)) << c.Name << ": read " << Describe(c.Read);
    }
}

// Which LUs, of which sizes, a device may list after a crash.
TEST(CrashOracle, LuTable) {
    const std::vector<JournalEvent> create = {Begun(1, 8), Made(1, 8)};
    const std::vector<JournalEvent> grow = {GrowTo(0, 24), GrewTo(0, 24)};
    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        // With 1, only the begin event's return counts, so the create or grow at index 1 is still
        // in flight when the image is taken.
        std::size_t Returned;  // returns among the first these many events count
        std::vector<LuSize> Present;
        bool Allowed;
    };
    // The largest size_t lets every event's return count, as in Replayed's default.
    const std::size_t all = ~std::size_t{0};
    // In-flight creation allows LU 1 to be missing or present at exactly 8 blocks; in-flight
    // growth allows 16 or 24 blocks but not 20. Nothing else is allowed, and LU 0 always has to be
    // listed.
    const Case cases[] = {
        {"LU 0 alone", {}, all, {{0, 16}}, true},
        {"LU 0 missing", {}, all, {}, false},
        {"LU 0 of another size", {}, all, {{0, 17}}, false},
        {"an LU never begun", {}, all, {{0, 16}, {1, 8}}, false},
        {"created: there", create, all, {{0, 16}, {1, 8}}, true},
        {"created: missing", create, all, {{0, 16}}, false},
        {"created: another size", create, all, {{0, 16}, {1, 9}}, false},
        {"create not returned: missing", create, 1, {{0, 16}}, true},
        {"create not returned: there", create, 1, {{0, 16}, {1, 8}}, true},
        {"create not returned: another size", create, 1, {{0, 16}, {1, 9}}, false},
        {"create not returned: another slot", create, 1, {{0, 16}, {2, 8}}, false},
        {"grown: the new size", grow, all, {{0, 24}}, true},
        {"grown: the old size", grow, all, {{0, 16}}, false},
        {"grow not returned: the old size", grow, 1, {{0, 16}}, true},
        {"grow not returned: the new size", grow, 1, {{0, 24}}, true},
        {"grow not returned: between", grow, 1, {{0, 20}}, false},
    };
    for (const Case& c : cases) {
        const DeviceOracle oracle = Replayed(c.Events, c.Returned);
        // JudgeLus returns an empty string when the listing is allowed and otherwise a
        // description, which is printed with the failing case.
        const std::string problem = oracle.JudgeLus(c.Present);
        EXPECT_EQ(c.Allowed, problem.empty()) << c.Name << ": " << problem;
    }
}

TEST(CrashOracle, RefusesLuStepsOutOfOrder) {
    DeviceOracle oracle(16);
    // Writes and flushes on LU 1 are refused before any CreateBegun names it.
    EXPECT_FALSE(oracle.Written(1, 0, 1, 1)) << "an LU never begun";
    EXPECT_FALSE(oracle.Flushed(1));
    EXPECT_FALSE(oracle.Created(1, 8)) << "returned, never begun";
    EXPECT_FALSE(oracle.CreateBegun(0, 8)) << "LU 0 exists";
    // Growing to 16 blocks is refused because LU 0 already has 16 blocks; a grow has to make the
    // LU larger.
    EXPECT_FALSE(oracle.GrowBegun(0, 16)) << "not larger";
    EXPECT_FALSE(oracle.GrowBegun(1, 32)) << "unknown";
    ASSERT_TRUE(oracle.CreateBegun(1, 8));
    EXPECT_FALSE(oracle.Created(1, 9)) << "another size";
    EXPECT_FALSE(oracle.GrowBegun(1, 16)) << "its creation has not returned";
    // Once its creation has begun, LU 1 is judged at 8 blocks, so LBA 7 is accepted and LBA 8 is
    // refused.
    EXPECT_TRUE(oracle.Written(1, 7, 1, 1)) << "a write the host may not make yet is still judged";
    EXPECT_FALSE(oracle.Written(1, 8, 1, 1));
    ASSERT_TRUE(oracle.Created(1, 8));
    EXPECT_FALSE(oracle.Grown(1, 16)) << "never begun";
    // A grow can begin only after Created returned; while it is in flight, writes up to the new
    // size are already accepted.
    ASSERT_TRUE(oracle.GrowBegun(1, 16));
    EXPECT_TRUE(oracle.Written(1, 15, 1, 2));
    EXPECT_TRUE(oracle.Grown(1, 16));
}

// What a checked open found and a clean close kept: an LU whose creation
// had not returned and that the device did not list is gone, a grow that
// had not returned is settled at the size found.
TEST(CrashOracle, SettledLus) {
    // LU 1's creation and LU 0's grow to 24 have begun but not returned, and generation 4 sits at
    // LBA 3 with no flush.
    DeviceOracle oracle = Replayed({Begun(1, 8), GrowTo(0, 24), JournalEvent::OfWrite(3, 1, 4)});
    std::map<std::uint32_t, std::vector<ContentKey>> observed;
    // The observed map gives one key per block: LU 0 is seen at 16 blocks with key (3, 4) at LBA 3
    // and default keys elsewhere, and LU 1 is not listed.
    observed[0] = std::vector<ContentKey>(16);
    observed[0][3] = {3, 4};
    // Settle first judges the listed sizes, so 20 blocks for LU 0 is refused, since it is neither
    // the old size nor the new one.
    EXPECT_FALSE(oracle.Settle({{0, std::vector<ContentKey>(20)}})) << "a size JudgeLus refuses";
    ASSERT_TRUE(oracle.Settle(observed));
    // LU 1 was in flight and not seen, so settling removes it; from now on only LU 0 at 16 blocks
    // is an allowed listing.
    EXPECT_EQ(nullptr, oracle.Find(1));
    EXPECT_FALSE(oracle.JudgeLus({{0, 16}, {1, 8}}).empty());
    EXPECT_FALSE(oracle.JudgeLus({{0, 24}}).empty());
    EXPECT_TRUE(oracle.JudgeLus({{0, 16}}).empty());
    EXPECT_EQ(Verdict::Ok, oracle.Find(0)->Check(3, Whole(3, 4)));
    // The settled key (3, 4) is now durable, so zeros at LBA 3 are Lost.
    EXPECT_EQ(Verdict::Lost, oracle.Find(0)->Check(3, kZeros));
    // Removing LU 1 frees its number, so a new creation of LU 1 is accepted.
    EXPECT_TRUE(oracle.CreateBegun(1, 8)) << "a new creation may begin";
}

TEST(CrashOracle, RefusesWritesOutsideTheLu) {
    CrashOracle oracle(16);
    EXPECT_FALSE(oracle.Written(16, 1, 1));
    EXPECT_FALSE(oracle.Written(15, 2, 1));
    // A start of ~0 with 2 blocks would wrap past the top of the 64-bit range; it has to be
    // refused rather than land on LBA 0.
    EXPECT_FALSE(oracle.Written(~0ull, 2, 1));
    EXPECT_FALSE(oracle.Written(0, 0, 1));
    // Zero blocks and generation 0 are both refused; the latter keeps 0 free as the unwritten
    // generation.
    EXPECT_FALSE(oracle.Written(0, 1, 0));
    oracle.Durable();
    // Every refused write left no record, so each of the 16 LBAs still allows zeros after the
    // durable point.
    for (std::uint64_t lba = 0; lba < 16; ++lba) {
        EXPECT_EQ(Verdict::Ok, oracle.Check(lba, kZeros)) << lba;
    }
}

// What a checked open read and a clean close kept is the durable state:
// neither the generation it replaced nor one lost before it may come back.
TEST(CrashOracle, SettledStateIsDurable) {
    // Before settling, LBA 5 may read generation 1 (durable), 2 or 3.
    CrashOracle oracle = After({W(1), D, W(2), W(3)});
    std::vector<ContentKey> observed(16);
    observed[5] = {5, 2};
    // A settled map of 15 keys does not match the 16-block LU and is refused, leaving the earlier
    // judgement in place, as the next check shows.
    EXPECT_FALSE(oracle.Settle(std::vector<ContentKey>(15)));
    EXPECT_EQ(Verdict::Ok, oracle.Check(5, Whole(5, 3)));
    // Settling on generation 2 makes it the only allowed content; 1, 3 and zeros are then all
    // Lost.
    ASSERT_TRUE(oracle.Settle(observed));
    EXPECT_EQ(Verdict::Ok, oracle.Check(5, Whole(5, 2)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, Whole(5, 3)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, kZeros));

    // Zeros seen where a write had not been made durable.
    CrashOracle unflushed = After({W(4)});
    // Zeros seen where generation 4 was never flushed become durable, so generation 4 coming back
    // later is Lost.
    ASSERT_TRUE(unflushed.Settle(std::vector<ContentKey>(16)));
    EXPECT_EQ(Verdict::Ok, unflushed.Check(5, kZeros));
    EXPECT_EQ(Verdict::Lost, unflushed.Check(5, Whole(5, 4)));
}

// Snapshot events take (LU, serial) and, for a returned creation, the UID the device gave.
JournalEvent Snap(std::uint32_t lun, std::uint64_t serial) {
    return JournalEvent::OfSnapshot(EventKind::SnapshotBegun, lun, serial);
}
JournalEvent Snapped(std::uint32_t lun, std::uint64_t serial, std::uint64_t uid) {
    return JournalEvent::OfSnapshot(EventKind::SnapshotCreated, lun, serial, uid);
}
JournalEvent Remove(std::uint32_t lun, std::uint64_t serial) {
    return JournalEvent::OfSnapshot(EventKind::RemovalBegun, lun, serial);
}
JournalEvent Removed(std::uint32_t lun, std::uint64_t serial) {
    return JournalEvent::OfSnapshot(EventKind::SnapshotRemoved, lun, serial);
}
JournalEvent Revert(std::uint32_t lun, std::uint64_t serial) {
    return JournalEvent::OfSnapshot(EventKind::RevertBegun, lun, serial);
}
JournalEvent Reverted(std::uint32_t lun, std::uint64_t serial) {
    return JournalEvent::OfSnapshot(EventKind::Reverted, lun, serial);
}
// At5 writes one block at LBA 5 of LU 0 with the given generation.
JournalEvent At5(std::uint64_t generation) { return JournalEvent::OfWrite(5, 1, generation); }

// Which snapshots a device may list after a crash: one whose creation
// returned must be there, one whose creation had not returned or whose
// removal had begun may be, none other; UIDs, LUs and order as journaled.
TEST(CrashOracle, SnapshotListTable) {
    // In `two`, snapshot serial 10 gets UID 40 and serial 11 gets UID 41, both on LU 0.
    const std::vector<JournalEvent> two = {Snap(0, 10), Snapped(0, 10, 40), Snap(0, 11), Snapped(0, 11, 41)};
    // In `removing`, Removed is index 5, so Returned 5 leaves the removal of serial 10 in flight.
    const std::vector<JournalEvent> removing = {two[0], two[1], two[2], two[3], Remove(0, 10), Removed(0, 10)};
    // `onLu1` creates LU 1 first, because a snapshot of an LU that was never begun is refused.
    const std::vector<JournalEvent> onLu1 = {Begun(1, 8), Made(1, 8), Snap(1, 12), Snapped(1, 12, 42)};
    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        std::size_t Returned;
        std::vector<SnapshotSeen> Present;
        bool Allowed;
    };
    const std::size_t all = ~std::size_t{0};
    // SnapshotSeen is (LU, UID, serial): for example, {0, 40, 10} is serial 10 with UID 40 on LU
    // 0. With Returned 1, only Snap's return counts, so the snapshot may be absent or present with
    // any UID.
    const Case cases[] = {
        {"none made, none there", {}, all, {}, true},
        {"none made, one there", {}, all, {{0, 40, 10}}, false},
        {"one not made by the writer", {}, all, {{0, 40, 0}}, false},
        {"created: there", {two[0], two[1]}, all, {{0, 40, 10}}, true},
        {"created: missing", {two[0], two[1]}, all, {}, false},
        {"created: another UID", {two[0], two[1]}, all, {{0, 39, 10}}, false},
        {"created: on another LU", {two[0], two[1], Begun(1, 8), Made(1, 8)}, all, {{1, 40, 10}}, false},
        {"creation not returned: missing", {two[0], two[1]}, 1, {}, true},
        {"creation not returned: there, any UID", {two[0], two[1]}, 1, {{0, 77, 10}}, true},
        {"two: both", two, all, {{0, 40, 10}, {0, 41, 11}}, true},
        {"two: out of order", two, all, {{0, 41, 11}, {0, 40, 10}}, false},
        {"two: listed twice", two, all, {{0, 40, 10}, {0, 40, 10}, {0, 41, 11}}, false},
        {"two: the older missing", two, all, {{0, 41, 11}}, false},
        {"removed: gone", removing, all, {{0, 41, 11}}, true},
        {"removed: still there", removing, all, {{0, 40, 10}, {0, 41, 11}}, false},
        {"removal not returned: there", removing, 5, {{0, 40, 10}, {0, 41, 11}}, true},
        {"removal not returned: gone", removing, 5, {{0, 41, 11}}, true},
        {"removal not returned: the other one gone", removing, 5, {{0, 40, 10}}, false},
        {"second LU's snapshot", onLu1, all, {{1, 42, 12}}, true},
        {"second LU's snapshot on LU 0", onLu1, all, {{0, 42, 12}}, false},
    };
    // Each row builds its own oracle; an empty problem string means the listing was accepted.
    for (const Case& c : cases) {
        const DeviceOracle oracle = Replayed(c.Events, c.Returned);
        const std::string problem = oracle.JudgeSnapshots(c.Present);
        EXPECT_EQ(c.Allowed, problem.empty()) << c.Name << ": " << problem;
    }
}

// What a snapshot and its LU must read at LBA 5 after a crash. A snapshot
// holds exactly its LU's keys when its creation was called; its creation
// returning, or a revert returning, is a durable point of the LU; a revert
// gives the LU its newest snapshot's keys, zeros without one.
TEST(CrashOracle, SnapshotContentTable) {
    const std::size_t all = ~std::size_t{0};
    struct Case {
        const char* Name;
        std::vector<JournalEvent> Events;
        std::size_t Returned;
        // A non-zero serial judges that snapshot's content; 0 judges LU 0 itself, since serial 0
        // is never a valid snapshot.
        std::uint64_t Snapshot;  // 0: judge LU 0
        Content Read;
        Verdict Expected;
    };
    // `taken` writes generation 1, snapshots it as serial 10, and then writes generation 2, so the
    // snapshot holds (5, 1) and the LU has moved on.
    const std::vector<JournalEvent> taken = {At5(1), Snap(0, 10), Snapped(0, 10, 40), At5(2)};
    // With Returned 2, Snapped at index 2 is in flight; the snapshot still has to hold key (5, 1),
    // so zeros are Lost. The LU, however, has no durable point yet, so zeros are Ok for it.
    const Case cases[] = {
        {"snapshot: its key", taken, all, 10, Whole(5, 1), Verdict::Ok},
        {"snapshot: the later write", taken, all, 10, Whole(5, 2), Verdict::Corrupt},
        {"snapshot: zeros", taken, all, 10, kZeros, Verdict::Lost},
        {"snapshot: damaged", taken, all, 10, kDamaged, Verdict::Corrupt},
        {"snapshot not returned: its key", taken, 2, 10, Whole(5, 1), Verdict::Ok},
        {"snapshot not returned: zeros", taken, 2, 10, kZeros, Verdict::Lost},
        {"snapshot of nothing: zeros", {Snap(0, 10), Snapped(0, 10, 40), At5(1)}, all, 10, kZeros, Verdict::Ok},
        {"snapshot of nothing: the later write", {Snap(0, 10), Snapped(0, 10, 40), At5(1)}, all, 10, Whole(5, 1),
         Verdict::Corrupt},
        {"LU after the snapshot returned: zeros", taken, all, 0, kZeros, Verdict::Lost},
        {"LU after the snapshot returned: its key", taken, all, 0, Whole(5, 1), Verdict::Ok},
        {"LU after the snapshot returned: the later write", taken, all, 0, Whole(5, 2), Verdict::Ok},
        {"LU, snapshot not returned: zeros", taken, 2, 0, kZeros, Verdict::Ok},
        {"reverted: the snapshot's key", {taken[0], taken[1], taken[2], taken[3], Revert(0, 10), Reverted(0, 10)},
         all, 0, Whole(5, 1), Verdict::Ok},
        {"reverted: the write it undid", {taken[0], taken[1], taken[2], taken[3], Revert(0, 10), Reverted(0, 10)},
         all, 0, Whole(5, 2), Verdict::Lost},
        {"revert not returned: the write", {taken[0], taken[1], taken[2], taken[3], Revert(0, 10), Reverted(0, 10)},
         5, 0, Whole(5, 2), Verdict::Ok},
        {"revert not returned: the snapshot's key",
         {taken[0], taken[1], taken[2], taken[3], Revert(0, 10), Reverted(0, 10)}, 5, 0, Whole(5, 1), Verdict::Ok},
        {"reverted without snapshot: zeros", {At5(1), FlushOf(0), Revert(0, 0), Reverted(0, 0)}, all, 0, kZeros,
         Verdict::Ok},
        {"reverted without snapshot: the write back", {At5(1), FlushOf(0), Revert(0, 0), Reverted(0, 0)}, all, 0,
         Whole(5, 1), Verdict::Lost},
        {"revert to the newest of two", {At5(1), Snap(0, 10), Snapped(0, 10, 40), At5(2), Snap(0, 11),
                                         Snapped(0, 11, 41), At5(3), Revert(0, 11), Reverted(0, 11)},
         all, 0, Whole(5, 2), Verdict::Ok},
        {"revert to the newest of two: the older's key", {At5(1), Snap(0, 10), Snapped(0, 10, 40), At5(2),
                                                          Snap(0, 11), Snapped(0, 11, 41), At5(3), Revert(0, 11),
                                                          Reverted(0, 11)},
         all, 0, Whole(5, 1), Verdict::Lost},
        // After the newest went, the LU reverts to the one before it.
        {"revert after the newest was removed", {At5(1), Snap(0, 10), Snapped(0, 10, 40), At5(2), Snap(0, 11),
                                                 Snapped(0, 11, 41), Remove(0, 11), Removed(0, 11), Revert(0, 10),
                                                 Reverted(0, 10)},
         all, 0, Whole(5, 1), Verdict::Ok},
        {"a removal leaves the other snapshot", {At5(1), Snap(0, 10), Snapped(0, 10, 40), At5(2), Snap(0, 11),
                                                 Snapped(0, 11, 41), Remove(0, 10), Removed(0, 10)},
         all, 11, Whole(5, 2), Verdict::Ok},
        {"a removed snapshot reads nothing", {At5(1), Snap(0, 10), Snapped(0, 10, 40), Remove(0, 10),
                                              Removed(0, 10)},
         all, 10, Whole(5, 1), Verdict::Corrupt},
    };
    // A snapshot row's expected content comes from CheckSnapshot and SnapshotExpected; an LU row's
    // comes from Find(0).
    for (const Case& c : cases) {
        const DeviceOracle oracle = Replayed(c.Events, c.Returned);
        const Verdict verdict =
            c.Snapshot != 0 ? oracle.CheckSnapshot(c.Snapshot, 5, c.Read) : oracle.Find(0)->Check(5, c.Read);
        EXPECT_EQ(c.Expected, verdict) << c.Name << ": read " << Describe(c.Read) << ", expected "
                                       << (c.Snapshot != 0 ? oracle.SnapshotExpected(c.Snapshot, 5)
                                                           : oracle.Find(0)->Expected(5));
    }
}

// A snapshot of a grown LU is as large as the LU was; a revert to a
// snapshot older than a grow leaves the new blocks zeros.
TEST(CrashOracle, SnapshotsKeepTheirLusSize) {
    // Snapshot 10 is taken at 16 blocks; the LU then grows to 24, is written at LBA 20 with
    // generation 3, snapshotted as serial 11, and reverted to serial 10.
    const DeviceOracle oracle = Replayed({Snap(0, 10), Snapped(0, 10, 40), GrowTo(0, 24), GrewTo(0, 24),
                                          JournalEvent::OfWrite(20, 1, 3), Snap(0, 11), Snapped(0, 11, 41),
                                          Revert(0, 10), Reverted(0, 10)});
    ASSERT_NE(nullptr, oracle.SnapshotKeys(10));
    ASSERT_NE(nullptr, oracle.SnapshotKeys(11));
    // Each snapshot keeps the number of keys its LU had when it was taken: 16 for serial 10 and 24
    // for serial 11.
    EXPECT_EQ(16u, oracle.SnapshotKeys(10)->size());
    EXPECT_EQ(24u, oracle.SnapshotKeys(11)->size());
    EXPECT_EQ(Verdict::Ok, oracle.CheckSnapshot(11, 20, Whole(20, 3)));
    // LBA 20 lies beyond snapshot 10's 16 blocks, so even zeros are Corrupt there.
    EXPECT_EQ(Verdict::Corrupt, oracle.CheckSnapshot(10, 20, kZeros)) << "beyond the snapshot";
    EXPECT_EQ(Verdict::Ok, oracle.Find(0)->Check(20, kZeros));
    // The revert gives LBAs past the snapshot's size zeros, and the returned revert makes that
    // durable, so generation 3 reading back is Lost.
    EXPECT_EQ(Verdict::Lost, oracle.Find(0)->Check(20, Whole(20, 3)));
}

TEST(CrashOracle, RefusesSnapshotStepsOutOfOrder) {
    DeviceOracle oracle(16);
    EXPECT_FALSE(oracle.SnapshotBegun(1, 10)) << "an unknown LU";
    // Serial 0 is refused, since elsewhere it means "no snapshot" for a revert.
    EXPECT_FALSE(oracle.SnapshotBegun(0, 0)) << "serial 0";
    EXPECT_FALSE(oracle.SnapshotCreated(0, 10, 40)) << "never begun";
    EXPECT_FALSE(oracle.RemovalBegun(0, 10)) << "never begun";
    EXPECT_FALSE(oracle.RevertBegun(0, 10)) << "an unknown snapshot";
    ASSERT_TRUE(oracle.SnapshotBegun(0, 10));
    // Serials cannot be reused once begun, even on the same LU.
    EXPECT_FALSE(oracle.SnapshotBegun(0, 10)) << "a serial used before";
    // UID 0 is refused for a created snapshot.
    EXPECT_FALSE(oracle.SnapshotCreated(0, 10, 0)) << "UID 0";
    EXPECT_FALSE(oracle.SnapshotCreated(1, 10, 40)) << "another LU";
    ASSERT_TRUE(oracle.SnapshotCreated(0, 10, 40));
    EXPECT_FALSE(oracle.SnapshotCreated(0, 10, 40)) << "returned twice";
    EXPECT_FALSE(oracle.SnapshotRemoved(0, 10)) << "removal never begun";
    EXPECT_FALSE(oracle.RemovalBegun(1, 10)) << "another LU";
    ASSERT_TRUE(oracle.RemovalBegun(0, 10));
    ASSERT_TRUE(oracle.SnapshotRemoved(0, 10));
    // Once the removal returns, serial 10 is gone, so another removal or a revert to it is
    // refused.
    EXPECT_FALSE(oracle.RemovalBegun(0, 10)) << "removed";
    EXPECT_FALSE(oracle.RevertBegun(0, 10)) << "removed";
    // With no snapshot left, a revert to serial 0 (zeros) is accepted.
    EXPECT_TRUE(oracle.RevertBegun(0, 0)) << "no snapshot left";
    EXPECT_EQ(nullptr, oracle.SnapshotKeys(10));
}

// What a checked open found: a snapshot whose creation had not returned and
// that was there must stay, one whose removal had begun and that was gone
// must never come back.
TEST(CrashOracle, SettledSnapshots) {
    // With Returned 5, the removal of serial 10 (Removed is index 5) and the creation of serial 12
    // (only begun) are both in flight.
    DeviceOracle oracle = Replayed({Snap(0, 10), Snapped(0, 10, 40), Snap(0, 11), Snapped(0, 11, 41), Remove(0, 10),
                                    Removed(0, 10), Snap(0, 12)},
                                   5);
    std::map<std::uint32_t, std::vector<ContentKey>> observed;
    observed[0] = std::vector<ContentKey>(16);
    // Serial 11's creation returned, so a listing without it cannot be settled.
    EXPECT_FALSE(oracle.Settle(observed, {{0, 40, 10}})) << "the newer one missing";
    // The device showed 10 removed and 12 present with UID 42; both outcomes become fixed.
    ASSERT_TRUE(oracle.Settle(observed, {{0, 41, 11}, {0, 42, 12}}));
    EXPECT_EQ("", oracle.JudgeSnapshots({{0, 41, 11}, {0, 42, 12}}));
    EXPECT_NE("", oracle.JudgeSnapshots({{0, 41, 11}})) << "the one found is there to stay";
    EXPECT_NE("", oracle.JudgeSnapshots({{0, 40, 10}, {0, 41, 11}, {0, 42, 12}})) << "a removal that took";
    // After settling, serial 12's UID is known to be 42, so UID 43 is refused.
    EXPECT_NE("", oracle.JudgeSnapshots({{0, 41, 11}, {0, 43, 12}})) << "its UID is known now";
    // Serial 12 now counts as created, so its removal may begin.
    EXPECT_TRUE(oracle.RemovalBegun(0, 12));
}

TEST(CrashJournal, EventsRoundTrip) {
    // The events include the extremes: ~0 as LBA, generation, block count and serial, LU 255, and
    // an empty write-same key.
    const JournalEvent events[] = {
        JournalEvent::Of(EventKind::Opened),   JournalEvent::OfWrite(0, 1, 1),
        JournalEvent::OfWrite(~0ull, 256, ~0ull), JournalEvent::Of(EventKind::Flushed),
        JournalEvent::Of(EventKind::Paused),   JournalEvent::Of(EventKind::Closing),
        JournalEvent::Of(EventKind::Closed),   JournalEvent::OfFailure("open", 120),
        JournalEvent::OfWrite(7, 2, 9, 3),     JournalEvent::OfWriteSame(0, 4, 8, {9, 12}),
        JournalEvent::OfWriteSame(2, 4, 8, {}), JournalEvent::OfCopy(1, 10, 12, 5),
        JournalEvent::OfUnmap(255, 3, 1),      JournalEvent::Of(EventKind::Flushed, 1),
        JournalEvent::OfLu(EventKind::CreateBegun, 1, 256), JournalEvent::OfLu(EventKind::Created, 1, 256),
        JournalEvent::OfLu(EventKind::GrowBegun, 0, 1088),  JournalEvent::OfLu(EventKind::Grown, 4, ~0ull),
        JournalEvent::OfSnapshot(EventKind::SnapshotBegun, 0, 77), JournalEvent::OfSnapshot(EventKind::SnapshotCreated, 1, 77, 4096),
        JournalEvent::OfSnapshot(EventKind::RemovalBegun, 2, ~0ull), JournalEvent::OfSnapshot(EventKind::SnapshotRemoved, 0, 1),
        JournalEvent::OfSnapshot(EventKind::RevertBegun, 0, 0),  JournalEvent::OfSnapshot(EventKind::Reverted, 255, 9),
        JournalEvent::OfRefusal(0, 7, 1),      JournalEvent::OfRefusal(3, ~0ull, 1),
    };
    for (const JournalEvent& event : events) {
        // Encode produces one line ending in a newline; Decode takes the line without it, as
        // LineSplitter yields lines.
        const std::string line = Encode(event);
        ASSERT_EQ('\n', line.back());
        const auto decoded = Decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(decoded.has_value()) << line;
        // Every field is compared, including ones a given kind does not use, so encoding cannot
        // drop or invent a value in any of them.
        EXPECT_EQ(event.Kind, decoded->Kind) << line;
        EXPECT_EQ(event.Lba, decoded->Lba) << line;
        EXPECT_EQ(event.Blocks, decoded->Blocks) << line;
        EXPECT_EQ(event.Generation, decoded->Generation) << line;
        EXPECT_EQ(event.Step, decoded->Step) << line;
        EXPECT_EQ(event.Code, decoded->Code) << line;
        EXPECT_EQ(event.Lun, decoded->Lun) << line;
        EXPECT_EQ(event.From, decoded->From) << line;
        EXPECT_EQ(event.Snapshot, decoded->Snapshot) << line;
        EXPECT_EQ(event.Uid, decoded->Uid) << line;
    }
}

// The lines themselves, as a reader of a kept journal sees them: LU 0 is
// never named, other LUs follow the letter.
TEST(CrashJournal, LinesNameTheirLu) {
    // Each line is a kind letter, then ":LU" only when the LU is not 0, then the numbers separated
    // by single spaces. For example, OfWrite(3, 2, 9, 1) becomes "W:1 3 2 9".
    const struct {
        JournalEvent Event;
        const char* Line;
    } cases[] = {
        {JournalEvent::OfWrite(3, 2, 9), "W 3 2 9\n"},
        {JournalEvent::OfWrite(3, 2, 9, 1), "W:1 3 2 9\n"},
        {JournalEvent::OfWriteSame(0, 4, 8, {9, 12}), "S 4 8 9 12\n"},
        {JournalEvent::OfCopy(2, 10, 12, 5), "X:2 10 12 5\n"},
        {JournalEvent::OfUnmap(1, 3, 1), "U:1 3 1\n"},
        {JournalEvent::Of(EventKind::Flushed), "F\n"},
        {JournalEvent::Of(EventKind::Flushed, 1), "F:1\n"},
        {JournalEvent::OfLu(EventKind::CreateBegun, 1, 256), "n:1 256\n"},
        {JournalEvent::OfLu(EventKind::Grown, 0, 1088), "G 1088\n"},
        {JournalEvent::OfSnapshot(EventKind::SnapshotBegun, 1, 12), "k:1 12\n"},
        {JournalEvent::OfSnapshot(EventKind::SnapshotCreated, 0, 12, 40), "K 12 40\n"},
        {JournalEvent::OfSnapshot(EventKind::RemovalBegun, 0, 12), "r 12\n"},
        {JournalEvent::OfSnapshot(EventKind::Reverted, 1, 0), "V:1 0\n"},
        {JournalEvent::OfRefusal(1, 5, 1), "Z:1 5 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Line, Encode(c.Event));
    }
}

TEST(CrashJournal, MalformedLinesAreRefused) {
    // Decode refuses wrong field counts, non-digits, a minus sign, doubled or trailing spaces, and
    // a number too large for 64 bits, instead of accepting part of the line.
    for (const char* line : {"", "X", "O ", "F 1", "W", "W 1 2", "W 1 2 3 4", "W a 2 3", "W -1 2 3", "W 1  2 3",
                             "W 1 2 3 ", "W 1 2 99999999999999999999", "E open", "E 120", "E open x"}) {
        EXPECT_FALSE(Decode(line).has_value()) << "'" << line << "'";
    }
    // LU numbers: never 0 (LU 0 is written without one), never empty, only
    // on events of an LU.
    for (const char* line : {"W:0 1 2 3", "W: 1 2 3", "W:x 1 2 3", "W:1", "W:1:2 1 2 3", "W:99999999999 1 2 3",
                             "F:1 2", "F:", "O:1", "D:1", "E:1 open 5", "S 1 2 3", "X 1 2", "U 1", "U 1 2 3",
                             "n", "N:1", "G:1 5 6", "g:1  5", "k", "K 12", "K:1 12 40 1", "r:0 3", "V", "v x"}) {
        EXPECT_FALSE(Decode(line).has_value()) << "'" << line << "'";
    }
}

// Lines cut anywhere by the pipe come out whole; the line a killed writer
// left unfinished never does.
TEST(CrashJournal, LinesSurviveAnyCut) {
    // The last line has no newline, standing for the half-written line a killed writer leaves.
    const std::string stream = "O\nW 1 2 3\nF\nW 10 1 4";
    // Each cut from 0 to the full length splits the stream into two Appends, so every byte
    // position, including inside a number and right after a newline, is tried as a boundary.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        LineSplitter lines;
        std::vector<std::string> seen;
        std::string line;
        lines.Append(stream.data(), cut);
        // Lines are drained after each Append; a line cut in two has to come out once, whole, and
        // only after its newline arrives.
        while (lines.Next(&line)) {
            seen.push_back(line);
        }
        lines.Append(stream.data() + cut, stream.size() - cut);
        while (lines.Next(&line)) {
            seen.push_back(line);
        }
        // The unterminated "W 10 1 4" never appears, whatever the cut.
        EXPECT_EQ((std::vector<std::string>{"O", "W 1 2 3", "F"}), seen) << "cut at " << cut;
    }
}

// An image taken while the second flush had not returned: its writes may
// be there or not, the first flush's are there.
TEST(CrashJournal, OnlyReturnedFlushesMakeWritesDurable) {
    const std::vector<JournalEvent> events = {
        JournalEvent::OfWrite(5, 1, 1), JournalEvent::Of(EventKind::Flushed), JournalEvent::OfWrite(5, 1, 2),
        JournalEvent::Of(EventKind::Flushed), JournalEvent::OfWrite(5, 1, 3),
    };
    DeviceOracle before(16);
    // With Returned 3, the second flush (index 3) has not returned, so only generation 1 is
    // durable, and generations 2 and 3 may or may not be there.
    ASSERT_TRUE(Replay(events, 3, &before));
    EXPECT_EQ(Verdict::Ok, before.Lu0().Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Ok, before.Lu0().Check(5, Whole(5, 2)));
    EXPECT_EQ(Verdict::Ok, before.Lu0().Check(5, Whole(5, 3)));
    // Zeros are Lost because the first flush returned after generation 1.
    EXPECT_EQ(Verdict::Lost, before.Lu0().Check(5, kZeros));

    DeviceOracle after(16);
    // With every return counted, generation 2 is durable, so generation 1 reading back is Lost.
    ASSERT_TRUE(Replay(events, events.size(), &after));
    EXPECT_EQ(Verdict::Lost, after.Lu0().Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Ok, after.Lu0().Check(5, Whole(5, 2)));

    // LBA 5 does not fit an LU of 4 blocks, so Replay stops on the refused write and reports
    // failure.
    DeviceOracle refused(4);
    EXPECT_FALSE(Replay(events, events.size(), &refused));
}

}  // namespace
