// The command lines of `StorageHost crashtest` and `powerloss` (see
// crashtest.h): one reader for both, so that the options they share read
// alike and each refuses, in words, an option it does not take and a value
// out of its range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "crash_setup.h"

namespace StorageHost::Crash {

// `StorageHost <command> [DIR] [--name value]...`: the optional directory
// and named values.
class Arguments {
public:
    // Empty on success, else what is wrong.
    std::string Parse(int argc, char** argv);

    const std::string& Command() const { return m_Command; }
    const std::string& Directory() const { return m_Directory; }
    // The value of --name, if given.
    std::optional<std::string> Text(const std::string& name);
    // Empty on success (absent: `*out` unchanged), else what is wrong.
    std::string Number(const std::string& name, std::uint64_t* out);
    // Empty when every --name given was asked for, else the first one that was not.
    std::string Unused() const;

private:
    std::string m_Command;
    std::string m_Directory;
    std::map<std::string, std::string> m_Values;
    std::map<std::string, bool> m_Asked;
};

// What a crashtest or powerloss run was asked for. Each command reads only
// its own fields; the others keep their defaults.
struct CrashOptions {
    std::string Directory;         // empty: a temporary directory
    std::uint64_t Seed = 0;        // --seed, random when absent
    std::uint32_t PageLimit = 0;   // --page-limit: 0 no cap; every open gives it, the device does not store it
    Ops Operations = Ops::Writes;  // --ops
    bool Dedup = true;             // --dedup: the test device's setting when it is formatted
    bool MapFiles = false;         // --map-dir: the maps live in files in the device's map folder
    std::uint64_t Rounds = 8;          // crashtest --rounds, at least 1
    std::uint64_t KillWithinMs = 400;  // crashtest --kill-within-ms, at most 60000
    std::uint64_t Points = 8;          // powerloss --points, at least 1
    std::uint64_t Requests = 400;      // powerloss --requests
    // --rebuild-maps: before each check the device is opened with its maps
    // rebuilt from the log, as a host that asks for it after a crash does,
    // and that open is cut (crashtest kills it, mostly late in the open;
    // powerloss cuts copies of its writes); the check's plain open then
    // recovers from what the cut left, as the host's next open would.
    bool RebuildMaps = false;
    // --segment-pages: the test device's pages per segment file, from
    // kFewestSegmentPages to kMostSegmentPages; more than the default lets
    // segment 0 grow with the log.
    std::uint32_t SegmentPages = kTestSegmentPages;
    // --defrag off: every open of the test device goes without
    // defragmentation, so a capped space gets pages back from the log alone
    // and writers short of room wait only for the pages on their way back.
    bool Defrag = true;
};

// Reads the options of args.Command() ("crashtest" or "powerloss") into
// `*out`. Empty on success, else the first thing wrong: a bad value, an
// option the command does not take, a value out of its range.
std::string ReadCrashOptions(Arguments& args, CrashOptions* out);

// The options of the test device, which the crash child takes as well.
struct DeviceChoice {
    std::uint32_t* PageLimit;
    Ops* Operations;
    bool* Dedup;
    bool* MapFiles;
    std::uint32_t* SegmentPages;
    bool* Defrag;
};

// Reads --page-limit, --ops, --dedup, --map-dir, --segment-pages and
// --defrag (absent: unchanged).
// Empty on success, else what is wrong.
std::string ReadDeviceOptions(Arguments& args, const DeviceChoice& out);

}  // namespace StorageHost::Crash

namespace StorageHost {

// Usage lines of the public crash commands.
extern const char kCrashUsage[];

}  // namespace StorageHost
