// `StorageHost demo`: formats a device, opens it fully, writes a pattern
// through the asynchronous path with many requests in flight, reads it back
// and verifies it, overwrites part of it and verifies again, flushes LU 0,
// asks the engine to defragment and shows the space's use, fragmentation
// and statistics after it, reopens the device and verifies it once more, then snapshots LU 0 around an
// overwrite of a few ranges (compares, reads, lists and removes the two
// snapshots), reports what it did and shuts the engine down.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace StorageHost {

struct DemoOptions {
    std::string Directory;  // empty: a fresh temporary directory, removed at the end
    std::string Prefix = "dev";
    std::uint64_t SizeMiB = 256;  // LU 0
    std::uint64_t WriteMiB = 0;   // 0: a quarter of the device, at most 64 MiB
    std::uint32_t BlockSize = 4096;
    std::uint32_t PageSize = 4194304;
    std::uint32_t Depth = 64;  // requests in flight
    std::optional<std::uint64_t> Seed;  // of the block contents; none: a random one
    bool Dedup = true;
    std::string MapDirectory;  // non-empty: the maps live in files there (the SSD map mode)
    bool Terminal = false;  // `out` is a terminal: progress rewrites one line
};

// 0 when every step succeeded and every block read back as written; 1 after
// a failure, which `err` names with the engine's result code.
int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace StorageHost
