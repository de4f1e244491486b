// Engine reads of flushed data, one host thread keeping a window of requests
// in flight through MultiReadAsyncEx (as a host's port would):
// - EngineReadRandom4K: 4 KiB reads of random written LBAs, 64 in flight;
// - EngineReadSeq1M: 1 MiB reads in LBA order, 64 in flight.
// The device is formatted once, filled with random 4 KiB writes (no
// deduplication, every block distinct) and flushed, so every read goes to
// the volume. Files live in $TN_BENCH_DIR (default /tmp), under
// tn_engine_read_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_device.h"
#include "engine/include/tarnix_core.h"
#include "request_window.h"

namespace {

using tn_tools::RequestWindow;
using tn_tools::WindowRequest;

constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint64_t kLuBlocks = std::uint64_t{1} << 18;  // 1 GiB
constexpr std::uint32_t kInFlight = 64;
// Drawn with repeats from 262,144 LBAs, so only about 103,000 of them end up distinct.
constexpr std::uint32_t kFillWrites = 131072;  // half the LU, scattered
constexpr std::uint32_t kReadsPerIteration = 50000;
// 256 blocks of 4 KiB make 1 MiB per read. Each iteration's 512 reads cover 131,072 blocks, which
// is half the LU.
constexpr std::uint32_t kSeqBlocks = 256;
constexpr std::uint32_t kSeqReadsPerIteration = 512;

// Keeps kInFlight requests going until `count` were issued; the first
// failure (submission or completion) ends it.
template <class Prepare, class Submit>
std::uint32_t RunWindow(std::uint32_t count, std::size_t bufferBytes, Prepare&& prepare, Submit&& submit) {
    std::uint32_t failure = 0;
    // Keeps only the first nonzero completion status.
    const auto finish = [&failure](WindowRequest& request) {
        failure = failure != 0 ? failure : request.Status;
    };
    RequestWindow window(kInFlight, bufferBytes);
    for (std::uint32_t i = 0; i < count && failure == 0; ++i) {
        WindowRequest* request = window.Next(finish);
        // prepare runs before Launch, so Lba and Blocks are set before the request is submitted.
        prepare(*request);
        const std::uint32_t error = window.Launch(request, [&] { return submit(*request); });
        failure = failure != 0 ? failure : error;
    }
    // Draining with finish lets late completion failures reach the return value.
    window.Drain(finish);
    return failure;
}

// A device opened on a fresh directory, written and flushed once for all
// the read benchmarks of the run.
class FilledDevice {
public:
    // A function-local static is built on the first call and shared by both benchmarks. Each
    // benchmark calls Get before its timing loop, so the fill is not timed.
    static FilledDevice& Get() {
        static FilledDevice device;
        return device;
    }

    // Returns null after any open, write or flush failure, so callers skip instead of reading.
    CTarnixCoreBase* Core() const { return m_Error == 0 ? m_Core : nullptr; }
    std::uint32_t Error() const { return m_Error; }
    const std::vector<std::uint64_t>& Written() const { return m_Written; }

private:
    // Members are initialized in declaration order, so m_Files exists before m_Device uses its
    // Path. The lambda adjusts the create parameters before the device opens.
    FilledDevice()
        : m_Device(m_Files.Path(), kLuBlocks, kBlockSize, false, [](TN_CORE_CREATE_PARAMETERS& p) {
              p.Threads = 8;  // as StorageHost bench on 8 cores
              p.Packets = 256;
          }) {
        m_Core = m_Device.Core();
        // Fill runs only on an opened device; otherwise the device's own open error is kept.
        m_Error = m_Core != nullptr ? Fill() : m_Device.Error();
    }

    std::uint32_t Fill() {
        std::mt19937_64 random(0x4EAD);
        std::uniform_int_distribution<std::uint64_t> lbas(0, kLuBlocks - 1);
        std::uint64_t serial = 0;
        const std::uint32_t error = RunWindow(
            kFillWrites, kBlockSize,
            [&](WindowRequest& request) {
                request.Lba = lbas(random);
                request.Blocks = 1;
                // The serial and the LBA together make every block's contents distinct.
                ++serial;
                std::memset(request.Buffer.data(), 0x5A, kBlockSize);
                std::memcpy(request.Buffer.data(), &serial, sizeof(serial));
                std::memcpy(request.Buffer.data() + sizeof(serial), &request.Lba, sizeof(request.Lba));
                // Records each LBA, repeats included, before its write is submitted.
                m_Written.push_back(request.Lba);
            },
            [&](WindowRequest& request) {
                return m_Core->MultiWriteAsyncEx(0, request.Lba, request.Buffer.data(), 1, &RequestWindow::Completion,
                                                 &request);
            });
        // On error, m_Written stays unsorted, but Core() then returns null, so nothing reads it.
        if (error != 0) {
            return error;
        }
        // Sort plus unique keep each written LBA once, so random reads pick uniformly among
        // distinct LBAs instead of favoring those written twice.
        std::sort(m_Written.begin(), m_Written.end());
        m_Written.erase(std::unique(m_Written.begin(), m_Written.end()), m_Written.end());
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        // The flush result becomes m_Error; the page and timestamp it returns go unused.
        return m_Core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
    }

    // Declared before m_Device, so it is constructed first and destroyed last.
    tn_bench::ScratchDirectory m_Files{"tn_engine_read_bench"};
    tn_bench::OpenedDevice m_Device;  // shut down before the directory goes
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Error = 0;
    std::vector<std::uint64_t> m_Written;
};

// The request itself is the completion context, and its Blocks sets the read length.
std::uint32_t Read(CTarnixCoreBase* core, WindowRequest& request) {
    return core->MultiReadAsyncEx(0, request.Lba, request.Buffer.data(), request.Blocks, &RequestWindow::Completion,
                                  &request);
}

void BM_EngineReadRandom4K(benchmark::State& state) {
    FilledDevice& device = FilledDevice::Get();
    CTarnixCoreBase* core = device.Core();
    if (core == nullptr) {
        state.SkipWithError(("cannot fill a new device: code " + std::to_string(device.Error())).c_str());
        return;
    }
    const std::vector<std::uint64_t>& written = device.Written();
    std::mt19937_64 random(0x1BA5);
    // Draws an index into the deduplicated LBA list.
    std::uniform_int_distribution<std::size_t> pick(0, written.size() - 1);
    for (auto _ : state) {
        const std::uint32_t failure = RunWindow(
            kReadsPerIteration, kBlockSize,
            [&](WindowRequest& request) {
                request.Lba = written[pick(random)];
                request.Blocks = 1;
            },
            [&](WindowRequest& request) { return Read(core, request); });
        if (failure != 0) {
            state.SkipWithError(("a read failed: code " + std::to_string(failure)).c_str());
            break;
        }
    }
    // For example, 4 iterations give 200,000 reads and 819,200,000 bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration * kBlockSize);
}
BENCHMARK(BM_EngineReadRandom4K)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineReadSeq1M(benchmark::State& state) {
    FilledDevice& device = FilledDevice::Get();
    CTarnixCoreBase* core = device.Core();
    if (core == nullptr) {
        state.SkipWithError(("cannot fill a new device: code " + std::to_string(device.Error())).c_str());
        return;
    }
    // next persists across iterations, so each iteration continues where the previous one ended,
    // whether or not those LBAs were written.
    std::uint64_t next = 0;
    for (auto _ : state) {
        const std::uint32_t failure = RunWindow(
            kSeqReadsPerIteration, std::size_t{kSeqBlocks} * kBlockSize,
            [&](WindowRequest& request) {
                request.Lba = next;
                request.Blocks = kSeqBlocks;
                // After 512 reads next has advanced 131,072 blocks. After two iterations it
                // reaches 262,144 % 262,144 = 0 and starts again from LBA 0.
                next = (next + kSeqBlocks) % kLuBlocks;
            },
            [&](WindowRequest& request) { return Read(core, request); });
        if (failure != 0) {
            state.SkipWithError(("a read failed: code " + std::to_string(failure)).c_str());
            break;
        }
    }
    // Items are counted in blocks: 512 × 256 = 131,072 per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSeqReadsPerIteration * kSeqBlocks);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSeqReadsPerIteration * kSeqBlocks *
                            kBlockSize);
}
BENCHMARK(BM_EngineReadSeq1M)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
