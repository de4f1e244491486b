/*
 * Writes the superblock into page 1, alternating between two copy offsets. Initialize must run
 * first: it checks that both copies fit the page and do not overlap. It then sizes the image
 * buffer to one copy's bytes and records which copy comes next. Write encodes into that buffer,
 * writes it at the current copy, and switches copies only after a successful write.
 */
#include "engine/core/log/superblock_writer.h"

#include <cstring>

#include "engine/core/format/device_geometry.h"
#include "engine/platform/trace.h"
#include "engine/space/space.h"

namespace CTarnixCoreOld {

DWORD CTarnixSuperblockWriter::Initialize(const std::uint64_t offsets[2], int current, std::uint32_t blockSize,
                                          std::uint32_t pageSize) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixSuperblockWriter::Initialize");
    // current indexes m_Offset, so only 0 or 1 is accepted.
    if (blockSize == 0 || (current != 0 && current != 1)) {
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t bytes = TnSuperblockCopyBytes(TN_CORE_VERSION_CURRENT, blockSize);
    const std::uint64_t low = offsets[0] < offsets[1] ? offsets[0] : offsets[1];
    const std::uint64_t high = offsets[0] < offsets[1] ? offsets[1] : offsets[0];
    // The offsets are sorted first, so their order does not matter. When a copy takes 4096 bytes,
    // offsets 16384 and 18432 are refused, since 16384 + 4096 passes 18432.
    if (high + bytes > pageSize || low + bytes > high) {
        TN_ERROR("Superblock copies at [%llu] and [%llu] (%u bytes) do not fit page 1 of %u bytes\r\n",
                 static_cast<unsigned long long>(offsets[0]), static_cast<unsigned long long>(offsets[1]), bytes,
                 pageSize);
        TN_RETURN(ERROR_INVALID_PARAMETER);
    }
    // The buffer is freed first, so a failed allocation leaves it empty, and Write then returns
    // ERROR_INVALID_STATE.
    m_Image.Free();
    const DWORD error = m_Image.Allocate(bytes, true);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    m_Offset[0] = offsets[0];
    m_Offset[1] = offsets[1];
    m_Current = current;
    TN_RETURN(ERROR_SUCCESS);
}

DWORD CTarnixSuperblockWriter::Write(CTarnixSpace* space, const TN_CORE_SUPERBLOCK& superblock) {
    TN_TRACE_FAILURES("CTarnixCoreOld::CTarnixSuperblockWriter::Write");
    if (m_Image.IsEmpty() || space == nullptr) {
        TN_RETURN(ERROR_INVALID_STATE);
    }
    // Zeroed on every write, so the bytes after the encoded superblock, up to the block-rounded
    // size, hold no trace of an earlier image.
    std::memset(m_Image.Data(), 0, m_Image.Size());
    superblock.Encode(m_Image.Bytes());
    const std::uint64_t offset = m_Offset[m_Current];
    // The narrowing to 32 bits holds the offset, since Initialize kept high + bytes within the
    // 32-bit page size.
    const DWORD error = space->WritePage(1, m_Image.Data(), m_Image.Size(), static_cast<std::uint32_t>(offset),
                                         m_Image.Size());
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Superblock at [%llu] write failed %u\r\n", static_cast<unsigned long long>(offset), error);
        TN_RETURN(error);
    }
    // Switching happens only after a successful write, so a failure retries the same copy and the
    // other keeps the last good state.
    m_Current ^= 1;
    TN_RETURN(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
