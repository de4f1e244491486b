// How engine block writes scale with the threads that issue them:
// - EngineWriteThreads: T host threads, each writing single 4 KiB blocks to
//   random LBAs of LU 0 through MultiWrite (one block runs on the calling
//   thread, so the request pool stays out of the figure), without and with
//   deduplication, every block distinct.
// What the figure shows is the write path's locking: with T threads it
// should stay well above the one-thread figure. Set $TN_BENCH_DIR to a tmpfs
// to take the volume's bandwidth out of it (default /tmp); files live under
// tn_engine_write_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "engine/include/tarnix_core.h"

namespace {


constexpr std::uint32_t kBlockSize = 4096;
constexpr std::uint64_t kLuBlocks = std::uint64_t{1} << 18;  // 1 GiB
constexpr std::uint32_t kWritesPerIteration = 40000;         // over all threads

// A new device in a fresh directory, opened fully; both go with the object.
class WriteDevice {
public:
    explicit WriteDevice(bool dedup) : m_Device(m_Files.Path(), kLuBlocks, kBlockSize, dedup) {}

    CTarnixCoreBase* Core() const { return m_Device.Core(); }
    std::uint32_t Error() const { return m_Device.Error(); }

private:
    tn_bench::ScratchDirectory m_Files{"tn_engine_write_bench"};
    tn_bench::OpenedDevice m_Device;  // shut down before the directory goes
};

// One thread's share of an iteration: distinct blocks at random LBAs.
std::uint32_t WriteShare(CTarnixCoreBase* core, std::uint32_t thread, std::uint32_t writes, std::uint64_t* serial) {
    std::mt19937_64 random(0x5752 + thread + *serial);
    std::uniform_int_distribution<std::uint64_t> lbas(0, kLuBlocks - 1);
    std::vector<std::uint8_t> block(kBlockSize, 0x3C);
    for (std::uint32_t i = 0; i < writes; ++i) {
        const std::uint64_t lba = lbas(random);
        const std::uint64_t stamp = (++*serial << 8) | thread;
        std::memcpy(block.data(), &stamp, sizeof(stamp));
        std::memcpy(block.data() + sizeof(stamp), &lba, sizeof(lba));
        const std::uint32_t error = core->MultiWrite(0, lba, block.data(), 1);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

void BM_EngineWriteThreads(benchmark::State& state) {
    const auto threads = static_cast<std::uint32_t>(state.range(0));
    const bool dedup = state.range(1) != 0;
    WriteDevice device(dedup);
    CTarnixCoreBase* core = device.Core();
    if (core == nullptr) {
        state.SkipWithError(("cannot open a new device: code " + std::to_string(device.Error())).c_str());
        return;
    }
    std::vector<std::uint64_t> serials(threads, 0);
    for (auto _ : state) {
        std::atomic<std::uint32_t> failure{0};
        std::vector<std::thread> writers;
        for (std::uint32_t t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                const std::uint32_t error = WriteShare(core, t, kWritesPerIteration / threads, &serials[t]);
                std::uint32_t none = 0;
                failure.compare_exchange_strong(none, error);
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        if (failure.load() != 0) {
            state.SkipWithError(("a write failed: code " + std::to_string(failure.load())).c_str());
            break;
        }
    }
    const std::int64_t writes = static_cast<std::int64_t>(state.iterations()) * (kWritesPerIteration / threads) * threads;
    state.SetItemsProcessed(writes);
    state.SetBytesProcessed(writes * kBlockSize);
}
BENCHMARK(BM_EngineWriteThreads)
    ->ArgNames({"threads", "dedup"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
