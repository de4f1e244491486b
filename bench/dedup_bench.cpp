// Deduplication database throughput: RAM AddHash and file-database bucket
// operations per second, beside BLAKE2b of one 4 KiB block (the hash every
// deduplicated write pays anyway) for scale.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/maps/dedup_factories.h"
#include "engine/platform/hash.h"

namespace {

using CTarnixCoreOld::DEDUP_CREATE_INFO;
using CTarnixCoreOld::DeduplicationDB;
using Hash = std::array<std::uint32_t, 8>;

Hash HashNumber(std::uint64_t n) {
    Hash hash{};
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint32_t& word : hash) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        word = static_cast<std::uint32_t>(x);
    }
    return hash;
}

// The core's side: address n holds the hash of number n - 1.
struct BenchCore {
    static DWORD GetNewAddress(void* context, std::uint64_t* address) {
        *address = static_cast<BenchCore*>(context)->next.fetch_add(1) + 1;
        return ERROR_SUCCESS;
    }
    static DWORD CheckFullHash(void*, const std::uint32_t* hash, std::uint64_t address, bool* match) {
        *match = std::memcmp(HashNumber(address - 1).data(), hash, sizeof(Hash)) == 0;
        return ERROR_SUCCESS;
    }
    std::atomic<std::uint64_t> next{0};
};

DEDUP_CREATE_INFO MakeInfo(BenchCore& core, std::uint64_t buckets, const wchar_t* directory) {
    DEDUP_CREATE_INFO info{};
    info.GetNewAddress = &BenchCore::GetNewAddress;
    info.GetNewAddressContext = &core;
    info.CheckFullHash = &BenchCore::CheckFullHash;
    info.CheckFullHashContext = &core;
    info.BucketSize = 4096;
    info.NumberOfBuckets = buckets;
    info.FullHashLengthInBytes = 32;
    info.AddressSizeInBytes = 6;
    info.DirectoryPath = directory;
    return info;
}

// One database shared by a benchmark's threads, made by thread 0.
struct SharedDatabase {
    BenchCore core;
    std::unique_ptr<DeduplicationDB> database;
    std::filesystem::path directory;
    std::wstring base;

    bool Open(bool file, std::uint64_t buckets) {
        DeduplicationDB* created = nullptr;
        DWORD error = ERROR_SUCCESS;
        if (file) {
            std::string pattern = (std::filesystem::temp_directory_path() / "tn_dedup_bench_XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                return false;
            }
            directory = pattern;
            base = (directory / "bench").wstring();
            const DEDUP_CREATE_INFO info = MakeInfo(core, buckets, base.c_str());
            error = CTarnixCoreOld::Deduplication::File::CreateFileBasedDedupDB(&info, &created);
        } else {
            const DEDUP_CREATE_INFO info = MakeInfo(core, buckets, nullptr);
            error = CTarnixCoreOld::Deduplication::RAM::CreateRAMDedupDB(&info, &created);
        }
        database.reset(created);
        return error == ERROR_SUCCESS;
    }
    // Adds hashes 0..count-1 so that they hit afterwards.
    void Preload(std::uint64_t count) {
        for (std::uint64_t n = 0; n < count; ++n) {
            const Hash hash = HashNumber(n);
            std::uint64_t address = 0;
            bool found = false;
            database->AddHash(hash.data(), &address, &found, nullptr, nullptr);
        }
    }
    void Close() {
        database.reset();
        if (!directory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
        core.next = 0;
    }
};

SharedDatabase g_Shared;

void BM_Dedup_Blake2b4KiB(benchmark::State& state) {
    CTarnixCoreOld::CTarnixHash hasher;
    std::vector<std::uint8_t> block(4096, 0x5A);
    std::uint8_t digest[32];
    for (auto _ : state) {
        hasher.Query(block.data(), 4096, digest);
        benchmark::DoNotOptimize(digest);
        block[0]++;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Dedup_Blake2b4KiB);

// Arguments: file database (0/1), number of buckets, hashes known beforehand
// (0: every add is a new hash). Thread i adds hashes i, i + threads, ...
void AddHashes(benchmark::State& state) {
    const bool file = state.range(0) != 0;
    const auto known = static_cast<std::uint64_t>(state.range(2));
    if (state.thread_index() == 0) {
        if (!g_Shared.Open(file, static_cast<std::uint64_t>(state.range(1)))) {
            state.SkipWithError("cannot create the database");
        }
        g_Shared.Preload(known);
    }
    std::uint64_t n = static_cast<std::uint64_t>(state.thread_index());
    const std::uint64_t fresh = known == 0 ? 1000003 : 0;  // new hashes start beyond the preload
    for (auto _ : state) {
        const Hash hash = HashNumber(known == 0 ? fresh + n : n % known);
        std::uint64_t address = 0;
        bool found = false;
        g_Shared.database->AddHash(hash.data(), &address, &found, nullptr, nullptr);
        benchmark::DoNotOptimize(address);
        n += static_cast<std::uint64_t>(state.threads());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_Shared.Close();
    }
}

// RAM: 16384 buckets (64 MiB, about 5.6 M entries).
BENCHMARK(AddHashes)->Name("BM_Dedup_RamAddHash_New")->Args({0, 16384, 0})->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(AddHashes)->Name("BM_Dedup_RamAddHash_Hit")->Args({0, 16384, 200000})->Threads(1)->Threads(4)->UseRealTime();
// File: 512 buckets (a 512 MiB sparse file); each operation reads and writes one 4 KiB bucket.
BENCHMARK(AddHashes)->Name("BM_Dedup_FileAddHash_New")->Args({1, 512, 0})->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(AddHashes)->Name("BM_Dedup_FileAddHash_Hit")->Args({1, 512, 4000})->Threads(1)->Threads(4)->UseRealTime();

// File: IncrementHashInBucket of an address it does not hold reads the bucket and writes nothing.
void BM_Dedup_FileIncrementMissing(benchmark::State& state) {
    if (!g_Shared.Open(true, 512)) {
        state.SkipWithError("cannot create the database");
    }
    std::uint32_t bucket = 0;
    for (auto _ : state) {
        g_Shared.database->IncrementHashInBucket(bucket, 0xFFFFFF);
        bucket = (bucket + 1) % 512;
    }
    state.SetItemsProcessed(state.iterations());
    g_Shared.Close();
}
BENCHMARK(BM_Dedup_FileIncrementMissing)->UseRealTime();

// File: MakeDump of 512 buckets (16 buckets per 16 MiB read).
void BM_Dedup_FileMakeDump(benchmark::State& state) {
    if (!g_Shared.Open(true, 512)) {
        state.SkipWithError("cannot create the database");
    }
    g_Shared.Preload(5000);
    auto discard = [](void*, std::uint64_t, const void*, std::uint32_t) -> DWORD { return ERROR_SUCCESS; };
    for (auto _ : state) {
        std::uint32_t status = 0;
        g_Shared.database->MakeDump(discard, nullptr, 1u << 20, &status);
    }
    state.SetItemsProcessed(state.iterations() * 512);
    g_Shared.Close();
}
BENCHMARK(BM_Dedup_FileMakeDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
