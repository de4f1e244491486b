// StorageHost: a host of the storage engine on the command line.
//
//   StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]
//       formats a new device in DIR (made when missing; refused when it
//       already holds a device of that prefix)
//   StorageHost info DIR [--prefix NAME]
//       checks the device with the engine and prints its header, the
//       superblock in use and the LU list
//
// Exit status 0 on success, 1 on a failure (named on standard error), 2 for
// a usage error.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "device_info.h"
#include "storage_host.h"

namespace {

using StorageHost::ErrorName;

struct Options {
    std::string command;
    std::string directory;
    std::string prefix = "dev";
    std::uint64_t sizeGiB = 1;
    std::uint32_t blockSize = 4096;
    std::uint32_t pageSize = 4194304;
};

int Usage(const std::string& problem) {
    std::cerr << "StorageHost: " << problem << "\n"
              << "usage: StorageHost format DIR [--size-gib N] [--block-size B] [--page-size P] [--prefix NAME]\n"
              << "       StorageHost info DIR [--prefix NAME]\n";
    return 2;
}

bool ParseNumber(const std::string& text, std::uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        return false;
    }
    *out = std::stoull(text);
    return true;
}

// Empty on success, else what is wrong.
std::string Parse(int argc, char** argv, Options* options) {
    if (argc < 3) {
        return "a command and a directory are needed";
    }
    options->command = argv[1];
    options->directory = argv[2];
    for (int i = 3; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return "missing value after " + name;
        }
        const std::string value = argv[i + 1];
        std::uint64_t number = 0;
        if (name == "--prefix") {
            options->prefix = value;
            continue;
        }
        if (!ParseNumber(value, &number) || number == 0) {
            return "bad value for " + name + ": " + value;
        }
        if (name == "--size-gib" && options->command == "format") {
            options->sizeGiB = number;
        } else if (name == "--block-size" && options->command == "format" && number <= 0xFFFFFFFFu) {
            options->blockSize = static_cast<std::uint32_t>(number);
        } else if (name == "--page-size" && options->command == "format" && number <= 0xFFFFFFFFu) {
            options->pageSize = static_cast<std::uint32_t>(number);
        } else {
            return "unknown option " + name;
        }
    }
    return {};
}

// Owns one engine object.
class Engine {
public:
    Engine() { m_Error = CreateTarnixCoreObjectOld(&m_Core); }
    ~Engine() { DestroyTarnixCoreObjectOld(m_Core); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Null when the engine could not make the object.
    CTarnixCoreBase* Get() const { return m_Error == 0 ? m_Core : nullptr; }

private:
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Error = 0;
};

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
    Engine engine;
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
        Engine engine;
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
        Engine engine;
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
    return Usage("unknown command " + options.command);
}
