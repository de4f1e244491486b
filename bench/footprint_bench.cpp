// What a device costs in memory and in metadata disk, as counters (the time
// is of no interest): BM_Footprint formats a thin device of `gib` GiB,
// writes `mib` MiB of distinct 4 KiB blocks from LBA 0, flushes, shuts down
// and opens the device again. `dedup` 0 turns deduplication off, 1 keeps
// the hash database in memory, 2 in files of a directory; with `ssd` the
// maps live in files of a map directory instead of memory (with state
// files beside the device). Measured at several sizes and amounts written,
// the counters show what grows with the device's size and what with the
// data written:
// - rss_open_MiB, rss_written_MiB, rss_reopen_MiB: the process's resident
//   set after the open, after the writes and the flush, and after the
//   second open, less what it held before that open; rss_peak_MiB the peak
//   up to the shut down;
// - vmap_MiB, lumap_MiB, flushbuf_MiB: the engine's own GetMemoryUsage;
// - pages, stats_metadata_MiB (and _reopen): QueryStatistics' used pages and
//   metadata (page headers and descriptors, changed virtual-map chunks, map
//   dump pages), after the flush and after the second open;
// - state_MiB: the map state files (.tnvmap, .tnlumap), mapdir_MiB the map
//   directory's files, hashdir_MiB the hash database's files, as allocated
//   on disk after the shut down;
// - space_flushed_MiB, space_closed_MiB: the page space's files as allocated
//   on disk (whole segments) after the flush and after the shut down, which
//   writes the maps' and the hash database's dumps into the log;
//   data_MiB what was written.
// Run one case a process (--benchmark_filter) for clean resident-set
// figures. Files live in $TN_BENCH_DIR (default /tmp), under
// tn_footprint_bench.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_device.h"
#include "engine/include/tarnix_core.h"
#include "request_window.h"

namespace {

namespace fs = std::filesystem;
using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint32_t kRequestBlocks = 64;  // 256 KiB a request
constexpr std::uint32_t kInFlight = 16;
constexpr std::uint32_t kSegmentPages = 8;  // fine-grained page-space growth
constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in bytes (its value is in kB); 0 if missing.
std::uint64_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::stoull(line.substr(length + 1)) * 1024;
        }
    }
    return 0;
}

// Starts a new peak of the resident set (VmHWM) from the current one.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Bytes allocated on disk to the regular files in `directory` whose names
// end in one of `suffixes` (all files when it is empty).
std::uint64_t AllocatedBytes(const std::string& directory, std::initializer_list<const char*> suffixes) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        bool wanted = suffixes.size() == 0;
        for (const char* suffix : suffixes) {
            const std::size_t length = std::strlen(suffix);
            wanted = wanted || (name.size() >= length && name.compare(name.size() - length, length, suffix) == 0);
        }
        struct stat info{};
        if (wanted && entry.is_regular_file() && ::stat(entry.path().c_str(), &info) == 0) {
            bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    return bytes;
}

// With `dedup` 2 the hash database keeps its buckets in files of
// `directory`: the engine reads that directory from the configuration file
// the environment names, for as long as this object lives.
class FileHashDatabase {
public:
    FileHashDatabase(bool wanted, const std::string& directory, const std::string& config) {
        if (!wanted) {
            return;
        }
        fs::create_directories(directory);
        std::ofstream(config) << directory << "\n";
        ::setenv(kEnvironment, config.c_str(), 1);
        m_Set = true;
    }
    ~FileHashDatabase() {
        if (m_Set) {
            ::unsetenv(kEnvironment);
        }
    }
    FileHashDatabase(const FileHashDatabase&) = delete;
    FileHashDatabase& operator=(const FileHashDatabase&) = delete;

private:
    static constexpr const char* kEnvironment = "TARNIX_HASHDB_CFG";
    bool m_Set = false;
};

std::uint64_t SpaceBytes(const std::string& directory) {
    return AllocatedBytes(directory, {".tnsp", ".tnspx"});
}

// Distinct contents for every block, so that deduplication keeps them all.
void FillRequest(std::uint8_t* buffer, std::uint64_t lba) {
    for (std::uint32_t i = 0; i < kRequestBlocks; ++i) {
        std::uint8_t* block = buffer + std::size_t{i} * kBlockSize;
        const std::uint64_t at = lba + i;
        std::memset(block, 0xA5, kBlockSize);
        std::memcpy(block, &at, sizeof(at));
    }
}

std::uint32_t WriteFromStart(CTarnixCoreBase* core, std::uint64_t blocks) {
    std::uint32_t failure = 0;
    const auto finish = [&failure](WindowRequest& request) { failure = failure != 0 ? failure : request.Status; };
    RequestWindow window(kInFlight, std::size_t{kRequestBlocks} * kBlockSize);
    for (std::uint64_t lba = 0; lba < blocks && failure == 0; lba += kRequestBlocks) {
        WindowRequest* request = window.Next(finish);
        request->Lba = lba;
        request->Blocks = kRequestBlocks;
        FillRequest(request->Buffer.data(), lba);
        const std::uint32_t error = window.Launch(request, [&] {
            return core->MultiWriteAsyncEx(0, lba, request->Buffer.data(), kRequestBlocks, &RequestWindow::Completion,
                                           request);
        });
        failure = failure != 0 ? failure : error;
    }
    window.Drain(finish);
    if (failure != 0) {
        return failure;
    }
    std::uint32_t flushPage = 0;
    std::uint64_t timestamp = 0;
    return core->FlushLUSync(0, &flushPage, 0, 0, nullptr, &timestamp);
}

void BM_Footprint(benchmark::State& state) {
    const std::uint64_t luBlocks = (std::uint64_t(state.range(0)) << 30) / kBlockSize;
    const std::uint64_t writeBlocks = (std::uint64_t(state.range(1)) << 20) / kBlockSize;
    const bool dedup = state.range(2) != 0;
    const bool ssd = state.range(3) != 0;
    for (auto _ : state) {
        tn_bench::ScratchDirectory directory("tn_footprint_bench");
        const std::string mapDirectory = directory.Path() + "/maps";
        fs::create_directories(mapDirectory);
        const std::wstring mapDirectoryW(mapDirectory.begin(), mapDirectory.end());
        const std::string hashDirectory = directory.Path() + "/hashdb";
        const FileHashDatabase fileHashes(state.range(2) == 2, hashDirectory, directory.Path() + "/hashdb.cfg");
        ::malloc_trim(0);
        const double before = double(StatusBytes("VmRSS"));
        ResetPeak();
        std::optional<tn_bench::OpenedDevice> device;
        device.emplace(directory.Path(), luBlocks, kBlockSize, dedup, [&](TN_CORE_CREATE_PARAMETERS& p) {
            p.PagesPerSuperpage = kSegmentPages;
            if (ssd) {
                p.MetadataDirectory = mapDirectoryW.c_str();
            }
        });
        CTarnixCoreBase* core = device->Core();
        if (core == nullptr) {
            state.SkipWithError(("cannot open a new device: code " + std::to_string(device->Error())).c_str());
            return;
        }
        const double open = double(StatusBytes("VmRSS"));
        const std::uint32_t error = WriteFromStart(core, writeBlocks);
        if (error != 0) {
            state.SkipWithError(("writing failed: code " + std::to_string(error)).c_str());
            return;
        }
        const double written = double(StatusBytes("VmRSS"));
        std::uint64_t vmapBytes = 0;
        std::uint64_t lumapBytes = 0;
        std::uint64_t flushBytes = 0;
        core->GetMemoryUsage(&vmapBytes, &lumapBytes, &flushBytes);
        std::uint64_t virtualBlocks = 0;
        std::uint64_t writtenBlocks = 0;
        std::uint64_t pages = 0;
        std::uint64_t spaceKB = 0;
        std::uint64_t metadataKB = 0;
        if (core->QueryStatistics(&virtualBlocks, &writtenBlocks, &pages, &spaceKB, &metadataKB) != 0) {
            state.SkipWithError("QueryStatistics failed");
            return;
        }
        const double spaceFlushed = double(SpaceBytes(directory.Path()));
        device.reset();
        const double peak = double(StatusBytes("VmHWM"));
        const double spaceClosed = double(SpaceBytes(directory.Path()));
        const double stateBytes = double(AllocatedBytes(directory.Path(), {".tnvmap", ".tnlumap"}));
        const double mapBytes = double(AllocatedBytes(mapDirectory, {}));
        const double hashBytes = double(AllocatedBytes(hashDirectory, {}));
        // Opened again from its state files and dumps: the memory of a
        // device that was written before, and the pages the close added.
        ::malloc_trim(0);
        const double beforeReopen = double(StatusBytes("VmRSS"));
        device.emplace(directory.Path(), luBlocks, kBlockSize, dedup, [&](TN_CORE_CREATE_PARAMETERS& p) {
            p.Existing = 1;
            if (ssd) {
                p.MetadataDirectory = mapDirectoryW.c_str();
            }
        });
        core = device->Core();
        std::uint64_t reopenPages = 0;
        std::uint64_t reopenMetadataKB = 0;
        if (core == nullptr ||
            core->QueryStatistics(nullptr, nullptr, &reopenPages, nullptr, &reopenMetadataKB) != 0) {
            state.SkipWithError(("cannot reopen the device: code " + std::to_string(device->Error())).c_str());
            return;
        }
        const double reopened = double(StatusBytes("VmRSS"));
        device.reset();
        state.counters["rss_open_MiB"] = (open - before) / kMiB;
        state.counters["rss_written_MiB"] = (written - before) / kMiB;
        state.counters["rss_peak_MiB"] = (peak - before) / kMiB;
        state.counters["vmap_MiB"] = double(vmapBytes) / kMiB;
        state.counters["lumap_MiB"] = double(lumapBytes) / kMiB;
        state.counters["flushbuf_MiB"] = double(flushBytes) / kMiB;
        state.counters["stats_metadata_MiB"] = double(metadataKB) / 1024.0;
        state.counters["pages"] = double(pages);
        state.counters["data_MiB"] = double(writtenBlocks) * kBlockSize / kMiB;
        state.counters["state_MiB"] = stateBytes / kMiB;
        state.counters["mapdir_MiB"] = mapBytes / kMiB;
        state.counters["hashdir_MiB"] = hashBytes / kMiB;
        state.counters["space_flushed_MiB"] = spaceFlushed / kMiB;
        state.counters["space_closed_MiB"] = spaceClosed / kMiB;
        state.counters["rss_reopen_MiB"] = (reopened - beforeReopen) / kMiB;
        state.counters["pages_reopen"] = double(reopenPages);
        state.counters["stats_metadata_reopen_MiB"] = double(reopenMetadataKB) / 1024.0;
    }
}

// {device GiB, MiB written, dedup, maps on SSD}: in each map mode, without
// and with the hash database in memory, sizes 16 GiB to 1 TiB with 256 MiB
// written and 64 GiB with up to 2 GiB written; the file hash database with
// 64 MiB written at two small sizes only: its writes wait on its file
// (20 to 50 s a case on a busy machine).
void FootprintCases(benchmark::internal::Benchmark* bench) {
    for (std::int64_t ssd : {0, 1}) {
        for (std::int64_t dedup : {0, 1}) {
            for (std::int64_t gib : {16, 64, 256, 1024}) {
                bench->Args({gib, 256, dedup, ssd});
            }
            for (std::int64_t mib : {1024, 2048}) {
                bench->Args({64, mib, dedup, ssd});
            }
        }
    }
    for (std::int64_t gib : {4, 16}) {
        bench->Args({gib, 64, 2, 0});
    }
}

BENCHMARK(BM_Footprint)
    ->ArgNames({"gib", "mib", "dedup", "ssd"})
    ->Apply(FootprintCases)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
