// Page space writes: 4 MiB WritePage calls into a reserved run of pages of
// one segment file (pages/s and MB/s) against the floor under them, a bare
// O_DIRECT|O_DSYNC pwrite loop of 4 MiB blocks on the same volume. The space
// benchmark times its own short pwrite run first and reports the ratio of
// the two rates as "vs_pwrite" (1.0 = no cost above the bare writes).
// Files live in TN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "compat/win32/text.h"
#include "engine/space/space_segmented.h"

namespace {

using CTarnixCoreOld::CTarnixSpace;
using CTarnixCoreOld::CTarnixSpaceSegmented;
using CTarnixCoreOld::TN_SPACE_PARAMETERS;

constexpr std::uint32_t kPageSize = 4u << 20;
constexpr std::uint32_t kSegmentPages = 16;  // 64 MiB of pages per segment file
constexpr std::uint32_t kCalibrationWrites = 48;

std::string BenchDirectory() {
    const char* dir = std::getenv("TN_BENCH_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tn_space_io_bench";
}

struct AlignedBlock {
    explicit AlignedBlock(std::size_t size) {
        if (::posix_memalign(&Data, 4096, size) == 0) {
            std::memset(Data, 0x5A, size);
        }
    }
    ~AlignedBlock() { std::free(Data); }
    void* Data = nullptr;
};

// pwrite of 4 MiB blocks over one segment's span with the segment files'
// flags; `writes` of them, or as many as the benchmark asks when 0. Returns
// seconds taken, or a negative value when a write failed.
double PwriteLoop(benchmark::State* state, std::uint32_t writes) {
    const std::string path = BenchDirectory() + "/pwrite";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_DIRECT | O_DSYNC, 0644);
    if (fd < 0) {
        return -1;
    }
    AlignedBlock block(kPageSize);
    const std::uint64_t span = std::uint64_t{kSegmentPages} * kPageSize;
    std::uint64_t offset = 0;
    bool failed = false;
    const auto write = [&] {
        failed |= ::pwrite(fd, block.Data, kPageSize, static_cast<off_t>(offset)) != static_cast<ssize_t>(kPageSize);
        offset = (offset + kPageSize) % span;
    };
    const auto start = std::chrono::steady_clock::now();
    if (state != nullptr) {
        for (auto _ : *state) {
            write();
        }
    } else {
        for (std::uint32_t at = 0; at < writes; ++at) {
            write();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    return failed ? -1 : seconds;
}

void BM_Pwrite4M_DirectDsync(benchmark::State& state) {
    std::filesystem::create_directories(BenchDirectory());
    if (PwriteLoop(&state, 0) < 0) {
        state.SkipWithError("pwrite failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageSize);
}
BENCHMARK(BM_Pwrite4M_DirectDsync)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpaceWritePage4M(benchmark::State& state) {
    const std::string directory = BenchDirectory();
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const double calibration = PwriteLoop(nullptr, kCalibrationWrites);

    TN_SPACE_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    const std::wstring wide = compat::Utf8ToWide(directory);
    std::wcsncpy(params.Storage.Directory, wide.c_str(), CTarnixCoreOld::TN_SPACE_PATH_CHARS - 1);
    std::wcsncpy(params.Storage.Prefix, L"P", CTarnixCoreOld::TN_SPACE_PATH_CHARS - 1);
    params.Storage.BlockSize = 4096;
    params.Storage.SpaceId = CTarnixCoreOld::TN_SPACE_ID_UNKNOWN;
    params.PageSize = kPageSize;
    params.SegmentPages = kSegmentPages;
    params.PageManagerSegmentSize = kSegmentPages;
    params.TotalBlocks = std::uint64_t{3} * kSegmentPages * kPageSize / 4096;
    CTarnixSpace* made = nullptr;
    if (calibration < 0 || CTarnixSpaceSegmented::CreateInstance(&params, &made) != ERROR_SUCCESS) {
        state.SkipWithError("cannot set the space up");
        return;
    }
    std::unique_ptr<CTarnixSpace> space(made);
    space->SetReady();
    std::uint32_t first = 0;
    if (space->ReserveNewPage(&first, kSegmentPages) != ERROR_SUCCESS) {
        state.SkipWithError("cannot reserve the pages");
        return;
    }
    AlignedBlock block(kPageSize);
    std::uint32_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (space->WritePage(first + at, block.Data, kPageSize, 0, 0) != ERROR_SUCCESS) {
            state.SkipWithError("WritePage failed");
            break;
        }
        at = (at + 1) % kSegmentPages;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    space.reset();
    std::filesystem::remove_all(directory);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageSize);
    const double spaceRate = static_cast<double>(state.iterations()) / seconds;
    const double pwriteRate = kCalibrationWrites / calibration;
    state.counters["vs_pwrite"] = spaceRate / pwriteRate;
    std::printf("space WritePage %.1f pages/s (%.1f MB/s), O_DIRECT|O_DSYNC pwrite %.1f pages/s: ratio %.3f\n",
                spaceRate, spaceRate * kPageSize / 1e6, pwriteRate, spaceRate / pwriteRate);
}
BENCHMARK(BM_SpaceWritePage4M)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
