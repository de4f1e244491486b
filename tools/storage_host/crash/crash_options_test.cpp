// The crash commands' command lines: each command takes its own options and
// the shared ones, refuses the other's, and names a bad value or range.
#include "crash_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace StorageHost::Crash;

// One command line and what the reader makes of it: the problem, or (when
// none) the options.
struct OptionsCase {
    const char* What;
    // The test puts "StorageHost" in front before parsing.
    std::vector<std::string> Line;  // after "StorageHost"
    std::string Problem;
    // Ignored when Problem is not empty; those cases give {}.
    CrashOptions Expected;
};

// The parameters put mapFiles after requests, but the braces list the fields in CrashOptions'
// declaration order; the trailing defaults let most cases leave out the later options.
CrashOptions With(std::string directory, std::uint64_t seed, std::uint32_t pageLimit, Ops ops, bool dedup,
                  std::uint64_t rounds, std::uint64_t killWithinMs, std::uint64_t points, std::uint64_t requests,
                  bool mapFiles = false, bool rebuildMaps = false, std::uint32_t segmentPages = kTestSegmentPages,
                  bool defrag = true) {
    return {std::move(directory), seed, pageLimit, ops, dedup, mapFiles, rounds, killWithinMs, points, requests,
            rebuildMaps, segmentPages, defrag};
}

// The cases give accepted lines first, then unknown options, bad values and out-of-range values.
// Accepted cases always pass --seed, since an absent seed is random and could not be compared.
// Boundaries are tested from both sides: a cap of 16 for fill, a cap equal to segment 0 (64 and
// 64), segments of 2 and 67108863 pages against 1 and 67108864. "a bad value before an unknown
// option" shows a number is checked before unknown options are, though --frob comes first on the
// line.
const OptionsCase kOptionsCases[] = {
    {"crashtest, everything given",
     {"crashtest", "/w", "--rounds", "3", "--seed", "7", "--kill-within-ms", "60000", "--page-limit", "128", "--ops",
      "mixed", "--dedup", "off", "--map-dir", "on"},
     "",
     With("/w", 7, 128, Ops::Mixed, false, 3, 60000, 8, 400, true)},
    {"crashtest, defaults", {"crashtest", "--seed", "1"}, "", With("", 1, 0, Ops::Writes, true, 8, 400, 8, 400)},
    {"powerloss, everything given",
     {"powerloss", "/w", "--seed", "9", "--points", "3", "--requests", "99", "--page-limit", "128", "--ops",
      "snapshots", "--dedup", "on", "--map-dir", "on"},
     "",
     With("/w", 9, 128, Ops::Snapshots, true, 8, 400, 3, 99, true)},
    {"the smallest cap, filling", {"crashtest", "--seed", "4", "--page-limit", "16", "--ops", "fill"}, "",
     With("", 4, 16, Ops::Fill, true, 8, 400, 8, 400)},
    {"maps rebuilt at each check", {"powerloss", "--seed", "5", "--rebuild-maps", "on"}, "",
     With("", 5, 0, Ops::Writes, true, 8, 400, 8, 400, false, true)},
    {"segments that grow with the log", {"powerloss", "--seed", "3", "--segment-pages", "64"}, "",
     With("", 3, 0, Ops::Writes, true, 8, 400, 8, 400, false, false, 64)},
    {"a cap that holds segment 0 and the operations", {"crashtest", "--seed", "3", "--segment-pages", "64",
                                                       "--page-limit", "128", "--ops", "defrag"}, "",
     With("", 3, 128, Ops::Defrag, true, 8, 400, 8, 400, false, false, 64)},
    {"filling exactly segment 0", {"crashtest", "--seed", "3", "--segment-pages", "64", "--page-limit", "64",
                                   "--ops", "fill"}, "",
     With("", 3, 64, Ops::Fill, true, 8, 400, 8, 400, false, false, 64)},
    {"two pages per segment: the root's", {"powerloss", "--seed", "3", "--segment-pages", "2", "--page-limit", "16",
                                           "--ops", "fill"}, "",
     With("", 3, 16, Ops::Fill, true, 8, 400, 8, 400, false, false, 2)},
    {"the largest segment the engine takes", {"crashtest", "--seed", "3", "--segment-pages", "67108863"}, "",
     With("", 3, 0, Ops::Writes, true, 8, 400, 8, 400, false, false, 67108863)},
    {"powerloss, no cap and defrag", {"powerloss", "--seed", "2", "--page-limit", "0", "--ops", "defrag"}, "",
     With("", 2, 0, Ops::Defrag, true, 8, 400, 8, 400)},
    {"a small cap filled without defragmentation",
     {"crashtest", "--seed", "2", "--page-limit", "32", "--ops", "fill", "--defrag", "off"}, "",
     With("", 2, 32, Ops::Fill, true, 8, 400, 8, 400, false, false, kTestSegmentPages, false)},
    {"powerloss, writes without defragmentation", {"powerloss", "--seed", "2", "--page-limit", "128", "--defrag",
                                                   "off", "--dedup", "off"}, "",
     With("", 2, 128, Ops::Writes, false, 8, 400, 8, 400, false, false, kTestSegmentPages, false)},
    {"low-space overwrites without defragmentation and no cap",
     {"powerloss", "--seed", "2", "--ops", "low-space", "--defrag", "off"}, "",
     With("", 2, 0, Ops::LowSpace, true, 8, 400, 8, 400, false, false, kTestSegmentPages, false)},

    {"an option of the other command", {"crashtest", "--seed", "1", "--points", "3"}, "unknown option --points", {}},
    {"an option of the other command", {"powerloss", "--rounds", "3"}, "unknown option --rounds", {}},
    {"a misspelt option", {"powerloss", "--pionts", "3"}, "unknown option --pionts", {}},
    {"a crash child's option", {"crashtest", "--journal-fd", "3"}, "unknown option --journal-fd", {}},

    {"not a number", {"crashtest", "--rounds", "many"}, "bad value for --rounds: many", {}},
    {"a sign", {"powerloss", "--seed", "-1"}, "bad value for --seed: -1", {}},
    {"past 64 bits", {"powerloss", "--requests", "18446744073709551616"},
     "bad value for --requests: 18446744073709551616", {}},
    {"a bad value before an unknown option", {"crashtest", "--frob", "1", "--kill-within-ms", "1x"},
     "bad value for --kill-within-ms: 1x", {}},

    {"no rounds", {"crashtest", "--rounds", "0"}, "--rounds must be at least 1 and --kill-within-ms at most 60000", {}},
    {"a kill too late", {"crashtest", "--kill-within-ms", "60001"},
     "--rounds must be at least 1 and --kill-within-ms at most 60000", {}},
    {"no points", {"powerloss", "--points", "0"}, "--points must be at least 1", {}},
    {"a cap below LU 0", {"crashtest", "--page-limit", "15"},
     "--page-limit must be 0 (no cap) or from 16 to 4294967295 pages, not 15", {}},
    {"a cap the other workloads do not fit", {"crashtest", "--page-limit", "32", "--ops", "snapshots"},
     "--page-limit 32 is too small for --ops snapshots: at least 128 pages (16 with --ops fill)", {}},
    {"a cap the low-space overwrites do not fit", {"powerloss", "--page-limit", "64", "--ops", "low-space"},
     "--page-limit 64 is too small for --ops low-space: at least 128 pages (16 with --ops fill)", {}},
    {"a cap the pool's LUs do not fit", {"crashtest", "--page-limit", "128", "--ops", "shared-pool"},
     "--page-limit 128 is too small for --ops shared-pool: at least 256 pages (16 with --ops fill)", {}},
    {"a cap smaller than segment 0", {"crashtest", "--page-limit", "16", "--ops", "fill", "--segment-pages", "64"},
     "--page-limit 16 is too small for --ops fill with --segment-pages 64: at least 64 pages, segment 0 lies "
     "inside the cap",
     {}},
    {"a cap that the operations fit but segment 0 does not",
     {"powerloss", "--page-limit", "128", "--ops", "mixed", "--segment-pages", "256"},
     "--page-limit 128 is too small for --ops mixed with --segment-pages 256: at least 256 pages, segment 0 lies "
     "inside the cap",
     {}},
    {"a cap too small for the operations with any segment",
     {"crashtest", "--page-limit", "64", "--ops", "writes", "--segment-pages", "64"},
     "--page-limit 64 is too small for --ops writes: at least 128 pages (16 with --ops fill)", {}},
    {"no pages per segment", {"crashtest", "--segment-pages", "0"},
     "--segment-pages must be from 2 (segment 0 holds the device root's two pages before the log) to 67108863 (a "
     "segment's blocks must fit in 32 bits), not 0",
     {}},
    {"a segment 0 of the root's first page alone", {"powerloss", "--segment-pages", "1"},
     "--segment-pages must be from 2 (segment 0 holds the device root's two pages before the log) to 67108863 (a "
     "segment's blocks must fit in 32 bits), not 1",
     {}},
    {"a segment whose blocks pass 32 bits", {"powerloss", "--segment-pages", "67108864"},
     "--segment-pages must be from 2 (segment 0 holds the device root's two pages before the log) to 67108863 (a "
     "segment's blocks must fit in 32 bits), not 67108864",
     {}},
    {"pages per segment not a number", {"powerloss", "--segment-pages", "64k"}, "bad value for --segment-pages: 64k",
     {}},
    {"a cap past 32 bits", {"powerloss", "--page-limit", "4294967296"},
     "--page-limit must be 0 (no cap) or from 16 to 4294967295 pages, not 4294967296", {}},
    {"unknown operations", {"powerloss", "--ops", "reads"},
     "--ops must be writes, mixed, snapshots, defrag, fill, shared-grow, shared-pool or low-space, not reads",
     {}},
    {"dedup neither on nor off", {"crashtest", "--dedup", "yes"}, "--dedup must be on or off, not yes", {}},
    {"map files neither on nor off", {"powerloss", "--map-dir", "/m"}, "--map-dir must be on or off, not /m", {}},
    {"a rebuild neither on nor off", {"crashtest", "--rebuild-maps", "1"}, "--rebuild-maps must be on or off, not 1",
     {}},
    {"defragmentation neither on nor off", {"powerloss", "--defrag", "no"}, "--defrag must be on or off, not no", {}},
    {"defragmentation asked for and left off", {"crashtest", "--ops", "defrag", "--defrag", "off"},
     "--ops defrag needs --defrag on", {}},
    {"low-space overwrites of a cap without defragmentation",
     {"crashtest", "--page-limit", "128", "--ops", "low-space", "--defrag", "off"},
     "--ops low-space under a --page-limit needs --defrag on: without it its overwrites leave pages too "
     "fragmented for the log alone to free, and its writer takes no refusal",
     {}},
};

TEST(CrashOptions, ReadsEachCommandsOptionsAndRefusesTheRest) {
    for (const OptionsCase& c : kOptionsCases) {
        // Labels any failure inside the loop with the case's What text.
        SCOPED_TRACE(c.What);
        std::vector<std::string> line = c.Line;
        // Parse takes the command from argv[1], so the program name must come first.
        line.insert(line.begin(), "StorageHost");
        std::vector<char*> argv;
        // The pointers point into `line`'s strings, which stay alive until Parse has copied them
        // into `args`.
        for (std::string& word : line) {
            argv.push_back(word.data());
        }
        Arguments args;
        // Every table line is one Parse accepts; the expected problems all come from
        // ReadCrashOptions.
        ASSERT_EQ("", args.Parse(static_cast<int>(argv.size()), argv.data()));
        // Default-constructed, so a field no option names must keep CrashOptions' own default to
        // match Expected.
        CrashOptions got;
        EXPECT_EQ(c.Problem, ReadCrashOptions(args, &got));
        // After a problem the reading stopped partway, so the fields are not compared.
        if (!c.Problem.empty()) {
            continue;
        }
        const CrashOptions& want = c.Expected;
        EXPECT_EQ(want.Directory, got.Directory);
        EXPECT_EQ(want.Seed, got.Seed);
        EXPECT_EQ(want.PageLimit, got.PageLimit);
        // Compared through OpsName, so a mismatch is printed as the operation names.
        EXPECT_EQ(OpsName(want.Operations), std::string(OpsName(got.Operations)));
        EXPECT_EQ(want.Dedup, got.Dedup);
        EXPECT_EQ(want.MapFiles, got.MapFiles);
        EXPECT_EQ(want.Rounds, got.Rounds);
        EXPECT_EQ(want.KillWithinMs, got.KillWithinMs);
        EXPECT_EQ(want.Points, got.Points);
        EXPECT_EQ(want.Requests, got.Requests);
        EXPECT_EQ(want.RebuildMaps, got.RebuildMaps);
        EXPECT_EQ(want.SegmentPages, got.SegmentPages);
        EXPECT_EQ(want.Defrag, got.Defrag);
    }
}

// Lines Parse itself refuses, so ReadCrashOptions is never called on them.
TEST(CrashOptions, CommandLinesTheReaderNeverSees) {
    const struct {
        std::vector<std::string> Line;
        const char* Problem;
    } cases[] = {
        {{"StorageHost"}, "a command is needed"},
        {{"StorageHost", "crashtest", "--seed"}, "missing value after --seed"},
        {{"StorageHost", "powerloss", "/w", "/v"}, "unexpected argument /v"},
        {{"StorageHost", "powerloss", "--", "1"}, "unexpected argument --"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> line = c.Line;
        std::vector<char*> argv;
        for (std::string& word : line) {
            argv.push_back(word.data());
        }
        Arguments args;
        // The last word of the line tells the failing case apart.
        EXPECT_EQ(c.Problem, args.Parse(static_cast<int>(argv.size()), argv.data())) << c.Line.back();
    }
}

}  // namespace
