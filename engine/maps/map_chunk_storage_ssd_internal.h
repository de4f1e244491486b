// What the SSD storage's chunk I/O and its state-file code share: the
// written-flag values of the chunk table and how the map file is opened.
#pragma once

#include <cstdint>

#include "engine/platform/file_base.h"

namespace CTarnixCoreOld::Tarnix::ssd_map {

// Written-flag values of the chunk table. Only kNotWritten and kWritten are
// ever stored in a map file. kWriteFailed and kWriteRefused live only in
// memory: no state is saved while a chunk carries either, since the storage
// does not hold the chunk's latest content. kWriteRefused: a write was
// refused before it reached the place, which still holds the previous
// content (readable as before).
inline constexpr std::uint8_t kNotWritten = 0;
inline constexpr std::uint8_t kWritten = 1;
inline constexpr std::uint8_t kWriteFailed = 2;
inline constexpr std::uint8_t kWriteRefused = 3;

constexpr bool IsReadable(std::uint8_t flag) noexcept { return flag == kWritten || flag == kWriteRefused; }
constexpr bool BlocksSaving(std::uint8_t flag) noexcept { return flag == kWriteFailed || flag == kWriteRefused; }

// Buffered overlapped I/O: chunk buffers are the callers' and not aligned.
inline constexpr std::uint32_t kMapFileFlags = TN_FILE_FLAG_OVERLAPPED | TN_FILE_FLAG_RANDOM_ACCESS;
inline constexpr std::uint32_t kReadWrite = TN_FILE_ACCESS_READ | TN_FILE_ACCESS_WRITE;

}  // namespace CTarnixCoreOld::Tarnix::ssd_map
