// A peer's figure on the same volume in the same run: a new qcow2 image
// taking 4 KiB writes through `qemu-img bench -w -t none -i io_uring -d 32
// -s 4k`, when qemu-img is on the PATH. Host-side code: it starts the peer
// as a program (argument vector, no shell) and never touches the engine.
#pragma once

#include <cstdint>
#include <string>

namespace StorageHost {

struct PeerFigure {
    bool Found = false;        // qemu-img could be started
    std::uint64_t Writes = 0;  // of 4 KiB
    double Seconds = 0;        // as the peer reports its run

    double WritesPerSecond() const { return Seconds > 0 ? double(Writes) / Seconds : 0; }
};

// Creates `directory`/peer.qcow2, runs the peer's write bench with `writes`
// requests on it and removes the image. Empty on success or when qemu-img
// is missing (figure->Found tells), else what failed.
std::string MeasureQcow2Writes(const std::string& directory, std::uint64_t writes, PeerFigure* figure);

}  // namespace StorageHost
