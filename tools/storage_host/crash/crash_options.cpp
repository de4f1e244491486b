/*
 * Turns the crashtest and powerloss command lines into CrashOptions. Arguments::Parse splits argv
 * into a command, an optional directory and --name value pairs; Text and Number hand out values
 * and record every name asked for, absent or not. ReadCrashOptions picks the command's row in
 * kCommands, reads its three number options, the shared device options and --rebuild-maps, then
 * checks the ranges that depend on several options, then refuses any option no reader asked for,
 * and last runs the command's own check. Each step runs only while no problem has been found, so
 * the first problem found is the one returned.
 */
#include "crash_options.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace StorageHost::Crash {

namespace {

constexpr std::uint64_t kMostKillWithinMs = 60000;

// Reads --page-limit: absent or 0 is no cap, else at least kMinPageLimit.
std::string ReadPageLimit(Arguments& args, std::uint32_t* out) {
    // Starting from *out keeps the current value when the option is absent; reading into 64 bits
    // lets 4294967296 reach the range message below instead of failing as a bad number.
    std::uint64_t limit = *out;
    const std::string problem = args.Number("page-limit", &limit);
    if (!problem.empty()) {
        return problem;
    }
    // Zero passes as "no cap"; any other value must lie in range, so --page-limit 15 is refused
    // (the tests show kMinPageLimit as 16).
    if (limit != 0 && (limit < kMinPageLimit || limit > std::numeric_limits<std::uint32_t>::max())) {
        return "--page-limit must be 0 (no cap) or from " + std::to_string(kMinPageLimit) + " to " +
               std::to_string(std::numeric_limits<std::uint32_t>::max()) + " pages, not " + std::to_string(limit);
    }
    *out = static_cast<std::uint32_t>(limit);
    return {};
}

// Reads --segment-pages: from kFewestSegmentPages to kMostSegmentPages.
std::string ReadSegmentPages(Arguments& args, std::uint32_t* out) {
    // Read into 64 bits for the same reason as the page limit, so 67108864 gets the range message.
    std::uint64_t pages = *out;
    const std::string problem = args.Number("segment-pages", &pages);
    if (!problem.empty()) {
        return problem;
    }
    if (pages < kFewestSegmentPages || pages > kMostSegmentPages) {
        return "--segment-pages must be from " + std::to_string(kFewestSegmentPages) + " (segment 0 holds the "
               "device root's two pages before the log) to " + std::to_string(kMostSegmentPages) +
               " (a segment's blocks must fit in 32 bits), not " + std::to_string(pages);
    }
    *out = static_cast<std::uint32_t>(pages);
    return {};
}

// The smallest cap a run takes: what its operations need, and no less than
// segment 0, which the engine lays out whole inside the cap.
std::uint32_t SmallestCap(const CrashOptions& options) {
    // For example --ops mixed with --segment-pages 256: MinPageLimit gives 128 (per the tests), so
    // the smallest cap is 256.
    return std::max(MinPageLimit(options.Operations), options.SegmentPages);
}

std::string CheckPageLimit(const CrashOptions& options) {
    // An uncapped run (0) needs no check.
    if (options.PageLimit == 0 || options.PageLimit >= SmallestCap(options)) {
        return {};
    }
    std::string problem = "--page-limit " + std::to_string(options.PageLimit) + " is too small for --ops " +
                          OpsName(options.Operations);
    // The message names --segment-pages only when the cap covers the operations but not segment 0
    // (128 for mixed with 256 pages per segment); when the operations do not fit either (writes at
    // 64 with 64 pages per segment), it names only the operations' minimum.
    if (options.PageLimit >= MinPageLimit(options.Operations)) {
        return problem + " with --segment-pages " + std::to_string(options.SegmentPages) + ": at least " +
               std::to_string(SmallestCap(options)) + " pages, segment 0 lies inside the cap";
    }
    return problem + ": at least " + std::to_string(MinPageLimit(options.Operations)) + " pages (" +
           std::to_string(kMinPageLimit) + " with --ops fill)";
}

// Reads --ops: "writes", "mixed", "snapshots", "defrag", "fill", "shared-grow", "shared-pool" or "low-space".
std::string ReadOps(Arguments& args, Ops* out) {
    // An absent --ops leaves *out unchanged.
    const std::optional<std::string> text = args.Text("ops");
    if (!text) {
        return {};
    }
    // Each name is compared with OpsName's text, so the accepted spellings are exactly those
    // OpsName returns.
    for (const Ops ops : {Ops::Writes, Ops::Mixed, Ops::Snapshots, Ops::Defrag, Ops::Fill, Ops::SharedGrow,
                          Ops::SharedPool, Ops::LowSpace}) {
        if (*text == OpsName(ops)) {
            *out = ops;
            return {};
        }
    }
    return "--ops must be writes, mixed, snapshots, defrag, fill, shared-grow, shared-pool or low-space, not " +
           *text;
}

// Reads --<name>: "on" or "off".
std::string ReadSwitch(Arguments& args, const std::string& name, bool* on) {
    const std::optional<std::string> text = args.Text(name);
    // The value is checked before it is stored, so a bad one leaves *on unchanged.
    if (text && *text != "on" && *text != "off") {
        return "--" + name + " must be on or off, not " + *text;
    }
    if (text) {
        *on = *text == "on";
    }
    return {};
}

// --ops defrag asks the engine to defragment while the child writes. The
// low-space overwrites keep a capped space at its mark only while
// defragmentation gathers their live blocks: without it a run's writes were
// refused (112) within ten rounds at 128 pages.
std::string CheckDefrag(const CrashOptions& options) {
    if (options.Defrag) {
        return {};
    }
    if (options.Operations == Ops::Defrag) {
        return "--ops defrag needs --defrag on";
    }
    // Low-space overwrites without defragmentation are refused only under a cap; with --page-limit
    // 0 they pass.
    if (options.Operations == Ops::LowSpace && options.PageLimit != 0) {
        return "--ops low-space under a --page-limit needs --defrag on: without it its overwrites leave pages too "
               "fragmented for the log alone to free, and its writer takes no refusal";
    }
    return {};
}

std::string CheckCrashTest(const CrashOptions& options) {
    // Both limits share one message, so either fault gives the same text.
    if (options.Rounds == 0 || options.KillWithinMs > kMostKillWithinMs) {
        return "--rounds must be at least 1 and --kill-within-ms at most " + std::to_string(kMostKillWithinMs);
    }
    return {};
}

std::string CheckPowerLoss(const CrashOptions& options) {
    return options.Points == 0 ? "--points must be at least 1" : "";
}

struct NumberOption {
    const char* Name;
    // A pointer to member lets one table row read into a different CrashOptions field per command.
    std::uint64_t CrashOptions::*Field;
};

// A command's whole-number options, in the order they are read, and the
// check of their ranges once all are read.
struct CommandOptions {
    const char* Command;
    // Each command reads exactly three whole-number options; the loop in ReadCrashOptions reads
    // all three.
    NumberOption Numbers[3];
    std::string (*Check)(const CrashOptions&);
};

const CommandOptions kCommands[] = {
    {"crashtest",
     {{"rounds", &CrashOptions::Rounds}, {"seed", &CrashOptions::Seed}, {"kill-within-ms", &CrashOptions::KillWithinMs}},
     CheckCrashTest},
    {"powerloss",
     {{"seed", &CrashOptions::Seed}, {"points", &CrashOptions::Points}, {"requests", &CrashOptions::Requests}},
     CheckPowerLoss},
};

}  // namespace

std::string Arguments::Parse(int argc, char** argv) {
    if (argc < 2) {
        return "a command is needed";
    }
    m_Command = argv[1];
    int i = 2;
    // Only the word right after the command may be the directory, and only if it does not start
    // with "--"; a second bare word is then refused by the loop as an unexpected argument.
    if (i < argc && std::string(argv[i]).rfind("--", 0) != 0) {
        m_Directory = argv[i++];
    }
    // Words are taken in pairs, name then value; the value is taken as it stands, even if it
    // starts with "--".
    for (; i < argc; i += 2) {
        const std::string name = argv[i];
        // A bare "--" has no name and is refused.
        if (name.rfind("--", 0) != 0 || name.size() == 2) {
            return "unexpected argument " + name;
        }
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        // A repeated option keeps its last value.
        m_Values[name.substr(2)] = argv[i + 1];
    }
    return {};
}

std::optional<std::string> Arguments::Text(const std::string& name) {
    // Recorded as asked even when absent, so Unused reports only names that no reader looked for.
    m_Asked[name] = true;
    const auto found = m_Values.find(name);
    if (found == m_Values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Arguments::Number(const std::string& name, std::uint64_t* out) {
    const std::optional<std::string> text = Text(name);
    if (!text) {
        return {};
    }
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, value);
    // The digit check refuses a sign, spaces or letters ("-1", "1x"); from_chars's error catches a
    // value past 64 bits such as 18446744073709551616; the end check catches trailing text; an
    // empty value is refused outright.
    if (text->empty() || text->find_first_not_of("0123456789") != std::string::npos || parsed.ec != std::errc() ||
        parsed.ptr != end) {
        return "bad value for --" + name + ": " + *text;
    }
    *out = value;
    return {};
}

std::string Arguments::Unused() const {
    // m_Values is ordered by name, so with several unknown options the first in name order is
    // reported.
    for (const auto& [name, value] : m_Values) {
        if (m_Asked.count(name) == 0) {
            return "unknown option --" + name;
        }
    }
    return {};
}

std::string ReadDeviceOptions(Arguments& args, const DeviceChoice& out) {
    // Stops at the first problem; the options after it are not read, so they are not marked asked
    // either.
    std::string problem = ReadPageLimit(args, out.PageLimit);
    if (problem.empty()) {
        problem = ReadOps(args, out.Operations);
    }
    if (problem.empty()) {
        problem = ReadSwitch(args, "dedup", out.Dedup);
    }
    if (problem.empty()) {
        problem = ReadSwitch(args, "map-dir", out.MapFiles);
    }
    if (problem.empty()) {
        problem = ReadSegmentPages(args, out.SegmentPages);
    }
    if (problem.empty()) {
        problem = ReadSwitch(args, "defrag", out.Defrag);
    }
    return problem;
}

std::string ReadCrashOptions(Arguments& args, CrashOptions* out) {
    const CommandOptions* command = nullptr;
    // Command names are distinct, so at most one row matches.
    for (const CommandOptions& known : kCommands) {
        if (args.Command() == known.Command) {
            command = &known;
        }
    }
    if (command == nullptr) {
        return "unknown crash command " + args.Command();
    }
    out->Directory = args.Directory();
    // The random seed is set before the numbers are read, so a given --seed replaces it.
    out->Seed = RandomSeed();
    std::string problem;
    for (const NumberOption& number : command->Numbers) {
        if (problem.empty()) {
            problem = args.Number(number.Name, &(out->*number.Field));
        }
    }
    if (problem.empty()) {
        problem = ReadDeviceOptions(
            args, {&out->PageLimit, &out->Operations, &out->Dedup, &out->MapFiles, &out->SegmentPages, &out->Defrag});
    }
    if (problem.empty()) {
        problem = ReadSwitch(args, "rebuild-maps", &out->RebuildMaps);
    }
    if (problem.empty()) {
        // Run only after every read, since the cap check depends on --ops and --segment-pages as
        // well.
        problem = CheckPageLimit(*out);
    }
    if (problem.empty()) {
        problem = CheckDefrag(*out);
    }
    if (problem.empty()) {
        // Every reader has asked its names by now, so an option left over belongs to no reader of
        // this command, such as --points given to crashtest.
        problem = args.Unused();
    }
    if (problem.empty()) {
        // The command's own range check runs last, so an unknown option is reported before, for
        // instance, --rounds 0.
        problem = command->Check(*out);
    }
    return problem;
}

}  // namespace StorageHost::Crash

namespace StorageHost {

const char kCrashUsage[] =
    "       StorageHost crashtest [DIR] [--rounds N] [--seed S] [--kill-within-ms M] [--page-limit P]\n"
    "                             [--ops writes|mixed|snapshots|defrag|fill|shared-grow|shared-pool|low-space]\n"
    "                             [--dedup on|off] [--map-dir on|off] [--rebuild-maps on|off]\n"
    "                             [--segment-pages N] [--defrag on|off]\n"
    "       StorageHost powerloss [DIR] [--seed S] [--points N] [--requests R] [--page-limit P]\n"
    "                             [--ops writes|mixed|snapshots|defrag|fill|shared-grow|shared-pool|low-space]\n"
    "                             [--dedup on|off] [--map-dir on|off] [--rebuild-maps on|off]\n"
    "                             [--segment-pages N] [--defrag on|off]\n";

}  // namespace StorageHost
