// The volume's own speed, measured by the host on the directory the engine's
// files live in: the best the engine's page writer and its reads could reach
// there. Host-side code: it uses the OS directly, never the engine.
//
// - Sequential 4 MiB writes with O_DIRECT|O_DSYNC, one at a time, into a
//   scratch file that grows from empty (as a device's first segment file
//   does) and wraps at a cap: the pace of the engine's one flushing thread,
//   which writes whole pages write-through the same way.
// - Reads at a queue depth over the part of the scratch file the writes
//   filled, O_DIRECT: through io_uring, or through one thread per request
//   in flight with pread where io_uring is refused.
//
// Where the file system refuses O_DIRECT the scratch file is buffered
// (still O_DSYNC); Direct() tells, so that the figures can say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace StorageHost {

// What one measurement moved and how long it took.
struct VolumeFigure {
    std::uint64_t Transfers = 0;
    std::uint64_t Bytes = 0;
    double Seconds = 0;

    double TransfersPerSecond() const { return Seconds > 0 ? double(Transfers) / Seconds : 0; }
    double BytesPerSecond() const { return Seconds > 0 ? double(Bytes) / Seconds : 0; }
};

// Shown the totals so far while a measurement runs (for progress), on the
// measuring thread, after a transfer or every few milliseconds.
using VolumeTick = std::function<void(const VolumeFigure&)>;

// A scratch file, deleted (and closed) with the object.
class VolumeScratchFile {
public:
    VolumeScratchFile() = default;
    ~VolumeScratchFile();
    VolumeScratchFile(const VolumeScratchFile&) = delete;
    VolumeScratchFile& operator=(const VolumeScratchFile&) = delete;

    // Creates the file at `path` (which must not exist). Empty on success,
    // else what failed.
    std::string Create(const std::string& path);

    int Fd() const { return m_Fd; }
    bool Direct() const { return m_Direct; }
    // Bytes from offset 0 that writes have filled: what reads may cover.
    std::uint64_t Filled() const { return m_Filled; }
    void SetFilled(std::uint64_t bytes) { m_Filled = bytes; }

private:
    std::string m_Path;
    int m_Fd = -1;
    bool m_Direct = false;
    std::uint64_t m_Filled = 0;
};

struct VolumeWritePlan {
    std::uint32_t TransferBytes = 4u << 20;
    std::uint64_t CapBytes = 0;  // the writes wrap here (rounded down to whole transfers, at least one)
    std::chrono::duration<double> Time{1.0};
};

// One write at a time, sequentially from offset 0, for the plan's time.
// Empty on success, else what failed.
std::string MeasureSequentialWrites(VolumeScratchFile& file, const VolumeWritePlan& plan, const VolumeTick& tick,
                                    VolumeFigure* figure);

enum class VolumeReadOrder { Random, Sequential };

struct VolumeReadPlan {
    VolumeReadOrder Order = VolumeReadOrder::Random;
    std::uint32_t TransferBytes = 4096;
    std::uint32_t Depth = 1;  // reads in flight
    std::chrono::duration<double> Time{1.0};
};

// Reads of whole transfers over [0, file.Filled()) for the plan's time:
// random ones at aligned offsets, or sequential ones that wrap at the end.
// `method` receives how they were issued ("io_uring" or "N threads with
// pread"). Empty on success, else what failed.
std::string MeasureReads(const VolumeScratchFile& file, const VolumeReadPlan& plan, const VolumeTick& tick,
                         VolumeFigure* figure, std::string* method);

}  // namespace StorageHost
