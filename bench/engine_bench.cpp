// Engine writes against the volume under them, in one run:
// - EngineWrite4K_QD64: 4 KiB writes to random LBAs of LU 0 through
//   MultiWriteAsyncEx, 64 requests in flight, on a freshly formatted device
//   opened fully, without and with deduplication (every block distinct);
// - VolumeWrite4M_DirectDsync: the volume's own bandwidth, 4 MiB sequential
//   pwrites with O_DIRECT|O_DSYNC to a file in the same directory.
// Each iteration is a fixed amount of work. Files live in $TN_BENCH_DIR
// (default /tmp), under tn_engine_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench_device.h"
#include "engine/include/tarnix_core.h"
#include "request_window.h"

namespace {

using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint64_t kLuBlocks = std::uint64_t{1} << 18;  // 1 GiB
constexpr std::uint32_t kInFlight = 64;
constexpr std::uint32_t kWritesPerIteration = 20000;
constexpr std::uint32_t kVolumeWriteBytes = 4u << 20;
constexpr std::uint32_t kVolumeWritesPerIteration = 32;  // 128 MiB

// Distinct contents for every write, so that deduplication finds nothing to
// share and hashes every block in full.
void FillBlock(std::uint8_t* block, std::uint64_t serial, std::uint64_t lba) {
    std::memset(block, 0x5A, kBlockSize);
    std::memcpy(block, &serial, sizeof(serial));
    std::memcpy(block + sizeof(serial), &lba, sizeof(lba));
}

// range(0) picks the dedup case. The device is formatted once per case, so later iterations
// overwrite LBAs the earlier ones wrote.
void BM_EngineWrite4K_QD64(benchmark::State& state) {
    const bool dedup = state.range(0) != 0;
    // The directory is declared before the device, so the device is destroyed first and shuts down
    // while its files still exist.
    tn_bench::ScratchDirectory directory("tn_engine_bench");
    tn_bench::OpenedDevice device(directory.Path(), kLuBlocks, kBlockSize, dedup);
    CTarnixCoreBase* core = device.Core();
    if (core == nullptr) {
        state.SkipWithError(("cannot open a new device: code " + std::to_string(device.Error())).c_str());
        return;
    }
    // Each case builds its own generator with the same seed, so the dedup 0 and dedup 1 cases
    // write the same LBA sequence.
    std::mt19937_64 random(0x7A61);
    std::uniform_int_distribution<std::uint64_t> lbas(0, kLuBlocks - 1);
    // The serial carries across iterations, so block contents stay distinct over the whole case.
    std::uint64_t serial = 0;
    std::uint32_t failure = 0;
    // Keeps only the first nonzero completion status; later failures do not overwrite it.
    const auto finish = [&failure](WindowRequest& request) {
        failure = failure != 0 ? failure : request.Status;
    };
    for (auto _ : state) {
        // The window is built inside the timed loop, so its setup and the final drain count in
        // each iteration's time.
        RequestWindow window(kInFlight, kBlockSize);
        // Issuing stops as soon as a failure is seen, whether from a completion or from a
        // submission.
        for (std::uint32_t i = 0; i < kWritesPerIteration && failure == 0; ++i) {
            WindowRequest* request = window.Next(finish);
            request->Lba = lbas(random);
            request->Blocks = 1;
            FillBlock(request->Buffer.data(), ++serial, request->Lba);
            // The request is passed as the completion context, so RequestWindow::Completion can
            // find the request it finishes.
            const std::uint32_t error = window.Launch(request, [&] {
                return core->MultiWriteAsyncEx(0, request->Lba, request->Buffer.data(), 1, &RequestWindow::Completion,
                                               request);
            });
            failure = failure != 0 ? failure : error;
        }
        // Draining with finish lets the statuses of requests still outstanding reach the check
        // below.
        window.Drain(finish);
        if (failure != 0) {
            state.SkipWithError(("a write failed: code " + std::to_string(failure)).c_str());
            break;
        }
    }
    // For example, 3 iterations give 60,000 writes and 245,760,000 bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWritesPerIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWritesPerIteration * kBlockSize);
}
// UseRealTime reports wall time instead of the benchmark thread's CPU time, which would leave out
// the time spent waiting on completions.
BENCHMARK(BM_EngineWrite4K_QD64)->ArgName("dedup")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t size) {
        if (::posix_memalign(&Data, 4096, size) == 0) {
            std::memset(Data, 0x5A, size);
        }
    }
    // free(nullptr) does nothing, so a failed allocation is also released correctly.
    ~AlignedBuffer() { std::free(Data); }
    // Copying is deleted so that two objects can never free the same pointer.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    void* Data = nullptr;
};

void BM_VolumeWrite4M_DirectDsync(benchmark::State& state) {
    tn_bench::ScratchDirectory directory("tn_engine_bench");
    const std::string path = directory.Path() + "/volume";
    // O_DIRECT bypasses the page cache, and O_DSYNC makes each pwrite return only once its data is
    // on the device.
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_DIRECT | O_DSYNC, 0644);
    AlignedBuffer buffer(kVolumeWriteBytes);
    // If only the buffer failed, the file that did open is still closed.
    if (fd < 0 || buffer.Data == nullptr) {
        state.SkipWithError("cannot open the file with O_DIRECT|O_DSYNC");
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    bool failed = false;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kVolumeWritesPerIteration && !failed; ++i) {
            // Offsets are 0, 4 MiB, …, 124 MiB for i from 0 to 31. They are computed in 64-bit and
            // stay multiples of 4096, as O_DIRECT requires.
            const off_t offset = static_cast<off_t>(std::uint64_t{i} * kVolumeWriteBytes);
            // A short write also counts as a failure.
            failed = ::pwrite(fd, buffer.Data, kVolumeWriteBytes, offset) != static_cast<ssize_t>(kVolumeWriteBytes);
        }
        if (failed) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    ::close(fd);
    // For example, 3 iterations give 96 writes and 402,653,184 bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVolumeWritesPerIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kVolumeWritesPerIteration *
                            kVolumeWriteBytes);
}
BENCHMARK(BM_VolumeWrite4M_DirectDsync)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
