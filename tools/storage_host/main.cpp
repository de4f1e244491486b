// StorageHost: a host of the storage engine on the command line.
//
//   StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]
//       formats a new device in DIR (made when missing; refused when it
//       already holds a device of that prefix)
//   StorageHost info DIR [--prefix NAME]
//       checks the device with the engine and prints its header, the
//       superblock in use and the LU list
//   StorageHost check DIR [--prefix NAME]
//       runs the engine's check mode on the device (read-only: nothing on
//       the device changes), prints each step and the verdict; exit status
//       0 only for a sound device
//   StorageHost demo [DIR] [--size-mib N] [--write-mib N] [--depth N] [--seed N]
//                    [--block-size B] [--page-size P] [--no-dedup] [--prefix NAME]
//       formats a device in DIR (a temporary directory when none is given),
//       writes, reads back and verifies a pattern through the asynchronous
//       path, flushes LU 0 and shuts the engine down
//   StorageHost crashtest [DIR] ... / StorageHost powerloss [DIR] ...
//       the crash-consistency tests (crashtest.h)
//   StorageHost damage DIR [--trials N] [--seed S] [--prefix NAME] [--work W]
//       damaged copies of the closed device in DIR, each opened and read
//       against an undamaged copy (damage.h)
//   StorageHost bench DIR [--seconds S] [--threads T] [--depth D] [--blocks N] [--pattern rand|seq]
//                         [--dedup on|off] [--data unique|dup|zero] [--read] [--size-mib M]
//       measures the volume under DIR, then the engine's writes (and with
//       --read its reads) on a new device there, each against the volume;
//       prints one "RESULT ..." line per figure (bench.h)
//
// Exit status 0 on success, 1 on a failure (named on standard error) or a
// damaged device (check), 2 for a usage error.
#include <unistd.h>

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
#include "device_info.h"
#include "engine_object.h"
#include "parse_decimal.h"
#include "storage_host.h"

namespace {

using StorageHost::EngineObject;
using StorageHost::ErrorName;

struct Options {
    std::string command;
    std::string directory;
    std::string prefix = "dev";
    std::uint64_t sizeGiB = 1;
    std::uint32_t blockSize = 4096;
    std::uint32_t pageSize = 4194304;
    StorageHost::DemoOptions demo;
};

int Usage(const std::string& problem) {
    std::cerr << "StorageHost: " << problem << "\n"
              << "usage: StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]\n"
              << "       StorageHost info DIR [--prefix NAME]\n"
              << "       StorageHost check DIR [--prefix NAME]\n"
              << "       StorageHost demo [DIR] [--size-mib N] [--write-mib N] [--depth N] [--seed N]\n"
              << "                        [--block-size B] [--page-size P] [--no-dedup] [--prefix NAME]\n"
              << StorageHost::kCrashUsage << StorageHost::kDamageUsage << StorageHost::kBenchUsage;
    return 2;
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
            return "bad value for " + name + ": " + value;
        }
        option.Set(number);
        return {};
    }
    return "unknown option " + name;
}

// Empty on success, else what is wrong.
std::string Parse(int argc, char** argv, Options* options) {
    if (argc < 2) {
        return "a command is needed";
    }
    options->command = argv[1];
    int i = 2;
    // The demo's directory is optional; the other commands need one.
    if (argc > 2 && std::string(argv[2]).rfind("--", 0) != 0) {
        options->directory = argv[i++];
    } else if (options->command != "demo") {
        return "a command and a directory are needed";
    }
    for (; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-dedup" && options->command == "demo") {
            options->demo.Dedup = false;
            continue;
        }
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[++i];
        if (name == "--prefix") {
            options->prefix = options->demo.Prefix = value;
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

int Fail(const std::string& what, std::uint32_t code) {
    std::cerr << "StorageHost: " << what << " failed: " << ErrorName(code) << " (" << code << ")\n";
    return 1;
}

int Format(const Options& o) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::create_directories(o.directory, ignored);
    if (fs::exists(fs::path(o.directory) / (o.prefix + ".tnsp"))) {
        std::cerr << "StorageHost: " << o.directory << " already holds a device named " << o.prefix << "\n";
        return 1;
    }
    StorageHost::Geometry geometry;
    geometry.BlockSize = o.blockSize;
    geometry.PageSize = o.pageSize;
    geometry.SizeInBlocks = (o.sizeGiB << 30) / o.blockSize;
    const StorageHost::HostDevice device(o.directory, o.prefix);
    TN_CORE_CREATE_PARAMETERS p = device.NewDevice(geometry);
    EngineObject engine;
    if (engine.Get() == nullptr) {
        return Fail("creating the engine object", 8);
    }
    const std::uint32_t error = engine.Get()->CreateEx(&p);
    if (error != 0) {
        return Fail("formatting the device in " + o.directory, error);
    }
    std::cout << "Formatted device " << o.prefix << " in " << o.directory << "\n"
              << "  device id        0x" << std::hex << std::uppercase << p.DeviceId << std::dec << "\n"
              << "  LU 0             " << p.SizeInBlocks << " blocks of " << p.BlockSize << " bytes\n"
              << "  page size        " << p.PageSize << " bytes\n"
              << "  virtual entries  " << p.VMapSize << "\n";
    return 0;
}

int Info(const Options& o) {
    const StorageHost::HostDevice device(o.directory, o.prefix);
    std::uint8_t compatible = 0;
    {
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return Fail("creating the engine object", 8);
        }
        const std::uint32_t error = engine.Get()->CheckCoreVersion(&p, &compatible);
        if (error != 0) {
            return Fail("checking the device in " + o.directory, error);
        }
    }
    TN_CORE_CREATE_PARAMETERS p = device.Existing();
    {
        EngineObject engine;
        if (engine.Get() == nullptr) {
            return Fail("creating the engine object", 8);
        }
        const std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            return Fail("opening the device in " + o.directory, error);
        }
    }
    StorageHost::DeviceRoot root;
    const std::uint32_t error = StorageHost::ReadDeviceRoot(device, &root);
    if (error != 0) {
        return Fail("reading the root of the device in " + o.directory, error);
    }
    std::cout << "Device " << o.prefix << " in " << o.directory << ": "
              << (compatible != 0 ? "this library can serve it" : "made by another library version") << "\n";
    StorageHost::PrintDeviceRoot(root, std::cout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
        return Usage(problem);
    }
    if (options.command == "format") {
        return Format(options);
    }
    if (options.command == "info") {
        return Info(options);
    }
    if (options.command == "check") {
        return StorageHost::RunCheck(StorageHost::HostDevice(options.directory, options.prefix),
                                     options.prefix + " in " + options.directory, std::cout);
    }
    if (options.command == "demo") {
        options.demo.Terminal = ::isatty(STDOUT_FILENO) == 1;
        return StorageHost::RunDemo(options.demo, std::cout, std::cerr);
    }
    return Usage("unknown command " + options.command);
}
