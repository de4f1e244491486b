#include "tools/qmcache_test/image_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace qmcache_driver {

namespace {

constexpr std::uint32_t kSignatureBlockSize = 512;

// Block 0 of a fresh image: a signature and the boot-sector marker.
std::array<std::uint8_t, kSignatureBlockSize> SignatureBlock() {
    std::array<std::uint8_t, kSignatureBlockSize> block{};
    std::memcpy(block.data() + 8, "RDS_IMG", 7);
    block[510] = 0x55;
    block[511] = 0xAA;
    return block;
}

}  // namespace

NTSTATUS ImageSegment::Init(std::uint64_t index, std::uint32_t size) {
    data_.reset(new (std::nothrow) std::uint8_t[size]());
    if (!data_) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    index_ = index;
    size_ = size;
    written_ = false;
    return STATUS_SUCCESS;
}

NTSTATUS ImageSegment::Write(const void* data, std::uint32_t length) {
    if (length > size_) {
        return STATUS_INVALID_PARAMETER_2;
    }
    std::memcpy(data_.get(), data, length);
    return STATUS_SUCCESS;
}

NTSTATUS ImageSegment::Read(void* data, std::uint32_t length) const {
    if (length == 0 || length > size_) {
        return STATUS_INVALID_PARAMETER_2;
    }
    std::memcpy(data, data_.get(), length);
    return STATUS_SUCCESS;
}

NTSTATUS ImageDevice::Init(std::uint32_t blockSize, std::uint64_t blockCount) {
    if (blockSize == 0 || blockCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    blockSize_ = blockSize;
    blockCount_ = blockCount;
    writtenBlocks_ = 0;
    try {
        readStaging_ = std::make_unique<std::uint8_t[]>(kStagingSize);
        writeStaging_ = std::make_unique<std::uint8_t[]>(kStagingSize);
        segments_.clear();
        segments_.resize(blockCount);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (std::uint64_t i = 0; i < blockCount; ++i) {
        if (!NtSuccess(segments_[i].Init(i, blockSize))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const auto signature = SignatureBlock();
    return segments_[0].Write(signature.data(), kSignatureBlockSize);
}

NTSTATUS ImageDevice::Read(const ScsiRequest& request) {
    return ReadBlocks(request.GetLba(), request.GetBuffer(), request.GetBufferSize());
}

NTSTATUS ImageDevice::Write(const ScsiRequest& request) {
    return WriteBlocks(request.GetLba(), request.GetBuffer(), request.GetBufferSize());
}

NTSTATUS ImageDevice::CheckTransfer(std::uint64_t start, std::uint32_t size) const {
    const std::uint64_t blocks = BlocksSpanned(size);
    if (blocks > blockCount_ || start > blockCount_ - blocks) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (blocks * blockSize_ > kStagingSize) {  // whole blocks pass through staging
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ImageDevice::ReadBlocks(std::uint64_t start, void* buffer, std::uint32_t size) {
    std::lock_guard lock(mutex_);
    if (const NTSTATUS status = CheckTransfer(start, size); !NtSuccess(status)) {
        return status;
    }
    const std::uint64_t blocks = BlocksSpanned(size);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        if (!NtSuccess(segments_[start + i].Read(readStaging_.get() + i * blockSize_, blockSize_))) {
            return STATUS_DISK_OPERATION_FAILED;
        }
    }
    if (size != 0) {
        std::memcpy(buffer, readStaging_.get(), size);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ImageDevice::WriteBlocks(std::uint64_t start, const void* data, std::uint32_t size) {
    std::lock_guard lock(mutex_);
    if (const NTSTATUS status = CheckTransfer(start, size); !NtSuccess(status)) {
        return status;
    }
    if (size != 0) {
        std::memcpy(writeStaging_.get(), data, size);
    }
    const std::uint64_t blocks = BlocksSpanned(size);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        // Only the bytes of this request: the staging buffer past `size`
        // still holds an earlier request's data.
        const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize_, size - i * blockSize_));
        ImageSegment& segment = segments_[start + i];
        if (!NtSuccess(segment.Write(writeStaging_.get() + i * blockSize_, length))) {
            return STATUS_DISK_OPERATION_FAILED;
        }
        if (!segment.GetWritten()) {
            segment.SetWritten(true);
            ++writtenBlocks_;
        }
    }
    return STATUS_SUCCESS;
}

std::uint64_t ImageDevice::GetWrittenBlockCount() const {
    std::lock_guard lock(mutex_);
    return writtenBlocks_;
}

}  // namespace qmcache_driver
