// The in-memory disk image behind the cache: one ImageSegment per block.
// Transfers pass through a read and a write staging buffer of 256 KiB, so a
// request may span at most that much in whole blocks.
#pragma once

#include "tools/qmcache_test/nt_status.h"
#include "tools/qmcache_test/scsi_request.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qmcache_driver {

// One block of the image, zeroed at creation.
class ImageSegment {
public:
    NTSTATUS Init(std::uint64_t index, std::uint32_t size);
    // Copies to the start of the block; more than the block holds is refused.
    NTSTATUS Write(const void* data, std::uint32_t length);
    // Copies from the start of the block; 0 bytes or more than it holds is refused.
    NTSTATUS Read(void* data, std::uint32_t length) const;

    void SetWritten(bool written) { written_ = written; }
    bool GetWritten() const { return written_; }
    std::uint32_t GetSize() const { return size_; }
    std::uint64_t GetIndex() const { return index_; }

private:
    std::uint64_t index_ = 0;
    bool written_ = false;
    std::uint32_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
};

class ImageDevice {
public:
    static constexpr std::uint32_t kStagingSize = 0x40000;

    // Builds a zeroed image whose block 0 carries the "RDS_IMG" signature.
    NTSTATUS Init(std::uint32_t blockSize, std::uint64_t blockCount);
    NTSTATUS Read(const ScsiRequest& request);
    NTSTATUS Write(const ScsiRequest& request);

    // `size` bytes from block `start` on. The blocks must lie in the image
    // (else STATUS_INVALID_PARAMETER_1) and fit the staging buffers (else
    // STATUS_INVALID_BUFFER_SIZE). A write that ends inside a block keeps
    // the rest of that block.
    NTSTATUS ReadBlocks(std::uint64_t start, void* buffer, std::uint32_t size);
    NTSTATUS WriteBlocks(std::uint64_t start, const void* data, std::uint32_t size);

    std::uint32_t GetBlockSize() const { return blockSize_; }
    std::uint64_t GetBlockCount() const { return blockCount_; }
    std::uint64_t GetWrittenBlockCount() const;

private:
    NTSTATUS CheckTransfer(std::uint64_t start, std::uint32_t size) const;
    std::uint64_t BlocksSpanned(std::uint32_t size) const { return (std::uint64_t{size} + blockSize_ - 1) / blockSize_; }

    std::uint32_t blockSize_ = 0;
    std::uint64_t blockCount_ = 0;
    // The cache may call its device from several threads at once; the
    // staging buffers and the written count are shared by every transfer.
    mutable std::mutex mutex_;
    std::unique_ptr<std::uint8_t[]> readStaging_;
    std::unique_ptr<std::uint8_t[]> writeStaging_;
    std::vector<ImageSegment> segments_;
    std::uint64_t writtenBlocks_ = 0;
};

}  // namespace qmcache_driver
