// The data page flush: PrepareDataFlush runs under the core lock and holds
// every writer off while it packs the open page, so its time per page is
// the pause writers see at each page switch. Each iteration fills the open
// page of a 4 MiB-page device with 4 KiB blocks at random LBAs, then times
// one PrepareDataFlush alone. Files live in TN_BENCH_DIR (default /tmp).
// The counter cpu_us is the flushing thread's CPU time per page, which a
// busy machine stretches less than the wall time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/core.h"

namespace CTarnixCoreOld {

// The benchmark's way into the engine object's page flush.
class CTarnixCoreTestAccess {
public:
    static DWORD PrepareDataFlush(CTarnixCoreBase* base) {
        auto* core = static_cast<CTarnixCore*>(base);
        CTarnixCriticalLock locked(&core->m_CoreLock);
        return core->PrepareDataFlush();
    }
    static std::int32_t FilledSlots(CTarnixCoreBase* base) {
        auto* core = static_cast<CTarnixCore*>(base);
        return core->m_PagePacker.Capacity() - core->m_PagePacker.AvailableBlocks().load();
    }
};

}  // namespace CTarnixCoreOld

namespace {

using CTarnixCoreOld::CTarnixCoreTestAccess;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 1ull << 18;  // 1 GiB LU

std::wstring BenchDirectory() {
    const char* dir = std::getenv("TN_BENCH_DIR");
    const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tn_engine_flush_bench";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return std::wstring(path.begin(), path.end());
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_PrepareDataFlushPerPage(benchmark::State& state) {
    const bool dedup = state.range(0) != 0;
    const std::wstring directory = BenchDirectory();
    const std::wstring prefix = L"bench";
    CTarnixCoreBase* core = nullptr;
    if (CreateTarnixCoreObjectOld(&core) != ERROR_SUCCESS) {
        state.SkipWithError("no engine object");
        return;
    }
    TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
    p.Directory = directory.c_str();
    p.Prefix = prefix.c_str();
    p.BlockSize = kBlock;
    p.SizeInBlocks = kBlocks;
    p.VMapSize = 2 * kBlocks;
    p.DDDisabled = dedup ? 0 : 1;
    if (core->CreateEx(&p) != ERROR_SUCCESS) {
        state.SkipWithError("CreateEx failed");
        DestroyTarnixCoreObjectOld(core);
        return;
    }
    std::mt19937_64 random(42);
    std::vector<std::uint8_t> block(kBlock);
    std::uint64_t generation = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        // Fill the open page to near its end; a write that does not fit
        // switches pages by itself, which is fine: the timed flush then packs
        // the page the last writes opened.
        for (int i = 0; i < 900; ++i) {
            const std::uint64_t lba = random() % kBlocks;
            const std::uint64_t word = lba ^ (++generation << 20);
            for (std::uint32_t off = 0; off < kBlock; off += 8) {
                std::memcpy(&block[off], &word, 8);
            }
            if (core->MultiWrite(0, lba, block.data(), 1) != ERROR_SUCCESS) {
                state.SkipWithError("write failed");
                break;
            }
        }
        state.counters["filled_slots"] = CTarnixCoreTestAccess::FilledSlots(core);
        const double cpuStart = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const DWORD error = CTarnixCoreTestAccess::PrepareDataFlush(core);
        const auto stop = std::chrono::steady_clock::now();
        cpuSeconds += ThreadCpuSeconds() - cpuStart;
        if (error != ERROR_SUCCESS) {
            state.SkipWithError("PrepareDataFlush failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.counters["cpu_us"] = state.iterations() != 0 ? cpuSeconds * 1e6 / static_cast<double>(state.iterations()) : 0;
    DestroyTarnixCoreObjectOld(core);
    std::filesystem::remove_all(std::filesystem::path(std::string(directory.begin(), directory.end())));
}

BENCHMARK(BM_PrepareDataFlushPerPage)
    ->ArgName("dedup")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace

namespace {

// Reopen time after a clean close and after a crash (a copy of the files
// taken while the engine runs), of the same data in both: 256 MiB written at
// random 4 KiB LBAs, an LU flush, then 64 MiB more that a crash reopen
// replays from the log. Reported as seconds per GiB written; a crash reopen
// rebuilds the maps from the log and writes a checkpoint before it returns.
constexpr std::uint64_t kReopenWrittenBlocks = 65536;  // 256 MiB

struct BenchDevice {
    std::wstring Directory;
    CTarnixCoreBase* Core = nullptr;

    DWORD Open(bool create) {
        if (CreateTarnixCoreObjectOld(&Core) != ERROR_SUCCESS) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
        p.Directory = Directory.c_str();
        p.Prefix = L"bench";
        p.BlockSize = kBlock;
        if (create) {
            p.SizeInBlocks = kBlocks;
            p.VMapSize = 2 * kBlocks;
        } else {
            p.Existing = 1;
        }
        p.DDDisabled = 1;
        return Core->CreateEx(&p);
    }
    void Close() {
        DestroyTarnixCoreObjectOld(Core);
        Core = nullptr;
    }
};

bool WriteRandom(CTarnixCoreBase* core, std::uint64_t blocks, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t lba = random() % kBlocks;
        const std::uint64_t word = lba ^ (i << 20) ^ seed;
        for (std::uint32_t off = 0; off < kBlock; off += 8) {
            std::memcpy(&block[off], &word, 8);
        }
        if (core->MultiWrite(0, lba, block.data(), 1) != ERROR_SUCCESS) {
            return false;
        }
    }
    return true;
}

// The bench's writes: the same in both arms, so they reopen the same data.
bool WriteReopenData(CTarnixCoreBase* core) {
    if (!WriteRandom(core, kReopenWrittenBlocks, 1)) {
        return false;
    }
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    if (core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp) != ERROR_SUCCESS) {
        return false;
    }
    return WriteRandom(core, kReopenWrittenBlocks / 4, 2);
}

void CopyFiles(const std::wstring& from, const std::wstring& to) {
    const std::filesystem::path source(std::string(from.begin(), from.end()));
    const std::filesystem::path target(std::string(to.begin(), to.end()));
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        std::error_code ignored;
        std::filesystem::copy_file(entry.path(), target / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
}

void BM_Reopen(benchmark::State& state) {
    const bool crash = state.range(0) != 0;
    BenchDevice device{BenchDirectory()};
    std::wstring image = device.Directory + L"_image";
    std::filesystem::remove_all(std::string(image.begin(), image.end()));
    std::filesystem::create_directories(std::string(image.begin(), image.end()));
    if (device.Open(true) != ERROR_SUCCESS || !WriteReopenData(device.Core)) {
        state.SkipWithError("preparing the device failed");
        device.Close();
        return;
    }
    if (crash) {
        CopyFiles(device.Directory, image);
    }
    device.Close();
    BenchDevice reopened{crash ? image : device.Directory};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const DWORD error = reopened.Open(false);
        const auto stop = std::chrono::steady_clock::now();
        reopened.Close();
        if (error != ERROR_SUCCESS) {
            state.SkipWithError("reopen failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        state.counters["s_per_GiB_written"] =
            seconds / (static_cast<double>(kReopenWrittenBlocks + kReopenWrittenBlocks / 4) * kBlock / (1024.0 * 1024 * 1024));
    }
    std::filesystem::remove_all(std::string(image.begin(), image.end()));
}

BENCHMARK(BM_Reopen)->ArgName("crash")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
