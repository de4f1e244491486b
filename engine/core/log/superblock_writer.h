// Writes the superblock into page 1, alternating between its two copies, so
// the copy not being written always holds the previous valid state.
//
// A copy is written with only its own bytes (160 rounded up to whole
// blocks), so a write never reaches the other copy or the first LU-list
// block, whatever the block size. A failed write leaves the target copy as
// the next target: switching anyway would let the next write overwrite the
// one copy that still holds the last good state.
//
// One writer at a time: the recording step (one page at a time, whichever
// flushing thread runs it), or the closing thread once they have stopped.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_header.h"
#include "engine/platform/buffer.h"

namespace CTarnixCoreOld {

class CTarnixSpace;

class CTarnixSuperblockWriter {
public:
    CTarnixSuperblockWriter() noexcept = default;
    CTarnixSuperblockWriter(const CTarnixSuperblockWriter&) = delete;
    CTarnixSuperblockWriter& operator=(const CTarnixSuperblockWriter&) = delete;

    // The copies' offsets in page 1 and the copy the next write goes to (the
    // one chosen at open). ERROR_INVALID_PARAMETER when a copy does not fit the page or the
    // copies overlap; ERROR_NOT_ENOUGH_MEMORY when memory is short.
    DWORD Initialize(const std::uint64_t offsets[2], int current, std::uint32_t blockSize, std::uint32_t pageSize);

    // Encodes `superblock` and writes it at the current copy; on success the
    // next write goes to the other copy. ERROR_INVALID_STATE before Initialize.
    DWORD Write(CTarnixSpace* space, const TN_CORE_SUPERBLOCK& superblock);

    std::uint64_t CurrentOffset() const noexcept { return m_Offset[m_Current]; }
    std::uint32_t CopyBytes() const noexcept { return m_Image.Size(); }

private:
    std::uint64_t m_Offset[2] = {0, 0};
    int m_Current = 0;
    CTarnixBuffer m_Image;
};

}  // namespace CTarnixCoreOld
