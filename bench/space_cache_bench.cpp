// The page space's cache front. Warm-up selection: choosing the pages to
// warm among 1 Mi pages with a bounded heap (counts of 16 and 16384 pages,
// a 64 MiB and a 64 GiB cache of 4 MiB pages), next to the sorted insertion
// the selection replaced, on 64 Ki pages. Cached transfers: a 4 KiB
// ReadPage through the cache front (device split, latch, completion-port
// hop) against the same read straight to the segment, and a 256 KiB
// WritePage both ways. Files live in TN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/win32/text.h"
#include "engine/space/space_cache.h"
#include "engine/space/space_segmented.h"

namespace {

using namespace CTarnixCoreOld;

constexpr std::uint32_t kBlocksPerPage = 1024;  // 4 MiB pages of 4 KiB blocks

// A manager of `pages` pages whose counters spread over 0 .. 1.1 x blocks
// per page (some empty, some full, most partly used).
std::unique_ptr<CTarnixSpacePageMemoryManagerSegmented> FilledManager(std::uint32_t pages) {
    auto manager = std::make_unique<CTarnixSpacePageMemoryManagerSegmented>();
    if (manager->Initialize(pages, 1024) != ERROR_SUCCESS) {
        return nullptr;
    }
    std::uint32_t seed = 12345;
    for (std::uint32_t page = 1; page < pages; ++page) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t counter = (seed >> 8) % (kBlocksPerPage + kBlocksPerPage / 10);
        std::uint32_t value = 0;
        if (counter != 0) {
            manager->IncrementPageReferenceCounter(page, counter, &value);
        }
    }
    return manager;
}

void BM_WarmUpSelectHeap(benchmark::State& state) {
    constexpr std::uint32_t kPages = 1u << 20;
    const auto manager = FilledManager(kPages);
    if (manager == nullptr) {
        state.SkipWithError("no page manager");
        return;
    }
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint32_t> pages;
    for (auto _ : state) {
        if (CTarnixSpaceCacheWarmMaxRefModel::SelectPages(manager.get(), kPages - 1, kBlocksPerPage, count, &pages) !=
            ERROR_SUCCESS) {
            state.SkipWithError("SelectPages failed");
            break;
        }
        benchmark::DoNotOptimize(pages.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPages);
}
BENCHMARK(BM_WarmUpSelectHeap)->Arg(16)->Arg(16384)->Unit(benchmark::kMillisecond);

// Side by side on 64 Ki pages: the heap, and a list kept sorted by inserting
// each page before the first entry whose counter is not higher.
void BM_WarmUpSelect64Ki(benchmark::State& state) {
    constexpr std::uint32_t kPages = 1u << 16;
    constexpr std::uint32_t kCount = 16384;
    const auto manager = FilledManager(kPages);
    if (manager == nullptr) {
        state.SkipWithError("no page manager");
        return;
    }
    const bool heap = state.range(0) != 0;
    std::vector<std::uint32_t> pages;
    for (auto _ : state) {
        if (heap) {
            CTarnixSpaceCacheWarmMaxRefModel::SelectPages(manager.get(), kPages - 1, kBlocksPerPage, kCount, &pages);
        } else {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted;  // counter, page
            for (std::uint32_t page = kPages - 1; page >= 1; --page) {
                std::uint32_t counter = 0;
                manager->GetPageReferenceCounter(page, &counter);
                if (counter == 0 || counter >= kBlocksPerPage) {
                    continue;
                }
                auto at = sorted.begin();
                while (at != sorted.end() && at->first > counter) {
                    ++at;
                }
                sorted.insert(at, {counter, page});
            }
            pages.clear();
            for (std::size_t at = 0; at < sorted.size() && at < kCount; ++at) {
                pages.push_back(sorted[at].second);
            }
        }
        benchmark::DoNotOptimize(pages.data());
    }
    state.SetLabel(heap ? "bounded heap" : "sorted insertion");
}
BENCHMARK(BM_WarmUpSelect64Ki)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kPageSize = 256u << 10;
constexpr std::uint32_t kSegmentPages = 16;

std::string BenchDirectory() {
    const char* dir = std::getenv("TN_BENCH_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tn_space_cache_bench";
}

// A ready space with one reserved, written page; without its cache when
// `cached` is false (Close drops the cache; synchronous I/O goes on).
struct BenchSpace {
    explicit BenchSpace(bool cached) {
        std::filesystem::remove_all(BenchDirectory());
        std::filesystem::create_directories(BenchDirectory());
        TN_SPACE_PARAMETERS params;
        std::memset(&params, 0, sizeof(params));
        const std::wstring wide = compat::Utf8ToWide(BenchDirectory());
        std::wcsncpy(params.Storage.Directory, wide.c_str(), TN_SPACE_PATH_CHARS - 1);
        std::wcsncpy(params.Storage.Prefix, L"P", TN_SPACE_PATH_CHARS - 1);
        params.Storage.BlockSize = 4096;
        params.Storage.SpaceId = TN_SPACE_ID_UNKNOWN;
        params.PageSize = kPageSize;
        params.SegmentPages = kSegmentPages;
        params.PageManagerSegmentSize = kSegmentPages;
        params.TotalBlocks = std::uint64_t{3} * kSegmentPages * kPageSize / 4096;
        CTarnixSpace* made = nullptr;
        if (CTarnixSpaceSegmented::CreateInstance(&params, &made) != ERROR_SUCCESS) {
            return;
        }
        Space.reset(static_cast<CTarnixSpaceSegmented*>(made));
        Space->SetReady();
        std::vector<std::uint8_t> data(kPageSize, 0x5A);
        if (Space->ReserveNewPage(&Page, 1) != ERROR_SUCCESS ||
            Space->WritePage(Page, data.data(), kPageSize, 0, 0) != ERROR_SUCCESS) {
            Space.reset();
            return;
        }
        if (!cached) {
            Space->Close();
        }
    }
    ~BenchSpace() {
        Space.reset();
        std::filesystem::remove_all(BenchDirectory());
    }
    std::unique_ptr<CTarnixSpaceSegmented> Space;
    std::uint32_t Page = 0;
};

void BM_SpaceReadPage4K(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    BenchSpace bench(cached);
    if (bench.Space == nullptr) {
        state.SkipWithError("cannot set the space up");
        return;
    }
    std::vector<std::uint8_t> buffer(4096);
    std::uint32_t offset = 0;
    for (auto _ : state) {
        if (bench.Space->ReadPage(bench.Page, buffer.data(), 4096, offset, 0, 0) != ERROR_SUCCESS) {
            state.SkipWithError("ReadPage failed");
            break;
        }
        offset = (offset + 4096) % kPageSize;
    }
    state.SetLabel(cached ? "through the cache" : "straight to the segment");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SpaceReadPage4K)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SpaceWritePage256K(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    BenchSpace bench(cached);
    if (bench.Space == nullptr) {
        state.SkipWithError("cannot set the space up");
        return;
    }
    std::vector<std::uint8_t> data(kPageSize, 0xA5);
    for (auto _ : state) {
        if (bench.Space->WritePage(bench.Page, data.data(), kPageSize, 0, 0) != ERROR_SUCCESS) {
            state.SkipWithError("WritePage failed");
            break;
        }
    }
    state.SetLabel(cached ? "through the cache" : "straight to the segment");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPageSize);
}
BENCHMARK(BM_SpaceWritePage256K)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
