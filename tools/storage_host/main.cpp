// StorageHost: a host of the storage engine on the command line.
//
//   StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]
//       formats a new device in DIR (made when missing; refused when it
//       already holds a device of that prefix or an older device's files;
//       a failed format removes what it made)
//   StorageHost info DIR [--prefix NAME]
//       opens the device read-only and prints its header, the superblock
//       in use and the LU list, and names what it cannot read
//   StorageHost check DIR [--prefix NAME]
//       runs the engine's check mode on the device (read-only: nothing on
//       the device changes), prints each step and the verdict (inspect/check.h);
//       exit status 0 only for a sound device
//   StorageHost demo [DIR] [--size-mib N] [--write-mib N] [--depth N] [--seed N]
//                    [--block-size B] [--page-size P] [--no-dedup] [--prefix NAME] [--map-dir MAPDIR]
//       formats a device in DIR (a temporary directory when none is given),
//       writes, reads back and verifies a pattern through the asynchronous
//       path, flushes LU 0 and shuts the engine down
//   StorageHost crashtest [DIR] ... / StorageHost powerloss [DIR] ...
//       the crash-consistency tests (crash/crashtest.h)
//   StorageHost damage DIR [--trials N] [--seed S] [--prefix NAME] [--work W] [--map-dir FOLDER]
//       damaged copies of the closed device in DIR, each opened and read
//       against an undamaged copy (crash/damage.h)
//   StorageHost bench DIR [--seconds S] [--threads T] [--depth D] [--blocks N] [--pattern rand|seq]
//                         [--dedup on|off] [--data unique|dup|zero] [--read] [--size-mib M]
//       measures the volume under DIR, then the engine's writes (and with
//       --read its reads) on a new device there, each against the volume;
//       prints one "RESULT ..." line per figure (bench/bench.h)
//
// format, info and check send the engine's trace to --log FILE (or
// $JOTLIB_LOG_FILE), to the console with --trace, else to a temporary file
// that is named after a failure and removed after a success.
//
// Exit status 0 on success (and for --help), 1 on a failure (named on
// standard error) or a damaged device (check, info), 2 for a usage error or
// a block size, page size or device size the engine does not allow, 128 +
// the signal after SIGINT, SIGTERM or SIGHUP (what the command made removed
// first). `StorageHost COMMAND --help` prints that command's help.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench.h"
#include "check.h"
#include "crashtest.h"
#include "damage.h"
#include "demo.h"
#include "device_files.h"
#include "device_info.h"
#include "device_limits.h"
#include "engine_log.h"
#include "engine_object.h"
#include "interrupt_cleanup.h"
#include "parse_decimal.h"
#include "progress_line.h"
#include "storage_host.h"

namespace {

using StorageHost::EngineObject;
using StorageHost::ErrorText;
namespace fs = std::filesystem;

struct Options {
    std::string command;
    std::string directory;
    std::string prefix = "dev";
    std::uint64_t sizeGiB = 1;
    std::uint32_t blockSize = 4096;
    std::uint32_t pageSize = 4194304;
    std::string logFile;  // --log
    bool trace = false;   // --trace
    StorageHost::DemoOptions demo;
};

// Each command's synopsis and what it does: `StorageHost CMD --help`.
struct CommandHelp {
    const char* Name;
    std::string Synopsis;
    const char* Description;
};

const char kLogOptions[] =
    "The engine's trace goes to --log FILE (or $JOTLIB_LOG_FILE), to standard error with --trace,\n"
    "else to a temporary file that is removed after a success and named after a failure.\n";

std::vector<CommandHelp> Commands() {
    return {
        {"format", "StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]\n"
                   "                          [--log FILE] [--trace]\n",
         "Formats a new device in DIR (made when missing; refused when DIR already holds a device of that\n"
         "prefix or an older device's files). --size-gib: LU 0 in whole GiB, digits only (default 1).\n"
         "A format that fails or is interrupted removes the files it made, and DIR when it made it.\n"},
        {"info", "StorageHost info DIR [--prefix NAME] [--log FILE] [--trace]\n",
         "Opens the device read-only (no byte of it changes) and prints its header, both superblock\n"
         "copies, the superblock in use and the LU list; what it cannot read it names.\n"},
        {"check", "StorageHost check DIR [--prefix NAME] [--log FILE] [--trace]\n",
         "Runs the engine's check mode on the device (read-only: no byte of it changes): the log a\n"
         "recovery would walk, the maps, and with deduplication every data block against its content\n"
         "hash. Prints each step, every fault and fallback it met and a verdict; exit status 0 only\n"
         "for a sound device.\n"},
        {"demo", "StorageHost demo [DIR] [--size-mib N] [--write-mib N] [--depth N] [--seed N]\n"
                 "                        [--block-size B] [--page-size P] [--no-dedup] [--prefix NAME]\n"
                 "                        [--map-dir MAPDIR]\n",
         "Formats a device in DIR (a temporary directory when none is given, removed at the end),\n"
         "writes, reads back and verifies a pattern, flushes, defragments, reopens, takes and compares\n"
         "snapshots and shuts the engine down. --map-dir keeps the maps in files in MAPDIR.\n"},
        {"crashtest", StorageHost::UsageLines(StorageHost::kCrashUsage, "crashtest"),
         "Kills a writing child process at random moments, reopens the device and checks every block;\n"
         "prints a RESULT line and exits 0 only when nothing was lost or corrupt.\n"
         "--segment-pages N formats the test device with N pages per segment file (default 4, which\n"
         "segment 0 takes whole at format); with more, segment 0's file grows as the log goes on and\n"
         "the engine allocates it ahead of the log. A --page-limit must then hold segment 0: at\n"
         "least N pages, besides the minimum of the --ops.\n"},
        {"powerloss", StorageHost::UsageLines(StorageHost::kCrashUsage, "powerloss"),
         "Copies the device's files as a power loss would leave them at N to 2N points of a run\n"
         "(before a page write, and with the write torn) and opens and checks each copy; prints a\n"
         "RESULT line and exits 0 only when nothing was lost or corrupt. --segment-pages as for\n"
         "crashtest.\n"},
        {"damage", StorageHost::UsageLines(StorageHost::kDamageUsage, "damage"),
         "Damages copies of the closed device in DIR (never DIR itself) in many ways, opens each and\n"
         "reads every block against an undamaged copy; prints a RESULT line and exits 0 only when no\n"
         "read returned wrong data.\n"},
        {"bench", StorageHost::UsageLines(StorageHost::kBenchUsage, "bench"),
         "Measures the engine's writes (and with --read its reads) on a new device under DIR against\n"
         "the volume's own figures; prints RESULT lines.\n"},
    };
}

const CommandHelp* FindCommand(const std::string& name) {
    static const std::vector<CommandHelp> commands = Commands();
    for (const CommandHelp& command : commands) {
        if (name == command.Name) {
            return &command;
        }
    }
    return nullptr;
}

std::string CommandNames() {
    std::string names;
    for (const CommandHelp& command : Commands()) {
        names += (names.empty() ? "" : ", ") + std::string(command.Name);
    }
    return names;
}

void PrintUsage(std::ostream& out) {
    out << "usage: StorageHost COMMAND ... (StorageHost COMMAND --help for one command)\n";
    for (const CommandHelp& command : Commands()) {
        out << "       " << command.Synopsis;
    }
    out << "Block sizes: multiples of 512 bytes (default 4096); page sizes: multiples of 4096 bytes\n"
        << "and of the block size, at least 135168 bytes and 8 blocks (default 4 MiB); a device holds\n"
        << "at least two pages. Exit status: 0 success, 1 failure or damaged device, 2 usage error\n"
        << "or a size the engine does not allow, 128 + signal when interrupted (what it made removed).\n";
}

void PrintCommandHelp(const CommandHelp& command, std::ostream& out) {
    out << "usage: " << command.Synopsis << command.Description;
    const std::string name = command.Name;
    if (name == "format" || name == "info" || name == "check") {
        out << kLogOptions;
    }
}

int Usage(const std::string& command, const std::string& problem) {
    std::cerr << "StorageHost: " << problem << "\n";
    const CommandHelp* help = FindCommand(command);
    if (help != nullptr) {
        std::cerr << "usage: " << help->Synopsis << "(StorageHost " << command << " --help says more)\n";
    } else {
        std::cerr << "(StorageHost --help says more)\n";
    }
    return 2;
}

bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h" || argument == "help"; }

// A prefix names the device's files inside DIR, never a path out of it.
std::string PrefixProblem(const std::string& prefix) {
    if (prefix.empty() || prefix.find('/') != std::string::npos || prefix.find("..") != std::string::npos) {
        return "--prefix \"" + prefix + "\" is not allowed: a prefix names files inside DIR (not empty, no '/', no '..')";
    }
    return {};
}

// "(a whole number of GiB, digits only, from 1; the largest device is
// 2725 GiB with 4096-byte blocks and 4 MiB pages)": what --size-gib takes.
std::string SizeGiBAllowed(const Options& o) {
    std::string largest;
    if (StorageHost::GeometryProblem(o.blockSize, o.pageSize).empty()) {
        largest = "; the largest device is " +
                  std::to_string(StorageHost::SizeRange(o.blockSize, o.pageSize).LargestBytes >> 30) + " GiB with " +
                  std::to_string(o.blockSize) + "-byte blocks and " + StorageHost::ByteSize(o.pageSize) + " pages";
    }
    return "a whole number of GiB, digits only without a unit, from 1" + largest;
}

// Sets the numeric option `name` of the command. Empty on success, else
// what is wrong.
std::string SetNumber(const std::string& name, const std::string& value, Options* options) {
    const bool format = options->command == "format";
    const bool demo = options->command == "demo";
    StorageHost::DemoOptions& d = options->demo;
    struct Option {
        const char* Name;
        bool Applies;
        bool ZeroAllowed;
        std::uint64_t Max;
        std::function<void(std::uint64_t)> Set;
    };
    const Option known[] = {
        {"--size-gib", format, false, 1ull << 30, [&](std::uint64_t n) { options->sizeGiB = n; }},
        {"--block-size", format || demo, false, 0xFFFFFFFFu,
         [&](std::uint64_t n) { options->blockSize = d.BlockSize = static_cast<std::uint32_t>(n); }},
        {"--page-size", format || demo, false, 0xFFFFFFFFu,
         [&](std::uint64_t n) { options->pageSize = d.PageSize = static_cast<std::uint32_t>(n); }},
        {"--size-mib", demo, false, 1ull << 40, [&](std::uint64_t n) { d.SizeMiB = n; }},
        {"--write-mib", demo, false, 1ull << 40, [&](std::uint64_t n) { d.WriteMiB = n; }},
        {"--depth", demo, false, 4096, [&](std::uint64_t n) { d.Depth = static_cast<std::uint32_t>(n); }},
        {"--seed", demo, true, ~0ull, [&](std::uint64_t n) { d.Seed = n; }},
    };
    for (const Option& option : known) {
        if (name != option.Name || !option.Applies) {
            continue;
        }
        std::uint64_t number = 0;
        if (!StorageHost::ParseDecimal(value, &number) || (number == 0 && !option.ZeroAllowed) ||
            number > option.Max) {
            // The device's size is judged against its geometry once all options are read.
            const std::string allowed = name == "--size-gib" ? SizeGiBAllowed(*options)
                                                              : std::string("a whole number from ") +
                                                                    (option.ZeroAllowed ? "0" : "1") + " to " +
                                                                    std::to_string(option.Max);
            return "bad value for " + name + ": " + value + " (" + allowed + ")";
        }
        option.Set(number);
        return {};
    }
    return "unknown option " + name + " for " + options->command;
}

bool UsesEngineLog(const std::string& command) { return command == "format" || command == "info" || command == "check"; }

// Empty on success, else what is wrong.
std::string Parse(int argc, char** argv, Options* options) {
    if (argc < 2) {
        return "a command is needed (commands: " + CommandNames() + ")";
    }
    options->command = argv[1];
    const std::string& command = options->command;
    if (command != "format" && command != "info" && command != "check" && command != "demo") {
        return "unknown command " + command + " (commands: " + CommandNames() + ")";
    }
    int i = 2;
    // The demo's directory is optional; the other commands need one.
    if (argc > 2 && std::string(argv[2]).rfind("--", 0) != 0) {
        options->directory = argv[i++];
    } else if (command != "demo") {
        return command + " needs a directory: StorageHost " + command + " DIR";
    }
    for (; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            return "unexpected argument " + name + " (" + command + " takes one directory; options begin with --)";
        }
        if (name == "--no-dedup" && command == "demo") {
            options->demo.Dedup = false;
            continue;
        }
        if (name == "--trace" && UsesEngineLog(command)) {
            options->trace = true;
            continue;
        }
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[++i];
        if (name == "--prefix") {
            const std::string problem = PrefixProblem(value);
            if (!problem.empty()) {
                return problem;
            }
            options->prefix = options->demo.Prefix = value;
            continue;
        }
        if (name == "--map-dir" && command == "demo") {
            options->demo.MapDirectory = value;
            continue;
        }
        if (name == "--log" && UsesEngineLog(command)) {
            options->logFile = value;
            continue;
        }
        const std::string problem = SetNumber(name, value, options);
        if (!problem.empty()) {
            return problem;
        }
    }
    options->demo.Directory = options->directory;
    return {};
}

// Names the failure and, when the engine ran, its log (kept for a look).
int Fail(const std::string& what, std::uint32_t code, StorageHost::EngineLog* log = nullptr) {
    std::cerr << "StorageHost: " << what << " failed: " << ErrorText(code) << "\n";
    if (log != nullptr && !log->Path().empty()) {
        log->Keep();
        std::cerr << "  engine log: " << log->Path() << "\n";
    }
    return 1;
}

int Refuse(const std::string& problem) {
    std::cerr << "StorageHost: " << problem << "\n";
    return 1;
}

// Empty when a new device may go into DIR (made when missing; `made` says
// so); else why not.
std::string PrepareFormatDirectory(const Options& o, bool* made) {
    const std::string problem = StorageHost::MakeDirectory(o.directory, made);
    if (!problem.empty()) {
        return problem;
    }
    std::error_code error;
    if (::access(o.directory.c_str(), W_OK | X_OK) != 0) {
        return "permission denied: cannot write in " + o.directory;
    }
    if (fs::exists(fs::path(o.directory) / (o.prefix + ".tnsp"), error)) {
        return o.directory + " already holds a device named " + o.prefix +
               " (format another directory, or choose another name with --prefix NAME)";
    }
    // Files of an older device would be taken for the new device's.
    const std::vector<fs::path> older = StorageHost::DeviceFiles(o.directory, o.prefix);
    if (!older.empty()) {
        return o.directory + " holds files of an older device named " + o.prefix + ": " + StorageHost::FileNames(older) +
               " (remove them, or choose another name with --prefix NAME)";
    }
    return {};
}

// After a failed or interrupted format: the files it made, and DIR when it
// made it (only when empty: a log chosen inside stays).
std::string RemoveFormatted(const Options& o, bool madeDirectory) {
    const std::string prefix = o.prefix;
    return StorageHost::RemoveMadeFiles(
        o.directory, [prefix](const std::string& name) { return StorageHost::IsDeviceFile(name, prefix); },
        madeDirectory);
}

int Format(const Options& o, StorageHost::EngineLog* log, StorageHost::InterruptCleanup* interrupt) {
    const std::uint64_t bytes = o.sizeGiB << 30;
    const StorageHost::DeviceProblem problem = StorageHost::NewDeviceProblem(o.blockSize, o.pageSize, bytes);
    if (problem.Code != 0) {
        // A size past the largest says the largest --size-gib takes.
        const bool tooLarge = StorageHost::GeometryProblem(o.blockSize, o.pageSize).empty() &&
                              bytes > StorageHost::SizeRange(o.blockSize, o.pageSize).LargestBytes;
        Refuse("cannot format: " + problem.Words + "; " + StorageHost::ErrorName(problem.Code) + " (" +
               std::to_string(problem.Code) + ")" +
               (tooLarge ? "; --size-gib takes at most " +
                               std::to_string(StorageHost::SizeRange(o.blockSize, o.pageSize).LargestBytes >> 30) +
                               " with these blocks and pages"
                         : std::string()));
        return 2;
    }
    bool made = false;
    const std::string refusal = PrepareFormatDirectory(o, &made);
    if (!refusal.empty()) {
        return Refuse(refusal);
    }
    interrupt->SetCleanup([&o, made, log] {
        log->RemoveTemporary();
        const std::string removed = RemoveFormatted(o, made);
        return "the format did not finish" + (removed.empty() ? std::string() : "; " + removed);
    });
    StorageHost::Geometry geometry;
    geometry.BlockSize = o.blockSize;
    geometry.PageSize = o.pageSize;
    geometry.SizeInBlocks = bytes / o.blockSize;
    // The engine sizes segments to the device (128 to 512 MiB): the space
    // keeps one empty segment allocated ahead of the writes, and a fixed
    // 2048 pages would take 8 GiB of disk at format.
    geometry.PagesPerSegment = 0;
    const StorageHost::HostDevice device(o.directory, o.prefix);
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry);
    std::uint32_t error = 8;
    {
        StorageHost::ProgressLine progress(std::cout, true);  // outlives the engine that calls it
        EngineObject engine;
        if (::isatty(STDOUT_FILENO) == 1) {
            p.ProgressCallback = &StorageHost::ProgressLine::EngineCallback;
            p.ProgressContext = &progress;
        }
        if (engine.Get() != nullptr) {
            error = engine.Get()->CreateEx(&p);
        }
    }
    if (error != 0) {
        interrupt->SetCleanup({});
        RemoveFormatted(o, made);
        Fail("formatting the device in " + o.directory, error, log);
        std::cerr << "  the device's files are removed" << (made ? ", and the directory" : "") << "\n";
        return 1;
    }
    std::cout << "Formatted device " << o.prefix << " in " << o.directory << "\n"
              << "  device id        0x" << std::hex << std::uppercase << p.DeviceId << std::dec << "\n"
              << "  LU 0             " << p.SizeInBlocks << " blocks of " << p.BlockSize << " bytes\n"
              << "  page size        " << p.PageSize << " bytes\n"
              << "  virtual entries  " << p.VMapSize << "\n";
    interrupt->SetCleanup({});
    return 0;
}

// What an info found wrong, each on a line, and what the user can do.
int ReportDamage(const Options& o, const StorageHost::DeviceRoot& root, const std::vector<std::string>& faults,
                 StorageHost::EngineLog* log) {
    std::cout << "Faults\n";
    for (const std::string& fault : faults) {
        std::cout << "  " << fault << "\n";
    }
    for (const std::string& words : StorageHost::EngineRefusals(*log, root, o.directory, o.prefix, 6)) {
        std::cout << "  the engine: " << words << "\n";
    }
    std::cout << "What you can do: keep a copy of the device's files before anything writes to it; "
                 "StorageHost check DIR says what of it is sound\n";
    if (!log->Path().empty()) {
        log->Keep();
        std::cout << "  engine log: " << log->Path() << "\n";
    }
    return 1;
}

// Reads the device without writing: the engine opens it read-only. What it
// cannot read it names, after what it could.
int Info(const Options& o, StorageHost::EngineLog* log) {
    const std::string missing = StorageHost::ExistingDeviceProblem(o.directory, o.prefix);
    if (!missing.empty()) {
        return Refuse(missing);
    }
    constexpr std::uint32_t kDamaged = 13;
    const StorageHost::HostDevice device(o.directory, o.prefix);
    std::uint8_t compatible = 0;
    std::uint32_t error = 0;
    {
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        p.ReadOnly = 1;
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return Fail("creating the engine object", 8, log);
        }
        error = engine.Get()->CheckCoreVersion(&p, &compatible);
        if (error != 0 && error != kDamaged) {
            return Fail("checking the device in " + o.directory, error, log);
        }
    }
    if (error == 0) {
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        p.ReadOnly = 1;
        StorageHost::ProgressLine progress(std::cout, true);  // outlives the engine that calls it
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return Fail("creating the engine object", 8, log);
        }
        if (::isatty(STDOUT_FILENO) == 1) {
            p.ProgressCallback = &StorageHost::ProgressLine::EngineCallback;
            p.ProgressContext = &progress;
        }
        error = engine.Get()->CreateEx(&p);
        if (error != 0 && error != kDamaged) {
            return Fail("opening the device in " + o.directory, error, log);
        }
    }
    StorageHost::DeviceRoot root;
    const std::uint32_t rootError = StorageHost::ReadDeviceRoot(device, &root);
    if (rootError != 0 && rootError != kDamaged) {
        return Fail("reading the root of the device in " + o.directory, rootError, log);
    }
    std::vector<std::string> faults = StorageHost::RootFaults(root, o.prefix);
    for (const std::string& fault : StorageHost::SegmentFileFaults(o.directory, o.prefix, root)) {
        faults.push_back(fault);
    }
    if (error != 0 && faults.empty()) {
        faults.push_back("the engine refused to open it: " + ErrorText(error));
    }
    std::cout << "Device " << o.prefix << " in " << o.directory << ": "
              << (!faults.empty() ? "DAMAGED (the faults are listed below)"
                  : compatible != 0 ? "this library can serve it"
                                    : "made by another library version")
              << "\n";
    StorageHost::PrintDeviceRoot(root, std::cout);
    return faults.empty() ? 0 : ReportDamage(o, root, faults, log);
}

int Check(const Options& o, StorageHost::EngineLog* log) {
    const std::string missing = StorageHost::ExistingDeviceProblem(o.directory, o.prefix);
    if (!missing.empty()) {
        return Refuse(missing);
    }
    const int status = StorageHost::RunCheck({o.directory, o.prefix, log, ::isatty(STDOUT_FILENO) == 1}, std::cout);
    if (status != 0 && !log->Path().empty()) {
        log->Keep();
        std::cout << "  engine log: " << log->Path() << "\n";
    }
    return status;
}

// format, info and check: the engine's trace set up first.
int RunDeviceCommand(const Options& o) {
    // The log outlives the interrupt's thread, whose clean-up removes it:
    // that thread is joined before the log goes.
    StorageHost::EngineLog log;
    StorageHost::InterruptCleanup interrupt;  // before the engine's threads
    const std::string problem = log.Open(o.logFile, o.trace);
    if (!problem.empty()) {
        return Refuse(problem);
    }
    interrupt.SetCleanup([&log] {
        log.RemoveTemporary();
        return std::string();
    });
    if (o.command == "format") {
        return Format(o, &log, &interrupt);
    }
    return o.command == "info" ? Info(o, &log) : Check(o, &log);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && IsHelp(argv[1])) {
        PrintUsage(std::cout);
        return 0;
    }
    // `StorageHost CMD ... --help`: that command's own help.
    for (int i = 2; i < argc; ++i) {
        if (IsHelp(argv[i]) && std::string(argv[i]) != "help") {
            const CommandHelp* command = FindCommand(argv[1]);
            if (command == nullptr) {
                break;  // an unknown command: its usage error
            }
            PrintCommandHelp(*command, std::cout);
            return 0;
        }
    }
    if (argc >= 2 && StorageHost::IsCrashCommand(argv[1])) {
        return StorageHost::RunCrashCommand(argc, argv, std::cout, std::cerr);
    }
    if (argc >= 2 && StorageHost::IsDamageCommand(argv[1])) {
        return StorageHost::RunDamageCommand(argc, argv, std::cout, std::cerr);
    }
    if (argc >= 2 && StorageHost::IsBenchCommand(argv[1])) {
        return StorageHost::RunBenchCommand(argc, argv, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
    }
    Options options;
    const std::string problem = Parse(argc, argv, &options);
    if (!problem.empty()) {
        return Usage(options.command, problem);
    }
    if (options.command == "demo") {
        options.demo.Terminal = ::isatty(STDOUT_FILENO) == 1;
        return StorageHost::RunDemo(options.demo, std::cout, std::cerr);
    }
    return RunDeviceCommand(options);
}
