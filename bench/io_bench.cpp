// File I/O: overlapped 4 KiB random reads at queue depth 64 through the
// completion port (ops/s) on both back ends, unbuffered and from the page
// cache (which shows the port's own cost), beside the device's figure from a
// bare io_uring loop (--benchmark_filter=Read4K shows both; add
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to
// compare them under the same conditions); single waited-for 4 KiB reads
// (latency of the completion path); and 4 MiB writes with O_DIRECT
// through the engine's files against plain pwrite loops on the same file.
// Files live in TN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/completion_port.h"
#include "engine/platform/file.h"
#include "engine/platform/file_async.h"

namespace {

using CTarnixCoreOld::CTarnixFile;
using CTarnixCoreOld::CTarnixFileAsync;
using qm_common::Qm_CompletionPort;
using qm_common::QmPortBackend;

constexpr std::uint32_t kSmall = 4096;
constexpr std::uint32_t kLarge = 4u << 20;
constexpr std::uint64_t kReadFileSize = 256ull << 20;
constexpr std::uint64_t kWriteSpan = 64ull << 20;
constexpr std::uint32_t kQueueDepth = 64;
constexpr std::uint32_t kReadsPerIteration = 4096;
constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;

std::string BenchPath(const char* name) {
    const char* dir = std::getenv("TN_BENCH_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}

void* AlignedBlock(std::size_t size) {
    void* block = nullptr;
    if (::posix_memalign(&block, 4096, size) != 0) {
        return nullptr;
    }
    std::memset(block, 0x5A, size);
    return block;
}

// A file of kReadFileSize bytes, written once per process.
const std::string& ReadFile() {
    static const std::string path = [] {
        const std::string name = BenchPath("tn_io_bench_read");
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> chunk(kLarge, 0x33);
        for (std::uint64_t at = 0; fd >= 0 && at < kReadFileSize; at += kLarge) {
            if (::pwrite(fd, chunk.data(), kLarge, static_cast<off_t>(at)) != static_cast<ssize_t>(kLarge)) {
                break;
            }
        }
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        std::atexit([] { ::unlink(BenchPath("tn_io_bench_read").c_str()); });
        return name;
    }();
    return path;
}

// Keeps kQueueDepth reads in flight; each completion issues the next one.
class ReadDriver {
public:
    ReadDriver(CTarnixFileAsync* file, std::uint32_t total) : m_File(file), m_Total(total) {
        for (std::uint32_t i = 0; i < kQueueDepth; ++i) {
            m_Buffers.push_back(static_cast<std::uint8_t*>(AlignedBlock(kSmall)));
        }
    }
    ~ReadDriver() {
        for (std::uint8_t* buffer : m_Buffers) {
            std::free(buffer);
        }
    }

    // True when every read succeeded.
    bool Run() {
        for (std::uint32_t slot = 0; slot < kQueueDepth; ++slot) {
            Issue(slot);
        }
        std::unique_lock lock(m_Lock);
        m_Done.wait(lock, [this] { return m_AllDone; });
        return m_Failures.load() == 0;
    }

private:
    struct Slot {
        ReadDriver* driver;
        std::uint32_t index;
    };

    void Issue(std::uint32_t slot) {
        const std::uint32_t n = m_Issued.fetch_add(1);
        if (n >= m_Total) {
            return;
        }
        const std::uint64_t block = (n * 2654435761u) % (kReadFileSize / kSmall);
        m_Slots[slot] = {this, slot};
        if (m_File->SeekRead(block * kSmall, m_Buffers[slot], kSmall, nullptr, &Completed, &m_Slots[slot]) !=
            ERROR_IO_PENDING) {
            ++m_Failures;
            Finish();
        }
    }

    static void Completed(std::uint32_t bytes, void* context, std::uint32_t error) {
        auto* slot = static_cast<Slot*>(context);
        if (error != ERROR_SUCCESS || bytes != kSmall) {
            ++slot->driver->m_Failures;
        }
        slot->driver->Issue(slot->index);
        slot->driver->Finish();
    }

    // Only the last completion takes the lock: the workers do not contend
    // on the driver.
    void Finish() {
        if (m_Completed.fetch_add(1) + 1 == m_Total) {
            std::lock_guard guard(m_Lock);
            m_AllDone = true;
            m_Done.notify_all();
        }
    }

    CTarnixFileAsync* m_File;
    const std::uint32_t m_Total;
    std::vector<std::uint8_t*> m_Buffers;
    Slot m_Slots[kQueueDepth] = {};
    std::atomic<std::uint32_t> m_Issued{0};
    std::atomic<std::uint32_t> m_Failures{0};
    std::mutex m_Lock;
    std::condition_variable m_Done;
    std::atomic<std::uint32_t> m_Completed{0};
    bool m_AllDone = false;
};

bool UsePort(benchmark::State& state, QmPortBackend backend) {
    qm_common::QmPortOptions options;
    options.Backend = backend;
    if (Qm_CompletionPort::Instance().Configure(options) != ERROR_SUCCESS) {
        state.SkipWithError("the completion port is still open");
        return false;
    }
    return true;
}

// Opens the read file through a port on `backend`; false (the benchmark
// skipped) when that fails or the back end is not available.
bool OpenReadFileOnPort(benchmark::State& state, CTarnixFileAsync& file, QmPortBackend backend, std::uint32_t flags) {
    if (!UsePort(state, backend)) {
        return false;
    }
    if (file.Create(ReadFile().c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, flags) != ERROR_SUCCESS) {
        state.SkipWithError("cannot open the read file");
        return false;
    }
    if (Qm_CompletionPort::Instance().ActiveBackend() != backend) {
        file.Close();
        state.SkipWithError("back end not available");
        return false;
    }
    return true;
}

// Arguments: back end (1 io_uring, 2 thread pool), unbuffered (1) or cached (0).
void BM_OverlappedRead4K_QD64(benchmark::State& state) {
    const bool unbuffered = state.range(1) != 0;
    CTarnixFileAsync file;
    if (!OpenReadFileOnPort(state, file, static_cast<QmPortBackend>(state.range(0)),
                            unbuffered ? TN_FILE_FLAG_NO_BUFFERING : 0)) {
        return;
    }
    for (auto _ : state) {
        ReadDriver driver(&file, kReadsPerIteration);
        if (!driver.Run()) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration * kSmall);
    file.Close();
}
BENCHMARK(BM_OverlappedRead4K_QD64)
    ->ArgNames({"backend", "unbuffered"})
    ->Args({static_cast<int>(QmPortBackend::IoUring), 1})
    ->Args({static_cast<int>(QmPortBackend::ThreadPool), 1})
    ->Args({static_cast<int>(QmPortBackend::IoUring), 0})
    ->Args({static_cast<int>(QmPortBackend::ThreadPool), 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The device's figure for the benchmark above: a bare io_uring loop on the
// same file with O_DIRECT, the same block size, depth and offsets, reaping
// every completion there is and submitting their replacements at once.
void BM_UringRead4K_QD64(benchmark::State& state) {
    const int fd = ::open(ReadFile().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    io_uring ring;
    if (fd < 0 || io_uring_queue_init(kQueueDepth, &ring, 0) != 0) {
        state.SkipWithError("cannot open the read file or set up a ring");
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    std::vector<std::uint8_t*> buffers;
    for (std::uint32_t i = 0; i < kQueueDepth; ++i) {
        buffers.push_back(static_cast<std::uint8_t*>(AlignedBlock(kSmall)));
    }
    std::uint32_t n = 0;
    const auto queue = [&](std::uintptr_t slot) {
        const std::uint64_t block = (n++ * 2654435761u) % (kReadFileSize / kSmall);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, fd, buffers[slot], kSmall, block * kSmall);
        io_uring_sqe_set_data(sqe, reinterpret_cast<void*>(slot));
    };
    bool failed = false;
    for (auto _ : state) {
        n = 0;
        std::uint32_t completed = 0;
        for (std::uint32_t slot = 0; slot < kQueueDepth; ++slot) {
            queue(slot);
        }
        while (completed < kReadsPerIteration && !failed) {
            const int status = io_uring_submit_and_wait(&ring, 1);
            if (status < 0 && status != -EINTR) {
                failed = true;
                break;
            }
            io_uring_cqe* cqes[kQueueDepth];
            const unsigned count = io_uring_peek_batch_cqe(&ring, cqes, kQueueDepth);
            for (unsigned i = 0; i < count; ++i) {
                failed = failed || cqes[i]->res != static_cast<int>(kSmall);
                if (n < kReadsPerIteration) {
                    queue(reinterpret_cast<std::uintptr_t>(io_uring_cqe_get_data(cqes[i])));
                }
            }
            io_uring_cq_advance(&ring, count);
            completed += count;
        }
        if (failed) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadsPerIteration * kSmall);
    for (std::uint8_t* buffer : buffers) {
        std::free(buffer);
    }
    io_uring_queue_exit(&ring);
    ::close(fd);
}
BENCHMARK(BM_UringRead4K_QD64)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 4 KiB read at a time from the page cache, each waited for: the latency
// of a synchronous read through CTarnixFile, and through CTarnixFileAsync on
// both back ends (the port's completion path). Argument: 0 CTarnixFile,
// else the port's back end (1 io_uring, 2 thread pool).
template <class File>
void ReadOneByOne(benchmark::State& state, File& file) {
    void* block = AlignedBlock(kSmall);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::uint64_t offset = (n++ * 2654435761u) % (kReadFileSize / kSmall) * kSmall;
        std::uint32_t done = 0;
        if (file.SeekRead(offset, block, kSmall, &done, nullptr, nullptr) != ERROR_SUCCESS || done != kSmall) {
            state.SkipWithError("read failed");
            break;
        }
    }
    std::free(block);
    file.Close();
}

void BM_SyncRead4K(benchmark::State& state) {
    if (state.range(0) == 0) {
        CTarnixFile file;
        if (file.Create(ReadFile().c_str(), true, TN_FILE_ACCESS_READ, TN_FILE_SHARE_READ, 0) != ERROR_SUCCESS) {
            state.SkipWithError("cannot open the read file");
            return;
        }
        ReadOneByOne(state, file);
        return;
    }
    CTarnixFileAsync file;
    if (OpenReadFileOnPort(state, file, static_cast<QmPortBackend>(state.range(0)), 0)) {
        ReadOneByOne(state, file);
    }
}
BENCHMARK(BM_SyncRead4K)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(static_cast<int>(QmPortBackend::IoUring))
    ->Arg(static_cast<int>(QmPortBackend::ThreadPool))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

const std::string& WritePath() {
    static const std::string path = BenchPath("tn_io_bench_write");
    return path;
}

// Writes 4 MiB blocks over kWriteSpan through `file`, waiting for each.
template <class File>
void WriteLoop(benchmark::State& state, File& file) {
    ::unlink(WritePath().c_str());
    const std::uint32_t flags = TN_FILE_FLAG_NO_BUFFERING | TN_FILE_FLAG_WRITE_THROUGH;
    if (file.Create(WritePath().c_str(), false, kReadWrite, 0, flags) != ERROR_SUCCESS) {
        state.SkipWithError("cannot create the write file");
        return;
    }
    void* block = AlignedBlock(kLarge);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (file.SeekWrite(offset, block, kLarge, nullptr, nullptr) != ERROR_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
        offset = (offset + kLarge) % kWriteSpan;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLarge);
    std::free(block);
    file.SetDeleteOnClose(true);
}

// 4 MiB writes through CTarnixFile opened unbuffered and write-through.
void BM_Write4M_FileDirect(benchmark::State& state) {
    CTarnixFile file;
    WriteLoop(state, file);
}
BENCHMARK(BM_Write4M_FileDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same through CTarnixFileAsync (each write waited for), both back ends.
void BM_Write4M_AsyncDirect(benchmark::State& state) {
    if (!UsePort(state, static_cast<QmPortBackend>(state.range(0)))) {
        return;
    }
    CTarnixFileAsync file;
    WriteLoop(state, file);
}
BENCHMARK(BM_Write4M_AsyncDirect)
    ->ArgName("backend")
    ->Arg(static_cast<int>(QmPortBackend::IoUring))
    ->Arg(static_cast<int>(QmPortBackend::ThreadPool))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baselines: a bare pwrite loop on the same file, with the same
// O_DIRECT|O_DSYNC flags (argument 1) or plain buffered (argument 0).
void BM_Write4M_PwriteLoop(benchmark::State& state) {
    const bool direct = state.range(0) != 0;
    ::unlink(WritePath().c_str());
    const int fd = ::open(WritePath().c_str(), O_CREAT | O_RDWR | O_CLOEXEC | (direct ? O_DIRECT | O_DSYNC : 0), 0644);
    if (fd < 0) {
        state.SkipWithError("cannot create the write file");
        return;
    }
    void* block = AlignedBlock(kLarge);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (::pwrite(fd, block, kLarge, static_cast<off_t>(offset)) != static_cast<ssize_t>(kLarge)) {
            state.SkipWithError("write failed");
            break;
        }
        offset = (offset + kLarge) % kWriteSpan;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLarge);
    std::free(block);
    ::close(fd);
    ::unlink(WritePath().c_str());
}
BENCHMARK(BM_Write4M_PwriteLoop)->ArgName("direct")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
