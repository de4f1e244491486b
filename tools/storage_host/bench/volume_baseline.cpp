/*
 * Measures the volume's raw speed with a scratch file. MeasureSequentialWrites writes one aligned,
 * random-filled buffer with pwrite in a loop that wraps at a cap, and records how far the file got
 * filled. MeasureReads then reads back only that filled part. Reads go through UringReader, which
 * keeps Depth reads in flight on one ring, each in its own slot of one shared aligned buffer; when
 * the ring cannot be set up they go through ReadWithThreads instead. ReadOffsets turns a running
 * sequence number or a random draw into an aligned offset for both paths, and each path reports
 * running totals to the tick callback.
 */
#include "volume_baseline.h"

#include <fcntl.h>
#include <liburing.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace StorageHost {

namespace {

using Clock = std::chrono::steady_clock;

// Alignment of every buffer handed to pread, pwrite or io_uring, so the same buffers serve whether
// or not the file was opened with O_DIRECT.
constexpr std::size_t kDirectAlignment = 4096;
// How often the thread-based reader publishes totals; with io_uring the tick follows each batch of
// completions instead.
constexpr auto kThreadTickInterval = std::chrono::milliseconds(50);

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Memory aligned for O_DIRECT transfers, freed with the object.
class AlignedBuffer {
public:
    // On allocation failure m_Data stays empty and Data() returns null, which every caller checks
    // before any transfer; on success the memory is zeroed.
    explicit AlignedBuffer(std::size_t bytes) {
        void* data = nullptr;
        if (::posix_memalign(&data, kDirectAlignment, bytes) == 0) {
            m_Data.reset(static_cast<std::uint8_t*>(data));
            std::memset(data, 0, bytes);
        }
    }
    std::uint8_t* Data() const { return m_Data.get(); }
    // Never frees the memory: for transfers the kernel may still finish.
    void Abandon() { static_cast<void>(m_Data.release()); }

private:
    // Matches posix_memalign, whose memory is released with free rather than delete.
    struct Free {
        void operator()(std::uint8_t* data) const { std::free(data); }
    };
    std::unique_ptr<std::uint8_t, Free> m_Data;
};

// Bytes no layer below can shrink or share.
void FillRandom(std::uint8_t* data, std::size_t bytes, std::uint64_t seed) {
    // Fixed seed, so each run writes the same bytes. Words are copied in 8-byte steps, and a tail
    // shorter than a word takes only its first bytes: 12 bytes are filled as 8 and then 4.
    std::mt19937_64 random(seed);
    for (std::size_t at = 0; at < bytes; at += sizeof(std::uint64_t)) {
        const std::uint64_t word = random();
        std::memcpy(data + at, &word, std::min(sizeof(word), bytes - at));
    }
}

// Where the reads go: transfer slots [0, Slots) of the filled part.
class ReadOffsets {
public:
    // Slots counts only whole transfers: 8 MiB filled with 4096-byte reads gives 2048 slots, while
    // anything under one transfer gives 0, which MeasureReads rejects before Offset is ever
    // called.
    ReadOffsets(VolumeReadOrder order, std::uint32_t transferBytes, std::uint64_t filled)
        : m_Order(order), m_TransferBytes(transferBytes), m_Slots(filled / transferBytes) {}

    std::uint64_t Slots() const { return m_Slots; }
    // The offset of the `sequence`-th read of a sequential run; a random
    // one drawn from `random` otherwise.
    std::uint64_t Offset(std::uint64_t sequence, std::mt19937_64& random) const {
        // Sequential reads wrap modulo the slot count (with 4 slots, sequence 5 reads slot 1);
        // random ones draw uniformly over all slots, so Slots must not be zero here.
        const std::uint64_t slot = m_Order == VolumeReadOrder::Sequential
                                       ? sequence % m_Slots
                                       : std::uniform_int_distribution<std::uint64_t>(0, m_Slots - 1)(random);
        return slot * m_TransferBytes;
    }

private:
    VolumeReadOrder m_Order;
    std::uint32_t m_TransferBytes;
    std::uint64_t m_Slots;
};

// A transfer's result against its length: empty when whole.
std::string TransferProblem(const char* what, long long result, std::uint32_t bytes) {
    // A negative result carries a negated errno, as io_uring completions do and as the pread and
    // pwrite callers arrange; any other result short of the full length, such as 2048 of 4096, is
    // reported as a partial transfer.
    if (result < 0) {
        return SystemError(what, static_cast<int>(-result));
    }
    if (result != static_cast<long long>(bytes)) {
        return std::string(what) + ": " + std::to_string(result) + " of " + std::to_string(bytes) + " bytes";
    }
    return {};
}

class Ring {
public:
    // io_uring_queue_init returns a negated errno on failure; it is kept so Available can report
    // it and the caller can fall back, and the destructor only tears down a ring that was set up.
    explicit Ring(std::uint32_t entries) { m_Error = io_uring_queue_init(entries, &m_Ring, 0); }
    ~Ring() {
        if (m_Error == 0) {
            io_uring_queue_exit(&m_Ring);
        }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    int Error() const { return m_Error; }
    io_uring* Get() { return &m_Ring; }

private:
    io_uring m_Ring{};
    int m_Error = 0;
};

// The reads through io_uring: every completion taken before the next
// submission, which carries all the requests refilled meanwhile.
class UringReader {
public:
    // One buffer holds Depth transfer-sized slots, one per read in flight, and the ring is sized
    // to Depth entries, the most requests Queue ever has outstanding.
    UringReader(int fd, const VolumeReadPlan& plan, const ReadOffsets& offsets)
        : m_Fd(fd),
          m_Plan(plan),
          m_Offsets(offsets),
          m_Buffers(std::size_t{plan.Depth} * plan.TransferBytes),
          m_Ring(plan.Depth) {}

    // False when the kernel refused io_uring (nothing was read then).
    bool Available() const { return m_Ring.Error() == 0; }

    // Queues and submits a read for every slot, then waits for one completion and drains whatever
    // else is ready, refilling a slot only while time remains and nothing has failed. After
    // refills stop, the loop keeps waiting until every in-flight read has come back, so only a
    // failed wait returns with reads pending. A failed first submission leaves nothing in flight,
    // so its error is returned at once.
    std::string Run(const VolumeTick& tick, VolumeFigure* figure) {
        if (m_Buffers.Data() == nullptr) {
            return "no memory for the read buffers";
        }
        const auto start = Clock::now();
        for (std::uint32_t slot = 0; slot < m_Plan.Depth; ++slot) {
            Queue(slot);
        }
        std::string problem = Submit();
        while (m_InFlight > 0) {
            io_uring_cqe* cqe = nullptr;
            const int waited = io_uring_wait_cqe(m_Ring.Get(), &cqe);
            // An interrupted wait consumed no completion, so it is simply retried.
            if (waited == -EINTR) {
                continue;
            }
            if (waited < 0) {
                // Reads still in flight may yet land in the buffers.
                m_Buffers.Abandon();
                return SystemError("waiting for a read", -waited);
            }
            // Decided once per batch: after the deadline or a failure, each completion in the
            // batch frees its slot without a new read, so the in-flight count falls to zero and
            // the loop ends.
            const bool more = problem.empty() && SecondsSince(start) < m_Plan.Time.count();
            do {
                Take(cqe, more, &problem, figure);
            } while (io_uring_peek_cqe(m_Ring.Get(), &cqe) == 0);
            figure->Seconds = SecondsSince(start);
            tick(*figure);
            // Skips an empty submit after the final batch; entries left over from a partial submit
            // keep m_Queued above zero and are retried here.
            if (m_Queued != 0 && problem.empty()) {
                problem = Submit();
            }
        }
        figure->Seconds = SecondsSince(start);
        return problem;
    }

private:
    // Each slot owns its own part of the buffer and is queued again only after its previous read
    // completed, so no two reads in flight share memory. The slot number travels as user data to
    // find that part again on completion.
    void Queue(std::uint32_t slot) {
        io_uring_sqe* sqe = io_uring_get_sqe(m_Ring.Get());
        std::uint8_t* buffer = m_Buffers.Data() + std::size_t{slot} * m_Plan.TransferBytes;
        io_uring_prep_read(sqe, m_Fd, buffer, m_Plan.TransferBytes, m_Offsets.Offset(m_Sequence++, m_Random));
        io_uring_sqe_set_data64(sqe, slot);
        ++m_Queued;
    }

    // io_uring_submit may accept fewer entries than were queued; only the accepted ones move from
    // m_Queued to m_InFlight.
    std::string Submit() {
        const int submitted = io_uring_submit(m_Ring.Get());
        if (submitted < 0) {
            return SystemError("submitting reads", -submitted);
        }
        m_InFlight += static_cast<std::uint32_t>(submitted);
        m_Queued -= static_cast<std::uint32_t>(submitted);
        return {};
    }

    // The completion is marked seen before anything else, so its ring entry is returned even when
    // the read failed.
    void Take(io_uring_cqe* cqe, bool refill, std::string* problem, VolumeFigure* figure) {
        const auto slot = static_cast<std::uint32_t>(io_uring_cqe_get_data64(cqe));
        const std::string failed = TransferProblem("read", cqe->res, m_Plan.TransferBytes);
        io_uring_cqe_seen(m_Ring.Get(), cqe);
        --m_InFlight;
        // A failed read is not counted and its slot is not reused; only the first problem is kept
        // and later ones are dropped.
        if (!failed.empty()) {
            *problem = problem->empty() ? failed : *problem;
            return;
        }
        ++figure->Transfers;
        figure->Bytes += m_Plan.TransferBytes;
        if (refill && problem->empty()) {
            Queue(slot);
        }
    }

    int m_Fd;
    const VolumeReadPlan& m_Plan;
    const ReadOffsets& m_Offsets;
    AlignedBuffer m_Buffers;
    Ring m_Ring;  // after the buffers: torn down before them
    // Fixed seed, so random runs read the same offsets each time.
    std::mt19937_64 m_Random{0x5EED};
    std::uint64_t m_Sequence = 0;
    std::uint32_t m_Queued = 0;
    std::uint32_t m_InFlight = 0;
};

// The reads through one thread per request in flight, each with pread.
std::string ReadWithThreads(int fd, const VolumeReadPlan& plan, const ReadOffsets& offsets, const VolumeTick& tick,
                            VolumeFigure* figure) {
    // Counters shared by all readers. sequence hands out consecutive indices so sequential offsets
    // stay in order across threads, and stop lets the first failure end every thread and the
    // progress loop.
    std::atomic<std::uint64_t> transfers{0};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<bool> stop{false};
    std::mutex problemLock;
    std::string problem;
    const auto start = Clock::now();
    const auto reader = [&](std::uint32_t index) {
        AlignedBuffer buffer(plan.TransferBytes);
        // Each thread has its own buffer and generator, seeded by its index so threads draw
        // different offsets.
        std::mt19937_64 random(0x5EED + index);
        std::string failed = buffer.Data() == nullptr ? "no memory for a read buffer" : "";
        while (failed.empty() && !stop.load(std::memory_order_relaxed) && SecondsSince(start) < plan.Time.count()) {
            const std::uint64_t offset = offsets.Offset(sequence.fetch_add(1, std::memory_order_relaxed), random);
            ssize_t done = 0;
            do {
                done = ::pread(fd, buffer.Data(), plan.TransferBytes, static_cast<off_t>(offset));
            } while (done < 0 && errno == EINTR);
            // pread's -1 is turned into a negated errno so TransferProblem reads it like an
            // io_uring result.
            failed = TransferProblem("pread", done < 0 ? -errno : done, plan.TransferBytes);
            if (failed.empty()) {
                transfers.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Only the first failure across threads is kept; stop is set before taking the lock, so
        // other threads end after their current read.
        if (!failed.empty()) {
            stop = true;
            std::lock_guard<std::mutex> hold(problemLock);
            problem = problem.empty() ? failed : problem;
        }
    };
    {
        // std::jthread joins on destruction, so leaving this block waits for every reader to
        // finish before the final totals are read below.
        std::vector<std::jthread> threads;
        for (std::uint32_t i = 0; i < plan.Depth; ++i) {
            threads.emplace_back(reader, i);
        }
        // This thread only samples the shared counter every 50 ms and reports it; the readers
        // themselves never call tick.
        while (!stop && SecondsSince(start) < plan.Time.count()) {
            std::this_thread::sleep_for(kThreadTickInterval);
            figure->Transfers = transfers.load();
            figure->Seconds = SecondsSince(start);
            figure->Bytes = figure->Transfers * plan.TransferBytes;
            tick(*figure);
        }
    }
    // Read again after the join, so reads that finished after the last sample are counted.
    figure->Transfers = transfers.load();
    figure->Bytes = figure->Transfers * plan.TransferBytes;
    figure->Seconds = SecondsSince(start);
    return problem;
}

}  // namespace

// The file is unlinked only if it was opened; a failed Create leaves nothing to remove.
VolumeScratchFile::~VolumeScratchFile() {
    if (m_Fd >= 0) {
        ::close(m_Fd);
        ::unlink(m_Path.c_str());
    }
}

std::string VolumeScratchFile::Create(const std::string& path) {
    // O_EXCL turns an existing path into an error instead of reusing the file; O_DSYNC is kept
    // with or without O_DIRECT, so each write is durable when pwrite returns.
    constexpr int kFlags = O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_DSYNC;
    m_Path = path;
    m_Fd = ::open(path.c_str(), kFlags | O_DIRECT, 0600);
    m_Direct = m_Fd >= 0;
    // EINVAL on the first open is taken as the file system refusing O_DIRECT, so the file is
    // opened buffered and Direct() reports false; any other error ends Create with that error.
    if (m_Fd < 0 && errno == EINVAL) {
        m_Fd = ::open(path.c_str(), kFlags, 0600);
    }
    return m_Fd < 0 ? SystemError("creating " + path, errno) : std::string();
}

std::string MeasureSequentialWrites(VolumeScratchFile& file, const VolumeWritePlan& plan, const VolumeTick& tick,
                                    VolumeFigure* figure) {
    AlignedBuffer buffer(plan.TransferBytes);
    if (buffer.Data() == nullptr) {
        return "no memory for the write buffer";
    }
    // One random buffer, filled once, is written on every transfer.
    FillRandom(buffer.Data(), plan.TransferBytes, 0xB10C);
    // The cap is rounded down to whole transfers with at least one: a 10 MiB cap with 4 MiB
    // transfers gives 2 slots, written at 0, 4 MiB, 0 and so on; a cap of 0 rewrites offset 0 each
    // time.
    const std::uint64_t slots = std::max<std::uint64_t>(1, plan.CapBytes / plan.TransferBytes);
    std::uint64_t slot = 0;
    // Starts from the file's earlier value and only grows, so a later run with a smaller cap never
    // hides bytes an earlier run wrote.
    std::uint64_t filled = file.Filled();
    const auto start = Clock::now();
    std::string problem;
    while (problem.empty() && SecondsSince(start) < plan.Time.count()) {
        const std::uint64_t offset = slot * plan.TransferBytes;
        ssize_t done = 0;
        do {
            done = ::pwrite(file.Fd(), buffer.Data(), plan.TransferBytes, static_cast<off_t>(offset));
        } while (done < 0 && errno == EINTR);
        problem = TransferProblem("pwrite", done < 0 ? -errno : done, plan.TransferBytes);
        if (problem.empty()) {
            ++figure->Transfers;
            figure->Bytes += plan.TransferBytes;
            filled = std::max(filled, offset + plan.TransferBytes);
            slot = (slot + 1) % slots;
        }
        // Tick runs after every write, including a failed one, so progress shows the time that
        // write took.
        figure->Seconds = SecondsSince(start);
        tick(*figure);
    }
    // Stored even after a failure, covering the writes that succeeded, so reads can still use
    // them.
    file.SetFilled(filled);
    return problem;
}

std::string MeasureReads(const VolumeScratchFile& file, const VolumeReadPlan& plan, const VolumeTick& tick,
                         VolumeFigure* figure, std::string* method) {
    // Reads cover only what the writes filled, in whole transfers.
    const ReadOffsets offsets(plan.Order, plan.TransferBytes, file.Filled());
    if (offsets.Slots() == 0 || plan.Depth == 0) {
        return "nothing to read: " + std::to_string(file.Filled()) + " bytes written";
    }
    {
        // Scoped so the ring and its buffers are released before the thread fallback starts. Only
        // a refused ring falls back; a failure during the io_uring run is returned as it is.
        UringReader uring(file.Fd(), plan, offsets);
        if (uring.Available()) {
            *method = "io_uring";
            return uring.Run(tick, figure);
        }
    }
    *method = std::to_string(plan.Depth) + " threads with pread";
    return ReadWithThreads(file.Fd(), plan, offsets, tick, figure);
}

}  // namespace StorageHost
