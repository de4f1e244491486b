// The geometries and sizes the engine takes for a new device, in words.
// StorageHost checks a format's or a demo's values here before it asks the
// engine, so that a refusal says what is wrong and what is allowed rather
// than only the engine's code (87 or 50).
#pragma once

#include <cstdint>
#include <string>

namespace StorageHost {

struct DeviceSizeRange {
    std::uint64_t SmallestBytes = 0;
    std::uint64_t LargestBytes = 0;
};

// Empty when the engine takes these block and page sizes for a new device;
// otherwise what is wrong and what would be allowed.
std::string GeometryProblem(std::uint32_t blockSize, std::uint32_t pageSize);

// The smallest and largest LU 0 of a new device of that geometry (which
// GeometryProblem must have allowed).
DeviceSizeRange SizeRange(std::uint32_t blockSize, std::uint32_t pageSize);

// What is wrong with a new device, in words, and the engine's code for it
// (87 a value not allowed, 50 a device larger than the engine supports);
// Code 0 when nothing is.
struct DeviceProblem {
    std::string Words;
    std::uint32_t Code = 0;
};

// GeometryProblem, then the device's size against SizeRange.
DeviceProblem NewDeviceProblem(std::uint32_t blockSize, std::uint32_t pageSize, std::uint64_t sizeBytes);

// "4 MiB", "1 TiB", "135168 bytes": the largest binary unit that divides it.
std::string ByteSize(std::uint64_t bytes);
// "2.66 TiB": two decimals of the largest unit not above it.
std::string RoundedSize(std::uint64_t bytes);

}  // namespace StorageHost
