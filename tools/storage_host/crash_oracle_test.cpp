// The crash tests' judge: a block read after a crash is told apart as zeros,
// a whole block of one (LBA, generation), or damage; the oracle accepts
// exactly what the promise allows (the durable generation or one written
// after it, zeros only where nothing was durable); the journal round-trips
// and only a flush that had returned makes writes durable.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "crash_journal.h"
#include "crash_oracle.h"

namespace {

using namespace StorageHost::Crash;

constexpr std::uint64_t kSeed = 0x5EED;

std::vector<std::uint8_t> Block(std::uint32_t size, std::uint64_t lba, std::uint64_t generation) {
    std::vector<std::uint8_t> block(size);
    FillBlock(block, {kSeed, lba, generation});
    return block;
}

Content Whole(std::uint64_t lba, std::uint64_t generation) { return {ContentKind::Block, lba, generation}; }
const Content kZeros{ContentKind::Zeros, 0, 0};
const Content kDamaged{ContentKind::Damaged, 0, 0};

TEST(CrashBlock, AWholeBlockNamesItsLbaAndGeneration) {
    for (std::uint32_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        const Content content = Classify(Block(size, 77, 1ull << 40));
        EXPECT_EQ(ContentKind::Block, content.Kind);
        EXPECT_EQ(77u, content.Lba);
        EXPECT_EQ(1ull << 40, content.Generation);
        EXPECT_EQ(ContentKind::Zeros, Classify(Block(size, 77, 0)).Kind);
    }
}

// A single changed byte anywhere (header, checksum or body) makes the block
// damaged, never another valid block.
TEST(CrashBlock, EveryChangedByteIsDamage) {
    std::vector<std::uint8_t> block = Block(512, 9, 3);
    for (std::size_t at = 0; at < block.size(); ++at) {
        block[at] ^= 0x01;
        ASSERT_EQ(ContentKind::Damaged, Classify(block).Kind) << "byte " << at;
        block[at] ^= 0x01;
    }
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
    auto splice = [&](const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& tail, std::size_t at) {
        std::vector<std::uint8_t> block(tail);
        std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(at), block.begin());
        return block;
    };
    const Case cases[] = {
        {"new first sector, old rest", splice(newer, older, 512)},
        {"old first half, new rest", splice(older, newer, size / 2)},
        {"new header only", splice(newer, older, kBlockHeaderBytes)},
        {"new first sector, zeros after", splice(newer, std::vector<std::uint8_t>(size), 512)},
        {"another LBA's body", splice(Block(size, 5, 3), Block(size, 6, 3), kBlockHeaderBytes)},
        {"no test block", std::vector<std::uint8_t>(size, 0xA5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContentKind::Damaged, Classify(c.Bytes).Kind) << c.Name;
    }
}

// One operation on LBA 5 of the oracle: a write of one generation, or a
// durable point (a flush returned).
struct Op {
    std::uint64_t Generation;  // 0: Durable()
};
constexpr Op D{0};
Op W(std::uint64_t generation) { return {generation}; }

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
    for (const Case& c : cases) {
        const CrashOracle oracle = After(c.Ops);
        EXPECT_EQ(c.Expected, oracle.Check(5, c.Read))
            << c.Name << ": read " << Describe(c.Read) << ", expected " << oracle.Expected(5);
    }
}

TEST(CrashOracle, AWriteCoversItsBlocksOnly) {
    CrashOracle oracle(16);
    ASSERT_TRUE(oracle.Written(4, 3, 7));
    oracle.Durable();
    for (std::uint64_t lba = 3; lba <= 7; ++lba) {
        const bool covered = lba >= 4 && lba <= 6;
        EXPECT_EQ(covered ? Verdict::Ok : Verdict::Corrupt, oracle.Check(lba, Whole(lba, 7))) << lba;
        EXPECT_EQ(covered ? Verdict::Lost : Verdict::Ok, oracle.Check(lba, kZeros)) << lba;
    }
    EXPECT_EQ(Verdict::Corrupt, oracle.Check(16, kZeros));
}

TEST(CrashOracle, RefusesWritesOutsideTheLu) {
    CrashOracle oracle(16);
    EXPECT_FALSE(oracle.Written(16, 1, 1));
    EXPECT_FALSE(oracle.Written(15, 2, 1));
    EXPECT_FALSE(oracle.Written(~0ull, 2, 1));
    EXPECT_FALSE(oracle.Written(0, 0, 1));
    EXPECT_FALSE(oracle.Written(0, 1, 0));
    oracle.Durable();
    for (std::uint64_t lba = 0; lba < 16; ++lba) {
        EXPECT_EQ(Verdict::Ok, oracle.Check(lba, kZeros)) << lba;
    }
}

// What a checked open read and a clean close kept is the durable state:
// neither the generation it replaced nor one lost before it may come back.
TEST(CrashOracle, SettledStateIsDurable) {
    CrashOracle oracle = After({W(1), D, W(2), W(3)});
    std::vector<std::uint64_t> observed(16, 0);
    observed[5] = 2;
    EXPECT_FALSE(oracle.Settle(std::vector<std::uint64_t>(15, 0)));
    EXPECT_EQ(Verdict::Ok, oracle.Check(5, Whole(5, 3)));
    ASSERT_TRUE(oracle.Settle(observed));
    EXPECT_EQ(Verdict::Ok, oracle.Check(5, Whole(5, 2)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, Whole(5, 3)));
    EXPECT_EQ(Verdict::Lost, oracle.Check(5, kZeros));

    // Zeros seen where a write had not been made durable.
    CrashOracle unflushed = After({W(4)});
    ASSERT_TRUE(unflushed.Settle(std::vector<std::uint64_t>(16, 0)));
    EXPECT_EQ(Verdict::Ok, unflushed.Check(5, kZeros));
    EXPECT_EQ(Verdict::Lost, unflushed.Check(5, Whole(5, 4)));
}

TEST(CrashJournal, EventsRoundTrip) {
    const JournalEvent events[] = {
        JournalEvent::Of(EventKind::Opened),   JournalEvent::OfWrite(0, 1, 1),
        JournalEvent::OfWrite(~0ull, 256, ~0ull), JournalEvent::Of(EventKind::Flushed),
        JournalEvent::Of(EventKind::Paused),   JournalEvent::Of(EventKind::Closing),
        JournalEvent::Of(EventKind::Closed),   JournalEvent::OfFailure("open", 120),
    };
    for (const JournalEvent& event : events) {
        const std::string line = Encode(event);
        ASSERT_EQ('\n', line.back());
        const auto decoded = Decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(decoded.has_value()) << line;
        EXPECT_EQ(event.Kind, decoded->Kind) << line;
        EXPECT_EQ(event.Lba, decoded->Lba) << line;
        EXPECT_EQ(event.Blocks, decoded->Blocks) << line;
        EXPECT_EQ(event.Generation, decoded->Generation) << line;
        EXPECT_EQ(event.Step, decoded->Step) << line;
        EXPECT_EQ(event.Code, decoded->Code) << line;
    }
}

TEST(CrashJournal, MalformedLinesAreRefused) {
    for (const char* line : {"", "X", "O ", "F 1", "W", "W 1 2", "W 1 2 3 4", "W a 2 3", "W -1 2 3", "W 1  2 3",
                             "W 1 2 3 ", "W 1 2 99999999999999999999", "E open", "E 120", "E open x"}) {
        EXPECT_FALSE(Decode(line).has_value()) << "'" << line << "'";
    }
}

// Lines cut anywhere by the pipe come out whole; the line a killed writer
// left unfinished never does.
TEST(CrashJournal, LinesSurviveAnyCut) {
    const std::string stream = "O\nW 1 2 3\nF\nW 10 1 4";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        LineSplitter lines;
        std::vector<std::string> seen;
        std::string line;
        lines.Append(stream.data(), cut);
        while (lines.Next(&line)) {
            seen.push_back(line);
        }
        lines.Append(stream.data() + cut, stream.size() - cut);
        while (lines.Next(&line)) {
            seen.push_back(line);
        }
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
    CrashOracle before(16);
    ASSERT_TRUE(Replay(events, 3, &before));
    EXPECT_EQ(Verdict::Ok, before.Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Ok, before.Check(5, Whole(5, 2)));
    EXPECT_EQ(Verdict::Ok, before.Check(5, Whole(5, 3)));
    EXPECT_EQ(Verdict::Lost, before.Check(5, kZeros));

    CrashOracle after(16);
    ASSERT_TRUE(Replay(events, events.size(), &after));
    EXPECT_EQ(Verdict::Lost, after.Check(5, Whole(5, 1)));
    EXPECT_EQ(Verdict::Ok, after.Check(5, Whole(5, 2)));

    CrashOracle refused(4);
    EXPECT_FALSE(Replay(events, events.size(), &refused));
}

}  // namespace
