// Content hash and checksum throughput: BLAKE2b-256 of 4 KiB blocks (the
// deduplication path hashes every written block) and TnCrc32 over header
// and dump sized inputs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/platform/crc32.h"
#include "engine/platform/hash.h"

namespace {

std::vector<std::uint8_t> Filled(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

void BM_Blake2b256_4KiBBlock(benchmark::State& state) {
    const auto block = Filled(4096);
    CTarnixCoreOld::CTarnixHash hash;
    std::uint8_t digest[CTarnixCoreOld::TN_HASH_SIZE];
    for (auto _ : state) {
        hash.Query(block.data(), 4096, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blake2b256_4KiBBlock);

void BM_TnCrc32(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const auto data = Filled(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(TnCrc32(data.data(), size));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
// A 28-byte page header, a 160-byte superblock, a 4 KiB dump block, 1 MiB.
BENCHMARK(BM_TnCrc32)->Arg(28)->Arg(160)->Arg(4096)->Arg(1 << 20);

}  // namespace
